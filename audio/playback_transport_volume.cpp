/*
 * Applies a volume command to a stream, changing the gain in place where that works and restarting
 * the stream otherwise. A command is parsed and clamped, matched to a key of the active stream
 * table, then handled on one of two paths: file streams held as StreamInfo, or JSON records for
 * online music, Bluetooth and other kinds. Both paths share that table, and a removal first
 * checks, under streams_lock, that the key still maps to the same object. A restart stops the old
 * sender, removes its entry, waits briefly and then starts again with the new volume.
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

namespace qiv::audio {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------
// Volume

void PlaybackTransport::handle_volume_command(const ordered_json& command) {
    // A command without a client id is dropped with no status, since there is no client to answer.
    const std::string id = read_music_command(command).client_id;
    if (id.empty()) return;
    // A missing volume field means 80. A field that is present but does not parse is logged and
    // changes nothing.
    double value = 80;
    if (const auto* v = common::json_field(command, "volume")) {
        const auto parsed = whole_value(*v);
        if (!parsed) {
            common::log("❌ Error handling music command volume: invalid volume " + common::json_text(*v));
            return;
        }
        value = *parsed;
    }
    // A parsed 130 ends up as 100 and a parsed -5 as 0, so both volume paths get a percentage from
    // 0 to 100.
    const int volume = static_cast<int>(std::clamp(value, 0.0, 100.0));
    const auto key = find_volume_target(id);
    if (!key) {
        status(id, kInfo, "هنوز استریمی شروع نشده است. لطفاً ابتدا فایلی را پخش کنید.");
        return;
    }
    // The stream can end between finding its key and reading it, so an entry that is gone gets the
    // same answer as one that was not found.
    const auto entry = deps_.backend.active_streams().get(*key);
    if (!entry) {
        status(id, kInfo, "هنوز استریمی شروع نشده است. لطفاً ابتدا فایلی را پخش کنید.");
        return;
    }
    if (auto info = as_info(*entry)) {
        volume_file(*key, info, volume);
    } else {
        // Relies on StreamEntry holding a DictStreamEntry whenever as_info gives null; std::get
        // would throw if a further kind were added.
        volume_record(*key, std::get<std::shared_ptr<DictStreamEntry>>(*entry), volume);
    }
}

// Retries, so a command that arrives shortly before its stream is registered still finds it. Six
// looks are separated by four waits of 0.2 s and one of 0.3 s, so an unknown id blocks the caller
// for about 1.1 s before nullopt. An exact key wins; ids starting with online_music_ or bluetooth_
// may stand for an entry stored under another key, which the resolvers look for.
std::optional<std::string> PlaybackTransport::find_volume_target(const std::string& client_id) {
    const auto& table = deps_.backend.active_streams();
    for (int attempt = 0; attempt < 6; ++attempt) {
        if (table.contains(client_id)) return client_id;
        std::optional<std::string> key;
        if (client_id.starts_with("online_music_")) {
            key = _resolve_online_music_client_id_active_key(table, client_id);
        } else if (client_id.starts_with("bluetooth_")) {
            key = _resolve_bluetooth_client_id_active_key(table, client_id);
        }
        if (key) return key;
        // No wait follows the sixth look, and a wait that returns false ends the search at once.
        if (attempt < 5 && !wait(attempt < 4 ? 0.2 : 0.3)) return std::nullopt;
    }
    return std::nullopt;
}

// Writes the volume into the record first. Online music and Bluetooth then try the encoder's own
// gain, the live volume on Windows, and last a restart through the capture hook; other kinds are
// done after the record update and the status.
void PlaybackTransport::volume_record(const std::string& id, const std::shared_ptr<DictStreamEntry>& entry,
                                      int volume) {
    const std::string applied = "حجم تنظیم شد به " + std::to_string(volume) + "%";
    const auto kind = entry->kind();
    if (kind != RecordKind::OnlineMusic && kind != RecordKind::Bluetooth) {
        entry->update([&](ordered_json& r) { r["volume"] = volume; });
        status(id, kInfo, applied);
        deps_.backend.send_active_clients_list(false);
        return;
    }
    entry->update([&](ordered_json& r) { r["volume"] = volume; });
    // An encoder that cannot change its gain in place is restarted below.
    const auto running = entry->process();
    // running keeps the process alive while the encoder pointer taken from it is in use. Volume 55
    // becomes gain 0.55.
    auto* encoder = encoder_of(running);
    const bool engine_gain = encoder && encoder->set_volume(std::min(volume / 100.0, 2.0));
    if (engine_gain) entry->update([](ordered_json& r) { r["is_gstreamer"] = true; });
    const double until = deps_.backend.clock().wall_seconds() + 6.0;
    // The new volume and a mark ending 6 seconds from now go into both copies of the online music
    // data. Data that is not an object is replaced by an empty one first, because string keys
    // cannot be set on an array or a number.
    const auto mark = [&](ordered_json data) {
        if (!data.is_object()) data = ordered_json::object();
        data["volume"] = volume;
        data["volume_changing_until"] = until;
        return data;
    };
    deps_.backend.set_online_music_data(mark(deps_.backend.online_music_data()));
    auto& capture = deps_.hooks.capture;
    if (capture) capture->set_online_music_data(mark(capture->online_music_data()));
    if (!engine_gain && capture) {
        // Works from a copy of the record, as the entry itself is updated further down. The copy
        // is const, and operator[] on a const JSON object requires the key to exist, which is why
        // json_field is asked first.
        const auto record = *entry->record();
        std::string speaker = common::field_text(record, "rtp_port");
        if (speaker.empty()) speaker = common::field_text(record, "speaker_no");
        speaker = speaker_of(speaker);
        std::string name = common::field_text(record, "site_name");
        if (name.empty()) name = common::field_text(record, "file_name");
        std::string server = common::field_text(record, "server_id");
        if (server.empty()) server = deps_.backend.server_id();
        // Falls back from start_time to created_time and then to now, so a restarted capture keeps
        // its original start where the record has one.
        ordered_json start = common::json_field(record, "start_time") ? record["start_time"] : ordered_json();
        if (start.is_null() && common::json_field(record, "created_time")) start = record["created_time"];
        if (start.is_null()) start = deps_.backend.clock().wall_seconds();
        std::string source =
            kind == RecordKind::Bluetooth ? "bluetooth" : common::field_text(record, "source");
        if (source.empty()) source = "web";
        // Speaker, stream data and process are set before the live attempt and start_streaming,
        // because those calls are given no stream details of their own.
        capture->set_vsync_NO(speaker);
        capture->set_online_music_data(ordered_json{{"speaker_no", speaker},
                                                    {"site_url", common::field_text(record, "site_url")},
                                                    {"site_name", name},
                                                    {"site_id", common::field_text(record, "site_id")},
                                                    {"server_id", server},
                                                    {"volume", volume},
                                                    {"start_time", start},
                                                    {"source", source}});
        capture->set_process(entry->process());
        bool live = false;
        if (deps_.backend.os_name() == "Windows" && capture->update_online_speaker_volume(volume)) {
            entry->update([&](ordered_json& r) { r["volume"] = volume; });
            live = true;
        }
        if (!live) {
            // Read once, so the process that is stopped is also the one whose session is marked as
            // stopped, even if the entry is given another meanwhile.
            const auto process = entry->process();
            if (process) process->stop();
            capture->_mark_capture_session_stopped(id, process);
            {
                // A new entry may have been put under this id since the command began; comparing
                // before erasing leaves that one in place.
                std::lock_guard lk(deps_.backend.streams_lock());
                auto& table = deps_.backend.active_streams();
                if (auto now = table.get(id); now && *now == StreamEntry(entry)) table.erase(id);
            }
            wait(0.15);
            if (capture->start_streaming()) {
                // The old entry was erased above, so the volume goes to the record that now stands
                // under the id.
                if (auto again = deps_.backend.active_streams().get(id))
                    if (auto* rec = std::get_if<std::shared_ptr<DictStreamEntry>>(&*again))
                        (*rec)->update([&](ordered_json& r) { r["volume"] = volume; });
            }
        }
    }
    status(id, kInfo, applied);
    deps_.backend.send_active_clients_list(true);
}

// Tries the cheapest change first: encoder gain, then the live volume on Windows, then, for a
// stream that is not playing, the stored volume, and finally a stop and restart. On the first two
// steps the state takes the volume after the change has worked, so a failed attempt leaves the old
// value there.
void PlaybackTransport::volume_file(const std::string& id, const std::shared_ptr<StreamInfo>& info,
                                    int volume) {
    const std::string applied = "حجم تنظیم شد به " + std::to_string(volume) + "%";
    std::string error;
    const auto running = info->state().encoder;
    if (auto* encoder = encoder_of(running); encoder && encoder->set_volume(volume / 100.0, &error)) {
        info->update([&](StreamState& s) { s.volume = volume; });
        status(id, kInfo, applied);
        deps_.backend.send_active_clients_list(true);
        return;
    }
    // error stays empty when there was no encoder to ask, which is no failure and is not logged.
    if (!error.empty())
        common::log("⚠️ GStreamer volume of " + id + " failed, restarting the encoder: " + error);
    if (deps_.backend.os_name() == "Windows" &&
        set_stream_volume_live(port_text(info->state().rtp_port), volume)) {
        info->update([&](StreamState& s) { s.volume = volume; });
        status(id, kInfo, applied);
        deps_.backend.send_active_clients_list(true);
        return;
    }
    if (!info->state().is_playing) {
        // The encoder start takes it, or applies it here if it stored its encoder since the look
        // above (it compares the volume in the same step as it stores the encoder).
        std::shared_ptr<SessionProcess> now;
        info->update([&](StreamState& s) {
            s.volume = volume;
            now = s.encoder;
        });
        if (auto* encoder = encoder_of(now); encoder && !encoder->set_volume(volume / 100.0))
            common::log("⚠️ volume of " + id + " came as its encoder started; the next start takes it");
        status(id, kInfo, applied);
        return;
    }
    auto& table = deps_.backend.active_streams();
    // Tracking stops before the state is copied, and the copy is taken before stop_stream, so it
    // describes the stream as it was while playing, including its position.
    deps_.playback.stop_stream_position_tracking(*info);
    const auto before = info->state();
    const SessionView old_view = session_view(id, info);
    StopOptions opts;
    // The successor uses the same ports, so their leases are named here to be kept over the stop.
    // The failure path at the end clears them.
    opts.keep_lease_ports = stream_entry_port_set(old_view);
    deps_.playback.stop_stream(id, opts);
    {
        std::lock_guard lk(deps_.backend.streams_lock());
        if (auto now = table.get(id); now && as_info(*now) == info) table.erase(id);
    }
    if (!wait(0.3)) return;
    auto next = std::make_shared<StreamInfo>(id, before.speakers, before.file_path, before.rtp_port, volume,
                                             deps_.backend.clock().wall_seconds());
    next->update([&](StreamState& s) {
        s = before;  // same file, position and list context
        // The assignment above also brought back the old volume, encoder and playing flag. The
        // volume must therefore be set after it, and what belongs to the stopped run is reset.
        s.volume = volume;
        s.encoder.reset();
        s.is_playing = false;
        s.playback_start_time.reset();
        s.paused_at.reset();
        s._next_song_triggered = false;
    });
    // Registered before the speakers are told and the encoder starts, so a lookup by id finds the
    // new stream during the pause below.
    table.set(id, next);
    deps_.speakers.send_speaker_command_to_stream(session_view(id, next));
    if (!wait(0.2)) return;
    if (deps_.playback.start_stream_playback(next)) {
        status(id, kPlaying, "در حال پخش: " + before.file_name + " (حجم: " + std::to_string(volume) + "%)");
        return;
    }
    // A failed start is undone: the new entry is removed unless another has replaced it, the
    // speakers are stopped and the kept leases are cleared. The old view serves for this, as the
    // new stream has the same ports.
    status(id, kError, "خطا در راهاندازی مجدد پخش");
    {
        std::lock_guard lk(deps_.backend.streams_lock());
        if (auto now = table.get(id); now && as_info(*now) == next) table.erase(id);
    }
    deps_.speakers.send_stop_to_speakers_stream(old_view);
    deps_.arbitration._clear_rtp_lease_for_stream(old_view);
}

}  // namespace qiv::audio
