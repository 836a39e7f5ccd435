/*
 * Settles which client may send RTP to a speaker port. Targets, local sessions and remote rows are
 * reduced to sets of port texts; acquire_speaker_rtp intersects them, then refuses the request or
 * stops the clients in the way. Remote rows can come from the leases that consoles publish per
 * port, which build_merged_from_lease_registry turns into the same row shape. Port texts must go
 * through cut_port or speaker_port before they are compared, because the match is on exact text.
 * The number readers at the top follow Python's rules and also serve the equalizer, volume and
 * caching settings.
 */
#include "audio/rtp_session_registry.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>

#include "audio/music_command.hpp"
#include "common/clock.hpp"
#include "common/env.hpp"
#include "common/exception_text.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace qiv::audio {

using common::ordered_json;

namespace {

// One decimal digit at `pos`: ASCII, Arabic-Indic (U+0660..) or Persian (U+06F0..). Returns the
// digit and advances `pos`, or -1.
int take_digit(std::string_view s, std::size_t& pos) {
    // Reads s[pos] without a bounds check, so the caller must make sure that pos is below
    // s.size().
    const auto c = static_cast<unsigned char>(s[pos]);
    if (c >= '0' && c <= '9') {
        ++pos;
        return c - '0';
    }
    // These digits take two bytes in UTF-8: U+0660 to U+0669 are D9 A0 to D9 A9, and U+06F0 to
    // U+06F9 are DB B0 to DB B9. The bytes D9 A3 give A3 - A0 = 3.
    if (pos + 1 < s.size() && (c == 0xD9 || c == 0xDB)) {
        const auto c2 = static_cast<unsigned char>(s[pos + 1]);
        if (c == 0xD9 && c2 >= 0xA0 && c2 <= 0xA9) {
            pos += 2;
            return c2 - 0xA0;
        }
        if (c == 0xDB && c2 >= 0xB0 && c2 <= 0xB9) {
            pos += 2;
            return c2 - 0xB0;
        }
    }
    return -1;
}

// Digits with single "_" between them; appends ASCII digits to `out`. False on a misplaced "_".
bool take_digits(std::string_view s, std::size_t& pos, std::string& out) {
    bool prev_digit = false;
    while (pos < s.size()) {
        if (s[pos] == '_') {
            // An underscore needs a digit on both sides: "1_000" yields "1000", while "_1", "1_"
            // and "1__0" fail.
            if (!prev_digit) return false;
            std::size_t next = pos + 1;
            if (next >= s.size() || take_digit(s, next) < 0) return false;
            ++pos;
            prev_digit = false;
            continue;
        }
        std::size_t p = pos;
        const int d = take_digit(s, p);
        // Another character ends the run without an error, so true can mean that no digit was read
        // or that text remains. Callers check `out` and `pos` themselves.
        if (d < 0) break;
        out.push_back(static_cast<char>('0' + d));
        pos = p;
        prev_digit = true;
    }
    return true;
}

std::string format_one_decimal(double v) {
    char buf[64];
    // glibc prints the exact binary value rounded half to even, as Python's round(v, 1) does.
    std::snprintf(buf, sizeof buf, "%.1f", v);
    std::string s = buf;
    // Whole numbers lose their decimal: 3.0 prints as "3.0" and is cut to "3", while 2.5 stays
    // "2.5".
    if (s.size() >= 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
    return s;
}

std::optional<std::string> eq_value(std::string_view text) {
    auto v = parse_python_float(text);
    // Infinity has to be refused before the clamp, which would turn it into a valid-looking 20,
    // and NaN would pass through the clamp unchanged. Finite values are limited: "25" gives "20"
    // and "-3.14" gives "-3.1".
    if (!v || !std::isfinite(*v)) return std::nullopt;
    return format_one_decimal(std::clamp(*v, -20.0, 20.0));
}

// Python's int() of a text: trimmed, optional sign, digits with single "_" between them.
std::optional<long long> parse_python_int(std::string_view text) {
    const std::string t = common::trim(text);
    std::size_t pos = 0;
    bool neg = false;
    if (pos < t.size() && (t[pos] == '+' || t[pos] == '-')) neg = t[pos++] == '-';
    std::string digits;
    // Eighteen digits fit in a long long, so std::stoll below cannot overflow and throw. Leading
    // zeros count towards the limit, and a lone sign fails because no digits follow it.
    if (!take_digits(t, pos, digits) || digits.empty() || pos != t.size() || digits.size() > 18)
        return std::nullopt;
    const long long v = std::stoll(digits);
    return neg ? -v : v;
}

// A JSON value read as float(): numbers, booleans and texts.
std::optional<double> json_float(const ordered_json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) return parse_python_float(v.get_ref<const std::string&>());
    return std::nullopt;
}

std::string lower_trim(std::string_view s) {
    return common::to_lower(common::trim(s));
}

}  // namespace

// Checks the grammar itself and rebuilds the number in plain ASCII, so that strtod gets a form it
// reads whole: "1_0.5e+2" becomes "10.5e+2", which is 1050. Infinity and NaN are valid results,
// and an overflowing exponent such as "1e999" also gives infinity, so callers that need a finite
// value must test for it.
std::optional<double> parse_python_float(std::string_view text) {
    const std::string t = common::trim(text);
    if (t.empty()) return std::nullopt;
    std::size_t pos = 0;
    std::string norm;
    if (t[pos] == '+' || t[pos] == '-') norm.push_back(t[pos++]);
    const std::string rest = common::to_lower(std::string_view(t).substr(pos));
    if (rest == "inf" || rest == "infinity") {
        return norm == "-" ? -std::numeric_limits<double>::infinity()
                           : std::numeric_limits<double>::infinity();
    }
    if (rest == "nan") return std::numeric_limits<double>::quiet_NaN();
    std::string int_part, frac_part;
    if (!take_digits(t, pos, int_part)) return std::nullopt;
    bool has_point = false;
    if (pos < t.size() && t[pos] == '.') {
        has_point = true;
        ++pos;
        if (pos < t.size() && t[pos] == '_') return std::nullopt;
        if (!take_digits(t, pos, frac_part)) return std::nullopt;
    }
    // One side of the point may be empty but not both: ".5" is rebuilt as "0.5" and "5." as "5.0",
    // while "." alone is refused.
    if (int_part.empty() && frac_part.empty()) return std::nullopt;
    norm += int_part.empty() ? "0" : int_part;
    if (has_point) norm += "." + (frac_part.empty() ? std::string("0") : frac_part);
    if (pos < t.size() && (t[pos] == 'e' || t[pos] == 'E')) {
        ++pos;
        norm.push_back('e');
        if (pos < t.size() && (t[pos] == '+' || t[pos] == '-')) norm.push_back(t[pos++]);
        std::string exp;
        if (pos < t.size() && t[pos] == '_') return std::nullopt;
        if (!take_digits(t, pos, exp) || exp.empty()) return std::nullopt;
        norm += exp;
    }
    // Leftover text refuses the whole value, so "1.5dB" is not read as 1.5.
    if (pos != t.size()) return std::nullopt;
    return std::strtod(norm.c_str(), nullptr);
}

// Accepts the equalizer as a whole or not at all: one unreadable band discards the preamp and the
// other bands too. The returned texts are rebuilt from the parsed numbers, so nothing else in the
// input reaches the player's options.
std::optional<std::pair<std::string, std::string>> sanitize_eq(std::string_view preamp,
                                                               std::string_view bands) {
    auto p = eq_value(preamp);
    if (!p) return std::nullopt;
    std::string b(bands);
    // Commas become spaces first, so "1,2", "1 2" and "1, 2" split into the same two bands.
    std::replace(b.begin(), b.end(), ',', ' ');
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < b.size()) {
        while (i < b.size() && std::isspace(static_cast<unsigned char>(b[i]))) ++i;
        std::size_t j = i;
        while (j < b.size() && !std::isspace(static_cast<unsigned char>(b[j]))) ++j;
        // Trailing blanks leave an empty token with i == j, which is passed over and not treated
        // as a bad band.
        if (j > i) {
            auto v = eq_value(std::string_view(b).substr(i, j - i));
            if (!v) return std::nullopt;
            out.push_back(*v);
        }
        i = j;
    }
    // Nine or eleven readable bands are refused just like unreadable ones; nothing is padded or
    // cut to ten.
    if (out.size() != 10) return std::nullopt;
    return std::make_pair(*p, common::join(out, " "));
}

std::optional<std::pair<std::string, std::string>> sanitize_eq_values(const ordered_json& preamp,
                                                                      const ordered_json& bands) {
    // str() of a number reads back as the number; str() of anything but a text or a number
    // never reads as one, nor as ten of them.
    auto text = [](const ordered_json& v) -> std::optional<std::string> {
        if (v.is_string()) return v.get<std::string>();
        if (v.is_number()) return common::dumps(v, common::JsonStyle::Compact);
        return std::nullopt;
    };
    auto p = text(preamp);
    auto b = text(bands);
    if (!p || !b) return std::nullopt;
    return sanitize_eq(*p, *b);
}

std::string build_speaker_play_url(std::string_view ip, std::string_view port, int caching_ms,
                                   std::optional<std::string_view> preamp,
                                   std::optional<std::string_view> bands) {
    // The defaults stay in place unless sanitize_eq succeeds, and preamp and bands are replaced
    // together, so a URL does not mix a caller's preamp with default bands after a failed check.
    std::string p(DEFAULT_EQ_PREAMP), b(DEFAULT_EQ_BANDS);
    if (preamp && bands) {
        if (auto eq = sanitize_eq(*preamp, *bands)) std::tie(p, b) = *eq;
    } else if (preamp || bands) {
        // The value that was not given is filled from the defaults, so a caller can set the preamp
        // alone. If the given one is unreadable, both fall back.
        if (auto eq = sanitize_eq(preamp.value_or(DEFAULT_EQ_PREAMP), bands.value_or(DEFAULT_EQ_BANDS)))
            std::tie(p, b) = *eq;
    }
    std::string url = "rtp://@";
    url += ip;
    url += ":" + cut_port(port);
    url += "  --network-caching=" + std::to_string(caching_ms);
    url += "  --audio-filter  equalizer  --equalizer-preamp=" + p;
    url += "  --equalizer-bands=" + b;
    return url;
}

std::string build_speaker_play_url(std::string_view ip, std::string_view port, std::string_view caching_ms,
                                   std::optional<std::string_view> preamp,
                                   std::optional<std::string_view> bands) {
    const auto ms = parse_python_int(caching_ms);
    // The range test comes before the cast because a long long may not fit an int. Text that is
    // empty, not a whole number ("2.5") or out of range gives 100; " 250 " gives 250.
    const int v = ms && *ms >= std::numeric_limits<int>::min() && *ms <= std::numeric_limits<int>::max()
                      ? static_cast<int>(*ms)
                      : 100;
    return build_speaker_play_url(ip, port, v, preamp, bands);
}

int caching_ms_for(std::string_view source_type, int fallback) {
    static const std::map<std::string, int, std::less<>> kCachingMs = {
        {"music", 100}, {"music_win", 200}, {"radio", 100}, {"azan", 100},   {"online", 100},
        {"bt", 80},     {"cast", 100},      {"mic", 100},   {"paging", 400}, {"airplay", 100},
        {"sos", 100},   {"web_file", 100},  {"dlna", 100},  {"tv", 50},
    };
    // The lookup ignores case and surrounding blanks, so " Radio " finds "radio". A type outside
    // the table gets the caller's fallback.
    auto it = kCachingMs.find(lower_trim(source_type));
    return it == kCachingMs.end() ? fallback : it->second;
}

// Maps a slider position to a gain from 0 to 1: 75 on a scale of 100 gives 0.75, 30 on a scale of
// 60 gives 0.5, and 150 on 100 is held at 1.0. A value that cannot be read gives full gain, not
// silence.
double ui_volume_to_gain(const ordered_json& value, const ordered_json& scale) {
    const auto v = json_float(value);
    if (!v || std::isnan(*v)) return 1.0;
    auto s = json_float(scale);
    if (!s || std::isnan(*s)) s = 100.0;
    // A scale of zero or less must leave here: the division would fail on zero, and std::clamp
    // needs its lower bound not above its upper one.
    if (*s <= 0) return 1.0;
    return std::clamp(*v, 0.0, *s) / *s;
}

double ui_volume_to_gain(const ordered_json& value) {
    return ui_volume_to_gain(value, ordered_json(100));
}

std::string normalize_rtp_conflict_policy(std::string_view policy) {
    const std::string p = lower_trim(policy);
    // Unknown and empty policies become "preempt", so a misspelt "reject" lets the new sender take
    // the port.
    return (p == "reject" || p == "deny" || p == "noop") ? "reject" : "preempt";
}

std::string read_rtp_conflict_policy() {
    return normalize_rtp_conflict_policy(common::env_str("QIV_RTP_CONFLICT_POLICY", "preempt"));
}

bool rtp_lease_publish_enabled() {
    return common::env_flag("QIV_RTP_LEASE_PUBLISH", true, {}, {"0", "false", "no", "off"});
}

double rtp_lease_stale_sec() {
    const auto v = parse_python_float(common::env_str("QIV_RTP_LEASE_STALE_SEC", ""));
    // Zero and negative ages are replaced by the default, because with them a lease would count as
    // stale almost as soon as it was sent.
    if (!v || !std::isfinite(*v) || *v <= 0) return DEFAULT_RTP_LEASE_STALE_SEC;
    return *v;
}

// Brings JSON values to one text form so that ports from different senders compare equal: 5004,
// 5004.0 and "5004" all give "5004". Null gives an empty text, which the set builders below leave
// out.
std::string port_value_text(const ordered_json& value) {
    if (value.is_null()) return "";
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // Below 1e15 a whole double is exact and fits a long long, so the cast loses nothing.
        // Other floats are written as JSON.
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15)
            return std::to_string(static_cast<long long>(d));
    }
    if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
    return common::dumps(value, common::JsonStyle::Compact);
}

std::string port_field_text(const ordered_json& object, const char* key) {
    const auto* v = common::json_field(object, key);
    return v ? port_value_text(*v) : "";
}

std::string cut_port(std::string_view text) {
    const auto hash = text.find('#');
    // With no "#" the position is npos and substr keeps the whole text. "5004#main" gives "5004".
    return common::trim(text.substr(0, hash));
}

std::string speaker_port(std::string_view speaker) {
    std::string_view s = speaker;
    // Splits at the first " : ", so "Hall : 5004#1" gives "5004". When only blanks follow the
    // separator, the text is kept whole and then cut at "#".
    if (const auto sep = s.find(" : "); sep != std::string_view::npos) {
        const auto after = s.substr(sep + 3);
        if (!common::trim(after).empty()) s = after;
    }
    return cut_port(s);
}

PortSet normalize_rtp_target_ports(const ordered_json& speakers, const ordered_json& rtp_port) {
    PortSet out;
    // Empty texts stay out of the set; otherwise two clients without a port would share the entry
    // "" and appear to be in conflict.
    if (auto p = cut_port(port_value_text(rtp_port)); !p.empty()) out.insert(p);
    auto add = [&](const ordered_json& sp) {
        if (auto p = speaker_port(port_value_text(sp)); !p.empty()) out.insert(p);
    };
    // A speaker given outside an array counts as a list of one. client_dict_port_set, by contrast,
    // reads "speakers" only when it is an array.
    if (speakers.is_array()) {
        for (const auto& sp : speakers) add(sp);
    } else if (!speakers.is_null()) {
        add(speakers);
    }
    return out;
}

PortSet client_dict_port_set(const ordered_json& row) {
    PortSet out;
    if (!row.is_object()) return out;
    if (auto it = row.find("speakers"); it != row.end() && it->is_array()) {
        for (const auto& sp : *it)
            if (auto p = speaker_port(port_value_text(sp)); !p.empty()) out.insert(p);
    }
    if (auto it = row.find("rtp_port"); it != row.end()) {
        if (auto p = cut_port(port_value_text(*it)); !p.empty()) out.insert(p);
    }
    return out;
}

PortSet stream_entry_port_set(const SessionView& entry) {
    PortSet out;
    for (const auto& sp : entry.speakers)
        if (auto p = speaker_port(sp); !p.empty()) out.insert(p);
    if (auto p = cut_port(entry.rtp_port); !p.empty()) out.insert(p);
    // The plain `port` counts only for entries that are not stream infos; for a stream info,
    // speakers and rtp_port alone decide.
    if (!entry.is_stream_info)
        if (auto p = cut_port(entry.port); !p.empty()) out.insert(p);
    return out;
}

// An empty set on either side meets nothing, so a client without known ports does not conflict.
bool ports_meet(const PortSet& a, const PortSet& b) {
    for (const auto& p : a)
        if (b.count(p)) return true;
    return false;
}

std::string re_sub_port_token(std::string_view port) {
    std::string out;
    for (char c : port) {
        if (out.size() == 64) break;
        // Works byte by byte, so a two-byte letter becomes two underscores, and "5004/1" becomes
        // "5004_1", which keeps separators out of the lease topic. Different ports can end up with
        // the same token, and the result stops at 64 bytes.
        const bool keep = std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-';
        out.push_back(keep && static_cast<unsigned char>(c) < 0x80 ? c : '_');
    }
    return out;
}

bool merged_client_is_blocking_conflict(const ordered_json& row) {
    if (!row.is_object()) return false;
    std::string status;
    if (auto it = row.find("status"); it != row.end() && !it->is_null())
        status = lower_trim(port_value_text(*it));
    auto it = row.find("is_playing");
    // Without is_playing the status must prove that the client has ended, so a row with no status
    // at all still blocks.
    if (it == row.end()) {
        return !(status == "stopped" || status == "error" || status == "idle" || status == "completed");
    }
    // Follows Python's truth test: a number is true unless zero, and a text is true unless empty,
    // whatever it says. With is_playing false, a status of "playing", "preparing" or "paused"
    // still blocks, so a paused client keeps its port.
    const bool playing = it->is_boolean()  ? it->get<bool>()
                         : it->is_number() ? it->get<double>() != 0
                         : it->is_string() ? !it->get_ref<const std::string&>().empty()
                                           : false;
    return playing || status == "playing" || status == "preparing" || status == "paused";
}

namespace {
std::string row_client_id(const ordered_json& row) {
    auto it = row.find("client_id");
    return it == row.end() ? "" : port_value_text(*it);
}
std::string row_console(const ordered_json& row) {
    // console_name is used when server_id is absent or empty, so a row can be addressed by either.
    for (const char* key : {"server_id", "console_name"}) {
        auto it = row.find(key);
        if (it != row.end())
            if (auto v = port_value_text(*it); !v.empty()) return v;
    }
    return "";
}
}  // namespace

bool merged_has_blocking_conflict(const ordered_json& rows, const PortSet& targets,
                                  std::string_view excluded_client_id) {
    if (!rows.is_array()) return false;
    for (const auto& row : rows) {
        if (!row.is_object()) continue;
        // The test for an empty exclusion matters: without it, rows that lack a client_id would
        // equal "" and be passed over when nobody is excluded.
        if (!excluded_client_id.empty() && row_client_id(row) == excluded_client_id) continue;
        if (merged_client_is_blocking_conflict(row) && ports_meet(client_dict_port_set(row), targets))
            return true;
    }
    return false;
}

int preempt_remote_stop_count(const ordered_json& rows, const PortSet& targets,
                              std::string_view excluded_client_id, const CommandPublisher& publish,
                              double now_epoch) {
    if (!rows.is_array() || !publish) return 0;
    int count = 0;
    for (const auto& row : rows) {
        if (!row.is_object()) continue;
        const std::string cid = row_client_id(row);
        // A stop has to name its client and console, so a blocking row that lacks either is left
        // alone and not counted.
        if (cid.empty() || cid == excluded_client_id) continue;
        if (!merged_client_is_blocking_conflict(row) || !ports_meet(client_dict_port_set(row), targets))
            continue;
        const std::string console = row_console(row);
        if (console.empty()) continue;
        const ordered_json cmd = MusicRequest{.command = "stop",
                                              .client_id = cid,
                                              .server_id = console,
                                              .cross_console_preempt = true,
                                              .timestamp = now_epoch};
        try {
            publish(common::dumps(cmd));
            // Counted after publish returns, so a throw is not counted. The number tells how many
            // commands were handed over, not how many clients stopped, and two rows for one client
            // count twice.
            ++count;
        } catch (const std::exception& e) {
            common::log("⚠️ cross-console stop for " + cid + " failed: " + e.what());
        }
    }
    return count;
}

void publish_rtp_lease_observability(const PortSet& ports, std::string_view server_id,
                                     std::string_view client_id, std::string_view source_type,
                                     const RawPublisher& publish, double now_epoch) {
    if (!rtp_lease_publish_enabled() || !publish) return;
    auto or_unknown = [](std::string_view v) { return v.empty() ? std::string("unknown") : std::string(v); };
    for (const auto& port : ports) {  // a std::set iterates in sorted order
        const std::string token = re_sub_port_token(port);
        if (token.empty()) continue;
        ordered_json lease = {{"server_id", or_unknown(server_id)},
                              {"client_id", or_unknown(client_id)},
                              {"source_type", or_unknown(source_type)},
                              {"ts", now_epoch}};
        try {
            // The try sits inside the loop, so a failure on one port is logged and the remaining
            // ports still get their lease.
            publish(RTP_LEASE_TOPIC_PREFIX + token, common::dumps(lease), 0, true);
        } catch (...) {
            common::log_throttled("rtp-lease-publish",
                                  "⚠️ RTP lease not sent: " + common::current_exception_text());
        }
    }
}

void clear_rtp_lease(std::string_view port, const RawPublisher& publish) {
    // Uses the same token as publishing, so the empty payload goes to the topic that carried the
    // lease. The publish switch is not consulted here, so a lease can be cleared after publishing
    // is turned off.
    const std::string token = re_sub_port_token(port);
    if (token.empty() || !publish) return;
    try {
        publish(RTP_LEASE_TOPIC_PREFIX + token, "", 0, true);
    } catch (...) {
        common::log_throttled("rtp-lease-publish",
                              "⚠️ RTP lease clear not sent: " + common::current_exception_text());
    }
}

std::optional<double> lease_ts(const ordered_json& lease) {
    auto it = lease.find("ts");
    if (it == lease.end()) return std::nullopt;
    auto v = json_float(*it);
    // A timestamp sent as text is accepted. One that is missing, unreadable or not finite counts
    // as none, which build_merged_from_lease_registry does not treat as stale.
    if (!v || !std::isfinite(*v)) return std::nullopt;
    return v;
}

ordered_json build_merged_from_lease_registry(const LeaseMap& registry, std::string_view own_server_id,
                                              double now_epoch, double stale_sec) {
    ordered_json rows = ordered_json::array();
    for (const auto& [port, lease] : registry) {
        if (!lease || !lease->is_object()) continue;
        const std::string sid = lease->contains("server_id") ? port_value_text((*lease)["server_id"]) : "";
        const std::string cid = lease->contains("client_id") ? port_value_text((*lease)["client_id"]) : "";
        // Own leases are left out because acquire_speaker_rtp looks at this console's sessions
        // directly. Leases without a client or console could not be sent a stop.
        if (sid.empty() || sid == own_server_id || cid.empty()) continue;
        // The limit itself is still fresh: with stale_sec 30 and now 1000, a lease from 970 is
        // kept and one from 969 is dropped.
        if (auto ts = lease_ts(*lease); ts && now_epoch - *ts > stale_sec) continue;
        // A lease counts as a playing client, so the row passes
        // merged_client_is_blocking_conflict, and its port comes from the registry key, not from
        // the lease body.
        rows.push_back({{"client_id", cid},
                        {"server_id", sid},
                        {"rtp_port", port},
                        {"speakers", ordered_json::array({port})},
                        {"is_playing", true},
                        {"status", "playing"},
                        {"source_type", lease->value("source_type", ordered_json("unknown"))}});
    }
    return rows;
}

// Unlike the check on remote rows, this one ignores playing state: a listed session that shares a
// target port is in conflict even when idle.
std::vector<std::string> local_conflicting_client_ids(const std::vector<SessionView>& sessions,
                                                      const PortSet& targets,
                                                      std::string_view excluded_client_id) {
    std::vector<std::string> out;
    for (const auto& s : sessions) {
        if (s.client_id == excluded_client_id) continue;
        if (ports_meet(stream_entry_port_set(s), targets)) out.push_back(s.client_id);
    }
    return out;
}

int stop_local_conflict_clients(const LocalSessionHooks& hooks, const std::vector<std::string>& client_ids,
                                std::string_view reason) {
    std::set<std::string> done;
    for (const auto& id : client_ids) {
        // An id listed twice is stopped, removed and reported once.
        if (!done.insert(id).second) continue;
        std::string error;
        bool stopped = false;
        try {
            // A missing stop hook counts as a failed stop, which leads to the hard kill below.
            stopped = hooks.stop_session && hooks.stop_session(id, error);
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (!stopped) {
            common::log("⚠️ stop_local_conflict_clients: stop_stream(" + id + ") failed: " + error);
            if (hooks.hard_kill && hooks.hard_kill(id)) common::log("hard-killed encoder of " + id);
        }
        // Removal and the report follow even when both the stop and the kill failed, so the
        // session does not stay listed as holder of the port.
        if (hooks.remove_session) hooks.remove_session(id);
        if (!reason.empty() && hooks.report_stopped) hooks.report_stopped(id, std::string(reason));
    }
    // Counts distinct ids handled, including those whose stop failed.
    return static_cast<int>(done.size());
}

// Runs in a fixed order: settle the policy, gather remote rows and local sessions, then either
// refuse or clear the ports. Local clients are stopped before remote stops are sent, and the
// result reports both counts.
AcquireResult acquire_speaker_rtp(const LocalSessionHooks* local, const AcquireRequest& req,
                                  common::Clock& clock) {
    AcquireResult r;
    r.policy = req.policy ? normalize_rtp_conflict_policy(*req.policy) : read_rtp_conflict_policy();
    r.target_ports.assign(req.targets.begin(), req.targets.end());
    // With no target ports there is nothing to contend for, so this returns before fetching rows
    // or stopping a client.
    if (req.targets.empty()) return r;

    ordered_json merged = ordered_json::array();
    // Rows passed in by the caller take precedence, and fetch_merged is then not called.
    if (req.merged) {
        merged = *req.merged;
    } else if (req.fetch_merged) {
        try {
            merged = req.fetch_merged();
        } catch (...) {
            // A failed fetch is treated as no remote clients, so the request goes on with the
            // local check alone.
            merged = ordered_json::array();
        }
    }
    const std::vector<SessionView> sessions =
        local && local->list_sessions ? local->list_sessions() : std::vector<SessionView>{};
    const auto local_ids = local_conflicting_client_ids(sessions, req.targets, req.excluded_client_id);

    // Rejecting leaves other clients untouched: it sets the refusal when there is a conflict and
    // returns before the stopping steps.
    if (r.policy == "reject") {
        if (!local_ids.empty() || merged_has_blocking_conflict(merged, req.targets, req.excluded_client_id)) {
            r.ok = false;
            r.reason = req.reject_message;
        }
        return r;
    }
    if (local) r.local_stopped = stop_local_conflict_clients(*local, local_ids, req.stopped_reason);
    if (req.command_publisher)
        r.remote_stops = preempt_remote_stop_count(merged, req.targets, req.excluded_client_id,
                                                   req.command_publisher, clock.wall_seconds());
    // Waits once after both kinds of stop, and not at all when nothing was stopped. A pause of
    // 0.25 becomes 250000000 nanoseconds for the clock.
    if ((r.local_stopped > 0 || r.remote_stops > 0) && req.pause_after_stops_sec > 0)
        clock.sleep_for(std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double>(req.pause_after_stops_sec)));
    return r;
}

ordered_json acquire_result_json(const AcquireResult& r) {
    // The reason is written as null when there is none, so readers find the same keys in each
    // answer.
    return {{"ok", r.ok},
            {"policy", r.policy},
            {"target_ports", r.target_ports},
            {"local_stopped", r.local_stopped},
            {"remote_stops", r.remote_stops},
            {"reason", r.reason ? ordered_json(*r.reason) : ordered_json(nullptr)}};
}

}  // namespace qiv::audio
