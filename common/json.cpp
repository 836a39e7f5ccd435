#include "common/json.hpp"

#include <nlohmann/json.hpp>

#include "common/text.hpp"

namespace qiv::common {

namespace {

template <class J>
void dump_value(const J& v, std::string& out, JsonStyle style, int level);

std::string_view item_sep(JsonStyle style) {
    switch (style) {
        case JsonStyle::Spaced:
            return ", ";
        case JsonStyle::Compact:
            return ",";
        default:
            return ",";
    }
}

std::string_view key_sep(JsonStyle style) {
    return style == JsonStyle::Compact ? ":" : ": ";
}

int indent_of(JsonStyle style) {
    switch (style) {
        case JsonStyle::Indent2:
            return 2;
        case JsonStyle::Indent4:
            return 4;
        default:
            return 0;
    }
}

void newline(std::string& out, JsonStyle style, int level) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(indent_of(style) * level), ' ');
}

template <class J>
void dump_scalar(const J& v, std::string& out) {
    // Strings keep non-ASCII as UTF-8; undecodable bytes are replaced rather than throwing.
    out += v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

template <class J>
void dump_value(const J& v, std::string& out, JsonStyle style, int level) {
    const bool indented = indent_of(style) > 0;
    if (v.is_object()) {
        if (v.empty()) {
            out += "{}";
            return;
        }
        out.push_back('{');
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first) out += item_sep(style);
            first = false;
            if (indented) newline(out, style, level + 1);
            dump_scalar(J(it.key()), out);
            out += key_sep(style);
            dump_value(it.value(), out, style, level + 1);
        }
        if (indented) newline(out, style, level);
        out.push_back('}');
    } else if (v.is_array()) {
        if (v.empty()) {
            out += "[]";
            return;
        }
        out.push_back('[');
        bool first = true;
        for (const auto& item : v) {
            if (!first) out += item_sep(style);
            first = false;
            if (indented) newline(out, style, level + 1);
            dump_value(item, out, style, level + 1);
        }
        if (indented) newline(out, style, level);
        out.push_back(']');
    } else {
        dump_scalar(v, out);
    }
}

std::optional<ordered_json> try_parse(std::string_view text) {
    auto v = ordered_json::parse(text.begin(), text.end(), nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

// Removes every comma followed only by whitespace and then "}" or "]" (outside strings).
std::string drop_trailing_commas(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            out.push_back(c);
            if (c == '\\' && i + 1 < text.size()) {
                out.push_back(text[++i]);
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == ',') {
            std::size_t j = i + 1;
            while (j < text.size() &&
                   (text[j] == ' ' || text[j] == '\t' || text[j] == '\n' || text[j] == '\r'))
                ++j;
            if (j < text.size() && (text[j] == '}' || text[j] == ']')) continue;
        }
        out.push_back(c);
    }
    return out;
}

}  // namespace

std::string dumps(const json& value, JsonStyle style) {
    std::string out;
    dump_value(value, out, style, 0);
    return out;
}

std::string dumps(const ordered_json& value, JsonStyle style) {
    std::string out;
    dump_value(value, out, style, 0);
    return out;
}

std::optional<ordered_json> parse_json(std::string_view text) {
    return try_parse(text);
}

bool LenientParse::is_object() const {
    return value && value->is_object();
}

LenientParse lenient_parse(std::string_view payload) {
    LenientParse result;
    if (!utf8_valid(payload)) {
        result.error = "invalid UTF-8";
        return result;
    }
    std::string text = trim(payload);
    static constexpr std::string_view kBom = "\xEF\xBB\xBF";
    std::string_view view = text;
    while (view.substr(0, kBom.size()) == kBom) view.remove_prefix(kBom.size());
    if (view.empty()) {
        result.error = "empty";
        return result;
    }
    if (auto v = try_parse(view)) {
        result.value = std::move(v);
        return result;
    }
    if (auto v = try_parse(drop_trailing_commas(view))) {
        result.value = std::move(v);
        return result;
    }
    result.error = "invalid JSON";
    return result;
}

std::optional<ordered_json> lenient_parse_object(std::string_view payload, std::string* error) {
    auto parsed = lenient_parse(payload);
    if (!parsed.value) {
        if (error) *error = parsed.error;
        return std::nullopt;
    }
    if (!parsed.value->is_object()) {
        if (error) *error = "not an object";
        return std::nullopt;
    }
    return std::move(parsed.value);
}

}  // namespace qiv::common
