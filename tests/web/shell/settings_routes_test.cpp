// The settings page's routes on a real web console: the legacy console record, the master volume
// (fake mixer tools, then a real PulseAudio), the broker settings and their guards.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "common/fs.hpp"
#include "common/mqtt.hpp"
#include "common/proc.hpp"
#include "tests/support/backend_env.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/mosquitto_broker.hpp"
#include "tests/support/output_watch.hpp"
#include "tests/support/raw_http_client.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_paths.hpp"
#include "web/shell/master_volume.hpp"
#include "web/shell/shell_context.hpp"
#include "web/shell/type_config.hpp"
#include "web/shell/users_db.hpp"
#include "web/shell/web_app.hpp"

using namespace qiv;
using namespace qiv::web::shell;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Tests compare this with the raw reply body, not with parsed JSON, so spacing and key order count
// as well as the words.
const std::string kLoginRequired = R"({"error":"لطفاً ابتدا وارد شوید"})";

// Moves this test process into a network namespace of its own (lo up, plus `addresses` on lo), so
// the fixed ports it binds (the broker on 1883, the console's web ports) meet no other test.
void enter_private_network(const std::vector<std::string>& addresses = {}) {
    // CLONE_NEWNET moves only the calling thread, and threads and child processes started
    // afterwards inherit the namespace. So this has to run before a broker, console or backend is
    // started. A fatal failure here, when called from SetUp, keeps the test body from running.
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "unshare: " << std::strerror(errno);
    common::RunOptions own;
    own.private_netns = true;
    ASSERT_TRUE(common::run({"ip", "link", "set", "lo", "up"}, own).ok());
    for (const auto& a : addresses)
        ASSERT_TRUE(common::run({"ip", "addr", "add", a, "dev", "lo"}, own).ok()) << a;
}

// The default users with cheap hashes, so the first local request need not seed them at full cost.
void seed_users(const fs::path& support) {
    UsersDbOptions o;
    o.support_dir = support;
    o.hash_iterations = 1000;
    UsersDb(o)._ensure_default_users_and_perms();
}

// amixer at its fixed place, and pactl and amixer on PATH: each prints `<name>.out` from the
// state folder (exit 0) or fails when there is none, and records its arguments in calls.log.
class FakeMixer {
public:
    FakeMixer() {
        // Only pactl and amixer go into bin, the folder put on PATH. The fixed one stays outside
        // it and is reached through QIV_AMIXER_PATH alone, which lets a test make one amixer fail
        // while the other still answers.
        for (const char* name : {"fixed-amixer", "pactl", "amixer"}) {
            const fs::path tool =
                name == std::string("fixed-amixer") ? dir.path() / name : dir.path() / "bin" / name;
            common::ensure_dir(tool.parent_path());
            const std::string d = dir.path().string();
            // The script logs its arguments before it looks for the answer file, so failed calls
            // are recorded too. It ignores the arguments when answering: a set and a read of the
            // same tool print the same text.
            common::write_file(tool, "#!/bin/sh\necho \"" + std::string(name) + " $*\" >> " + d +
                                         "/calls.log\n[ -f " + d + "/" + name + ".out ] || exit 1\ncat " + d +
                                         "/" + name + ".out\n");
            fs::permissions(tool, fs::perms::owner_all);
        }
    }
    // nullopt: the tool fails.
    void answer(const std::string& name, const std::optional<std::string>& out) {
        // The scripts read the answer file on each run, so a new answer holds from the next call
        // on, even with the console already running.
        const auto file = dir.path() / (name + ".out");
        if (out) {
            common::write_file(file, *out);
        } else {
            fs::remove(file);
        }
    }
    // Before the first tool call there is no log file, and the result is an empty string in which
    // a search finds nothing.
    std::string calls() const { return common::read_file(dir.path() / "calls.log").value_or(""); }

    // Has to stay the first member: the two variables below are built from its path, and members
    // are initialised in the order they are declared. Destruction goes the other way, so the
    // environment is restored before the folder object goes.
    test::TempDir dir{"qiv-mixer"};
    test::ScopedEnv fixed{"QIV_AMIXER_PATH", (dir.path() / "fixed-amixer").string()};
    // The fake bin folder comes first and hides real tools of the same name. The old PATH is kept
    // behind it because the scripts still need cat.
    test::ScopedEnv path{"PATH", (dir.path() / "bin").string() + ":" + std::getenv("PATH")};
};

// Each test gets its own base folder, network namespace and environment. A test first writes the
// files it needs under support() and then calls start(), so the console comes up on prepared
// records; a test that calls the volume functions directly can leave start() out.
class SettingsRoutesTest : public ::testing::Test {
protected:
    SettingsRoutesTest() { set_web_base_path(dir.path() / "root"); }
    // Saves publish to the broker on 1883: only the test's own, if any.
    void SetUp() override { enter_private_network(); }

    // The order matters: the port is in the environment and the users are in the support folder
    // before the WebApp is created and started. It is not part of SetUp because tests have to
    // write their own files first.
    void start() {
        http = test::free_loopback_port();
        env.push_back(std::make_unique<test::ScopedEnv>("QIV_HTTP_PORT", std::to_string(http)));
        seed_users(support());
        app = std::make_unique<WebApp>(WebPaths{"", "alarm", "music", "azan", "icon"});
        app->start();
    }

    fs::path support() const { return dir.path() / "root" / "Support"; }
    // A missing file reads as JSON null, while malformed text makes json::parse throw. A test that
    // reads during a save therefore also notices a file that is only half there.
    json file_json(const std::string& name) const {
        return json::parse(common::read_file(support() / name).value_or("null"));
    }
    void write_support(const std::string& name, const json& value) {
        ASSERT_TRUE(common::write_file(support() / name, value.dump(4)));
    }

    // An empty cookie means a request without a session. The helper changes no member of the
    // fixture, which lets two threads call it at the same time.
    test::HttpReply request(const std::string& method, const std::string& target,
                            const std::string& body = "", const std::string& cookie = "") {
        std::vector<std::pair<std::string, std::string>> headers = {{"Host", "127.0.0.1"},
                                                                    {"Connection", "close"}};
        if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
        if (!cookie.empty()) headers.emplace_back("Cookie", cookie);
        return test::http_request(static_cast<std::uint16_t>(http), method, target, headers, body, false,
                                  30s);
    }
    // A session from the local auto-login of GET /api/config.
    std::string local_session() {
        const auto r = request("GET", "/api/config");
        const std::string set = r.header("set-cookie");
        // Keeps only the name=value part: "a=b; Path=/" becomes "a=b", the form a Cookie header
        // takes. Without a semicolon, find gives npos and the whole string is kept.
        return set.substr(0, set.find(';'));
    }

    test::TempDir dir{"qiv-settings"};
    test::ScopedEnv base{"QIV_BASE_PATH", (dir.path() / "root").string()};
    test::ScopedEnv userdata{"QIV_USERDATA_ROOT", (dir.path() / "userdata").string()};
    test::ScopedEnv mic{"QIV_ENABLE_MIC_WS", "0"};
    test::ScopedEnv https{"QIV_ENABLE_HTTPS", "0"};
    test::ScopedEnv legacy{"QIV_LEGACY_PORTS", "0"};
    test::ScopedEnv web_password{"QIV_DEFAULT_WEB_PASSWORD", "531846"};
    std::vector<std::unique_ptr<test::ScopedEnv>> env;
    int http = 0;
    // Declared last so that it is destroyed first, while the folder and the environment variables
    // it was started with are still in place.
    std::unique_ptr<WebApp> app;
};

}  // namespace

// Follows one save through everything it touches: the stored record, the settings file, the
// published message, the timestamp and the record handed back to pages. It then repeats the read
// with the record missing and with it damaged.
TEST_F(SettingsRoutesTest, ConfigSaveStoresUrlsMovesBrokerFieldsAndPublishes) {
    test::BrokerOptions bo;
    bo.websocket = false;
    bo.tcp_port = 1883;  // where the web console's publisher looks
    test::MosquittoBroker broker(bo);
    ASSERT_TRUE(broker.start()) << broker.error();
    FakeMixer mixer;
    // The mixer reports 40, the same volume that the stored record and the posted page carry, so
    // the two agree throughout this test.
    mixer.answer("fixed-amixer", "  Front Left: Playback 26214 [40%] [on]\n");
    fs::create_directories(support());
    write_support("Set_Console.txt",
                  {{"pass", "kept"}, {"console_account", {{"Sp_Name", "Hall"}, {"MQTT IP", "127.0.0.1"}}}});
    write_support("type.txt", {{"model", "M1"},
                               {"speakers", json::array()},
                               {"relays", json::array()},
                               {"console_config", {{"volume", 40}}}});
    start();

    test::MessageLog log;
    common::MqttClient sub(broker.client_options());
    // The callback is set before connecting, and the subscription is waited for before anything is
    // saved. Otherwise the message could be published while nobody listens for it.
    sub.set_message_callback(log.recorder());
    ASSERT_TRUE(sub.connect(5s).ok());
    ASSERT_TRUE(sub.subscribe("console_type", 1).wait(5s));

    const auto before = request("GET", "/api/music/mqtt_config_timestamp");
    ASSERT_EQ(before.status, 200);
    const json page = {
        {"model", "M2"},
        {"speakers", {{{"ip", "10.0.0.5"}, {"file", "a.mp3"}, {"duration", 3}, {"volume", 80}}}},
        {"relays", {{"10.0.0.9", "2"}}},
        {"console_config", {{"volume", 40}}},
        {"message", "not stored"},
        {"sp_name", "Lobby"},
        {"mqtt_ip", "127.0.0.1"},
        {"cloud_mqtt_password", "token"}};
    // Sent without a cookie: on this route a local request is enough, unlike /api/volume and
    // /api/mqtt, which refuse it without a session.
    const auto saved = request("POST", "/api/config", page.dump());
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(json::parse(saved.body), json({{"success", "تغییرات با موفقیت ذخیره شد"}}));

    // The posted speaker object is stored as this one URL. Its duration of 3 becomes count=3
    // beside mode=duration, and numbers are accepted as well as strings.
    const std::string url =
        "http://10.0.0.5/viqcgi/play?action=start&file=a.mp3&mode=duration&count=3&volume=80";
    // Read as text first, because the indentation is lost once the record has been parsed.
    const auto stored_text = common::read_file(support() / "type.txt").value_or("");
    EXPECT_NE(stored_text.find("\n    \"model\": \"M2\""), std::string::npos) << stored_text;  // indent 4
    const json stored = json::parse(stored_text);
    EXPECT_EQ(stored["speakers"], json::array({url}));
    // The console's name and the broker fields belong to the settings file and the message is not
    // kept, so none of them may be left in the record.
    for (const char* gone : {"sp_name", "message", "mqtt_ip", "cloud_mqtt_password"})
        EXPECT_FALSE(stored.contains(gone)) << gone;
    // The page sent neither alarm_config nor red_status_config, and the seeded record had none, so
    // the values checked here are defaults that the save filled in.
    EXPECT_EQ(stored["alarm_config"],
              json({{"alarm_file", "Hoshdar.mp3"}, {"alarm_sp_no", 0}, {"alarm_volume", 50}}));
    EXPECT_EQ(stored["red_status_config"]["title"], "سیستم اعلام هشدار");
    EXPECT_EQ(stored["red_status_config"]["image_orange_inactive"], "red_status_orange_inactive.jpg");

    const json settings = file_json("Set_Console.txt");
    EXPECT_EQ(settings["pass"], "kept");
    EXPECT_EQ(settings["console_account"]["Sp_Name"], "Lobby");
    // Neither the page nor the seeded settings file has this field; the save adds it.
    EXPECT_EQ(settings["console_account"]["Console IP"], "127.0.0.1");

    // Delivery through the broker is independent of the HTTP reply, so the message may arrive
    // after the save has been answered.
    ASSERT_TRUE(log.wait_count("console_type", 1));
    const json published = json::parse(log.all().front().payload);
    ASSERT_TRUE(published.is_array());
    EXPECT_EQ(published[0], "Hall");  // the name the console had when the save began
    EXPECT_EQ(published[1], stored);

    const auto after = request("GET", "/api/music/mqtt_config_timestamp");
    EXPECT_GT(json::parse(after.body)["timestamp"].get<double>(),
              json::parse(before.body)["timestamp"].get<double>());

    // Pages get the speakers back as objects.
    const auto shown = request("GET", "/api/config");
    ASSERT_EQ(shown.status, 200) << shown.body;
    // Duration and volume were posted as the numbers 3 and 80 but come back as strings, since they
    // are now read out of the stored URL's query.
    EXPECT_EQ(json::parse(shown.body)["speakers"],
              json::array({{{"ip", "10.0.0.5"}, {"file", "a.mp3"}, {"duration", "3"}, {"volume", "80"}}}));
    EXPECT_EQ(json::parse(shown.body)["sp_name"], "Lobby");

    // A new console has no record: the defaults with the settings, and a save makes the file.
    fs::remove(support() / "type.txt");
    const auto missing = request("GET", "/api/config");
    ASSERT_EQ(missing.status, 200) << missing.body;
    const json defaults = json::parse(missing.body);
    EXPECT_FALSE(defaults.contains("error")) << missing.body;
    EXPECT_EQ(defaults["model"], "Console");
    EXPECT_EQ(defaults["speakers"], json::array());
    EXPECT_EQ(defaults["relays"], json::array());
    EXPECT_EQ(defaults["sp_name"], "Lobby");
    EXPECT_TRUE(defaults["console_config"]["volume"].is_number()) << missing.body;
    // Posts the defaults back just as a page would, with only the name changed. This shows that
    // what the GET hands out for a missing record is itself accepted by a save.
    json again = defaults;
    again["sp_name"] = "Hall B";
    ASSERT_EQ(request("POST", "/api/config", again.dump()).status, 200);
    EXPECT_EQ(file_json("type.txt")["model"], "Console");
    EXPECT_EQ(file_json("Set_Console.txt")["console_account"]["Sp_Name"], "Hall B");

    // A damaged record is not taken for a missing one: it is never overwritten with defaults.
    ASSERT_TRUE(common::write_file(support() / "type.txt", "{\"model\": "));
    const auto damaged = request("GET", "/api/config");
    EXPECT_EQ(damaged.status, 500);
    EXPECT_EQ(json::parse(damaged.body), json({{"error", "خطا در خواندن فایل JSON"}}));
}

// A set counts as done only if the volume read back afterwards is close to the one asked for. The
// tool's answer is chosen per case, so the test decides what the mixer claims.
TEST_F(SettingsRoutesTest, VolumeRouteTrustsOnlyTheMixersReadBack) {
    FakeMixer mixer;
    fs::create_directories(support());
    write_support("Set_Console.txt", {{"console_account", {{"MQTT IP", "127.0.0.1"}}}});
    write_support("type.txt", {{"model", "M"}, {"console_config", {{"volume", 55}}}});
    start();
    EXPECT_EQ(request("POST", "/api/volume", R"({"volume": 55})").body,
              kLoginRequired);  // no local auto-login
    const std::string cookie = local_session();
    ASSERT_FALSE(cookie.empty());

    struct Case {
        std::string body;
        std::optional<std::string> reads;  // what the mixer reads back
        int status;
        json answer;
    };
    // Asked for 55, a reading of 54 passes and the reply still says 55, while 50 is refused; the
    // limit between the two is not fixed here. No reading at all is an error too. The last three
    // rows are turned down with 400 for their body, although the mixer would answer.
    const Case cases[] = {
        {R"({"volume": 55})", "[54%]", 200, {{"success", "ولوم با موفقیت تنظیم شد"}, {"volume", 55}}},
        {R"({"volume": 55})", "[50%]", 500, {{"error", "خطا در تنظیم ولوم سیستم"}}},
        {R"({"volume": 55})", std::nullopt, 500, {{"error", "خطا در تنظیم ولوم سیستم"}}},
        {R"({"volume": "abc"})", "[54%]", 400, {{"error", "مقدار ولوم باید بین 0 تا 100 باشد"}}},
        {R"({"volume": 101})", "[54%]", 400, {{"error", "مقدار ولوم باید بین 0 تا 100 باشد"}}},
        {R"({})", "[54%]", 400, {{"error", "مقدار ولوم ارسال نشده است"}}},
    };
    for (const auto& c : cases) {
        // The first line holds a bracketed [on] without a percentage, so the reader has to go on
        // to the bracket that holds one. An empty optional makes the tool fail.
        mixer.answer("fixed-amixer",
                     c.reads ? "  Mono: Playback [on]\n  Front Left: Playback 1 " + *c.reads + " [on]\n"
                             : std::optional<std::string>());
        const auto r = request("POST", "/api/volume", c.body, cookie);
        EXPECT_EQ(r.status, c.status) << c.body << " " << c.reads.value_or("-") << r.body;
        EXPECT_EQ(json::parse(r.body), c.answer) << c.body << " " << c.reads.value_or("-");
    }
    // Pins the exact command line: the pulse device, the Master control and the requested 55 as a
    // percentage.
    EXPECT_NE(mixer.calls().find("fixed-amixer -D pulse sset Master 55%"), std::string::npos)
        << mixer.calls();

    // Every read-back is stored, a failed set's too: the 50 of the second case.
    mixer.answer("fixed-amixer", "[54%]");
    // The two numbers come from different places: 54 is the mixer's present reading, 50 the stored
    // value. That it is still 50 shows that the four cases after the second one stored nothing.
    const auto r = request("GET", "/api/volume", "", cookie);
    EXPECT_EQ(json::parse(r.body), json({{"volume", 54}, {"saved_volume", 50}}));
}

// Calls get_volume() directly, without a running console. The base folder set by the fixture and
// the fake tools are all it needs.
TEST_F(SettingsRoutesTest, GetVolumeFallsBackThroughTheMixersToTheStoredVolume) {
    FakeMixer mixer;
    fs::create_directories(support());
    struct Case {
        std::optional<std::string> fixed, pactl, amixer;
        std::optional<json> type;
        int volume;
    };
    // There are two percentages in this text, and the first is the one wanted: 36045 of 65536 is
    // 55%. The base volume's 100% must not be taken.
    const std::string pactl =
        "Sink #0\n\tVolume: front-left: 36045 /  55% / -15.58 dB\n\tBase Volume: 65536 / 100%\n";
    // Each of the first rows takes one more source away: fixed amixer, pactl, amixer from PATH,
    // then console_config's volume (64 wins over 9), then console_volume, where the string "12"
    // counts as 12, and at last 50. In the last row the fixed tool succeeds without a percentage,
    // which ends the search: the result is 50, not pactl's 55.
    const Case cases[] = {
        {"Front Left: Playback 21627 [33%] [on]", pactl, "[71%]", std::nullopt, 33},
        {std::nullopt, pactl, "[71%]", std::nullopt, 55},
        {std::nullopt, std::nullopt, "Mono: Playback 46 [71%] [-11.00dB] [on]", std::nullopt, 71},
        {std::nullopt, std::nullopt, std::nullopt,
         json{{"console_config", {{"volume", 64}}}, {"console_volume", 9}}, 64},
        {std::nullopt, std::nullopt, std::nullopt, json{{"console_volume", "12"}}, 12},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, 50},
        {"no percentage here", pactl, "[71%]", std::nullopt, 50},  // a reading without a value
    };
    for (const auto& c : cases) {
        mixer.answer("fixed-amixer", c.fixed);
        mixer.answer("pactl", c.pactl);
        mixer.answer("amixer", c.amixer);
        // Clears the record of the case before, which could otherwise supply the volume in a row
        // that expects none to be stored.
        fs::remove(support() / "type.txt");
        if (c.type) write_support("type.txt", *c.type);
        EXPECT_EQ(get_volume(), c.volume)
            << c.fixed.value_or("-") << c.pactl.value_or("-") << c.amixer.value_or("-");
    }
}

// Covers which fields a broker save needs, which stored values survive it, and what happens when
// the settings file is damaged or missing.
TEST_F(SettingsRoutesTest, MqttSettingsKeepWhatThePageDidNotChange) {
    FakeMixer mixer;
    fs::create_directories(support());
    const json original = {
        {"pass", "kept"},
        {"console_account", {{"Sp_Name", "A"}, {"MQTT Username", "user1"}, {"MQTT Password", "secret1"}}}};
    write_support("Set_Console.txt", original);
    write_support("type.txt", {{"model", "M"}});
    start();
    EXPECT_EQ(request("GET", "/api/mqtt").body, kLoginRequired);
    const std::string cookie = local_session();

    struct Case {
        json body;
        int status;
        std::string user, password;
    };
    // The rows run in order on the same file. The address and the name are both required, so the
    // first two change nothing. A password of "***" or an empty one keeps the stored one, and so
    // does leaving the username out; only the last row replaces both.
    const Case cases[] = {
        {{{"mqtt_ip", "10.1.1.1"}}, 400, "user1", "secret1"},
        {{{"sp_name", "B"}}, 400, "user1", "secret1"},
        {{{"mqtt_ip", "10.1.1.1"}, {"sp_name", "B"}, {"mqtt_password", "***"}}, 200, "user1", "secret1"},
        {{{"mqtt_ip", "10.1.1.1"}, {"sp_name", "B"}, {"mqtt_password", ""}}, 200, "user1", "secret1"},
        {{{"mqtt_ip", "10.1.1.2"}, {"sp_name", "C"}, {"mqtt_username", "u2"}, {"mqtt_password", "p2"}},
         200,
         "u2",
         "p2"},
    };
    for (const auto& c : cases) {
        const auto r = request("POST", "/api/mqtt", c.body.dump(), cookie);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(json::parse(r.body), c.status == 400
                                           ? json({{"error", "اطلاعات MQTT ناقص است"}})
                                           : json({{"success", "تنظیمات MQTT با موفقیت ذخیره شد"}}));
        // Read from disk after the refused saves as well, so a 400 that had already changed the
        // file would show.
        const json account = file_json("Set_Console.txt")["console_account"];
        EXPECT_EQ(account["MQTT Username"], c.user) << c.body;
        EXPECT_EQ(account["MQTT Password"], c.password) << c.body;
    }
    const json settings = file_json("Set_Console.txt");
    EXPECT_EQ(settings["pass"], "kept");
    EXPECT_EQ(settings["console_account"]["Sp_Name"], "C");
    EXPECT_EQ(settings["console_account"]["MQTT IP"], "10.1.1.2");
    const json shown = json::parse(request("GET", "/api/mqtt", "", cookie).body);
    EXPECT_EQ(shown["mqtt_username"], "u2");
    // The stored password is not sent to the page. An empty one posted back keeps it, as the cases
    // above show, so a page can save the form unchanged without losing it.
    EXPECT_EQ(shown["mqtt_password"], "");

    // A settings file cut off mid-write is never replaced by the default record.
    const std::string full = common::read_file(support() / "Set_Console.txt").value_or("");
    // Half of the text lacks the closing brace of the outer object, so it cannot be parsed.
    const std::string cut = full.substr(0, full.size() / 2);
    ASSERT_TRUE(common::write_file(support() / "Set_Console.txt", cut));
    const std::string type_before = common::read_file(support() / "type.txt").value_or("");
    for (const auto& [path, body] :
         {std::pair{"/api/mqtt", json{{"mqtt_ip", "10.1.1.3"}, {"sp_name", "D"}}},
          std::pair{"/api/config",
                    json{{"model", "M3"}, {"sp_name", "D"}, {"console_config", {{"volume", 30}}}}}}) {
        const auto r = request("POST", path, body.dump(), cookie);
        EXPECT_EQ(r.status, 500) << path;
        // rfind with position 0 matches only at the start of the string. The text after this
        // prefix is the error's detail and is left open.
        EXPECT_EQ(json::parse(r.body)["error"].get<std::string>().rfind("خطا در ذخیره: ", 0), 0u) << r.body;
    }
    EXPECT_EQ(common::read_file(support() / "Set_Console.txt"), cut);
    // The refused /api/config save must leave the record alone too, not only the settings file:
    // model M3 may not appear next to settings that were not saved.
    EXPECT_EQ(common::read_file(support() / "type.txt"), type_before);
    // The refused page carried a volume of 30. No set command in the log means that it did not get
    // as far as the mixer.
    EXPECT_EQ(mixer.calls().find("sset"), std::string::npos);

    // Only a missing file starts from the default record.
    fs::remove(support() / "Set_Console.txt");
    ASSERT_EQ(
        request("POST", "/api/mqtt", json{{"mqtt_ip", "10.1.1.4"}, {"sp_name", "E"}}.dump(), cookie).status,
        200);
    const json fresh = file_json("Set_Console.txt");
    EXPECT_EQ(fresh["user"], "admin");
    // Equals the value the fixture puts into QIV_DEFAULT_WEB_PASSWORD.
    EXPECT_EQ(fresh["pass"], "531846");
    EXPECT_EQ(fresh["sip_account"], json({"192.168.1.80", "115", "531846"}));
    EXPECT_EQ(fresh["console_account"]["Sp_Name"], "E");
}

// Two pages saving different settings at once: neither save undoes the other's, each page finding
// its own value in the file as soon as its answer came.
TEST_F(SettingsRoutesTest, SavesAtOnceKeepEachOthersSettings) {
    fs::create_directories(support());
    write_support("Set_Console.txt", {{"language", 0}, {"console_account", {{"Sp_Name", "N0"}}}});
    start();
    const std::string cookie = local_session();
    // Has to stay even: the last round then sets "ar", which the final check expects as language
    // 2.
    constexpr int kRounds = 60;
    // Counted in the second thread and checked in the main one after the join, so the assertions
    // themselves all run in the test's own thread.
    std::atomic<int> failed_names{0}, reverted_names{0};
    std::thread names([&] {
        for (int i = 1; i <= kRounds; ++i) {
            const std::string name = "N" + std::to_string(i);
            const json body = {{"mqtt_ip", "10.1.1.1"}, {"sp_name", name}};
            if (request("POST", "/api/mqtt", body.dump(), cookie).status != 200) ++failed_names;
            // Only this thread changes the name, so a different one here means that the language
            // save wrote back an older copy of the file.
            if (file_json("Set_Console.txt")["console_account"]["Sp_Name"] != name) ++reverted_names;
        }
    });
    int reverted_languages = 0;
    for (int i = 1; i <= kRounds; ++i) {
        // Odd rounds set "en", stored as 1, and even rounds "ar", stored as 2. The language
        // therefore changes in every round, and a lost save cannot pass unseen.
        const bool en = i % 2 == 1;
        const auto r = request("POST", "/api/i18n/set-language", json{{"language", en ? "en" : "ar"}}.dump());
        // Nothing between the thread's start and its join may use ASSERT: leaving the function
        // early would destroy a thread that is still joinable, which ends the whole process.
        EXPECT_EQ(r.status, 200) << r.body;
        if (file_json("Set_Console.txt")["language"] != (en ? 1 : 2)) ++reverted_languages;
    }
    // The join comes before the counters are read, and also before the locals that the thread
    // holds by reference go out of scope.
    names.join();
    EXPECT_EQ(failed_names, 0);
    EXPECT_EQ(reverted_names, 0);
    EXPECT_EQ(reverted_languages, 0);
    const json last = file_json("Set_Console.txt");
    EXPECT_EQ(last["console_account"]["Sp_Name"], "N" + std::to_string(kRounds));
    EXPECT_EQ(last["language"], 2);
}

TEST(SpeakerUrl, BothFormsReadTheSame) {
    // The name holds a space and an ampersand on purpose. They become + and %26; a bare & would
    // end the file parameter early.
    const std::string url = create_speaker_url("10.0.0.5", "my song&1.mp3", "3", "80").value_or("");
    EXPECT_EQ(
        url, "http://10.0.0.5/viqcgi/play?action=start&file=my+song%261.mp3&mode=duration&count=3&volume=80");
    const json want = {{"ip", "10.0.0.5"}, {"file", "my song&1.mp3"}, {"duration", "3"}, {"volume", "80"}};
    EXPECT_EQ(json(parse_speaker_url(url)), want);
    // An object that already has the fields reads the same as the URL built from them, so callers
    // need not know which form a record holds.
    EXPECT_EQ(json(parse_speaker_url(nlohmann::ordered_json::parse(want.dump()))), want);
    const json empty = {{"ip", ""}, {"file", ""}, {"duration", ""}, {"volume", ""}};
    // A value that is neither text nor an object still gives all four keys, each empty.
    EXPECT_EQ(json(parse_speaker_url(42)), empty);
    EXPECT_EQ(json(parse_speaker_url("http://[::1/x?file=a")), empty);  // logged, not thrown
    // The user part and the port are dropped, the host comes back in lower case, the first of two
    // volume values wins, and parameters that are absent read as empty.
    EXPECT_EQ(json(parse_speaker_url("http://u@Speaker.local:8080/p?volume=7&volume=9")),
              json({{"ip", "speaker.local"}, {"file", ""}, {"duration", ""}, {"volume", "7"}}));
}

// A PulseAudio of the test's own (user mode, own runtime folder, a null sink) behind the real
// amixer and pactl.
TEST(MasterVolume, SetsAndReadsBackThroughARealPulseAudio) {
    test::TempDir dir("qiv-pulse");
    const auto run_dir = dir.path() / "run";
    fs::create_directories(run_dir);
    fs::create_directories(dir.path() / "home");
    const std::string socket = (run_dir / "native").string();
    // The sink is loaded before it is made the default, because the lines run in order. A null
    // sink needs no sound hardware but has a volume that can be set and read.
    common::write_file(dir.path() / "default.pa",
                       "load-module module-native-protocol-unix auth-anonymous=1 socket=" + socket +
                           "\nload-module module-null-sink sink_name=qiv_null\n" +
                           "set-default-sink qiv_null\n");
    test::ScopedEnv home("HOME", (dir.path() / "home").string());
    test::ScopedEnv xdg("XDG_RUNTIME_DIR", run_dir.string());
    test::ScopedEnv runtime_path("PULSE_RUNTIME_PATH", run_dir.string());
    test::ScopedEnv state("PULSE_STATE_PATH", (dir.path() / "home").string());
    // Points the clients at the test's own socket, so amixer and pactl do not reach a PulseAudio
    // already running for the user. It is set before the daemon and the tools start, since they
    // inherit the environment.
    test::ScopedEnv server("PULSE_SERVER", "unix:" + socket);
    test::ScopedEnv amixer("QIV_AMIXER_PATH", std::nullopt);
    test::ScopedEnv base("QIV_BASE_PATH", (dir.path() / "root").string());
    set_web_base_path(dir.path() / "root");
    fs::create_directories(dir.path() / "root" / "Support");
    // Starts at 20 so that the 55 found in the file later can only come from the set.
    common::write_file(dir.path() / "root" / "Support" / "type.txt", R"({"console_config": {"volume": 20}})");

    // The -n option leaves out the system's startup script, so only default.pa is loaded. Staying
    // in the foreground keeps the daemon the direct child that terminate() reaches, and an idle
    // time of -1 stops it from leaving between two clients.
    auto pulse =
        common::Child::spawn({"pulseaudio", "-n", "-F", (dir.path() / "default.pa").string(),
                              "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--system=no"});
    ASSERT_TRUE(pulse);
    // The socket appears once the protocol module is loaded; a tool called earlier would find no
    // server.
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(socket); }, 20s));

    std::string error;
    EXPECT_TRUE(set_volume(55, &error)) << error;
    EXPECT_EQ(get_volume(), 55);
    const auto pactl = common::run({"pactl", "get-sink-volume", "qiv_null"});
    // Asks the server itself, independently of get_volume(). The space before 55 keeps a value
    // such as 155% from matching.
    EXPECT_NE(pactl.out.find(" 55% "), std::string::npos) << pactl.out << pactl.err;
    EXPECT_EQ(json::parse(common::read_file(dir.path() / "root" / "Support" / "type.txt").value_or("{}")),
              json({{"console_config", {{"volume", 55}}}}));
    {
        // With the fixed amixer gone, pactl's reading is the one.
        test::ScopedEnv gone("QIV_AMIXER_PATH", "/nonexistent/amixer");
        // Sets 37 behind the console's back. It differs from the stored 55, so get_volume() can
        // return it only by asking pactl.
        EXPECT_TRUE(common::run({"pactl", "set-sink-volume", "qiv_null", "37%"}).ok());
        EXPECT_EQ(get_volume(), 37);
    }
    pulse->terminate();
    EXPECT_TRUE(pulse->wait(10s).has_value());
}

// The console inside the real backend: local requests are logged in automatically on the record's
// route, a peer on another address gets the legacy refusal.
TEST(SettingsRoutesProcess, BackendAnswersLocalRequestsAndRefusesRemotePeers) {
    enter_private_network({"10.77.1.2/24"});
    test::TempDir dir("qiv-settings-process");
    const auto root = dir.path() / "root";
    fs::create_directories(root / "Support");
    fs::create_directories(dir.path() / "userdata");
    common::write_file(root / "Support" / "type.txt",
                       R"({"model": "Kiosk", "console_config": {"volume": 30}})");
    const int port = test::free_loopback_port();
    common::Child::Options opts;
    // Without the pipe OutputWatch could not read the line that tells when the console is serving.
    opts.pipe_stdout = true;
    opts.extra_env = {
        {"QIV_BASE_PATH", root.string()}, {"QIV_USERDATA_ROOT", (dir.path() / "userdata").string()},
        {"QIV_WEB_IN_THREAD", "1"},       {"QIV_HTTP_PORT", std::to_string(port)},
        {"QIV_ENABLE_HTTPS", "0"},        {"QIV_LEGACY_PORTS", "0"}};
    auto backend = common::Child::spawn({std::string(QIV_BINARY_DIR) + "/app/QIV_UI"}, opts);
    // Set up before the first ASSERT that follows the spawn, so the guard is in place on each
    // early return.
    test::BackendGuard backend_guard(backend);
    ASSERT_TRUE(backend);
    test::OutputWatch out(*backend);
    ASSERT_TRUE(out.wait_for("✅ Web console serving", 60s)) << out.text();

    // The first request meets a backend still starting its other parts on a busy machine.
    const auto local = test::http_request(static_cast<std::uint16_t>(port), "GET", "/api/config",
                                          {{"Host", "127.0.0.1"}, {"Connection", "close"}}, "", false, 90s);
    ASSERT_EQ(local.status, 200) << local.body;
    EXPECT_EQ(json::parse(local.body)["model"], "Kiosk");

    // The local GET of /api/config above needed no login, so its 401 here depends on the peer's
    // address alone. /api/volume refuses any request without a session, local ones included.
    for (const char* target : {"/api/volume", "/api/config"}) {
        auto remote = test::TestSocket::connect(static_cast<std::uint16_t>(port), false, "10.77.1.2");
        ASSERT_TRUE(remote);
        ASSERT_TRUE(remote->write(std::string("GET ") + target +
                                  " HTTP/1.1\r\nHost: 10.77.1.2\r\nConnection: close\r\n\r\n"));
        const auto r = test::read_reply(*remote, 30s);
        EXPECT_EQ(r.status, 401) << target;
        EXPECT_EQ(r.body, kLoginRequired) << target;
    }
    backend->terminate();
    // Waiting for the exit also checks that the whole backend shuts down within 20 seconds of
    // being told to stop.
    EXPECT_TRUE(backend->wait(20s).has_value());
}
