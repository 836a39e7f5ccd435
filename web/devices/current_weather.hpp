#pragma once
// The current weather of the console's place for the pages: Open-Meteo, then for Tehran the
// second service, behind a 60 s cache and a 60 s pause after every provider failed.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace qiv::web::core {
class Response;
}

namespace qiv::web::devices {

struct WeatherProviders {
    std::string open_meteo_base;  // "https://host[:port]"; empty: not asked
    std::string bertina_base;     // likewise
    // QIV_OPEN_METEO_URL and QIV_BERTINA_WEATHER_URL, as the backend's weather reads them.
    static WeatherProviders from_env();
};

// Sign and "°C": whole when within 0.05 of a whole number, else one decimal.
std::string format_current_temperature(double celsius);

class CurrentWeather {
public:
    explicit CurrentWeather(WeatherProviders providers);
    ~CurrentWeather();
    CurrentWeather(const CurrentWeather&) = delete;
    CurrentWeather& operator=(const CurrentWeather&) = delete;

    // `api_weather_current` for the place record.
    core::Response answer(const nlohmann::ordered_json& place);
    // A place save: the next request asks the providers.
    void clear();

    // `_fetch_weather_payload_standalone`: nullopt when no provider gave a record.
    std::optional<nlohmann::ordered_json> fetch(const nlohmann::ordered_json& place) const;

private:
    WeatherProviders providers_;
    std::mutex mu_;
    std::unique_ptr<nlohmann::ordered_json> payload_;
    double at_ = 0;
    double fail_until_ = 0;
};

}  // namespace qiv::web::devices
