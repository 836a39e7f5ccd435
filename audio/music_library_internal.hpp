#pragma once

// Helpers shared by the files of music_library.

#include <array>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "audio/music_library.hpp"
#include "common/clock.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/time_util.hpp"
#include "runtime/stores.hpp"

namespace qiv::audio {

using nlohmann::ordered_json;
namespace fs = std::filesystem;

// Whether a file of the library could be read.
enum class FileState { Ok, Missing, Unreadable };

namespace {

constexpr const char* kShared = "__shared__";
constexpr std::array<std::string_view, 9> kAudioExtensions{".mp3", ".wav", ".flac", ".m4a", ".aac",
                                                           ".ogg", ".3gp", ".webm", ".amr"};

inline std::string with_slash(std::string p) {
    if (!p.empty() && p.back() != '/') p += '/';
    return p;
}

inline bool is_true(const ordered_json& object, const char* key) {
    const auto* v = common::json_field(object, key);
    return v && v->is_boolean() && v->get<bool>();
}

// An integer read from a number (truncated) or from a text that is one; nothing otherwise.
// Only volumes are read this way, so a fraction is clamped to 0..100 first: a huge one from the
// broker would not fit the integer.
inline std::optional<long long> as_integer(const ordered_json& v) {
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

inline long long clamp_volume(long long v) {
    return std::clamp<long long>(v, 0, 100);
}

inline std::vector<std::string> string_list(const ordered_json& v) {
    std::vector<std::string> out;
    if (!v.is_array()) return out;
    for (const auto& item : v) out.push_back(common::json_text(item));
    return out;
}

// The local time with microseconds, as the player-block file keeps it.
inline std::string iso_local_micro(common::Clock& clock) {
    const auto now = clock.system_now();
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%06lld",
                  static_cast<long long>(micros < 0 ? micros + 1000000 : micros));
    return common::format_local(now, "%Y-%m-%dT%H:%M:%S") + frac;
}

// Reads a JSON object file. Unreadable covers bad JSON and a top level that is not an object.
inline FileState read_object_file(const fs::path& path, ordered_json& out, std::string& error) {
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

}  // namespace qiv::audio
