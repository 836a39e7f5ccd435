// The pairing agent keeper against a bluetoothctl stand-in, and the adapter name rules.
#include "audio/bluetooth_agent.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/fs.hpp"
#include "tests/support/fake_bluetoothctl.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/scoped_env.hpp"

namespace qiv::audio {
namespace {

using namespace std::chrono_literals;

TEST(BluetoothAgent, RepliesToPromptsAndTrustsOnlyPairedDevices) {
    std::set<std::string> trusted;
    const struct {
        const char* text;
        std::size_t prompt_from;
        std::vector<std::string> replies;
    } cases[] = {
        {"[agent] Confirm passkey 123456 (yes/no): ", 0, {"yes"}},
        {"[agent] Authorize service 0000110d-0000 (yes/no): ", 0, {"yes"}},
        {"[NEW] Device 11:22:33:44:55:66 Scanned\n[CHG] Device 11:22:33:44:55:66 RSSI: -60\n", 0, {}},
        {"Device aa:bb:cc:dd:ee:ff Phone\n\x1b[0;94m[bluetooth]\x1b[0m# Device 00:11:22:33:44:AA Car\n",
         0,
         {"trust AA:BB:CC:DD:EE:FF", "trust 00:11:22:33:44:AA"}},
        {"Device AA:BB:CC:DD:EE:FF Phone\n", 0, {}},  // trusted once
        // A prompt answered in the previous read, seen again in the kept tail.
        {"(yes/no): [CHG] Controller powered", 10, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(agent_replies(c.text, trusted, c.prompt_from), c.replies) << c.text;
}

TEST(BluetoothAgent, NameFromPayload) {
    const struct {
        const char* payload;
        std::optional<std::string> name;
    } cases[] = {
        {R"(["Hall","Hall \"BT\""])", "Hall \"BT\""},
        {R"(["","Lobby"])", "Lobby"},
        {R"(["Lobby","Other"])", std::nullopt},
        {R"({"name":" Kitchen "})", "Kitchen"},
        {R"({"new_name":"Garage"})", "Garage"},
        {R"({"name":"  "})", std::nullopt},
        {R"(["Hall"])", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bluetooth_name_from_payload(c.payload, "Hall"), c.name) << c.payload;
    EXPECT_EQ(clean_bluetooth_name("Hall \"BT\"\nexit\r\t\x01"), "Hall BTexit");
}

// The keeper's whole road with short waits: the radio test finds a device and writes the
// marker, the agent registers, both prompts are answered, the paired phone is trusted once
// over repeated sweeps and the scanned one never; a restart after the output ends.
TEST(BluetoothAgent, KeeperRegistersAnswersAndTrusts) {
    test::FakeBluetoothctl btctl;
    test::ScopedEnv path("PATH", btctl.path());
    test::TempDir dir("qiv-bt-agent");
    BluetoothAgentDeps deps;
    deps.marker_file = dir.path() / "bt_radio_ok";
    deps.scan_time = 300ms;
    deps.sweep_every = 200ms;
    deps.read_limit = 300ms;
    deps.restart_wait = 200ms;
    {
        BluetoothAgentKeeper keeper(deps);
        keeper.start();
        ASSERT_TRUE(test::wait_until(
            [&] {
                // A sweep asks both ways, one line after the other.
                const auto in = btctl.input();
                return std::count(in.begin(), in.end(), "paired-devices") >= 3 &&
                       std::count(in.begin(), in.end(), "devices Paired") >= 3;
            },
            10s));
    }
    EXPECT_TRUE(std::filesystem::exists(deps.marker_file));
    const auto in = btctl.input();
    const auto count = [&](const std::string& line) { return std::count(in.begin(), in.end(), line); };
    // The radio test's scan first, then the agent.
    ASSERT_GE(in.size(), 4u);
    EXPECT_EQ(in[0], "power on");
    EXPECT_EQ(in[1], "scan on");
    const auto agent = std::find(in.begin(), in.end(), "agent NoInputNoOutput");
    ASSERT_NE(agent, in.end());
    EXPECT_EQ(*(agent + 1), "default-agent");
    EXPECT_EQ(*(agent + 2), "pairable on");
    EXPECT_EQ(count("yes"), 2);
    EXPECT_EQ(count("trust AA:BB:CC:DD:EE:FF"), 1);
    EXPECT_EQ(count("trust 11:22:33:44:55:66"), 0);
    EXPECT_GE(count("devices Paired"), 3);
}

// A radio with no device around: a site that never saw one is left alone; one with the marker
// but no bt_default switch does not recover; neither touches the service.
TEST(BluetoothAgent, DeadRadioRecoveryRules) {
    test::FakeTools tools({"bluetoothctl", "timeout", "sudo", "systemctl", "tee", "pkill"});
    tools.on("timeout", "*list*", "Controller 00:11:22:33:44:55 console [default]\n");
    test::ScopedEnv path("PATH", tools.path());
    test::TempDir dir("qiv-bt-radio");
    std::vector<std::string> privileged;
    BluetoothAgentDeps deps;
    deps.marker_file = dir.path() / "bt_radio_ok";
    deps.rfkill_dir = dir.path() / "rfkill";
    deps.scan_time = 100ms;
    deps.recovery_pause_unit = 1ms;
    deps.privileged = [&](const std::vector<std::string>& argv, const std::string& input,
                          std::chrono::milliseconds) {
        privileged.push_back(common::join(argv, " ") + (input.empty() ? "" : " <" + input));
        return true;
    };
    BluetoothAgentKeeper keeper(deps);
    std::stop_source stop;
    EXPECT_FALSE(keeper._bt_radio_health_ok(stop.get_token()));
    EXPECT_FALSE(keeper._bt_radio_recover(stop.get_token()));
    EXPECT_TRUE(privileged.empty());

    std::filesystem::create_directories(deps.rfkill_dir / "rfkill0");
    std::filesystem::create_directories(deps.rfkill_dir / "rfkill3");
    common::write_file(deps.rfkill_dir / "rfkill0" / "name", "phy0\n");
    common::write_file(deps.rfkill_dir / "rfkill3" / "name", "bt_default\n");
    EXPECT_TRUE(keeper._bt_radio_recover(stop.get_token()));
    const std::string state = (deps.rfkill_dir / "rfkill3" / "state").string();
    ASSERT_GE(privileged.size(), 6u);
    EXPECT_EQ(privileged[0], "systemctl stop --no-block bluetooth");
    EXPECT_EQ(privileged[1], "pkill -9 -x hciattach");
    EXPECT_EQ(privileged[2], "pkill -9 -x brcm_patchram_plus1");
    EXPECT_EQ(privileged[3], "tee " + state + " <0");
    EXPECT_EQ(privileged[4], "tee " + state + " <1");
    EXPECT_EQ(privileged.back(), "systemctl start bluetooth");
}

}  // namespace
}  // namespace qiv::audio
