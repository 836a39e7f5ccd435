/*
 * Small helpers that read capture records and end encoders. The readers turn missing or malformed
 * fields into usable defaults, so callers can pass a request record without checking it first.
 */
#pragma once

// Helpers shared by the files of live_capture.

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "audio/live_capture.hpp"
#include "audio/stream_engine.hpp"
#include "common/text.hpp"
#include "common/json.hpp"

namespace qiv::audio {

using namespace std::chrono_literals;
using nlohmann::ordered_json;

namespace {

// "bluetooth" and "airplay" stand for themselves; everything else is browser audio.
inline std::string source_mode(const ordered_json& data) {
    const std::string s = common::to_lower(common::trim(common::field_text(data, "source")));
    if (s == "bluetooth" || s == "airplay") return s;
    return "online";
}

// Turns "a%20b" into "a b". A cut-off escape such as a final "%4", or one from_hex rejects, is
// copied as it stands, and "+" is not turned into a space.
inline std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            if (auto byte = common::from_hex(text.substr(i + 1, 2))) {
                out += *byte;
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

inline bool is_http_url(const std::string& url) {
    return url.starts_with("http://") || url.starts_with("https://");
}

// Rounds to the nearest integer, so 79.6 or "79.6" gives 80. Missing, non-numeric or non-finite
// text also gives 80. The result is not clamped; callers limit it where needed.
inline int record_volume(const ordered_json& data) {
    const auto* v = common::json_field(data, "volume");
    if (!v) return 80;
    if (v->is_number()) return static_cast<int>(std::lround(v->get<double>()));
    if (v->is_string()) {
        if (auto d = parse_python_float(v->get<std::string>()); d && std::isfinite(*d))
            return static_cast<int>(std::lround(*d));
    }
    return 80;
}

// The speaker list element: an integer when all digits, else the text.
inline ordered_json speaker_element(const std::string& target) {
    // Below 18 digits the number always fits std::stoll, so a long digit string stays text instead
    // of throwing.
    if (is_all_digits(target) && target.size() < 18) return std::stoll(target);
    return target;
}

inline std::string record_port(const ordered_json& record) {
    std::string p = common::field_text(record, "rtp_port");
    if (p.empty()) p = common::field_text(record, "speaker_no");
    return cut_port(p);
}

inline bool capture_kind(RecordKind k) {
    return k == RecordKind::OnlineMusic || k == RecordKind::Bluetooth;
}

// Terminate, wait up to `wait`, then kill.
inline void end_encoder(const std::shared_ptr<SessionProcess>& process, std::chrono::milliseconds wait) {
    // Only an EncoderHandle exposes the terminate and kill steps; other processes get a plain
    // stop, and null is ignored. After a kill, one more second is allowed for the exit.
    auto handle = std::dynamic_pointer_cast<EncoderHandle>(process);
    if (!handle) {
        if (process) process->stop();
        return;
    }
    auto& enc = handle->process();
    enc.terminate();
    if (!enc.wait(wait)) {
        enc.kill();
        enc.wait(1s);
    }
}

}  // namespace

}  // namespace qiv::audio
