// Freeing a speaker port before a web play, the web's leases, and the bridge's handlers for
// the backend's release requests, its microphone stops and equalizer changes.
#include <cmath>
#include <nlohmann/json.hpp>

#include "audio/port_arbitration.hpp"
#include "audio/rtp_session_registry.hpp"
#include "common/clock.hpp"
#include "common/env.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/mqtt_oneshot.hpp"
#include "common/scheduler.hpp"
#include "common/text.hpp"
#include "web/media/rtp_stream.hpp"
#include "web/media/web_media.hpp"

namespace qiv::web::media {

namespace {

// Accepts ASCII digits with blanks around them and gives nullopt for anything else, signs
// included. The limit of nine characters keeps std::stoi from throwing: 999999999 still fits a
// 32-bit int, while ten digits may not. So " 5004 " gives 5004 and "-1" gives nullopt.
std::optional<int> port_number(const std::string& text) {
    const std::string t = common::trim(text);
    if (t.empty() || t.size() > 9) return std::nullopt;
    for (char c : t)
        if (c < '0' || c > '9') return std::nullopt;
    return std::stoi(t);
}

// Text that does not parse gives the fallback, and so does an infinite or NaN value, which would
// otherwise end up as a sleep length or a timeout.
double env_seconds(const char* name, double fallback) {
    const auto v = audio::parse_python_float(common::env_str(name, ""));
    return v && std::isfinite(*v) ? *v : fallback;
}

}  // namespace

// Blocks the caller while the port is emptied: the call-topic stop goes out first, then the web's
// own sources end, then the backend is asked if `notify_qiv` is set, and a final 0.3 s lets the
// stops take effect. Blank text is a silent no-op; other text that is not a port is logged and
// ignored.
void WebMedia::release_port_for_play(const std::string& port_text, bool notify_qiv,
                                     const std::string& except_web_client_id) {
    if (common::trim(port_text).empty()) return;
    const auto port = port_number(port_text);
    if (!port) {
        common::log("⚠️ release_port_for_play: invalid port=" + port_text);
        return;
    }
    publish_call_topic_stop(*port);
    _stop_web_sources_on_port(*port, except_web_client_id, true);
    if (notify_qiv) {
        // A failed acquisition is logged and the play goes on, so trouble in the arbitration does
        // not block the speaker. The 0.55 is the pause given to the backend; the 1.0 s timeout
        // counts if remote merging is switched on.
        try {
            _rtp_acquire_for_web_play("", ordered_json::array({std::to_string(*port)}), *port,
                                      "release_port_for_play", 1.0, 0.55);
        } catch (const std::exception& e) {
            common::log(std::string("⚠️ release_port_for_play: ") + e.what());
        }
    }
    sleep_sec(0.3);
}

// Ends what the web sends to the port, source by source, then drops the web's lease on it.
// `except_web_client_id` does not spare that client's sender: it is stopped too, but the client
// gets no stop notice, since it is the one about to play. `publish_call_topic_stops` is false when
// the backend asked for the release.
void WebMedia::_stop_web_sources_on_port(int port, const std::string& except_web_client_id,
                                         bool publish_call_topic_stops) {
    // Each step runs in its own try block, so a source that fails to stop is logged and the
    // remaining ones are still stopped.
    const auto guarded = [](const char* what, const std::function<void()>& step) {
        try {
            step();
        } catch (const std::exception& e) {
            common::log(std::string("⚠️ stopping ") + what + " failed: " + e.what());
        }
    };
    if (ctx_.others) guarded("receivers", [&] { ctx_.others->stop_receivers_on_port(port); });

    for (const auto& id : stream_ids()) {
        // The ids are a list taken earlier, so a stream may have ended since; the fresh lookup
        // then gives nothing and the id is skipped.
        const auto entry = stream(id);
        if (!entry || entry->port != port) continue;
        guarded("stream", [&] {
            stop_ffmpeg_stream(id);
            if (publish_call_topic_stops) publish_call_topic_stop(port);
        });
    }

    // Matching senders leave both maps under mu_ but are stopped after the lock is released, so
    // stopping and publishing do not hold up other users of the maps. The shared pointers keep the
    // senders alive in between.
    std::vector<std::pair<std::shared_ptr<RTPStream>, std::string>> senders;
    {
        std::lock_guard lk(mu_);
        for (auto it = rtp_streams_.begin(); it != rtp_streams_.end();) {
            if (it->second->dest_port() != port) {
                ++it;
                continue;
            }
            std::string web_client_id;
            if (const auto w = mc_web_client_ids_.find(it->first); w != mc_web_client_ids_.end()) {
                web_client_id = w->second;
                mc_web_client_ids_.erase(w);
            }
            senders.emplace_back(it->second, web_client_id);
            it = rtp_streams_.erase(it);
        }
    }
    for (const auto& [sender, web_client_id] : senders) {
        guarded("RTP sender", [&] {
            sender->stop();
            if (publish_call_topic_stops) publish_call_topic_stop(port);
            // Leaves this step alone, not the loop. The sender has already stopped here; what is
            // skipped is the stop notice and the browser broadcast. For port 5004 those would name
            // the client "microphone_5004".
            if (!except_web_client_id.empty() && web_client_id == except_web_client_id) return;
            const std::string mic = "microphone_" + std::to_string(port);
            publish_mc_stream_stop(mic, port, web_client_id);
            ordered_json notice = {{"client_id", mic}, {"port", port}, {"server_id", console_name()}};
            if (!web_client_id.empty()) notice["web_client_id"] = web_client_id;
            broadcast("stream_stop_mic", notice);
        });
    }
    if (ctx_.others)
        guarded("Cast and paging",
                [&] { ctx_.others->stop_on_port(port, except_web_client_id, publish_call_topic_stops); });
    // Only a lease of the web's own: the backend may already hold the port again.
    guarded("lease", [&] {
        const auto leases = leases_.snapshot();
        const auto it = leases.find(std::to_string(port));
        if (it == leases.end() || !it->second || !it->second->is_object()) return;
        const std::string holder =
            audio::port_value_text(it->second->value("client_id", ordered_json(nullptr)));
        const std::string server =
            audio::port_value_text(it->second->value("server_id", ordered_json(nullptr)));
        // The lease goes if its holder starts with one of the web's prefixes and its server is
        // this console. For instance "airplay_5004" held by another console stays, as does a
        // holder with a different prefix.
        for (const char* prefix : {"microphone_", "micpage_", "airplay_", "dlna_"})
            if (holder.starts_with(prefix) && server == console_name()) {
                _web_clear_lease({std::to_string(port)});
                return;
            }
    });
}

// Asks the backend to leave the target ports, waits if they may be in use, then runs the shared
// arbitration. Nothing is published when no target port can be read from `speakers` and
// `rtp_port`; the default result comes back at once. A single speaker value is wrapped into a
// one-element list first.
audio::AcquireResult WebMedia::_rtp_acquire_for_web_play(const std::string& exclude_client_id,
                                                         const ordered_json& speakers,
                                                         const ordered_json& rtp_port,
                                                         const std::string& source_type,
                                                         std::optional<double> merge_timeout_sec,
                                                         std::optional<double> preempt_sleep) {
    const ordered_json speaker_list =
        speakers.is_array() || speakers.is_null() ? speakers : ordered_json::array({speakers});
    const audio::PortSet targets = audio::normalize_rtp_target_ports(speaker_list, rtp_port);
    if (targets.empty()) return audio::AcquireResult{};

    ordered_json merged = ordered_json::array();
    if (common::env_flag("QIV_RTP_REMOTE_MERGE", false, {"1", "true", "yes"}, {}))
        merged = _fetch_active_music_clients_snapshot(
            merge_timeout_sec.value_or(env_seconds("QIV_RTP_MERGE_TIMEOUT", 1.0)));
    // An argument wins over the environment, and the environment over the built-in 0.55 s. The
    // same pause is used below after the release request and handed to the arbitration for its own
    // stops.
    const double pause = preempt_sleep.value_or(env_seconds("QIV_WEB_RTP_PREEMPT_SLEEP", 0.55));

    const std::vector<std::string> ports(targets.begin(), targets.end());
    const ordered_json request = {{"ports", ports},
                                  {"exclude_client_id", exclude_client_id},
                                  {"requester", "web"},
                                  {"ts", clock_->wall_seconds()}};
    publish("qiv/rtp/port_release", request.dump(), false);
    bool leased = false;
    const auto leases = leases_.snapshot();
    // One leased port among the targets is enough to wait. While lease_ready_ is unset, a missing
    // lease proves nothing, so the pause is taken then as well; with the flag set and no lease
    // found it is skipped.
    for (const auto& p : ports) leased = leased || leases.count(p) > 0;
    // The backend needs a moment to stop its encoders on those ports.
    if (!lease_ready_.load() || leased) sleep_sec(pause);

    audio::AcquireRequest req;
    req.excluded_client_id = exclude_client_id;
    req.targets = targets;
    req.source_type = source_type;
    req.policy = audio::read_rtp_conflict_policy();
    // The request holds a pointer to the local list, so `merged` has to live until
    // acquire_speaker_rtp returns, which it does here.
    req.merged = &merged;
    req.command_publisher = [this](const std::string& json_text) {
        publish("music/command", json_text, false);
        return true;
    };
    req.pause_after_stops_sec = pause;
    return audio::acquire_speaker_rtp(nullptr, req, *clock_);
}

// Ports are trimmed, blanks dropped and repeats merged by the set, so " 5004" and "5004" give one
// lease. An empty source type is published as "web".
void WebMedia::_web_publish_lease(const std::vector<std::string>& ports, const std::string& client_id,
                                  const std::string& source_type) {
    audio::PortSet set;
    for (const auto& p : ports)
        if (!common::trim(p).empty()) set.insert(common::trim(p));
    audio::publish_rtp_lease_observability(
        set, console_name(), client_id, source_type.empty() ? "web" : source_type,
        [this](const std::string& topic, const std::string& payload, int, bool retain) {
            publish(topic, payload, retain);
        },
        clock_->wall_seconds());
}

void WebMedia::_web_clear_lease(const std::vector<std::string>& ports) {
    for (const auto& p : ports)
        audio::clear_rtp_lease(p, [this](const std::string& topic, const std::string& payload, int,
                                         bool retain) { publish(topic, payload, retain); });
}

// Without a configured broker the answer is an empty list straight away, with no waiting.
// Otherwise the collection is bounded by `timeout_sec`.
ordered_json WebMedia::_fetch_active_music_clients_snapshot(double timeout_sec) {
    const auto broker = ctx_.broker_settings ? ctx_.broker_settings->broker() : std::nullopt;
    if (!broker) return ordered_json::array();
    return audio::collect_active_clients(*broker, *clock_, timeout_sec);
}

void WebMedia::_web_update_rtp_lease(const std::string& topic, const std::string& payload) {
    leases_._handle_rtp_lease_message(topic, payload);
}

// Acts on requests whose origin is "backend". The request built in _rtp_acquire_for_web_play
// carries a requester but no origin, so it would be ignored here and the web would not stop its
// own play. Entries that are not port numbers are skipped one by one.
void WebMedia::_handle_web_release(const std::string& payload) {
    const auto request = common::lenient_parse_object(payload);
    if (!request || audio::port_value_text(request->value("origin", ordered_json(nullptr))) != "backend")
        return;
    const auto it = request->find("ports");
    if (it == request->end() || !it->is_array()) return;
    for (const auto& p : *it) {
        const auto port = port_number(audio::port_value_text(p));
        // The backend publishes its own play right after: a late stop would erase it.
        if (port) _stop_web_sources_on_port(*port, "", false);
    }
}

// Stops microphone senders on one port without publishing a stop of its own, so a received notice
// does not cause another.
void WebMedia::_web_mc_stream_stop_from_mqtt(const std::string& payload) {
    const auto notice = common::lenient_parse_object(payload);
    if (!notice) return;
    const std::string server = audio::port_value_text(notice->value("server_id", ordered_json(nullptr)));
    const std::string own = ctx_.broker_settings ? ctx_.broker_settings->console_name() : "";
    // The console check applies when both names are known; a notice without a server, or a console
    // without a name, is let through.
    if (!server.empty() && !own.empty() && server != own) return;
    const auto port = port_number(audio::port_value_text(notice->value("port", ordered_json(nullptr))));
    if (!port) return;
    const std::string web_client_id =
        audio::port_value_text(notice->value("web_client_id", ordered_json(nullptr)));
    if (ctx_.others) ctx_.others->stop_cast_on_port(*port, web_client_id);
    std::vector<std::shared_ptr<RTPStream>> stopped;
    {
        std::lock_guard lk(mu_);
        for (auto it = rtp_streams_.begin(); it != rtp_streams_.end();) {
            const auto w = mc_web_client_ids_.find(it->first);
            const std::string owner = w == mc_web_client_ids_.end() ? "" : w->second;
            // A notice without a client id stops every sender on the port. With one, the owner
            // must match too: a notice for client "a" leaves the sender of "b", or one with no
            // recorded owner, running.
            if (it->second->dest_port() != *port || (!web_client_id.empty() && owner != web_client_id)) {
                ++it;
                continue;
            }
            if (w != mc_web_client_ids_.end()) mc_web_client_ids_.erase(w);
            stopped.push_back(it->second);
            it = rtp_streams_.erase(it);
        }
    }
    for (const auto& sender : stopped) {
        sender->stop();
        common::log("🛑 RTP mic stream stopped by qiv/mc_stream/stop (port=" + std::to_string(*port) + ")");
    }
}

// Values that fail the clean-up and values equal to the current ones end here, so a repeated
// message does not interrupt the sound. The new state is stored before the re-arm is scheduled.
void WebMedia::_handle_equalizer_mqtt(const std::string& payload) {
    const auto record = common::lenient_parse_object(payload);
    if (!record) return;
    const auto eq = audio::sanitize_eq_values(record->value("preamp", ordered_json(nullptr)),
                                              record->value("bands", ordered_json(nullptr)));
    if (!eq) return;
    {
        std::lock_guard lk(eq_mu_);
        if (eq_state_ == eq) return;
        eq_state_ = eq;
    }
    // A burst of changes gives one re-arm, 0.5 s after the last.
    scheduler_->run_after("eq_rearm", std::chrono::milliseconds(500), [this] { _web_apply_eq_rearm(); });
}

// Restarts play on the ports in use so that the new equalizer is applied. Ports are gathered under
// mu_ and published after it is released; the map gives one restart per port even when a stream
// and a sender share it.
void WebMedia::_web_apply_eq_rearm() {
    std::map<int, std::string> ports;  // port -> source type
    {
        std::lock_guard lk(mu_);
        for (const auto& [id, entry] : web_streams_)
            if (entry.port) ports.emplace(entry.port, "cast");
        for (const auto& [key, sender] : rtp_streams_) ports.emplace(sender->dest_port(), "cast");
    }
    if (ctx_.others) {
        try {
            for (const auto& [port, kind] : ctx_.others->active_ports()) {
                // Indexing creates an empty slot for a port not seen yet. A more exact source type
                // replaces the general "cast", but a type already taken from this list is kept.
                auto& slot = ports[port];
                if (slot.empty() || slot == "cast") slot = kind;
            }
        } catch (const std::exception& e) {
            common::log(std::string("⚠️ EQ re-arm: ") + e.what());
        }
    }
    if (ports.empty()) return;
    // All stops go out before a single wait, so five ports cost 0.35 s and not 1.75 s. With the
    // mode "play_only" both the stops and the wait are left out.
    if (common::to_lower(common::env_str("QIV_EQ_REARM_MODE", "")) != "play_only") {
        for (const auto& [port, kind] : ports) publish_call_topic_stop(port);
        sleep_sec(0.35);
    }
    for (const auto& [port, kind] : ports) {
        try {
            publish_play(audio::RTP_MULTICAST_IP, port, kind);
            common::log("🔄 EQ جدید روی پورت " + std::to_string(port) + " اعمال شد (" + kind + ")");
        } catch (const std::exception& e) {
            common::log("⚠️ EQ re-arm of port " + std::to_string(port) + ": " + e.what());
        }
    }
}

}  // namespace qiv::web::media
