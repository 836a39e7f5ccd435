#pragma once
// RESULT_V3: the 576-byte reply of the LAN discovery protocol, written field by field at fixed
// offsets with little-endian integers (the layout other devices parse; no struct packing).
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/network_info.hpp"

namespace qiv::runtime {

inline constexpr std::size_t RESULT_V3_SIZE = 576;
inline constexpr const char* SEARCH_CMD_V3 = "ZORVAN.SEARCH.V3";

// The values of one reply that are not fixed.
struct ResultV3Fields {
    Ipv4 ip{};                          // address order
    std::array<std::uint8_t, 6> mac{};  // MAC order
    int web_port = 80;                  // 0 counts as 80
    std::string description;            // console name; "QIV Console" when empty
    std::string release_version;        // "0.0.0" when empty
    std::string current_time;           // YYYY-MM-DD HH:MM:SS
    std::string release_time;           // release date (Jalali), else today
    std::string start_time;             // YYYY-MM-DD HH:MM:SS
};

std::string build_result_v3(const ResultV3Fields& f);

}  // namespace qiv::runtime
