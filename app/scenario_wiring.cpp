// The scenario engine's place in the backend: its hooks into the other parts, its start step,
// and the thermostat bridge and device-log queries the hub reaches.
#include <nlohmann/json.hpp>

#include "automation/device_logger.hpp"
#include "automation/home_modes.hpp"
#include "automation/log_queries.hpp"
#include "automation/relay_relay_rules.hpp"
#include "automation/scenario_engine.hpp"
#include "automation/sensor_rules.hpp"
#include "automation/thermostat_bridge.hpp"
#include "common/log.hpp"
#include "app/qiv_app.hpp"
#include "app/scenario_links.hpp"
#include "runtime/cloud_snapshots.hpp"
#include "runtime/console_settings.hpp"
#include "runtime/layout.hpp"
#include "runtime/mqtt_hub.hpp"
#include "runtime/mqtt_reconnect_queue.hpp"

namespace qiv::runtime::app {

// Builds new sensor and relay rule objects and shares the same pointers between the app and the
// links, so both work on one set of rule states. The links keep references to the settings,
// reconnect queue, cloud bridge, snapshots and notifications, so these must exist by now, as must
// the thermostat bridge and home modes. The hooks refer to scenario_links_, which a second call
// replaces.
automation::ScenarioHooks QIVApp::scenario_hooks() {
    automation::ScenarioHooks hooks;
    sensor_rules_ = std::make_shared<automation::SensorRules>();
    relay_rules_ = std::make_shared<automation::RelayRelayRules>();
    scenario_links_ =
        std::make_unique<ScenarioLinks>(ScenarioLinks::Parts{.app = *this,
                                                             .settings = *settings_,
                                                             .reconnect_queue = *reconnect_queue_,
                                                             .cloud = *cloud_,
                                                             .snapshots = *snapshots_,
                                                             .notifications = *notifications_,
                                                             .air_alarm = air_alarm_,
                                                             .sensor_rules = sensor_rules_,
                                                             .relay_rules = relay_rules_});
    scenario_links_->add_to(hooks);
    thermostats_->add_to(hooks);
    add_talkback_topics(hooks);
    hooks.virtual_keys = home_modes_.get();
    // Appended rather than assigned, so topics already in extra_topics stay registered.
    for (auto& t : home_modes_->topic_registrations()) hooks.extra_topics.push_back(std::move(t));
    return hooks;
}

// Must run before scenario_hooks(), which dereferences thermostats_. The engine need not exist
// yet: the callbacks given to both parts look it up each time they are called.
void QIVApp::build_scenario_hub_parts() {
    // Without an engine the queries read the installation's device logs themselves.
    log_queries_ = std::make_unique<automation::LogQueries>(
        [this]() -> std::shared_ptr<automation::DeviceLogger> {
            // The local pointer keeps the engine alive while its logger is fetched, even if
            // scenario_ is replaced meanwhile.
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
}

// Returns a copy taken under the lock, so the caller's engine stays alive for as long as the copy
// does. It is null until _init_scenario_engine has stored one, and callers have to check for that.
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
        // scenario_hooks() runs as an argument here, so the links and rule objects are in place
        // before the engine's constructor is entered. If either throws, scenario_ is left as it
        // was.
        auto engine = std::make_shared<automation::ScenarioEngine>(hub_->client(), scenario_hooks(), opts);
        {
            // Stored before the steps below because the thermostat bridge reaches the engine
            // through scenario_engine(). The lock covers only the assignment; holding it longer
            // would deadlock those steps, since scenario_engine() takes the same mutex.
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
        // Runs the steps in array order, after start(). Each has its own try block, so a failing
        // rule load is logged under its label and the thermostat steps still run.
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
