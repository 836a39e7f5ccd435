/*
 * Frees speaker RTP ports for a new sender and keeps competing starts apart. An acquire gathers
 * known sessions from the lease registry, and optionally from a live MQTT poll, asks web senders
 * to release, then hands one request to the shared decision function together with the hooks and
 * the publisher for stop commands. After success it waits out the web grace time and publishes its
 * own lease. Separate methods hold per-port locks and sweep up senders left on the same ports.
 * Commands go through the backend's MQTT client when it is connected and fall back to a one-shot
 * client.
 */
#include "audio/port_arbitration.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <nlohmann/json.hpp>
#include <set>

#include "audio/music_command.hpp"
#include "common/clock.hpp"
#include "common/env.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/mqtt.hpp"
#include "common/mqtt_oneshot.hpp"
#include "common/text.hpp"
#include "runtime/local_broker.hpp"

namespace qiv::audio {

using common::ordered_json;

namespace {

// Least total pause before a successful acquire returns when a web sender of this server held a
// target port.
constexpr double kWebGraceSec = 0.6;
// Lower limit for the pause after stops when a merged session blocks a target port.
constexpr double kCrossConsolePauseSec = 0.6;
// Client id beginnings that mark a lease holder as a web sender. A holder with another prefix is
// still covered by the release request, but acquire adds no grace time for it.
constexpr const char* kWebPrefixes[] = {"airplay_", "cast_", "microphone_", "micpage_",
                                        "sos_",     "web_",  "upload_",     "http_"};

double preempt_wait_sec() {
    return common::env_double("QIV_MUSIC_PREEMPT_WAIT_SEC", 0.25, 0.0, 3.0);
}

bool remote_merge_enabled() {
    return common::env_flag("QIV_RTP_REMOTE_MERGE", false, {"1", "true", "yes"}, {});
}

double merge_timeout_sec() {
    // Python's float syntax also reads inf and nan. Both are replaced by 1.0, because the
    // collecting loop compares elapsed time with this value: inf would remove its time limit and
    // nan would end it at once.
    auto v = parse_python_float(common::env_str("QIV_RTP_MERGE_TIMEOUT", "1.0"));
    return v && std::isfinite(*v) ? *v : 1.0;
}

double settle_sec() {
    return common::env_double("QIV_MUSIC_ACTIVE_CLIENTS_SETTLE_SEC", 0.28, 0.08, 1.5);
}

std::string join_ports(const std::vector<std::string>& ports) {
    return common::join(ports, ", ");
}

void sleep_sec(common::Clock& clock, double sec) {
    // Zero and negative times return at once. The web grace step relies on this when the pause was
    // already longer than the grace time.
    if (sec > 0)
        clock.sleep_for(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(sec)));
}

}  // namespace

PortArbitration::PortArbitration(PortArbitrationDeps deps, LeaseRegistry& leases)
    : deps_(std::move(deps)), leases_(leases) {
    // The methods dereference the clock without a check, so it must be set here. The lease
    // registry is kept by reference and has to outlive this object.
    if (!deps_.clock) deps_.clock = common::system_clock();
}

// An empty function means that no client is connected, and callers test for that. The returned
// lambda shares ownership of the client, so the client object lives as long as the publisher,
// though its connection may drop meanwhile.
RawPublisher PortArbitration::backend_publisher() const {
    auto client = deps_.client ? deps_.client() : nullptr;
    if (!client || !client->is_connected()) return {};
    return [client](const std::string& topic, const std::string& payload, int qos, bool retain) {
        client->publish(topic, payload, qos, retain);
    };
}

AcquireResult PortArbitration::acquire_speaker_rtp(const std::string& client_id, const ordered_json& speakers,
                                                   const ordered_json& rtp_port, const AcquireOptions& opts) {
    auto& clock = *deps_.clock;
    // One snapshot feeds both the merged session list and the search for web holders below, so
    // both see the same leases even if the registry changes meanwhile.
    const LeaseMap registry = leases_.snapshot();
    ordered_json merged = build_merged_from_lease_registry(registry, deps_.server_id, clock.wall_seconds(),
                                                           rtp_lease_stale_sec());

    if (remote_merge_enabled()) {
        // Sessions known from leases are entered first, so a polled row for the same server and
        // client is left out and no session appears twice through the poll.
        std::set<std::pair<std::string, std::string>> seen;
        for (const auto& row : merged)
            seen.insert({port_field_text(row, "server_id"), port_field_text(row, "client_id")});
        for (auto& row : _merge_fetch_active_clients_mqtt(merge_timeout_sec()))
            if (seen.insert({port_field_text(row, "server_id"), port_field_text(row, "client_id")}).second)
                merged.push_back(row);
    }

    AcquireRequest req;
    req.excluded_client_id = client_id;
    req.targets = normalize_rtp_target_ports(speakers, rtp_port);
    req.source_type = opts.source_type.empty() ? "music_file" : opts.source_type;
    // An override in opts wins over the configured policy. Under reject, no web sender is asked to
    // release and no lease is published below.
    req.policy = opts.policy ? normalize_rtp_conflict_policy(*opts.policy) : read_rtp_conflict_policy();
    const std::vector<std::string> ports(req.targets.begin(), req.targets.end());
    const bool reject = *req.policy == "reject";

    bool web_grace = false;
    if (!req.targets.empty() && !reject) {
        // The release request goes out before the shared decision runs, without waiting for a
        // confirmation. With no connected client it is skipped, but web holders are still looked
        // for.
        auto client = deps_.client ? deps_.client() : nullptr;
        if (client && client->is_connected()) {
            ordered_json release = {{"ports", ports},
                                    {"server_id", deps_.server_id},
                                    {"origin", "backend"},
                                    {"client_id", client_id},
                                    {"reason", "preempt_for_" + req.source_type},
                                    {"ts", clock.wall_seconds()}};
            client->publish(RTP_WEB_RELEASE_TOPIC, common::dumps(release), 1, false);
        }
        // Looks for a target port leased to a web sender of this server. Leases that are not
        // objects, leases of other servers and the client's own lease do not call for the grace
        // time.
        for (const auto& port : ports) {
            auto it = registry.find(port);
            if (it == registry.end() || !it->second || !it->second->is_object()) continue;
            if (port_field_text(*it->second, "server_id") != deps_.server_id) continue;
            const std::string holder = port_field_text(*it->second, "client_id");
            if (holder == client_id) continue;
            for (const char* prefix : kWebPrefixes)
                if (holder.rfind(prefix, 0) == 0) web_grace = true;
        }
    }

    const bool remote_conflict = merged_has_blocking_conflict(merged, req.targets, client_id);
    double pause = preempt_wait_sec();
    if (remote_conflict) {
        // With a configured pause of 0.25 s a blocking session raises it to 0.6 s, while a
        // configured 2 s stays 2 s.
        pause = std::max(pause, kCrossConsolePauseSec);
        char buf[32];
        std::snprintf(buf, sizeof buf, "%g", pause);
        // The count serves the log line and is not part of the request.
        int n = 0;
        for (const auto& row : merged)
            if (merged_client_is_blocking_conflict(row) &&
                ports_meet(client_dict_port_set(row), req.targets) &&
                port_field_text(row, "client_id") != client_id)
                ++n;
        common::log("🌐 Cross-console preempt: " + std::to_string(n) + " remote session(s) on port(s) " +
                    join_ports(ports) + " — waiting " + buf + "s after stop");
    }
    // The request points at merged and calls back into this object, so both must stay alive until
    // the shared function returns.
    req.merged = &merged;
    req.command_publisher = [this](const std::string& json) { return _publish_music_command_raw(json); };
    req.pause_after_stops_sec = pause;
    if (opts.stopped_reason) req.stopped_reason = *opts.stopped_reason;
    if (opts.reject_message) req.reject_message = *opts.reject_message;

    // The audio:: prefix is needed: without it the name would find this member function instead of
    // the free one.
    AcquireResult r = audio::acquire_speaker_rtp(&deps_.local, req, clock);

    if (r.remote_stops > 0)
        common::log("🛑 Cross-console preempt: sent " + std::to_string(r.remote_stops) +
                    " stop command(s) to remote console(s) for port(s) " + join_ports(ports));
    if (r.ok && web_grace) {
        // The pause spent after stops counts towards the grace time. After a stop with a 0.25 s
        // pause 0.35 s remain, after one with a 0.6 s pause nothing, and with no stop the full 0.6
        // s.
        const double slept = (r.local_stopped > 0 || r.remote_stops > 0) ? pause : 0.0;
        sleep_sec(clock, kWebGraceSec - slept);
    }
    if (r.ok && !reject && !req.targets.empty()) {
        // The publisher is fetched now, not before the pauses, so it reflects the connection as it
        // is at this point.
        if (auto publish = backend_publisher())
            publish_rtp_lease_observability(req.targets, deps_.server_id, client_id, req.source_type, publish,
                                            clock.wall_seconds());
    }
    return r;
}

void PortArbitration::_clear_rtp_lease_for_stream(const SessionView& entry) {
    const PortSet ports = stream_entry_port_set(entry);
    if (ports.empty()) return;
    // Clearing needs a publisher, so without a connected client this returns with the leases left
    // as they are.
    auto publish = backend_publisher();
    if (!publish) return;
    leases_.clear_ports(ports, publish);
}

// Tries the backend's client first and a one-shot client second, each with a 1.5 s confirmation
// limit, and returns true as soon as one confirms. If the first publish arrived but its
// confirmation came late, the fallback sends the command again, so receivers can see it twice.
// Invalid JSON is refused before either attempt.
bool PortArbitration::_publish_music_command_raw(const std::string& json_text) {
    if (auto parsed = common::lenient_parse(json_text); !parsed.value) {
        common::log("⚠️ _publish_music_command_raw: refusing invalid JSON: " + parsed.error);
        return false;
    }
    const auto wait = std::chrono::milliseconds(1500);
    std::string error;
    if (auto client = deps_.client ? deps_.client() : nullptr; client && client->is_connected()) {
        if (common::publish_confirmed(*client, "music/command", json_text, 1, false, wait, &error))
            return true;
        common::log("⚠️ _publish_music_command_raw: main client not confirmed (" + error +
                    "), using fallback");
    }
    const common::BrokerAddress cfg = deps_.broker_config ? deps_.broker_config() : common::BrokerAddress{};
    if (common::one_shot_publish(runtime::one_shot_options(cfg), "music/command", json_text, 1, false, wait,
                                 &error))
        return true;
    common::log("❌ _publish_music_command_raw: fallback publish failed: " + error);
    return false;
}

// Subscribes, asks, then drains the answers in a polling loop. The callback does no more than
// store payloads and note the time; parsing, filtering and merging happen in the loop.
ordered_json collect_active_clients(const common::BrokerAddress& cfg, common::Clock& clock,
                                    double timeout_sec, std::string_view skip_server_id) {
    ordered_json rows = ordered_json::array();
    try {
        common::MqttClient client(runtime::one_shot_options(cfg));
        std::mutex mu;
        std::deque<std::string> queue;
        double last_answer = 0;
        client.add_filter_callback("music/active_clients_response",
                                   [&](common::MqttClient&, const common::MqttMessage& m) {
                                       // The lock covers the queue and the time stamp, as the loop
                                       // reads both while answers may still arrive. Up to 64
                                       // payloads wait between two passes; further ones are
                                       // dropped but still push the settle time back.
                                       std::lock_guard lk(mu);
                                       if (queue.size() < 64) queue.push_back(m.payload);
                                       last_answer = clock.monotonic_seconds();
                                   });
        if (!client.connect(std::chrono::seconds(5)).ok()) return rows;
        // The subscription comes before the question, or quick answers could be missed.
        client.subscribe("music/active_clients_response", 1).wait(std::chrono::seconds(2));
        // The time limit excludes connecting and subscribing but includes the sleep below: a limit
        // of 1.0 s leaves about 0.65 s for collecting, and one under 0.35 s collects nothing.
        const double start = clock.monotonic_seconds();
        sleep_sec(clock, 0.35);
        const ordered_json ask =
            MusicRequest{.command = "get_active_clients", .timestamp = clock.wall_seconds()};
        client.publish("music/command", common::dumps(ask), 1, false);
        std::set<std::pair<std::string, std::string>> taken;
        const double settle = settle_sec();
        bool answered = false;
        while (clock.monotonic_seconds() - start < timeout_sec) {
            std::deque<std::string> batch;
            double last;
            {
                std::lock_guard lk(mu);
                // Swapping takes the waiting payloads in one short step, so the callback is not
                // held up while they are parsed.
                batch.swap(queue);
                last = last_answer;
            }
            for (const auto& payload : batch) {
                // Set for unreadable payloads too, so these also allow the settle time to end the
                // loop.
                answered = true;
                auto answer = common::lenient_parse_object(payload);
                if (!answer || !answer->contains("clients") || !(*answer)["clients"].is_array()) continue;
                std::string answer_console = port_field_text(*answer, "server_id");
                if (answer_console.empty()) answer_console = port_field_text(*answer, "console_name");
                for (const auto& row : (*answer)["clients"]) {
                    if (!row.is_object() || port_field_text(row, "client_id").empty()) continue;
                    // A row's own console comes before that of the answer it arrived in. The
                    // result decides both whether the row is skipped and whether it is a
                    // duplicate.
                    std::string console = port_field_text(row, "server_id");
                    if (console.empty()) console = port_field_text(row, "console_name");
                    if (console.empty()) console = answer_console;
                    if (!skip_server_id.empty() && console == skip_server_id) continue;
                    if (!taken.insert({console, port_field_text(row, "client_id")}).second) continue;
                    ordered_json copy = row;
                    // Stores the console found through the fallbacks, because acquire identifies
                    // rows by server_id and client_id.
                    if (port_field_text(copy, "server_id").empty()) copy["server_id"] = console;
                    rows.push_back(std::move(copy));
                }
            }
            // The settle time runs from the latest answer, so each new one extends the wait. If
            // the last arrives 0.45 s in and the settle time is 0.28 s, the loop ends at about
            // 0.73 s.
            if (batch.empty() && answered && clock.monotonic_seconds() - last >= settle) break;
            sleep_sec(clock, 0.055);
        }
        client.disconnect(std::chrono::seconds(1));
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ _merge_fetch_active_clients_mqtt: ") + e.what());
        return ordered_json::array();
    }
    return rows;
}

ordered_json PortArbitration::_merge_fetch_active_clients_mqtt(double timeout_sec) {
    const common::BrokerAddress cfg = deps_.broker_config ? deps_.broker_config() : common::BrokerAddress{};
    return collect_active_clients(cfg, *deps_.clock, timeout_sec, deps_.server_id);
}

std::vector<std::string> PortArbitration::_hold_rtp_port_locks(const ordered_json& speakers,
                                                               const ordered_json& rtp_port) {
    const PortSet ports = normalize_rtp_target_ports(speakers, rtp_port);
    std::vector<std::string> held;
    // A shared order keeps two starts that want the same two ports from each holding one and
    // waiting for the other. The locks are not reentrant: a thread asking again for a port it
    // holds would wait forever. The returned list has to go to _release_rtp_port_locks.
    std::unique_lock lk(locks_mu_);
    for (const auto& port : ports) {  // ascending text order
        auto& lock = _rtp_port_locks[port];
        // Counted before the wait, so a release by the present holder does not erase the entry
        // that lock refers to. Inserting or erasing other map entries leaves this reference valid.
        ++lock.users;
        locks_cv_.wait(lk, [&] { return !lock.held; });
        lock.held = true;
        held.push_back(port);
    }
    return held;
}

void PortArbitration::_release_rtp_port_locks(const std::vector<std::string>& held) {
    {
        std::lock_guard lk(locks_mu_);
        for (auto it = held.rbegin(); it != held.rend(); ++it) {
            auto found = _rtp_port_locks.find(*it);
            if (found == _rtp_port_locks.end() || !found->second.held) continue;
            found->second.held = false;
            // With one holder and one waiter, users goes from 2 to 1 and the entry stays for the
            // waiter; when that one releases, it reaches 0 and the entry is erased.
            if (--found->second.users <= 0) _rtp_port_locks.erase(found);
        }
    }
    // One condition variable serves all ports, so all waiters wake to check their own port. Waking
    // a single one could pick a thread that waits for a different port.
    locks_cv_.notify_all();
}

std::size_t PortArbitration::port_lock_count() const {
    std::lock_guard lk(locks_mu_);
    return _rtp_port_locks.size();
}

// Stops local sessions that conflict with the kept client's ports. A stop that fails or throws is
// logged and the remaining ones are still tried, so the result counts successful stops, not
// conflicts found.
int PortArbitration::_sweep_same_port_streams(const std::string& kept_client_id, const ordered_json& speakers,
                                              const ordered_json& rtp_port) {
    const PortSet ports = normalize_rtp_target_ports(speakers, rtp_port);
    if (ports.empty() || !deps_.local.list_sessions) return 0;
    int stopped = 0;
    for (const auto& id : local_conflicting_client_ids(deps_.local.list_sessions(), ports, kept_client_id)) {
        common::log("🧹 post-start sweep: stopping stale sender " + id + " (same RTP port as " +
                    kept_client_id + ")");
        std::string error;
        try {
            // This hook stops the sender without a stop to the speakers, which the kept client is
            // using on the same ports.
            if (deps_.stop_without_speaker_stop && deps_.stop_without_speaker_stop(id, error)) {
                ++stopped;
                continue;
            }
        } catch (const std::exception& e) {
            error = e.what();
        }
        common::log("⚠️ post-start sweep: stop of " + id + " failed: " + error);
    }
    return stopped;
}

}  // namespace qiv::audio
