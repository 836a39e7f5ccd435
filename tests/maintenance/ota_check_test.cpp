// The update check against a release made by the real release tool and served over HTTPS
// from loopback (certificate of a test authority), signatures made and checked with real
// Ed25519 keys; the plan rules on small trees.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "common/proc.hpp"
#include "maintenance/ota_check.hpp"
#include "tests/support/https_file_server.hpp"
#include "tests/support/ota_release.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_paths.hpp"

using namespace qiv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace m = qiv::maintenance;

namespace {

// The ASSERT needs a void function and ends only this call, but it still counts as a fatal failure
// of the running test. When it happens inside SetUp, gtest does not run the test body.
void put(const fs::path& file, const std::string& content) {
    ASSERT_TRUE(common::atomic_write(file, content));
}

using test::release_tool;

std::map<std::string, std::string> snapshot(const fs::path& root) {
    return test::tree_snapshot(root);
}

// A signed release published under serve/<name>, an install tree equal to it, the server and
// the settings that point the updater at them.
class OtaCheck : public ::testing::Test {
protected:
    // The order matters. The keys come first because publish signs with them. The install tree is
    // copied after publish because the release tool writes its stamps into the release's
    // version_info.json, and the copy has to include them to equal the release. The server starts
    // last, on a folder that already holds a release.
    void SetUp() override {
        ASSERT_TRUE(test::make_ed25519_keys(key(), pub()));
        put(release / "version_info.json", R"({"app_version": "2.0.0", "runtime_version": "1.0.0"})");
        put(release / "dist/QIV_UI", "executable");
        put(release / "dist/_internal/lib.so", "runtime library");
        put(release / "static/app.js", "app();");
        put(release / "templates/index.html", "<html></html>");
        publish("good");
        fs::copy(release, install, fs::copy_options::recursive);
        server = std::make_unique<test::HttpsFileServer>(serve, dir.path());
        ASSERT_TRUE(server->ok()) << server->error();
    }

    std::string key() const { return (dir.path() / "k.pem").string(); }
    std::string pub() const { return (dir.path() / "pub.pem").string(); }
    // Builds a release from the tree as it stands at the moment of the call, so a test edits the
    // files under release first and publishes them under a new name. Every name gets its own
    // folder with its own manifest, and one server can offer them side by side. Extra arguments go
    // to the end of the tool's command line, such as --arch to make a release for another console.
    void publish(const std::string& name, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {
            "--root", release.string(), "--emit-blobs", (serve / name).string(), "--sign-key", key()};
        args.insert(args.end(), extra.begin(), extra.end());
        const auto r = release_tool(args);
        ASSERT_TRUE(r.ok()) << r.out << r.err;
    }
    // The name is not checked against what was published: "absent" gives a well-formed address
    // that the server answers with 404.
    std::string url(const std::string& name) const { return server->url(name + "/manifest.json"); }
    fs::path notice() const { return install / "Support/update_pending.json"; }

    // Must stay the first member. The paths below are initialised from it in order of declaration,
    // and on destruction the settings and the server go before the folder they refer to.
    test::TempDir dir{"ota-check"};
    fs::path release = dir.path() / "release";
    fs::path serve = dir.path() / "serve";
    fs::path install = dir.path() / "install";
    std::unique_ptr<test::HttpsFileServer> server;
    // Held by the fixture so that the settings outlast use_settings and stay for the whole test
    // body. They are not made in SetUp because the test of rejected manifests sets its own key and
    // authority for each case.
    std::unique_ptr<test::ScopedEnv> ca_env, key_env, source_env;

    // The stand-in is the configured update server: an update address elsewhere never leads to
    // this machine.
    void use_settings() {
        ca_env = std::make_unique<test::ScopedEnv>("SSL_CERT_FILE", server->ca_file().string());
        key_env = std::make_unique<test::ScopedEnv>("QIV_UPDATE_MANIFEST_PUBKEY", pub());
        source_env = std::make_unique<test::ScopedEnv>("QIV_UPDATE_MANIFEST_URL", url("good"));
    }
};

TEST_F(OtaCheck, ChangedFileIsPlannedAndNoticed) {
    use_settings();
    m::OtaUpdater updater;
    // Same versions, different content: a changed file alone is enough to make an update pending.
    put(install / "static/app.js", "old app();");
    auto r = updater.check_for_updates(install, url("good"));
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.pending_count(), 1);
    EXPECT_EQ(r.pending[0].path, "static/app.js");
    // The size is that of the release's file, "app();" with 6 bytes, not that of the 10 bytes
    // installed, as it tells what has to be fetched.
    EXPECT_EQ(r.pending_bytes, 6u);
    EXPECT_EQ(r.remote_app_version, "2.0.0");
    EXPECT_EQ(r.local_app_version, "2.0.0");
    // The check itself leaves the notice in the install tree; the test reads it back from there
    // and compares it with the returned result.
    auto n = m::read_pending_notify(install);
    ASSERT_TRUE(n);
    EXPECT_EQ((*n)["pending_count"], 1);
    EXPECT_EQ((*n)["pending_bytes"], 6);
    EXPECT_EQ((*n)["manifest_url"], url("good"));
    EXPECT_TRUE((*n)["checked_at"].is_number_float());
    const auto state = updater.get_update_state();
    EXPECT_TRUE(state.last_check);
    EXPECT_FALSE(state.last_error);
    ASSERT_TRUE(state.remote_manifest);
    EXPECT_EQ(state.pending.size(), 1u);

    // A managed file the release no longer lists is removed: counted, but not in the bytes.
    put(install / "templates/old.html", "old");
    r = updater.check_for_updates(install, url("good"));
    ASSERT_TRUE(r.ok) << r.error;
    // One changed file plus one removal gives 2, while the bytes stay at 6 because a removal
    // fetches nothing.
    EXPECT_EQ(r.pending_count(), 2);
    EXPECT_EQ(r.pending_bytes, 6u);
    EXPECT_EQ(r.removals, std::vector<std::string>{"templates/old.html"});
    EXPECT_EQ(r.to_json()["removal_count"], 1);

    // Up to date: nothing pending, the notice goes.
    put(install / "static/app.js", "app();");
    // Both differences have to be undone: a leftover unlisted template would still count as a
    // removal and keep the notice alive.
    fs::remove(install / "templates/old.html");
    r = updater.check_for_updates(install, url("good"));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.pending_count(), 0);
    EXPECT_FALSE(fs::exists(notice()));
}

// Every case must fail with its own message, leave the install tree as it was, drop an earlier
// notice and record the error in the updater's state. The cases differ in one point each, so the
// message shows which check stopped the manifest.
TEST_F(OtaCheck, RejectedManifestsChangeNothing) {
    const fs::path good = serve / "good";
    // Copies the good release with its signature and returns the new folder, so that each caller
    // can damage one thing in it and leave the original intact.
    const auto copy_good = [&](const std::string& name) {
        fs::copy(good, serve / name, fs::copy_options::recursive);
        return serve / name;
    };
    {
        const fs::path flipped = copy_good("flipped");
        std::string bytes = *common::read_file(flipped / "manifest.json");
        // Turns the first character from '2' (0x32) into '3' (0x33), so the version reads 3.0.0.
        // The text is still valid JSON and claims a newer release, which leaves the signature as
        // the reason to refuse it.
        bytes[bytes.find("2.0.0")] ^= 0x01;
        put(flipped / "manifest.json", bytes);
    }
    fs::remove(copy_good("unsigned") / "manifest.json.sig");
    // Picks an architecture that differs from the machine running the test: arm64 on armhf,
    // otherwise armhf.
    const std::string other_arch = m::console_arch() == "armhf" ? "arm64" : "armhf";
    // These two are signed with the right key, so they pass the signature check and are refused
    // for their target alone.
    publish("other_arch", {"--arch", other_arch});
    publish("windows", {"--platform", "windows"});
    const std::string rsa_pub = (dir.path() / "rsa_pub.pem").string();
    // A readable public key of the wrong kind, to tell the check of the key's type from the check
    // that the key file can be read.
    ASSERT_TRUE(common::run({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024",
                             "-out", (dir.path() / "rsa.pem").string()})
                    .ok());
    ASSERT_TRUE(
        common::run({"openssl", "pkey", "-in", (dir.path() / "rsa.pem").string(), "-pubout", "-out", rsa_pub})
            .ok());
    // An authority that did not sign the server's certificate.
    const fs::path stranger = dir.path() / "stranger";
    fs::create_directories(stranger);
    // Only the authority file that this server leaves in its folder is used. The requests still go
    // to the fixture's server, whose certificate that authority did not issue.
    test::HttpsFileServer other(serve, stranger);
    ASSERT_TRUE(other.ok());

    struct Case {
        const char* name;
        std::string manifest;
        // With nullopt the case runs with no key set, which differs from a path that leads to no
        // file.
        std::optional<std::string> pubkey;
        std::string ca;
        std::string error;  // a prefix of the failure's text
    };
    const std::string ca = server->ca_file().string();
    const Case cases[] = {
        {"flipped byte", "flipped", pub(), ca, "Manifest signature verification failed"},
        {"no signature", "unsigned", pub(), ca, "Manifest signature missing on server"},
        {"no key", "good", std::nullopt, ca, "Manifest public key not configured"},
        {"missing key file", "good", (dir.path() / "none.pem").string(), ca,
         "Manifest public key unreadable"},
        {"key not Ed25519", "good", rsa_pub, ca, "Manifest public key must be Ed25519"},
        {"other arch", "other_arch", pub(), ca,
         "Manifest arch mismatch: CDN has '" + other_arch + "' but this console is '" + m::console_arch() +
             "'"},
        {"other platform", "windows", pub(), ca,
         "Manifest platform mismatch: CDN has 'windows' but this console is 'linux'"},
        {"no manifest", "absent", pub(), ca, "HTTP Error 404"},
        {"untrusted server", "good", pub(), (stranger / "ca.pem").string(), "OTA TLS handshake failed ("},
    };
    // Makes an update due against the good release, so a manifest accepted by mistake would have
    // something to plan.
    put(install / "static/app.js", "old app();");
    const auto before = snapshot(install);
    test::ScopedEnv source_env("QIV_UPDATE_MANIFEST_URL", url("good"));
    // One updater serves all cases, so last_error has to be replaced by each new failure, and a
    // remote manifest kept by any of them would still be there at the end.
    m::OtaUpdater updater;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written again in each round because the check before has removed it; otherwise its
        // absence afterwards would prove nothing.
        put(notice(), R"({"update_available": true, "pending_count": 3})");
        // Both settings live for one round and are undone before the next case sets its own.
        test::ScopedEnv ca_env("SSL_CERT_FILE", c.ca);
        test::ScopedEnv key_env("QIV_UPDATE_MANIFEST_PUBKEY", c.pubkey);
        const auto r = updater.check_for_updates(install, url(c.manifest));
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(r.error.starts_with(c.error)) << r.error;
        EXPECT_FALSE(fs::exists(notice()));
        EXPECT_EQ(snapshot(install), before);
        EXPECT_EQ(updater.get_update_state().last_error, r.error);
    }
    EXPECT_FALSE(updater.get_update_state().remote_manifest);
}

TEST_F(OtaCheck, OlderReleaseIsNeverPlanned) {
    use_settings();
    // The install was copied in SetUp and stays at 2.0.0. The release is now 1.9.9 with a changed
    // file, which would be planned if content alone decided. An older release is not an error: the
    // check succeeds, plans nothing and clears the notice.
    put(release / "version_info.json", R"({"app_version": "1.9.9", "runtime_version": "1.0.0"})");
    put(release / "static/app.js", "older app();");
    publish("older");
    put(notice(), R"({"update_available": true, "pending_count": 3})");
    m::OtaUpdater updater;
    const auto r = updater.check_for_updates(install, url("older"));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.pending_count(), 0);
    EXPECT_FALSE(fs::exists(notice()));
}

TEST_F(OtaCheck, StaleNoticeIsRefreshedAtMostOncePerInterval) {
    use_settings();
    test::ScopedEnv manifest("QIV_UPDATE_MANIFEST_URL", url("good"));
    put(install / "static/app.js", "old app();");
    // Shared with the updater, so advancing it here moves the updater's time without any real
    // waiting.
    auto clock = std::make_shared<common::FakeClock>();
    m::OtaUpdater updater(clock);
    // Called without an address, so the check takes it from the setting made above.
    ASSERT_TRUE(updater.check_for_updates(install).ok);
    const auto checked_at = [&] { return (*m::read_pending_notify(install))["checked_at"].get<double>(); };
    const double first = checked_at();
    EXPECT_DOUBLE_EQ(first, clock->wall_seconds());

    clock->advance(10min);
    // At 10 minutes the notice is still fresh and at 31 it is stale, so the limit tested here lies
    // between the two. The false result means that no check was made.
    EXPECT_FALSE(updater.refresh_pending_notify_if_needed(install));
    clock->advance(21min);
    EXPECT_TRUE(updater.refresh_pending_notify_if_needed(install));
    // The refresh stamps the time of the new check: 10 + 21 minutes, or 1860 s after the first.
    EXPECT_DOUBLE_EQ(checked_at(), first + 31 * 60);

    // Missing counts as stale, but attempts stay 60 s apart unless forced.
    m::clear_pending_notify(install);
    clock->advance(30s);
    // The last attempt was only 30 s ago, so even a missing notice is not renewed yet.
    EXPECT_FALSE(updater.refresh_pending_notify_if_needed(install));
    EXPECT_TRUE(updater.refresh_pending_notify_if_needed(install, true));
    EXPECT_TRUE(m::read_pending_notify(install));
    m::clear_pending_notify(install);
    clock->advance(59s);
    // The forced attempt restarts the spacing. Counted from the attempt before it, 30 + 59 = 89 s
    // would have passed and the refresh would run; counted from the forced one it is 59 s. One
    // second later exactly 60 s is enough.
    EXPECT_FALSE(updater.refresh_pending_notify_if_needed(install));
    clock->advance(1s);
    EXPECT_TRUE(updater.refresh_pending_notify_if_needed(install));
}

// Plans of a remote manifest against the installed tree.
TEST(OtaPlan, EdgeCases) {
    test::TempDir dir("ota-plan");
    const fs::path root = dir.path();
    put(root / "version_info.json",
        R"({"app_version": "2.0.0", "runtime_version": "1.0.0", "updated_at": "a"})");
    put(root / "dist/QIV_UI", "exe");
    put(root / "dist/_internal/lib.so", "lib");
    put(root / "static/app.js", "app");
    // Serves both as the local side of each plan and as the starting point of each remote
    // manifest, so a case differs from the install only by what its change function does.
    const auto local = m::build_manifest(root, "stable", "amd64");
    ASSERT_TRUE(local);
    // A well-formed hash that matches none of the files in the tree.
    const std::string other = common::sha256_hex("other");
    struct Case {
        const char* name;
        std::function<void(m::Manifest&)> change;
        // Compared as a vector, so the order of the planned files counts as well as their names.
        std::vector<std::string> planned;
        bool without_runtime_dir = false;
    };
    // Changes nothing when the path is not listed, so a misspelled path in a case would quietly
    // leave the manifest as it was.
    const auto set_sha = [](m::Manifest& r, const std::string& path, const std::string& sha) {
        for (auto& e : r.files)
            if (e.path == path) e.sha256 = sha;
    };
    const auto add = [](m::Manifest& r, const std::string& path, const std::string& tier,
                        const std::string& sha) {
        // The size 5 is the length of "other", the text behind the hash used with it.
        r.files.push_back({path, tier, 5, sha});
    };
    const Case cases[] = {
        {"same versions, all match", [](m::Manifest&) {}, {}},
        {"changed asset", [&](m::Manifest& r) { set_sha(r, "static/app.js", other); }, {"static/app.js"}},
        {"higher app keeps the runtime",
         [&](m::Manifest& r) {
             // Only the app version rises. The runtime file differs as well, but with the runtime
             // version unchanged it is left out and the executable alone is planned.
             r.app_version = "2.1.0";
             set_sha(r, "dist/_internal/lib.so", other);
             set_sha(r, "dist/QIV_UI", other);
         },
         {"dist/QIV_UI"}},
        {"higher runtime lists runtime files",
         [&](m::Manifest& r) {
             // The counterpart: 1.0.1 is above the local 1.0.0, so the differing runtime file is
             // now planned, although the app version is the same.
             r.runtime_version = "1.0.1";
             set_sha(r, "dist/_internal/lib.so", other);
         },
         {"dist/_internal/lib.so"}},
        {"runtime tier given by default as assets",
         [&](m::Manifest& r) {
             // By the version order tested below, 1.0 ranks under 1.0.0, so the runtime is not
             // raised. The new file is planned all the same, because an empty tier is treated as
             // assets even under dist/_internal.
             r.runtime_version = "1.0";
             add(r, "dist/_internal/new.so", "", other);
         },
         {"dist/_internal/new.so"}},
        {"no runtime tree", [](m::Manifest&) {}, {"dist/_internal/lib.so"}, true},
        {"record differs only in its stamps",
         [&](m::Manifest& r) {
             // Other key order, no updated_at and an added build_stamped_at give the same hash,
             // since the stamps are left out of it. A record stamped again is therefore no update.
             set_sha(r, "version_info.json",
                     m::version_info_text_sha256(
                         R"({"runtime_version": "1.0.0", "app_version": "2.0.0", "build_stamped_at": "b"})"));
         },
         {}},
        {"paths that climb out or are absolute",
         [&](m::Manifest& r) {
             // The second path enters static and then climbs two levels, ending above the root.
             // The bad entries, the empty path and the backup name are skipped one by one; the
             // valid entry at the end shows that they do not stop the plan.
             add(r, "../escape.js", "assets", other);
             add(r, "static/../../escape.js", "assets", other);
             add(r, "/etc/passwd", "assets", other);
             add(r, "", "assets", other);
             add(r, "static/app.js.bak", "assets", other);
             add(r, "static/new.js", "assets", other);
         },
         {"static/new.js"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh manifest and a fresh tree for each case keep one case's changes out of the next.
        m::Manifest remote = *local;
        c.change(remote);
        test::TempDir copy("ota-plan-case");
        fs::copy(root, copy.path(), fs::copy_options::recursive);
        // The local manifest still lists the library with a matching hash, so the plan can learn
        // of its absence only from the disk.
        if (c.without_runtime_dir) fs::remove_all(copy.path() / "dist/_internal");
        std::vector<std::string> planned;
        for (const auto& e : m::plan_update(copy.path(), remote, *local)) planned.push_back(e.path);
        EXPECT_EQ(planned, c.planned);
    }
}

TEST(OtaPlan, VersionOrderTargetsAndUrls) {
    struct Order {
        const char* a;
        const char* b;
        int sign;
    };
    // Parts compare as numbers, so 1.10 is above 1.9 and 01 equals 1. With equal parts the shorter
    // version is lower, and "a" ranks like 0. The last pair exceeds 64 bits in its first part,
    // which must still compare equal so that the second part decides.
    for (const auto& c : std::vector<Order>{{"1.2", "1.2.0", -1},
                                            {"1.10", "1.9", 1},
                                            {"1.a", "1.0", 0},
                                            {"2.0.0", "10.0", -1},
                                            {"01.2", "1.2", 0},
                                            {"99999999999999999999.1", "99999999999999999999.0", 1}}) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        const int got = m::compare_versions(c.a, c.b);
        // Reduces the result to -1, 0 or 1, so the function may return any positive or negative
        // number.
        EXPECT_EQ((got > 0) - (got < 0), c.sign);
    }

    m::Manifest remote;
    remote.platform = "linux";
    EXPECT_FALSE(m::manifest_target_mismatch(remote, "amd64", "linux"));  // no arch: any console
    remote.platform = "";
    EXPECT_FALSE(m::manifest_target_mismatch(remote, "amd64", "linux"));  // no platform: linux
    // Surrounding blanks and upper case in the manifest's value do not make a mismatch.
    remote.arch = " AMD64 ";
    EXPECT_FALSE(m::manifest_target_mismatch(remote, "amd64", "linux"));
    remote.arch = "arm64";
    EXPECT_EQ(m::manifest_target_mismatch(remote, "amd64", "linux"),
              "Manifest arch mismatch: CDN has 'arm64' but this console is 'amd64'");

    // The full address and the files address are cleared first, since either would take precedence
    // over the one put together from base, architecture and channel.
    test::ScopedEnv url("QIV_UPDATE_MANIFEST_URL", std::nullopt);
    test::ScopedEnv files("QIV_UPDATE_FILES_BASE_URL", std::nullopt);
    test::ScopedEnv base("QIV_UPDATE_BASE_URL", "https://updates.test/console/linux//");
    test::ScopedEnv arch("QIV_UPDATE_ARCH", "arm64");
    test::ScopedEnv channel("QIV_UPDATE_CHANNEL", "beta");
    // Both slashes at the end of the base are dropped before /arm64/beta/manifest.json is added.
    EXPECT_EQ(m::get_manifest_url(), "https://updates.test/console/linux/arm64/beta/manifest.json");
    EXPECT_EQ(m::get_files_base_url(m::get_manifest_url()),
              "https://updates.test/console/linux/arm64/beta/files");
    // What follows the last slash is replaced by files. Here that is nothing, so m.json stays as a
    // folder name.
    EXPECT_EQ(m::get_files_base_url("https://h/m.json/"), "https://h/m.json/files");
    {
        test::ScopedEnv given("QIV_UPDATE_MANIFEST_URL", "https://other.test/x.json");
        EXPECT_EQ(m::get_manifest_url(), "https://other.test/x.json");
    }
    test::ScopedEnv files_set("QIV_UPDATE_FILES_BASE_URL", "https://blobs.test/files/");
    EXPECT_EQ(m::get_files_base_url(m::get_manifest_url()), "https://blobs.test/files");
}

}  // namespace
