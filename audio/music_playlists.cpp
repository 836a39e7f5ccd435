/*
 * Holds the playlists as one JSON map in memory, writes the whole map to `playlists.json` after
 * each change and builds the entries that are published. The changing operations follow one path:
 * take the playlist lock, make sure the file was readable, find the record, edit it, stamp
 * `updated_at` and save. The lock is recursive because loading, saving and editing call each other
 * while holding it. The readable flag ties them together: after a failed load the map is empty,
 * and the flag keeps that empty map from being written over the file.
 */
#include "audio/music_library.hpp"

#include <nlohmann/json.hpp>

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

// ---------------------------------------------------------------- playlists

bool MusicLibrary::load_playlists() {
    std::lock_guard lk(impl_->playlists_lock);
    ordered_json doc;
    std::string error;
    switch (read_object_file(impl_->playlists_file(), doc, error)) {
        case FileState::Missing:
            impl_->playlists = ordered_json::object();
            // Must be set before the save, which refuses to write while the flag is false.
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
    // A document without a `playlists` key is taken as the map itself, ids at the top level; the
    // next save writes it back under `playlists`.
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
    // The map is empty after a failed load, so writing it would erase the playlists still on disk.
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
    // The copy is made under the lock, so the caller can read it freely while commands change the
    // map.
    std::lock_guard lk(impl_->playlists_lock);
    return impl_->playlists;
}

namespace {

// Takes the size the list would have after the change: 50 passes, 51 throws.
void check_limit(std::size_t n) {
    if (n > MusicLibrary::PLAYLIST_MAX_FILES)
        throw PlaylistError("حداکثر " + std::to_string(MusicLibrary::PLAYLIST_MAX_FILES) +
                            " آهنگ در هر پلیلیست مجاز است");
}

// The whole list is saved and announced after every change: a name or file name beyond any real
// one would make each later change cost as much.
constexpr std::size_t kMaxNameBytes = 1024;
constexpr std::size_t kMaxFileBytes = 4096;

// The limit counts bytes, not letters: in UTF-8 a name of two-byte letters reaches it after 512.
void check_name(const std::string& name) {
    if (name.size() > kMaxNameBytes) throw PlaylistError("playlist name is too long");
}

void check_files(const std::vector<std::string>& files) {
    check_limit(files.size());
    for (const auto& f : files)
        if (f.size() > kMaxFileBytes) throw PlaylistError("file name is too long");
}

// The reference points into the map and holds only under the lock and until an id is added or
// erased, since ordered_json keeps its members in a vector. A record that is not an object counts
// as not found.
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
    // Has to come before the lookup: it may reload the file and replace the whole map, which would
    // leave an earlier reference dangling.
    require_readable_playlists(lib);
    auto& record = find_playlist(playlists, id);
    auto files = string_list(record.value("files", ordered_json::array()));
    // `edit` works on a copy of the list, so when it returns false or throws, the record and its
    // `updated_at` stay as they were.
    if (!edit(files)) return;
    record["files"] = files;
    record["updated_at"] = local_now();
    save_or_throw(lib);
}

std::string MusicLibrary::create_playlist(const std::string& name, const std::vector<std::string>& files) {
    check_name(name);
    check_files(files);
    std::lock_guard lk(impl_->playlists_lock);
    impl_->require_readable_playlists(*this);
    // One id per second; a second playlist in the same second gets a suffix instead of
    // replacing the first.
    const std::string base = "playlist_" + std::to_string(static_cast<long long>(std::floor(impl_->now())));
    std::string id = base;
    // Counting starts at 2: three playlists made in second 1700000000 become
    // `playlist_1700000000`, `playlist_1700000000_2` and `playlist_1700000000_3`.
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
    // Both checks run before the first assignment, so a refused update leaves the record
    // untouched.
    if (name) check_name(*name);
    if (files) check_files(*files);
    if (fill_server_id && !record.contains("server_id")) record["server_id"] = server_id();
    if (name) record["name"] = *name;
    // An empty list clears the playlist, while an absent one keeps its files. The time stamp and
    // the save follow in either case.
    if (files) record["files"] = *files;
    record["updated_at"] = impl_->local_now();
    save_or_throw(*this);
}

void MusicLibrary::delete_playlist(const std::string& playlist_id) {
    std::lock_guard lk(impl_->playlists_lock);
    impl_->require_readable_playlists(*this);
    // Called only for its exception: erasing an unknown id would otherwise pass silently.
    find_playlist(impl_->playlists, playlist_id);
    impl_->playlists.erase(playlist_id);
    save_or_throw(*this);
}

void MusicLibrary::add_file_to_playlist(const std::string& playlist_id, const std::string& file) {
    impl_->edit_files(*this, playlist_id, [&](std::vector<std::string>& files) {
        // A file already in the list is a success without a save. Testing this before the limit
        // lets a full playlist of 50 accept a repeated add.
        if (std::find(files.begin(), files.end(), file) != files.end()) return false;
        check_limit(files.size() + 1);
        if (file.size() > kMaxFileBytes) throw PlaylistError("file name is too long");
        files.push_back(file);
        return true;
    });
}

void MusicLibrary::remove_file_from_playlist(const std::string& playlist_id, const std::string& file) {
    impl_->edit_files(*this, playlist_id, [&](std::vector<std::string>& files) {
        auto it = std::find(files.begin(), files.end(), file);
        // A file that is not in the list is no error, but an unknown playlist id still throws.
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
            // Only the last path component is compared, so the name `a.mp3` removes both `a.mp3`
            // and `albums/a.mp3`, whereas a name that contains a folder matches nothing.
            const std::string base = fs::path(f).filename().string();
            return std::find(names.begin(), names.end(), base) != names.end();
        });
        if (kept == files.end()) continue;
        files.erase(kept, files.end());
        record["files"] = files;
        record["updated_at"] = impl_->local_now();
        changed = true;
    }
    // One save covers all playlists, after the loop.
    if (changed) save_or_throw(*this);
    return changed;
}

// Does not try to reload an unreadable file; the map is empty then, and so is the result.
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
            const std::string file = common::json_text(f);
            // Names come from the web console and MQTT: read tags only of files really inside the
            // music folder.
            const auto path = common::safe_join(music_path(), file);
            if (!path || !common::confined_file(music_path(), file)) continue;
            auto meta = _get_track_meta(path->string());
            if (!meta) continue;
            ordered_json row = {{"file", file}};
            for (const char* key : {"title", "artist", "duration"})
                if (!(*meta)[key].is_null()) row[key] = (*meta)[key];
            // A row holding only `file` tells the panel nothing new and would use up budget, so it
            // is left out.
            if (row.size() > 1) meta_list.push_back(std::move(row));
        }
        entry["files_meta"] = std::move(meta_list);
    }
    // Measures the serialized entries inside their `playlists` wrapper, and is run again after
    // each cut.
    auto size_of = [&] { return common::dumps(ordered_json{{"playlists", entries}}).size(); };
    if (size_of() <= kPanelBudgetBytes) return;
    std::vector<std::pair<std::size_t, std::size_t>> order;  // (meta length, index)
    for (std::size_t i = 0; i < entries.size(); ++i)
        order.emplace_back(common::dumps(entries[i]["files_meta"]).size(), i);
    // The longest metadata goes first, so that few playlists lose theirs. With 41000 bytes in
    // total and metadata of 15000 and 9000, replacing the larger by `[]` (2 bytes) leaves 26002,
    // and the other is kept. Equal lengths keep playlist order.
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    int cut = 0;
    for (const auto& [len, i] : order) {
        if (size_of() <= kPanelBudgetBytes) break;
        // Metadata that is already empty frees nothing and must not be counted in the log line.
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
            // The elements of a braced list are evaluated left to right, so `file_count` is read
            // before `files` is moved away; swapping the two would publish a wrong count.
            entries.push_back({{"id", id},
                               {"name", record.value("name", ordered_json(""))},
                               {"file_count", files.size()},
                               {"files", std::move(files)}});
        }
    }
    // Tags are read outside the lock: play threads must not wait on TagLib.
    _attach_files_meta_within_budget(entries);
    // Added after the metadata pass, so stations are not looked up as files of the music folder.
    if (auto radio = _build_radio_playlist_entry()) entries.push_back(std::move(*radio));
    return entries;
}

}  // namespace qiv::audio
