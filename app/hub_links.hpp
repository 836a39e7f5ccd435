#pragma once
// What the MQTT hub reaches in the rest of the backend: the cloud bridge, the touch keys and
// burglar panels, music, the scenario engine and the panel state, the speaker clock sync, SIP,
// the notifications, the hub's own callbacks and the settings check of its health pass.
#include <functional>
#include <memory>
#include <string>

#include "runtime/mqtt_hub.hpp"

namespace qiv::audio {
class SpeakerRegistry;
}  // namespace qiv::audio

namespace qiv::automation {
class BurglarPanels;
class LogQueries;
class PanelFeeds;
class ThermostatBridge;
}  // namespace qiv::automation

namespace qiv::runtime {
class CloudSnapshots;
class Notifications;
class SipService;
class WebPush;
}  // namespace qiv::runtime

namespace qiv::runtime::app {

class QIVApp;

// Lives as long as the app that owns it, and longer than the hub built with it.
class HubLinks final : public HubCloudBridge,
                       public HubKeyBridge,
                       public HubBurglarPanels,
                       public HubMusic,
                       public HubScenario,
                       public HubSpeakerSync,
                       public HubSip,
                       public HubNotices,
                       public HubOwnCallbacks,
                       public HubHealth {
public:
    struct Parts {
        QIVApp& app;  // settings, cloud bridge, music, engine, touch keys and speaker sync
        std::function<ClientPtr()> client;  // the hub's current client; null before the hub
        CloudSnapshots& snapshots;
        automation::LogQueries& log_queries;
        std::shared_ptr<automation::ThermostatBridge> thermostats;
        automation::PanelFeeds& panel_feeds;
        audio::SpeakerRegistry& speakers;
        automation::BurglarPanels& burglar;
        SipService& sip;
        Notifications& notifications;
        std::shared_ptr<WebPush> web_push;  // shared with the push threads
    };
    explicit HubLinks(Parts parts);

    // Points the hooks at every part this object stands for.
    void add_to(MqttHubHooks& hooks);

    void note_injected_topic(const std::string& topic) override;
    void note_claim(const std::string& key, double ts) override;
    bool has_cloud_client() override;
    bool skip_mirror(const std::string& topic) override;
    void mirror_to_cloud(const common::MqttMessage& msg) override;
    void start_cloud_bridge() override;
    void record_local_client(const ClientPtr& c) override;
    void publish_brand() override;
    void reload_cloud_settings() override;
    CloudHealth cloud_health() override;
    void restart_cloud_bridge() override;

    bool is_key_topic(const std::string& topic) override;
    void key_message(const std::string& topic, const std::string& payload) override;
    bool key_bridge_connected() override;
    std::vector<std::string> relay_serials() override;

    void ingest_burglar(const std::string& topic, const std::string& payload) override;
    void flush_burglar_cache() override;

    bool attach_music(const ClientPtr& c) override;
    void publish_playlists() override;
    void republish_speakers() override;
    void republish_sessions() override;

    void attach_engine(const ClientPtr& c) override;
    void note_manual_change(const std::string& kind, const std::string& id,
                            const std::string& payload) override;
    void group_thermostat(const std::string& group, const std::string& payload) override;
    void save_config_cache(const std::map<std::string, std::string>& cache) override;
    void publish_home_modes() override;
    void schedule_background_publish() override;
    void load_chipids() override;

    void start_speaker_sync() override;
    void on_call_topic(const std::string& payload, const std::string& own_name) override;

    bool attach_sip(const ClientPtr& c) override;
    void request_sip_reload() override;
    void store_ring_volume(int volume) override;
    void set_ring_volume_live(int volume) override;

    void load_notification_settings() override;
    void notify(const std::string& category, const std::string& title, const std::string& body,
                const std::string& type, const std::string& tag) override;
    void thermostat_notice(const std::string& topic, const std::string& payload) override;
    void add_push_subscription(const nlohmann::ordered_json& sub) override;
    void remove_push_subscription(const std::string& endpoint) override;
    void send_web_push(const nlohmann::ordered_json& rec) override;
    void trigger_weather_update(bool from_location_change) override;
    void factory_reset_prepare() override;

    void on_smartpanel_ping(common::MqttClient& c, const common::MqttMessage& m) override;
    void on_logs_request(common::MqttClient& c, const common::MqttMessage& m) override;
    void on_logs_stats_request(common::MqttClient& c, const common::MqttMessage& m) override;

    void settings_change_pass() override;

private:
    Parts p_;
};

}  // namespace qiv::runtime::app
