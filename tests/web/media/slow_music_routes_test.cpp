// The music routes that wait on a peer (the framing proxy, the active clients) against a LAN
// peer that floods them: the kiosk and a remote login are answered while they wait.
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
#include "tests/support/raw_http_client.hpp"
#include "tests/support/second_namespace.hpp"
#include "tests/web/shell/console_program.hpp"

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
    auto console = web::shell::test::start_console_program(root, dir.path() / "userdata");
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
    if (!ran) GTEST_SKIP() << error;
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

}  // namespace
