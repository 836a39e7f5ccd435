#pragma once
// The backend's one application object: owns the components and starts and stops them in
// their fixed order. The logic lives in the components; this is the composition root.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/proc.hpp"
#include "runtime/alarm_board.hpp"
#include "runtime/maintenance_hooks.hpp"
#include "runtime/sip_service.hpp"

namespace qiv::common {
class Clock;
class Scheduler;
}  // namespace qiv::common

namespace qiv::audio {
struct AlbumArtIxHooks;
class AzanPlayer;
class BluetoothAgentKeeper;
class BluetoothRouting;
struct LiveCaptureDeps;
class CallTopicPublisher;
class LiveCapture;
class MusicService;
class SpeakerLiveStatus;
class SpeakerRegistry;
class SpeakerSyncService;
}  // namespace qiv::audio

namespace qiv::automation {
class AirQualityAlarm;
class BurglarPanels;
class GilsaBridge;
class HomeModes;
class PanelFeeds;
class LogQueries;
class RelayRelayRules;
class ScenarioEngine;
struct ScenarioHooks;
class SensorRules;
class VoiceApp;
class ThermostatBridge;
}  // namespace qiv::automation

namespace qiv::runtime {
class BackendManager;
class CloudBridge;
class CloudSnapshots;
class ConsoleSettings;
class MqttHub;
struct MqttHubHooks;
class MqttReconnectQueue;
class DiscoveryResponder;
class Notifications;
class WebPush;
struct NetRecord;
class MainThreadJobs;
class SecondPass;
class JobQueue;
class TaskThreads;
class TimerLoops;
class VersionInfo;
}  // namespace qiv::runtime

namespace qiv::runtime::app {

class HubLinks;
class QIVApp;
class ScenarioLinks;

// The web console entry's five arguments, and the backend object when it runs in this process.
struct WebArgs {
    std::string install_root, alarm_dir, music_dir, azan_dir, icon_dir;
    QIVApp* instance = nullptr;
};

// Subsystems that plug into the app. A hook left empty does what the backend does when that
// part is absent (a log line, or nothing).
struct AppParts {
    std::unique_ptr<SipService> sip;
    MaintenanceHooks maintenance;
    std::function<void(const WebArgs&)> web_entry;
    // Ends an in-process web console (bounded), before the process goes.
    std::function<void()> web_stop;
    // Frees service ports: from this console's own processes (`only_own_instances` false also
    // allows other processes of this console's install).
};

class QIVApp {
public:
    QIVApp(AppParts parts, std::shared_ptr<common::Clock> clock = nullptr);
    ~QIVApp();
    QIVApp(const QIVApp&) = delete;
    QIVApp& operator=(const QIVApp&) = delete;

    void start();
    void stop();
    bool is_running() const { return is_running_.load(); }
    // `main`'s loop: drains main-thread jobs every 50 ms while running.
    void run_main_loop();

    MainThreadJobs& jobs() { return *jobs_; }
    ConsoleSettings& settings() { return *settings_; }
    SecondPass& second_pass() { return *second_pass_; }
    BackendManager* bg_task_manager() { return bg_task_manager_.get(); }
    AlarmBoard& alarms() { return alarms_; }  // `ZEM_Alarm` and `Alarm_Show`
    // The air-quality alarm's state and arm switch (built with the app, never null).
    automation::AirQualityAlarm& air_quality_alarm() { return *air_alarm_; }
    MqttHub& mqtt_hub() { return *hub_; }
    // `cloud_bridge`: the cloud client, its leader state and the mirror (see cloud_bridge.hpp).
    CloudBridge& cloud_bridge() { return *cloud_; }
    // `music_backend`: null until its start step built it (or when building failed).
    std::shared_ptr<audio::MusicService> music_backend() const;
    // `scenario_engine`: null until its start step built it (or when building failed).
    std::shared_ptr<automation::ScenarioEngine> scenario_engine() const;
    // The call to prayer; built with the object, so its idle status file is written at once.
    audio::AzanPlayer& azan() { return *azan_; }
    // `speaker_sync`: null until a broker connect built it (or while it cannot be built).
    std::shared_ptr<audio::SpeakerSyncService> speaker_sync() const;
    // Builds and starts the speaker clock sync unless it runs or is switched off.
    void _speaker_sync_start();
    // Today's prayer times again from the loaded settings (after the clock was set or synced).
    void _azan_time();
    // `_gilsa_bridge`: the touch-key bridge, null when disabled, failed or stopped.
    std::shared_ptr<automation::GilsaBridge> gilsa_bridge() const;
    // Runs after a touch key is discovered or changes its gang count (on the MQTT thread); set
    // before start.
    std::function<void()> gilsa_devices_changed;
    // Copies of the burglar panels' snapshots, sorted by base (a JSON list).
    nlohmann::ordered_json get_burglar_panels() const;
    // Home modes, curtains and virtual keys (built with the app, never null).
    automation::HomeModes& home_modes() { return *home_modes_; }
    // Adds the saved panel configurations the hub's cache lacks (the web's voice settings).
    void _load_smartpanel_config_cache_from_disk();
    // `_check_mqtt_config_changes`: follows a broker address changed in the settings file.
    void _check_mqtt_config_changes();
    // The voice assistant's view of this object (it holds `voice_assistant`); null before start.
    std::shared_ptr<automation::VoiceApp> voice_app() const { return voice_app_; }
    WebArgs web_args() const;
    bool web_in_thread() const { return web_in_thread_; }
    std::optional<pid_t> web_pid() const;
    // `Net`: the primary interface's record, once the background manager fetched it.
    std::optional<NetRecord> Net() const;

    // Layout fields.
    std::string HwOs, OS;
    bool winos = false;
    std::string s_path, music_path, alarm_path, azan_path, log_path, icon_path;
    std::string Start_time;
    std::atomic<bool> home_web_launched{false};

    // Minimises the kiosk browser (for the web console's button); false when nothing was.
    bool minimize_kiosk_browser();

    // The local client's own publish, which the cloud mirror never sees (false: no client or failed).
    bool publish_unmirrored(const std::string& topic, const std::string& payload, int qos, bool retain);

private:
    void start_web_server();
    void kill_own_ffmpeg_processes();
    // Opens the kiosk browser on the local web console once it answers. Never throws.
    void _open_home_web();
    void _launch_browser(const std::string& url);

    void stop_web_child();
    void run_step(const char* what, const std::function<void()>& step);
    // stop()'s work, under lifecycle_mu_.
    void stop_parts();
    std::stop_token stop_token();
    // Waits on the app's clock until `ready` holds (true) or `bound` passed or a stop was asked for.
    bool wait_until(std::chrono::milliseconds bound, const std::function<bool()>& ready);
    void _init_music_backend();
    // Hands the SIP service the backend's hooks and takes its command handlers.
    void plug_in_sip(MqttHubHooks& hooks);
    // Builds the live capture and its speaker commands, and routes `music/onlinemusic` to it.
    void plug_in_capture(MqttHubHooks& hooks);
    // Fills the capture's Bluetooth hooks with the routing (Linux only).
    void plug_in_bluetooth(audio::LiveCaptureDeps& deps);
    void fill_bluetooth_hub_hooks(MqttHubHooks& hooks);
    // The pairing agent kept alive for the life of the backend (Linux only).
    void _start_bt_agent_keeper();
    // `qiv/bluetooth/name`: the adapter's alias and `BT_Name`.
    void _handle_bluetooth_name(const std::string& payload);
    // Stops every music session and the live capture, with the given log line first.
    void stop_all_music_streams(const char* log_line);
    void _init_scenario_engine();
    void _init_gilsa_bridge();
    void _stop_gilsa_bridge();
    // Builds the burglar panels.
    void plug_in_gilsa();
    // What the scenario engine calls in the rest of the backend, fixed when it is built.
    automation::ScenarioHooks scenario_hooks();
    // The thermostat bridge and the device-log queries the hub reaches.
    void build_scenario_hub_parts();
    // Builds the cloud bridge.
    void plug_in_cloud();
    // The ping answer, the full snapshot, the rules push and the smart-key panel registry.
    void plug_in_cloud_snapshots();
    void _probe_and_store_runtime_capabilities();
    void _init_home_modes();
    // Notifications and browser push: built before the home modes and the hub call in.
    void build_notifications();
    // The talkback topics the scenario engine registers for the notifications.
    void add_talkback_topics(automation::ScenarioHooks& hooks);
    // Start step `vapid_init`: the key pair exists before the first browser asks for it.
    void vapid_init();
    // The panels' clock, background picture and chip ids, and the topics routed to them.
    void fill_panel_feeds_hub_hooks(MqttHubHooks& hooks);
    // The music covers' panel copies: the IX encoder, the panels of this console, the unmirrored publish.
    audio::AlbumArtIxHooks album_art_ix_hooks();
    // Builds the speaker registry and live status and routes their topics to them.
    void plug_in_speakers(MqttHubHooks& hooks);
    // `_handle_zem_alarm`, `_load_alarm_sos_settings` and the air-quality alarm.
    void plug_in_alarms(MqttHubHooks& hooks);
    // The factory reset handshake and the clock topics.
    void plug_in_maintenance(MqttHubHooks& hooks);

    AppParts parts_;
    std::shared_ptr<common::Clock> clock_;
    std::unique_ptr<MainThreadJobs> jobs_;
    std::unique_ptr<ConsoleSettings> settings_;
    std::unique_ptr<VersionInfo> version_;
    std::unique_ptr<BackendManager> bg_task_manager_;
    std::unique_ptr<SecondPass> second_pass_;
    std::unique_ptr<TimerLoops> timers_;
    std::shared_ptr<common::Scheduler> scheduler_;
    std::unique_ptr<CloudSnapshots> snapshots_;  // outlives the hub and the bridge that call it
    std::unique_ptr<HubLinks> hub_links_;        // outlives the hub that calls it
    std::unique_ptr<MqttHub> hub_;
    std::unique_ptr<CloudBridge> cloud_;
    std::unique_ptr<MqttReconnectQueue> reconnect_queue_;
    std::shared_ptr<WebPush> web_push_;  // shared with the push threads
    std::unique_ptr<Notifications> notifications_;
    std::atomic<long long> mqtt_check_period_ms_{10000};
    std::unique_ptr<DiscoveryResponder> discovery_;  // `sock`
    mutable std::mutex music_mu_;  // guards music_ (set on the main thread, read by MQTT handlers)
    std::shared_ptr<audio::MusicService> music_;
    std::shared_ptr<automation::ThermostatBridge> thermostats_;  // outlives the engine using it
    // The live capture and the speaker commands it sends; built once, before the hub.
    std::shared_ptr<audio::LiveCapture> capture_;
    std::unique_ptr<audio::CallTopicPublisher> call_topic_;
    // After the capture: its watchdog calls the capture, so it ends first.
    std::unique_ptr<audio::BluetoothRouting> bt_routing_;
    std::unique_ptr<audio::BluetoothAgentKeeper> bt_agent_;
    std::unique_ptr<JobQueue> bt_tasks_;  // the name handler's runs, one at a time
    // Handler work that leaves the network thread (alarm notifications), the VAPID keys and the
    // kiosk browser's reaper: joined on stop, before the parts they use go.
    std::unique_ptr<TaskThreads> tasks_;
    std::unique_ptr<ScenarioLinks> scenario_links_;  // outlives the engine using it
    mutable std::mutex scenario_mu_;  // guards scenario_ (set on the main thread, read by MQTT handlers)
    std::shared_ptr<automation::ScenarioEngine> scenario_;
    std::unique_ptr<automation::LogQueries> log_queries_;
    std::unique_ptr<audio::AzanPlayer> azan_;  // after the hub and music: it calls both
    std::shared_ptr<automation::HomeModes> home_modes_;
    std::unique_ptr<automation::PanelFeeds> panel_feeds_;
    std::unique_ptr<audio::SpeakerRegistry> speakers_;
    std::unique_ptr<audio::SpeakerLiveStatus> speaker_status_;
    mutable std::mutex speaker_sync_mu_;  // guards speaker_sync_ (built on the MQTT thread)
    std::shared_ptr<audio::SpeakerSyncService> speaker_sync_;
    AlarmBoard alarms_;
    std::shared_ptr<automation::AirQualityAlarm> air_alarm_;
    mutable std::mutex gilsa_mu_;  // guards gilsa_ (set on the main thread, read by MQTT handlers)
    std::shared_ptr<automation::GilsaBridge> gilsa_;
    std::unique_ptr<automation::BurglarPanels> burglar_;
    std::shared_ptr<automation::SensorRules> sensor_rules_;
    std::shared_ptr<automation::RelayRelayRules> relay_rules_;
    mutable std::mutex net_mu_;
    std::unique_ptr<NetRecord> net_;
    std::shared_ptr<automation::VoiceApp> voice_app_;  // set before the web starts

    std::atomic<bool> running_{false};     // `_running`
    std::atomic<bool> is_running_{false};  // `is_running`
    std::atomic<bool> stopped_{false};
    // Requested before stop() waits for a running start(), renewed once that stop is done; start's
    // waits end on it.
    std::mutex stop_mu_;
    std::stop_source stop_source_;
    std::mutex lifecycle_mu_;
    bool web_in_thread_ = false;
    std::thread web_thread_;  // the in-process web console, joined after it was told to stop
    mutable std::mutex web_mu_;
    std::unique_ptr<common::Child> web_process_;
};

// Values of the machine the backend runs on.
std::string detect_hw_os();
std::string detect_os();

// Removes, directly in each folder, the temporaries of saves whose writer died mid-write (a
// process that is gone, or no longer one of this console's), and logs each one it removed.
void remove_stale_temporaries(const std::vector<std::string>& dirs);

// The backend's pid, handed to its web console child, which ends when that process ends.
inline constexpr const char* kWebParentEnv = "QIV_WEB_PARENT_PID";

}  // namespace qiv::runtime::app
