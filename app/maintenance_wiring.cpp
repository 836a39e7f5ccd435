// The maintenance topics of the hub: the factory reset handshake and the clock.
#include <nlohmann/json.hpp>

#include "maintenance/clock_commands.hpp"
#include "maintenance/factory_reset_prepare.hpp"
#include "app/qiv_app.hpp"
#include "runtime/cloud_bridge.hpp"
#include "runtime/layout.hpp"
#include "runtime/mqtt_hub.hpp"
#include "runtime/job_queue.hpp"

namespace qiv::runtime::app {

namespace {

std::string own_console_name(ConsoleSettings& settings) {
    const auto set = settings.Set();
    if (set && set->is_object())
        if (auto ca = set->find("console_account"); ca != set->end() && ca->is_object())
            if (auto it = ca->find("Sp_Name"); it != ca->end() && it->is_string())
                return it->get<std::string>();
    return "";
}

}  // namespace

void QIVApp::plug_in_maintenance(MqttHubHooks& hooks) {
    // The commands take seconds: they run on a worker of their own, never on the MQTT thread,
    // a few waiting behind the one running. Each names the console it is for (checked when it
    // runs), so none stands for another: past the few, one is dropped with a line.
    using Handler = bool (*)(const std::string&, const std::string&, const std::function<void()>&);
    for (const auto& [route, name, handler] :
         {std::tuple<const char*, const char*, Handler>{"_handle_datetime_set", "datetime-set",
                                                        &maintenance::handle_datetime_set},
          std::tuple<const char*, const char*, Handler>{"_handle_datetime_sync", "datetime-sync",
                                                        &maintenance::handle_datetime_sync}}) {
        auto jobs = std::make_shared<JobQueue>(name, 8, JobQueue::WhenFull::refuse);
        hooks.routes[route] = [this, jobs, handler](const std::string&, const std::string& payload) {
            jobs->post([this, payload, handler] {
                handler(payload, own_console_name(*settings_), [this] { _azan_time(); });
            });
        };
    }
}

}  // namespace qiv::runtime::app
