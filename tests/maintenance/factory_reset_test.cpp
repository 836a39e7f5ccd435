// The factory reset: the helper program on a test install (fake systemctl, broker data and
// /userdata below test folders), the refusal while this install's console runs, and the
// backend's handshake with the local broker and the cloud mirror in the real QIV_UI.
#include "maintenance/factory_reset.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <cstdlib>
#include <set>

#include "common/fs.hpp"
#include "common/mqtt.hpp"
#include "common/password_hash.hpp"
#include "common/proc.hpp"
#include "common/text.hpp"
#include "maintenance/clock_commands.hpp"
#include "runtime/build_settings.hpp"
#include "tests/support/backend_console.hpp"
#include "tests/support/cloud_site.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_paths.hpp"

using namespace qiv;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Names directly inside `dir`, both files and folders. A folder that does not exist gives an empty
// set instead of an exception, so an empty result does not prove that the folder is still there.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
    return out;
}

// An install that has been in use: site files, unknown files, site folders, the kept location,
// logs, daily backups and the broker's database.
struct UsedInstall {
    // First member, because the paths below are built from it in declaration order.
    test::TempDir dir{"qiv-reset"};
    fs::path root = dir.path() / "root";
    fs::path support = root / "Support";
    fs::path userdata = dir.path() / "userdata";
    fs::path system = dir.path() / "system";

    UsedInstall() {
        // The content is a plain "x", not valid JSON, so the wipe has to go by name and place. Of
        // these names lat_long.txt is kept, factory_reset.log is started afresh, users.json is
        // seeded again and the others must go.
        for (const char* name :
             {"Set_Console.txt", "Speakers.txt", "cameras.json", "users.json", "web_secret.key",
              "factory_reset_prepared", "unknown.bin", "lat_long.txt", "factory_reset.log"})
            common::write_file(support / name, "x");
        // Of these folders go2rtc stays and the other three are removed, including other_dir,
        // which is not a name the console knows from its setup.
        for (const char* name :
             {"asterisk/extensions.conf", "scenarios/a.json", "other_dir/f", "go2rtc/go2rtc"})
            common::write_file(support / name, "x");
        common::write_file(userdata / "log" / "old.log", "x");
        common::write_file(root / "logs" / "nested" / "a.log", "x");
        common::write_file(userdata / "backup" / "2025-01-01.zip", "zip");
        // The pair shows that the wipe picks the database files: x.db has to go and keep.conf has
        // to stay in the same folder.
        common::write_file(system / "var/lib/mosquitto/x.db", "db");
        common::write_file(system / "var/lib/mosquitto/keep.conf", "conf");
    }
    // Points the helper at the test folders and puts the fake tools on its PATH. An entry left out
    // here would let the helper fall back to the machine's own folder or service.
    std::map<std::string, std::string> env(const test::FakeTools& tools) const {
        return {{"PATH", tools.path()},
                {"HOME", (dir.path() / "home").string()},
                {"QIV_USERDATA_ROOT", userdata.string()},
                {"QIV_SYSTEM_ROOT", system.string()},
                {"QIV_BACKUP_BROKER_SERVICE", "mosquitto"}};
    }
};

// Runs the real program and waits for its end, at most 120 s. `env` is added to the test's own
// environment, so a variable that is not listed keeps the value it has there.
common::RunResult run_helper(const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env) {
    std::vector<std::string> argv = {std::string(QIV_BINARY_DIR) + "/app/QIV_UI"};
    argv.insert(argv.end(), args.begin(), args.end());
    common::RunOptions o;
    o.extra_env = env;
    o.timeout = 120s;
    return common::run(argv, o);
}

// `exec -a QIV_UI sleep 60` with the given install marker (none when empty).
std::unique_ptr<common::Child> named_console(const std::string& marker) {
    common::Child::Options o;
    // The marker is how a process shows which install it belongs to. Left unset, the process just
    // carries the console's name.
    if (!marker.empty()) o.extra_env["QIV_CONSOLE_ROOT"] = marker;
    auto child = common::Child::spawn({"bash", "-c", "exec -a QIV_UI sleep 60"}, o);
    // Until the exec has happened the command line still names bash.
    test::wait_until([&] {
        // The command line in /proc starts with the program name. rfind with position 0 tests for
        // a prefix, so "bash -c exec -a QIV_UI ..." does not match although it contains the name.
        return common::read_file("/proc/" + std::to_string(child->pid()) + "/cmdline")
                   .value_or("")
                   .rfind("QIV_UI", 0) == 0;
    });
    return child;
}

}  // namespace

// No paths are redirected here, so the program has to stop at its arguments, with exit code 2,
// before it touches anything.
TEST(FactoryResetHelper, WithoutARootPrintsTheUsage) {
    const auto r = run_helper({"--factory-reset"}, {});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.out.find("usage: --factory-reset <install_root> [--wipe-backups]"), std::string::npos)
        << r.out;
}

TEST(FactoryResetHelper, WipesTheSiteSeedsUsersAndRestartsOnlyThisConsole) {
    // Both passes start from a fresh install and differ in the fate of the daily backups alone.
    for (const bool wipe_backups : {false, true}) {
        SCOPED_TRACE(wipe_backups);
        UsedInstall install;
        test::FakeTools tools({"systemctl", "sudo"});
        // Consoles that are not this install's: a bare name and another install's marker.
        auto stranger = named_console("");
        // Its marker ends in a slash like a real one, so what differs is the folder and not the
        // form.
        auto neighbour = named_console((install.dir.path() / "other").string() + "/");
        std::vector<std::string> args = {"--factory-reset", install.root.string()};
        if (wipe_backups) args.push_back("--wipe-backups");
        const auto r = run_helper(args, install.env(tools));
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;

        // An exact set, so a leftover such as unknown.bin or factory_reset_prepared fails the test
        // just as a lost lat_long.txt does. users.json and permissions.json are the newly seeded
        // ones.
        EXPECT_EQ(names_in(install.support),
                  (std::set<std::string>{"users.json", "permissions.json", "factory_reset.log",
                                         "lat_long.txt", "go2rtc"}));
        EXPECT_EQ(fs::exists(install.userdata / "backup" / "2025-01-01.zip"), !wipe_backups);
        // Checked on its own because names_in() cannot tell an empty folder from one that is gone.
        EXPECT_TRUE(fs::is_directory(install.userdata / "backup"));
        EXPECT_TRUE(names_in(install.userdata / "log").empty());
        EXPECT_TRUE(names_in(install.root / "logs").empty());
        EXPECT_EQ(names_in(install.system / "var/lib/mosquitto"), std::set<std::string>{"keep.conf"});
        // The order matters. The console stops first, as user and as system service, so that it
        // cannot write files during the wipe. The broker is stopped before its database goes,
        // since a running one could save its state again. The console starts last, when the broker
        // is back.
        EXPECT_EQ(tools.calls("systemctl"),
                  (std::vector<std::vector<std::string>>{{"--user", "stop", "QIV_UI"},
                                                         {"stop", "QIV_UI"},
                                                         {"stop", "mosquitto"},
                                                         {"start", "mosquitto"},
                                                         {"--user", "start", "QIV_UI"}}));
        // No exit status yet means that the process still runs: the reset must not stop a console
        // of another install.
        EXPECT_FALSE(stranger->poll().has_value());
        EXPECT_FALSE(neighbour->poll().has_value());

        // The log starts with the wipe's summary; the password never shows.
        const std::string log = common::read_file(install.support / "factory_reset.log").value_or("");
        EXPECT_NE(log.find("wipe: removed="), std::string::npos) << log;
        EXPECT_EQ(log.find("factory reset helper: root="), std::string::npos) << log;
        EXPECT_NE(log.find(wipe_backups ? "kept=[]" : "kept=[daily backups]"), std::string::npos) << log;
        EXPECT_NE(log.find("app started: true"), std::string::npos) << log;
        EXPECT_EQ(r.out.find(runtime::factory_web_password()), std::string::npos);

        // The factory password logs the admin in; the default PIN unlocks the console user.
        const auto users =
            json::parse(common::read_file(install.support / "users.json").value_or(""), nullptr, false);
        // Fatal, because the two lines below index the list. A file that does not parse gives a
        // discarded value here and fails as well.
        ASSERT_EQ(users["users"].size(), 2u);
        const auto& admin = users["users"][0];
        const auto& console = users["users"][1];
        EXPECT_EQ(admin["username"], "admin");
        EXPECT_EQ(admin["is_admin"], true);
        EXPECT_TRUE(admin["pin_hash"].is_null());
        EXPECT_TRUE(
            common::_verify_pw(admin["password_hash"].get<std::string>(), runtime::factory_web_password()));
        EXPECT_EQ(console["username"], "console");
        EXPECT_EQ(console["is_admin"], false);
        EXPECT_TRUE(
            common::_verify_pw(console["pin_hash"].get<std::string>(), runtime::factory_console_pin()));
        // Counter-check for the line above: a verifier that accepted every PIN would pass without
        // it.
        EXPECT_FALSE(common::_verify_pw(console["pin_hash"].get<std::string>(), "0000"));
        const auto perms = json::parse(common::read_file(install.support / "permissions.json").value_or(""));
        EXPECT_EQ(perms["users"]["console"]["allow"], json::array());
    }
}

TEST(FactoryResetHelper, RefusesWhileThisInstallsConsoleRunsUnlessForced) {
    UsedInstall install;
    const std::string marker = install.root.string() + "/";
    // Sets the marker of the test process itself. maintenance::app_is_running() runs in this
    // process, and the marker tells it which install counts as its own.
    test::ScopedEnv own("QIV_CONSOLE_ROOT", marker);
    test::ScopedEnv system("QIV_SYSTEM_ROOT", install.system.string());
    test::ScopedEnv userdata("QIV_USERDATA_ROOT", install.userdata.string());
    const auto before = names_in(install.support);
    {
        // Same program name but another install's marker, so it must not count. The block ends
        // this process before the real one starts.
        auto other = named_console((install.dir.path() / "other").string() + "/");
        EXPECT_FALSE(maintenance::app_is_running());
    }
    auto console = named_console(marker);
    EXPECT_TRUE(maintenance::app_is_running());
    const auto r = maintenance::reset_all(install.root.string(), false);
    // The refusal has to come before the first deletion. The names in Support and the old log file
    // are compared to show that nothing was half wiped.
    EXPECT_FALSE(r.ok);
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_NE(r.errors[0].find("the console is still running"), std::string::npos);
    EXPECT_EQ(names_in(install.support), before);
    EXPECT_TRUE(fs::exists(install.userdata / "log" / "old.log"));

    // The third argument forces the reset although the console started above is still running.
    const auto forced = maintenance::reset_all(install.root.string(), false, true);
    EXPECT_TRUE(forced.ok);
    // Entries in the list of removed things carry their kind: a folder ends in a slash and a log
    // file starts with "log:".
    EXPECT_TRUE(std::count(forced.removed.begin(), forced.removed.end(), "asterisk/"));
    EXPECT_TRUE(std::count(forced.removed.begin(), forced.removed.end(), "log:old.log"));
    EXPECT_FALSE(forced.broker.has_value());
}

namespace {

// What a client that subscribes to `filter` now finds retained, read up to a later sentinel.
std::map<std::string, std::string> retained(const common::MqttOptions& options, const std::string& filter,
                                            const std::string& sentinel) {
    // Declared before the client, so it is destroyed after it and the message callback never
    // writes to a dead log.
    test::MessageLog late;
    common::MqttClient fresh(options);
    fresh.set_message_callback(late.recorder());
    std::map<std::string, std::string> out;
    // Failures come back under the key "error", so callers must check for it; an empty map means
    // that nothing is retained.
    if (!fresh.connect(10s).ok() || !fresh.subscribe(filter, 1).wait(5s)) return {{"error", "connect"}};
    // The subscription is confirmed before the sentinel is sent, so its arrival marks the end of
    // the retained messages. It has to match `filter` to come back, as <uuid>/qiv-test/sentinel
    // does for <uuid>/#. It is sent without the retain flag and leaves nothing behind.
    if (!fresh.publish(sentinel, "", 1, false).wait(5s) || !late.wait_count(sentinel, 1, 5s))
        return {{"error", "sentinel"}};
    // A broker sets the retained flag on messages it had stored before the subscription, which
    // leaves out the sentinel and live traffic.
    for (const auto& m : late.all())
        if (m.retained) out[m.topic] = m.payload;
    return out;
}

}  // namespace

TEST(FactoryResetProcess, PrepareClearsRetainedTopicsLocallyAndOnTheCloudMirror) {
    test::CloudSite site;
    ASSERT_TRUE(site.start());
    test::CloudConsole c;
    // A fatal failure inside launch() returns from launch() alone; the macro makes it end this
    // test too.
    ASSERT_NO_FATAL_FAILURE(site.launch(c, "Hall", "f1"));
    ASSERT_TRUE(c.out->wait_for("✅ Cloud MQTT bridge connected", 60s)) << c.out->text();
    // Settled on the cloud: the election may still reconnect the bridge before it leads.
    ASSERT_TRUE(test::wait_until([&] { return c.status().value("is_leader", false); }, 25s))
        << c.status().dump();

    // Published on the cloud broker alone, so the local clearing cannot account for its removal.
    const std::string cloud_only = site.uuid + "/smartpanel/rules_cloud";
    ASSERT_TRUE(site.local_watch->publish("smartpanel/keyids", "[1,2]", 1, true).wait(5s));
    ASSERT_TRUE(site.local_watch->publish("some/other", "v", 1, true).wait(5s));
    ASSERT_TRUE(site.app->publish(cloud_only, "r", 1, true).wait(5s));

    // The console's live state (the panels' clock) and the speaker lists the bridge's snapshot
    // puts out once it connects are on both brokers before the prepare: a topic first published
    // afterwards was not there to be cleared.
    const auto published = [](const test::MessageLog& log, const std::string& topic) {
        // Works on a copy of the log. An empty payload does not count, because in MQTT a retained
        // empty message deletes the topic.
        const auto all = log.all();
        return std::any_of(all.begin(), all.end(),
                           [&](const common::MqttMessage& m) { return m.topic == topic && !m.payload.empty(); });
    };
    ASSERT_TRUE(test::wait_until(
        [&] {
            // The cloud copy of a topic carries the site's uuid in front: smartpanel/time is
            // <uuid>/smartpanel/time there.
            for (const char* topic : {"smartpanel/time", "smartpanel/speaker_sipno"})
                if (!published(site.local_log, topic) || !published(site.app_log, site.uuid + "/" + topic))
                    return false;
            return true;
        },
        60s))
        << c.out->text();

    const auto sent = std::chrono::system_clock::now();
    // The payload's ts is 1, far from the real time. The flag is then compared with `sent`, so the
    // test fails if the console copies ts into the file instead of writing the current time.
    ASSERT_TRUE(site.local_watch->publish("qiv/factory_reset/prepare", R"({"ts": 1})", 1, false).wait(5s));
    const fs::path flag = c.support() / "factory_reset_prepared";
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(flag); }, 30s)) << c.out->text();
    const long long written = std::stoll(common::read_file(flag).value_or("0"));
    const long long at = std::chrono::duration_cast<std::chrono::seconds>(sent.time_since_epoch()).count();
    // Ten seconds either way cover the delivery and the rounding to whole seconds.
    EXPECT_LE(std::llabs(written - at), 10);
    EXPECT_TRUE(c.out->wait_for("(cloud mirror=true)", 5s)) << c.out->text();
    EXPECT_NE(c.out->text().find("factory reset prepare: discovered retained local="), std::string::npos);

    // -v prints the topic before the payload, and -W 2 ends the program by timeout after two
    // seconds. That end is expected, so the check is on the start and not on the exit code.
    const auto local = common::run(
        {"mosquitto_sub", "-h", "127.0.0.1", "-p", "1883", "-t", "#", "--retained-only", "-v", "-W", "2"});
    EXPECT_TRUE(local.started);
    std::set<std::string> left;
    // The topic is the part up to the first space: "some/other v" gives "some/other".
    for (const auto& line : common::split(local.out, '\n'))
        if (!line.empty()) left.insert(line.substr(0, line.find(' ')));
    const auto cloud = retained(site.cloud.client_options(common::MqttTransport::WebSocketTls),
                                site.uuid + "/#", site.uuid + "/qiv-test/sentinel");
    EXPECT_EQ(cloud.count("error"), 0u);
    for (const auto& [topic, payload] : cloud) left.insert(topic);
    // The console runs on until the helper stops it and keeps publishing its live state (the
    // panels' clock, the thermostats' status): such a topic may be retained again, but it must
    // have been cleared. What only the site had put there stays gone.
    for (const auto& topic : left) {
        // The prefix tells which broker the topic came from, and so which log must hold its clear:
        // app_log for the cloud, local_log for the rest.
        const auto& log = topic.rfind(site.uuid + "/", 0) == 0 ? site.app_log : site.local_log;
        const auto all = log.all();
        EXPECT_TRUE(
            std::any_of(all.begin(), all.end(),
                        [&](const common::MqttMessage& m) { return m.topic == topic && m.payload.empty(); }))
            << topic << " left retained without a clear";
    }
    // Nobody publishes these three again, so unlike the live topics they must be absent and not
    // just cleared once.
    for (const auto& gone : std::vector<std::string>{"smartpanel/keyids", "some/other", cloud_only})
        EXPECT_EQ(left.count(gone), 0u) << gone;
    test::stop(c);
}

TEST(ClockCommands, OnlyADateAndTimeReachesTheDateProgram) {
    // Accepted are dashes or slashes, one-digit months and days, a space or T in the middle, and a
    // time with or without seconds.
    for (const char* good : {"2025-01-02 10:00", "2025/1/2T10:00:05", "2025-12-31 23:59:59"})
        EXPECT_TRUE(maintenance::valid_datetime_text(good)) << good;
    // The whole text has to match. Otherwise a leading "--set=" could act as an option of the date
    // program, and a tail such as "+1 day" would change the result. Two spaces, a line break, a
    // two-digit year and a three-digit month fail as well.
    for (const char* bad :
         {"", "2025-01-02", "2025-01-02; reboot", "2025-01-02 10:00:", "25-01-02 10:00", "2025-01-02  10:00",
          "--set=2025-01-02 10:00", "2025-01-02 10:00:00 +1 day", "2025-01-02\n10:00", "2025-001-02 10:00"})
        EXPECT_FALSE(maintenance::valid_datetime_text(bad)) << bad;
    // An empty target and "Console" address whichever console receives the message. A name has to
    // match exactly, so "hall" is not "Hall".
    EXPECT_TRUE(maintenance::clock_message_for_us("", "Hall"));
    EXPECT_TRUE(maintenance::clock_message_for_us("Console", "Hall"));
    EXPECT_TRUE(maintenance::clock_message_for_us("Hall", "Hall"));
    EXPECT_FALSE(maintenance::clock_message_for_us("hall", "Hall"));
}

TEST(FactoryResetProcess, FindsThisInstallsRunningBackendAndNoOther) {
    test::TempDir dir{"qiv-reset-running"};
    const fs::path root = dir.path() / "root";
    test::write_local_console(root, dir.path() / "userdata");
    test::BackendConsole backend{root, dir.path() / "userdata"};
    ASSERT_TRUE(backend.start()) << backend.text();
    {
        // The backend is running, but for this block the test process counts as part of another
        // install, so it must not be found.
        test::ScopedEnv other("QIV_CONSOLE_ROOT", (dir.path() / "other").string() + "/");
        EXPECT_FALSE(maintenance::app_is_running());
    }
    // The backend set its marker after it started: it is found all the same.
    test::ScopedEnv own("QIV_CONSOLE_ROOT", root.string() + "/");
    // Looks for the backend's own process id and not for a list of one, so another match would not
    // fail the test.
    const auto found = maintenance::console_processes();
    EXPECT_NE(std::find(found.begin(), found.end(), backend.pid()), found.end());
    // Not forced, so the running backend alone must block the reset. Set_Console.txt still being
    // there shows that the wipe did not begin.
    const auto r = maintenance::reset_all(root.string(), false);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(fs::exists(root / "Support" / "Set_Console.txt"));
    // The backend must still be running and able to stop normally: the refused reset has not ended
    // it.
    EXPECT_TRUE(backend.stop());
}
