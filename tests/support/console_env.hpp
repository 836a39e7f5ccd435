#pragma once
// Environment of a QIV_UI run for tests: its install root and /userdata below `dir` (root/ and
// userdata/), web ports on free loopback ports, and the cloud broker on localhost with the
// given node, secret and trusted CA file.
#include <filesystem>
#include <map>
#include <string>

#include "tests/support/mosquitto_broker.hpp"

namespace qiv::test {

inline std::map<std::string, std::string> cloud_console_env(const std::filesystem::path& dir,
                                                            const std::string& node,
                                                            const std::string& secret,
                                                            const std::filesystem::path& ca_file) {
    return {{"QIV_BASE_PATH", (dir / "root").string()},
            {"QIV_USERDATA_ROOT", (dir / "userdata").string()},
            {"QIV_WEB_IN_THREAD", "0"},
            {"QIV_PORT_CLEANUP", "0"},
            {"QIV_HTTP_PORT", std::to_string(free_loopback_port())},
            {"QIV_HTTPS_PORT", std::to_string(free_loopback_port())},
            {"QIV_ENABLE_HTTPS", "0"},
            {"QIV_LEGACY_PORTS", "0"},
            {"QIV_MQTT_BROWSER_PROXY_PORT", std::to_string(free_loopback_port())},
            {"QIV_CLOUD_MQTT_HOST", "localhost"},
            {"QIV_CLOUD_NODE_ID", node},
            {"QIV_CLOUD_SECRET", secret},
            {"SSL_CERT_FILE", ca_file.string()}};
}

}  // namespace qiv::test
