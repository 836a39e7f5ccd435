#pragma once

// Helpers shared by the files of file_playback.

#include <algorithm>
#include <nlohmann/json.hpp>
#include <numeric>
#include <random>

#include "audio/client_status.hpp"
#include "audio/file_playback.hpp"
#include "common/text.hpp"

namespace qiv::audio {

using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

inline bool is_http(std::string_view value) {
    const std::string lower = common::to_lower(common::trim(value));
    return lower.starts_with("http://") || lower.starts_with("https://");
}

// Reads text, not JSON: plain digits, at most twelve.
inline std::optional<long long> whole_number(std::string_view text) {
    const std::string t = common::trim(text);
    if (!is_all_digits(t) || t.size() > 12) return std::nullopt;
    return std::stoll(t);
}

// A port from the broker as the UDP port it names: a whole number 1..65535 before any "#".
// Anything else (0, negative, fractional, or a number the encoder would wrap) is no port.
inline std::optional<int> udp_port(std::string_view text) {
    const auto n = whole_number(cut_port(text));
    if (!n || *n < 1 || *n > 65535) return std::nullopt;
    return static_cast<int>(*n);
}

// Whether a play may go on with the port it names: its `rtp_port`, else its first speaker
// number; a first speaker that is no number leaves the port to the free-port rule.
inline bool play_port_valid(const ordered_json& port_value, const std::vector<std::string>& speakers) {
    if (!port_value.is_null()) return udp_port(port_text(port_from_json(port_value))).has_value();
    if (speakers.empty() || !whole_number(speakers.front())) return true;
    return udp_port(speakers.front()).has_value();
}

// SHA-1 hex of "url|title|artist": the cover art's identity shown to clients.
// Display name of a remote stream: the last segment of the URL path, else "stream".
inline std::string url_display_name(const std::string& url) {
    std::string rest = url;
    if (auto scheme = rest.find("://"); scheme != std::string::npos) rest = rest.substr(scheme + 3);
    const auto slash = rest.find('/');
    if (slash == std::string::npos) return "stream";
    std::string path = rest.substr(slash);
    if (auto cut = path.find_first_of("?#"); cut != std::string::npos) path.resize(cut);
    while (!path.empty() && path.back() == '/') path.pop_back();
    const auto last = path.rfind('/');
    std::string name = last == std::string::npos ? path : path.substr(last + 1);
    return name.empty() ? "stream" : name;
}

inline int index_of(const std::vector<std::string>& list, const std::string& name) {
    auto it = std::find(list.begin(), list.end(), name);
    return it == list.end() ? 0 : static_cast<int>(it - list.begin());
}

inline std::vector<int> random_permutation(int n) {
    std::vector<int> p(static_cast<std::size_t>(std::max(n, 0)));
    std::iota(p.begin(), p.end(), 0);
    static thread_local std::mt19937 rng{std::random_device{}()};
    std::shuffle(p.begin(), p.end(), rng);
    return p;
}

}  // namespace

// Which watcher threads of a session are still running.
struct FilePlayback::Watchers {
    std::weak_ptr<StreamInfo> owner;
    bool monitor_alive = false;  // guarded by threads_mu_
    bool tracker_alive = false;
};

}  // namespace qiv::audio
