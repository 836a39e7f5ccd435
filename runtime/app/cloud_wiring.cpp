// The cloud bridge's place in the backend: built with the app, reached by the hub and the
// scenario engine through their hooks.
#include <nlohmann/json.hpp>

#include "audio/music_backend.hpp"
#include "audio/music_service.hpp"
#include "automation/scenario_hooks.hpp"
#include "common/text.hpp"
#include "runtime/app/qiv_app.hpp"
#include "runtime/cloud_bridge.hpp"
#include "runtime/console_settings.hpp"
#include "runtime/layout.hpp"
#include "runtime/mqtt_hub.hpp"
#include "runtime/version_info.hpp"

namespace qiv::runtime::app {

// Builds the bridge from the current settings, then points the hub's hooks at it. The context's
// functions capture the app and read its state at each call, so later changes to the settings or
// the music backend are seen without rebuilding the bridge.
void QIVApp::plug_in_cloud(MqttHubHooks& hooks) {
    const auto st = settings_->snapshot();
    CloudBridgeContext ctx;
    ctx.install_root = s_path;
    ctx.support_dir = resolve_support_dir(s_path);
    // Answers null as long as there is no hub, so the bridge can be built before it.
    ctx.local_client = [this] { return hub_ ? hub_->client() : nullptr; };
    ctx.server_id = [this] {
        auto music = music_backend();
        // The console's name stands in while no music backend exists.
        return music ? music->backend().server_id() : settings_->snapshot().ConsoleName;
    };
    ctx.local_mqtt_host = [this] { return settings_->snapshot().Mqtt_server; };
    // Only the text "pux", trimmed and in any case, selects that brand: " PUX " does, while a
    // missing key, a number or another word gives "qiv".
    ctx.brand = [this] {
        auto set = settings_->Set();
        if (set && set->is_object()) {
            auto it = set->find("brand");
            if (it != set->end() && it->is_string() &&
                common::to_lower(common::trim(it->get<std::string>())) == "pux")
                return std::string("pux");
        }
        return std::string("qiv");
    };
    ctx.store_settings = [this](const CloudSettings& s) {
        // The three values go in through one update call, so they are changed together.
        settings_->update([&](ConsoleSettingsState& state) {
            state.cloud_mqtt_enabled = s.enabled;
            state.cloud_auto_update_enabled = s.auto_update;
            state.cloud_mqtt_port = s.port;
        });
    };
    // Filled by position: the order must match the fields of CloudSettings.
    ctx.settings = {st.cloud_mqtt_enabled, st.cloud_auto_update_enabled, st.cloud_mqtt_port};
    ctx.clock = clock_;
    ctx.scheduler = scheduler_;
    cloud_ = std::make_unique<CloudBridge>(std::move(ctx));
    // Has to follow the construction, as the bridge supplies the identifier that serves as both
    // user name and customer id.
    settings_->update([this](ConsoleSettingsState& state) {
        state.cloud_mqtt_username = state.cloud_customer_id = cloud_->device_uuid();
    });

    // The hooks hold this plain pointer and do not own the bridge. They must not be called after
    // cloud_ is reset or replaced; a new bridge needs its hooks filled again.
    CloudBridge* cloud = cloud_.get();
    hooks.cloud_injected = [cloud](const std::string& topic) { cloud->note_injected_topic(topic); };
    hooks.cloud_claim = [cloud](const std::string& key, double ts) { cloud->note_claim(key, ts); };
    hooks.cloud_has_client = [cloud] { return cloud->cloud_client() != nullptr; };
    hooks.cloud_skip_mirror = [cloud](const std::string& topic) { return cloud->skip_mirror(topic); };
    hooks.cloud_mirror = [cloud](const common::MqttMessage& m) {
        cloud->_cloud_mirror_publish(m.topic, m.payload, m.qos, m.retained);
    };
    hooks.cloud_start = [cloud] { cloud->_start_cloud_mqtt_bridge(); };
    hooks.cloud_record_client = [cloud](const ClientPtr& c) { cloud->record_local_client(c); };
    hooks.publish_brand = [cloud] { cloud->_publish_brand(); };
    hooks.reload_cloud_settings = [cloud] { cloud->reload_cloud_settings_and_apply(); };
    hooks.cloud_health = [cloud] { return cloud->health(); };
    hooks.cloud_restart = [cloud] { cloud->_restart_cloud_mqtt_bridge(); };
}

// Call this after plug_in_cloud: the pointer is copied now, so a bridge built later would not
// reach these hooks.
void QIVApp::fill_scenario_cloud_hooks(automation::ScenarioHooks& hooks) {
    CloudBridge* cloud = cloud_.get();
    hooks.cloud_mirror_publish = [cloud](const std::string& topic, const std::string& payload, int qos,
                                         bool retain) {
        cloud->_cloud_mirror_publish(topic, payload, qos, retain);
    };
    hooks.note_local_publish_skip_mirror = [cloud](const std::string& topic, double seconds) {
        cloud->_note_local_publish_skip_mirror(topic, seconds);
    };
    hooks.check_skip_mirror = [cloud](const std::string& topic) { return cloud->skip_mirror(topic); };
    hooks.is_cloud_mirror_echo = [cloud](const std::string& topic, const std::string& payload) {
        return cloud->_is_cloud_mirror_echo(topic, payload);
    };
    hooks.is_cloud_bridge_leader = [cloud] { return cloud->_is_cloud_bridge_leader(); };
    // Goes to the app itself, unlike the hooks above, which end in the bridge.
    hooks.mqtt_publish_original = [this](const std::string& topic, const std::string& payload, int qos,
                                         bool retain) {
        return publish_unmirrored(topic, payload, qos, retain);
    };
}

// Needs both the bridge and the version record to exist, since neither pointer is tested.
void QIVApp::_probe_and_store_runtime_capabilities() {
    cloud_->_probe_and_store_runtime_capabilities(version_->get_runtime_version(), true);
}

}  // namespace qiv::runtime::app
