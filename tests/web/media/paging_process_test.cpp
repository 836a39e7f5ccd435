// Cloud paging and talkback through the real QIV_UI and its cloud bridge: the phone app's voice
// on the cloud broker becomes a steady 20 ms A-law stream on a speaker port, and a talkback
// sends the console's microphone (a private PulseAudio's tone) to the phone while its replies
// play here.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <atomic>
#include <cmath>
#include <thread>

#include "common/crypto.hpp"
#include "common/g711.hpp"
#include "runtime/web_ports.hpp"
#include "tests/support/cloud_site.hpp"
#include "tests/support/pages_console.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/rtp_receiver.hpp"

using namespace qiv;
using namespace std::chrono_literals;
using nlohmann::ordered_json;

namespace {

// 200 ms of a 440 Hz tone as 8 kHz A-law, continuing from sample `at`.
std::string tone_chunk(int at, int samples = 1600, double amplitude = 16000) {
    std::string out;
    for (int i = at; i < at + samples; ++i)
        out.push_back(static_cast<char>(common::alaw_encode(
            static_cast<std::int16_t>(amplitude * std::sin(2 * M_PI * 440 * i / 8000.0)))));
    return out;
}

bool silent(const test::RtpPacket& p) {
    const auto h = test::parse_rtp(p.data);
    return h && h->payload.find_first_not_of('\xD5') == std::string_view::npos;
}

double peak_of(const std::vector<test::RtpPacket>& packets) {
    double peak = 0;
    for (const auto& p : packets)
        if (const auto h = test::parse_rtp(p.data))
            for (char c : h->payload)
                peak = std::max(peak, std::fabs(common::alaw_decode(static_cast<std::uint8_t>(c))));
    return peak;
}

struct PagingConsole {
    test::CloudSite site;
    test::CloudConsole console;
    std::uint16_t web_port = 0;

    void start(const std::map<std::string, std::string>& env = {}) {
        ASSERT_TRUE(site.start());
        auto more = env;
        more["QIV_WEB_IN_THREAD"] = "1";
        site.launch(console, "Hall", "a1", test::kCloudSecret, more);
        ASSERT_TRUE(console.out->wait_for("✅ Cloud MQTT bridge connected", 60s)) << console.out->text();
        std::optional<runtime::web_ports::Effective> ports;
        ASSERT_TRUE(test::wait_until(
            [&] {
                return (ports = runtime::web_ports::read_effective(console.dir.path() / "root")).has_value();
            },
            60s));
        web_port = static_cast<std::uint16_t>(ports->http);
    }
    // A start on the cloud, repeated until the speaker's play shows (the web's subscriber may
    // still be connecting).
    bool page(const std::string& wcid, const std::string& start) {
        return test::wait_until(
            [&] {
                site.command("paging/mic/" + wcid + "/start", start);
                return test::wait_until(
                    [&] { return test::has_message(site.local_log, "call_topic", "#play#"); }, 1s);
            },
            30s);
    }
    void chunk(const std::string& wcid, const std::string& alaw) {
        site.command("paging/mic/" + wcid + "/data", common::base64_encode(alaw));
    }
};

}  // namespace

TEST(PagingProcess, CloudVoiceBecomesASteadySpeakerStream) {
    QIV_REQUIRE_MULTICAST_ON_LO();
    PagingConsole c;
    c.start();
    test::RtpReceiver rtp(14);
    ASSERT_TRUE(rtp.ok());

    // Meant for another console: nothing plays.
    c.site.command("paging/mic/w0/start", R"({"port":14,"target_console":"Other"})");
    // Room for a start, which must not come. The web takes starts on two workers, so the next
    // start's play does not show that this one is done: this wait must stay.
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(c.page("w1", R"({"port":14,"volume":50})"));
    EXPECT_TRUE(test::has_message(c.site.local_log, "call_topic", "--network-caching=400"));
    EXPECT_FALSE(test::has_message(c.site.local_log, "qiv/mc_stream/start", "\"w0\""));
    EXPECT_TRUE(test::wait_until(
        [&] { return test::has_message(c.site.local_log, "qiv/rtp/lease/14", "micpage_14"); }));
    EXPECT_TRUE(test::wait_until([&] {
        return test::has_message(c.site.local_log, "qiv/mc_stream/start", R"("client_id":"micpage_14")");
    }));

    // 200 ms chunks at the real rate: nothing before the prebuffer, then 172-byte frames at 50/s
    // carrying the tone at half its level.
    rtp.clear();
    const auto first = std::chrono::steady_clock::now();
    for (int k = 0; k < 15; ++k) {
        c.chunk("w1", tone_chunk(k * 1600));
        std::this_thread::sleep_until(first + k * 200ms + 200ms);
    }
    ASSERT_TRUE(rtp.wait_for(100, 5s));
    const auto packets = rtp.packets();
    const double start_s = std::chrono::duration<double>(packets.front().at - first).count();
    EXPECT_GT(start_s, 0.35);
    EXPECT_LT(start_s, 1.2);
    std::optional<test::RtpHeader> prev;
    for (const auto& p : packets) {
        const auto h = test::parse_rtp(p.data);
        ASSERT_TRUE(h);
        EXPECT_EQ(h->payload_type, 8);
        EXPECT_EQ(p.data.size(), 172u);
        if (prev) {
            EXPECT_EQ(static_cast<std::uint16_t>(h->sequence - prev->sequence), 1);
            EXPECT_EQ(h->timestamp - prev->timestamp, 160u);
        }
        prev = h;
    }
    // Paced, never sent in bursts (a loaded machine may run a little slow, never fast).
    const double span = std::chrono::duration<double>(packets.back().at - packets.front().at).count();
    EXPECT_LT((packets.size() - 1) / span, 53);
    EXPECT_GT((packets.size() - 1) / span, 35);
    const double peak = peak_of(packets);
    EXPECT_GT(peak, 16000 * 0.5 * 0.85);
    EXPECT_LT(peak, 16000 * 0.5 * 1.15);

    // A 2 s burst keeps its newest 800 ms.
    ASSERT_TRUE(test::wait_until([&] { return !rtp.packets().empty() && silent(rtp.packets().back()); }, 3s));
    rtp.clear();
    c.chunk("w1", tone_chunk(0, 16000));
    ASSERT_TRUE(test::wait_until(
        [&] {
            const auto got = rtp.packets();
            return got.size() > 45 && silent(got.back());
        },
        5s));
    std::size_t audio = 0;
    for (const auto& p : rtp.packets()) audio += !silent(p);
    EXPECT_NEAR(static_cast<double>(audio), 40, 2);

    // 3 s without audio end the session with its stops.
    const std::size_t from = c.site.local_log.all().size();
    EXPECT_TRUE(c.console.out->wait_for("📢 Paging MQTT stop wcid=w1 port=14", 6s)) << c.console.out->text();
    EXPECT_TRUE(test::wait_until(
        [&] { return test::has_message(c.site.local_log, "call_topic", "stop#stop#[14]#Hall", from); }));
    EXPECT_TRUE(test::wait_until([&] {
        return test::has_message(c.site.local_log, "qiv/mc_stream/stop", R"("client_id":"micpage_14")");
    }));
    test::stop(c.console);
}

TEST(PagingProcess, TalkbackSendsTheMicrophoneAndPlaysReplies) {
    test::PulseServer pulse;
    ASSERT_TRUE(pulse.start()) << pulse.error();
    ASSERT_TRUE(pulse.add_tone_microphone(440));
    std::map<std::string, std::string> env;
    for (const auto& [k, v] : pulse.env()) env[k] = v;
    PagingConsole c;
    c.start(env);
    test::SessionClient web("127.0.0.1", c.web_port);
    // The console's own pages are logged in as its user.
    // Ready for an id the console never made starts nothing.
    c.site.command("paging/talkback/tb_000000000000/ready", R"({"user":"x"})");
    const auto started = web.ask("POST", "/api/talkback/start", R"({"target_user":"sara"})");
    ASSERT_EQ(started.status, 200) << started.body;
    const auto body = ordered_json::parse(started.body);
    const std::string wcid = body.value("wcid", "");
    ASSERT_EQ(wcid.size(), 15u);
    EXPECT_TRUE(wcid.starts_with("tb_"));
    EXPECT_EQ(wcid.find_first_not_of("0123456789abcdef", 3), std::string::npos);
    EXPECT_TRUE(
        test::wait_until([&] { return test::has_message(c.site.local_log, "qiv/talkback/invite", wcid); }));
    EXPECT_EQ(ordered_json::parse(web.ask("GET", "/api/talkback/status?wcid=tb_000000000000").body)["state"],
              "unknown");
    EXPECT_FALSE(test::has_message(c.site.local_log, "paging/talkback/tb_000000000000/data", ""));
    EXPECT_EQ(ordered_json::parse(web.ask("GET", "/api/talkback/status?wcid=" + wcid).body)["state"],
              "ringing");

    // The phone answers: 1600-byte A-law blocks of the tone, about 200 ms apart.
    const std::string data = "paging/talkback/" + wcid + "/data";
    c.site.command("paging/talkback/" + wcid + "/ready", R"({"user":"sara"})");
    ASSERT_TRUE(c.site.local_log.wait_count(data, 10, 10s));
    EXPECT_EQ(ordered_json::parse(web.ask("GET", "/api/talkback/status?wcid=" + wcid).body)["state"],
              "answered");
    std::vector<std::int16_t> pcm;
    for (const auto& m : c.site.local_log.all()) {
        if (m.topic != data) continue;
        const auto alaw = common::base64_decode(m.payload);
        ASSERT_TRUE(alaw);
        EXPECT_EQ(alaw->size(), 1600u);
        for (char ch : *alaw) pcm.push_back(common::alaw_decode(static_cast<std::uint8_t>(ch)));
    }
    EXPECT_NEAR(test::estimate_frequency_hz(pcm, 8000), 440, 15);

    // Replies play here and hold the uplink while they come.
    std::atomic<int> replies{0};
    std::jthread phone([&] {
        const auto t0 = std::chrono::steady_clock::now();
        for (int k = 0; k < 15; ++k) {
            c.site.command("paging/talkback/" + wcid + "/reply", common::base64_encode(tone_chunk(k * 1600)));
            ++replies;
            std::this_thread::sleep_until(t0 + (k + 1) * 200ms);  // the phone's pace
        }
    });
    EXPECT_TRUE(test::wait_until(
        [&] {
            for (const auto& in : pulse.inputs())
                if (in.sink == "hw_out") return true;
            return false;
        },
        5s));
    // Measured over replies, not time: a second of them (one uplink chunk may be on its way).
    ASSERT_TRUE(test::wait_until([&] { return replies >= 4; }, 10s));
    const std::size_t during = c.site.local_log.count(data);
    ASSERT_TRUE(test::wait_until([&] { return replies >= 9; }, 10s));
    EXPECT_LE(c.site.local_log.count(data), during + 1);
    phone.join();
    EXPECT_TRUE(c.site.local_log.wait_count(data, during + 5, 5s));

    // The stop route ends it with the empty end message.
    EXPECT_EQ(web.ask("POST", "/api/talkback/stop", R"({"wcid":")" + wcid + R"("})").status, 200);
    EXPECT_TRUE(test::wait_until(
        [&] { return test::has_message(c.site.local_log, "paging/talkback/" + wcid + "/end", ""); }));
    EXPECT_EQ(ordered_json::parse(web.ask("GET", "/api/talkback/status?wcid=" + wcid).body)["state"],
              "ended");
    test::stop(c.console);
}
