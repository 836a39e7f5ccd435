// The music page's Cast card in the real programs: a person on another host, with a microphone
// that hears a 440 Hz tone, casts to a speaker over HTTPS in both qualities, and closing the tab
// ends it on the speaker and at the backend.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/g711.hpp"
#include "runtime/web_ports.hpp"
#include "tests/support/pages_console.hpp"
#include "tests/support/retained_message.hpp"
#include "tests/support/rtp_receiver.hpp"
#include "tests/support/second_namespace.hpp"

using namespace qiv;
using namespace qiv::test;

namespace {

// Compares the state's key and not the words shown, which change with the language. The key is put
// between single quotes as it is, so it must not contain one.
std::string state_is(const std::string& key) {
    return "return document.getElementById('cast-state').dataset.key === '" + key + "';";
}

// The frequency of the A-law packets received, 0 when any is not payload type 8.
double alaw_frequency(const std::vector<RtpPacket>& packets) {
    std::vector<std::int16_t> pcm;
    for (const auto& p : packets) {
        const auto h = parse_rtp(p.data);
        // A single packet of another kind gives 0 for the whole set, which is far outside the
        // range the caller accepts.
        if (!h || h->payload_type != 8) return 0;
        // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative
        // before decoding.
        for (char c : h->payload) pcm.push_back(common::alaw_decode(static_cast<std::uint8_t>(c)));
    }
    return estimate_frequency_hz(pcm, 8000);
}

}  // namespace

// The programs and the RTP receiver run in the test's own namespace, the browser in a second one,
// so page and sound cross the network as from another host. Both qualities follow the same path:
// start, wait for the live state, drop old packets, then measure the pitch of new ones.
TEST(CastPage, MicrophoneCastsToASpeakerFromAnotherHost) {
    QIV_REQUIRE_MULTICAST_ON_LO();
    TempDir dir("cast-page");
    ASSERT_TRUE(make_tone_file(dir.path() / "mic.wav", {.frequency_hz = 440, .seconds = 30}));
    PagesConsole console(program("/app/QIV_UI"), {}, {{"QIV_ENABLE_HTTPS", "1"}});
    ASSERT_TRUE(console.wait_ready()) << console.out().text();
    // The cast sockets are waited for separately, since the page being ready does not say that
    // they are listening.
    ASSERT_TRUE(console.out().wait_for("Cast WebSocket on wss :8765 and ws :8766", 60s))
        << console.out().text();
    const auto ports = runtime::web_ports::read_effective(console.root());
    ASSERT_TRUE(ports && ports->https);
    // The browser must accept the console's certificate, because a page from another host gets the
    // microphone only over a secure connection.
    const auto cert = console.local("GET", "/api/support/wss_cert");
    ASSERT_EQ(cert.status, 200);
    ASSERT_TRUE(common::write_file(dir.path() / "cert.pem", cert.body));
    const std::string trust = WebBrowser::trust_arg(dir.path() / "cert.pem");
    ASSERT_FALSE(trust.empty());
    RtpReceiver rtp(101);
    ASSERT_TRUE(rtp.ok()) << rtp.error();

    std::string error;
    // An ASSERT that fails in the lambda leaves only the lambda; the checks after the call are
    // still reached if it reports success.
    const bool ran = run_from_second_namespace(
        [&] {
            // The flags grant the microphone without a prompt, feed it from mic.wav and let audio
            // start without a gesture.
            WebBrowser b(360, 800,
                         {trust, "--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream",
                          "--use-file-for-fake-audio-capture=" + (dir.path() / "mic.wav").string(),
                          "--autoplay-policy=no-user-gesture-required"});
            ASSERT_TRUE(b.ok()) << b.error();
            const std::string base =
                "https://" + std::string(kOurAddress) + ":" + std::to_string(ports->https);
            login(b, base, "admin", "907318");
            ASSERT_TRUE(b.go(base + "/music?section=cast"));
            ASSERT_TRUE(settled(b));
            // closest() looks at the card itself and everything around it, so a hidden section
            // counts as well.
            ASSERT_TRUE(b.wait_for("return !document.getElementById('cast-card').closest('[hidden]');"));

            // Standard quality: A-law made by the page, sent as it comes.
            ASSERT_TRUE(
                b.wait_for("return [...document.getElementById('cast-speaker').options].length > 1;"));
            ASSERT_TRUE(choose(b, "#cast-speaker", "101"));
            ASSERT_TRUE(b.click("#cast-start"));
            ASSERT_TRUE(b.wait_for(state_is("music.cast.live")))
                << b.run("return document.getElementById('cast-state').textContent;");
            // Only packets from the running cast are measured; 425 to 455 Hz passes.
            rtp.clear();
            ASSERT_TRUE(rtp.wait_for(100, 10s));
            EXPECT_NEAR(alaw_frequency(rtp.packets()), 440, 15);

            // High quality: PCM that the console encodes to MP3.
            ASSERT_TRUE(b.click("#cast-stop"));
            ASSERT_TRUE(b.wait_for(state_is("music.cast.stopped")));
            ASSERT_TRUE(choose(b, "#cast-quality", "high"));
            ASSERT_TRUE(b.click("#cast-start"));
            ASSERT_TRUE(b.wait_for(state_is("music.cast.live")));
            // Needed here above all: A-law packets left from the first cast would break the
            // payload type 14 check.
            rtp.clear();
            ASSERT_TRUE(rtp.wait_for(60, 10s));
            const auto report = analyse_mpa_stream(rtp.packets());
            EXPECT_TRUE(report.all_payload_type_14) << report.problem;
            const auto pcm = decode_mp3_to_pcm(report.mp3);
            ASSERT_TRUE(pcm);
            EXPECT_NEAR(estimate_frequency_hz(*pcm), 440, 15);

            // Closing the tab ends the cast.
            const std::size_t from = console.log.all().size();
            // Leaving the page unloads it as closing the tab would, while the browser keeps
            // running.
            ASSERT_TRUE(b.go("about:blank"));
            EXPECT_TRUE(wait_until(
                [&] {
                    return has_message(console.log, "qiv/mc_stream/stop", R"("client_id":"microphone_101")",
                                       from);
                },
                10s));
        },
        &error);
    ASSERT_TRUE(ran) << error;
    common::MqttOptions broker;
    broker.host = "127.0.0.1";
    // The retained message is what a client subscribing later gets, so it must say that speaker
    // 101 has stopped.
    EXPECT_EQ(retained_payload(broker, "call_topic"), "stop#stop#[101]#My_Console");
}
