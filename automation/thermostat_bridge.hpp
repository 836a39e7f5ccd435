#pragma once
// The thermostats' place in the backend: the software-thermostat registry loaded in the
// thermostat engine, its relay commands and group statuses, commands from the group status
// topics, and the weekly schedules that drive panel groups, air conditioners and software units.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "automation/scenario_hooks.hpp"
#include "automation/thermostat_engine.hpp"
#include "common/clock.hpp"

namespace qiv::automation {

class ScenarioEngine;

inline constexpr const char* kThermostatReloadTopic = "qiv/thermostat/reload";
inline constexpr const char* kSoftwareThermostatsFileName = "software_thermostats.json";

struct ThermostatBridgeOptions {
    std::string support_dir;               // registry, schedules and the panel config cache
    std::shared_ptr<common::Clock> clock;  // empty: the system clock
    // The scenario engine whose client, relay commands and boundary marks the bridge uses.
    std::function<std::shared_ptr<ScenarioEngine>()> engine;
    std::function<bool()> is_server_mode;  // empty: the server
    // Cloud mirror; empty: no cloud client.
    std::function<void(const std::string& topic, const std::string& payload, int qos, bool retain)>
        cloud_mirror_publish;
    std::function<bool(const std::string& topic)> check_skip_mirror;  // empty: false
};

class ThermostatBridge final : public Thermostats {
public:
    explicit ThermostatBridge(ThermostatBridgeOptions opts);
    ~ThermostatBridge();
    ThermostatBridge(const ThermostatBridge&) = delete;
    ThermostatBridge& operator=(const ThermostatBridge&) = delete;

    // Plugs itself (the sensor feed and both evaluations) and the two topics into the engine's
    // hooks. The bridge must outlive the engine built with them.
    void add_to(ScenarioHooks& hooks);
    // The engine's tick and temperature readings.
    void evaluate_software_thermostats(double now) override { _evaluate_software_thermostats(now); }
    void evaluate_thermostat_schedules(double now, int weekday, const std::string& stamp) override {
        _evaluate_thermostat_schedules(now, weekday, stamp);
    }

    // Start steps.
    void bootstrap_software_thermostats_from_support();
    void migrate_group_thermostats_to_software_registry();

    // Registry.
    bool _load_software_thermostats_from_disk();
    void _on_thermostat_reload_message();
    void _republish_software_thermostats();

    // Units.
    void feed_sensor(const std::string& serial, const std::map<std::string, double>& values,
                     double ts) override;
    void _evaluate_software_thermostats(double now);
    void handle_group_thermostat_command(const std::string& group_id, const std::string& payload);

    // Schedules.
    void _on_thermostat_schedules_message(const std::string& topic, const std::string& payload);
    void _evaluate_thermostat_schedules(double now, int weekday, const std::string& stamp);
    void _thermo_sched_note_manual_change(const std::string& target_id, const std::string& target_type,
                                          const std::string& payload);

    // Copies for the console's pages and tests.
    std::optional<ThermostatConfig> unit(const std::string& id) const;
    std::size_t unit_count() const;
    std::size_t schedule_count() const;
    nlohmann::ordered_json schedule_runtime() const;  // {key: runtime entry}

private:
    struct LastCommand {
        bool power = false;
        std::optional<std::string> mode;
        std::optional<double> setpoint;
    };
    struct ScheduleState {
        std::string last_sig;
        std::optional<LastCommand> last_cmd;
        double hold_until = 0;
        double own_until = 0;
    };

    std::shared_ptr<ScenarioEngine> engine() const;
    bool server_console() const;
    bool publish(const std::string& topic, const std::string& payload, int qos, bool retain);
    void mirror(const std::string& topic, const std::string& payload, int qos, bool retain) const;
    std::string registry_path() const;
    void rebuild_group_index();
    void write_registry(const std::string& text);
    void publish_unit_status(const std::string& id, const ThermostatStatus& status);
    bool apply_schedule(const std::string& key, const nlohmann::ordered_json& schedule,
                        const std::optional<nlohmann::ordered_json>& slot);
    bool publish_group_command(const std::string& group, const nlohmann::ordered_json& command);
    void _publish_thermostat_schedule_runtime();

    ThermostatBridgeOptions opts_;
    std::shared_ptr<common::Clock> clock_;

    // The engine's calls never overlap; never held across a publish.
    mutable std::mutex engine_mu_;
    ThermostatEngine engine_;

    // Registry side: single-entry operations, never held across a publish.
    mutable std::mutex units_mu_;
    std::optional<std::string> registry_text_;  // last text loaded or written
    std::map<std::string, std::string> group_index_;
    std::map<std::string, std::string> group_echo_;
    struct StatusMark {
        std::string sig;
        double at = 0;
    };
    std::map<std::string, StatusMark> status_marks_;
    struct RelayCommand {
        std::string state;
        double at = 0;
    };
    std::map<std::string, RelayCommand> relay_cmds_;

    // Schedule side.
    mutable std::mutex sched_mu_;
    std::map<std::string, nlohmann::ordered_json> schedules_;
    std::optional<std::string> schedules_text_;
    std::map<std::string, ScheduleState> sched_state_;
    std::map<std::string, nlohmann::ordered_json> runtime_;
};

}  // namespace qiv::automation
