#pragma once
// A console "Hall" on a mosquitto of its own at 1883 (each test runs in its own network
// namespace), the real QIV_UI for it, and a watcher client whose messages the test reads.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/mqtt.hpp"
#include "tests/support/backend_console.hpp"
#include "tests/support/backend_env.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/mosquitto_broker.hpp"
#include "tests/support/test_paths.hpp"

namespace qiv::test {

struct ConsoleOnBroker {
    explicit ConsoleOnBroker(const std::string& prefix) : dir(prefix) {}

    TempDir dir;
    MosquittoBroker broker{{.websocket = false,
                            .tls = false,
                            .username = "",
                            .password = "",
                            .tcp_port = 1883,
                            .persistence = false}};
    std::filesystem::path root = dir.path() / "root";
    BackendConsole backend{root, dir.path() / "userdata"};
    MessageLog log;  // outlives the watcher that records into it
    std::unique_ptr<common::MqttClient> watcher;

    // The console's settings, the broker and the watcher on `topics`. Empty when ready, else what
    // failed.
    std::string prepare(const std::vector<std::string>& topics) {
        using namespace std::chrono_literals;
        write_local_console(root, dir.path() / "userdata");
        if (!broker.start()) return broker.error();
        watcher = std::make_unique<common::MqttClient>(broker.client_options());
        watcher->set_message_callback(log.recorder());
        if (!watcher->connect(5s).ok()) return "watcher";
        for (const auto& t : topics)
            if (!watcher->subscribe(t, 1).wait(5s)) return "no subscription to " + t;
        return {};
    }
    // QoS 1, acknowledged.
    bool publish(const std::string& topic, const std::string& payload, bool retain = false) {
        using namespace std::chrono_literals;
        return watcher->publish(topic, payload, 1, retain).wait(10s);
    }
};

}  // namespace qiv::test
