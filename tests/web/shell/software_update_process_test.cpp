// The software update routes in the real QIV_UI: the manual package (stored name, replaced by
// the next upload, applied by the detached script with fake service tools and a fake unrar
// that unpacks a tar) and the cloud routes against releases on a loopback HTTPS server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/env.hpp"
#include "common/fs.hpp"
#include "common/http_client.hpp"
#include "common/proc.hpp"
#include "maintenance/self_update.hpp"
#include "tests/support/held_port.hpp"
#include "tests/support/https_file_server.hpp"
#include "tests/support/mosquitto_broker.hpp"
#include "tests/support/ota_release.hpp"
#include "tests/support/second_namespace.hpp"
#include "tests/support/web_backend.hpp"

using namespace qiv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Handed to the backend through its environment and searched for below the test directory at the
// end, so no fixture file may contain it in clear.
constexpr const char* kPassword = "Pw7x!k2q";

// A failed ASSERT here only returns from this helper: the test is marked failed, yet the caller
// goes on to its next line. With `exec` the mode is replaced by owner rwx, which the fake tools
// need to be run from PATH.
void put(const fs::path& file, const std::string& content, bool exec = false) {
    ASSERT_TRUE(common::atomic_write(file, content));
    if (exec) fs::permissions(file, fs::perms::owner_all);
}

// Parses without exceptions, so a body that is not JSON becomes a discarded value instead of
// throwing inside the parser.
json body_of(const test::HttpReply& r) {
    return json::parse(r.body, nullptr, false);
}

// A tar of `files` (path -> content): what the fake unrar unpacks.
std::string tar_of(const fs::path& work, const std::map<std::string, std::string>& files) {
    const fs::path tree = work / "tree";
    // The tree is rebuilt for each call so that files of an earlier package cannot linger in it.
    fs::remove_all(tree);
    // With -C the members are named relative to the tree, so "dist/QIV_UI" unpacks to exactly that
    // path below whatever destination the script chooses.
    std::vector<std::string> argv{"tar", "-cf", (work / "pkg.tar").string(), "-C", tree.string()};
    for (const auto& [path, content] : files) {
        EXPECT_TRUE(common::atomic_write(tree / path, content));
        argv.push_back(path);
    }
    EXPECT_TRUE(common::run(argv).ok());
    return common::read_file(work / "pkg.tar").value_or("");
}

// Every file below `dir` that holds `text`.
std::vector<std::string> files_holding(const fs::path& dir, const std::string& text) {
    // Unreadable directories are skipped and an unreadable file counts as empty, so neither ends
    // the search with an error.
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied))
        if (e.is_regular_file() && common::read_file(e.path()).value_or("").find(text) != std::string::npos)
            found.push_back(e.path().string());
    return found;
}

// Starting is separate from construction because a test has to put its environment, fake tools and
// installed files in place first. `web` is declared after `broker` and therefore destroyed before
// it, so the broker outlives the backend.
struct Console {
    explicit Console(const std::string& name) : web(name) {}
    void start() {
        // A plain TCP listener without credentials on the usual MQTT port; it is up before the
        // backend starts and may look for it.
        test::BrokerOptions bo{
            .websocket = false, .tls = false, .username = "", .password = "", .tcp_port = 1883};
        broker = std::make_unique<test::MosquittoBroker>(bo);
        ASSERT_TRUE(broker->start()) << broker->error();
        ASSERT_TRUE(web.start()) << web.out().text();
    }
    fs::path upd() const { return web.userdata() / "update"; }
    std::unique_ptr<test::MosquittoBroker> broker;
    test::WebBackend web;
};

// Runs two applies over one install. The first succeeds and changes the program files; the second
// gets a broken package and must leave the result of the first in place.
TEST(SoftwareUpdateProcess, ManualPackageIsStoredReplacedAndApplied) {
    Console c("sw-manual");
    const fs::path bin = c.web.dir() / "bin", rec = c.web.dir() / "rec";
    // The path is spliced into the text of shell scripts, so it is quoted once here and reused.
    const std::string r = maintenance::sh_quote(rec.string());
    fs::create_directories(rec);
    // systemd-run cannot reach a user bus here: the apply falls back to setsid.
    put(bin / "systemd-run", "#!/bin/bash\necho 'Failed to connect to bus' >&2\nexit 1\n", true);
    // Appends one line of arguments per call and reports success, which lets the script carry on
    // and leaves a record of the service commands it gave.
    put(bin / "systemctl", "#!/bin/bash\nprintf '%s\\n' \"$*\" >> " + r + "/systemctl\nexit 0\n", true);
    // unrar x -y -o+ -p<password> <package> <dest>/: a tar stands in for the archive. Only a
    // hash of the password is kept, so no file of the test holds it.
    put(bin / "unrar",
        "#!/bin/bash\nprintf '%s' \"$4\" | sha256sum > " + r + "/password\nexec tar -xf \"$5\" -C \"$6\"\n",
        true);
    // The fakes come first in PATH and win over real tools of the same name, while bash, tar and
    // sha256sum are still found behind them.
    c.web.set_env("PATH", bin.string() + ":" + common::env_str("PATH"));
    c.web.set_env("QIV_UPDATE_ARCHIVE_PASSWORD", kPassword);
    // Contents that differ from the package's, so the later checks can tell a replaced file from
    // an untouched one.
    put(c.web.root() / "dist/QIV_UI", "old program");
    put(c.web.root() / "dist/_internal/lib.so", "old runtime");
    c.start();

    auto apply = [&] { return c.web.request("POST", "/api/software/apply_update"); };
    // Nothing has been uploaded yet, so there is no package to apply.
    EXPECT_EQ(apply().status, 400);
    EXPECT_EQ(c.web.upload("/api/software/upload", "file", "notes.txt", "x").status, 400);

    // This file shares the directory with the stored package. Replacing a package must remove the
    // old package only, which is checked after the uploads.
    put(c.upd() / "ota_progress.json", R"({"phase": "idle"})");
    const std::string good =
        tar_of(c.web.dir(), {{"dist/QIV_UI", "new program"}, {"dist/_internal/lib.so", "new"}});
    // Only the last extension changes on storing: "pkg.zip.bin" becomes "pkg.zip.rar", not
    // "pkg.rar". The second upload also has to push out the first.
    struct Upload {
        const char* sent;
        const char* stored;
    } uploads[] = {{"Update_9.9.bin", "Update_9.9.rar"}, {"pkg.zip.bin", "pkg.zip.rar"}};
    for (const auto& u : uploads) {
        const auto reply = c.web.upload("/api/software/upload", "file", u.sent, good);
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(body_of(reply)["filename"], u.stored);
        EXPECT_EQ(body_of(reply)["size"], good.size());
    }
    EXPECT_FALSE(fs::exists(c.upd() / "Update_9.9.rar"));
    EXPECT_TRUE(fs::exists(c.upd() / "ota_progress.json"));
    const auto status = body_of(c.web.request("GET", "/api/software/update_status"));
    EXPECT_EQ(status["has_file"], true);
    EXPECT_EQ(status["filename"], "pkg.zip.rar");

    // The answer comes while the detached script may still be working, so its end is read from the
    // log rather than from the reply.
    ASSERT_EQ(apply().status, 200);
    const fs::path log = c.upd() / "apply.log";
    ASSERT_TRUE(test::wait_until(
        [&] {
            return common::read_file(log).value_or("").find("=== manual update done") != std::string::npos;
        },
        60s))
        << common::read_file(log).value_or("");
    const std::string text = common::read_file(log).value_or("");
    EXPECT_NE(text.find("QIV_UI service active"), std::string::npos) << text;
    EXPECT_EQ(common::read_file(c.web.root() / "dist/QIV_UI"), "new program");
    EXPECT_EQ(common::read_file(c.web.root() / "dist/_internal/lib.so"), "new");
    // After a successful apply neither the package nor the script itself stays behind.
    EXPECT_FALSE(fs::exists(c.upd() / "pkg.zip.rar"));
    EXPECT_FALSE(fs::exists(c.upd() / "apply_manual_update.sh"));
    // The fake hashed its whole fourth argument, so the "-p" prefix belongs to the expected input
    // too. Both sides use printf without a newline and sha256sum on stdin, which makes the two
    // output lines comparable as they are.
    const auto hashed =
        common::run({"bash", "-c", std::string("printf '%s' '-p") + kPassword + "' | sha256sum"});
    EXPECT_EQ(common::read_file(rec / "password"), hashed.out);
    EXPECT_TRUE(files_holding(c.web.dir(), kPassword).empty());

    // A package that does not unpack: the program in use comes back and the console starts.
    ASSERT_EQ(c.web.upload("/api/software/upload", "file", "broken.bin", "not a tar").status, 200);
    // Dropping the record of the first apply means that a start command found below can only come
    // from the second.
    fs::remove(rec / "systemctl");
    ASSERT_EQ(apply().status, 200);
    ASSERT_TRUE(test::wait_until(
        [&] {
            return common::read_file(log).value_or("").find("restored the previous dist/QIV_UI") !=
                   std::string::npos;
        },
        60s))
        << common::read_file(log).value_or("");
    // The fake ends in `exec tar`, so tar's failure on plain text is the exit status the script
    // sees from unrar.
    EXPECT_NE(common::read_file(log).value_or("").find("ERROR: unrar extract failed"), std::string::npos);
    // "new program" was installed by the first apply and is therefore the previous version here.
    EXPECT_EQ(common::read_file(c.web.root() / "dist/QIV_UI"), "new program");
    EXPECT_EQ(common::read_file(c.web.root() / "dist/_internal/lib.so"), "new");
    // Polled separately because the log line about the restore does not show that the service was
    // started as well.
    ASSERT_TRUE(test::wait_until(
        [&] {
            return common::read_file(rec / "systemctl").value_or("").find("--user start QIV_UI") !=
                   std::string::npos;
        },
        30s));
}

TEST(SoftwareUpdateProcess, CloudRoutes) {
    Console c("sw-cloud");
    // The private key signs the releases; the backend is given only the public one to check their
    // manifests with.
    const fs::path key = c.web.dir() / "k.pem", pub = c.web.dir() / "pub.pem";
    ASSERT_TRUE(test::make_ed25519_keys(key, pub));
    const fs::path release = c.web.dir() / "release", serve = c.web.dir() / "serve";
    // Release and install carry the same version record, so the pending count further down comes
    // from differing files alone.
    const std::string record = R"({"app_version": "2.0.0", "runtime_version": "1.0.0"})";
    put(release / "version_info.json", record);
    put(release / "dist/_internal/lib.so", "runtime");
    put(c.web.root() / "version_info.json", record);
    put(c.web.root() / "dist/_internal/lib.so", "runtime");
    // The install's pages are the source tree's: the releases carry the same.
    for (const char* name : {"templates", "static"})
        fs::create_symlink(fs::path(QIV_SOURCE_DIR) / name, release / name);
    // Publishes the release tree as it stands at the call. "same" must be emitted before the extra
    // files are written, "many" after them.
    auto publish = [&](const std::string& name) {
        const auto r = test::release_tool({"--root", release.string(), "--emit-blobs",
                                           (serve / name).string(), "--sign-key", key.string()});
        EXPECT_TRUE(r.ok()) << r.out << r.err;
    };
    publish("same");
    for (int i = 0; i < 250; ++i) put(release / ("i18n/t" + std::to_string(i) + ".json"), std::to_string(i));
    publish("many");
    test::HttpsFileServer server(serve, c.web.dir());
    ASSERT_TRUE(server.ok()) << server.error();
    // OpenSSL reads this variable for its CA file, so the backend accepts the certificate of the
    // loopback server.
    c.web.set_env("SSL_CERT_FILE", server.ca_file().string());
    c.web.set_env("QIV_UPDATE_MANIFEST_PUBKEY", pub.string());
    c.web.set_env("QIV_UPDATE_MANIFEST_URL", server.url("many/manifest.json"));
    c.start();

    // Cloud MQTT off: no check at all.
    const auto badge = c.web.request("GET", "/api/software/update_notify");
    EXPECT_EQ(body_of(badge),
              (json{{"success", true}, {"update_available", false}, {"cloud_disabled", true}}));
    EXPECT_EQ(c.web.request("GET", "/api/software/cloud_status").status, 403);

    // Written while the backend runs: the next request already answers 200, without a restart.
    auto set = json::parse(common::read_file(c.web.support() / "Set_Console.txt").value());
    set["console_account"]["Cloud MQTT Enabled"] = true;
    put(c.web.support() / "Set_Console.txt", set.dump(4));

    const auto st = c.web.request("GET", "/api/software/cloud_status");
    ASSERT_EQ(st.status, 200) << st.body;
    // The count covers all 250 added files, while the list of names stops at 200.
    EXPECT_EQ(body_of(st)["pending_count"], 250);
    EXPECT_EQ(body_of(st)["pending_files"].size(), 200u);
    EXPECT_EQ(body_of(st)["update_available"], true);

    // This release equals the install, so the apply finds nothing to replace and leaves the
    // console running.
    const std::string same = json{{"manifest_url", server.url("same/manifest.json")}}.dump();
    const auto up_to_date = c.web.request("POST", "/api/software/cloud_apply", same);
    ASSERT_EQ(up_to_date.status, 200) << up_to_date.body;
    EXPECT_EQ(body_of(up_to_date)["restarted"], false);

    // A manifest address a request names never leads to the console itself: refused by name,
    // before anything is asked of it.
    std::string error;
    std::unique_ptr<test::HeldPort> peer;  // keeps the LAN (and so the console's address there) up
    ASSERT_TRUE(test::run_from_second_namespace([&] { peer = std::make_unique<test::HeldPort>(); }, &error))
        << error;
    // Holds a port that a request to the console's own addresses would reach; a pending connection
    // would show that the refusal came too late.
    test::HeldPort trap;
    const std::string port = std::to_string(trap.port());
    for (const std::string& url :
         {"http://127.0.0.1:" + port + "/manifest.json", "http://localhost:" + port + "/m/manifest.json",
          "http://" + std::string(test::kOurAddress) + ":" + port + "/manifest.json"}) {
        SCOPED_TRACE(url);
        const std::string body = json{{"manifest_url", url}}.dump();
        // Three routes for each of three addresses, so nine refusals precede the check of the
        // trap.
        for (const auto& r : {c.web.request("POST", "/api/software/cloud_check", body),
                              c.web.request("POST", "/api/software/cloud_apply", body),
                              c.web.request("GET", "/api/software/cloud_status?manifest_url=" + url)}) {
            EXPECT_EQ(r.status, 400) << r.body;
            EXPECT_TRUE(
                body_of(r).value("error", "").starts_with("manifest_url not allowed: address not allowed"))
                << r.body;
        }
    }
    EXPECT_FALSE(trap.connection_pending());

    // Marks an apply as under way since this very second, which makes another one answer 409.
    put(c.upd() / "ota_applying.json",
        json{{"phase", "applying"}, {"started_at", static_cast<double>(::time(nullptr))}}.dump());
    EXPECT_EQ(c.web.request("POST", "/api/software/cloud_apply", "{}").status, 409);
}

}  // namespace
