#pragma once
// The environment of a QIV_UI started by a test: install root and /userdata moved, the web
// console as a child on free loopback ports, HTTPS, legacy ports and port freeing off.
#include <filesystem>
#include <map>
#include <string>

#include "tests/support/mosquitto_broker.hpp"

namespace qiv::test {

inline std::map<std::string, std::string> backend_test_env(const std::filesystem::path& root,
                                                           const std::filesystem::path& userdata) {
    return {{"QIV_BASE_PATH", root.string()},
            {"QIV_USERDATA_ROOT", userdata.string()},
            {"QIV_WEB_IN_THREAD", "0"},
            {"QIV_PORT_CLEANUP", "0"},
            {"QIV_HTTP_PORT", std::to_string(free_loopback_port())},
            {"QIV_HTTPS_PORT", std::to_string(free_loopback_port())},
            {"QIV_ENABLE_HTTPS", "0"},
            {"QIV_LEGACY_PORTS", "0"},
            {"QIV_MQTT_BROWSER_PROXY_PORT", std::to_string(free_loopback_port())}};
}

}  // namespace qiv::test
