// The scenario engine's place in the backend: its hooks into the other parts, its start step,
// and the hub's hooks that reach it.
#include <nlohmann/json.hpp>

#include "automation/device_logger.hpp"
#include "automation/home_modes.hpp"
#include "automation/log_queries.hpp"
#include "automation/scenario_engine.hpp"
#include "automation/thermostat_bridge.hpp"
#include "common/log.hpp"
#include "app/qiv_app.hpp"
#include "runtime/cloud_snapshots.hpp"
#include "runtime/console_settings.hpp"
#include "runtime/layout.hpp"
#include "runtime/mqtt_hub.hpp"
#include "runtime/mqtt_reconnect_queue.hpp"

namespace qiv::runtime::app {

automation::ScenarioHooks QIVApp::scenario_hooks() {
    automation::ScenarioHooks hooks;
    hooks.is_server_mode = [this] { return settings_->is_server_mode(); };
    hooks.request_mqtt_reconnect = [this] {
        const std::string server = settings_->snapshot().Mqtt_server;
        if (server.empty()) return false;
        reconnect_queue_->request_mqtt_reconnect(server);
        return true;
    };
    thermostats_->add_to(hooks);
    fill_scenario_cloud_hooks(hooks);
    fill_notification_scenario_hooks(hooks);
    fill_sensor_scenario_hooks(hooks);
    fill_gilsa_scenario_hooks(hooks);
    hooks.handle_virtual_key_control = [hm = home_modes_](int number, const std::string& state) {
        hm->handle_virtual_key_control(number, state);
    };
    for (auto& t : home_modes_->topic_registrations()) hooks.extra_topics.push_back(std::move(t));
    return hooks;
}

void QIVApp::fill_scenario_hub_hooks(MqttHubHooks& hooks) {
    // Without an engine the queries read the installation's device logs themselves.
    log_queries_ = std::make_unique<automation::LogQueries>(
        [this]() -> std::shared_ptr<automation::DeviceLogger> {
            auto engine = scenario_engine();
            return engine ? engine->device_logger() : nullptr;
        },
        "", clock_);
    automation::ThermostatBridgeOptions thermo;
    thermo.support_dir = resolve_support_dir(s_path);
    thermo.clock = clock_;
    thermo.engine = [this] { return scenario_engine(); };
    thermo.is_server_mode = [this] { return settings_->is_server_mode(); };
    thermostats_ = std::make_shared<automation::ThermostatBridge>(thermo);
    hooks.scenario_manual_change = [t = thermostats_](const std::string& kind, const std::string& id,
                                                      const std::string& payload) {
        t->_thermo_sched_note_manual_change(id, kind, payload);
    };
    hooks.scenario_group_thermostat = [t = thermostats_](const std::string& group,
                                                         const std::string& payload) {
        t->handle_group_thermostat_command(group, payload);
    };
    hooks.scenario_attach = [this](const ClientPtr& c) {
        auto engine = scenario_engine();
        if (!engine) return;
        engine->set_client(c);
        engine->on_connect();
    };
    hooks.logs_request = [this](common::MqttClient& c, const common::MqttMessage& m) {
        log_queries_->_on_smartpanel_logs_request(c, m);
    };
    hooks.logs_stats_request = [this](common::MqttClient& c, const common::MqttMessage& m) {
        log_queries_->_on_smartpanel_logs_stats_request(c, m);
    };
}

std::shared_ptr<automation::ScenarioEngine> QIVApp::scenario_engine() const {
    std::lock_guard lk(scenario_mu_);
    return scenario_;
}

void QIVApp::_init_scenario_engine() {
    common::log("⚙️ Initializing Scenario Engine...");
    try {
        automation::ScenarioEngineOptions opts;
        opts.support_dir = resolve_support_dir(s_path);
        opts.clock = clock_;
        auto engine = std::make_shared<automation::ScenarioEngine>(hub_->client(), scenario_hooks(), opts);
        {
            std::lock_guard lk(scenario_mu_);
            scenario_ = engine;
        }
        snapshots_->_hydrate_scenario_engine_smart_key_panels();
        engine->start();
        const std::pair<const char*, std::function<void()>> bootstraps[] = {
            {"[ScenarioEngine] bootstrap rules: ", [&] { engine->bootstrap_rules_from_support(); }},
            {"[ScenarioEngine] bootstrap software thermostats: ",
             [&] { thermostats_->bootstrap_software_thermostats_from_support(); }},
            {"[ScenarioEngine] migrate group thermostats: ",
             [&] { thermostats_->migrate_group_thermostats_to_software_registry(); }},
        };
        for (const auto& [failure, step] : bootstraps) {
            if (!step) continue;
            try {
                step();
            } catch (const std::exception& e) {
                common::log(failure + std::string(e.what()));
            }
        }
        common::log("✅ Scenario Engine started");
    } catch (const std::exception& e) {
        common::log(std::string("❌ Scenario Engine init error: ") + e.what());
    }
}

}  // namespace qiv::runtime::app
