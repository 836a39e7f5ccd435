/*
 * Runs the engine's lifetime: it hooks the handlers to the MQTT client, sends relay commands,
 * ticks the rules on one thread and supervises that thread from another. Incoming messages pass a
 * gate before they reach a handler, so none runs once destruction has closed it. The loop
 * evaluates rules and thermostats on the server console only, while the watchdog reads the health
 * status, reconnects, restarts the loop and finally resets. state_mu_ guards the device and rule
 * state, client_mu_ the client pointer, and loop_mu_ and watchdog_mu_ their threads. The watchdog
 * has to end before the loop, because it can start the loop again.
 */
#include "automation/scenario_engine.hpp"

#include <cmath>
#include <ctime>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <stdexcept>

#include "automation/device_logger.hpp"
#include "common/env.hpp"
#include "common/fs.hpp"
#include "common/store_file.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/thread_name.hpp"
#include "automation/scenario_engine_internal.hpp"

namespace qiv::automation {

namespace fs = std::filesystem;
using common::MqttClient;
using common::MqttMessage;
using nlohmann::ordered_json;

// Shared by the engine and its registered callbacks, so a callback that outlives the engine can
// still lock mu and read alive. Callbacks hold mu shared for their whole run; the destructor takes
// it exclusively to close the gate.
struct ScenarioEngine::Gate {
    std::shared_mutex mu;
    bool alive = true;
};

ScenarioEngine::ScenarioEngine(std::shared_ptr<MqttClient> client, ScenarioHooks hooks,
                               ScenarioEngineOptions opts)
    : gate_(std::make_shared<Gate>()),
      hooks_(std::move(hooks)),
      opts_(std::move(opts)),
      clock_(opts_.clock ? opts_.clock : common::system_clock()),
      air_republish_min_sec_(air_republish_min_sec()),
      client_(std::move(client)),
      time_rules_(empty_list()),
      time_based_rules_(empty_list()),
      sensor_rules_(empty_list()),
      relay_relay_rules_(empty_list()) {
    // Without this start value tick_age() would measure from an arbitrary point and could report a
    // stall before the first tick.
    last_tick_mono_ = clock_->monotonic_seconds();
    if (opts_.device_logger) {
        // A logger that cannot be created leaves device_logger_ null; its users test for that, and
        // the engine runs without a device log.
        try {
            device_logger_ = std::make_shared<DeviceLogger>(opts_.device_log_dir, 1.0, clock_);
            // Relay changes arrive on the broker client's network thread, at any rate a board sends.
            device_logger_->write_in_background();
            common::log("[ScenarioEngine] ✅ DeviceLogger initialized (" + device_logger_->log_dir() + ")");
        } catch (const std::exception& e) {
            common::log(std::string("[ScenarioEngine] ⚠️  Failed to initialize DeviceLogger: ") +
                        e.what());
        }
    }
    // Comes last because a callback can fire as soon as it is registered and needs the members and
    // the logger in place.
    if (auto c = this->client()) register_topics(*c, false);
}

// The order matters: first the threads end, then the gate closes, then the callbacks are removed.
// A callback already being dispatched at that point finds alive false and returns without touching
// the engine. Destroying the engine from inside one of its own callbacks would wait on the shared
// lock that callback holds.
ScenarioEngine::~ScenarioEngine() {
    stop();
    {
        std::unique_lock lk(gate_->mu);  // waits for callbacks in flight
        gate_->alive = false;
    }
    if (auto c = client()) {
        c->remove_filter_callback(kRulesTopic);
        c->remove_filter_callback(kRelayStringFilter);
        c->remove_filter_callback(kBusFilter);
        c->remove_filter_callback(kEnergyFilter);
        for (const auto& t : hooks_.extra_topics) c->remove_filter_callback(t.filter);
    }
}

// ---------------------------------------------------------------- client and topics

void ScenarioEngine::set_client(std::shared_ptr<MqttClient> client) {
    // Only swaps the pointer. The handlers reach the new client when _resubscribe_topics runs.
    std::lock_guard lk(client_mu_);
    client_ = std::move(client);
}

// Hands out a copy of the shared pointer, so the client stays alive for the caller even if
// set_client replaces it meanwhile.
std::shared_ptr<MqttClient> ScenarioEngine::client() const {
    std::lock_guard lk(client_mu_);
    return client_;
}

// Wraps a member handler for the client. The raw this is used only after alive was read under the
// shared lock, and that lock is held until the handler returns, so the engine cannot be destroyed
// underneath it. Exceptions end here and do not travel into the client's thread.
MqttClient::MessageCallback ScenarioEngine::guarded(void (ScenarioEngine::*fn)(const MqttMessage&)) {
    return [gate = gate_, this, fn](MqttClient&, const MqttMessage& m) {
        std::shared_lock lk(gate->mu);
        if (!gate->alive) return;
        try {
            (this->*fn)(m);
        } catch (const std::exception& e) {
            common::log(std::string("[ScenarioEngine] ❌ Handler error (") + m.topic + "): " + e.what());
        } catch (...) {
        }
    };
}

// Each callback is added before its subscription, because retained messages may arrive straight
// after subscribing and would otherwise find no handler. It runs at construction and again after a
// reconnect.
void ScenarioEngine::register_topics(MqttClient& c, bool) {
    try {
        c.add_filter_callback(kRulesTopic, guarded(&ScenarioEngine::_on_rules_message));
        auto rules_sub = c.subscribe(kRulesTopic, 1);
        {
            std::lock_guard lk(client_mu_);
            rules_subscription_ = rules_sub;
        }
        for (const auto& t : hooks_.extra_topics) {
            // The lambda holds its own copies of gate and callback, so it does not depend on this
            // engine or on hooks_ staying alive.
            auto gate = gate_;
            auto cb = t.callback;
            c.add_filter_callback(t.filter, [gate, cb](MqttClient& cl, const MqttMessage& m) {
                std::shared_lock lk(gate->mu);
                if (gate->alive && cb) cb(cl, m);
            });
            // Without listed subscriptions the callback's own filter is subscribed. Otherwise the
            // filter only routes, and the listed topics decide what the broker sends.
            if (t.subscriptions.empty())
                c.subscribe(t.filter, t.qos);
            else
                for (const auto& [filter, qos] : t.subscriptions) c.subscribe(filter, qos);
        }
        c.add_filter_callback(kEnergyFilter, guarded(&ScenarioEngine::_on_energymon_message));
        c.subscribe("energymon/+/state", 0);
        c.subscribe("energymon/+/status", 1);
        // The relay filter comes first so a status reaches the relay handler before the bus handler.
        c.add_filter_callback(kRelayStringFilter, guarded(&ScenarioEngine::_on_relay_string_message));
        c.add_filter_callback(kBusFilter, guarded(&ScenarioEngine::_on_air_message));
        c.subscribe(kBusFilter, 1);
        c.subscribe(kRelayStringFilter, 1);
    } catch (const std::exception& e) {
        common::log(std::string("[ScenarioEngine] ❌ Subscribe error: ") + e.what());
    }
}

bool ScenarioEngine::_resubscribe_topics() {
    auto c = client();
    if (!c || !c->is_connected()) {
        common::log("[ScenarioEngine] ⚠️  Cannot re-subscribe: MQTT not connected");
        return false;
    }
    register_topics(*c, true);
    common::log("[ScenarioEngine] 🔄 Re-subscribed smartpanel/rouls, energymon/#, /QIV/#, /QIV/+/out/string");
    return true;
}

// Returns at once when connected; otherwise it may block the caller for about 1.5 seconds: up to
// 500 ms after the direct reconnect and up to 1000 ms after the request to the broker hook.
// Whichever succeeds also registers the topics again.
bool ScenarioEngine::_ensure_mqtt_connected() {
    auto c = client();
    if (!c) {
        common::log_throttled("scenario-no-client", "[ScenarioEngine] ⚠️  No MQTT client");
        return false;
    }
    if (c->is_connected()) return true;
    const double now = clock_->monotonic_seconds();
    // The loop, the watchdog and publishing threads can arrive here together. Only the one that
    // replaces the timestamp makes the attempt; the others get false, as does a call within
    // kReconnectRetrySec of the last try.
    double last = last_reconnect_try_.load();
    if (now - last < kReconnectRetrySec || !last_reconnect_try_.compare_exchange_strong(last, now))
        return false;

    // Polls every 50 ms, so 500 ms means up to ten waits and one last look. The client is fetched
    // anew each time because a reconnect may replace it through set_client.
    const auto wait_connected = [&](std::chrono::milliseconds total) {
        for (auto waited = std::chrono::milliseconds(0); waited < total;
             waited += std::chrono::milliseconds(50)) {
            auto cur = client();
            if (cur && cur->is_connected()) return true;
            clock_->sleep_for(std::chrono::milliseconds(50));
        }
        auto cur = client();
        return cur && cur->is_connected();
    };
    common::log("[ScenarioEngine] ⚠️  MQTT disconnected, attempting reconnection...");
    auto r = c->reconnect();
    if (r.done() && !r.ok()) common::log("[ScenarioEngine] ⚠️  Direct reconnect failed: " + r.error());
    if (wait_connected(std::chrono::milliseconds(500))) {
        common::log("[ScenarioEngine] ✅ MQTT reconnected successfully (direct)");
        _resubscribe_topics();
        return true;
    }
    if (hooks_.broker) {
        common::log("[ScenarioEngine] 🔄 Requesting full MQTT reconnect via bg_task_manager");
        hooks_.broker->request_mqtt_reconnect();
        if (wait_connected(std::chrono::milliseconds(1000))) {
            common::log("[ScenarioEngine] ✅ MQTT reconnected successfully (via bg_task_manager)");
            _resubscribe_topics();
            return true;
        }
    }
    common::log("[ScenarioEngine] ❌ MQTT reconnection failed after all attempts");
    return false;
}

// With no role hook the engine counts as the server console.
bool ScenarioEngine::server_console() const {
    return !hooks_.role || hooks_.role->is_server_mode();
}

// A missing cloud hook or a failing check gives false, so mirroring stays the default.
bool ScenarioEngine::check_skip(const std::string& topic) const {
    if (!hooks_.cloud) return false;
    try {
        return hooks_.cloud->check_skip_mirror(topic);
    } catch (...) {
        return false;
    }
}

// Best effort: a failing cloud hook must not interrupt the local handling that called it.
void ScenarioEngine::mirror(const std::string& topic, const std::string& payload, int qos,
                            bool retain) const {
    if (!hooks_.cloud) return;
    try {
        hooks_.cloud->cloud_mirror_publish(topic, payload, qos, retain);
    } catch (...) {
    }
}

bool ScenarioEngine::publish_on(const std::string& topic, const std::string& payload, int qos, bool retain) {
    auto c = client();
    if (!c) return false;
    // Accepted unless the client refused it at once; never waits on the acknowledgement.
    auto r = c->publish(topic, payload, qos, retain);
    return !(r.done() && !r.ok());
}

// ---------------------------------------------------------------- relay commands

std::string ScenarioEngine::_build_relay_string_command(const std::string& serial,
                                                        const std::map<int, std::string>& changes) const {
    // The length comes from the last status, then from the announced count. With a length of 4,
    // switching relay 2 ON yields "X1XX", which leaves the other three alone.
    int length = 0;
    std::map<std::string, std::string> states;
    {
        std::lock_guard lk(state_mu_);
        if (auto it = latest_relay_string_states_.find(serial); it != latest_relay_string_states_.end())
            length = it->second.count;
        if (length <= 0)
            if (auto it = relay_channel_counts_.find(serial); it != relay_channel_counts_.end())
                length = it->second;
        // The states a TOGGLE needs are copied under the lock, so the command is built without
        // holding it. A relay with no known state counts as not ON and is therefore toggled to ON.
        for (const auto& [number, state] : changes)
            if (state == "TOGGLE")
                if (auto it = latest_relay_states_.find(relay_ref(serial, number));
                    it != latest_relay_states_.end())
                    states[it->first] = it->second;
    }
    return build_relay_string_command(length, changes, [&](int number) {
        auto it = states.find(relay_ref(serial, number));
        return it != states.end() && it->second == "ON";
    });
}

// Sends changes to several relays of one board as a single command. Unlike _publish it neither
// tries to reconnect nor stamps relay_publish_guard_, so a caller that wants the echo recognised
// has to use set_relay_publish_guard.
bool ScenarioEngine::_publish_relay_string_changes(const std::string& serial_in,
                                                   const std::map<int, std::string>& changes, int qos) {
    const std::string serial = common::trim(serial_in);
    if (serial.empty() || changes.empty() || !client()) return false;
    try {
        const std::string cmd = _build_relay_string_command(serial, changes);
        return publish_on("/QIV/relay" + serial + "/in/string", cmd, qos, false);
    } catch (const std::exception& e) {
        common::log("[ScenarioEngine] publish relay changes error (" + serial + "): " + e.what());
        return false;
    }
}

// Sends one relay's new state, reconnecting first if needed, so it can block. True means that the
// client did not refuse the command, not that the board has switched.
bool ScenarioEngine::_publish(const std::string& serial, int number, const std::string& state) {
    try {
        if (!_ensure_mqtt_connected()) {
            common::log("[ScenarioEngine] ⚠️  Cannot publish: MQTT not connected (serial=" + serial +
                        ", number=" + std::to_string(number) + ", state=" + state + ")");
            return false;
        }
        // Group_key names virtual keys and not a board, so no command string is built. Without the
        // hook the state goes out on the topic that _on_air_message handles.
        if (serial == "Group_key") {
            common::log("[ScenarioEngine] 🎯 Publishing to virtual key Group_key/r" + std::to_string(number) +
                        " = " + state);
            if (hooks_.virtual_keys) {
                hooks_.virtual_keys->handle_virtual_key_control(number, state);
                common::log("[ScenarioEngine] ✅ Virtual key control sent via handle_virtual_key_control");
                return true;
            }
            return publish_on("/QIV/relayGroup_key/in/r" + std::to_string(number), state, 0, false);
        }
        const std::string ref = relay_ref(serial, number);
        std::optional<std::string> stored;
        {
            // The guard is stamped before the publish because the board's answer may arrive on the
            // network thread before the call returns, and relay_changed must already find it. The
            // old state is read here for the same reason: afterwards it could already be the new
            // one.
            std::lock_guard lk(state_mu_);
            if (auto it = latest_relay_states_.find(ref); it != latest_relay_states_.end())
                stored = it->second;
            relay_publish_guard_[ref] = clock_->wall_seconds();
        }
        const std::string topic = "/QIV/relay" + serial + "/in/string";
        const std::string cmd = _build_relay_string_command(serial, {{number, state}});
        auto c = client();
        auto r = c ? c->publish(topic, cmd, 0, false) : common::MqttResult();
        const bool ok = c && !(r.done() && !r.ok());
        common::log(std::string("[ScenarioEngine] ") + (ok ? "✅" : "❌") + " Command " + topic + " <- " + cmd +
                    " (rc=" + std::to_string(r.done() ? r.rc() : 0) + ")");
        if (ok && hooks_.notices) {
            const std::string up = common::to_upper(state);
            // Repeating a known ON or OFF sends no notification. A TOGGLE, or a relay whose state
            // is not known yet, counts as a change.
            const bool unchanged = (state == "ON" || state == "OFF") && stored && *stored == state;
            if (!unchanged) {
                try {
                    hooks_.notices->emit_scenario_notification(serial, number, up);
                } catch (...) {
                }
            }
        }
        return ok;
    } catch (const std::exception& e) {
        common::log(std::string("[ScenarioEngine] ❌ Command send error: ") + e.what());
        return false;
    }
}

void ScenarioEngine::_tick() {
    // Set before the role check, so a console that evaluates nothing still shows the watchdog a
    // live loop.
    last_tick_mono_ = clock_->monotonic_seconds();
    if (!server_console()) return;
    // Read once, so the steps given a time all judge the same moment even if an earlier one was
    // slow.
    const TickTime t = tick_time(*clock_);
    const long long n = ++tick_count_;
    // The counter is raised before it is tested, so cleanup first runs on tick 100 and the
    // heartbeat line first appears on tick 60.
    if (n % 100 == 0) cleanup(t.now);
    if (n % 60 == 0) {
        common::log("[ScenarioEngine] 💓 Tick " + std::to_string(n) + " at " + t.hhmm + ": " +
                    std::to_string(time_rules()->size()) + " time, " +
                    std::to_string(time_based_rules()->size()) + " time-based, " +
                    std::to_string(sensor_rules()->size()) + " sensor, " +
                    std::to_string(relay_relay_rules()->size()) + " relay-relay rules; MQTT " +
                    (client() && client()->is_connected() ? "connected" : "disconnected"));
    }
    // Contains a failure within its own step: if the sensor rules throw, the thermostats are still
    // evaluated in the same tick.
    const auto step = [](const char* text, const auto& fn) {
        try {
            fn();
        } catch (const std::exception& e) {
            common::log(std::string("[ScenarioEngine] ❌ ") + text + " evaluation failed: " + e.what());
        }
    };
    step("Time rules", [&] { evaluate_time_rules(t); });
    step("Time-based rules", [&] { evaluate_time_based_rules(t); });
    step("Sensor rules", [&] {
        if (hooks_.rules) hooks_.rules->evaluate_sensor_rules(t);
    });
    step("Relay-relay rules", [&] {
        if (hooks_.rules) hooks_.rules->evaluate_relay_relay_rules(t);
    });
    step("Thermostat schedule", [&] {
        if (hooks_.thermostats) hooks_.thermostats->evaluate_thermostat_schedules(t.now, t.weekday, t.stamp);
    });
    step("Software thermostat", [&] {
        if (hooks_.thermostats) hooks_.thermostats->evaluate_software_thermostats(t.now);
    });
}

// Keeps the state maps from growing without bound. Actions and reinforce entries last a day,
// sensor log times two days, and manual holds until they expire. A time-based timer stays for 300
// s past its end: one of 10 minutes is erased once more than 900 s have passed since its start.
void ScenarioEngine::cleanup(double now) {
    try {
        {
            std::lock_guard lk(state_mu_);
            std::erase_if(last_actions_, [&](const auto& kv) { return now - kv.second.timestamp > 86400; });
            std::erase_if(last_reinforce_, [&](const auto& kv) { return now - kv.second.timestamp > 86400; });
            std::erase_if(manual_on_until_, [&](const auto& kv) { return kv.second <= now; });
            std::erase_if(last_sensor_log_time_, [&](const auto& kv) { return now - kv.second > 172800; });
            std::erase_if(time_based_timers_, [&](const auto& kv) {
                return now - kv.second.start_time > kv.second.duration_minutes * 60.0 + 300;
            });
        }
        if (hooks_.rules) hooks_.rules->cleanup_rule_states(now);
    } catch (const std::exception& e) {
        common::log(std::string("[ScenarioEngine] ❌ Periodic cleanup error: ") + e.what());
    }
}

// ---------------------------------------------------------------- loop and watchdog

void ScenarioEngine::loop(std::stop_token st) {
    common::log("[ScenarioEngine] 🚀 Main loop started");
    while (!st.stop_requested()) {
        const long long pass = ++pass_count_;
        // The connection is checked on every tenth pass only, since a failing check can block. A
        // tenth pass without a connection skips its tick, while the passes between tick even when
        // offline.
        if (pass % 10 == 0 && !_ensure_mqtt_connected()) {
            common::log("[ScenarioEngine] ⚠️  MQTT not connected, skipping tick...");
            clock_->sleep_for(kInterval, st);
            continue;
        }
        try {
            _tick();
        } catch (const std::exception& e) {
            common::log(std::string("[ScenarioEngine] ❌ Tick error: ") + e.what());
        }
        clock_->sleep_for(kInterval, st);
    }
    // restart_loop joins this thread before it sets the flag again, so this write cannot cancel
    // the flag of a newer loop.
    loop_running_ = false;
    common::log("[ScenarioEngine] 🛑 Main loop stopped");
}

// Joins the old thread before starting a new one, so two loops never tick side by side; it
// therefore waits for a tick in progress. loop_mu_ keeps start, watchdog and stop from handling
// loop_ at once.
void ScenarioEngine::restart_loop() {
    std::lock_guard lk(loop_mu_);
    if (loop_.joinable()) {
        loop_.request_stop();
        loop_.join();
    }
    // Once stop() has begun, the old loop is ended but no new one is started.
    if (stopping_) return;
    loop_running_ = true;
    // Gives the new thread a fresh age; otherwise the old stall would still count against it
    // before its first tick.
    last_tick_mono_ = clock_->monotonic_seconds();
    loop_ = std::jthread([this](std::stop_token st) {
        common::name_this_thread("scenario-loop");
        loop(st);
    });
}

// Tells only that the thread has not left loop(). A thread stuck in a tick still counts as alive,
// which is why the health checks look at tick_age() as well.
bool ScenarioEngine::loop_alive() const {
    return loop_running_;
}

double ScenarioEngine::tick_age() const {
    return clock_->monotonic_seconds() - last_tick_mono_.load();
}

void ScenarioEngine::start() {
    try {
        stopping_ = false;
        if (!loop_alive()) restart_loop();
        start_watchdog();
    } catch (const std::exception& e) {
        common::log(std::string("[ScenarioEngine] ❌ Thread start error: ") + e.what());
    }
}

void ScenarioEngine::start_watchdog() {
    std::lock_guard lk(watchdog_mu_);
    // A watchdog that is running and has not been asked to stop is kept, so a repeated start()
    // adds no second one. One that is already stopping is joined first.
    if (watchdog_.joinable() && !watchdog_.get_stop_token().stop_requested()) return;
    if (watchdog_.joinable()) watchdog_.join();
    // QIV_SCENARIO_WATCHDOG_SEC shortens the pass for tests that must see several of them.
    const auto interval = std::chrono::seconds(
        common::env_int("QIV_SCENARIO_WATCHDOG_SEC", kWatchdogInterval.count(), 1, 3600));
    watchdog_ = std::jthread([this, interval](std::stop_token st) {
        common::name_this_thread("scenario-watch");
        while (!st.stop_requested()) {
            // Waits before checking, so the first check comes one interval after the start and a
            // new loop has time to tick.
            if (!clock_->sleep_for(interval, st) || st.stop_requested()) break;
            watchdog_check(st);
        }
    });
    common::log("[ScenarioEngine] ✅ Watchdog started");
}

// stopping_ is set first so that ensure_running and restart_loop start nothing new. The watchdog
// is joined before the loop because a check in progress may still be restarting it. It must not be
// called from either thread, which would then join itself.
void ScenarioEngine::stop() {
    stopping_ = true;
    {
        std::lock_guard lk(watchdog_mu_);
        if (watchdog_.joinable()) {
            watchdog_.request_stop();
            watchdog_.join();  // its waits end on the stop token
        }
    }
    std::lock_guard lk(loop_mu_);
    if (loop_.joinable()) {
        loop_.request_stop();
        loop_.join();
    }
    loop_running_ = false;
}

// Restarts a loop that has ended or has not ticked for more than kStalledTickSec, and returns
// whether a loop is alive afterwards. After stop() it does nothing and returns false.
bool ScenarioEngine::ensure_running() {
    if (stopping_) return false;
    try {
        const double age = tick_age();
        if (!loop_alive() || age > kStalledTickSec) {
            common::log(std::string("[ScenarioEngine] ⚠️ Thread not healthy (alive=") +
                        (loop_alive() ? "true" : "false") + ", last tick " + fmt_seconds(age) + " s ago)");
            restart_loop();
            common::log("[ScenarioEngine] ✅ Watchdog: Thread restarted successfully");
        }
        return loop_alive();
    } catch (const std::exception& e) {
        common::log(std::string("[ScenarioEngine] ❌ ensure_running error: ") + e.what());
        return false;
    }
}

// The last recovery step: it drops rule states, running timers and reinforce entries, then starts
// a new loop. Known relay states, last actions and manual holds are kept. The rules hook is called
// before state_mu_ is taken, so the two are never nested here.
void ScenarioEngine::full_reset() {
    if (hooks_.rules) hooks_.rules->clear_rule_states(RuleStates::WatchdogReset);
    {
        std::lock_guard lk(state_mu_);
        time_based_timers_.clear();
        last_reinforce_.clear();
    }
    restart_loop();
}

void ScenarioEngine::watchdog_check(std::stop_token st) {
    try {
        bool alive = false, mqtt = false;
        // These defaults stand when the health status holds only an error, so a failed query
        // counts as a dead loop with no connection.
        double age = 999;
        const ordered_json h = get_health_status();
        if (!h.contains("error")) {
            alive = h["thread_alive"].get<bool>();
            age = h["time_since_last_tick"].get<double>();
            mqtt = h["mqtt_connected"].get<bool>();
        }
        const bool loop_issue = !alive || age > kStalledTickSec;
        if (!loop_issue && mqtt) {
            watchdog_attempts_ = 0;
            // Logs one healthy pass in eight to keep the log short.
            if (watchdog_healthy_++ % 8 == 0)
                common::log("[ScenarioEngine] 💚 Watchdog: Healthy (last tick " + fmt_seconds(age) +
                            " s ago, MQTT " + (mqtt ? "connected" : "disconnected") + ")");
            return;
        }
        ++watchdog_attempts_;
        common::log("[ScenarioEngine] ⚠️ Watchdog issues (attempt " + std::to_string(watchdog_attempts_) +
                    "/" + std::to_string(kMaxRecoveryAttempts) +
                    "):" + (loop_issue ? " loop not healthy" : "") + (mqtt ? "" : " MQTT not connected"));
        // A successful restart sets the count back, so the full reset is reached through restarts
        // that fail or through a connection that stays down for kMaxRecoveryAttempts checks in a
        // row.
        if (loop_issue && ensure_running()) watchdog_attempts_ = 0;
        if (!mqtt) {
            _ensure_mqtt_connected();
            // _ensure_mqtt_connected registers topics only when its own attempt succeeds. This
            // call also covers a connection that has come back by itself, and it does nothing
            // while the client is offline.
            _resubscribe_topics();
        }
        if (watchdog_attempts_ >= kMaxRecoveryAttempts) {
            common::log(
                "[ScenarioEngine] 🚨🚨🚨 Watchdog: Maximum recovery attempts reached, performing full reset...");
            full_reset();
            watchdog_attempts_ = 0;
            common::log("[ScenarioEngine] ✅ Watchdog: Full reset completed");
        }
    } catch (const std::exception& e) {
        common::log(std::string("[ScenarioEngine] ❌ Watchdog error: ") + e.what());
        // Adds a pause after a failed check; passing the token lets stop() cut it short.
        clock_->sleep_for(std::chrono::seconds(10), st);
    }
}

// Collects a snapshot for the watchdog and other readers. watchdog_check reads thread_alive,
// time_since_last_tick and mqtt_connected by name, so renaming one breaks it. A failure returns an
// object holding just "error".
ordered_json ScenarioEngine::get_health_status() const {
    try {
        ordered_json h = ordered_json::object();
        h["thread_alive"] = loop_alive();
        h["time_since_last_tick"] = tick_age();
        h["rules_count"] = {{"time_rules", time_rules()->size()},
                            {"sensor_rules", sensor_rules()->size()},
                            {"relay_relay_rules", relay_relay_rules()->size()},
                            {"time_based_rules", time_based_rules()->size()}};
        // Asked before state_mu_ is taken, so a lock inside the rules hook is never nested within
        // it here.
        RuleStateSizes other;
        if (hooks_.rules) other = hooks_.rules->rule_state_sizes();
        {
            std::lock_guard lk(state_mu_);
            h["memory_tracking"] = {{"last_actions", last_actions_.size()},
                                    {"last_reinforce", last_reinforce_.size()},
                                    {"sensor_condition_states", other.sensor_condition_states},
                                    {"relay_relay_condition_states", other.relay_relay_condition_states},
                                    {"timers", time_based_timers_.size() + other.relay_relay_timers}};
        }
        // The relay handler takes state_mu_ on the client's network thread: never ask the client
        // anything with it held.
        auto c = client();
        h["mqtt_connected"] = c && c->is_connected();
        return h;
    } catch (const std::exception& e) {
        return ordered_json{{"error", e.what()}};
    }
}

// ---------------------------------------------------------------- state access

std::map<std::string, std::string> ScenarioEngine::latest_relay_states() const {
    // This and the map getters below return copies, so callers can iterate without a lock. Two
    // calls may show different moments.
    std::lock_guard lk(state_mu_);
    return latest_relay_states_;
}
std::map<std::string, ScenarioEngine::RelayStringState> ScenarioEngine::latest_relay_string_states() const {
    std::lock_guard lk(state_mu_);
    return latest_relay_string_states_;
}
std::map<std::string, int> ScenarioEngine::relay_channel_counts() const {
    std::lock_guard lk(state_mu_);
    return relay_channel_counts_;
}
std::map<std::string, AirSensorReading> ScenarioEngine::latest_air() const {
    std::lock_guard lk(state_mu_);
    return latest_air_;
}
void ScenarioEngine::forget_air_reading(const std::string& serial) {
    std::lock_guard lk(state_mu_);
    // The serial is absent only until its next valid reading, which handle_air stores again.
    latest_air_.erase(serial);
}
std::optional<ScenarioEngine::ReinforceEntry> ScenarioEngine::last_reinforce(const std::string& relay) const {
    std::lock_guard lk(state_mu_);
    auto it = last_reinforce_.find(relay);
    if (it == last_reinforce_.end()) return std::nullopt;
    return it->second;
}
void ScenarioEngine::set_last_reinforce(const std::string& relay, ReinforceEntry e) {
    std::lock_guard lk(state_mu_);
    last_reinforce_[relay] = std::move(e);
}
// The time returned may already have passed, because expired holds stay until the next cleanup;
// the caller has to compare it with the current time.
std::optional<double> ScenarioEngine::manual_on_until(const std::string& relay) const {
    std::lock_guard lk(state_mu_);
    auto it = manual_on_until_.find(relay);
    if (it == manual_on_until_.end()) return std::nullopt;
    return it->second;
}
// when must be wall-clock seconds, since relay_changed subtracts it from that clock's time.
void ScenarioEngine::set_relay_publish_guard(const std::string& relay, double when) {
    std::lock_guard lk(state_mu_);
    relay_publish_guard_[relay] = when;
}
// A count of zero or less counts as unknown when a command is built.
void ScenarioEngine::set_relay_channel_count(const std::string& serial, int count) {
    std::lock_guard lk(state_mu_);
    relay_channel_counts_[serial] = count;
}

}  // namespace qiv::automation
