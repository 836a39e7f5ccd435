// The Bluetooth routes with the real bluetoothctl, dbus-send and busctl against a mock BlueZ on
// a private system bus: the adapter's state and switches, the phone's player and its remote
// control, the tools' texts read as UTF-8 under a C locale, and the outputs' parsing; and a
// bluetoothctl that hangs holds no request worker of the server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/mock_bluez.hpp"
#include "tests/support/raw_http_client.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/route_call.hpp"
#include "web/core/http_server.hpp"
#include "web/core/router.hpp"
#include "web/media/bluetooth_routes.hpp"

using namespace qiv;
using namespace std::chrono_literals;
using nlohmann::ordered_json;

namespace {

constexpr const char* kPhone = "AA:BB:CC:DD:EE:01";

// Each test gets a fresh fixture, so adapter, settings and published messages never leak between
// tests. Members are destroyed in reverse order: the router, whose hooks capture this, goes before
// the data those hooks use, and bus_ goes before the mock bus it points at.
class BluetoothRoutes : public ::testing::Test {
protected:
    // The mock has to be running before its bus address can be read. A failed assertion here
    // leaves SetUp early, and gtest then skips the test body.
    void SetUp() override {
        ASSERT_TRUE(bluez_.start()) << bluez_.error();
        // Held by pointer because the address is known only after start(), whereas locale_ can be
        // built with the fixture. The command-line tools inherit the variable as child processes
        // and so reach the private bus.
        bus_ = std::make_unique<test::ScopedEnv>("DBUS_SYSTEM_BUS_ADDRESS",
                                                 bluez_.env().at("DBUS_SYSTEM_BUS_ADDRESS"));
        web::media::BluetoothHooks h;
        // Both access hooks let every request through, so these tests cover the routes' behaviour
        // and not who may call them.
        h.console_or_login = [](web::core::Request&) { return true; };
        h.console_or_session = [](web::core::Request&) { return true; };
        h.console_settings = [this] { return settings_; };
        // The change runs on a copy that replaces settings_ only when the callback returns true; a
        // declined change leaves the record as it was, and the hook still reports success.
        h.update_console_settings = [this](const std::function<bool(ordered_json&)>& change, std::string*) {
            ordered_json record = settings_;
            if (change(record)) settings_ = record;
            return true;
        };
        h.publish = [this](const std::string& topic, const std::string& payload, bool) {
            published_.emplace_back(topic, payload);
        };
        h.console_name = [] { return std::string("Hall_Console"); };
        web::media::register_bluetooth_routes(router_, std::move(h));
    }

    // Goes straight to the router without a server and gives back the HTTP status with the JSON
    // body. The default nullptr becomes a JSON null, which the GET calls use.
    std::pair<int, ordered_json> call(const std::string& method, const std::string& path,
                                      const ordered_json& body = nullptr) {
        return test::call_route(router_, method, path, body);
    }

    test::MockBluez bluez_;
    std::unique_ptr<test::ScopedEnv> bus_;
    // Titles in Persian survive a console whose locale is C.
    test::ScopedEnv locale_{"LC_ALL", "C"};
    // The console_account entry is there to show that storing a Bluetooth choice leaves unrelated
    // settings alone.
    ordered_json settings_ = {{"console_account", {{"Sp_Name", "Hall_Console"}}}};
    std::vector<std::pair<std::string, std::string>> published_;
    web::core::Router router_;
};

TEST_F(BluetoothRoutes, AdapterStateAndSwitches) {
    // ordered_json keeps its keys in insertion order and compares them in that order, so these
    // expectations fix the order of the fields as well as their values.
    EXPECT_EQ(call("GET", "/api/bluetooth/status"),
              std::make_pair(200, ordered_json{{"success", true},
                                               {"supported", true},
                                               {"name", "console"},
                                               {"enabled", true},
                                               {"powered", true},
                                               {"discoverable", false}}));
    EXPECT_EQ(call("POST", "/api/bluetooth/power", ordered_json::object()),
              std::make_pair(400, ordered_json{{"success", false}, {"error", "missing 'enabled'"}}));
    EXPECT_EQ(call("POST", "/api/bluetooth/discoverable", {{"x", 1}}),
              std::make_pair(400, ordered_json{{"success", false}, {"error", "missing 'discoverable'"}}));

    // Visible, and the choice is kept for the next power-on.
    EXPECT_EQ(call("POST", "/api/bluetooth/discoverable", {{"discoverable", " On "}}),
              std::make_pair(200, ordered_json{{"success", true}, {"discoverable", true}}));
    // The flag is read from the mock adapter, so a route that merely echoed the request would fail
    // here. The text " On " counts as true despite its spaces and capital.
    EXPECT_EQ(bluez_.adapter_flag("Discoverable"), true);
    // The stored value is the boolean true, not the text that was sent.
    EXPECT_EQ(settings_["BT_Discoverable"], true);
    EXPECT_EQ(settings_["console_account"]["Sp_Name"], "Hall_Console");

    EXPECT_EQ(call("POST", "/api/bluetooth/power", {{"enabled", "no"}}),
              std::make_pair(200, ordered_json{{"success", true}, {"enabled", false}}));
    EXPECT_EQ(bluez_.adapter_flag("Powered"), false);
    EXPECT_EQ(call("GET", "/api/bluetooth/status").second["powered"], false);
    // A console set to stay hidden comes back hidden.
    settings_["BT_Discoverable"] = "false";
    // The setting is now the text "false", where the route itself stored a boolean; power-on must
    // understand both forms.
    EXPECT_EQ(call("POST", "/api/bluetooth/power", {{"enabled", true}}),
              std::make_pair(200, ordered_json{{"success", true}, {"enabled", true}}));
    EXPECT_EQ(bluez_.adapter_flag("Powered"), true);
    EXPECT_EQ(bluez_.adapter_flag("Discoverable"), false);
    // Hidden does not mean closed to pairing: power-on leaves Discoverable off but Pairable on.
    EXPECT_EQ(bluez_.adapter_flag("Pairable"), true);

    // The name: published for the backend, and set at once without quotes or control characters.
    EXPECT_EQ(call("POST", "/api/bluetooth/name", {{"name", " \"\" "}}),
              std::make_pair(200, ordered_json{{"success", false}, {"error", "نام جدید وارد نشده"}}));
    // A name of only quotes and spaces has nothing left after cleaning. It is refused with status
    // 200 and success false, and nothing may be published before that refusal.
    EXPECT_TRUE(published_.empty());
    EXPECT_EQ(call("POST", "/api/bluetooth/name", {{"name", "Hall\t\"A\""}}),
              std::make_pair(200, ordered_json{{"success", true}, {"message", "نام بلوتوث تغییر کرد"}}));
    EXPECT_EQ(bluez_.alias(), "HallA");
    ASSERT_EQ(published_.size(), 1u);
    // The payload is a JSON array of the present name and the new one. The new name travels as
    // typed, with its tab and quotes JSON-escaped, while the adapter's alias gets the cleaned
    // form: Hall, tab, "A" becomes HallA.
    EXPECT_EQ(published_[0], std::make_pair(std::string("qiv/bluetooth/name"),
                                            std::string(R"(["Hall_Console","Hall\t\"A\""])")));
    // The console_name hook still returns Hall_Console, so this name can only come from the
    // adapter.
    EXPECT_EQ(call("GET", "/api/bluetooth/status").second["name"], "HallA");
}

// Walks through the states in order: no phone, a known but unconnected phone, a connected phone
// without a player, then one that plays. Each step builds on the mock state left by the one
// before.
TEST_F(BluetoothRoutes, PhoneAndItsPlayer) {
    // Without a connected phone, track and device are present as null rather than left out. The
    // unconnected phone added next must give the very same answer.
    const ordered_json nobody = {
        {"success", true}, {"connected", false}, {"status", "none"}, {"track", nullptr}, {"device", nullptr}};
    EXPECT_EQ(call("GET", "/api/bluetooth/player"), std::make_pair(200, nobody));
    ASSERT_TRUE(bluez_.add_phone("11:22:33:44:55:66", "Ali", false));
    EXPECT_EQ(call("GET", "/api/bluetooth/player"), std::make_pair(200, nobody));

    // Connected, its music app not played yet: no player.
    ASSERT_TRUE(bluez_.add_phone(kPhone, "گوشی سارا"));
    const ordered_json device = {{"address", kPhone}, {"name", "گوشی سارا"}};
    EXPECT_EQ(call("GET", "/api/bluetooth/player"), std::make_pair(200, ordered_json{{"success", true},
                                                                                     {"connected", true},
                                                                                     {"status", "none"},
                                                                                     {"track", nullptr},
                                                                                     {"device", device}}));
    // The connected phone comes first although it was added second.
    EXPECT_EQ(call("GET", "/api/bluetooth/devices").second["devices"],
              (ordered_json{{{"address", kPhone}, {"name", "گوشی سارا"}, {"connected", true}},
                            {{"address", "11:22:33:44:55:66"}, {"name", "Ali"}, {"connected", false}}}));

    // The phone's app plays: a lookup that found none before is not kept for 10 s once a
    // command finds the player.
    ASSERT_TRUE(bluez_.add_player(kPhone, "playing", "آهنگ باران", "Ali"));
    // The action is trimmed and lower-cased before it is matched, so " NEXT " reaches the player
    // as Next. The earlier GET found no player, which makes this command the one that has to
    // discover it.
    EXPECT_EQ(call("POST", "/api/bluetooth/player/control", {{"action", " NEXT "}}),
              std::make_pair(200, ordered_json{{"success", true}}));
    EXPECT_EQ(bluez_.calls("Next").size(), 1u);
    EXPECT_EQ(
        call("GET", "/api/bluetooth/player"),
        std::make_pair(
            200,
            ordered_json{
                {"success", true},
                {"connected", true},
                {"status", "playing"},
                {"track",
                 {{"title", "آهنگ باران"}, {"artist", "Ali"}, {"album", nullptr}, {"duration_ms", 215000}}},
                {"device", device}}));
    for (const char* action : {"play", "pause", "previous"})
        EXPECT_EQ(call("POST", "/api/bluetooth/player/control", {{"action", action}}).second["success"], true)
            << action;
    EXPECT_EQ(bluez_.calls("Pause").size(), 1u);
    EXPECT_EQ(call("POST", "/api/bluetooth/player/control", {{"action", "jump"}}),
              std::make_pair(400, ordered_json{{"success", false}, {"error", "bad_action"}}));
}

// These parsers take plain text, so the cases need neither a bus nor the tools.
TEST(BluetoothToolOutput, ReadsWhatTheToolsPrint) {
    // bluetoothctl's "show" as this console reads it (prompts and colours already gone).
    const auto a = web::media::parse_adapter_show(
        "show\nController 00:01:02:03:04:05 (public)\n\tName: console\n\tAlias: Lobby BT\n\tPowered: no\n"
        "[CHG] Controller 00:01:02:03:04:05 Discoverable: yes\n");
    // Alias wins over Name when the two differ.
    EXPECT_EQ(a.alias, "Lobby BT");
    EXPECT_EQ(a.powered, false);
    EXPECT_EQ(a.discoverable, std::nullopt);  // a change notice is not the state line

    // Three lines must be passed over: the echoed command, the [NEW] notice even though it holds a
    // full address, and the line whose address 12:34 is too short. The fourth line gives the
    // result.
    EXPECT_EQ(web::media::first_device_address("devices Connected\n[NEW] Device AA:BB:CC:DD:EE:01 x\n"
                                               "Device 12:34 short\nDevice AA:BB:CC:DD:EE:02 Phone two\n"),
              "AA:BB:CC:DD:EE:02");
    // The child's name is joined to the given parent path; the fd0 node is skipped, and a number
    // of two digits is accepted.
    EXPECT_EQ(web::media::player_child(R"(<node name="/x"><node name="fd0"/><node name="player12" /></node>)",
                                       "/org/bluez/hci0/dev_X"),
              "/org/bluez/hci0/dev_X/player12");
    EXPECT_EQ(web::media::player_child(R"(<node name="fd0"/>)", "/d"), std::nullopt);
    // Here the player sits one level deeper, under fd1, and its full path is returned as printed.
    EXPECT_EQ(
        web::media::busctl_player("/\n/org\n/org/bluez/hci0/dev_A\n/org/bluez/hci0/dev_A/fd1/player0\n"),
        "/org/bluez/hci0/dev_A/fd1/player0");

    // A title that looks like a key is a value; a quote inside a title stays.
    const auto p = web::media::parse_player_props(R"(method return time=1 sender=:1.0
   array [
      dict entry(
         string "Status"
         variant             string "paused"
      )
      dict entry(
         string "Track"
         variant             array [
               dict entry(
                  string "Title"
                  variant                      string "Status"
               )
               dict entry(
                  string "Album"
                  variant                      string "Say "hi""
               )
               dict entry(
                  string "Duration"
                  variant                      uint32 1000
               )
            ]
      )
   ])");
    // The second "Status" is the value of Title. Taken as a key, it would disturb the status
    // already read as paused.
    EXPECT_EQ(p.status, "paused");
    EXPECT_EQ(p.title, "Status");
    // The value runs to the last quote on its line; stopping at the first inner one would give
    // only "Say ".
    EXPECT_EQ(p.album, "Say \"hi\"");
    // The reply has no Artist entry, and the field stays empty.
    EXPECT_EQ(p.artist, "");
    EXPECT_EQ(p.duration_ms, 1000u);
}

TEST(BluetoothRoutesServer, AHangingBluetoothctlHoldsNoRequestWorker) {
    // A bluetoothctl that hangs until the test opens the gate, noting each start.
    test::TempDir dir("qiv-bt-hang");
    std::filesystem::create_directories(dir.path() / "bin");
    const auto tool = dir.path() / "bin" / "bluetoothctl";
    // The script finds its files from its own path: bin/bluetoothctl leads to bin/.., where
    // started and gate lie. Each start appends one line, so the line count is the number of
    // starts.
    common::write_file(tool,
                       "#!/bin/bash\nd=${0%/*}/..\necho x >> \"$d/started\"\n"
                       "while [[ ! -e $d/gate ]]; do sleep 0.02; done\n");
    ::chmod(tool.c_str(), 0755);
    const test::ScopedEnv path("PATH", (dir.path() / "bin").string() + ":" + std::getenv("PATH"));
    // Gives 0 as long as no tool has started and the file does not exist.
    const auto started = [&] {
        const auto text = common::read_file(dir.path() / "started");
        return text ? std::count(text->begin(), text->end(), '\n') : 0;
    };

    // One request worker: any of these routes held on it would keep /ping waiting.
    web::core::ServerOptions options;
    options.worker_threads = 1;
    web::core::HttpServer server(options);
    web::media::BluetoothHooks h;
    h.console_or_login = [](web::core::Request&) { return true; };
    h.console_or_session = [](web::core::Request&) { return true; };
    // The hooks for publishing, the console's name and storing settings stay unset here, and the
    // routes are still expected to answer 200.
    h.console_settings = [] { return ordered_json::object(); };
    web::media::register_bluetooth_routes(server.router(), std::move(h));
    server.router().get("/ping", [](web::core::Request&) { return web::core::Response::text("pong"); });
    // Port 0 lets the system pick a free port; the one chosen comes back in l.port.
    const auto l = server.listen({"http", "127.0.0.1", 0, nullptr, false, nullptr});
    ASSERT_TRUE(l.ok) << l.error;
    server.start();

    const std::vector<std::tuple<std::string, std::string, std::string>> calls = {
        {"GET", "/api/bluetooth/status", ""},
        {"GET", "/api/bluetooth/devices", ""},
        {"GET", "/api/bluetooth/player", ""},
        {"POST", "/api/bluetooth/power", R"({"enabled": true})"},
        {"POST", "/api/bluetooth/discoverable", R"({"discoverable": false})"},
        {"POST", "/api/bluetooth/name", R"({"name": "Hall"})"},
        {"POST", "/api/bluetooth/player/control", R"({"action": "play"})"}};
    // Sized before the threads start, so each client writes only its own element and no lock is
    // needed. The values are read after the joins.
    std::vector<int> status(calls.size(), 0);
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < calls.size(); ++i)
        clients.emplace_back([&, i] {
            const auto& [method, target, body] = calls[i];
            // The 30 s given here outlasts the 20 s wait below, so a client does not give up while
            // the test is still counting starts.
            status[i] = test::http_request(l.port, method, target, {{"Content-Type", "application/json"}},
                                           body, false, 30s)
                            .status;
            ++answered;
        });
    // Every route waits on the tool at once, and a quick route still answers meanwhile.
    const bool all_waiting = test::wait_until([&] { return started() == std::ssize(calls); }, 20s);
    const int ping = all_waiting ? test::http_request(l.port, "GET", "/ping").status : 0;
    // Taken before the gate opens; afterwards the clients finish at their own pace and the number
    // would mean nothing.
    const int answered_meanwhile = answered;
    // The gate opens even when the wait failed, and no ASSERT stands between the threads' start
    // and their join: an early return would destroy joinable threads and end the process.
    common::write_file(dir.path() / "gate", "");
    for (auto& c : clients) c.join();

    EXPECT_TRUE(all_waiting) << started() << " of " << calls.size() << " started";
    EXPECT_EQ(ping, 200);
    // Zero proves that the ping was answered while all seven calls were still waiting, not after
    // some had finished.
    EXPECT_EQ(answered_meanwhile, 0);
    for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(status[i], 200) << std::get<1>(calls[i]);
}

}  // namespace
