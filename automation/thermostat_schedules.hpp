#pragma once
// Weekly thermostat schedules: the schedule map of smartpanel/thermostat_schedules, which slot
// holds at a given minute, when the next slot edge comes, and the commands a slot sends to a
// panel group or an air conditioner. Pure functions; the bridge runs them.
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace qiv::automation {

inline constexpr const char* kSchedulesTopic = "smartpanel/thermostat_schedules";
inline constexpr const char* kScheduleStatusTopic = "smartpanel/thermostat_schedule_status";
inline constexpr const char* kSchedulesFileName = "thermostat_schedules.json";

// {"schedules": {key: schedule}} or the bare map: keys trimmed, empty keys and values that are
// not objects dropped.
std::map<std::string, nlohmann::ordered_json> schedules_from_json(const nlohmann::ordered_json& root);

enum class ScheduleTarget { Group, AirConditioner, Software };
struct ScheduleAddress {
    ScheduleTarget kind = ScheduleTarget::Group;
    std::string type;  // as the runtime map shows it
    std::string id;    // group, chip or unit id
};
ScheduleAddress schedule_address(const std::string& key, const nlohmann::ordered_json& schedule);
bool schedule_enabled(const nlohmann::ordered_json& schedule);

// "HH:MM" with hour 0..23 and minute 0..59, as minutes of the day.
std::optional<int> slot_time(const nlohmann::ordered_json& v);
// The first slot of `weekday`'s list (0 = Monday) that contains `minute`; a slot whose start
// lies after its end wraps midnight.
std::optional<nlohmann::ordered_json> find_slot(const nlohmann::ordered_json& days, int weekday, int minute);
// The earliest slot start or end after `now` (local time) over today and the next seven days.
std::optional<double> next_boundary(const nlohmann::ordered_json& days, double now);

// "cooling" -> "cool", "heating" -> "heat", the fan spellings -> "fan"; anything other than
// cool, heat, auto, dry and fan -> "cool".
std::string schedule_mode(const nlohmann::ordered_json& raw);

// What a schedule wants at one moment: a slot's settings or OFF.
struct ScheduleSettings {
    bool power = false;
    std::string mode = "cool";
    std::optional<double> setpoint;
    std::optional<bool> fan_auto;
    std::optional<std::string> fan_speed;
    std::string signature() const;
};
ScheduleSettings slot_settings(const nlohmann::ordered_json& slot);
ScheduleSettings off_settings(bool air_conditioner);

// {"thermostat": {...}} for a panel group (no `origin`: it is a command).
nlohmann::ordered_json group_command(const ScheduleSettings& s);
// The body of ac/{chip}/set.
nlohmann::ordered_json air_conditioner_command(const ScheduleSettings& s);

// A thermostat's reported settings, as the manual-change check compares them.
struct ObservedSettings {
    std::optional<bool> power;
    std::optional<std::string> mode;
    std::optional<double> setpoint;
};
ObservedSettings observe_settings(std::string_view payload);
// Whether `seen` differs from the last command sent by hand-change standards: after OFF only
// power on counts; after ON power, mode (neither "auto") or setpoint by 0.2 or more.
bool is_manual_change(const ObservedSettings& seen, bool last_power,
                      const std::optional<std::string>& last_mode,
                      const std::optional<double>& last_setpoint);

}  // namespace qiv::automation
