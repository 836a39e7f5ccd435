#pragma once
// Camera alarm events: the receiver cameras push alarms to, the polling workers, the log with
// its pictures and day files, the event stream, and the routes that set a camera's alarm server
// and switch it between push and polling.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace qiv::common {
class Clock;
}
namespace qiv::web::core {
class Request;
class Router;
}  // namespace qiv::web::core

namespace qiv::web::devices {

class CameraAlarmLog;
class CameraCropScale;
class CameraPolling;

struct CameraAlarmsContext {
    std::filesystem::path support_dir;  // cameras.json
    std::filesystem::path alarm_dir;    // <install root>/alarm_log
    // Refusals answer 403 forbidden.
    std::function<bool(core::Request&, std::string_view resource)> require_permission;
    // The web's shared publisher, never waiting (`MQTT_PUB_ASYNC`): the notices to the wall panels
    // go out without holding the camera's request. Unset: notices are not sent.
    std::function<void(const std::string& topic, const std::string& payload, bool retain)> publish_async;
    std::shared_ptr<common::Clock> clock;  // null: the system clock
};

class CameraAlarms {
public:
    static constexpr std::uint64_t kMaxPushBytes = 10u << 20;

    explicit CameraAlarms(CameraAlarmsContext ctx);
    ~CameraAlarms();  // stop()
    CameraAlarms(const CameraAlarms&) = delete;
    CameraAlarms& operator=(const CameraAlarms&) = delete;

    void register_routes(core::Router& router);
    // At web start: a worker for each camera left polling.
    void _init_camera_polling();
    // Ends the workers (bounded) and starts no more.
    void stop();

    // A pushed alarm from the socket peer `peer`: its record, after every side effect.
    nlohmann::ordered_json receive(std::string_view content_type, std::string_view body,
                                   const std::string& peer);

    CameraAlarmLog& log();
    CameraPolling& polling();
    CameraCropScale& crop_scale();

    // What the routes share (defined with them).
    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace qiv::web::devices
