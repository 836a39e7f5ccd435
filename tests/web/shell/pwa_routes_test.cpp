/*
 * Runs a real HTTP server on a loopback port and checks the web app manifest, the service worker
 * scripts and the sound files as a client receives them. Each test writes its files under a
 * temporary root, which the fixture makes the web base path, and then requests them over the
 * socket. The response hooks are installed as well, so the headers checked are the result of route
 * and hooks together. Files are changed between requests without a restart, so the tests also
 * depend on the routes reading the current content.
 */
#include "web/shell/pwa_routes.hpp"

#include "common/fs.hpp"
#include "common/gzip.hpp"
#include "tests/support/raw_http_client.hpp"
#include "tests/support/test_paths.hpp"
#include "web/core/http_server.hpp"
#include "web/shell/brand.hpp"
#include "web/shell/response_hooks.hpp"
#include "web/shell/set_console.hpp"
#include "web/shell/shell_context.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace qiv::web::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using qiv::test::http_request;
using qiv::test::HttpReply;

// Has icons both at the top level and inside a shortcut, plus a shortcut with no icons, so the
// branding has to walk both places and cope with the missing key.
const char* kManifest = R"({
  "name": "QIV Central Panel", "short_name": "QIV Console", "description": "console",
  "icons": [{"src": "/static/icons/icon-192x192.png", "sizes": "192x192"},
            {"src": "/static/icons/icon-512x512.png", "sizes": "512x512"}],
  "shortcuts": [{"name": "Music", "icons": [{"src": "/static/icons/icon-192x192.png"}]}, {"name": "bare"}]
})";

class PwaRoutesTest : public ::testing::Test {
protected:
    PwaRoutesTest() {
        // The base path has to point at the temporary root before a brand or version is read, as
        // both come from files below it.
        set_web_base_path(root.path());
        // Empty hooks clear whatever an earlier test in the same process installed.
        set_shell_hooks({});
        for (const char* d : {"static", "music/sub", "alarm", "Support"})
            fs::create_directories(root.path() / d);
        core::ServerOptions opt;
        opt.worker_threads = 2;
        server = std::make_unique<core::HttpServer>(opt);
        register_pwa_routes(server->router(),
                            {root.path() / "static", root.path() / "music", root.path() / "alarm"});
        for (auto& hook : web_response_hooks()) server->add_response_hook(hook);
        // Port 0 lets the system choose a free port, so parallel test runs do not collide; the
        // chosen number comes back in the result and is what get() connects to.
        auto res = server->listen({"http", "127.0.0.1", 0, nullptr, false, nullptr});
        EXPECT_TRUE(res.ok) << res.error;
        port = res.port;
        server->start();
    }
    // Stops the server before the members are destroyed, so no request is being served while the
    // temporary root is removed.
    ~PwaRoutesTest() override { server->stop(); }

    // A failed ASSERT leaves only this helper, not the calling test, which then goes on and fails
    // at its next check.
    void write(const std::string& rel, const std::string& text) {
        ASSERT_TRUE(common::write_file(root.path() / rel, text)) << rel;
    }
    void set_brand(const std::string& brand) { ASSERT_TRUE(save_set_console({{"brand", brand}})); }
    HttpReply get(const std::string& target) { return http_request(port, "GET", target); }

    qiv::test::TempDir root{"pwa"};
    std::unique_ptr<core::HttpServer> server;
    std::uint16_t port = 0;
};

TEST_F(PwaRoutesTest, ManifestFollowsTheBrand) {
    write("static/manifest.json", kManifest);
    set_brand("qiv");
    // The qiv brand is the baseline: the manifest has to come back with the content it has on
    // disk.
    HttpReply qiv = get("/manifest.json");
    ASSERT_EQ(qiv.status, 200);
    EXPECT_EQ(ordered_json::parse(qiv.body), ordered_json::parse(kManifest));

    // The spaces around the brand must be trimmed, otherwise they would show up in the names and
    // in the icon file names.
    set_brand(" PUX ");
    for (const char* target : {"/manifest.json", "/static/manifest.json"}) {
        HttpReply r = get(target);
        ASSERT_EQ(r.status, 200) << target;
        EXPECT_EQ(r.header("content-type"), "application/manifest+json") << target;
        EXPECT_EQ(r.header("access-control-allow-origin"), "*") << target;
        EXPECT_EQ(r.header("cache-control"), "no-cache") << target;
        auto m = ordered_json::parse(r.body);
        EXPECT_EQ(m["name"], "PUX Central Panel");
        EXPECT_EQ(m["short_name"], "PUX Console");
        EXPECT_EQ(m["description"], "کنسول تحت شبکه PUX");
        EXPECT_NE(r.body.find("کنسول"), std::string::npos) << "non-ASCII written as it is";
        // The lower-cased brand goes in front of the extension: icon-192x192.png becomes
        // icon-192x192-pux.png.
        EXPECT_EQ(m["icons"][0]["src"], "/static/icons/icon-192x192-pux.png");
        EXPECT_EQ(m["icons"][1]["src"], "/static/icons/icon-512x512-pux.png");
        EXPECT_EQ(m["icons"][1]["sizes"], "512x512");
        EXPECT_EQ(m["shortcuts"][0]["icons"][0]["src"], "/static/icons/icon-192x192-pux.png");
        // A shortcut without icons passes through as it was, with no empty icons list added.
        EXPECT_EQ(m["shortcuts"][1], ordered_json({{"name", "bare"}}));
    }

    // A missing or broken file still gives a manifest.
    write("static/manifest.json", "{not json");
    HttpReply broken = get("/manifest.json");
    EXPECT_EQ(broken.status, 200);
    EXPECT_EQ(ordered_json::parse(broken.body)["short_name"], "PUX Console");
}

TEST_F(PwaRoutesTest, ServiceWorkerFilesVersionAndFallback) {
    // The version has a space and a slash, two separate characters that the cache name cannot
    // keep, so 2.3 beta/1 is served as 2.3_beta_1.
    write("version_info.json", R"({"app_version": "2.3 beta/1", "version": "2.3 beta/1",
        "release_gregorian": "2026/01/01", "release_jalali": "1404/10/11", "runtime_version": "1.0.0"})");
    // Two placeholders in one file prove that the replacement does not stop at the first.
    write("static/sw.js", "// sw __APP_CACHE_VERSION__ and __APP_CACHE_VERSION__\n");
    write("static/service-worker.js", "// worker __APP_CACHE_VERSION__\n");

    HttpReply sw = get("/sw.js");
    ASSERT_EQ(sw.status, 200);
    EXPECT_EQ(sw.body, "// sw 2.3_beta_1 and 2.3_beta_1\n");
    EXPECT_EQ(sw.header("content-type"), "application/javascript; charset=utf-8");
    EXPECT_EQ(sw.header("service-worker-allowed"), "/");
    EXPECT_EQ(sw.header("access-control-allow-origin"), "*");
    EXPECT_EQ(sw.header("cache-control"), "no-store, no-cache, must-revalidate, max-age=0");
    EXPECT_EQ(sw.header("pragma"), "no-cache");
    EXPECT_EQ(get("/service-worker.js").body, "// worker 2.3_beta_1\n");

    // Each script stands in for the other when one is missing; here /service-worker.js answers
    // with the text of sw.js.
    fs::remove(root.path() / "static/service-worker.js");
    EXPECT_EQ(get("/service-worker.js").body, "// sw 2.3_beta_1 and 2.3_beta_1\n");
    // The diagnostic route does not follow that fallback: it reports on service-worker.js itself,
    // so it says 404 while the script URL still works.
    HttpReply diag = get("/test-sw");
    EXPECT_EQ(diag.status, 404);
    EXPECT_EQ(ordered_json::parse(diag.body)["exists"], false);

    fs::remove(root.path() / "static/sw.js");
    // The padding makes the body large enough to be compressed, so the check below covers
    // substitution and gzip together: the placeholder has to be replaced before the body is
    // packed.
    write("static/service-worker.js", std::string(2000, ' ') + "//__APP_CACHE_VERSION__");
    HttpReply big = http_request(port, "GET", "/sw.js", {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(big.header("content-encoding"), "gzip");
    EXPECT_EQ(common::gzip_decompress(big.body).value_or(""), std::string(2000, ' ') + "//2.3_beta_1");
    diag = get("/test-sw");
    EXPECT_EQ(diag.status, 200);
    auto d = ordered_json::parse(diag.body);
    EXPECT_EQ(d["status"], "ok");
    // The size is that of the file on disk: 2000 spaces, 2 slashes and the 21 characters of the
    // placeholder. The served text is shorter, 2012 bytes.
    EXPECT_EQ(d["size"], 2000 + 23);
    EXPECT_EQ(d["message"], "Service Worker file found");

    // With both scripts gone, either URL names service-worker.js in its 404.
    fs::remove(root.path() / "static/service-worker.js");
    for (const char* target : {"/sw.js", "/service-worker.js"}) {
        HttpReply none = get(target);
        EXPECT_EQ(none.status, 404) << target;
        EXPECT_EQ(none.body, "service-worker.js not found") << target;
    }
}

TEST_F(PwaRoutesTest, SoundFilesStayInTheirFolders) {
    write("music/a.mp3", "music-a");
    write("music/sub/b.mp3", "music-b");
    write("alarm/ring.mp3", "ring");
    // Lies one level above the music and alarm folders, where a single step up from either would
    // reach it.
    write("secret.mp3", "outside");
    write("static/x.mp3", "outside too");

    HttpReply a = get("/static/music/a.mp3");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "music-a");
    // Music may be cached for 30 days (2592000 seconds), while alarm sounds below must be fetched
    // anew.
    EXPECT_EQ(a.header("cache-control"), "public, max-age=2592000, immutable");
    EXPECT_EQ(get("/static/music/sub/b.mp3").body, "music-b");
    HttpReply ring = get("/alarm/ring.mp3");
    EXPECT_EQ(ring.body, "ring");
    EXPECT_EQ(ring.header("cache-control"), "no-cache, no-store, must-revalidate");

    // Covers plain, percent-encoded and nested steps upwards. The last target decodes to an
    // absolute path, which std::filesystem would put in place of the folder when the two are
    // joined.
    for (const char* target :
         {"/static/music/missing.mp3", "/alarm/missing.mp3", "/static/music/../secret.mp3",
          "/static/music/..%2fsecret.mp3", "/static/music/sub/../../secret.mp3", "/static/music/%2e%2e/x.mp3",
          "/alarm/..%2F..%2Fsecret.mp3", "/static/music/%2Fetc%2Fpasswd"}) {
        HttpReply r = get(target);
        EXPECT_EQ(r.status, 404) << target;
        EXPECT_EQ(r.body.find("outside"), std::string::npos) << target;
    }
}

TEST(SwCacheVersion, KeepsOnlySafeCharacters) {
    // A run of characters outside letters, digits, dot, dash and underscore becomes one
    // underscore: the two spaces and the plus in "a  +b" give a_b, and the Persian word with its
    // space gives _4.
    const std::pair<std::string, std::string> cases[] = {
        {"1.2.3", "1.2.3"}, {"2.3 beta/1", "2.3_beta_1"}, {"a  +b", "a_b"}, {"v1_2-rc", "v1_2-rc"}, {"", "0"},
        {"نسخه 4", "_4"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(sw_cache_version_of(in), out) << in;
}

}  // namespace
}  // namespace qiv::web::shell
