#pragma once
// The weather feed of the smart panels: where the console is (location record or weather
// preferences), the two providers, the panel's condition words and glyphs, and the
// "WeatherPublish" worker that fetches and publishes off the timer and MQTT threads.
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json_fwd.hpp>

namespace qiv::common {
class Clock;
}

namespace qiv::automation {

// Round half to even, sign always written: 22.5 -> "+22°C", -0.4 -> "-0°C".
std::string format_temperature(double celsius);
std::string map_weather_code_to_condition(std::optional<int> code, bool is_day);
// The glyph class of a condition by day or by night.
std::string weather_condition_glyph(const std::string& condition, bool is_day);

struct WeatherPreferences {
    std::string city;
    std::optional<double> latitude;
    std::optional<double> longitude;
};

// The JSON answer of a GET to a weather service's HTTPS `url` (4 s); nullopt, logged under
// `source`, when there is no HTTPS address, the request fails or the answer is not JSON.
std::optional<nlohmann::ordered_json> ask_weather_service(const std::string& source, const std::string& url);

bool is_tehran_location(const nlohmann::ordered_json& record, const std::string& display_city,
                        double latitude, double longitude);
// The zone whose hours tell day from night; empty when none applies.
std::string weather_day_night_zone(const nlohmann::ordered_json& record, double latitude, double longitude);
// The local hour (0..23) in an IANA zone at `epoch_seconds`; nullopt for an unknown zone.
std::optional<int> hour_in_zone(const std::string& zone, double epoch_seconds);

// One provider's answer as the panel payload (without `updated_at`); nullopt when it yields
// nothing. `local_hour` is the console's own hour, used only when nothing else tells the time.
std::optional<nlohmann::ordered_json> build_weather_payload_from_response(
    const nlohmann::ordered_json& answer, const std::string& source, const nlohmann::ordered_json& record,
    const std::string& display_city, const std::string& zone, double now, int local_hour);

struct PanelWeatherHooks {
    // QoS 1 publish through the client (the JSON payload); false when it did not go out.
    std::function<bool(const std::string& topic, const std::string& payload, bool retain)> publish;
    // The client's own publish, for the icon: pictures never pass the cloud mirror.
    std::function<bool(const std::string& topic, const std::string& payload, int qos, bool retain)>
        publish_original;
    std::function<int()> language;  // 0 fa, 1 en, 2 ar
};

struct PanelWeatherOptions {
    std::filesystem::path support_dir;
    std::shared_ptr<common::Clock> clock;
    std::string open_meteo_base;  // "https://host[:port]"
    std::string bertina_base;     // empty: the second provider is not configured
};

class PanelWeather {
public:
    // Loads the preferences (which may write weather_pref.json) and starts the worker.
    PanelWeather(PanelWeatherHooks hooks, PanelWeatherOptions opts);
    ~PanelWeather();
    PanelWeather(const PanelWeather&) = delete;
    PanelWeather& operator=(const PanelWeather&) = delete;

    // The base URLs from the environment (QIV_OPEN_METEO_URL, QIV_BERTINA_WEATHER_URL).
    static PanelWeatherOptions options_from_env(std::filesystem::path support_dir,
                                                std::shared_ptr<common::Clock> clock);

    // The weather step of the one-second tick: schedules a run when one is due.
    void tick();
    WeatherPreferences load_weather_preferences();
    std::optional<nlohmann::ordered_json> fetch_weather_payload();
    std::optional<nlohmann::ordered_json> build_weather_unavailable_payload();
    bool _publish_weather_payload(nlohmann::ordered_json payload);
    void _publish_weather_icon_ix(const std::string& condition, const nlohmann::ordered_json& is_day);
    bool _schedule_weather_publish(bool force = false);
    // False when a plain refresh came less than 60 s after the last one.
    bool trigger_weather_update(bool from_location_change = false);

    int failure_count() const;
    bool busy() const;
    void stop();

private:
    struct Location;
    Location read_location() const;
    std::optional<nlohmann::ordered_json> ask_provider(const std::string& source, const std::string& url,
                                                       const nlohmann::ordered_json& record,
                                                       const std::string& display_city,
                                                       const std::string& zone);
    void worker_loop(std::stop_token st);
    void run(bool force);

    PanelWeatherHooks hooks_;
    PanelWeatherOptions opts_;

    mutable std::mutex pref_mu_;
    WeatherPreferences prefs_;
    std::string prefs_logged_;

    mutable std::mutex mu_;  // the worker's marks and the schedule
    std::condition_variable_any cv_;
    bool busy_ = false;
    bool run_requested_ = false;
    bool run_forced_ = false;
    bool forced_pending_ = false;
    double last_run_ = 0;
    int failures_ = 0;
    std::optional<double> last_refresh_;
    std::optional<std::string> last_icon_class_;  // worker thread only
    std::jthread worker_;
};

}  // namespace qiv::automation
