#pragma once

// Helpers shared by the files of scenario_engine.

#include <chrono>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "automation/scenario_engine.hpp"

namespace qiv::automation {

namespace fs = std::filesystem;
using common::MqttClient;
using common::MqttMessage;
using nlohmann::ordered_json;

namespace {

constexpr auto kInterval = std::chrono::seconds(5);
constexpr auto kWatchdogInterval = std::chrono::seconds(15);
constexpr double kStalledTickSec = 15.0;
constexpr int kMaxRecoveryAttempts = 5;
constexpr double kSensorLogIntervalSec = 300.0;
constexpr double kRelayGuardSec = 2.0;
// While the broker is away, one reconnection attempt per loop interval: a tick that sends many
// commands must not wait 0.5 s (plus 1 s) for each of them and stall past the watchdog.
constexpr double kReconnectRetrySec = 5.0;
constexpr const char* kRelayStringFilter = "/QIV/+/out/string";
constexpr const char* kBusFilter = "/QIV/#";
constexpr const char* kEnergyFilter = "energymon/#";

inline const std::shared_ptr<const ordered_json>& empty_list() {
    static const auto e = std::make_shared<const ordered_json>(ordered_json::array());
    return e;
}

inline std::shared_ptr<const ordered_json> as_list(const ordered_json& v) {
    return std::make_shared<const ordered_json>(v.is_array() ? v : ordered_json::array());
}

inline std::string fmt_seconds(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

}  // namespace

}  // namespace qiv::automation
