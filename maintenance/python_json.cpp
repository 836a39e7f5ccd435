/*
 * Reads JSON text into a PyJson tree and writes such trees back in the layout of Python's json
 * module. The parser feeds Builder one event at a time; Builder keeps a stack of open containers
 * and hands each finished value to its parent. In the tree a number is text, and a float's text is
 * turned into a double only when it is written. The sorted and the indented writer share
 * dump_scalar and dump_string, so they differ only in key order and white space.
 */
#include "maintenance/python_json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace qiv::maintenance {

namespace {

// Builds the tree from nlohmann's SAX events, which hand over each number's own text.
class Builder : public nlohmann::json_sax<nlohmann::json> {
public:
    bool null() override { return put(PyJson{}); }
    bool boolean(bool v) override {
        PyJson j;
        j.kind = v ? PyJson::Kind::True : PyJson::Kind::False;
        return put(std::move(j));
    }
    bool number_integer(number_integer_t v) override { return put(integer(std::to_string(v))); }
    bool number_unsigned(number_unsigned_t v) override { return put(integer(std::to_string(v))); }
    bool number_float(number_float_t, const string_t& s) override {
        // Integers past 64 bits arrive here too; Python keeps them exact.
        if (s.find_first_of(".eE") == std::string::npos) return put(integer(s == "-0" ? "0" : s));
        // The literal is kept as written: 1.50 stays "1.50" in the tree and becomes 1.5 on output.
        PyJson j;
        j.kind = PyJson::Kind::Float;
        j.text = s;
        return put(std::move(j));
    }
    bool string(string_t& v) override { return put(PyJson::string(v)); }
    // Only binary formats such as CBOR raise this event; JSON text does not.
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open(PyJson::object()); }
    // Held until the value that follows arrives. A container copies it into its frame when it
    // opens, because the keys inside overwrite key_.
    bool key(string_t& k) override {
        key_ = k;
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override {
        PyJson j;
        j.kind = PyJson::Kind::Array;
        return open(std::move(j));
    }
    bool end_array() override { return close(); }
    // Returning false ends sax_parse with false instead of an exception, which parse_py_json turns
    // into nullopt.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

    std::optional<PyJson> result;

private:
    static PyJson integer(std::string digits) {
        PyJson j;
        j.kind = PyJson::Kind::Int;
        j.text = std::move(digits);
        return j;
    }
    bool put(PyJson v) { return put_under(key_, std::move(v)); }
    // With no open container the value is the root; an object takes it under the key, an array
    // ignores the key and appends. The key is a parameter because key_ may be stale: in
    // {"a":{"b":1}} it holds "b" when the inner object closes, while that object belongs under
    // "a".
    bool put_under(const std::string& key, PyJson v) {
        if (stack_.empty()) {
            result = std::move(v);
        } else if (stack_.back().value.is_object()) {
            stack_.back().value.set(key, std::move(v));
        } else {
            stack_.back().value.items.push_back(std::move(v));
        }
        return true;
    }
    bool open(PyJson v) {
        stack_.push_back({std::move(v), key_});
        return true;
    }
    bool close() {
        // The frame must be popped before its value is placed, so that back() is the parent. The
        // parser pairs each end event with a start event, so the stack is not empty here.
        Frame done = std::move(stack_.back());
        stack_.pop_back();
        return put_under(done.key, std::move(done.value));
    }
    // A container being filled and the key it goes under in its parent.
    struct Frame {
        PyJson value;
        std::string key;
    };
    std::vector<Frame> stack_;
    std::string key_;
};

void dump_string(std::string& out, const std::string& s) {
    out += '"';
    // The bytes are taken as unsigned: as signed char, the bytes of a multi-byte UTF-8 character
    // would be negative, pass the c < 0x20 test and be escaped instead of copied.
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof(buf), "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

void dump_scalar(std::string& out, const PyJson& v) {
    switch (v.kind) {
        case PyJson::Kind::Null:
            out += "null";
            break;
        case PyJson::Kind::False:
            out += "false";
            break;
        case PyJson::Kind::True:
            out += "true";
            break;
        case PyJson::Kind::Int:
            out += v.text;
            break;
        case PyJson::Kind::Float:
            out += py_float_repr(std::strtod(v.text.c_str(), nullptr));
            break;
        case PyJson::Kind::String:
            dump_string(out, v.text);
            break;
        // Arrays and objects write nothing here; both writers handle them before they call this.
        default:
            break;
    }
}

void dump_canonical(std::string& out, const PyJson& v) {
    if (v.kind == PyJson::Kind::Array) {
        out += '[';
        for (std::size_t i = 0; i < v.items.size(); ++i) {
            if (i) out += ',';
            dump_canonical(out, v.items[i]);
        }
        out += ']';
    } else if (v.is_object()) {
        // UTF-8 byte order is code point order.
        std::vector<const std::pair<std::string, PyJson>*> sorted;
        // Pointers are sorted instead of the members, so v keeps its document order and no subtree
        // is copied.
        for (const auto& m : v.members) sorted.push_back(&m);
        std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
        out += '{';
        for (std::size_t i = 0; i < sorted.size(); ++i) {
            if (i) out += ',';
            dump_string(out, sorted[i]->first);
            out += ':';
            dump_canonical(out, sorted[i]->second);
        }
        out += '}';
    } else {
        dump_scalar(out, v);
    }
}

// depth is the level of v itself: its contents go on lines at depth + 1 and its closing bracket at
// depth, two spaces a level. The caller has already written whatever stands before v on its line.
void dump_indented(std::string& out, const PyJson& v, int depth) {
    const auto newline = [&](int d) { out += '\n' + std::string(static_cast<std::size_t>(d) * 2, ' '); };
    if (v.kind == PyJson::Kind::Array && !v.items.empty()) {
        out += '[';
        for (std::size_t i = 0; i < v.items.size(); ++i) {
            if (i) out += ',';
            newline(depth + 1);
            dump_indented(out, v.items[i], depth + 1);
        }
        newline(depth);
        out += ']';
    } else if (v.is_object() && !v.members.empty()) {
        out += '{';
        for (std::size_t i = 0; i < v.members.size(); ++i) {
            if (i) out += ',';
            newline(depth + 1);
            dump_string(out, v.members[i].first);
            out += ": ";
            dump_indented(out, v.members[i].second, depth + 1);
        }
        newline(depth);
        out += '}';
    } else if (v.kind == PyJson::Kind::Array) {
        // Empty containers stay on one line, as Python writes them, so they are kept out of the
        // branches above.
        out += "[]";
    } else if (v.is_object()) {
        out += "{}";
    } else {
        dump_scalar(out, v);
    }
}

}  // namespace

PyJson PyJson::string(std::string value) {
    PyJson j;
    j.kind = Kind::String;
    j.text = std::move(value);
    return j;
}

PyJson PyJson::object() {
    PyJson j;
    j.kind = Kind::Object;
    return j;
}

// Replacing in place keeps the position of the first occurrence: {"a":1,"b":2,"a":3} becomes a=3,
// b=2. The search is linear, so the cost of filling an object grows with the square of its size.
void PyJson::set(const std::string& key, PyJson value) {
    for (auto& m : members) {
        if (m.first == key) {
            m.second = std::move(value);
            return;
        }
    }
    members.emplace_back(key, std::move(value));
}

// A key that is absent is ignored. Erasing and then setting a key moves it to the end, unlike set
// alone.
void PyJson::erase(const std::string& key) {
    std::erase_if(members, [&](const auto& m) { return m.first == key; });
}

std::optional<PyJson> parse_py_json(std::string_view text) {
    Builder b;
    // A root value may already be stored when the parse fails, as with "1 x", so the parser's
    // verdict is tested first and the partial result dropped.
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &b) || !b.result) return std::nullopt;
    return std::move(b.result);
}

std::string dump_py_canonical(const PyJson& value) {
    std::string out;
    dump_canonical(out, value);
    return out;
}

std::string dump_py_indent2(const PyJson& value) {
    std::string out;
    dump_indented(out, value, 0);
    return out;
}

std::string py_float_repr(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    // Shortest round-trip digits, then Python's layout: fixed for 1e-4 <= |v| < 1e16.
    char buf[64];
    // Without a precision to_chars gives the fewest digits that read back as the same double, and
    // it writes no terminating null, hence the string built from both pointers.
    auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::scientific);
    std::string sci(buf, end);
    std::string sign;
    if (sci.front() == '-') {
        sign = "-";
        sci.erase(0, 1);
    }
    const auto e = sci.find('e');
    std::string digits = sci.substr(0, e);
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    const int exp10 = std::atoi(sci.c_str() + e + 1);
    // For 123.45 the text is 1.2345e+02: digits "12345", exp10 2, decpt 3, n 5. Zero gives digits
    // "0" and decpt 1, and so prints as 0.0.
    const int decpt = exp10 + 1;  // value = 0.<digits> * 10^decpt
    const int n = static_cast<int>(digits.size());
    std::string out;
    // 0.0001 has decpt -3 and gives "0." + "000" + "1"; 1e15 has decpt 16 and gets 15 zeros and
    // ".0"; 123.45 is split after three digits. 1e-05 (decpt -4) and 1e16 (decpt 17) fall just
    // outside and take the exponent form.
    if (decpt > -4 && decpt <= 16) {
        if (decpt <= 0) {
            out = "0." + std::string(static_cast<std::size_t>(-decpt), '0') + digits;
        } else if (decpt >= n) {
            out = digits + std::string(static_cast<std::size_t>(decpt - n), '0') + ".0";
        } else {
            out = digits.substr(0, static_cast<std::size_t>(decpt)) + "." +
                  digits.substr(static_cast<std::size_t>(decpt));
        }
    } else {
        out = digits.substr(0, 1);
        if (n > 1) out += "." + digits.substr(1);
        char ebuf[16];
        // The exponent has a sign and at least two digits: 1e-05, 1e+16, 1e+100.
        std::snprintf(ebuf, sizeof(ebuf), "e%c%02d", exp10 < 0 ? '-' : '+', std::abs(exp10));
        out += ebuf;
    }
    return sign + out;
}

}  // namespace qiv::maintenance
