#pragma once
// Numbers as payloads and settings give them: a JSON number, or text holding one.
#include <nlohmann/json_fwd.hpp>
#include <optional>

namespace qiv::common {

// A number, or text that is one whole number literal (blanks around allowed); nullopt otherwise.
std::optional<double> json_number(const nlohmann::ordered_json& v);

}  // namespace qiv::common
