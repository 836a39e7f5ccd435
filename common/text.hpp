#pragma once
// Text helpers: UTF-8 and the small string operations used everywhere.
#include <string>
#include <string_view>
#include <vector>

namespace qiv::common {

bool utf8_valid(std::string_view s);
// Drops undecodable bytes (like decoding with errors="ignore").
std::string utf8_sanitize(std::string_view s);
// Each undecodable byte becomes U+FFFD (like decoding with errors="replace").
std::string utf8_replace(std::string_view s);
// Longest prefix of at most max_bytes that ends on a code-point boundary.
std::string utf8_cut(std::string_view s, std::size_t max_bytes);
// Number of code points (invalid bytes count one each).
std::size_t utf8_length(std::string_view s);
// Code points [start, start+count) as UTF-8; for "the middle character on" style cuts.
std::string utf8_substr(std::string_view s, std::size_t start, std::size_t count = std::string::npos);

std::string trim(std::string_view s);      // ASCII whitespace
std::string to_lower(std::string_view s);  // ASCII only
std::string to_upper(std::string_view s);
std::vector<std::string> split(std::string_view s, char sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
bool contains_control(std::string_view s);  // any byte < 0x20 or 0x7f
// Text for HTML element content or a quoted attribute: & < > " ' as character references.
std::string html_escape(std::string_view s);

}  // namespace qiv::common
