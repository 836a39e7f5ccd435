/*
 * Lets the web console's device clean-up remove what the backend still holds of a device: retained
 * messages on the cloud broker, the hub's panel cache entries and the engine's last air reading.
 * Each callback reaches its part through the app when called.
 */
#include "app/device_data_wiring.hpp"

#include <chrono>

#include "automation/scenario_engine.hpp"
#include "common/log.hpp"
#include "common/mqtt.hpp"
#include "app/qiv_app.hpp"
#include "runtime/cloud_bridge.hpp"
#include "runtime/mqtt_hub.hpp"
#include "web/shell/backend_view.hpp"

namespace qiv::runtime::app {

void fill_device_data_view(QIVApp& app, web::shell::BackendView& view) {
    view.clear_cloud_retained = [&app](const std::vector<std::string>& topics) {
        const auto client = app.cloud_bridge().cloud_client();
        const std::string uuid = app.cloud_bridge().device_uuid();
        // Without a cloud client or a device id there is no topic to build, so the count is zero.
        if (!client || uuid.empty()) return 0;
        int cleared = 0;
        for (const auto& topic : topics) {
            // "/a/b" and "a/b" both become the device id followed by "/a/b", without a double
            // slash.
            const std::string path = topic.starts_with('/') ? topic.substr(1) : topic;
            // An empty retained payload makes an MQTT broker drop the retained message. Each topic
            // may wait five seconds, so three unanswered ones hold the caller for about fifteen;
            // only publishes confirmed in time are counted.
            if (client->publish(uuid + "/" + path, "", 1, true).wait(std::chrono::seconds(5))) ++cleared;
        }
        return cleared;
    };
    view.forget_panel_serial = [&app](const std::string& serial) {
        const int dropped = app.mqtt_hub().forget_smartpanel_serial(serial);
        if (dropped)
            common::log("🧹 " + std::to_string(dropped) + " panel cache entries of " + serial + " dropped");
    };
    view.forget_air_reading = [&app](const std::string& serial) {
        if (const auto engine = app.scenario_engine()) engine->forget_air_reading(serial);
    };
}

}  // namespace qiv::runtime::app
