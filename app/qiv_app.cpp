/*
 * Assembles the backend from its subsystems, starts them in dependency order and takes them down
 * again. The constructor resolves the folders, loads the settings and collects the message routes,
 * which must be complete before they are moved into the hub. start() then sets up MQTT, music,
 * SIP, timers and the kiosk page, and stop() undoes this. Both run under one lifecycle mutex,
 * while a separate stop token lets stop() cut short the waits of a start() in progress. Callbacks
 * look parts up when called, since many are built later or released earlier than their callers.
 */
#include "app/qiv_app.hpp"
#include "runtime/stores.hpp"
#include "app/hub_links.hpp"
#include "app/kiosk_launcher.hpp"
#include "runtime/kiosk_os.hpp"
#include "app/voice_app_wiring.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>

#include "audio/azan_player.hpp"
#include "audio/bluetooth_agent.hpp"
#include "audio/bluetooth_routing.hpp"
#include "audio/call_topic_publisher.hpp"
#include "audio/live_capture.hpp"
#include "audio/music_backend_setup.hpp"
#include "audio/music_library.hpp"
#include "audio/music_routes.hpp"
#include "audio/music_service.hpp"
#include "audio/speaker_channel.hpp"
#include "audio/speaker_live_status.hpp"
#include "audio/speaker_registry.hpp"
#include "automation/burglar_panels.hpp"
#include "automation/gilsa_bridge.hpp"
#include "audio/speaker_sync.hpp"
#include "automation/home_modes.hpp"
#include "automation/log_queries.hpp"
#include "automation/panel_feeds.hpp"
#include "automation/scenario_engine.hpp"
#include "audio/web_owned_streams.hpp"
#include "common/clock.hpp"
#include "common/env.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/stale_temps.hpp"
#include "common/text.hpp"
#include "common/thread_name.hpp"
#include "common/time_util.hpp"
#include "runtime/backend_manager.hpp"
#include "runtime/alarm_board.hpp"
#include "runtime/build_settings.hpp"
#include "runtime/cloud_bridge.hpp"
#include "runtime/cloud_snapshots.hpp"
#include "runtime/console_settings.hpp"
#include "runtime/discovery_responder.hpp"
#include "runtime/network_info.hpp"
#include "runtime/own_processes.hpp"
#include "runtime/notifications.hpp"
#include "runtime/web_push.hpp"
#include "runtime/port_freeing.hpp"
#include "runtime/layout.hpp"
#include "runtime/local_broker.hpp"
#include "runtime/main_thread_jobs.hpp"
#include "runtime/mqtt_hub.hpp"
#include "runtime/mqtt_reconnect_queue.hpp"
#include "common/scheduler.hpp"
#include "runtime/second_pass.hpp"
#include "runtime/job_queue.hpp"
#include "runtime/task_threads.hpp"
#include "runtime/freed_memory.hpp"
#include "runtime/timer_loops.hpp"
#include "runtime/version_info.hpp"
#include "runtime/web_ports.hpp"
#include "common/tcp_probe.hpp"

namespace qiv::runtime::app {

using namespace std::chrono_literals;
using nlohmann::ordered_json;

namespace {

// The result points into `set`, so it is valid only while that record lives unchanged. Null covers
// a record that is no object as well as an account that is missing or of another type.
const ordered_json* console_account(const ordered_json& set) {
    if (!set.is_object()) return nullptr;
    auto it = set.find("console_account");
    return it != set.end() && it->is_object() ? &*it : nullptr;
}

// `Sp_Name` of the settings record, else "Console".
std::string sp_name(const std::shared_ptr<const ordered_json>& set) {
    if (auto ca = set ? console_account(*set) : nullptr; ca && ca->contains("Sp_Name")) {
        const std::string name = common::trim(common::json_text((*ca)["Sp_Name"]));
        // A name made of blanks is empty after trimming and falls through to the default.
        if (!name.empty()) return name;
    }
    return "Console";
}

}  // namespace

// The order of the substring tests matters little, as "aarch64" does not contain "arm": armv7l
// gives "arm", aarch64 gives "aarch", and x86_64 or a failed uname() gives "LinX64".
std::string detect_hw_os() {
    utsname u{};
    const std::string machine = ::uname(&u) == 0 ? common::to_lower(u.machine) : "";
    if (machine.find("arm") != std::string::npos) return "arm";
    if (machine.find("aarch64") != std::string::npos) return "aarch";
    return "LinX64";
}

std::string detect_os() {
    return is_android() ? "Android" : "Linux";
}

namespace {

// Whether the web console accepts connections on one of its local HTTP ports.
bool web_console_listening(const std::string& install_root) {
    // The first port that answers settles it. Each silent port can cost up to 200 ms, so three of
    // them may take about 600 ms of the caller's time.
    for (const int port : web_ports::candidate_http_ports(install_root))
        if (common::tcp_probe("127.0.0.1", port, 200ms)) return true;
    return false;
}

// Whether a temporary written by `pid` may still be in the middle of its write: this process,
// or a live process of this console (any live process when the marker is unknown).
bool temp_writer_alive(pid_t pid) {
    if (pid == ::getpid()) return true;
    // Signal 0 only tests whether the process exists. EPERM means that it exists under another
    // user, so it still counts as alive. Zero and negative numbers are turned away first, because
    // kill() would take them as process groups.
    if (pid <= 0 || (::kill(pid, 0) != 0 && errno != EPERM)) return false;
    return console_marker().empty() || is_own_process(pid);
}

}  // namespace

// The folders are swept one after the other, but their removals are logged as a single entry, and
// nothing is logged when there were none. temp_writer_alive() spares files whose writer may still
// be busy.
void remove_stale_temporaries(const std::vector<std::string>& dirs) {
    std::vector<std::filesystem::path> removed;
    for (const auto& dir : dirs) {
        if (dir.empty()) continue;
        auto here = common::remove_stale_write_temps(dir, temp_writer_alive);
        removed.insert(removed.end(), here.begin(), here.end());
    }
    if (removed.empty()) return;
    std::string text =
        "🧹 Removed " + std::to_string(removed.size()) + " stale temporary file(s) of unfinished saves";
    for (const auto& f : removed) text += "\n   - " + f.string();
    common::log(text);
}

static void report_damaged_stores(const runtime::StoreFolders& folders) {
    for (const auto& file : runtime::damaged_stores(folders))
        common::log("⚠️ Store " + file +
                    " is empty or damaged: its reader keeps its last good copy or defaults");
}

// The order of construction is a chain of dependencies: folders, then settings, then the parts
// that add routes, then the hub that takes the routes, then the parts that use the hub. A null
// clock selects the system clock, and the same clock is passed on to the parts.
QIVApp::QIVApp(AppParts parts, std::shared_ptr<common::Clock> clock)
    : parts_(std::move(parts)), clock_(clock ? std::move(clock) : common::system_clock()) {
    // Fills what the caller left out, so the rest of the class can use parts_.sip and call the
    // maintenance hooks without testing them.
    if (!parts_.sip) parts_.sip = make_absent_sip_service();
    fill_absent_maintenance_hooks(parts_.maintenance);
    jobs_ = std::make_unique<MainThreadJobs>();

    // Must come first: the log, the data folders, the settings and the support folder are all
    // derived from this path.
    s_path = resolve_qiv_install_root();
    open_terminal_log(s_path, !is_packaged_build());
    common::log("📝 QIV Headless Backend starting...");

    HwOs = detect_hw_os();
    common::log("HwOs: " + HwOs);
    OS = detect_os();
    // detect_os() returns only "Android" or "Linux", so the flag is true on Android alone. It
    // shapes the data folders and is passed on to the music and capture parts.
    winos = OS == "Windows" || OS == "Android";
    const DataDirs dirs = resolve_data_dirs(s_path, winos);
    music_path = dirs.music_path;
    alarm_path = dirs.alarm_path;
    azan_path = dirs.azan_path;
    log_path = dirs.log_path;
    icon_path = dirs.icon_path;
    prepare_data_dirs(dirs, winos);
    // Saves cut short by a kill leave hidden temporaries behind; nothing else removes them.
    const std::string support = resolve_support_dir(s_path);
    remove_stale_temporaries({s_path, support, support + "/https", support + "/tls", music_path, alarm_path,
                              (std::filesystem::path(s_path) / "alarm_log").string(), azan_path, log_path,
                              icon_path});
    report_damaged_stores({support + "/", s_path, music_path, log_path});
    if (!winos) cleanup_legacy_terminal_log_files(s_path);
    common::log("📁 QIV install root: " + s_path + (is_packaged_build() ? " (packaged)" : " (source)"));
    version_ = std::make_unique<VersionInfo>(clock_);
    version_->set_base_path(s_path);

    // Loaded before the subsystems are built, because the hub's configuration further down is
    // taken from a snapshot of these settings.
    settings_ = std::make_unique<ConsoleSettings>(s_path, clock_);
    settings_->_load_settings();

    Start_time = common::format_local(clock_->system_now(), "%Y-%m-%d %H:%M:%S");
    discovery_ = std::make_unique<DiscoveryResponder>(
        s_path,
        [this] {
            DiscoveryIdentity id;
            // The identity is put together on each call, so a changed console name or address
            // shows without a restart.
            const auto st = settings_->snapshot();
            id.console_name = st.ConsoleName;
            id.version = version_->get_app_version();
            id.release_date = version_->get_release_date("fa");
            id.start_time = Start_time;
            // Until a network lookup has been stored, the address fields keep their defaults.
            if (auto net = Net()) {
                id.ip = net->ip;
                id.mac = net->mac;
            }
            return id;
        },
        clock_);

    scheduler_ = std::make_shared<common::Scheduler>(clock_);
    // Has to precede plug_in_sip() and the hub links: the first captures the raw notifications
    // pointer and the second binds a reference to the object.
    build_notifications();
    _init_home_modes();
    // Collects routes from the parts built below. It is moved into the hub's constructor, so a
    // route added to this variable after that point would not reach the hub.
    MqttHubHooks hooks;
    // The backend lent shares the service's lifetime: a message in hand keeps it alive.
    for (auto& [name, handler] : audio::music_routes([this]() -> std::shared_ptr<audio::MusicBackend> {
             auto music = music_backend();
             return music ? std::shared_ptr<audio::MusicBackend>(music, &music->backend()) : nullptr;
         }))
        hooks.routes[name] = std::move(handler);
    build_scenario_hub_parts();
    plug_in_cloud();
    fill_panel_feeds_hub_hooks(hooks);
    plug_in_sip(hooks);
    // The web console's own senders and its port releases.
    for (const auto& [name, handler] :
         {std::pair{"_handle_mc_stream_start", &audio::_handle_mc_stream_start},
          std::pair{"_handle_mc_stream_stop", &audio::_handle_mc_stream_stop},
          std::pair{"_handle_rtp_port_release", &audio::_handle_rtp_port_release}}) {
        hooks.routes[name] = [this, handler](const std::string&, const std::string& payload) {
            // Before start() has made the music service, and after stop has released it, the
            // message is dropped without a reply.
            if (auto music = music_backend()) handler(*music, payload);
        };
    }
    hooks.routes["_handle_console_update_notify"] = [this](const std::string&, const std::string& payload) {
        // The switches are read when the notice arrives, so a change in the settings applies to
        // the next notice. The second field is true only when cloud MQTT and auto-update are both
        // on.
        const auto set = settings_->snapshot();
        parts_.maintenance.console_update_notify(
            payload, {s_path, set.cloud_mqtt_enabled && set.cloud_auto_update_enabled,
                      cloud_->_cloud_ota_runtime_allowed(), clock_});
    };
    plug_in_capture(hooks);
    plug_in_speakers(hooks);
    plug_in_alarms(hooks);
    plug_in_gilsa();
    plug_in_maintenance(hooks);
    // Only the newest name waits behind the one being set.
    bt_tasks_ = std::make_unique<JobQueue>("bt-name", 1, JobQueue::WhenFull::keep_latest);
    tasks_ = std::make_unique<TaskThreads>();
    fill_bluetooth_hub_hooks(hooks);
    // The dereferenced members are bound here, so each of them must already exist. The client is
    // passed as a function because the hub is created only after the links have added their hooks.
    hub_links_ = std::make_unique<HubLinks>(HubLinks::Parts{
        .app = *this,
        .client = [this]() -> ClientPtr { return hub_ ? hub_->client() : nullptr; },
        .snapshots = *snapshots_,
        .log_queries = *log_queries_,
        .thermostats = thermostats_,
        .panel_feeds = *panel_feeds_,
        .speakers = *speakers_,
        .burglar = *burglar_,
        .sip = *parts_.sip,
        .notifications = *notifications_,
        .web_push = web_push_,
    });
    hub_links_->add_to(hooks);
    hub_ = std::make_unique<MqttHub>(mqtt_hub_config(settings_->snapshot(), resolve_support_dir(s_path)),
                                     std::move(hooks), clock_, scheduler_);
    // Hub and queue need each other, so the hub gets its pointer once both exist. Requests are
    // only stored here; the background manager's config step calls run_pending(), which leads to
    // do_mqtt_reconnect().
    reconnect_queue_ = std::make_unique<MqttReconnectQueue>(
        [this](const std::string& server) { hub_->do_mqtt_reconnect(server); });
    hub_->set_reconnect_queue(reconnect_queue_.get());

    audio::AzanPlayerDeps azan;
    azan.install_root = s_path;
    azan.support_dir = resolve_support_dir(s_path);
    azan.azan_dir = azan_path;
    azan.music = [this] { return music_backend(); };
    azan.client = [this] { return hub_->client(); };
    // Uses the top-level "console_name" and not the account's name that sp_name() reads. A missing
    // or non-string value gives "QIV".
    azan.console_name = [this] {
        auto set = settings_->Set();
        if (set && set->is_object())
            if (auto it = set->find("console_name"); it != set->end() && it->is_string())
                return it->get<std::string>();
        return std::string("QIV");
    };
    azan.clock = clock_;
    azan.on_call_topic = [this](const std::string& command) {
        if (auto sync = speaker_sync()) sync->on_call_topic(command);
    };
    azan_ = std::make_unique<audio::AzanPlayer>(std::move(azan));

    SecondPassContext sp;
    sp.sip = parts_.sip.get();
    sp.azan_step = [this] { azan_->timer_step(); };
    sp.feed_step = [this] { panel_feeds_->handle_time_weather_updates(); };
    // bg_task_manager_ is built after the second pass, and the test covers the time in between.
    sp.ring_sync = [this] {
        if (bg_task_manager_) bg_task_manager_->ensure_ring_state_for_sip();
    };
    // Reads the settings from their store again before answering, whereas sip_host below answers
    // from what is already in memory.
    sp.reload_sip_settings = [this] {
        settings_->_load_settings();
        return settings_->snapshot().sip_server;
    };
    sp.sip_host = [this] { return settings_->snapshot().sip_server; };
    sp.music_dir = music_path;
    sp.alarm_dir = alarm_path;
    sp.clock = clock_;
    second_pass_ = std::make_unique<SecondPass>(std::move(sp));
    // Built here, started in start(): MQTT handlers may reach it as soon as the hub connects.
    BackendManagerContext bm;
    bm.support_dir = resolve_support_dir(s_path);
    bm.alarm_dir = alarm_path;
    bm.install_root = s_path;
    bm.console_name = [this] { return sp_name(settings_->Set()); };
    // Goes to the file and not to the loaded settings. An unreadable shape or a missing key counts
    // as enabled, so only an explicit false value turns SIP off.
    bm.sip_enabled_from_file = [this] {
        const auto rec = ReadFile(s_path);
        if (!rec.is_object() || !rec.contains("sip_enabled")) return true;
        return setting_truth(rec["sip_enabled"]);
    };
    // Each field is replaced only by a usable value, so a bad ringtone does not cost the volume,
    // and the other way round.
    bm.ring_settings = [this] {
        RingSettings rs;
        auto set = settings_->Set();
        if (!set || !set->is_object()) return rs;
        if (auto it = set->find("sip_ringtone"); it != set->end() && it->is_string()) {
            const std::string name = common::trim(it->get<std::string>());
            if (!name.empty()) rs.ringtone = name;
        }
        if (auto it = set->find("sip_ring_volume"); it != set->end()) {
            if (it->is_number()) {
                // The fraction is cut off and the result kept within 0 to 100: 55.9 becomes 55,
                // 140 becomes 100 and -3 becomes 0.
                rs.volume = std::clamp(static_cast<int>(it->get<double>()), 0, 100);
            } else if (it->is_string()) {
                try {
                    // std::stoi reads leading digits and ignores the rest, so "70%" gives 70. Text
                    // without digits and numbers too large for an int both throw a
                    // std::logic_error subtype, and the default stays.
                    rs.volume = std::clamp(std::stoi(it->get<std::string>()), 0, 100);
                } catch (const std::logic_error&) {
                    // Not a whole number: the default volume.
                }
            }
        }
        return rs;
    };
    bm.sip = [this] { return parts_.sip->facade(); };
    bm.fetch_network_info = [this] {
        // The lookup runs before the mutex is taken, so callers of Net() wait only for the pointer
        // swap and not for the network.
        auto rec = std::make_unique<NetRecord>(Get_IP());
        std::lock_guard lk(net_mu_);
        net_ = std::move(rec);
    };
    bm.config_step = [this] { reconnect_queue_->run_pending(); };
    bm.clock = clock_;
    bg_task_manager_ = std::make_unique<BackendManager>(std::move(bm));
    common::log("✅ QIVApp initialized");
}

// After an explicit stop() the call here finds stopped_ already set and leaves the parts alone, so
// it is harmless to stop twice.
QIVApp::~QIVApp() {
    stop();
    // Nothing scheduled may run into the parts as they go.
    scheduler_->stop();
}

// Confines a failure to its step: a std::exception is logged under `what` and the caller goes on
// with the next step. Anything thrown that is not a std::exception still passes through.
void QIVApp::run_step(const char* what, const std::function<void()>& step) {
    try {
        step();
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ ") + what + ": " + e.what());
    }
}

// Leaves the backend instance out; start_web_server() adds it only when the console runs inside
// this process.
WebArgs QIVApp::web_args() const {
    return {s_path, alarm_path, music_path, azan_path, "icon"};
}

void QIVApp::start() {
    // Held until start() returns, so the teardown in stop() can never overlap with a start that is
    // still building parts.
    std::lock_guard lk(lifecycle_mu_);
    if (running_.exchange(true)) {
        common::log("⚠️ QIVApp already running");
        return;
    }
    is_running_ = true;
    stopped_ = false;
    common::log("🚀 Starting QIV Headless Backend...");
    // The token belongs to the current stop source. stop() replaces that source only once it holds
    // lifecycle_mu_, which is after this function has returned, so a request made meanwhile is
    // seen here.
    const auto stopping = stop_token();
    discovery_->open();  // the "main" timer answers on it
    // Comes before the music service and the captures begin in this session. Later on, the same
    // sweep could match streams that have just been started.
    run_step("FFmpeg sweep", [this] { kill_own_ffmpeg_processes(); });
    run_step("Runtime capability probe", [this] { _probe_and_store_runtime_capabilities(); });
    // Made before the web server starts, because run_web_entry() takes over an existing voice app
    // and would otherwise make one of its own.
    voice_app_ = make_backend_voice_app(*this);
    start_voice_assistant(*voice_app_);
    run_step("Web server start", [this] { start_web_server(); });
    // Precedes the music service, which takes the hub's client when it is created and subscribes
    // only if there is one.
    run_step("MQTT setup", [this] { hub_->setup_mqtt(); });
    _init_gilsa_bridge();
    _init_music_backend();
    _init_scenario_engine();
    // The clean-up and the SIP start publish through the hub; a first connect that failed leaves
    // nothing to wait for.
    if (hub_->client() && !wait_until(2s, [this] { return hub_->mqtt_ready(); }) &&
        !stopping.stop_requested())
        common::log("⚠️ MQTT not ready after 2 s: going on without it");
    // A stop() that ended the wait is now blocked on lifecycle_mu_. Returning lets it take down
    // what exists so far, and stop_parts() tests for parts this early return never made, such as
    // timers_.
    if (!running_ || stopping.stop_requested()) return;
    stop_all_music_streams("🧹 Cleaning up any active streams from previous session...");
    // Captures are created with start_held set. Releasing them only after the clean-up keeps it
    // from ending a capture that has just begun.
    capture_->release_held();

    // Each init has a step of its own, so a PBX or phone that fails leaves the others to be tried.
    run_step("SIP init error", [this] { parts_.sip->init_sip(); });
    run_step("Fanvil init error", [this] { parts_.sip->init_fanvil(); });
    run_step("AMI init error", [this] { parts_.sip->init_asterisk_ami(); });
    run_step("VAPID init", [this] { vapid_init(); });

    bg_task_manager_->start();
    run_step("Stop-ring callback", [this] {
        // A null facade is skipped; the SIP host's set_sip_references callback can still hand one
        // over later.
        if (auto lib = parts_.sip->facade()) bg_task_manager_->set_sip_references(lib);
    });

    azan_->initialize();

    // Comes after the parts that the passes call have been started. The loops begin together at
    // timers_->start(), each with its own period and its own prefix for logged errors.
    timers_ = std::make_unique<TimerLoops>(clock_);
    timers_->add(
        "main", 500ms, [this] { discovery_->poll(); }, "⚠️ Main loop error: ");
    timers_->add(
        "second", 1000ms, [this] { second_pass_->run(); }, "⚠️ Second loop error: ");
    timers_->add(
        "dialog", 1500ms, [this] { alarms_.dialog_pass(); }, "⚠️ Dialog loop error: ");
    timers_->add(
        "memory", 5000ms, [] { runtime::release_free_heap(); }, "⚠️ Memory loop error: ");
    // This loop sets its own pace: every pass stores the delay that mqtt_check_pass() returns, and
    // the period function reads it back from the atomic.
    timers_->add(
        "mqtt_check",
        TimerLoops::Period([this] { return std::chrono::milliseconds(mqtt_check_period_ms_.load()); }),
        [this] { mqtt_check_period_ms_ = hub_->mqtt_check_pass().count(); }, "⚠️ MQTT check error: ");
    timers_->start();
    // The kiosk's page comes from the web console, started above.
    wait_until(3s, [this] { return web_console_listening(s_path); });
    // Whether the console answered within the wait is not tested, since _open_home_web() waits for
    // the page itself and logs if it is missing. Only a stop ends the start here.
    if (!running_ || stopping.stop_requested()) return;
    _open_home_web();
    home_web_launched = true;
    common::log("✅ QIV Headless Backend started successfully!");
    run_step("Update checker", [this] {
        parts_.maintenance.start_console_ota_checker({s_path, settings_->snapshot().cloud_auto_update_enabled,
                                                      cloud_->_cloud_ota_runtime_allowed(), clock_});
    });
    // Permission for cloud backups is passed as a function, so it reflects the settings at the
    // moment the scheduler asks and not those at start-up.
    run_step("Backup scheduler", [this] {
        MaintenanceContext ctx{
            s_path, clock_, scheduler_,
            [this] { return settings_->snapshot().cloud_mqtt_enabled && cloud_->_cloud_runtime_allowed(); }};
        parts_.maintenance.start_backup_scheduler(ctx);
    });
    run_step("Post-update provisioner", [this] {
        parts_.maintenance.start_post_ota_provisioner({s_path, clock_, scheduler_, {}});
    });
    run_step("Bluetooth agent keeper", [this] { _start_bt_agent_keeper(); });
}

void QIVApp::_open_home_web() {
    try {
        // start() holds lifecycle_mu_ during this wait. Polling the stop token lets stop() get
        // through without sitting out the whole wait.
        const auto url =
            wait_for_local_web(s_path, 10, [token = stop_token()] { return token.stop_requested(); });
        if (!url) {
            common::log("⚠️ Web server not ready");
            return;
        }
        _launch_browser(*url);
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ Error opening browser: ") + e.what());
    }
}

void QIVApp::_launch_browser(const std::string& url) {
    try {
        launch_linux_kiosk(url, s_path, *tasks_);
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ Error launching browser: ") + e.what());
    }
}

bool QIVApp::minimize_kiosk_browser() {
    try {
        return kiosk::linux_minimize_kiosk_browser();
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ minimize_kiosk_browser: ") + e.what());
        return false;
    }
}

// Guarded by stop_mu_ because stop() replaces the source. lifecycle_mu_ would not do, as start()
// already holds it when it asks for the token.
std::stop_token QIVApp::stop_token() {
    std::lock_guard lk(stop_mu_);
    return stop_source_.get_token();
}

// Polls `ready` at least every 100 ms; false means that the bound has passed or a stop was asked
// for. With a bound of 250 ms and a quick test the sleeps are 100, 100 and 50 ms, and `ready` is
// tried once more before giving up.
bool QIVApp::wait_until(std::chrono::milliseconds bound, const std::function<bool()>& ready) {
    const auto token = stop_token();
    const auto deadline = clock_->now() + bound;
    while (!ready()) {
        const auto left = deadline - clock_->now();
        if (left <= left.zero()) return false;
        if (!clock_->sleep_for(std::min<std::chrono::nanoseconds>(left, 100ms), token)) return false;
    }
    return true;
}

// The stop request goes out before lifecycle_mu_ is taken. In the opposite order this call would
// first have to wait until a running start() had finished by itself.
void QIVApp::stop() {
    {
        std::lock_guard lk(stop_mu_);
        stop_source_.request_stop();  // a running start() ends its waits and returns
    }
    // stop_mu_ has been released by now. start() takes it while holding lifecycle_mu_, so keeping
    // it while waiting here would lock the two in opposite orders and could deadlock.
    std::lock_guard lk(lifecycle_mu_);
    stop_parts();
    // Done: a later start() waits afresh.
    std::lock_guard sl(stop_mu_);
    // A stop source cannot be reset once it has been asked to stop, so the old one would make
    // every later wait end at once.
    stop_source_ = std::stop_source();
}

// Expects lifecycle_mu_ to be held. The flag makes a repeated call return at once until start()
// clears it. Most steps are wrapped in run_step(), so one that throws does not keep the later
// parts running.
void QIVApp::stop_parts() {
    if (stopped_.exchange(true)) return;
    common::log("⏹️ Stopping QIV Headless Backend...");
    running_ = false;
    is_running_ = false;
    // While the hub is still connected, so the speakers hear the stop.
    stop_all_music_streams("🛑 Stopping all active music streams...");
    run_step("Update checker stop", parts_.maintenance.stop_console_ota_checker);
    run_step("Maintenance stop", parts_.maintenance.stop_maintenance);
    run_step("Azan stop", [this] { azan_->shutdown(); });
    _stop_gilsa_bridge();
    if (voice_app_) stop_voice_assistant(*voice_app_);
    if (bg_task_manager_) run_step("BackendManager stop", [this] { bg_task_manager_->stop(); });
    if (auto engine = scenario_engine()) run_step("Scenario Engine stop", [&] { engine->stop(); });
    run_step("Home modes stop", [this] { home_modes_->stop(); });
    run_step("Panel feeds stop", [this] { panel_feeds_->stop(); });
    run_step("SIP stop", [this] { parts_.sip->stop(); });
    // Follows the azan player, the scenario engine, the panel feeds and SIP, which may still use
    // the hub's client while they stop.
    run_step("MQTT stop", [this] { hub_->stop(); });
    bt_tasks_->stop();
    tasks_->stop();
    bt_agent_.reset();
    run_step("Capture stop", [this] { capture_->shutdown(); });
    if (bt_routing_)
        run_step("Bluetooth routing stop", [this] {
            bt_routing_->_stop_bt_rtp_watchdog();
            bt_routing_->_stop_bt_hw_loopback_reaper();
        });
    // Its watchers and play threads end with it, after the hub can no longer call in. Both are
    // destroyed outside their mutex: callbacks still in flight take it to reach them, and the
    // destructors wait for those callbacks.
    std::shared_ptr<audio::MusicService> music;
    {
        std::lock_guard lk(music_mu_);
        music = std::move(music_);
    }
    music.reset();
    std::shared_ptr<automation::ScenarioEngine> scenario;
    {
        std::lock_guard lk(scenario_mu_);
        scenario = std::move(scenario_);
    }
    scenario.reset();
    discovery_->close();
    // start_web_server() makes either a child process or a thread, so for one start only one of
    // the two shutdown paths below has work to do.
    stop_web_child();
    if (web_in_thread_ && parts_.web_stop) run_step("Web server stop", parts_.web_stop);
    if (web_thread_.joinable()) {
        // One that cannot be told to stop, or a stop asked for on its own thread, ends by itself.
        if (parts_.web_stop && web_thread_.get_id() != std::this_thread::get_id())
            web_thread_.join();
        else
            web_thread_.detach();
    }
    // The passes may run until this point. The objects they reach, such as hub_ and second_pass_,
    // have been stopped but not destroyed, so their pointers still hold.
    if (timers_) timers_->stop();
    // Joined after the timers have ended, so no further second pass can run while this waits for
    // the loader.
    second_pass_->join_loader();
    common::log("✅ QIV Headless Backend stopped");
}

void QIVApp::plug_in_capture(MqttHubHooks& hooks) {
    audio::LiveCaptureDeps deps;
    deps.music = [this] { return music_backend(); };
    // Looked up on each call because call_topic_ is made further down. The publisher in turn keeps
    // a raw pointer to capture_, so the two must be kept alive together.
    deps.publisher = [this] { return call_topic_.get(); };
    deps.settings = [this] {
        // Returns a copy of the record, or an empty object when there is none, so the caller never
        // sees null.
        auto set = settings_->Set();
        return set ? *set : ordered_json::object();
    };
    deps.multicast_ip = [this] {
        auto set = settings_->Set();
        audio::MulticastIpInputs in;
        // A plain pointer into the record; the local `set` keeps that record alive until the
        // address has been worked out.
        in.settings = set.get();
        in.speakers_file = std::filesystem::path(resolve_support_dir(s_path)) / "Speakers.txt";
        in.mqtt_server = settings_->snapshot().Mqtt_server;
        if (auto net = Net()) {
            const auto& ip = net->ip;
            in.console_ip = std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." +
                            std::to_string(ip[2]) + "." + std::to_string(ip[3]);
        }
        return audio::_get_multicast_local_ip(in);
    };
    deps.clock = clock_;
    deps.windows = winos;
    deps.start_held = true;
    plug_in_bluetooth(deps);
    capture_ = std::make_shared<audio::LiveCapture>(std::move(deps));

    audio::CallTopicPublisherDeps ct;
    ct.client = [this] { return hub_ ? hub_->client() : nullptr; };
    ct.fallback_broker = [this] {
        return runtime::_read_local_mqtt_broker_config(s_path, settings_->snapshot().Mqtt_server);
    };
    ct.console_name = [this] { return sp_name(settings_->Set()); };
    ct.group_file = std::filesystem::path(resolve_support_dir(s_path)) / "Group.txt";
    ct.clock = clock_;
    ct.capture_state = [capture = capture_.get()] { return capture->capture_state(); };
    ct.list_sessions = [this] {
        std::vector<audio::SessionView> out;
        if (auto music = music_backend())
            for (const auto& [key, entry] : music->backend().active_streams().items())
                out.push_back(audio::session_view(key, entry));
        return out;
    };
    call_topic_ = std::make_unique<audio::CallTopicPublisher>(std::move(ct));
    // Captures start off the network thread, one at a time.
    hooks.routes["_handle_online_music"] = [capture = capture_.get()](const std::string&,
                                                                      const std::string& payload) {
        capture->submit(payload);
    };
}

// Gives the SIP service its callbacks into the backend and adds its routes to the hub's. The
// background manager and the second pass are built later, so those callbacks test for null and
// drop the request until then; notifications_ already exists and is captured directly.
void QIVApp::plug_in_sip(MqttHubHooks& hooks) {
    SipHost host;
    host.install_root = s_path;
    host.music_dir = music_path;
    host.alarm_dir = alarm_path;
    host.settings = [this] { return settings_->Set(); };
    host.play_ring = [this](bool force) {
        if (bg_task_manager_) bg_task_manager_->_play_ring(force);
    };
    host.set_sip_references = [this](std::shared_ptr<SipFacade> lib) {
        if (bg_task_manager_) bg_task_manager_->set_sip_references(std::move(lib));
    };
    host.notify = [n = notifications_.get()](const std::string& category, const std::string& title,
                                             const std::string& body, const std::string& type,
                                             const std::string& tag) {
        n->_emit_notification(category, title, body, type, tag);
    };
    host.queue_call = [this](std::vector<std::string> call_info) {
        // The call is only queued with the second pass, so the SIP side does not handle it on its
        // own thread.
        if (second_pass_) second_pass_->handover().queue_call(std::move(call_info));
    };
    host.queue_music = [this](const std::string& action, const std::string& path) {
        if (second_pass_) second_pass_->handover().queue_music({action, path, true, std::nullopt});
    };
    host.clock = clock_;
    parts_.sip->attach_host(std::move(host));
    // Assigned by name, so a handler that is already registered under the same name is replaced.
    for (auto& [name, handler] : parts_.sip->route_handlers()) hooks.routes[name] = std::move(handler);
}

void QIVApp::_azan_time() {
    azan_->_azan_time();
}

// Returns an owning copy: a caller can finish its work with the service even if stop_parts()
// releases it meanwhile. Null before the service is made and after stop, so callers must test the
// result.
std::shared_ptr<audio::MusicService> QIVApp::music_backend() const {
    std::lock_guard lk(music_mu_);
    return music_;
}

void QIVApp::_init_music_backend() {
    common::log("🎵 Initializing Music Backend...");
    try {
        // Stays in place when no network lookup has been stored yet.
        std::string console_ip = "0.0.0.0";
        if (auto net = Net()) {
            const auto& ip = net->ip;
            console_ip = std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) +
                         "." + std::to_string(ip[3]);
        }
        const auto settings = settings_->snapshot();
        audio::MusicServiceConfig cfg;
        // Assigned as a whole before the single fields of cfg.backend.app are set, since a later
        // assignment would wipe them. The broker lookup below also needs the mqtt_server it
        // contains.
        cfg.backend = audio::music_backend_config(settings, s_path, console_ip, winos);
        cfg.support_dir = resolve_support_dir(s_path);
        cfg.group_file = cfg.support_dir / "Group.txt";
        cfg.broker = runtime::_read_local_mqtt_broker_config(s_path, cfg.backend.mqtt_server);
        cfg.transport.stop_azan_playback = [this](const std::string& id) { azan_->_stop_azan_playback(id); };
        cfg.capture = capture_->playback_hooks();
        cfg.backend.app.capture = capture_->probe();
        cfg.backend.app.republish_speaker_status_if_due = [this] { speaker_status_->_spk_status_tick(); };
        cfg.transport.capture = capture_;
        cfg.album_art_ix = album_art_ix_hooks();
        cfg.transport.speaker_sync_watch = [this](const std::string& ip, int port) {
            if (auto sync = speaker_sync()) sync->watch(ip, port);
        };
        cfg.speaker_sync = [this](const std::string& command) {
            if (auto sync = speaker_sync()) sync->on_call_topic(command);
        };
        cfg.capture_play_url = [capture = capture_.get()](const audio::SessionView& s) {
            return capture->capture_play_url(s);
        };
        auto client = hub_->client();
        auto music = std::make_shared<audio::MusicService>(client, std::move(cfg));
        {
            // The service is fully built before the mutex is taken, so callers of music_backend()
            // see either null or a finished object.
            std::lock_guard lk(music_mu_);
            music_ = music;
        }
        if (client) {
            // music_ is already set here, so a message that arrives as soon as the subscriptions
            // stand finds the service. Without a client the service exists but neither subscribes
            // nor publishes its playlists.
            music->backend().setup_subscriptions();
            music->library().publish_playlists(music->backend());
        }
        common::log("✅ Music Backend initialized: server_id=" + music->backend().server_id());
    } catch (const std::exception& e) {
        // An error while building leaves music_ unset, and users of music_backend() then act as if
        // there were no music. An error during subscribing leaves the finished service in place.
        common::log(std::string("❌ Music Backend init error: ") + e.what());
    }
}

void QIVApp::stop_all_music_streams(const char* log_line) {
    auto music = music_backend();
    if (!music) return;
    common::log(log_line);
    run_step("Music clean-up", [&] { music->cleanup_all_streams(); });
}

// Meant for the main thread, after start() has set is_running_. A job handed over by another
// thread waits up to about 50 ms, plus the time of the jobs ahead of it.
void QIVApp::run_main_loop() {
    while (is_running_) {
        jobs_->drain_main_thread_jobs();
        std::this_thread::sleep_for(50ms);
    }
    // Runs what was queued between the last pass and the stop, which would otherwise stay undone.
    jobs_->drain_main_thread_jobs();
}

void QIVApp::start_web_server() {
    // Listeners left over from this console's earlier runs would keep the new server from binding
    // its ports.
    free_own_listener_ports(QIV_WEB_LISTENER_PORTS, "pre-web-server", *clock_);
    free_own_listener_ports(QIV_WEB_STD_PORTS, "pre-web-server", *clock_);
    // A packaged build always serves from a thread; a source build does so only when the variable
    // is set, and otherwise starts a child process.
    const bool in_thread = is_packaged_build() || common::env_flag("QIV_WEB_IN_THREAD", false);
    WebArgs args = web_args();
    auto entry = parts_.web_entry;
    if (in_thread) {
        web_in_thread_ = true;
        // Gives the in-process console its access to the backend. A child process has its own
        // memory, so it gets only the folder paths on its command line.
        args.instance = this;
        // Runs until stop() tells it to end, then joined there.
        web_thread_ = std::thread([entry, args] {
            common::name_this_thread("web-console");
            try {
                if (entry) entry(args);
            } catch (const std::exception& e) {
                common::log(std::string("❌ Web server error: ") + e.what());
            }
        });
        common::log("🌐 Web server started in-process (port 8090)");
        return;
    }
    std::string self = "/proc/self/exe";
    std::error_code ec;
    // Prefers the real path of this program. If the link cannot be read, the /proc path itself is
    // used, which still starts the same program.
    if (auto p = std::filesystem::read_symlink("/proc/self/exe", ec); !ec) self = p.string();
    common::Child::Options opts;
    opts.stderr_to_null = false;
    opts.inherit_stdout = true;  // the web console's log lines go where the backend's go
    // The child ends with this process (see main): a crashed or killed backend must not leave
    // it holding the web ports.
    opts.extra_env[kWebParentEnv] = std::to_string(::getpid());
    auto child = common::Child::spawn({self, "--qiv-web-child", args.install_root, args.alarm_dir,
                                       args.music_dir, args.azan_dir, args.icon_dir},
                                      opts);
    if (!child) {
        common::log("⚠️ Web server child failed to start");
        return;
    }
    common::log("🌐 Web server started as child process " + std::to_string(child->pid()) + " (port 8090)");
    // web_pid() and stop_web_child() use the same member from other threads, so the child is
    // stored under the mutex.
    std::lock_guard lk(web_mu_);
    web_process_ = std::move(child);
}

// Compares the broker address in the settings file with the one in use and asks for a reconnect
// when they differ. Exceptions end the check without a log line.
void QIVApp::_check_mqtt_config_changes() {
    try {
        const auto rec = ReadFile(s_path);
        const auto ca = console_account(rec);
        std::string server = ca ? common::trim(resolve_console_mqtt_ip(*ca, "")) : std::string();
        if (server.empty()) server = "localhost";
        const std::string old = settings_->snapshot().Mqtt_server;
        if (server == old) return;
        common::log("🔄 MQTT config changed: " + old + " → " + server);
        // Stored before the reconnect is requested, so the next check finds both addresses equal
        // and does not ask again. The reconnect itself runs later, from the queue.
        settings_->update([&](ConsoleSettingsState& st) { st.Mqtt_server = server; });
        reconnect_queue_->request_mqtt_reconnect(server);
    } catch (const std::exception&) {
    }
}

// Hands out a copy, so the caller can read it after the mutex is released while a new lookup
// replaces the record.
std::optional<NetRecord> QIVApp::Net() const {
    std::lock_guard lk(net_mu_);
    if (!net_) return std::nullopt;
    return *net_;
}

// Empty when the console runs as a thread in this process, as there is no child then.
std::optional<pid_t> QIVApp::web_pid() const {
    std::lock_guard lk(web_mu_);
    if (!web_process_) return std::nullopt;
    return web_process_->pid();
}

void QIVApp::stop_web_child() {
    std::unique_ptr<common::Child> child;
    {
        std::lock_guard lk(web_mu_);
        // Taken out under the mutex but ended outside it, so web_pid() is not held up for the
        // seconds that this may take.
        child = std::move(web_process_);
    }
    if (!child || child->poll()) return;
    try {
        child->terminate();
        // The child gets 3 s to end by itself and 1 s more after the kill, so this step takes
        // about 4 s at worst.
        if (!child->wait(3000ms)) {
            child->kill();
            child->wait(1000ms);
        }
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ Error stopping web process: ") + e.what());
    }
}

void QIVApp::kill_own_ffmpeg_processes() {
    common::log("🔍 Searching for running FFmpeg processes...");
    int ended = 0;
    for (pid_t pid : own_processes_matching("ffmpeg")) {
        common::log("🛑 Found remaining FFmpeg process (PID: " + std::to_string(pid) + "), terminating...");
        // A process that has gone already, or that may not be signalled, is passed over and not
        // counted as ended.
        if (::kill(pid, SIGTERM) != 0) continue;
        bool gone = false;
        // Twenty checks 100 ms apart allow each process about 2 s. They are handled one by one, so
        // three that ignore the signal delay the start by about 6 s.
        for (int i = 0; i < 20 && !gone; ++i) {
            std::this_thread::sleep_for(100ms);
            // Any failure of signal 0 is taken as gone. An ended child that its parent has not yet
            // collected still answers, and so goes on to the forced kill.
            gone = ::kill(pid, 0) != 0;
        }
        if (gone) {
            common::log("✅ FFmpeg process " + std::to_string(pid) + " terminated gracefully");
        } else {
            common::log("⚠️ Process " + std::to_string(pid) + " didn't terminate, force killing...");
            ::kill(pid, SIGKILL);
            common::log("✅ FFmpeg process " + std::to_string(pid) + " force killed");
        }
        ++ended;
    }
    // Searched afresh, so processes that were passed over or appeared meanwhile are included. With
    // none ended and one left, the log says that 0 were ended and 1 may remain.
    const auto remaining = own_processes_matching("ffmpeg").size();
    if (ended == 0 && remaining == 0) {
        common::log("ℹ️ No running FFmpeg processes found");
    } else {
        common::log("✅ Ended " + std::to_string(ended) + " FFmpeg process(es)" +
                    (remaining ? ", " + std::to_string(remaining) + " may remain" : std::string()));
    }
}

}  // namespace qiv::runtime::app
