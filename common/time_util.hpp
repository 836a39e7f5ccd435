#pragma once
// Local time formatting and the Jalali calendar.
#include <chrono>
#include <string>
#include <string_view>

namespace qiv::common {

using SystemTime = std::chrono::system_clock::time_point;

// strftime-style formatting in local time.
std::string format_local(SystemTime t, const char* fmt);
std::string now_local(const char* fmt);  // format_local(system_clock::now(), fmt)
std::string format_utc(SystemTime t, const char* fmt);
// Local ISO 8601 date and time without zone, with microseconds ("2024-05-01T08:30:00.123456").
std::string iso_local_micros(SystemTime t);

struct CivilDate {
    int year;
    int month;  // 1..12
    int day;    // 1..31
};

CivilDate gregorian_to_jalali(CivilDate g);
CivilDate jalali_to_gregorian(CivilDate j);
std::string format_date_slash(CivilDate d);  // "YYYY/MM/DD"
CivilDate local_date(SystemTime t);

double epoch_seconds(SystemTime t);

// `update_time`: the local Jalali date and time as "YYYY/MM/DD -- HH:MM:SS", the time stamp of
// alarm messages; with `fraction`, the second's fraction to two places follows (".47").
std::string update_time(SystemTime t, bool fraction = false);

}  // namespace qiv::common
