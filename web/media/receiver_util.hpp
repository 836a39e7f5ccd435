#pragma once
// Small helpers shared by the AirPlay and DLNA receivers.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/proc.hpp"

namespace qiv::web::media::receiver {

inline std::filesystem::path temp_dir() {
    std::error_code ec;
    auto dir = std::filesystem::temp_directory_path(ec);
    return ec ? std::filesystem::path("/tmp") : dir;
}

// Reads text, not JSON: a decimal int, untrimmed.
inline std::optional<int> whole_number(const std::string& text) {
    int v = 0;
    const char* end = text.data() + text.size();
    const auto [p, ec] = std::from_chars(text.data(), end, v);
    if (ec != std::errc() || p != end || text.empty()) return std::nullopt;
    return v;
}

// A 0..100 volume as the encoders' gain, 0..2.
inline double gain_of(int volume) {
    return std::clamp(volume / 100.0, 0.0, 2.0);
}

inline std::string gain_text(int volume) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", gain_of(volume));
    return buf;
}

// stdin closed, then the group terminated; killed after 3 s.
inline void end_child(std::unique_ptr<common::Child>& child) {
    using namespace std::chrono_literals;
    if (!child) return;
    child->close_stdin();
    child->terminate();
    if (!child->wait(3s)) {
        child->kill();
        child->wait(2s);
    }
    child.reset();
}

}  // namespace qiv::web::media::receiver
