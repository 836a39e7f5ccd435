/*
 * Serves a web app from one directory under /cloud_app. The page, manifest and worker script are
 * read from disk on each request, so an edited file shows without a restart. The manifest alone is
 * rewritten on the way: it is parsed, its relative addresses are joined to the root the request
 * came in on, and it is dumped again.
 */
#include "web/shell/cloud_app_routes.hpp"

#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/safe_path.hpp"
#include "web/core/http.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace qiv::web::shell {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// False for null too, so a missing member passed in as a null default counts as not relative.
bool relative(const ordered_json& value) {
    return value.is_string() && value.get<std::string>().starts_with(".");
}

// The request's own root as the browser named it ("https://host:port"), without a slash.
std::string url_root(const core::Request& req) {
    std::string host = req.headers.value("Host");
    // A request without a Host header gets the listener's own host and port, so the manifest still
    // has full addresses.
    if (host.empty()) host = req.listener.host + ":" + std::to_string(req.listener.port);
    return (req.is_secure() ? "https://" : "http://") + host;
}

core::Response file_answer(const fs::path& file, std::string_view type, std::string_view cache) {
    auto body = common::read_file(file);
    if (!body) return core::Response::text("Not Found", 404);
    auto r = core::Response::text(std::move(*body), 200, std::string(type));
    r.headers.set("Cache-Control", std::string(cache));
    return r;
}

}  // namespace

ordered_json cloud_app_manifest(ordered_json manifest, std::string_view base) {
    if (!manifest.is_object()) return manifest;
    const std::string root(base);
    if (relative(manifest.value("start_url", ordered_json()))) {
        // "./index.html?x=1" becomes root + "/index.html" and "./" becomes root + "/"; whatever
        // else the address held, such as a query, is dropped.
        const bool index = manifest["start_url"].get<std::string>().find("index.html") != std::string::npos;
        manifest["start_url"] = root + (index ? "/index.html" : "/");
    }
    if (relative(manifest.value("scope", ordered_json()))) manifest["scope"] = root + "/";
    if (manifest.contains("icons") && manifest["icons"].is_array()) {
        for (auto& icon : manifest["icons"]) {
            if (!icon.is_object() || !icon.contains("src") || !icon["src"].is_string()) continue;
            std::string src = icon["src"].get<std::string>();
            if (src.empty() || src.starts_with("http")) continue;
            // Leading slashes go so that the join below makes exactly one: "/icons/a.png" and
            // "icons/a.png" both end as root + "/icons/a.png".
            src.erase(0, src.find_first_not_of('/'));
            icon["src"] = root + "/" + src;
        }
    }
    return manifest;
}

bool register_cloud_app_routes(core::Router& router, const fs::path& app_dir) {
    std::error_code ec;
    // The error_code form does not throw: a path that can't be examined counts as missing.
    if (!fs::is_directory(app_dir, ec)) return false;

    // The handlers hold their own copy of the path, since they run after this function has
    // returned.
    const auto index = [app_dir](core::Request&) {
        return file_answer(app_dir / "index.html", "text/html; charset=utf-8", "no-cache");
    };
    router.get("/cloud_app", index);
    router.get("/cloud_app/", index);

    router.get("/cloud_app/manifest.json", [app_dir](core::Request& req) {
        const auto text = common::read_file(app_dir / "manifest.json");
        if (!text) return core::Response::text("Not Found", 404);
        const auto parsed = common::parse_json(*text);
        if (!parsed) {
            common::log("⚠️ cloud app manifest.json is not JSON");
            return core::Response::text("Internal Server Error", 500);
        }
        const auto manifest = cloud_app_manifest(*parsed, url_root(req) + "/cloud_app");
        return core::Response::text(common::dumps(manifest, common::JsonStyle::Indent2), 200,
                                    "application/manifest+json");
    });

    // no-store keeps the worker script out of the browser's cache, so a changed one is seen at the
    // next fetch.
    router.get("/cloud_app/sw.js", [app_dir](core::Request&) {
        return file_answer(app_dir / "sw.js", "application/javascript", "no-store");
    });

    router.get("/cloud_app/icons/<path:filename>", [icons = app_dir / "icons"](core::Request& req) {
        const auto file = common::confined_file(icons, req.param("filename"));
        if (!file) return core::Response::text("Not Found", 404);
        return core::Response::file(*file, core::guess_content_type(file->filename().string()));
    });
    return true;
}

}  // namespace qiv::web::shell
