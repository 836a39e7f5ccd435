/*
 * Carries out the stop command for one client, or for the whole table when no client is named. The
 * id is first resolved to the key the table uses; a found entry is stopped according to its kind,
 * and an id without an entry may still match the application's live capture. Playback or a hook
 * ends the sound, then the table entry goes, and after that clients are told. Microphones are
 * stopped through the local web console over HTTP, which can hold the calling thread for a while.
 */
#include "audio/playback_transport.hpp"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "audio/client_ids.hpp"
#include "audio/ffmpeg_encoder.hpp"
#include "audio/file_playback.hpp"
#include "audio/music_backend.hpp"
#include "audio/music_command.hpp"
#include "audio/port_arbitration.hpp"
#include "audio/rtp_session_registry.hpp"
#include "audio/speaker_channel.hpp"
#include "audio/stream_engine.hpp"
#include "common/clock.hpp"
#include "common/http_client.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "audio/playback_transport_internal.hpp"
#include "common/json.hpp"
#include "common/json_truth.hpp"

namespace qiv::audio {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------
// Stop

void PlaybackTransport::handle_stop_command(const ordered_json& command) {
    auto& table = deps_.backend.active_streams();
    const MusicCommand read = read_music_command(command);
    std::string id = read.client_id;
    const bool preempt = read.cross_console_preempt;
    if (preempt) common::log("🔀 Cross-console preemption stop for " + (id.empty() ? std::string("all") : id));
    if (id.empty()) {
        // Entries are erased inside the loop, so items() must yield a snapshot and not a live view
        // of the table.
        for (const auto& [key, entry] : table.items()) {
            // The try sits inside the loop so that one failing stop is logged and the remaining
            // sessions are still stopped. The failed entry is erased as well.
            try {
                deps_.playback.stop_stream(key);
            } catch (const std::exception& e) {
                common::log("⚠️ stop of " + key + " failed: " + e.what());
            }
            table.erase(key);
        }
        return;
    }
    const std::string& reason = read.reason;
    // These two reasons mark a stop that belongs to a change of speaker or volume. The flag only
    // matters for online music and Bluetooth entries, where it suppresses the online music notice.
    const bool capture_restart = reason == "speaker_change" || reason == "volume_change";
    if (id.starts_with("online_music_")) {
        // A command may carry an id that differs from the key of the running session. When no
        // active key is found the id stays as sent, and the lookup below decides.
        if (auto key = _resolve_online_music_client_id_active_key(table, id)) id = *key;
    } else if (id.starts_with("bluetooth_")) {
        if (auto key = _resolve_bluetooth_client_id_active_key(table, id)) id = *key;
    }
    if (auto entry = table.get(id)) {
        stop_entry(id, *entry, preempt, capture_restart);
    } else {
        stop_unknown(id, preempt);
    }
}

void PlaybackTransport::stop_entry(const std::string& id, const StreamEntry& entry, bool preempt,
                                   bool capture_restart) {
    auto& table = deps_.backend.active_streams();
    const auto remove = [&] {
        std::lock_guard lk(deps_.backend.streams_lock());
        // The entry is erased only if it is still the same object that was stopped. Stopping takes
        // time, and a new session may have been stored under this id meanwhile; it must survive.
        // Check and erase share one hold of the lock so nothing can slip in between.
        if (auto now = table.get(id); now && *now == entry) table.erase(id);
    };
    StopOptions opts;
    opts.skip_call_topic_stop = preempt;
    if (as_info(entry)) {
        deps_.playback.stop_stream(id, opts);
        remove();
        status(id, kStopped, kStoppedText);
        deps_.backend.send_active_clients_list(false);
        return;
    }
    // File sessions have returned above, so the entry must hold a record here; std::get would
    // throw on the other alternative.
    const auto record = std::get<std::shared_ptr<DictStreamEntry>>(entry);
    switch (record->kind()) {
        case RecordKind::OnlineMusic:
        case RecordKind::Bluetooth:
            opts.skip_onlinemusic_notify = capture_restart;
            deps_.playback.stop_stream(id, opts);
            remove();
            status(id, kStopped, kStoppedText);
            deps_.backend.send_active_clients_list(true);
            return;
        case RecordKind::Microphone:
            stop_microphone(id, *record->record());
            // The entry goes even when no port was usable or no console answered, so a failed
            // request does not leave the microphone listed.
            remove();
            status(id, kStopped, "استریم میکروفون متوقف شد");
            deps_.backend.send_active_clients_list(false);
            return;
        case RecordKind::Azan:
            if (deps_.hooks.stop_azan_playback) {
                try {
                    deps_.hooks.stop_azan_playback(id);
                    // After a successful hook nothing more is done here: neither the removal nor
                    // the status below runs. If the hook is empty or throws, control falls through
                    // and the entry is removed locally.
                    return;
                } catch (const std::exception& e) {
                    common::log("⚠️ call to prayer stop of " + id + " failed: " + e.what());
                }
            }
            remove();
            status(id, kStopped, "پخش اذان متوقف شد");
            deps_.backend.send_active_clients_list(false);
            return;
        // With no known way to end such a source, only its table entry is dropped and the client
        // told.
        case RecordKind::Unknown:
            remove();
            status(id, kStopped, kStoppedText);
            deps_.backend.send_active_clients_list(false);
            return;
    }
}

void PlaybackTransport::stop_microphone(const std::string& id, const ordered_json& record) {
    std::string port = common::field_text(record, "rtp_port");
    if (port.empty()) port = common::field_text(record, "port");
    port = common::trim(port);
    if (port.empty()) return;
    // The text must be a plain whole number within 0 to 65535: "5004" passes, while "70000" and
    // "5004#1" are logged and no request is sent. The check also keeps the cast to int below in
    // range.
    const auto number = whole_value(ordered_json(port));
    if (!number || *number < 0 || *number > 65535) {
        common::log("⚠️ microphone " + id + " has no usable port: " + port);
        return;
    }
    const ordered_json body = {{"specific_port", true}, {"port", static_cast<int>(*number)}};
    const auto urls = deps_.hooks.local_web_urls ? deps_.hooks.local_web_urls("/api/stop_rtp_stream")
                                                 : std::vector<std::string>{};
    common::HttpOptions opts;
    // The limit applies to each request, so two silent addresses can cost about three seconds.
    opts.timeout = 1500ms;
    opts.own_web_console = true;  // the loopback addresses of this console's web ports
    for (const auto& url : urls) {
        // Tested before each address, so a shutdown does not start another request.
        if (stop_.stop_requested()) return;
        const auto r = common::http_post_json(url, body, opts);
        // The first console that answers 200 ends the search; any other result moves on to the
        // next address.
        if (r.status == 200) return;
    }
    common::log("⚠️ No local web console answered the microphone stop of " + id);
}

void PlaybackTransport::stop_unknown(const std::string& id, bool preempt) {
    auto& capture = deps_.hooks.capture;
    const bool online = id.starts_with("online_music_");
    if ((online || id.starts_with("bluetooth_")) && capture) {
        std::string speaker, server;
        if (online) {
            const auto parts = parse_online_music_client_id(id);
            speaker = parts.speaker.value_or("");
            server = parts.server.value_or("");
        } else {
            const auto parts = parse_bluetooth_client_id(id);
            speaker = parts.speaker;
            server = parts.server;
        }
        const auto process = capture->process();
        // Either sign is enough, so a capture whose flag and process disagree still counts as
        // running.
        const bool running = capture->_is_streaming() || (process && process->is_running());
        // The capture is touched only if the id names its speaker and this server, or no server.
        // With the capture on "12#3", an id for speaker "12" matches and one for "13" does not,
        // which keeps a late stop from ending a capture that has moved to another speaker.
        if (!speaker.empty() && (server.empty() || server == deps_.backend.server_id()) && running &&
            speaker_of(capture->vsync_NO()) == speaker) {
            // There is no table entry to take the lease details from, so a minimal view is built
            // from the id and its speaker.
            SessionView port_view;
            port_view.client_id = id;
            port_view.rtp_port = speaker;
            deps_.arbitration._clear_rtp_lease_for_stream(port_view);
            capture->set_vsync_NO(speaker);
            // Preemption ends the process directly and resets the capture's fields by hand instead
            // of going through stop_streaming.
            if (preempt) {
                if (process) {
                    process->stop();
                    auto enc = std::dynamic_pointer_cast<EncoderHandle>(process);
                    // Both casts give null for other kinds of process, so only an engine-backed
                    // encoder with a session is also removed from the engine.
                    auto* pseudo = enc ? dynamic_cast<GstPseudoProcess*>(&enc->process()) : nullptr;
                    if (pseudo && pseudo->session() && deps_.engine)
                        deps_.engine->remove(pseudo->session()->stream_id());
                }
                capture->set_process(nullptr);
                capture->set_is_streaming(false);
            } else {
                capture->stop_streaming("stop");
            }
            auto& table = deps_.backend.active_streams();
            // The same capture may be listed under another id, so online music and Bluetooth
            // records on this speaker's port are dropped too. File sessions are skipped.
            for (const auto& [key, entry] : table.items()) {
                const auto* rec = std::get_if<std::shared_ptr<DictStreamEntry>>(&entry);
                if (!rec) continue;
                const auto kind = (*rec)->kind();
                if ((kind == RecordKind::OnlineMusic || kind == RecordKind::Bluetooth) &&
                    record_port_text(*(*rec)->record()) == speaker)
                    table.erase(key);
            }
            deps_.backend.send_active_clients_list(true);
            return;
        }
    }
    // Reached when no running capture matched: the client is told the stream is stopped, not given
    // an error, so repeating a stop is harmless.
    status(id, kStopped, kStoppedText);
}

}  // namespace qiv::audio
