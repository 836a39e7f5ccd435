/*
 * Lets the web page place, hide and query the call's video window through the telephony overlay.
 * Each route checks the login first, and placing also requires a request from the kiosk itself.
 * The posted rectangle is turned into whole numbers before it reaches the overlay, and exceptions
 * from the overlay or the capability probe become JSON answers.
 */
#include "web/devices/sip_video_routes.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "telephony/baresip_engine.hpp"
#include "telephony/video_overlay.hpp"
#include "web/core/http.hpp"
#include "web/core/router.hpp"

namespace qiv::web::devices {

namespace {

using core::Request;
using core::Response;
using nlohmann::ordered_json;

constexpr double kLimit = 1e6;  // far beyond any screen; keeps the arithmetic in range

// Numbers lose their fraction toward zero, so 12.9 gives 12, while text must be a whole number
// throughout: " 120 " gives 120 but "12.5" gives nothing.
std::optional<int> whole(const ordered_json& v) {
    if (v.is_number()) {
        const double d = v.get<double>();
        // The range is tested before the cast, because converting a double that does not fit an
        // int is undefined.
        if (!std::isfinite(d) || std::fabs(d) >= kLimit) return std::nullopt;
        return static_cast<int>(d);
    }
    if (v.is_string()) {
        const std::string t = common::trim(v.get<std::string>());
        char* end = nullptr;
        const long n = t.empty() ? 0 : std::strtol(t.c_str(), &end, 10);
        if (t.empty() || !end || *end != '\0' || std::labs(n) >= static_cast<long>(kLimit))
            return std::nullopt;
        return static_cast<int>(n);
    }
    return std::nullopt;
}

Response not_logged_in() {
    return Response::json(ordered_json{{"ok", false}, {"error", "not_logged_in"}}, 401);
}

// Carries no explicit status, unlike the 401 for a missing login, so the page has to read the ok
// member.
Response failure(const char* code, const std::string& message) {
    return Response::json(ordered_json{{"ok", false}, {"code", code}, {"message", message}});
}

}  // namespace

// All four members are needed: {"x": 10, "y": 20, "w": "320", "h": 240.7} gives 10, 20, 320, 240,
// and one missing or unusable member gives no rectangle at all.
std::optional<telephony::VideoRect> video_rect_from(const ordered_json& body) {
    if (!body.is_object()) return std::nullopt;
    int v[4];
    const char* keys[] = {"x", "y", "w", "h"};
    for (int i = 0; i < 4; ++i) {
        const auto it = body.find(keys[i]);
        const auto n = it == body.end() ? std::nullopt : whole(*it);
        if (!n) return std::nullopt;
        v[i] = *n;
    }
    return telephony::VideoRect{v[0], v[1], v[2], v[3]};
}

void register_sip_video_routes(core::Router& router, SipVideoGuards guards) {
    // The guards are captured by value because the handlers run after this function has returned.
    router.post("/api/sip/video/place", [guards](Request& req) {
        if (!guards.require_login(req)) return not_logged_in();
        // The window is on the kiosk's screen: only the kiosk's own page can say where.
        if (!guards.is_local(req))
            return Response::json(ordered_json{{"ok", false}, {"code", "remote_not_supported"}});
        try {
            // A body that is not JSON or lacks a coordinate still reaches place(), as a call
            // without a rectangle.
            const auto body = req.json_body();
            return Response::json(telephony::video_overlay().place(
                video_rect_from(body.value_or(ordered_json())), std::nullopt, false));
        } catch (const std::exception& e) {
            return failure("place_failed", e.what());
        }
    });

    router.post("/api/sip/video/hide", [guards](Request& req) {
        if (!guards.require_login(req)) return not_logged_in();
        try {
            return Response::json(telephony::video_overlay().hide());
        } catch (const std::exception& e) {
            return failure("hide_failed", e.what());
        }
    });

    router.get("/api/sip/video/status", [guards](Request& req) {
        if (!guards.require_login(req)) return not_logged_in();
        ordered_json answer = ordered_json::object();
        // The overlay and the capabilities are read in separate try blocks, so a failure of one
        // still lets the other be reported and both members are present in the answer.
        try {
            answer["overlay"] = telephony::video_overlay().status();
        } catch (const std::exception& e) {
            answer["overlay"] = {{"available", false}, {"error", e.what()}};
        }
        try {
            answer["caps"] = telephony::video_capabilities_record(telephony::video_capabilities());
        } catch (const std::exception& e) {
            answer["caps"] = {{"available", false}, {"error", e.what()}};
        }
        return Response::json(answer);
    });
}

}  // namespace qiv::web::devices
