#pragma once
// The periodic offline check of the speaker registry: a speaker not heard from for 60 s is
// marked offline in Speakers.txt.
#include <filesystem>
#include <string>

namespace qiv::audio {

// Seconds after which a silent speaker counts as offline.
inline constexpr double kSpeakerOfflineAfterSec = 60.0;

// Sets the online cell (15) to 0 on every row whose last-heard cell (14) is at least 60 s before
// `now` (epoch seconds); a 15-cell row gains the cell. Rewrites the file only when a row changed.
// Returns false with `error` when the file could not be read or written; a missing, empty,
// unparsable or non-list file changes nothing and is no error.
bool mark_silent_speakers_offline(const std::filesystem::path& speakers_file, double now,
                                  std::string* error = nullptr);

}  // namespace qiv::audio
