#pragma once
// Reading the rule items of smartpanel/rouls: the weekly time rules and the multi-slot
// time-based rules, and the local time a tick judges them by.
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"

namespace qiv::automation {

// The local time of one tick.
struct TickTime {
    double now = 0;     // wall seconds
    int weekday = 0;    // 0 = Monday
    std::string hhmm;   // "HH:MM"
    int minute = 0;     // minute of the day
    std::string stamp;  // YYYYMMDDHHMM
};
TickTime tick_time(const common::Clock& clock);

// "HH:MM" -> minutes of the day; nullopt when not two integers around ":".
std::optional<int> parse_hhmm(const nlohmann::ordered_json& v);

// Whole seconds: absent, null or "" give the default; negative or not a number too.
long long _rule_int(const nlohmann::ordered_json& rule, const char* key, long long def);

// The relay a rule names; nullopt when serial or number is missing or unusable.
struct RuleRelay {
    std::string serial;
    int number = 0;
};
std::optional<RuleRelay> rule_relay(const nlohmann::ordered_json& rule);

bool rule_enabled(const nlohmann::ordered_json& rule);

// `days`: null or not a list means every day; numbers only match.
bool days_contain(const nlohmann::ordered_json& rule, int weekday);
bool days_empty_list(const nlohmann::ordered_json& rule);

// A weekly rule's window at one minute.
struct WeeklyWindow {
    std::optional<int> on, off;
    int effective_weekday = 0;
    bool inside = false;
};
WeeklyWindow weekly_window(const nlohmann::ordered_json& rule, int weekday, int minute);

// A slot of a time-based rule. Throws when hour, minute or duration is not a number at all.
struct TimeSlot {
    int index = 0;
    int hour = 0, minute = 0, duration_minutes = 0;
    bool valid = false;
    int start() const { return hour * 60 + minute; }
};
std::vector<TimeSlot> rule_slots(const nlohmann::ordered_json& rule);

}  // namespace qiv::automation
