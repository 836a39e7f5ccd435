/*
 * Turns a wanted brightness percentage into a raw value for the kernel's backlight attribute,
 * either on request or from the time of day. The routes and a background thread both end in
 * write_backlight, and state_ and last_target_, guarded by mu_, are what they share. Each holds
 * the lock just long enough to copy or change those members, so file access and saving run outside
 * it. start loads the saved settings before the thread's first pass, and a change made through the
 * routes goes to memory first, then to the console settings, then to the display.
 */
#include "web/shell/display_brightness.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>

#include "common/clock.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/thread_name.hpp"
#include "runtime/layout.hpp"
#include "web/core/http.hpp"
#include "web/core/router.hpp"
#include "web/shell/auth_http.hpp"
#include "web/shell/route_guards.hpp"
#include "web/shell/set_console.hpp"
#include "web/shell/type_config.hpp"

namespace qiv::web::shell {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

namespace {

// load reads these same keys back, so renaming one would make already saved settings fall back to
// the defaults.
constexpr const char* kAutoKey = "Display Auto Brightness";
constexpr const char* kDayKey = "Display Bright Day";
constexpr const char* kNightKey = "Display Bright Night";

// The whole trimmed text must be one int: "128\n" gives 128, while "12x", an empty file or a
// number too large for an int gives nothing.
std::optional<int> read_int_file(const fs::path& file) {
    const auto text = common::read_file(file);
    if (!text) return std::nullopt;
    const auto t = common::trim(*text);
    int v = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return v;
}

// A whole number given as a number or as its text; integers clamp and fractions are refused,
// unlike common::json_whole.
std::optional<int> whole_number(const ordered_json& v) {
    // The clamp comes before the narrowing to int, so 5000000 becomes 100000 here and 100 once
    // clamp_level has seen it.
    if (v.is_number_integer())
        return static_cast<int>(std::clamp<long long>(v.get<long long>(), -100000, 100000));
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // The range test precedes the cast because converting a double that doesn't fit an int is
        // undefined. 40.0 passes as 40, 40.5 is refused.
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 100000) return static_cast<int>(d);
        return std::nullopt;
    }
    // Text must be a plain integer after trimming: " 40 " gives 40, but "40.0" and "+40" are
    // refused.
    if (v.is_string()) {
        const auto t = common::trim(v.get<std::string>());
        int n = 0;
        const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
        if (!t.empty() && ec == std::errc() && end == t.data() + t.size()) return n;
    }
    return std::nullopt;
}

// Applies to levels about to be written or kept as settings, so a request for 0 ends as 5.
// read_backlight doesn't use it and can report 0.
int clamp_level(int v) {
    return std::clamp(v, kLowestBrightness, 100);
}

int round_half_even(double v) {
    return static_cast<int>(std::nearbyint(v));  // the default rounding mode rounds ties to even
}

ordered_json level_json(const BacklightLevel& l) {
    return ordered_json{{"percent", l.percent}, {"raw", l.raw}, {"max", l.max}};
}

core::Response answer(const ordered_json& body, int status = 200) {
    return core::Response::json(body, status);
}

// The display keys written into the record's console_account, made an object when it is not one.
void set_account(ordered_json& record, const ordered_json& keys) {
    auto& account = record["console_account"];
    if (!account.is_object()) account = ordered_json::object();
    account.update(keys);
}

}  // namespace

std::optional<fs::path> find_backlight() {
    std::error_code ec;
    std::vector<fs::path> dirs;
    // With the error_code form a missing directory yields an empty loop instead of an exception.
    for (const auto& e : fs::directory_iterator(runtime::system_path("/sys/class/backlight"), ec))
        if (fs::exists(e.path() / "max_brightness", ec)) dirs.push_back(e.path());
    if (dirs.empty()) return std::nullopt;
    // Directory order is unspecified; sorting makes every call pick the same device while the set
    // of devices is unchanged.
    std::sort(dirs.begin(), dirs.end());
    return dirs.front();
}

std::optional<BacklightLevel> read_backlight(const fs::path& dir) {
    const auto max = read_int_file(dir / "max_brightness");
    // Also keeps the division below away from zero.
    if (!max || *max <= 0) return std::nullopt;
    // The level in effect is preferred, and the requested one in `brightness` is the fallback when
    // it can't be read. With a max of 255, raw 128 is 50.2 and is reported as 50.
    auto current = read_int_file(dir / "actual_brightness");
    if (!current) current = read_int_file(dir / "brightness");
    if (!current) return std::nullopt;
    const int percent = std::clamp(round_half_even(*current * 100.0 / *max), 0, 100);
    return BacklightLevel{percent, *current, *max};
}

std::optional<BacklightLevel> write_backlight(const fs::path& dir, int percent, std::string* error) {
    const auto max = read_int_file(dir / "max_brightness");
    if (!max || *max <= 0) {
        *error = "no max_brightness";
        return std::nullopt;
    }
    const int p = clamp_level(percent);
    // With a max of 255, 50 percent is 127.5 and becomes raw 128. On a coarse scale the product
    // can round to nothing: 5 percent of 7 is 0.35, which the lower bound of 1 lifts from 0.
    const int raw = std::max(1, round_half_even(p * static_cast<double>(*max) / 100.0));
    // A kernel attribute: written in place, never replaced.
    if (!common::write_file(dir / "brightness", std::to_string(raw), error)) return std::nullopt;
    // This is the level computed here, not one read back from the device.
    return BacklightLevel{p, raw, *max};
}

// Two flat stretches joined by linear ramps that meet them without a jump. With day 100 and night
// 25, 7:00 gives 25 + 75 * 1 / 2 = 62.5, rounded to 62, and 20:00 gives the same on the way down.
// `h` being a double keeps the divisions from truncating. A night level above the day level simply
// reverses the ramps.
int auto_brightness_target(double h, int day, int night) {
    day = clamp_level(day);
    night = clamp_level(night);
    if (h >= 8 && h < 18) return day;
    if (h >= 6 && h < 8) return round_half_even(night + (day - night) * (h - 6) / 2);
    if (h >= 18 && h < 22) return round_half_even(day + (night - day) * (h - 18) / 4);
    return night;
}

DisplayBrightness::DisplayBrightness(std::shared_ptr<common::Clock> clock) : clock_(std::move(clock)) {
    if (!clock_) clock_ = common::system_clock();
}

DisplayBrightness::~DisplayBrightness() {
    stop();
}

DisplayBrightness::State DisplayBrightness::state() const {
    std::lock_guard lk(mu_);
    return state_;
}

// Missing or unusable levels leave the current ones in place, at first 100 and 25. The contains
// checks are required: `[]` on a const json object with an absent key is undefined.
void DisplayBrightness::load() {
    const auto record = read_set_console();
    if (!record.is_object() || !record.contains("console_account") || !record["console_account"].is_object())
        return;
    const auto& account = record["console_account"];
    std::lock_guard lk(mu_);
    if (account.contains(kAutoKey)) state_.enabled = parse_console_account_bool(account[kAutoKey], false);
    if (account.contains(kDayKey))
        if (auto v = whole_number(account[kDayKey])) state_.day = clamp_level(*v);
    if (account.contains(kNightKey))
        if (auto v = whole_number(account[kNightKey])) state_.night = clamp_level(*v);
}

void DisplayBrightness::start() {
    // Runs even without a backlight, so the routes still report the saved settings.
    load();
    if (!find_backlight()) {
        common::log("ℹ️ No display backlight: automatic brightness not started");
        return;
    }
    thread_ = std::jthread([this](std::stop_token st) {
        common::name_this_thread("auto-bright");
        common::log("🔆 auto-brightness started");
        // The first pass happens at once. The loop ends when sleep_for returns false; nothing else
        // here looks at the stop token.
        do tick();
        while (clock_->sleep_for(std::chrono::seconds(60), st));
    });
}

// Can be called repeatedly, since a joined thread is no longer joinable. Don't call it with mu_
// held: tick takes that lock, and the join would wait forever.
void DisplayBrightness::stop() {
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
}

int DisplayBrightness::target_now(const State& s) const {
    const std::time_t t = std::chrono::system_clock::to_time_t(clock_->system_now());
    std::tm local{};
    ::localtime_r(&t, &local);
    // 7:30 becomes 7.5; seconds are ignored.
    return auto_brightness_target(local.tm_hour + local.tm_min / 60.0, s.day, s.night);
}

void DisplayBrightness::tick() {
    const auto s = state();
    if (!s.enabled) {
        std::lock_guard lk(mu_);
        last_target_.reset();  // switching auto on again writes at once
        return;
    }
    const auto dir = find_backlight();
    if (!dir) return;
    const int target = target_now(s);
    {
        std::lock_guard lk(mu_);
        // Compares with the last target, not with the display's real level. A level set by hand
        // with auto still on therefore stays until the target next moves, which between 8:00 and
        // 18:00 can take hours. An empty last_target_ equals no number, so it forces a write.
        if (last_target_ == target) return;
    }
    std::string error;
    if (!write_backlight(*dir, target, &error)) return;  // tried again next minute
    std::lock_guard lk(mu_);
    last_target_ = target;
}

ordered_json DisplayBrightness::set_brightness(const ordered_json& body, int* status) {
    const auto dir = find_backlight();
    if (!dir) {
        *status = 400;
        return {{"success", false}, {"error", "no_backlight"}};
    }
    const auto percent =
        body.is_object() && body.contains("percent") ? whole_number(body["percent"]) : std::nullopt;
    // Checked before `manual` is looked at, so a bad percentage doesn't switch auto off. Past this
    // point the body is known to be an object.
    if (!percent) {
        *status = 400;
        return {{"success", false}, {"error", "invalid_percent"}};
    }
    if (body.contains("manual") && parse_console_account_bool(body["manual"], false)) {
        {
            std::lock_guard lk(mu_);
            state_.enabled = false;
            last_target_.reset();
        }
        std::string error;
        // Touches just the auto key, leaving the saved day and night levels for when auto is
        // switched on again.
        const auto manual = [](ordered_json& record) { set_account(record, {{kAutoKey, false}}); };
        // Saved or not, the level is still written.
        if (console_settings_for_change(&error)) (void)update_console_settings(manual, &error);
    }
    std::string error;
    const auto written = write_backlight(*dir, *percent, &error);
    if (!written) {
        *status = 500;
        return {{"success", false}, {"error", "write_denied: " + error}};
    }
    ordered_json out{{"success", true}};
    out.update(level_json(*written));
    return out;
}

ordered_json DisplayBrightness::set_auto(const ordered_json& body, int* status) {
    // Changes go into a copy, so a refused level leaves everything as it was: a valid day of 80
    // with a night of "abc" answers 400 and keeps the old day too. Absent or null levels keep
    // their value.
    State s = state();
    if (body.is_object() && body.contains("enabled"))
        s.enabled = parse_console_account_bool(body["enabled"], false);
    for (auto [key, level] : {std::pair{"day", &s.day}, std::pair{"night", &s.night}}) {
        if (!body.is_object() || !body.contains(key) || body[key].is_null()) continue;
        const auto v = whole_number(body[key]);
        if (!v) {
            *status = 400;
            return {{"success", false}, {"error", "invalid_levels"}};
        }
        *level = clamp_level(*v);
    }
    {
        std::lock_guard lk(mu_);
        state_ = s;
        if (!s.enabled) last_target_.reset();
    }
    // A failed save is only logged; the new settings still apply in memory.
    std::string error;
    if (console_settings_for_change(&error)) {
        const auto apply = [&s](ordered_json& record) {
            set_account(record, {{kAutoKey, s.enabled}, {kDayKey, s.day}, {kNightKey, s.night}});
        };
        if (!update_console_settings(apply, &error))
            common::log("⚠️ display settings not saved: " + error);
    } else {
        common::log("⚠️ display settings not saved: " + error);
    }
    // Stays null when auto is off, there is no backlight or the write fails, while the answer is
    // still a success.
    ordered_json applied = nullptr;
    if (s.enabled)
        if (const auto dir = find_backlight()) {
            // Written here so the change shows without waiting for the next pass, and whether or
            // not the target differs from the last one.
            const int target = target_now(s);
            if (const auto written = write_backlight(*dir, target, &error)) {
                applied = level_json(*written);
                std::lock_guard lk(mu_);
                last_target_ = target;
            }
        }
    return {
        {"success", true}, {"enabled", s.enabled}, {"day", s.day}, {"night", s.night}, {"applied", applied}};
}

// The handlers keep references to this object and to `guards`, so both must outlive the router's
// use of them. Reading needs a login, changing needs the display permission.
void DisplayBrightness::register_routes(core::Router& router, RouteGuards& guards) {
    router.get("/api/display/brightness", [&guards](core::Request& req) {
        auto g = guard_request(req);
        if (!guards.require_login(g)) return to_response(not_logged_in());
        const auto dir = find_backlight();
        const auto level = dir ? read_backlight(*dir) : std::nullopt;
        // An absent backlight and an unreadable one get the same answer, without level fields.
        if (!level) return answer({{"success", true}, {"available", false}});
        ordered_json out{{"success", true}, {"available", true}};
        out.update(level_json(*level));
        return answer(out);
    });
    router.post("/api/display/brightness", [this, &guards](core::Request& req) {
        auto g = guard_request(req);
        if (!guards.require_permission(g, "card.settings.display")) return to_response(abort_forbidden());
        int status = 200;
        auto out = set_brightness(req.json_body().value_or(ordered_json::object()), &status);
        return answer(out, status);
    });
    router.get("/api/display/auto", [this, &guards](core::Request& req) {
        auto g = guard_request(req);
        if (!guards.require_login(g)) return to_response(not_logged_in());
        const auto s = state();
        return answer({{"success", true},
                       {"available", find_backlight().has_value()},
                       {"enabled", s.enabled},
                       {"day", s.day},
                       {"night", s.night}});
    });
    router.post("/api/display/auto", [this, &guards](core::Request& req) {
        auto g = guard_request(req);
        if (!guards.require_permission(g, "card.settings.display")) return to_response(abort_forbidden());
        int status = 200;
        // When json_body yields nothing, the empty object keeps the current settings, which are
        // then saved and applied again.
        auto out = set_auto(req.json_body().value_or(ordered_json::object()), &status);
        return answer(out, status);
    });
}

}  // namespace qiv::web::shell
