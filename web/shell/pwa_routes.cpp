/*
 * Answers requests for the web app's own files, rewriting two of them on the way out: the manifest
 * takes on the brand's names and icons, and the service worker gets the current cache version in
 * place of a placeholder. Sounds and the favicon are sent unchanged once their name resolves
 * inside the allowed directory. The handlers copy the directories they need, so the PwaPaths
 * object may go away after registration.
 */
#include "web/shell/pwa_routes.hpp"

#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/safe_path.hpp"
#include "web/shell/brand.hpp"
#include "web/shell/response_hooks.hpp"

#include <nlohmann/json.hpp>

#include <exception>
#include <string_view>

namespace qiv::web::shell {

namespace {

namespace fs = std::filesystem;
using core::Request;
using core::Response;
using ordered_json = nlohmann::ordered_json;

// Must match the text in the service worker file exactly. A new version changes the script's
// bytes, which is how a browser notices that there is a new worker to install.
constexpr std::string_view kCacheVersionPlaceholder = "__APP_CACHE_VERSION__";

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty: it would match at every position and the loop would
// never end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
}

// Edits the array in place: a src ending in "icon-192x192.png" then ends in
// "icon-192x192-pux.png". Running it twice changes nothing more, since the plain name no longer
// occurs. Entries without a string src are left alone.
void use_pux_icons(ordered_json& icons) {
    if (!icons.is_array()) return;
    for (auto& icon : icons) {
        if (!icon.is_object() || !icon.contains("src") || !icon["src"].is_string()) continue;
        auto src = icon["src"].get<std::string>();
        replace_all(src, "icon-192x192.png", "icon-192x192-pux.png");
        replace_all(src, "icon-512x512.png", "icon-512x512-pux.png");
        icon["src"] = src;
    }
}

// A missing or unparsable file counts as an empty object, not as an error. Brands other than "pux"
// get the file's content as it stands.
ordered_json branded_manifest(const fs::path& static_dir) {
    ordered_json manifest = ordered_json::object();
    if (auto text = common::read_file(static_dir / "manifest.json"))
        if (auto parsed = common::parse_json(*text)) manifest = std::move(*parsed);
    if (current_brand() != "pux" || !manifest.is_object()) return manifest;
    manifest["name"] = "PUX Central Panel";
    manifest["short_name"] = "PUX Console";
    manifest["description"] = "کنسول تحت شبکه PUX";
    // The contains() tests matter here: operator[] on a non-const object would add a null member
    // to the manifest.
    if (manifest.contains("icons")) use_pux_icons(manifest["icons"]);
    if (manifest.contains("shortcuts") && manifest["shortcuts"].is_array())
        for (auto& shortcut : manifest["shortcuts"])
            if (shortcut.is_object() && shortcut.contains("icons")) use_pux_icons(shortcut["icons"]);
    return manifest;
}

Response manifest_route(const fs::path& static_dir) {
    try {
        Response r = Response::text(common::dumps(branded_manifest(static_dir), common::JsonStyle::Compact),
                                    200, "application/manifest+json");
        r.headers.set("Access-Control-Allow-Origin", "*");
        // The browser may keep a copy but has to ask before using it. The cache policy hook leaves
        // this header alone under both manifest addresses.
        r.headers.set("Cache-Control", "no-cache");
        return r;
    } catch (const std::exception&) {
        return Response::text("manifest.json not found", 404);
    }
}

Response service_worker_route(const fs::path& static_dir, const Request& req) {
    try {
        std::string_view path = req.path;
        // "/sw.js/" is treated like "/sw.js", so a trailing slash does not select the wrong file.
        if (path.ends_with('/')) path.remove_suffix(1);
        const bool wants_sw = path.ends_with("sw.js");
        const char* wanted = wants_sw ? "sw.js" : "service-worker.js";
        const char* other = wants_sw ? "service-worker.js" : "sw.js";
        auto text = common::read_file(static_dir / wanted);
        // The fallback works both ways, so one of the two files is enough to serve both addresses.
        if (!text) text = common::read_file(static_dir / other);
        if (!text) return Response::text("service-worker.js not found", 404);
        replace_all(*text, kCacheVersionPlaceholder, _get_sw_cache_version());
        Response r = Response::text(std::move(*text), 200, "application/javascript; charset=utf-8");
        r.headers.set("Access-Control-Allow-Origin", "*");
        // Lets the worker control the whole site, whatever folder its script is served from.
        r.headers.set("Service-Worker-Allowed", "/");
        // A stored copy of the script could hold back a new cache version.
        _no_store_response_headers(r);
        return r;
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ Error serving service-worker.js: ") + e.what());
        return Response::text(std::string("Error serving service-worker.js: ") + e.what(), 500);
    }
}

// A file below `dir` named by the request; never one outside it, through a link neither.
Response confined_file(const fs::path& dir, const Request& req) {
    // The name may include subfolders. Resolving it gives the real path, or nothing if that lies
    // outside `dir`; such a name gets the same 404 as an absent file.
    auto target = common::confined_real_path(dir, req.param("filename"));
    if (!target) return Response::text("Not Found", 404);
    // The type follows the requested name, not the link's target, so a link "a.mp3" is typed by
    // ".mp3" whatever it points to.
    return Response::file(*target, core::guess_content_type(req.param("filename")));
}

// Reports on service-worker.js alone, without the fallback to sw.js. A missing file answers 404, a
// file system error 500 with its message.
Response test_sw_route(const fs::path& static_dir) {
    try {
        const fs::path sw = static_dir / "service-worker.js";
        if (!fs::is_regular_file(sw)) {
            return Response::json(ordered_json{{"status", "error"},
                                               {"path", sw.string()},
                                               {"exists", false},
                                               {"message", "Service Worker file not found"}},
                                  404);
        }
        return Response::json(ordered_json{{"status", "ok"},
                                           {"path", sw.string()},
                                           {"exists", true},
                                           {"size", fs::file_size(sw)},
                                           {"message", "Service Worker file found"}});
    } catch (const std::exception& e) {
        return Response::json(ordered_json{{"status", "error"}, {"message", e.what()}}, 500);
    }
}

Response favicon_route(const fs::path& static_dir) {
    // The brand stores a URL, not a path: "/static/icons/a.png" becomes "icons/a.png" below
    // static_dir. An icon with any other prefix, or none at all, answers 404.
    std::string icon = brand_assets().value("brand_icon_192", std::string());
    constexpr std::string_view kStatic = "/static/";
    if (!icon.starts_with(kStatic)) return Response::text("Not Found", 404);
    auto target = common::confined_real_path(static_dir, icon.substr(kStatic.size()));
    if (!target) return Response::text("Not Found", 404);
    return Response::file(*target, "image/png");
}

}  // namespace

void register_pwa_routes(core::Router& router, const PwaPaths& paths) {
    const fs::path static_dir = paths.static_dir;
    for (const char* p : {"/manifest.json", "/static/manifest.json"})
        router.get(p, [static_dir](Request&) { return manifest_route(static_dir); });
    for (const char* p : {"/service-worker.js", "/sw.js"})
        router.get(p, [static_dir](Request& req) { return service_worker_route(static_dir, req); });

    router.get("/static/music/<path:filename>",
               [dir = paths.music_dir](Request& req) { return confined_file(dir, req); });
    router.get("/alarm/<path:filename>", [dir = paths.alarm_dir](Request& req) {
        Response r = confined_file(dir, req);
        // Only a found file gets the header. Its path has no "/static/", so the cache policy hook
        // keeps this value, whereas an .mp3 under /static/music/ is cached for 30 days.
        if (r.status == 200) r.headers.set("Cache-Control", "no-cache, no-store, must-revalidate");
        return r;
    });
    router.get("/test-sw", [static_dir](Request&) { return test_sw_route(static_dir); });
    // Browsers ask for it on their own: the brand's icon.
    router.get("/favicon.ico", [static_dir](Request&) { return favicon_route(static_dir); });
}

}  // namespace qiv::web::shell
