#pragma once
// The display's backlight: reading and writing it through /sys/class/backlight (below the
// system root), the day and night levels of automatic brightness, the `auto-brightness` thread
// that follows the local time once a minute, and their routes:
//
//   GET, POST /api/display/brightness   the backlight level (POST may switch auto off)
//   GET, POST /api/display/auto         automatic brightness and its day and night levels
#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace qiv::common {
class Clock;
}
namespace qiv::web::core {
class Router;
}

namespace qiv::web::shell {

class RouteGuards;

inline constexpr int kLowestBrightness = 5;

// The first backlight directory in name order that has a `max_brightness` file.
std::optional<std::filesystem::path> find_backlight();

struct BacklightLevel {
    int percent = 0;
    int raw = 0;
    int max = 0;
};
std::optional<BacklightLevel> read_backlight(const std::filesystem::path& dir);
// Writes `percent` clamped to 5..100; the level written, or the system's error.
std::optional<BacklightLevel> write_backlight(const std::filesystem::path& dir, int percent,
                                              std::string* error);

// The target at local time `hours` (minutes as a fraction) for the day and night levels.
int auto_brightness_target(double hours, int day, int night);

class DisplayBrightness {
public:
    explicit DisplayBrightness(std::shared_ptr<common::Clock> clock);
    ~DisplayBrightness();
    DisplayBrightness(const DisplayBrightness&) = delete;
    DisplayBrightness& operator=(const DisplayBrightness&) = delete;

    // Loads the state from the console settings and, when a backlight exists, starts the thread.
    void start();
    void stop();
    void register_routes(core::Router& router, RouteGuards& guards);

    // One pass of the thread: writes the current target when auto is on and it changed.
    void tick();

    struct State {
        bool enabled = false;
        int day = 100;
        int night = 25;
    };
    State state() const;

private:
    void load();
    int target_now(const State& s) const;
    nlohmann::ordered_json set_auto(const nlohmann::ordered_json& body, int* status);
    nlohmann::ordered_json set_brightness(const nlohmann::ordered_json& body, int* status);

    std::shared_ptr<common::Clock> clock_;
    mutable std::mutex mu_;
    State state_;
    std::optional<int> last_target_;
    std::jthread thread_;
};

}  // namespace qiv::web::shell
