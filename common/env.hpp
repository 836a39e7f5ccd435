#pragma once
// Environment knobs. Flags read as true for "1", "true", "yes", "on" and false for "0",
// "false", "off", "no" (trimmed, any case) unless a call gives its own word sets.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace qiv::common {

std::optional<std::string> env_get(const char* name);  // unset -> nullopt
std::string env_str(const char* name,
                    std::string_view fallback = "");  // unset or blank -> fallback (trimmed)

bool env_flag(const char* name, bool fallback);
// Custom word sets; a value in neither set gives the fallback.
bool env_flag(const char* name, bool fallback, std::initializer_list<std::string_view> true_words,
              std::initializer_list<std::string_view> false_words);
// Parses a flag text with the standard words; nullopt when it is none of them.
std::optional<bool> parse_flag(std::string_view text);

long long env_int(const char* name, long long fallback, long long min_value, long long max_value);
double env_double(const char* name, double fallback, double min_value, double max_value);

}  // namespace qiv::common
