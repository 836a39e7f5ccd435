// The panel feeds in the backend: built before the hub, reached through its routes and hooks.
#include <nlohmann/json.hpp>

#include "automation/panel_feeds.hpp"
#include "automation/panel_weather.hpp"
#include "common/mqtt.hpp"
#include "app/qiv_app.hpp"
#include "runtime/console_settings.hpp"
#include "runtime/layout.hpp"
#include "runtime/mqtt_hub.hpp"

namespace qiv::runtime::app {

// A publish that is still in flight when this returns counts as success, because r.done() is false
// then. False means that there is no client yet or that the publish has already finished with an
// error.
bool QIVApp::publish_unmirrored(const std::string& topic, const std::string& payload, int qos, bool retain) {
    auto c = hub_ ? hub_->client() : nullptr;
    if (!c) return false;
    const auto r = c->publish_raw(topic, payload, qos, retain);
    return !r.done() || r.ok();
}

// Runs before the hub is created, so each lambda looks hub_ up when called and copes with null.
// The routes hold the raw pointer `feeds`, so panel_feeds_ has to outlive the hub's use of them.
void QIVApp::fill_panel_feeds_hub_hooks(MqttHubHooks& hooks) {
    automation::PanelFeedsHooks feed;
    feed.client = [this]() -> ClientPtr { return hub_ ? hub_->client() : nullptr; };
    feed.is_server_mode = [this] { return settings_->is_server_mode(); };
    feed.publish_original = [this](const std::string& topic, const std::string& payload, int qos,
                                   bool retain) { return publish_unmirrored(topic, payload, qos, retain); };
    panel_feeds_ = std::make_unique<automation::PanelFeeds>(
        std::move(feed), automation::PanelFeedsOptions{resolve_support_dir(s_path), clock_});
    auto* feeds = panel_feeds_.get();

    automation::PanelWeatherHooks weather;
    weather.publish = [this](const std::string& topic, const std::string& payload, bool retain) {
        auto c = hub_ ? hub_->client() : nullptr;
        // Unlike publish_unmirrored(), this path also refuses while the client is disconnected, so
        // a weather message is reported as unsent straight away.
        if (!c || !c->is_connected()) return false;
        const auto r = c->publish(topic, payload, 1, retain);
        return !r.done() || r.ok();
    };
    weather.publish_original = [this](const std::string& topic, const std::string& payload, int qos,
                                      bool retain) {
        return publish_unmirrored(topic, payload, qos, retain);
    };
    weather.language = [this] {
        const auto set = settings_->Set();
        // Without a settings record `it` is only a placeholder; the test of `set` comes first in
        // the next line, so the iterator is never compared or read. A missing or non-integer
        // language gives 0.
        const auto it = set ? set->find("language") : nlohmann::ordered_json::const_iterator{};
        return set && it != set->end() && it->is_number_integer() ? it->get<int>() : 0;
    };
    // The weather part is attached before the two routes are registered, so a message that
    // triggers a publish finds the feeds complete.
    feeds->attach_weather(std::make_unique<automation::PanelWeather>(
        std::move(weather), automation::PanelWeather::options_from_env(resolve_support_dir(s_path), clock_)));
    hooks.routes["_on_smartpanel_chipids_message"] = [feeds](const std::string&, const std::string& payload) {
        feeds->_on_smartpanel_chipids_message(payload);
    };
    hooks.routes["_schedule_smartpanel_background_publish"] =
        [feeds](const std::string&, const std::string&) { feeds->_schedule_smartpanel_background_publish(); };
}

}  // namespace qiv::runtime::app
