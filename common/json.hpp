#pragma once
// JSON helpers shared by every module. Headers elsewhere include only json_fwd.hpp.
#include <nlohmann/json_fwd.hpp>
#include <concepts>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace qiv::common {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// How a document is written. Non-ASCII text is kept as UTF-8 unless `ascii` asks for \u escapes.
enum class JsonStyle {
    Spaced,   // one line, ", " and ": " between items (the default one-line form of the files)
    Compact,  // one line, "," and ":" with no spaces
    Indent2,  // indented by 2, ": " after keys
    Indent4,  // indented by 4, ": " after keys
};

std::string dumps(const json& value, JsonStyle style = JsonStyle::Spaced, bool ascii = false);
std::string dumps(const ordered_json& value, JsonStyle style = JsonStyle::Spaced, bool ascii = false);

// Strict parse; nullopt on any error (never throws). Nesting deeper than 64 levels is refused:
// every parse of outside text or of a stored file goes through here, so nothing that copies,
// dumps or walks the result can exhaust a stack.
std::optional<ordered_json> parse_json(std::string_view text);
// The same; throws std::runtime_error with the parser's message ("too deeply nested" for depth).
ordered_json parse_json_or_throw(std::string_view text);
// The same with the reason kept: `too_deep` tells a document refused for its nesting apart from
// text that is not JSON at all.
struct JsonParse {
    std::optional<ordered_json> value;
    bool too_deep = false;
    std::string error;  // empty when it parsed
};
JsonParse parse_json_detail(std::string_view text);
// The first complete JSON value at the head of the text, whatever follows it (two documents
// written back to back read as the first); nullopt when the head is not one.
std::optional<ordered_json> parse_leading_json(std::string_view text);

// The lenient parse used for MQTT payloads: undecodable bytes dropped, trimmed, byte-order
// marks dropped, and one retry with commas before "}" or "]" removed.
struct LenientParse {
    std::optional<ordered_json> value;  // set when the text parsed (any JSON type)
    std::string error;                  // parse error text when it did not
    bool is_object() const;
};
LenientParse lenient_parse(std::string_view payload);

// Lenient parse that accepts only an object; `error` is "not an object" for other types.
std::optional<ordered_json> lenient_parse_object(std::string_view payload, std::string* error = nullptr);

// Text of a JSON scalar as the files compare values: text as it is, null empty, others dumped
// (numbers without quotes).
std::string json_text(const ordered_json& value);
// A member of an object, or nullptr when it is missing or null (or `object` is no object).
const ordered_json* json_field(const ordered_json& object, const char* key);
// json_text of a member; `fallback` when it is missing or null.
std::string field_text(const ordered_json& object, const char* key, const std::string& fallback = {});
// A member that is text, as it is; empty for anything else, numbers included.
std::string field_string(const ordered_json& object, const char* key);

// A number, or text that is one (trimmed); nullopt otherwise (booleans included).
std::optional<double> number_value(const ordered_json& value);
// number_value as a whole number clamped to 0..100.
std::optional<int> clamped_percent(const ordered_json& value);

// A number cut toward zero to a whole number, when that lies within lo..hi; nullopt for NaN,
// infinities and anything outside. Numbers from outside reach an integer only through here (or
// json_whole): casting a value outside the integer's range is undefined.
std::optional<long long> whole_within(double value, long long lo = std::numeric_limits<long long>::min(),
                                      long long hi = std::numeric_limits<long long>::max());
// The same for a JSON number: integers exact, fractions cut toward zero; nullopt for any other
// type (numeric text included) and for anything outside lo..hi.
std::optional<long long> json_whole(const ordered_json& value,
                                    long long lo = std::numeric_limits<long long>::min(),
                                    long long hi = std::numeric_limits<long long>::max());

// whole_within and json_whole over the range of an integer type.
template <std::signed_integral Int>
std::optional<Int> whole_as(double value) {
    const auto w = whole_within(value, std::numeric_limits<Int>::min(), std::numeric_limits<Int>::max());
    return w ? std::optional<Int>(static_cast<Int>(*w)) : std::nullopt;
}
// json_whole made lenient, for values typed by hand: a boolean counts 0 or 1 and numeric text
// (number_value) is read as a number; fractions cut; nullopt outside lo..hi.
std::optional<long long> lenient_whole(const ordered_json& value,
                                       long long lo = std::numeric_limits<long long>::min(),
                                       long long hi = std::numeric_limits<long long>::max());

template <std::signed_integral Int>
std::optional<Int> json_whole_as(const ordered_json& value) {
    const auto w = json_whole(value, std::numeric_limits<Int>::min(), std::numeric_limits<Int>::max());
    return w ? std::optional<Int>(static_cast<Int>(*w)) : std::nullopt;
}

}  // namespace qiv::common
