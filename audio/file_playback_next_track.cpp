/*
 * Picks the file after or before the current one by the session's play mode, and carries a session
 * from an ended track to the next. The two rules work on a StreamState alone; the FilePlayback
 * wrappers run them inside StreamInfo::update. play_next_file builds a fresh StreamInfo, copies
 * mode, list and permutation from the ended one, and registers it only when the client's slot in
 * the session table is free, so the caller must have removed the ended entry first. The speaker
 * command, when needed, the encoder start and the status follow in that order.
 */
#include "audio/file_playback.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <numeric>
#include <random>

#include "audio/ffmpeg_encoder.hpp"
#include "audio/music_backend.hpp"
#include "audio/radio_nowplaying.hpp"
#include "audio/port_arbitration.hpp"
#include "audio/speaker_channel.hpp"
#include "audio/stream_engine.hpp"
#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/exception_text.hpp"
#include "common/excerpt.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/mqtt.hpp"
#include "common/safe_path.hpp"
#include "common/text.hpp"
#include "audio/file_playback_internal.hpp"

namespace qiv::audio {

using nlohmann::ordered_json;
namespace fs = std::filesystem;

// Gives nothing for an empty list, for off and single, and at the last file under all. The index
// may lie outside the list, so one, repeat and all check it before they call at, which does not.
std::optional<std::string> next_file_for(StreamState& s, const Shuffler& shuffle) {
    const int n = static_cast<int>(s.available_files.size());
    if (n == 0) return std::nullopt;
    const int cur = s.current_file_index;
    const std::string mode = s.play_mode == "repeat_one" ? "one" : s.play_mode;
    const auto at = [&](int i) { return s.available_files[static_cast<std::size_t>(i)]; };
    if (mode == "off" || mode == "single") return std::nullopt;
    if (mode == "one") return cur >= 0 && cur < n ? std::optional(at(cur)) : std::nullopt;
    if (mode == "repeat") return at(cur + 1 >= n || cur + 1 < 0 ? 0 : cur + 1);
    if (mode == "shuffle") {
        if (s.shuffled_indices.empty()) s.shuffled_indices = shuffle(n);
        // The place in the round is found by value, not kept as a counter: with {2, 0, 1} and
        // current 0 the next is file 1. After file 1 the round is over, so a new permutation is
        // drawn and its first entry plays.
        auto it = std::find(s.shuffled_indices.begin(), s.shuffled_indices.end(), cur);
        if (it == s.shuffled_indices.end() || it + 1 == s.shuffled_indices.end()) {
            s.shuffled_indices = shuffle(n);
            return at(s.shuffled_indices.front());
        }
        return at(*(it + 1));
    }
    // "all" and anything else.
    if (cur + 1 >= n || cur + 1 < 0) return std::nullopt;
    return at(cur + 1);
}

// Ends in other places than the next rule: single replays the current file, as one does, and off
// steps back but gives nothing at the first file. Under all and repeat, index 0 of 3 files gives
// 2.
std::optional<std::string> previous_file_for(StreamState& s, const Shuffler& shuffle) {
    const int n = static_cast<int>(s.available_files.size());
    if (n == 0) return std::nullopt;
    const int cur = s.current_file_index;
    const std::string mode = s.play_mode == "repeat_one" ? "one" : s.play_mode;
    const auto at = [&](int i) { return s.available_files[static_cast<std::size_t>(i)]; };
    if (mode == "one" || mode == "single") return cur >= 0 && cur < n ? std::optional(at(cur)) : std::nullopt;
    if (mode == "off") return cur - 1 >= 0 && cur - 1 < n ? std::optional(at(cur - 1)) : std::nullopt;
    if (mode == "shuffle") {
        if (s.shuffled_indices.empty()) s.shuffled_indices = shuffle(n);
        auto it = std::find(s.shuffled_indices.begin(), s.shuffled_indices.end(), cur);
        if (it == s.shuffled_indices.end()) {
            s.shuffled_indices = shuffle(n);
            return at(s.shuffled_indices.back());
        }
        // The first entry of the permutation is preceded by its last: with {2, 0, 1} and current 2
        // this gives file 1, without a new draw.
        return at(it == s.shuffled_indices.begin() ? s.shuffled_indices.back() : *(it - 1));
    }
    // "all", "repeat" and anything else wrap to the last file.
    return at(cur - 1 >= 0 && cur - 1 < n ? cur - 1 : n - 1);
}
// ---------------------------------------------------------------------------------------------
// Next track

std::optional<std::string> FilePlayback::get_next_file_for_stream(StreamInfo& info) {
    std::optional<std::string> out;
    // Runs inside update because the rule may replace shuffled_indices. The current index is not
    // moved here; play_next_file sets it on the new record.
    info.update(
        [&](StreamState& s) { out = next_file_for(s, [this](int n) { return draw_permutation(n); }); });
    return out;
}

std::optional<std::string> FilePlayback::get_previous_file_for_stream(StreamInfo& info) {
    std::optional<std::string> out;
    info.update(
        [&](StreamState& s) { out = previous_file_for(s, [this](int n) { return draw_permutation(n); }); });
    return out;
}

bool FilePlayback::play_next_file(const std::string& client_id, const std::string& next_file,
                                  const std::vector<std::string>& speakers, const PortValue& rtp_port,
                                  int volume, const std::optional<StreamEntry>& previous) {
    // The ports of the ended session, released when the list cannot go on.
    SessionView ended;
    // This view replaces the ended session's table entry, which is already gone, so that its
    // speakers and port lease can still be released.
    ended.client_id = client_id;
    ended.is_stream_info = true;
    ended.speakers = speakers;
    ended.rtp_port = port_text(rtp_port);
    const auto give_up = [&] {
        if (!speakers.empty()) deps_.speakers.send_stop_to_speakers_stream(ended);
        deps_.arbitration._clear_rtp_lease_for_stream(ended);
    };
    try {
        // A name that would leave the music folder gives no path and ends like a missing file.
        const auto path = media_path(next_file);
        std::error_code ec;
        if (!path || !fs::is_regular_file(*path, ec)) {
            deps_.backend.send_status_to_client(client_id, kError, "فایل یافت نشد: " + next_file);
            give_up();
            return false;
        }
        auto info = std::make_shared<StreamInfo>(client_id, speakers, path->string(), rtp_port, volume,
                                                 deps_.backend.clock().wall_seconds());
        double duration = 0;
        try {
            // A failed lookup does not stop the play: the duration stays 0.
            if (deps_.library.get_audio_duration) duration = deps_.library.get_audio_duration(path->string());
        } catch (...) {
            common::log("⚠️ Duration of " + path->string() +
                        " unknown: " + common::current_exception_text());
        }
        std::optional<StreamState> prev;
        if (previous)
            if (const auto* p = std::get_if<std::shared_ptr<StreamInfo>>(&*previous)) prev = (*p)->state();
        info->update([&](StreamState& s) {
            s.file_duration = std::max(duration, 0.0);
            s._duration_calculated = true;
            if (prev) {
                s.play_mode = prev->play_mode;
                s.available_files = prev->available_files;
                s.shuffled_indices = prev->shuffled_indices;
                s.playlist_id = prev->playlist_id;
            } else {
                s.play_mode = "all";
            }
            // Looked up by next_file, since the list is searched by name while the record holds
            // the full path. A name not found gives 0. Without a previous StreamInfo the list is
            // empty, so nothing follows this track.
            s.current_file_index = index_of(s.available_files, next_file);
            s.current_playlist_index = s.current_file_index;
            s._next_song_triggered = false;
        });
        // The list goes on only where nothing took this client over while the track changed: a
        // stop of the ended session, a new play, a clean-up or shutdown each win over it.
        bool go_on = false;
        {
            // The check and the insert share one hold of streams_lock, so no other holder can
            // register a session between them. stop_requested and shutting_down take threads_mu_
            // inside it, which fits the lock order.
            std::lock_guard lk(deps_.backend.streams_lock());
            bool prev_stopped = false;
            if (previous)
                if (const auto* p = std::get_if<std::shared_ptr<StreamInfo>>(&*previous))
                    prev_stopped = stop_requested(**p);
            go_on = !prev_stopped && !shutting_down() && !deps_.backend.active_streams().contains(client_id);
            if (go_on) deps_.backend.active_streams().set(client_id, info);
        }
        // give_up is not called here: the speakers and port may by now belong to the session that
        // took over.
        if (!go_on) {
            common::log("⏭️ next track of " + client_id +
                        " dropped: the session was stopped or replaced");
            return false;
        }

        // An unchanged port and speaker list needs no new command, only a short gap. Speakers are
        // compared in order, so the same ones listed differently get the command again.
        const bool same_target =
            prev && port_text(prev->rtp_port) == port_text(rtp_port) && prev->speakers == speakers;
        if (same_target) {
            sleep(0.2);
        } else {
            deps_.speakers.send_speaker_command_to_stream(session_view(client_id, info));
            sleep(0.5);
        }
        if (start_stream_playback(info)) {
            deps_.backend.send_status_to_client(client_id, kPlaying, "در حال پخش: " + next_file);
            sleep(0.2);
            deps_.backend.send_active_clients_list(false);
            return true;
        }
        deps_.backend.send_status_to_client(client_id, kError, "خطا در پخش: " + next_file, StreamEntry(info));
        erase_if_current(info);
        give_up();
        return false;
    } catch (const std::exception& e) {
        common::log(std::string("❌ play_next_file: ") + e.what());
        return false;
    }
}

}  // namespace qiv::audio
