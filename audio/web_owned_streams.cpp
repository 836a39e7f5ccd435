/*
 * Keeps the backend's table of active streams in step with senders that the web console runs
 * itself, and clears local sessions off speaker ports on request. Each handler takes a JSON
 * payload, ignores one it cannot use, and logs exceptions instead of letting them reach its
 * caller. Start and stop notices change the table under streams_lock() and then send the client
 * list with the lock released. A port release only parses its request on the calling thread; the
 * scheduler task it queues picks the conflicting sessions from the table and stops them one by
 * one.
 */
#include "audio/web_owned_streams.hpp"

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>

#include "audio/file_playback.hpp"
#include "audio/music_service.hpp"
#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/scheduler.hpp"
#include "common/text.hpp"

namespace qiv::audio {

using nlohmann::ordered_json;

namespace {

// An empty text gives false, so a blank speaker never reaches std::stoll, which would throw on it.
bool all_digits(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A digit-only text becomes a number, as the speakers list of other sessions holds them.
ordered_json speaker_value(const ordered_json& v) {
    if (v.is_string()) {
        const std::string t = common::trim(v.get<std::string>());
        // At most 17 digits are converted, which always fits a long long, so stoll cannot
        // overflow. " 007 " becomes 7.
        if (all_digits(t) && t.size() < 18) return std::stoll(t);
    }
    // Longer digit runs, other texts and non-text values pass through as given, without the
    // trimming.
    return v;
}

// The notice as an object, or nothing when it is not one or names another console.
std::optional<ordered_json> own_notice(MusicBackend& backend, const std::string& payload) {
    auto notice = common::lenient_parse_object(payload);
    if (!notice) return std::nullopt;
    const std::string server = common::trim(common::field_text(*notice, "server_id"));
    // A notice without a server_id counts as meant for this console.
    if (!server.empty() && server != backend.server_id()) return std::nullopt;
    return notice;
}

}  // namespace

// Builds the whole record before taking the lock, then puts it in the table under client_id. An
// entry already held under that id is replaced, and other microphone entries on the same port are
// removed, so one port does not show two web-owned senders.
void _handle_mc_stream_start(MusicService& music, const std::string& payload) {
    try {
        auto& backend = music.backend();
        const auto notice = own_notice(backend, payload);
        if (!notice) return;
        const ordered_json port = notice->value("port", ordered_json(nullptr));
        const std::string port_str = common::json_text(port);
        std::string client_id = common::field_text(*notice, "client_id");
        // The stop handler builds the same key from its port. A start on port 5004 without a
        // client_id is stored as "microphone_5004" and can be stopped with the port alone.
        if (client_id.empty()) client_id = "microphone_" + port_str;

        ordered_json speakers = ordered_json::array();
        if (const auto* given = common::json_field(*notice, "speakers")) {
            if (given->is_array()) {
                for (const auto& s : *given) speakers.push_back(speaker_value(s));
            } else {
                // A single speaker given outside a list is wrapped, so the record's speakers field
                // is an array in every case. Without speakers, the port stands in as the only one.
                speakers.push_back(speaker_value(*given));
            }
        } else if (!port.is_null()) {
            speakers.push_back(speaker_value(port));
        }
        // The fallback applies when the field is not found; a value that is found is taken over
        // whatever its JSON type.
        const auto text_or = [&](const char* key, const char* fallback) {
            const auto* v = common::json_field(*notice, key);
            return v ? *v : ordered_json(fallback);
        };
        std::string server = common::trim(common::field_text(*notice, "server_id"));
        if (server.empty()) server = backend.server_id();
        const auto* start = common::json_field(*notice, "start_time");
        ordered_json record = {
            {"client_id", client_id},
            {"speaker_no", port},
            {"speakers", speakers},
            {"file", text_or("file", "Microphone Stream")},
            {"volume", common::json_field(*notice, "volume") ? (*notice)["volume"] : ordered_json(80)},
            {"rtp_port", port},
            {"is_playing", true},
            {"is_microphone", true},
            {"stream_type", text_or("stream_type", "microphone")},
            {"start_time", start ? *start : ordered_json(backend.clock().wall_seconds())},
            {"duration", 0},
            {"server_id", server}};
        {
            auto& table = backend.active_streams();
            // One lock spans both the removal of old entries and the set, so code that takes the
            // same lock never sees the port with its old entry gone and the new one not yet there.
            std::lock_guard lk(backend.streams_lock());
            for (const auto& [key, entry] : table.items()) {
                if (key == client_id) continue;
                const auto* dict = std::get_if<std::shared_ptr<DictStreamEntry>>(&entry);
                // Only microphone records may be displaced here. Another kind of session on the
                // same port stays until a port release stops it.
                if (!dict || (*dict)->kind() != RecordKind::Microphone) continue;
                const auto rec = (*dict)->record();
                if (rec && common::field_text(*rec, "rtp_port") == port_str) table.erase(key);
            }
            table.set(client_id, std::make_shared<DictStreamEntry>(std::move(record)));
        }
        backend.send_active_clients_list(true);
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ Error in _handle_mc_stream_start: ") + e.what());
    }
}

// A client_id found in the table wins. If it is missing or unknown there, the port key is tried,
// so a stop with an unknown id and port 5004 still drops "microphone_5004". The client list is
// sent even when nothing matched.
void _handle_mc_stream_stop(MusicService& music, const std::string& payload) {
    try {
        auto& backend = music.backend();
        const auto notice = own_notice(backend, payload);
        if (!notice) return;
        const std::string client_id = common::field_text(*notice, "client_id");
        const std::string port = common::field_text(*notice, "port");
        auto& table = backend.active_streams();
        {
            std::lock_guard lk(backend.streams_lock());
            if (!client_id.empty() && table.contains(client_id)) {
                table.erase(client_id);
            } else if (!port.empty()) {
                table.erase("microphone_" + port);
            }
        }
        backend.send_active_clients_list(true);
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ Error in _handle_mc_stream_stop: ") + e.what());
    }
}

void _handle_rtp_port_release(MusicService& music, const std::string& payload) {
    try {
        const auto request = common::lenient_parse_object(payload);
        if (!request) return;
        const auto* list = common::json_field(*request, "ports");
        if (!list || !list->is_array() || list->empty()) return;
        PortSet ports;
        // Entries are compared as trimmed text, so 5004 and " 5004 " name the same port, and blank
        // ones are dropped.
        for (const auto& p : *list)
            if (auto t = common::trim(common::json_text(p)); !t.empty()) ports.insert(t);
        if (ports.empty()) return;
        const std::string excluded = common::field_text(*request, "exclude_client_id");

        // The counter gives successive requests different task names; it is atomic so that
        // concurrent calls cannot draw the same number.
        static std::atomic<unsigned> seq{0};
        // The task keeps this raw pointer, so the service must outlive any queued release. The
        // ports and the excluded id are copied into the task.
        MusicService* service = &music;
        // Ending an encoder may wait for it: off the network thread, in arrival order.
        music.backend().scheduler().run_after(
            "rtp_port_release_" + std::to_string(++seq), std::chrono::milliseconds(0),
            [service, ports, excluded] {
                auto& backend = service->backend();
                // The sessions are read when the task runs, not when the request arrived, so a
                // change made in between is taken into account.
                std::vector<SessionView> sessions;
                for (const auto& [key, entry] : backend.active_streams().items())
                    sessions.push_back(session_view(key, entry));
                int stopped = 0;
                for (const auto& id : local_conflicting_client_ids(sessions, ports, excluded)) {
                    // Each session has its own try block, so one that fails to stop does not keep
                    // the rest from being stopped.
                    try {
                        // The entry is looked up again because it may have gone since the list was
                        // built, for instance during an earlier stop in this loop.
                        auto entry = backend.active_streams().get(id);
                        if (!entry) continue;
                        if (const auto* dict = std::get_if<std::shared_ptr<DictStreamEntry>>(&*entry)) {
                            // The web console runs its own senders and ends them itself.
                            if ((*dict)->kind() == RecordKind::Microphone && !(*dict)->process()) continue;
                        }
                        // If the stop throws, the erase is skipped, so the session stays listed
                        // and is not counted as stopped.
                        service->playback().stop_stream(id, StopOptions{.skip_call_topic_stop = true});
                        backend.active_streams().erase(id);
                        ++stopped;
                        common::log("🛑 port release: stopped " + id);
                    } catch (const std::exception& e) {
                        common::log(std::string("⚠️ Error in _handle_rtp_port_release: ") + e.what());
                    }
                }
                // One list goes out after all the stops, and none when nothing was stopped.
                if (stopped > 0) backend.send_active_clients_list(true);
            });
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ Error in _handle_rtp_port_release: ") + e.what());
    }
}

}  // namespace qiv::audio
