#pragma once
// What the camera alarm routes share (for camera_alarms.cpp and camera_alarm_routes.cpp only).
#include <memory>
#include <optional>
#include <string>

#include "common/clock.hpp"
#include "web/core/router.hpp"
#include "web/devices/camera_alarm_log.hpp"
#include "web/devices/camera_alarms.hpp"
#include "web/devices/camera_face_crop.hpp"
#include "web/devices/camera_polling.hpp"

namespace qiv::web::devices {

struct CameraAlarms::State {
    explicit State(CameraAlarmsContext c);

    CameraAlarmsContext ctx;
    std::filesystem::path cameras;  // cameras.json
    CameraAlarmLog log;
    CameraCropScale crop;
    CameraPolling polling;
};

// /api/cameras/<id>/setup-alarm, disable-alarm, start-polling, stop-polling, enable-http-push and
// /api/cameras/polling-status.
void register_camera_alarm_routes(core::Router& router, const std::shared_ptr<CameraAlarms::State>& state);

// A handler whose failures answer 500 with `prefix` and their text.
core::Handler failing_as_500(std::string prefix, std::function<core::Response(core::Request&)> handler);

// A route guard of `require_permission` that refuses with 403 forbidden.
core::RouteOptions camera_alarm_permission(const std::shared_ptr<CameraAlarms::State>& state,
                                           const char* resource);

}  // namespace qiv::web::devices
