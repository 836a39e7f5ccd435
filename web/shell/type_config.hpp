#pragma once
// The legacy console record Support/type.txt (`type_config`): the red-status speakers and relays,
// the master volume and the red-status texts. The settings page still posts the broker and cloud
// fields with it; a save moves those into Set_Console.txt.
#include <nlohmann/json_fwd.hpp>

#include "common/json.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace qiv::web::shell {

using ordered_json = nlohmann::ordered_json;

// TYPE_PATH: <install root>/Support/type.txt
std::filesystem::path type_config_path();

// type.txt as stored; {} when missing or unreadable.
ordered_json read_type_config_raw();
// Writes the record as given (indent 4, atomically). False with `error` on failure.
[[nodiscard]] bool write_type_config_raw(const ordered_json& record, std::string* error = nullptr);

// The record prepared for pages; never fails: on failure the error record, which carries `error`.
ordered_json read_file();
// Stores a page's record. False with `error` on failure (logged).
[[nodiscard]] bool save_file(const ordered_json& record, std::string* error = nullptr);

// "http://<ip>/viqcgi/play?action=start&file=..&mode=duration&count=..&volume=.."; nullopt when
// `ip` is not a device address (an address or host name with an optional port, nothing else).
std::optional<std::string> create_speaker_url(const std::string& ip, const std::string& file,
                                              const std::string& duration, const std::string& volume);
// The first speaker of a page's list that is not a speaker: an object whose `ip` is not a device
// address, or a text that is not a speaker play URL; nullopt when every one is.
std::optional<std::string> bad_speaker_address(const ordered_json& speakers);
// {ip, file, duration, volume} (all text) of a URL or object entry; four empty texts otherwise.
ordered_json parse_speaker_url(const ordered_json& entry);

using common::clamped_percent;
using common::number_value;

// The settings record a change starts from when Set_Console.txt is missing.
ordered_json default_console_settings();
// Set_Console.txt for a read-modify-write: the default record when the file is missing or empty;
// nullopt (with `error`) when it exists but cannot be read, so it is never overwritten.
std::optional<ordered_json> console_settings_for_change(std::string* error);
// Applies `change` to Set_Console.txt as it is on disk when saved, starting (as
// console_settings_for_change) from the default record when the file is missing or empty, so a
// save of other keys in between is kept. False with `error` set when the record cannot be read
// then or cannot be written.
[[nodiscard]] bool update_console_settings(const std::function<void(ordered_json& record)>& change,
                                           std::string* error);

// The time (seconds since the epoch) the broker settings last changed here; the first query
// sets it to now when nothing has changed since start.
double mqtt_settings_timestamp();
void mark_mqtt_settings_changed();

}  // namespace qiv::web::shell
