#pragma once
// The building-wide red status on the broker topic ZEM_Alarm: the listener that plays the local
// alarm loop and drives the red-status speakers and relays, the routes that raise, clear and test
// the state, the in-memory alert state with its history, and the /alarm URL trigger of devices.
//
// The listener's network thread only queues: the sound, the speaker requests and the relay
// connections run on one worker, in message order, so a dead device never stalls the client and
// an "off" never overtakes the "on" before it.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <sys/types.h>

#include "common/broker_address.hpp"
#include "web/devices/topic_listener.hpp"

namespace qiv::common {
class Child;
}  // namespace qiv::common
namespace qiv::web::core {
class Request;
class Response;
class Router;
}  // namespace qiv::web::core

namespace qiv::web::devices {

using ordered_json = nlohmann::ordered_json;

inline constexpr const char* kRedStatusTopic = "ZEM_Alarm";

// `alert_runtime_state`.
struct AlertHistoryEntry {
    std::string level;
    std::string message;
    std::string updated_at;
};
struct AlertState {
    bool active = false;
    std::string level = "normal";
    std::string color = "white";
    std::string title = "QIV Alert";
    std::string message;
    std::optional<std::string> updated_at;
    std::vector<AlertHistoryEntry> history;  // newest first, at most 10
};
ordered_json to_json(const AlertState& state);

// The air-quality monitor's side. Unset: readings are ignored and the alarm counts as armed and on.
struct AirQualityHooks {
    std::function<void(const std::string& topic, const std::string& payload)> reading;
    std::function<std::optional<bool>()> armed;    // nullopt: no flag (armed)
    std::function<std::optional<bool>()> enabled;  // `alarm.enabled` of its settings
};

// What the web application lends the red status.
struct RedStatusContext {
    std::filesystem::path alarm_dir;
    std::filesystem::path support_dir;
    // The web's shared publisher; never throws.
    std::function<void(const std::string& topic, const std::string& payload, bool retain)> publish;
    // The local broker; nullopt when no address is set.
    std::function<std::optional<common::BrokerAddress>()> broker;
    std::function<std::string()> console_name;  // `Sp_Name`
    // The legacy console record (type.txt) as stored, and its writer.
    std::function<ordered_json()> read_type_config;
    std::function<bool(const ordered_json& record, std::string* error)> write_type_config;
    // {ip, file, duration, volume} of a speaker entry (URL text or object).
    std::function<ordered_json(const ordered_json& entry)> parse_speaker_url;
    // Guards: the console itself or a logged-in session; and the login a page needs.
    std::function<bool(core::Request&)> alert_access;
    std::function<bool(core::Request&)> require_login;
    // The alarm page ("alarm_placeholder.html") for a request that may see it.
    std::function<core::Response(core::Request&)> alarm_page;
    AirQualityHooks air_quality;
};

class RedStatus {
public:
    explicit RedStatus(RedStatusContext ctx);
    ~RedStatus();  // stop()
    RedStatus(const RedStatus&) = delete;
    RedStatus& operator=(const RedStatus&) = delete;

    void register_routes(core::Router& router);
    // The listener with its own client (reconnects by itself). Logs and returns without a
    // broker address.
    void start_zem_alarm_listener();
    // The listener is connected and its subscriptions were granted.
    bool listening();
    // Ends the listener and the worker and stops the local alarm loop.
    void stop();

    // Acts on one `red_status_message` on the calling thread.
    void _handle_zem_alarm_message(const ordered_json& message);
    // Publishes the level's message and updates the alert state; returns the state.
    ordered_json trigger_alert(const std::string& level, const std::string& source = "web",
                               const std::optional<std::string>& custom_message = std::nullopt);

    // The one local alarm loop. Start replaces a running loop; throws when ffplay cannot run.
    void start_red_status_playback(const std::filesystem::path& file);
    void stop_red_status_playback();
    std::optional<pid_t> red_status_pid();

    void _send_redstatus_speakers(const std::string& action, const std::string& color);
    void _handle_relays(const std::string& action);

    AlertState alert_state() const;
    // The red-status sound setting file (Support/alarm_sos.txt).
    std::filesystem::path alarm_sos_file() const;

private:
    void on_message(const std::string& topic, const std::string& payload);
    void enqueue(std::function<void()> work);
    void worker_loop(std::stop_token st);
    void update_alert_state(const AlertState& update);
    std::optional<std::filesystem::path> alarm_file(const std::string& name) const;
    std::optional<std::filesystem::path> choose_sound(const ordered_json& message) const;
    int alarm_volume() const;
    bool air_quality_suppressed() const;
    ordered_json type_config() const;
    ordered_json red_status_config() const;

    core::Response status(core::Request& req);
    core::Response toggle(core::Request& req);
    core::Response manual(core::Request& req, const std::string& level, const std::string& default_source);
    core::Response targets(core::Request& req);
    core::Response url_trigger(core::Request& req);

    RedStatusContext ctx_;

    mutable std::mutex state_mu_;  // ALERT_STATE_LOCK
    AlertState state_;

    std::mutex playback_mu_;  // serialises start and stop of the loop
    std::unique_ptr<common::Child> red_status_process_;

    TopicListener listener_{"ZEM_Alarm listener"};  // mqtt_redstatus_client

    std::mutex queue_mu_;
    std::condition_variable_any queue_cv_;
    std::deque<std::function<void()>> queue_;
    std::jthread worker_;
};

}  // namespace qiv::web::devices
