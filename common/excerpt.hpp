#pragma once
// Outside text quoted in a log line: a payload may be megabytes, a log line should not be.
#include <cstddef>
#include <string>
#include <string_view>

namespace qiv::common {

// Undecodable bytes dropped, at most `max_bytes` of `text` cut on a character boundary, and
// " … (<n> bytes)" appended when something was left out.
std::string log_excerpt(std::string_view text, std::size_t max_bytes = 300);

}  // namespace qiv::common
