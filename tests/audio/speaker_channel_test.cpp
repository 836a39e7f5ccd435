/*
 * Checks the play and stop messages sent to speakers over the call topic, mostly against a real
 * broker. A fixture connects a sending client, whose publish hook records what leaves, and a
 * watcher, whose log records what arrives. The tests drive SpeakerChannel, which turns sessions
 * and equalizer changes into messages, and CallTopicPublisher, which adds a fallback client and a
 * watchdog. Pauses run on a fake clock that the test moves, while network delivery is waited for
 * in real time. Group lookup and the logging of rejected records are tested without a broker.
 */
#include "audio/speaker_channel.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "audio/call_topic.hpp"
#include "audio/call_topic_publisher.hpp"
#include "common/clock.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/mqtt.hpp"
#include "common/scheduler.hpp"
#include "runtime/console_settings.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/mosquitto_broker.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_paths.hpp"

namespace qiv::audio {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

// The entries cover the forms the reader must accept: group numbers and members as text or number,
// Del as text, boolean or absent, and members as an array or one text split at "#" and ",". Group
// 604 appears twice, and its first entry yields no members.
const char* kGroups = R"([
  {"G.No": "601", "G.Name": "Hall", "Del": "False", "Extension.List": ["101", "102"]},
  {"G.No": "602", "Del": "True", "Extension.List": ["201"]},
  {"G.No": 603, "Del": false, "Extension.List": "101#102,103"},
  {"G.No": "604", "Extension.List": " # "},
  {"G.No": "604", "Extension.List": [105]}
])";

// Play text for port 601 with default caching and equalizer. It is the expected prefix in one test
// and the input in another.
const std::string kUrl601 =
    "rtp://@239.255.1.1:601  --network-caching=100  --audio-filter  equalizer  --equalizer-preamp=12  "
    "--equalizer-bands=0 0 0 0 0 0 0 0 0 0";

SessionView stream(std::string id, std::vector<std::string> speakers, std::string port) {
    SessionView v;
    v.client_id = std::move(id);
    v.is_stream_info = true;
    v.speakers = std::move(speakers);
    v.rtp_port = std::move(port);
    return v;
}

TEST(GroupMembers, FileRules) {
    test::TempDir dir;
    const auto file = dir.path() / "Group.txt";
    EXPECT_TRUE(_get_group_members(file, "601").empty());  // missing file
    ASSERT_TRUE(common::atomic_write(file, kGroups));
    EXPECT_EQ(_get_group_members(file, "601"), (std::vector<std::string>{"101", "102"}));
    EXPECT_TRUE(_get_group_members(file, "602").empty());  // deleted
    // The asked number is trimmed and matches the numeric 603 in the file.
    EXPECT_EQ(_get_group_members(file, " 603 "), (std::vector<std::string>{"101", "102", "103"}));
    EXPECT_EQ(_get_group_members(file, "604"), (std::vector<std::string>{"105"}));  // blank text: next entry
    EXPECT_TRUE(_get_group_members(file, "699").empty());
    // Cut short by something else: the last good copy, not "no members".
    ASSERT_TRUE(common::write_file(file, "[{\"G.No\": \"601\", \"Extens"));
    // The good copy comes from the earlier reads of this same path, so those reads must come
    // first.
    EXPECT_EQ(_get_group_members(file, "601"), (std::vector<std::string>{"101", "102"}));
    // A file never seen whole has no members.
    const auto other = dir.path() / "Other.txt";
    ASSERT_TRUE(common::write_file(other, "{broken"));
    EXPECT_TRUE(_get_group_members(other, "601").empty());
}

// Every test gets its own broker and folder. SetUp works in order: the broker must be up before a
// client connects, and the settings file must exist before the console name is read from it.
class SpeakerChannelMqtt : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(broker_.start()) << broker_.error();
        ASSERT_TRUE(common::atomic_write(dir_.path() / "Support" / "Group.txt", kGroups));
        ASSERT_TRUE(common::atomic_write(dir_.path() / "Support" / "Set_Console.txt",
                                         R"({"console_account": {"Sp_Name": "Lobby East"}})"));
        const auto set = runtime::ReadFile(dir_.path().string() + "/");
        sp_name_ = set["console_account"]["Sp_Name"].get<std::string>();
        backend_ = std::make_shared<common::MqttClient>(broker_.client_options());
        // Records each message as it is sent, retain flag included. The watcher can't show that
        // flag for live messages, because a broker normally clears it when delivering to an
        // existing subscriber. The lock is there because tests read sent_ from their own thread.
        backend_->set_publish_hook([this](const common::MqttMessage& m) {
            std::lock_guard lk(mu_);
            sent_.push_back({m.topic, m.payload, m.retained, std::chrono::steady_clock::now()});
        });
        ASSERT_TRUE(backend_->connect(5s).ok());
        watcher_ = std::make_unique<common::MqttClient>(broker_.client_options());
        watcher_->set_message_callback(log_.recorder());
        ASSERT_TRUE(watcher_->connect(5s).ok());
        // Waiting for the acknowledgement matters: a message published before the subscription
        // stands would be missed unless it was retained.
        ASSERT_TRUE(watcher_->subscribe(CALL_TOPIC, 1).wait(5s));
        ASSERT_TRUE(watcher_->subscribe(test::kBarrierTopic, 1).wait(5s));
    }

    // The callbacks point into the fixture and read its current state at each call, so a test may
    // fill sessions_ after building its channel. A scheduler or speaker_sync is added by the tests
    // that need one.
    SpeakerChannelDeps deps() {
        SpeakerChannelDeps d;
        d.client = [this] { return backend_; };
        d.server_id = sp_name_;
        d.group_file = dir_.path() / "Support" / "Group.txt";
        d.list_sessions = [this] {
            std::lock_guard lk(mu_);
            return sessions_;
        };
        return d;
    }

    // Leaves out the barrier messages that share the log, so counts and indexes cover the call
    // topic alone, in order of arrival.
    std::vector<std::string> payloads() {
        std::vector<std::string> out;
        for (const auto& m : log_.all())
            if (m.topic == CALL_TOPIC) out.push_back(m.payload);
        return out;
    }

    struct Sent {
        std::string topic, payload;
        bool retained;
        std::chrono::steady_clock::time_point at;
    };

    test::MosquittoBroker broker_;
    test::TempDir dir_;
    std::string sp_name_;
    std::shared_ptr<common::MqttClient> backend_;
    test::MessageLog log_;  // outlives the client that records into it
    std::unique_ptr<common::MqttClient> watcher_;
    std::mutex mu_;
    std::vector<Sent> sent_;
    std::vector<SessionView> sessions_;
};

TEST_F(SpeakerChannelMqtt, GroupPlayIsRetainedWithMembersAndConsoleName) {
    SpeakerChannel channel(deps());
    std::vector<std::string> synced;
    SpeakerChannelDeps d = deps();
    // The sync callback must get the very text that goes to the topic.
    d.speaker_sync = [&](const std::string& m) { synced.push_back(m); };
    SpeakerChannel with_sync(d);

    with_sync.send_speaker_command_to_stream(stream("music_1", {"601"}, "601"));
    // The payload has four parts: the URL, the action, the members and the console name. The
    // members are those of group 601 in the file, not the session's own "601".
    const std::string want = kUrl601 + "#play#[101, 102]#Lobby East";
    ASSERT_TRUE(log_.wait_count(CALL_TOPIC, 1));
    EXPECT_EQ(payloads()[0], want);
    EXPECT_EQ(synced, std::vector<std::string>{want});
    // The slot keeps it for speakers that connect later.
    ASSERT_TRUE(watcher_->unsubscribe(CALL_TOPIC).wait(5s));
    // Subscribing again makes the broker hand out its stored message, now with the retain flag
    // set. Counts in the log run on, so this is the second message.
    ASSERT_TRUE(watcher_->subscribe(CALL_TOPIC, 1).wait(5s));
    ASSERT_TRUE(log_.wait_count(CALL_TOPIC, 2));
    EXPECT_EQ(log_.all()[1].payload, want);
    EXPECT_TRUE(log_.all()[1].retained);

    // A deleted group falls back to the session's own speakers.
    channel.send_speaker_command_to_stream(stream("music_2", {"Hall : 201#9", "202"}, "602"));
    ASSERT_TRUE(log_.wait_count(CALL_TOPIC, 3));
    // The speakers go in as written, label and "#9" included. Only the part from "#play#" on is
    // compared, as the URL is not the point here.
    EXPECT_EQ(payloads()[2].substr(payloads()[2].find("#play#")), "#play#[Hall : 201#9, 202]#Lobby East");

    // Stops: an empty list below 600 sends nothing; a known group sends its members.
    channel.publish_music_stop_to_call_topic("105", {});
    channel.publish_music_stop_to_call_topic("601", {});
    ASSERT_TRUE(log_.wait_count(CALL_TOPIC, 4));
    // The barrier lets everything sent before it arrive, so four is the final count and the stop
    // for 105 really sent nothing.
    ASSERT_TRUE(test::broker_barrier(*backend_, log_));
    EXPECT_EQ(payloads().size(), 4u);
    EXPECT_EQ(payloads()[3], "stop#stop#[101, 102]#Lobby East");
}

TEST_F(SpeakerChannelMqtt, EqualizerBurstGivesOneStopThenOnePlay) {
    auto clock = std::make_shared<common::FakeClock>();
    common::Scheduler scheduler(clock);  // run by the test: the pauses are what is checked
    SpeakerChannelDeps d = deps();
    d.scheduler = &scheduler;
    SpeakerChannel channel(d);
    sessions_ = {stream("music_1", {"105"}, "105")};

    // Runs what is due `after` the last step; how many tasks ran.
    const auto step = [&](std::chrono::milliseconds after) {
        // Time moves only here and due tasks run on the test's thread, so a slow machine can't
        // shift the pauses.
        clock->advance(after);
        return scheduler.run_due();
    };
    // The changes come 200 ms apart, each restarting the 500 ms wait. A wait counted from the
    // first change would end in the third step, at 600 ms, and the zero expected there would fail.
    for (int i = 0; i < 5; ++i) {
        channel.handle_equalizer_settings({{"preamp", std::to_string(i)}, {"bands", "1,2,3,4,5,6,7,8,9,10"}});
        if (i < 4) {
            EXPECT_EQ(step(200ms), 0) << i;
        }
    }
    // Half a second after the last change the stops, 0.35 s later the plays, then nothing more.
    EXPECT_EQ(step(499ms), 0);
    EXPECT_EQ(step(1ms), 1);
    ASSERT_TRUE(log_.wait_count(CALL_TOPIC, 1, 3s));
    EXPECT_EQ(step(349ms), 0);
    EXPECT_EQ(step(1ms), 1);
    // An hour with no task shows that the four earlier changes left nothing behind.
    EXPECT_EQ(step(1h), 0);
    ASSERT_TRUE(log_.wait_count(CALL_TOPIC, 2, 3s));
    ASSERT_TRUE(test::broker_barrier(*backend_, log_));
    std::vector<Sent> sent;
    {
        std::lock_guard lk(mu_);
        sent = sent_;
    }
    // Ten messages would mean one pair per change. The single play carries preamp 4, the last
    // value of the loop, with the commas in the bands turned to blanks.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].payload, "stop#stop#[105]#Lobby East");
    EXPECT_EQ(
        sent[1].payload,
        "rtp://@239.255.1.1:105  --network-caching=100  --audio-filter  equalizer  --equalizer-preamp=4  "
        "--equalizer-bands=1 2 3 4 5 6 7 8 9 10#play#[105]#Lobby East");
    EXPECT_EQ(payloads(), (std::vector<std::string>{sent[0].payload, sent[1].payload}));

    // The same values again, or invalid ones, change nothing.
    channel.handle_equalizer_settings({{"preamp", "4.0"}, {"bands", "1 2 3 4 5 6 7 8 9 10"}});
    channel.handle_equalizer_settings({{"preamp", nullptr}, {"bands", "1 2 3 4 5 6 7 8 9 10"}});
    // "4.0" normalizes to the "4" already set, and the null preamp is refused, so the stored value
    // stays.
    EXPECT_EQ(channel.equalizer_settings()->equalizer_preamp, "4");
    // play_only: the play alone.
    test::ScopedEnv mode("QIV_EQ_REARM_MODE", " Play_Only ");
    // The numeric preamp is accepted like text. The mode is trimmed and read in any case, so one
    // task after 500 ms sends the play and no stop comes before it.
    channel.handle_equalizer_settings({{"preamp", 5}, {"bands", "1 2 3 4 5 6 7 8 9 10"}});
    EXPECT_EQ(step(500ms), 1);
    EXPECT_EQ(step(1h), 0);  // no plays of their own after a play alone
    ASSERT_TRUE(log_.wait_count(CALL_TOPIC, 3, 3s));
    ASSERT_TRUE(test::broker_barrier(*backend_, log_));
    ASSERT_EQ(payloads().size(), 3u);
    EXPECT_NE(payloads()[2].find("--equalizer-preamp=5  "), std::string::npos);
    EXPECT_NE(payloads()[2].find("#play#[105]#"), std::string::npos);
}

// A rejected record is quoted, not copied, into the log: records of 10 MB leave short lines and
// a terminal log within its rotation size (50 such entries: LogTest.HugeEntries...).
TEST(EqualizerRecords, HugeRejectedRecordsLeaveShortLogLines) {
    test::TempDir dir;
    const auto path = dir.path() / "terminal_logs.txt";
    ASSERT_TRUE(common::log_open(path, false));
    // Empty dependencies are enough, since a rejected record changes no setting and sends nothing.
    SpeakerChannel channel(SpeakerChannelDeps{});
    const std::string huge(10 * 1024 * 1024, 'x');
    for (int i = 0; i < 3; ++i) {
        channel.handle_equalizer_settings({{"preamp", huge}, {"bands", "1 2 3 4 5 6 7 8 9 10"}});
        // Checked after each record, because one 10 MB value copied into the log would already
        // show here.
        ASSERT_LE(std::filesystem::file_size(path), common::kLogRotateBytes);
    }
    EXPECT_EQ(channel.equalizer_settings()->equalizer_preamp, DEFAULT_EQ_PREAMP);
    common::log_close();
    const auto text = common::read_file(path);
    ASSERT_TRUE(text);
    int rejected = 0;
    // A copied value would make one line of about 10 MB, so the length of each rejection line is
    // checked. The count of three shows that each refusal was logged and that the loop did not
    // pass on an empty set.
    for (const auto& line : common::split(*text, '\n')) {
        if (line.find("مقادیر اکولایزر نامعتبر رد شد") == std::string::npos) continue;
        ++rejected;
        EXPECT_LT(line.size(), 1024u);
    }
    EXPECT_EQ(rejected, 3);
}

TEST_F(SpeakerChannelMqtt, SpeakerConnectAndConfirmedPublisher) {
    auto fallback = std::make_shared<common::BrokerAddress>();
    fallback->port = broker_.tcp_port();
    // The publisher reads this variable by reference at each call, so the test can swap the client
    // later while the fixture keeps its own.
    std::shared_ptr<common::MqttClient> app_client = backend_;
    CallTopicPublisherDeps d;
    d.client = [&] { return app_client; };
    // The address is read through the shared pointer on each call, so the change of port further
    // down takes effect without a new publisher.
    d.fallback_broker = [fallback] { return *fallback; };
    d.console_name = [this] { return sp_name_; };
    d.group_file = dir_.path() / "Support" / "Group.txt";
    d.clock = std::make_shared<common::FakeClock>();
    // Without the thread no watchdog pass can add messages and upset the counts.
    d.run_watchdog_thread = false;
    CallTopicPublisher app(d);

    // This call replaces group 601 with its members. The plain speaker_connect used below for the
    // pause sends the number itself.
    app.G_speaker_connect(1, kUrl601, "play", "601");
    ASSERT_TRUE(log_.wait_count(CALL_TOPIC, 1));
    EXPECT_EQ(payloads()[0], kUrl601 + "#play#[101, 102]#Lobby East");
    EXPECT_EQ(app.watchdog_state().count("601"), 1u);

    // A pause stays retained and keeps the watchdog entry; a stop goes unretained, then the clear.
    app.speaker_connect(1, "pause", "pause", "601");
    // The upper-case action is kept in the payload but still handled as a stop. The empty retained
    // message after it clears the broker's slot, so late speakers get neither the old play nor the
    // pause.
    app.G_speaker_connect(1, "stop", "STOP", "699");
    ASSERT_TRUE(log_.wait_count(CALL_TOPIC, 4));
    EXPECT_EQ(payloads()[1], "pause#pause#[601]#Lobby East");
    EXPECT_EQ(payloads()[2], "stop#STOP#[699]#Lobby East");  // unknown group: the number itself
    EXPECT_EQ(payloads()[3], "");
    {
        std::lock_guard lk(mu_);
        ASSERT_EQ(sent_.size(), 4u);
        EXPECT_TRUE(sent_[1].retained);
        EXPECT_FALSE(sent_[2].retained);
        EXPECT_TRUE(sent_[3].retained);
    }
    // The stop for 699 left the entry of 601 alone; only a stop for the port itself removes it.
    EXPECT_EQ(app.watchdog_state().count("601"), 1u);
    app.speaker_connect(1, "stop", "stop", "601");
    EXPECT_EQ(app.watchdog_state().count("601"), 0u);

    // Main client gone: the one-shot client delivers, and success means acknowledged.
    app_client = std::make_shared<common::MqttClient>(broker_.client_options());  // never connected
    EXPECT_TRUE(app._publish_call_topic_robust("via fallback", true, 2, 0.2));
    // Waits for the text, not for a count, because the stop for 601 just above put messages of its
    // own on the topic.
    ASSERT_TRUE(test::wait_until([&] {
        for (const auto& p : payloads())
            if (p == "via fallback") return true;
        return false;
    }));
    // No broker listens on this port and the main client is still unconnected, so both ways fail
    // and the result must be false.
    fallback->port = test::free_loopback_port();
    EXPECT_FALSE(app._publish_call_topic_robust("lost", true, 1, 0.2));
}

TEST_F(SpeakerChannelMqtt, WatchdogRepublishesOwnedPortsAndDisarmsOthers) {
    CallTopicPublisherDeps d;
    d.client = [this] { return backend_; };
    d.console_name = [this] { return sp_name_; };
    d.group_file = dir_.path() / "Support" / "Group.txt";
    d.clock = std::make_shared<common::FakeClock>();
    d.run_watchdog_thread = false;
    d.list_sessions = [this] {
        std::lock_guard lk(mu_);
        return sessions_;
    };
    CallTopicPublisher app(d);
    // A session that is online music with a running process on its own port, the one case in which
    // the watchdog holds back.
    SessionView capture;
    capture.client_id = "online_music_107";
    capture.rtp_port = "107";
    capture.is_online_music = true;
    capture.process_running = true;
    sessions_ = {stream("music_1", {"105"}, "105#2"), capture};

    app._update_call_topic_watchdog("play-105", "105", "play");
    app._update_call_topic_watchdog("play-106", " 106 ", "play");
    app._update_call_topic_watchdog("play-107", "107", "play");
    // One pass meets all three cases: 105 has a session and is sent again, its "105#2" matching
    // without the suffix; 106 has no session and loses its entry; 107 keeps its entry but is not
    // sent.
    app.watchdog_pass();
    ASSERT_TRUE(log_.wait_count(CALL_TOPIC, 1));
    // Without the barrier a wrong message for 106 or 107 could still be on its way when the list
    // is compared.
    ASSERT_TRUE(test::broker_barrier(*backend_, log_));
    EXPECT_EQ(payloads(), std::vector<std::string>{"play-105"});  // 107 runs its own capture
    const auto state = app.watchdog_state();
    EXPECT_EQ(state.count("106"), 0u);
    EXPECT_EQ(state.count("105"), 1u);
    EXPECT_EQ(state.count("107"), 1u);
}

}  // namespace
}  // namespace qiv::audio
