#pragma once
// One camera alarm event (`camera_alarm_record`): what a camera's push carries (the event JSON
// and its picture, split out of the body), the dates and times read from the cameras' time
// texts, the records of pushed and polled events and the notice for the wall panels.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace qiv::web::devices {

// Event types whose polled events fetch a snapshot.
bool is_image_event_type(std::string_view type);

// The event JSON and the picture of a pushed body. Multipart bodies are split by their parts'
// headers; a JSON content type, or any body not yet found to hold JSON, is tried whole.
struct PushedAlarm {
    std::optional<nlohmann::ordered_json> json;
    std::optional<std::string> picture;  // only a JPEG longer than 1000 bytes
};
PushedAlarm split_alarm_body(std::string_view content_type, std::string_view body);

struct DateAndTime {
    std::string date;  // "YYYY-MM-DD"
    std::string time;  // "HH:MM:SS"
};
// `trigger_time` of a pushed event split at its "T", the zone after "+" (or a later "-") cut;
// empty texts without exactly one "T".
DateAndTime trigger_date_time(const std::string& trigger_time);
// A polled event's time ("2023-11-23t10:18:18z", a fraction of seconds dropped); nullopt when it
// does not read.
std::optional<DateAndTime> parse_polled_time(const std::string& text);

// "YYYYMMDD_HHMMSS" of a date and time.
std::string file_stamp(const DateAndTime& at);
// Local date and time of `t`.
DateAndTime local_date_time(std::chrono::system_clock::time_point t);
// The event type as it goes in file names: anything but letters, digits, "_" and "-" is "_".
std::string file_safe_type(std::string_view type);

// The record of a pushed event received at `now` from `peer` (before its picture is saved).
nlohmann::ordered_json pushed_record(const PushedAlarm& alarm, const std::string& peer,
                                     std::chrono::system_clock::time_point now);
// The target rectangle of a pushed event's JSON (null when none).
nlohmann::ordered_json pushed_target_rect(const PushedAlarm& alarm);

// The fields of one polled message, read with their defaults.
struct PolledMessage {
    std::string type;
    std::string time;
    std::string channel;
    std::string action;
};
PolledMessage polled_message(const nlohmann::ordered_json& message);
nlohmann::ordered_json polled_record(const PolledMessage& m, const DateAndTime& at,
                                     const std::string& camera_ip, const std::string& camera_name,
                                     const std::optional<std::string>& image,
                                     std::chrono::system_clock::time_point now);

// `camera_alarm_notice` of a pushed record.
nlohmann::ordered_json camera_alarm_notice(const nlohmann::ordered_json& record);

}  // namespace qiv::web::devices
