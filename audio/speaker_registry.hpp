#pragma once
// The console's registry of network speakers: announcements into Speakers.txt, the group file
// kept in step with the retained group configuration, the retained speaker lists, mute
// forwarding and recorded volume changes.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace qiv::common {
class Clock;
class MqttClient;
class Scheduler;
}  // namespace qiv::common

namespace qiv::audio {

struct SpeakerRegistryConfig {
    std::filesystem::path support_dir;                            // holds Speakers.txt and Group.txt
    std::function<std::shared_ptr<common::MqttClient>()> client;  // the hub's current client
    std::function<bool()> is_server_mode;                         // empty: server mode
    std::shared_ptr<common::Clock> clock;                         // null: the system clock
    std::shared_ptr<common::Scheduler> scheduler;                 // delayed group republishes
    // Delay of the republish after a group change; empty: random, 0 to 2.5 s.
    std::function<std::chrono::milliseconds()> republish_delay;
};

class SpeakerRegistry {
public:
    explicit SpeakerRegistry(SpeakerRegistryConfig config);

    std::filesystem::path speakers_file() const { return config_.support_dir / "Speakers.txt"; }
    std::filesystem::path group_file() const { return config_.support_dir / "Group.txt"; }

    void _handle_zem_topic(const std::string& payload);
    void _handle_speaker_status(const std::string& payload);
    void _handle_speaker_info(const std::string& payload);
    void _handle_console_topic(const std::string& payload);
    void _handle_speaker_volume(const std::string& mac, const std::string& payload);
    void _handle_speaker_mute_command(const std::string& payload);
    void _handle_speaker_list_get_list_request(const std::string& payload);
    void _handle_speaker_groups_update(const std::string& payload);
    void _handle_group_names_update(const std::string& payload);
    void _handle_speaker_groups_config(const std::string& payload);

    void _publish_speaker_list(bool silent = false, bool force = false);
    void _publish_speakers_detailed_from_data(const nlohmann::ordered_json& rows, bool silent);
    void _publish_speaker_sip_list(bool silent, bool force);

    // The cached name of a group number, empty when none.
    std::string group_name(const std::string& number) const;

    // 1 or 0 from the many forms a mute value takes.
    static int _normalize_mute_value(const nlohmann::ordered_json& value);

private:
    void _update_speakers_file(const std::string& payload);
    void schedule_republish();
    void publish(const std::string& topic, const std::string& payload, int qos, bool retain);
    void broadcast_mute(const std::string& mac, bool mute);

    SpeakerRegistryConfig config_;
    mutable std::mutex mu_;
    std::size_t _last_speaker_count = 0;
    std::size_t _last_group_count = 0;
    std::optional<double> _last_speaker_list_publish_time;
    std::size_t _last_sip_count = 0;
    std::optional<double> _zem_forced_pub_ts;
    struct PendingMute {
        int target;
        double expiry;
    };
    std::map<std::string, PendingMute> _pending_speaker_mute;
    std::map<std::string, double> _recent_speaker_mute_commands;
    std::map<std::string, std::pair<bool, double>> _last_mute_echo;
    std::optional<int> _last_console_volume;
    std::map<std::string, std::string> _group_names_cache;
};

}  // namespace qiv::audio
