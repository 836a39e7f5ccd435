/*
 * Reads and rewrites the speaker registry, a JSON array whose speaker rows are arrays themselves.
 * Reading and updating share one loader, which sorts the file into rows, missing or unreadable and
 * yields an empty array in the last two cases. Both take the process mutex before they load, so
 * threads of this process take turns. The offline pass is built on the update path and asks for a
 * save only when a cell really changes.
 */
#include "audio/speakers_status.hpp"

#include <mutex>
#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "common/store_file.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "runtime/stores.hpp"

namespace qiv::audio {

using nlohmann::ordered_json;

namespace {

std::mutex& file_mutex() {
    static std::mutex mu;
    return mu;
}

struct Loaded {
    SpeakersFileState state = SpeakersFileState::Missing;
    ordered_json rows = ordered_json::array();
    std::optional<std::string> raw;
};

// Called with the locks held. The copy from read_store wins when it parses to a list. Otherwise
// the file's own text decides: blank stays Missing, and text that is no list is Unreadable.
Loaded load(const std::filesystem::path& file) {
    Loaded out;
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return out;
    // A list cut short or emptied by something else gives the last good copy.
    if (auto whole = runtime::read_store(file)) {
        if (auto parsed = common::parse_json(*whole); parsed && parsed->is_array()) {
            out.state = SpeakersFileState::Rows;
            out.rows = std::move(*parsed);
            out.raw = std::move(whole);
            return out;
        }
    }
    out.raw = common::read_file(file);
    if (!out.raw) {
        out.state = SpeakersFileState::Unreadable;
        return out;
    }
    if (common::trim(*out.raw).empty()) return out;
    auto parsed = common::parse_json(*out.raw);
    if (!parsed || !parsed->is_array()) {
        out.state = SpeakersFileState::Unreadable;
        return out;
    }
    out.state = SpeakersFileState::Rows;
    out.rows = std::move(*parsed);
    return out;
}

bool is_zero(const ordered_json& v) {
    const auto n = common::number_value(v);
    return n && *n == 0.0;
}

}  // namespace

SpeakersFileState read_speakers_file(const std::filesystem::path& speakers_file,
                                     const std::function<void(const ordered_json& rows)>& read) {
    Loaded loaded;
    {
        std::lock_guard lk(file_mutex());
        common::StoreLock lock(speakers_file, common::StoreLock::Mode::Shared);
        loaded = load(speakers_file);
    }
    // Runs after both locks are released, on rows local to this call, so a slow callback holds up
    // no writer and may itself call update_speakers_file.
    read(loaded.rows);
    return loaded.state;
}

bool update_speakers_file(const std::filesystem::path& speakers_file,
                          const std::function<bool(ordered_json& rows, SpeakersFileState state)>& change,
                          std::string* error) {
    // Held while `change` runs, and not recursive: calling read_speakers_file or this function
    // from inside `change` would deadlock.
    std::lock_guard lk(file_mutex());
    // Replaced whole or not at all: no write in place after a failed replace, which a kill
    // would leave cut short.
    return common::update_store(
        speakers_file,
        [&](const std::optional<std::string>&) -> std::optional<std::string> {
            Loaded loaded = load(speakers_file);
            if (!change(loaded.rows, loaded.state)) return std::nullopt;
            return common::dumps(loaded.rows, common::JsonStyle::Indent2);
        },
        error);
}

bool mark_silent_speakers_offline(const std::filesystem::path& speakers_file, double now,
                                  std::string* error) {
    std::error_code ec;
    if (!std::filesystem::exists(speakers_file, ec)) return true;
    bool unreadable = false;
    const bool saved = update_speakers_file(
        speakers_file,
        [&](ordered_json& rows, SpeakersFileState state) {
            // A file that is there but cannot be read is an error; one that is not a list is not.
            unreadable = state == SpeakersFileState::Unreadable && !common::read_file(speakers_file);
            if (state != SpeakersFileState::Rows) return false;
            bool changed = false;
            for (auto& row : rows) {
                if (!row.is_array() || row.size() < 15) continue;
                const auto last_heard = common::number_value(row[14]);
                // With now = 1000, a speaker last heard at 940 has been silent for exactly 60 s
                // and goes offline, while 941 gives 59 and is left alone.
                if (!last_heard || now - *last_heard < kSpeakerOfflineAfterSec) continue;
                if (row.size() == 15) {
                    row.push_back(0);
                    changed = true;
                } else if (!is_zero(row[15])) {
                    row[15] = 0;
                    changed = true;
                }
            }
            return changed;
        },
        error);
    // The callback returns false both for no change and for a failed read, so this flag carries
    // the read error past the update's own result.
    if (unreadable) {
        if (error) *error = "cannot read " + speakers_file.string();
        return false;
    }
    return saved;
}

}  // namespace qiv::audio
