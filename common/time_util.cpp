/*
 * Formats time points as text and converts dates between the Gregorian and Jalali calendars. Both
 * conversions go through a Julian day number: jal_cal() supplies the day in March on which a
 * Jalali year starts, and the distance from that day stands for the month and day. The formatters
 * break a time down with localtime_r() or gmtime_r(), which fill the caller's struct and share no
 * static buffer. update_time() joins the two halves.
 */
#include "common/time_util.hpp"

#include <cstdio>
#include <ctime>

namespace qiv::common {

namespace {

std::string format_tm(const std::tm& tm, const char* fmt) {
    char buf[256];
    // strftime() gives 0 when the text does not fit in the buffer, and the result is then empty.
    const std::size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
    return std::string(buf, n);
}

// The calendar arithmetic below uses truncating division and remainder throughout.
long idiv(long a, long b) {
    return a / b;
}

long gregorian_to_jdn(int gy, int gm, int gd) {
    // idiv(gm - 8, 6) is -1 for January and February and 0 from March on, so those two months
    // count with the year before and the leap day falls at its end. This rests on division that
    // truncates towards zero.
    long d = idiv((gy + idiv(gm - 8, 6) + 100100) * 1461L, 4) + idiv(153L * ((gm + 9) % 12) + 2, 5) + gd -
             34840408L;
    // Takes out the century years that are not leap years. 2024-03-20 comes in as 2460403 and
    // leaves as 2460403 - 765 + 752 = 2460390.
    d = d - idiv(idiv(gy + 100100 + idiv(gm - 8, 6), 100) * 3, 4) + 752;
    return d;
}

CivilDate jdn_to_gregorian(long jdn) {
    long j = 4 * jdn + 139361631;
    j = j + idiv(idiv(4 * jdn + 183187720, 146097) * 3, 4) * 4 - 3908;
    // `i` places the day in a year that starts in March. For day 2460390, j % 1461 is 79, so i =
    // 19 * 5 + 308 = 403, which gives day 97 / 5 + 1 = 20 and month 2 + 1 = 3.
    const long i = idiv(j % 1461, 4) * 5 + 308;
    const int gd = static_cast<int>(idiv(i % 153, 5) + 1);
    const int gm = static_cast<int>((idiv(i, 153) % 12) + 1);
    const int gy = static_cast<int>(idiv(j, 1461) - 100100 + idiv(8 - gm, 6));
    return {gy, gm, gd};
}

// `leap` counts the years since the last leap year, 0 being a leap year itself; `march` is the day
// in March of year `gy` on which the Jalali year starts.
struct JalCal {
    int leap;
    int gy;
    int march;
};

// Jalali leap-year rules by the 33-year cycle breaks.
JalCal jal_cal(int jy) {
    static const int breaks[] = {-61,  9,    38,   199,  426,  686,  756,  818,  1111, 1181,
                                 1210, 1635, 2060, 2097, 2192, 2262, 2324, 2394, 2456, 3178};
    const int gy = jy + 621;
    int leap_j = -14;
    int jp = breaks[0];
    int jump = 0;
    for (std::size_t i = 1; i < sizeof breaks / sizeof breaks[0]; ++i) {
        const int jm = breaks[i];
        jump = jm - jp;
        if (jy < jm) break;
        leap_j = leap_j + static_cast<int>(idiv(jump, 33) * 8 + idiv(jump % 33, 4));
        jp = jm;
    }
    int n = jy - jp;
    leap_j = leap_j + static_cast<int>(idiv(n, 33) * 8 + idiv((n % 33) + 3, 4));
    if (jump % 33 == 4 && jump - n == 4) leap_j += 1;
    const int leap_g = static_cast<int>(idiv(gy, 4) - idiv((idiv(gy, 100) + 1) * 3, 4) - 150);
    // A Jalali leap day moves the start one day later, a Gregorian one moves it earlier. For jy =
    // 1403 both sums reach 341, so the year starts on 20 March 2024.
    const int march = 20 + leap_j - leap_g;
    if (jump - n < 6) n = n - jump + static_cast<int>(idiv(jump + 4, 33) * 33);
    int leap = static_cast<int>(((((n + 1) % 33) - 1) % 4));
    if (leap == -1) leap = 4;
    return {leap, gy, march};
}

}  // namespace

std::string format_local(SystemTime t, const char* fmt) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    return format_tm(tm, fmt);
}

std::string format_utc(SystemTime t, const char* fmt) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    return format_tm(tm, fmt);
}

std::string iso_local_micros(SystemTime t) {
    const auto since = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    // Seconds are rounded down, not towards zero, so times before 1970 come out right: -1
    // microsecond gives second -1 and micros 999999.
    const auto whole =
        std::chrono::system_clock::time_point(std::chrono::seconds(since / 1000000 - (since % 1000000 < 0)));
    const long long micros = ((since % 1000000) + 1000000) % 1000000;
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%06lld", micros);
    return format_local(whole, "%Y-%m-%dT%H:%M:%S") + frac;
}

std::string now_local(const char* fmt) {
    return format_local(std::chrono::system_clock::now(), fmt);
}

CivilDate local_date(SystemTime t) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

CivilDate gregorian_to_jalali(CivilDate g) {
    const long jdn = gregorian_to_jdn(g.year, g.month, g.day);
    int jy = jdn_to_gregorian(jdn).year - 621;
    const JalCal r = jal_cal(jy);
    const long jdn1f = gregorian_to_jdn(r.gy, 3, r.march);
    long k = jdn - jdn1f;
    if (k >= 0) {
        // The first six months have 31 days, 186 in all. 2024-05-01 is k = 42, so month 1 + 1 = 2
        // and day 11 + 1 = 12.
        if (k <= 185) return {jy, static_cast<int>(1 + idiv(k, 31)), static_cast<int>(k % 31 + 1)};
        k -= 186;
    } else {
        jy -= 1;
        // Before the new year k is negative. Months 7 to 12 of the year before have 179 days, or
        // 180 when it was a leap year (r.leap == 1), so the sum counts from the start of month 7.
        k += 179;
        if (r.leap == 1) k += 1;
    }
    return {jy, static_cast<int>(7 + idiv(k, 30)), static_cast<int>(k % 30 + 1)};
}

CivilDate jalali_to_gregorian(CivilDate j) {
    const JalCal r = jal_cal(j.year);
    // idiv(month, 7) is 0 up to month 6 and 1 after it, which takes back a day for each 30-day
    // month gone by: month 9 starts 8 * 31 - 2 = 246 days into the year.
    const long jdn = gregorian_to_jdn(r.gy, 3, r.march) + (j.month - 1) * 31L -
                     idiv(j.month, 7) * (j.month - 7) + j.day - 1;
    return jdn_to_gregorian(jdn);
}

std::string format_date_slash(CivilDate d) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d/%02d/%02d", d.year, d.month, d.day);
    return buf;
}

std::string update_time(SystemTime t, bool fraction) {
    std::string out =
        format_date_slash(gregorian_to_jalali(local_date(t))) + " -- " + format_local(t, "%H:%M:%S");
    if (fraction) {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
        char buf[8];
        // Cut, not rounded: 479 ms gives ".47".
        std::snprintf(buf, sizeof buf, ".%02d", static_cast<int>(ms / 10));
        out += buf;
    }
    return out;
}

double epoch_seconds(SystemTime t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

}  // namespace qiv::common
