/*
 * Answers log queries that arrive as JSON over MQTT. Both kinds of request go through
 * read_request, which reports bad input by throwing; the answer methods catch that and turn it
 * into a failure answer, so a rejected request still gets a reply. The logger is looked up per
 * request, and the object itself keeps no state between requests. register_on ties the two
 * callbacks to a client, and each callback publishes what its answer method returns.
 */
#include "automation/log_queries.hpp"

#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "automation/device_logger.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace qiv::automation {

using nlohmann::ordered_json;

namespace {

// An absent type stays apart from an empty one, while an absent serial simply becomes the empty
// string.
struct Request {
    std::string request_id;
    std::string date;  // empty: today
    std::optional<std::string> type;
    std::string serial;
};

// As common::json_text, except a null reads "null" (a stored null serial is a key of its own).
std::string text_of(const ordered_json& v) {
    return v.is_string() ? v.get<std::string>() : v.dump();
}

// Throws with the failure text; `request_id` is filled as soon as it is known.
Request read_request(std::string_view payload, std::string& request_id) {
    const std::string text = common::trim(common::utf8_sanitize(payload));
    // An empty payload is treated as an empty object, which asks for today's logs with neither
    // type nor serial given.
    ordered_json obj = ordered_json::object();
    if (!text.empty()) {
        auto parsed = common::parse_json(text);
        if (!parsed) throw std::runtime_error("invalid JSON");
        obj = std::move(*parsed);
    }
    if (!obj.is_object()) throw std::runtime_error("request is not a JSON object");
    Request r;
    // The contains test comes first because operator[] on a non-const object would insert a null
    // under a missing key.
    if (obj.contains("requestId") && !obj["requestId"].is_null()) r.request_id = text_of(obj["requestId"]);
    // Set before the date is checked, so a rejected date is answered under its own requestId; a
    // payload that does not parse is answered with an empty one.
    request_id = r.request_id;
    if (obj.contains("date") && !obj["date"].is_null()) {
        r.date = text_of(obj["date"]);
        // The date names a file: only a real calendar date is accepted.
        if (!valid_log_date(r.date))
            throw std::runtime_error("invalid date (expected YYYY-MM-DD): " + r.date);
    }
    if (obj.contains("type") && !obj["type"].is_null()) r.type = text_of(obj["type"]);
    if (obj.contains("serial") && !obj["serial"].is_null()) r.serial = text_of(obj["serial"]);
    return r;
}

std::string error_answer(const std::string& request_id, const std::string& error) {
    ordered_json out = ordered_json::object();
    out["requestId"] = request_id;
    out["success"] = false;
    out["error"] = error;
    return common::dumps(out, common::JsonStyle::Spaced);
}

}  // namespace

LogQueries::LogQueries(std::function<std::shared_ptr<DeviceLogger>()> logger, std::string log_dir,
                       std::shared_ptr<common::Clock> clock)
    : logger_(std::move(logger)), log_dir_(std::move(log_dir)), clock_(std::move(clock)) {}

// Asks the callback on each call, so a logger that the engine creates or replaces later is picked
// up. The result is never null: a missing callback or a null from it leads to a logger built here.
std::shared_ptr<DeviceLogger> LogQueries::logger() const {
    if (logger_)
        if (auto l = logger_()) return l;
    return std::make_shared<DeviceLogger>(log_dir_, 1.0, clock_);
}

std::string LogQueries::answer_logs_request(std::string_view payload) const {
    std::string request_id;
    try {
        const Request r = read_request(payload, request_id);
        auto log = logger();
        ordered_json out = ordered_json::object();
        out["requestId"] = r.request_id;
        out["success"] = true;
        out["date"] = r.date.empty() ? log->today() : r.date;
        out["logs"] = log->get_logs(r.date, r.type, r.serial);
        return common::dumps(out, common::JsonStyle::Spaced);
    } catch (const std::exception& e) {
        common::log(std::string("[CloudBridge] logs_request error: ") + e.what());
        return error_answer(request_id, e.what());
    }
}

std::string LogQueries::answer_logs_stats_request(std::string_view payload) const {
    std::string request_id;
    try {
        const Request r = read_request(payload, request_id);
        auto log = logger();
        // Only the date is passed on, so a type or serial in the request has no effect on the
        // statistics. Indexing a const JSON value cannot add a missing key, so the result must
        // hold both relays and sensors.
        const ordered_json logs = log->get_logs(r.date);
        std::set<std::string> relays, sensors;
        // Relays are told apart by serial and number together: serial "A1" with numbers 1 and 2
        // gives "A1_1" and "A1_2", two relays on one device. A missing field reads as empty text.
        for (const auto& e : logs["relays"])
            if (e.is_object())
                relays.insert(text_of(e.value("serial", ordered_json(""))) + "_" +
                              text_of(e.value("number", ordered_json(""))));
        for (const auto& e : logs["sensors"])
            if (e.is_object()) sensors.insert(text_of(e.value("serial", ordered_json(""))));
        ordered_json stats = ordered_json::object();
        stats["date"] = r.date.empty() ? log->today() : r.date;
        // Counts log entries, repeats included, whereas the unique figures below come from the
        // sets.
        stats["relay_changes"] = logs["relays"].size();
        stats["sensor_readings"] = logs["sensors"].size();
        stats["unique_relays"] = relays.size();
        stats["unique_sensors"] = sensors.size();
        ordered_json out = ordered_json::object();
        out["requestId"] = r.request_id;
        out["success"] = true;
        out["stats"] = std::move(stats);
        return common::dumps(out, common::JsonStyle::Spaced);
    } catch (const std::exception& e) {
        common::log(std::string("[CloudBridge] logs_stats_request error: ") + e.what());
        return error_answer(request_id, e.what());
    }
}

void LogQueries::_on_smartpanel_logs_request(common::MqttClient& client,
                                             const common::MqttMessage& msg) const {
    // Not retained, so the broker does not hand an old answer to a later subscriber.
    client.publish(kLogsResponseTopic, answer_logs_request(msg.payload), 1, false);
}

void LogQueries::_on_smartpanel_logs_stats_request(common::MqttClient& client,
                                                   const common::MqttMessage& msg) const {
    client.publish(kLogsStatsResponseTopic, answer_logs_stats_request(msg.payload), 1, false);
}

void LogQueries::register_on(const std::shared_ptr<common::MqttClient>& client) const {
    if (!client) return;
    // The callbacks are in place before the subscriptions, so a request delivered right after
    // subscribing finds its handler.
    client->add_filter_callback(
        kLogsRequestTopic,
        [this](common::MqttClient& c, const common::MqttMessage& m) { _on_smartpanel_logs_request(c, m); });
    client->add_filter_callback(kLogsStatsRequestTopic,
                                [this](common::MqttClient& c, const common::MqttMessage& m) {
                                    _on_smartpanel_logs_stats_request(c, m);
                                });
    client->subscribe(kLogsRequestTopic, 1);
    client->subscribe(kLogsStatsRequestTopic, 1);
}

}  // namespace qiv::automation
