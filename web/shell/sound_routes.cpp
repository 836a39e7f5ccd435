/*
 * Runs the pactl program as a child process to read and change sound levels, and turns its English
 * text output into JSON. A handler first asks the login guard, then builds an argument list for
 * pactl(), and sorts the outcome into three cases: program absent, run failed, run succeeded.
 * Level and mute changes share set_level, while listings go through parse_pactl_list, whose ids
 * are what the change routes expect back. Nothing is cached here between requests; the sound
 * server holds the levels.
 */
#include "web/shell/sound_routes.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "common/env.hpp"
#include "common/proc.hpp"
#include "common/text.hpp"
#include "web/core/http.hpp"
#include "web/core/router.hpp"
#include "web/shell/auth_http.hpp"
#include "web/shell/route_guards.hpp"

namespace qiv::web::shell {

namespace {

using core::Request;
using core::Response;
using ordered_json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Returns nullopt only when pactl is not installed. A run that failed still yields a result, so
// callers test the optional first and ok() second.
std::optional<common::RunResult> pactl(const std::vector<std::string>& args, std::chrono::seconds timeout) {
    if (!common::which("pactl")) return std::nullopt;
    std::vector<std::string> argv{"pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    common::RunOptions o;
    o.timeout = timeout;
    o.extra_env["LC_ALL"] = "C";  // the texts parsed below are pactl's English ones
    return common::run(argv, o);
}

// A blank QIV_PULSE_SOURCE falls back to pactl's own alias for the default source, so the result
// is never empty.
std::string mic_source() {
    const auto s = common::trim(common::env_str("QIV_PULSE_SOURCE"));
    return s.empty() ? "@DEFAULT_SOURCE@" : s;
}

// The first "<n>%" of a text.
std::optional<int> first_percent(std::string_view text) {
    // Walks back from each percent sign over the digits before it. In "front-left: 32768 / 50% /
    // -18.06 dB" it stops at the space before 50 and returns 50; a percent sign with no digit
    // directly before it is skipped.
    for (std::size_t at = text.find('%'); at != std::string_view::npos; at = text.find('%', at + 1)) {
        std::size_t start = at;
        while (start > 0 && std::isdigit(static_cast<unsigned char>(text[start - 1]))) --start;
        if (start == at) continue;
        int n = 0;
        // The digit run is known to be non-empty here. One too large for int leaves n untouched,
        // so the result is 0.
        std::from_chars(text.data() + start, text.data() + at, n);
        return n;
    }
    return std::nullopt;
}

// The integer of `volume` (default 100), clamped to 0..150.
int requested_volume(const ordered_json& body) {
    // 100 survives when the key is missing, is neither number nor string, or is text that stod
    // rejects. stod reads a leading number, so "40abc" gives 40.
    double v = 100;
    if (body.contains("volume")) {
        const auto& given = body["volume"];
        if (given.is_number()) {
            v = given.get<double>();
        } else if (given.is_string()) {
            try {
                v = std::stod(given.get<std::string>());
            } catch (const std::exception&) {
            }
        }
    }
    // stod accepts "nan" and "inf". NaN would pass through clamp unchanged, and casting it to int
    // is undefined.
    if (!std::isfinite(v)) v = 100;
    // Clamping before the cast keeps the value within int range: 72.9 becomes 72, -5 becomes 0 and
    // 900 becomes 150.
    return static_cast<int>(std::clamp(std::trunc(v), 0.0, 150.0));
}

// Replaces an absent body, or one that is an array or scalar, with an empty object, because
// value() throws on JSON that is not an object.
ordered_json body_of(const Request& req) {
    auto b = req.json_body().value_or(ordered_json::object());
    return b.is_object() ? b : ordered_json::object();
}

Response pactl_missing() {
    return Response::json(ordered_json{{"success", false}, {"error", "pactl_not_found"}});
}

// Builds the pactl subcommand, so "sink-input" with "mute" gives "set-sink-input-mute". Other
// kinds give an empty string, which set_level answers with status 400; the request text thus never
// selects another subcommand.
std::string kind_command(const std::string& kind, const char* what) {
    if (kind == "sink" || kind == "source" || kind == "sink-input") return "set-" + kind + "-" + what;
    return "";
}

// One volume or mute change of a sink, source or playback stream.
Response set_level(const Request& req, const char* what) {
    const auto body = body_of(req);
    const std::string kind = body.value("kind", std::string());
    // The id may be a device name or a bare number: dump() turns 42 into "42". It also turns JSON
    // null into "null", which the check below refuses.
    std::string id = body.contains("id")
                         ? (body["id"].is_string() ? body["id"].get<std::string>() : body["id"].dump())
                         : std::string();
    id = common::trim(id);
    const auto command = kind_command(kind, what);
    if (command.empty() || id.empty() || id == "null")
        return Response::json(ordered_json{{"success", false}, {"error", "bad_request"}}, 400);
    // Prepared alongside the argument but sent only if pactl succeeds. It echoes the clamped value
    // that was requested; the level is not read back.
    ordered_json done;
    std::string value;
    if (std::string(what) == "volume") {
        const int volume = requested_volume(body);
        value = std::to_string(volume) + "%";
        done = {{"success", true}, {"volume", volume}};
    } else {
        // A JSON boolean is taken as it is. A number counts as mute when its integer value is
        // nonzero, and a missing key means unmute.
        const bool mute = body.contains("mute") && body["mute"].is_boolean() ? body["mute"].get<bool>()
                                                                             : body.value("mute", 0) != 0;
        value = mute ? "1" : "0";
        done = {{"success", true}, {"mute", mute}};
    }
    const auto r = pactl({command, id, value}, 3s);
    if (!r) return pactl_missing();
    if (!r->ok())
        return Response::json(
            ordered_json{{"success", false}, {"error", "pactl_failed"}, {"detail", common::trim(r->err)}});
    return Response::json(done);
}

}  // namespace

// Works in two passes: the text is first cut into one block of lines per item, then each block is
// scanned for the fields it holds.
ordered_json parse_pactl_list(std::string_view text, bool by_index) {
    ordered_json items = ordered_json::array();
    std::vector<std::vector<std::string>> blocks;
    for (const auto& line : common::split(text, '\n')) {
        // A line starting in the first column opens a block; indented and empty lines join the
        // current one. Lines before the first header are dropped.
        if (!line.empty() && line[0] != ' ' && line[0] != '\t') blocks.emplace_back();
        if (!blocks.empty()) blocks.back().push_back(line);
    }
    for (const auto& block : blocks) {
        const auto hash = block[0].find('#');
        if (hash == std::string::npos) continue;
        int index = 0;
        const auto& head = block[0];
        const auto [end, ec] = std::from_chars(head.data() + hash + 1, head.data() + head.size(), index);
        // A header such as "Sink #3" gives index 3. Blocks without a number right after the '#'
        // are skipped, which also drops stray unindented text.
        if (ec != std::errc() || end == head.data() + hash + 1) continue;
        std::string name, description, app, media;
        ordered_json volume = nullptr;
        bool mute = false;
        // Matches only at the start of the trimmed line and strips the outer quotes:
        // application.name = "Player" yields Player.
        auto property = [](const std::string& t, const char* key) -> std::optional<std::string> {
            const std::string prefix = std::string(key) + " = \"";
            if (t.rfind(prefix, 0) != 0) return std::nullopt;
            auto v = t.substr(prefix.size());
            if (!v.empty() && v.back() == '"') v.pop_back();
            return v;
        };
        // Text fields and the volume keep the first value found, while a later "Mute:" line
        // overwrites an earlier one. Matching at the line start keeps "Base Volume:" from being
        // taken for the level.
        for (const auto& raw : block) {
            const auto t = common::trim(raw);
            if (t.rfind("Name:", 0) == 0 && name.empty())
                name = common::trim(t.substr(5));
            else if (t.rfind("Description:", 0) == 0 && description.empty())
                description = common::trim(t.substr(12));
            else if (t.rfind("Volume:", 0) == 0 && volume.is_null()) {
                // With several channels the first percentage stands for all. If there is none,
                // volume stays null in the reply.
                if (auto p = first_percent(t)) volume = *p;
            } else if (t.rfind("Mute:", 0) == 0)
                mute = common::trim(t.substr(5)) == "yes";
            else if (auto v = property(t, "application.name"); v && app.empty())
                app = *v;
            else if (auto m = property(t, "media.name"); m && media.empty())
                media = *m;
        }
        // Picks the most readable text available, ending with the index, so a stream without any
        // names is shown as "#7".
        std::string label = !description.empty() ? description
                            : !app.empty()       ? app
                            : !media.empty()     ? media
                            : !name.empty()      ? name
                                                 : "#" + std::to_string(index);
        // Both forms are strings, so a client can send the id back unchanged to the volume and
        // mute routes.
        const std::string id = by_index ? std::to_string(index) : name;
        items.push_back({{"id", id}, {"index", index}, {"label", label}, {"volume", volume}, {"mute", mute}});
    }
    return items;
}

// The returned function holds guards by reference, so guards must outlive every route it is
// registered with.
LoginGuard require_login_guard(RouteGuards& guards) {
    return [&guards](Request& req) -> std::optional<Response> {
        auto g = guard_request(req);
        if (!guards.require_login(g)) return to_response(not_logged_in());
        return std::nullopt;
    };
}

// Each handler keeps its own copy of login, so the argument need not outlive this call.
void register_sound_routes(core::Router& router, LoginGuard login) {
    // pactl may take seconds when the sound server is busy: off the request workers.
    const core::SlowRoute slow{.max_pending = 4};
    router.slow("GET", "/api/sip/mic_volume", slow, [login](Request& req) {
        if (auto refused = login(req)) return *refused;
        const auto r = pactl({"get-source-volume", mic_source()}, 3s);
        if (!r)
            return Response::json(
                ordered_json{{"success", false}, {"error", "pactl_not_found"}, {"supported", false}});
        // A failed read still reports success, with a null volume and pactl's error text as the
        // note. The POST route below reports the same kind of failure as an error.
        if (!r->ok())
            return Response::json(ordered_json{
                {"success", true}, {"supported", true}, {"volume", nullptr}, {"note", common::trim(r->err)}});
        const auto v = first_percent(r->out);
        return Response::json(ordered_json{{"success", true},
                                           {"supported", true},
                                           {"volume", v ? ordered_json(*v) : ordered_json(nullptr)}});
    });
    router.slow("POST", "/api/sip/mic_volume", slow, [login](Request& req) {
        if (auto refused = login(req)) return *refused;
        const int volume = requested_volume(body_of(req));
        const auto r = pactl({"set-source-volume", mic_source(), std::to_string(volume) + "%"}, 3s);
        if (!r)
            return Response::json(
                ordered_json{{"success", false}, {"error", "pactl_not_found"}, {"supported", false}});
        if (!r->ok())
            return Response::json(ordered_json{
                {"success", false}, {"error", "pactl_failed"}, {"detail", common::trim(r->err)}});
        // Setting a level also unmutes the microphone, even at level 0. The outcome is ignored, so
        // the reply depends on the volume change alone.
        pactl({"set-source-mute", mic_source(), "0"}, 3s);
        return Response::json(ordered_json{{"success", true}, {"supported", true}, {"volume", volume}});
    });
    router.slow("GET", "/api/audio/devices", slow, [login](Request& req) {
        if (auto refused = login(req)) return *refused;
        // This first run doubles as the test for pactl itself. The three listings run one after
        // another, each with its own 4 second limit.
        const auto sinks = pactl({"list", "sinks"}, 4s);
        if (!sinks)
            return Response::json(
                ordered_json{{"success", false}, {"supported", false}, {"error", "pactl_not_found"}});
        // A listing that failed becomes an empty array, so one failure does not spoil the other
        // two.
        auto list = [](const std::optional<common::RunResult>& r, bool by_index) {
            return r && r->ok() ? parse_pactl_list(r->out, by_index) : ordered_json::array();
        };
        ordered_json sources = ordered_json::array();
        // Monitor sources record what a sink is playing and are no microphones, so names
        // containing ".monitor" are left out.
        for (auto& s : list(pactl({"list", "sources"}, 4s), false))
            if (s["id"].get<std::string>().find(".monitor") == std::string::npos) sources.push_back(s);
        return Response::json(ordered_json{{"success", true},
                                           {"supported", true},
                                           {"os", "linux"},
                                           {"sinks", list(sinks, false)},
                                           {"sources", sources},
                                           {"sink_inputs", list(pactl({"list", "sink-inputs"}, 4s), true)}});
    });
    router.slow("POST", "/api/audio/volume", slow, [login](Request& req) {
        if (auto refused = login(req)) return *refused;
        return set_level(req, "volume");
    });
    router.slow("POST", "/api/audio/mute", slow, [login](Request& req) {
        if (auto refused = login(req)) return *refused;
        return set_level(req, "mute");
    });
    // Starts no process, so it is an ordinary route rather than a slow one.
    router.post("/api/audio/open_windows", [login](Request& req) {
        if (auto refused = login(req)) return *refused;
        return Response::json(ordered_json{{"success", false}, {"error", "not_windows"}});
    });
}

}  // namespace qiv::web::shell
