#pragma once
// Text helpers of the voice modules: code points, Unicode lower case, plain-ASCII checks.
#include <string>
#include <string_view>

namespace qiv::automation {

// Invalid UTF-8 bytes become U+FFFD.
std::u32string to_u32(std::string_view text);
std::string to_utf8(std::u32string_view text);
// Unicode simple lower case, code point by code point (lengths stay the same).
std::u32string fold_case(std::u32string_view text);
std::string unicode_lower(std::string_view text);
std::string unicode_trim(std::string_view text);
bool has_non_ascii(std::string_view text);

}  // namespace qiv::automation
