#pragma once
// The 24 published calculation methods as data: their angles or minutes, and the fixed offsets
// (minutes) each adds to some times.
#include <string>
#include <utility>
#include <vector>

namespace qiv::audio::prayer_times {

struct CalculationMethod {
    std::string key;
    std::string name;
    // PrayTimes parameters (keys as the calculator takes them, values as text: "18", "90 min").
    std::vector<std::pair<std::string, std::string>> params;
    // Minutes added to the named times.
    std::vector<std::pair<std::string, double>> offsets;
    // The offsets apply only in the Hijri month of Ramadan.
    bool offsets_in_ramadan_only = false;
};

// In the order of the published table; `custom` last and without parameters.
const std::vector<CalculationMethod>& CALCULATION_METHODS();
const CalculationMethod* find_method(const std::string& lower_key);
std::vector<std::string> method_keys();

}  // namespace qiv::audio::prayer_times
