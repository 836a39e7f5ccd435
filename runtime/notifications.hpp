#pragma once
// Notifications of the console: the user's category settings, the repeat filter and change
// store, the record sent to browsers (Web Push) and to the cloud app, the scenario and
// thermostat notices, the friendly-name lookups, and the talkback hand-over.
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

#include "common/mqtt.hpp"
#include "runtime/job_queue.hpp"

namespace qiv::common {
class Clock;
}

namespace qiv::runtime {

struct NotificationsContext {
    std::filesystem::path support_dir;
    std::shared_ptr<common::Clock> clock;
    // Browser push of one record; runs on a thread of its own.
    std::function<void(const nlohmann::ordered_json&)> web_push;
    // The cloud client (null without one), the device's id and whether this console leads.
    std::function<std::shared_ptr<common::MqttClient>()> cloud_client;
    std::function<std::string()> device_uuid;
    std::function<bool()> is_cloud_bridge_leader;
    // Name sources: the hub's smart-panel config cache, the virtual key groups and curtains of
    // the home modes, and the speaker registry's group name for a status suffix (may be empty).
    std::function<std::map<std::string, std::string>()> config_cache;
    std::function<nlohmann::ordered_json()> virtual_key_groups;
    std::function<nlohmann::ordered_json()> curtains_config;
    std::function<std::string(const std::string& suffix)> speaker_group_name;
};

class Notifications {
public:
    explicit Notifications(NotificationsContext ctx);
    ~Notifications();

    // {"enabled": bool, "categories": object}; the defaults when the file is missing or bad.
    nlohmann::ordered_json _load_notification_settings();
    bool _notif_enabled(const std::string& category);
    bool _notif_state_changed(const std::string& key, const std::string& value);
    std::string _notif_time_str() const;
    void _emit_notification(const std::string& category, const std::string& title, const std::string& body,
                            const std::string& ntype = "info", const std::string& tag = "",
                            const nlohmann::ordered_json* extra = nullptr);
    void _emit_scenario_notification(const std::string& serial, int number, const std::string& state);
    // The thermostat notice for one smartpanel/status/<group> payload.
    void thermostat_notice(const std::string& topic, const std::string& payload);

    // (group name, key name), either possibly empty; nullopt when nothing matched.
    std::optional<std::pair<std::string, std::string>> _lookup_switch_group_name(const std::string& serial,
                                                                                 int number);
    // (curtain name, "open" or "close"); nullopt when no curtain uses the relay.
    std::optional<std::pair<std::string, std::string>> _lookup_curtain_for_relay(const std::string& serial,
                                                                                 int number);
    std::string _lookup_thermostat_name(const std::string& topic);

    void _on_talkback_invite(const common::MqttMessage& msg);
    void _on_talkback_uplink(const common::MqttMessage& msg);

    // The record for browsers and the cloud (tag rule and extra fields).
    nlohmann::ordered_json notification_payload(const std::string& title, const std::string& body,
                                                const std::string& ntype, const std::string& tag,
                                                const std::string& category,
                                                const nlohmann::ordered_json* extra) const;

private:
    std::optional<std::pair<std::string, std::string>> lookup_name_in_config_cache(const std::string& serial,
                                                                                   int number);
    void push_on_thread(const nlohmann::ordered_json& record, const char* failure);
    // Publishes on <device_uuid>/smartpanel/notification of the cloud broker; false without a client.
    void cloud_copy(const nlohmann::ordered_json& record);

    NotificationsContext ctx_;
    mutable std::mutex mu_;
    std::unique_ptr<nlohmann::ordered_json> settings_;  // `_notif_settings`, null until loaded
    std::map<std::string, std::string> last_state_;     // `_notif_last_state`
    std::map<std::string, double> emit_last_;           // `_notif_emit_last` (steady seconds)
    mutable long long last_stamp_ = 0;                  // newest tag suffix handed out
    // Pushes refused since the last line that said so, by that line's text.
    static constexpr auto kRefusedLogInterval = std::chrono::seconds(5);
    std::mutex refused_mu_;
    std::map<std::string, unsigned long> refused_;
    // Browser pushes, one at a time with a few waiting; last, so they end before the rest goes.
    JobQueue pushes_{"web-push", 32, JobQueue::WhenFull::refuse};
};

}  // namespace qiv::runtime
