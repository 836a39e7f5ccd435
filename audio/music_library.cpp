/*
 * Serves one console's music library: it lists audio files, reads durations, tags and covers, and
 * answers playlist, preset and radio requests over MQTT. Commands enter through
 * handle_library_command, which picks a handler by name; the handler reads or changes a store and
 * publishes an answer. Presets and radios are read from their files at each use, while durations
 * and tags are cached by path and modification time, each cache under its own lock.
 * LibraryHandlers at the end forwards the backend's hooks to the library.
 */
#include "audio/music_library.hpp"

#include <nlohmann/json.hpp>

#include <taglib/attachedpictureframe.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/textidentificationframe.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>
#include <functional>
#include <filesystem>
#include <map>
#include <mutex>

#include "audio/client_ids.hpp"
#include "audio/music_backend.hpp"
#include "audio/music_router.hpp"
#include "audio/stream_table.hpp"
#include "common/clock.hpp"
#include "runtime/stores.hpp"
#include "common/fs.hpp"
#include "common/store_file.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/mqtt.hpp"
#include "common/proc.hpp"
#include "common/safe_path.hpp"
#include "common/text.hpp"
#include "common/time_util.hpp"
#include "audio/music_library_internal.hpp"

namespace qiv::audio {

using nlohmann::ordered_json;
namespace fs = std::filesystem;

bool is_audio_name(const std::string& name) {
    // Only the name is lowered; the entries of kAudioExtensions are compared as they stand, so
    // they must be lower case for Song.MP3 to match.
    const std::string lower = common::to_lower(name);
    return std::any_of(kAudioExtensions.begin(), kAudioExtensions.end(),
                       [&](std::string_view ext) { return lower.ends_with(ext); });
}

// Returns the first attached picture of an MPEG file and reports problems through the record
// instead of throwing. For a file that cannot be read only the error text is filled in, and result
// keeps its default.
CoverArt read_cover_art(const std::string& path) {
    CoverArt art;
    try {
        // The false skips reading the audio properties, which a cover does not need.
        TagLib::MPEG::File file(path.c_str(), false);
        if (!file.isValid()) {
            art.error = "cannot read " + fs::path(path).filename().string();
            return art;
        }
        if (!file.hasID3v2Tag() && !file.hasID3v1Tag()) {
            art.result = CoverArt::Result::NoTag;
            return art;
        }
        // Set before the search, so each later exit without a picture reports NoPicture, including
        // a file that has just an ID3v1 tag.
        art.result = CoverArt::Result::NoPicture;
        if (!file.hasID3v2Tag()) return art;
        const auto& frames = file.ID3v2Tag()->frameListMap()["APIC"];
        for (auto* frame : frames) {
            // The list holds pointers to the base frame type, so an entry that is not a picture
            // frame gives null and is passed over.
            auto* picture = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(frame);
            if (!picture) continue;
            const auto bytes = picture->picture();
            art.mime = picture->mimeType().to8Bit(true);
            // The explicit size matters: image data contains zero bytes, and a copy that stopped
            // at the first one would cut the picture short.
            art.data.assign(bytes.data(), bytes.size());
            art.result = CoverArt::Result::Found;
            return art;
        }
    } catch (const std::exception& e) {
        art.result = CoverArt::Result::ReadError;
        art.error = e.what();
    }
    return art;
}

MusicLibrary::MusicLibrary(MusicLibraryConfig config) : impl_(std::make_unique<Impl>()) {
    config.music_path = with_slash(std::move(config.music_path));
    config.support_dir = with_slash(std::move(config.support_dir));
    // The same identity the backend takes.
    config.console_name = common::trim(config.console_name);
    if (config.console_name.empty()) config.console_name = "Console_Backend";
    // The clock is taken before the next line moves config away; after that the local record must
    // not be read.
    impl_->clock = config.clock ? config.clock : common::system_clock();
    impl_->config = std::move(config);
    // Comes last, once impl_ holds the normalised paths and the console name.
    load_playlists();
}

// Defined here because destroying the unique_ptr needs the complete Impl type, which this
// translation unit has.
MusicLibrary::~MusicLibrary() = default;

const std::string& MusicLibrary::music_path() const {
    return impl_->config.music_path;
}
const std::string& MusicLibrary::support_dir() const {
    return impl_->config.support_dir;
}
// The trimmed console name is the id that answers carry as server_id and that a requested console
// is compared with.
const std::string& MusicLibrary::server_id() const {
    return impl_->config.console_name;
}

// ---------------------------------------------------------------- files, durations, tags

std::vector<std::string> MusicLibrary::get_music_files() const {
    std::vector<std::string> out;
    std::error_code ec;
    // Only the top folder is walked. A missing folder gives an empty list, and an error midway
    // ends the walk but keeps the names found so far.
    for (fs::directory_iterator it(impl_->config.music_path, ec), end; !ec && it != end; it.increment(ec)) {
        // A separate error code, because the loop condition tests ec: one entry that cannot be
        // examined is skipped without ending the walk.
        std::error_code fec;
        if (!it->is_regular_file(fec)) continue;
        std::string name = it->path().filename().string();
        if (is_audio_name(name)) out.push_back(std::move(name));
    }
    // Byte order of UTF-8 is code-point order.
    std::sort(out.begin(), out.end());
    return out;
}

// Returns whole seconds, or 0 for whatever cannot be measured: an empty path, a URL, a missing
// file or an ffprobe run without a usable answer. Those failures are not cached, so the next call
// tries again. With use_cache false the lookup is skipped, but the new result is still stored.
int MusicLibrary::get_audio_duration(const std::string& path, bool use_cache) {
    if (path.empty() || path.find("://") != std::string::npos) return 0;
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return 0;
    // Read before the probe. If the file changes while ffprobe runs, the result is stored under
    // the older time and the next cached lookup measures again.
    const double mtime = common::mtime_seconds(path);
    if (use_cache) {
        // The lock is released before ffprobe starts, so a slow probe does not hold up other
        // callers. Two callers may then probe the same file, and the later store stands.
        std::lock_guard lk(impl_->duration_cache_lock);
        auto it = impl_->file_duration_cache.find(path);
        if (it != impl_->file_duration_cache.end() && it->second.mtime == mtime) return it->second.seconds;
    }
    // An absolute path cannot be taken for an option.
    const std::string arg = fs::absolute(path, ec).string();
    common::RunOptions opts;
    // Limits how long a file that ffprobe cannot get through may block the caller.
    opts.timeout = std::chrono::seconds(15);
    opts.capture_stderr = false;
    auto r = common::run({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                          "default=noprint_wrappers=1:nokey=1", ec ? path : arg},
                         opts);
    if (!r.ok()) return 0;
    auto lines = common::split(common::trim(r.out), '\n');
    if (lines.empty()) return 0;
    const std::string last = common::trim(lines.back());
    double value = 0;
    auto [end, perr] = std::from_chars(last.data(), last.data() + last.size(), value);
    // The number must use up the whole text and be finite: 215.64 gives 215, while N/A or 12abc
    // gives 0.
    if (perr != std::errc() || end != last.data() + last.size() || !std::isfinite(value)) return 0;
    const int seconds = static_cast<int>(value);
    std::lock_guard lk(impl_->duration_cache_lock);
    impl_->file_duration_cache[path] = {mtime, seconds};
    return seconds;
}

// Returns nullopt for a file that is not an mp3, is missing or cannot be read. Otherwise the
// object has all three keys, with null for each fact that was not found, so a readable file
// without tags still gives a result and is cached.
std::optional<ordered_json> MusicLibrary::_get_track_meta(const std::string& path) {
    if (!common::to_lower(path).ends_with(".mp3")) return std::nullopt;
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    const double mtime = common::mtime_seconds(path);
    {
        // The lock covers the lookup alone; the file is parsed without it. An entry counts only
        // while its modification time matches, so an edited file is read again.
        std::lock_guard lk(impl_->tag_cache_lock);
        auto it = impl_->tag_cache.find(path);
        if (it != impl_->tag_cache.end() && it->second.mtime == mtime) return it->second.meta;
    }
    ordered_json meta = {{"title", nullptr}, {"artist", nullptr}, {"duration", nullptr}};
    try {
        // Unlike the cover reader this asks for audio properties, since the duration comes from
        // them; Average is the middle setting between speed and accuracy.
        TagLib::MPEG::File file(path.c_str(), true, TagLib::AudioProperties::Average);
        if (!file.isValid()) return std::nullopt;
        // With false a missing tag comes back as null instead of being created, hence the test.
        if (auto* tag = file.ID3v2Tag(false)) {
            const auto& frames = tag->frameListMap();
            // Looks at the first value of the first frame with this id. A missing, empty or blank
            // one gives nullopt, which leaves the key null.
            auto first_text = [&](const char* id) -> std::optional<std::string> {
                auto it = frames.find(id);
                if (it == frames.end() || it->second.isEmpty()) return std::nullopt;
                auto* text = dynamic_cast<TagLib::ID3v2::TextIdentificationFrame*>(it->second.front());
                if (!text || text->fieldList().isEmpty()) return std::nullopt;
                std::string value = common::trim(text->fieldList().front().to8Bit(true));
                if (value.empty()) return std::nullopt;
                return value;
            };
            if (auto t = first_text("TIT2")) meta["title"] = *t;
            if (auto a = first_text("TPE1")) meta["artist"] = *a;
        }
        // A length of zero is treated as unknown and stays null.
        if (auto* props = file.audioProperties(); props && props->lengthInSeconds() > 0)
            meta["duration"] = props->lengthInSeconds();
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ Could not read tags of ") + path + ": " + e.what());
        return std::nullopt;
    }
    std::lock_guard lk(impl_->tag_cache_lock);
    // second is true only for a new path. A refreshed path keeps its place in tag_order and is not
    // queued twice, so the queue and the map hold the same paths.
    if (impl_->tag_cache.insert_or_assign(path, Impl::Tags{mtime, meta}).second) {
        impl_->tag_order.push_back(path);
        // Eviction follows the order of first insertion, not of last use: one entry past the limit
        // drops the path at the front. Both containers must shrink together.
        while (impl_->tag_order.size() > kTagCacheEntries) {
            impl_->tag_cache.erase(impl_->tag_order.front());
            impl_->tag_order.pop_front();
        }
    }
    return meta;
}

std::optional<std::pair<std::string, std::string>> MusicLibrary::track_tags(const std::string& path) {
    auto meta = _get_track_meta(path);
    if (!meta) return std::nullopt;
    const std::string title = common::json_text((*meta)["title"]);
    const std::string artist = common::json_text((*meta)["artist"]);
    // One of the two is enough, so a caller may get a pair with an empty title or an empty artist.
    if (title.empty() && artist.empty()) return std::nullopt;
    return std::make_pair(title, artist);
}

// ---------------------------------------------------------------- presets

ordered_json MusicLibrary::_load_music_presets_for_mqtt() {
    std::lock_guard lk(impl_->presets_lock);
    ordered_json doc;
    std::string error;
    // Only an unreadable file is logged. Any document that is not an object with a presets array
    // gives an empty array, so callers can iterate without checking.
    if (read_object_file(impl_->presets_file(), doc, error) == FileState::Unreadable)
        common::log("⚠️ Error loading music_presets.json: " + error);
    auto it = doc.is_object() ? doc.find("presets") : doc.end();
    if (!doc.is_object() || it == doc.end() || !it->is_array()) return ordered_json::array();
    return *it;
}

bool MusicLibrary::_save_music_presets_for_mqtt(const ordered_json& presets) {
    std::lock_guard lk(impl_->presets_lock);
    // The list is wrapped under the presets key, where the loader looks for it.
    const std::string text = common::dumps(ordered_json{{"presets", presets}}, common::JsonStyle::Indent2);
    std::string error;
    // No write in place after a failed replace: a save cut short there loses every preset.
    if (common::write_store(impl_->presets_file(), text, &error)) return true;
    common::log("❌ Error saving music_presets.json: " + error);
    return false;
}

// ---------------------------------------------------------------- online radio

ordered_json MusicLibrary::_load_online_radios_console() {
    ordered_json doc;
    std::string error;
    const auto state = read_object_file(impl_->radios_file(), doc, error);
    if (state == FileState::Unreadable) common::log("⚠️ Error loading online_radios.json: " + error);
    // Any other state than Ok gives an empty list, and only Unreadable has been logged by then. A
    // file that was read but holds no radios array gets its own message below.
    if (state != FileState::Ok) return ordered_json::array();
    auto it = doc.find("radios");
    if (it == doc.end() || !it->is_array()) {
        common::log("⚠️ online_radios.json has no list of radios");
        return ordered_json::array();
    }
    return *it;
}

// Gives each playable station a label for display and selection, in file order. Labels are
// numbered when names repeat: three stations called Jazz become Jazz, Jazz (2) and Jazz (3).
std::vector<std::pair<std::string, ordered_json>> MusicLibrary::radio_labels() {
    std::vector<std::pair<std::string, ordered_json>> out;
    std::map<std::string, int> seen;
    for (const auto& station : _load_online_radios_console()) {
        if (!station.is_object()) continue;
        const std::string id = common::trim(common::field_text(station, "id"));
        // Stations without an id or a stream address are left out before counting, so they use up
        // no number.
        if (id.empty() || common::trim(common::field_text(station, "stream_url")).empty()) continue;
        std::string name = common::field_text(station, "name");
        if (name.empty()) name = common::field_text(station, "station_name");
        if (name.empty()) name = id;
        name = common::trim(name);
        // A name of blanks passes the earlier tests and becomes empty only after the trim, so the
        // fallback to the id is needed a second time.
        if (name.empty()) name = id;
        const int n = ++seen[name];
        out.emplace_back(n == 1 ? name : name + " (" + std::to_string(n) + ")", station);
    }
    return out;
}

std::optional<ordered_json> MusicLibrary::_build_radio_playlist_entry() {
    const auto labels = radio_labels();
    // Without a playable station there is no radio playlist at all, rather than an empty one.
    if (labels.empty()) return std::nullopt;
    ordered_json files = ordered_json::array();
    ordered_json meta = ordered_json::array();
    for (const auto& [label, station] : labels) {
        // Both arrays are filled in the same pass, so files and files_meta match index by index.
        // The labels are the ones _resolve_radio_station looks for first.
        files.push_back(label);
        meta.push_back({{"file", label}, {"title", label}, {"artist", ""}, {"duration", 0}});
    }
    return ordered_json{{"id", "radio"},
                        {"name", "رادیو"},
                        {"file_count", labels.size()},
                        {"files", std::move(files)},
                        {"files_meta", std::move(meta)}};
}

// Finds the station for a label, an id or a plain name, and returns nullopt for blank or unknown
// text. The labels are rebuilt from the file, so a number such as (2) follows the file's current
// order.
std::optional<ordered_json> MusicLibrary::_resolve_radio_station(const std::string& file_value) {
    const std::string wanted = common::trim(file_value);
    if (wanted.empty()) return std::nullopt;
    const auto labels = radio_labels();
    // Each pass covers all stations before the next begins, so a label beats an id and an id beats
    // a raw name. With two stations called Jazz, the text Jazz (2) finds the second here and Jazz
    // finds the first.
    for (const auto& [label, station] : labels)
        if (label == wanted) return station;
    for (const auto& [label, station] : labels)
        if (common::trim(common::field_text(station, "id")) == wanted) return station;
    for (const auto& [label, station] : labels)
        if (common::trim(common::field_text(station, "name")) == wanted ||
            common::trim(common::field_text(station, "station_name")) == wanted)
            return station;
    return std::nullopt;
}

// ---------------------------------------------------------------- commands

void MusicLibrary::_publish_music_json(common::MqttClient* client, const std::string& topic,
                                       const ordered_json& record) {
    // A null client is handled like a lost connection: the record is logged as unpublished and
    // dropped, not queued.
    if (!client || !client->is_connected()) {
        common::log("⚠️ MQTT not connected, " + topic + " not published");
        return;
    }
    try {
        auto r = client->publish(topic, common::dumps(record), 1, false);
        // Only a finished publish can be judged; one still in progress is not reported as failed.
        if (r.done() && !r.ok()) common::log("⚠️ Publish on " + topic + " failed: " + r.error());
    } catch (const std::exception& e) {
        common::log("❌ Error publishing " + topic + ": " + e.what());
    }
}

void MusicLibrary::publish_playlists(common::MqttClient* client) {
    if (!client || !client->is_connected()) {
        common::log("⚠️ MQTT not connected, playlists not published");
        return;
    }
    // Built once, so the retry below sends the same lists as the first attempt.
    const std::string payload =
        common::dumps(ordered_json{{"playlists", playlist_entries()}, {"server_id", server_id()}});
    auto r = client->publish("music/playlists", payload, 1, true);
    if (r.done() && !r.ok()) {
        common::log("⚠️ Publishing music/playlists failed (" + r.error() + "), trying once more");
        client->publish("music/playlists", payload, 1, true);
    }
}

void MusicLibrary::send_playlists_for_console(common::MqttClient* client, const std::string& console) {
    // Each console compares the request with its own id and stays silent when another is meant, so
    // only the one addressed answers.
    if (common::trim(console) != server_id()) return;
    if (!client || !client->is_connected()) {
        common::log("⚠️ MQTT not connected, playlists response not sent");
        return;
    }
    _publish_music_json(
        client, "music/playlists_response",
        {{"server_id", server_id()}, {"playlists", playlist_entries()}, {"timestamp", impl_->now()}});
}

void MusicLibrary::publish_playlists(MusicBackend& backend) {
    publish_playlists(backend.client().get());
}

void MusicLibrary::send_playlists_for_console(MusicBackend& backend, const std::string& console) {
    send_playlists_for_console(backend.client().get(), console);
}

void MusicLibrary::send_music_list(MusicBackend& backend) {
    ordered_json msg;
    try {
        const auto files = get_music_files();
        msg = {{"status", "success"},
               {"files", files},
               {"count", files.size()},
               {"server_id", server_id()},
               {"timestamp", impl_->now()}};
    } catch (const std::exception& e) {
        // A failure is answered on the same topic with status error, so the requester gets a reply
        // in both cases.
        msg = {{"status", "error"},
               {"message", std::string("خطا در خواندن لیست فایلها: ") + e.what()},
               {"server_id", server_id()},
               {"timestamp", impl_->now()}};
    }
    _publish_music_json(backend.client().get(), "music/list_response", msg);
}

void MusicLibrary::reload_playlists(MusicBackend& backend) {
    // Loading comes first and happens even when offline. The two messages after it, one general
    // and one addressed to this console, then carry the new lists.
    load_playlists();
    auto client = backend.client();
    if (!client || !client->is_connected()) return;
    publish_playlists(client.get());
    send_playlists_for_console(client.get(), server_id());
}

// Runs one playlist change and publishes one answer for it. Validation and the playlist calls
// report failure by throwing, and the catch turns the text into the answer's error while success
// stays false.
void MusicLibrary::_handle_playlist_crud(common::MqttClient* client, const std::string& action,
                                         const ordered_json& command) {
    ordered_json answer = {{"success", false}, {"action", action}, {"timestamp", impl_->now()}};
    const std::string playlist_id = common::trim(common::field_text(command, "playlist_id"));
    const std::string file = common::field_text(command, "file");
    bool changed = false;
    try {
        if (action == "create") {
            const std::string name = common::trim(common::field_text(command, "name"));
            if (name.empty()) throw PlaylistError("name is required");
            // A create without files passes an empty array. The call sits inside the try, so a
            // field of the wrong type also ends as an error answer.
            const auto id = create_playlist(name, string_list(command.value("files", ordered_json::array())));
            answer["playlist_id"] = id;
            answer["name"] = name;
        } else if (action == "update" || action == "delete") {
            if (playlist_id.empty()) throw PlaylistError("playlist_id is required");
            if (action == "update") {
                // The optionals keep a field that was not sent apart from one sent empty:
                // update_playlist gets nullopt for the first and a value for the second.
                std::optional<std::string> name;
                std::optional<std::vector<std::string>> files;
                if (const auto* n = common::json_field(command, "name")) name = common::json_text(*n);
                if (const auto* f = common::json_field(command, "files")) files = string_list(*f);
                update_playlist(playlist_id, name, files);
            } else {
                delete_playlist(playlist_id);
            }
            answer["playlist_id"] = playlist_id;
        } else {
            // What remains are the actions on a single file, so both fields are required. A new
            // action needs its own branch above this one.
            if (playlist_id.empty() || file.empty()) throw PlaylistError("playlist_id and file are required");
            if (action == "add_file")
                add_file_to_playlist(playlist_id, file);
            else
                remove_file_from_playlist(playlist_id, file);
            answer["playlist_id"] = playlist_id;
            answer["file"] = file;
        }
        answer["success"] = true;
        changed = true;
    } catch (const std::exception& e) {
        answer["error"] = e.what();
    }
    // After a successful change the full lists go out before the answer. A failed action publishes
    // the answer alone.
    if (changed) publish_playlists(client);
    if (!client) return;
    try {
        client->publish("music/playlist_update_response", common::dumps(answer), 1, false);
    } catch (const std::exception& e) {
        common::log(std::string("❌ Error publishing playlist answer: ") + e.what());
    }
}

void MusicLibrary::_handle_music_presets_get(common::MqttClient* client, const ordered_json& command) {
    // The request_id is copied back so the requester can match the answer; it is null when none
    // was sent.
    _publish_music_json(client, "music/presets_response",
                        {{"success", true},
                         {"request_id", command.value("request_id", ordered_json())},
                         {"server_id", server_id()},
                         {"console_name", server_id()},
                         {"presets", _load_music_presets_for_mqtt()},
                         {"timestamp", impl_->now()}});
}

// Changes the volume and speakers of one stored preset. The whole list is loaded, one entry is
// edited in place and the list is saved again. The requester is answered first, and the updated
// list follows for everyone else.
void MusicLibrary::_handle_music_preset_update(common::MqttClient* client, const ordered_json& command) {
    std::string preset_id = common::trim(common::field_text(command, "preset_id"));
    if (preset_id.empty()) preset_id = common::trim(common::field_text(command, "id"));
    ordered_json answer = {{"success", false},
                           {"preset_id", preset_id},
                           {"request_id", command.value("request_id", ordered_json())},
                           {"server_id", server_id()},
                           {"console_name", server_id()}};
    auto presets = _load_music_presets_for_mqtt();
    auto it = std::find_if(presets.begin(), presets.end(), [&](const ordered_json& p) {
        // The test for an empty preset_id keeps a request without an id from matching a stored
        // preset that has none either.
        return p.is_object() && !preset_id.empty() && common::trim(common::field_text(p, "id")) == preset_id;
    });
    if (it == presets.end()) {
        answer["error"] = "Preset not found";
        _publish_music_json(client, "music/preset_update_response", answer);
        return;
    }
    if (const auto* v = common::json_field(command, "volume")) {
        // A boolean is turned away before as_integer sees it. A volume that yields no integer
        // leaves the stored one as it was, and the update goes on.
        if (auto n = v->is_boolean() ? std::nullopt : as_integer(*v)) (*it)["volume"] = clamp_volume(*n);
    }
    // An array replaces the stored speakers as a whole, so an empty one clears them, while any
    // other type leaves them alone. Items that are neither text nor number, or that speaker_of
    // reduces to nothing, are dropped.
    if (const auto* ids = common::json_field(command, "speaker_ids"); ids && ids->is_array()) {
        ordered_json kept = ordered_json::array();
        for (const auto& item : *ids) {
            if (!item.is_string() && !item.is_number()) continue;
            std::string s = speaker_of(common::json_text(item));
            if (!s.empty()) kept.push_back(std::move(s));
        }
        (*it)["speaker_ids"] = std::move(kept);
    }
    (*it)["updated_at"] = impl_->now();
    // A failed save ends with an error answer, and the edited list is not sent out.
    if (!_save_music_presets_for_mqtt(presets)) {
        answer["error"] = "Failed to save preset";
        _publish_music_json(client, "music/preset_update_response", answer);
        return;
    }
    answer["success"] = true;
    // The iterator is still valid because the array has not grown or shrunk since the search.
    answer["preset"] = *it;
    _publish_music_json(client, "music/preset_update_response", answer);
    // This copy has no request_id, since it announces the new state instead of answering one
    // request.
    _publish_music_json(client, "music/presets_response",
                        {{"success", true},
                         {"server_id", server_id()},
                         {"console_name", server_id()},
                         {"presets", presets},
                         {"timestamp", impl_->now()}});
}

void MusicLibrary::handle_library_command(MusicBackend& backend, const std::string& name,
                                          const ordered_json& command) {
    // The handlers take a raw pointer, so the holder stays in a local variable until they return.
    auto client_holder = backend.client();
    auto* client = client_holder.get();
    // A name that matches no branch is ignored without an answer.
    if (name == "get_list") {
        send_music_list(backend);
    } else if (name == "get_playlists") {
        // Without a console in the request the lists go to the general topic; with one they go out
        // as a response, provided it names this console.
        const std::string console = payload_console(command);
        if (console.empty())
            publish_playlists(client);
        else
            send_playlists_for_console(client, console);
    } else if (name.starts_with("playlist_")) {
        // Nine is the length of the playlist_ prefix, so playlist_add_file is passed on as
        // add_file.
        _handle_playlist_crud(client, name.substr(9), command);
    } else if (name == "get_music_presets") {
        _handle_music_presets_get(client, command);
    } else if (name == "update_music_preset") {
        _handle_music_preset_update(client, command);
    } else if (name == "get_player_blocks") {
        _handle_player_blocks_get(client, command);
    } else if (name == "player_block_upsert") {
        _handle_player_block_upsert(client, command);
    } else if (name == "player_block_delete") {
        _handle_player_block_delete(client, command);
    }
}

// ---------------------------------------------------------------- handlers

void LibraryHandlers::library_command(MusicBackend& backend, const std::string& name,
                                      const ordered_json& command) {
    // Plain forwarding, here and in the methods below: library_ is used without a test, so it must
    // be set before a hook is called.
    library_->handle_library_command(backend, name, command);
}

void LibraryHandlers::reload_playlists(MusicBackend& backend) {
    library_->reload_playlists(backend);
}

double LibraryHandlers::probe_duration(const std::string& path) {
    // Whole seconds widen to double, and the library's 0 for a failed measurement agrees with the
    // base class's value for unknown.
    return library_->get_audio_duration(path);
}

std::optional<std::pair<std::string, std::string>> LibraryHandlers::file_tags(const std::string& path) {
    return library_->track_tags(path);
}

}  // namespace qiv::audio
