/*
 * Turns bursts of A-law audio sent by web clients into evenly paced RTP, with one session per
 * client id. A start message registers a session and launches its sender thread; data messages
 * decode into the session's buffer, and the sender takes one frame from it per 20 ms beat. mu_
 * guards the session map and buf_lock one session's buffer. A session leaves the map first and is
 * wound down afterwards without mu_, because a sender that times out needs mu_ to remove itself.
 */
#include "web/media/cloud_paging.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "audio/rtp_session_registry.hpp"
#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/g711.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/thread_name.hpp"
#include "web/media/rtp_stream.hpp"
#include "web/media/web_media.hpp"

namespace qiv::web::media {

using ordered_json = nlohmann::ordered_json;

// Shared by the map, the sender thread and data calls in progress, so it outlives its removal from
// the map. port and gain are set before the session is registered and only read afterwards, which
// is why they need no lock.
struct PagingSession {
    std::shared_ptr<RTPStream> rtp;
    int port = 0;
    std::mutex buf_lock;
    std::string buf;
    std::chrono::steady_clock::time_point last_audio;  // under buf_lock
    // Separate from the jthread's own stop token: the sender's sleeps are given this one, and its
    // loop checks both. end() requests both.
    std::stop_source stop_event;
    std::atomic<bool> primed{false};
    std::atomic<long long> audio_frames{0};
    std::atomic<long long> silence_frames{0};
    double gain = 1.0;
    std::jthread thread;
};

namespace {

// Accepts 5004, 5004.0 and "5004"; refuses 5004.5, "-1", " 5004" and null. Integers are clamped to
// -1..1048576 so the narrowing to int keeps out-of-range values out of range, and the caller's
// 1..65535 check then rejects them.
std::optional<int> whole_port(const ordered_json& v) {
    if (v.is_number_integer())
        return static_cast<int>(std::clamp<long long>(v.get<long long>(), -1, 1 << 20));
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 1e7) return static_cast<int>(d);
        return std::nullopt;
    }
    if (v.is_string()) {
        const std::string t = v.get<std::string>();
        // At most seven digits, so the largest value is 9999999 and std::stoi cannot overflow.
        if (t.empty() || t.size() > 7 || t.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        return std::stoi(t);
    }
    return std::nullopt;
}

// Gain cannot be applied to A-law bytes directly, so each is decoded, scaled and encoded again.
// The clamp matters because converting an out-of-range double to int16 is undefined: 20000 at gain
// 2.0 gives 40000, held to 32767.
void apply_gain(std::string& alaw, double gain) {
    for (char& c : alaw) {
        const double v = common::alaw_decode(static_cast<std::uint8_t>(c)) * gain;
        const auto s = static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0));
        c = static_cast<char>(common::alaw_encode(s));
    }
}

}  // namespace

CloudPaging::CloudPaging(WebMedia& media, std::shared_ptr<common::Clock> clock)
    : media_(media), clock_(clock ? std::move(clock) : common::system_clock()) {}

CloudPaging::~CloudPaging() {
    stop();
}

void CloudPaging::stop() {
    std::vector<std::string> ids;
    {
        // The ids are copied because _paging_mic_stop() takes mu_ itself and erases from this map.
        std::lock_guard lk(mu_);
        stopping_ = true;
        for (const auto& [id, s] : paging_mqtt_streams_) ids.push_back(id);
    }
    for (const auto& id : ids) _paging_mic_stop(id, false);
    ended_.join();
}

void CloudPaging::_paging_mic_start(const std::string& wcid, const std::string& payload) {
    const auto msg = common::parse_json(payload);
    if (!msg || !msg->is_object()) return;
    // A message naming another console is dropped silently; a missing, empty or non-string target
    // counts as meant for this one.
    const auto target = msg->find("target_console");
    if (target != msg->end() && target->is_string() && !target->get<std::string>().empty() &&
        target->get<std::string>() != media_.console_name())
        return;
    const auto port = whole_port(msg->value("port", ordered_json(nullptr)));
    if (!port) {
        common::log("⚠️ Paging MQTT start: invalid port");
        return;
    }
    // The cloud app pages speakers only: the speakers' own group, never an address it names.
    const auto ip_it = msg->find("ip");
    const std::string ip =
        ip_it != msg->end() && ip_it->is_string() ? ip_it->get<std::string>() : DEFAULT_RTP_DEST;
    if (ip != DEFAULT_RTP_DEST || *port < 1 || *port > 65535) {
        common::log("⚠️ Paging MQTT start ignored: destination " + ip + ":" + std::to_string(*port));
        return;
    }

    std::vector<std::string> others;
    {
        std::lock_guard lk(mu_);
        if (stopping_) return;
        // One session per client and one per port: a restart by the same client, or another client
        // on this port, replaces what runs.
        for (const auto& [id, s] : paging_mqtt_streams_)
            if (id == wcid || s->port == *port) others.push_back(id);
    }
    // Done without mu_, since stopping joins a sender that may be waiting for mu_ in take(). The
    // replaced sessions end without stop notices.
    for (const auto& id : others) _paging_mic_stop(id, false);
    ended_.join();

    auto s = std::make_shared<PagingSession>();
    try {
        s->rtp = std::make_shared<RTPStream>(ip, *port, clock_);
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ Paging MQTT: RTPStream create failed: ") + e.what());
        return;
    }
    s->port = *port;
    s->gain = audio::ui_volume_to_gain(msg->value("volume", ordered_json(100)));
    // Gives the idle timeout a starting point before the first audio arrives.
    s->last_audio = clock_->now();
    {
        // Registered before the port is freed: audio that comes meanwhile is buffered.
        std::lock_guard lk(mu_);
        paging_mqtt_streams_[wcid] = s;
    }
    media_.release_port_for_play(std::to_string(*port), true, wcid);
    {
        std::lock_guard lk(mu_);
        // mu_ was free during the port release, so a stop may have removed this session or another
        // start replaced it. Comparing the pointer as well as the id catches the replacement; no
        // sender runs yet, so only the RTP stream has to be stopped.
        const auto it = paging_mqtt_streams_.find(wcid);
        if (it == paging_mqtt_streams_.end() || it->second != s) {
            s->rtp->stop();
            return;
        }
        // Assigned under mu_ because take() reads the handle under the same lock; a stop therefore
        // sees either no thread or a complete one.
        s->thread = std::jthread([this, wcid, s](std::stop_token st) {
            common::name_this_thread("cloud-paging");
            _paging_sender_loop(wcid, s, st);
        });
    }
    // Audio is already flowing here, so a failed notice is logged and the session goes on.
    try {
        media_.publish_play(ip, *port, "paging");
        // end() builds the same id from the port for the stop notice, so the two must stay alike.
        const std::string id = "micpage_" + std::to_string(*port);
        media_._web_publish_lease({std::to_string(*port)}, id, "paging");
        const ordered_json notice = {{"client_id", id},
                                     {"port", *port},
                                     {"file", "Mic Paging"},
                                     {"volume", 80},
                                     {"stream_type", "microphone"},
                                     {"start_time", clock_->wall_seconds()},
                                     {"server_id", media_.console_name()},
                                     {"web_client_id", wcid}};
        media_.publish("qiv/mc_stream/start", notice.dump(), false);
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ Paging MQTT start notices: ") + e.what());
    }
}

void CloudPaging::_paging_mic_data(const std::string& wcid, const std::string& payload) {
    std::shared_ptr<PagingSession> s;
    {
        std::lock_guard lk(mu_);
        const auto it = paging_mqtt_streams_.find(wcid);
        if (it == paging_mqtt_streams_.end()) return;
        s = it->second;
    }
    if (s->stop_event.stop_requested()) return;
    // A payload that does not decode as base64 is taken as raw A-law.
    std::string bytes = common::base64_decode(payload).value_or(payload);
    if (bytes.size() < 2) return;
    if (std::fabs(s->gain - 1.0) > 0.001) apply_gain(bytes, s->gain);
    std::lock_guard lk(s->buf_lock);
    s->last_audio = clock_->now();
    // The cap of 6400 bytes is 40 frames, or 800 ms. With 6000 bytes waiting and 800 arriving, the
    // oldest 400 are erased.
    s->buf += bytes;
    // The delay stays bounded: a burst keeps only its newest audio.
    if (s->buf.size() > PAGING_MAXBUF_BYTES) s->buf.erase(0, s->buf.size() - PAGING_MAXBUF_BYTES);
}

void CloudPaging::_paging_sender_loop(std::string wcid, std::shared_ptr<PagingSession> s,
                                      std::stop_token st) {
    using namespace std::chrono;
    const std::string silence(PAGING_FRAME_BYTES, static_cast<char>(PAGING_SILENCE_BYTE));
    const auto stopped = [&] {
        return st.stop_requested() || s->stop_event.stop_requested() || !s->rtp->active();
    };
    // Waits for 3840 bytes, 24 frames or 480 ms, before the first send. This happens once per
    // session; later gaps are filled with silence instead of another wait.
    while (!stopped() && !s->primed) {
        {
            std::lock_guard lk(s->buf_lock);
            if (s->buf.size() >= PAGING_PREBUFFER_BYTES) {
                s->primed = true;
                break;
            }
        }
        clock_->sleep_for(milliseconds(10), s->stop_event.get_token());
    }
    auto next = clock_->now();
    while (!stopped()) {
        std::string frame;
        bool idle = false;
        {
            std::lock_guard lk(s->buf_lock);
            idle = clock_->now() - s->last_audio > duration<double>(PAGING_IDLE_TIMEOUT);
            // An incomplete frame stays in the buffer: with 100 bytes waiting, silence goes out
            // and the 100 bytes wait for the rest.
            if (!idle && s->buf.size() >= PAGING_FRAME_BYTES) {
                frame = s->buf.substr(0, PAGING_FRAME_BYTES);
                s->buf.erase(0, PAGING_FRAME_BYTES);
            }
        }
        // Handled after buf_lock is released. The stop publishes notices, since the timeout came
        // from this side, and the loop must return at once because its RTP stream has been
        // stopped.
        if (idle) {
            _paging_mic_stop(wcid, true);
            return;
        }
        if (frame.empty()) {
            ++s->silence_frames;
            s->rtp->send_audio(silence);
        } else {
            ++s->audio_frames;
            s->rtp->send_audio(frame);
        }
        // The deadline moves by a fixed step, so time spent sending comes off the sleep: after 3
        // ms of work the thread sleeps 17 ms.
        next += milliseconds(20);
        const auto now = clock_->now();
        // Late: start the beat again from now rather than send a burst.
        if (next < now) next = now;
        clock_->sleep_for(duration_cast<nanoseconds>(next - now), s->stop_event.get_token());
    }
}

// Lookup and erase happen under one lock, so of several callers stopping the same session just one
// gets it and the others get null. That keeps end() to one run per session.
std::shared_ptr<PagingSession> CloudPaging::take(const std::string& wcid) {
    std::lock_guard lk(mu_);
    const auto it = paging_mqtt_streams_.find(wcid);
    if (it == paging_mqtt_streams_.end()) return nullptr;
    auto s = it->second;
    paging_mqtt_streams_.erase(it);
    // The sender ending its own session returns right after this. Its handle goes where stop()
    // joins in this same step, so a stop() that no longer finds the session still waits for it.
    if (s->thread.get_id() == std::this_thread::get_id()) ended_.add(std::move(s->thread));
    return s;
}

void CloudPaging::_paging_mic_stop(const std::string& wcid, bool publish_stop) {
    if (const auto s = take(wcid)) end(wcid, s, publish_stop);
}

void CloudPaging::end(const std::string& wcid, const std::shared_ptr<PagingSession>& s, bool publish_stop) {
    s->stop_event.request_stop();
    // Not joinable when the sender ends its own session, as take() has moved the handle away; a
    // thread joining itself would fail. It is also empty if the session is stopped before its
    // sender was started.
    if (s->thread.joinable()) {
        s->thread.request_stop();
        s->thread.join();
    }
    s->rtp->stop();
    if (publish_stop && s->port) {
        media_.publish_call_topic_stop(s->port);
        media_.publish_mc_stream_stop("micpage_" + std::to_string(s->port), s->port, wcid);
    }
    const long long a = s->audio_frames, q = s->silence_frames;
    // Guards against division by zero when nothing was sent. 300 audio and 100 silence frames give
    // 25%.
    const long long pct = a + q ? 100 * q / (a + q) : 0;
    common::log("📢 Paging MQTT stop wcid=" + wcid + " port=" + std::to_string(s->port) +
                " audio=" + std::to_string(a) + " silence=" + std::to_string(q) + " (" + std::to_string(pct) +
                "% underrun)");
}

void CloudPaging::stop_on_port(int port, const std::string& except_wcid, bool publish_stops) {
    std::vector<std::string> ids;
    {
        // Matches are collected under the lock and stopped after it, as in stop().
        std::lock_guard lk(mu_);
        for (const auto& [id, s] : paging_mqtt_streams_)
            if (s->port == port && id != except_wcid) ids.push_back(id);
    }
    for (const auto& id : ids) _paging_mic_stop(id, publish_stops);
}

std::vector<std::pair<int, std::string>> CloudPaging::active_ports() const {
    std::vector<std::pair<int, std::string>> out;
    std::lock_guard lk(mu_);
    for (const auto& [id, s] : paging_mqtt_streams_) out.emplace_back(s->port, "paging");
    return out;
}

std::size_t CloudPaging::session_count() const {
    std::lock_guard lk(mu_);
    return paging_mqtt_streams_.size();
}

}  // namespace qiv::web::media
