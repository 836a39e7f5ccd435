#pragma once
// Errors of the prayer-time calculator.
#include <stdexcept>
#include <string>
#include <vector>

namespace qiv::audio::prayer_times {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An unknown method key, school, midnight mode or high-latitude rule.
class CalculationMethodError : public Error {
public:
    CalculationMethodError(const std::string& value, const std::vector<std::string>& accepted);
};

}  // namespace qiv::audio::prayer_times
