#pragma once
// The two SOS systems beside the red status, and the alarm library:
// - seven SOS slots of Support/alarm_sos.txt, each playing an alarm file on one speaker port
//   through the web's own RTP sender;
// - free-form SOS buttons in Support/sos.txt, played by the backend's music service;
// - the sound files of the alarm folder and the red-status and alarm pictures of the icon folder.
//
// Every file a slot, a button or the red status names is one plain name inside the alarm folder,
// checked when it is saved and again when it is played.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "web/media/media_folder.hpp"

namespace qiv::common {
class Clock;
}
namespace qiv::web::core {
class Request;
class Response;
class Router;
}  // namespace qiv::web::core
namespace qiv::web::media {
class WebMedia;
}

namespace qiv::web::devices {

using ordered_json = nlohmann::ordered_json;

// Image uploads: a picture is stored as sent, so the body is the limit.
inline constexpr std::uint64_t kAlarmImageMaxBytes = 10u << 20;  // 10 MiB

// What the web application lends the SOS systems and the alarm library.
struct SosContext {
    std::filesystem::path alarm_dir;
    std::filesystem::path icon_dir;
    std::filesystem::path support_dir;
    std::filesystem::path static_dir;  // default_active.jpg, default_inactive.jpg under images/
    media::WebMedia* media = nullptr;  // the slots' senders and the port arbitration
    // The web's shared publisher; false when the message could not be handed on.
    std::function<bool(const std::string& topic, const std::string& payload, bool retain)> publish;
    std::function<std::string()> console_name;  // `Sp_Name`
    // `ensure_alert_access` (the console itself or a logged-in session) and `logged_in`.
    std::function<bool(core::Request&)> alert_access;
    std::function<bool(core::Request&)> logged_in;
    // type.txt as stored ({} when missing or unreadable) and its writer.
    std::function<ordered_json()> read_type_config;
    std::function<bool(const ordered_json& record, std::string* error)> write_type_config;
    std::function<int()> system_volume;    // 0..100
    std::shared_ptr<common::Clock> clock;  // null: the system clock
};

// `build_sos_buttons_payload`: the seven slots {index, active, file, speaker, volume}, the
// volume multiplied by `volume_scale`.
ordered_json build_sos_buttons_payload(const ordered_json& settings, int volume_scale = 1);

class SosAlarms {
public:
    explicit SosAlarms(SosContext ctx);
    ~SosAlarms();
    SosAlarms(const SosAlarms&) = delete;
    SosAlarms& operator=(const SosAlarms&) = delete;

    // sos.txt when missing, the icon folder and its two default alarm pictures.
    void ensure_files();
    void register_routes(core::Router& router);

    // sos.txt's buttons; an unreadable file loads as an empty list (logged).
    ordered_json load_sos_buttons();
    // Writes {buttons} whole; throws on failure (logged).
    void save_sos_buttons(const ordered_json& buttons);

    const media::MediaFolder& alarm_folder() const { return alarms_; }

private:
    void register_slot_routes(core::Router& router);
    void register_button_routes(core::Router& router);
    void register_library_routes(core::Router& router);
    void register_image_routes(core::Router& router);

    core::Response play_slot(int index);
    core::Response save_slots(core::Request& req);
    core::Response save_buttons(core::Request& req);
    core::Response trigger_button(const std::string& id);
    core::Response stop_button(core::Request& req);
    core::Response choose_alarm(core::Request& req);
    core::Response upload_image(core::Request& req, const std::string& name);

    std::filesystem::path sos_file() const;
    std::filesystem::path alarm_sos_file() const;
    std::string console_name() const;
    long long now_ms() const;
    double now_seconds() const;

    SosContext ctx_;
    std::shared_ptr<common::Clock> clock_;
    media::MediaFolder alarms_;
    std::mutex buttons_mu_;  // `sos_buttons_lock`
};

}  // namespace qiv::web::devices
