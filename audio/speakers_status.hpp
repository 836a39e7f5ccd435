#pragma once
// Speakers.txt: every reader and writer of the speaker registry file in this process goes
// through here. One process-wide lock serialises read-modify-write, and an advisory lock on
// "Speakers.txt.lock" beside the file keeps other processes' writers (the web console) out.
#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace qiv::audio {

// Seconds after which a silent speaker counts as offline.
inline constexpr double kSpeakerOfflineAfterSec = 60.0;

enum class SpeakersFileState {
    Rows,        // a JSON array (possibly empty)
    Missing,     // no file, or an empty one
    Unreadable,  // could not be read, or not a JSON array
};

// Reads the rows under the locks and hands them to `read` (an empty array unless Rows).
SpeakersFileState read_speakers_file(const std::filesystem::path& speakers_file,
                                     const std::function<void(const nlohmann::ordered_json& rows)>& read);

// Read-modify-write under the locks: `change` gets the rows (an empty array when the file is
// missing or unreadable) and returns whether to save. A save replaces the whole file through a
// temporary; when that fails it is written in place, and when that fails too the content read
// before is written back. False with `error` when the save failed.
bool update_speakers_file(
    const std::filesystem::path& speakers_file,
    const std::function<bool(nlohmann::ordered_json& rows, SpeakersFileState state)>& change,
    std::string* error = nullptr);

// Sets the online cell (15) to 0 on every row whose last-heard cell (14) is at least 60 s before
// `now` (epoch seconds); a 15-cell row gains the cell. Rewrites the file only when a row changed.
// Returns false with `error` when the file could not be read or written; a missing, empty,
// unparsable or non-list file changes nothing and is no error.
bool mark_silent_speakers_offline(const std::filesystem::path& speakers_file, double now,
                                  std::string* error = nullptr);

}  // namespace qiv::audio
