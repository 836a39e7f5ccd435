/*
 * Computes a day's prayer times, in hours, from the sun's position. getTimes builds a Day on the
 * settings, turns rough starting hours into sun-angle times, shifts them to the zone, applies the
 * high-latitude and minute rules, then adds the night divisions, the seasonal minutes and last the
 * tuned offsets. That order matters, because later steps count from times that earlier ones
 * settled. Settings are texts: eval reads the number and isMin the unit. Calls to adjust and tune
 * must come before getTimes to have an effect on it.
 */
#include "audio/prayer_times/praytimes.hpp"

#include <cctype>
#include <cfenv>
#include <cmath>
#include <cstdio>
#include <vector>

namespace qiv::audio::prayer_times {

namespace {

constexpr double kPi = 3.14159265358979323846;

double dtr(double d) {
    return d * kPi / 180.0;
}
double rtd(double r) {
    return r * 180.0 / kPi;
}
double dsin(double d) {
    return std::sin(dtr(d));
}
double dcos(double d) {
    return std::cos(dtr(d));
}
double dtan(double d) {
    return std::tan(dtr(d));
}
double darcsin(double x) {
    return rtd(std::asin(x));
}
double darccos(double x) {
    return rtd(std::acos(x));
}
double darctan2(double y, double x) {
    return rtd(std::atan2(y, x));
}
double darccot(double x) {
    return rtd(std::atan(1.0 / x));
}

// Wraps into 0 up to m, negative input included: fix(-3, 24) is -3 + 24 = 21.
double fix(double a, double m) {
    a = a - m * std::floor(a / m);
    return a < 0 ? a + m : a;
}
double fixangle(double a) {
    return fix(a, 360.0);
}
double fixhour(double a) {
    return fix(a, 24.0);
}
// Counts forward from t1 to t2 across midnight: from 19 to 5 is fixhour(-14) = 10 hours.
double timeDiff(double t1, double t2) {
    return fixhour(t2 - t1);
}

double julian(int year, int month, int day) {
    // January and February count as months 13 and 14 of the year before, which puts the leap day
    // at the year's end. 1 January 2000 becomes month 13 of 1999 and gives 2451544.5, the midnight
    // that starts the day.
    if (month <= 2) {
        year -= 1;
        month += 12;
    }
    const double A = std::floor(year / 100.0);
    const double B = 2 - A + std::floor(A / 4.0);
    return std::floor(365.25 * (year + 4716)) + std::floor(30.6001 * (month + 1)) + day + B - 1524.5;
}

struct SunPosition {
    double declination;
    double equation;
};

SunPosition sunPosition(double jd) {
    const double D = jd - 2451545.0;
    const double g = fixangle(357.529 + 0.98560028 * D);
    const double q = fixangle(280.459 + 0.98564736 * D);
    const double L = fixangle(q + 1.915 * dsin(g) + 0.020 * dsin(2 * g));
    const double e = 23.439 - 0.00000036 * D;
    const double RA = darctan2(dcos(e) * dsin(L), dcos(L)) / 15.0;
    // Near the point where q passes 360, q and RA can wrap on different sides of zero, leaving the
    // equation about 24 hours off. The fixhour in midDay absorbs that.
    return {darcsin(dsin(e) * dsin(L)), q / 15.0 - fixhour(RA)};
}

// One day's computation with its date and place fixed.
class Day {
public:
    Day(const std::map<std::string, std::string>& s, double jdate, const Coordinates& c)
        : s_(s), jdate_(jdate), c_(c) {}

    // The unit is dropped, so "90 min" gives 90, and a missing key gives 0.
    double param(const char* key) const { return PrayTimes::eval(text(key)); }
    std::string text(const char* key) const {
        auto it = s_.find(key);
        return it == s_.end() ? std::string() : it->second;
    }

    double midDay(double t) const { return fixhour(12 - sunPosition(jdate_ + t).equation); }

    // Angles are degrees below the horizon, negative above it; `ccw` picks the time before noon.
    // With latitude and declination 0 and angle 18, c is -0.309, its arc cosine 108 degrees, so
    // the offset is 7.2 hours.
    double sunAngleTime(double angle, double t, bool ccw) const {
        const double decl = sunPosition(jdate_ + t).declination;
        const double noon = midDay(t);
        double c = (-dsin(angle) - dsin(decl) * dsin(c_.latitude)) / (dcos(decl) * dcos(c_.latitude));
        // Without the clamp, acos would give NaN for an angle the sun doesn't reach. Now c below
        // -1 lands 12 hours from noon and c above 1 on noon itself.
        if (c < -1) c = -1;
        if (c > 1) c = 1;
        const double offset = darccos(c) / 15.0;
        return noon + (ccw ? -offset : offset);
    }

    double asrTime(double factor, double t) const {
        const double decl = sunPosition(jdate_ + t).declination;
        // Asr begins when a shadow is its noon length plus `factor` times the object. The angle is
        // negated because the sun is still up: factor 1 with the sun overhead at noon gives -45.
        const double angle = -darccot(factor + dtan(std::fabs(c_.latitude - decl)));
        return sunAngleTime(angle, t, false);
    }

    double asrFactor() const {
        const std::string a = text("asr");
        if (a == "Standard") return 1;
        if (a == "Hanafi") return 2;
        return PrayTimes::eval(a);
    }

    // Refraction and the sun's radius make up 0.833; height adds to it, so elevation 100 gives
    // 1.18. A negative elevation would yield NaN.
    double riseSetAngle() const { return 0.833 + 0.0347 * std::sqrt(c_.elevation); }

    TimeTable computePrayerTimes(TimeTable t) const {
        // Hours become fractions of a day, the unit sunPosition needs. Minute texts pass through
        // below as if they were angles; adjustTimes overwrites those results for imsak, maghrib
        // and isha.
        for (auto& [name, v] : t) v /= 24.0;
        TimeTable out;
        out["imsak"] = sunAngleTime(param("imsak"), t["imsak"], true);
        out["fajr"] = sunAngleTime(param("fajr"), t["fajr"], true);
        out["sunrise"] = sunAngleTime(riseSetAngle(), t["sunrise"], true);
        out["dhuhr"] = midDay(t["dhuhr"]);
        out["asr"] = asrTime(asrFactor(), t["asr"]);
        out["sunset"] = sunAngleTime(riseSetAngle(), t["sunset"], false);
        out["maghrib"] = sunAngleTime(param("maghrib"), t["maghrib"], false);
        out["isha"] = sunAngleTime(param("isha"), t["isha"], false);
        return out;
    }

    double nightPortion(double angle, double night) const {
        const std::string method = text("highLats");
        // Half the night is the answer for "NightMiddle" and for an unknown name. "AngleBased"
        // with 18 degrees takes 18 / 60 = 0.3 of it.
        double portion = 0.5;
        if (method == "AngleBased") portion = angle / 60.0;
        if (method == "OneSeventh") portion = 1.0 / 7.0;
        return portion * night;
    }

    double adjustHLTime(double time, double base, double angle, double night, bool ccw) const {
        const double portion = nightPortion(angle, night);
        const double diff = ccw ? timeDiff(time, base) : timeDiff(base, time);
        // NaN needs its own test, since it compares false with `portion`. A fajr of 1 with sunrise
        // at 5 and a portion of 1 hour moves to 4.
        if (std::isnan(time) || diff > portion) time = base + (ccw ? -portion : portion);
        return time;
    }

    void adjustHighLats(TimeTable& t) const {
        const double night = timeDiff(t["sunset"], t["sunrise"]);
        t["imsak"] = adjustHLTime(t["imsak"], t["sunrise"], param("imsak"), night, true);
        t["fajr"] = adjustHLTime(t["fajr"], t["sunrise"], param("fajr"), night, true);
        t["isha"] = adjustHLTime(t["isha"], t["sunset"], param("isha"), night, false);
        t["maghrib"] = adjustHLTime(t["maghrib"], t["sunset"], param("maghrib"), night, false);
    }

    void adjustTimes(TimeTable& t, double timezone) const {
        // Times so far are solar hours at the longitude; the sun covers 15 degrees an hour, so
        // longitude 45 in zone 3 shifts by nothing.
        for (auto& [name, v] : t) v += timezone - c_.longitude / 15.0;
        const std::string hl = text("highLats");
        if (!hl.empty() && hl != "None") adjustHighLats(t);
        // Minute rules follow the high-latitude step so that they count from corrected times, and
        // maghrib precedes isha, which is counted from it.
        if (PrayTimes::isMin(text("imsak"))) t["imsak"] = t["fajr"] - param("imsak") / 60.0;
        if (PrayTimes::isMin(text("maghrib"))) t["maghrib"] = t["sunset"] + param("maghrib") / 60.0;
        if (PrayTimes::isMin(text("isha"))) t["isha"] = t["maghrib"] + param("isha") / 60.0;
        t["dhuhr"] += param("dhuhr") / 60.0;
    }

private:
    const std::map<std::string, std::string>& s_;
    double jdate_;
    Coordinates c_;
};

// Days from 21 December (north) or 21 June (south) of the date's year, wrapped into a year.
int season_day(int year, int month, int day, double latitude) {
    const double start = latitude > 0 ? julian(year, 12, 21) : julian(year, 6, 21);
    int n = static_cast<int>(julian(year, month, day) - start);
    // In the north, 20 December is -1 and becomes 364.
    if (n < 0) n += 365;
    return n;
}

// Ties go to the even number, 104.5 to 104 and 105.5 to 106, where std::round would go up. The
// caller's rounding mode is restored afterwards.
double round_half_even(double x) {
    const int mode = std::fegetround();
    std::fesetround(FE_TONEAREST);
    const double r = std::nearbyint(x);
    std::fesetround(mode);
    return r;
}

}  // namespace

// No "shafaq" is set here, because its mere presence switches getTimes to the seasonal minutes.
PrayTimes::PrayTimes()
    : settings_{{"imsak", "10 min"},         {"fajr", "0 min"},       {"dhuhr", "0 min"},
                {"asr", "Standard"},         {"maghrib", "0 min"},    {"isha", "0"},
                {"highLats", "NightMiddle"}, {"midnight", "Standard"}} {}

void PrayTimes::adjust(const std::map<std::string, std::string>& settings) {
    for (const auto& [k, v] : settings) settings_[k] = v;
}

void PrayTimes::tune(const std::map<std::string, double>& offsets) {
    for (const auto& [k, v] : offsets) offsets_[k] = v;
}

double PrayTimes::eval(const std::string& text) {
    // Takes the longest run of digits, dots and signs at the start; a leading blank therefore
    // gives 0. The cast matters because isdigit is undefined for negative chars.
    std::size_t n = 0;
    while (n < text.size() && (std::isdigit(static_cast<unsigned char>(text[n])) || text[n] == '.' ||
                               text[n] == '+' || text[n] == '-'))
        ++n;
    if (n == 0) return 0;
    try {
        return std::stod(text.substr(0, n));
    } catch (...) {
        return 0;
    }
}

bool PrayTimes::isMin(const std::string& text) {
    return text.find("min") != std::string::npos;
}

TimeTable PrayTimes::getTimes(int year, int month, int day, const Coordinates& coords, double timezone,
                              double dst) const {
    // Moves the Julian date from midnight at Greenwich to midnight at the longitude: 90 degrees
    // east is a quarter day earlier.
    const double jdate = julian(year, month, day) - coords.longitude / (15.0 * 24.0);
    const Day d(settings_, jdate, coords);
    TimeTable t{{"imsak", 5}, {"fajr", 5},    {"sunrise", 6},  {"dhuhr", 12},
                {"asr", 13},  {"sunset", 18}, {"maghrib", 18}, {"isha", 18}};
    t = d.computePrayerTimes(t);
    d.adjustTimes(t, timezone + dst);

    const double night = d.text("midnight") == "Jafari" ? timeDiff(t["sunset"], t["fajr"])
                                                        : timeDiff(t["sunset"], t["sunrise"]);
    // Hours may pass 24 here: sunset 18 and sunrise 6 give 22, 24 and 26, which formatTime wraps.
    t["firstthird"] = t["sunset"] + night / 3.0;
    t["midnight"] = t["sunset"] + night / 2.0;
    t["lastthird"] = t["sunset"] + 2.0 * (night / 3.0);

    if (auto it = settings_.find("shafaq"); it != settings_.end()) {
        t["fajr"] = t["sunrise"] - moonsighting_minutes(year, month, day, coords.latitude, false, "") / 60.0;
        // Fajr has just moved, so an imsak given in minutes must be counted again.
        if (isMin(d.text("imsak"))) t["imsak"] = t["fajr"] - d.param("imsak") / 60.0;
        t["isha"] =
            t["sunset"] + moonsighting_minutes(year, month, day, coords.latitude, true, it->second) / 60.0;
    }
    // Offsets come last and move only their own entry: tuning sunset leaves maghrib alone, so a
    // method that shifts both lists both.
    for (const auto& [name, minutes] : offsets_)
        if (auto it = t.find(name); it != t.end()) it->second += minutes / 60.0;
    return t;
}

std::string PrayTimes::formatTime(double hours, const std::string& format) {
    if (std::isnan(hours)) return "-----";
    char buf[32];
    if (format != "24h" && format != "12h") {
        std::snprintf(buf, sizeof buf, "%.17g", hours);
        return buf;
    }
    // Half a minute turns the floors below into rounding: 5.999 hours prints 06:00, not 05:59.
    const double t = fixhour(hours + 0.5 / 60.0);
    int h = static_cast<int>(std::floor(t));
    const int m = static_cast<int>(std::floor((t - h) * 60.0));
    if (format == "24h") {
        std::snprintf(buf, sizeof buf, "%02d:%02d", h, m);
        return buf;
    }
    const char* suffix = h < 12 ? "am" : "pm";
    // Maps 0 and 12 to 12 and 13 to 1; the suffix has to be chosen before this.
    h = (h + 11) % 12 + 1;
    std::snprintf(buf, sizeof buf, "%d:%02d%s", h, m, suffix);
    return buf;
}

double moonsighting_minutes(int year, int month, int day, double latitude, bool isha,
                            const std::string& shafaq) {
    const double p = std::fabs(latitude) / 55.0;
    double a, b, c, dd;
    if (!isha) {
        a = 75 + 28.65 * p, b = 75 + 19.44 * p, c = 75 + 32.74 * p, dd = 75 + 48.1 * p;
    } else if (shafaq == "ahmer") {
        a = 62 + 17.4 * p, b = 62 - 7.16 * p, c = 62 + 5.12 * p, dd = 62 + 19.44 * p;
    } else if (shafaq == "abyad") {
        a = 75 + 25.6 * p, b = 75 + 7.16 * p, c = 75 + 36.84 * p, dd = 75 + 81.84 * p;
    } else {
        a = 75 + 25.6 * p, b = 75 + 2.05 * p, c = 75 - 9.21 * p, dd = 75 + 6.14 * p;
    }
    // The four values are joined by straight lines, a, b, c, dd and back again, with turning
    // points at days 91, 137, 183, 229 and 275. For Fajr at latitude 55, day 0 gives 103.65, so
    // 104 minutes; day 114, halfway from b (94.44) to c (107.74), gives 101.
    const double n = season_day(year, month, day, latitude);
    double v;
    if (n < 91)
        v = a + (b - a) / 91.0 * n;
    else if (n < 137)
        v = b + (c - b) / 46.0 * (n - 91);
    else if (n < 183)
        v = c + (dd - c) / 46.0 * (n - 137);
    else if (n < 229)
        v = dd + (c - dd) / 46.0 * (n - 183);
    else if (n < 275)
        v = c + (b - c) / 46.0 * (n - 229);
    else
        v = b + (a - b) / 91.0 * (n - 275);
    return round_half_even(v);
}

}  // namespace qiv::audio::prayer_times
