// Calls of the own user agent: one call at a time, INVITE with an SDP offer or answer,
// re-INVITE, BYE, CANCEL, the 180 repeater and DTMF by RTP events and INFO.
#include <algorithm>
#include <exception>
#include <sstream>

#include "common/clock.hpp"
#include "common/pattern.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/thread_name.hpp"
#include "telephony/sip_user_agent.hpp"

namespace qiv::telephony {

namespace {

constexpr std::chrono::seconds kMediaSilence{12};
// ring_loop() waits four times 500 ms after each ring, so 30 rings last about a minute.
constexpr int kMaxRings = 30;

// What a call needs from the peer's session description. No address or port 0 means there is
// nowhere to send media. The payload types keep the peer's order, which usable_codec() reads as
// its preference.
struct Sdp {
    std::optional<std::string> ip;
    int port = 0;
    std::vector<int> pts;
    std::vector<std::pair<int, std::string>> rtpmap;
};

// Takes what follows the first blank line. A message without one gives an empty body, and
// parse_sdp() then returns its defaults.
std::string body_of(const std::string& msg) {
    const auto pos = msg.find("\r\n\r\n");
    return pos == std::string::npos ? std::string() : msg.substr(pos + 4);
}

// Picks out three kinds of line and passes over the rest. "m=audio 4000 RTP/AVP 9 0 101" gives
// port 4000 and the payload types 9, 0 and 101; whatever is absent keeps its default.
Sdp parse_sdp(const std::string& msg) {
    Sdp sdp;
    std::istringstream in(body_of(msg));
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("c=IN IP4 ", 0) == 0) {
            sdp.ip = common::trim(line.substr(9));
        } else if (line.rfind("m=audio ", 0) == 0) {
            std::istringstream m(line.substr(8));
            std::string proto;
            m >> sdp.port >> proto;
            for (std::string pt; m >> pt;) {
                // At most three digits, so std::stoi cannot overflow; a token that is not a number
                // is skipped.
                if (!pt.empty() && std::all_of(pt.begin(), pt.end(), ::isdigit) && pt.size() < 4)
                    sdp.pts.push_back(std::stoi(pt));
            }
        } else if (line.rfind("a=rtpmap:", 0) == 0) {
            std::istringstream a(line.substr(9));
            int pt = -1;
            std::string name;
            // "9 G722/8000" is stored as 9 and "G722": the clock rate is cut off and the name
            // upper-cased. A name without a slash is kept whole.
            if (a >> pt >> name)
                sdp.rtpmap.emplace_back(pt, common::to_upper(name.substr(0, name.find('/'))));
        }
    }
    return sdp;
}

// Names the peer's first payload type for the log, even when we cannot speak it; usable_codec()
// makes the real choice. Numbers outside the switch are looked up in the rtpmap lines, so 96
// without such a line becomes "PT96".
std::string codec_name(const Sdp& sdp) {
    if (sdp.pts.empty()) return "PCMU";
    const int pt = sdp.pts.front();
    switch (pt) {
        case 9:
            return "G722";
        case 0:
            return "PCMU";
        case 8:
            return "PCMA";
        case 18:
            return "G729";
        case 3:
            return "GSM";
        case 4:
            return "G723";
        default:
            break;
    }
    for (const auto& [p, name] : sdp.rtpmap)
        if (p == pt) return name;
    return "PT" + std::to_string(pt);
}

// The codec we use with a peer that offered (or answered) `pts`: G.722 when allowed and
// present, else the first of PCMU and PCMA in the peer's order; nullopt when none is there.
std::optional<std::string> usable_codec(const std::vector<int>& pts, bool hd) {
    // With hd, the list 0, 9 gives G722 although PCMU comes first. The list 8, 0 gives PCMA, and
    // 18, 101 gives nullopt.
    if (hd && std::find(pts.begin(), pts.end(), 9) != pts.end()) return "G722";
    for (int pt : pts) {
        if (pt == 0) return "PCMU";
        if (pt == 8) return "PCMA";
    }
    return std::nullopt;
}

// Addresses that a peer on another machine cannot send to, so call_address_locked() does not take
// them from the lookup.
bool loopback_or_any(const std::string& ip) {
    return ip.rfind("127.", 0) == 0 || ip == "0.0.0.0";
}

// Numeric host and port of "sip:user@a.b.c.d[:port]".
std::optional<sip::Endpoint> numeric_target(const std::string& uri) {
    static const common::Pattern re(R"(sip:[^@\s]*@(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})(?::(\d{1,5}))?)");
    const auto m = re.search(uri);
    if (!m) return std::nullopt;
    // At most five digits were matched, so std::stoi cannot overflow; the range check then turns
    // down a port such as 70000. A URI with a host name has already given nullopt, and callers
    // fall back to other addresses.
    const int port = m->matched(2) ? std::stoi(m->str(2)) : 5060;
    if (port < 1 || port > 65535) return std::nullopt;
    return sip::Endpoint{m->str(1), port};
}

}  // namespace

void SipUserAgent::set_rtp_port(int port) {
    // Takes effect with the next engine that new_media_locked() creates; one that already exists
    // keeps its port.
    auto lk = lock();
    rtp_port_ = port;
}

bool SipUserAgent::hd_audio_enabled() const {
    auto lk = lock();
    return hd_enabled_locked();
}

// The caller holds the state lock, as for the other methods whose names end in _locked. Both
// conditions count: the codec must be usable here and also be among the enabled ones.
bool SipUserAgent::hd_enabled_locked() const {
    return hd_audio_available() &&
           std::find(enabled_codecs_.begin(), enabled_codecs_.end(), "G722") != enabled_codecs_.end();
}

// Uses the address chosen for this call, so call_ip_ must have been set by way of
// call_address_locked() first.
std::string SipUserAgent::contact_locked() const {
    return "Contact: <sip:" + username_ + "@" + call_ip_ + ":" + std::to_string(local_port_) + ">";
}

// Picks the address we give the peer in Contact and SDP. An override that is not loopback wins;
// next comes the local address found toward the peer, and local_ip_ is used when there is no peer
// or the lookup gives nothing usable.
std::string SipUserAgent::call_address_locked(const std::optional<sip::Endpoint>& peer) {
    if (!local_ip_override_.empty() && local_ip_override_.rfind("127.", 0) != 0) return local_ip_override_;
    if (!peer) return local_ip_;
    auto toward = local_address_toward(peer->ip, 5060);
    const std::string ip = toward && !loopback_or_any(*toward) ? *toward : local_ip_;
    if (ip != local_ip_)
        common::log("📞 P2P local IP toward " + peer->ip + ": " + ip + " (was " + local_ip_ + ")");
    return ip;
}

std::string SipUserAgent::sdp_locked(bool offer, const std::string& codec) const {
    const std::string t = std::to_string(
        std::chrono::duration_cast<std::chrono::seconds>(clock_->system_now().time_since_epoch()).count());
    // The engine may have been given port 0 and have taken a free one, so its own port is
    // preferred. The configured port is used only while there is no engine.
    const int port = media_ ? media_->local_port() : rtp_port_;
    std::string s = "v=0\r\no=" + username_ + " " + t + " " + t + " IN IP4 " + call_ip_ +
                    "\r\ns=QIV Call\r\nc=IN IP4 " + call_ip_ + "\r\nt=0 0\r\n";
    const std::string m = "m=audio " + std::to_string(port) + " RTP/AVP ";
    if (offer) {
        // PCMU stays in the offer beside G.722, so a peer without wideband can still accept. An
        // answer, by contrast, names just the one codec chosen, plus the telephone events.
        const bool hd = codec == "G722";  // offered next to PCMU
        s += m + (hd ? "9 0 101\r\n" : "0 101\r\n");
        if (hd) s += "a=rtpmap:9 G722/8000\r\n";
        s += "a=rtpmap:0 PCMU/8000\r\n";
    } else if (codec == "G722") {
        s += m + "9 101\r\na=rtpmap:9 G722/8000\r\n";
    } else if (codec == "PCMA") {
        s += m + "8 101\r\na=rtpmap:8 PCMA/8000\r\n";
    } else {
        s += m + "0 101\r\na=rtpmap:0 PCMU/8000\r\n";
    }
    s += "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-16\r\n";
    if (offer) s += "a=ptime:20\r\n";
    s += "a=sendrecv\r\n";
    return s;
}

// Creates the engine but does not start it. media_ and rtp_ refer to the same object, the latter
// through the general CallMedia interface, so they have to be set and cleared together. If the
// constructor throws, neither is changed; the callers catch that.
std::shared_ptr<RTPHandler> SipUserAgent::new_media_locked() {
    media_ = std::make_shared<RTPHandler>(rtp_port_, noise_cancel_, echo_cancel_);
    // During a music broadcast the microphone must be kept out of the call from its first frame.
    if (music_broadcast_active_) media_->music_mode = true;
    rtp_ = media_;
    return media_;
}

// Needs media_ and remote_rtp_ to be set. The codec and the silence alarm are configured before
// start(), because the engine accepts a codec only until then.
void SipUserAgent::start_media_locked(const std::string& codec) {
    media_->set_codec(codec);
    // The engine stores the callback, so a shared pointer captured in it would keep the engine
    // alive through itself.
    std::weak_ptr<RTPHandler> weak = media_;
    media_->set_on_no_rtp_timeout(
        [this, weak] {
            // The alarm fires on the engine's receive thread. Posting the work lets clear_call()
            // stop the engine from a different thread instead of from inside its own callback.
            silence_jobs_.post([this, weak] {
                const auto media = weak.lock();
                // By the time the job runs, the call may have ended and another begun. Comparing
                // the engines makes sure that an old alarm does not clear the new call.
                if (!media || rtp() != media) return;
                common::log("📞 No RTP from the peer: clearing the call");
                clear_call();
            });
        },
        static_cast<double>(kMediaSilence.count()));
    media_->start(remote_rtp_->ip, remote_rtp_->port);
}

// Our side of the dialog. The host is the server when there is one, else our call address;
// with_port, used for INFO, puts our address and port there instead.
std::string SipUserAgent::dialog_from_locked(bool with_port) const {
    const std::string host = server_.empty() ? call_ip_ : server_;
    return "<sip:" + username_ + "@" + (with_port ? call_ip_ + ":" + std::to_string(local_port_) : host) +
           ">;tag=" + tag_;
}

// The tag is left out until the peer has sent one, as an empty tag parameter would not name any
// dialog.
std::string SipUserAgent::dialog_to_locked() const {
    return "<" + remote_uri_ + ">" + (peer_tag_.empty() ? "" : ";tag=" + peer_tag_);
}

// Common frame of the requests we send in a call. It uses call_cseq_ as it stands, so a method
// that needs a new number, such as BYE or INFO, must raise it before calling this.
sip::Request SipUserAgent::dialog_request_locked(const std::string& method, const std::string& branch,
                                                 bool from_with_port) const {
    sip::Request r;
    r.request_line = method + " " + remote_uri_ + " SIP/2.0";
    r.via_host = call_ip_;
    r.via_port = local_port_;
    r.branch = branch;
    r.from = dialog_from_locked(from_with_port);
    r.to = dialog_to_locked();
    r.call_id = call_id_;
    r.cseq = std::to_string(call_cseq_) + " " + method;
    return r;
}

// ---- outgoing ----

std::shared_ptr<Call> SipUserAgent::_make_call(const std::string& uri, std::shared_ptr<CallCallback> cb) {
    // The steps below take and release the lock several times. Ending the old call and stopping
    // its ringing wait for other threads, and the ringing thread needs the lock itself to finish.
    bool live = false;
    {
        auto lk = lock();
        live = current_call_ && current_call_->_info.state != CallState::DISCONNECTED &&
               current_call_->_info.state != CallState::NULL_;
    }
    // The peer of a call still up must not be left with an orphaned dialog.
    if (live) {
        common::log("📞 New outgoing call while a call is up: ending the current call first");
        _hangup();
    }
    stop_ringing();
    std::shared_ptr<Call> call;
    std::shared_ptr<CallMedia> old;
    {
        auto lk = lock();
        // The old engine is taken out under the lock and stopped outside it, before
        // new_media_locked() creates the next one on the same configured port.
        old = std::move(rtp_);
        media_.reset();
    }
    if (old) {
        old->stop_music();
        old->stop();
    }
    {
        auto lk = lock();
        // A URI with a numeric address is called directly. Otherwise the INVITE goes to the server
        // on port 5060; its address is resolved when first needed and then kept. With neither,
        // there is no destination, and send_invite_locked() only logs that.
        const auto target = numeric_target(uri);
        if (target) {
            outgoing_peer_ = target;
        } else {
            if (!server_ip_ && !server_.empty()) server_ip_ = resolve_ipv4(server_);
            outgoing_peer_ = server_ip_ ? std::optional(sip::Endpoint{*server_ip_, 5060}) : std::nullopt;
        }
        // Must come before the Call-ID, the Contact and the SDP, which are all built from
        // call_ip_.
        call_ip_ = call_address_locked(outgoing_peer_);
        call_branch_ = sip::new_branch();
        call_id_ = sip::new_call_id(call_ip_);
        call_cseq_ = 1;
        // What the last call left behind has to go: an old ok_contact_ or response source would
        // draw our ACK to the wrong peer, and an old nonce would make a fresh challenge look like
        // refused credentials.
        peer_tag_.clear();
        incoming_peer_.reset();
        remote_rtp_.reset();
        ok_contact_.reset();
        last_response_src_.reset();
        call_auth_nonce_.clear();
        offered_pts_.clear();
        invite_.clear();
        is_outgoing_call_ = true;
        remote_uri_ = uri;
        // The From header of the INVITE carries this tag, and in_dialog_locked() later expects it
        // back from the peer.
        ensure_local_tag_locked();
        call = std::make_shared<Call>(weak_from_this(), state_mu_, uri, CallState::CALLING);
        current_call_ = call;
        call_cb_ = std::move(cb);
        // The engine is created before the INVITE so that the offer can name its actual port. If
        // that fails, the call goes on without an engine.
        try {
            new_media_locked();
        } catch (const std::exception& e) {
            common::log(std::string("⚠️ Call media could not be created: ") + e.what());
        }
        send_invite_locked(false);
        // Provisional; the codec of the 200 OK replaces it.
        current_codec_ = "PCMU";
    }
    return call;
}

// Sends the first INVITE and, after a challenge, the one with credentials. The caller prepares the
// CSeq number and branch; the SDP offer is built anew each time.
void SipUserAgent::send_invite_locked(bool with_credentials) {
    if (!outgoing_peer_) {
        common::log("⚠️ _send_invite: no destination IP");
        return;
    }
    sip::Request r = dialog_request_locked("INVITE", call_branch_, false);
    // Written without a tag: this request opens the dialog, and the peer's tag comes with its
    // response.
    r.to = "<" + remote_uri_ + ">";
    r.headers = {contact_locked()};
    // The digest covers the method and the URI, so both must be the same as in the request line.
    if (with_credentials)
        r.headers.push_back(
            auth_header_ + ": " +
            sip::digest_credentials(username_, realm_, password_, nonce_, "INVITE", remote_uri_));
    r.headers.push_back("Content-Type: application/sdp");
    r.headers.push_back(sip::kUserAgentHeader);
    r.body = sdp_locked(true, hd_enabled_locked() ? "G722" : "PCMU");
    send_to_locked(sip::build(r), outgoing_peer_->ip, outgoing_peer_->port);
    common::log("📞 Sent INVITE to " + remote_uri_ + " (" + outgoing_peer_->ip + ":" +
                std::to_string(outgoing_peer_->port) + ")");
}

// Acknowledges a 200 OK. The source of the last response is tried first, then the Contact of the
// 200, the INVITE's destination, the numeric address in the URI and the server.
void SipUserAgent::send_ack_locked() {
    std::optional<sip::Endpoint> dest = last_response_src_;
    if (!dest) dest = ok_contact_;
    if (!dest) dest = outgoing_peer_;
    if (!dest) dest = numeric_target(remote_uri_);
    if (!dest && server_ip_) dest = sip::Endpoint{*server_ip_, 5060};
    if (!dest) return;
    // The ACK for a 2xx is a transaction of its own and so gets a new branch, unlike the ACK for a
    // failure in on_invite_response().
    sip::Request r = dialog_request_locked("ACK", sip::new_branch(), false);
    send_to_locked(sip::build(r), dest->ip, dest->port);
    common::log("📞 Sent ACK to " + dest->ip + ":" + std::to_string(dest->port) + " (via " + call_ip_ + ")");
}

void SipUserAgent::handle_call_response(int code, const sip::CSeq& cs, const std::string& msg,
                                        const sip::Endpoint& src) {
    if (cs.method == "INVITE") {
        on_invite_response(code, msg);
        return;
    }
    // BYE and INFO of the current call: the dialog is gone at the peer.
    if (code != 481 && code != 408) return;
    {
        auto lk = lock();
        // A late response that belongs to an earlier call must not end the present one.
        if (!current_call_ || sip::header(msg, "Call-ID") != call_id_) return;
    }
    common::log("📞 " + cs.method + " answered " + std::to_string(code) + " by " + src.ip + ": call ended");
    clear_call(code, sip::status_reason(msg));
}

void SipUserAgent::on_invite_response(int code, const std::string& msg) {
    // The decision is made under the lock and carried out in `then`, so that the status is saved
    // and the callbacks run after the lock is released.
    enum class Then { nothing, confirmed, cleared } then = Then::nothing;
    std::string reason, remote, codec;
    {
        auto lk = lock();
        const auto cs = sip::cseq(msg);
        // The number ties the response to the latest INVITE. Once credentials have gone out under
        // number 2, a repeated 401 for number 1 is dropped here.
        if (!current_call_ || !is_outgoing_call_ || sip::header(msg, "Call-ID") != call_id_ || !cs ||
            cs->number != call_cseq_)
            return;
        auto& info = current_call_->_info;
        const std::string to_tag = sip::tag_of(sip::header(msg, "To").value_or(""));
        // Kept for the To header of our ACK, BYE and INFO, and for recognising the peer's own
        // requests.
        if (!to_tag.empty()) peer_tag_ = to_tag;
        if (code >= 300) {
            // A final failure is acknowledged in its own transaction, else the peer repeats it.
            sip::Request ack = dialog_request_locked("ACK", call_branch_, false);
            ack.to = sip::header(msg, "To").value_or("<" + remote_uri_ + ">");
            if (last_response_src_)
                send_to_locked(sip::build(ack), last_response_src_->ip, last_response_src_->port);
        }
        if ((code == 401 || code == 407) && info.state != CallState::CONFIRMED) {
            const auto realm = sip::quoted_param(msg, "realm");
            const auto nonce = sip::quoted_param(msg, "nonce");
            // The same nonce a second time means that our credentials were turned down. The
            // response is then handled as a final failure, which prevents an endless exchange of
            // challenge and INVITE.
            if (realm && nonce && *nonce != call_auth_nonce_) {
                realm_ = *realm;
                nonce_ = *nonce;
                call_auth_nonce_ = *nonce;
                auth_header_ = code == 401 ? "Authorization" : "Proxy-Authorization";
                // A new number and branch make the retry a new transaction. The tag came with the
                // refusal and does not belong to the dialog now being opened, so it is dropped.
                ++call_cseq_;
                call_branch_ = sip::new_branch();
                peer_tag_.clear();
                send_invite_locked(true);
                return;
            }
        }
        if (code == 180 || code == 183) {
            // Moves on from CALLING only, so a late 180 cannot set a confirmed call back to EARLY.
            if (info.state == CallState::CALLING) current_call_->set_state_locked(CallState::EARLY);
            return;
        }
        if (code < 200) return;
        if (code < 300) {
            // A repeated 200 means that our ACK did not arrive. It is sent again, without starting
            // the media or calling the callbacks a second time.
            if (info.state == CallState::CONFIRMED) {
                common::log("📞 200 OK retransmit for confirmed INVITE — re-sending ACK");
                send_ack_locked();
                return;
            }
            current_call_->set_state_locked(CallState::CONFIRMED);
            info.media_state = MediaState::ACTIVE;
            if (auto contact = sip::header(msg, "Contact")) {
                if (auto ep = numeric_target(*contact)) ok_contact_ = ep;
            }
            const Sdp sdp = parse_sdp(msg);
            offered_pts_ = sdp.pts;
            codec = codec_name(sdp);
            // Logs the peer's first payload type. The codec in use is chosen after this and may
            // differ: with G729 first and PCMA second, the log says G729 and the call uses PCMA.
            common::log("📞 Codec negotiated: " + codec);
            const bool hd = hd_enabled_locked();
            codec = usable_codec(sdp.pts, hd).value_or("PCMU");
            current_codec_ = codec;
            // Without an address, a port or an engine the call is still confirmed and
            // acknowledged, but no media is started.
            if (sdp.ip && sdp.port > 0 && media_) {
                remote_rtp_ = sip::Endpoint{*sdp.ip, sdp.port};
                start_media_locked(codec);
            }
            send_ack_locked();
            remote = remote_uri_;
            then = Then::confirmed;
        } else {
            reason = sip::status_reason(msg);
            if (code == 403)
                common::log(
                    "❌ SIP CALL failed: 403 Forbidden (possible causes: not registered or registration "
                    "expired, calls not permitted, destination blocked or invalid)");
            else
                common::log("❌ SIP CALL failed: " + std::to_string(code) + " " + reason);
            current_call_->set_state_locked(CallState::DISCONNECTED);
            info.last_code = code;
            info.last_reason = reason;
            // For these codes clear_call() follows once the lock is released. For others, such as
            // 403, the call object stays, marked DISCONNECTED with its code and reason.
            static constexpr int kCleared[] = {408, 480, 486, 487, 488, 603};
            if (std::find(std::begin(kCleared), std::end(kCleared), code) != std::end(kCleared))
                then = Then::cleared;
        }
    }
    if (then == Then::confirmed) {
        _save_call_status(true, remote, codec);
        notify_call(true);
    } else if (then == Then::cleared) {
        common::log("📞 Call ended by server/remote (response " + std::to_string(code) + "), updating status");
        clear_call(code, reason);
    }
}

// ---- incoming ----

void SipUserAgent::reply_locked(const std::string& msg, const std::string& status, const sip::Endpoint& to,
                                const std::vector<std::string>& headers, const std::string& body) {
    const std::string host = server_.empty() ? local_ip_ : server_;
    const sip::ResponseFallbacks fb{"SIP/2.0/UDP " + local_ip_ + ":" + std::to_string(local_port_) +
                                        ";branch=" + sip::new_branch() + ";rport",
                                    "<sip:" + username_ + "@" + host + ">", call_id_, "1 INVITE"};
    send_to_locked(sip::build_response(msg, status, ensure_local_tag_locked(), true, fb, headers, body),
                   to.ip, to.port);
}

// Answers the stored INVITE rather than a message at hand, so the ringing thread, an answer or a
// CANCEL can respond long after on_invite() took it in. Nothing is sent without a known address or
// when invite_ is empty, as it is during an outgoing call.
void SipUserAgent::send_incoming_response_locked(const std::string& status,
                                                 const std::vector<std::string>& headers,
                                                 const std::string& body) {
    std::optional<sip::Endpoint> dest = incoming_peer_;
    if (!dest && server_ip_) dest = sip::Endpoint{*server_ip_, 5060};
    if (!dest || invite_.empty()) return;
    const sip::ResponseFallbacks fb{"", "", call_id_, "1 INVITE"};
    send_to_locked(sip::build_response(invite_, status, ensure_local_tag_locked(), true, fb, headers, body),
                   dest->ip, dest->port);
}

void SipUserAgent::handle_call_request(const std::string& method, const std::string& msg,
                                       const sip::Endpoint& src) {
    if (method == "INVITE")
        on_invite(msg, src);
    else if (method == "BYE")
        on_bye(msg, src);
    else if (method == "CANCEL")
        on_cancel(msg, src);
    else if (method == "INFO")
        on_info(msg, src);
    // ACK: nothing to do.
}

// Sorts the INVITE under one lock, in this order: a repeat while ringing, a re-INVITE, one that
// finds us busy, one for an unknown dialog, one without a usable codec, and finally a new call.
// Publishing, the callback and the ringing follow without the lock, and the call's state is
// checked again between them.
void SipUserAgent::on_invite(const std::string& msg, const sip::Endpoint& src) {
    const auto via = sip::header(msg, "Via");
    const std::optional<sip::Endpoint> via_ep = via ? sip::via_address(*via) : std::nullopt;
    // Replies go to the address in Via when it can be read, else to where the datagram came from.
    const sip::Endpoint reply_to = via_ep.value_or(src);
    const std::string msg_call_id = sip::header(msg, "Call-ID").value_or("");
    const Sdp sdp = parse_sdp(msg);
    std::string caller, remote;
    std::shared_ptr<Call> call;
    {
        auto lk = lock();
        const bool hd = hd_enabled_locked();
        // An INVITE may come without an offer. That is no codec mismatch, so the 488 checks below
        // apply only when payload types were listed.
        const bool has_offer = !sdp.pts.empty();
        const auto codec = usable_codec(sdp.pts, hd);
        if (current_call_) {
            const auto state = current_call_->_info.state;
            const bool active =
                state == CallState::CONFIRMED || state == CallState::EARLY || state == CallState::INCOMING;
            // The caller repeats its INVITE until it hears from us, so the ringing response is
            // sent again and the call left as it is.
            if (active && msg_call_id == call_id_ && state == CallState::INCOMING) {
                send_incoming_response_locked("SIP/2.0 180 Ringing", {contact_locked(), "Content-Length: 0"});
                return;
            }
            if (active && msg_call_id == call_id_) {
                common::log("📞 Re-INVITE in active dialog → re-answering 200 OK (storm-safe)");
                if (has_offer && !codec) {
                    reply_locked(msg, "SIP/2.0 488 Not Acceptable Here", reply_to);
                    return;
                }
                if (!is_outgoing_call_) {
                    // Later responses are built from the stored INVITE, so it has to be the
                    // newest. In an outgoing call the stored INVITE is not ours to answer and
                    // stays untouched.
                    invite_ = msg;
                    if (via_ep) incoming_peer_ = via_ep;
                }
                // Only a changed address retargets the engine, so repeated re-INVITEs do not
                // disturb the audio. The second start() on a running engine does no more than set
                // the new target.
                if (sdp.ip && sdp.port > 0 &&
                    !(remote_rtp_ && *remote_rtp_ == sip::Endpoint{*sdp.ip, sdp.port})) {
                    remote_rtp_ = sip::Endpoint{*sdp.ip, sdp.port};
                    if (media_) media_->start(*sdp.ip, sdp.port);
                    common::log("📞 Re-INVITE retargeted RTP → " + *sdp.ip + ":" + std::to_string(sdp.port));
                }
                // The running engine cannot change its codec, so the answer names the one it
                // already uses, whatever the new offer prefers.
                const std::string answer = sdp_locked(false, media_ ? media_->codec() : current_codec_);
                reply_locked(msg, "SIP/2.0 200 OK", reply_to,
                             {contact_locked(), "Content-Type: application/sdp",
                              "Content-Length: " + std::to_string(answer.size())},
                             answer);
                return;
            }
            if (active) {
                common::log(std::string("📞 Rejecting new INVITE - active call exists (state: ") +
                            call_state_text(state) + ")");
                reply_locked(msg, "SIP/2.0 486 Busy Here", reply_to);
                return;
            }
            if (state == CallState::DISCONNECTED) {
                common::log("📞 Rejecting new INVITE - previous call still disconnecting");
                reply_locked(msg, "SIP/2.0 486 Busy Here", reply_to);
                current_call_.reset();
                return;
            }
        }
        // A To tag says that the sender believes a dialog with us exists. No call matched it
        // above, so this must not be taken for a new call.
        const std::string to_tag = sip::tag_of(sip::header(msg, "To").value_or(""));
        if (!to_tag.empty()) {
            common::log("📞 Orphan in-dialog INVITE (To-tag=" + to_tag + ", no matching dialog) → 481");
            reply_locked(msg, "SIP/2.0 481 Call/Transaction Does Not Exist", reply_to);
            return;
        }
        // Never answer in a codec the caller did not offer.
        if (has_offer && !codec) {
            common::log("📞 INVITE offers no codec we speak → 488");
            reply_locked(msg, "SIP/2.0 488 Not Acceptable Here", reply_to);
            return;
        }
        caller = sip::caller_of(sip::header(msg, "From").value_or(""));
        if (caller.empty()) caller = "Unknown";
        is_outgoing_call_ = false;
        outgoing_peer_.reset();
        if (via_ep) {
            incoming_peer_ = via_ep;
            if (server_.empty() || !server_ip_ || via_ep->ip != *server_ip_)
                common::log("📞 P2P INVITE from " + via_ep->ip + ":" + std::to_string(via_ep->port) +
                            " (server=" + (server_.empty() ? "none" : server_) + ")");
        } else {
            incoming_peer_ = server_ip_ ? std::optional(sip::Endpoint{*server_ip_, 5060}) : std::nullopt;
        }
        call_peer_ip_ = incoming_peer_ ? incoming_peer_->ip : std::string();
        // Depends on incoming_peer_, set just before, and has to precede the ringing response,
        // whose Contact contains this address.
        call_ip_ = call_address_locked(incoming_peer_);
        invite_ = msg;
        call_id_ = msg_call_id;
        // In an incoming call the peer is the From side, whereas in an outgoing one its tag comes
        // from To.
        peer_tag_ = sip::tag_of(sip::header(msg, "From").value_or(""));
        const auto cs = sip::cseq(msg);
        // Our own requests count on from the caller's number: after an INVITE with 7, our BYE
        // carries 8.
        call_cseq_ = cs ? cs->number : 1;
        // Without a media address this stays empty, and _answer_call() then starts no media.
        remote_rtp_ = sdp.ip && sdp.port > 0 ? std::optional(sip::Endpoint{*sdp.ip, sdp.port}) : std::nullopt;
        offered_pts_ = sdp.pts;
        common::log("📞 Codec negotiated: " + codec_name(sdp));
        remote_uri_ = "sip:" + caller + "@" + (server_.empty() ? call_peer_ip_ : server_);
        call = std::make_shared<Call>(weak_from_this(), state_mu_, remote_uri_, CallState::INCOMING);
        call->_info.alert_info = sip::header(msg, "Alert-Info");
        call->_info.invite_message = msg;
        call->_info.remote_contact = sip::header(msg, "Contact").value_or("");
        current_call_ = call;
        call_cb_.reset();
        send_incoming_response_locked("SIP/2.0 180 Ringing", {contact_locked(), "Content-Length: 0"});
        remote = remote_uri_;
    }
    bool still_ringing = false;
    {
        auto lk = lock();
        still_ringing = current_call_ == call && call->_info.state == CallState::INCOMING;
    }
    // An answer or CANCEL that came first has written its own status already.
    if (still_ringing) _save_call_status(true, "Incoming: " + remote);
    if (publish_incoming_call(caller))
        common::log("📞 🔔 Incoming call MQTT published: caller=" + caller + ", console=" + console_name());
    // Copied under the lock but called without it: the callback may answer or hang up, and both
    // wait for the ringing thread, which needs the lock.
    std::shared_ptr<AccountCallback> cb;
    {
        auto lk = lock();
        cb = account_cb_;
    }
    if (cb) {
        try {
            cb->on_incoming_call(call);
        } catch (const std::exception& e) {
            common::log(std::string("Error in on_incoming_call callback: ") + e.what());
        }
    }
    // The callback may already have answered or ended the call, or a CANCEL may have come. Only a
    // call that is still ringing gets the repeater.
    bool ringing = false;
    {
        auto lk = lock();
        ringing = current_call_ == call && call->_info.state == CallState::INCOMING;
    }
    if (ringing) start_ringing();
}

// Keeps to a single ringing thread by stopping and joining an earlier one first. ring_mu_ puts
// start and stop in sequence, so two threads cannot replace or join ringing_ at once.
void SipUserAgent::start_ringing() {
    std::lock_guard ring(ring_mu_);
    if (ringing_.joinable()) {
        ringing_.request_stop();
        ringing_.join();
    }
    ringing_ = std::jthread([this](std::stop_token st) {
        common::name_this_thread("sip-ringing");
        ring_loop(st);
    });
}

// Do not call this while holding the state lock: ring_loop() takes that lock on each round, and
// the join would wait for it forever. It must not be called from the ringing thread either, which
// would be joining itself.
void SipUserAgent::stop_ringing() {
    std::lock_guard ring(ring_mu_);
    if (ringing_.joinable()) {
        ringing_.request_stop();
        ringing_.join();  // the loop wakes within half a second
    }
}

void SipUserAgent::ring_loop(std::stop_token st) {
    // The first 180 goes out at once and the others about two seconds apart. The loop ends by
    // itself when the call is no longer INCOMING.
    for (int sent = 0; sent < kMaxRings && !st.stop_requested(); ++sent) {
        {
            auto lk = lock();
            if (!current_call_ || current_call_->_info.state != CallState::INCOMING) return;
            send_incoming_response_locked("SIP/2.0 180 Ringing", {contact_locked(), "Content-Length: 0"});
        }
        // The two seconds are split into short sleeps that also watch the stop token, so
        // stop_ringing() does not wait long.
        for (int i = 0; i < 4 && !st.stop_requested(); ++i)
            clock_->sleep_for(std::chrono::milliseconds(500), st);
    }
}

// Checks the state twice because the lock is not held while the ringing stops and the sound device
// is released. A caller may give up in that time, and the second check then prevents a 200 OK.
void SipUserAgent::_answer_call(int) {
    {
        auto lk = lock();
        if (!current_call_ || current_call_->_info.state != CallState::INCOMING) return;
    }
    stop_ringing();
    stop_ring();
    std::string remote;
    {
        auto lk = lock();
        remote = remote_uri_;
    }
    // Saved before the pause, so that the answer shows at once; the codec is added by the second
    // save at the end.
    _save_call_status(true, remote);
    // The ring-tone player must have released the sound device.
    clock_->sleep_for(std::chrono::milliseconds(1200));
    std::string codec;
    {
        auto lk = lock();
        if (!current_call_ || current_call_->_info.state != CallState::INCOMING)
            return;  // cancelled meanwhile
        current_call_->set_state_locked(CallState::CONFIRMED);
        current_call_->_info.media_state = MediaState::ACTIVE;
        const bool hd = hd_enabled_locked();
        // Chosen from the payload types that on_invite() stored. PCMU is the fallback for an
        // INVITE without an offer.
        codec = usable_codec(offered_pts_, hd).value_or("PCMU");
        current_codec_ = codec;
        if (remote_rtp_) {
            try {
                // The engine is created here, before the SDP is built, so that the answer names
                // its actual port. A failure is logged, and the 200 OK is still sent.
                if (!media_) new_media_locked();
                start_media_locked(codec);
            } catch (const std::exception& e) {
                common::log(std::string("⚠️ Call media could not be started: ") + e.what());
            }
        }
        const std::string answer = sdp_locked(false, codec);
        send_incoming_response_locked("SIP/2.0 200 OK",
                                      {contact_locked(), "Content-Type: application/sdp",
                                       "Content-Length: " + std::to_string(answer.size())},
                                      answer);
        remote = remote_uri_;
    }
    _save_call_status(true, remote, codec);
}

// True when a request belongs to the current call: the Call-ID and both tags must match. The peer
// is the From side of any request it sends, no matter who placed the call.
bool SipUserAgent::in_dialog_locked(const std::string& msg) const {
    if (!current_call_ || sip::header(msg, "Call-ID") != call_id_) return false;
    const std::string from = sip::tag_of(sip::header(msg, "From").value_or(""));
    const std::string to = sip::tag_of(sip::header(msg, "To").value_or(""));
    return from == peer_tag_ && to == tag_;
}

void SipUserAgent::on_bye(const std::string& msg, const sip::Endpoint& src) {
    const auto via = sip::header(msg, "Via");
    std::optional<sip::Endpoint> dest = via ? sip::via_address(*via) : std::nullopt;
    {
        auto lk = lock();
        // Without a readable Via, the reply goes to the call's known peer, then to the server and
        // last to the sender's address.
        if (!dest) dest = incoming_peer_ ? incoming_peer_ : outgoing_peer_;
        if (!dest && server_ip_) dest = sip::Endpoint{*server_ip_, 5060};
        if (!dest) dest = src;
        if (!in_dialog_locked(msg)) {
            common::log("📞 BYE for no dialog of ours → 481");
            reply_locked(msg, "SIP/2.0 481 Call/Transaction Does Not Exist", *dest);
            return;
        }
        // The peer gets its 200 before the slower clean-up, and the lock is released before
        // stop_ringing() waits for the ringing thread.
        reply_locked(msg, "SIP/2.0 200 OK", *dest);
    }
    stop_ringing();
    stop_ring();
    clear_call(200, "Normal clearing");
}

// DTMF and other INFO of the call are acknowledged (a peer left unanswered retransmits and may
// end the call); nothing else is done with them.
void SipUserAgent::on_info(const std::string& msg, const sip::Endpoint& src) {
    const auto via = sip::header(msg, "Via");
    const sip::Endpoint dest = (via ? sip::via_address(*via) : std::nullopt).value_or(src);
    // Can be held to the end, since nothing below waits for another thread.
    auto lk = lock();
    if (in_dialog_locked(msg))
        reply_locked(msg, "SIP/2.0 200 OK", dest);
    else
        reply_locked(msg, "SIP/2.0 481 Call/Transaction Does Not Exist", dest);
}

void SipUserAgent::on_cancel(const std::string& msg, const sip::Endpoint& src) {
    std::shared_ptr<CallCallback> cb;
    std::shared_ptr<CallMedia> media;
    {
        auto lk = lock();
        if (!current_call_ || current_call_->_info.state == CallState::DISCONNECTED) {
            common::log("📞 ℹ️ Ignoring duplicate CANCEL (call already disconnected)");
            return;
        }
        const auto via = sip::header(msg, "Via");
        const sip::Endpoint reply_to = (via ? sip::via_address(*via) : std::nullopt).value_or(src);
        // The To tag is not compared: a CANCEL repeats the To header of the INVITE, which did not
        // yet have our tag.
        const bool ours = !is_outgoing_call_ && sip::header(msg, "Call-ID") == call_id_ &&
                          sip::tag_of(sip::header(msg, "From").value_or("")) == peer_tag_;
        if (!ours) {
            reply_locked(msg, "SIP/2.0 481 Call/Transaction Does Not Exist", reply_to);
            return;
        }
        if (current_call_->_info.state != CallState::INCOMING) {
            // Too late: the call was answered; the caller ends it with BYE.
            reply_locked(msg, "SIP/2.0 200 OK", reply_to);
            return;
        }
    }
    stop_ringing();
    stop_ring();
    std::shared_ptr<Call> call;
    {
        auto lk = lock();
        if (!current_call_) return;
        std::optional<sip::Endpoint> dest = incoming_peer_;
        if (!dest && server_ip_) dest = sip::Endpoint{*server_ip_, 5060};
        // Two responses are due: this 200 answers the CANCEL itself, and the 487 after it closes
        // the INVITE that was cancelled.
        if (dest) reply_locked(msg, "SIP/2.0 200 OK", *dest);
        send_incoming_response_locked("SIP/2.0 487 Request Terminated", {"Content-Length: 0"});
    }
    clear_call(487, "Request Terminated");
}

// ---- ending ----

void SipUserAgent::send_bye_locked() {
    // Raised before the request is built, because a new request in the dialog needs a higher
    // number than the one before.
    ++call_cseq_;
    // The peer is kept in a different field for each direction. The server and then the numeric
    // address in the URI serve as fallbacks.
    std::optional<sip::Endpoint> dest = is_outgoing_call_ ? outgoing_peer_ : incoming_peer_;
    if (!dest && server_ip_) dest = sip::Endpoint{*server_ip_, 5060};
    if (!dest) dest = numeric_target(remote_uri_);
    if (!dest) {
        common::log("⚠️ BYE: no peer address");
        return;
    }
    if (is_outgoing_call_ && peer_tag_.empty())
        common::log("⚠️ No To tag found for outgoing call BYE - may not work correctly");
    sip::Request r = dialog_request_locked("BYE", sip::new_branch(), false);
    send_to_locked(sip::build(r), dest->ip, dest->port);
    common::log("📞 Sent BYE message to " + remote_uri_ +
                " (call_type=" + (is_outgoing_call_ ? "outgoing" : "incoming") + ", from_tag=" + tag_ +
                ", to_tag=" + peer_tag_ + ")");
}

void SipUserAgent::_hangup() {
    stop_ringing();
    stop_ring();
    {
        auto lk = lock();
        if (current_call_) {
            const auto state = current_call_->_info.state;
            if (state != CallState::DISCONNECTED && state != CallState::NULL_) {
                common::log(std::string("📞 Sending BYE for call in state: ") + call_state_text(state));
                // Must precede clear_call(), which resets the current call and is_outgoing_call_,
                // and the latter decides where the BYE goes.
                send_bye_locked();
            } else {
                common::log(std::string("📞 Call already disconnected (state: ") + call_state_text(state) +
                            "), skipping BYE");
            }
        }
    }
    clear_call();
    common::log("🛑 Music stopped in _hangup");
}

// The common end of a call, whoever ends it. The call, engine and callback are moved out under the
// lock, so if two threads get here together, the second finds nothing left to notify or stop. With
// code 0 the call's last code and reason stay as they are.
void SipUserAgent::clear_call(int code, const std::string& reason) {
    std::shared_ptr<Call> call;
    std::shared_ptr<CallMedia> media;
    std::shared_ptr<CallCallback> cb;
    {
        auto lk = lock();
        call = std::move(current_call_);
        current_call_.reset();
        if (call) {
            call->set_state_locked(CallState::DISCONNECTED);
            if (code) {
                call->_info.last_code = code;
                call->_info.last_reason = reason;
            }
        }
        media = std::move(rtp_);
        rtp_.reset();
        media_.reset();
        cb = std::move(call_cb_);
        call_cb_.reset();
        music_broadcast_active_ = false;
        is_outgoing_call_ = false;
        remote_rtp_.reset();
    }
    if (call && cb) {
        try {
            // Runs without the lock, so the callback may use the agent, and before the engine is
            // stopped. An exception is logged and does not keep the engine from being stopped.
            cb->on_state();
        } catch (const std::exception& e) {
            common::log(std::string("Error in call on_state callback: ") + e.what());
        }
    }
    if (media) {
        media->stop_music();
        // Outside the lock, since stopping the engine can take time and other threads need the
        // call state meanwhile.
        media->stop();
    }
    // Also done when there was no call, so the saved status says inactive in either case.
    _save_call_status(false);
}

// Calls a copy of the pointer without the lock, so the callback may use the agent and a
// clear_call() at the same time cannot destroy it. If on_state() throws, on_media_state() is
// skipped.
void SipUserAgent::notify_call(bool media) {
    std::shared_ptr<CallCallback> cb;
    {
        auto lk = lock();
        cb = call_cb_;
    }
    if (!cb) return;
    try {
        cb->on_state();
        if (media) cb->on_media_state();
    } catch (const std::exception& e) {
        common::log(std::string("Error in call callback: ") + e.what());
    }
}

// ---- DTMF ----

bool SipUserAgent::send_info_locked(char digit, int duration_ms) {
    std::optional<sip::Endpoint> dest = !is_outgoing_call_ ? incoming_peer_ : outgoing_peer_;
    if (!dest) dest = incoming_peer_;
    if (!dest && server_ip_) dest = sip::Endpoint{*server_ip_, 5060};
    if (!dest) {
        common::log("⚠️ send_dtmf_info: no peer address");
        return false;
    }
    // Raised only after a destination was found, so no number is used up when nothing can be sent.
    ++call_cseq_;
    sip::Request r = dialog_request_locked("INFO", sip::new_branch(), true);
    r.headers = {contact_locked(), "Content-Type: application/dtmf-relay"};
    // For digit 5 and 250 ms the body is "Signal=5" and "Duration=250", each on its own line.
    r.body = std::string("Signal=") + digit + "\r\nDuration=" + std::to_string(duration_ms) + "\r\n";
    const bool ok = send_to_locked(sip::build(r), dest->ip, dest->port);
    common::log(std::string("📲 DTMF INFO '") + digit + "' → " + dest->ip + ":" + std::to_string(dest->port) +
                " (in-dialog, " + (is_outgoing_call_ ? "outgoing" : "incoming") + ")");
    return ok;
}

// Sends the digits one after another as RTP events, as INFO or as both. The result is true when at
// least one digit went out in at least one way. A transport other than "both", "rfc2833" or "info"
// sends nothing.
bool SipUserAgent::send_dtmf_info(const std::string& code, int duration_ms, const std::string& transport) {
    {
        auto lk = lock();
        if (!current_call_) {
            common::log("⚠️ send_dtmf: no active call");
            return false;
        }
    }
    const std::string digits = common::trim(code);
    if (digits.empty()) return false;
    const bool events = transport == "both" || transport == "rfc2833";
    const bool info = transport == "both" || transport == "info";
    bool any = false;
    for (char d : digits) {
        std::shared_ptr<RTPHandler> media;
        {
            // The lock is taken anew for each digit, so the call may end between two of them, and
            // the loop then stops. The local copy keeps the engine alive while the event is sent.
            auto lk = lock();
            if (!current_call_) break;
            media = media_;
        }
        if (events && media) {
            try {
                // The call stands left of "|| any" so that it is still made after an earlier
                // success; the other way round, only the first digit would be sent. Events last at
                // least 160 ms: a request for 100 is raised to 160, while INFO reports 100.
                any = media->send_dtmf_rfc2833(std::string(1, d), std::max(160, duration_ms)) || any;
            } catch (const std::exception& e) {
                common::log(std::string("⚠️ rfc2833 dtmf error: ") + e.what());
            }
        }
        if (info) {
            auto lk = lock();
            if (current_call_) any = send_info_locked(d, duration_ms) || any;
        }
        // Keeps the digits apart so that the peer can tell them from one another. No lock is held
        // during the pause, which also follows the last digit.
        clock_->sleep_for(std::chrono::milliseconds(150));
    }
    return any;
}

}  // namespace qiv::telephony
