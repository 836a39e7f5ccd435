#pragma once
// The astronomical prayer-time computation: sun position, midday, the time of a sun angle, Asr
// by shadow factor, the high-latitude rules and the Moonsighting Committee's seasonal minutes.
// No shared state: every computation builds its own object.
#include <map>
#include <string>

namespace qiv::audio::prayer_times {

// Time name -> hours (NaN when the sun never reaches the angle and no rule fixed it).
using TimeTable = std::map<std::string, double>;

struct Coordinates {
    double latitude = 0;
    double longitude = 0;
    double elevation = 0;
};

class PrayTimes {
public:
    PrayTimes();

    // Parameter texts: "imsak", "fajr", "dhuhr", "asr", "maghrib", "isha" ("18", "90 min",
    // "Standard"), "highLats" ("NightMiddle", "OneSeventh", "AngleBased", "None"), "midnight"
    // ("Standard", "Jafari"), "shafaq" ("general", "ahmer", "abyad").
    void adjust(const std::map<std::string, std::string>& settings);
    // Minutes added to each named time.
    void tune(const std::map<std::string, double>& offsets);
    // All eleven times of that date, in hours of the given zone.
    TimeTable getTimes(int year, int month, int day, const Coordinates& coords, double timezone,
                       double dst = 0) const;
    // "24h" -> "HH:MM", "12h" -> "H:MMam", anything else the hours as text; "-----" for NaN.
    static std::string formatTime(double hours, const std::string& format);

    // The leading number of a parameter text (0 when there is none).
    static double eval(const std::string& text);
    static bool isMin(const std::string& text);

private:
    std::map<std::string, std::string> settings_;
    std::map<std::string, double> offsets_;
};

// Minutes of the Moonsighting Committee method for that date and latitude: Fajr before sunrise
// (`isha` false) or Isha after sunset with the given shafaq.
double moonsighting_minutes(int year, int month, int day, double latitude, bool isha,
                            const std::string& shafaq);

}  // namespace qiv::audio::prayer_times
