/*
 * Reads settings from environment variables, with a fallback for what is unset or does not parse.
 * The typed readers build on env_get, ignore blanks around the value and report nothing about a
 * bad one. Variables are looked up again on each call.
 */
#include "common/env.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "common/text.hpp"

namespace qiv::common {

std::optional<std::string> env_get(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    // Copied because a later setenv or putenv may change the text getenv points at.
    return std::string(v);
}

std::string env_str(const char* name, std::string_view fallback) {
    auto v = env_get(name);
    if (!v) return std::string(fallback);
    std::string t = trim(*v);
    return t.empty() ? std::string(fallback) : t;
}

std::optional<bool> parse_flag(std::string_view text) {
    const std::string v = to_lower(trim(text));
    if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
    if (v == "0" || v == "false" || v == "off" || v == "no") return false;
    return std::nullopt;
}

bool env_flag(const char* name, bool fallback) {
    auto v = env_get(name);
    if (!v) return fallback;
    return parse_flag(*v).value_or(fallback);
}

bool env_flag(const char* name, bool fallback, std::initializer_list<std::string_view> true_words,
              std::initializer_list<std::string_view> false_words) {
    auto v = env_get(name);
    if (!v) return fallback;
    const std::string t = to_lower(trim(*v));
    // The true words are tried first, so a word in both lists means true. Only the value is
    // lowered, so the lists need lower-case words to match.
    for (auto w : true_words)
        if (t == w) return true;
    for (auto w : false_words)
        if (t == w) return false;
    return fallback;
}

long long env_int(const char* name, long long fallback, long long min_value, long long max_value) {
    auto v = env_get(name);
    long long result = fallback;
    if (v) {
        const std::string t = trim(*v);
        char* end = nullptr;
        errno = 0;
        const long long parsed = std::strtoll(t.c_str(), &end, 10);
        // The number must fill the whole text: "12x" leaves `end` at the x and keeps the fallback.
        // Overflow sets errno, which strtoll does not clear by itself, and also keeps the
        // fallback.
        if (!t.empty() && end && *end == '\0' && errno == 0) result = parsed;
    }
    // The limits apply to the fallback too: with 1 to 10, a fallback of 0 comes back as 1.
    if (result < min_value) result = min_value;
    if (result > max_value) result = max_value;
    return result;
}

double env_double(const char* name, double fallback, double min_value, double max_value) {
    auto v = env_get(name);
    double result = fallback;
    if (v) {
        const std::string t = trim(*v);
        char* end = nullptr;
        errno = 0;
        const double parsed = std::strtod(t.c_str(), &end);
        // strtod accepts "inf" and "nan". A NaN would slip through both comparisons below, so
        // isfinite stops it here.
        if (!t.empty() && end && *end == '\0' && errno == 0 && std::isfinite(parsed)) result = parsed;
    }
    if (result < min_value) result = min_value;
    if (result > max_value) result = max_value;
    return result;
}

}  // namespace qiv::common
