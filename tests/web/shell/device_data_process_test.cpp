// The device data routes through the real QIV_UI (web console in its thread) and a real broker:
// the daily logs and their filters, the diagnostic key from another host, deleting a device's
// entries while the backend keeps logging, clearing retained topics and the firmware slot.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "automation/device_logger.hpp"
#include "common/fs.hpp"
#include "common/mqtt.hpp"
#include "common/proc.hpp"
#include "tests/support/cloud_site.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/faked_wall_clock.hpp"
#include "tests/support/mosquitto_broker.hpp"
#include "tests/support/second_namespace.hpp"
#include "tests/support/web_backend.hpp"

using namespace qiv;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// A body that is not JSON gives a discarded value instead of an exception. Because ordered_json
// keeps the order of its fields and compares them in that order, the checks of whole answers also
// fix the field order.
ordered_json json_of(const test::HttpReply& r) {
    return ordered_json::parse(r.body, nullptr, false);
}

// Gives each test its own broker, console and log files. SetUp creates the console object early
// for its paths but starts it last, because the files, the environment and whatever prepare() adds
// must be in place before the program runs.
class DeviceDataProcess : public ::testing::Test {
protected:
    void SetUp() override {
        QIV_REQUIRE_FAKETIME();
        test::BrokerOptions bo;
        bo.websocket = false;
        // The port is fixed, and the mosquitto_sub calls further down name the same one, so the
        // two must be changed together.
        bo.tcp_port = 1883;
        broker = std::make_unique<test::MosquittoBroker>(bo);
        ASSERT_TRUE(broker->start()) << broker->error();
        console = std::make_unique<test::WebBackend>("qiv-devicedata");
        log_dir = console->userdata() / "log";
        fs::create_directories(log_dir);
        // Today: two relays of 56645, one of 777 and two sensor readings; three days back, packed.
        const ordered_json today{
            {"date", day(0)},
            {"relays",
             {relay("56645", 1, "ON"), relay("56645", 2, "ON"), relay("777", 2, "OFF"),
              relay("56645", 2, "OFF")}},
            {"sensors",
             {{{"timestamp", day(0) + "T08:00:00"}, {"serial", "56645"}, {"co2", 400.0}},
              {{"timestamp", day(0) + "T08:05:00"}, {"serial", "901"}, {"temperature", 21.5}}}}};
        // The date in the file name comes from the faked clock, so it is the file the console
        // takes for today's. The delete test looks for it under the same name.
        ASSERT_TRUE(common::write_file(log_dir / ("sensors_relays_" + day(0) + ".json"), today.dump(2)));
        const ordered_json old{{"date", day(3)},
                               {"relays", {relay("56645", 3, "ON"), relay("777", 1, "ON")}},
                               {"sensors", ordered_json::array()}};
        // Older days are stored compressed. The delete test reads this file back with zcat after
        // the route has rewritten it.
        ASSERT_TRUE(common::write_file(log_dir / ("sensors_relays_" + day(3) + ".json.gz"),
                                       *automation::gzip_compress(old.dump())));
        // These are the names users gave to relays. The file holds two serials so that a delete
        // can be seen to remove one and leave the other.
        fs::create_directories(console->support());
        ASSERT_TRUE(common::write_file(console->support() / "smartpanel_relay_serial_names.json",
                                       R"({"56645": {"1": "Hall"}, "777": {"1": "Yard"}})"));
        console->set_env("QIV_DIAGNOSTIC_API_KEY", "k3y-for-tools-1234567");
        // Called at this point so that a derived fixture can add files and variables while the
        // console's folders exist and the program is not yet running.
        prepare();
        std::map<std::string, std::string> env;
        // The clock supplies its settings as variables for the child. They are copied one by one
        // because the console takes them singly.
        clock.add_to(env);
        for (const auto& [key, value] : env) console->set_env(key, value);
        ASSERT_TRUE(console->start()) << console->out().text();
    }
    // More of the console's files and environment, before it starts.
    virtual void prepare() {}

    // The console's date `days_back` days before its start.
    std::string day(int days_back) const {
        // Counts back in steps of 24 hours from noon on 2026-03-04, so day(0) is that date and
        // day(3) is 2026-03-01. Starting at noon leaves room for an hour's clock change without
        // reaching another date.
        return clock.local(-std::chrono::hours(24) * days_back, "%Y-%m-%d");
    }
    // Gives every entry today's date at 08:00, those in the older file included. A query by date
    // still finds them there, because the file they are in decides the day.
    ordered_json relay(const std::string& serial, int number, const char* state) const {
        return {
            {"timestamp", day(0) + "T08:00:00"}, {"serial", serial}, {"number", number}, {"state", state}};
    }

    test::HttpReply post(const std::string& path, const ordered_json& body) {
        return console->request("POST", path, body.dump());
    }
    ordered_json get(const std::string& path) { return json_of(console->request("GET", path)); }

    // Relay entries as "serial_number" texts.
    static std::vector<std::string> ids(const ordered_json& relays) {
        // Keeps the order of the entries and repeats duplicates, so a comparison with an expected
        // list checks both.
        std::vector<std::string> out;
        for (const auto& e : relays)
            out.push_back(e["serial"].get<std::string>() + "_" + std::to_string(e["number"].get<int>()));
        return out;
    }

    // The console's days and "today" are its own, set around noon: a run over midnight keeps them.
    const test::FakedWallClock clock{"2026-03-04 12:00:00"};
    // The console is declared after the broker and is therefore destroyed first, while the broker
    // still exists.
    std::unique_ptr<test::MosquittoBroker> broker;
    std::unique_ptr<test::WebBackend> console;
    fs::path log_dir;
};

}  // namespace

TEST_F(DeviceDataProcess, LogsFiltersStatsAndTheDiagnosticKey) {
    using V = std::vector<std::string>;
    // A relay can be named as "56645_2", or by its number with the serial given apart; both find
    // its two entries in file order. A device that is no number, "x" here, leaves only the serial
    // to filter by, so relay 1 of 56645 appears as well.
    const struct {
        std::string query;
        V relays;
    } cases[] = {
        {"device=56645_2", {"56645_2", "56645_2"}},
        {"device=2&serial=56645", {"56645_2", "56645_2"}},
        {"device=x&serial=56645", {"56645_1", "56645_2", "56645_2"}},
        {"", {"56645_1", "56645_2", "777_2", "56645_2"}},
        {"date=" + day(3) + "&device=56645_3", {"56645_3"}},
    };
    for (const auto& c : cases) {
        const auto answer = get("/api/logs?" + c.query);
        EXPECT_EQ(answer["success"], true) << c.query;
        EXPECT_EQ(ids(answer["logs"]["relays"]), c.relays) << c.query;
    }
    const auto sensors = get("/api/logs?type=sensor&serial=901");
    // This first size counts the lists in the answer, not the readings: asking for sensors leaves
    // the relay list out. The next line counts the readings, of which one belongs to serial 901.
    EXPECT_EQ(sensors["logs"].size(), 1u);
    EXPECT_EQ(sensors["logs"]["sensors"].size(), 1u);
    // Joining with an empty name adds the closing slash, so the path must lie inside the log
    // folder and not merely start with the same letters.
    EXPECT_EQ(sensors["log_path"].get<std::string>().rfind((log_dir / "").string(), 0), 0u) << sensors;

    // A day without a file is answered with both lists empty, not with an error.
    const auto empty = get("/api/logs?date=2001-02-03");
    EXPECT_EQ(empty["date"], "2001-02-03");
    EXPECT_EQ(empty["logs"],
              (ordered_json{{"relays", ordered_json::array()}, {"sensors", ordered_json::array()}}));

    // Four relay entries come from three relays, 56645_1, 56645_2 and 777_2, because 56645_2
    // changed twice. The two readings come from two serials.
    EXPECT_EQ(get("/api/logs/stats")["stats"], (ordered_json{{"date", day(0)},
                                                             {"relay_changes", 4},
                                                             {"sensor_readings", 2},
                                                             {"unique_relays", 3},
                                                             {"unique_sensors", 2}}));

    // Another host: only with the configured key, in the header or the query.
    test::HttpReply bare, keyed, query_keyed, wrong;
    std::string error;
    const std::uint16_t port = console->port();
    ASSERT_TRUE(test::run_from_second_namespace(
        [&] {
            // Must be one of the two addresses handed to the namespace helper below, which sets up
            // the link between the two sides.
            const std::string ours = "10.79.0.1";
            auto remote = [&](const std::string& target, const std::string& key) {
                std::vector<std::pair<std::string, std::string>> headers = {{"Host", ours},
                                                                            {"Connection", "close"}};
                // Without a key the header is left out entirely rather than sent empty.
                if (!key.empty()) headers.emplace_back("X-API-Key", key);
                return test::http_request_to(ours, port, "GET", target, headers, "", false, 30s);
            };
            bare = remote("/api/logs", "");
            keyed = remote("/api/logs?device=56645_1", "k3y-for-tools-1234567");
            query_keyed = remote("/api/logs/stats?api_key=k3y-for-tools-1234567", "");
            // Differs from the configured key in its last character only, so a comparison of just
            // the beginning would not pass this test.
            wrong = remote("/api/logs", "k3y-for-tools-1234568");
        },
        &error, {"10.79.0.1", "10.79.0.2"}))
        << error;
    EXPECT_EQ(bare.status, 401);
    EXPECT_EQ(json_of(bare), (ordered_json{{"error", "لطفاً ابتدا وارد شوید یا API key معتبر ارسال کنید"}}));
    EXPECT_EQ(keyed.status, 200);
    EXPECT_EQ(ids(json_of(keyed)["logs"]["relays"]), V{"56645_1"});
    EXPECT_EQ(query_keyed.status, 200);
    EXPECT_EQ(wrong.status, 401);
    // One request carried the key in its address, where a printed request line would show it. The
    // search is for the part that the right and the wrong key share, so it finds either of them.
    EXPECT_EQ(console->out().text().find("k3y-for-tools"), std::string::npos);
}

// Two writers share today's file: the backend adds entries for serial 8 while the route removes
// those of 56645. The test passes only if neither undoes the other's work, so it counts both the
// removed entries and those that must have stayed.
TEST_F(DeviceDataProcess, DeleteWhileTheBackendLogs) {
    common::MqttClient board(broker->client_options());
    ASSERT_TRUE(board.connect(10s).ok());
    // The backend logs every change of relay 1 of serial 8 into today's file, while the route
    // rewrites the same file.
    constexpr int kChanges = 40;
    std::atomic<bool> publishing{true};
    std::thread changes([&] {
        for (int i = 0; i < kChanges; ++i) {
            // The state alternates between 1 and 0, so each message is a real change of the relay.
            // Waiting for the broker's answer keeps the messages in order.
            board.publish("/QIV/relay8/out/string", i % 2 == 0 ? "1:000:x" : "0:000:x", 1).wait(5s);
            std::this_thread::sleep_for(20ms);  // spreads the changes over the deletes' rounds
        }
        // Set after the last message, so the main loop goes on deleting for as long as changes are
        // being published.
        publishing = false;
    });
    int deleted = 0;
    int rounds = 0;
    // The second condition makes sure of one delete even if the thread has already finished.
    while (publishing || rounds == 0) {
        const auto r = post("/api/device/delete_logs", {{"type", "relay"}, {"serial", "56645"}});
        ASSERT_EQ(r.status, 200) << r.body;
        // The first round finds everything there is for 56645 and later ones add 0, because only
        // serial 8 is being logged. The sum is therefore the same however many rounds fit in.
        deleted += json_of(r)["deleted_count"].get<int>();
        ++rounds;
    }
    changes.join();
    EXPECT_EQ(deleted, 4);  // three today, one in the packed file

    const auto today_file = log_dir / ("sensors_relays_" + day(0) + ".json");
    // Reads the file afresh on each call. A missing or unreadable file counts as 0 instead of
    // throwing, so the polling below can try again.
    auto serial8 = [&] {
        const auto text = common::read_file(today_file);
        const auto doc = ordered_json::parse(text.value_or(""), nullptr, false);
        int n = 0;
        if (doc.is_object())
            for (const auto& e : doc["relays"]) n += e["serial"] == "8";
        return n;
    };
    // The backend may still be writing after the last message, hence the wait. If a rewrite by the
    // route had dropped an entry added in between, the count would stay below 40.
    EXPECT_TRUE(test::wait_until([&] { return serial8() == kChanges; }, 20s))
        << serial8() << "\n"
        << common::read_file(today_file).value_or("");
    const auto plain = ordered_json::parse(*common::read_file(today_file));
    // The entry that was there before the test still comes first, so the rewrite kept the order
    // and the new entries follow it.
    EXPECT_EQ(ids(plain["relays"]).front(), "777_2");
    for (const auto& e : plain["relays"]) EXPECT_NE(e["serial"], "56645");
    EXPECT_EQ(plain["sensors"].size(), 2u);  // a relay's delete keeps the sensor entries

    // Reading with zcat shows as well that the rewritten file is still valid gzip.
    const auto packed = common::run({"zcat", (log_dir / ("sensors_relays_" + day(3) + ".json.gz")).string()});
    ASSERT_TRUE(packed.ok()) << packed.err;
    EXPECT_EQ(ids(ordered_json::parse(packed.out)["relays"]), std::vector<std::string>{"777_1"});
    // Deleting a relay's logs also removes all the names stored for its serial, while those of 777
    // stay.
    EXPECT_EQ(
        ordered_json::parse(*common::read_file(console->support() / "smartpanel_relay_serial_names.json")),
        (ordered_json{{"777", {{"1", "Yard"}}}}));

    // Any other type takes the sensor entries too; an empty serial is refused.
    EXPECT_EQ(
        json_of(post("/api/device/delete_logs", {{"type", "device"}, {"serial", "901"}}))["deleted_count"],
        1);
    // A serial made only of blanks is refused in the same way as an empty one.
    const auto refused = post("/api/device/delete_logs", {{"type", "relay"}, {"serial", "  "}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(json_of(refused), (ordered_json{{"success", false}, {"error", "serial is required"}}));
}

TEST_F(DeviceDataProcess, ClearRetainedTopicsAndTheFirmwareSlot) {
    common::MqttClient board(broker->client_options());
    ASSERT_TRUE(board.connect(10s).ok());
    // The messages are sent as retained, and each publish is waited for, so the broker holds them
    // before the route is asked to clear them.
    for (const char* topic :
         {"/QIV/relay56645/out/status", "/QIV/relay56645/in/r32", "/QIV/relay56645/out/string"})
        ASSERT_TRUE(board.publish(topic, "held", 1, true).wait(5s));
    // Lists what the broker still keeps under a filter. A new subscription is sent the retained
    // messages at once, and -W ends the wait after two seconds; an empty result means that nothing
    // is kept.
    auto retained_under = [&](const std::string& filter) {
        return common::run({"mosquitto_sub", "-h", "127.0.0.1", "-p", "1883", "--retained-only", "-v", "-t",
                            filter, "-W", "2"})
            .out;
    };
    // Shows that the listing does find the messages, so that the empty result after the clearing
    // means something.
    ASSERT_NE(retained_under("/QIV/relay56645/#"), "");

    const struct {
        const char* type;
        int local;
    } cases[] = {{"relay", 72}, {"smart_key", 79}, {"air_sensor", 15}, {"other", 0}};
    // The count depends on the device type and not on what the broker held: three messages were
    // retained, yet "relay" reports 72, and the later types report theirs after everything is
    // gone. A type that is not known clears nothing and still succeeds.
    for (const auto& c : cases) {
        const auto r = post("/api/device/clear_retain", {{"type", c.type}, {"serial", "56645"}});
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(json_of(r),
                  (ordered_json{{"success", true}, {"cleared_local", c.local}, {"cleared_cloud", 0}}))
            << c.type;
    }
    EXPECT_EQ(retained_under("/QIV/relay56645/#"), "");
    const auto refused = post("/api/device/clear_retain", {{"type", "relay"}, {"serial", ""}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(json_of(refused)["error"], "serial is required");

    // ---- Firmware slot ----
    EXPECT_EQ(get("/api/firmware/status"), (ordered_json{{"success", true},
                                                         {"ready", false},
                                                         {"filename", nullptr},
                                                         {"original_filename", nullptr},
                                                         {"size", 0},
                                                         {"uploaded_at", nullptr},
                                                         {"url", nullptr}}));
    const fs::path slot = console->root() / "firmware";
    fs::create_directories(slot);
    // A file with another name in the slot makes the first upload report a replacement, so any
    // image already there counts, not only one under the stored name.
    ASSERT_TRUE(common::write_file(slot / "old.bin", "old"));
    const std::string image(3000, '\x5a');
    // The capital letters show that the ending is accepted in either case. The file is stored
    // under a fixed name, and the name it was uploaded with is kept separately.
    const auto up = console->upload("/api/firmware/upload", "file", "a.BIN", image);
    ASSERT_EQ(up.status, 200) << up.body;
    const auto stored = json_of(up);
    EXPECT_EQ(stored["filename"], "smart_key_ota.bin");
    EXPECT_EQ(stored["original_filename"], "a.BIN");
    EXPECT_EQ(stored["size"], 3000);
    EXPECT_EQ(stored["replaced"], true);
    const std::string url = stored["url"];
    EXPECT_TRUE(url.starts_with("http://") && url.ends_with("/firmware/smart_key_ota.bin")) << url;
    EXPECT_TRUE(fs::exists(slot / "smart_key_ota_meta.json"));

    // After a second upload one image must be left: both old.bin and the first upload are gone,
    // and the status describes the new file, six bytes long.
    ASSERT_EQ(console->upload("/api/firmware/upload", "file", "b.bin", "second").status, 200);
    std::vector<std::string> bins;
    for (const auto& de : fs::directory_iterator(slot))
        if (de.path().extension() == ".bin") bins.push_back(de.path().filename().string());
    EXPECT_EQ(bins, std::vector<std::string>{"smart_key_ota.bin"});
    const auto status = get("/api/firmware/status");
    EXPECT_EQ(status["ready"], true);
    EXPECT_EQ(status["original_filename"], "b.bin");
    EXPECT_EQ(status["size"], 6);

    // This is 50 * 1024 * 1024 + 1 bytes, one more than the 50 MB the message allows.
    const auto too_big =
        console->upload("/api/firmware/upload", "file", "big.bin", std::string(52428801, '\0'));
    EXPECT_EQ(too_big.status, 400);
    EXPECT_EQ(json_of(too_big)["error"], "اندازه فایل نباید بیشتر از 50 مگابایت باشد");
    const auto zip = console->upload("/api/firmware/upload", "file", "a.zip", "PK");
    EXPECT_EQ(zip.status, 400);
    EXPECT_EQ(json_of(zip)["error"], "فقط فایلهای BIN مجاز هستند");

    // Both refused uploads lie between this and the last good one, so it also shows that they left
    // the stored image as it was.
    const auto served = console->request("GET", "/firmware/smart_key_ota.bin");
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, "second");
    // The file lies in the folder above the slot, where "../secret.txt" would lead once %2F is
    // decoded. It really exists, so the 404 cannot come from a missing file.
    ASSERT_TRUE(common::write_file(console->root() / "secret.txt", "no"));
    EXPECT_EQ(console->request("GET", "/firmware/..%2Fsecret.txt").status, 404);
    EXPECT_EQ(console->request("GET", "/firmware/missing.bin").status, 404);
}

namespace {

// The clean-up with HOME and the system paths in the test folder and the machine's programs as
// fakes first on PATH.
class DeviceDataCleanUp : public DeviceDataProcess {
protected:
    // Runs inside the base SetUp, after the console object is made and before it starts. It lays
    // out small files for each kind of clean-up, some that must go and some that must stay.
    void prepare() override {
        home = console->dir() / "home";
        sys = console->dir() / "sys";
        for (const char* d : {"tmp", "var/log/app", "proc/sys/vm"}) fs::create_directories(sys / d);
        // One file for each cache place, including a profile folder with a space in its name. The
        // test later expects the folders to remain but to be empty.
        const std::vector<std::string> caches = {".cache/chromium/Default/blob",
                                                 ".config/chromium/Default/Cache/f",
                                                 ".config/qiv-kiosk-chromium/Profile 1/Code Cache/js/f",
                                                 ".config/qiv-kiosk-chromium/GrShaderCache/g"};
        for (const auto& c : caches) {
            fs::create_directories((home / c).parent_path());
            ASSERT_TRUE(common::write_file(home / c, "cached"));
        }
        // Lies beside the Cache folder in the same profile and must survive, since clearing a
        // cache may not cost the browser its settings.
        ASSERT_TRUE(common::write_file(home / ".config/chromium/Default/Preferences", "{}"));
        ASSERT_TRUE(common::write_file(sys / "var/log/syslog", ""));
        // Gives the log a size of 30 MiB without writing that much data. It is expected to be cut
        // to nothing, while the 1 MiB log made next keeps its full length.
        fs::resize_file(sys / "var/log/syslog", 30u * 1024 * 1024);
        ASSERT_TRUE(common::write_file(sys / "var/log/app/small.log", std::string(1024 * 1024, 'l')));
        ASSERT_TRUE(common::write_file(sys / "var/log/x.log.1.gz", "old"));
        // Here this is an ordinary file, so the value the clean-up writes can be read back
        // afterwards.
        ASSERT_TRUE(common::write_file(sys / "proc/sys/vm/drop_caches", ""));
        // An old link in /tmp to a file outside: the link goes, the file stays.
        ASSERT_TRUE(common::write_file(console->dir() / "outside.txt", "keep"));
        fs::create_symlink(console->dir() / "outside.txt", sys / "tmp/link");
        // Real ages: the console's faked clock shifts the file times it reads by its own shift.
        const timespec old[2] = {{std::time(nullptr) - 7200, 0}, {std::time(nullptr) - 7200, 0}};
        // AT_SYMLINK_NOFOLLOW puts the old time on the link itself; without it the file the link
        // points to would be aged instead.
        ASSERT_EQ(::utimensat(AT_FDCWD, (sys / "tmp/link").c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
        // Made just now, so it must outlast a clean-up that takes the two-hour-old link beside it.
        ASSERT_TRUE(common::write_file(sys / "tmp/fresh", "new"));

        console->set_env("QIV_SYSTEM_ROOT", sys.string());
        console->set_env("PATH", tools.path());
        console->set_env("QIV_NIGHTLY_CLEANUP", " Off ");
    }

    // prepare() may use these members because SetUp calls it after the whole fixture has been
    // constructed. The listed programs are fakes that record their arguments, so the clean-up does
    // not run the machine's own.
    test::FakeTools tools{{"apt-get", "journalctl", "sync", "pkill", "pgrep", "systemd-run", "sudo"}};
    fs::path home, sys;
};

}  // namespace

TEST_F(DeviceDataCleanUp, ClearCacheAndTheHardwareReadout) {
    const auto r = console->request("POST", "/api/system/clear_cache");
    ASSERT_EQ(r.status, 200) << r.body;
    const auto answer = json_of(r);
    EXPECT_EQ(answer["success"], true);
    // Only the type is checked here, and for the free space only that it is above zero, because
    // both numbers depend on the machine.
    EXPECT_TRUE(answer["freed_mb"].is_number_integer()) << answer;
    EXPECT_GT(answer["root_free_mb"].get<long long>(), 0) << answer;

    for (const char* emptied :
         {".cache/chromium", ".config/chromium/Default/Cache",
          ".config/qiv-kiosk-chromium/Profile 1/Code Cache", ".config/qiv-kiosk-chromium/GrShaderCache"})
        EXPECT_TRUE(fs::is_directory(home / emptied) && fs::is_empty(home / emptied)) << emptied;
    EXPECT_TRUE(fs::exists(home / ".config/chromium/Default/Preferences"));
    EXPECT_EQ(fs::file_size(sys / "var/log/syslog"), 0u);
    EXPECT_EQ(fs::file_size(sys / "var/log/app/small.log"), 1024u * 1024);
    EXPECT_FALSE(fs::exists(sys / "var/log/x.log.1.gz"));
    EXPECT_EQ(common::read_file(sys / "proc/sys/vm/drop_caches"), "3");
    // symlink_status looks at the link itself. A plain exists() would follow it to the target,
    // which is meant to remain.
    EXPECT_FALSE(fs::exists(fs::symlink_status(sys / "tmp/link")));
    EXPECT_EQ(common::read_file(console->dir() / "outside.txt"), "keep");
    EXPECT_TRUE(fs::exists(sys / "tmp/fresh"));
    // Comparing the full list of calls also fails on a second call or an extra argument.
    EXPECT_EQ(tools.calls("apt-get"), (std::vector<std::vector<std::string>>{{"clean"}}));
    EXPECT_EQ(tools.calls("journalctl"), (std::vector<std::vector<std::string>>{{"--vacuum-size=50M"}}));

    const auto hw = json_of(console->request("GET", "/api/system/hardware"));
    EXPECT_EQ(hw["success"], true) << hw;
    for (const char* field : {"cpu", "memory", "disk", "root_free_mb", "root_total_mb", "auto_cache_clear",
                              "userdata", "temperature", "ip", "uptime"})
        EXPECT_TRUE(hw.contains(field)) << field << " " << hw;
    EXPECT_TRUE(hw["uptime"].get<std::string>().ends_with("m")) << hw;
    EXPECT_TRUE(console->out().wait_for("Disk watchdog started", 5s)) << console->out().text();
}

// The backend's cloud link in the same process: the cloud copies under the device id go too.
TEST(DeviceDataCloud, ClearRetainReachesTheCloudBroker) {
    test::CloudSite site;
    ASSERT_TRUE(site.start());
    // In the cloud the topic is the local one with the device id in front, so this is the copy
    // that clearing relay 56645 has to reach.
    const std::string cloud_copy = site.uuid + "/QIV/relay56645/out/string";
    ASSERT_TRUE(site.app->publish(cloud_copy, "held", 1, true).wait(5s));

    test::CloudConsole c;
    site.launch(c, "Hall", "a1", test::kCloudSecret, {{"QIV_WEB_IN_THREAD", "1"}});
    // The cloud topics can be cleared only over a working link, so the request has to wait for it;
    // otherwise the cloud count below could not be relied on.
    ASSERT_TRUE(c.out->wait_for("✅ Cloud MQTT bridge connected", 60s)) << c.out->text();
    const auto port = static_cast<std::uint16_t>(std::stoi(c.env.at("QIV_HTTP_PORT")));
    auto clear = [&] {
        return test::http_request(port, "POST", "/api/device/clear_retain",
                                  {{"Host", "127.0.0.1"}, {"Content-Type", "application/json"}},
                                  R"({"type": "relay", "serial": "56645"})", false, 30s);
    };
    test::HttpReply r;
    // Status 0 means that no answer came yet, as the web part may come up later than the link.
    // Repeating the request does not change the expected counts, since they do not depend on what
    // was still retained.
    ASSERT_TRUE(test::wait_until([&] { return (r = clear()).status != 0; }, 60s)) << c.out->text();
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json_of(r), (ordered_json{{"success", true}, {"cleared_local", 72}, {"cleared_cloud", 72}}));

    test::MessageLog late;
    // A new client is used because a broker sends its retained messages when a subscription is
    // made, so whatever is left after the clearing would arrive here.
    common::MqttClient fresh(site.cloud.client_options(common::MqttTransport::WebSocketTls));
    // Set before subscribing, so that a message arriving right away is recorded.
    fresh.set_message_callback(late.recorder());
    ASSERT_TRUE(fresh.connect(10s).ok());
    ASSERT_TRUE(fresh.subscribe(site.uuid + "/QIV/relay56645/#", 1).wait(5s));
    // Gives a leftover copy up to 1.5 seconds to arrive. The result is not used, because running
    // out of time is the good outcome.
    late.wait_count(cloud_copy, 1, 1500ms);
    // Only a retained message with content counts as a leftover. In MQTT an empty retained message
    // is what clears a topic, so seeing one is no failure.
    for (const auto& m : late.all())
        EXPECT_FALSE(m.retained && !m.payload.empty()) << m.topic << " " << m.payload;
    test::stop(c);
}
