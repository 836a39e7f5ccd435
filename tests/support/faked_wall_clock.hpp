#pragma once
// A child program's wall clock set to a chosen local time through libfaketime (scripts/deps
// installs it), so that a test builds its schedules and rule windows from that time instead of
// the real one: no minute or day boundary falls into them by chance, and a scheduled minute comes
// seconds after the start. The clock runs on from there and monotonic clocks stay real, which the
// program's timers and waits need. The file times it reads (stat) shift with its clock, so a file
// the test dates by the real clock has the same age there. The shift is fixed when the
// environment is made, so the program's own children (ffmpeg, GStreamer) inherit the same time;
// the test and what it starts itself (the broker) stay on the real clock.
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>

#include "tests/support/machine_skip.hpp"

namespace qiv::test {

class FakedWallClock {
public:
    // `start`: local time "YYYY-MM-DD HH:MM:SS" in the test's time zone.
    explicit FakedWallClock(const std::string& start) {
        std::tm tm{};
        tm.tm_isdst = -1;
        if (strptime(start.c_str(), "%Y-%m-%d %H:%M:%S", &tm)) start_ = std::mktime(&tm);
    }

    // The library as Debian installs it (under the multiarch folder), or empty.
    static std::string library() {
        namespace fs = std::filesystem;
        std::error_code ec;
        for (const auto& dir : fs::directory_iterator("/usr/lib", ec)) {
            const auto lib = dir.path() / "faketime" / "libfaketimeMT.so.1";
            if (fs::exists(lib, ec)) return lib.string();
        }
        return {};
    }

    // Adds what the child needs to `env`: its clock shows the start from this call on.
    void add_to(std::map<std::string, std::string>& env) const {
        const long long shift = static_cast<long long>(start_) - static_cast<long long>(std::time(nullptr));
        env["LD_PRELOAD"] = library();
        env["FAKETIME"] = (shift < 0 ? "" : "+") + std::to_string(shift);
        env["FAKETIME_DONT_FAKE_MONOTONIC"] = "1";
        // The sanitizer refuses to start behind a preloaded library; libfaketime wraps only the
        // time calls, where the order does not matter to it.
        std::string asan = env.contains("ASAN_OPTIONS")  ? env["ASAN_OPTIONS"]
                           : std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS")
                                                         : "";
        env["ASAN_OPTIONS"] = asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0";
    }

    std::time_t start() const { return start_; }

    // Local time `after` the start, as `format`.
    std::string local(std::chrono::seconds after, const char* format = "%H:%M") const {
        const std::time_t t = start_ + after.count();
        std::tm tm{};
        localtime_r(&t, &tm);
        char buf[32];
        std::strftime(buf, sizeof buf, format, &tm);
        return buf;
    }

private:
    std::time_t start_ = 0;
};

}  // namespace qiv::test

// Ends the test as skipped (failed where everything must be there) without libfaketime.
#define QIV_REQUIRE_FAKETIME()                                                                \
    do {                                                                                      \
        if (::qiv::test::FakedWallClock::library().empty())                                   \
            QIV_SKIP_FOR_MISSING(                                                             \
                "libfaketime (package faketime): no /usr/lib/*/faketime/libfaketimeMT.so.1"); \
    } while (0)
