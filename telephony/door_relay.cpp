#include "telephony/door_relay.hpp"

#include <sys/stat.h>

#include "common/fs.hpp"
#include "common/fs_modes.hpp"
#include "common/log.hpp"
#include "common/proc.hpp"

namespace qiv::telephony {

namespace fs = std::filesystem;

namespace {

bool stream_name_ok(const std::string& name) {
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (!std::isalnum(c) && c != '_' && c != '-') return false;
    return true;
}

// go2rtc also runs `exec:` sources, so only plain RTSP addresses are written.
bool rtsp_url_ok(const std::string& url) {
    if (!url.starts_with("rtsp://") && !url.starts_with("rtsps://")) return false;
    for (unsigned char c : url)
        if (c <= ' ' || c == '"' || c == '\'' || c == 0x7f) return false;
    return true;
}

// A relay started with this file runs already (the web console's or an earlier one of ours).
bool relay_running(const fs::path& config) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const auto raw = common::read_file(e.path() / "cmdline");
        if (!raw || raw->empty()) continue;
        std::string line = *raw;
        for (auto& c : line)
            if (c == '\0') c = ' ';
        if (line.find("go2rtc -config " + config.string()) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

std::string door_relay_file(const std::vector<std::pair<std::string, std::string>>& streams) {
    std::string lines;
    for (auto [name, url] : streams) {
        for (auto at = url.find(":554:/"); at != std::string::npos; at = url.find(":554:/", at))
            url.replace(at, 6, ":554/");
        if (!stream_name_ok(name) || !rtsp_url_ok(url)) {
            common::log("⚠️ go2rtc: door stream skipped (bad name or URL)");
            continue;
        }
        lines += "  " + name + ": \"" + url + "\"\n";
    }
    if (lines.empty()) return {};
    return std::string("# ") + RELAY_MARKER +
           ". Do not edit stream entries manually.\napi:\n  listen: \":1984\"\nlog:\n  level: "
           "warn\nstreams:\n" +
           lines;
}

void ensure_door_relay(const fs::path& install_root,
                       const std::vector<std::pair<std::string, std::string>>& streams) {
    try {
        const fs::path support = install_root / "Support";
        fs::path exe;
        std::error_code ec;
        for (const fs::path& p :
             {support / "go2rtc", fs::path("/usr/local/bin/go2rtc"), fs::path("/usr/bin/go2rtc")})
            if (fs::is_regular_file(p, ec)) {
                exe = p;
                break;
            }
        if (exe.empty() || streams.empty()) return;
        const fs::path config = support / "go2rtc.yaml";
        const auto current = common::read_file(config);
        const bool managed = current && current->substr(0, 400).find(RELAY_MARKER) != std::string::npos;
        if (!managed) {
            const std::string text = door_relay_file(streams);
            if (text.empty()) return;
            std::string error;
            if (!common::atomic_write_mode(config, text, 0600, &error)) throw std::runtime_error(error);
        }
        if (relay_running(config)) return;
        fs::permissions(exe, static_cast<fs::perms>(0755), ec);
        common::DetachedOptions opts;
        opts.append_output = (support / "go2rtc.log").string();
        std::string error;
        if (!common::spawn_detached({exe.string(), "-config", config.string()}, opts, &error))
            throw std::runtime_error(error);
        common::log("🚪 go2rtc started for door video (" + std::to_string(streams.size()) + " stream(s))");
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ go2rtc ensure error: ") + e.what());
    }
}

}  // namespace qiv::telephony
