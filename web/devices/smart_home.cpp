// The smart-home store: files written whole, then mirrored on the retained panel topics or
// followed by a reload notice.
#include "web/devices/smart_home.hpp"

#include <chrono>
#include <set>
#include <variant>

#include <nlohmann/json.hpp>

#include "automation/home_mode_registry.hpp"
#include "automation/thermostat_engine.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "image/smartpanel_ix.hpp"
#include "web/core/http.hpp"
#include "web/core/router.hpp"
#include "web/devices/smart_home_files.hpp"

namespace qiv::web::devices {

namespace fs = std::filesystem;
using core::Request;
using core::Response;

namespace {

// Bare file names, each joined to support_dir where it is used.
constexpr const char* kRelayNamesFile = "smartpanel_relay_serial_names.json";
constexpr const char* kCurtainsFile = "smartpanel_curtains.json";
constexpr const char* kCurtainGroupsFile = "smartpanel_curtain_groups.json";
constexpr const char* kThermostatsFile = "software_thermostats.json";
constexpr const char* kBackgroundFile = "smartpanel_background.img";

// The error shape of the saves and uploads. Several reads build their own instead, so that an
// error reply still carries the field the page expects, with an empty or default value.
Response failure(int status, const std::string& error) {
    return Response::json(ordered_json{{"success", false}, {"error", error}}, status);
}

Response forbidden() {
    return failure(403, "forbidden");
}

// A body that does not parse becomes a null value instead of an exception. Null fails the object
// and array checks of each caller, so such a request ends as a 400.
ordered_json body_of(const Request& req) {
    auto parsed = req.json_body();
    return parsed ? std::move(*parsed) : ordered_json();
}

// The payload holds a timestamp and no data, so a subscriber has to read the file again. Call it
// only after the write has succeeded. An unset publish_async skips the notice without a log line.
void notify_reload(const SmartHomeContext& ctx, const std::string& topic) {
    if (ctx.publish_async) ctx.publish_async(topic, ordered_json{{"ts", smart_home_now()}}.dump(), false);
}

// A retained mirror after a successful write; its failure leaves the file written.
void mirror(const SmartHomeContext& ctx, const std::string& topic, const ordered_json& value) {
    // The catch keeps a publishing error from turning a finished save into a failed request. An
    // unset publish function is logged the same way as a refused message. The message is retained,
    // so a panel that subscribes later still receives the last list.
    try {
        if (!ctx.publish || !ctx.publish(topic, common::dumps(value), true))
            common::log("⚠️ smart home: " + topic + " not published");
    } catch (const std::exception& e) {
        common::log("⚠️ smart home: " + topic + " not published: " + e.what());
    }
}

// Curtains and curtain groups: the stored list, or the `key` of a stored object.
ordered_json stored_list(const fs::path& path, const std::string& key) {
    // Read errors are not caught here; they reach the GET handler, which answers 500. For the key
    // "curtains", a file holding [a] and one holding {"curtains": [a]} both give [a].
    const auto stored = read_json_or(path, ordered_json::array());
    if (stored.is_array()) return stored;
    // The contains test has to come before the lookup, because operator[] on a const JSON object
    // requires the key to exist.
    if (stored.is_object() && stored.contains(key) && stored[key].is_array()) return stored[key];
    return ordered_json::array();
}

// One key serves as the end of the URL, the field of the reply and the field accepted in the body.
// The handlers capture ctx and the strings by copy, since they run long after these reference
// parameters are gone.
void register_list_route(core::Router& router, const SmartHomeContext& ctx, const std::string& key,
                         const std::string& file, const std::string& topic) {
    const std::string path = "/api/smart_home/" + key;
    router.get(path, [ctx, key, file](Request& req) {
        if (ctx.local_auto_login) ctx.local_auto_login(req);
        try {
            return Response::json(
                ordered_json{{"success", true}, {key, stored_list(ctx.support_dir / file, key)}});
        } catch (const std::exception& e) {
            // The list field is present on errors too, so a page can read it without checking for
            // success first.
            return Response::json(
                ordered_json{{"success", false}, {"error", e.what()}, {key, ordered_json::array()}}, 500);
        }
    });
    router.post(path, [ctx, key, file, topic](Request& req) {
        if (!ctx.local_or_logged_in(req)) return forbidden();
        const auto body = body_of(req);
        // The body may be the bare array or an object holding it under the key. An object without
        // the key gives null, which the array check below refuses. Either way the bare array is
        // what gets stored.
        const ordered_json list = body.is_object() ? (body.contains(key) ? body[key] : ordered_json()) : body;
        if (!list.is_array()) return failure(400, key + " must be an array");
        std::string error;
        // The write comes before the mirror, so a list that could not be stored is not announced
        // to the panels.
        if (!write_json_indented(ctx.support_dir / file, list, &error)) return failure(500, error);
        mirror(ctx, topic, list);
        return Response::json(ordered_json{{"success", true}});
    });
}

// The relay-board names worth keeping: trimmed, non-empty, never the group key.
ordered_json clean_relay_names(const ordered_json& names) {
    // Expects an object, which the route checks beforehand. Lower case is used only for the
    // group_key comparison; the stored serial keeps its own case. When two keys trim to the same
    // serial, such as "A1" and " A1 ", the later one wins.
    ordered_json out = ordered_json::object();
    for (const auto& [k, v] : names.items()) {
        const std::string serial = common::trim(k);
        const std::string name = common::trim(common::json_text(v));
        if (serial.empty() || name.empty() || common::to_lower(serial) == "group_key") continue;
        out[serial] = name;
    }
    return out;
}

// Each mode id's entry reduced to the six lists; entries of other ids dropped.
ordered_json rebuild_home_modes_config(const std::vector<std::string>& ids, const ordered_json& config) {
    // The ids drive the loop, not the config, so each id gets an entry even when the page sent
    // none. With ids a and b and a config for b and c, the result holds a (normalised from an
    // empty object) and b, while c is gone.
    ordered_json out = ordered_json::object();
    for (const auto& id : ids) {
        const auto it = config.find(id);
        const ordered_json entry = it != config.end() && it->is_object() ? *it : ordered_json::object();
        out[id] = automation::_normalize_home_mode_config_entry(entry);
    }
    return out;
}

// The mode ids of a registry, or the refusal of the save.
std::variant<std::vector<std::string>, std::string> home_mode_ids(const ordered_json& registry) {
    // The result holds either the ids (first alternative) or the refusal text (second), and
    // callers must test which one before reading it. A registry without a modes array counts as an
    // empty list.
    const auto it = registry.find("modes");
    const ordered_json modes = it != registry.end() && it->is_array() ? *it : ordered_json::array();
    // Counts the raw array, including entries that are not objects and are skipped further down.
    if (static_cast<int>(modes.size()) > automation::HOME_MODES_MAX)
        return "max " + std::to_string(automation::HOME_MODES_MAX) + " modes allowed";
    std::vector<std::string> ids;
    for (const auto& mode : modes) {
        if (!mode.is_object()) continue;
        const std::string id = common::trim(common::field_text(mode, "id"));
        if (id.empty()) return std::string("each mode needs id");
        // Ids are compared after trimming, so "night" and " night " collide. Two modes with one id
        // would otherwise share a single config entry.
        if (std::find(ids.begin(), ids.end(), id) != ids.end()) return "duplicate mode id: " + id;
        ids.push_back(id);
    }
    // Checked last, against the collected ids, so a save cannot drop a builtin mode; an empty mode
    // list is refused here as soon as one builtin id exists.
    for (const char* builtin : automation::HOME_MODES_BUILTIN_IDS)
        if (std::find(ids.begin(), ids.end(), builtin) == ids.end())
            return "builtin mode " + std::string(builtin) + " required";
    return ids;
}

// Checks everything before the first write, then stores registry and config together in one file,
// so that a save cannot leave a new registry beside an old config on disk.
Response save_home_modes(const SmartHomeContext& ctx, const ordered_json& body) {
    const ordered_json registry = body.is_object() ? body.value("registry", ordered_json()) : ordered_json();
    ordered_json config;
    // "config" wins whenever it is present, even if it is null, and "home_modes" is read only
    // without it. The GET route sends the same value under both names, so a page may post either
    // one back.
    if (body.is_object())
        config = body.contains("config") ? body["config"] : body.value("home_modes", ordered_json());
    if (!registry.is_object() || !config.is_object()) return failure(400, "registry and config required");
    auto ids = home_mode_ids(registry);
    if (auto* refusal = std::get_if<std::string>(&ids)) return failure(400, *refusal);
    // Reading the first alternative is valid only because the refusal text has already returned
    // above; otherwise std::get would throw.
    const auto rebuilt = rebuild_home_modes_config(std::get<0>(ids), config);
    std::string error;
    const ordered_json file = {{"version", 2}, {"registry", registry}, {"config", rebuilt}};
    if (!write_json_indented(ctx.support_dir / automation::kHomeModesFileName, file, &error))
        return failure(500, error);
    // The two halves go out on separate topics after the one write, and each may fail and be
    // logged on its own. The registry is sent as posted, the config in its rebuilt form.
    mirror(ctx, "smartpanel/home_modes/registry", registry);
    mirror(ctx, "smartpanel/home_modes/config", rebuilt);
    return Response::json(ordered_json{{"success", true}});
}

// Builds the complete new set in memory and writes once at the end. One invalid thermostat
// therefore refuses the whole save and leaves the stored file as it was.
Response save_thermostats(const SmartHomeContext& ctx, const ordered_json& body) {
    const auto it = body.is_object() ? body.find("thermostats") : body.end();
    if (!body.is_object() || it == body.end() || !it->is_object())
        return failure(400, "thermostats object required");
    ordered_json thermostats = ordered_json::object();
    for (const auto& [raw_id, value] : it->items()) {
        const std::string id = common::trim(raw_id);
        // Blank ids and values that are not objects are dropped silently, unlike an object that
        // fails normalisation, which refuses the save.
        if (id.empty() || !value.is_object()) continue;
        std::string error;
        try {
            // A bad config can show itself in two ways, an empty result with an error text or an
            // exception, and both end as the same kind of 400.
            const auto cfg = automation::normalize_config(id, value, &error);
            if (!cfg) return failure(400, "invalid config: " + error);
            thermostats[id] = automation::config_to_json(*cfg);
        } catch (const std::exception& e) {
            return failure(400, std::string("invalid config: ") + e.what());
        }
    }
    const ordered_json file = {{"version", 1}, {"thermostats", thermostats}};
    std::string error;
    if (!common::atomic_write(ctx.support_dir / kThermostatsFile,
                              common::dumps(file, common::JsonStyle::Compact), &error))
        return failure(500, error);
    notify_reload(ctx, "qiv/thermostat/reload");
    // Returns the normalised entries rather than the posted ones, so the page can show what was
    // really stored.
    return Response::json(ordered_json{{"success", true}, {"version", 1}, {"thermostats", thermostats}});
}

// Does no login check of its own: the route's guard does that, so any new route to this function
// needs the same guard. Name, size and content are checked before the stored picture is replaced.
Response upload_background(const SmartHomeContext& ctx, Request& req) {
    // The picture may arrive in the form field "image" or, failing that, "file".
    const auto* part = req.file("image");
    if (!part) part = req.file("file");
    if (!part || part->filename.empty()) return failure(400, "no_file");
    const std::string lower = common::to_lower(part->filename);
    bool known = false;
    // The name was lowered first, so "Wall.JPG" matches ".jpg".
    for (const char* ext : {".jpg", ".jpeg", ".png", ".webp", ".bmp"}) known = known || lower.ends_with(ext);
    if (!known) return failure(400, "unsupported_format");
    // The route lets through slightly more than the picture limit, to leave room for the framing,
    // so the exact 10 MiB bound has to be enforced here.
    if (part->size == 0 || part->size > kBackgroundMaxBytes) return failure(400, "invalid_or_too_large");
    try {
        const auto bytes = common::read_file(part->path);
        if (!bytes) throw std::runtime_error("upload not readable");
        // Decoding serves only as a test and its result is discarded; the original bytes are
        // stored. Where the decoder is not available, the extension and size checks alone decide.
        if (image::ix::available() && !image::ix::decode_image(*bytes)) return failure(400, "invalid_image");
        std::string error;
        if (!common::atomic_write(ctx.support_dir / kBackgroundFile, *bytes, &error))
            throw std::runtime_error(error);
        notify_reload(ctx, "qiv/smartpanel/background/reload");
        return Response::json(ordered_json{{"success", true}});
    } catch (const std::exception& e) {
        return failure(500, e.what());
    }
}

}  // namespace

// Starts from a valid empty result, so each early exit still returns both fields. A stored object
// keeps its other fields: {"thermostats": []} comes back with thermostats as {} and version 1.
ordered_json _load_software_thermostats_file(const fs::path& support_dir) {
    ordered_json out = {{"version", 1}, {"thermostats", ordered_json::object()}};
    try {
        const auto stored = read_json_or(support_dir / kThermostatsFile, ordered_json());
        if (!stored.is_object()) return out;
        out = stored;
        if (!out.contains("version")) out["version"] = 1;
        if (!out.contains("thermostats") || !out["thermostats"].is_object())
            out["thermostats"] = ordered_json::object();
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ software thermostats not read: ") + e.what());
    }
    return out;
}

// A missing, blank or unparseable file reads as null and gives the defaults. A stored object goes
// through the migration on each read, and the file itself is not rewritten here.
std::pair<ordered_json, ordered_json> _load_home_modes_v2_from_file(const fs::path& support_dir) {
    const fs::path path = support_dir / automation::kHomeModesFileName;
    const auto stored = read_json_or(path, ordered_json());
    if (!stored.is_object())
        return {automation::_default_home_modes_registry(), automation::default_home_modes_config()};
    return automation::migrate_home_modes_payload(stored);
}

// Handlers keep their own copy of ctx, so the caller's object need not outlive this call, though
// whatever its functions refer to must.
void register_smart_home_routes(core::Router& router, const SmartHomeContext& ctx) {
    const auto auto_login = [ctx](Request& req) {
        if (ctx.local_auto_login) ctx.local_auto_login(req);
    };

    router.get("/api/smart_home/relay_serial_names", [ctx, auto_login](Request& req) {
        auto_login(req);
        try {
            auto names = read_json_or(ctx.support_dir / kRelayNamesFile, ordered_json::object());
            if (!names.is_object()) names = ordered_json::object();
            return Response::json(ordered_json{{"success", true}, {"names", names}});
        } catch (const std::exception& e) {
            return Response::json(
                ordered_json{{"success", false}, {"error", e.what()}, {"names", ordered_json::object()}},
                500);
        }
    });
    router.post("/api/smart_home/relay_serial_names", [ctx](Request& req) {
        if (!ctx.local_or_logged_in(req)) return forbidden();
        const auto body = body_of(req);
        if (!body.is_object() || !body.contains("names") || !body["names"].is_object())
            return failure(400, "names must be an object");
        std::string error;
        // The cleaned names replace the whole file, so a serial left out of the request loses its
        // name. No mirror or reload notice follows this save.
        if (!write_json_indented(ctx.support_dir / kRelayNamesFile, clean_relay_names(body["names"]), &error))
            return failure(500, error);
        return Response::json(ordered_json{{"success", true}});
    });

    router.get("/api/smart_home/virtual_key_groups", [ctx, auto_login](Request& req) {
        auto_login(req);
        try {
            auto groups =
                read_json_or(ctx.support_dir / automation::kVirtualKeyGroupsFileName, ordered_json::object());
            // Valid JSON of another type is treated like a missing file, so the page can count on
            // an object.
            if (!groups.is_object()) groups = ordered_json::object();
            return Response::json(ordered_json{{"success", true}, {"virtual_key_groups", groups}});
        } catch (const std::exception& e) {
            return Response::json(
                ordered_json{
                    {"success", false}, {"error", e.what()}, {"virtual_key_groups", ordered_json::object()}},
                500);
        }
    });
    router.post("/api/smart_home/virtual_key_groups", [ctx](Request& req) {
        if (!ctx.local_or_logged_in(req)) return forbidden();
        const auto body = body_of(req);
        if (!body.is_object() || !body.contains("virtual_key_groups") ||
            !body["virtual_key_groups"].is_object())
            return failure(400, "virtual_key_groups must be an object");
        std::string error;
        // The groups are stored and mirrored as sent; only the outer type is checked, not the
        // entries inside.
        if (!write_json_indented(ctx.support_dir / automation::kVirtualKeyGroupsFileName,
                                 body["virtual_key_groups"], &error))
            return failure(500, error);
        mirror(ctx, "smartpanel/groupkeys", body["virtual_key_groups"]);
        return Response::json(ordered_json{{"success", true}});
    });

    register_list_route(router, ctx, "curtains", kCurtainsFile, "smartpanel/curtains");
    register_list_route(router, ctx, "curtain_groups", kCurtainGroupsFile, "smartpanel/curtain_groups");

    // One handler serves both methods. The router is given only GET and POST, so whatever is not
    // GET is a save and must pass the access check.
    router.add("GET,POST", "/api/smart_home/software_thermostats", [ctx, auto_login](Request& req) {
        if (req.method == "GET") {
            auto_login(req);
            auto out = ordered_json{{"success", true}};
            // The loader handles its own errors, so this read answers with success even when the
            // file was unreadable; the failure shows only in the log. The update merges the loaded
            // fields beside "success".
            out.update(_load_software_thermostats_file(ctx.support_dir));
            return Response::json(out);
        }
        if (!ctx.local_or_logged_in(req)) return forbidden();
        return save_thermostats(ctx, body_of(req));
    });

    router.get("/api/smart_home/home_modes", [ctx, auto_login](Request& req) {
        auto_login(req);
        try {
            // Only an unreadable or unmigratable file ends in the catch below; a missing one has
            // already become the defaults.
            const auto [registry, config] = _load_home_modes_v2_from_file(ctx.support_dir);
            return Response::json(ordered_json{{"success", true},
                                               {"version", 2},
                                               {"registry", registry},
                                               {"config", config},
                                               {"home_modes", config}});
        } catch (const std::exception& e) {
            const auto config = automation::default_home_modes_config();
            return Response::json(
                ordered_json{{"success", false},
                             {"error", e.what()},
                             {"version", 2},
                             {"registry", {{"version", 2}, {"modes", ordered_json::array()}}},
                             {"config", config},
                             {"home_modes", config}},
                500);
        }
    });
    router.post("/api/smart_home/home_modes", [ctx](Request& req) {
        if (!ctx.local_or_logged_in(req)) return forbidden();
        return save_home_modes(ctx, body_of(req));
    });

    // Access is checked before browser_mqtt_config runs, and an exception from it becomes a 500.
    router.get("/api/smart_home/mqtt_config", [ctx](Request& req) {
        if (!ctx.local_or_logged_in(req)) return forbidden();
        try {
            return Response::json(
                ordered_json{{"success", true}, {"mqtt_config", ctx.browser_mqtt_config(req)}});
        } catch (const std::exception& e) {
            return failure(500, e.what());
        }
    });

    router.get("/api/smartpanel/background", [ctx](Request&) {
        const fs::path path = ctx.support_dir / kBackgroundFile;
        std::error_code ec;
        // The error_code overload does not throw: a path that cannot be examined counts as no file
        // and gives 404.
        if (!fs::is_regular_file(path, ec)) return failure(404, "not_found");
        // The stored name is the same for each accepted format, so the picture's type is not known
        // here and a generic content type is sent.
        return Response::file(path, "application/octet-stream");
    });
    core::RouteOptions upload;
    // The picture's limit plus room for the multipart framing.
    upload.max_body_bytes = kBackgroundMaxBytes + (64u << 10);
    upload.accepts_multipart = true;
    // Returning a response refuses the upload; nullopt lets it go on to the handler.
    upload.guard = [ctx](Request& req) -> std::optional<Response> {
        if (!ctx.local_or_logged_in(req)) return forbidden();
        return std::nullopt;
    };
    router.post(
        "/api/smartpanel/background", [ctx](Request& req) { return upload_background(ctx, req); }, upload);
    router.add("DELETE", "/api/smartpanel/background", [ctx](Request& req) {
        if (!ctx.local_or_logged_in(req)) return forbidden();
        std::error_code ec;
        // Removing a file that does not exist is not an error for fs::remove, so a repeated delete
        // succeeds too and sends the reload notice again.
        fs::remove(ctx.support_dir / kBackgroundFile, ec);
        if (ec) return failure(500, ec.message());
        notify_reload(ctx, "qiv/smartpanel/background/reload");
        return Response::json(ordered_json{{"success", true}});
    });
}

}  // namespace qiv::web::devices
