// The music playback routes: play, stop, volume and status, and their table, which also lists
// the routes whose handlers are in music_client_routes.cpp.
#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "audio/music_library.hpp"
#include "audio/rtp_session_registry.hpp"
#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/json_truth.hpp"
#include "common/log.hpp"
#include "common/safe_path.hpp"
#include "common/text.hpp"
#include "web/core/http.hpp"
#include "web/core/router.hpp"
#include "web/media/music_playback_internal.hpp"
#include "web/media/music_routes.hpp"
#include "web/media/web_media.hpp"

namespace qiv::web::media {

using namespace music_detail;
using namespace std::chrono_literals;

namespace {

// How long a command waits for the broker's acknowledgement.
constexpr auto kCommandWait = 2s;

using common::truthy;

// "1734200000.123456": Unix time with its fraction, as the client ids carry it.
std::string fractional_time(double t) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.6f", t);
    return buf;
}

// Each speaker (a number, or "name : number") and the port, when given, a UDP port number.
bool valid_play_targets(const ordered_json& speakers, const ordered_json& rtp_port) {
    const auto port = [](const std::string& text) {
        return !text.empty() && text.size() <= 5 &&
               std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
               std::stoi(text) >= 1 && std::stoi(text) <= 65535;
    };
    if (!rtp_port.is_null() && !port(audio::cut_port(audio::port_value_text(rtp_port)))) return false;
    const ordered_json list = speakers.is_array() ? speakers : ordered_json::array({speakers});
    return std::all_of(list.begin(), list.end(), [&](const ordered_json& s) {
        return port(audio::speaker_port(audio::port_value_text(s)));
    });
}

}  // namespace

namespace music_detail {

ordered_json field(const ordered_json& body, const char* key) {
    if (!body.is_object()) return nullptr;
    const auto it = body.find(key);
    return it == body.end() ? ordered_json(nullptr) : *it;
}

// Integers and signed decimal text only; unlike common::json_whole a fraction is no id or port.
std::optional<long long> whole_number(const ordered_json& v) {
    if (v.is_number_integer()) return v.get<long long>();
    if (!v.is_string()) return std::nullopt;
    const std::string t = common::trim(v.get<std::string>());
    if (t.empty()) return std::nullopt;
    std::size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0;
    if (i == t.size() || t.size() > 18) return std::nullopt;
    for (std::size_t j = i; j < t.size(); ++j)
        if (t[j] < '0' || t[j] > '9') return std::nullopt;
    return std::stoll(t);
}

// A router handler that calls `route` of `routes`.
core::Handler bound(MusicRoutes* routes, Response (MusicRoutes::*route)(Request&)) {
    return [routes, route](Request& req) { return (routes->*route)(req); };
}

}  // namespace music_detail

bool MusicRoutes::playable_file(const std::string& file) const {
    const std::string lower = common::to_lower(common::trim(file));
    if (lower.starts_with("http://") || lower.starts_with("https://")) return true;
    if (common::confined_file(ctx_.music_dir, file)) return true;
    return library()->_resolve_radio_station(file).has_value();  // a radio station's name
}

void MusicRoutes::register_playback_routes(core::Router& router) {
    // They wait on the broker (and a play on the port arbitration): never on a request worker.
    const core::SlowRoute slow{.max_pending = 8};
    router.slow("POST", "/api/music/play", slow, bound(this, &MusicRoutes::handle_play));
    router.slow("POST", "/api/music/stop", slow, bound(this, &MusicRoutes::handle_stop));
    router.slow("POST", "/api/music/volume", slow, bound(this, &MusicRoutes::handle_volume));
    router.get("/api/music/status/<client_id>", bound(this, &MusicRoutes::handle_status));
    // Waits seconds on the broker: on the slow pool, never on a request worker.
    router.slow("GET", "/api/music/active-clients", core::SlowRoute{.max_pending = 8},
                bound(this, &MusicRoutes::handle_active_clients));
    router.post("/api/music/stop-client/<client_id>", bound(this, &MusicRoutes::handle_stop_client));
    router.post("/api/music/close", bound(this, &MusicRoutes::handle_close));
    router.get("/api/music/consoles", bound(this, &MusicRoutes::handle_consoles));
    router.get("/api/music/mqtt_config", bound(this, &MusicRoutes::handle_mqtt_config));
}

// One command through the web's one publisher, waiting a moment for the broker's
// acknowledgement; the error on failure. No click opens a broker connection of its own.
std::optional<std::string> MusicRoutes::send_command(const ordered_json& command) const {
    if (!ctx_.publisher) return "no publisher";
    return ctx_.publisher->publish_confirmed("music/command", command.dump(), kCommandWait);
}

Response MusicRoutes::handle_play(Request& req) {
    const auto body = req.json_body();
    if (!body || !truthy(*body)) return error_json(400, "دادهای ارسال نشده است");
    const auto speakers = field(*body, "speakers");
    if (!truthy(speakers)) return error_json(400, "بلندگو انتخاب نشده است");
    const auto playlist_id = field(*body, "playlist_id");
    const auto file = field(*body, "file");
    if (!truthy(playlist_id) && !truthy(file)) return error_json(400, "باید playlist_id یا file مشخص شود");
    // Nothing is stopped, leased or sent for a target or a file that is not there.
    if (!valid_play_targets(speakers, field(*body, "rtp_port")))
        return error_json(400, "شماره بلندگو یا پورت نامعتبر است");
    if (!truthy(playlist_id) && !playable_file(common::json_text(file)))
        return error_json(404, "فایل یافت نشد: " + common::json_text(file));
    std::string client_id = common::json_text(field(*body, "client_id"));
    if (client_id.empty())
        client_id = "web_" + req.peer_address + "_" + fractional_time(clock_->wall_seconds());
    const auto rtp_port = field(*body, "rtp_port");

    try {
        const auto acquired = media_._rtp_acquire_for_web_play(
            client_id, speakers.is_array() ? speakers : ordered_json(nullptr), rtp_port,
            "web_api_music_play");
        if (!acquired.ok)
            return error_json(409, acquired.reason && !acquired.reason->empty()
                                       ? *acquired.reason
                                       : "پورت بلندگو / RTP اشغال است");
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ RTP arbitration failed, playing anyway: ") + e.what());
    }

    ordered_json command = {
        {"command", "play"},
        {"client_id", client_id},
        {"speakers", speakers},
        {"rtp_port", rtp_port},
        {"volume", body->contains("volume") ? (*body)["volume"] : ordered_json(80)},
        {"play_mode", body->contains("play_mode") ? (*body)["play_mode"] : ordered_json("all")}};
    if (truthy(playlist_id))
        command["playlist_id"] = playlist_id;
    else
        command["file"] = file;
    if (const auto error = send_command(command)) return error_json(500, "خطا در پخش موسیقی: " + *error);
    return Response::json(
        ordered_json{{"success", true}, {"message", "دستور پخش ارسال شد"}, {"client_id", client_id}});
}

Response MusicRoutes::handle_stop(Request& req) {
    const auto body = req.json_body().value_or(ordered_json::object());
    const auto client_id = field(body, "client_id");
    if (!truthy(client_id)) return error_json(400, "client_id ارسال نشده است");
    if (const auto error = send_command({{"command", "stop"}, {"client_id", client_id}}))
        return error_json(500, "خطا در توقف پخش: " + *error);
    return Response::json(ordered_json{{"success", true}, {"message", "دستور توقف ارسال شد"}});
}

Response MusicRoutes::handle_volume(Request& req) {
    const auto body = req.json_body().value_or(ordered_json::object());
    const auto client_id = field(body, "client_id");
    const auto volume = field(body, "volume");
    if (!truthy(client_id) || volume.is_null()) return error_json(400, "client_id یا volume ارسال نشده است");
    if (const auto error =
            send_command({{"command", "volume"}, {"client_id", client_id}, {"volume", volume}}))
        return error_json(500, "خطا در تغییر حجم: " + *error);
    return Response::json(ordered_json{{"success", true}, {"message", "حجم صدا تغییر کرد"}});
}

Response MusicRoutes::handle_status(Request&) {
    return Response::json(
        ordered_json{{"success", true}, {"status", "unknown"}, {"message", "وضعیت از طریق MQTT درخواست شد"}});
}

}  // namespace qiv::web::media
