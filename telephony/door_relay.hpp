#pragma once
// The stream relay for door video: when door stations have RTSP streams and go2rtc is at hand,
// make sure it runs, writing Support/go2rtc.yaml only when the web console has not written its
// managed one.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace qiv::telephony {

inline constexpr const char* RELAY_MARKER = "Managed by QIV Console";

// `_ensure_go2rtc`: `streams` are (stream name, RTSP URL) of the registered doors. Logs its
// own failures.
void ensure_door_relay(const std::filesystem::path& install_root,
                       const std::vector<std::pair<std::string, std::string>>& streams);

// The relay file for `streams` (only the names and URLs fit to be written; others are logged
// and left out), empty when none is.
std::string door_relay_file(const std::vector<std::pair<std::string, std::string>>& streams);

}  // namespace qiv::telephony
