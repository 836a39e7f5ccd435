#pragma once
// Cloud paging: the cloud app's voice arrives as bursty base64 A-law over MQTT
// (paging/mic/<wcid>/...) and leaves as a steady 20 ms RTP stream to a speaker port, with a
// prebuffer, a cap on the delay and silence through gaps.
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "runtime/ended_threads.hpp"

namespace qiv::common {
class Clock;
}

namespace qiv::web::media {

class WebMedia;
class RTPStream;

inline constexpr std::size_t PAGING_FRAME_BYTES = 160;
inline constexpr std::size_t PAGING_PREBUFFER_BYTES = 3840;
inline constexpr std::size_t PAGING_MAXBUF_BYTES = 6400;
inline constexpr unsigned char PAGING_SILENCE_BYTE = 0xD5;
inline constexpr double PAGING_IDLE_TIMEOUT = 3.0;

struct PagingSession;

class CloudPaging {
public:
    // `clock` null: the system clock.
    CloudPaging(WebMedia& media, std::shared_ptr<common::Clock> clock = nullptr);
    ~CloudPaging();  // stop()
    CloudPaging(const CloudPaging&) = delete;
    CloudPaging& operator=(const CloudPaging&) = delete;

    void _paging_mic_start(const std::string& wcid, const std::string& payload);
    void _paging_mic_data(const std::string& wcid, const std::string& payload);
    void _paging_mic_stop(const std::string& wcid, bool publish_stop = true);
    // Sessions on that port, except the one of `except_wcid`; stops published when asked.
    void stop_on_port(int port, const std::string& except_wcid, bool publish_stops);
    std::vector<std::pair<int, std::string>> active_ports() const;
    std::size_t session_count() const;
    void stop();

private:
    void _paging_sender_loop(std::string wcid, std::shared_ptr<PagingSession> s, std::stop_token st);
    std::shared_ptr<PagingSession> take(const std::string& wcid);
    void end(const std::string& wcid, const std::shared_ptr<PagingSession>& s, bool publish_stop);

    WebMedia& media_;
    std::shared_ptr<common::Clock> clock_;
    mutable std::mutex mu_;  // paging_mqtt_streams_
    std::map<std::string, std::shared_ptr<PagingSession>> paging_mqtt_streams_;
    runtime::EndedThreads ended_;  // senders that ended their own session
    bool stopping_ = false;
};

}  // namespace qiv::web::media
