// Notifications and browser push in the backend: built with the app, reached by the hub, the
// scenario engine, the home modes and the SIP client through their hooks.
#include <nlohmann/json.hpp>

#include "audio/speaker_registry.hpp"
#include "automation/home_modes.hpp"
#include "automation/scenario_hooks.hpp"
#include "common/log.hpp"
#include "app/qiv_app.hpp"
#include "runtime/build_settings.hpp"
#include "runtime/cloud_bridge.hpp"
#include "runtime/layout.hpp"
#include "runtime/mqtt_hub.hpp"
#include "runtime/notifications.hpp"
#include "runtime/web_push.hpp"

namespace qiv::runtime::app {

void QIVApp::build_notifications() {
    const auto support = std::filesystem::path(resolve_support_dir(s_path));
    web_push_ = std::make_shared<WebPush>(support, vapid_contact());
    NotificationsContext ctx;
    ctx.support_dir = support;
    ctx.clock = clock_;
    ctx.web_push = [push = web_push_](const nlohmann::ordered_json& rec) { push->_send_web_push(rec); };
    ctx.cloud_client = [this]() -> ClientPtr { return cloud_ ? cloud_->cloud_client() : nullptr; };
    ctx.device_uuid = [this] { return cloud_ ? cloud_->device_uuid() : std::string(); };
    ctx.is_cloud_bridge_leader = [this] { return cloud_ && cloud_->_is_cloud_bridge_leader(); };
    ctx.config_cache = [this] {
        return hub_ ? hub_->smartpanel_config_cache() : std::map<std::string, std::string>{};
    };
    ctx.virtual_key_groups = [this] {
        return home_modes_ ? home_modes_->virtual_key_groups() : nlohmann::ordered_json();
    };
    ctx.curtains_config = [this] {
        return home_modes_ ? home_modes_->curtains_config() : nlohmann::ordered_json();
    };
    // Built later in start-up, before the hub connects; a thermostat group may be a speaker group.
    ctx.speaker_group_name = [this](const std::string& suffix) {
        return speakers_ ? speakers_->group_name(suffix) : std::string();
    };
    notifications_ = std::make_unique<Notifications>(std::move(ctx));
}

void QIVApp::add_talkback_topics(automation::ScenarioHooks& hooks) {
    Notifications* n = notifications_.get();
    // Registered again after every connect, like the engine's own topics.
    hooks.extra_topics.push_back(
        {"qiv/talkback/invite", {}, 1, [n](common::MqttClient&, const common::MqttMessage& m) {
             n->_on_talkback_invite(m);
         }});
    for (const char* filter : {"paging/talkback/+/data", "paging/talkback/+/end"})
        hooks.extra_topics.push_back({filter, {}, 0, [n](common::MqttClient&, const common::MqttMessage& m) {
                                          n->_on_talkback_uplink(m);
                                      }});
}

void QIVApp::vapid_init() {
    // Before the first browser asks for the public key.
    tasks_->spawn("vapid-keys", [push = web_push_] {
        try {
            push->_load_or_create_vapid_keys();
        } catch (const std::exception& e) {
            common::log(std::string("⚠️ VAPID key generation failed: ") + e.what());
        }
    });
}

}  // namespace qiv::runtime::app
