#pragma once
// The relay boards' string protocol: a status on /QIV/relay{serial}/out/string
// ("bits:inputs:count") and a command on /QIV/relay{serial}/in/string (one character per relay,
// "X" unchanged, "1" ON, "0" OFF).
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qiv::automation {

// The most relays (and inputs) one board has: a status that reports more is refused.
inline constexpr int kMaxBoardRelays = 64;

struct RelayStringStatus {
    std::string status_bits;  // cut to the count
    std::string input_bits;   // as received
    int count = 0;
    std::size_t sent_bits = 0;  // status bits as received, before the cut
};

// Parses a trimmed status payload; nullopt when it has fewer than three ":" segments.
std::optional<RelayStringStatus> parse_relay_string_status(std::string_view payload);

// "bits:inputs cut to the count:count", the form mirrored to the cloud.
std::string normalised_relay_string_status(const RelayStringStatus& status);

// Builds a command. `changes` maps relay numbers (from 1) to "ON", "OFF" or "TOGGLE"; `length`
// is the board's known count (0 or less: 32). `is_on(number)` tells the stored state for TOGGLE.
template <class IsOn>
std::string build_relay_string_command(int length, const std::map<int, std::string>& changes, IsOn&& is_on) {
    std::size_t n = length > 0 ? static_cast<std::size_t>(length) : 32;
    for (const auto& [number, state] : changes)
        if (number >= 1 && static_cast<std::size_t>(number) > n) n = static_cast<std::size_t>(number);
    std::string cmd(n, 'X');
    for (const auto& [number, state] : changes) {
        if (number < 1) continue;
        char& c = cmd[static_cast<std::size_t>(number - 1)];
        if (state == "ON")
            c = '1';
        else if (state == "OFF")
            c = '0';
        else if (state == "TOGGLE")
            c = is_on(number) ? '0' : '1';
    }
    return cmd;
}

// "56645_3" -> ("56645", 3), split at the last "_"; nullopt for anything else.
std::optional<std::pair<std::string, int>> parse_relay_ref(std::string_view ref);
std::string relay_ref(std::string_view serial, int number);

// Serial of a "/QIV/relay{serial}/out/relay_cnt" topic (letters, digits and "_").
std::optional<std::string> relay_cnt_serial(std::string_view topic);

// Whole decimal integer with optional sign and surrounding blanks, like the boards send.
std::optional<long long> parse_int_text(std::string_view text);

}  // namespace qiv::automation
