#pragma once
// Every printed line of the program goes through here: echoed to the terminal and captured
// into the terminal log file ("[HH:MM:SS] text" entries, emptied at start, rotated past
// 512000 bytes to its second half). Callable from any thread; never throws.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace qiv::common {

class Clock;

// Starts capturing into `path` (directory created, file emptied, start line written).
// Returns false and leaves file logging off when that fails. The echo goes to what standard
// output is at this call, so a later redirect of fd 1 (capturing other output) cannot loop back.
bool log_open(const std::filesystem::path& path, bool echo_to_terminal = true);
void log_close();
void log_set_echo(bool echo);

// One entry. A text of several lines is one entry; an all-blank text writes nothing to the file.
void log(std::string_view text);

// Throttled warning: logs `text` only when `key` was not logged within `interval`.
// Returns true when it logged.
bool log_throttled(std::string_view key, std::string_view text,
                   std::chrono::steady_clock::duration interval = std::chrono::seconds(60));

// Time source for the entry stamps and the throttle (the system clock unless set; tests).
void log_set_clock(std::shared_ptr<Clock> clock);

// Size past which the file is cut to its second half.
inline constexpr std::size_t kLogRotateBytes = 512000;

}  // namespace qiv::common
