/*
 * Publishes speaker commands over MQTT and repeats play commands from a watchdog. A connect call
 * builds the command, tries the main client and then a one-shot client, and finally arms or
 * disarms the watchdog entry of its port. The watchdog works from a copy of the entries and locks
 * only for short reads and edits, so no publish holds up a caller waiting for the lock.
 */
#include "audio/call_topic_publisher.hpp"

#include <cmath>
#include <set>

#include "audio/call_topic.hpp"
#include "audio/speaker_channel.hpp"
#include "common/clock.hpp"
#include "common/env.hpp"
#include "common/log.hpp"
#include "common/mqtt.hpp"
#include "common/mqtt_oneshot.hpp"
#include "common/text.hpp"
#include "common/thread_name.hpp"
#include "runtime/local_broker.hpp"

namespace qiv::audio {

double call_topic_watchdog_interval_sec() {
    const auto v = parse_python_float(common::env_str("QIV_CALL_TOPIC_WATCHDOG_SEC", "7"));
    // A parsed infinity or NaN also gives 7, since neither is a usable wait. Of the finite values,
    // 0.5 is raised to 2 and 10 stays 10.
    if (!v || !std::isfinite(*v)) return 7.0;
    return std::max(*v, 2.0);
}

CallTopicPublisher::CallTopicPublisher(CallTopicPublisherDeps deps) : deps_(std::move(deps)) {
    // The retry pauses, timestamps and watchdog use the clock without a null check, so it must be
    // set here.
    if (!deps_.clock) deps_.clock = common::system_clock();
}

// The thread reaches the dependencies, the lock and the map through this object, so it has to end
// before they are destroyed. Without an earlier play there is no thread to join.
CallTopicPublisher::~CallTopicPublisher() {
    watchdog_thread_.request_stop();
    if (watchdog_thread_.joinable()) watchdog_thread_.join();
}

bool CallTopicPublisher::main_connected(const std::shared_ptr<common::MqttClient>& client) const {
    if (!client) return false;
    return deps_.hub_connected ? deps_.hub_connected() : client->is_connected();
}

// Returns true once either route is confirmed, and blocks the caller through all waits and pauses.
// Delivery is at QoS 1 and an unconfirmed try may still have reached the broker, so receivers can
// see the same command more than once.
bool CallTopicPublisher::_publish_call_topic_robust(const std::string& message, bool retain, int attempts,
                                                    double wait_sec) {
    const auto wait = common::seconds_ms(wait_sec);
    std::string last_error;
    // Zero or negative attempts still make one try.
    const int n_attempts = std::max(attempts, 1);
    for (int n = 1; n <= n_attempts; ++n) {
        // The client is fetched anew for each try, so one replaced during a reconnect is picked
        // up.
        auto client = deps_.client ? deps_.client() : nullptr;
        if (!main_connected(client)) {
            last_error = "client not connected";
        } else if (common::publish_confirmed(*client, CALL_TOPIC, message, 1, retain, wait, &last_error)) {
            common::log("📡 call_topic published (try " + std::to_string(n) + ", retain=" +
                        (retain ? "True" : "False") + "): " + common::utf8_cut(message, 80) + "...");
            return true;
        }
        common::log("⚠️ call_topic publish try " + std::to_string(n) + " failed: " + last_error);
        // The pause grows with the try number and is left out after the last: three attempts wait
        // 0.15 s and then 0.30 s.
        if (n < n_attempts) deps_.clock->sleep_for(common::seconds_ms(0.15 * n));
    }
    std::string error;
    const common::BrokerAddress cfg =
        deps_.fallback_broker ? deps_.fallback_broker() : common::BrokerAddress{};
    // Success only when the broker acknowledged the message.
    if (common::one_shot_publish(runtime::one_shot_options(cfg), CALL_TOPIC, message, 1, retain, wait,
                                 &error))
        return true;
    common::log("❌ call_topic fallback publish failed: " + error + " (last main err: " + last_error + ")");
    return false;
}

// An empty retained payload makes the broker drop its stored message, so late subscribers get no
// old command. This is best effort: there is no retry or fallback, and only a failure already
// known on return is logged.
void CallTopicPublisher::_publish_call_topic_clear_retained() {
    auto client = deps_.client ? deps_.client() : nullptr;
    if (!main_connected(client)) return;
    auto res = client->publish(CALL_TOPIC, "", 1, true);
    if (res.done() && !res.ok()) common::log("⚠️ call_topic clear failed: " + res.error());
}

void CallTopicPublisher::publish_connect(const std::string& url, const std::string& verb,
                                         const std::string& port, const std::string& targets) {
    const std::string name = deps_.console_name ? deps_.console_name() : "Console";
    const std::string message = call_topic_command(url, verb, targets, name);
    if (common::to_lower(verb) == "stop") {
        // The stop goes out unretained before the clear, so current subscribers receive it while
        // nothing is left for later ones.
        _publish_call_topic_robust(message, false);
        _publish_call_topic_clear_retained();
    } else {
        _publish_call_topic_robust(message, true);
    }
    // The entry is updated whatever the publish result, so a play that failed to go out can still
    // be repeated by the watchdog.
    _update_call_topic_watchdog(message, port, verb);
}

void CallTopicPublisher::speaker_connect(int, const std::string& url, const std::string& verb,
                                         const std::string& speaker, const std::string&, bool) {
    publish_connect(url, verb, speaker, call_topic_targets({speaker}));
}

void CallTopicPublisher::G_speaker_connect(int, const std::string& url, const std::string& verb,
                                           const std::string& group, const std::string&, bool) {
    auto members = _get_group_members(deps_.group_file, group);
    if (members.empty()) {
        common::log("⚠️ Could not find group members for " + group + ", using group number only");
        members = {group};
    }
    // The group number, not its members, is the watchdog key, so one entry repeats the command for
    // the whole group.
    publish_connect(url, verb, group, call_topic_targets(members));
}

// Keeps one entry per trimmed port: a new play replaces the message, a stop removes it, and other
// verbs change nothing.
void CallTopicPublisher::_update_call_topic_watchdog(const std::string& message, const std::string& port,
                                                     const std::string& verb) {
    const std::string key = common::trim(port);
    const std::string v = common::to_lower(verb);
    std::lock_guard lk(_call_topic_watchdog_lock);
    if (v == "stop") {
        _call_topic_watchdog_state.erase(key);
    } else if (v == "play") {
        _call_topic_watchdog_state[key] = {message, deps_.clock->wall_seconds()};
        // The thread starts with the first play. Testing this under the lock keeps two
        // simultaneous plays from starting two threads.
        if (deps_.run_watchdog_thread && !watchdog_thread_.joinable()) {
            watchdog_thread_ = std::jthread([this](std::stop_token st) {
                common::name_this_thread("call-topic-wd");
                // The wait comes before the pass, so a fresh play is not repeated at once. It
                // takes the stop token so that shutdown need not sit out the interval.
                while (deps_.clock->sleep_for(common::seconds_ms(call_topic_watchdog_interval_sec()), st)) {
                    try {
                        watchdog_pass();
                    } catch (const std::exception& e) {
                        common::log(std::string("⚠️ call_topic watchdog: ") + e.what());
                    }
                }
            });
        }
    }
}

std::map<std::string, CallTopicPublisher::WatchdogEntry> CallTopicPublisher::watchdog_state() const {
    std::lock_guard lk(_call_topic_watchdog_lock);
    return _call_topic_watchdog_state;
}

void CallTopicPublisher::watchdog_pass() {
    // Iterating over a copy lets entries be erased from the shared map inside the loop and keeps
    // the lock free during slow publishes.
    const auto state = watchdog_state();
    if (state.empty()) return;
    const CaptureState cap = deps_.capture_state ? deps_.capture_state() : CaptureState{};
    const std::string cap_port = cut_port(cap.current_port);
    const auto sessions = deps_.list_sessions ? deps_.list_sessions() : std::vector<SessionView>{};
    std::set<std::string> tracked, live;
    for (const auto& s : sessions) {
        const std::string p = cut_port(s.rtp_port);
        tracked.insert(p);
        // Every session's port counts as tracked, but only a playing music or Bluetooth session
        // with a running process, or one sharing the port of the running capture, counts as live.
        if ((s.is_online_music || s.is_bluetooth) && s.is_playing != false) {
            const std::string rp = cut_port(record_port(s));
            if (s.process_running || (rp == cap_port && cap.capture_running)) live.insert(rp);
        }
    }
    for (const auto& [port, entry] : state) {
        auto drop = [&, p = port] {
            std::lock_guard lk(_call_topic_watchdog_lock);
            _call_topic_watchdog_state.erase(p);
        };
        if (entry.message.empty()) {
            drop();
            continue;
        }
        // A port stays armed while it is the capture's own port, both running and streaming, or
        // while some session lists it.
        const bool owned = (port == cap_port && cap.capture_running && cap.streaming) || tracked.count(port);
        if (!owned) {
            drop();
            common::log("🛡️ call_topic watchdog: disarmed port " + port + " (not owned anymore)");
            continue;
        }
        // Live ports keep their entry but are not republished in this pass.
        if (live.count(port)) continue;
        // Ports are handled one after another, so the lower limits of two tries and 1 s shorten
        // the delay a failing port causes for the next.
        if (_publish_call_topic_robust(entry.message, true, 2, 1.0)) {
            std::lock_guard lk(_call_topic_watchdog_lock);
            // A stop may have removed the entry during the publish. Looking it up again, rather
            // than indexing, avoids re-creating a disarmed port.
            if (auto it = _call_topic_watchdog_state.find(port); it != _call_topic_watchdog_state.end())
                it->second.last_pub_ts = deps_.clock->wall_seconds();
        }
    }
}

}  // namespace qiv::audio
