/*
 * Writes nlohmann JSON values out as text in several layouts, reads text back under a nesting
 * limit, and picks flags, numbers and strings out of the result. Every parse runs through
 * bounded_parse, where the library's parser sends events to BoundedBuilder, which grows the tree
 * and can stop the run. The lenient entry points wrap that same parse with clean-up and one
 * repaired second try. The field readers rest on json_field, which treats a null member as a
 * missing one, and the number readers differ in which types they accept. Nothing is kept between
 * calls.
 */
#include "common/json.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "common/json_truth.hpp"
#include "common/text.hpp"

namespace qiv::common {

namespace {

// Deepest nesting of arrays and objects that a parse accepts. Every record of the system stays
// far below it; deeper input (a payload built to exhaust the stack) is refused as invalid, by
// parse_json (nullopt) and lenient_parse (error "too deeply nested").
constexpr std::size_t kJsonMaxDepth = 64;

template <class J>
void dump_value(const J& v, std::string& out, JsonStyle style, int level, bool ascii);

// Indented styles take the bare comma because newline() follows it at once, and a blank would be
// left trailing on the line.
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

// Zero means the style stays on one line; dump_value breaks lines only when this is positive.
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
void dump_scalar(const J& v, std::string& out, bool ascii) {
    // Undecodable bytes are replaced rather than throwing.
    out += v.dump(-1, ' ', ascii, nlohmann::detail::error_handler_t::replace);
}

// Recurses once per nesting level. A parsed value is bounded by kJsonMaxDepth, but one assembled
// in code is as deep as its builder made it. For {"a":[1,2]}, Compact gives the text as it stands
// here, Spaced gives {"a": [1, 2]}, and Indent2 puts the 1 on its own line behind four blanks
// (level 2 times 2).
template <class J>
void dump_value(const J& v, std::string& out, JsonStyle style, int level, bool ascii) {
    const bool indented = indent_of(style) > 0;
    if (v.is_object()) {
        // Handled apart so that an empty object stays "{}" in the indented styles instead of being
        // split over two lines.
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
            // The key is wrapped as a JSON string so that it gets the same quoting, escaping and
            // `ascii` treatment as a string value.
            dump_scalar(J(it.key()), out, ascii);
            out += key_sep(style);
            dump_value(it.value(), out, style, level + 1, ascii);
        }
        // Back at the container's own level, so the closing bracket lines up with the line that
        // opened it.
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
            dump_value(item, out, style, level + 1, ascii);
        }
        if (indented) newline(out, style, level);
        out.push_back(']');
    } else {
        dump_scalar(v, out, ascii);
    }
}

// Builds the document from parser events. The parser itself is iterative; this refuses
// nesting past kJsonMaxDepth before the tree (and anything that walks it recursively: copies,
// dumps, comparisons) could grow deep enough to exhaust a stack. Object members are appended
// directly, with a key index for large objects: the map's own insert searches linearly, which
// makes an object of 100,000 keys take seconds.
class BoundedBuilder {
public:
    using J = ordered_json;

    // Holds a reference only, so `root` must outlive the builder.
    explicit BoundedBuilder(J& root) : root_(root) {}

    bool too_deep() const { return too_deep_; }

    bool null() { return put(J(nullptr)); }
    bool boolean(bool v) { return put(J(v)); }
    bool number_integer(J::number_integer_t v) { return put(J(v)); }
    bool number_unsigned(J::number_unsigned_t v) { return put(J(v)); }
    // The number's source text is ignored and only the double is kept, so 1.10 is written back as
    // 1.1.
    bool number_float(J::number_float_t v, const J::string_t&) { return put(J(v)); }
    bool string(J::string_t& v) { return put(J(std::move(v))); }
    bool binary(J::binary_t& v) { return put(J::binary(std::move(v))); }
    bool start_object(std::size_t) { return open(J::object()); }
    bool start_array(std::size_t) { return open(J::array()); }
    // The key waits in the open object's frame until place() stores the value that follows it.
    bool key(J::string_t& k) {
        frames_.back().key = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    // Returning false ends the parse. A stop for depth does not come through here, so error_ stays
    // empty then and too_deep_ is what tells the two apart.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        error_ = e.what();
        return false;
    }
    const std::string& error() const { return error_; }

private:
    static constexpr std::size_t kIndexFrom = 16;  // members before a key index pays off
    using Members = J::object_t::Container;

    // One container still being filled. `value` points into the tree under root_, `key` is the
    // member name waiting for its value, and `index` stays empty for arrays and small objects.
    struct Frame {
        J* value;
        std::string key;
        // Maps a key to its position, not to a pointer, because the member vector may move its
        // elements as it grows.
        std::unordered_map<std::string, std::size_t> index;
    };

    // Stores `v` where the open container wants it and returns where it went. Pointers to open
    // containers stay valid: nothing is added to a container while a child of it is open.
    J* place(J&& v) {
        // With no container open, the value is the document itself.
        if (frames_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Frame& f = frames_.back();
        if (f.value->is_array()) {
            auto& arr = f.value->get_ref<J::array_t&>();
            arr.push_back(std::move(v));
            return &arr.back();
        }
        // The members as the vector they are: the map's own operator[] takes keys.
        auto& obj = static_cast<Members&>(f.value->get_ref<J::object_t&>());
        // A repeated key overwrites the earlier value but keeps its place: {"a":1,"b":2,"a":3}
        // becomes {"a":3,"b":2}.
        if (const auto at = find(f, obj); at != obj.size()) {
            obj[at].second = std::move(v);
            return &obj[at].second;
        }
        obj.emplace_back(std::move(f.key), std::move(v));
        // The 16th distinct member triggers indexing of all 16; from then on each new member adds
        // itself. The name is read from the stored member because f.key has just been moved away.
        if (!f.index.empty()) {
            f.index.emplace(obj.back().first, obj.size() - 1);
        } else if (obj.size() >= kIndexFrom) {
            for (std::size_t i = 0; i < obj.size(); ++i) f.index.emplace(obj[i].first, i);
        }
        return &obj.back().second;
    }

    // Returns the position of the frame's pending key, or obj.size() when the object does not have
    // it yet.
    static std::size_t find(const Frame& f, const Members& obj) {
        if (!f.index.empty()) {
            const auto it = f.index.find(f.key);
            return it == f.index.end() ? obj.size() : it->second;
        }
        for (std::size_t i = 0; i < obj.size(); ++i)
            if (obj[i].first == f.key) return i;
        return obj.size();
    }

    bool put(J&& v) {
        place(std::move(v));
        return true;
    }
    bool open(J&& container) {
        // Counts the containers already open: with 63 open the 64th is accepted, with 64 open the
        // next is refused before anything is stored.
        if (frames_.size() >= kJsonMaxDepth) {
            too_deep_ = true;
            return false;
        }
        // Must come before the push: place() stores into the top frame, which has to be the parent
        // still.
        J* at = place(std::move(container));
        frames_.push_back(Frame{at, {}, {}});
        return true;
    }
    bool close() {
        frames_.pop_back();
        return true;
    }

    J& root_;
    std::vector<Frame> frames_;
    bool too_deep_ = false;
    std::string error_;
};

struct ParseOutcome {
    std::optional<ordered_json> value;
    bool too_deep = false;
    std::string error;
};

// `strict` false stops after the first complete value and ignores what follows.
ParseOutcome bounded_parse(std::string_view text, bool strict = true) {
    ParseOutcome out;
    ordered_json root;
    BoundedBuilder builder(root);
    // Bad input is reported through parse_error and a false result, not an exception. `root` may
    // then hold half a document, so it is handed on only on success.
    if (ordered_json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                strict)) {
        out.value = std::move(root);
    } else {
        out.too_deep = builder.too_deep();
        out.error = out.too_deep ? "too deeply nested" : builder.error();
    }
    return out;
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
            // An escape is copied as a pair, so that \" does not end the string and a comma after
            // it is still seen as inside.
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
            // Only the comma is dropped; the whitespace after it is copied by the next rounds, so
            // "[1,2, ]" becomes "[1,2 ]". In "[1,,]" just the second comma goes, and the text
            // remains invalid.
            if (j < text.size() && (text[j] == '}' || text[j] == ']')) continue;
        }
        out.push_back(c);
    }
    return out;
}

}  // namespace

// Members come out sorted by key, the order in which this type keeps them; the ordered_json
// overload writes them in insertion order.
std::string dumps(const json& value, JsonStyle style, bool ascii) {
    std::string out;
    dump_value(value, out, style, 0, ascii);
    return out;
}

std::string dumps(const ordered_json& value, JsonStyle style, bool ascii) {
    std::string out;
    dump_value(value, out, style, 0, ascii);
    return out;
}

// Text left over after the first value makes this fail, unlike parse_leading_json.
std::optional<ordered_json> parse_json(std::string_view text) {
    return bounded_parse(text).value;
}

std::optional<ordered_json> parse_leading_json(std::string_view text) {
    return bounded_parse(text, false).value;
}

JsonParse parse_json_detail(std::string_view text) {
    auto out = bounded_parse(text);
    return JsonParse{std::move(out.value), out.too_deep, std::move(out.error)};
}

ordered_json parse_json_or_throw(std::string_view text) {
    auto out = bounded_parse(text);
    if (!out.value) throw std::runtime_error(out.error.empty() ? "invalid JSON" : out.error);
    return std::move(*out.value);
}

bool LenientParse::is_object() const {
    return value && value->is_object();
}

// Checks the encoding, strips the edges, then parses strictly. Only if that fails are trailing
// commas removed for a second try, so valid input is never altered. `error` is set exactly when
// `value` is empty.
LenientParse lenient_parse(std::string_view payload) {
    LenientParse result;
    if (!utf8_valid(payload)) {
        result.error = "invalid UTF-8";
        return result;
    }
    std::string text = trim(payload);
    static constexpr std::string_view kBom = "\xEF\xBB\xBF";
    // `view` points into `text`, which must stay alive and unchanged until parsing is done. The
    // loop removes repeated byte order marks, not just one.
    std::string_view view = text;
    while (view.substr(0, kBom.size()) == kBom) view.remove_prefix(kBom.size());
    if (view.empty()) {
        result.error = "empty";
        return result;
    }
    auto first = bounded_parse(view);
    if (first.value) {
        result.value = std::move(first.value);
        return result;
    }
    // No second try here, since removing commas cannot make the nesting shallower.
    if (first.too_deep) {
        result.error = "too deeply nested";
        return result;
    }
    auto second = bounded_parse(drop_trailing_commas(view));
    if (second.value) {
        result.value = std::move(second.value);
        return result;
    }
    // The second try can be too deep where the first was not: the first stopped at a trailing
    // comma, before it reached the deep part.
    result.error = second.too_deep ? "too deeply nested" : "invalid JSON";
    return result;
}

// `error` may be null, and is left untouched on success.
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

// Empty strings and containers, zero, false and null count as false. Any non-empty string is true,
// "0" and "false" included; flag_value is the one that reads the words.
bool truthy(const ordered_json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
    return true;
}

// Strings count as true only for the four words below, in any case, so "off", "2" and "" are
// false. Other types follow truthy().
bool flag_value(const ordered_json& v) {
    if (!v.is_string()) return truthy(v);
    const std::string t = to_lower(trim(v.get<std::string>()));
    return t == "1" || t == "true" || t == "yes" || t == "on";
}

// Arrays and objects give false here even when filled, although truthy() would call them true.
bool field_flag(const ordered_json& object, const char* key) {
    const auto* v = json_field(object, key);
    return v && (v->is_boolean() || v->is_number() || v->is_string()) && flag_value(*v);
}

// Accepts finite numbers and strings that are a number from end to end; booleans give nullopt.
std::optional<double> number_value(const ordered_json& value) {
    if (value.is_number()) {
        const double d = value.get<double>();
        return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
    }
    if (!value.is_string()) return std::nullopt;
    const std::string t = common::trim(value.get<std::string>());
    if (t.empty()) return std::nullopt;
    try {
        std::size_t used = 0;
        const double d = std::stod(t, &used);
        // stod stops at the first character it cannot use, so "12abc" has used 2 of 5 and is
        // refused. It also reads "inf" and "nan", which the finite test rejects; text such as
        // "1e999" throws and ends in the catch.
        if (used != t.size() || !std::isfinite(d)) return std::nullopt;
        return d;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<int> clamped_percent(const ordered_json& value) {
    const auto d = number_value(value);
    if (!d) return std::nullopt;
    // Clamping first keeps the conversion to int in range: 150 gives 100, -3 gives 0, and 99.9 is
    // cut to 99.
    return static_cast<int>(std::trunc(std::clamp(*d, 0.0, 100.0)));
}

std::optional<long long> whole_within(double value, long long lo, long long hi) {
    const double whole = std::trunc(value);
    // -2^63 is a long long, 2^63 is not; NaN fails both tests.
    if (!(whole >= -0x1p63 && whole < 0x1p63)) return std::nullopt;
    const auto n = static_cast<long long>(whole);
    if (n < lo || n > hi) return std::nullopt;
    return n;
}

std::optional<long long> json_whole(const ordered_json& value, long long lo, long long hi) {
    // Tested first because is_number_integer() is also true for unsigned values. Integers never
    // pass through double here, so they stay exact above 2^53.
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<long long>::max())) return std::nullopt;
        const auto n = static_cast<long long>(u);
        return n < lo || n > hi ? std::nullopt : std::optional<long long>(n);
    }
    if (value.is_number_integer()) {
        const auto n = value.get<long long>();
        return n < lo || n > hi ? std::nullopt : std::optional<long long>(n);
    }
    if (value.is_number_float()) return whole_within(value.get<double>(), lo, hi);
    return std::nullopt;
}

// Adds booleans (as 1 and 0) and numeric strings to what json_whole takes. Strings go through
// double, so "9007199254740993" comes back as 9007199254740992, while the same digits as a JSON
// number stay exact.
std::optional<long long> lenient_whole(const ordered_json& value, long long lo, long long hi) {
    if (value.is_boolean()) {
        const long long n = value.get<bool>() ? 1 : 0;
        return n < lo || n > hi ? std::nullopt : std::optional<long long>(n);
    }
    if (value.is_number()) return json_whole(value, lo, hi);
    const auto d = number_value(value);
    return d ? whole_within(*d, lo, hi) : std::nullopt;
}

// Strings come back without quotes and null as empty text; the rest is compact JSON, such as
// "true" or "[1,2]".
std::string json_text(const ordered_json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return "";
    return value.dump();
}

// The pointer leads into `object` and is good only while that lives unchanged. A value that is not
// an object gives nullptr, so callers need no type check first.
const ordered_json* json_field(const ordered_json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

// The fallback stands in for a missing or null member only; an empty string that is present is
// returned as it is.
std::string field_text(const ordered_json& object, const char* key, const std::string& fallback) {
    const auto* v = json_field(object, key);
    return v ? json_text(*v) : fallback;
}

// Converts nothing: a member holding 5 gives an empty string here, where field_text gives "5".
std::string field_string(const ordered_json& object, const char* key) {
    const auto* v = json_field(object, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace qiv::common
