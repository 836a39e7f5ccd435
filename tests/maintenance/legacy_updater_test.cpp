// The legacy-runtime updater against releases made by the real release tool and served over
// HTTPS from loopback: what it fetches, what it leaves, its backoff and lock, and its program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "common/proc.hpp"
#include "common/text.hpp"
#include "maintenance/legacy_updater.hpp"
#include "tests/support/https_file_server.hpp"
#include "tests/support/ota_release.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_paths.hpp"

using namespace qiv;
namespace fs = std::filesystem;
namespace m = qiv::maintenance;
using nlohmann::json;

namespace {

// Each test starts from an install tree equal to a release tree, changes the release, publishes it
// signed, and then checks or updates the install and compares file contents. The updater gets its
// manifest address, public key and certificate file from environment variables the fixture sets,
// so in-process calls and the spawned program see the same settings. Changes to the release must
// come before the publish call, because that call builds the manifest and blobs from the tree as
// it stands. A failed write here records a fatal failure but returns only from this helper, not
// from the calling test.
void put(const fs::path& file, const std::string& content) {
    ASSERT_TRUE(common::atomic_write(file, content));
}

class LegacyUpdater : public ::testing::Test {
protected:
    // The order matters: the release tree is complete before it is copied, so the install begins
    // as an exact 2.0.0 copy, and the server must be up before its certificate file can be named
    // in the environment.
    void SetUp() override {
        // A failed update leaves a backoff that outlives the call, so it is cleared here to keep
        // one test's failure from refusing the next test's update.
        m::reset_legacy_backoff();
        ASSERT_TRUE(test::make_ed25519_keys(key, pub));
        version("2.0.0");
        put(release / "dist/QIV_UI", "old program");
        put(release / "dist/_internal/lib.so", "runtime 1");
        put(release / "templates/x.html", "<p>old</p>");
        put(release / "static/app.js", "app();");
        fs::copy(release, install, fs::copy_options::recursive);
        server = std::make_unique<test::HttpsFileServer>(serve, dir.path());
        ASSERT_TRUE(server->ok()) << server->error();
        env.push_back(std::make_unique<test::ScopedEnv>("SSL_CERT_FILE", server->ca_file().string()));
        env.push_back(std::make_unique<test::ScopedEnv>("QIV_UPDATE_MANIFEST_PUBKEY", pub.string()));
    }
    // Rewrites the version record, which is itself a file of the release. A version change
    // therefore adds one to the pending and applied counts.
    void version(const std::string& v) {
        put(release / "version_info.json", R"({"app_version": ")" + v + R"(", "runtime_version": "1.0.0"})");
    }
    // Takes the release tree as it is now and points the updater's default manifest URL at the
    // result. A second call in the same test redirects later updates to the newer release.
    std::string publish(const std::string& name) {
        const auto r = test::release_tool({"--root", release.string(), "--emit-blobs",
                                           (serve / name).string(), "--sign-key", key.string()});
        EXPECT_TRUE(r.ok()) << r.out << r.err;
        const std::string url = server->url(name + "/manifest.json");
        env.push_back(std::make_unique<test::ScopedEnv>("QIV_UPDATE_MANIFEST_URL", url));
        return url;
    }
    // Blobs are stored by content: a file whose hash starts with "ab" lies in files/ab/ under its
    // full hash. The hash comes from the release file, so that file must still hold the published
    // content.
    fs::path blob_of(const std::string& name, const fs::path& file) {
        const std::string sha = common::sha256_file_hex(file).value();
        return serve / name / "files" / sha.substr(0, 2) / sha;
    }

    test::TempDir dir{"legacy-ota"};
    fs::path release = dir.path() / "release", install = dir.path() / "inst", serve = dir.path() / "serve";
    fs::path key = dir.path() / "k.pem", pub = dir.path() / "pub.pem";
    std::unique_ptr<test::HttpsFileServer> server;
    // Declared last, so the settings are dropped before the server stops and before the temporary
    // folder goes.
    std::vector<std::unique_ptr<test::ScopedEnv>> env;
};

TEST_F(LegacyUpdater, FetchesEveryChangedFileAndKeepsDroppedOnes) {
    version("2.1.0");
    put(release / "templates/x.html", "<p>new</p>");
    put(release / "dist/_internal/lib.so", "runtime 2");
    put(release / "dist/QIV_UI", "new program");
    // Dropped from the release but still installed. It adds nothing to the four pending files,
    // which are the page, the library, the program and the version record.
    fs::remove(release / "static/app.js");
    publish("r1");

    const auto check = m::legacy_check_for_updates(install);
    ASSERT_EQ(check["ok"], true) << check.dump();
    EXPECT_EQ(check["app_version"], "2.1.0");
    EXPECT_EQ(check["pending_count"], 4);  // the version record too

    const auto r = m::legacy_run_update(install, "", false);
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["applied"], 4);
    EXPECT_EQ(r["app_version"], "2.1.0");
    EXPECT_EQ(common::read_file(install / "templates/x.html"), "<p>new</p>");
    EXPECT_EQ(common::read_file(install / "dist/_internal/lib.so"), "runtime 2");
    EXPECT_EQ(common::read_file(install / "dist/QIV_UI"), "new program");
    // Replacing the program must leave it executable, which a comparison of contents alone would
    // miss.
    EXPECT_EQ(::access((install / "dist/QIV_UI").c_str(), X_OK), 0);
    EXPECT_EQ(common::read_file(install / "static/app.js"), "app();");
    EXPECT_FALSE(fs::exists(m::legacy_lock_path(install)));

    // The dropped script still differs from the release here, yet a second run finds nothing to
    // do, so a leftover file does not count as pending.
    EXPECT_EQ(m::legacy_run_update(install, "", false)["message"], "up_to_date");
}

TEST_F(LegacyUpdater, ApplyStoppedHalfWayLeavesTheOldProgram) {
    version("2.1.0");
    put(release / "templates/x.html", "<p>new</p>");
    put(release / "dist/QIV_UI", "new program");
    publish("r");
    // The page cannot be replaced: its ".new" name is taken by a folder.
    put(install / "templates/x.html.new/blocker", "");
    const auto r = m::legacy_run_update(install, "", false);
    EXPECT_EQ(r["ok"], false) << r.dump();
    // The old program is still there although its replacement was part of the same release, so a
    // failure on a page must come before the program is swapped.
    EXPECT_EQ(common::read_file(install / "dist/QIV_UI"), "old program");
}

TEST_F(LegacyUpdater, OlderReleasePlansNothing) {
    // The installed version is 2.0.0, so 1.9.0 is a step back. The page differs too, which shows
    // that the version and not only the hashes decides what is planned.
    version("1.9.0");
    put(release / "templates/x.html", "<p>older</p>");
    publish("old");
    const auto check = m::legacy_check_for_updates(install);
    ASSERT_EQ(check["ok"], true) << check.dump();
    EXPECT_EQ(check["pending_count"], 0);
    EXPECT_EQ(m::legacy_run_update(install, "", false)["message"], "up_to_date");
    EXPECT_EQ(common::read_file(install / "templates/x.html"), "<p>old</p>");
}

TEST_F(LegacyUpdater, FlippedBlobChangesNothingAndBacksOffUntilANewRelease) {
    version("2.1.0");
    put(release / "templates/x.html", "<p>new</p>");
    put(release / "static/app.js", "app2();");
    publish("bad");
    // The blob is replaced after signing, under its old name. "app3();" is as long as "app2();",
    // so a size comparison could not notice it and only the hash can.
    put(blob_of("bad", release / "static/app.js"), "app3();");
    const auto before = test::tree_snapshot(install);

    const auto first = m::legacy_run_update(install, "", false);
    EXPECT_EQ(first["ok"], false);
    EXPECT_NE(first.value("error", "").find("SHA-256 mismatch"), std::string::npos) << first.dump();
    // The page's blob is intact, yet the page is not installed either: one bad download keeps the
    // whole release out.
    EXPECT_EQ(test::tree_snapshot(install), before);
    // The same release is refused at once, with no second download error. Only the later 2.2.0
    // release gets through, without the backoff being reset by hand.
    EXPECT_EQ(m::legacy_run_update(install, "", false)["error"], "backoff_after_failure");

    version("2.2.0");
    publish("good");
    const auto newer = m::legacy_run_update(install, "", false);
    EXPECT_EQ(newer["ok"], true) << newer.dump();
    EXPECT_EQ(common::read_file(install / "static/app.js"), "app2();");
}

TEST_F(LegacyUpdater, StaleLockIsBrokenLiveOneRefuses) {
    put(release / "templates/x.html", "<p>new</p>");
    version("2.1.0");
    publish("r");
    auto ended = common::Child::spawn({"/bin/true"});
    ASSERT_TRUE(ended);
    const pid_t dead = ended->pid();
    // Waiting for the child to end makes its pid belong to no running process, which the stale
    // case relies on.
    ASSERT_TRUE(ended->wait(std::chrono::seconds(5)));
    // A lock holds a pid and a start time separated by a blank. Both cases use the current time,
    // so only the state of the process tells them apart.
    const auto now = std::to_string(::time(nullptr));
    struct Case {
        const char* what;
        std::string lock;
        bool proceeds;
    } cases[] = {
        {"live and young", std::to_string(::getpid()) + " " + now, false},
        {"dead process", std::to_string(dead) + " " + now, true},
    };
    // The refused case has to come first, because the other one installs the new page and the
    // refused case expects the old one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        put(m::legacy_lock_path(install), c.lock);
        const auto r = m::legacy_run_update(install, "", false);
        if (c.proceeds) {
            EXPECT_EQ(r["ok"], true) << r.dump();
            EXPECT_FALSE(fs::exists(m::legacy_lock_path(install)));
        } else {
            EXPECT_EQ(r["error"], "update_in_progress");
            EXPECT_EQ(common::read_file(install / "templates/x.html"), "<p>old</p>");
        }
    }
}

TEST_F(LegacyUpdater, ProgramPrintsTheCheckAndApplies) {
    put(release / "templates/x.html", "<p>new</p>");
    version("2.1.0");
    publish("cli");
    // The program gets only the install folder as argument; manifest URL, key and certificate file
    // reach it through the inherited environment.
    const auto r =
        common::run({std::string(QIV_BINARY_DIR) + "/maintenance/legacy_updater", install.string()});
    ASSERT_TRUE(r.ok()) << r.out << r.err;
    // The two results, between the log lines the program also prints.
    std::vector<json> printed;
    std::string block;
    for (const auto& line : common::split(r.out, '\n')) {
        // Only an unindented brace alone on its line opens or closes a result, so nested objects
        // do not split it. Clearing at the opening brace throws away the log lines gathered before
        // it.
        if (line == "{") block.clear();
        block += line + "\n";
        if (line == "}") printed.push_back(json::parse(block));
    }
    ASSERT_EQ(printed.size(), 2u) << r.out;
    EXPECT_EQ(printed[0]["pending_count"], 2);
    // The printed check carries the count but leaves out the file list and the manifest.
    EXPECT_FALSE(printed[0].contains("pending"));
    EXPECT_FALSE(printed[0].contains("manifest"));
    EXPECT_EQ(printed[1]["applied"], 2);
    EXPECT_EQ(common::read_file(install / "templates/x.html"), "<p>new</p>");
}

}  // namespace
