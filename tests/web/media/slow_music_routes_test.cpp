// The music routes that wait on a peer (the framing proxy, the active clients) and the routes
// that publish to the broker for anonymous callers, against a LAN peer that floods them: the
// kiosk and a remote login are answered meanwhile. And what broken requests are answered.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <atomic>
#include <mutex>
#include <thread>

#include "common/fs.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/mosquitto_broker.hpp"
#include "tests/support/pages_console.hpp"
#include "tests/support/raw_http_client.hpp"
#include "tests/support/retained_message.hpp"
#include "tests/support/second_namespace.hpp"
#include "tests/support/machine_skip.hpp"
#include "tests/support/console_program.hpp"

using namespace qiv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kConsoleSide = "100.64.0.1";
constexpr const char* kSite = "100.64.0.7";

// A site that sends its headers and then one byte a second, until released.
class TricklingSite {
public:
    bool listen() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(8080);
        ::inet_pton(AF_INET, kSite, &a.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0)
            return false;
        acceptor_ = std::thread([this] { accept_loop(); });
        return true;
    }
    void release() { released_ = true; }
    ~TricklingSite() {
        released_ = true;
        if (acceptor_.joinable()) acceptor_.join();
        for (auto& t : peers_) t.join();
        if (fd_ >= 0) ::close(fd_);
    }

private:
    void accept_loop() {
        while (!released_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) != 1) continue;
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c >= 0) peers_.emplace_back([this, c] { trickle(c); });
        }
    }
    void trickle(int c) {
        const std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 100000\r\n\r\n";
        (void)!::send(c, head.data(), head.size(), MSG_NOSIGNAL);
        for (int tick = 0; !released_; ++tick) {
            std::this_thread::sleep_for(50ms);
            if (tick % 20 == 0 && ::send(c, "<", 1, MSG_NOSIGNAL) != 1) break;
        }
        ::close(c);
    }

    int fd_ = -1;
    std::atomic<bool> released_{false};
    std::thread acceptor_;
    std::vector<std::thread> peers_;
};

TEST(WebMusicBackend, PeersThatKeepTheSlowRoutesWaitingLeaveTheKioskAndLoginsAlone) {
    // The console's broker is on the standard port; no backend answers it.
    test::BrokerOptions broker_options;
    broker_options.websocket = false;
    broker_options.tcp_port = 1883;
    test::MosquittoBroker broker(broker_options);
    ASSERT_TRUE(broker.start()) << broker.error();
    test::TempDir dir("qiv-slow-music");
    const fs::path root = dir.path() / "root";
    fs::create_directories(root / "Support");
    common::write_file(root / "Support" / "Set_Console.txt",
                       R"({"user": "admin", "pass": "907318",
                           "console_account": {"Sp_Name": "My_Console", "MQTT IP": "127.0.0.1"}})");
    auto console = qiv::test::start_console_program(root, dir.path() / "userdata");
    ASSERT_TRUE(console.child);
    ASSERT_TRUE(console.serving) << console.out->text();
    const std::uint16_t port = console.http;

    // The load comes from the LAN: twelve requests on each slow route, four more than either
    // route keeps open, so four of each are refused at once and eight wait on their peers.
    std::mutex mu;
    std::vector<int> proxy_status, clients_status;
    const auto count = [&](const std::vector<int>& v, int status) {
        std::lock_guard lock(mu);
        return static_cast<int>(std::count(v.begin(), v.end(), status));
    };
    std::atomic<bool> waiting{false}, kiosk_done{false}, remote_done{false};
    int answered_meanwhile = -1;  // load answers that came before both checks, refusals aside
    test::HttpReply remote_login;
    std::string error;
    bool ran = false;
    std::thread remote([&] {
        ran = test::run_from_second_namespace(
            [&] {
                TricklingSite site;
                if (!site.listen()) return;
                const std::string proxy =
                    std::string("/api/music/online-proxy?url=http://") + kSite + ":8080/p";
                std::vector<std::thread> load;
                for (int i = 0; i < 12; ++i) {
                    for (auto* route : {&proxy_status, &clients_status}) {
                        load.emplace_back([&, route] {
                            const std::string target =
                                route == &proxy_status ? proxy : std::string("/api/music/active-clients");
                            auto r =
                                test::http_request_to(kConsoleSide, port, "GET", target, {}, "", false, 60s);
                            std::lock_guard lock(mu);
                            route->push_back(r.status);
                        });
                    }
                }
                if (test::wait_until(
                        [&] { return count(proxy_status, 503) == 4 && count(clients_status, 503) == 4; },
                        30s)) {
                    waiting = true;
                    remote_login = test::http_request_to(kConsoleSide, port, "POST", "/api/auth/login",
                                                         {{"Content-Type", "application/json"}},
                                                         R"({"username": "admin", "password": "907318"})");
                    test::wait_until([&] { return kiosk_done.load(); }, 30s);
                    std::lock_guard lock(mu);
                    answered_meanwhile = static_cast<int>(proxy_status.size() + clients_status.size()) - 8;
                }
                site.release();
                for (auto& t : load) t.join();
            },
            &error, {kConsoleSide, kSite});
        remote_done = true;
    });
    ASSERT_TRUE(test::wait_until([&] { return waiting.load() || remote_done.load(); }, 60s));
    const auto kiosk = test::http_request(port, "GET", "/api/auth/me");
    kiosk_done = true;
    remote.join();
    if (!ran) QIV_SKIP_FOR_MISSING(error);
    ASSERT_TRUE(waiting.load()) << "proxy " << proxy_status.size() << ", clients " << clients_status.size();

    EXPECT_EQ(kiosk.status, 200) << kiosk.body;
    EXPECT_EQ(remote_login.status, 200) << remote_login.body;
    EXPECT_EQ(nlohmann::json::parse(remote_login.body, nullptr, false).value("success", false), true);
    // Both were answered while every waiting request still waited.
    EXPECT_EQ(answered_meanwhile, 0);
    // The waiting ones were answered in the end: the proxy's site went away, no backend answered.
    EXPECT_EQ(proxy_status.size(), 12u);
    EXPECT_EQ(count(proxy_status, 503), 4);
    EXPECT_EQ(count(clients_status, 200), 8);
    EXPECT_EQ(count(clients_status, 503), 4);
}

// Anonymous callers looping on the two routes that publish for them (a camera's alarm, a play)
// hold no request worker on the broker: the kiosk is answered at once meanwhile, their messages
// reach the broker, and a play after them reaches the backend.
TEST(WebMusicBackend, AnonymousPublishingFloodsLeaveTheKioskAlone) {
    test::PagesConsole console(test::program("/app/QIV_UI"));
    ASSERT_TRUE(console.wait_ready()) << console.out().text();
    const std::uint16_t port = console.port();
    const std::string alarm =
        R"({"EventNotificationAlert":{"ip_address":"10.77.0.2","event_type":"facedetection","osd_name":"Gate"}})";

    std::atomic<bool> stop{false};
    std::atomic<int> alarms_answered{0}, plays_answered{0};
    std::vector<std::jthread> loops;
    // Ends the loops however the test leaves this scope, a failed check included.
    struct StopLoops {
        std::atomic<bool>& stop;
        std::vector<std::jthread>& loops;
        void operator()() {
            stop = true;
            loops.clear();
        }
        ~StopLoops() { (*this)(); }
    } stop_loops{stop, loops};
    std::string error;
    const bool ran = test::run_from_second_namespace(
        [&] {
            for (int i = 0; i < 8; ++i) {
                loops.emplace_back([&] {
                    while (!stop)
                        if (test::http_request_to(test::kOurAddress, port, "POST", "/api/camera-alarm",
                                                  {{"Content-Type", "application/json"}}, alarm, false, 30s)
                                .status != 0)
                            ++alarms_answered;
                });
                // A playlist the backend does not have: every play is arbitrated and sent, none
                // starts an encoder.
                const std::string play = nlohmann::json{{"speakers", {"101"}},
                                                        {"playlist_id", "no-such-list"},
                                                        {"client_id", "flood_" + std::to_string(i)}}
                                             .dump();
                loops.emplace_back([&, play] {
                    while (!stop)
                        if (test::http_request_to(test::kOurAddress, port, "POST", "/api/music/play",
                                                  {{"Content-Type", "application/json"}}, play, false, 30s)
                                .status != 0)
                            ++plays_answered;
                });
            }
        },
        &error);
    if (!ran) QIV_SKIP_FOR_MISSING(error);
    ASSERT_TRUE(test::wait_until([&] { return alarms_answered > 50 && plays_answered > 20; }, 60s))
        << alarms_answered << " alarms, " << plays_answered << " plays";

    std::vector<double> kiosk_seconds;
    for (int i = 0; i < 10; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        const auto me = console.local("GET", "/api/auth/me");
        kiosk_seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        EXPECT_EQ(me.status, 200) << me.body;
    }
    const bool notices_sent =
        test::wait_until([&] { return console.seen("smartpanel/camera_alarm") > 0; }, 20s);
    const bool plays_sent = test::wait_until(
        [&] {
            for (const auto& c : console.commands("play"))
                if (c.value("client_id", "").starts_with("flood_")) return true;
            return false;
        },
        20s);
    stop_loops();
    std::sort(kiosk_seconds.begin(), kiosk_seconds.end());
    // A worker held on the broker costs a connect (about 2 s with this client library) per flood
    // request, 16 at a time; a loaded machine alone costs the kiosk tenths of a second.
    EXPECT_LT(kiosk_seconds[kiosk_seconds.size() / 2], 1.0) << "slowest " << kiosk_seconds.back() << " s";
    EXPECT_TRUE(notices_sent);
    EXPECT_TRUE(plays_sent);

    // A play from the kiosk afterwards reaches the backend, which prepares it.
    const std::size_t mark = console.log.all().size();
    const auto played = console.local(
        "POST", "/api/music/play",
        nlohmann::json{{"speakers", {"101"}}, {"file", "tone.mp3"}, {"client_id", "kiosk_play"}}.dump());
    EXPECT_EQ(played.status, 200) << played.body;
    EXPECT_TRUE(test::wait_until(
        [&] {
            const auto all = console.log.all();
            for (std::size_t i = mark; i < all.size(); ++i)
                if (all[i].topic == "music/status" &&
                    nlohmann::json::parse(all[i].payload, nullptr, false).value("client_id", "") ==
                        "kiosk_play")
                    return true;
            return false;
        },
        30s))
        << console.out().text();
    console.local("POST", "/api/music/stop", R"({"client_id": "kiosk_play"})");
}

// Broken requests are told so with their status at once, and change nothing: no stream, no
// scan, no lease, no command.
TEST(WebMusicBackend, BrokenRequestsGetTheirStatusAndChangeNothing) {
    test::PagesConsole console(test::program("/app/QIV_UI"));
    ASSERT_TRUE(console.wait_ready()) << console.out().text();
    struct Case {
        std::string method, path, body;
        int status;
    };
    const std::vector<Case> cases = {
        {"POST", "/api/start_rtp_stream", "[1, 2]", 400},
        {"POST", "/api/start_rtp_stream", "\"x\"", 400},
        {"POST", "/api/stop_rtp_stream", "[]", 400},
        {"DELETE", "/api/key_groups/no-such-group", "", 404},
        {"PUT", "/api/key_groups/no-such-group", R"({"icon": "x"})", 404},
        {"POST", "/api/camera_setup/discover", "{not json", 400},
        {"POST", "/api/camera_setup/discover", "[1]", 400},
        {"POST", "/api/music/play", R"({"speakers": ["101"], "file": "missing.mp3", "client_id": "c1"})",
         404},
        {"POST", "/api/music/play", R"({"speakers": ["101"], "file": "../tone.mp3", "client_id": "c2"})",
         404},
        {"POST", "/api/music/play", R"({"speakers": ["abc"], "file": "tone.mp3", "client_id": "c3"})", 400},
        {"POST", "/api/music/play", R"({"speakers": [""], "file": "tone.mp3", "client_id": "c4"})", 400},
        {"POST", "/api/music/play", R"({"speakers": "70000", "file": "tone.mp3", "client_id": "c5"})", 400},
        {"POST", "/api/music/play",
         R"({"speakers": ["101"], "rtp_port": "x", "file": "tone.mp3", "client_id": "c6"})", 400},
    };
    const std::size_t mark = console.log.all().size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
        const auto t0 = std::chrono::steady_clock::now();
        const auto r = console.local(c.method, c.path, c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);  // a scan or an arbitration takes longer
        EXPECT_EQ(r.body.find("json.exception"), std::string::npos) << r.body;
    }
    EXPECT_EQ(console.commands("play", mark).size(), 0u);
    EXPECT_EQ(console.seen("qiv/rtp/port_release", mark), 0u);
    common::MqttOptions broker;
    broker.host = "127.0.0.1";
    for (const char* lease : {"qiv/rtp/lease/101", "qiv/rtp/lease/abc", "qiv/rtp/lease/70000"})
        EXPECT_EQ(test::retained_payload(broker, lease), "") << lease;

    // A play the backend takes from the broker for a file that is not there: refused, and the
    // lease it took for the port is given back.
    common::MqttClient sender(broker);
    ASSERT_TRUE(sender.connect(5s).ok());
    ASSERT_TRUE(
        sender
            .publish("music/command",
                     R"({"command": "play", "client_id": "direct", "speakers": ["101"], "file": "gone.mp3"})",
                     1, false)
            .wait(5s));
    ASSERT_TRUE(test::wait_until(
        [&] {
            for (const auto& m : console.log.all())
                if (m.topic == "music/status" && m.payload.find("gone.mp3") != std::string::npos) return true;
            return false;
        },
        30s))
        << console.out().text();
    bool leased = false;
    for (const auto& m : console.log.all())
        leased = leased || (m.topic == "qiv/rtp/lease/101" && m.payload.find("direct") != std::string::npos);
    EXPECT_TRUE(leased);
    EXPECT_TRUE(
        test::wait_until([&] { return test::retained_payload(broker, "qiv/rtp/lease/101").empty(); }, 10s));
}

}  // namespace
