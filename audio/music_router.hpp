#pragma once
// The `music/command` vocabulary and the per-console server filter.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace qiv::audio {

// Who carries a command out.
enum class CommandGroup {
    ActiveClients,  // get_active_clients: answered by the core
    Play,           // play: on a thread of its own
    Session,        // stop, volume, pause, resume, seek, next, previous, play_next, play_previous
    Library,        // lists, playlists, presets and player blocks
    Radio,          // resolve_radio
};

// nothing for a command outside the vocabulary (ignored without a reply).
std::optional<CommandGroup> command_group(std::string_view command);

// Commands that go through whatever console the payload names.
bool is_console_independent_command(std::string_view command);
// `client_control_commands`.
bool is_client_control_command(std::string_view command);

// The console a payload names: `server_id`, else `console_name`, trimmed; empty when none.
std::string payload_console(const nlohmann::ordered_json& command);

struct FilterDecision {
    bool execute = true;
    std::string log_key;   // set when ignored: the throttle key of the log line
    std::string log_line;  // set when ignored
};

// Server filter of `music/command` on the console `server_id`. `is_own_session` tells whether
// a client id is a key of this console's session table.
FilterDecision filter_music_command(const nlohmann::ordered_json& command, std::string_view server_id,
                                    const std::function<bool(const std::string&)>& is_own_session);

}  // namespace qiv::audio
