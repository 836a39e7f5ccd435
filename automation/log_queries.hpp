#pragma once
// The cloud app's device-log queries on smartpanel/logs_request and smartpanel/logs_stats_request,
// answered on smartpanel/logs_response and smartpanel/logs_stats_response.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/mqtt.hpp"

namespace qiv::automation {

class DeviceLogger;

inline constexpr const char* kLogsRequestTopic = "smartpanel/logs_request";
inline constexpr const char* kLogsResponseTopic = "smartpanel/logs_response";
inline constexpr const char* kLogsStatsRequestTopic = "smartpanel/logs_stats_request";
inline constexpr const char* kLogsStatsResponseTopic = "smartpanel/logs_stats_response";

class LogQueries {
public:
    // `logger` gives the engine's logger (or null); without one a logger over `log_dir` (empty:
    // the installation's) is built per request.
    LogQueries(std::function<std::shared_ptr<DeviceLogger>()> logger, std::string log_dir = "",
               std::shared_ptr<common::Clock> clock = nullptr);

    // The answers as JSON texts (the work of the two callbacks).
    std::string answer_logs_request(std::string_view payload) const;
    std::string answer_logs_stats_request(std::string_view payload) const;

    // Callbacks for the client: the answer goes out on the client that delivered the request.
    void _on_smartpanel_logs_request(common::MqttClient& client, const common::MqttMessage& msg) const;
    void _on_smartpanel_logs_stats_request(common::MqttClient& client, const common::MqttMessage& msg) const;

    // Registers both on `client` (their own callbacks and subscriptions, QoS 1); this object
    // must outlive the registration.
    void register_on(const std::shared_ptr<common::MqttClient>& client) const;

private:
    std::shared_ptr<DeviceLogger> logger() const;

    std::function<std::shared_ptr<DeviceLogger>()> logger_;
    std::string log_dir_;
    std::shared_ptr<common::Clock> clock_;
};

}  // namespace qiv::automation
