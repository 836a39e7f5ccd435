/*
 * Hands health and event payloads straight to the handlers of SpeakerLiveStatus and checks the
 * records it publishes through a real broker. A second client subscribed to the status topic
 * copies what arrives into a log, and records are read back from there, not from the object. Time
 * comes from a fake clock, so scheduled work runs when wait_record advances the clock and calls
 * run_due. The second test needs none of this: it checks the playback summary and the key
 * derivation through static calls.
 */
#include "audio/speaker_live_status.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "common/mqtt.hpp"
#include "common/scheduler.hpp"
#include "tests/support/alarm_devices.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/mosquitto_broker.hpp"

namespace qiv::audio {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

// The status table on a real broker with a fake clock; its timer runs when the test says so.
struct LiveStatus {
    test::MosquittoBroker broker;
    std::shared_ptr<common::MqttClient> client;
    test::MessageLog log;  // outlives the client that records into it
    std::unique_ptr<common::MqttClient> watcher;
    std::shared_ptr<common::FakeClock> clock = std::make_shared<common::FakeClock>();
    std::shared_ptr<common::Scheduler> scheduler = std::make_shared<common::Scheduler>(clock);
    std::unique_ptr<SpeakerLiveStatus> status;

    LiveStatus() {
        EXPECT_TRUE(broker.start()) << broker.error();
        client = std::make_shared<common::MqttClient>(broker.client_options());
        EXPECT_TRUE(client->connect(5s).ok());
        watcher = std::make_unique<common::MqttClient>(broker.client_options());
        watcher->set_message_callback(log.recorder());
        EXPECT_TRUE(watcher->connect(5s).ok());
        // Waits for the subscription before the table exists, so its first publication cannot slip
        // past the log.
        EXPECT_TRUE(watcher->subscribe(SpeakerLiveStatus::_SPK_STATUS_TOPIC, 0).wait(5s));
        SpeakerLiveStatusConfig cfg;
        // Captures this, so the fixture has to stay at its address for as long as status may call
        // back.
        cfg.client = [this] { return client; };
        cfg.clock = clock;
        cfg.scheduler = scheduler;
        status = std::make_unique<SpeakerLiveStatus>(std::move(cfg));
    }
    // As the last member, status would be destroyed first anyway; the explicit reset keeps that
    // order even if members are rearranged.
    ~LiveStatus() { status.reset(); }

    // Runs the timer until a record of `key` published from now on satisfies `pred`; that record.
    ordered_json wait_record(const std::string& key, const std::function<bool(const ordered_json&)>& pred) {
        // Stays null if no record matches within ten real seconds.
        ordered_json found;
        const std::size_t seen = log.all().size();  // only what is published from now on
        test::wait_until(
            [&] {
                // A round takes at least 20 ms of real time and adds 100 ms of fake time, so a
                // full wait can add up to about 50 s to an age. Ages are therefore compared with
                // >=.
                clock->advance(100ms);
                scheduler->run_due();
                const auto all = log.all();
                for (std::size_t i = seen; i < all.size(); ++i) {
                    const auto& m = all[i];
                    auto doc = ordered_json::parse(m.payload, nullptr, false);
                    // A payload that does not parse is not an object and is skipped. Without a
                    // "speakers" member, operator[] inserts null, on which contains is false, so
                    // that message is skipped too.
                    if (doc.is_object() && doc["speakers"].contains(key) && pred(doc["speakers"][key])) {
                        found = doc["speakers"][key];
                        return true;
                    }
                }
                std::this_thread::sleep_for(20ms);  // real time for the speaker's answer between rounds
                return false;
            },
            10s);
        return found;
    }
};

// The steps build on one another: each relies on the record of speaker 101 left by the step
// before.
TEST(SpeakerLiveStatus, FollowsHealthEventsAndTheSpeakersOwnStatus) {
    test::SpeakerStandIn speaker(false, "127.0.0.1", 8081,
                                 R"({"radio_name":"Test FM","radio_state":"playing"})");
    ASSERT_TRUE(speaker.listening());
    LiveStatus s;
    // The comma before the closing brace is not strict JSON, yet the values expected below require
    // the handler to take this payload.
    s.status->_handle_spk_health("qiv/spk/health/101",
                                 R"({"spno":"101","ip":"127.0.0.1","source":"radio","vol":40,})");
    // Waits for the station name because it comes from the speaker's own HTTP answer; the health
    // payload says just "radio", and a record may go out before the answer is in.
    auto rec = s.wait_record("101", [](const ordered_json& r) { return r["detail"] == "Test FM"; });
    ASSERT_FALSE(rec.is_null()) << (s.log.all().empty() ? "" : s.log.all().back().payload);
    EXPECT_EQ(rec["code"], "radio");
    EXPECT_EQ(rec["vol"], 40);
    EXPECT_EQ(rec["stale"], false);
    EXPECT_EQ(rec["ip"], "127.0.0.1");
    EXPECT_TRUE(rec["fw"].is_null());
    EXPECT_EQ(speaker.received().front(), "GET /api/status");

    s.status->_handle_spk_event(R"({"event":"sip.call.in","spno":"101","value":"2005"})");
    rec = s.wait_record("101", [](const ordered_json& r) { return r["code"] == "sip"; });
    EXPECT_EQ(rec["detail"], "← 2005");
    s.status->_handle_spk_event(R"({"event":"sip.call.end","spno":"101"})");
    // The end of the call leaves the speaker idle; it does not return to the radio source reported
    // before the call.
    rec = s.wait_record("101", [](const ordered_json& r) { return r["code"] != "sip"; });
    EXPECT_EQ(rec["source"], "none");
    EXPECT_EQ(rec["code"], "idle");

    // A silent speaker: the periodic tick keeps publishing, and the record turns stale.
    s.clock->advance(191s);
    s.status->_spk_status_tick();
    rec = s.wait_record("101", [](const ordered_json& r) { return r["stale"] == true; });
    EXPECT_GE(rec["age"].get<int>(), 191);

    // Not an object, or no key: nothing recorded.
    s.status->_handle_spk_health("qiv/spk/health/", "[1,2]");
    // Valid JSON, but without an spno there is no speaker to record the event under.
    s.status->_handle_spk_event(R"({"event":"boot"})");
    s.clock->advance(31s);
    s.status->_spk_status_tick();
    // 191 s plus 31 s makes 222: the age runs on from the last real news, so neither rejected
    // payload refreshed speaker 101.
    rec = s.wait_record("101", [](const ordered_json& r) { return r["age"].get<int>() >= 222; });
    const auto doc = ordered_json::parse(s.log.all().back().payload);
    EXPECT_EQ(doc["speakers"].size(), 1u) << doc;
}

TEST(SpeakerLiveStatus, PlaybackSummary) {
    struct Case {
        ordered_json record;
        const char* code;
        const char* detail;
    };
    // An active call wins over the source, as in the second row, and without call_dir the peer
    // gets no arrow. A relay "member" is reported as "follower", and an empty record counts as
    // idle.
    const Case cases[] = {
        {{{"source", "sip"}, {"call_peer", "2005"}, {"call_dir", "out"}}, "sip", "→ 2005"},
        {{{"source", "radio"}, {"call_state", "active"}, {"call_peer", "7"}}, "sip", "7"},
        {{{"source", "rtp-music"}, {"console_stream", "Song"}}, "music", "Song"},
        {{{"source", "radio"}}, "radio", ""},
        {{{"source", "relay"}, {"relay_role", "leader"}}, "relay", "leader"},
        {{{"source", "relay"}, {"relay_role", "member"}}, "relay", "follower"},
        {{{"source", "relay"}}, "relay", ""},
        {{{"source", "airplay"}}, "airplay", ""},
        {{{"source", "none"}}, "idle", ""},
        {ordered_json::object(), "idle", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SpeakerLiveStatus::_spk_playback(c.record),
                  (std::pair<std::string, std::string>{c.code, c.detail}))
            << c.record;
    // The key is the trimmed number before '#'. With no number it falls back to the MAC, trimmed
    // and in lower case.
    EXPECT_EQ(SpeakerLiveStatus::_spk_key(" 101#2001", "AA"), "101");
    EXPECT_EQ(SpeakerLiveStatus::_spk_key("", " AA:BB "), "aa:bb");
}

}  // namespace
}  // namespace qiv::audio
