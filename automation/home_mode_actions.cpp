// Carrying out a home mode (relays, curtains, thermostats, player blocks, remote buttons) and
// the virtual keys of Group_key.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "automation/home_mode_registry.hpp"
#include "automation/home_modes.hpp"
#include "automation/relay_string.hpp"
#include "common/clock.hpp"
#include "common/exception_text.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/scheduler.hpp"
#include "common/text.hpp"
#include "common/time_util.hpp"

namespace qiv::automation {

using nlohmann::ordered_json;

namespace {

// Makes a missing key, a JSON null and a parent that is not an object look the same to callers.
// The result refers into obj or to the shared null, so obj must outlive it; callers keep the
// configuration in a local variable for that reason.
const ordered_json& member(const ordered_json& obj, const char* key) {
    static const ordered_json null_value;
    if (!obj.is_object()) return null_value;
    const auto it = obj.find(key);
    return it == obj.end() ? null_value : *it;
}

// The first of `keys` present with a non-empty value, as trimmed text.
std::string first_text(const ordered_json& obj, std::initializer_list<const char*> keys) {
    // Numbers count as text too, so an id stored as 12 matches one stored as "12". A key holding
    // only blanks is passed over for the next one.
    for (const char* k : keys) {
        const std::string t = common::trim(json_scalar_text(member(obj, k)));
        if (!t.empty()) return t;
    }
    return {};
}

// Lets callers loop without a check: a missing key or a value of another type gives the shared
// empty array.
const ordered_json& list_of(const ordered_json& obj, const char* key) {
    static const ordered_json empty = ordered_json::array();
    const auto& v = member(obj, key);
    return v.is_array() ? v : empty;
}

std::optional<double> number_of(const ordered_json& v) {
    return common::number_value(v);
}

// Fractions are cut towards zero, so 2.9 gives 2. Booleans, null, arrays and objects give no
// value.
std::optional<long long> integer_of(const ordered_json& v) {
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // The limit keeps the cast below within the range of long long; converting NaN, infinity
        // or a larger double would be undefined.
        if (!std::isfinite(d) || std::fabs(d) > 1e15) return std::nullopt;
        return static_cast<long long>(d);
    }
    if (v.is_string()) return parse_int_text(v.get<std::string>());
    return std::nullopt;
}

// "on", "true", "1" -> true; "off", "false", "0" -> false; anything else: no change.
std::optional<bool> switch_word(const ordered_json& v) {
    // JSON true and the number 1 arrive here as the texts "true" and "1", so they work like the
    // strings.
    const std::string w = common::to_lower(common::trim(json_scalar_text(v)));
    if (w == "on" || w == "true" || w == "1") return true;
    if (w == "off" || w == "false" || w == "0") return false;
    return std::nullopt;
}

// Folds the accepted spellings into five words. An unknown or missing mode gives no value, and the
// caller then leaves the mode out of its command.
std::optional<std::string> thermostat_mode(const ordered_json& v) {
    const std::string w = common::to_lower(common::trim(json_scalar_text(v)));
    if (w == "cool" || w == "cooling") return "cool";
    if (w == "heat" || w == "heating") return "heat";
    if (w == "auto") return "auto";
    if (w == "fan" || w == "fan_only" || w == "fanonly" || w == "vent" || w == "ventilate") return "fan";
    if (w == "dry") return "dry";
    return std::nullopt;
}

// Signs, blanks and decimal points fail the test, as does empty text. The caller limits the length
// before it converts the text to a number.
bool all_digits(const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

// ---------------------------------------------------------------- publishing

bool HomeModes::publish_relays(const std::string& serial, const std::map<int, std::string>& changes) {
    // The empty check also protects changes.rbegin() below, which must not be used on an empty
    // map.
    if (serial.empty() || changes.empty()) return false;
    std::optional<std::string> cmd;
    // The hook may be unset or may decline by returning no value; both lead to the string built
    // here.
    if (hooks_.build_relay_command) cmd = hooks_.build_relay_command(serial, changes);
    if (!cmd) {
        // Without the device bus: as long as the highest relay named.
        std::string local(static_cast<std::size_t>(std::max(changes.rbegin()->first, 0)), 'X');
        // Relay n sits at index n - 1 and X marks a relay the command does not name: {2: ON, 5:
        // OFF} gives "X1XX0". Numbers below 1 have no place in the string and are skipped.
        for (const auto& [number, state] : changes)
            if (number >= 1) local[static_cast<std::size_t>(number - 1)] = state == "ON" ? '1' : '0';
        cmd = std::move(local);
    }
    return publish("/QIV/relay" + serial + "/in/string", *cmd, 1, false);
}

// Sets one relay and lets no exception out, because it also runs inside delayed tasks, where no
// caller could handle one. An empty serial or a number below 1 is ignored quietly; the curtain
// code relies on this when only one winding is configured.
void HomeModes::relay_state(const std::string& serial, int number, const std::string& state) {
    if (serial.empty() || number < 1 || !client()) return;
    try {
        publish_relays(serial, {{number, state}});
    } catch (...) {
        common::log("⚠️ Home modes: relay " + serial + "/" + std::to_string(number) +
                    " not set: " + common::current_exception_text());
    }
}

// Runs task once after the delay, rounded to whole milliseconds. The object must be owned by a
// shared_ptr: otherwise weak_from_this() is empty and the task is dropped when it comes due.
void HomeModes::after(double seconds, std::function<void()> task) {
    const auto delay = std::chrono::milliseconds(static_cast<long long>(std::llround(seconds * 1000)));
    // The counter gives every delayed task its own name, so two pulses running at once do not
    // share one.
    opts_.scheduler->run_after("home_modes.pulse." + std::to_string(++pulse_seq_), delay,
                               [weak = weak_from_this(), task = std::move(task)] {
                                   // Tasks capture a plain this. Holding self during the call
                                   // keeps that pointer valid; a task that comes due after the
                                   // object is gone or stopped_ is set does nothing.
                                   auto self = weak.lock();
                                   if (self && !self->stopped_) task();
                               });
}

// Switches the relay on now and leaves the OFF to a delayed task, so the caller is not held up for
// the duration. With a duration of zero or less, ON and OFF follow each other directly.
void HomeModes::_pulse_relay_async(const std::string& serial, int number, double duration_sec) {
    if (serial.empty() || number < 1 || !client()) return;
    relay_state(serial, number, "ON");
    if (duration_sec <= 0) {
        relay_state(serial, number, "OFF");
        return;
    }
    after(duration_sec, [this, serial, number] { relay_state(serial, number, "OFF"); });
}

bool HomeModes::_publish_home_mode_json(const std::string& topic, const ordered_json& payload, int qos,
                                        bool retain) {
    if (topic.empty() || !client()) return false;
    try {
        // A refused publish is turned into an exception so that it takes the same log line and
        // false result as a failure inside publish or the JSON output.
        if (!publish(topic, common::dumps(payload, common::JsonStyle::Spaced), qos, retain))
            throw std::runtime_error("publish refused");
        return true;
    } catch (const std::exception& e) {
        common::log("[VirtualKeyGroups] ⚠️ publish " + topic + ": " + e.what());
        return false;
    }
}

// ---------------------------------------------------------------- applying a mode

void HomeModes::_apply_home_mode(const std::string& mode_id, std::optional<int> key_number) {
    // Looks up the actions stored under mode_id and hands them to the five steps in a fixed order.
    // key_number serves only the log line, where a missing one is shown as None.
    if (!client()) return;
    // This copy has to live until the last step is done, since actions is a reference into it.
    const ordered_json config = home_modes_config();
    const auto& actions = member(config, mode_id.c_str());
    if (!actions.is_object()) {
        common::log("[VirtualKeyGroups] ⚠️ No config for home mode " + mode_id);
        return;
    }
    common::log("[VirtualKeyGroups] 🏠 Applying home mode: " + mode_id + " (key " +
                (key_number ? std::to_string(*key_number) : std::string("None")) + ")");
    using Step = void (HomeModes::*)(const ordered_json&);
    // Each step has its own try block, so a failing one, such as the curtains, is logged and the
    // thermostats and later steps still run.
    for (Step step : {&HomeModes::_apply_home_mode_relays, &HomeModes::_apply_home_mode_curtains,
                      &HomeModes::_apply_home_mode_thermostats, &HomeModes::_apply_home_mode_player_blocks,
                      &HomeModes::_apply_home_mode_remote_buttons}) {
        try {
            (this->*step)(actions);
        } catch (const std::exception& e) {
            common::log(std::string("[VirtualKeyGroups] ⚠️ home mode ") + mode_id + ": " + e.what());
        }
    }
}

// Collects all changes for a board before sending, so each board gets one command. With relays 1
// and 2 of a board in relays_on and relay 2 also in relays_off, its map ends as {1: ON, 2: OFF},
// which the fallback in publish_relays writes as "10".
void HomeModes::_apply_home_mode_relays(const ordered_json& actions) {
    // Per board in the order first met; OFF is gathered last, so it wins.
    std::vector<std::pair<std::string, std::map<int, std::string>>> boards;
    const auto gather = [&](const char* list, const char* state) {
        for (const auto& ref : list_of(actions, list)) {
            // Entries that are not strings or do not parse as a relay reference are skipped
            // without affecting the others.
            if (!ref.is_string()) continue;
            const auto parsed = parse_relay_ref(ref.get<std::string>());
            if (!parsed) continue;
            auto it = std::find_if(boards.begin(), boards.end(),
                                   [&](const auto& b) { return b.first == parsed->first; });
            if (it == boards.end())
                it = boards.emplace(boards.end(), parsed->first, std::map<int, std::string>{});
            it->second[parsed->second] = state;
        }
    };
    // The order of these two calls decides conflicts: the second assignment to the same relay
    // overwrites the first.
    gather("relays_on", "ON");
    gather("relays_off", "OFF");
    for (const auto& [serial, changes] : boards) {
        // The try block is inside the loop so that a board whose publish fails does not keep the
        // remaining boards from their commands.
        try {
            if (!publish_relays(serial, changes)) throw std::runtime_error("publish refused");
        } catch (const std::exception& e) {
            common::log("[VirtualKeyGroups] ⚠️ Relay batch cmd " + serial + ": " + e.what());
        }
    }
}

// Finds each record's curtain by id and drives its open and close relays with timed pulses.
// Records without an id or action, with the action "none" or with an unknown curtain are skipped,
// as is an action whose relay or duration is not configured.
void HomeModes::_apply_home_mode_curtains(const ordered_json& actions) {
    const ordered_json curtains = curtains_config();
    for (const auto& rec : list_of(actions, "curtains")) {
        const std::string id = first_text(rec, {"curtain_id"});
        std::string action = common::to_lower(first_text(rec, {"action"}));
        if (id.empty() || action.empty() || action == "none") continue;
        const ordered_json* curtain = nullptr;
        for (const auto& c : curtains)
            if (first_text(c, {"id"}) == id) {
                curtain = &c;
                break;
            }
        if (!curtain) continue;
        const std::string open_serial = first_text(*curtain, {"open_relay_serial"});
        const std::string close_serial = first_text(*curtain, {"close_relay_serial"});
        // A missing or unreadable number becomes 0, which the checks for open_set and close_set
        // treat as not configured; relay numbers start at 1.
        const int open_number =
            static_cast<int>(integer_of(member(*curtain, "open_relay_number")).value_or(0));
        const int close_number =
            static_cast<int>(integer_of(member(*curtain, "close_relay_number")).value_or(0));
        const double open_sec = number_of(member(*curtain, "open_duration_sec")).value_or(0);
        const double close_sec = number_of(member(*curtain, "close_duration_sec")).value_or(0);
        const double half_sec = number_of(member(*curtain, "half_duration_sec")).value_or(0);
        const bool open_set = !open_serial.empty() && open_number >= 1;
        const bool close_set = !close_serial.empty() && close_number >= 1;
        // The opposite winding only ever gets an OFF: an ON there, even a short one, powers both
        // windings of a motor that is still moving.
        if (action == "open" && open_set && open_sec > 0) {
            // The OFF goes out before the ON, so that the other direction is released before this
            // one is powered.
            relay_state(close_serial, close_number, "OFF");
            _pulse_relay_async(open_serial, open_number, open_sec);
        } else if (action == "close" && close_set && close_sec > 0) {
            relay_state(open_serial, open_number, "OFF");
            _pulse_relay_async(close_serial, close_number, close_sec);
        } else if (action == "half" && half_sec > 0 && close_set && close_sec > 0) {
            // Closes fully, then opens for the half duration.
            relay_state(open_serial, open_number, "OFF");
            // Closing first gives a known starting point, since the curtain's present position is
            // not known here. With close_sec 20 and half_sec 8, the close relay is on from 0 to 20
            // s and the open relay from 20.2 to 28.2 s.
            _pulse_relay_async(close_serial, close_number, close_sec);
            // The extra 0.2 s places the start of opening after the OFF that ends the close pulse.
            // Without it both tasks would be due at the same moment and the two windings could be
            // on together.
            after(close_sec + 0.2, [this, open_serial, open_number, half_sec] {
                _pulse_relay_async(open_serial, open_number, half_sec);
            });
        }
    }
}

// Turns each record into one thermostat command holding only the settings the record gives, plus
// what follows from the unit type. The key groups supply a missing id and the unit type; a record
// that matches no group is still sent.
void HomeModes::_apply_home_mode_thermostats(const ordered_json& actions) {
    const ordered_json groups = key_groups();
    for (const auto& rec : list_of(actions, "thermostats")) {
        if (!rec.is_object()) continue;
        const std::string group_id = first_text(rec, {"group_id", "id"});
        const std::string group_name = first_text(rec, {"group_name", "name"});
        if (group_id.empty() && group_name.empty()) continue;
        const ordered_json* found = nullptr;
        for (const auto& g : groups) {
            // The first group that matches by id or by name is taken, so with both given, an
            // earlier group with the right name wins over a later one with the right id.
            if ((!group_id.empty() && first_text(g, {"id"}) == group_id) ||
                (!group_name.empty() && first_text(g, {"name"}) == group_name)) {
                found = &g;
                break;
            }
        }
        // The topic uses the record's id, then the id of the group found by name, and last the
        // name itself with underscores for blanks: "Living Room" becomes "Living_Room".
        std::string topic_id = group_id;
        if (topic_id.empty() && found) topic_id = first_text(*found, {"id"});
        if (topic_id.empty()) {
            topic_id = group_name;
            for (char& ch : topic_id)
                if (ch == ' ') ch = '_';
        }

        ordered_json cmd = ordered_json::object();
        // "power" takes precedence over "enabled" whenever the key is present, even if its value
        // is not a recognised switch word; then neither enabled nor the fan is set from it.
        const auto& power = rec.contains("power") ? rec["power"] : member(rec, "enabled");
        if (const auto on = switch_word(power)) {
            cmd["enabled"] = *on;
            // Switching off also stops the fan, unless the record names a fan_speed of its own,
            // which is written later and replaces this.
            if (!*on) cmd["fan_speed"] = "off";
        }
        if (const auto mode = thermostat_mode(member(rec, "mode"))) cmd["mode"] = *mode;
        const auto& sp = member(rec, "setpoint");
        // The text "none" means that the mode leaves the setpoint alone.
        if (common::to_lower(common::trim(json_scalar_text(sp))) != "none")
            if (const auto value = number_of(sp)) cmd["setpoint"] = *value;
        if (const auto fan_auto = switch_word(member(rec, "fan_auto"))) cmd["fan_auto"] = *fan_auto;
        const std::string fan = common::to_lower(first_text(rec, {"fan_speed"}));
        // Any other word is left out, so the command then says nothing new about the fan speed.
        if (fan == "off" || fan == "low" || fan == "medium" || fan == "high") cmd["fan_speed"] = fan;
        std::string unit = common::to_lower(first_text(rec, {"unit_type"}));
        // The record's own unit type comes first, then the one in the group's thermostat section,
        // then "fcu".
        if (unit.empty() && found)
            unit = common::to_lower(first_text(member(*found, "thermostat"), {"unit_type"}));
        if (unit.empty()) unit = "fcu";
        if (unit == "fcu" || unit == "ducted_split" || unit == "evaporative") {
            cmd["unit_type"] = unit;
            // An evaporative unit is sent either "fan" or "cool": heat, dry, auto and a missing
            // mode all become "cool".
            if (unit == "evaporative" && cmd.value("mode", "") != "fan") cmd["mode"] = "cool";
            // For the two other unit types aux_on follows the fan speed. An evaporative record
            // with only power off becomes enabled false, fan_speed off, mode cool and aux_on
            // false. It must come after the fan speed has been settled above.
            if (unit != "fcu" && cmd.contains("fan_speed")) {
                const std::string speed = cmd["fan_speed"].get<std::string>();
                cmd["aux_on"] = speed != "off";
            }
        }
        // Only possible with an unrecognised unit type, as a recognised one has already put
        // unit_type into the command.
        if (cmd.empty()) continue;
        // Published retained, so a panel that subscribes later still receives the last command.
        _publish_home_mode_json("smartpanel/status/" + topic_id, {{"thermostat", cmd}}, 1, true);
    }
}

// Indexes the blocks by id for lookup by the mode's records; of two blocks with the same id the
// later one stays. A missing file gives an empty object without a log line, and a file that cannot
// be read or parsed gives one with it.
ordered_json HomeModes::_load_home_mode_player_blocks() const {
    ordered_json by_id = ordered_json::object();
    const std::string path = file_path("player_blocks.json");
    if (path.empty() || !std::filesystem::exists(path)) return by_id;
    try {
        const auto text = common::read_file(path);
        if (!text) throw std::runtime_error("cannot read " + path);
        const auto data = common::parse_json_or_throw(*text);
        for (const auto& block : list_of(data, "blocks")) {
            const std::string id = first_text(block, {"id"});
            if (!id.empty()) by_id[id] = block;
        }
    } catch (const std::exception& e) {
        common::log(std::string("[VirtualKeyGroups] ⚠️ load player_blocks: ") + e.what());
        return ordered_json::object();
    }
    return by_id;
}

// Completes the command and sends it through the confirmed publisher if that hook is set,
// otherwise as a plain message. Takes the payload by value because it adds fields to it.
bool HomeModes::_publish_home_mode_music_command(ordered_json payload) {
    const std::string server = hooks_.server_id ? hooks_.server_id() : std::string();
    // Fields already present are kept, so the server_id chosen from the player block is not
    // replaced by this server's own.
    if (!payload.contains("timestamp")) payload["timestamp"] = opts_.clock->wall_seconds();
    if (!payload.contains("server_id")) payload["server_id"] = server;
    if (!payload.contains("console_name")) payload["console_name"] = server;
    if (hooks_.publish_music_command) return hooks_.publish_music_command(common::dumps(payload));
    return _publish_home_mode_json("music/command", payload, 1, false);
}

// Works in two phases: first every record is turned into a complete command, then the commands are
// sent in the same order. Blocks are read from the file on each call, so edits to it take effect
// with the next mode change.
void HomeModes::_apply_home_mode_player_blocks(const ordered_json& actions) {
    const auto& list = list_of(actions, "player_blocks");
    if (list.empty()) return;
    const ordered_json blocks = _load_home_mode_player_blocks();
    std::vector<ordered_json> commands;
    for (const auto& rec : list) {
        const std::string block_id = first_text(rec, {"block_id", "id"});
        const auto& block = member(blocks, block_id.c_str());
        // A record without a block id, or naming a block that is not in the file, is skipped.
        if (block_id.empty() || !block.is_object()) continue;
        std::string verb = common::to_lower(first_text(rec, {"action"}));
        if (verb.empty()) verb = "play";
        // The client id comes from the record, then from the block, and last is built from the
        // block id, as in "playerblock_7" for block 7.
        std::string client_id = first_text(rec, {"client_id"});
        if (client_id.empty()) client_id = first_text(block, {"client_id"});
        if (client_id.empty()) client_id = "playerblock_" + block_id;
        std::string server_id = first_text(block, {"server_id"});
        if (server_id.empty() && hooks_.server_id) server_id = hooks_.server_id();

        // These verbs act on a player that already exists and need no speaker or source, so they
        // skip the checks that follow.
        if (verb == "stop" || verb == "pause" || verb == "resume") {
            commands.push_back({{"command", verb}, {"client_id", client_id}, {"server_id", server_id}});
            continue;
        }
        if (verb != "play") continue;
        const std::string speaker_text = json_scalar_text(member(block, "speaker"));
        // Only the part before "#" names the speaker: "5004#Hall" gives "5004". Without a "#",
        // find returns npos and the whole text is kept.
        const std::string speaker = common::trim(speaker_text.substr(0, speaker_text.find('#')));
        if (speaker.empty()) continue;
        std::string playlist = common::trim(json_scalar_text(member(block, "playlist_id")));
        if (playlist == "__all__") playlist = "all_music";
        const auto& file = member(block, "current_file");
        // A null and an empty string both mean no file. Any other value is passed on in its own
        // JSON type.
        const bool has_file = !file.is_null() && !(file.is_string() && file.get<std::string>().empty());
        // With neither a playlist nor a file there is nothing to play.
        if (playlist.empty() && !has_file) continue;
        // The time in milliseconds makes command_id differ between two runs of the same mode on
        // the same block.
        const long long ms = static_cast<long long>(opts_.clock->wall_seconds() * 1000);
        ordered_json cmd = {{"command", "play"},
                            {"command_id", "home_mode_" + block_id + "_" + std::to_string(ms)},
                            {"client_id", client_id},
                            {"speakers", ordered_json::array({speaker})}};
        // At most 9 digits are converted, and 999999999 fits in an int, so std::stoi cannot
        // overflow. "5004" becomes the number 5004, while a name such as "Hall" stays text.
        if (all_digits(speaker) && speaker.size() < 10)
            cmd["rtp_port"] = std::stoi(speaker);
        else
            cmd["rtp_port"] = speaker;
        const auto& volume = member(block, "volume");
        // Only a missing or null volume becomes 80; a stored 0 is kept.
        cmd["volume"] = volume.is_null() ? ordered_json(80) : volume;
        const std::string play_mode = first_text(block, {"play_mode"});
        cmd["play_mode"] = play_mode.empty() ? "off" : play_mode;
        cmd["server_id"] = server_id;
        if (!playlist.empty()) cmd["playlist_id"] = playlist;
        if (has_file) cmd["file"] = file;
        commands.push_back(std::move(cmd));
    }
    if (commands.empty()) return;
    if (!hooks_.publish_music_command) {
        for (auto& cmd : commands) _publish_home_mode_music_command(std::move(cmd));
        return;
    }
    // The confirmed publisher waits for the broker's acknowledgement, which never comes while it
    // holds the MQTT thread.
    spawn([this, commands = std::move(commands)](std::stop_token st) mutable {
        for (auto& cmd : commands)
            if (!st.stop_requested()) _publish_home_mode_music_command(std::move(cmd));
    });
}

// Sends one message per record, either the record's own payload or one built from its button id,
// and then raises a notification that names the button.
void HomeModes::_apply_home_mode_remote_buttons(const ordered_json& actions) {
    for (const auto& rec : list_of(actions, "remote_buttons")) {
        if (!rec.is_object()) continue;
        const std::string topic = first_text(rec, {"topic", "cmd_topic"});
        ordered_json payload;
        // A payload object given in the record is sent as it stands, so cmd, id and secs of the
        // record are ignored.
        if (member(rec, "payload").is_object()) {
            payload = rec["payload"];
        } else {
            // The button id keeps its JSON type, so a number is sent as a number and not as text.
            const auto& button = rec.contains("button_id") ? rec["button_id"] : member(rec, "id");
            if (button.is_null() || (button.is_string() && button.get<std::string>().empty())) continue;
            std::string cmd = common::to_lower(first_text(rec, {"cmd"}));
            if (cmd.empty()) cmd = "send";
            payload = {{"cmd", cmd}, {"id", button}};
            if (cmd == "sendfor" && !member(rec, "secs").is_null()) {
                const auto secs = integer_of(rec["secs"]);
                // Held to 1 to 60 seconds: 90 becomes 60 and 0 becomes 1. A value that is not a
                // number becomes 2, and without secs the field is left out.
                payload["secs"] = secs ? std::clamp<long long>(*secs, 1, 60) : 2;
            }
        }
        if (topic.empty()) continue;
        _publish_home_mode_json(topic, payload, 1, false);
        const std::string label = first_text(rec, {"name", "label", "button_id", "id"});
        // The hook's time text is preferred; without it the local time of the injected clock is
        // used.
        const std::string when = hooks_.notif_time_str
                                     ? hooks_.notif_time_str()
                                     : common::format_local(opts_.clock->system_now(), "%H:%M:%S");
        notify("remote",
               (label.empty() ? std::string("دکمهٔ ریموت ارسال شد") : "ریموت: " + label) + " — " + when, "");
    }
}

// ---------------------------------------------------------------- virtual keys

std::vector<VirtualKey> read_group_keys(const ordered_json& groups) {
    // Reads the keys of Group_key into plain structures and keeps their order. Faulty entries stay
    // in the list with their fields unset, so that the caller can report them.
    std::vector<VirtualKey> out;
    for (const auto& k : list_of(member(groups, "Group_key"), "keys")) {
        VirtualKey key;
        const auto& n = k.contains("key_number") ? k["key_number"] : member(k, "number");
        // A key number stored as text is not accepted and leaves number unset, so no key press can
        // match it. number_text keeps the number as written, for topics and log lines.
        if (n.is_number()) {
            key.number = n.get<double>();
            key.number_text = json_scalar_text(n);
        }
        key.home_mode = first_text(k, {"home_mode"});
        for (const auto& rk : list_of(k, "real_keys")) {
            RealKeyTarget target;
            target.serial = first_text(rk, {"serial"});
            const auto& numbers = list_of(rk, "numbers");
            // Judged on the list as stored, before the range filter below. An incomplete target
            // carries its JSON text, which handle_virtual_key_control puts into its log line.
            target.complete = !target.serial.empty() && !numbers.empty();
            if (!target.complete) target.record = common::dumps(rk);
            // The upper bound also limits the command string that publish_relays builds, which is
            // as long as the highest relay number.
            for (const auto& v : numbers)
                if (const auto number = integer_of(v); number && *number >= 1 && *number <= 1000)
                    target.numbers.push_back(static_cast<int>(*number));
            key.real_keys.push_back(std::move(target));
        }
        out.push_back(std::move(key));
    }
    return out;
}

// Handles a command for a virtual key in one of two ways. A key with a valid home mode selects
// that mode on ON and ends there; in all other cases the state goes to the key's real relays. Both
// ways then publish the key's state under /out/r, and errors are logged, not passed on.
void HomeModes::handle_virtual_key_control(int key_number, const std::string& state) {
    try {
        const ordered_json groups = virtual_key_groups();
        if (!groups.is_object() || groups.empty()) {
            common::log(
                "[VirtualKeyGroups] ⚠️ No virtual key groups loaded (checked scenario_engine and self)");
            return;
        }
        const auto keys = read_group_keys(groups);
        if (keys.empty()) {
            std::vector<std::string> names;
            for (const auto& [name, group] : groups.items()) names.push_back(name);
            common::log(
                "[VirtualKeyGroups] ⚠️ No keys found in Group_key\n[VirtualKeyGroups]    Groups: " +
                common::join(names, ", "));
            return;
        }
        const VirtualKey* key = nullptr;
        std::vector<std::string> available;
        // Runs through all keys without stopping at a match, because the list of available numbers
        // is needed for the log line. The first match is kept when a number occurs twice.
        for (const auto& k : keys) {
            if (k.number) available.push_back(k.number_text);
            if (!key && k.number && *k.number == key_number) key = &k;
        }
        if (!key) {
            common::log("[VirtualKeyGroups] ⚠️ Virtual key " + std::to_string(key_number) +
                        " not found\n[VirtualKeyGroups]    Available: " + common::join(available, ", "));
            return;
        }
        const std::string out_prefix = "/QIV/relayGroup_key/out/r";
        if (!key->home_mode.empty() && _home_mode_id_is_valid(key->home_mode) &&
            common::to_upper(state) == "ON") {
            _handle_home_mode_select(key->home_mode, key_number);
            publish(out_prefix + std::to_string(key_number), "ON", 1, true);
            // Home mode keys behave like radio buttons: with keys 1, 2 and 3 bound to modes, ON
            // for key 2 publishes ON for 2 and OFF for 1 and 3. Keys without a valid mode are left
            // alone.
            for (const auto& k : keys) {
                if (!k.number || *k.number == key_number) continue;
                if (k.home_mode.empty() || !_home_mode_id_is_valid(k.home_mode)) continue;
                publish(out_prefix + k.number_text, "OFF", 1, true);
            }
            return;
        }
        // Also reached by a home mode key that receives anything but ON; without real keys it ends
        // here.
        if (key->real_keys.empty()) {
            common::log("[VirtualKeyGroups] ⚠️ No real keys defined for virtual key " +
                        std::to_string(key_number));
            return;
        }
        if (!client()) return;
        std::vector<std::pair<std::string, std::map<int, std::string>>> boards;
        for (const auto& rk : key->real_keys) {
            if (!rk.complete) {
                common::log("[VirtualKeyGroups] ⚠️ Skipping real key without serial or numbers: " +
                            rk.record);
                continue;
            }
            // Targets with the same serial are merged, so a board listed twice still gets one
            // command, and a relay named twice appears in it once.
            auto it = std::find_if(boards.begin(), boards.end(),
                                   [&](const auto& b) { return b.first == rk.serial; });
            if (it == boards.end())
                it = boards.emplace(boards.end(), rk.serial, std::map<int, std::string>{});
            for (const int number : rk.numbers) it->second[number] = state;
        }
        for (const auto& [serial, changes] : boards) {
            try {
                if (!publish_relays(serial, changes)) throw std::runtime_error("publish refused");
            } catch (const std::exception& e) {
                common::log("[VirtualKeyGroups] ❌ Error publishing to relay " + serial + ": " + e.what());
            }
        }
        // Retained, like the states of the home mode keys, so a later subscriber sees the key's
        // last state.
        publish(out_prefix + std::to_string(key_number), state, 1, true);
    } catch (const std::exception& e) {
        common::log(std::string("[VirtualKeyGroups] ❌ Error in handle_virtual_key_control: ") + e.what());
    }
}

}  // namespace qiv::automation
