/*
 * Lets a single object stand in for ten hub interfaces, with each override passing its arguments
 * on to a std::function field. hooks() looks at which fields are set and points the matching
 * members of MqttHubHooks at this object. From then on the hub's calls arrive at the overrides,
 * which go through call() to reach the field or to get a default result. Fill at least one field
 * of a part before hooks(), as the choice is made once; within a connected part, fields are read
 * anew on each call. Nothing here locks them, so do not replace one while the hub may be calling
 * it.
 */
#pragma once
// The hub's parts filled with functions, so a test states only what it watches. A part reaches
// the hub when one of its functions is set; an empty function in it does what the hub does
// without that part.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/mqtt_hub.hpp"

namespace qiv::test {

// The hub gets plain pointers to this object. A copy does not take them over: hooks taken from the
// original still call the original's fields.
struct MqttHubHookFns final : runtime::HubCloudBridge,
                              runtime::HubKeyBridge,
                              runtime::HubBurglarPanels,
                              runtime::HubMusic,
                              runtime::HubScenario,
                              runtime::HubSpeakerSync,
                              runtime::HubSip,
                              runtime::HubNotices,
                              runtime::HubOwnCallbacks,
                              runtime::HubHealth {
    using ClientPtr = runtime::ClientPtr;
    using TopicFn = std::function<void(const std::string& topic, const std::string& payload)>;
    using Callback = common::MqttClient::MessageCallback;

    // The fields down to cloud_restart form the cloud part; setting one of them is enough to
    // connect all its overrides.
    std::function<void(const std::string& topic)> cloud_injected;
    std::function<void(const std::string& key, double ts)> cloud_claim;
    std::function<bool()> cloud_has_client;  // mirrors only with cloud_mirror set
    // Left empty, this answers false, so no topic is held back from cloud_mirror.
    std::function<bool(const std::string& topic)> cloud_skip_mirror;
    std::function<void(const common::MqttMessage&)> cloud_mirror;
    std::function<void()> cloud_start;
    std::function<void(const ClientPtr&)> cloud_record_client;
    // The ending _fn is needed where the override already has the plain name: a field and a method
    // of one class cannot share it.
    std::function<void()> publish_brand_fn;
    std::function<void()> reload_cloud_settings_fn;
    std::function<runtime::CloudHealth()> cloud_health_fn;  // watched only with cloud_restart set
    std::function<void()> cloud_restart;

    std::function<bool(const std::string& topic)> gilsa_is_topic;  // taken only with gilsa_message set
    TopicFn gilsa_message;
    // Left empty, the bridge reports itself as not connected, and gilsa_relay_serials gives an
    // empty list.
    std::function<bool()> gilsa_connected;
    std::function<std::vector<std::string>()> gilsa_relay_serials;

    TopicFn burglar_ingest;
    std::function<void()> burglar_cache_flush;

    // The result goes back to the hub as it is; without a function the answer is false, as with
    // sip_attach.
    std::function<bool(const ClientPtr&)> music_attach;
    std::function<void()> publish_playlists_fn;
    std::function<void()> republish_speakers_fn;
    std::function<void()> republish_sessions_fn;

    std::function<void(const ClientPtr&)> scenario_attach;
    std::function<void(const std::string& kind, const std::string& id, const std::string& payload)>
        scenario_manual_change;
    std::function<void(const std::string& group, const std::string& payload)> scenario_group_thermostat;
    // The map is passed by reference, so a test that looks at it after the call should keep its
    // own copy.
    std::function<void(const std::map<std::string, std::string>& cache)> save_config_cache_fn;
    std::function<void()> publish_home_modes_fn;
    std::function<void()> schedule_background_publish_fn;
    std::function<void()> load_chipids_fn;

    std::function<void()> speaker_sync_start;
    std::function<void(const std::string& payload, const std::string& own_name)> speaker_sync_call_topic;

    std::function<bool(const ClientPtr&)> sip_attach;
    std::function<void()> request_sip_reload_fn;
    std::function<void(int)> store_ring_volume_fn;
    std::function<void(int)> set_ring_volume_live_fn;

    std::function<void()> load_notification_settings_fn;
    // All five arguments are strings, so a lambda that names them in another order still compiles
    // and silently mixes them up.
    std::function<void(const std::string& category, const std::string& title, const std::string& body,
                       const std::string& type, const std::string& tag)>
        notify_fn;
    TopicFn thermostat_notice_fn;
    std::function<void(const nlohmann::ordered_json&)> add_push_subscription_fn;
    std::function<void(const std::string& endpoint)> remove_push_subscription_fn;
    std::function<void(const nlohmann::ordered_json&)> send_web_push_fn;
    std::function<void(bool from_location_change)> trigger_weather_update_fn;
    std::function<void()> factory_reset_prepare_fn;

    // These three get the client itself as well as the message, so a test's handler can answer
    // through it.
    Callback smartpanel_ping;
    Callback logs_request;
    Callback logs_stats_request;

    std::function<void()> settings_change_pass_fn;

    // Lives as long as the hub built with them.
    runtime::MqttHubHooks hooks() {
        // Parts whose condition below fails keep the value MqttHubHooks gives them by default.
        runtime::MqttHubHooks h;
        // Each field of a part has to be named in its condition. One that is left out would, when
        // set alone, never connect the part, and the test would wait for a call that cannot come.
        if (cloud_injected || cloud_claim || cloud_has_client || cloud_skip_mirror || cloud_mirror ||
            cloud_start || cloud_record_client || publish_brand_fn || reload_cloud_settings_fn ||
            cloud_health_fn || cloud_restart)
            h.cloud = this;
        // gilsa_is_topic alone connects the part, yet is_key_topic() still answers false until
        // gilsa_message is set too.
        if (gilsa_is_topic || gilsa_message || gilsa_connected || gilsa_relay_serials) h.key_bridge = this;
        if (burglar_ingest || burglar_cache_flush) h.burglar = this;
        if (music_attach || publish_playlists_fn || republish_speakers_fn || republish_sessions_fn)
            h.music = this;
        if (scenario_attach || scenario_manual_change || scenario_group_thermostat || save_config_cache_fn ||
            publish_home_modes_fn || schedule_background_publish_fn || load_chipids_fn)
            h.scenario = this;
        if (speaker_sync_start || speaker_sync_call_topic) h.speaker_sync = this;
        if (sip_attach || request_sip_reload_fn || store_ring_volume_fn || set_ring_volume_live_fn)
            h.sip = this;
        // One field connects the whole part: with just notify_fn set, weather updates and push
        // subscriptions also arrive here and end in call() without effect.
        if (load_notification_settings_fn || notify_fn || thermostat_notice_fn || add_push_subscription_fn ||
            remove_push_subscription_fn || send_web_push_fn || trigger_weather_update_fn ||
            factory_reset_prepare_fn)
            h.notices = this;
        if (smartpanel_ping || logs_request || logs_stats_request) h.own_callbacks = this;
        if (settings_change_pass_fn) h.health = this;
        return h;
    }

    // Shared by the overrides so that an empty field is harmless: calling an empty std::function
    // would throw std::bad_function_call. R is worked out from the call's type without running it.
    // R() then gives false for bool, an empty vector for a list and nothing for void.
    template <class Fn, class... Args>
    static auto call(const Fn& fn, Args&&... args) {
        using R = decltype(fn(std::forward<Args>(args)...));
        if (!fn) return R();
        return fn(std::forward<Args>(args)...);
    }

    void note_injected_topic(const std::string& topic) override { call(cloud_injected, topic); }
    void note_claim(const std::string& key, double ts) override { call(cloud_claim, key, ts); }
    // Both fields count. If cloud_has_client returns true but cloud_mirror is empty, the answer is
    // false, because there would be nowhere to send a mirrored message.
    bool has_cloud_client() override { return cloud_mirror && call(cloud_has_client); }
    bool skip_mirror(const std::string& topic) override { return call(cloud_skip_mirror, topic); }
    void mirror_to_cloud(const common::MqttMessage& msg) override { call(cloud_mirror, msg); }
    void start_cloud_bridge() override { call(cloud_start); }
    void record_local_client(const ClientPtr& c) override { call(cloud_record_client, c); }
    void publish_brand() override { call(publish_brand_fn); }
    void reload_cloud_settings() override { call(reload_cloud_settings_fn); }
    // A cloud_health_fn set without cloud_restart is not asked; the hub gets a default
    // CloudHealth. With cloud_restart set and no health function, call() gives the same default.
    runtime::CloudHealth cloud_health() override {
        return cloud_restart ? call(cloud_health_fn) : runtime::CloudHealth{};
    }
    void restart_cloud_bridge() override { call(cloud_restart); }

    // True needs both fields: gilsa_message to receive the topic and gilsa_is_topic to claim it.
    // Otherwise a claimed topic would be lost in an empty function.
    bool is_key_topic(const std::string& topic) override {
        return gilsa_message && call(gilsa_is_topic, topic);
    }
    void key_message(const std::string& topic, const std::string& payload) override {
        call(gilsa_message, topic, payload);
    }
    bool key_bridge_connected() override { return call(gilsa_connected); }
    std::vector<std::string> relay_serials() override { return call(gilsa_relay_serials); }

    void ingest_burglar(const std::string& topic, const std::string& payload) override {
        call(burglar_ingest, topic, payload);
    }
    void flush_burglar_cache() override { call(burglar_cache_flush); }

    bool attach_music(const ClientPtr& c) override { return call(music_attach, c); }
    void publish_playlists() override { call(publish_playlists_fn); }
    void republish_speakers() override { call(republish_speakers_fn); }
    void republish_sessions() override { call(republish_sessions_fn); }

    // Unlike attach_music() and attach_sip(), this one returns nothing, so a test cannot signal a
    // failed attach through it.
    void attach_engine(const ClientPtr& c) override { call(scenario_attach, c); }
    void note_manual_change(const std::string& kind, const std::string& id,
                            const std::string& payload) override {
        call(scenario_manual_change, kind, id, payload);
    }
    void group_thermostat(const std::string& group, const std::string& payload) override {
        call(scenario_group_thermostat, group, payload);
    }
    void save_config_cache(const std::map<std::string, std::string>& cache) override {
        call(save_config_cache_fn, cache);
    }
    void publish_home_modes() override { call(publish_home_modes_fn); }
    void schedule_background_publish() override { call(schedule_background_publish_fn); }
    void load_chipids() override { call(load_chipids_fn); }

    void start_speaker_sync() override { call(speaker_sync_start); }
    void on_call_topic(const std::string& payload, const std::string& own_name) override {
        call(speaker_sync_call_topic, payload, own_name);
    }

    bool attach_sip(const ClientPtr& c) override { return call(sip_attach, c); }
    void request_sip_reload() override { call(request_sip_reload_fn); }
    // Storing the volume and setting it live reach separate fields, so a test can tell which of
    // the two the hub asked for.
    void store_ring_volume(int volume) override { call(store_ring_volume_fn, volume); }
    void set_ring_volume_live(int volume) override { call(set_ring_volume_live_fn, volume); }

    void load_notification_settings() override { call(load_notification_settings_fn); }
    void notify(const std::string& category, const std::string& title, const std::string& body,
                const std::string& type, const std::string& tag) override {
        call(notify_fn, category, title, body, type, tag);
    }
    void thermostat_notice(const std::string& topic, const std::string& payload) override {
        call(thermostat_notice_fn, topic, payload);
    }
    // ordered_json keeps keys in the order they were inserted, so a test that compares dumped text
    // depends on that order too.
    void add_push_subscription(const nlohmann::ordered_json& sub) override {
        call(add_push_subscription_fn, sub);
    }
    void remove_push_subscription(const std::string& endpoint) override {
        call(remove_push_subscription_fn, endpoint);
    }
    void send_web_push(const nlohmann::ordered_json& rec) override { call(send_web_push_fn, rec); }
    void trigger_weather_update(bool from_location_change) override {
        call(trigger_weather_update_fn, from_location_change);
    }
    void factory_reset_prepare() override { call(factory_reset_prepare_fn); }

    // The client is forwarded as a reference, not a copy, so the handler works on the very client
    // the hub passed in. The same holds for the two log requests below.
    void on_smartpanel_ping(common::MqttClient& c, const common::MqttMessage& m) override {
        call(smartpanel_ping, c, m);
    }
    void on_logs_request(common::MqttClient& c, const common::MqttMessage& m) override {
        call(logs_request, c, m);
    }
    void on_logs_stats_request(common::MqttClient& c, const common::MqttMessage& m) override {
        call(logs_stats_request, c, m);
    }

    // The only function of the health part: hooks() connects that part exactly when this field is
    // set.
    void settings_change_pass() override { call(settings_change_pass_fn); }
};

}  // namespace qiv::test
