/*
 * Sorts `music/command` messages: a table lookup gives the group that carries a command out, and a
 * filter decides whether this console acts on it. The filter reads the payload once through
 * `read_music_command` and runs a chain of tests, each of which can let the command through; what
 * passes none of them is ignored, with a throttle key and a log line in the result. Nothing here
 * keeps state, so lookup and filter do not depend on each other's order.
 */
#include "audio/music_router.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <utility>

#include "audio/client_ids.hpp"
#include "audio/music_command.hpp"
#include "audio/stream_table.hpp"
#include "common/excerpt.hpp"
#include "common/text.hpp"
#include "common/json.hpp"

namespace qiv::audio {

using nlohmann::ordered_json;

namespace {

// The array size must match the rows: a larger one would add rows with an empty name and the first
// group, so an empty command would be taken for ActiveClients.
constexpr std::array<std::pair<std::string_view, CommandGroup>, 24> kCommands{{
    {"get_active_clients", CommandGroup::ActiveClients},
    {"get_list", CommandGroup::Library},
    {"get_playlists", CommandGroup::Library},
    {"get_music_presets", CommandGroup::Library},
    {"update_music_preset", CommandGroup::Library},
    {"resolve_radio", CommandGroup::Radio},
    {"play", CommandGroup::Play},
    {"stop", CommandGroup::Session},
    {"volume", CommandGroup::Session},
    {"pause", CommandGroup::Session},
    {"resume", CommandGroup::Session},
    {"seek", CommandGroup::Session},
    {"next", CommandGroup::Session},
    {"previous", CommandGroup::Session},
    {"play_next", CommandGroup::Session},
    {"play_previous", CommandGroup::Session},
    {"playlist_create", CommandGroup::Library},
    {"playlist_update", CommandGroup::Library},
    {"playlist_delete", CommandGroup::Library},
    {"playlist_add_file", CommandGroup::Library},
    {"playlist_remove_file", CommandGroup::Library},
    {"get_player_blocks", CommandGroup::Library},
    {"player_block_upsert", CommandGroup::Library},
    {"player_block_delete", CommandGroup::Library},
}};

constexpr std::array<std::string_view, 6> kConsoleIndependent{"get_active_clients",  "get_player_blocks",
                                                              "player_block_upsert", "player_block_delete",
                                                              "get_music_presets",   "update_music_preset"};

// All of these are Session commands in kCommands. For them the client id can show that the session
// is this console's, even when the payload names another one.
constexpr std::array<std::string_view, 9> kClientControl{
    "volume", "pause", "resume", "seek", "next", "previous", "stop", "play_next", "play_previous"};

template <std::size_t N>
bool in(const std::array<std::string_view, N>& set, std::string_view s) {
    for (auto v : set)
        if (v == s) return true;
    return false;
}

}  // namespace

std::optional<CommandGroup> command_group(std::string_view command) {
    for (const auto& [name, group] : kCommands)
        if (name == command) return group;
    return std::nullopt;
}

bool is_console_independent_command(std::string_view command) {
    return in(kConsoleIndependent, command);
}
bool is_client_control_command(std::string_view command) {
    return in(kClientControl, command);
}

std::string payload_console(const ordered_json& command) {
    return read_music_command(command).console;
}

// On console `hall`, a `volume` naming `yard` passes only if its client id is a session of `hall`;
// otherwise it is ignored under the key `music-control:volume|yard`. A `play` naming `yard` is
// ignored under `music-command:play|yard`, whatever client id it carries.
FilterDecision filter_music_command(const ordered_json& command, std::string_view server_id,
                                    const std::function<bool(const std::string&)>& is_own_session) {
    const MusicCommand read = read_music_command(command);
    const std::string& name = read.command;
    if (is_console_independent_command(name)) return {};
    const std::string& console = read.console;
    const std::string own = common::trim(server_id);
    // A payload that names no console is carried out by whichever console receives it.
    if (console.empty() || console == own) return {};

    const std::string& client_id = read.client_id;
    if (is_client_control_command(name) && !client_id.empty()) {
        // Calling an empty std::function throws, so a missing lookup counts as "not ours".
        if (is_own_session && is_own_session(client_id)) return {};
        // A preemption of this console's capture sent to a stale owner name.
        if (name == "stop") {
            std::string id_server;
            if (client_id.starts_with("online_music_")) {
                id_server = parse_online_music_client_id(client_id).server.value_or("");
            } else if (client_id.starts_with("bluetooth_")) {
                id_server = parse_bluetooth_client_id(client_id).server;
            }
            // An id without a server part must not count as a match: if `own` were empty too, the
            // two empty strings would compare equal.
            if (!id_server.empty() && id_server == own) return {};
        }
        return {false, "music-control:" + name + "|" + console,
                "ℹ️ Ignoring client control command " + name + ": server_id mismatch (payload: " +
                    common::log_excerpt(console, 200) + ", this: " + own + ")"};
    }
    return {false, "music-command:" + name + "|" + console,
            "ℹ️ Ignoring music command " + common::log_excerpt(name, 200) +
                ": server_id mismatch (payload: " + common::log_excerpt(console, 200) + ", this: " + own +
                ")"};
}

}  // namespace qiv::audio
