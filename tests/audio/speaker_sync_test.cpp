// The speaker clock sync: the anchor arithmetic as tables, the clock responder over real UDP,
// and anchors measured on a real ffmpeg RTP sender inside the private namespace.
#include "audio/speaker_sync.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "common/proc.hpp"
#include "common/text.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/rtp_receiver.hpp"
#include "tests/support/zsync_client.hpp"

namespace qiv::audio {
namespace {

using namespace std::chrono_literals;

TEST(SpeakerSyncMath, Wrap32) {
    const struct {
        std::int64_t in, out;
    } cases[] = {
        {0, 0},
        {5, 5},
        {-5, -5},
        {(1LL << 31) - 1, (1LL << 31) - 1},
        {1LL << 31, -(1LL << 31)},
        // A later timestamp past the wrap, minus an earlier one just below it.
        {10 - 4294967290LL, 16},
        {4294967290LL - 10, -16},
    };
    for (const auto& c : cases) EXPECT_EQ(_wrap32(c.in), c.out) << c.in;
}

TEST(SpeakerSyncMath, ClockRates) {
    for (int pt : {0, 3, 8, 9}) EXPECT_EQ(rtp_clock_rate(pt), 8000);
    EXPECT_EQ(rtp_clock_rate(10), 44100);
    EXPECT_EQ(rtp_clock_rate(14), 90000);
    EXPECT_EQ(rtp_clock_rate(96), 0);
}

// 90 kHz packets every 20 ms that arrive with jitter: the least-delayed one is the anchor, also
// across a timestamp wrap; an unknown rate takes the newest.
TEST(SpeakerSyncMath, MinimumDelayAnchor) {
    const std::int64_t base = 1'000'000'000;
    const std::uint32_t ts0 = 4294967296LL - 3600;  // wraps after two packets
    const std::int64_t jitter_ms[] = {7, 3, 5, 1, 9, 4, 1};
    std::deque<SyncPacket> window;
    for (int i = 0; i < 7; ++i)
        window.push_back({static_cast<std::uint32_t>(ts0 + static_cast<std::uint32_t>(i) * 1800),
                          base + i * 20'000'000LL + jitter_ms[i] * 1'000'000LL});
    EXPECT_EQ(min_delay_index(window, 90000), 3u);  // the earliest of the two 1 ms arrivals
    EXPECT_EQ(min_delay_index(window, 0), 6u);
    EXPECT_FALSE(min_delay_index({}, 90000));
}

TEST(SpeakerSyncMath, ShiftRepublishes) {
    SyncAnchor published;
    published.ssrc = 7;
    published.ts = 4294967000u;
    published.T0 = 5'000'000'000;
    published.rate = 90000;
    SyncAnchor now = published;
    now.ts = 900 - 296;  // 900 ticks later, across the wrap: 10 ms
    const std::int64_t expected = published.T0 + 10'000'000;
    const struct {
        std::int64_t offset_ns;
        bool shifted;
    } cases[] = {
        {0, false}, {10'000'000, false}, {-10'000'000, false}, {25'000'000, true}, {-25'000'000, true}};
    for (const auto& c : cases) {
        now.T0 = expected + c.offset_ns;
        EXPECT_EQ(anchor_shifted(published, now), c.shifted) << c.offset_ns;
    }
    now.T0 = expected;
    now.ssrc = 8;
    EXPECT_TRUE(anchor_shifted(published, now));
    EXPECT_TRUE(anchor_shifted(std::nullopt, now));
    EXPECT_EQ(anchor_message(now), "sync:8:604:5010000000:90000:0:");
}

TEST(SpeakerSyncMath, PlayCommands) {
    const std::optional<std::string> own = "Hall";
    const struct {
        const char* command;
        std::optional<std::string> own_name;
        int port;  // 0: nothing watched
    } cases[] = {
        {"rtp://@239.255.1.1:5601#play#[101]#Hall", own, 5601},
        {"rtp://239.255.1.1:601#play#[601]# Hall ", own, 601},
        {"rtp://@239.255.1.1:5601#play#[101]#Lobby", own, 0},
        {"rtp://@239.255.1.1:5601#play#[101]#Lobby", std::nullopt, 5601},
        {"rtp://@239.255.1.1:5601#play#[101]#", own, 5601},
        {"rtp://@239.255.1.1:5601# Stop #[101]#Hall", own, 0},
        {"stop#[101]", own, 0},
        {"pause#[101]#Hall", own, 0},
        {"", own, 0},
    };
    for (const auto& c : cases) {
        const auto s = play_command_stream(c.command, c.own_name);
        EXPECT_EQ(s ? s->second : 0, c.port) << c.command;
        if (s) {
            EXPECT_EQ(s->first, "239.255.1.1");
        }
    }
}

// Anchors handed to the publish function, with their times.
struct Published {
    std::mutex mu;
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> items;
    bool fail = false;

    SpeakerSyncService::Publish fn() {
        return [this](const std::string& topic, const std::string& payload, std::string& error) {
            std::lock_guard lk(mu);
            if (fail) {
                error = "broker down";
                return false;
            }
            if (topic == kAnchorTopic) items.emplace_back(std::chrono::steady_clock::now(), payload);
            return true;
        };
    }
    std::vector<std::string> for_port(int port) {
        std::lock_guard lk(mu);
        std::vector<std::string> out;
        for (const auto& [at, p] : items) {
            const auto f = common::split(p, ':');
            if (f.size() == 7 && f[5] == std::to_string(port)) out.push_back(p);
        }
        return out;
    }
    std::vector<std::chrono::steady_clock::time_point> times(int port) {
        std::lock_guard lk(mu);
        std::vector<std::chrono::steady_clock::time_point> out;
        for (const auto& [at, p] : items)
            if (common::split(p, ':').size() == 7 && common::split(p, ':')[5] == std::to_string(port))
                out.push_back(at);
        return out;
    }
};

class SpeakerSyncLive : public ::testing::Test {
protected:
    static constexpr int kPort = 20510;
    void SetUp() override {
        QIV_REQUIRE_MULTICAST_ON_LO();
        service_ = std::make_unique<SpeakerSyncService>(published_.fn(), kPort);
        ASSERT_TRUE(service_->start());
        ASSERT_TRUE(test::wait_until(
            [] { return test::zsync_request(kPort, "ZSYNC1 t0=1", 200ms).has_value(); }, 5s));
    }
    std::optional<std::string> ask(const std::string& request) { return test::zsync_request(kPort, request); }
    static std::unique_ptr<common::Child> mp3_sender(int port) {
        return common::Child::spawn({"ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi",
                                     "-i", "sine=frequency=440:sample_rate=44100", "-c:a", "libmp3lame",
                                     "-b:a", "64k", "-f", "rtp",
                                     "rtp://239.255.1.1:" + std::to_string(port) + "?ttl=0"});
    }

    Published published_;
    std::unique_ptr<SpeakerSyncService> service_;
};

TEST_F(SpeakerSyncLive, ClockRequestsAndMalformedOnes) {
    const auto before = audio::monotonic_ns();
    auto reply = ask("ZSYNC1 t0=-5 port=0 diag=1");
    ASSERT_TRUE(reply);
    const auto after = audio::monotonic_ns();
    EXPECT_TRUE(reply->starts_with("ZSYNC1 t0=-5 t1=")) << *reply;
    auto f = test::zsync_fields(*reply);
    const auto t1 = std::stoll(f["t1"]), t2 = std::stoll(f["t2"]);
    EXPECT_LE(before, t1);
    EXPECT_LE(t1, t2);
    EXPECT_LE(t2, after);
    EXPECT_TRUE(reply->ends_with(" err=no_stream streams=0")) << *reply;

    for (const char* silent : {"ZSYNC2 t0=1", "ZSYNC1 t0=abc", "ZSYNC1 t0=1 port=5x", "", "   "})
        EXPECT_FALSE(ask(silent)) << silent;
    reply = ask("ZSYNC1\tt0=9 junk port=777");
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->ends_with(" err=no_listener")) << *reply;
    EXPECT_EQ(test::zsync_fields(*reply)["t0"], "9");
}

// A play command of this console for 5601 with ffmpeg sending there: an anchor at the first
// packet and then every 2 s, answered to clock requests; the RTCP that ffmpeg sends to 5602
// (the next speaker's port) anchors nothing; without packets the port goes stale, then away.
TEST_F(SpeakerSyncLive, AnchorsAnOwnStreamAndForgetsItWhenItStops) {
    EXPECT_FALSE(service_->on_call_topic("rtp://@239.255.1.1:5601#play#[101]#Lobby", std::string("Hall")));
    EXPECT_FALSE(service_->on_call_topic("pause#[101]#Hall", std::string("Hall")));
    auto reply = ask("ZSYNC1 t0=1 port=5601");
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->ends_with("err=no_listener")) << *reply;

    ASSERT_TRUE(service_->on_call_topic("rtp://@239.255.1.1:5601#play#[101]#Hall", std::string("Hall")));
    ASSERT_TRUE(service_->watch("239.255.1.1", 5602));
    EXPECT_FALSE(service_->watch("239.255.1.1", 70000));
    test::RtpReceiver rx(5601);
    ASSERT_TRUE(rx.ok()) << rx.error();
    auto ff = mp3_sender(5601);
    ASSERT_TRUE(ff);
    // The first anchor and two of the 2 s ones after it.
    ASSERT_TRUE(test::wait_until([&] { return published_.times(5601).size() >= 3; }, 15s))
        << published_.times(5601).size();

    const auto anchors = published_.for_port(5601);
    ASSERT_FALSE(anchors.empty());
    const auto first = common::split(anchors.front(), ':');
    EXPECT_EQ(first[4], "90000");
    EXPECT_FALSE(first[6].empty());  // the sending address
    const auto times = published_.times(5601);
    ASSERT_TRUE(rx.wait_for(1, 5s));
    EXPECT_LT(times.front() - rx.packets().front().at, 1s);  // with the first packet
    // First packet, then about every 2 s (a shifted anchor may add one).
    EXPECT_GE(times.size(), 3u);
    EXPECT_LE(times.size(), 5u);
    for (std::size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 1s);
    EXPECT_TRUE(published_.for_port(5602).empty());

    reply = ask("ZSYNC1 t0=1 port=5601 diag=1");
    ASSERT_TRUE(reply);
    auto f = test::zsync_fields(*reply);
    EXPECT_EQ(f["ssrc"], first[1]) << *reply;
    EXPECT_EQ(f["rate"], "90000");
    EXPECT_EQ(f["pt"], "14");
    EXPECT_EQ(f["port"], "5601");
    EXPECT_EQ(f["streams"], "2");
    EXPECT_NE(f["pkts"].find("5602:0/0"), std::string::npos) << *reply;
    // The anchor ties a timestamp to a console time of the last 3 s.
    EXPECT_LT(std::stoll(f["t1"]) - std::stoll(f["T0"]), 3'100'000'000LL);
    reply = ask("ZSYNC1 t0=1 port=0");
    ASSERT_TRUE(reply);
    EXPECT_EQ(test::zsync_fields(*reply)["port"], "5601") << *reply;
    reply = ask("ZSYNC1 t0=1 port=5602");
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->ends_with("err=not_own:none")) << *reply;

    ff->terminate();
    ff->wait(5s);
    const auto stopped = std::chrono::steady_clock::now();
    EXPECT_TRUE(test::wait_until(
        [&] {
            reply = ask("ZSYNC1 t0=1 port=5601");
            return reply && reply->ends_with("err=stale");
        },
        15s))
        << reply.value_or("(no reply)");
    const auto count = published_.for_port(5601).size();
    EXPECT_TRUE(test::wait_until(
        [&] {
            auto r = ask("ZSYNC1 t0=1 port=5601");
            return r && r->ends_with("err=no_listener");
        },
        15s));
    EXPECT_GT(std::chrono::steady_clock::now() - stopped, 11s);
    EXPECT_EQ(published_.for_port(5601).size(), count);  // nothing published while stale
}

// A failed publication is retried on the next period; a new play for the running listener
// publishes at its next packet.
TEST_F(SpeakerSyncLive, RetriesAFailedPublicationAndRearms) {
    {
        std::lock_guard lk(published_.mu);
        published_.fail = true;
    }
    ASSERT_TRUE(service_->watch("239.255.1.1", 5611));
    auto ff = mp3_sender(5611);
    ASSERT_TRUE(ff);
    ASSERT_TRUE(test::wait_until(
        [&] {
            auto r = ask("ZSYNC1 t0=1 port=5611");
            return r && r->find("ssrc=") != std::string::npos;
        },
        5s));
    {
        std::lock_guard lk(published_.mu);
        published_.fail = false;
    }
    ASSERT_TRUE(test::wait_until([&] { return !published_.for_port(5611).empty(); }, 2500ms));
    // Past the retry's burst, so that the next one comes from the re-arm. The publisher goes round
    // on its own real-time rounds and takes no clock; nothing marks the burst's end, so this stays.
    std::this_thread::sleep_for(300ms);
    const auto before = published_.for_port(5611).size();
    ASSERT_TRUE(service_->on_call_topic("rtp://@239.255.1.1:5611#play#[111]#Hall"));
    EXPECT_TRUE(test::wait_until([&] { return published_.for_port(5611).size() > before; }, 200ms));
    ff->terminate();
    ff->wait(5s);
}

}  // namespace
}  // namespace qiv::audio
