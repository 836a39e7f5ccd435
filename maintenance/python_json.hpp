#pragma once
// JSON values as Python's json module holds them, for files that both the release side and
// earlier tools hash or rewrite: integers of any length stay exact, floats print as Python's
// repr (1e15 as "1000000000000000.0"), duplicate keys keep their first place and last value.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qiv::maintenance {

struct PyJson {
    enum class Kind { Null, False, True, Int, Float, String, Array, Object };
    Kind kind = Kind::Null;
    std::string text;  // Int: the digits as written; Float: the literal; String: the value (UTF-8)
    std::vector<PyJson> items;
    std::vector<std::pair<std::string, PyJson>> members;  // in document order

    static PyJson string(std::string value);
    static PyJson object();
    bool is_object() const { return kind == Kind::Object; }
    // Sets a member in place, or appends it.
    void set(const std::string& key, PyJson value);
    void erase(const std::string& key);
};

// Strict parse (UTF-8); nullopt on any error.
std::optional<PyJson> parse_py_json(std::string_view text);

// json.dumps(v, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
std::string dump_py_canonical(const PyJson& value);
// json.dumps(v, indent=2, ensure_ascii=False)
std::string dump_py_indent2(const PyJson& value);

// Python's repr of a double ("1.0", "1e-05", "1000000000000000.0", "1e+16").
std::string py_float_repr(double value);

}  // namespace qiv::maintenance
