/*
 * Keeps the console connected to its local broker: it builds the client, connects, subscribes,
 * hands the connection to the other parts and rebuilds the client when it stays down. setup_mqtt
 * makes the first attempt; later the connect and disconnect callbacks record changes, and the
 * health thread starts rebuilds through do_mqtt_reconnect. client_ is the current client, by which
 * callbacks of replaced ones are recognized, and ready_client_ is set once its subscriptions are
 * done. Delayed work goes through schedule, so that stop can cancel it or wait for it.
 */
#include "runtime/mqtt_hub.hpp"
#include "runtime/mqtt_disconnect.hpp"

#include <pthread.h>

#include <condition_variable>
#include <exception>

#include "common/clock.hpp"
#include "common/fs.hpp"
#include "common/store_file.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/scheduler.hpp"
#include "common/tcp_probe.hpp"
#include "common/text.hpp"
#include "common/time_util.hpp"
#include "runtime/console_settings.hpp"
#include "runtime/mqtt_reconnect_queue.hpp"

namespace qiv::runtime {

using common::log;
using namespace std::chrono_literals;

namespace {

constexpr auto kKeepAlive = 60s;
constexpr auto kConnectTimeout = 10s;
// The two bounds cap the caller's wait, not the attempts. Three attempts with a 3 s probe, a 12 s
// connect and two pauses of 1.5 s could take 48 s, but the first caller gives up after 20.
constexpr auto kFirstConnectBound = 20s;
constexpr auto kRebuildConnectBound = 25s;
constexpr double kRebuildEvery = 30.0;
constexpr double kCloudRestartEvery = 180.0;
constexpr double kCloudFlagMaxAge = 60.0;
// Counted in connected health passes, which come about 5 s apart, so 12 of them make roughly one
// minute.
constexpr int kRepublishEvery = 12;

const char* py_bool(bool b) {
    return b ? "True" : "False";
}

// Runs an optional hook; its failure is logged with `prefix`, or dropped when prefix is null.
template <class Fn>
void guarded_call(const char* prefix, Fn&& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        if (prefix) log(std::string(prefix) + e.what());
    } catch (...) {
        if (prefix) log(std::string(prefix) + "unknown error");
    }
}

}  // namespace

// Takes copies, so a later change in the settings does not reach the hub by itself. The server is
// copied untrimmed; setup_mqtt and build_client trim it.
MqttHubConfig mqtt_hub_config(const ConsoleSettingsState& settings, std::filesystem::path support_dir) {
    MqttHubConfig c;
    c.server = settings.Mqtt_server;
    c.port = settings.Mqtt_port;
    c.use_websocket = settings.Mqtt_use_websocket;
    c.username = settings.mqtt_username;
    c.password = settings.mqtt_password;
    c.console_name = settings.ConsoleName;
    c.support_dir = std::move(support_dir);
    return c;
}

// Without a scheduler the hub builds one from clock_, so clock_ has to be declared before
// scheduler_ in the class: members are initialized in declaration order.
MqttHub::MqttHub(MqttHubConfig config, MqttHubHooks hooks, std::shared_ptr<common::Clock> clock,
                 std::shared_ptr<common::Scheduler> scheduler)
    : hooks_(std::move(hooks)),
      clock_(clock ? std::move(clock) : common::system_clock()),
      scheduler_(scheduler ? std::move(scheduler) : std::make_shared<common::Scheduler>(clock_)),
      config_(std::move(config)) {
    install_builtin_routes();
    // Runs after the built-in routes, so a handler supplied by the hooks replaces the built-in one
    // of the same name.
    for (const auto& [name, fn] : hooks_.routes) handlers_[name] = fn;
}

MqttHub::~MqttHub() {
    // Harmless after an explicit stop, since the second call returns at once.
    stop();
}

void MqttHub::set_reconnect_queue(MqttReconnectQueue* queue) {
    // The queue is not owned. While it is null, neither a disconnect nor a health pass starts a
    // rebuild.
    queue_ = queue;
}

void MqttHub::set_route_handler(std::string_view name, TopicHandler handler) {
    // Takes effect from the next message; a call already running keeps the copy that call_route
    // made.
    std::lock_guard lk(routes_mu_);
    handlers_[std::string(name)] = std::move(handler);
}

std::string MqttHub::server() const {
    std::lock_guard lk(config_mu_);
    return config_.server;
}

bool MqttHub::is_main_mqtt_connected() const {
    const auto c = client();
    return c && c->is_connected();
}

bool MqttHub::mqtt_ready() const {
    const auto c = client();
    // Stricter than is_main_mqtt_connected: on_connect must also have finished subscribing on this
    // very client. Between the connect and that point the one says true and this one false.
    return c && c.get() == ready_client_.load() && c->is_connected();
}

bool MqttHub::schedule(const std::string& key, std::chrono::milliseconds delay, std::function<void()> fn) {
    // Returns false once stop has begun, and callers that depend on the task must then do its work
    // themselves. The key is remembered so that stop can cancel it.
    std::lock_guard lk(sched_mu_);
    if (stopping_) return false;
    sched_keys_.insert(key);
    scheduler_->run_after(key, delay, [this, fn = std::move(fn)] {
        {
            // Checks stopping_ again because the task may be starting just as stop cancels it.
            // Counting it under the same lock means stop either sees it running or keeps it from
            // starting.
            std::lock_guard body(sched_mu_);
            if (stopping_) return;
            ++sched_running_;
        }
        // Not under sched_mu_: the connect callback takes it to schedule, and a task may reach
        // the broker client.
        guarded_call("⚠️ MQTT hub task error: ", fn);
        {
            std::lock_guard body(sched_mu_);
            --sched_running_;
        }
        // Wakes stop, which waits for the running count to reach zero.
        sched_cv_.notify_all();
    });
    return true;
}

void MqttHub::write_mqtt_status_file(bool connected) {
    std::filesystem::path dir;
    {
        std::lock_guard lk(config_mu_);
        dir = config_.support_dir;
    }
    // An empty support directory turns the status file off.
    if (dir.empty()) return;
    common::ordered_json rec = common::ordered_json::object();
    rec["connected"] = connected;
    rec["timestamp"] = clock_->wall_seconds();
    std::string err;
    if (!common::write_store(dir / "mqtt_status.json", common::dumps(rec), &err)) {
        log("⚠️ Failed to save MQTT status: " + err);
    }
}

// ---- client and connect ----------------------------------------------------------------------

ClientPtr MqttHub::build_client() {
    MqttHubConfig cfg;
    {
        std::lock_guard lk(config_mu_);
        // Copied under the lock, so logging and building the client happen without it.
        cfg = config_;
    }
    common::MqttOptions o;
    o.host = common::trim(cfg.server);
    o.port = cfg.port;
    o.transport = cfg.use_websocket ? common::MqttTransport::WebSocket : common::MqttTransport::Tcp;
    o.username = cfg.username;
    o.password = cfg.password;
    o.keep_alive = kKeepAlive;
    o.connect_timeout = kConnectTimeout;
    // The client retries by itself, 2 to 60 s apart. The full rebuild from the health pass comes
    // on top of that, with a new client.
    o.auto_reconnect = true;
    o.reconnect_min = 2s;
    o.reconnect_max = 60s;
    if (cfg.use_websocket) log("📡 MQTT using WebSocket transport (port " + std::to_string(cfg.port) + ")");
    auto c = std::make_shared<common::MqttClient>(o);
    // Every callback of this client is under the hub's size limits: the dispatcher and the
    // callbacks other parts register on it alike.
    c->set_payload_gate(accept_mqtt_payload);
    // The callbacks are set before anyone connects, so the first connect is not missed. They hold
    // a bare this, which is why stop disconnects the current client and drops the retired ones
    // before the hub goes.
    c->set_connect_callback([this](common::MqttClient& cl, int rc) { on_connect(cl, rc); });
    c->set_disconnect_callback(
        [this](common::MqttClient& cl, int rc, const std::string& cause) { on_disconnect(cl, rc, cause); });
    c->set_message_callback(
        [this](common::MqttClient&, const common::MqttMessage& m) { on_mqtt_message(m); });
    return c;
}

bool MqttHub::connect_with_attempts(const ClientPtr& c, std::chrono::milliseconds probe_timeout,
                                    std::chrono::milliseconds pause, std::chrono::milliseconds bound) {
    struct Outcome {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        bool ok = false;
        bool abandoned = false;
    };
    // Shared with the thread, because the thread may still be trying after the caller has given up
    // and returned.
    auto out = std::make_shared<Outcome>();
    const auto& o = c->options();
    const bool ws = o.transport != common::MqttTransport::Tcp;
    // Connecting runs on its own thread, so a connect that blocks cannot hold the caller beyond
    // its bound.
    auto attempts = [this, c, out, probe_timeout, pause, ws](std::stop_token st) {
        const auto& opts = c->options();
        auto abandoned = [&] {
            std::lock_guard lk(out->mu);
            return out->abandoned || st.stop_requested();
        };
        bool ok = false;
        for (int attempt = 1; attempt <= 3 && !abandoned(); ++attempt) {
            // A plain TCP probe saves a full connect while nothing listens. A failed probe uses up
            // one of the three attempts.
            if (!common::tcp_probe(opts.host, opts.port, probe_timeout)) {
                if (attempt < 3) clock_->sleep_for(pause, st);
                continue;
            }
            // Waits 2 s longer than the client's own connect time-out of 10 s, so the client's own
            // error can arrive before this wait ends.
            auto r = c->connect(kConnectTimeout + 2s);
            if (r.ok()) {
                ok = true;
                log("✅ MQTT connected to " + opts.host + ":" + std::to_string(opts.port) +
                    (ws ? " (WebSocket)" : "") +
                    (attempt > 1 ? " (attempt " + std::to_string(attempt) + ")" : ""));
                break;
            }
            if (attempt < 3) {
                clock_->sleep_for(pause, st);
            } else {
                log("⚠️ MQTT connection error after " + std::to_string(attempt) +
                    " attempts: " + r.error());
            }
        }
        bool stray = false;
        {
            std::lock_guard lk(out->mu);
            // Read under the same lock under which the caller sets abandoned, so one side always
            // wins: either the caller sees the success or the connection is closed here as stray.
            stray = out->abandoned && ok;
            out->done = true;
            out->ok = ok && !out->abandoned;
            if (out->ok) mqtt_connected_ = true;
            out->cv.notify_all();
        }
        // Given up on by the caller: a late success must not leave a stray connection behind.
        if (stray) c->disconnect(1s);
    };
    // Without a thread no attempt is made, and the caller treats that like a failed connect.
    if (!tasks_.spawn("mqtt-connect", attempts)) return false;
    std::unique_lock lk(out->mu);
    // On time-out the lock is held again when abandoned is set. A result that arrived at the last
    // moment is therefore either seen by this test or given up for good.
    if (!out->cv.wait_for(lk, bound, [&] { return out->done; })) {
        out->abandoned = true;
        return false;
    }
    return out->ok;
}

bool MqttHub::setup_mqtt() {
    log("📡 Setting up MQTT...");
    log_unfilled_routes();
    const std::string raw = server();
    // A blank address leaves the hub without a client, and the health pass does not rebuild until
    // an address is set.
    if (common::trim(raw).empty()) {
        log("❌ Invalid MQTT server address: " + raw);
        client_.store(nullptr);
        return false;
    }
    {
        std::lock_guard lk(config_mu_);
        config_.server = common::trim(raw);
    }
    auto c = build_client();
    // Reset before the client is stored and connected; done later, it could wipe out what
    // on_connect has just recorded.
    mqtt_connected_ = false;
    ready_client_ = nullptr;
    // Stored before connecting, because on_connect ignores a client that is not the current one
    // and would skip the subscriptions.
    client_.store(c);
    if (connect_with_attempts(c, 3s, 1500ms, kFirstConnectBound)) {
        start_cloud_bridge_later("Cloud bridge start (delayed): ");
        return true;
    }
    // No failed client stays current, so the state reads as disconnected and the health pass can
    // start a rebuild. retire keeps the object for now, since its callbacks may still be running.
    client_.store(nullptr);
    retire(std::move(c));
    log("⚠️ MQTT loop not started: connection failed, will retry on check loop (port 1883 only)");
    return false;
}

void MqttHub::start_cloud_bridge_later(const char* failure_prefix) {
    if (!hooks_.cloud) return;
    const std::string prefix = failure_prefix;
    schedule("mqtt_hub.cloud_start", 5s, [this, prefix] {
        // Five seconds have passed since the connect, so the connection is checked again before
        // the bridge starts.
        if (!client() || !mqtt_connected_) return;
        auto start = [this, prefix] {
            guarded_call(prefix.c_str(), [this] { hooks_.cloud->start_cloud_bridge(); });
        };
        // If no thread can be had, the start runs inside the scheduler task instead of being
        // dropped.
        if (!tasks_.spawn("cloud-start", start)) start();
    });
}

void MqttHub::retire(ClientPtr old) {
    if (!old) return;
    // Keeps only the newest retired client: retiring A stores it, and retiring B then releases A.
    // The list is declared outside the locked block, so clients are destroyed after retired_mu_ is
    // free.
    std::vector<ClientPtr> gone;
    {
        std::lock_guard lk(retired_mu_);
        gone.swap(retired_);
        retired_.push_back(std::move(old));
    }
    // Older clients are destroyed here, on a thread that is none of theirs.
}

bool MqttHub::reconnect_lock_held() {
    return reconnecting_;
}

// ---- callbacks -------------------------------------------------------------------------------

void MqttHub::on_connect(common::MqttClient& c, int rc) {
    // Records the state, subscribes, then hands the client to each part. Each part has its own
    // guard, so one that throws does not keep the connection from the rest.
    const auto current = client();
    if (current.get() != &c || stopping_) return;  // a replaced client reconnecting on its own
    log("📡 MQTT Connected with rc=" + std::to_string(rc));
    // While the subscriptions are renewed, mqtt_ready must answer false.
    ready_client_ = nullptr;
    const bool ok = rc == 0;
    mqtt_connected_ = ok;
    write_mqtt_status_file(ok);
    log(std::string("📡 MQTT status saved: connected=") + py_bool(ok));
    // A refused connect is recorded in the flag and the status file, but nothing is subscribed.
    if (!ok) return;

    subscribe_all(current);
    if (hooks_.music) {
        guarded_call("⚠️ MusicBackend client update failed: ", [&] {
            if (hooks_.music->attach_music(current))
                log("✅ MusicBackend mqtt_client reference updated after reconnect");
        });
    }
    if (hooks_.scenario) {
        guarded_call("⚠️ Failed to re-subscribe Scenario Engine topics: ", [&] {
            hooks_.scenario->attach_engine(current);
            log("✅ Scenario Engine topics re-subscribed");
        });
    }
    if (hooks_.key_bridge) {
        guarded_call("⚠️ Gilsa MQTT subscribe failed: ", [&] {
            if (hooks_.key_bridge->key_bridge_connected())
                log("✅ Gilsa topics subscribed (shared MQTT client)");
        });
    }
    if (hooks_.sip) {
        guarded_call("⚠️ Failed to set SIP MQTT client: ", [&] {
            if (hooks_.sip->attach_sip(current)) log("✅ SIP MQTT client set (incoming-call popup will work)");
        });
    }
    log("✅ MQTT subscriptions completed (including music/command)");
    // Set last, so mqtt_ready turns true only after every part has had its turn.
    ready_client_ = &c;
}

void MqttHub::subscribe_all(const ClientPtr& c) {
    for (const auto& row : mqtt_subscriptions()) {
        // A step placed before its row can register a callback or open the replay window ahead of
        // the retained messages that the subscription brings in.
        run_sub_step(row.before, c);
        const std::string filter(row.filter);
        auto r = c->subscribe(filter, row.qos);
        // Only a failure already known at this point is looked at, and it is logged just for the
        // two marked kinds of row; the loop goes on in either case.
        if (r.done() && !r.ok()) {
            if (row.failure == SubFailure::Burglar)
                log("⚠️ Burglar subscribe failed " + filter + ": " + r.error());
            if (row.failure == SubFailure::Wildcard)
                log("⚠️ Could not subscribe to + wildcard: " + r.error());
        }
        run_sub_step(row.after, c);
    }
}

void MqttHub::run_sub_step(SubStep step, const ClientPtr& c) {
    // Own callbacks bypass the dispatcher, not the client's size gate.
    using OwnFn = void (HubOwnCallbacks::*)(common::MqttClient&, const common::MqttMessage&);
    // Registers nothing when the part is absent. The callback keeps a bare pointer to the part, so
    // the part must outlive the client.
    auto own = [&](const char* filter, OwnFn fn) {
        if (auto* part = hooks_.own_callbacks) {
            c->add_filter_callback(filter, [part, fn](common::MqttClient& cl, const common::MqttMessage& m) {
                (part->*fn)(cl, m);
            });
        }
    };
    switch (step) {
        case SubStep::None:
            return;
        case SubStep::OwnPing:
            return own("smartpanel/ping", &HubOwnCallbacks::on_smartpanel_ping);
        case SubStep::OwnLogs:
            return own("smartpanel/logs_request", &HubOwnCallbacks::on_logs_request);
        case SubStep::OwnLogsStats:
            return own("smartpanel/logs_stats_request", &HubOwnCallbacks::on_logs_stats_request);
        case SubStep::SpeakerSyncStart:
            // Every connect: the part does nothing once the service runs, and a failed start
            // gets its next try here.
            if (hooks_.speaker_sync)
                guarded_call("⚠️ speaker sync start: ",
                             [this] { hooks_.speaker_sync->start_speaker_sync(); });
            return;
        case SubStep::ConfigReplay:
            return begin_smartpanel_config_retained_replay();
        case SubStep::BurglarFlush:
            if (hooks_.burglar) {
                // The delay runs on the scheduler and the flush on its own thread, so a slow flush
                // does not hold up other scheduled tasks.
                schedule("mqtt_hub.burglar_flush", 1500ms, [this] {
                    tasks_.spawn("burglar-cache-flush", [this] {
                        guarded_call(nullptr, [this] { hooks_.burglar->flush_burglar_cache(); });
                    });
                });
            }
            return;
        case SubStep::Brand:
            if (hooks_.cloud) guarded_call(nullptr, [this] { hooks_.cloud->publish_brand(); });
            return;
        case SubStep::ChipIds:
            // The exchange makes this a one-time load: later connects find the flag set, even if
            // the first load failed.
            if (!chipids_loaded_.exchange(true) && hooks_.scenario)
                guarded_call(nullptr, [this] { hooks_.scenario->load_chipids(); });
            return;
        case SubStep::Notifications:
            if (hooks_.notices)
                guarded_call(nullptr, [this] { hooks_.notices->load_notification_settings(); });
            // True only after on_disconnect recorded a loss, so the first connect stays silent and
            // one loss brings one notice. The flag is reset even when there is nobody to notify.
            if (was_disconnected_.exchange(false) && hooks_.notices) {
                tasks_.spawn("mqtt-online-notice", [this] {
                    guarded_call(nullptr, [this] {
                        hooks_.notices->notify("system", "QIV", "اتصال سیستم برقرار شد", "success",
                                               "system-online");
                    });
                });
            }
            return;
        case SubStep::AfterConnect:
            schedule("mqtt_hub.after_connect", 2500ms,
                     [this] { tasks_.spawn("publish_after_connect", [this] { publish_after_connect(); }); });
            return;
    }
}

void MqttHub::publish_after_connect() {
    const auto c = client();
    if (!c) return;
    // The exchange returns false on the first run only. That run clears old commands, and later
    // runs count as reconnects and republish sessions and speakers.
    const bool reconnect = vkey_retain_cleaned_.exchange(true);
    if (!reconnect) {
        guarded_call("⚠️ vkey retained-command cleanup error: ", [&] {
            // An empty retained payload removes the broker's stored command on r1 to r32. Left
            // there, an old command would be delivered again to whoever subscribes.
            for (int i = 1; i <= 32; ++i)
                c->publish("/QIV/relayGroup_key/in/r" + std::to_string(i), "", 0, true);
            log("🧹 cleared stale retained commands on /QIV/relayGroup_key/in/r1..r32");
        });
        if (hooks_.key_bridge) {
            guarded_call("⚠️ gilsa retained-command cleanup error: ", [&] {
                // Does the same for each relay serial the bridge reports; a serial "A7" clears
                // "/QIV/relayA7/in/string".
                const auto serials = hooks_.key_bridge->relay_serials();
                for (const auto& s : serials) c->publish("/QIV/relay" + s + "/in/string", "", 0, true);
                if (!serials.empty()) {
                    log("🧹 cleared stale retained /in/string for " + std::to_string(serials.size()) +
                        " Gilsa serial(s)");
                }
            });
        }
    }
    // Each publication is guarded by itself, so a failing one does not hold back those after it.
    if (hooks_.scenario) {
        guarded_call("⚠️ Error seeding home_modes v2 after connect: ",
                     [this] { hooks_.scenario->publish_home_modes(); });
        guarded_call("⚠️ Error scheduling smartpanel background publish after connect: ",
                     [this] { hooks_.scenario->schedule_background_publish(); });
    }
    if (hooks_.music) {
        guarded_call("⚠️ Error publishing playlists after connect: ", [&] {
            hooks_.music->publish_playlists();
            log("✅ Published playlists after MQTT connection");
        });
    }
    // A broker that restarted lost the retained state this console owns: it goes out again.
    if (reconnect && hooks_.music) {
        guarded_call("⚠️ Error republishing sessions after reconnect: ",
                     [this] { hooks_.music->republish_sessions(); });
        guarded_call("⚠️ Error republishing speakers after reconnect: ",
                     [this] { hooks_.music->republish_speakers(); });
    }
}

void MqttHub::on_disconnect(common::MqttClient& c, int rc, const std::string&) {
    if (stopping_) return;
    // Tested before the client comparison, because client_ is already null while a rebuild closes
    // the old client. The loss is recorded, but no reconnect is requested, since one is under way.
    if (full_reconnect_in_progress_) {
        mqtt_connected_ = false;
        write_mqtt_status_file(false);
        return;
    }
    // The loss of a replaced client says nothing about the current connection.
    if (client().get() != &c) return;
    log("🔌 MQTT لوکال قطع شد — rc=" + std::to_string(rc) + " (" + mqtt_disconnect_reason(rc) +
        "), زمان: " + common::format_local(clock_->system_now(), "%H:%M:%S"));
    mqtt_connected_ = false;
    was_disconnected_ = true;
    write_mqtt_status_file(false);
    log("📡 MQTT status saved: connected=False");
    // Waits 3 s and then leaves the work to the queue. If a rebuild has started in the meantime,
    // the request is dropped.
    schedule("mqtt_hub.reconnect_after_disconnect", 3s, [this] {
        if (full_reconnect_in_progress_ || reconnect_lock_held()) return;
        const std::string srv = server();
        auto* q = queue_.load();
        if (common::trim(srv).empty() || !q) return;
        guarded_call("⚠️ MQTT reconnect request error: ", [&] {
            q->request_mqtt_reconnect(srv);
            log("🔄 MQTT: reconnect requested after disconnect");
        });
    });
}

// ---- full rebuild ----------------------------------------------------------------------------

void MqttHub::do_mqtt_reconnect(const std::string& server_arg) {
    // A flag, not a lock: the rebuild calls into the broker clients.
    if (reconnecting_.exchange(true)) {
        log("⚠️ MQTT reconnect already in progress, skipping duplicate request");
        return;
    }
    // Clears the flag on every way out, including the early return for a blank address and an
    // exception; otherwise later rebuilds would all be skipped as duplicates.
    struct Done {
        std::atomic<bool>& flag;
        ~Done() { flag = false; }
    } done{reconnecting_};
    const std::string srv = common::trim(server_arg);
    if (srv.empty()) {
        log("❌ Invalid MQTT server address: " + server_arg);
        return;
    }
    log("🔄 Reconnecting MQTT to " + srv + " (full reset)");
    // Keeps on_disconnect from requesting another reconnect while the old client is being closed,
    // and holds off the health pass.
    full_reconnect_in_progress_ = true;
    try {
        // Taken out of client_ before it is closed, so its late callbacks no longer count as those
        // of the current client.
        if (auto old = client_.exchange(nullptr)) {
            old->disconnect(2s);
            clock_->sleep_for(1s);
            retire(std::move(old));
        }
        {
            // build_client reads the address from config_, so the new one has to be stored first.
            std::lock_guard lk(config_mu_);
            config_.server = srv;
        }
        auto c = build_client();
        ready_client_ = nullptr;
        client_.store(c);  // before connecting, so the connect callback sees it
        if (!stopping_ && connect_with_attempts(c, 5s, 2s, kRebuildConnectBound)) {
            if (hooks_.cloud) guarded_call(nullptr, [&] { hooks_.cloud->record_local_client(c); });
            start_cloud_bridge_later("Cloud bridge start after reconnect: ");
            log("✅ MQTT reconnected and loop started for " + srv);
            if (hooks_.music) log("✅ MusicBackend mqtt_client updated to new client");
            if (hooks_.scenario) log("✅ ScenarioEngine mqtt_client updated to new client");
        } else {
            // With no current client the next health pass sees a lost connection and tries again,
            // at least 30 s after the start of its last attempt.
            client_.store(nullptr);
            retire(std::move(c));
            log("⚠️ MQTT connect failed, will retry on next check");
        }
    } catch (const std::exception& e) {
        // Catching here lets control reach the reset of full_reconnect_in_progress_ below.
        log(std::string("❌ MQTT reconnect error: ") + e.what());
    }
    full_reconnect_in_progress_ = false;
}

// ---- health pass -----------------------------------------------------------------------------

std::chrono::milliseconds MqttHub::mqtt_check_pass() {
    // Stays false if the pass throws before the connection was read, and the pause then falls back
    // to 10 s.
    bool known = false;
    bool connected = false;
    try {
        std::filesystem::path dir;
        {
            std::lock_guard lk(config_mu_);
            dir = config_.support_dir;
        }
        const auto flag = dir / "cloud_reload_request.flag";
        // A request file at most 60 s old is honoured: at 45 s it triggers a reload, at 61 s it is
        // ignored and left in place.
        if (!dir.empty() && std::filesystem::exists(flag) &&
            clock_->wall_seconds() - common::mtime_seconds(flag) <= kCloudFlagMaxAge) {
            guarded_call(nullptr, [&] {
                // The file is removed only after the reload returned, so a reload that throws is
                // tried again on the next pass while the file is still young enough.
                if (hooks_.cloud) hooks_.cloud->reload_cloud_settings();
                std::filesystem::remove(flag);
            });
        }
        if (hooks_.health) hooks_.health->settings_change_pass();

        connected = is_main_mqtt_connected();
        known = true;
        // Only a change is logged, while the status file below is rewritten on each pass to keep
        // its timestamp current.
        if (last_status_file_connected_ != connected) {
            log(std::string("📡 MQTT heartbeat: connected=") + py_bool(connected));
            last_status_file_connected_ = connected;
        }
        write_mqtt_status_file(connected);

        const double now = clock_->monotonic_seconds();
        if (connected) {
            if (++republish_counter_ >= kRepublishEvery) {
                republish_counter_ = 0;
                guarded_call("⚠️ Error during periodic republish: ", [&] {
                    if (hooks_.music) {
                        hooks_.music->republish_speakers();
                        hooks_.music->publish_playlists();
                    }
                });
            }
        } else if (!stopping_) {
            const std::string srv = server();
            // A rebuild needs an address, a queue and no other rebuild running. The first one is
            // free to start at once, as no time is stored yet.
            if (!common::trim(srv).empty() && !full_reconnect_in_progress_ && !reconnect_lock_held() &&
                queue_.load() &&
                (!last_full_reconnect_time_ || now - *last_full_reconnect_time_ >= kRebuildEvery)) {
                // Stamped before the attempt, so the spacing counts from its start: one begun at
                // 100 s allows the next from 130 s, however long it took.
                last_full_reconnect_time_ = now;
                log("⚠️ MQTT disconnected in heartbeat, attempting full reconnect...");
                // Runs on the health thread itself, so the pass does not return before the rebuild
                // has ended.
                guarded_call("⚠️ MQTT reconnection attempt failed: ", [&] { do_mqtt_reconnect(srv); });
            }
        }

        if (connected && hooks_.cloud) {
            const CloudHealth h = hooks_.cloud->cloud_health();
            const bool cloud_connected = h.has_client && h.connected;
            // A cloud client lost less than 180 s ago is left alone for now: 60 s after the loss
            // nothing happens, at 200 s a restart is allowed if the last one is also 180 s old.
            const bool recently_lost = h.has_client && h.seconds_since_disconnect &&
                                       *h.seconds_since_disconnect < kCloudRestartEvery;
            if (h.allowed && !cloud_connected && !recently_lost &&
                (!last_cloud_reconnect_time_ || now - *last_cloud_reconnect_time_ >= kCloudRestartEvery)) {
                last_cloud_reconnect_time_ = now;
                // Restarting on a separate thread keeps the heartbeat going while the bridge comes
                // up.
                const bool started = tasks_.spawn("cloud-reconnect", [this] {
                    guarded_call("Cloud reconnect in loop: ",
                                 [this] { hooks_.cloud->restart_cloud_bridge(); });
                });
                if (!started) log("Cloud reconnect thread start: no thread");
            }
        }
    } catch (const std::exception& e) {
        log(std::string("⚠️ MQTT check error: ") + e.what());
    }
    // Checks every 5 s while connected and every 10 s when disconnected or when the state could
    // not be read.
    return known && connected ? 5000ms : 10000ms;
}

void MqttHub::start_health_thread() {
    // A second call while the thread exists does nothing.
    if (health_thread_.joinable()) return;
    health_thread_ = std::jthread([this](std::stop_token st) {
        pthread_setname_np(pthread_self(), "mqtt_check");
        while (!st.stop_requested()) {
            const auto pause = mqtt_check_pass();
            // The stop token goes into the sleep, so that stop need not wait out a pause of up to
            // 10 s.
            clock_->sleep_for(pause, st);
        }
    });
}

void MqttHub::stop() {
    {
        std::unique_lock lk(sched_mu_);
        // Set under sched_mu_, the lock schedule checks it under, so no key can be added after the
        // loop below. Do not call this from a scheduled task or the health thread: it would wait
        // for itself.
        if (stopping_.exchange(true)) return;
        for (const auto& key : sched_keys_) scheduler_->cancel(key);
        sched_keys_.clear();
        // A task that began before stopping_ ends before the parts it reaches go.
        sched_cv_.wait(lk, [this] { return sched_running_ == 0; });
    }
    // The health thread goes first because its passes start tasks and rebuilds. The task threads
    // and job queues follow, and the client they may be using is closed after them.
    if (health_thread_.joinable()) {
        health_thread_.request_stop();
        health_thread_.join();
    }
    tasks_.stop();
    jobs_.stop();
    if (auto c = client_.exchange(nullptr)) c->disconnect(2s);
    std::lock_guard lk(retired_mu_);
    // The last retired client is released here, as no further call to retire will push it out.
    retired_.clear();
}

}  // namespace qiv::runtime
