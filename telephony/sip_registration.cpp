// Registration of the own user agent: REGISTER with digest, refresh, retries, unregistration.
#include <algorithm>

#include "common/clock.hpp"
#include "common/log.hpp"
#include "telephony/sip_user_agent.hpp"

namespace qiv::telephony {

// Starts a new registration dialog: fresh branch, tag and Call-ID, with CSeq back at 1. This first
// REGISTER carries no credentials; a 401 or 407 answer brings the realm and nonce with which
// handle_register_response sends it again. Both timers are cleared so that a retry or refresh left
// from an earlier registration cannot send a second REGISTER.
void SipUserAgent::_register() {
    auto lk = lock();
    if (server_.empty()) {
        common::log("⚠️ SIP _send: no server set, cannot send");
        return;
    }
    reg_branch_ = sip::new_branch();
    reg_tag_ = sip::new_tag();
    // Filled only while empty, so a tag_ already in use survives a new registration although
    // reg_tag_ changes.
    if (tag_.empty()) tag_ = reg_tag_;
    reg_call_id_ = sip::new_call_id(local_ip_);
    reg_cseq_ = 1;
    challenges_ = 0;
    retry_at_.reset();
    refresh_at_.reset();
    send_register_locked(false, false);
}

// Needs the lock held, and reg_cseq_, reg_branch_, reg_tag_ and reg_call_id_ set by the caller.
// Builds one REGISTER from them and records it in pending_, against which handle_register_response
// checks the answer.
void SipUserAgent::send_register_locked(bool unregister, bool with_credentials) {
    const std::string uri = "sip:" + server_;
    const std::string aor = "<sip:" + username_ + "@" + server_ + ">";
    sip::Request r;
    r.request_line = "REGISTER " + uri + " SIP/2.0";
    r.via_host = local_ip_;
    r.via_port = local_port_;
    r.branch = reg_branch_;
    r.from = aor + ";tag=" + reg_tag_;
    r.to = aor;
    r.call_id = reg_call_id_;
    r.cseq = std::to_string(reg_cseq_) + " REGISTER";
    // Without a stored realm and nonce there is nothing to compute a digest from, so the request
    // goes out bare even when credentials were asked for, and the server may then challenge it.
    const bool credentials = with_credentials && !realm_.empty() && !nonce_.empty();
    const std::string auth =
        credentials ? auth_header_ + ": " +
                          sip::digest_credentials(username_, realm_, password_, nonce_, "REGISTER", uri)
                    : std::string();
    if (unregister) {
        // The star stands for all bindings of this address of record and is only valid together
        // with a zero expiry.
        r.headers = {"Contact: *", "Expires: 0"};
        if (credentials) r.headers.push_back(auth + ", algorithm=MD5");
    } else {
        r.headers = {"Contact: <sip:" + username_ + "@" + local_ip_ + ":" + std::to_string(local_port_) +
                     ">"};
        if (credentials) r.headers.push_back(auth);
        r.headers.push_back("Expires: " + std::to_string(kRegisterExpires));
    }
    r.headers.push_back(sip::kUserAgentHeader);
    // Remembered so that a further challenge with the same nonce is recognised as a refusal of
    // these credentials.
    if (credentials) answered_nonce_ = nonce_;
    // Set before sending and kept when sending fails: a REGISTER that never left then runs into
    // its deadline, and poll_timers schedules the retry.
    pending_ = Pending{reg_cseq_, unregister, clock_->now() + kAnswerTimeout};
    const std::string text = sip::build(r);
    if (send_locked(text))
        common::log("📤 SIP sent " + std::to_string(text.size()) + " bytes to " + server_ + ":5060");
}

// True from sending until a final answer or the deadline; a provisional answer below 200 leaves it
// true.
bool SipUserAgent::register_pending() const {
    auto lk = lock();
    return pending_.has_value();
}

// Sends the next REGISTER for a retry or a refresh, with the lock held. It offers the stored
// credentials at once, which saves a challenge round while the server still accepts the nonce.
void SipUserAgent::next_register_locked() {
    if (reg_call_id_.empty() || reg_tag_.empty()) {
        // Never registered in this account: start the dialog.
        reg_branch_ = sip::new_branch();
        reg_tag_ = sip::new_tag();
        if (tag_.empty()) tag_ = reg_tag_;
        reg_call_id_ = sip::new_call_id(local_ip_);
        reg_cseq_ = 1;
    } else {
        // Same Call-ID and tag, CSeq one higher: if 1 was challenged and 2 accepted, the refresh
        // goes out as 3.
        ++reg_cseq_;
        reg_branch_ = sip::new_branch();
    }
    // Each new attempt may answer up to kMaxChallenges challenges again.
    challenges_ = 0;
    send_register_locked(false, true);
}

// Sets the time of the next attempt; poll_timers sends it. failures_ keeps growing until a
// successful registration resets it to 0.
void SipUserAgent::schedule_retry_locked() {
    if (server_.empty()) return;
    ++failures_;
    auto delay = kRetryFirst;
    // The delay doubles with each failure in a row: the first waits kRetryFirst, the second twice
    // that, the third four times, capped at kRetryMax. Doubling stops at the cap, so a long outage
    // cannot overflow it.
    for (int i = 1; i < failures_ && delay < kRetryMax; ++i) delay *= 2;
    delay = std::min(delay, kRetryMax);
    retry_at_ = clock_->now() + delay;
    refresh_at_.reset();
    common::log("🔁 SIP REGISTER retry in " + std::to_string(delay.count()) + " s");
}

// Has to be called regularly, since the deadlines are only compared with the clock here. The
// checks run in a fixed order: a lost answer first, then the expired binding, then due retries and
// refreshes. The change is reported after the lock is released.
void SipUserAgent::poll_timers() {
    bool changed = false;
    {
        auto lk = lock();
        if (!socket_.is_open()) return;
        const auto now = clock_->now();
        if (pending_ && now >= pending_->deadline) {
            const bool unregister = pending_->unregister;
            pending_.reset();
            if (!unregister) {
                common::log("⚠️ SIP REGISTER got no answer from " + server_ + ":5060");
                schedule_retry_locked();
            }
        }
        // Until this moment registered_ stays true through unanswered refreshes, because the
        // server still holds the binding. A retry is added only when none is set and no request is
        // outstanding, so one failure is not counted twice.
        if (registered_ && binding_expires_at_ && now >= *binding_expires_at_) {
            common::log("⚠️ SIP registration expired without refresh: " + username_ + "@" + server_);
            registered_ = false;
            binding_expires_at_.reset();
            changed = true;
            if (!retry_at_ && !pending_) schedule_retry_locked();
        }
        // Held back while _unregister waits, because a REGISTER sent now would replace pending_
        // and create the binding anew.
        if (retry_at_ && now >= *retry_at_ && !unreg_pending_) {
            retry_at_.reset();
            next_register_locked();
        }
        if (refresh_at_ && now >= *refresh_at_ && !unreg_pending_) {
            refresh_at_.reset();
            if (registered_) next_register_locked();
        }
    }
    if (changed) report_registration();
}

// Takes the answer through four outcomes: provisional, challenge, success and failure. State
// changes under the lock; the report follows once it is released.
void SipUserAgent::handle_register_response(int code, const sip::CSeq& cs, const std::string& msg,
                                            const sip::Endpoint& src) {
    bool changed = false;
    {
        auto lk = lock();
        // Only the answer to our own outstanding REGISTER counts: from the registrar, in our
        // registration dialog, with the CSeq we sent last.
        const bool from_registrar = server_ip_ && src.ip == *server_ip_ && src.port == 5060;
        const auto call_id = sip::header(msg, "Call-ID");
        if (!pending_ || !from_registrar || !call_id || *call_id != reg_call_id_ ||
            cs.number != pending_->cseq) {
            common::log("ℹ️ SIP: ignoring REGISTER response " + std::to_string(code) + " from " + src.ip +
                        ":" + std::to_string(src.port) + " (no matching request)");
            return;
        }
        // A provisional answer keeps pending_ and its deadline, so the final one is still
        // expected.
        if (code < 200) return;
        const bool unregister = pending_->unregister;
        // Cleared for every final answer, so a duplicate of it finds nothing outstanding and is
        // ignored.
        pending_.reset();

        if (code == 401 || code == 407) {
            const auto realm = sip::quoted_param(msg, "realm");
            const auto nonce = sip::quoted_param(msg, "nonce");
            if (!realm || !nonce) {
                common::log("   ❌ Cannot authenticate: missing realm or nonce");
                if (!unregister) schedule_retry_locked();
                return;
            }
            // Answering nonce A and getting A again means refusal, while a new nonce B is
            // answered. kMaxChallenges bounds a server that sends a new nonce every time.
            if (*nonce == answered_nonce_ || challenges_ >= kMaxChallenges) {
                // Our credentials were refused: answering again would loop for ever.
                common::log("❌ SIP REGISTER failed: " + std::to_string(code) +
                            " credentials refused (challenge already answered)");
                if (unregister) {
                    unreg_done_ = true;
                    unreg_cv_.notify_all();
                } else {
                    changed = registered_;
                    registered_ = false;
                    schedule_retry_locked();
                }
            } else {
                realm_ = *realm;
                nonce_ = *nonce;
                auth_header_ = code == 401 ? "Authorization" : "Proxy-Authorization";
                ++challenges_;
                // The repeated request needs its own CSeq and branch. An unregistration sent as 7
                // goes out again as 8, and the expected CSeq moves along so that the 200 to 8 ends
                // the wait.
                ++reg_cseq_;
                reg_branch_ = sip::new_branch();
                if (unregister) unreg_expected_cseq_ = reg_cseq_;
                send_register_locked(unregister, true);
            }
        } else if (code >= 200 && code < 300) {
            const auto expires_header = sip::header(msg, "Expires");
            // Either sign is enough: an Expires header of exactly "0", or the CSeq of the waiting
            // unregistration, for servers that leave the header out.
            const bool ends_unregistration =
                (expires_header && *expires_header == "0") ||
                (unreg_pending_ && unreg_expected_cseq_ && cs.number == *unreg_expected_cseq_);
            if (ends_unregistration) {
                registered_ = false;
                // A waiting unregistration reports the change itself, before it returns.
                changed = !unreg_pending_;
                binding_expires_at_.reset();
                refresh_at_.reset();
                unreg_done_ = true;
                unreg_expected_cseq_.reset();
                unreg_cv_.notify_all();
            } else if (!unreg_pending_) {
                registered_ = true;
                changed = true;
                failures_ = 0;
                retry_at_.reset();
                int granted = sip::granted_expires(msg).value_or(kRegisterExpires);
                if (granted <= 0) granted = kRegisterExpires;
                const auto granted_s = std::chrono::seconds(granted);
                // Refreshes after 80 % of the granted time, at most kRefreshInterval: 100 s give
                // 80 s if the interval is not shorter. A grant of 1 s rounds down to 0 and is
                // raised to 1 s.
                const auto refresh = std::min<std::chrono::seconds>(kRefreshInterval, granted_s * 8 / 10);
                refresh_at_ =
                    clock_->now() + std::max<std::chrono::seconds>(refresh, std::chrono::seconds(1));
                // Later than the refresh, which leaves time for retries before poll_timers
                // declares the registration lost.
                binding_expires_at_ = clock_->now() + granted_s;
                common::log("📞 SIP REGISTERED successfully: " + username_ + "@" + server_);
            }
        } else if (code >= 300) {
            const std::string reason = sip::status_reason(msg);
            changed = true;
            registered_ = false;
            binding_expires_at_.reset();
            if (code == 403)
                common::log(
                    "❌ SIP REGISTER failed: 403 Forbidden (possible causes: wrong user name or password, "
                    "account disabled, address blocked)");
            else
                common::log("❌ SIP REGISTER failed: " + std::to_string(code) + " " + reason);
            // A refusal also ends the wait in _unregister, which drops the registration locally
            // whatever the answer.
            if (unregister) {
                unreg_done_ = true;
                unreg_cv_.notify_all();
            } else {
                schedule_retry_locked();
            }
        }
    }
    if (changed) report_registration();
}

// Asks the server to remove the binding and waits up to 3 s for the answer. Whatever comes of it,
// the local state ends unregistered, with no timer left to register again, and the report follows
// outside the lock.
void SipUserAgent::_unregister() {
    {
        auto lk = lock();
        refresh_at_.reset();
        retry_at_.reset();
        if (!registered_) {
            common::log("ℹ️ Account was not registered, skipping unregister");
        } else if (server_.empty() || username_.empty()) {
            common::log("⚠️ Cannot unregister: server=" + server_ + ", username=" + username_);
        } else {
            unreg_pending_ = true;
            unreg_done_ = false;
            ++reg_cseq_;
            reg_branch_ = sip::new_branch();
            // Set before sending, so the answer can be matched as soon as it arrives.
            unreg_expected_cseq_ = reg_cseq_;
            const long expected = reg_cseq_;
            const bool credentials = !realm_.empty() && !nonce_.empty();
            if (!credentials) common::log("⚠️ No nonce/realm available for authenticated UNREGISTER");
            send_register_locked(true, credentials);
            // The receive thread signals the answer; waiting on it would only stall it.
            const bool confirmed =
                !socket_.on_receive_thread() &&
                unreg_cv_.wait_for(lk, std::chrono::seconds(3), [&] { return unreg_done_; });
            if (confirmed) {
                common::log("✅ UNREGISTER confirmed by server for " + username_ + "@" + server_);
            } else {
                common::log(
                    "⚠️ UNREGISTER timeout - server may not have received the message or sent incorrect "
                    "response");
                common::log("⚠️ Expected response: 200 OK (with Expires: 0 or matching CSeq=" +
                            std::to_string(expected) + ")");
            }
            unreg_pending_ = false;
            unreg_expected_cseq_.reset();
            unreg_cv_.notify_all();
        }
        registered_ = false;
        binding_expires_at_.reset();
        refresh_at_.reset();
        retry_at_.reset();
    }
    report_registration();
}

}  // namespace qiv::telephony
