#pragma once
// JSON helpers shared by every module. Headers elsewhere include only json_fwd.hpp.
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace qiv::common {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// How a document is written. Non-ASCII text is always kept as UTF-8.
enum class JsonStyle {
    Spaced,   // one line, ", " and ": " between items (the default one-line form of the files)
    Compact,  // one line, "," and ":" with no spaces
    Indent2,  // indented by 2, ": " after keys
    Indent4,  // indented by 4, ": " after keys
};

std::string dumps(const json& value, JsonStyle style = JsonStyle::Spaced);
std::string dumps(const ordered_json& value, JsonStyle style = JsonStyle::Spaced);

// Strict parse; nullopt on any error (never throws).
std::optional<ordered_json> parse_json(std::string_view text);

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

}  // namespace qiv::common
