/*
 * Decodes UTF-8 into code points so that lowering and trimming treat a multi-byte letter or space
 * as one unit, then encodes the result again. Both share that round trip, so malformed input comes
 * back with replacement characters even where nothing else changed. The non-ASCII check reads the
 * raw bytes instead.
 */
#include "automation/voice_text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace qiv::automation {

std::u32string to_u32(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
    }
    return out;
}

std::string to_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) {
        uint8_t buf[4];
        int32_t n = 0;
        UBool error = false;
        // Surrogates and values above 0x10FFFF set `error` and are dropped, so the output stays
        // valid UTF-8.
        U8_APPEND(buf, n, 4, static_cast<UChar32>(c), error);
        if (!error) out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
    }
    return out;
}

std::u32string fold_case(std::u32string_view text) {
    std::u32string out(text);
    for (auto& c : out) c = static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
    return out;
}

std::string unicode_lower(std::string_view text) {
    return to_utf8(fold_case(to_u32(text)));
}

// A no-break space (U+00A0) is cut like an ASCII one; text of nothing but spaces ends with b == e
// and gives an empty string.
std::string unicode_trim(std::string_view text) {
    const auto u = to_u32(text);
    std::size_t b = 0, e = u.size();
    while (b < e && u_isUWhiteSpace(static_cast<UChar32>(u[b]))) ++b;
    while (e > b && u_isUWhiteSpace(static_cast<UChar32>(u[e - 1]))) --e;
    return to_utf8(std::u32string_view(u).substr(b, e - b));
}

bool has_non_ascii(std::string_view text) {
    for (unsigned char c : text)
        if (c >= 0x80) return true;
    return false;
}

}  // namespace qiv::automation
