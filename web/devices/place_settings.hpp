#pragma once
// The console's place and call-to-prayer settings: azan.txt, the azan page's city list
// lat_long.txt, location_config.json with its copies for the azan player and the backend's
// weather (weather_pref.json), the azan recordings and status, and the pages' current weather.
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "web/devices/current_weather.hpp"
#include "web/media/media_folder.hpp"

namespace qiv::web::core {
class Request;
class Response;
class Router;
}  // namespace qiv::web::core

namespace qiv::web::devices {

using ordered_json = nlohmann::ordered_json;

struct PlaceContext {
    std::filesystem::path support_dir;
    std::filesystem::path azan_dir;
    // The web's shared publisher; false when the message could not be handed on.
    std::function<bool(const std::string& topic, const std::string& payload, bool retain)> publish;
    std::function<bool(core::Request&)> alert_access;                            // `ensure_alert_access`
    std::function<bool(core::Request&)> rbac_access;                             // `_ensure_rbac_access`
    std::function<bool(core::Request&, const std::string& resource)> permitted;  // `require_permission`
    // The console itself (signed in automatically) or a logged-in session.
    std::function<bool(core::Request&)> weather_access;
    std::function<std::string()> language;  // "fa", "en" or "ar"
    WeatherProviders weather;
    // The folder of the system's zone database; zones are checked against its files.
    std::filesystem::path zoneinfo_dir = "/usr/share/zoneinfo";
};

// The whole number of a number, a boolean or a numeric text; nullopt otherwise.
std::optional<long long> whole_number(const ordered_json& v);
// `zone` names a file of the zone database under `zoneinfo_dir` (no "..", no leading "/").
bool is_zone_name(const std::string& zone, const std::filesystem::path& zoneinfo_dir);

class PlaceSettings {
public:
    explicit PlaceSettings(PlaceContext ctx);
    PlaceSettings(const PlaceSettings&) = delete;
    PlaceSettings& operator=(const PlaceSettings&) = delete;

    void register_routes(core::Router& router);

    // lat_long.txt with its 20 default cities when missing or empty.
    void ensure_lat_long_file();
    // The city list, records {name, latitude, longitude} sorted by name.
    ordered_json load_city_data();
    ordered_json normalize_azan_config(ordered_json config);
    ordered_json load_azan_config();
    // Normalises and writes azan.txt; throws on a write failure.
    ordered_json save_azan_config(ordered_json config);
    ordered_json load_location_config();
    // Writes location_config.json and the azan and weather copies; throws on a write failure.
    ordered_json save_location_config(ordered_json config);

private:
    core::Response api_save_azan_config(core::Request& req);
    core::Response api_get_prayer_times(core::Request& req);
    core::Response api_azan_status();
    core::Response api_stop_azan();
    core::Response api_get_countries();
    core::Response api_get_cities(core::Request& req);
    core::Response api_save_location_config(core::Request& req);
    void apply_timezone(const std::string& zone);
    ordered_json default_location();
    std::string language() const;

    std::filesystem::path file(const char* name) const { return ctx_.support_dir / name; }

    PlaceContext ctx_;
    media::MediaFolder azan_files_;
    CurrentWeather weather_;
    std::recursive_mutex azan_mu_;
    std::mutex lat_long_mu_;
    std::mutex location_mu_;
};

}  // namespace qiv::web::devices
