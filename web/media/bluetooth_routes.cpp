/*
 * Answers the web page's Bluetooth requests by running command-line tools and reading their text
 * output. A route handler asks the permission hook where one applies, hands the JSON body to the
 * shared controller object, and the controller runs bluetoothctl for the adapter and its devices,
 * or dbus-send and busctl for a phone's media player. The free parsing functions turn that output
 * into values and never run a tool themselves. The wrappers return empty text on failure, so the
 * parsers must accept empty input. The one state kept between requests is the media player's
 * object path, behind a mutex.
 */
#include "web/media/bluetooth_routes.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include "audio/bluetooth_agent.hpp"
#include "common/json.hpp"
#include "common/json_truth.hpp"
#include "common/log.hpp"
#include "common/pattern.hpp"
#include "common/proc.hpp"
#include "common/text.hpp"
#include "web/core/http.hpp"
#include "web/core/router.hpp"

namespace qiv::web::media {

using namespace std::chrono_literals;
using core::Request;
using core::Response;

namespace {

#ifdef __linux__
constexpr bool kLinux = true;
#else
constexpr bool kLinux = false;
#endif

// Applies to a lookup that found no player as well: within this time the stored "none" is returned
// without running a tool.
constexpr auto kPlayerCacheLife = 10s;

// Trimming lets the parsers match with starts_with although the tools indent their output. Blank
// lines are not filtered out here, so callers must tolerate them.
std::vector<std::string> lines_of(std::string_view out) {
    std::vector<std::string> lines;
    for (auto& l : common::split(out, '\n')) lines.push_back(common::trim(l));
    return lines;
}

// `_bluetoothctl_cmd`: the tool's output as UTF-8, empty on any failure.
std::string bluetoothctl(const std::vector<std::string>& commands, std::chrono::milliseconds timeout = 6s) {
    if (!kLinux) return "";
    return common::utf8_replace(audio::bluetoothctl_cmd(commands, timeout));
}

// `_bt_dbus`: a D-Bus tool's output read as UTF-8 whatever the locale; empty on any failure.
std::string bt_dbus(const std::vector<std::string>& args, std::chrono::milliseconds timeout = 4s) {
    if (!kLinux) return "";
    common::RunOptions opts;
    // A run that takes longer than this ends up as the same empty string as any other failure, so
    // callers cannot tell the two apart.
    opts.timeout = timeout;
    opts.capture_stderr = false;
    const auto r = common::run(args, opts);
    return r.ok() ? common::utf8_replace(r.out) : "";
}

// Builds BlueZ's object path for a device on the adapter hci0: AA:BB:CC:DD:EE:FF becomes
// /org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF. Replacing over the whole path is fine because the fixed
// part holds no colon.
std::string device_object(const std::string& address) {
    std::string path = "/org/bluez/hci0/dev_" + address;
    std::replace(path.begin(), path.end(), ':', '_');
    return path;
}

Response answer(const ordered_json& body, int status = 200) {
    return Response::json(body, status);
}

// The status stays 200 unless the caller gives one, so a client has to look at `success` and not
// only at the HTTP status.
Response failure(const std::string& error, int status = 200) {
    return answer({{"success", false}, {"error", error}}, status);
}

// One instance serves all the routes, possibly from several threads at once. The const methods ask
// the tools anew each time; only player() and control() touch the cached player path.
class Bluetooth {
public:
    explicit Bluetooth(BluetoothHooks hooks) : h_(std::move(hooks)) {}

    // A hook that was not supplied denies the request, here and in console_or_session.
    bool console_or_login(Request& req) const { return h_.console_or_login && h_.console_or_login(req); }
    bool console_or_session(Request& req) const {
        return h_.console_or_session && h_.console_or_session(req);
    }
    void kiosk_auto_login(Request& req) const {
        if (h_.kiosk_auto_login) h_.kiosk_auto_login(req);
    }

    // Gives an empty object when the hook is missing or returns something else, so callers can
    // look up keys without a check of their own.
    ordered_json settings() const {
        if (!h_.console_settings) return ordered_json::object();
        auto s = h_.console_settings();
        return s.is_object() ? s : ordered_json::object();
    }

    // `BT_Discoverable` of the settings; true when missing.
    bool stored_discoverable() const {
        // settings() returns a copy, which must stay in a named variable as long as the iterator
        // into it is used.
        const auto s = settings();
        const auto it = s.find("BT_Discoverable");
        return it == s.end() || it->is_null() ? true : common::flag_value(*it);
    }

    // The adapter's own answer comes first and the stored settings fill the gaps. If `show` gives
    // nothing on Linux, the name comes from BT_Name or the default, `enabled` stays true,
    // `powered` is null to say that the state is unknown, and `discoverable` is the stored value.
    Response status() const {
        std::string name = kDefaultBluetoothName;
        bool enabled = true;
        bool powered_found = false;
        std::optional<bool> discoverable;
        if (kLinux) {
            const auto a = parse_adapter_show(bluetoothctl({"show"}));
            if (!a.alias.empty()) name = a.alias;
            if (a.powered) {
                enabled = *a.powered;
                powered_found = true;
            }
            discoverable = a.discoverable;
        }
        // An alias equal to the default counts as no name at all, so a BT_Name from the settings
        // replaces it too.
        if (name == kDefaultBluetoothName) {
            const auto s = settings();
            const auto it = s.find("BT_Name");
            if (it != s.end() && it->is_string() && !common::trim(it->get<std::string>()).empty())
                name = it->get<std::string>();
        }
        // After this line the optional holds a value on every path, which the dereference in the
        // answer relies on.
        if (!discoverable) discoverable = stored_discoverable();
        return answer({{"success", true},
                       {"supported", kLinux},
                       {"name", name},
                       {"enabled", kLinux && enabled},
                       {"powered", kLinux && powered_found ? ordered_json(enabled) : ordered_json()},
                       {"discoverable", kLinux && *discoverable}});
    }

    // Runs one command for the list and then one `info` per device, so the time grows with the
    // number of devices: up to 8 s plus 4 s for each.
    Response devices() const {
        ordered_json list = ordered_json::array();
        if (!kLinux) return answer({{"success", true}, {"devices", list}});
        struct Dev {
            std::string address, name;
            bool connected;
        };
        std::vector<Dev> found;
        for (const auto& [address, listed] : parse_device_lines(bluetoothctl({"devices"}, 8s))) {
            const std::string info = bluetoothctl({"info " + address}, 4s);
            std::string name = listed;
            // The name from `info` wins over the listed one, and the address stands in when both
            // are empty, so an entry has a label to show.
            if (const auto n = bluetoothctl_field(info, "Name"); n && !n->empty()) name = *n;
            if (name.empty()) name = address;
            // A missing field compares unequal to "yes", so a device whose `info` failed is listed
            // as not connected.
            found.push_back({address, name, bluetoothctl_field(info, "Connected") == "yes"});
        }
        // Connected devices come first, then names without regard to case; equal entries keep
        // bluetoothctl's order. A connected "car" therefore stands before an unconnected "Amp".
        std::stable_sort(found.begin(), found.end(), [](const Dev& a, const Dev& b) {
            if (a.connected != b.connected) return a.connected;
            return common::to_lower(a.name) < common::to_lower(b.name);
        });
        for (const auto& d : found)
            list.push_back({{"address", d.address}, {"name", d.name}, {"connected", d.connected}});
        return answer({{"success", true}, {"devices", list}});
    }

    Response power(const ordered_json& body) const {
        if (!body.is_object() || !body.contains("enabled")) return failure("missing 'enabled'", 400);
        const bool on = common::flag_value(body["enabled"]);
        if (!kLinux) return failure("unsupported_os", 400);
        // Switching on also makes the adapter pairable and applies the stored visibility, in one
        // bluetoothctl run and after `power on`.
        if (on)
            bluetoothctl(
                {"power on", "pairable on", stored_discoverable() ? "discoverable on" : "discoverable off"});
        else
            bluetoothctl({"power off"});
        // The answer reports what the adapter shows afterwards, not what was asked for. When
        // `show` gives no output, this stays false.
        bool enabled = false;
        for (const auto& line : lines_of(bluetoothctl({"show"})))
            enabled = enabled || common::to_lower(line) == "powered: yes";
        return answer({{"success", true}, {"enabled", enabled}});
    }

    Response discoverable(const ordered_json& body) const {
        if (!body.is_object() || !body.contains("discoverable"))
            return failure("missing 'discoverable'", 400);
        const bool on = common::flag_value(body["discoverable"]);
        if (!kLinux) return failure("unsupported_os", 400);
        bluetoothctl({on ? "discoverable on" : "discoverable off"});
        // The adapter is switched before the setting is stored. Nothing is stored when the
        // settings that were read carry an `error` key.
        if (!settings().contains("error") && h_.update_console_settings) {
            // The record as it is on disk when saved; one that went away meanwhile is not made anew.
            const auto change = [on](ordered_json& record) {
                if (!record.is_object()) return false;
                record["BT_Discoverable"] = on;
                return true;
            };
            // A failed save is only logged: the adapter has already been told, and the answer
            // below describes the adapter.
            std::string error;
            if (!h_.update_console_settings(change, &error))
                common::log("⚠️ BT_Discoverable not saved: " + error);
        }
        // Prefers the state read back from the adapter and falls back to the requested value when
        // `show` has no such line.
        const auto shown = parse_adapter_show(bluetoothctl({"show"})).discoverable;
        return answer({{"success", true}, {"discoverable", shown.value_or(on)}});
    }

    // A name that is not a string is taken as its JSON text, so 42 becomes "42"; null, a missing
    // key and a body that is not an object all give the empty name, which is refused.
    Response rename(const ordered_json& body) const {
        const auto it = body.is_object() ? body.find("name") : body.end();
        const std::string name = it == body.end() || it->is_null()
                                     ? ""
                                     : common::trim(it->is_string() ? it->get<std::string>() : it->dump());
        if (name.empty() || audio::clean_bluetooth_name(name).empty()) return failure("نام جدید وارد نشده");
        const std::string console = h_.console_name ? h_.console_name() : "";
        // The message is a compact two-element array, console name first, and is published on
        // every platform; only the alias change below is limited to Linux.
        if (h_.publish)
            h_.publish("qiv/bluetooth/name",
                       common::dumps(ordered_json::array({console, name}), common::JsonStyle::Compact),
                       false);
        if (kLinux) audio::set_bluetooth_alias(name);
        return answer({{"success", true}, {"message", "نام بلوتوث تغییر کرد"}});
    }

    // Has three shapes of answer: `none` without a connected device, `idle` when a device is
    // connected but no player replies, and `idle` with status and track filled in.
    Response player() {
        const ordered_json none{{"success", true},
                                {"connected", false},
                                {"status", "none"},
                                {"track", nullptr},
                                {"device", nullptr}};
        if (!kLinux) return answer(none);
        const auto address = connected_address();
        if (!address) return answer(none);
        const ordered_json device{
            {"address", *address},
            {"name", bluetoothctl_field(bluetoothctl({"info " + *address}, 4s), "Alias").value_or("")}};
        ordered_json idle{{"success", true},
                          {"connected", true},
                          {"status", "none"},
                          {"track", nullptr},
                          {"device", device}};
        // Passing the address on saves find_player a second query for the connected device.
        const auto path = find_player(false, address);
        const auto props = path ? player_props(*path) : std::nullopt;
        if (!props) {
            // Drops a path that no longer answers, so the next request searches again instead of
            // waiting for the cache to run out.
            forget_player();
            return answer(idle);
        }
        // Only these three states reach the page. Any other that BlueZ reports, such as
        // "forward-seek", is shown as "none".
        const std::string status =
            props->status == "playing" || props->status == "paused" || props->status == "stopped"
                ? props->status
                : "none";
        // An empty album or a missing duration becomes null, while title and artist stay empty
        // strings. A duration that was read as 0 is still sent as 0.
        idle["status"] = status;
        idle["track"] = {
            {"title", props->title},
            {"artist", props->artist},
            {"album", props->album.empty() ? ordered_json() : ordered_json(props->album)},
            {"duration_ms", props->duration_ms ? ordered_json(*props->duration_ms) : ordered_json()}};
        return answer(idle);
    }

    // The action is trimmed and lowercased, then looked up in a fixed table, so " Next " calls
    // Next and text from the body never becomes part of the D-Bus call.
    Response control(const ordered_json& body) {
        static const std::vector<std::pair<std::string, std::string>> methods = {
            {"play", "Play"}, {"pause", "Pause"}, {"next", "Next"}, {"previous", "Previous"}};
        const auto it = body.is_object() ? body.find("action") : body.end();
        const std::string action =
            it != body.end() && it->is_string() ? common::to_lower(common::trim(it->get<std::string>())) : "";
        const auto m =
            std::find_if(methods.begin(), methods.end(), [&](const auto& p) { return p.first == action; });
        if (m == methods.end()) return failure("bad_action", 400);
        // With --print-reply, dbus-send prints a header even for a method that returns nothing, so
        // non-empty output means success. A missing path gives the same empty result as a failed
        // call.
        const auto call = [&](const std::optional<std::string>& path) {
            if (!path) return std::string();
            return bt_dbus({"dbus-send", "--system", "--print-reply", "--dest=org.bluez", *path,
                            "org.bluez.MediaPlayer1." + m->second});
        };
        std::string reply = call(find_player(false));
        // The cached path may belong to a player that is gone, so one more try is made with a
        // forced lookup. Clearing the cache first keeps the old path from surviving if that lookup
        // throws.
        if (reply.empty()) {
            forget_player();
            reply = call(find_player(true));
        }
        return answer({{"success", !reply.empty()}});
    }

private:
    std::optional<std::string> connected_address() const {
        return first_device_address(bluetoothctl({"devices Connected"}));
    }

    // `_bt_find_media_player`: the connected phone's player object, looked up at most every 10 s
    // unless forced.
    std::optional<std::string> find_player(bool force, std::optional<std::string> address = std::nullopt) {
        // The mutex is held only while the cache is read or written, never while the tools run, so
        // a slow lookup does not block other requests. Two requests may then search at the same
        // time, and the one that finishes last sets the cache.
        const auto now = std::chrono::steady_clock::now();
        if (!force) {
            std::lock_guard lk(cache_mu_);
            if (cache_time_ && now - *cache_time_ < kPlayerCacheLife) return cache_path_;
        }
        if (!address) address = connected_address();
        std::optional<std::string> found;
        if (address) {
            const std::string device = device_object(*address);
            // Introspecting the device's own object ties the player to that device. The busctl
            // search is the fallback and takes the first player path in the whole BlueZ tree.
            found = player_child(bt_dbus({"dbus-send", "--system", "--print-reply", "--dest=org.bluez",
                                          device, "org.freedesktop.DBus.Introspectable.Introspect"}),
                                 device);
            if (!found) found = busctl_player(bt_dbus({"busctl", "tree", "org.bluez", "--list"}));
        }
        // A result of "none" is stored too. The time is taken again here because the lookup itself
        // may last seconds and should not use up the cache's life.
        std::lock_guard lk(cache_mu_);
        cache_path_ = found;
        cache_time_ = std::chrono::steady_clock::now();
        return found;
    }

    // Clearing the time is what forces the next lookup; an empty path with a valid time would
    // count as a stored "none".
    void forget_player() {
        std::lock_guard lk(cache_mu_);
        cache_path_.reset();
        cache_time_.reset();
    }

    // `_bt_player_props`; nullopt when the player gave no answer.
    static std::optional<PlayerProps> player_props(const std::string& path) {
        const auto reply =
            bt_dbus({"dbus-send", "--system", "--print-reply", "--dest=org.bluez", path,
                     "org.freedesktop.DBus.Properties.GetAll", "string:org.bluez.MediaPlayer1"});
        if (reply.empty()) return std::nullopt;
        return parse_player_props(reply);
    }

    BluetoothHooks h_;
    // Guards the two fields below, which must change together.
    std::mutex cache_mu_;  // `_bt_player_cache`
    std::optional<std::string> cache_path_;
    // Unset means that nothing is stored, as opposed to a stored lookup that found no player.
    std::optional<std::chrono::steady_clock::time_point> cache_time_;
};

// Without a usable body this gives JSON null, which the methods' is_object() tests turn into their
// normal error answers.
ordered_json body_of(const Request& req) {
    auto body = req.json_body();
    return body ? std::move(*body) : ordered_json();
}

}  // namespace

// Fields without a line stay unset, so callers can tell "no" from "unknown". The first non-empty
// alias is kept, while a later Powered or Discoverable line overrides an earlier one. The colon in
// the key matters: it keeps "DiscoverableTimeout:" from being read as "Discoverable:".
AdapterState parse_adapter_show(std::string_view out) {
    AdapterState a;
    for (const auto& line : lines_of(out)) {
        const auto value = [&](std::string_view key) { return common::trim(line.substr(key.size())); };
        if (line.starts_with("Alias:")) {
            if (a.alias.empty()) a.alias = value("Alias:");
        } else if (line.starts_with("Powered:")) {
            a.powered = value("Powered:") == "yes";
        } else if (line.starts_with("Discoverable:")) {
            a.discoverable = value("Discoverable:") == "yes";
        }
    }
    return a;
}

// Returns the first match. "Alias:" with nothing after it gives an empty string, while a missing
// line gives nullopt.
std::optional<std::string> bluetoothctl_field(std::string_view out, std::string_view key) {
    const std::string prefix = std::string(key) + ":";
    for (const auto& line : lines_of(out))
        if (line.starts_with(prefix)) return common::trim(line.substr(prefix.size()));
    return std::nullopt;
}

// "Device AA:BB:CC:DD:EE:FF My Phone" gives the address and "My Phone"; without a name the second
// part is empty. The pattern is anchored at the line's start, so lines with other text in front
// are skipped.
std::vector<std::pair<std::string, std::string>> parse_device_lines(std::string_view out) {
    // The lines carry the names remote devices give themselves.
    static const common::Pattern device(R"(^Device ([0-9A-Fa-f:]{17})(?:\s+(.*))?$)");
    std::vector<std::pair<std::string, std::string>> found;
    for (const auto& line : lines_of(out)) {
        if (const auto m = device.search(line)) found.emplace_back(m->str(1), common::trim(m->str(2)));
    }
    return found;
}

std::optional<std::string> first_device_address(std::string_view out) {
    for (const auto& line : lines_of(out)) {
        if (!line.starts_with("Device ")) continue;
        const auto words = common::split(line.substr(7), ' ');
        if (words.empty()) continue;
        // Five colons mark the word as an address, which passes over lines that begin with "Device
        // " but carry something else.
        if (std::count(words[0].begin(), words[0].end(), ':') == 5) return words[0];
    }
    return std::nullopt;
}

std::optional<std::string> player_child(std::string_view introspection, const std::string& device_object) {
    // The raw string needs its own delimiter because the pattern contains a parenthesis followed
    // by a quote, which would end a plain one. Introspection lists children by relative name, so
    // the device's path is put in front of the match: "player0" becomes that path plus "/player0".
    static const common::Pattern node(R"re(<node\s+name="(player\d+)")re", 1024 * 1024);
    const auto m = node.search(introspection);
    if (!m) return std::nullopt;
    return device_object + "/" + m->str(1);
}

// Returns the whole line as the path, so it needs the plain one-path-per-line output of `--list`.
std::optional<std::string> busctl_player(std::string_view tree) {
    for (const auto& line : lines_of(tree))
        if (line.starts_with("/org/bluez/") && line.find("/player") != std::string::npos) return line;
    return std::nullopt;
}

// Reads dbus-send's text as a flat run of lines: a known key on its own line, then its value on a
// line starting with "variant". Nesting is ignored, so Title or Artist inside the Track dictionary
// is found like the top-level Status. A song called "Status" is not taken for a key, since its
// line starts with "variant".
PlayerProps parse_player_props(std::string_view reply) {
    PlayerProps p;
    std::string pending;  // the key whose value comes next
    for (const auto& line : lines_of(reply)) {
        if (line == "string \"Status\"" || line == "string \"Title\"" || line == "string \"Artist\"" ||
            line == "string \"Album\"" || line == "string \"Duration\"") {
            // Cuts off the 8 characters before the key and the closing quote: string "Title" has
            // 14 characters, so 5 are taken from position 8.
            pending = line.substr(8, line.size() - 9);
            continue;
        }
        if (pending.empty() || !line.starts_with("variant")) continue;
        // Clears the key together with reading it, so one key takes one variant line and later
        // ones are ignored until the next known key.
        const std::string key = std::exchange(pending, "");
        if (key == "Duration") {
            const auto at = line.find("uint32 ");
            if (at == std::string::npos) continue;
            // A number that cannot be parsed leaves the duration unset and the other fields
            // intact.
            try {
                p.duration_ms = static_cast<std::uint32_t>(std::stoul(line.substr(at + 7)));
            } catch (const std::exception&) {
            }
            continue;
        }
        const auto open = line.find("string \"");
        // Searching from the end keeps quotes inside a title. For string "Song" at position 0 the
        // last quote is at 12, so 12 - 0 - 8 = 4 characters are taken. With no closing quote, the
        // search finds the opening one at open + 7 and the line is skipped; an empty value passes
        // as an empty string.
        const auto close = line.rfind('"');
        if (open == std::string::npos || close < open + 8) continue;
        std::string value = line.substr(open + 8, close - open - 8);
        if (key == "Status") p.status = value;
        if (key == "Title") p.title = value;
        if (key == "Artist") p.artist = value;
        if (key == "Album") p.album = value;
    }
    return p;
}

void register_bluetooth_routes(core::Router& router, BluetoothHooks hooks) {
    // The handlers share ownership, so the controller and its cache live as long as any route that
    // uses them.
    auto bt = std::make_shared<Bluetooth>(std::move(hooks));
    // Turns an exception from a handler into a JSON failure with status 200, so it does not reach
    // the router.
    const auto guarded = [](auto handler) {
        return [handler](Request& req) {
            try {
                return handler(req);
            } catch (const std::exception& e) {
                return failure(e.what());
            }
        };
    };
    const auto forbidden = [] { return failure("forbidden", 403); };

    // bluetoothctl (up to 6 s) and D-Bus (up to 4 s) wait seconds: on the slow pool, never on a
    // request worker. Each blocks a slow-pool thread, so a few per route.
    const core::SlowRoute waits{.max_pending = 4};
    router.slow("GET", "/api/bluetooth/status", waits, guarded([bt](Request&) { return bt->status(); }));
    router.slow(
        "GET", "/api/bluetooth/devices", waits, guarded([bt](Request&) {
            // Catches before the outer guard does, so that even a failure carries an empty
            // `devices` array for the page to iterate over.
            try {
                return bt->devices();
            } catch (const std::exception& e) {
                return answer({{"success", false}, {"error", e.what()}, {"devices", ordered_json::array()}});
            }
        }));
    router.slow("POST", "/api/bluetooth/power", waits, guarded([bt, forbidden](Request& req) {
                    if (!bt->console_or_session(req)) return forbidden();
                    return bt->power(body_of(req));
                }));
    router.slow("POST", "/api/bluetooth/discoverable", waits, guarded([bt, forbidden](Request& req) {
                    if (!bt->console_or_session(req)) return forbidden();
                    return bt->discoverable(body_of(req));
                }));
    router.slow("POST", "/api/bluetooth/name", waits, guarded([bt](Request& req) {
                    // Renaming asks a different hook from the other changes and answers 401
                    // instead of 403.
                    if (!bt->console_or_login(req)) return failure("not_logged_in", 401);
                    return bt->rename(body_of(req));
                }));
    router.slow("GET", "/api/bluetooth/player", waits, guarded([bt](Request&) { return bt->player(); }));
    router.slow("POST", "/api/bluetooth/player/control", waits, guarded([bt, forbidden](Request& req) {
                    // Runs before the permission check, so that a login made here can already
                    // count in it.
                    bt->kiosk_auto_login(req);
                    if (!bt->console_or_session(req)) return forbidden();
                    return bt->control(body_of(req));
                }));
}

}  // namespace qiv::web::media
