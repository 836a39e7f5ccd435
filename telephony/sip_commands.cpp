/*
 * Decides with plain text checks whether a command concerns this console and whether its values
 * may go into a SIP URI or a log line. The functions keep no state, so they can run on any thread
 * and in any order. sip_host_ok takes one of two paths: text of digits and dots alone must pass
 * dotted_ipv4, anything else is checked label by label. Empty text fails the URI and DTMF checks
 * but counts as a match in console_filter.
 */
#include "telephony/sip_commands.hpp"

#include <cstdio>

namespace qiv::telephony {

namespace {

bool is_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool dotted_ipv4(std::string_view s) {
    int parts = 0;
    std::size_t i = 0;
    // With <= a trailing dot gets one more pass, which finds no digits: "1.2.3." and empty text
    // both fail at j == i.
    while (i <= s.size()) {
        std::size_t j = i;
        int value = 0;
        while (j < s.size() && s[j] >= '0' && s[j] <= '9') {
            value = value * 10 + (s[j] - '0');
            // Tested at each digit, so value can't overflow: "1234" stops at its fourth digit,
            // "256" at its third.
            if (j - i >= 3 || value > 255) return false;
            ++j;
        }
        if (j == i) return false;
        ++parts;
        if (j == s.size()) break;
        if (s[j] != '.') return false;
        i = j + 1;
    }
    return parts == 4;
}

}  // namespace

bool console_filter(std::string_view name, std::string_view own_name, bool strict) {
    if (name.empty() || name == own_name) return true;
    return !strict && name == "Console";
}

bool sip_user_part_ok(std::string_view part) {
    if (part.empty()) return false;
    // As unsigned char, bytes from 0x80 up aren't negative, so UTF-8 text isn't taken for control
    // characters.
    for (unsigned char c : part) {
        if (c < 0x20 || c == 0x7f || c == ' ') return false;
        if (std::string_view("<>;,@\"").find(static_cast<char>(c)) != std::string_view::npos) return false;
    }
    return true;
}

bool sip_host_ok(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    bool all_numeric = true;
    for (char c : host) {
        if (!is_alnum(c) && c != '-' && c != '.') return false;
        if (!(c >= '0' && c <= '9') && c != '.') all_numeric = false;
    }
    // "1.2.3" is refused here instead of passing as a host name with numeric labels.
    if (all_numeric) return dotted_ipv4(host);
    // Labels of a host name: not empty, not starting or ending with "-".
    std::size_t start = 0;
    while (start <= host.size()) {
        const auto dot = host.find('.', start);
        const auto label = host.substr(start, dot == std::string_view::npos ? host.npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return true;
}

bool sip_port_ok(long port) {
    return port >= 1 && port <= 65535;
}

bool dtmf_code_ok(std::string_view code) {
    if (code.empty()) return false;
    for (char c : code)
        if (std::string_view("0123456789*#ABCDabcd").find(c) == std::string_view::npos) return false;
    return true;
}

std::string printable(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace qiv::telephony
