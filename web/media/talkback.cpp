/*
 * Carries two-way voice between the console's microphone and speaker and a remote phone, over
 * published messages. An HTTP start records an id as ringing and publishes an invitation; the
 * phone's "ready" then creates a session whose thread reads parec, encodes A-law and publishes
 * blocks, while each "reply" is decoded and written to paplay. Every ending, whether by HTTP,
 * "bye", shutdown or a capture that runs dry, goes through _talkback_stop. mu_ guards the state
 * and session tables, and each session's own mutex guards its processes and reply time.
 */
#include "web/media/talkback.hpp"

#include <cerrno>
#include <nlohmann/json.hpp>
#include <thread>
#include <unistd.h>

#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/env.hpp"
#include "common/g711.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/proc.hpp"
#include "common/sigpipe.hpp"
#include "common/thread_name.hpp"
#include "web/core/router.hpp"
#include "web/media/web_media.hpp"

namespace qiv::web::media {

using ordered_json = nlohmann::ordered_json;

// Held by shared_ptr from the table, the capture thread and calls in progress, so removing it from
// the table does not destroy it under a user.
struct TalkbackSession {
    std::string user;
    std::mutex mu;  // the processes and last_reply
    std::unique_ptr<common::Child> proc;
    std::unique_ptr<common::Child> reply_proc;
    std::chrono::steady_clock::time_point last_reply{};
    // Keeps a session without replies from being muted just because the clock reads close to the
    // default last_reply.
    bool replied = false;
    // Separate from the jthread's own token, because reply playback checks it as well as the
    // capture loop.
    std::stop_source stop_event;
    // Assigned and moved under Talkback's mu_, not under mu above.
    std::jthread thread;
};

namespace {

// Reads exactly n bytes unless the stream ends first.
std::string read_block(int fd, std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    // A pipe may deliver less than asked. For n = 320, reads of 100 and 60 followed by end of
    // stream return 160 bytes; an error also returns what was gathered so far.
    while (got < n) {
        const ssize_t r = ::read(fd, out.data() + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
}

// Two little-endian bytes become one A-law byte: 0x34 0x12 gives the sample 0x1234. An odd
// trailing byte is dropped by the division, so 5 bytes yield 2 samples.
std::string to_alaw(const std::string& s16le) {
    std::string out(s16le.size() / 2, '\0');
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto lo = static_cast<unsigned char>(s16le[2 * i]);
        const auto hi = static_cast<unsigned char>(s16le[2 * i + 1]);
        out[i] = static_cast<char>(common::alaw_encode(static_cast<std::int16_t>(lo | (hi << 8))));
    }
    return out;
}

std::string from_alaw(const std::string& alaw) {
    std::string out(alaw.size() * 2, '\0');
    for (std::size_t i = 0; i < alaw.size(); ++i) {
        // Going through uint16_t makes the shift below bring in zeros for negative samples: -8
        // becomes 0xFFF8, stored as 0xF8 then 0xFF.
        const auto v = static_cast<std::uint16_t>(common::alaw_decode(static_cast<std::uint8_t>(alaw[i])));
        out[2 * i] = static_cast<char>(v & 0xFF);
        out[2 * i + 1] = static_cast<char>(v >> 8);
    }
    return out;
}

// Asks politely, waits up to 2 seconds, then kills; the last wait collects the exit for up to 1
// second more. The pointer stays set, so a second call on the same process finds it exited and
// does no harm.
void end_process(std::unique_ptr<common::Child>& p) {
    if (!p) return;
    if (!p->poll()) {
        p->terminate();
        if (!p->wait(std::chrono::seconds(2))) p->kill();
    }
    p->wait(std::chrono::seconds(1));
}

}  // namespace

Talkback::Talkback(WebMedia& media, std::shared_ptr<common::Clock> clock)
    : media_(media), clock_(clock ? std::move(clock) : common::system_clock()) {}

// Capture threads hold a raw this, so they must be joined before the members go away.
Talkback::~Talkback() {
    stop();
}

void Talkback::stop() {
    std::vector<std::string> ids;
    {
        std::lock_guard lk(mu_);
        stopping_ = true;
        // The ids are copied because _talkback_stop takes mu_ itself and erases from this map.
        // With stopping_ set under the same lock, no session can be added after the copy.
        for (const auto& [id, s] : talkback_sessions_) ids.push_back(id);
    }
    for (const auto& id : ids) _talkback_stop(id, false);
    ended_.join();
}

void Talkback::on_message(const std::string& wcid, const std::string& action, const std::string& payload) {
    if (action == "ready") {
        // A payload that is not an object with a string "user" still starts the capture, only with
        // an empty user.
        const auto msg = common::parse_json(payload);
        std::string user;
        if (msg && msg->is_object() && msg->contains("user") && (*msg)["user"].is_string())
            user = (*msg)["user"].get<std::string>();
        _talkback_start_capture(wcid, user);
    } else if (action == "reply") {
        _talkback_play_reply(wcid, payload);
    } else if (action == "bye") {
        _talkback_stop(wcid, false);
    }
}

std::string Talkback::api_talkback_start(const std::string& target_user) {
    const std::string wcid = "tb_" + common::random_hex(6);
    {
        std::lock_guard lk(mu_);
        // Ended ids are kept for their status only while the table is small.
        if (talkback_state_.size() >= 64)
            std::erase_if(talkback_state_, [](const auto& kv) { return kv.second == "ended"; });
        // Recorded before the invitation goes out, so that even an immediate "ready" finds its id
        // ringing.
        talkback_state_[wcid] = "ringing";
    }
    media_.publish(
        "qiv/talkback/invite",
        ordered_json{{"wcid", wcid}, {"target_user", target_user}, {"console", media_.console_name()}}.dump(),
        false);
    return wcid;
}

void Talkback::_talkback_start_capture(const std::string& wcid, const std::string& target_user) {
    // Collects the threads of captures that ended by themselves, so their handles do not pile up
    // until stop().
    ended_.join();
    auto s = std::make_shared<TalkbackSession>();
    {
        std::lock_guard lk(mu_);
        if (stopping_) return;
        // Only an invitation of ours, still ringing, turns the microphone on.
        const auto st = talkback_state_.find(wcid);
        if (st == talkback_state_.end() || (st->second != "ringing" && st->second != "answered")) {
            common::log("⚠️ Talkback ready for unknown or ended id " + wcid + " ignored");
            return;
        }
        st->second = "answered";
        // A repeated "ready" for a running session ends here, so one id never gets two captures.
        if (talkback_sessions_.count(wcid)) return;
        s->user = target_user;
        talkback_sessions_[wcid] = s;
    }
    std::vector<std::string> argv = {"parec", "--format=s16le", "--rate=8000", "--channels=1"};
    const std::string source = common::env_str("QIV_PULSE_SOURCE", "");
    if (!source.empty() && source != "@DEFAULT_SOURCE@") argv.push_back("--device=" + source);
    if (!common::which("parec")) {
        common::log("⚠️ Talkback: parec not found (PulseAudio required)");
        _talkback_stop(wcid, false);
        return;
    }
    common::Child::Options o;
    o.pipe_stdout = true;
    {
        std::lock_guard lk(s->mu);
        s->proc = common::Child::spawn(argv, o);
    }
    if (!s->proc) common::log("⚠️ Talkback: parec could not be started");
    // Kept in a flag because _talkback_stop locks mu_ and so can only be called once the block
    // below has released it.
    bool started = false;
    if (s->proc) {
        // Under the lock that removes sessions, and only while this one is still there: whoever
        // removes it then finds its thread (see _talkback_stop).
        std::lock_guard lk(mu_);
        const auto it = talkback_sessions_.find(wcid);
        if (it != talkback_sessions_.end() && it->second == s) {
            // The thread starts while mu_ is held. If it ends at once, its _talkback_stop waits
            // for that lock and so sees s->thread already assigned when it compares thread ids.
            s->thread = std::jthread([this, wcid, s] {
                common::name_this_thread("talkback-cap");
                _talkback_capture_loop(wcid, s);
            });
            started = true;
        }
    }
    if (started) return;
    _talkback_stop(wcid, false);
    // Ended by someone else meanwhile, maybe before this capture started: end it here.
    std::lock_guard lk(s->mu);
    end_process(s->proc);
}

void Talkback::_talkback_capture_loop(std::string wcid, std::shared_ptr<TalkbackSession> s) {
    const int fd = s->proc->stdout_fd();
    const std::string topic = "paging/talkback/" + wcid + "/data";
    while (!s->stop_event.stop_requested()) {
        const std::string block = read_block(fd, TALKBACK_BLOCK_BYTES);
        // Fewer than 2 bytes hold no sample and mean the stream has ended. The stop flag is
        // checked again because it may have been set during the blocking read.
        if (block.size() < 2 || s->stop_event.stop_requested()) break;
        bool muted = false;
        {
            std::lock_guard lk(s->mu);
            // Half-duplex: while the phone speaks the console does not send.
            muted = s->replied &&
                    clock_->now() - s->last_reply < std::chrono::duration<double>(TALKBACK_REPLY_MUTE_SEC);
        }
        // The block is read and thrown away, which keeps the pipe drained; otherwise old sound
        // would be sent once the mute ends.
        if (muted) continue;
        media_.publish(topic, common::base64_encode(to_alaw(block)), false);
    }
    // If another caller has already removed the session, this only marks the id ended again.
    _talkback_stop(wcid, false);
}

void Talkback::_talkback_play_reply(const std::string& wcid, const std::string& payload) {
    std::shared_ptr<TalkbackSession> s;
    {
        std::lock_guard lk(mu_);
        const auto it = talkback_sessions_.find(wcid);
        if (it == talkback_sessions_.end()) return;
        s = it->second;
    }
    const auto alaw = common::base64_decode(payload);
    // Checked before anything else, so an undecodable or empty reply neither starts a player nor
    // mutes the microphone.
    if (!alaw || alaw->empty()) return;
    const std::string pcm = from_alaw(*alaw);
    std::lock_guard lk(s->mu);
    // The session may have been stopped since the lookup. _talkback_stop sets this flag before it
    // takes s->mu, so no new player can appear after it has ended the old one.
    if (s->stop_event.stop_requested()) return;
    // One player serves successive replies; it is started for the first one and again if it has
    // exited.
    if (!s->reply_proc || s->reply_proc->poll()) {
        if (!common::which("paplay")) {
            common::log("⚠️ Talkback reply: paplay not found (PulseAudio required)");
            return;
        }
        common::Child::Options o;
        o.pipe_stdin = true;
        s->reply_proc =
            common::Child::spawn({"paplay", "--raw", "--format=s16le", "--rate=8000", "--channels=1"}, o);
        if (!s->reply_proc) return;
    }
    s->last_reply = clock_->now();
    s->replied = true;
    // If paplay exits midway, the write fails with an error instead of SIGPIPE ending this
    // program. The rest of this reply is dropped and the next one starts a new player.
    common::SigpipeGuard guard;
    std::size_t off = 0;
    while (off < pcm.size()) {
        const ssize_t n = ::write(s->reply_proc->stdin_fd(), pcm.data() + off, pcm.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
    }
}

// May be called repeatedly and from several threads: lookup and removal share one lock, so a
// single caller gets the session and cleans up. With publish_stop the end message goes out even
// without a session, as for an invitation still ringing.
void Talkback::_talkback_stop(const std::string& wcid, bool publish_stop) {
    std::shared_ptr<TalkbackSession> s;
    {
        std::lock_guard lk(mu_);
        // Only an id of ours: a stranger's bye adds nothing to the table.
        if (const auto it = talkback_state_.find(wcid); it != talkback_state_.end()) it->second = "ended";
        if (const auto it = talkback_sessions_.find(wcid); it != talkback_sessions_.end()) {
            s = it->second;
            talkback_sessions_.erase(it);
            // The capture ending its own session returns right after this. Its handle goes where
            // stop() joins in this same step, so a stop() that no longer finds the session still
            // waits for it.
            if (s->thread.get_id() == std::this_thread::get_id()) ended_.add(std::move(s->thread));
        }
    }
    if (s) {
        // Comes before the lock, so a reply waiting for s->mu sees the flag. Ending parec then
        // closes the pipe and releases the capture loop from its read.
        s->stop_event.request_stop();
        {
            std::lock_guard lk(s->mu);
            end_process(s->proc);
            end_process(s->reply_proc);
        }
        // Joined with neither lock held, since the loop needs s->mu for its mute check and mu_ for
        // its own stop. A capture ending itself has had its handle moved away, so it does not try
        // to join itself.
        if (s->thread.joinable()) s->thread.join();
    }
    if (publish_stop) media_.publish("paging/talkback/" + wcid + "/end", "", false);
}

// Gives "ringing", "answered" or "ended"; "unknown" covers ids never issued and ended ones already
// cleared from the table.
std::string Talkback::state(const std::string& wcid) const {
    std::lock_guard lk(mu_);
    const auto it = talkback_state_.find(wcid);
    return it == talkback_state_.end() ? "unknown" : it->second;
}

// Already true once "ready" is accepted, shortly before parec is running.
bool Talkback::capturing(const std::string& wcid) const {
    std::lock_guard lk(mu_);
    return talkback_sessions_.count(wcid) > 0;
}

// The handlers keep a reference to talkback, so it must outlive the router's use of them. An empty
// require_login refuses every request.
void register_talkback_routes(core::Router& router, Talkback& talkback,
                              std::function<bool(core::Request&)> require_login) {
    using core::Request;
    using core::Response;
    const auto refused = [] {
        return Response::json(ordered_json{{"success", false}, {"error", "not_logged_in"}}, 401);
    };
    router.post("/api/talkback/start", [&talkback, require_login, refused](Request& req) {
        if (!require_login || !require_login(req)) return refused();
        try {
            // A body that cannot be used leaves user empty, and the invitation is still sent with
            // an empty target_user.
            const auto body = req.json_body().value_or(ordered_json::object());
            std::string user;
            if (body.is_object() && body.contains("target_user") && body["target_user"].is_string())
                user = body["target_user"].get<std::string>();
            const std::string wcid = talkback.api_talkback_start(user);
            return Response::json(ordered_json{{"success", true}, {"wcid", wcid}, {"target_user", user}});
        } catch (const std::exception& e) {
            return Response::json(ordered_json{{"success", false}, {"error", e.what()}});
        }
    });
    router.post("/api/talkback/stop", [&talkback, require_login, refused](Request& req) {
        if (!require_login || !require_login(req)) return refused();
        try {
            const auto body = req.json_body().value_or(ordered_json::object());
            std::string wcid;
            if (body.is_object() && body.contains("wcid") && body["wcid"].is_string())
                wcid = body["wcid"].get<std::string>();
            if (wcid.empty())
                return Response::json(ordered_json{{"success", false}, {"error", "bad_request"}}, 400);
            // Here the console is the one hanging up, so the phone is told through the end
            // message.
            talkback._talkback_stop(wcid, true);
            return Response::json(ordered_json{{"success", true}});
        } catch (const std::exception& e) {
            return Response::json(ordered_json{{"success", false}, {"error", e.what()}});
        }
    });
    router.get("/api/talkback/status", [&talkback, require_login, refused](Request& req) {
        if (!require_login || !require_login(req)) return refused();
        // A missing wcid is looked up as an empty id and reported as "unknown", since issued ids
        // begin with "tb_".
        const std::string wcid = req.query_param("wcid").value_or("");
        return Response::json(ordered_json{{"success", true}, {"state", talkback.state(wcid)}});
    });
}

}  // namespace qiv::web::media
