#pragma once
// Python's truth of a JSON value, for the fields the files and messages use as flags.
#include <nlohmann/json_fwd.hpp>

namespace qiv::common {

// null, false, 0 and empty texts, lists and objects are false; everything else is true.
bool truthy(const nlohmann::ordered_json& value);
// A flag as the forms and settings send it: text is true for "1", "true", "yes" and "on"
// (trimmed, any case) only; other values by their truth.
bool flag_value(const nlohmann::ordered_json& value);
// A member as a flag: booleans, numbers and text as flag_value; missing, null, lists and objects
// are false (a record's switches are scalars; anything else is not set).
bool field_flag(const nlohmann::ordered_json& object, const char* key);

}  // namespace qiv::common
