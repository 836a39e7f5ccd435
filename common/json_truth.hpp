#pragma once
// Python's truth of a JSON value, for the fields the files and messages use as flags.
#include <nlohmann/json_fwd.hpp>

namespace qiv::common {

// null, false, 0 and empty texts, lists and objects are false; everything else is true.
bool truthy(const nlohmann::ordered_json& value);

}  // namespace qiv::common
