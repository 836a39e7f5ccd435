// The update pipeline against releases made by the real release tool and served over HTTPS
// from loopback: the in-process apply through the real console_updater, the detached apply
// script run by bash with fake systemctl and systemd-run first on PATH, and the hand-over.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/crypto.hpp"
#include "common/env.hpp"
#include "common/fs.hpp"
#include "common/proc.hpp"
#include "common/text.hpp"
#include "maintenance/ota_apply.hpp"
#include "maintenance/ota_check.hpp"
#include "maintenance/ota_progress.hpp"
#include "maintenance/self_update.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/https_file_server.hpp"
#include "tests/support/ota_release.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_paths.hpp"

using namespace qiv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace m = qiv::maintenance;
using nlohmann::json;

namespace {

// Publishes changed release trees and applies them to an install tree, following each update
// through its result, the progress file, the marker of a running apply and the files left behind.
// Pages and scripts are replaced within the calling process, while a changed executable is handed
// to a script that stops the console, applies the staged files and starts it again. A changed
// updater is installed first and then given the whole job. The detached tests share a record
// folder in which the fake tools log their calls, and that log proves the order of steps. The last
// tests check the generated script text, its quoting and the restart command on their own.
const std::string kUpdater = std::string(QIV_BINARY_DIR) + "/maintenance/console_updater";

// With exec set, the mode becomes exactly 0750, since the permissions call replaces the old bits.
// This has to follow the write, which puts the file in place.
void put(const fs::path& file, const std::string& content, bool exec = false) {
    ASSERT_TRUE(common::atomic_write(file, content));
    if (exec) fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

std::map<std::string, std::string> snapshot(const fs::path& root) {
    return test::tree_snapshot(root);
}

// A missing file gives an empty list, so callers can poll a record before the fake tool has
// written its first line.
std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> out;
    for (auto& l : common::split(common::read_file(file).value_or(""), '\n'))
        if (!l.empty()) out.push_back(l);
    return out;
}

// A signed release tree published by the release tool, an install tree equal to it (the real
// console_updater at its root, a blank and a quote in its path), the server and the settings.
class OtaApply : public ::testing::Test {
protected:
    // The install is copied from the finished release, so a test's later edits to the release are
    // the only differences an update can find.
    void SetUp() override {
        ASSERT_TRUE(test::make_ed25519_keys(key(), pub()));
        put(release / "version_info.json", R"({"app_version": "2.0.0", "runtime_version": "1.0.0"})");
        put(release / "dist/QIV_UI", "#!/bin/sh\nwhile :; do sleep 0.2; done\n", true);
        put(release / "dist/_internal/lib.so", "runtime library");
        put(release / "templates/x.html", "<p>old</p>");
        put(release / "static/app.js", "app();");
        // The same updater goes into both trees. Unless a test changes the release's copy, the
        // updater itself is not pending and no hand-over takes place.
        fs::copy_file(kUpdater, release / "console_updater");
        fs::copy(release, install, fs::copy_options::recursive);
        fs::create_directories(userdata);
        server = std::make_unique<test::HttpsFileServer>(serve, dir.path());
        ASSERT_TRUE(server->ok()) << server->error();
        env.push_back(std::make_unique<test::ScopedEnv>("SSL_CERT_FILE", server->ca_file().string()));
        env.push_back(std::make_unique<test::ScopedEnv>("QIV_UPDATE_MANIFEST_PUBKEY", pub()));
        env.push_back(std::make_unique<test::ScopedEnv>("QIV_USERDATA_ROOT", userdata.string()));
        // Unset rather than left alone, so that a launcher or skip flag in the environment of the
        // test run cannot change the path an update takes.
        env.push_back(std::make_unique<test::ScopedEnv>("QIV_UPDATE_LAUNCHER", std::nullopt));
        env.push_back(std::make_unique<test::ScopedEnv>("QIV_OTA_SKIP_UPDATER_BOOTSTRAP", std::nullopt));
    }

    std::string key() const { return (dir.path() / "k.pem").string(); }
    std::string pub() const { return (dir.path() / "pub.pem").string(); }
    // Publishes the release tree as serve/<name>; returns its manifest URL (also the default).
    std::string publish(const std::string& name) {
        const auto r = test::release_tool(
            {"--root", release.string(), "--emit-blobs", (serve / name).string(), "--sign-key", key()});
        EXPECT_TRUE(r.ok()) << r.out << r.err;
        const std::string url = server->url(name + "/manifest.json");
        env.push_back(std::make_unique<test::ScopedEnv>("QIV_UPDATE_MANIFEST_URL", url));
        return url;
    }
    fs::path upd() const { return userdata / "update"; }
    // A missing file reads as an empty object, so lookups with a default work before the first
    // progress write. Parsing is told not to throw on incomplete text.
    json progress() const {
        return json::parse(common::read_file(upd() / "ota_progress.json").value_or("{}"), nullptr, false);
    }
    // Waits until the progress record reaches `phase` (the detached apply runs on its own).
    bool wait_phase(const std::string& phase, std::chrono::seconds limit = 60s) {
        // The pause sits in the loop's step, so the record is read at once and then every 100 ms.
        // The steady clock keeps the limit unaffected by changes to the system time.
        for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
             std::this_thread::sleep_for(100ms))
            if (progress().value("phase", "") == phase) return true;
        return false;
    }

    test::TempDir dir{"ota-apply"};
    fs::path release = dir.path() / "release";
    fs::path serve = dir.path() / "serve";
    fs::path install = dir.path() / "inst all'x";
    fs::path userdata = dir.path() / "userdata";
    std::unique_ptr<test::HttpsFileServer> server;
    std::vector<std::unique_ptr<test::ScopedEnv>> env;
};

TEST_F(OtaApply, TemplatesOnlyReleaseAppliesInProcess) {
    put(release / "templates/x.html", "<p>new</p>");
    publish("r1");
    const auto r = common::run({kUpdater, "--run-cloud-update", install.string(), "--no-restart"});
    // The program prints other lines too; its result is the last line of the trimmed output.
    const auto out_lines = common::split(common::trim(r.out), '\n');
    const json result = json::parse(out_lines.back(), nullptr, false);
    ASSERT_TRUE(r.ok()) << r.out << r.err;
    // This looks at the raw text, including the blank after the colon, which a check of the parsed
    // value would not notice.
    EXPECT_NE(out_lines.back().find("\"ok\": true"), std::string::npos) << r.out;
    EXPECT_EQ(result["applied"], 1);
    EXPECT_EQ(result["removed"], 0);
    EXPECT_EQ(result["restarted"], false);
    EXPECT_EQ(common::read_file(install / "templates/x.html"), "<p>new</p>");
    EXPECT_EQ(common::read_file(install / "static/app.js"), "app();");
    EXPECT_EQ(progress()["phase"], "done");
    EXPECT_EQ(progress()["percent"], 100);
    // No script, marker or staging tree may remain: a page-only release needs no detached apply,
    // and a leftover marker would make later updates refuse to start.
    EXPECT_FALSE(fs::exists(upd() / "apply_cloud_update.sh"));
    EXPECT_FALSE(fs::exists(upd() / "ota_applying.json"));
    EXPECT_FALSE(fs::exists(install / "update/staging"));

    // Nothing left: "already up to date".
    const auto again = common::run({kUpdater, "--run-cloud-update", install.string(), "--no-restart"});
    EXPECT_NE(again.out.find("already up to date"), std::string::npos) << again.out;
}

TEST_F(OtaApply, DownloadProgressCountsFilesAndBytes) {
    struct Case {
        std::uint64_t fd, ft, bd, bt;
        int pct;
    };
    // The expected values fit 10 + 70 * files done / files total, cut to a whole number: 1 of 3
    // gives 33, 2 of 3 gives 56 and 1 of 4 gives 27. In the first case the byte share alone, 10 of
    // 100, would give only 17. A byte total of zero must not cause a division by zero.
    for (const auto& c : std::vector<Case>{{1, 3, 10, 100, 33},
                                           {2, 3, 20, 100, 56},
                                           {3, 3, 100, 100, 80},
                                           {1, 4, 0, 0, 27},
                                           {1, 1, 5, 0, 80}})
        EXPECT_EQ(m::download_percent(c.fd, c.ft, c.bd, c.bt), c.pct) << c.fd << "/" << c.ft;

    // The same figures in the progress file while three files of 10, 10 and 80 bytes come in.
    put(release / "templates/a.html", std::string(10, 'a'));
    put(release / "templates/b.html", std::string(10, 'b'));
    put(release / "templates/x.html", std::string(80, 'x'));
    const std::string url = publish("sizes");
    std::vector<int> seen;
    m::OtaUpdater updater;
    const auto r = m::run_cloud_update(updater, install,
                                       {url, false, [&](std::size_t, std::size_t total, const std::string&) {
                                            EXPECT_EQ(total, 3u);
                                            // Reads the file from disk inside the callback, which
                                            // shows that the record is already written when the
                                            // caller is told.
                                            seen.push_back(progress().value("percent", -1));
                                        }});
    ASSERT_EQ(r["ok"], true) << r.dump();
    // The callback sees 0, 1 and 2 finished files: 10, 33 and 56. The 80 for all three comes after
    // the last call, so it is not in the list.
    EXPECT_EQ(seen, (std::vector<int>{10, 33, 56}));
    EXPECT_EQ(r["applied"], 3);
}

TEST_F(OtaApply, FlippedBlobFailsAndChangesNothing) {
    put(release / "templates/x.html", "<p>new</p>");
    const std::string url = publish("bad");
    const auto sha = *common::sha256_file_hex(release / "templates/x.html");
    const fs::path blob = serve / "bad/files" / sha.substr(0, 2) / sha;
    std::string bytes = *common::read_file(blob);
    // Flipping one bit keeps the blob's length, so the hash has to catch the damage. The blob is
    // found by the hash of the untouched release page.
    bytes[0] ^= 1;
    put(blob, bytes);
    const auto before = snapshot(install);
    m::OtaUpdater updater;
    // The second option asks for a restart. It is on here, yet the failed download must end the
    // update before anything is replaced.
    const auto r = m::run_cloud_update(updater, install, {url, true, {}});
    EXPECT_EQ(r["ok"], false);
    const std::string error = r.value("error", "");
    EXPECT_TRUE(error.starts_with("SHA-256 mismatch for https://")) << error;
    EXPECT_NE(error.find("expected " + sha), std::string::npos) << error;
    auto after = snapshot(install);
    after.erase("Support/update_pending.json");  // the check's notice of what is pending
    EXPECT_EQ(after, before);
    EXPECT_EQ(progress()["phase"], "error");
    // The same error text must reach the returned result, the progress file and the updater's
    // state, since a caller may read any one of them.
    EXPECT_EQ(progress()["error"], error);
    EXPECT_FALSE(fs::exists(upd() / "ota_applying.json"));
    EXPECT_EQ(updater.get_update_state().last_error, error);
    EXPECT_FALSE(updater.get_update_state().downloading);

    // A release that only deletes a file: nothing to fetch, an empty staging tree, pruning.
    fs::remove(release / "templates/x.html");
    const std::string del = publish("delete");
    const auto d = m::run_cloud_update(updater, install, {del, false, {}});
    ASSERT_EQ(d["ok"], true) << d.dump();
    EXPECT_EQ(d["applied"], 0);
    EXPECT_EQ(d["removed"], 1);
    EXPECT_FALSE(fs::exists(install / "templates/x.html"));
    EXPECT_EQ(progress()["phase"], "done");
}

TEST_F(OtaApply, ApplyingFileGuardsUntilStale) {
    put(release / "templates/x.html", "<p>new</p>");
    const std::string url = publish("guard");
    m::OtaUpdater updater;
    // A marker 60 seconds old counts as a running apply, one 7300 seconds old as abandoned. The
    // start time inside the file decides, so no other process has to run for either case.
    put(upd() / "ota_applying.json", R"({"started_at": )" + std::to_string(std::time(nullptr) - 60) + "}");
    auto r = m::run_cloud_update(updater, install, {url, false, {}});
    EXPECT_EQ(r["error"], "OTA apply already in progress (see ota_applying.json)");
    EXPECT_EQ(m::get_ota_progress_summary(install, updater.get_update_state())["active"], true);
    put(upd() / "ota_applying.json", R"({"started_at": )" + std::to_string(std::time(nullptr) - 7300) + "}");
    EXPECT_FALSE(m::is_ota_apply_in_progress(install));
    r = m::run_cloud_update(updater, install, {url, false, {}});
    // The stale marker needs no cleaning by hand: the update goes ahead and the summary turns
    // inactive again.
    EXPECT_EQ(r["ok"], true) << r.dump();
    const auto summary = m::get_ota_progress_summary(install, updater.get_update_state());
    EXPECT_EQ(summary["active"], false);
    EXPECT_EQ(summary["phase"], "done");
}

// Fake systemctl and systemd-run, and a launcher that records each updater call, all writing
// under rec/; the stand-in console's pid in rec/console.pid is what "stop" ends.
class OtaDetached : public OtaApply {
protected:
    // The base set-up has to run first: it makes the install that the console is started from and
    // clears the launcher setting that is set again here.
    void SetUp() override {
        OtaApply::SetUp();
        fs::create_directories(bin);
        fs::create_directories(rec);
        // Quoted once for the shell, because the folder is pasted into the text of all three fake
        // tools.
        const std::string r = m::sh_quote(rec.string());
        put(bin / "systemctl",
            "#!/bin/bash\nprintf '%s\\n' \"$*\" >> " + r + "/systemctl\n" +
                "if [ \"$*\" = '--user stop QIV_UI' ] && [ -f " + r + "/console.pid ]; then kill \"$(cat " +
                r + "/console.pid)\"; fi\nexit 0\n",
            true);
        // Drops the leading options that start with "--" and runs the remaining command in its own
        // place, so the apply script really runs. If the systemd-run.fail file exists, it prints a
        // bus error and exits with 1 instead, which forces the fallback.
        put(bin / "systemd-run",
            "#!/bin/bash\nprintf '%s\\n' \"$*\" >> " + r + "/systemd-run\n" + "if [ -f " + r +
                "/systemd-run.fail ]; then echo 'Failed to connect to bus' >&2; exit 1; fi\n" +
                "while [ $# -gt 0 ] && [ \"${1#--}\" != \"$1\" ]; do shift; done\nexec \"$@\"\n",
            true);
        // The launcher gets the updater's path as first argument, so the second is the updater's
        // option. For a progress call it records the phase, the fourth argument, and otherwise the
        // option itself. With apply.fail present it runs the staging apply for real and then exits
        // with 1, so files have already been replaced when the script sees the failure.
        put(bin / "launcher",
            "#!/bin/bash\nif [ \"$2\" = --progress-phase ]; then echo \"$4\"; else echo \"$2\"; fi >> " + r +
                "/updater\nif [ \"$2\" = --apply-staging ] && [ -f " + r +
                "/apply.fail ]; then \"$@\"; exit 1; fi\n" + "exec \"$@\"\n",
            true);
        // The fake folder goes in front of the old PATH, so the script finds the fakes first and
        // still has the real bash, cat and sleep.
        env.push_back(
            std::make_unique<test::ScopedEnv>("PATH", bin.string() + ":" + common::env_str("PATH")));
        env.push_back(std::make_unique<test::ScopedEnv>("QIV_UPDATE_LAUNCHER", (bin / "launcher").string()));
        // The console runs from the installed executable until the apply stops it.
        console = common::Child::spawn({"/bin/sh", (install / "dist/QIV_UI").string()});
        ASSERT_TRUE(console);
        put(rec / "console.pid", std::to_string(console->pid()));
        // Changed only in the release, after the install was copied, so each detached test has the
        // executable pending without further edits.
        put(release / "dist/QIV_UI", "#!/bin/sh\necho new console\n", true);
    }

    fs::path bin = dir.path() / "bin";
    fs::path rec = dir.path() / "rec";
    std::unique_ptr<common::Child> console;
};

TEST_F(OtaDetached, ExecutableIsReplacedByTheDetachedScript) {
    const std::string url = publish("exe");
    m::OtaUpdater updater;
    const auto r = m::run_cloud_update(updater, install, {url, true, {}});
    ASSERT_EQ(r["ok"], true) << r.dump();
    // The call returns once the script is scheduled. The executable is replaced later, which is
    // why the test has to wait before looking at the installed files.
    EXPECT_EQ(r["scheduled"], true);
    EXPECT_EQ(r["applied"], 1);
    EXPECT_EQ(r["restart_message"], "scheduled via detached apply script");
    const auto at_schedule = progress();
    EXPECT_EQ(at_schedule["phase"], "applying");
    EXPECT_EQ(at_schedule["percent"], 88);
    // The marker stays after the call returns, because the script is still working and a second
    // update must be held off until it ends.
    EXPECT_TRUE(fs::exists(upd() / "ota_applying.json"));

    ASSERT_TRUE(wait_phase("done")) << common::read_file(upd() / "apply.log").value_or("");
    // The script is removed only after the "done" phase is written, so this allows it up to 5
    // seconds, 50 rounds of 100 ms.
    for (int i = 0; i < 50 && fs::exists(upd() / "apply_cloud_update.sh"); ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(console->wait(5s).has_value()) << "the stand-in console was not stopped";
    EXPECT_EQ(common::read_file(install / "dist/QIV_UI"), "#!/bin/sh\necho new console\n");
    EXPECT_EQ(::access((install / "dist/QIV_UI").c_str(), X_OK), 0);
    // These lists fix the order: the phase is announced, the staged files are applied, and only
    // then comes the restart. The service is stopped before it is started, and its state is asked
    // for last.
    EXPECT_EQ(lines_of(rec / "updater"),
              (std::vector<std::string>{"applying", "--apply-staging", "restarting", "done"}));
    EXPECT_EQ(lines_of(rec / "systemctl"),
              (std::vector<std::string>{"--user stop QIV_UI", "--user start QIV_UI",
                                        "--user is-active --quiet QIV_UI"}));
    ASSERT_EQ(lines_of(rec / "systemd-run").size(), 1u);
    // The script runs in a systemd scope of its own, outside the console's service, so stopping
    // that service does not end the script with it.
    EXPECT_TRUE(lines_of(rec / "systemd-run")[0].starts_with(
        "--user --scope --collect --unit=qiv-cloud-update /bin/bash "));
    EXPECT_FALSE(fs::exists(upd() / "ota_applying.json"));
    EXPECT_FALSE(fs::exists(upd() / "apply_cloud_update.sh"));
    EXPECT_FALSE(fs::exists(upd() / "cloud_remote_manifest.json"));
    const std::string log = common::read_file(upd() / "apply.log").value_or("");
    EXPECT_NE(log.find("install=" + install.string() + " staging="), std::string::npos) << log;
    EXPECT_NE(log.find("QIV_UI service active"), std::string::npos) << log;
}

TEST_F(OtaDetached, FailedApplyRestoresAndRestartsThroughTheFallback) {
    const std::string url = publish("fail");
    // Two faults at once: the apply reports failure after doing its work, and systemd-run cannot
    // start the script, so the script has to be started another way.
    put(rec / "apply.fail", "");
    put(rec / "systemd-run.fail", "");
    m::OtaUpdater updater;
    const auto r = m::run_cloud_update(updater, install, {url, true, {}});
    ASSERT_EQ(r["scheduled"], true) << r.dump();
    ASSERT_TRUE(wait_phase("error")) << common::read_file(upd() / "apply.log").value_or("");
    EXPECT_EQ(progress()["message"], "apply-staging failed");
    // Give the script its last steps after the "error" write.
    for (int i = 0; i < 50 && lines_of(rec / "systemctl").size() < 3; ++i) std::this_thread::sleep_for(100ms);
    const std::string log = common::read_file(upd() / "apply.log").value_or("");
    // The bus error is in the log and the script's own messages follow, so the failed systemd-run
    // did not keep the script from running.
    EXPECT_NE(log.find("Failed to connect to bus"), std::string::npos) << log;
    EXPECT_NE(log.find("ERROR: apply-staging failed"), std::string::npos) << log;
    EXPECT_NE(log.find("restored dist/QIV_UI from .bak"), std::string::npos) << log;
    // The apply had already put the new executable in place, so the old text here proves that the
    // backup was copied back.
    EXPECT_EQ(common::read_file(install / "dist/QIV_UI"), "#!/bin/sh\nwhile :; do sleep 0.2; done\n");
    // Neither "restarting" nor "done" may appear after a failure, although the console is started
    // again with its old executable.
    EXPECT_EQ(lines_of(rec / "updater"), (std::vector<std::string>{"applying", "--apply-staging", "error"}));
    const auto calls = lines_of(rec / "systemctl");
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[1], "--user start QIV_UI");
    EXPECT_FALSE(fs::exists(upd() / "ota_applying.json"));
}

TEST_F(OtaDetached, NewUpdaterIsRefreshedThenHandedTheUpdate) {
    // The new updater records how it was called and reports a result of its own.
    const std::string fresh = "#!/bin/bash\nprintf '%s\\n' \"$*\" \"$QIV_OTA_SKIP_UPDATER_BOOTSTRAP\" > " +
                              m::sh_quote((rec / "handed").string()) +
                              "\necho '{\"ok\": true, \"handed\": 1}'\n";
    // Both the updater and the executable now differ from the install. The updater has to be
    // replaced first, so that the new one carries out the rest.
    put(release / "console_updater", fresh, true);
    const std::string url = publish("upd");
    m::OtaUpdater updater;
    const auto r = m::run_cloud_update(updater, install, {url, false, {}});
    EXPECT_EQ(r["handed"], 1) << r.dump();
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(common::read_file(install / "console_updater"), fresh);
    // The first line holds the arguments and shows that URL and restart choice are passed on. The
    // second is the skip variable, set to 1 so that the new updater does not refresh itself again.
    EXPECT_EQ(
        lines_of(rec / "handed"),
        (std::vector<std::string>{
            "--run-cloud-update " + install.string() + " --manifest-url " + url + " --no-restart", "1"}));
    // The new updater here only records its call, so an unchanged executable shows that the old
    // updater stopped working on the release after the hand-over.
    EXPECT_EQ(common::read_file(install / "dist/QIV_UI"), "#!/bin/sh\nwhile :; do sleep 0.2; done\n");
    EXPECT_FALSE(updater.get_update_state().downloading);

    // Packaged, the on-disk updater gets the job at once.
    fs::remove(rec / "handed");
    // The last option marks a packaged caller. An empty URL adds no --manifest-url argument, and
    // with the restart left on there is no --no-restart either.
    const auto p = m::run_cloud_update(updater, install, {"", true, {}, true});
    EXPECT_EQ(p["handed"], 1);
    EXPECT_EQ(lines_of(rec / "handed"),
              (std::vector<std::string>{"--run-cloud-update " + install.string(), "1"}));
}

TEST(SelfUpdateScript, QuotingAndScriptText) {
    test::TempDir dir{"sh-quote"};
    for (const std::string v : {"plain", "a b", "it's", "$(touch x)", "`id`", "semi;colon", "new\nline", "",
                                "back\\slash", "\"dq\""}) {
        // Printing with %s adds no newline, so the output must match byte for byte, even for the
        // empty value and the one with a line break.
        const auto r = common::run({"/bin/bash", "-c", "printf %s " + m::sh_quote(v)});
        EXPECT_EQ(r.out, v);
    }
    // If the "$(touch x)" value had been run instead of printed, it would have left a file named x
    // in the working folder.
    EXPECT_FALSE(fs::exists("x"));
    const std::string path = "/opt/a.b (c)/dist/QIV_UI";
    // Feeds in the real path and one with X in place of the dot, then counts matches. With a live
    // dot both lines would match and give 2; with live parentheses the real path would not match
    // at all. Only a fully escaped pattern gives 1.
    const auto g = common::run({"/bin/bash", "-c",
                                "printf '%s\\n' " + m::sh_quote(path) +
                                    " '/opt/aXb (c)/dist/QIV_UI' |"
                                    " grep -cE -- " +
                                    m::sh_quote(m::ere_escape(path))});
    EXPECT_EQ(common::trim(g.out), "1");

    m::LinuxApplyScript s{"/r o'ot", "/r o'ot/update/staging",  "/u/m.json", "/u/s.sh", "/u/apply.log",
                          "",        "/r o'ot/console_updater", false};
    const std::string text = m::linux_apply_script(s);
    put(dir.path() / "s.sh", text);
    // With -n, bash reads the script without running it, so the made-up paths are never touched.
    // The quote and blank in them would break the syntax if they were pasted in unquoted.
    const auto syntax = common::run({"bash", "-n", (dir.path() / "s.sh").string()});
    EXPECT_TRUE(syntax.ok()) << syntax.err;
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_NE(text.find("set -u\n"), std::string::npos);
    EXPECT_EQ(text.find("restarting"), std::string::npos);  // auto-restart off: stays stopped

    // Of the two files to remove, only the script may get a delete line; the Set_Console file must
    // not appear anywhere in the text.
    const std::string win = m::windows_apply_script("C:/QIV", "C:/QIV/update/staging",
                                                    {"static/old.js", "Support/Set_Console.txt"}, true);
    EXPECT_NE(win.find("@echo off\r\n"), std::string::npos);
    EXPECT_NE(win.find("taskkill /IM QIV_UI.exe /F"), std::string::npos);
    // In a batch file this condition holds for 8 and everything above it, so lower exit codes do
    // not take the branch.
    EXPECT_NE(win.find("if errorlevel 8 ("), std::string::npos);
    EXPECT_NE(win.find("del /F /Q \"C:\\QIV\\static\\old.js\""), std::string::npos);
    EXPECT_EQ(win.find("Set_Console"), std::string::npos);
    EXPECT_NE(win.find("\\dist\\QIV_UI.exe\"\r\n"), std::string::npos);
    // Visits each line feed and looks at the character before it, so a single line without its
    // carriage return fails the test.
    for (std::size_t at = win.find('\n'); at != std::string::npos; at = win.find('\n', at + 1))
        EXPECT_EQ(win[at - 1], '\r');
}

TEST(SelfUpdateScript, RestartServiceRunsTheOperatorsCommand) {
    struct Case {
        std::string cmd;
        bool ok;
        std::string message;
    };
    // The message comes from trimmed output on success. On failure it is the error output, then
    // the normal output if there is none, and finally the exit code, as in "exit 4".
    for (const auto& c : std::vector<Case>{{"echo ' restarted '", true, "restarted"},
                                           {"echo oops >&2; exit 3", false, "oops"},
                                           {"echo only-out; exit 2", false, "only-out"},
                                           {"exit 4", false, "exit 4"}}) {
        test::ScopedEnv e("QIV_UPDATE_RESTART_CMD", c.cmd);
        EXPECT_EQ(m::restart_service(), std::make_pair(c.ok, c.message)) << c.cmd;
    }

    // The default restarts the machine's service: under the guard it is refused, not run. The
    // systemctl found stands where the machine's would, outside the test's folders.
    test::FakeTools machine({"systemctl"});
    // The temporary folder is moved elsewhere so that the fake systemctl does not lie below it,
    // since a tool found there could pass for one of the test's own.
    test::TempDir elsewhere("ota-guard-tmp");
    test::ScopedEnv tmp("TMPDIR", elsewhere.path().string());
    // PATH holds nothing but the fake machine folder, so the real systemctl cannot be found even
    // if the guard were to let the command through.
    test::ScopedEnv path("PATH", machine.path());
    test::ScopedEnv guard("QIV_NO_SYSTEM_CHANGES", "1");
    // Without an operator's command, the built-in restart is used, which is the one the guard has
    // to refuse.
    test::ScopedEnv unset("QIV_UPDATE_RESTART_CMD", std::nullopt);
    const auto [ok, message] = m::restart_service();
    EXPECT_FALSE(ok);
    // Searching backwards from position 0 can only match at the start, so this compares a prefix
    // and allows more text after it.
    EXPECT_EQ(message.rfind(
                  "not started (QIV_NO_SYSTEM_CHANGES): /bin/sh -c 'systemctl --user restart QIV_UI' runs "
                  "systemctl --user restart QIV_UI (" +
                      (machine.bin() / "systemctl").string() + ")",
                  0),
              0u)
        << message;
    // The fake records its calls, so an empty list proves that the command was refused before it
    // started and did not merely fail.
    EXPECT_TRUE(machine.calls().empty());
}

}  // namespace
