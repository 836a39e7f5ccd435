#pragma once
// The backend's half of the factory reset handshake: every retained configuration topic is
// cleared on the local broker and on the cloud mirror while the console still runs, then the
// flag file tells the web console that it may start the helper.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace qiv::common {
class MqttClient;
}

namespace qiv::maintenance {

struct PrepareTargets {
    std::shared_ptr<common::MqttClient> local;  // the hub's client: the clears go out on it
    std::shared_ptr<common::MqttClient> cloud;  // null: no cloud mirror
    std::string cloud_prefix;                   // the device's cloud namespace
    std::string support_dir;
    std::chrono::milliseconds discover_wait{3000};
    std::chrono::milliseconds settle{1500};
};

// The fixed set of configuration topics cleared even when discovery finds nothing.
const std::vector<std::string>& factory_reset_config_topics();

// Retained topics with a payload under `filter`, found on a short-lived client with the
// options of `like` (a filter on the long-lived client would take its messages for the wait).
std::vector<std::string> discover_retained(const common::MqttClient& like, const std::string& filter,
                                           std::chrono::milliseconds wait);

// Discover, clear, wait, write the flag; logs its outcome. Never throws.
void factory_reset_prepare(const PrepareTargets& targets);

}  // namespace qiv::maintenance
