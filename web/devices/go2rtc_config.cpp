#include "web/devices/go2rtc_config.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace qiv::web::devices {

namespace {

constexpr std::size_t kStreamKeyMax = 64;

// The paths the console's pages view streams through: frames, MP4/HLS/MJPEG streams and the
// WebSocket and WebRTC signalling. Nothing that lists, adds or edits streams or the file.
const std::vector<const char*>& allowed_api_paths() {
    static const std::vector<const char*> paths = {
        "/api/frame.jpeg",   "/api/stream.mp4",        "/api/stream.m3u8",
        "/api/stream.mjpeg", "/api/hls/playlist.m3u8", "/api/hls/segment.ts",
        "/api/hls/init.mp4", "/api/hls/segment.m4s",   "/api/ws",
        "/api/webrtc"};
    return paths;
}

std::vector<std::string> api_lines() {
    std::vector<std::string> lines = {"api:", "  listen: \":1984\"", "  allow_paths:"};
    for (const char* p : allowed_api_paths()) lines.push_back(std::string("    - \"") + p + "\"");
    return lines;
}

bool is_loopback_or_empty(const std::string& address) {
    return address.empty() || address.rfind("127.", 0) == 0;
}

bool all_digits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

std::string quoted(const std::string& text) {
    return common::dumps(ordered_json(text), common::JsonStyle::Compact);
}

// The stream name of an entry: its own when it is a safe key, else the key of `prefix` and `id`.
std::string stream_name(const ordered_json& entry, const char* prefix, const std::string& id) {
    const std::string own = common::trim(common::field_text(entry, "go2rtc_stream"));
    if (is_stream_name(own)) return own;
    if (!own.empty())
        common::log("⚠️ go2rtc: stream name \"" + own + "\" not usable, using the generated one");
    return go2rtc_stream_key(prefix, id);
}

}  // namespace

std::string normalize_rtsp_url(std::string_view value) {
    std::string url = common::trim(value);
    if (url.empty() || common::to_lower(url.substr(0, std::min<std::size_t>(url.size(), 7))) != "rtsp://")
        return url;
    // rtsp://host:port:/path -> rtsp://host:port/path
    const auto slash = url.find('/', 7);
    const std::string authority = url.substr(7, slash == std::string::npos ? std::string::npos : slash - 7);
    if (!authority.empty() && authority.back() == ':') {
        const std::string head = authority.substr(0, authority.size() - 1);
        const auto colon = head.rfind(':');
        if (colon != std::string::npos && all_digits(head.substr(colon + 1)))
            url = url.substr(0, 7) + head + (slash == std::string::npos ? "" : url.substr(slash));
    }
    return url;
}

bool is_relay_source_url(std::string_view url) {
    const std::string lower = common::to_lower(url);
    const bool scheme = lower.rfind("rtsp://", 0) == 0 || lower.rfind("rtsps://", 0) == 0;
    return scheme && !common::contains_control(url) && url.find(' ') == std::string_view::npos;
}

std::string mask_rtsp_password(std::string_view url) {
    const auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::string(url);
    const auto start = scheme + 3;
    const auto end = url.find('/', start);
    const std::string_view authority = url.substr(start, end == std::string_view::npos ? end : end - start);
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    const auto colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, start + colon + 1)) + "***" + std::string(url.substr(start + at));
}

std::string go2rtc_stream_key(std::string_view prefix, std::string_view id) {
    std::string key;
    bool in_run = false;
    for (unsigned char c : common::trim(id)) {
        if (std::isalnum(c) && c < 0x80) {
            key += static_cast<char>(c);
            in_run = false;
        } else if (c == '_' || c == '-') {
            key += static_cast<char>(c);
            in_run = false;
        } else if (!in_run) {
            key += '_';
            in_run = true;
        }
    }
    const auto first = key.find_first_not_of('_');
    key = first == std::string::npos ? "" : key.substr(first, key.find_last_not_of('_') - first + 1);
    if (key.empty()) key = "stream";
    return (std::string(prefix) + "_" + key).substr(0, kStreamKeyMax);
}

bool is_stream_name(std::string_view name) {
    return !name.empty() && name.size() <= kStreamKeyMax &&
           std::all_of(name.begin(), name.end(),
                       [](unsigned char c) { return (std::isalnum(c) && c < 0x80) || c == '_' || c == '-'; });
}

std::optional<std::string> x11grab_display(std::string_view sip_video_device) {
    constexpr std::string_view prefix = "x11grab,";
    if (sip_video_device.substr(0, prefix.size()) != prefix) return std::nullopt;
    const std::string display = common::trim(sip_video_device.substr(prefix.size()));
    if (display.size() < 2 || display[0] != ':') return std::nullopt;
    const auto dot = display.find('.');
    const std::string screen = dot == std::string::npos ? "" : display.substr(dot + 1);
    if (!all_digits(display.substr(1, dot == std::string::npos ? std::string::npos : dot - 1)))
        return std::nullopt;
    if (dot != std::string::npos && !all_digits(screen)) return std::nullopt;
    return display;
}

std::optional<std::string> video_size(std::string_view text) {
    const std::string size = common::trim(text);
    const auto x = size.find('x');
    if (x == std::string::npos || x > 5 || size.size() - x - 1 > 5) return std::nullopt;
    if (!all_digits(size.substr(0, x)) || !all_digits(size.substr(x + 1))) return std::nullopt;
    return size;
}

std::vector<std::pair<std::string, std::string>> go2rtc_streams(const Go2rtcStreamInputs& in) {
    std::vector<std::pair<std::string, std::string>> streams;
    const auto add = [&streams](const std::string& name, const std::string& source) {
        const bool taken =
            std::any_of(streams.begin(), streams.end(), [&](const auto& s) { return s.first == name; });
        if (taken) {
            common::log("⚠️ go2rtc: stream " + name + " listed twice - the second one is left out");
            return;
        }
        streams.emplace_back(name, source);
    };
    // A stored address the relay must not run (a command, a line break) stays out of the file.
    const auto relayable = [](const std::string& what, const std::string& url) {
        if (is_relay_source_url(url)) return true;
        common::log("⚠️ go2rtc: " + what +
                    " left out: its rtsp_url is not an rtsp:// or rtsps:// address");
        return false;
    };
    if (in.cameras && in.cameras->is_array()) {
        for (const auto& cam : *in.cameras) {
            if (!cam.is_object()) continue;
            if (common::to_lower(common::trim(common::field_text(cam, "view_mode"))) != "live") continue;
            const std::string url = normalize_rtsp_url(common::field_text(cam, "rtsp_url"));
            const std::string id = common::field_text(cam, "id");
            if (url.empty() || !relayable("camera " + id, url)) continue;
            add(stream_name(cam, "camera", id), url);
        }
    }
    if (in.doors && in.doors->is_array()) {
        for (const auto& door : *in.doors) {
            if (!door.is_object()) continue;
            const std::string url = normalize_rtsp_url(common::field_text(door, "rtsp_url"));
            std::string id = common::field_text(door, "id");
            if (id.empty()) id = common::field_text(door, "ip");
            if (url.empty() || !relayable("door station " + id, url)) continue;
            add(stream_name(door, "fanvil", id), url);
        }
    }
    if (in.sip_video) {
        add("sip_peer",
            "exec:nice -n 10 ffmpeg -hide_banner -loglevel error -f x11grab -draw_mouse 0 -framerate 15 "
            "-video_size " +
                in.sip_video->size + " -i " + in.sip_video->display +
                ".0 -c:v libx264 -preset ultrafast -tune zerolatency -pix_fmt yuv420p -b:v 1500k "
                "-maxrate 1500k -bufsize 3M -g 30 -f rtsp -rtsp_transport tcp {output}");
        if (const auto display = x11grab_display(in.sip_video_device)) {
            const std::string size = video_size(in.sip_video_size).value_or(kSipSelfSize);
            add("sip_self",
                "exec:nice -n 10 ffmpeg -hide_banner -loglevel error -f x11grab -draw_mouse 0 "
                "-framerate 15 -video_size " +
                    size + " -i " + *display +
                    " -c:v libx264 -preset ultrafast -tune zerolatency -pix_fmt yuv420p -b:v 1000k "
                    "-maxrate 1000k -bufsize 2M -g 30 -f rtsp -rtsp_transport tcp {output}");
        } else if (in.sip_video_device.rfind("x11grab,", 0) == 0) {
            common::log("⚠️ go2rtc: sip_self left out: the display of \"" + in.sip_video_device +
                        "\" is not :N or :N.N");
        }
    }
    return streams;
}

std::vector<std::string> go2rtc_candidates(const std::string& lan_address, const std::string& host_address) {
    std::vector<std::string> out;
    if (!is_loopback_or_empty(lan_address)) out.push_back(lan_address + ":8555");
    if (!is_loopback_or_empty(host_address) && host_address != lan_address)
        out.push_back(host_address + ":8555");
    out.push_back("stun:8555");
    return out;
}

std::string render_go2rtc_config(const std::vector<std::pair<std::string, std::string>>& streams,
                                 const std::vector<std::string>& candidates) {
    std::vector<std::string> lines = {std::string("# ") + kGo2rtcManagedMarker +
                                      ". Do not edit stream entries manually."};
    for (auto& l : api_lines()) lines.push_back(std::move(l));
    lines.push_back("");
    if (streams.empty()) {
        lines.push_back("streams: {}");
    } else {
        lines.push_back("streams:");
        for (const auto& [name, source] : streams) lines.push_back("  " + name + ": " + quoted(source));
    }
    lines.push_back("");
    lines.push_back("webrtc:");
    lines.push_back("  candidates:");
    for (const auto& c : candidates) lines.push_back("    - " + quoted(c));
    lines.push_back("");
    return common::join(lines, "\n") + "\n";
}

std::string minimal_go2rtc_config() {
    std::vector<std::string> lines = {std::string("# ") + kGo2rtcManagedMarker};
    for (auto& l : api_lines()) lines.push_back(std::move(l));
    for (const char* l : {"", "streams: {}", "", "webrtc:", "  candidates:", "    - stun:8555"})
        lines.push_back(l);
    return common::join(lines, "\n") + "\n";
}

}  // namespace qiv::web::devices
