// Touch keys as relay boards against a real broker: discovery and gang counts, out strings,
// commands to the keys, pin responses, the register file and the stand-alone program.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "automation/gilsa_bridge.hpp"
#include "common/fs.hpp"
#include "common/proc.hpp"
#include "tests/automation/automation_test_util.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/output_watch.hpp"
#include "tests/support/retained_message.hpp"
#include "tests/support/test_paths.hpp"

using namespace qiv;
using namespace std::chrono_literals;
using automation::GilsaBridge;
using nlohmann::json;

namespace {

// Status reports name the key by the id inside the payload, while the rpc/response topics used
// further down carry the packid as their last level.
constexpr const char* kStatus = "v1/devices/me/rpc/responsemain/newmessage";

class GilsaBridgeTest : public ::testing::Test {
protected:
    // Each subscription is waited for, so nothing a test publishes afterwards can slip past the
    // peer unrecorded.
    void SetUp() override {
        ASSERT_TRUE(test::connect_with_peer(broker, client, peer, seen));
        ASSERT_TRUE(peer->subscribe("/QIV/#", 1).wait(5s));
        ASSERT_TRUE(peer->subscribe("v1/devices/me/rpc/request/#", 1).wait(5s));
        ASSERT_TRUE(peer->subscribe("mark", 1).wait(5s));
    }
    // The bridge gets a getter holding its own shared copy of the client. The config path is read
    // at the call, so a test must write the file, or point config elsewhere, before calling this.
    std::unique_ptr<GilsaBridge> make_bridge(std::function<void()> changed = {}) {
        return std::make_unique<GilsaBridge>(
            config, [c = client] { return c; }, std::move(changed));
    }
    // Everything the bridge published so far has arrived (same connection, same QoS: in order).
    std::vector<common::MqttMessage> settle() {
        // The marker counts up, so a second settle() waits for the second marker and is not
        // satisfied by the first one still in the log.
        const auto n = seen.count("mark") + 1;
        client->publish("mark", "", 1, false);
        EXPECT_TRUE(seen.wait_count("mark", n, 5s));
        std::vector<common::MqttMessage> out;
        for (auto& m : seen.all())
            if (m.topic != "mark") out.push_back(m);
        // Returns everything since the test began, not since the last settle(); a caller that
        // wants only the new messages has to remember how many it has seen.
        return out;
    }
    // A missing file reads as JSON null, and broken text gives a discarded value instead of a
    // parse exception.
    json config_json() const {
        return json::parse(common::read_file(config).value_or("null"), nullptr, false);
    }
    void write_config(const json& doc) { common::write_file(config, doc.dump(2)); }

    test::TempDir dir{"qiv-gilsa"};
    // Built from dir, so dir has to stay declared above it.
    std::filesystem::path config = dir.path() / "gilsa_config.json";
    test::MosquittoBroker broker;
    std::shared_ptr<common::MqttClient> client;
    std::unique_ptr<common::MqttClient> peer;
    test::MessageLog seen;
};

// Keeps arrival order and repeats, so comparing with a literal list checks the number of publishes
// as well as their content.
std::vector<std::string> payloads_on(const std::vector<common::MqttMessage>& msgs, const std::string& topic) {
    std::vector<std::string> out;
    for (const auto& m : msgs)
        if (m.topic == topic) out.push_back(m.payload);
    return out;
}

}  // namespace

TEST_F(GilsaBridgeTest, StatusReportsDiscoverKeysAndFollowTheirGangCount) {
    test::LogCapture log(dir.path());
    int changed = 0;
    // Counts calls of the change callback. Only the discovery and the drop to one gang may raise
    // it; the ignored reports and the repeated one must not, which gives the 2 expected below.
    auto bridge = make_bridge([&] { ++changed; });
    EXPECT_EQ(config_json()["devices"], json::array());  // created at once

    // Reports that are not status reports of an integer id with a list are ignored.
    for (const char* bad :
         {"not json", R"({"command":"state","id":7,"status":[1]})",
          R"({"command":"status","id":"7","status":[1]})", R"({"command":"status","id":7.5,"status":[1]})",
          R"({"command":"status","id":7,"status":[]})", R"({"command":"status","id":7,"status":"1"})"})
        EXPECT_TRUE(bridge->handle_message(kStatus, bad)) << bad;
    // handle_message still returned true for each of them: the result says that the topic belongs
    // to the bridge, not that the payload was usable.
    EXPECT_TRUE(bridge->devices().empty());

    // Six values: four gangs, every on-spelling counted.
    bridge->handle_message(kStatus, R"({"command":"status","id":7,"status":[1,"ON",true,0,"on",1]})");
    // Only the first four values count: 1, "ON", true, 0 become the states 1110, and the last two
    // are dropped. With an input part of all ones and the count, the out string is 1110:1111:4.
    auto devs = bridge->devices();
    ASSERT_EQ(devs.size(), 1u);
    EXPECT_EQ(devs[0].gangs, 4);
    EXPECT_EQ(devs[0].relay_serial, "7");
    // The default name spells the gang count in words and puts the packid in brackets, so it has
    // to change when the count does.
    EXPECT_EQ(devs[0].name, "چهار پل (7)");
    // Blanks around a serial are trimmed before the lookup.
    EXPECT_TRUE(bridge->is_gilsa_serial(" 7 "));
    EXPECT_TRUE(log.has("Gilsa discovered packid=7 gangs=4 -> /QIV/relay7/out/string (saved "));

    // Fewer values later: the count and the default name follow, a missing value is off.
    bridge->handle_message(kStatus, R"({"command":"status","id":7,"status":["1"]})");
    // The same report again: no second 1:1:1 goes out and the change callback stays quiet.
    bridge->handle_message(kStatus, R"({"command":"status","id":7,"status":["1"]})");
    EXPECT_EQ(bridge->devices()[0].gangs, 1);
    EXPECT_EQ(bridge->devices()[0].name, "یک پل (7)");
    EXPECT_TRUE(log.has("Gilsa updated packid=7 gangs=1 in "));
    EXPECT_EQ(changed, 2);

    const auto msgs = settle();
    EXPECT_EQ(payloads_on(msgs, "/QIV/relay7/out/string"),
              (std::vector<std::string>{"1110:1111:4", "1:1:1"}));
    // The out string is retained, so a client that connects later still gets the latest state.
    EXPECT_EQ(test::retained_payload(broker.client_options(), "/QIV/relay7/out/string"), "1:1:1");
    const auto saved = config_json();
    // No input_default is written for a key that was never given one. last_out is keyed by
    // relay_serial, which equals the packid unless the register sets another.
    EXPECT_EQ(saved["devices"],
              json::parse(R"j([{"packid":7,"gangs":1,"relay_serial":"7","name":"یک پل (7)"}])j"));
    EXPECT_EQ(saved["last_out"], json::parse(R"({"7":"1:1:1"})"));
    // Non-ASCII kept, two-space indent, final line break.
    const auto text = common::read_file(config).value();
    EXPECT_NE(text.find("\n  \"devices\""), std::string::npos) << text;
    EXPECT_NE(text.find("یک پل"), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
}

TEST_F(GilsaBridgeTest, CommandsBecomeOneRequestPerGang) {
    test::LogCapture log(dir.path());
    // Gang n is addressed as packid + n - 1, so this key's two gangs are 5001 and 5002.
    write_config({{"devices", {{{"packid", 5001}, {"gangs", 2}}}}});
    auto bridge = make_bridge();
    // False means that the serial is not in the register; a known key gives true even for an empty
    // command.
    EXPECT_FALSE(bridge->handle_qiv_in("9", "11"));

    struct Case {
        const char* command;
        std::vector<std::pair<std::string, std::string>> sent;  // gang id, status
    };
    // Each character stands for the gang at its position: 1 is on, 0 is off, and anything else
    // leaves that gang alone. X1 therefore sends nothing for 5001 and "1" for 5002.
    const std::vector<Case> cases = {
        {"X1", {{"5002", "1"}}},
        {"1", {{"5001", "1"}}},
        {"A0", {{"5002", "0"}}},
        {" 10 ", {{"5001", "1"}, {"5002", "0"}}},
        {"x0111", {{"5002", "0"}}},  // beyond the gangs: ignored
        {"ی1", {{"5002", "1"}}},     // one character, however many bytes
        {"", {}},
    };
    const std::string topic = "v1/devices/me/rpc/request/5001";
    // settle() returns the whole history, so this index marks where the current command's requests
    // begin.
    std::size_t before = 0;
    for (const auto& c : cases) {
        EXPECT_TRUE(bridge->handle_qiv_in("5001", c.command));
        const auto all = payloads_on(settle(), topic);
        std::vector<std::pair<std::string, std::string>> got;
        for (std::size_t i = before; i < all.size(); ++i) {
            const auto req = json::parse(all[i]);
            EXPECT_EQ(req["method"], "Light/api/changerele");
            const auto& p = req["params"];
            EXPECT_EQ(p["command"], "control");
            // The packid goes out as text although the register holds a number; the gang id and
            // the status are text too.
            EXPECT_EQ(p["packid"], "5001");
            EXPECT_EQ(p["result"], "Device");
            got.emplace_back(p["id"], p["status"]);
        }
        before = all.size();
        EXPECT_EQ(got, c.sent) << c.command;
    }
    EXPECT_TRUE(log.has("ignoring 'A' for gang 1")) << log.text();
    // The bridge only asks; the key's next report moves the out topic.
    EXPECT_TRUE(payloads_on(settle(), "/QIV/relay5001/out/string").empty());
}

TEST_F(GilsaBridgeTest, PinResponsesAreReadInPinOrderAndAlwaysRepublished) {
    // The second key gives its gang count as "mode" instead of "gangs". The stored 10:11:2 equals
    // what the first responses report, so those publishes cannot come from a change.
    write_config({{"devices", {{{"packid", 5001}, {"gangs", 2}}, {{"packid", 40}, {"mode", 3}}}},
                  {"last_out", {{"5001", "10:11:2"}}}});
    auto bridge = make_bridge();
    // Sorted by pin this reads on, 0, 0; pin 3 lies beyond the two gangs, leaving 10. Both
    // spellings of the status field are accepted, and the value is trimmed.
    const std::string rows =
        R"({"tblPackage_pin":[{"pin":3,"Status":"0"},{"pin":1,"status":" on "},{"pin":2,"Status":"0"}]})";
    bridge->handle_message("v1/devices/me/rpc/response/5001", rows);
    // The same row wrapped in a list must give the same result as the bare object.
    bridge->handle_message("v1/devices/me/rpc/response/5001", "[" + rows + "]");
    // The row's packid wins over the topic's; unknown keys, pinless rows and bad topics change nothing.
    bridge->handle_message("v1/devices/me/rpc/response/5001",
                           R"([{"packid":"40","tblPackage_pin":[{"pin":2,"Status":"TRUE"}]},
                              {"packid":99,"tblPackage_pin":[{"pin":1,"Status":"1"}]},
                              {"tblPackage_pin":[]}, 7])");
    bridge->handle_message("v1/devices/me/rpc/response/abc", rows);
    const auto msgs = settle();
    EXPECT_EQ(payloads_on(msgs, "/QIV/relay5001/out/string"),
              (std::vector<std::string>{"10:11:2", "10:11:2"}));
    // The only row is pin 2, yet gang 1 is on: values fill the gangs in pin order, not by pin
    // number, and the gangs left over are off.
    EXPECT_EQ(payloads_on(msgs, "/QIV/relay40/out/string"), (std::vector<std::string>{"100:111:3"}));
    // Two publishes for 5001 and one for 40; the total shows that the unknown key, the row without
    // pins and the topic ending in abc sent nothing.
    EXPECT_EQ(msgs.size(), 3u);
}

TEST_F(GilsaBridgeTest, ConnectRepublishesEveryKeyAndSavesDefaults) {
    // Key 3 has no stored out string and is listed before key 1. The last_out entries with an
    // empty serial or an empty value must disappear on saving.
    write_config({{"devices",
                   {{{"packid", 3}, {"gangs", 2}, {"packname", "Hall"}, {"input_default", "01"}},
                    {{"packid", 1}, {"gangs", 1}, {"relay_serial", "R1"}}}},
                  {"last_out", {{"R1", "1:1:1"}, {"", "x"}, {"9", ""}}},
                  {"vendor", {{"kept", true}}}});
    auto bridge = make_bridge();
    EXPECT_EQ(bridge->devices()[1].name, "Hall");
    EXPECT_TRUE(bridge->is_gilsa_serial("R1"));
    // An explicit relay_serial replaces the packid as the key's serial; it is not an additional
    // alias.
    EXPECT_FALSE(bridge->is_gilsa_serial("1"));
    bridge->on_mqtt_connected(client);
    auto msgs = settle();
    EXPECT_EQ(payloads_on(msgs, "/QIV/relayR1/out/string"), (std::vector<std::string>{"1:1:1"}));
    // Without a stored string the states start as all off, and the input part comes from
    // input_default.
    EXPECT_EQ(payloads_on(msgs, "/QIV/relay3/out/string"), (std::vector<std::string>{"00:01:2"}));
    const auto saved = config_json();
    // Top-level entries the bridge does not use survive a save.
    EXPECT_EQ(saved["vendor"]["kept"], true);
    EXPECT_EQ(saved["last_out"], json::parse(R"({"3":"00:01:2","R1":"1:1:1"})"));
    EXPECT_EQ(saved["devices"][0]["packid"], 1);  // sorted by packid
    // The name read from "packname" is written back as "name".
    EXPECT_EQ(saved["devices"][1],
              json::parse(R"({"packid":3,"gangs":2,"relay_serial":"3","name":"Hall","input_default":"01"})"));

    // Subscribed: a report from a key reaches the bridge through the broker.
    client->set_message_callback([&](common::MqttClient&, const common::MqttMessage& m) {
        bridge->handle_message(m.topic, m.payload);
    });
    peer->publish(kStatus, R"({"command":"status","id":3,"status":[0,1]})", 1).wait(5s);
    // at() cannot throw here, because connecting has already stored an entry for key 3.
    EXPECT_TRUE(test::wait_until([&] { return bridge->last_out().at("3") == "01:01:2"; }, 5s));
}

TEST_F(GilsaBridgeTest, BadRegisterFilesRefuseTheBridge) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"devices":[{"packid":1,"gangs":5}]})", "gangs must be 1..4"},
        {R"({"devices":[{"packid":1,"gangs":0}]})", "gangs must be 1..4"},
        {R"({"devices":[{"packid":1,"gangs":2,"input_default":"111"}]})", "input_default must have 2"},
        {R"({"devices":[{"gangs":2}]})", "packid"},
        {"{broken", "not a JSON object"},
    };
    // The constructor must throw, and its text must name the broken rule. A bridge that does get
    // built is recorded as a failure and the loop goes on to the next file.
    for (const auto& [text, why] : cases) {
        common::write_file(config, text);
        try {
            make_bridge();
            ADD_FAILURE() << text;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(why), std::string::npos) << e.what();
        }
    }
}

TEST_F(GilsaBridgeTest, AnUnwritableRegisterStillPublishes) {
    test::LogCapture log(dir.path());
    // A plain file where the folder should be: no write can succeed, whoever runs the test.
    common::write_file(dir.path() / "ro", "");
    config = dir.path() / "ro" / "gilsa_config.json";
    auto bridge = make_bridge();
    bridge->handle_message(kStatus, R"({"command":"status","id":5001,"status":[1,0]})");
    // The failed save must not hold back the out string; the failure shows up in the log only.
    EXPECT_EQ(payloads_on(settle(), "/QIV/relay5001/out/string"), (std::vector<std::string>{"10:11:2"}));
    EXPECT_TRUE(log.has("⚠️ Gilsa config save failed: ")) << log.text();
}

TEST_F(GilsaBridgeTest, StandAloneProgramBridgesAndEndsOnSignals) {
    write_config({{"devices", {{{"packid", 5001}, {"gangs", 2}}}}, {"last_out", {{"5001", "10:11:2"}}}});
    for (int sig : {SIGTERM, SIGINT}) {
        common::Child::Options opts;
        opts.pipe_stdout = true;
        opts.extra_env["QIV_GILSA_MQTT_PASSWORD"] = "unused";
        auto child = common::Child::spawn(
            {std::string(QIV_BINARY_DIR) + "/automation/gilsa_bridge", "--config", config.string(),
             "--broker", broker.host(), "--port", std::to_string(broker.tcp_port()), "--username", "", "-v"},
            opts);
        ASSERT_TRUE(child);
        test::OutputWatch out(*child);
        // This line shows that the program has read the register and reached the broker before
        // anything is sent to it.
        ASSERT_TRUE(out.wait_for("Gilsa OUT [connect] /QIV/relay5001/out/string -> 10:11:2", 20s))
            << out.text();
        // Its own subscription to the key's command topic.
        const auto n = seen.count("v1/devices/me/rpc/request/5001");
        // The connect line does not prove that the command subscription is active yet, so the
        // command is repeated until a request shows up. X0 leaves gang 1 alone and switches gang 2
        // off.
        ASSERT_TRUE(test::wait_until(
            [&] {
                peer->publish("/QIV/relay5001/in/string", "X0", 1).wait(5s);
                return seen.wait_count("v1/devices/me/rpc/request/5001", n + 1, 500ms);
            },
            10s))
            << out.text();
        peer->publish(kStatus, R"({"command":"status","id":5001,"status":[0,0]})", 1).wait(5s);
        EXPECT_TRUE(out.wait_for("Gilsa OUT [status] /QIV/relay5001/out/string -> 00:11:2", 10s))
            << out.text();
        ::kill(child->pid(), sig);
        // Exit code 0 means the program handled the signal and returned normally; the default
        // action would have ended it by the signal.
        EXPECT_EQ(child->wait(10s), 0) << out.text();
        // The run has replaced the stored string with 00:11:2, so the file is put back; otherwise
        // the second pass would wait in vain for 10:11:2.
        write_config({{"devices", {{{"packid", 5001}, {"gangs", 2}}}}, {"last_out", {{"5001", "10:11:2"}}}});
    }
}
