#pragma once
// The SIP control routes of the web console. The web holds no SIP stack: calls, answers,
// hang-ups, volumes, texts, peer-to-peer calls and music into calls are published under
// qiv/sip/ for the backend, and the call state is read back from the files the backend writes
// in Support (sip_status.json, sip_volume.json, sip_messages.json, mqtt_status.json).
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace qiv::web::core {
class Request;
class Router;
}  // namespace qiv::web::core

namespace qiv::web::devices {

struct SipRoutesContext {
    std::filesystem::path support_dir;
    std::filesystem::path alarm_dir;  // the ring tones offered
    // The shared publisher (QoS 1); false when the message did not go out.
    std::function<bool(const std::string& topic, const std::string& payload, bool retain)> publish;
    // `Sp_Name` through the broker settings.
    std::function<std::string()> console_name;
    // The console settings record; nullopt with `error` set when missing or unreadable.
    std::function<std::optional<nlohmann::ordered_json>(std::string* error)> read_settings;
    // Edits the record as it is on disk when saved (null when missing or empty) and writes it
    // through a temporary file and a rename; `change` returns false to write nothing.
    std::function<bool(const std::function<bool(nlohmann::ordered_json& record)>& change, std::string* error)>
        update_settings;
    std::function<bool(core::Request&)> require_login;
    // Ends every microphone sender of the web process.
    std::function<void()> stop_microphones;
    // The SIP video is offered (the relay serves its streams), and where the relay's file is.
    std::function<bool()> sip_video_offered;
    std::function<std::filesystem::path()> go2rtc_config_path;
    // Rewrites the relay's file from the stored cameras and restarts it: {success, error}.
    std::function<nlohmann::ordered_json()> regenerate_go2rtc;
};

// Every route of /api/sip/ but the video window's, and /api/mqtt/status.
void register_sip_routes(core::Router& router, std::shared_ptr<const SipRoutesContext> ctx);

// The console's own extension: the second cell of `sip_account`, else of SIP.sip_account;
// trimmed, "" when none.
std::string sip_own_extension(const nlohmann::ordered_json& settings);

// The call volume a request asks for: a whole number, −1 (leave unchanged) for a negative one,
// else clamped to 0..100; nullopt when it is not a number.
std::optional<int> sip_volume_level(const nlohmann::ordered_json& value);

}  // namespace qiv::web::devices
