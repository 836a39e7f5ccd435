// The prayer-time calculator against independent values: an ephemeris (the published formulas
// agree with it to well under a minute) and the tabular Islamic calendar.
#include <gtest/gtest.h>

#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "audio/prayer_times/exceptions.hpp"
#include "audio/prayer_times/interop.hpp"
#include "audio/prayer_times/methods.hpp"
#include "tests/support/scoped_env.hpp"

namespace qiv::audio::prayer_times {
namespace {

using nlohmann::ordered_json;

// The local zone of the process, for one computation.
class Zone {
public:
    // Members are initialised before the body runs, so TZ already has its new value when tzset()
    // reads it. The C library keeps the zone it read last, so setting the variable alone would not
    // be enough.
    explicit Zone(const std::string& tz) : env_("TZ", tz) { ::tzset(); }
    ~Zone() { ::tzset(); }

private:
    test::ScopedEnv env_;
};

// Turns "HH:MM" or "HH:MM:SS" into seconds since midnight, with missing seconds counted as 0:
// "03:02" gives 10920. Text without at least hours and minutes gives -1, which no clock time can
// equal.
int seconds_of(const std::string& clock) {
    int h = 0, m = 0, s = 0;
    if (std::sscanf(clock.c_str(), "%d:%d:%d", &h, &m, &s) < 2) return -1;
    return h * 3600 + m * 60 + s;
}

ordered_json times(double lat, double lon, const std::string& method, const std::string& date,
                   const std::string& tz) {
    // Has to be alive during the whole computation, since the calculator works in the local zone
    // of the process.
    Zone zone(tz);
    return PrayerTimesCalculator(lat, lon, method, date).fetch_prayer_times();
}

// One place, method and day. The expected list may name a subset of the times, as the row for
// Tehran by mwl does, and the others are then not compared.
struct Reference {
    const char* place;
    double lat, lon;
    const char* method;
    const char* date;
    const char* tz;
    std::vector<std::pair<const char*, const char*>> expected;  // ephemeris minutes
};

TEST(PrayerTimes, AgreeWithTheEphemerisWithinAMinute) {
    const std::vector<Reference> refs = {
        {"Tehran summer",
         35.6892,
         51.389,
         "tehran",
         "2024-06-21",
         "Asia/Tehran",
         {{"Fajr", "03:02"},
          {"Sunrise", "04:49"},
          {"Dhuhr", "12:06"},
          {"Asr", "15:55"},
          {"Maghrib", "19:45"},
          {"Isha", "20:44"}}},
        {"Tehran winter",
         35.6892,
         51.389,
         "tehran",
         "2024-12-21",
         "Asia/Tehran",
         {{"Fajr", "05:40"},
          {"Sunrise", "07:10"},
          {"Dhuhr", "12:03"},
          {"Asr", "14:37"},
          {"Maghrib", "17:15"},
          {"Isha", "18:06"}}},
        {"Tehran by mwl",
         35.6892,
         51.389,
         "mwl",
         "2024-06-21",
         "Asia/Tehran",
         {{"Fajr", "03:00"}, {"Sunset", "19:24"}, {"Maghrib", "19:24"}, {"Isha", "21:05"}}},
        {"London",
         51.5074,
         -0.1278,
         "mwl",
         "2024-03-20",
         "Europe/London",
         {{"Fajr", "04:09"},
          {"Sunrise", "06:02"},
          {"Dhuhr", "12:08"},
          {"Asr", "15:26"},
          {"Maghrib", "18:14"},
          {"Isha", "20:01"}}},
        {"New York",
         40.7128,
         -74.006,
         "isna",
         "2024-01-15",
         "America/New_York",
         {{"Fajr", "05:58"},
          {"Sunrise", "07:18"},
          {"Dhuhr", "12:05"},
          {"Asr", "14:34"},
          {"Maghrib", "16:53"},
          {"Isha", "18:13"}}},
        {"Cairo",
         30.0444,
         31.2357,
         "egypt",
         "2024-09-01",
         "Africa/Cairo",
         {{"Fajr", "05:02"},
          {"Sunrise", "06:32"},
          {"Dhuhr", "12:55"},
          {"Asr", "16:29"},
          {"Maghrib", "19:17"},
          {"Isha", "20:37"}}},
    };
    for (const auto& ref : refs) {
        const auto got = times(ref.lat, ref.lon, ref.method, ref.date, ref.tz);
        // A time missing from the answer becomes an empty string and then -1, which is more than
        // 90 s from every expected value, so it fails instead of being passed over.
        for (const auto& [name, minute] : ref.expected) {
            const std::string actual = got.value(name, "");
            // The reference minute is itself rounded: a minute either way plus that half minute.
            EXPECT_LE(std::abs(seconds_of(actual) - seconds_of(minute)), 90)
                << ref.place << " " << name << ": " << actual << " vs " << minute;
        }
    }
    // Maghrib by the Tehran angle is the sun 4.5° down, well after sunset; by mwl it is sunset.
    const auto tehran = times(35.6892, 51.389, "tehran", "2024-06-21", "Asia/Tehran");
    // At least 900 s must lie between the two, far more than rounding could produce, so a method
    // that ignored its Maghrib angle would be caught.
    EXPECT_GT(seconds_of(tehran["Maghrib"]) - seconds_of(tehran["Sunset"]), 15 * 60);
    const auto mwl = times(35.6892, 51.389, "mwl", "2024-06-21", "Asia/Tehran");
    EXPECT_EQ(mwl["Maghrib"], mwl["Sunset"]);
}

TEST(PrayerTimes, MethodOffsetsApplyWhereTheTableSays) {
    // Umm al-Qura: Isha 90 min after Maghrib, 120 min in Ramadan (2024-03-20 is 10 Ramadan 1445).
    const auto gap = [](const std::string& date) {
        const auto t = times(21.4225, 39.8262, "makkah", date, "Asia/Riyadh");
        return seconds_of(t["Isha"]) - seconds_of(t["Maghrib"]);
    };
    // The one second of tolerance covers the rounding of the two times, each rounded by itself.
    EXPECT_NEAR(gap("2024-03-20"), 120 * 60, 1);
    EXPECT_NEAR(gap("2024-04-20"), 90 * 60, 1);
    // Diyanet: the same angles as mwl, Sunrise 7 minutes earlier, Dhuhr 5 later.
    const auto turkey = times(41.0082, 28.9784, "turkey", "2024-05-01", "Europe/Istanbul");
    const auto mwl = times(41.0082, 28.9784, "mwl", "2024-05-01", "Europe/Istanbul");
    // The subtraction is turned round between these two lines so that both differences are
    // positive: Sunrise moves earlier under turkey, Dhuhr moves later.
    EXPECT_NEAR(seconds_of(mwl["Sunrise"]) - seconds_of(turkey["Sunrise"]), 7 * 60, 1);
    EXPECT_NEAR(seconds_of(turkey["Dhuhr"]) - seconds_of(mwl["Dhuhr"]), 5 * 60, 1);
    // Compared as text, since equal angles must give the same time to the second.
    EXPECT_EQ(turkey["Fajr"], mwl["Fajr"]);
}

TEST(PrayerTimes, EveryMethodComputesAPlausibleDay) {
    // Pins the number of methods, so adding or removing one has to be reflected here.
    ASSERT_EQ(method_keys().size(), 24u);
    for (const auto& key : method_keys()) {
        PrayerTimesOptions opts;
        // The same angles are handed to every key, so the loop needs no special case for a method
        // that takes them from its options.
        opts.fajr_angle = 18, opts.maghrib_angle = 1, opts.isha_angle = 17;
        Zone zone("Asia/Tehran");
        const auto t = PrayerTimesCalculator(35.6892, 51.389, key, "2024-06-21", opts).fetch_prayer_times();
        // Starts at -1, which is also what seconds_of gives for unreadable text, so a first time
        // that cannot be parsed fails the strict comparison.
        int last = -1;
        // Maghrib is left out because some methods, mwl among them, put it exactly at sunset, and
        // the loop demands strictly rising times.
        for (const char* name : {"Fajr", "Sunrise", "Dhuhr", "Asr", "Sunset", "Isha"}) {
            const int s = seconds_of(t[name]);
            EXPECT_GT(s, last) << key << " " << name << " " << t[name];
            last = s;
        }
    }
}

TEST(PrayerTimes, TimesFarFromTheZoneMeridianWrapIntoTheLocalDay) {
    // 170° E under UTC: the day's UTC hours run from before midnight to after, and each time is
    // still the right clock reading.
    const auto far = times(-36.85, 170.0, "mwl", "2024-01-15", "UTC");
    const auto dhuhr = seconds_of(far["Dhuhr"]);
    // Solar noon at 170° E is 12 - 11.33 = 0.67 h UTC, or 2400 s. Adding 540 s for the equation of
    // time gives 2940 s, a clock reading of 00:49.
    EXPECT_NEAR(dhuhr, (12 - 170.0 / 15) * 3600 + 9 * 60, 120) << far["Dhuhr"];  // equation of time ~ -9 min
    const auto near = times(-36.85, 170.0, "mwl", "2024-01-15", "Pacific/Auckland");  // UTC+13 in January
    // Compares clock readings modulo one day, as the two may fall on different sides of midnight.
    // A Fajr of 04:30 against 15:30 differs by -11 h, and adding a day makes that 13 h.
    EXPECT_EQ((seconds_of(near["Dhuhr"]) - seconds_of(far["Dhuhr"]) + 86400) % 86400, 13 * 3600);
    EXPECT_EQ((seconds_of(near["Fajr"]) - seconds_of(far["Fajr"]) + 86400) % 86400, 13 * 3600);
}

TEST(PrayerTimes, HijriDateAndHolidays) {
    struct Case {
        const char* date;
        int y, m, d;
        std::vector<std::string> holidays;
    };
    // The dates are the first day of a month, a day with two holidays, and the first day of the
    // calendar, where an error in the day count would show at once.
    const std::vector<Case> cases = {
        {"2024-03-11", 1445, 9, 1, {"1st Day of Ramadan"}},
        {"2024-04-10", 1445, 10, 1, {"Eid-ul-Fitr"}},
        {"2024-06-16", 1445, 12, 9, {"Hajj", "Arafa"}},
        // The calendar's epoch: 1 Muharram 1 AH is 16 July 622 of the Julian calendar.
        {"0622-07-16", 1, 1, 1, {}},
    };
    for (const auto& c : cases) {
        PrayerTimesCalculator calc(35.6892, 51.389, "tehran", c.date);
        EXPECT_EQ(calc.computeHijriDate(), std::make_tuple(c.y, c.m, c.d)) << c.date;
        const auto rec = calc.computeDateResponse();
        // A day without holidays must still give an empty JSON array, not null, because the
        // expected value is built from an empty vector.
        EXPECT_EQ(rec["hijri"]["holidays"], ordered_json(c.holidays)) << c.date;
        EXPECT_EQ(rec["hijri"]["month"]["number"], c.m);
    }
    const auto rec = PrayerTimesCalculator(35.6892, 51.389, "tehran", "2024-03-11").computeDateResponse();
    // Both date texts put the day first, unlike the yyyy-mm-dd that the constructor takes.
    EXPECT_EQ(rec["hijri"]["date"], "01-09-1445");
    EXPECT_EQ(rec["hijri"]["month"]["en"], "Ramaḍān");
    EXPECT_EQ(rec["hijri"]["weekday"]["en"], "Al Athnayn");  // a Monday
    EXPECT_EQ(rec["gregorian"]["weekday"]["en"], "Monday");
    EXPECT_EQ(rec["gregorian"]["date"], "11-03-2024");
    EXPECT_EQ(rec["gregorian"]["month"]["en"], "March");
}

// Arguments are checked in the constructor, so a calculator that exists has a known method, a
// known school and a real date.
TEST(PrayerTimes, RejectsUnknownArgumentsByName) {
    try {
        PrayerTimesCalculator(0, 0, "Nowhere", "2024-01-01");
        FAIL() << "accepted an unknown method";
    } catch (const CalculationMethodError& e) {
        const std::string msg = e.what();
        // Searching backwards from position 0 can match at the start only, so this is a prefix
        // test. It also fixes the order of the first two keys.
        EXPECT_EQ(msg.rfind("Nowhere is invalid. Must be one of ['mwl', 'isna', ", 0), 0u) << msg;
        for (const auto& key : method_keys()) EXPECT_NE(msg.find("'" + key + "'"), std::string::npos) << key;
    }
    // Method names are matched without regard to case, and so is the latitude rule below, which
    // the last test writes in lower case.
    EXPECT_NO_THROW(PrayerTimesCalculator(0, 0, "TEHRAN", "2024-01-01"));
    PrayerTimesOptions school;
    school.school = "maliki";
    EXPECT_THROW(PrayerTimesCalculator(0, 0, "mwl", "2024-01-01", school), CalculationMethodError);
    PrayerTimesOptions rule;
    rule.latitudeAdjustmentMethod = "Angle Based";
    EXPECT_NO_THROW(PrayerTimesCalculator(0, 0, "mwl", "2024-01-01", rule));
    // In turn: wrong separators, a day that February lacks, a two-digit year, trailing text, and
    // nothing at all.
    for (const char* bad : {"2024/01/01", "2024-02-30", "24-01-01", "2024-01-01x", ""}) {
        try {
            PrayerTimesCalculator(0, 0, "mwl", bad);
            ADD_FAILURE() << "accepted " << bad;
        } catch (const CalculationMethodError&) {
            ADD_FAILURE() << bad;
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "Invalid date string. Must be 'yyyy-mm-dd'");
        }
    }
}

TEST(PrayerTimes, HighLatitudeRulesBoundFajrAndIsha) {
    // Oslo in June: the sun never reaches 18° below, so without a rule Fajr and Isha meet at
    // the night's middle; each rule puts them a share of the night from sunrise and sunset.
    Zone zone("Europe/Oslo");
    const auto with = [](const char* rule) {
        PrayerTimesOptions o;
        o.latitudeAdjustmentMethod = rule;
        return PrayerTimesCalculator(59.91, 10.75, "mwl", "2024-06-21", o).fetch_prayer_times();
    };
    // Length of the night from one day's times, wrapped past midnight. With sunset at 22:40 and
    // sunrise at 04:00, 14400 - 81600 + 86400 is 19200 s, or 5 h 20 min.
    const auto night = [](const ordered_json& t) {
        return (seconds_of(t["Sunrise"]) - seconds_of(t["Sunset"]) + 86400) % 86400;
    };
    // The angle rule takes the Fajr angle over 60, which is 18/60 = 0.3 for mwl. On a night of
    // 19200 s the three rules put Fajr 9600, 2743 and 5760 s before sunrise.
    for (const auto& [rule, share] : std::vector<std::pair<const char*, double>>{
             {"middle of the night", 0.5}, {"one seventh", 1.0 / 7}, {"angle based", 18.0 / 60}}) {
        const auto t = with(rule);
        EXPECT_NEAR(seconds_of(t["Sunrise"]) - seconds_of(t["Fajr"]), share * night(t), 2) << rule;
    }
    const auto one_seventh = with("one seventh");
    // One seventh keeps Isha before midnight, so the plain difference needs no wrap. Half the
    // night would carry it into the next day and make the difference negative.
    EXPECT_NEAR(seconds_of(one_seventh["Isha"]) - seconds_of(one_seventh["Sunset"]), night(one_seventh) / 7.0,
                2);
}

}  // namespace
}  // namespace qiv::audio::prayer_times
