// The real QIV_UI and a release on a loopback HTTPS server: a cloud notice of a new release
// applies it only when it names the update server and auto-update is on, and a console whose
// saved capability record says it runs the legacy runtime updates through the legacy updater.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/fs.hpp"
#include "common/mqtt.hpp"
#include "common/proc.hpp"
#include "tests/support/backend_env.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/https_file_server.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/mosquitto_broker.hpp"
#include "tests/support/ota_release.hpp"
#include "tests/support/output_watch.hpp"
#include "tests/support/test_paths.hpp"

using namespace qiv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A failed ASSERT_TRUE returns from this helper alone, so the caller goes on with the failure on
// record.
void put(const fs::path& file, const std::string& content) {
    ASSERT_TRUE(common::atomic_write(file, content));
}

// A release whose templates/x.html changed, served from loopback, and an install tree of the
// release before; the console's settings with cloud MQTT on.
struct Release {
    // gtest's ASSERT macros cannot be used in a constructor, so the checks here are EXPECTs and
    // the test body still runs after a failure.
    explicit Release(bool auto_update) {
        EXPECT_TRUE(test::make_ed25519_keys(dir.path() / "k.pem", dir.path() / "pub.pem"));
        put(release / "version_info.json", R"({"app_version": "2.0.0", "runtime_version": "1.0.0"})");
        put(release / "dist/_internal/lib.so", "runtime library");
        put(release / "templates/x.html", "<p>old</p>");
        // Copied between the two writes of the page, so the install holds "old" and the release
        // "new" while the library and version_info.json stay identical. That one difference is the
        // "1 files" the first test waits for.
        fs::copy(release, install, fs::copy_options::recursive);
        put(release / "templates/x.html", "<p>new</p>");
        // Written below serve/r, which the server rooted at serve offers as r/manifest.json. env()
        // hands the console the public half of this signing key.
        const auto built =
            test::release_tool({"--root", release.string(), "--emit-blobs", (dir.path() / "serve/r").string(),
                                "--sign-key", (dir.path() / "k.pem").string()});
        EXPECT_TRUE(built.ok()) << built.out << built.err;
        server = std::make_unique<test::HttpsFileServer>(dir.path() / "serve", dir.path());
        EXPECT_TRUE(server->ok()) << server->error();
        fs::create_directories(dir.path() / "userdata");
        const json set = {{"console_account",
                           {{"Sp_Name", "Console"},
                            {"MQTT IP", "127.0.0.1"},
                            {"Cloud MQTT Enabled", true},
                            {"Cloud Auto Update Enabled", auto_update},
                            {"Cloud MQTT Port", test::free_loopback_port()}}},
                          {"sip_enabled", false}};
        put(install / "Support/Set_Console.txt", set.dump(4));
    }
    std::map<std::string, std::string> env() const {
        auto e = test::backend_test_env(install, dir.path() / "userdata");
        // insert leaves a key that backend_test_env has already set as it was. The restart command
        // is the program true, which does nothing and exits with success.
        e.insert({{"QIV_CLOUD_MQTT_HOST", "127.0.0.1"},
                  {"SSL_CERT_FILE", server->ca_file().string()},
                  {"QIV_UPDATE_MANIFEST_URL", server->url("r/manifest.json")},
                  {"QIV_UPDATE_MANIFEST_PUBKEY", (dir.path() / "pub.pem").string()},
                  {"QIV_UPDATE_RESTART_CMD", "true"}});
        return e;
    }
    std::unique_ptr<common::Child> start(std::map<std::string, std::string> e) const {
        common::Child::Options opts;
        opts.pipe_stdout = true;
        opts.extra_env = std::move(e);
        return common::Child::spawn({std::string(QIV_BINARY_DIR) + "/app/QIV_UI"}, opts);
    }
    // A missing page reads as "", which equals neither the old nor the new text, so both
    // comparisons fail on it.
    std::string page() const { return common::read_file(install / "templates/x.html").value_or(""); }

    // Members are built in this order and destroyed in reverse: the paths below need dir first,
    // and the server goes before the directory it serves from.
    test::TempDir dir{"ota-notice"};
    fs::path release = dir.path() / "release", install = dir.path() / "root";
    std::unique_ptr<test::HttpsFileServer> server;
};

TEST(OtaNoticeProcess, NoticeAppliesOnlyFromTheUpdateServerWithAutoUpdateOn) {
    // The port is fixed because the console's settings name a host under "MQTT IP" but no port for
    // it. The start fails if 1883 is taken.
    test::MosquittoBroker broker{
        {.websocket = false, .tls = false, .username = "", .password = "", .tcp_port = 1883}};
    ASSERT_TRUE(broker.start()) << broker.error();
    common::MqttClient peer(broker.client_options());
    ASSERT_TRUE(peer.connect(5s).ok());
    const auto notify = [&](const std::string& url) {
        return peer.publish("qiv/console/update/notify", json{{"manifest_url", url}}.dump(), 1).wait(5s);
    };

    {
        SCOPED_TRACE("auto-update on");
        Release r(true);
        auto env = r.env();
        env["QIV_UPDATE_CHECK_INTERVAL"] = "0";  // only the notice updates
        auto child = r.start(env);
        test::BackendGuard child_guard(child);
        ASSERT_TRUE(child);
        test::OutputWatch out(*child);
        ASSERT_TRUE(out.wait_for("✅ Console OTA periodic check started", 60s)) << out.text();
        // Another host with the same path: the address does not count.
        const std::string elsewhere = "https://127.0.0.2:" + r.server->url("r/manifest.json").substr(18);
        ASSERT_TRUE(test::wait_until(
            [&] {
                notify(elsewhere);
                return out.wait_for("is not on the update server", 1s);
            },
            30s))
            << out.text();
        EXPECT_EQ(r.page(), "<p>old</p>");
        // One publish is enough here: the refusal just seen shows that the console receives
        // notices on this topic.
        ASSERT_TRUE(notify(r.server->url("r/manifest.json")));
        ASSERT_TRUE(out.wait_for("✅ Console OTA applied (1 files)", 60s)) << out.text();
        EXPECT_EQ(r.page(), "<p>new</p>");
        test::stop_backend(*child, out);
    }
    {
        SCOPED_TRACE("auto-update off");
        Release r(false);
        auto child = r.start(r.env());
        test::BackendGuard child_guard(child);
        ASSERT_TRUE(child);
        test::OutputWatch out(*child);
        // The notice must wait for both lines. Sent to a console that is not yet connected, it
        // would let the absence check below pass without testing anything.
        ASSERT_TRUE(out.wait_for("✅ MQTT connected", 60s)) << out.text();
        ASSERT_TRUE(out.wait_for("cloud auto-update disabled", 60s)) << out.text();
        ASSERT_TRUE(notify(r.server->url("r/manifest.json")));
        // Absence can be shown only for a limited time, here two seconds, so the unchanged page is
        // checked as well.
        EXPECT_FALSE(out.wait_for("📦 Console OTA", 2s)) << out.text();
        EXPECT_EQ(r.page(), "<p>old</p>");
        test::stop_backend(*child, out);
    }
}

TEST(OtaNoticeProcess, LegacyRuntimeConsoleUpdatesThroughTheLegacyUpdater) {
    Release r(true);
    // Added after the release was built, so neither this file nor the capability record is part of
    // the signed release.
    put(r.install / "legacy_updater", "");
    put(r.install / "Support/runtime_capabilities.json",
        R"({"runtime_ok": false, "cloud_supported": true, "gilsa_supported": false, "has_internal": true,
            "reason": ""})");
    test::FakeTools tools({"systemctl"});
    auto env = r.env();
    // No notice is published in this test, so the update has to come from the periodic check.
    env.insert({{"QIV_CLOUD_PROBE", "0"}, {"QIV_UPDATE_INTERVAL", "1"}, {"PATH", tools.path()}});
    auto child = r.start(env);
    test::BackendGuard child_guard(child);
    ASSERT_TRUE(child);
    test::OutputWatch out(*child);
    ASSERT_TRUE(out.wait_for("✅ Console source OTA periodic check started", 60s)) << out.text();
    ASSERT_TRUE(out.wait_for("[legacy-ota] applied ", 60s)) << out.text();
    EXPECT_EQ(r.page(), "<p>new</p>");
    const std::vector<std::string> restart{"--user", "restart", "QIV_UI"};
    // env() sets the restart command to true, yet this path is expected to call systemctl. It is
    // polled because the call may come after the "applied" line.
    EXPECT_TRUE(test::wait_until(
        [&] {
            const auto calls = tools.calls("systemctl");
            return std::find(calls.begin(), calls.end(), restart) != calls.end();
        },
        10s));
    test::stop_backend(*child, out);
}

}  // namespace
