// The system maintenance routes on a real QIV_UI with its web console: the factory reset request,
// the clock (through the route and straight on the broker), the notification switches, the
// terminal log guards, NTP and the service restart. Programs that change the machine are fakes.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "common/mqtt.hpp"
#include "runtime/build_settings.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/mosquitto_broker.hpp"
#include "tests/support/web_backend.hpp"

using namespace qiv;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// This value is seeded as "pass" before the console starts and sent again by the tests, so both
// sides must stay equal.
constexpr const char* kAdminPassword = "hall-admin-9";

// Each test gets its own broker, a running console process with faked system programs, and a
// watcher that records what passes on qiv/#. SetUp has a fixed order: the broker, the seeded
// record and the fakes must be in place before the console starts, because the console reads them
// as it runs.
class MaintenanceRoutesProcess : public ::testing::Test {
protected:
    void SetUp() override {
        qiv::test::BrokerOptions bo;
        bo.websocket = false;
        bo.tcp_port = 1883;
        broker = std::make_unique<qiv::test::MosquittoBroker>(bo);
        ASSERT_TRUE(broker->start()) << broker->error();
        console = std::make_unique<qiv::test::WebBackend>("qiv-maint");
        // The admin's password comes from the legacy record on the first start.
        common::write_file(console->support() / "Set_Console.txt",
                           json{{"console_account", {{"Sp_Name", "Hall"}, {"MQTT IP", "127.0.0.1"}}},
                                {"pass", kAdminPassword},
                                {"sip_enabled", false}}
                               .dump(4));
        // The last test reads this answer back through the routes: the zone must come out as
        // "Asia/Tehran" without the part in brackets, and "active" must turn into ntp_enabled
        // true.
        tools.on("timedatectl", "", "   Time zone: Asia/Tehran (+0330, +0330)\n NTP service: active\n");
        // A process gets its environment when it is launched, so this must come before start(), or
        // the console would look for the real date and systemctl.
        console->set_env("PATH", tools.path());
        watcher = std::make_unique<common::MqttClient>(broker->client_options());
        watcher->set_message_callback(messages.recorder());
        ASSERT_TRUE(watcher->connect(10s).ok());
        // The subscription is confirmed before the console starts, so the message counts in the
        // tests cover its whole run.
        ASSERT_TRUE(watcher->subscribe("qiv/#", 1).wait(5s));
        ASSERT_TRUE(console->start()) << console->out().text();
    }

    // Sends a null body as empty text. Many refusals come back with status 200 and an "error" key,
    // so callers check the returned fields too. A reply that is not JSON gives a discarded value
    // here instead of a throw.
    json call(const std::string& method, const std::string& path, const json& body, int want_status = 200) {
        const auto r = console->request(method, path, body.is_null() ? "" : body.dump());
        EXPECT_EQ(r.status, want_status) << path << " " << r.body;
        return json::parse(r.body, nullptr, false);
    }
    // Matches the whole argument list in order, so a call with one extra argument does not count.
    bool called(const std::string& tool, const std::vector<std::string>& args) {
        const auto calls = tools.calls(tool);
        return std::find(calls.begin(), calls.end(), args) != calls.end();
    }

    // Members are destroyed in reverse order: the watcher goes before the log it records into, the
    // console before its broker, and the fakes last.
    qiv::test::FakeTools tools{
        {"systemd-run", "systemctl", "date", "hwclock", "timedatectl", "ntpdate", "sudo"}};
    std::unique_ptr<qiv::test::MosquittoBroker> broker;
    std::unique_ptr<qiv::test::WebBackend> console;
    qiv::test::MessageLog messages;
    std::unique_ptr<common::MqttClient> watcher;
};

}  // namespace

TEST_F(MaintenanceRoutesProcess, FactoryResetAsksThePasswordPreparesAndLaunchesTheHelper) {
    // The password is right here, so the 400 can only come from the confirm word. The next request
    // turns this round and gets 403.
    EXPECT_EQ(
        call("POST", "/api/factory_reset", {{"confirm", "x"}, {"password", kAdminPassword}}, 400)["error"],
        "confirmation_required");
    EXPECT_EQ(call("POST", "/api/factory_reset", {{"confirm", "FACTORY_RESET"}, {"password", "wrong"}},
                   403)["error"],
              "bad_password");
    // A refused request must not start the handshake. The exact count of one after the accepted
    // request checks this again.
    EXPECT_EQ(messages.count("qiv/factory_reset/prepare"), 0u);

    const auto answer =
        call("POST", "/api/factory_reset", {{"confirm", "FACTORY_RESET"}, {"password", kAdminPassword}});
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["launched"], "systemd-run");
    EXPECT_EQ(answer["default_password"], runtime::factory_web_password());
    EXPECT_EQ(messages.count("qiv/factory_reset/prepare"), 1u);
    // The backend answered the handshake before the helper was started.
    EXPECT_TRUE(console->out().wait_for("factory reset prepare: cleared", 1s));
    EXPECT_TRUE(std::filesystem::exists(console->support() / "factory_reset_prepared"));
    // The fake only records the launch, so no reset takes place. A single entry also shows that
    // the two refused requests launched nothing.
    const auto runs = tools.calls("systemd-run");
    ASSERT_EQ(runs.size(), 1u);
    const auto& run = runs[0];
    // Arguments meant for systemd-run itself come first, so the helper's part is found by its
    // flag: the program stands just before it and the console root just after it.
    const auto at = std::find(run.begin(), run.end(), "--factory-reset");
    ASSERT_NE(at, run.end());
    ASSERT_NE(at + 1, run.end());
    // Normalizing folds doubled slashes but keeps a trailing one, so "/a/b" would not equal
    // "/a/b/": the root must be passed with its final slash.
    EXPECT_EQ(std::filesystem::path(*(at + 1)).lexically_normal(),
              std::filesystem::path(console->root().string() + "/").lexically_normal());
    EXPECT_EQ(std::filesystem::path(*(at - 1)).filename(), "QIV_UI");
    // The request did not ask for the backups to go, so the flag must be absent.
    EXPECT_EQ(std::count(run.begin(), run.end(), "--wipe-backups"), 0);
}

TEST_F(MaintenanceRoutesProcess, ClockMessagesRunDateOnlyForThisConsoleAndAValidTime) {
    // The route's own change is waited for first, so its date call is already recorded when the
    // broker messages go out.
    EXPECT_EQ(call("POST", "/api/datetime/set", {{"datetime", "2025-01-02 10:00"}})["success"], true);
    ASSERT_TRUE(console->out().wait_for("✅ DateTime set to: 2025-01-02 10:00", 20s)) << console->out().text();
    struct Case {
        const char* name;
        const char* text;
        bool acted;
    };
    // "Hall" is the Sp_Name from the seeded record, and an empty name is acted on as well. The
    // first row fails by its name, the second by text that is more than a time. The third shows
    // that slashes and a T reach date as they were sent.
    const Case cases[] = {{"Other", "2025-03-03 03:03", false},
                          {"Console", "2025-01-02; reboot", false},
                          {"", "2025/1/2T10:00:05", true},
                          {"Hall", "2025-04-04 04:04:04", true}};
    for (const auto& c : cases)
        ASSERT_TRUE(watcher->publish("qiv/datetime/set", json::array({c.name, c.text}).dump(), 1).wait(5s));
    for (const auto& c : cases) {
        if (c.acted) {
            EXPECT_TRUE(console->out().wait_for(std::string("✅ DateTime set to: ") + c.text, 20s)) << c.text;
        }
    }
    // Refused text still appears in the output, which gives the test something to wait for before
    // it checks that date was not run with it.
    EXPECT_TRUE(console->out().wait_for("2025-01-02; reboot", 10s));
    for (const auto& c : cases) EXPECT_EQ(called("date", {"-s", c.text}), c.acted) << c.name << " " << c.text;
    EXPECT_TRUE(called("date", {"-s", "2025-01-02 10:00"}));
    // One call from the route and two from the acted rows make three; hwclock follows each date
    // call.
    EXPECT_EQ(tools.calls("hwclock").size(), 3u);
    EXPECT_EQ(tools.calls("date").size(), 3u);

    // The missing field is reported in the body under status 200, the default that call() expects.
    EXPECT_EQ(call("POST", "/api/datetime/set", json::object())["error"], "تاریخ و ساعت وارد نشده");
    EXPECT_EQ(call("POST", "/api/datetime/sync", json::object())["success"], true);
    EXPECT_TRUE(console->out().wait_for("✅ DateTime synced with internet (Linux)", 20s));
    EXPECT_EQ(tools.calls("ntpdate").size(), 1u);
}

TEST_F(MaintenanceRoutesProcess, NotificationsTerminalLogNtpAndRestart) {
    // Only one category is sent, as the number 1: it must come back as true, while the switches
    // that were not named come back as false.
    const auto saved = call("POST", "/api/notifications/settings", {{"categories", {{"door", 1}}}});
    EXPECT_EQ(saved["settings"]["categories"]["door"], true);
    EXPECT_EQ(saved["settings"]["categories"]["switch"], false);
    EXPECT_EQ(saved["settings"]["enabled"], false);
    // A missing file becomes empty text and then a discarded value, so it shows up as a failed
    // check and not as a parse exception.
    const auto stored = json::parse(
        common::read_file(console->support() / "notification_settings.json").value_or(""), nullptr, false);
    EXPECT_EQ(stored["categories"]["door"], true);
    // The whole set is stored, not just the one category that was posted.
    EXPECT_EQ(stored["categories"].size(), 13u);
    EXPECT_TRUE(console->out().wait_for("🔔 notification settings reloaded", 10s));

    // Local requests are the console user's, no administrator.
    EXPECT_EQ(call("GET", "/api/system/terminal_logs", nullptr)["error"], "Admin access required");
    EXPECT_EQ(call("POST", "/api/system/terminal_logs", {{"password", "nope"}})["error"],
              "Invalid admin password");
    // The password in the body opens the log to the same local caller that was turned away without
    // it.
    const auto logs = call("POST", "/api/system/terminal_logs", {{"password", kAdminPassword}});
    EXPECT_EQ(logs["success"], true);
    EXPECT_NE(logs["logs"].get<std::string>().find("QIV"), std::string::npos);

    const auto ntp = call("GET", "/api/datetime/ntp/status", nullptr);
    EXPECT_EQ(ntp["status"], "active");
    EXPECT_EQ(ntp["ntp_enabled"], true);
    EXPECT_EQ(call("GET", "/api/datetime/info", nullptr)["timezone"], "Asia/Tehran");
    EXPECT_EQ(call("POST", "/api/datetime/ntp/set", {{"enable", false}})["message"], "NTP disabled");
    EXPECT_TRUE(called("timedatectl", {"set-ntp", "false"}));

    // Here "success" carries the message for the user, not a boolean.
    EXPECT_EQ(call("POST", "/api/restart", nullptr)["success"], "نرمافزار در حال ریست است");
    // The answer may arrive before the command is run, so the call is polled for. The fake
    // systemctl restarts nothing.
    EXPECT_TRUE(qiv::test::wait_until(
        [&] {
            return called("systemctl", {"--user", "restart", "QIV_UI"});
        },
        10s));
}
