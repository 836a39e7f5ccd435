#pragma once
// Live status of the newer speakers: what each one plays, its calls and firmware, from their
// health and event messages and their own HTTP status, published retained on
// `smartpanel/speaker_status`.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace qiv::common {
class Clock;
class MqttClient;
class Scheduler;
}  // namespace qiv::common

namespace qiv::audio {

class ActiveStreams;

// `_spk_console_stream_label`: the label of the first playing stream of this console on the
// speaker's number or on a group of `group_file` holding it, cut to 80 characters; empty if none.
std::string _spk_console_stream_label(const ActiveStreams& streams, const std::filesystem::path& group_file,
                                      const std::string& spno);

struct SpeakerLiveStatusConfig {
    std::function<std::shared_ptr<common::MqttClient>()> client;  // the hub's current client
    std::shared_ptr<common::Clock> clock;                         // null: the system clock
    std::shared_ptr<common::Scheduler> scheduler;                 // runs the publish timer
    int http_port = 8081;                                         // the speakers' status port
    // `_spk_console_stream_label`: what this console plays to a speaker number; empty: nothing.
    std::function<std::string(const std::string& spno)> console_stream_label;
};

class SpeakerLiveStatus {
public:
    static constexpr const char* _SPK_STATUS_TOPIC = "smartpanel/speaker_status";
    static constexpr double _SPK_STALE_S = 190.0;
    static constexpr double _SPK_PUB_MIN_GAP_S = 2.0;

    explicit SpeakerLiveStatus(SpeakerLiveStatusConfig config);
    ~SpeakerLiveStatus();  // cancels the timer and joins the detail fetches
    SpeakerLiveStatus(const SpeakerLiveStatus&) = delete;
    SpeakerLiveStatus& operator=(const SpeakerLiveStatus&) = delete;

    void _handle_spk_health(const std::string& topic, const std::string& payload);
    void _handle_spk_event(const std::string& payload);
    void _spk_fetch_detail_async(const std::string& key, const std::string& ip, double delay = 0);
    void _spk_schedule_publish(bool force = false);
    void _spk_publish_now();
    void _spk_status_tick();

    static std::string _spk_key(const std::string& spno, const std::string& mac);
    // (code, detail) of a status record.
    static std::pair<std::string, std::string> _spk_playback(const nlohmann::ordered_json& record);

private:
    struct State;
    SpeakerLiveStatusConfig config_;
    std::unique_ptr<State> state_;
};

}  // namespace qiv::audio
