// Speakers, groups and Bluetooth through the real QIV_UI: a group made on the web reaches the
// file, the retained names, the panels' list and the backend's play; mutes reach the speaker
// through the backend while its heartbeats rewrite the same file; the adapter is renamed with
// the real bluetoothctl on a mock BlueZ, and a remote caller without a session is refused.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <atomic>
#include <thread>

#include "common/fs.hpp"
#include "common/mqtt.hpp"
#include "common/proc.hpp"
#include "common/text.hpp"
#include "tests/support/backend_env.hpp"
#include "tests/support/baresip_peer.hpp"
#include "tests/support/held_port.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/mock_bluez.hpp"
#include "tests/support/mosquitto_broker.hpp"
#include "tests/support/output_watch.hpp"
#include "tests/support/raw_http_client.hpp"
#include "tests/support/retained_message.hpp"
#include "tests/support/second_namespace.hpp"
#include "tests/support/test_paths.hpp"
#include "tests/support/tone.hpp"

using namespace qiv;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// A speaker's announcement on ZEM_topic, as its firmware sends it every few seconds.
std::string heartbeat(const std::string& cpu) {
    // Fourteen cells, without the time and the last flag that the seeded Hall row holds at 14 and
    // 15. Cell 8 is the one that differs between calls, so the file shows which report was stored
    // last.
    return ordered_json::array({"Hall", "10.0.0.7", "103", "50", "0", "", "", "", cpu, "",
                                "AA:BB:CC:DD:EE:03", "", "QS", "1.0"})
        .dump();
}

// One backend process serves the whole test, and its sections build on each other: the mutes use
// the rows seeded here, and the remote caller expects the name that the rename before it left on
// the adapter.
TEST(SpeakerRoutesProcess, GroupsMutesAndBluetoothThroughTheBackend) {
    std::string own_ip;
    // Comes first: the broker, the threads and the child process are started after it.
    ASSERT_EQ(test::enter_private_network(own_ip), "");
    test::TempDir dir("qiv-speaker-process");
    const auto root = dir.path() / "root";
    const auto support = root / "Support";
    const auto music = dir.path() / "userdata" / "music";
    fs::create_directories(support);
    fs::create_directories(music);
    // The play further down asks for this file by name, from the folder handed over as
    // QIV_MUSIC_PATH.
    ASSERT_TRUE(test::make_tone_file(music / "tone.mp3", {.frequency_hz = 440, .seconds = 5}));
    // Sp_Name comes back in the messages expected below, as in ["My_Console","reload"] and at the
    // end of the play command.
    ASSERT_TRUE(common::write_file(
        support / "Set_Console.txt",
        R"({"console_account": {"Sp_Name": "My_Console", "MQTT IP": "127.0.0.1"}, "sip_enabled": false})"));
    // Used twice: as the time cell of the two full rows, and as the lower bound for the time that
    // a mute writes later.
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The order matters, since the checks address rows by index: 0 Lobby, 1 Old, 2 Hall. Old has
    // 12 cells, so it has no time cell yet, and its MAC is in lower case while the request that
    // mutes it uses upper case.
    ASSERT_TRUE(common::write_file(
        support / "Speakers.txt",
        ordered_json::array(
            {{"Lobby", "10.0.0.5", "101", "80", "0", "", "", "", "3%", "", "AA:BB:CC:DD:EE:01", "", "QS",
              "1.0", now, 1},
             {"Old", "10.0.0.6", "102", "70", "0", "", "", "", "", "", "aa:bb:cc:dd:ee:02", ""},
             {"Hall", "10.0.0.7", "103", "50", "0", "", "", "", "1%", "", "AA:BB:CC:DD:EE:03", "", "QS",
              "1.0", now, 1}})
            .dump()));

    // The console's settings name the broker's address without a port, hence the standard 1883 and
    // not a free one.
    test::BrokerOptions bo;
    bo.websocket = false;
    bo.tcp_port = 1883;
    test::MosquittoBroker broker(bo);
    ASSERT_TRUE(broker.start()) << broker.error();
    // Declared before the watcher, so it is destroyed after the client whose callback records into
    // it.
    test::MessageLog log;
    common::MqttClient watcher(broker.client_options());
    watcher.set_message_callback(log.recorder());
    ASSERT_TRUE(watcher.connect(5s).ok());
    // Subscribed to everything before the backend starts, so the counts taken later include its
    // first messages.
    ASSERT_TRUE(watcher.subscribe("#", 1).wait(5s));
    // A name that is already retained before the web adds one. Creating group 612 has to merge
    // with it, not replace it.
    ASSERT_TRUE(watcher.publish("smartpanel/group_names", R"({"601":"Lobby"})", 1, true).wait(5s));
    test::MockBluez bluez;
    ASSERT_TRUE(bluez.start()) << bluez.error();

    const auto port = static_cast<std::uint16_t>(test::free_port());
    common::Child::Options opts;
    // The output watch below reads the child's log through this pipe.
    opts.pipe_stdout = true;
    opts.extra_env = {{"QIV_BASE_PATH", root.string()},
                      {"QIV_USERDATA_ROOT", (dir.path() / "userdata").string()},
                      {"QIV_MUSIC_PATH", music.string()},
                      {"QIV_WEB_IN_THREAD", "1"},
                      {"QIV_HTTP_PORT", std::to_string(port)},
                      {"QIV_ENABLE_HTTPS", "0"},
                      {"QIV_LEGACY_PORTS", "0"},
                      {"QIV_DEFAULT_WEB_PASSWORD", "907318"}};
    // Added after the fixed settings, so the mock's value wins if both name the same variable.
    for (const auto& [k, v] : bluez.env()) opts.extra_env[k] = v;
    auto backend = common::Child::spawn({std::string(QIV_BINARY_DIR) + "/app/QIV_UI"}, opts);
    // Made before the first ASSERT on the child: a failed ASSERT returns from the test, and the
    // guard's destructor still runs then.
    test::BackendGuard backend_guard(backend);
    ASSERT_TRUE(backend);
    test::OutputWatch out(*backend);
    ASSERT_TRUE(out.wait_for("✅ QIV Headless Backend started successfully!", 60s)) << out.text();
    ASSERT_TRUE(out.wait_for("✅ Web console serving", 60s)) << out.text();
    // Its log is read as it goes: a full pipe would stop it.
    std::atomic<bool> done{false};
    // Waits for a byte the log is not expected to hold, so each call keeps reading for up to 100
    // ms and the loop sees the flag soon after it is set.
    std::thread drain([&] {
        while (!done) out.wait_for("\x01", 100ms);
    });
    // A null body means no Content-Type and an empty request. An answer that is not JSON becomes a
    // discarded value instead of an exception, so a check on it fails with the status still at
    // hand.
    auto local = [port](const std::string& method, const std::string& target,
                        const ordered_json& body = nullptr) {
        std::vector<std::pair<std::string, std::string>> headers = {{"Host", "127.0.0.1"},
                                                                    {"Connection", "close"}};
        if (!body.is_null()) headers.emplace_back("Content-Type", "application/json");
        const auto r =
            test::http_request(port, method, target, headers, body.is_null() ? "" : body.dump(), false, 30s);
        return std::make_pair(r.status, ordered_json::parse(r.body, nullptr, false));
    };
    // Copies in the order of the log, so back() is the newest. back() needs at least one message,
    // which is why a wait comes before it.
    const auto payloads = [&](const std::string& topic) {
        std::vector<std::string> v;
        for (const auto& m : log.all())
            if (m.topic == topic) v.push_back(m.payload);
        return v;
    };

    // ---- a group made on the web ----
    const auto lists_before = log.count("smartpanel/speaker_no");
    // The members mix text, a word and a number: "x" is dropped and "12" becomes 12, which leaves
    // [12, 15]. The group's number goes the other way, from 612 to the text "612".
    const auto made =
        local("POST", "/api/speaker-groups",
              {{"action", "create"}, {"number", 612}, {"name", "Hall"}, {"members", {"12", "x", 15}}});
    ASSERT_EQ(made.first, 200);
    ASSERT_EQ(made.second["success"], true) << made.second;
    const ordered_json stored = {{"G.No", "612"},
                                 {"Busy.Extensions", 0},
                                 {"Duplex", 0},
                                 {"Extension.List", {12, 15}},
                                 {"Del", "False"}};
    // A missing file gives null and a half-written one a discarded value. Neither equals the
    // expected array, so both show up as a difference, without an exception.
    const auto group_file = [&] {
        return ordered_json::parse(common::read_file(support / "Group.txt").value_or("null"), nullptr, false);
    };
    EXPECT_EQ(group_file(), ordered_json::array({stored}));
    // The file leaves the name out; it is carried by the retained names and by the announcement.
    EXPECT_EQ(common::read_file(support / "Group.txt")->find("G.Name"), std::string::npos);
    // 601 was there before and 612 is new: the names were read, extended and published again.
    EXPECT_EQ(test::retained_payload(broker.client_options(), "smartpanel/group_names"),
              R"({"601":"Lobby","612":"Hall"})");
    ASSERT_TRUE(log.wait_count("smartpanel/speaker_groups", 1));
    auto announced = stored;
    // ordered_json compares members in their order too, so this expects the name as the last key.
    announced["G.Name"] = "Hall";
    EXPECT_EQ(ordered_json::parse(payloads("smartpanel/speaker_groups").back()),
              ordered_json::array({announced}));
    ASSERT_TRUE(log.wait_count("qiv/speaker-groups/update", 1));
    EXPECT_EQ(payloads("qiv/speaker-groups/update").back(), R"(["My_Console","reload"])");
    // The backend rewrites the file, then announces its speakers again: the group stays as the web
    // wrote it, and a read never finds the file half written.
    bool whole = true;
    EXPECT_TRUE(test::wait_until(
        [&] {
            // The file is read before the count on each poll, so it is still compared on the poll
            // that sees the new announcement and ends the wait.
            if (group_file() != ordered_json::array({stored})) whole = false;
            return log.count("smartpanel/speaker_no") > lists_before;
        },
        10s));
    EXPECT_TRUE(whole);
    EXPECT_EQ(group_file(), ordered_json::array({stored}));

    // A play to the group names its members.
    const auto played = local("POST", "/api/start_rtp_stream", {{"file", "tone.mp3"}, {"port", 612}});
    EXPECT_EQ(played.first, 200) << played.second;
    // The request gave the group's number as port 612; the command must hold the member list [12,
    // 15] in its place. Every message is searched, as the topic may carry others.
    EXPECT_TRUE(test::wait_until(
        [&] {
            for (const auto& p : payloads("call_topic"))
                if (p.find("#play#[12, 15]#My_Console") != std::string::npos) return true;
            return false;
        },
        15s))
        << common::join(payloads("call_topic"), "\n");
    // Ends the play before the next section; its answer is not part of the test.
    local("POST", "/api/stop_rtp_stream", {{"stop_all", true}});

    // ---- mutes: the web's file change, the backend's command to the speaker ----
    const auto rows = [&] {
        return ordered_json::parse(common::read_file(support / "Speakers.txt").value_or("null"), nullptr,
                                   false);
    };
    const auto short_row =
        local("POST", "/api/speakers/mute", {{"mac_address", "AA:BB:CC:DD:EE:02"}, {"mute", true}});
    EXPECT_EQ(short_row.first, 200) << short_row.second;
    // The topic is the MAC as the row spells it, in lower case, though the request had it in upper
    // case.
    EXPECT_TRUE(test::wait_until([&] { return log.count("aa:bb:cc:dd:ee:02") > 0; }, 10s));
    EXPECT_EQ(payloads("aa:bb:cc:dd:ee:02").back(), "fan_mute_amp:[true, true, false]");
    // The cell held no mute as the text "0"; a mute writes the number 1. Cell 14 did not exist in
    // this row of 12 and now holds the time of the change.
    EXPECT_EQ(rows()[1][4], 1);
    EXPECT_GE(rows()[1][14].get<double>(), now);

    // A burst of mutes while the speaker next to it reports every 50 ms: both kinds of change stay.
    std::atomic<bool> burst{true};
    std::atomic<int> beats{0};
    std::thread speaker([&] {
        while (burst) {
            // Counted before it is sent, so a waiting mute may go out while this report is still
            // on its way.
            watcher.publish("ZEM_topic", heartbeat(std::to_string(++beats) + "%"), 1, false).wait(2s);
            std::this_thread::sleep_for(50ms);
        }
        // Sent after the loop on the same client, so it is the last report. Once the file shows
        // it, the earlier ones are no longer expected to rewrite the file.
        watcher.publish("ZEM_topic", heartbeat("last"), 1, false).wait(2s);
    });
    for (int i = 0; i < 5; ++i) {
        // Between reports: a mute answers at once, without waiting on the broker.
        EXPECT_TRUE(test::wait_until([&] { return beats.load() > 2 * i; }, 10s));
        // The five calls alternate from mute, unmute to a final mute at i = 4, so the row has to
        // end at 1. That last call waits for more than 8 reports, which spreads the burst over the
        // speaker's rewrites.
        const auto r =
            local("POST", "/api/speakers/mute", {{"mac_address", "aa:bb:cc:dd:ee:01"}, {"mute", i % 2 == 0}});
        EXPECT_EQ(r.first, 200) << r.second;
    }
    burst = false;
    // Joined before the file is judged, so the closing report has been sent.
    speaker.join();
    EXPECT_GT(beats.load(), 5);
    EXPECT_TRUE(test::wait_until([&] { return rows()[2][8] == "last"; }, 10s)) << rows();
    // Looked at after "last" has arrived: a report that rewrote the file from an older copy would
    // have put an earlier mute value back into Lobby's row.
    EXPECT_EQ(rows()[0][4], 1) << rows();

    // ---- Bluetooth ----
    const auto renamed = local("POST", "/api/bluetooth/name", {{"name", "Hall \"A\""}});
    EXPECT_EQ(renamed,
              std::make_pair(200, ordered_json{{"success", true}, {"message", "نام بلوتوث تغییر کرد"}}));
    ASSERT_TRUE(log.wait_count("qiv/bluetooth/name", 1));
    // The topic carries the name with its quotes, escaped as JSON. The adapter gets it without
    // them: Hall "A" becomes Hall A.
    EXPECT_EQ(payloads("qiv/bluetooth/name").back(), R"(["My_Console","Hall \"A\""])");
    EXPECT_TRUE(test::wait_until([&] { return bluez.alias() == "Hall A"; }, 10s))
        << bluez.alias().value_or("-");

    // Another host without a session.
    test::HttpReply status, power, name;
    std::string error;
    const bool ran = test::run_from_second_namespace(
        [&] {
            // The console's address as the other namespace reaches it, also sent as Host. The
            // requests carry no cookie, so there is no session to find.
            const std::string ours = "10.79.0.1";
            auto remote = [&](const std::string& method, const std::string& target, const std::string& body) {
                std::vector<std::pair<std::string, std::string>> headers = {{"Host", ours},
                                                                            {"Connection", "close"}};
                if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
                return test::http_request_to(ours, port, method, target, headers, body, false, 30s);
            };
            status = remote("GET", "/api/bluetooth/status", "");
            power = remote("POST", "/api/bluetooth/power", R"({"enabled": false})");
            name = remote("POST", "/api/bluetooth/name", R"({"name": "Evil"})");
        },
        &error, {"10.79.0.1", "10.79.0.2"});
    // Without this, the replies below would be empty ones from requests that were not made.
    ASSERT_TRUE(ran) << error;
    // Reading the status needs no session, while both changes are refused, each in its own way:
    // power with 403 forbidden, the name with 401 not_logged_in.
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(ordered_json::parse(status.body)["name"], "Hall A");
    EXPECT_EQ(power.status, 403);
    EXPECT_EQ(ordered_json::parse(power.body), (ordered_json{{"success", false}, {"error", "forbidden"}}));
    EXPECT_EQ(name.status, 401);
    EXPECT_EQ(ordered_json::parse(name.body), (ordered_json{{"success", false}, {"error", "not_logged_in"}}));
    // The refusals had no effect: the adapter is still powered, and the one name message is that
    // of the local rename.
    EXPECT_EQ(bluez.adapter_flag("Powered"), true);
    EXPECT_EQ(log.count("qiv/bluetooth/name"), 1u);

    done = true;
    drain.join();
    ::kill(backend->pid(), SIGTERM);
    // No value would mean that the process was still running 30 s after SIGTERM.
    EXPECT_TRUE(backend->wait(30s).has_value());
}

}  // namespace
