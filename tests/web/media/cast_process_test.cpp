// Cast through the real QIV_UI: a page's WebSocket (wss on 8765 with the console's CA, ws on
// 8766) plays A-law and PCM tones on a speaker port as RTP multicast, with the speaker's play,
// the backend's notice and the lease, and every way a session ends publishes the stops.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>
#include <unistd.h>

#include "common/fs.hpp"
#include "common/g711.hpp"
#include "common/mqtt.hpp"
#include "common/proc.hpp"
#include "common/sigpipe.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/mosquitto_broker.hpp"
#include "tests/support/output_watch.hpp"
#include "tests/support/retained_message.hpp"
#include "tests/support/rtp_receiver.hpp"
#include "tests/support/web_backend.hpp"

using namespace qiv;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

// The page stand-in: a python3-websockets client driven line by line.
class CastPage {
public:
    explicit CastPage(const std::string& url, const std::string& ca_file = "") {
        common::Child::Options o;
        o.pipe_stdin = true;
        o.pipe_stdout = true;
        o.stderr_to_stdout = true;
        std::vector<std::string> argv = {"/usr/bin/python3",
                                         std::string(QIV_SOURCE_DIR) + "/tests/support/cast_page.py", url};
        if (!ca_file.empty()) argv.push_back(ca_file);
        child_ = common::Child::spawn(argv, o);
        if (child_) out_ = std::make_unique<test::OutputWatch>(*child_);
    }
    bool open() { return child_ && out_->wait_for("OPEN", 10s); }
    void command(const std::string& line) {
        common::SigpipeGuard guard;
        const std::string text = line + "\n";
        if (::write(child_->stdin_fd(), text.data(), text.size()) < 0) return;
    }
    bool expect(const std::string& needle, std::chrono::milliseconds t = 10s) {
        return out_->wait_for(needle, t);
    }
    // Sends and waits for the command's end.
    bool run(const std::string& line, std::chrono::milliseconds t = 30s) {
        command(line);
        return out_->wait_for("DONE " + std::to_string(++commands_) + "\n", t);
    }
    // Sends without waiting; counted like run().
    void send(const std::string& line) {
        ++commands_;
        command(line);
    }
    // Waits until `needle` has appeared `n` times.
    bool expect_count(const std::string& needle, std::size_t n, std::chrono::milliseconds t = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + t;
        for (;;) {
            std::size_t seen = 0;
            for (auto at = text().find(needle); at != std::string::npos; at = text().find(needle, at + 1))
                ++seen;
            if (seen >= n) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            out_->wait_for("\x01", 100ms);
        }
    }
    const std::string& text() const { return out_->text(); }

private:
    std::unique_ptr<common::Child> child_;
    std::unique_ptr<test::OutputWatch> out_;
    int commands_ = 0;
};

std::string start_msg(int port, const std::string& extra = "") {
    return "send {\"type\":\"start\",\"token\":\"" + std::string(kToken) +
           "\",\"port\":" + std::to_string(port) + extra + "}";
}

// The samples of the A-law packets (payload type 8) received.
std::vector<std::int16_t> alaw_samples(const std::vector<test::RtpPacket>& packets, bool* all_pcma) {
    std::vector<std::int16_t> pcm;
    *all_pcma = !packets.empty();
    for (const auto& p : packets) {
        const auto h = test::parse_rtp(p.data);
        if (!h || h->payload_type != 8) {
            *all_pcma = false;
            continue;
        }
        for (char c : h->payload) pcm.push_back(common::alaw_decode(static_cast<std::uint8_t>(c)));
    }
    return pcm;
}

}  // namespace

TEST(CastProcess, PagesCastToSpeakersOverTheWebSocket) {
    QIV_REQUIRE_MULTICAST_ON_LO();
    test::BrokerOptions bo;
    bo.websocket = false;
    bo.tcp_port = 1883;
    test::MosquittoBroker broker(bo);
    ASSERT_TRUE(broker.start()) << broker.error();
    test::MessageLog log;
    common::MqttClient watcher(broker.client_options());
    watcher.set_message_callback(log.recorder());
    ASSERT_TRUE(watcher.connect(5s).ok());
    ASSERT_TRUE(watcher.subscribe("#", 1).wait(5s));

    test::WebBackend console("qiv-cast-process");
    ASSERT_TRUE(
        common::write_file(console.support() / "Set_Console.txt",
                           ordered_json{{"console_account", {{"Sp_Name", "Hall"}, {"MQTT IP", "127.0.0.1"}}},
                                        {"sip_enabled", false},
                                        {"Cast_WS_Token", kToken}}
                               .dump(4)));
    ASSERT_TRUE(common::write_file(console.support() / "Group.txt",
                                   R"([{"G.No": "612", "Extension.List": ["12", "15"], "Del": false}])"));
    console.set_env("QIV_ENABLE_HTTPS", "1");
    ASSERT_TRUE(console.start()) << console.out().text();
    ASSERT_TRUE(console.out().wait_for("Cast WebSocket on wss :8765 and ws :8766", 60s))
        << console.out().text();
    // Trusted as a page's browser trusts it: the console's root, else its own certificate.
    auto ca = console.request("GET", "/ca.crt");
    if (ca.status != 200) ca = console.request("GET", "/api/support/wss_cert");
    ASSERT_EQ(ca.status, 200);
    ASSERT_TRUE(common::write_file(console.dir() / "ca.pem", ca.body));

    test::RtpReceiver rtp14(14);
    test::RtpReceiver rtp612(612);
    ASSERT_TRUE(rtp14.ok() && rtp612.ok());

    // A wrong token is refused and the connection closed; nothing reaches the speakers.
    {
        CastPage page("ws://127.0.0.1:8766/");
        ASSERT_TRUE(page.open()) << page.text();
        page.send("send {\"type\":\"start\",\"token\":\"nope\",\"port\":14}");
        EXPECT_TRUE(page.expect(R"(RECV {"error":"unauthorized"})")) << page.text();
        EXPECT_TRUE(page.expect("CLOSED")) << page.text();
        page.command("close");
    }
    EXPECT_FALSE(test::has_message(log, "call_topic", "#play#"));
    EXPECT_FALSE(test::has_message(log, "qiv/mc_stream/start", ""));

    // Over wss with the console's CA: ping without a session, bad input, a group, a replacement.
    CastPage page("wss://127.0.0.1:8765/", (console.dir() / "ca.pem").string());
    ASSERT_TRUE(page.open()) << page.text();
    page.send(R"(send {"type":"ping"})");
    EXPECT_TRUE(page.expect(R"(RECV {"type":"pong"})")) << page.text();
    page.send("send x{");
    EXPECT_TRUE(page.expect(R"(RECV {"error":"Invalid JSON message"})")) << page.text();
    page.send(start_msg(14, R"(,"ip":"10.0.0.5")"));
    EXPECT_TRUE(page.expect("RECV {\"error\":\"Invalid destination")) << page.text();
    ASSERT_TRUE(page.run("alaw 0.2 440"));
    EXPECT_EQ(rtp14.count(), 0u);
    EXPECT_FALSE(test::has_message(log, "call_topic", "#play#"));

    page.send(start_msg(612, R"(,"web_client_id":"w1")"));
    ASSERT_TRUE(page.expect(R"(RECV {"status":"started","ip":"239.255.1.1","port":612})")) << page.text();
    EXPECT_TRUE(
        test::wait_until([&] { return test::has_message(log, "call_topic", "#play#[12, 15]#Hall"); }));
    EXPECT_TRUE(test::wait_until(
        [&] { return test::has_message(log, "qiv/mc_stream/start", R"("client_id":"microphone_612")"); }));
    EXPECT_TRUE(test::has_message(log, "qiv/mc_stream/start", R"("web_client_id":"w1")"));
    EXPECT_TRUE(
        test::wait_until([&] { return test::has_message(log, "qiv/rtp/lease/612", "microphone_612"); }));
    ASSERT_TRUE(page.run("alaw 0.4 440"));
    EXPECT_TRUE(rtp612.wait_for(5, 5s));

    // A second start on the same connection replaces the first: 612 goes quiet, 14 plays the tone.
    page.send(start_msg(14));
    ASSERT_TRUE(page.expect(R"(RECV {"status":"started","ip":"239.255.1.1","port":14})")) << page.text();
    rtp612.clear();
    ASSERT_TRUE(page.run("alaw 2 440"));
    ASSERT_TRUE(rtp14.wait_for(50, 5s));
    EXPECT_EQ(rtp612.count(), 0u);
    bool pcma = false;
    const auto pcm = alaw_samples(rtp14.packets(), &pcma);
    EXPECT_TRUE(pcma);
    EXPECT_NEAR(test::estimate_frequency_hz(pcm, 8000), 440, 10);

    // High quality: 16-bit PCM that ffmpeg encodes to MP3 over RTP.
    page.send(start_msg(14, R"(,"quality":"high","sampleRate":44100)"));
    ASSERT_TRUE(page.expect_count(R"(RECV {"status":"started","ip":"239.255.1.1","port":14})", 2))
        << page.text();
    rtp14.clear();
    ASSERT_TRUE(page.run("pcm 3 440 44100"));
    ASSERT_TRUE(rtp14.wait_for(30, 5s));
    const auto report = test::analyse_mpa_stream(rtp14.packets());
    EXPECT_TRUE(report.all_payload_type_14) << report.problem;
    const auto mp3 = test::decode_mp3_to_pcm(report.mp3);
    ASSERT_TRUE(mp3);
    EXPECT_NEAR(test::estimate_frequency_hz(*mp3), 440, 10);

    // Closing the page publishes the speaker's stop and the backend's.
    const std::size_t before_close = log.all().size();
    page.command("close");
    EXPECT_TRUE(test::wait_until([&] {
        return test::has_message(log, "qiv/mc_stream/stop", R"("client_id":"microphone_14")", before_close);
    }));
    EXPECT_EQ(test::retained_payload(broker.client_options(), "call_topic"), "stop#stop#[14]#Hall");
    EXPECT_TRUE(console.out().wait_for("🛑 WS disconnect cleanup: stops published (port=14)", 5s));
}
