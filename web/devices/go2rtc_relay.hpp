#pragma once
// The camera relay (go2rtc) as the web console runs it: the managed file rewritten from the
// cameras, the door stations and the SIP video offer, and the relay (re)started after each change.
// Only this console's relay is ever ended: the child this process started, or a leftover whose
// command line names this console's file.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "web/devices/go2rtc_config.hpp"

namespace qiv::common {
class Child;
}

namespace qiv::web::devices {

struct RelaySipSettings {
    bool video_enabled = false;  // `sip_video_enabled`
    std::string video_device;    // `sip_video_device`
    std::string video_size;      // `sip_video_size`
};

struct Go2rtcRelayOptions {
    std::filesystem::path support_dir;
    std::filesystem::path install_root;
    // The console settings' SIP video part; nullopt when the settings cannot be read.
    std::function<std::optional<RelaySipSettings>()> sip_settings;
    std::function<std::string()> lan_address;   // the console's LAN address; empty when none
    std::function<std::string()> host_address;  // the address of its host name; empty when none
};

class Go2rtcRelay {
public:
    explicit Go2rtcRelay(Go2rtcRelayOptions options);
    ~Go2rtcRelay();  // stop()
    Go2rtcRelay(const Go2rtcRelay&) = delete;
    Go2rtcRelay& operator=(const Go2rtcRelay&) = delete;

    // QIV_GO2RTC_CONFIG when set, else Support/go2rtc.yaml.
    std::filesystem::path config_path() const;
    std::filesystem::path door_devices_path() const;

    // Writes the file (owner-only) and returns its path; throws std::runtime_error when it cannot.
    std::filesystem::path _write_go2rtc_managed_config(const nlohmann::ordered_json& cameras,
                                                       const nlohmann::ordered_json& door_devices);
    // The file with the current door stations, then a restart: {success, config_path, restarted}
    // or {success false, error}.
    nlohmann::ordered_json _apply_go2rtc_after_camera_change(const nlohmann::ordered_json& cameras);
    // The same with the registry as stored, read under the relay's lock: of two changes applied
    // at once, the later file always holds both.
    nlohmann::ordered_json apply_stored_cameras();
    bool _start_go2rtc_best_effort(const std::string& reason);
    void _kill_existing_go2rtc_best_effort(const std::string& reason);
    bool _restart_go2rtc_best_effort();
    // At web start: the file from the stored cameras, then a start.
    void _init_go2rtc_runtime();
    // (":21", "640x480") when SIP video is on; nullopt otherwise.
    std::optional<SipVideoOffer> _sip_video_display_spec() const;
    // The first regular file among the binary's candidates.
    std::optional<std::filesystem::path> find_binary() const;

    // The relay this process started is running.
    bool running();
    // Ends the relay this process started (bounded).
    void stop();

private:
    std::filesystem::path write_locked(const nlohmann::ordered_json& cameras,
                                       const nlohmann::ordered_json& door_devices);
    nlohmann::ordered_json apply_locked(const nlohmann::ordered_json& cameras);
    bool start_locked(const std::string& reason);
    void kill_locked(const std::string& reason);
    void end_child_locked();

    Go2rtcRelayOptions opt_;
    std::mutex mu_;  // one write, start or kill at a time
    std::unique_ptr<common::Child> child_;
};

// The binary's candidates in order, before the search path: `env_bin` (QIV_GO2RTC_BIN), then the
// platform's names under Support/ and the install root. `machine` is uname's machine name.
std::vector<std::filesystem::path> go2rtc_binary_candidates(const std::string& env_bin,
                                                            const std::filesystem::path& support_dir,
                                                            const std::filesystem::path& install_root,
                                                            const std::string& machine, bool windows);

// `_camera_go2rtc_url()`: QIV_GO2RTC_URL, else "http://localhost:1984", without trailing "/".
std::string _camera_go2rtc_url();
// `_go2rtc_browser_host()`: the host pages put in relay links (QIV_GO2RTC_HOST, else the LAN
// address, else the host name's address, else empty); cached 300 s, an empty answer 15 s.
std::string _go2rtc_browser_host();

}  // namespace qiv::web::devices
