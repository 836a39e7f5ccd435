/*
 * Turns loosely typed JSON fields into booleans, numbers and port text, and holds the status
 * wording sent to clients. Values that cannot be read come back as an empty optional or the
 * caller's default, so handlers decide the outcome themselves. The helpers keep no state and may
 * be called in any order.
 */
#pragma once

// Helpers shared by the files of playback_transport.

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "audio/client_status.hpp"
#include "audio/playback_transport.hpp"
#include "audio/stream_engine.hpp"
#include "common/text.hpp"
#include "common/json.hpp"

namespace qiv::audio {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

inline const std::string kNoStream = "استریم فعالی یافت نشد";
inline const std::string kNotPlaying = "استریم در حال پخش نیست";
inline const std::string kIsPlaying = "استریم در حال پخش است";
inline const std::string kPausedText = "پخش متوقف شد (مکث)";
inline const std::string kStoppedText = "پخش متوقف شد";
inline const std::string kUnknownKind = "نوع استریم نامشخص است";

// `is_playing` of a record; `absent` when it has none.
inline bool record_playing(const ordered_json& record, bool absent) {
    // Numbers count as true unless zero, and text unless empty, so the text "false" reads as
    // playing. Other JSON types fall back to absent.
    const auto* v = common::json_field(record, "is_playing");
    if (!v) return absent;
    if (v->is_boolean()) return v->get<bool>();
    if (v->is_number()) return v->get<double>() != 0;
    if (v->is_string()) return !v->get<std::string>().empty();
    return absent;
}

// A whole number as a JSON number (truncated) or as integer text.
inline std::optional<double> whole_value(const ordered_json& v) {
    // Truncation goes toward zero: 3.9 gives 3 and -3.9 gives -3.
    if (v.is_number()) {
        const double d = v.get<double>();
        return std::isfinite(d) ? std::optional(std::trunc(d)) : std::nullopt;
    }
    if (!v.is_string()) return std::nullopt;
    std::string t = common::trim(v.get<std::string>());
    const bool negative = !t.empty() && t.front() == '-';
    if (!t.empty() && (t.front() == '-' || t.front() == '+')) t.erase(0, 1);
    // Text must be digits after one optional sign, so " -12 " gives -12 while "3.9" and "+-7" are
    // refused. At 15 digits or fewer a double holds the integer exactly and stod cannot overflow.
    if (!is_all_digits(t) || t.size() > 15) return std::nullopt;
    const double d = std::stod(t);
    return negative ? -d : d;
}

inline std::optional<double> number_value(const ordered_json& v) {
    if (v.is_number()) {
        const double d = v.get<double>();
        return std::isfinite(d) ? std::optional(d) : std::nullopt;
    }
    if (v.is_string()) {
        auto d = parse_python_float(v.get<std::string>());
        // Text that parses to infinity or NaN is refused like unreadable text, so callers can
        // calculate without checking again.
        if (d && std::isfinite(*d)) return d;
    }
    return std::nullopt;
}

inline std::string whole_seconds_text(double seconds) {
    // With the default rounding mode ties go to the even number: 2.5 gives "2" and 3.5 gives "4".
    // The argument must be finite and fit a long long, since the cast is undefined otherwise.
    return std::to_string(static_cast<long long>(std::nearbyint(seconds)));
}

// A record's port: rtp_port, else port, else speaker_no, up to any "#".
inline std::string record_port_text(const ordered_json& record) {
    std::string port = common::field_text(record, "rtp_port");
    if (port.empty()) port = common::field_text(record, "port");
    if (port.empty()) port = common::field_text(record, "speaker_no");
    return speaker_of(port);
}

inline std::shared_ptr<StreamInfo> as_info(const StreamEntry& entry) {
    // Null means the entry holds a record rather than a file session; callers use this to choose
    // between the two.
    const auto* p = std::get_if<std::shared_ptr<StreamInfo>>(&entry);
    return p ? *p : nullptr;
}

}  // namespace

}  // namespace qiv::audio
