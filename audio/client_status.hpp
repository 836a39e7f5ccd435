#pragma once

#include <string>

namespace qiv::audio {

// Status words of the answers a playing client gets.
inline const std::string kStopped = "stopped";
inline const std::string kPlaying = "playing";
inline const std::string kPaused = "paused";
inline const std::string kError = "error";
inline const std::string kInfo = "info";

}  // namespace qiv::audio
