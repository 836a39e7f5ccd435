#pragma once
// A real mosquitto for tests: its own process on free loopback ports, a TCP and a WebSocket
// listener, optionally a WebSocket-over-TLS listener (certificates made with the openssl CLI at
// start) and a password file. Stop, kill and restart keep the same ports.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/mqtt.hpp"
#include "tests/support/test_paths.hpp"

namespace qiv::common {
class Child;
}

namespace qiv::test {

struct BrokerOptions {
    bool websocket = true;
    bool tls = false;      // adds the wss listener
    std::string username;  // set: a password file is written and anonymous clients are refused
    std::string password;
    int tcp_port = 0;          // 0: a free port; a fixed one only inside a test's own network namespace
    bool persistence = false;  // retained messages kept in db_file() across stop and start
    // Set: the dynamic security plugin instead of anonymous access or a password file, run as
    // client "admin" with this password through dynsec(). It refuses by default what no role allows.
    std::string dynsec_password{};
};

class MosquittoBroker {
public:
    explicit MosquittoBroker(BrokerOptions opts = {});
    ~MosquittoBroker();
    MosquittoBroker(const MosquittoBroker&) = delete;
    MosquittoBroker& operator=(const MosquittoBroker&) = delete;

    // Starts and waits (bounded) until every listener accepts. False with error() on failure.
    bool start();
    void stop();  // SIGTERM, bounded wait, then SIGKILL
    void kill();  // SIGKILL: a crash as clients see it
    bool restart() {
        stop();
        return start();
    }
    bool running();
    // `mosquitto_ctrl dynsec <args>` as "admin" on the running broker; false with error() on failure.
    bool dynsec(const std::vector<std::string>& args);
    const std::string& error() const { return error_; }

    std::string host() const { return "127.0.0.1"; }
    int tcp_port() const { return tcp_port_; }
    int ws_port() const { return ws_port_; }
    int wss_port() const { return wss_port_; }  // 0 without tls
    std::filesystem::path ca_file() const { return dir_.path() / "ca.crt"; }
    std::filesystem::path log_file() const { return dir_.path() / "mosquitto.log"; }
    std::filesystem::path db_file() const { return dir_.path() / "mosquitto.db"; }

    // Client options for one of the listeners, with the broker's credentials.
    common::MqttOptions client_options(common::MqttTransport transport = common::MqttTransport::Tcp) const;

private:
    bool make_certificates();
    bool spawn_and_wait();
    bool write_config();

    BrokerOptions opts_;
    TempDir dir_{"qiv-broker"};
    int tcp_port_ = 0;
    int ws_port_ = 0;
    int wss_port_ = 0;
    bool prepared_ = false;
    std::unique_ptr<common::Child> proc_;
    std::string error_;
};

// A loopback TCP port that nothing listens on right now.
int free_loopback_port();

}  // namespace qiv::test
