/*
 * Converts between the relay boards' wire text and typed values: integers, status payloads, relay
 * references and count topics. The functions keep no state, and the parsers report unusable input
 * as nullopt, so the caller decides what to drop.
 */
#include "automation/relay_string.hpp"

#include <charconv>

#include "common/text.hpp"

namespace qiv::automation {

std::optional<long long> parse_int_text(std::string_view text) {
    std::string t = common::trim(text);
    std::string_view v = t;
    // from_chars takes a minus sign but rejects a plus, so a plus is stripped first.
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    long long out = 0;
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    // Trailing characters fail just as overflow does: "12a" stops at the a and gives nullopt.
    if (ec != std::errc{} || ptr != v.data() + v.size()) return std::nullopt;
    return out;
}

std::optional<RelayStringStatus> parse_relay_string_status(std::string_view payload) {
    auto parts = common::split(payload, ':');
    if (parts.size() < 3) return std::nullopt;
    RelayStringStatus s;
    s.status_bits = parts[0];
    s.input_bits = parts[1];
    // Taken before the cut below, so a caller can still tell that a board sent more bits than its
    // count.
    s.sent_bits = s.status_bits.size();
    auto count = parse_int_text(parts[2]);
    // A negative count cannot cut the bits sensibly; it counts as missing.
    if (count && *count >= 0 && *count <= 100000)
        s.count = static_cast<int>(*count);
    else
        s.count = static_cast<int>(s.status_bits.size());
    // Only shortens: "1010:00:3" keeps "101", while "10:00:4" keeps two bits beside a count of 4.
    if (s.status_bits.size() > static_cast<std::size_t>(s.count)) s.status_bits.resize(s.count);
    return s;
}

std::string normalised_relay_string_status(const RelayStringStatus& status) {
    return status.status_bits + ":" + status.input_bits.substr(0, static_cast<std::size_t>(status.count)) +
           ":" + std::to_string(status.count);
}

std::optional<std::pair<std::string, int>> parse_relay_ref(std::string_view ref) {
    const auto pos = ref.rfind('_');
    if (common::trim(ref).empty() || pos == std::string_view::npos) return std::nullopt;
    auto number = parse_int_text(ref.substr(pos + 1));
    // The range check keeps the cast to int from changing the number.
    if (!number || *number < INT32_MIN || *number > INT32_MAX) return std::nullopt;
    return std::make_pair(std::string(ref.substr(0, pos)), static_cast<int>(*number));
}

std::string relay_ref(std::string_view serial, int number) {
    return std::string(serial) + "_" + std::to_string(number);
}

std::optional<std::string> relay_cnt_serial(std::string_view topic) {
    constexpr std::string_view prefix = "/QIV/relay";
    constexpr std::string_view suffix = "/out/relay_cnt";
    // At least one serial character must lie between prefix and suffix, which also keeps the
    // length subtraction below from wrapping.
    if (topic.size() <= prefix.size() + suffix.size() || !topic.starts_with(prefix) ||
        !topic.ends_with(suffix))
        return std::nullopt;
    std::string_view serial = topic.substr(prefix.size(), topic.size() - prefix.size() - suffix.size());
    for (char c : serial) {
        const bool ok =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        if (!ok) return std::nullopt;
    }
    return std::string(serial);
}

}  // namespace qiv::automation
