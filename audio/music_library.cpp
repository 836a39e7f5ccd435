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

namespace qiv::audio {

using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kShared = "__shared__";
constexpr std::array<std::string_view, 9> kAudioExtensions{".mp3", ".wav", ".flac", ".m4a", ".aac",
                                                           ".ogg", ".3gp", ".webm", ".amr"};

std::string with_slash(std::string p) {
    if (!p.empty() && p.back() != '/') p += '/';
    return p;
}

bool is_true(const ordered_json& object, const char* key) {
    const auto* v = json_field(object, key);
    return v && v->is_boolean() && v->get<bool>();
}

// An integer read from a number (truncated) or from a text that is one; nothing otherwise.
// Only volumes are read this way, so a fraction is clamped to 0..100 first: a huge one from the
// broker would not fit the integer.
std::optional<long long> as_integer(const ordered_json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (!std::isfinite(d)) return std::nullopt;
        return static_cast<long long>(std::trunc(std::clamp(d, 0.0, 100.0)));
    }
    if (v.is_string()) {
        const std::string t = common::trim(v.get<std::string>());
        long long out = 0;
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
        if (ec == std::errc() && end == t.data() + t.size() && !t.empty()) return out;
    }
    return std::nullopt;
}

long long clamp_volume(long long v) {
    return std::clamp<long long>(v, 0, 100);
}

std::vector<std::string> string_list(const ordered_json& v) {
    std::vector<std::string> out;
    if (!v.is_array()) return out;
    for (const auto& item : v) out.push_back(json_text(item));
    return out;
}

// The local time with microseconds, as the player-block file keeps it.
std::string iso_local_micro(common::Clock& clock) {
    const auto now = clock.system_now();
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%06lld",
                  static_cast<long long>(micros < 0 ? micros + 1000000 : micros));
    return common::format_local(now, "%Y-%m-%dT%H:%M:%S") + frac;
}

enum class FileState { Ok, Missing, Unreadable };

// Reads a JSON object file. Unreadable covers bad JSON and a top level that is not an object.
FileState read_object_file(const fs::path& path, ordered_json& out, std::string& error) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return FileState::Missing;
    // A file cut short or emptied by something else gives the last good copy when there is one.
    auto text = runtime::read_store(path);
    if (!text) text = common::read_file(path);
    if (!text) {
        error = "cannot read";
        return FileState::Unreadable;
    }
    auto parsed = common::parse_json(*text);
    if (!parsed || !parsed->is_object()) {
        error = parsed ? "not an object" : "invalid JSON";
        return FileState::Unreadable;
    }
    out = std::move(*parsed);
    return FileState::Ok;
}

}  // namespace

bool is_audio_name(const std::string& name) {
    const std::string lower = common::to_lower(name);
    return std::any_of(kAudioExtensions.begin(), kAudioExtensions.end(),
                       [&](std::string_view ext) { return lower.ends_with(ext); });
}

CoverArt read_cover_art(const std::string& path) {
    CoverArt art;
    try {
        TagLib::MPEG::File file(path.c_str(), false);
        if (!file.isValid()) {
            art.error = "cannot read " + fs::path(path).filename().string();
            return art;
        }
        if (!file.hasID3v2Tag() && !file.hasID3v1Tag()) {
            art.result = CoverArt::Result::NoTag;
            return art;
        }
        art.result = CoverArt::Result::NoPicture;
        if (!file.hasID3v2Tag()) return art;
        const auto& frames = file.ID3v2Tag()->frameListMap()["APIC"];
        for (auto* frame : frames) {
            auto* picture = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(frame);
            if (!picture) continue;
            const auto bytes = picture->picture();
            art.mime = picture->mimeType().to8Bit(true);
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

struct MusicLibrary::Impl {
    MusicLibraryConfig config;
    std::shared_ptr<common::Clock> clock;

    struct Duration {
        double mtime;
        int seconds;
    };
    std::mutex duration_cache_lock;
    std::map<std::string, Duration> file_duration_cache;

    struct Tags {
        double mtime;
        ordered_json meta;
    };
    std::mutex tag_cache_lock;
    std::map<std::string, Tags> tag_cache;
    std::deque<std::string> tag_order;  // oldest first

    std::recursive_mutex playlists_lock;
    ordered_json playlists = ordered_json::object();
    bool playlists_readable = true;

    std::mutex player_blocks_lock;
    bool player_blocks_stamped = false;

    std::mutex presets_lock;

    fs::path playlists_file() const { return fs::path(config.music_path) / "playlists.json"; }
    fs::path presets_file() const { return fs::path(config.support_dir) / "music_presets.json"; }
    fs::path blocks_file() const { return fs::path(config.support_dir) / "player_blocks.json"; }
    fs::path radios_file() const { return fs::path(config.support_dir) / "online_radios.json"; }

    double now() const { return clock->wall_seconds(); }
    std::string local_now() const { return common::format_local(clock->system_now(), "%Y-%m-%d %H:%M:%S"); }

    // Player blocks: {blocks, updated_at}; state tells whether the file could be read.
    FileState load_blocks(ordered_json& data);
    bool save_blocks(ordered_json blocks);

    // Changes a playlist's files; `edit` returns false when it changed nothing (no save).
    void edit_files(MusicLibrary& lib, const std::string& id,
                    const std::function<bool(std::vector<std::string>&)>& edit);

    // Refuses a playlist change while the file cannot be read (a fresh read may mend it).
    void require_readable_playlists(MusicLibrary& lib) {
        if (playlists_readable || lib.load_playlists()) return;
        common::log("❌ playlists.json is unreadable; change refused, file kept");
        throw PlaylistError("playlists.json is unreadable; change refused");
    }
};

MusicLibrary::MusicLibrary(MusicLibraryConfig config) : impl_(std::make_unique<Impl>()) {
    config.music_path = with_slash(std::move(config.music_path));
    config.support_dir = with_slash(std::move(config.support_dir));
    // The same identity the backend takes.
    config.console_name = common::trim(config.console_name);
    if (config.console_name.empty()) config.console_name = "Console_Backend";
    impl_->clock = config.clock ? config.clock : common::system_clock();
    impl_->config = std::move(config);
    load_playlists();
}

MusicLibrary::~MusicLibrary() = default;

const std::string& MusicLibrary::music_path() const {
    return impl_->config.music_path;
}
const std::string& MusicLibrary::support_dir() const {
    return impl_->config.support_dir;
}
const std::string& MusicLibrary::server_id() const {
    return impl_->config.console_name;
}

// ---------------------------------------------------------------- files, durations, tags

std::vector<std::string> MusicLibrary::get_music_files() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(impl_->config.music_path, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code fec;
        if (!it->is_regular_file(fec)) continue;
        std::string name = it->path().filename().string();
        if (is_audio_name(name)) out.push_back(std::move(name));
    }
    // Byte order of UTF-8 is code-point order.
    std::sort(out.begin(), out.end());
    return out;
}

int MusicLibrary::get_audio_duration(const std::string& path, bool use_cache) {
    if (path.empty() || path.find("://") != std::string::npos) return 0;
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return 0;
    const double mtime = common::mtime_seconds(path);
    if (use_cache) {
        std::lock_guard lk(impl_->duration_cache_lock);
        auto it = impl_->file_duration_cache.find(path);
        if (it != impl_->file_duration_cache.end() && it->second.mtime == mtime) return it->second.seconds;
    }
    // An absolute path cannot be taken for an option.
    const std::string arg = fs::absolute(path, ec).string();
    common::RunOptions opts;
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
    if (perr != std::errc() || end != last.data() + last.size() || !std::isfinite(value)) return 0;
    const int seconds = static_cast<int>(value);
    std::lock_guard lk(impl_->duration_cache_lock);
    impl_->file_duration_cache[path] = {mtime, seconds};
    return seconds;
}

std::optional<ordered_json> MusicLibrary::_get_track_meta(const std::string& path) {
    if (!common::to_lower(path).ends_with(".mp3")) return std::nullopt;
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    const double mtime = common::mtime_seconds(path);
    {
        std::lock_guard lk(impl_->tag_cache_lock);
        auto it = impl_->tag_cache.find(path);
        if (it != impl_->tag_cache.end() && it->second.mtime == mtime) return it->second.meta;
    }
    ordered_json meta = {{"title", nullptr}, {"artist", nullptr}, {"duration", nullptr}};
    try {
        TagLib::MPEG::File file(path.c_str(), true, TagLib::AudioProperties::Average);
        if (!file.isValid()) return std::nullopt;
        if (auto* tag = file.ID3v2Tag(false)) {
            const auto& frames = tag->frameListMap();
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
        if (auto* props = file.audioProperties(); props && props->lengthInSeconds() > 0)
            meta["duration"] = props->lengthInSeconds();
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ Could not read tags of ") + path + ": " + e.what());
        return std::nullopt;
    }
    std::lock_guard lk(impl_->tag_cache_lock);
    if (impl_->tag_cache.insert_or_assign(path, Impl::Tags{mtime, meta}).second) {
        impl_->tag_order.push_back(path);
        while (impl_->tag_order.size() > kTagCacheEntries) {
            impl_->tag_cache.erase(impl_->tag_order.front());
            impl_->tag_order.pop_front();
        }
    }
    return meta;
}

// ---------------------------------------------------------------- playlists

bool MusicLibrary::load_playlists() {
    std::lock_guard lk(impl_->playlists_lock);
    ordered_json doc;
    std::string error;
    switch (read_object_file(impl_->playlists_file(), doc, error)) {
        case FileState::Missing:
            impl_->playlists = ordered_json::object();
            impl_->playlists_readable = true;
            save_playlists();
            return true;
        case FileState::Unreadable:
            common::log("❌ Error loading playlists.json: " + error);
            impl_->playlists = ordered_json::object();
            impl_->playlists_readable = false;
            return false;
        case FileState::Ok:
            break;
    }
    auto it = doc.find("playlists");
    if (it == doc.end()) {
        impl_->playlists = std::move(doc);
    } else if (it->is_object()) {
        impl_->playlists = std::move(*it);
    } else {
        common::log("❌ Error loading playlists.json: playlists is not an object");
        impl_->playlists = ordered_json::object();
        impl_->playlists_readable = false;
        return false;
    }
    impl_->playlists_readable = true;
    return true;
}

bool MusicLibrary::save_playlists() {
    std::lock_guard lk(impl_->playlists_lock);
    if (!impl_->playlists_readable) {
        common::log("❌ playlists.json is unreadable; not overwritten");
        return false;
    }
    std::string error;
    const ordered_json doc = {{"playlists", impl_->playlists}};
    if (!common::write_store(impl_->playlists_file(), common::dumps(doc, common::JsonStyle::Indent4),
                             &error)) {
        common::log("❌ Error saving playlists.json: " + error);
        return false;
    }
    return true;
}

ordered_json MusicLibrary::playlists() const {
    std::lock_guard lk(impl_->playlists_lock);
    return impl_->playlists;
}

namespace {

void check_limit(std::size_t n) {
    if (n > MusicLibrary::PLAYLIST_MAX_FILES)
        throw PlaylistError("حداکثر " + std::to_string(MusicLibrary::PLAYLIST_MAX_FILES) +
                            " آهنگ در هر پلیلیست مجاز است");
}

ordered_json& find_playlist(ordered_json& map, const std::string& id) {
    auto it = map.find(id);
    if (it == map.end() || !it->is_object()) throw PlaylistError("پلیلیست " + id + " یافت نشد");
    return *it;
}

void save_or_throw(MusicLibrary& lib) {
    if (!lib.save_playlists()) throw PlaylistError("playlists.json could not be saved");
}

}  // namespace

void MusicLibrary::Impl::edit_files(MusicLibrary& lib, const std::string& id,
                                    const std::function<bool(std::vector<std::string>&)>& edit) {
    std::lock_guard lk(playlists_lock);
    require_readable_playlists(lib);
    auto& record = find_playlist(playlists, id);
    auto files = string_list(record.value("files", ordered_json::array()));
    if (!edit(files)) return;
    record["files"] = files;
    record["updated_at"] = local_now();
    save_or_throw(lib);
}

std::string MusicLibrary::create_playlist(const std::string& name, const std::vector<std::string>& files) {
    check_limit(files.size());
    std::lock_guard lk(impl_->playlists_lock);
    impl_->require_readable_playlists(*this);
    // One id per second; a second playlist in the same second gets a suffix instead of
    // replacing the first.
    const std::string base = "playlist_" + std::to_string(static_cast<long long>(std::floor(impl_->now())));
    std::string id = base;
    for (int n = 2; impl_->playlists.contains(id); ++n) id = base + "_" + std::to_string(n);
    const std::string now = impl_->local_now();
    impl_->playlists[id] = {{"id", id},          {"name", name},      {"files", files},
                            {"created_at", now}, {"updated_at", now}, {"server_id", server_id()}};
    save_or_throw(*this);
    return id;
}

void MusicLibrary::update_playlist(const std::string& playlist_id, const std::optional<std::string>& name,
                                   const std::optional<std::vector<std::string>>& files,
                                   bool fill_server_id) {
    std::lock_guard lk(impl_->playlists_lock);
    impl_->require_readable_playlists(*this);
    auto& record = find_playlist(impl_->playlists, playlist_id);
    if (files) check_limit(files->size());
    if (fill_server_id && !record.contains("server_id")) record["server_id"] = server_id();
    if (name) record["name"] = *name;
    if (files) record["files"] = *files;
    record["updated_at"] = impl_->local_now();
    save_or_throw(*this);
}

void MusicLibrary::delete_playlist(const std::string& playlist_id) {
    std::lock_guard lk(impl_->playlists_lock);
    impl_->require_readable_playlists(*this);
    find_playlist(impl_->playlists, playlist_id);
    impl_->playlists.erase(playlist_id);
    save_or_throw(*this);
}

void MusicLibrary::add_file_to_playlist(const std::string& playlist_id, const std::string& file) {
    impl_->edit_files(*this, playlist_id, [&](std::vector<std::string>& files) {
        if (std::find(files.begin(), files.end(), file) != files.end()) return false;
        check_limit(files.size() + 1);
        files.push_back(file);
        return true;
    });
}

void MusicLibrary::remove_file_from_playlist(const std::string& playlist_id, const std::string& file) {
    impl_->edit_files(*this, playlist_id, [&](std::vector<std::string>& files) {
        auto it = std::find(files.begin(), files.end(), file);
        if (it == files.end()) return false;
        files.erase(it);
        return true;
    });
}

bool MusicLibrary::purge_files(const std::vector<std::string>& names) {
    std::lock_guard lk(impl_->playlists_lock);
    impl_->require_readable_playlists(*this);
    bool changed = false;
    for (auto& [id, record] : impl_->playlists.items()) {
        if (!record.is_object()) continue;
        auto files = string_list(record.value("files", ordered_json::array()));
        const auto kept = std::remove_if(files.begin(), files.end(), [&](const std::string& f) {
            const std::string base = fs::path(f).filename().string();
            return std::find(names.begin(), names.end(), base) != names.end();
        });
        if (kept == files.end()) continue;
        files.erase(kept, files.end());
        record["files"] = files;
        record["updated_at"] = impl_->local_now();
        changed = true;
    }
    if (changed) save_or_throw(*this);
    return changed;
}

std::vector<std::string> MusicLibrary::get_playlist_files(const std::string& playlist_id) {
    std::lock_guard lk(impl_->playlists_lock);
    auto it = impl_->playlists.find(playlist_id);
    if (it == impl_->playlists.end() || !it->is_object()) return {};
    return string_list(it->value("files", ordered_json::array()));
}

void MusicLibrary::_attach_files_meta_within_budget(ordered_json& entries) {
    for (auto& entry : entries) {
        ordered_json meta_list = ordered_json::array();
        for (const auto& f : entry["files"]) {
            const std::string file = json_text(f);
            // Names come from the web console and MQTT: read tags only of files really inside the
            // music folder.
            const auto path = common::safe_join(music_path(), file);
            if (!path || !common::confined_file(music_path(), file)) continue;
            auto meta = _get_track_meta(path->string());
            if (!meta) continue;
            ordered_json row = {{"file", file}};
            for (const char* key : {"title", "artist", "duration"})
                if (!(*meta)[key].is_null()) row[key] = (*meta)[key];
            if (row.size() > 1) meta_list.push_back(std::move(row));
        }
        entry["files_meta"] = std::move(meta_list);
    }
    auto size_of = [&] { return common::dumps(ordered_json{{"playlists", entries}}).size(); };
    if (size_of() <= kPanelBudgetBytes) return;
    std::vector<std::pair<std::size_t, std::size_t>> order;  // (meta length, index)
    for (std::size_t i = 0; i < entries.size(); ++i)
        order.emplace_back(common::dumps(entries[i]["files_meta"]).size(), i);
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    int cut = 0;
    for (const auto& [len, i] : order) {
        if (size_of() <= kPanelBudgetBytes) break;
        if (entries[i]["files_meta"].empty()) continue;
        entries[i]["files_meta"] = ordered_json::array();
        ++cut;
    }
    common::log("ℹ️ Playlist metadata dropped from " + std::to_string(cut) +
                " playlist(s) to stay within " + std::to_string(kPanelBudgetBytes) + " bytes");
}

ordered_json MusicLibrary::playlist_entries() {
    ordered_json entries = ordered_json::array();
    {
        std::lock_guard lk(impl_->playlists_lock);
        for (const auto& [id, record] : impl_->playlists.items()) {
            if (!record.is_object()) continue;
            ordered_json files = ordered_json::array();
            for (const auto& f : string_list(record.value("files", ordered_json::array())))
                files.push_back(f);
            entries.push_back({{"id", id},
                               {"name", record.value("name", ordered_json(""))},
                               {"file_count", files.size()},
                               {"files", std::move(files)}});
        }
    }
    // Tags are read outside the lock: play threads must not wait on TagLib.
    _attach_files_meta_within_budget(entries);
    if (auto radio = _build_radio_playlist_entry()) entries.push_back(std::move(*radio));
    return entries;
}

// ---------------------------------------------------------------- presets

ordered_json MusicLibrary::_load_music_presets_for_mqtt() {
    std::lock_guard lk(impl_->presets_lock);
    ordered_json doc;
    std::string error;
    if (read_object_file(impl_->presets_file(), doc, error) == FileState::Unreadable)
        common::log("⚠️ Error loading music_presets.json: " + error);
    auto it = doc.is_object() ? doc.find("presets") : doc.end();
    if (!doc.is_object() || it == doc.end() || !it->is_array()) return ordered_json::array();
    return *it;
}

bool MusicLibrary::_save_music_presets_for_mqtt(const ordered_json& presets) {
    std::lock_guard lk(impl_->presets_lock);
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
    if (state != FileState::Ok) return ordered_json::array();
    auto it = doc.find("radios");
    if (it == doc.end() || !it->is_array()) {
        common::log("⚠️ online_radios.json has no list of radios");
        return ordered_json::array();
    }
    return *it;
}

std::vector<std::pair<std::string, ordered_json>> MusicLibrary::radio_labels() {
    std::vector<std::pair<std::string, ordered_json>> out;
    std::map<std::string, int> seen;
    for (const auto& station : _load_online_radios_console()) {
        if (!station.is_object()) continue;
        const std::string id = common::trim(field_text(station, "id"));
        if (id.empty() || common::trim(field_text(station, "stream_url")).empty()) continue;
        std::string name = field_text(station, "name");
        if (name.empty()) name = field_text(station, "station_name");
        if (name.empty()) name = id;
        name = common::trim(name);
        if (name.empty()) name = id;
        const int n = ++seen[name];
        out.emplace_back(n == 1 ? name : name + " (" + std::to_string(n) + ")", station);
    }
    return out;
}

std::optional<ordered_json> MusicLibrary::_build_radio_playlist_entry() {
    const auto labels = radio_labels();
    if (labels.empty()) return std::nullopt;
    ordered_json files = ordered_json::array();
    ordered_json meta = ordered_json::array();
    for (const auto& [label, station] : labels) {
        files.push_back(label);
        meta.push_back({{"file", label}, {"title", label}, {"artist", ""}, {"duration", 0}});
    }
    return ordered_json{{"id", "radio"},
                        {"name", "رادیو"},
                        {"file_count", labels.size()},
                        {"files", std::move(files)},
                        {"files_meta", std::move(meta)}};
}

std::optional<ordered_json> MusicLibrary::_resolve_radio_station(const std::string& file_value) {
    const std::string wanted = common::trim(file_value);
    if (wanted.empty()) return std::nullopt;
    const auto labels = radio_labels();
    for (const auto& [label, station] : labels)
        if (label == wanted) return station;
    for (const auto& [label, station] : labels)
        if (common::trim(field_text(station, "id")) == wanted) return station;
    for (const auto& [label, station] : labels)
        if (common::trim(field_text(station, "name")) == wanted ||
            common::trim(field_text(station, "station_name")) == wanted)
            return station;
    return std::nullopt;
}

// ---------------------------------------------------------------- player-block clients

namespace {

// "playerblock_<block id>_<6+ digits>", optionally behind "cpb_sync_": the block id part.
std::string player_block_identity(std::string_view id) {
    if (id.starts_with("cpb_sync_")) id.remove_prefix(9);
    if (!id.starts_with("playerblock_")) return {};
    id.remove_prefix(12);
    const auto us = id.rfind('_');
    if (us != std::string_view::npos && id.size() - us - 1 >= 6 && is_all_digits(id.substr(us + 1)))
        id = id.substr(0, us);
    return std::string(id);
}

}  // namespace

std::string MusicLibrary::_resolve_existing_logical_client_id(
    const std::string& client_id, const std::vector<std::string>& running_ids) const {
    const std::string identity = player_block_identity(client_id);
    for (const auto& running : running_ids) {
        if (running == client_id) return running;
        if (!identity.empty() && player_block_identity(running) == identity) return running;
    }
    return client_id;
}

// ---------------------------------------------------------------- player blocks

FileState MusicLibrary::Impl::load_blocks(ordered_json& data) {
    std::unique_lock lk(player_blocks_lock);
    data = {{"blocks", ordered_json::array()}, {"updated_at", nullptr}};
    ordered_json doc;
    std::string error;
    const auto state = read_object_file(blocks_file(), doc, error);
    if (state == FileState::Unreadable) common::log("❌ Error loading player_blocks.json: " + error);
    if (state != FileState::Ok) return state;
    auto it = doc.find("blocks");
    if (it == doc.end() || !it->is_array()) return FileState::Ok;
    data["blocks"] = *it;
    if (doc.contains("updated_at")) data["updated_at"] = doc["updated_at"];
    if (player_blocks_stamped) return FileState::Ok;
    player_blocks_stamped = true;
    int stamped = 0;
    for (auto& block : data["blocks"]) {
        if (!block.is_object() || !field_text(block, "owner_username").empty() ||
            !field_text(block, "owner_id").empty())
            continue;
        block["owner_username"] = kShared;
        block["owner_id"] = kShared;
        ++stamped;
    }
    if (stamped > 0) {
        lk.unlock();
        if (save_blocks(data["blocks"])) {
            common::log("ℹ️ Marked " + std::to_string(stamped) +
                        " player block(s) without owner as shared");
        }
    }
    return FileState::Ok;
}

bool MusicLibrary::Impl::save_blocks(ordered_json blocks) {
    std::lock_guard lk(player_blocks_lock);
    const ordered_json doc = {{"blocks", std::move(blocks)}, {"updated_at", iso_local_micro(*clock)}};
    std::string error;
    if (!common::write_store(blocks_file(), common::dumps(doc, common::JsonStyle::Indent2), &error)) {
        common::log("❌ Error saving player_blocks.json: " + error);
        return false;
    }
    return true;
}

namespace {

bool owner_matches(const ordered_json& block, const std::string& owner) {
    if (owner.empty()) return true;
    const std::string username = field_text(block, "owner_username");
    const std::string owner_id = field_text(block, "owner_id");
    if (owner == kShared) return username == kShared || owner_id == kShared;
    return username == owner || (username.empty() && owner_id == owner);
}

// Whether the command may change an existing block.
bool may_change(const ordered_json& block, const ordered_json& command, const std::string& owner) {
    const std::string block_owner = field_text(block, "owner_username");
    if (block_owner.empty() || block_owner == kShared) return true;
    return is_true(command, "is_admin") || owner == block_owner;
}

// Volume of an upserted block: 0, missing, empty, null or not a number gives 80.
long long block_volume(const ordered_json& block) {
    const auto* v = json_field(block, "volume");
    if (!v) return 80;
    auto n = as_integer(*v);
    if (!n || (v->is_number() && *n == 0 && v->get<double>() == 0.0) || v->is_boolean()) return 80;
    return clamp_volume(*n);
}

}  // namespace

void MusicLibrary::_publish_player_blocks_response(common::MqttClient* client, const std::string& owner,
                                                   const ordered_json& request_id) {
    if (!client) return;
    ordered_json data;
    impl_->load_blocks(data);
    ordered_json blocks = ordered_json::array();
    for (const auto& b : data["blocks"])
        if (b.is_object() && owner_matches(b, owner)) blocks.push_back(b);
    ordered_json msg = {
        {"success", true},          {"blocks", std::move(blocks)}, {"updated_at", data["updated_at"]},
        {"server_id", server_id()}, {"console_name", server_id()}, {"timestamp", impl_->now()}};
    if (!owner.empty()) msg["owner_username"] = owner;
    if (!request_id.is_null()) msg["request_id"] = request_id;
    try {
        auto r = client->publish("music/player_blocks_response", common::dumps(msg), 0, false);
        if (r.done() && !r.ok()) common::log("⚠️ Player blocks response not published: " + r.error());
    } catch (const std::exception& e) {
        common::log(std::string("❌ Error publishing player blocks: ") + e.what());
    }
}

void MusicLibrary::_handle_player_blocks_get(common::MqttClient* client, const ordered_json& command) {
    const std::string console = payload_console(command);
    if (!console.empty() && console != server_id()) return;
    _publish_player_blocks_response(client, common::trim(field_text(command, "owner_username")),
                                    command.value("request_id", ordered_json()));
}

void MusicLibrary::_handle_player_block_upsert(common::MqttClient* client, const ordered_json& command) {
    if (payload_console(command) != server_id()) return;
    const auto* incoming = json_field(command, "block");
    if (!incoming || !incoming->is_object()) return;
    const std::string id = common::trim(field_text(*incoming, "id"));
    if (id.empty()) return;
    const std::string owner = common::trim(field_text(command, "owner_username"));

    ordered_json data;
    if (impl_->load_blocks(data) == FileState::Unreadable) {
        common::log("❌ player_blocks.json is unreadable; upsert of " + id + " refused, file kept");
        return;
    }
    auto given = [&](const char* key, ordered_json fallback) {
        const auto* v = json_field(*incoming, key);
        return v ? *v : fallback;
    };
    ordered_json fields = {
        {"id", id},
        {"name", given("name", id)},
        {"playlist_id", given("playlist_id", "__all__")},
        {"speaker", speaker_of(field_text(*incoming, "speaker"))},
        {"volume", block_volume(*incoming)},
        {"play_mode", given("play_mode", "off")},
        {"current_file", given("current_file", "")},
    };
    auto& blocks = data["blocks"];
    auto existing = std::find_if(blocks.begin(), blocks.end(), [&](const ordered_json& b) {
        return b.is_object() && field_text(b, "id") == id;
    });
    if (existing != blocks.end()) {
        if (!may_change(*existing, command, owner)) return;
        ordered_json updated = *existing;
        updated.update(fields);
        const std::string old_owner = field_text(*existing, "owner_username");
        if (!old_owner.empty()) {
            if (field_text(*existing, "owner_id").empty()) updated["owner_id"] = old_owner;
        } else {
            const std::string new_owner = owner.empty() ? std::string(kShared) : owner;
            updated["owner_username"] = new_owner;
            updated["owner_id"] = new_owner;
        }
        *existing = std::move(updated);
    } else {
        if (owner.empty() && !is_true(command, "is_admin")) return;
        const std::string new_owner = owner.empty() ? std::string(kShared) : owner;
        fields["owner_username"] = new_owner;
        fields["owner_id"] = new_owner;
        blocks.push_back(std::move(fields));
    }
    impl_->save_blocks(blocks);
    _publish_player_blocks_response(client, owner, command.value("request_id", ordered_json()));
}

void MusicLibrary::_handle_player_block_delete(common::MqttClient* client, const ordered_json& command) {
    if (payload_console(command) != server_id()) return;
    const std::string id = common::trim(field_text(command, "id"));
    if (id.empty()) return;
    const std::string owner = common::trim(field_text(command, "owner_username"));
    const auto request_id = command.value("request_id", ordered_json());
    ordered_json data;
    if (impl_->load_blocks(data) == FileState::Unreadable) {
        common::log("❌ player_blocks.json is unreadable; delete of " + id + " refused, file kept");
        return;
    }
    auto& blocks = data["blocks"];
    bool found = false;
    for (const auto& b : blocks) {
        if (!b.is_object() || field_text(b, "id") != id) continue;
        found = true;
        if (!may_change(b, command, owner)) return;
    }
    if (found) {
        ordered_json kept = ordered_json::array();
        for (auto& b : blocks)
            if (!b.is_object() || field_text(b, "id") != id) kept.push_back(std::move(b));
        impl_->save_blocks(std::move(kept));
    }
    _publish_player_blocks_response(client, owner, request_id);
}

// ---------------------------------------------------------------- commands

void MusicLibrary::_publish_music_json(common::MqttClient* client, const std::string& topic,
                                       const ordered_json& record) {
    if (!client || !client->is_connected()) {
        common::log("⚠️ MQTT not connected, " + topic + " not published");
        return;
    }
    try {
        auto r = client->publish(topic, common::dumps(record), 1, false);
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
    const std::string payload =
        common::dumps(ordered_json{{"playlists", playlist_entries()}, {"server_id", server_id()}});
    auto r = client->publish("music/playlists", payload, 1, true);
    if (r.done() && !r.ok()) {
        common::log("⚠️ Publishing music/playlists failed (" + r.error() + "), trying once more");
        client->publish("music/playlists", payload, 1, true);
    }
}

void MusicLibrary::send_playlists_for_console(common::MqttClient* client, const std::string& console) {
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
        msg = {{"status", "error"},
               {"message", std::string("خطا در خواندن لیست فایلها: ") + e.what()},
               {"server_id", server_id()},
               {"timestamp", impl_->now()}};
    }
    _publish_music_json(backend.client().get(), "music/list_response", msg);
}

void MusicLibrary::reload_playlists(MusicBackend& backend) {
    load_playlists();
    auto client = backend.client();
    if (!client || !client->is_connected()) return;
    publish_playlists(client.get());
    send_playlists_for_console(client.get(), server_id());
}

void MusicLibrary::_handle_playlist_crud(common::MqttClient* client, const std::string& action,
                                         const ordered_json& command) {
    ordered_json answer = {{"success", false}, {"action", action}, {"timestamp", impl_->now()}};
    const std::string playlist_id = common::trim(field_text(command, "playlist_id"));
    const std::string file = field_text(command, "file");
    bool changed = false;
    try {
        if (action == "create") {
            const std::string name = common::trim(field_text(command, "name"));
            if (name.empty()) throw PlaylistError("name is required");
            const auto id = create_playlist(name, string_list(command.value("files", ordered_json::array())));
            answer["playlist_id"] = id;
            answer["name"] = name;
        } else if (action == "update" || action == "delete") {
            if (playlist_id.empty()) throw PlaylistError("playlist_id is required");
            if (action == "update") {
                std::optional<std::string> name;
                std::optional<std::vector<std::string>> files;
                if (const auto* n = json_field(command, "name")) name = json_text(*n);
                if (const auto* f = json_field(command, "files")) files = string_list(*f);
                update_playlist(playlist_id, name, files);
            } else {
                delete_playlist(playlist_id);
            }
            answer["playlist_id"] = playlist_id;
        } else {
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
    if (changed) publish_playlists(client);
    if (!client) return;
    try {
        client->publish("music/playlist_update_response", common::dumps(answer), 1, false);
    } catch (const std::exception& e) {
        common::log(std::string("❌ Error publishing playlist answer: ") + e.what());
    }
}

void MusicLibrary::_handle_music_presets_get(common::MqttClient* client, const ordered_json& command) {
    _publish_music_json(client, "music/presets_response",
                        {{"success", true},
                         {"request_id", command.value("request_id", ordered_json())},
                         {"server_id", server_id()},
                         {"console_name", server_id()},
                         {"presets", _load_music_presets_for_mqtt()},
                         {"timestamp", impl_->now()}});
}

void MusicLibrary::_handle_music_preset_update(common::MqttClient* client, const ordered_json& command) {
    std::string preset_id = common::trim(field_text(command, "preset_id"));
    if (preset_id.empty()) preset_id = common::trim(field_text(command, "id"));
    ordered_json answer = {{"success", false},
                           {"preset_id", preset_id},
                           {"request_id", command.value("request_id", ordered_json())},
                           {"server_id", server_id()},
                           {"console_name", server_id()}};
    auto presets = _load_music_presets_for_mqtt();
    auto it = std::find_if(presets.begin(), presets.end(), [&](const ordered_json& p) {
        return p.is_object() && !preset_id.empty() && common::trim(field_text(p, "id")) == preset_id;
    });
    if (it == presets.end()) {
        answer["error"] = "Preset not found";
        _publish_music_json(client, "music/preset_update_response", answer);
        return;
    }
    if (const auto* v = json_field(command, "volume")) {
        if (auto n = v->is_boolean() ? std::nullopt : as_integer(*v)) (*it)["volume"] = clamp_volume(*n);
    }
    if (const auto* ids = json_field(command, "speaker_ids"); ids && ids->is_array()) {
        ordered_json kept = ordered_json::array();
        for (const auto& item : *ids) {
            if (!item.is_string() && !item.is_number()) continue;
            std::string s = speaker_of(json_text(item));
            if (!s.empty()) kept.push_back(std::move(s));
        }
        (*it)["speaker_ids"] = std::move(kept);
    }
    (*it)["updated_at"] = impl_->now();
    if (!_save_music_presets_for_mqtt(presets)) {
        answer["error"] = "Failed to save preset";
        _publish_music_json(client, "music/preset_update_response", answer);
        return;
    }
    answer["success"] = true;
    answer["preset"] = *it;
    _publish_music_json(client, "music/preset_update_response", answer);
    _publish_music_json(client, "music/presets_response",
                        {{"success", true},
                         {"server_id", server_id()},
                         {"console_name", server_id()},
                         {"presets", presets},
                         {"timestamp", impl_->now()}});
}

void MusicLibrary::handle_library_command(MusicBackend& backend, const std::string& name,
                                          const ordered_json& command) {
    auto client_holder = backend.client();
    auto* client = client_holder.get();
    if (name == "get_list") {
        send_music_list(backend);
    } else if (name == "get_playlists") {
        const std::string console = payload_console(command);
        if (console.empty())
            publish_playlists(client);
        else
            send_playlists_for_console(client, console);
    } else if (name.starts_with("playlist_")) {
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
    library_->handle_library_command(backend, name, command);
}

void LibraryHandlers::reload_playlists(MusicBackend& backend) {
    library_->reload_playlists(backend);
}

double LibraryHandlers::probe_duration(const std::string& path) {
    return library_->get_audio_duration(path);
}

std::optional<std::pair<std::string, std::string>> LibraryHandlers::file_tags(const std::string& path) {
    auto meta = library_->_get_track_meta(path);
    if (!meta) return std::nullopt;
    const std::string title = json_text((*meta)["title"]);
    const std::string artist = json_text((*meta)["artist"]);
    if (title.empty() && artist.empty()) return std::nullopt;
    return std::make_pair(title, artist);
}

}  // namespace qiv::audio
