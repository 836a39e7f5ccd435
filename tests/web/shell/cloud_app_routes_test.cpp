/*
 * Checks the rewriting of the app's manifest as a plain function, then serves a temporary app
 * directory through a real HttpServer on loopback. Registration fails while the directory is
 * absent, so the files are written before the routes are registered and the server is started
 * after that.
 */
#include "web/shell/cloud_app_routes.hpp"

#include "common/fs.hpp"
#include "tests/support/raw_http_client.hpp"
#include "tests/support/test_paths.hpp"
#include "web/core/http_server.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qiv::web::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using qiv::test::http_request;

TEST(CloudAppManifest, RelativeAddressesBecomeTheAppsOwn) {
    const auto m = cloud_app_manifest(ordered_json::parse(R"({
        "name": "App", "start_url": "./index.html?from=pwa", "scope": "./",
        "icons": [{"src": "icons/a.png"}, {"src": "//icons/b.png"}, {"src": "https://cdn.example/c.png"}, {"src": ""}]
    })"),
                                      "http://phone.example:8443/cloud_app");
    // The leading "./" is replaced by the base address and the query is dropped, so
    // "./index.html?from=pwa" ends in /cloud_app/index.html.
    EXPECT_EQ(m["start_url"], "http://phone.example:8443/cloud_app/index.html");
    EXPECT_EQ(m["scope"], "http://phone.example:8443/cloud_app/");
    // "//icons/b.png" is taken as a path of the app, not as a host named icons. A full address and
    // an empty one pass through unchanged.
    EXPECT_EQ(m["icons"], ordered_json::parse(R"([{"src": "http://phone.example:8443/cloud_app/icons/a.png"},
        {"src": "http://phone.example:8443/cloud_app/icons/b.png"}, {"src": "https://cdn.example/c.png"},
        {"src": ""}])"));
    // A start address without the page, and addresses that are not relative, stay as they mean.
    const auto other = cloud_app_manifest(
        ordered_json::parse(R"({"start_url": "./?x", "scope": "/cloud_app/"})"), "https://h/cloud_app");
    EXPECT_EQ(other["start_url"], "https://h/cloud_app/");
    EXPECT_EQ(other["scope"], "/cloud_app/");
}

TEST(CloudAppRoutes, ServeOnlyTheAppsFilesAndOnlyWhenItIsInstalled) {
    qiv::test::TempDir root("cloud-app");
    const fs::path app = root.path() / "cloud_smart_home";
    // A router of its own shows that a refused registration leaves no route behind.
    core::Router absent;
    EXPECT_FALSE(register_cloud_app_routes(absent, app));
    EXPECT_FALSE(absent.match("GET", "/cloud_app/").route);

    fs::create_directories(app / "icons");
    ASSERT_TRUE(common::write_file(app / "index.html", "<p>app</p>"));
    ASSERT_TRUE(common::write_file(app / "sw.js", "// worker"));
    ASSERT_TRUE(common::write_file(app / "icons" / "i.png", "PNG"));
    // Lies beside the app directory, exactly where icons/../../secret.txt would lead. Its text is
    // what the bodies of refused requests are searched for.
    ASSERT_TRUE(common::write_file(root.path() / "secret.txt", "key"));
    core::ServerOptions opt;
    opt.worker_threads = 2;
    core::HttpServer server(opt);
    ASSERT_TRUE(register_cloud_app_routes(server.router(), app));
    // Port 0 lets the system pick a free port, which bound.port then reports.
    const auto bound = server.listen({"http", "127.0.0.1", 0, nullptr, false, nullptr});
    ASSERT_TRUE(bound.ok) << bound.error;
    server.start();
    const auto port = static_cast<std::uint16_t>(bound.port);

    struct Case {
        const char* target;
        int status;
        const char* type;
        const char* cache;
    };
    // The page must be checked again on use, the worker is not stored at all, and the icon has no
    // cache rule. The %2e%2e case leads to index.html, which does exist, so its 404 shows that the
    // path was refused and not that a file was absent.
    for (const auto& c : std::vector<Case>{
             {"/cloud_app", 200, "text/html; charset=utf-8", "no-cache"},
             {"/cloud_app/", 200, "text/html; charset=utf-8", "no-cache"},
             {"/cloud_app/sw.js", 200, "application/javascript", "no-store"},
             {"/cloud_app/icons/i.png", 200, "image/png", ""},
             {"/cloud_app/icons/../../secret.txt", 404, "", ""},
             {"/cloud_app/icons/%2e%2e/index.html", 404, "", ""},
             {"/cloud_app/icons/nothing.png", 404, "", ""},
             {"/cloud_app/manifest.json", 404, "", ""},  // the app ships none here
         }) {
        const auto r = http_request(port, "GET", c.target);
        EXPECT_EQ(r.status, c.status) << c.target;
        // Type and cache are compared for served files only, so the empty texts in the 404 rows
        // are not expectations.
        if (c.status != 200) {
            EXPECT_EQ(r.body.find("key"), std::string::npos) << c.target;
            continue;
        }
        EXPECT_EQ(r.header("content-type"), c.type) << c.target;
        EXPECT_EQ(r.header("cache-control"), c.cache) << c.target;
    }
    // A manifest that is not JSON is the app's fault, not a missing file.
    ASSERT_TRUE(common::write_file(app / "manifest.json", "{"));
    // The same address gave 404 in the table above. The file was added while the server ran, so it
    // must be looked up on request and not at registration.
    EXPECT_EQ(http_request(port, "GET", "/cloud_app/manifest.json").status, 500);
    server.stop();
}

}  // namespace
}  // namespace qiv::web::shell
