#pragma once
// The calculator's entry: a method key, a place and a date in, the day's times as local clock
// texts and the Hijri and Gregorian date record out.
#include <optional>
#include <string>
#include <tuple>

#include <nlohmann/json_fwd.hpp>

namespace qiv::audio::prayer_times {

struct PrayerTimesOptions {
    std::string school = "shafi";           // "shafi", "hanafi"
    std::string midnightMode = "standard";  // "standard", "jafari"
    std::string latitudeAdjustmentMethod =
        "none";  // "none", "middle of the night", "one seventh", "angle based"
    bool tune = false;
    double imsak_tune = 0, fajr_tune = 0, sunrise_tune = 0, dhuhr_tune = 0, asr_tune = 0, maghrib_tune = 0,
           sunset_tune = 0, isha_tune = 0, midnight_tune = 0;
    // Used only by `custom`, the method without parameters.
    std::optional<double> fajr_angle, maghrib_angle, isha_angle;
    std::string shafaq = "general";  // "general", "ahmer", "abyad"
};

class PrayerTimesCalculator {
public:
    // Throws CalculationMethodError for an unknown method, school, midnight mode or rule, and
    // Error for a date that is not "YYYY-MM-DD".
    PrayerTimesCalculator(double latitude, double longitude, const std::string& calculation_method,
                          const std::string& date, const PrayerTimesOptions& options = {});

    // "Imsak" … "Lastthird" as "HH:MM:SS" in the process's local time zone, and "date".
    nlohmann::ordered_json fetch_prayer_times() const;
    // (year, month, day) of the tabular Islamic calendar.
    std::tuple<int, int, int> computeHijriDate() const;
    nlohmann::ordered_json computeDateResponse() const;

private:
    double latitude_, longitude_;
    int year_, month_, day_;
    std::string method_;
    PrayerTimesOptions options_;
};

// The tabular Hijri date of a Gregorian date.
std::tuple<int, int, int> hijri_from_gregorian(int year, int month, int day);

}  // namespace qiv::audio::prayer_times
