/*
 * Checks, repairs, cuts and splits byte strings that are meant to be UTF-8. The code-point
 * functions walk the text with seq_len(), which gives the length of a valid sequence or 0. On 0
 * utf8_valid() stops, while the others move on by one byte, so damaged text cannot stall them and
 * decoding picks up at the next valid character. Trimming and case changes touch ASCII bytes
 * alone, which do not occur inside a multi-byte character.
 */
#include "common/text.hpp"

#include "common/excerpt.hpp"

#include <cstdint>

namespace qiv::common {

namespace {

// Length of the UTF-8 sequence starting at s[i], or 0 when it is not a valid sequence.
std::size_t seq_len(std::string_view s, std::size_t i) {
    // The lead byte's high bits give the length, its low bits the first bits of the code point. C3
    // A9 gives n = 2 and cp = 3, then (3 << 6) | 0x29 = 0xE9.
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) return 1;
    if ((c & 0xE0) == 0xC0) {
        n = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4;
        cp = c & 0x07;
    } else {
        // A continuation byte, or one from 0xF8 up, cannot start a character.
        return 0;
    }
    // A sequence cut off by the end of the text is invalid; the test also keeps the loop below
    // inside the view.
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        const auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are invalid.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000)) return 0;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

bool utf8_valid(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto n = seq_len(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_sanitize(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto n = seq_len(s, i);
        if (n == 0) {
            ++i;
            continue;
        }
        out.append(s.substr(i, n));
        i += n;
    }
    return out;
}

std::string utf8_replace(std::string_view s) {
    if (utf8_valid(s)) return std::string(s);
    std::string out;
    // Each replaced byte grows to three, so the spare 8 bytes cover four replacements before the
    // string must grow.
    out.reserve(s.size() + 8);
    for (std::size_t i = 0; i < s.size();) {
        const auto n = seq_len(s, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        out.append(s.substr(i, n));
        i += n;
    }
    return out;
}

std::string utf8_cut(std::string_view s, std::size_t max_bytes) {
    if (s.size() <= max_bytes) return std::string(s);
    // `end` is the first byte left out, and it exists because the text is longer than max_bytes.
    // For 61 C3 A9 with max_bytes = 2 it starts at A9, steps back to C3, and just 61 is kept.
    std::size_t end = max_bytes;
    // Step back over continuation bytes to the start of the cut character.
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    return std::string(s.substr(0, end));
}

std::string log_excerpt(std::string_view text, std::size_t max_bytes) {
    // Only the head is decoded: the text may be megabytes.
    std::string out = utf8_cut(utf8_sanitize(text.substr(0, max_bytes + 4)), max_bytes);
    // The suffix comes on top of max_bytes and gives the size of the whole original text, damaged
    // bytes included.
    if (text.size() > max_bytes) out += " … (" + std::to_string(text.size()) + " bytes)";
    return out;
}

std::size_t utf8_length(std::string_view s) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size(); ++count) {
        const auto n = seq_len(s, i);
        // The same step as in utf8_substr(), so lengths counted here fit the positions used there.
        i += n == 0 ? 1 : n;
    }
    return count;
}

std::string utf8_substr(std::string_view s, std::size_t start, std::size_t count) {
    std::size_t i = 0, cp = 0;
    // A start past the end leaves i at the end of the text, and the result is empty.
    while (i < s.size() && cp < start) {
        const auto n = seq_len(s, i);
        i += n == 0 ? 1 : n;
        ++cp;
    }
    const std::size_t begin = i;
    std::size_t taken = 0;
    while (i < s.size() && taken < count) {
        const auto n = seq_len(s, i);
        i += n == 0 ? 1 : n;
        ++taken;
    }
    return std::string(s.substr(begin, i - begin));
}

std::string trim(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && is_space(s[b])) ++b;
    while (e > b && is_space(s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
}

std::string to_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string to_upper(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string html_escape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // Each source character is looked at once, so the references written here are not escaped
    // again; text that comes in already escaped gains a second layer.
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#x27;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Runs one step past the last byte, so the end of the text closes the final part. Empty parts
    // are kept: "a,,b" gives three, and an empty text gives one empty part.
    for (std::size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == sep) {
            parts.emplace_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out.append(sep);
        out.append(parts[i]);
    }
    return out;
}

bool contains_control(std::string_view s) {
    for (char c : s) {
        // Where plain char is signed, bytes from 0x80 up would be negative without the cast and
        // pass for control characters.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) return true;
    }
    return false;
}

}  // namespace qiv::common
