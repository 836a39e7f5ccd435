/*
 * Connects the MQTT hub to the rest of the backend: one object stands behind ten of the hub's hook
 * interfaces and passes each call to the part that does the work. Parts that may be missing or
 * replaced, such as the music backend, engine and key bridge, are fetched from the app on each
 * call and tested; others are held in p_ and used directly. Little is decided here beyond absent
 * parts, argument order and the meaning of return values. The hub keeps plain pointers to this
 * object, so it must outlive the hub's use of them.
 */
#include "app/hub_links.hpp"

#include <nlohmann/json.hpp>

#include "app/qiv_app.hpp"
#include "audio/music_backend.hpp"
#include "audio/music_library.hpp"
#include "audio/music_service.hpp"
#include "audio/speaker_channel.hpp"
#include "audio/speaker_registry.hpp"
#include "audio/speaker_sync.hpp"
#include "automation/burglar_panels.hpp"
#include "automation/gilsa_bridge.hpp"
#include "automation/home_modes.hpp"
#include "automation/log_queries.hpp"
#include "automation/panel_feeds.hpp"
#include "automation/panel_weather.hpp"
#include "automation/scenario_engine.hpp"
#include "automation/thermostat_bridge.hpp"
#include "maintenance/factory_reset_prepare.hpp"
#include "runtime/backend_manager.hpp"
#include "runtime/cloud_bridge.hpp"
#include "runtime/cloud_snapshots.hpp"
#include "runtime/console_settings.hpp"
#include "runtime/layout.hpp"
#include "runtime/notifications.hpp"
#include "runtime/second_pass.hpp"
#include "runtime/web_push.hpp"

namespace qiv::runtime::app {

HubLinks::HubLinks(Parts parts) : p_(std::move(parts)) {}

// Each hook is a pointer to a different base of the same object. Whatever is registered here stays
// valid only while this object remains at its address.
void HubLinks::add_to(MqttHubHooks& hooks) {
    hooks.cloud = this;
    hooks.key_bridge = this;
    hooks.burglar = this;
    hooks.music = this;
    hooks.scenario = this;
    hooks.speaker_sync = this;
    hooks.sip = this;
    hooks.notices = this;
    hooks.own_callbacks = this;
    hooks.health = this;
}

// ---------------------------------------------------------------- cloud bridge

void HubLinks::note_injected_topic(const std::string& topic) {
    p_.app.cloud_bridge().note_injected_topic(topic);
}

void HubLinks::note_claim(const std::string& key, double ts) {
    p_.app.cloud_bridge().note_claim(key, ts);
}

bool HubLinks::has_cloud_client() {
    return p_.app.cloud_bridge().cloud_client() != nullptr;
}

bool HubLinks::skip_mirror(const std::string& topic) {
    return p_.app.cloud_bridge().skip_mirror(topic);
}

void HubLinks::mirror_to_cloud(const common::MqttMessage& msg) {
    // The quality of service and the retained flag go along with the message, so the cloud side
    // can tell a retained state from a live one.
    p_.app.cloud_bridge()._cloud_mirror_publish(msg.topic, msg.payload, msg.qos, msg.retained);
}

void HubLinks::start_cloud_bridge() {
    p_.app.cloud_bridge()._start_cloud_mqtt_bridge();
}

void HubLinks::record_local_client(const ClientPtr& c) {
    p_.app.cloud_bridge().record_local_client(c);
}

void HubLinks::publish_brand() {
    p_.app.cloud_bridge()._publish_brand();
}

void HubLinks::reload_cloud_settings() {
    p_.app.cloud_bridge().reload_cloud_settings_and_apply();
}

CloudHealth HubLinks::cloud_health() {
    return p_.app.cloud_bridge().health();
}

void HubLinks::restart_cloud_bridge() {
    p_.app.cloud_bridge()._restart_cloud_mqtt_bridge();
}

// ---------------------------------------------------------------- touch keys and burglar panels

bool HubLinks::is_key_topic(const std::string& topic) {
    // Without a bridge no topic counts as a key topic, so the hub does not set such messages aside
    // for a handler that is absent.
    return p_.app.gilsa_bridge() && automation::GilsaBridge::is_gilsa_topic(topic);
}

void HubLinks::key_message(const std::string& topic, const std::string& payload) {
    if (auto bridge = p_.app.gilsa_bridge()) bridge->handle_message(topic, payload);
}

// Gives a bridge the current client and reports whether there is one. True says that a bridge
// exists, not that its connection succeeded.
bool HubLinks::key_bridge_connected() {
    auto bridge = p_.app.gilsa_bridge();
    if (bridge) bridge->on_mqtt_connected(p_.client());
    return bridge != nullptr;
}

std::vector<std::string> HubLinks::relay_serials() {
    auto bridge = p_.app.gilsa_bridge();
    return bridge ? bridge->relay_serials() : std::vector<std::string>{};
}

void HubLinks::ingest_burglar(const std::string& topic, const std::string& payload) {
    p_.burglar._ingest_burglar_mqtt(topic, payload);
}

void HubLinks::flush_burglar_cache() {
    p_.burglar._persist_burglar_panels_cache();
}

// ---------------------------------------------------------------- music

bool HubLinks::attach_music(const ClientPtr& c) {
    auto music = p_.app.music_backend();
    if (!music) return false;
    auto& backend = music->backend();
    // The old client must be read before set_client replaces it. The result is true only for a
    // change from one client to another: none to A gives false, A to A false, A to B true.
    // Subscriptions are set up in all three cases.
    const auto old = backend.client();
    backend.set_client(c);
    backend.setup_subscriptions();
    return old && old != c;
}

// After every connect and in the health pass: a broker that lost its retained messages gets the
// playlist list back.
void HubLinks::publish_playlists() {
    if (auto music = p_.app.music_backend()) music->library().publish_playlists(music->backend());
}

void HubLinks::republish_speakers() {
    p_.speakers._publish_speaker_list(true, true);
}

void HubLinks::republish_sessions() {
    if (auto music = p_.app.music_backend()) music->speakers().republish_sessions();
}

// ---------------------------------------------------------------- scenario engine and panel state

void HubLinks::attach_engine(const ClientPtr& c) {
    // The client is set before on_connect, so the engine's connect step works with the new one.
    // With no engine yet the call does nothing.
    auto engine = p_.app.scenario_engine();
    if (!engine) return;
    engine->set_client(c);
    engine->on_connect();
}

void HubLinks::note_manual_change(const std::string& kind, const std::string& id,
                                  const std::string& payload) {
    // The order changes here: the hub passes kind before id, the thermostat bridge takes id before
    // kind. Both are strings, so a mix-up would compile.
    p_.thermostats->_thermo_sched_note_manual_change(id, kind, payload);
}

void HubLinks::group_thermostat(const std::string& group, const std::string& payload) {
    p_.thermostats->handle_group_thermostat_command(group, payload);
}

void HubLinks::save_config_cache(const std::map<std::string, std::string>& cache) {
    // Home modes keeps the file in both directions: it writes the cache here and reads it back in
    // QIVApp::_load_smartpanel_config_cache_from_disk.
    p_.app.home_modes()._persist_smartpanel_config_cache(cache);
}

void HubLinks::publish_home_modes() {
    // What runs on this hook is the seeding from the support directory, which home modes may
    // decide to leave out.
    p_.app.home_modes()._maybe_seed_home_modes_from_support();
}

void HubLinks::schedule_background_publish() {
    p_.panel_feeds._schedule_smartpanel_background_publish();
}

void HubLinks::load_chipids() {
    p_.panel_feeds._load_smartpanel_chipids_cache();
}

// ---------------------------------------------------------------- speaker clock sync

void HubLinks::start_speaker_sync() {
    p_.app._speaker_sync_start();
}

void HubLinks::on_call_topic(const std::string& payload, const std::string& own_name) {
    // The sync object can be absent; a call topic is then ignored.
    if (auto sync = p_.app.speaker_sync()) sync->on_call_topic(payload, own_name);
}

// ---------------------------------------------------------------- SIP and ringtone

bool HubLinks::attach_sip(const ClientPtr&) {
    // The client passed in is not used. The SIP side gets a function that fetches the current
    // client on each publish, so it keeps working after the hub has changed clients.
    return p_.sip.attach_mqtt(
        [client = p_.client](const std::string& topic, const std::string& payload, int qos, bool retain) {
            auto c = client();
            if (!c) return false;
            const auto r = c->publish(topic, payload, qos, retain);
            // A publish still under way counts as success; only one that has already finished with
            // an error gives false. The caller is not made to wait for the broker, so true does
            // not prove delivery.
            return !r.done() || r.ok();
        });
}

void HubLinks::request_sip_reload() {
    // Only asks the second pass's handover for a rebuild; the SIP part is not touched from this
    // call.
    p_.app.second_pass().handover().request_sip_rebuild();
}

void HubLinks::store_ring_volume(int volume) {
    // Stores the volume and nothing more; set_ring_volume_live below is what reaches the running
    // side. A Set that is not an object is left alone, as indexing it by key could throw.
    p_.app.settings().update_set([volume](nlohmann::ordered_json& set) {
        if (set.is_object()) set["sip_ring_volume"] = volume;
    });
}

void HubLinks::set_ring_volume_live(int volume) {
    // Without a background task manager there is nothing running to adjust, and the call is
    // dropped.
    if (auto* bg = p_.app.bg_task_manager()) bg->set_ring_volume_live(volume);
}

// ---------------------------------------------------------------- notifications and requests

void HubLinks::load_notification_settings() {
    p_.notifications._load_notification_settings();
}

void HubLinks::notify(const std::string& category, const std::string& title, const std::string& body,
                      const std::string& type, const std::string& tag) {
    p_.notifications._emit_notification(category, title, body, type, tag);
}

void HubLinks::thermostat_notice(const std::string& topic, const std::string& payload) {
    p_.notifications.thermostat_notice(topic, payload);
}

void HubLinks::add_push_subscription(const nlohmann::ordered_json& sub) {
    p_.web_push->subscriptions()._add_push_subscription(sub);
}

void HubLinks::remove_push_subscription(const std::string& endpoint) {
    p_.web_push->subscriptions()._remove_push_subscription(endpoint);
}

// The dispatcher already runs this on a thread of its own.
void HubLinks::send_web_push(const nlohmann::ordered_json& rec) {
    p_.web_push->_send_web_push(rec);
}

void HubLinks::trigger_weather_update(bool from_location_change) {
    p_.panel_feeds.weather()->trigger_weather_update(from_location_change);
}

// Collects what the preparation needs: the local client, the cloud client and the support
// directory. Either client may be null at this point.
void HubLinks::factory_reset_prepare() {
    auto& cloud = p_.app.cloud_bridge();
    maintenance::PrepareTargets t;
    t.local = p_.client();
    t.cloud = cloud.cloud_client();
    // The topic prefix on the cloud broker is the device id, filled in only together with a cloud
    // client; without one the prefix keeps its default.
    if (t.cloud) t.cloud_prefix = cloud.device_uuid();
    t.support_dir = resolve_support_dir();
    maintenance::factory_reset_prepare(t);
}

// ---------------------------------------------------------------- own callbacks and health pass

void HubLinks::on_smartpanel_ping(common::MqttClient& c, const common::MqttMessage& m) {
    // The client and message are passed by reference from the hub's callback, so they are good
    // only for the length of this call.
    p_.snapshots._on_smartpanel_ping(c, m);
}

void HubLinks::on_logs_request(common::MqttClient& c, const common::MqttMessage& m) {
    p_.log_queries._on_smartpanel_logs_request(c, m);
}

void HubLinks::on_logs_stats_request(common::MqttClient& c, const common::MqttMessage& m) {
    p_.log_queries._on_smartpanel_logs_stats_request(c, m);
}

void HubLinks::settings_change_pass() {
    // The health pass enters the app here to look for changed MQTT settings; the comparison itself
    // is the app's.
    p_.app._check_mqtt_config_changes();
}

}  // namespace qiv::runtime::app
