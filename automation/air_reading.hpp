#pragma once
// Air-sensor readings on /QIV/AIR{serial}: the mapped eleven values and the "updated_at" stamping
// that decides which readings the server console republishes retained.
#include <array>
#include <map>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace qiv::automation {

inline constexpr std::size_t kAirKeyCount = 11;

// The reading keys in their fixed order, each with the payload keys it is taken from.
struct AirKeySource {
    const char* key;
    std::array<const char*, 2> sources;  // second may be null
};
extern const std::array<AirKeySource, kAirKeyCount> kAirKeys;

struct AirSensorReading {
    std::array<double, kAirKeyCount> values{};  // 0 where absent
    std::array<bool, kAirKeyCount> active{};
    double get(std::string_view key) const;
    bool is_active(std::string_view key) const;
    std::map<std::string, double> active_values() const;
    std::map<std::string, double> all_values() const;
};

// A payload value that counts: not "#", not "", and a number or a numeric text.
std::optional<double> usable_number(const nlohmann::ordered_json& v);
AirSensorReading map_air_reading(const nlohmann::ordered_json& payload);

// Rounds to one decimal place the way the stored files do (exact binary value, ties to even).
double round1(double v);

// Signature of a reading: every key but the time keys, sorted, reading values to one decimal.
std::string air_signature(const nlohmann::ordered_json& payload);

// Per-sensor stamping state. Thread-safe.
class AirStamper {
public:
    // Copies `data` into `out`, stamping it when it is to be republished.
    // `now_sec` is wall time; `min_interval_sec` the live republish interval.
    bool merge(const std::string& serial, const nlohmann::ordered_json& data, bool retained, bool skip,
               double now_sec, double min_interval_sec, nlohmann::ordered_json& out);

private:
    std::mutex mu_;
    std::map<std::string, std::string> signatures_;
    std::map<std::string, double> last_republish_;
    std::set<std::string> bootstrapped_;
};

// QIV_AIR_REPUBLISH_MIN_SEC: default 60, never below 15.
double air_republish_min_sec();

}  // namespace qiv::automation
