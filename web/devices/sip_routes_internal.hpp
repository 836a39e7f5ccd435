#pragma once

// What the files of the SIP routes share: the routes' object, whose handlers they define, and the
// readings and answers they use.

#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/log.hpp"
#include "web/core/http.hpp"
#include "web/core/router.hpp"
#include "web/devices/sip_routes.hpp"

namespace qiv::web::devices::sip_detail {

namespace fs = std::filesystem;
using core::Request;
using core::Response;
using nlohmann::ordered_json;

constexpr const char* kPublishFailed = "mqtt_publish_failed";

ordered_json default_codecs();

Response answer(ordered_json body, int status = 200);
Response failure(const std::string& error, int status = 200);
Response not_logged_in();

// A file the backend writes; nullopt when missing or not JSON.
std::optional<ordered_json> read_doc(const fs::path& path);

const ordered_json& member(const ordered_json& obj, const char* key);

// Text of a string or number member, trimmed; empty otherwise (booleans too, unlike common::json_text).
std::string text_of(const ordered_json& v);

bool flag(const ordered_json& v, bool fallback);

ordered_json list_or(const ordered_json& v, ordered_json fallback);

// [server, extension, password] of `sip_account`, missing cells empty.
std::vector<std::string> sip_account(const ordered_json& settings);

// The console's own extension, also looked for under SIP.sip_account.
std::string own_extension(const ordered_json& settings);

ordered_json body_object(const Request& req);

class SipRoutes {
public:
    explicit SipRoutes(std::shared_ptr<const SipRoutesContext> ctx) : ctx_(std::move(ctx)) {}

    // Every handler holds `self`: the routes live as long as the router.
    void register_routes(core::Router& router, const std::shared_ptr<SipRoutes>& self);

private:
    bool logged_in(Request& req) const { return ctx_->require_login && ctx_->require_login(req); }
    fs::path support(const char* name) const { return ctx_->support_dir / name; }
    std::string console_name() const { return ctx_->console_name ? ctx_->console_name() : std::string(); }
    // The record; {} when missing, nullopt (with `error`) when unreadable.
    std::optional<ordered_json> settings(std::string* error = nullptr) const {
        std::string e;
        auto rec = ctx_->read_settings ? ctx_->read_settings(&e) : std::nullopt;
        if (error) *error = e;
        return rec;
    }
    bool publish(const std::string& topic, const ordered_json& payload, bool retain = false) const {
        const bool sent = ctx_->publish && ctx_->publish(topic, common::dumps(payload), retain);
        if (!sent) common::log("⚠️ " + topic + " not published");
        return sent;
    }
    bool publish_call(const ordered_json& command) const {
        return publish("qiv/sip/call", ordered_json::array({console_name(), command}));
    }
    static ordered_json call_command(const std::string& action, const std::string& number) {
        return ordered_json::array({action, number, "1", 100, 100, "0"});
    }

    ordered_json status();
    ordered_json mqtt_status() const;
    ordered_json settings_view() const;
    Response save_settings(const ordered_json& body) const;
    Response ring_volume_post(const ordered_json& body) const;
    Response dial(const ordered_json& body) const;
    Response hangup();
    Response volume_post(const ordered_json& body) const;
    ordered_json groups() const;
    ordered_json mse_status() const;

    // The routes' handlers.
    Response handle_mqtt_status(Request& req);
    Response handle_mse_status(Request& req);
    Response handle_status(Request& req);
    Response handle_set_status(Request& req);
    Response handle_send_message(Request& req);
    Response handle_messages(Request& req);
    Response handle_ring_volume(Request& req);
    Response handle_set_ring_volume(Request& req);
    Response handle_settings(Request& req);
    Response handle_save_settings(Request& req);
    Response handle_ringtones(Request& req);
    Response handle_call(Request& req);
    Response handle_answer(Request& req);
    Response handle_hangup(Request& req);
    Response handle_volume(Request& req);
    Response handle_set_volume(Request& req);
    Response handle_p2p_call(Request& req);
    Response handle_play_music(Request& req);
    Response handle_stop_music(Request& req);
    Response handle_mute_remote(Request& req);
    Response handle_groups(Request& req);

    std::shared_ptr<const SipRoutesContext> ctx_;
    std::mutex mu_;  // guards the in-memory status
    bool registered_ = false;
    bool in_call_ = false;
    std::string call_info_;
};

}  // namespace qiv::web::devices::sip_detail
