// The browser MQTT proxy: the packet cutter, the proxy against a real mosquitto with real
// WebSocket clients, the proxy announced by the real QIV_UI, and the relay on the web console's
// own port for logged-in pages of other devices.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "common/mqtt.hpp"
#include "common/proc.hpp"
#include "tests/support/backend_env.hpp"
#include "tests/support/held_port.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/mosquitto_broker.hpp"
#include "tests/support/output_watch.hpp"
#include "tests/support/raw_http_client.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/second_namespace.hpp"
#include "tests/support/test_paths.hpp"
#include "tests/support/console_program.hpp"
#include "web/shell/mqtt_browser_proxy.hpp"

namespace qiv::web::shell::test {
namespace {

using namespace std::chrono_literals;
using qiv::test::start_console_program;
namespace fs = std::filesystem;

// Feeds the cutter the way a socket would, in pieces that ignore packet borders, and checks after
// each piece which packets came out.
TEST(MqttPacketCutter, CutsTheBrokerStreamIntoWholePackets) {
    // The explicit length is needed because the bytes contain zeros: built from the bare literal,
    // the string would end after two bytes.
    const std::string connack("\x20\x02\x00\x00", 4);
    const std::string ping("\xd0\x00", 2);
    // Remaining length 321: two length bytes (0xc1 0x02), 324 bytes in all.
    const std::string big = std::string("\x30\xc1\x02", 3) + std::string(321, 'x');
    struct Case {
        const char* what;
        std::vector<std::string> reads;
        // One entry for each read, holding the packets that read completed. An empty entry means
        // the cutter is still waiting for more bytes.
        std::vector<std::vector<std::string>> sent_after_each;
        std::size_t left = 0;  // bytes still waiting at the end
    };
    // In the third row the first read ends after 0xc1, whose top bit says that another length byte
    // follows. With 0x02 the length is 65 + 2 * 128 = 321. The reads bring 2, 300 and 22 bytes,
    // 324 together, and only the last one completes the packet.
    const Case cases[] = {
        {"two packets in one read", {connack + ping}, {{connack, ping}}},
        {"one packet over two reads", {connack.substr(0, 3), connack.substr(3)}, {{}, {connack}}},
        {"length bytes split", {big.substr(0, 2), big.substr(2, 300), big.substr(302)}, {{}, {}, {big}}},
        {"a whole packet and the start of the next",
         {big + ping.substr(0, 1), ping.substr(1)},
         {{big}, {ping}}},
        {"one byte", {std::string(1, '\x30')}, {{}}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The buffer lives across the reads of a case: the cutter takes whole packets off its
        // front and leaves the unfinished rest for the next call.
        std::string buffer;
        for (std::size_t i = 0; i < c.reads.size(); ++i) {
            buffer += c.reads[i];
            // Starts as true so that the cutter has to clear it itself; the malformed case below
            // starts from false for the same reason.
            bool malformed = true;
            EXPECT_EQ(cut_mqtt_packets(buffer, &malformed), c.sent_after_each[i]) << "after read " << i;
            EXPECT_FALSE(malformed);
        }
        EXPECT_EQ(buffer.size(), c.left);
    }
    // MQTT allows at most four length bytes, and here the fourth still announces another. No
    // further input could make this a packet, so it must be reported as malformed and not waited
    // on.
    std::string endless("\x30\xff\xff\xff\xff\x01", 6);
    bool malformed = false;
    EXPECT_TRUE(cut_mqtt_packets(endless, &malformed).empty());
    EXPECT_TRUE(malformed);
}

// A browser's MQTT over WebSocket, by an independent client (python3-websockets): CONNECT,
// SUBSCRIBE t/x, "ready", then every further message as hex, one line each.
constexpr const char* kBrowserScript = R"PY(
import asyncio, sys, websockets
async def main():
    async with websockets.connect(sys.argv[1], subprotocols=["mqtt"]) as ws:
        await ws.send(b"\x10\x0e\x00\x04MQTT\x04\x02\x00\x3c\x00\x02py")
        print("connack", (await ws.recv()).hex(), flush=True)
        await ws.send(b"\x82\x08\x00\x01\x00\x03t/x\x00")
        print("suback", (await ws.recv()).hex(), flush=True)
        print("ready", flush=True)
        while True:
            m = await ws.recv()
            print("message", type(m).__name__, m.hex(), flush=True)
asyncio.run(main())
)PY";

// In a network of its own a test can expect exact ports, such as 18091 for the proxy and 1883 for
// the broker, whatever else runs on the machine.
class MqttBrowserProxyProcess : public ::testing::Test {
protected:
    void SetUp() override {
        // The proxy's fallback ports are fixed: this test has a network of its own.
        std::string error;
        ASSERT_TRUE(qiv::test::enter_fresh_network(&error)) << error;
    }
    // Holds the captured log, the browser script or the console's root, depending on the test.
    qiv::test::TempDir dir{"qiv-mqtt-proxy"};
};

// Follows one proxy through its life: the choice of port, an independent browser client, the
// console's own client, a caller from another network, and at last a broker that is gone.
TEST_F(MqttBrowserProxyProcess, RelaysBrowsersToTheBroker) {
    // Starts before the proxy, because the lines about the busy port and the chosen address are
    // written while it starts.
    qiv::test::LogCapture log(dir.path());
    qiv::test::BrokerOptions plain;
    // This broker speaks plain TCP only, so a WebSocket client that gets through must have come by
    // way of the proxy.
    plain.websocket = false;
    qiv::test::MosquittoBroker broker(plain);
    ASSERT_TRUE(broker.start()) << broker.error();
    qiv::test::ScopedEnv on("QIV_MQTT_BROWSER_PROXY", "1");

    // The preferred port is taken: the next of the list is used.
    qiv::test::HeldPort held;
    MqttBrowserProxy proxy;
    // The broker's address is given as a function that refers to the local broker, so the broker
    // is declared first and outlives the proxy.
    ASSERT_TRUE(
        proxy.start([&] { return std::pair(broker.host(), broker.tcp_port()); }, "127.0.0.1", held.port()));
    ASSERT_EQ(proxy.port(), 18091);
    EXPECT_EQ(proxy.ws_url(), "ws://127.0.0.1:18091");
    EXPECT_TRUE(log.has("MQTT browser proxy: port " + std::to_string(held.port()) + " busy")) << log.text();
    EXPECT_TRUE(log.has("MQTT browser WebSocket proxy on ws://127.0.0.1:18091")) << log.text();

    common::Child::Options opts;
    opts.pipe_stdout = true;
    const fs::path script = dir.path() / "browser.py";
    ASSERT_TRUE(common::write_file(script, kBrowserScript));
    auto browser = common::Child::spawn({"/usr/bin/python3", script.string(), "ws://127.0.0.1:18091/"}, opts);
    ASSERT_TRUE(browser);
    qiv::test::OutputWatch out(*browser);
    // "ready" is printed after the SUBACK. A message published before that would not be delivered,
    // as it is not retained.
    ASSERT_TRUE(out.wait_for("ready", 20s)) << out.text() << log.text();
    // CONNACK with return code 0, then SUBACK for packet id 1 with QoS 0 granted.
    EXPECT_NE(out.text().find("connack 20020000"), std::string::npos) << out.text();
    EXPECT_NE(out.text().find("suback 9003000100"), std::string::npos) << out.text();
    for (const char* text : {"hello", "bye"}) {
        const auto r = common::run({"mosquitto_pub", "-h", "127.0.0.1", "-p",
                                    std::to_string(broker.tcp_port()), "-t", "t/x", "-m", text});
        ASSERT_TRUE(r.ok()) << r.err;
    }
    // Each PUBLISH is one binary message, whole and alone.
    ASSERT_TRUE(out.wait_for("message bytes 30080003742f78627965", 20s)) << out.text();
    // The second byte is the remaining length: 0x0a is 2 length bytes, 3 for "t/x" and 5 for
    // "hello"; 0x08 is the same with 3 for "bye". The two lines must follow each other directly,
    // so neither packet was split or joined to the other.
    EXPECT_NE(out.text().find("message bytes 300a0003742f7868656c6c6f\nmessage bytes 30080003742f78627965"),
              std::string::npos)
        << out.text();
    // The script reads in an endless loop and has to be killed; the wait then collects the
    // process.
    browser->kill();
    browser->wait(5s);

    // The console's own MQTT client over ws:// through the proxy, both ways.
    common::MqttOptions o;
    o.host = "127.0.0.1";
    o.port = 18091;
    o.transport = common::MqttTransport::WebSocket;
    qiv::test::MessageLog messages;  // outlives the client that records into it
    common::MqttClient client(o);
    client.set_message_callback(messages.recorder());
    ASSERT_TRUE(client.connect(10s).ok());
    // The subscription is confirmed before the publish, or the client could miss its own message.
    ASSERT_TRUE(client.subscribe("t/y", 1).wait(10s));
    ASSERT_TRUE(client.publish("t/y", "round trip", 1).wait(10s));
    ASSERT_TRUE(messages.wait_count("t/y", 1, 10s));
    EXPECT_EQ(messages.all().front().payload, "round trip");
    client.disconnect();

    // Only the loopback interface is served.
    std::string error;
    // Starts as true, so the check fails unless the connection was really tried and refused.
    bool connected = true;
    const bool ran = qiv::test::run_from_second_namespace(
        [&] { connected = qiv::test::TestSocket::connect(18091, false, qiv::test::kOurAddress) != nullptr; },
        &error);
    ASSERT_TRUE(ran) << error;
    EXPECT_FALSE(connected);

    // Without a broker a new browser is closed with 1011.
    broker.stop();
    qiv::test::HttpReply handshake;
    // The handshake still succeeds without a broker. The failure comes afterwards as a close
    // frame, which can carry a code and a reason.
    auto ws = qiv::test::TestWebSocket::connect(18091, false, "/", "mqtt", &handshake);
    ASSERT_TRUE(ws) << handshake.status;
    EXPECT_EQ(handshake.header("sec-websocket-protocol"), "mqtt");
    // Pings (opcode 9) may come first and are skipped; the frame wanted is the close, opcode 8.
    auto frame = ws->read_frame(15s);
    while (frame.opcode == 9) frame = ws->read_frame(15s);
    ASSERT_EQ(frame.opcode, 8) << frame.payload;
    // A close payload begins with a two-byte code, high byte first, and the reason follows. 1011
    // arrives as 0x03 0xf3, or 3 * 256 + 243. The casts matter where char is signed, since 0xf3
    // would become negative and spoil the sum.
    ASSERT_GE(frame.payload.size(), 2u);
    EXPECT_EQ(
        (static_cast<unsigned char>(frame.payload[0]) << 8) | static_cast<unsigned char>(frame.payload[1]),
        1011);
    EXPECT_EQ(frame.payload.substr(2), "broker unreachable");
    EXPECT_TRUE(
        log.has("MQTT browser proxy: broker unreachable 127.0.0.1:" + std::to_string(broker.tcp_port())))
        << log.text();
    proxy.stop();
}

TEST_F(MqttBrowserProxyProcess, ForcedOffStartsNothing) {
    // The spaces and capitals are deliberate: the setting has to be recognized in this form too.
    qiv::test::ScopedEnv off("QIV_MQTT_BROWSER_PROXY", " OFF ");
    EXPECT_FALSE(default_proxy_enabled());
    MqttBrowserProxy proxy;
    // The refusal comes from the setting alone, and no port is reported afterwards.
    EXPECT_FALSE(proxy.start([] { return std::pair(std::string("127.0.0.1"), 1883); }));
    EXPECT_EQ(proxy.port(), std::nullopt);
}

// The real backend announces its proxy to pages when forced on, and binds nothing otherwise.
TEST_F(MqttBrowserProxyProcess, BackendAnnouncesItsProxy) {
    for (const char* setting : {"1", "0"}) {
        SCOPED_TRACE(setting);
        // Comparing with a std::string compares the characters; two plain pointers would compare
        // addresses.
        const bool on = setting == std::string("1");
        // Each round has its own directories, so nothing the first backend stored can reach the
        // second.
        qiv::test::TempDir run("qiv-proxy-ui");
        qiv::test::write_local_console(run.path() / "root", run.path() / "userdata");
        auto env = qiv::test::backend_test_env(run.path() / "root", run.path() / "userdata");
        env["QIV_MQTT_BROWSER_PROXY"] = setting;
        const int proxy_port = std::stoi(env["QIV_MQTT_BROWSER_PROXY_PORT"]);
        const int http = std::stoi(env["QIV_HTTP_PORT"]);
        std::unique_ptr<qiv::test::OutputWatch> out;
        auto backend = qiv::test::spawn_console_with_web(env, out);
        qiv::test::BackendGuard backend_guard(backend);
        ASSERT_TRUE(backend);
        ASSERT_TRUE(out->wait_for("✅ Web console serving", 60s)) << out->text();

        // /api/mqtt wants the login flag: the kiosk's session has it.
        const auto config = qiv::test::console_call(http, "GET", "/api/config");
        // Only the name=value part before the first semicolon goes back in a Cookie header; the
        // attributes after it are for the browser.
        const std::string set = config.header("set-cookie");
        const auto mqtt = qiv::test::http_request(
            static_cast<std::uint16_t>(http), "GET", "/api/mqtt",
            {{"Host", "127.0.0.1"}, {"Connection", "close"}, {"Cookie", set.substr(0, set.find(';'))}}, "",
            false, 30s);
        ASSERT_EQ(mqtt.status, 200) << mqtt.body;
        const auto view = nlohmann::json::parse(mqtt.body);
        if (on) {
            EXPECT_EQ(view.value("mqtt_browser_proxy_ws", ""), "ws://127.0.0.1:" + std::to_string(proxy_port))
                << view;
            EXPECT_TRUE(out->wait_for(
                "MQTT browser WebSocket proxy on ws://127.0.0.1:" + std::to_string(proxy_port), 5s));
        } else {
            // With the proxy off the key must be missing altogether, not present with an empty
            // value.
            EXPECT_FALSE(view.contains("mqtt_browser_proxy_ws")) << view;
        }
        // Tries the port itself, so the announcement is checked against what is really listening.
        EXPECT_EQ(qiv::test::TestSocket::connect(static_cast<std::uint16_t>(proxy_port)) != nullptr, on);
        qiv::test::stop_backend(*backend, *out);
    }
}

// A phone on the LAN reaches the broker, which answers on loopback only, through the web
// console's own HTTP port once logged in: its MQTT goes both ways. Without a session, and from
// another site's page that carries the user's cookie, there is no link.
TEST_F(MqttBrowserProxyProcess, WebPortRelaysLoggedInPagesOfOtherDevices) {
    qiv::test::BrokerOptions loopback_only;
    loopback_only.websocket = false;
    loopback_only.tcp_port = 1883;  // where the console's settings point
    qiv::test::MosquittoBroker broker(loopback_only);
    ASSERT_TRUE(broker.start()) << broker.error();
    const fs::path root = dir.path() / "root";
    fs::create_directories(root / "Support");
    // The login request further down uses this same user and password, and the broker address
    // leads to the loopback broker above.
    ASSERT_TRUE(common::write_file(
        root / "Support" / "Set_Console.txt",
        R"({"user": "admin", "pass": "907318", "console_account": {"MQTT IP": "127.0.0.1"}})"));
    auto console = start_console_program(root, dir.path() / "userdata");
    ASSERT_TRUE(console.serving) << (console.out ? console.out->text() : "");
    qiv::test::MessageLog seen;
    // Connects straight to the broker, so what it sees has really arrived there and was not just
    // echoed by the relay.
    common::MqttClient watcher(broker.client_options());
    watcher.set_message_callback(seen.recorder());
    ASSERT_TRUE(watcher.connect(10s).ok());
    ASSERT_TRUE(watcher.subscribe("t/x", 1).wait(10s));

    std::string error;
    // The function runs in another network and plays the phone. A failed ASSERT inside it leaves
    // only the function, so the checks after it still run.
    const bool ran = qiv::test::run_from_second_namespace(
        [&] {
            const std::string host = qiv::test::kOurAddress;
            // The broker cannot be reached directly from there, so the later exchange must pass
            // through the console's port.
            EXPECT_EQ(qiv::test::TestSocket::connect(1883, false, host), nullptr);
            qiv::test::HttpReply reply;
            // Without a cookie the upgrade is refused with a plain HTTP status, so no WebSocket
            // comes back and the reason is read from the reply.
            EXPECT_FALSE(
                qiv::test::TestWebSocket::connect(console.http, false, "/mqtt", "mqtt", &reply, host));
            EXPECT_EQ(reply.status, 401);

            const auto login = qiv::test::http_request_to(
                host, console.http, "POST", "/api/auth/login",
                {{"Host", host}, {"Content-Type", "application/json"}, {"Connection", "close"}},
                R"({"username": "admin", "password": "907318"})");
            ASSERT_EQ(login.status, 200) << login.body;
            const std::string set = login.header("set-cookie");
            const std::string cookie = set.substr(0, set.find(';'));
            const std::string where = host + ":" + std::to_string(console.http);
            const std::string own = "http://" + where;
            // The session cookie is valid here. Only the Origin differs from the accepted attempt
            // below, so the 403 is about the page's site and not the login.
            EXPECT_FALSE(qiv::test::TestWebSocket::connect(
                console.http, false, "/mqtt", "mqtt", &reply, host,
                {{"Host", where}, {"Cookie", cookie}, {"Origin", "http://elsewhere.example"}}));
            EXPECT_EQ(reply.status, 403);

            auto ws =
                qiv::test::TestWebSocket::connect(console.http, false, "/mqtt", "mqtt", &reply, host,
                                                  {{"Host", where}, {"Cookie", cookie}, {"Origin", own}});
            ASSERT_TRUE(ws) << reply.status << " " << reply.body;
            EXPECT_EQ(reply.header("sec-websocket-protocol"), "mqtt");
            // Gives the next frame that is not a ping, so keepalive traffic cannot be taken for an
            // MQTT answer.
            const auto next = [&] {
                auto f = ws->read_frame(15s);
                while (f.opcode == 9) f = ws->read_frame(15s);
                return f;
            };
            // Reading the bytes as unsigned keeps each at two digits, which with the ending zero
            // fills the three-character buffer.
            const auto hex = [](const std::string& bytes) {
                std::string out;
                char b[3];
                for (unsigned char c : bytes) {
                    std::snprintf(b, sizeof b, "%02x", c);
                    out += b;
                }
                return out;
            };
            // The lengths are spelled out because the packets contain zeros: 16 is the two-byte
            // header plus 0x0e, and the SUBSCRIBE below is 2 + 8 = 10.
            ASSERT_TRUE(ws->send(2, std::string("\x10\x0e\x00\x04MQTT\x04\x02\x00\x3c\x00\x02pp", 16)));
            EXPECT_EQ(hex(next().payload), "20020000");
            ASSERT_TRUE(ws->send(2, std::string("\x82\x08\x00\x01\x00\x03t/x\x00", 10)));
            EXPECT_EQ(hex(next().payload), "9003000100");
            ASSERT_TRUE(ws->send(2, std::string("\x30\x0a\x00\x03t/xhello", 12)));
            // The phone subscribed to the topic it publishes on, so the broker sends its message
            // back, byte for byte the same at QoS 0.
            EXPECT_EQ(next().payload, std::string("\x30\x0a\x00\x03t/xhello", 12));
        },
        &error);
    ASSERT_TRUE(ran) << error;
    // The phone's message reached the broker itself.
    ASSERT_TRUE(seen.wait_count("t/x", 1, 10s));
    EXPECT_EQ(seen.all().front().payload, "hello");
    ::kill(console.child->pid(), SIGTERM);
    // Waits for the console to exit after SIGTERM, before the fixture's directory with its root
    // goes away.
    console.child->wait(20s);
}

}  // namespace
}  // namespace qiv::web::shell::test
