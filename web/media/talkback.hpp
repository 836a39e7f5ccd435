#pragma once
// Talkback: a console user rings a cloud-app user; once the phone answers, the console's
// microphone goes to the phone as base64 A-law over MQTT and the phone's replies play here,
// half-duplex. Its routes: /api/talkback/start, /stop, /status.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/ended_threads.hpp"

namespace qiv::common {
class Clock;
}
namespace qiv::web::core {
class Router;
class Request;
}  // namespace qiv::web::core

namespace qiv::web::media {

class WebMedia;
struct TalkbackSession;

inline constexpr std::size_t TALKBACK_BLOCK_BYTES = 3200;  // 200 ms of 8 kHz 16-bit
inline constexpr double TALKBACK_REPLY_MUTE_SEC = 0.6;

class Talkback {
public:
    Talkback(WebMedia& media, std::shared_ptr<common::Clock> clock = nullptr);
    ~Talkback();  // stop()
    Talkback(const Talkback&) = delete;
    Talkback& operator=(const Talkback&) = delete;

    // paging/talkback/<wcid>/ready|reply|bye.
    void on_message(const std::string& wcid, const std::string& action, const std::string& payload);
    // A new "tb_" id, ringing, with the invitation published.
    std::string api_talkback_start(const std::string& target_user);
    void _talkback_start_capture(const std::string& wcid, const std::string& target_user = "");
    void _talkback_play_reply(const std::string& wcid, const std::string& payload);
    void _talkback_stop(const std::string& wcid, bool publish_stop = true);
    // "ringing", "answered", "ended" or "unknown".
    std::string state(const std::string& wcid) const;
    bool capturing(const std::string& wcid) const;
    void stop();

private:
    void _talkback_capture_loop(std::string wcid, std::shared_ptr<TalkbackSession> s);

    WebMedia& media_;
    std::shared_ptr<common::Clock> clock_;
    mutable std::mutex mu_;  // both tables
    std::map<std::string, std::string> talkback_state_;
    std::map<std::string, std::shared_ptr<TalkbackSession>> talkback_sessions_;
    runtime::EndedThreads ended_;  // captures that ended their own session
    bool stopping_ = false;
};

// The routes; `require_login` refuses (false) without a logged-in session.
void register_talkback_routes(core::Router& router, Talkback& talkback,
                              std::function<bool(core::Request&)> require_login);

}  // namespace qiv::web::media
