// The periodic update check in the real QIV_UI: with cloud auto-update on it applies a
// templates-only release from a loopback HTTPS server and restarts the service through the
// operator's command; with it off nothing changes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "common/fs.hpp"
#include "common/proc.hpp"
#include "maintenance/self_update.hpp"
#include "tests/support/backend_env.hpp"
#include "tests/support/https_file_server.hpp"
#include "tests/support/mosquitto_broker.hpp"
#include "tests/support/ota_release.hpp"
#include "tests/support/output_watch.hpp"
#include "tests/support/test_paths.hpp"

using namespace qiv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A failed ASSERT leaves only this helper: the test is marked as failed, but the caller runs on.
// The callers make no folders first, so atomic_write has to create missing parents.
void put(const fs::path& file, const std::string& content) {
    ASSERT_TRUE(common::atomic_write(file, content));
}

// Each round builds its own keys, release, install tree, server and process in a fresh folder, so
// nothing carries over from one setting to the other. An ASSERT that fails in the first round
// returns from the whole test, and the second round is not run.
TEST(OtaBackendProcess, AutoUpdateAppliesReleaseOnlyWhenOn) {
    for (const bool auto_update : {true, false}) {
        SCOPED_TRACE(auto_update ? "auto-update on" : "auto-update off");
        test::TempDir dir{"ota-ui"};
        const fs::path release = dir.path() / "release", install = dir.path() / "root";
        const fs::path key = dir.path() / "k.pem", pub = dir.path() / "pub.pem";
        ASSERT_TRUE(test::make_ed25519_keys(key, pub));
        put(release / "version_info.json", R"({"app_version": "2.0.0", "runtime_version": "1.0.0"})");
        put(release / "dist/_internal/lib.so", "runtime library");
        put(release / "templates/x.html", "<p>old</p>");
        // The install takes its copy while the template still reads old; the rewrite below touches
        // the release alone. The app and runtime versions stay equal on both sides, so the update
        // has to come from differing content and not from a higher version.
        fs::copy(release, install, fs::copy_options::recursive);
        put(release / "templates/x.html", "<p>new</p>");
        const auto built =
            test::release_tool({"--root", release.string(), "--emit-blobs", (dir.path() / "serve/r").string(),
                                "--sign-key", key.string()});
        ASSERT_TRUE(built.ok()) << built.out << built.err;
        test::HttpsFileServer server(dir.path() / "serve", dir.path());
        ASSERT_TRUE(server.ok()) << server.error();

        fs::create_directories(dir.path() / "userdata");
        const json set = {{"console_account",
                           {{"Sp_Name", "Console"},
                            {"MQTT IP", "127.0.0.1"},
                            {"Cloud MQTT Enabled", true},
                            {"Cloud Auto Update Enabled", auto_update},
                            {"Cloud MQTT Port", test::free_loopback_port()}}},
                          {"sip_enabled", false}};
        // Written after the release was built, and under Support/, which the manifest rules do not
        // manage, so the update neither carries nor removes these settings.
        put(install / "Support/Set_Console.txt", set.dump(4));
        const fs::path restarts = dir.path() / "restarts";
        common::Child::Options opts;
        opts.pipe_stdout = true;
        opts.extra_env = test::backend_test_env(install, dir.path() / "userdata");
        // The restart command appends one line per run, so a second restart would leave two lines
        // and fail the comparison below. The path is quoted because the command is shell text.
        opts.extra_env.insert(
            {{"QIV_CLOUD_MQTT_HOST", "127.0.0.1"},
             {"SSL_CERT_FILE", server.ca_file().string()},
             {"QIV_UPDATE_MANIFEST_URL", server.url("r/manifest.json")},
             {"QIV_UPDATE_MANIFEST_PUBKEY", pub.string()},
             {"QIV_UPDATE_RESTART_CMD", "echo restart >> " + maintenance::sh_quote(restarts.string())}});
        auto child = common::Child::spawn({std::string(QIV_BINARY_DIR) + "/app/QIV_UI"}, opts);
        test::BackendGuard child_guard(child);
        ASSERT_TRUE(child);
        test::OutputWatch out(*child);
        if (auto_update) {
            ASSERT_TRUE(out.wait_for("✅ Console OTA periodic check started", 60s)) << out.text();
            // Waits at most 300 x 100 ms = 30 s. Running out of time is no failure by itself; the
            // checks below report it. The restart is the awaited sign, so the new template must be
            // in place before the command runs.
            for (int i = 0; i < 300 && !fs::exists(restarts); ++i) std::this_thread::sleep_for(100ms);
            EXPECT_EQ(common::read_file(install / "templates/x.html"), "<p>new</p>") << out.text();
            EXPECT_EQ(common::read_file(restarts), "restart\n");
            // A missing progress file is read as {}, so the phase comes out as an empty string and
            // the check fails without an exception.
            const auto progress = json::parse(
                common::read_file(dir.path() / "userdata/update/ota_progress.json").value_or("{}"), nullptr,
                false);
            EXPECT_EQ(progress.value("phase", ""), "done");
        } else {
            // The skip message shows that the setting has been read; the wait for an unwanted
            // update starts only after it.
            ASSERT_TRUE(
                out.wait_for("ℹ️ Console OTA periodic check skipped (cloud auto-update disabled)", 60s))
                << out.text();
            std::this_thread::sleep_for(1s);  // room for an update, which must not come
            EXPECT_EQ(common::read_file(install / "templates/x.html"), "<p>old</p>");
            EXPECT_FALSE(fs::exists(restarts));
        }
        child->terminate();
        EXPECT_TRUE(child->wait(30s).has_value());
    }
}

}  // namespace
