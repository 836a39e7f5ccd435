/*
 * Computes the prayer times of one date and place as JSON, with a date block in the Hijri and
 * Gregorian calendars. The constructor checks and lower-cases the method and option names and
 * parses the date, throwing on bad input, so the later methods use the stored fields without
 * checking them again. fetch_prayer_times turns method and options into string parameters and
 * offsets for PrayTimes, then converts the resulting hours to local clock times. The Hijri date
 * comes from integer day arithmetic and also decides the holidays and whether Ramadan offsets
 * apply.
 */
#include "audio/prayer_times/interop.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "audio/prayer_times/exceptions.hpp"
#include "audio/prayer_times/methods.hpp"
#include "audio/prayer_times/praytimes.hpp"

namespace qiv::audio::prayer_times {

using nlohmann::ordered_json;

namespace {

std::string lower(std::string s) {
    // Going through unsigned char matters, because std::tolower is undefined for negative values
    // and plain char may be signed.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// The argument's lower-cased value when it is one of `accepted`; the error naming them otherwise.
std::string checked(const std::string& value, const std::vector<std::string>& accepted) {
    // The comparison uses the lower-cased text, while the error shows the value as the caller
    // wrote it.
    const std::string v = lower(value);
    if (std::find(accepted.begin(), accepted.end(), v) == accepted.end())
        throw CalculationMethodError(value, accepted);
    return v;
}

// These lists must stay in lower case, since checked compares them with a lower-cased argument.
const std::vector<std::string> kSchools = {"shafi", "hanafi"};
const std::vector<std::string> kMidnightModes = {"standard", "jafari"};
// Each name here needs an entry in the rules map of fetch_prayer_times, whose at() throws for an
// unknown one.
const std::vector<std::string> kHighLatRules = {"none", "middle of the night", "one seventh", "angle based"};

bool leap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int days_in_month(int y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // m must be 1 to 12, as it indexes the table; parse_date tests that range earlier in its &&
    // chain.
    return m == 2 && leap(y) ? 29 : days[m - 1];
}

// Reads a run of `min`..`max` digits at `pos`.
bool digits(const std::string& s, std::size_t& pos, std::size_t min, std::size_t max, int& out) {
    // Stops at max digits or at the first other character. pos moves past the digits read even if
    // there were too few.
    std::size_t n = 0;
    out = 0;
    while (pos + n < s.size() && n < max && std::isdigit(static_cast<unsigned char>(s[pos + n])))
        out = out * 10 + (s[pos + n++] - '0');
    pos += n;
    return n >= min;
}

void parse_date(const std::string& s, int& y, int& m, int& d) {
    std::size_t pos = 0;
    // The order matters: each separator is read after a bounds check, and the day is compared
    // after the month is known to be valid. 2024-2-29 passes, while 2023-02-29, 24-02-01 and a
    // date with trailing text are refused.
    const bool ok = digits(s, pos, 4, 4, y) && pos < s.size() && s[pos++] == '-' && digits(s, pos, 1, 2, m) &&
                    pos < s.size() && s[pos++] == '-' && digits(s, pos, 1, 2, d) && pos == s.size() &&
                    y >= 1 && m >= 1 && m <= 12 && d >= 1 && d <= days_in_month(y, m);
    if (!ok) throw Error("Invalid date string. Must be 'yyyy-mm-dd'");
}

std::time_t utc_midnight(int y, int m, int d) {
    // timegm reads the fields as UTC, so the process's time zone has no influence. tm counts years
    // from 1900 and months from 0.
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = m - 1;
    tm.tm_mday = d;
    return ::timegm(&tm);
}

// 0 = Monday.
int weekday_monday_first(int y, int m, int d) {
    std::tm tm{};
    const std::time_t t = utc_midnight(y, m, d);
    ::gmtime_r(&t, &tm);
    // tm_wday counts from Sunday as 0, so Monday goes from 1 to 0 and Sunday from 0 to 6, matching
    // the weekday tables.
    return (tm.tm_wday + 6) % 7;
}

// Truncation toward zero with the calendar's tolerance.
long long trunc_tol(double x) {
    // The tolerance absorbs floating-point error next to whole numbers: 2.99999999 gives 3 and
    // -2.99999999 gives -3, while 2.9 still gives 2 and -2.9 gives -2.
    return x < -1e-7 ? static_cast<long long>(std::ceil(x - 1e-7))
                     : static_cast<long long>(std::floor(x + 1e-7));
}

std::string two(int v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02d", v);
    return buf;
}
std::string four(int v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d", v);
    return buf;
}

// Indexed by weekday_monday_first, so Monday has to stay first here and in the English table.
const char* const kHijriWeekdays[][2] = {
    {"Al Athnayn", "الاثنين"}, {"Al Thalaata", "الثلاثاء"}, {"Al Arba'a", "الاربعاء"},
    {"Al Khamees", "الخميس"},  {"Al Juma'a", "الجمعة"},     {"Al Sabt", "السبت"},
    {"Al Ahad", "الاحد"},
};
const char* const kEnglishWeekdays[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                        "Friday", "Saturday", "Sunday"};
// Indexed by month number minus one, as is the English table.
const char* const kHijriMonths[][2] = {
    {"Muḥarram", "مُحَرَّم"},
    {"Ṣafar", "صَفَر"},
    {"Rabīʿ al-awwal", "رَبيع الأوّل"},
    {"Rabīʿ al-thānī", "رَبيع الثاني"},
    {"Jumādá al-ūlá", "جُمادى الأولى"},
    {"Jumādá al-ākhirah", "جُمادى الآخرة"},
    {"Rajab", "رَجَب"},
    {"Shaʿbān", "شَعْبان"},
    {"Ramaḍān", "رَمَضان"},
    {"Shawwāl", "شَوّال"},
    {"Dhū al-Qaʿdah", "ذوالقعدة"},
    {"Dhū al-Ḥijjah", "ذوالحجة"},
};
const char* const kEnglishMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                      "July",    "August",   "September", "October", "November", "December"};

// month and day are in the Hijri calendar. Several rows may share a day, and each adds its own
// name.
struct Holiday {
    int month, day;
    const char* name;
};
// In the order names are listed when several fall on one day.
const Holiday kHolidays[] = {
    {1, 10, "Ashura"},
    {3, 12, "Mawlid al-Nabi"},
    {7, 27, "Lailat-ul-Miraj"},
    {8, 15, "Lailat-ul-Bara'at"},
    {9, 1, "1st Day of Ramadan"},
    {9, 21, "Lailat-ul-Qadr"},
    {9, 23, "Lailat-ul-Qadr"},
    {9, 25, "Lailat-ul-Qadr"},
    {9, 27, "Lailat-ul-Qadr"},
    {9, 29, "Lailat-ul-Qadr"},
    {10, 1, "Eid-ul-Fitr"},
    {12, 8, "Hajj"},
    {12, 9, "Hajj"},
    {12, 9, "Arafa"},
    {12, 10, "Eid-ul-Adha"},
    {12, 10, "Hajj"},
    {12, 11, "Hajj"},
    {12, 12, "Hajj"},
    {12, 13, "Hajj"},
};

// The first text is looked up in the calculator's table, the second is the key in the result. The
// row order is the key order of the output.
const char* const kTimeKeys[][2] = {
    {"imsak", "Imsak"},
    {"fajr", "Fajr"},
    {"sunrise", "Sunrise"},
    {"dhuhr", "Dhuhr"},
    {"asr", "Asr"},
    {"sunset", "Sunset"},
    {"maghrib", "Maghrib"},
    {"isha", "Isha"},
    {"midnight", "Midnight"},
    {"firstthird", "Firstthird"},
    {"lastthird", "Lastthird"},
};

}  // namespace

CalculationMethodError::CalculationMethodError(const std::string& value,
                                               const std::vector<std::string>& accepted)
    : Error([&] {
          // A lambda builds the message because the base class needs it before the constructor
          // body runs. For value x and the schools it reads: x is invalid. Must be one of
          // ['shafi', 'hanafi'].
          std::string list = "[";
          for (std::size_t i = 0; i < accepted.size(); ++i) list += (i ? ", '" : "'") + accepted[i] + "'";
          return value + " is invalid. Must be one of " + list + "]";
      }()) {}

// Goes from the calendar date to a Julian day number, then splits that into a Hijri year, month
// and day by a fixed arithmetic calendar. The result can therefore differ by a day or so from
// months set by moon sighting.
std::tuple<int, int, int> hijri_from_gregorian(int Y, int M, int D) {
    long long jd;
    // Dates from 15 October 1582 on use the Gregorian day count, earlier ones the Julian. For
    // 2024-03-11 this branch gives jd 2460381.
    if (Y > 1582 || (Y == 1582 && (M > 10 || (M == 10 && D > 14)))) {
        const long long a = trunc_tol((M - 14) / 12.0);
        jd = trunc_tol(1461.0 * (Y + 4800 + a) / 4.0) + trunc_tol(367.0 * (M - 2 - 12 * a) / 12.0) -
             trunc_tol(3.0 * trunc_tol((Y + 4900 + a) / 100.0) / 4.0) + D - 32075;
    } else {
        jd = 367LL * Y - trunc_tol(7.0 * (Y + 5001 + trunc_tol((M - 9) / 7.0)) / 4.0) +
             trunc_tol(275.0 * M / 9.0) + D + 1729777;
    }
    long long l = jd - 1948440 + 10632;
    // n counts whole 30-year cycles of 10631 days and j is the year within the cycle. For jd
    // 2460381, l starts at 522573, n is 49 and j is 5.
    const long long n = trunc_tol((l - 1) / 10631.0);
    l = l - 10631 * n + 354;
    const long long j = trunc_tol((10985 - l) / 5316.0) * trunc_tol(50.0 * l / 17719.0) +
                        trunc_tol(l / 5670.0) * trunc_tol(43.0 * l / 15238.0);
    l = l - trunc_tol((30 - j) / 15.0) * trunc_tol(17719.0 * j / 50.0) -
        trunc_tol(j / 16.0) * trunc_tol(15238.0 * j / 43.0) + 29;
    // In the same example l is now 266, so the month is 9, the day 266 - 265 = 1 and the year 30 *
    // 49 + 5 - 30 = 1445: the first of Ramadan.
    const long long month = trunc_tol(24.0 * l / 709.0);
    const long long day = l - trunc_tol(709.0 * month / 24.0);
    const long long year = 30 * n + j - 30;
    return {static_cast<int>(year), static_cast<int>(month), static_cast<int>(day)};
}

PrayerTimesCalculator::PrayerTimesCalculator(double latitude, double longitude,
                                             const std::string& calculation_method, const std::string& date,
                                             const PrayerTimesOptions& options)
    : latitude_(latitude), longitude_(longitude), options_(options) {
    // The options were copied as given, then the three checked names are overwritten in lower
    // case, the form fetch_prayer_times compares with. An exception here means no object exists,
    // so its methods can rely on a known method and a real date.
    method_ = lower(calculation_method);
    if (!find_method(method_)) throw CalculationMethodError(calculation_method, method_keys());
    options_.school = checked(options.school, kSchools);
    options_.midnightMode = checked(options.midnightMode, kMidnightModes);
    options_.latitudeAdjustmentMethod = checked(options.latitudeAdjustmentMethod, kHighLatRules);
    parse_date(date, year_, month_, day_);
}

std::tuple<int, int, int> PrayerTimesCalculator::computeHijriDate() const {
    return hijri_from_gregorian(year_, month_, day_);
}

ordered_json PrayerTimesCalculator::computeDateResponse() const {
    const auto [hy, hm, hd] = computeHijriDate();
    const int wd = weekday_monday_first(year_, month_, day_);
    // Created as an array so that a day without holidays gives an empty list, not null. The ninth
    // of month 12 gives Hajj and then Arafa, in table order.
    ordered_json holidays = ordered_json::array();
    for (const auto& h : kHolidays)
        if (h.month == hm && h.day == hd) holidays.push_back(h.name);
    const std::string hdate = two(hd) + "-" + two(hm) + "-" + four(hy);
    const std::string gdate = two(day_) + "-" + two(month_) + "-" + four(year_);
    // The clamp keeps the name index inside the table; the number in the output is hm unchanged.
    const int mi = std::clamp(hm, 1, 12) - 1;
    // The doubled braces are significant: a list of key and value pairs becomes a JSON object,
    // whereas a single pair in one set of braces would become a two-element array.
    return {
        {"hijri",
         {{"date", hdate},
          {"format", "DD-MM-YYYY"},
          {"day", two(hd)},
          {"weekday", {{"en", kHijriWeekdays[wd][0]}, {"ar", kHijriWeekdays[wd][1]}}},
          {"month", {{"number", hm}, {"en", kHijriMonths[mi][0]}, {"ar", kHijriMonths[mi][1]}}},
          {"year", four(hy)},
          {"designation", {{"abbreviated", "AH"}, {"expanded", "Anno Hegirae"}}},
          {"holidays", holidays}}},
        {"gregorian",
         {{"date", gdate},
          {"format", "DD-MM-YYYY"},
          {"day", two(day_)},
          {"weekday", {{"en", kEnglishWeekdays[wd]}}},
          {"month", {{"number", month_}, {"en", kEnglishMonths[month_ - 1]}}},
          {"year", four(year_)},
          {"designation", {{"abbreviated", "AD"}, {"expanded", "Anno Domini"}}}}},
    };
}

ordered_json PrayerTimesCalculator::fetch_prayer_times() const {
    // The constructor has already found this key, so the pointer is not null.
    const CalculationMethod& method = *find_method(method_);
    std::map<std::string, std::string> params;
    for (const auto& [k, v] : method.params) params[lower(k)] = v;
    // The caller's angles count just for a method that brings no parameters of its own; otherwise
    // they are ignored. dump() writes the number as text with a decimal point, such as 18.5.
    if (method.params.empty()) {
        const auto angle = [&](const char* key, const std::optional<double>& value) {
            if (value) params[key] = nlohmann::json(*value).dump();
        };
        angle("fajr", options_.fajr_angle);
        angle("maghrib", options_.maghrib_angle);
        angle("isha", options_.isha_angle);
    }
    // The caller's shafaq replaces the method's value, and a method without that parameter does
    // not receive one.
    if (params.count("shafaq")) params["shafaq"] = options_.shafaq;
    // Assigned after the method's parameters were copied, so these settings replace values the
    // method may have under the same keys.
    params["midnight"] = options_.midnightMode == "jafari" ? "Jafari" : "Standard";
    params["asr"] = options_.school == "hanafi" ? "Hanafi" : "Standard";
    static const std::map<std::string, std::string> rules = {{"none", "None"},
                                                             {"middle of the night", "NightMiddle"},
                                                             {"one seventh", "OneSeventh"},
                                                             {"angle based", "AngleBased"}};
    params["highLats"] = rules.at(options_.latitudeAdjustmentMethod);

    std::map<std::string, double> offsets;
    if (options_.tune) {
        offsets = {{"imsak", options_.imsak_tune},      {"fajr", options_.fajr_tune},
                   {"sunrise", options_.sunrise_tune},  {"dhuhr", options_.dhuhr_tune},
                   {"asr", options_.asr_tune},          {"maghrib", options_.maghrib_tune},
                   {"sunset", options_.sunset_tune},    {"isha", options_.isha_tune},
                   {"midnight", options_.midnight_tune}};
    }
    // Method offsets overwrite the caller's tuning for the same time instead of adding to it.
    // Those meant for Ramadan apply when the Hijri month is 9, as on 2024-03-11.
    if (!method.offsets_in_ramadan_only || std::get<1>(computeHijriDate()) == 9)
        for (const auto& [k, v] : method.offsets) offsets[k] = v;

    PrayTimes pt;
    pt.adjust(params);
    if (!offsets.empty()) pt.tune(offsets);
    // The hours are requested with a zero offset because they are added to midnight UTC below; the
    // change to local time happens once, in localtime_r.
    const TimeTable times = pt.getTimes(year_, month_, day_, {latitude_, longitude_, 0}, 0);

    const std::time_t midnight = utc_midnight(year_, month_, day_);
    ordered_json out = ordered_json::object();
    for (const auto& [name, key] : kTimeKeys) {
        const double hours = times.at(name);
        // Hours can be non-finite when the sun does not reach the needed angle. One such time
        // fails the whole call, so no partial table is returned.
        if (!std::isfinite(hours)) throw Error(std::string("no ") + name + " time on this date and place");
        // Seconds are cut, so a value just below the minute shows that minute.
        const std::time_t at = midnight + static_cast<std::time_t>(std::floor(hours * 3600.0));
        std::tm tm{};
        ::localtime_r(&at, &tm);
        char buf[16];
        std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
        out[key] = buf;
    }
    out["date"] = computeDateResponse();
    return out;
}

}  // namespace qiv::audio::prayer_times
