/*
 * Adapts the web application to the interfaces the media part calls, mostly by forwarding to the
 * shell's own functions and objects. One object stands behind all those interfaces, and add_to
 * hands out its address for each. The guards and the live senders and receivers may appear later
 * than this object, so they are looked up again on each call. While they are absent, most
 * permission checks refuse, stops do nothing or report success, and status and port queries answer
 * as idle.
 */
#include "web/shell/media_links.hpp"

#include <nlohmann/json.hpp>
#include <chrono>
#include <thread>
#include <utility>

#include "common/text.hpp"

#include "web/shell/auth_http.hpp"
#include "web/shell/backend_view.hpp"
#include "web/shell/cast_hooks.hpp"
#include "web/shell/json_store.hpp"
#include "web/shell/mqtt_publisher.hpp"
#include "web/shell/route_guards.hpp"
#include "web/shell/session_record.hpp"
#include "web/shell/set_console.hpp"

namespace qiv::web::shell {

MediaLinks::MediaLinks(Parts parts) : p_(std::move(parts)) {}

// The context keeps plain pointers to this object, so a copy or a move of it would not redirect
// them.
void MediaLinks::add_to(media::MediaContext& ctx) {
    ctx.publisher = this;
    ctx.broker_settings = this;
    ctx.access = this;
    ctx.others = this;
    ctx.music_guards = this;
    ctx.music_store = this;
    ctx.receivers = this;
}

// ---------------------------------------------------------------- publisher

void MediaLinks::publish(const std::string& topic, const std::string& payload, bool retain) {
    MQTT_PUB(topic, payload, retain);
}

std::optional<std::string> MediaLinks::publish_confirmed(const std::string& topic, const std::string& payload,
                                                         std::chrono::milliseconds wait) {
    return MQTT_PUB_CONFIRMED(topic, payload, false, wait);
}

// ---------------------------------------------------------------- broker settings

std::string MediaLinks::console_name() {
    return configured_console_name();
}

std::optional<common::BrokerAddress> MediaLinks::broker() {
    return configured_broker();
}

// ---------------------------------------------------------------- guards

// The stream routes are registered after the guards exist.
bool MediaLinks::may_control(core::Request& req) {
    auto g = guard_request(req);
    // A localhost caller is accepted before the guards are used at all; everyone else needs a
    // login.
    return is_localhost(g) || p_.guards->require_login(g);
}

bool MediaLinks::require_login(core::Request& req) {
    auto g = guard_request(req);
    // Without guards the answer is false, so a request arriving too early is refused instead of
    // let through. The permission and logged-in checks below follow the same rule.
    return p_.guards && p_.guards->require_login(g);
}

bool MediaLinks::require_permission(core::Request& req, std::string_view resource) {
    auto g = guard_request(req);
    return p_.guards && p_.guards->require_permission(g, resource);
}

bool MediaLinks::logged_in(core::Request& req) {
    auto g = guard_request(req);
    return p_.guards && p_.guards->logged_in(g);
}

void MediaLinks::ensure_localhost_session(core::Request& req) {
    auto g = guard_request(req);
    if (p_.guards) p_.guards->ensure_localhost_session(g);
}

// Identity and admin flag come from the session, while is_localhost is judged from the request. A
// missing or non-string username leaves the field at its default.
media::WebCaller MediaLinks::caller(core::Request& req) {
    auto g = guard_request(req);
    media::WebCaller c;
    c.user_id = session_user_id(g.session);
    if (const auto it = g.session.find("username"); it != g.session.end() && it->is_string())
        c.username = it->get<std::string>();
    c.is_admin = session_flag(g.session, "is_admin");
    c.is_localhost = is_localhost(g);
    return c;
}

// ---------------------------------------------------------------- settings and store

ordered_json MediaLinks::console_settings() {
    return read_set_console();
}

ordered_json MediaLinks::mqtt_config() {
    return get_mqtt_config();
}

ordered_json MediaLinks::browser_mqtt_config(const ordered_json& config, core::Request& req) {
    return enrich_mqtt_config_for_browser(config, &req);
}

bool MediaLinks::write_json(const std::filesystem::path& path, const ordered_json& data, int indent,
                            std::string* error) {
    return write_json_locked(path, data, indent, error);
}

bool MediaLinks::save_music_presets(const ordered_json& presets) {
    const auto& saver = p_.backend.save_music_presets;
    // An empty writer counts as a failed save, so the caller gets false and not a
    // std::bad_function_call.
    return saver && saver(presets);
}

// ---------------------------------------------------------------- live senders and receivers

void MediaLinks::stop_receivers_on_port(int port) {
    auto* l = p_.live();
    if (!l) return;
    for (media::AirPlayManager* r :
         {static_cast<media::AirPlayManager*>(&l->airplay), static_cast<media::AirPlayManager*>(&l->dlna)}) {
        // An idle receiver has no port, and an empty optional differs from any number, so it is
        // skipped.
        if (r->active_port() != port) continue;
        r->stop();
        // The pause blocks the calling thread after each receiver that was stopped: 300 ms for
        // one, 600 ms if both were on the port.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
}

// Covers Cast and paging only; AirPlay and DLNA on the same port are left to
// stop_receivers_on_port.
void MediaLinks::stop_on_port(int port, const std::string& except_web_client_id, bool publish_stops) {
    if (auto* l = p_.live()) {
        l->cast.stop_on_port(port, except_web_client_id, publish_stops);
        l->paging.stop_on_port(port, except_web_client_id, publish_stops);
    }
}

void MediaLinks::stop_cast_on_port(int port, const std::string& web_client_id) {
    if (auto* l = p_.live()) l->cast.stop_cast_on_port(port, web_client_id);
}

// Entries come in the order Cast, paging, AirPlay, DLNA. Ports are not merged, so one used by two
// senders is listed twice.
std::vector<std::pair<int, std::string>> MediaLinks::active_ports() {
    std::vector<std::pair<int, std::string>> ports;
    if (auto* l = p_.live()) {
        ports = l->cast.active_ports();
        for (auto& p : l->paging.active_ports()) ports.push_back(std::move(p));
        if (const auto port = l->airplay.active_port()) ports.emplace_back(*port, "airplay");
        if (const auto port = l->dlna.active_port()) ports.emplace_back(*port, "dlna");
    }
    return ports;
}

// Expects four topic levels: "x/mic/abc/start" starts the paging microphone of client abc. The
// first level is not checked, and a topic of another length is dropped.
void MediaLinks::paging_message(const std::string& topic, const std::string& payload) {
    auto* l = p_.live();
    const auto levels = common::split(topic, '/');
    if (!l || levels.size() != 4) return;
    const std::string& wcid = levels[2];
    const std::string& action = levels[3];
    // For mic, actions other than start and data are ignored here, whereas talkback is handed
    // every action and sorts them out itself.
    if (levels[1] == "mic") {
        if (action == "start")
            l->paging._paging_mic_start(wcid, payload);
        else if (action == "data")
            l->paging._paging_mic_data(wcid, payload);
    } else if (levels[1] == "talkback") {
        l->talkback.on_message(wcid, action, payload);
    }
}

void MediaLinks::broadcast(const std::string& type, const ordered_json& data) {
    // The Cast sender's client list carries these messages, whatever their type; before it exists
    // they are lost, not queued.
    if (auto* l = p_.live()) l->cast.broadcast_to_clients(type, data);
}

ordered_json MediaLinks::airplay_status() {
    auto* l = p_.live();
    return l ? l->airplay.get_status() : ordered_json{{"active", false}};
}

// Stopping when nothing exists yet counts as success, so callers can stop without asking for the
// status first.
ordered_json MediaLinks::stop_airplay() {
    auto* l = p_.live();
    return l ? l->airplay.stop() : ordered_json{{"success", true}, {"message", "AirPlay was not active"}};
}

ordered_json MediaLinks::stop_dlna() {
    auto* l = p_.live();
    return l ? l->dlna.stop() : ordered_json{{"success", true}, {"message", "DLNA was not active"}};
}

}  // namespace qiv::web::shell
