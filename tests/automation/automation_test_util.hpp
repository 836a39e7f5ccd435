#pragma once
// Helpers shared by the automation tests.
#include <chrono>
#include <ctime>
#include <memory>

#include "automation/scenario_engine.hpp"
#include "common/clock.hpp"
#include "common/mqtt.hpp"

namespace qiv::test {

// A wall-clock instant given in local time (so tests hold in any time zone).
inline std::chrono::system_clock::time_point local_time(int y, int mon, int d, int h, int mi, int s = 0) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

inline common::MqttMessage message(std::string topic, std::string payload, bool retained = false,
                                   int qos = 1) {
    return common::MqttMessage{std::move(topic), std::move(payload), qos, retained};
}

inline automation::ScenarioEngineOptions no_logger() {
    automation::ScenarioEngineOptions o;
    o.device_logger = false;
    return o;
}

}  // namespace qiv::test
