/*
 * Talks to a camera's JSON command interface. A registry entry becomes a login, the login and a
 * command become an authenticated POST, and the reply is reduced to its content or nothing.
 * Failures travel as values: an unusable address yields a response with its error set, which the
 * reply parser treats like a failed transfer. Callers can therefore chain the steps and test only
 * the end.
 */
#include "web/devices/camera_cgi.hpp"

#include <nlohmann/json.hpp>

#include "common/device_url.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "web/devices/camera_snapshot.hpp"

namespace qiv::web::devices {

using nlohmann::ordered_json;

namespace {

constexpr const char* kNotACameraAddress = "Not a camera address";

// Takes an integer or its text, so 8080 and "8080" both give 8080. Text that is no number or does
// not fit an int, and any other type, give the fallback.
int whole_field(const ordered_json& obj, const char* key, int fallback) {
    const auto it = obj.find(key);
    if (it == obj.end()) return fallback;
    if (it->is_number_integer()) return it->get<int>();
    if (it->is_string()) {
        try {
            return std::stoi(common::trim(it->get<std::string>()));
        } catch (const std::exception&) {
        }
    }
    return fallback;
}

}  // namespace

std::optional<std::string> CameraLogin::url(const std::string& path) const {
    // The stored address is an address and nothing more: never a path or another host.
    return common::device_url(ip, path, port);
}

CameraLogin camera_login(const ordered_json& camera) {
    CameraLogin l;
    l.ip = common::trim(common::field_text(camera, "ip"));
    l.port = whole_field(camera, "port", 80);
    l.channel = whole_field(camera, "channel", 1);
    l.user = common::field_text(camera, "username");
    l.password = decode_device_password(common::field_text(camera, "password"));
    return l;
}

ordered_json cgi_envelope(const std::string& command, const ordered_json& content) {
    return {
        {"envelope",
         {{"header", {{"security", "httpauth"}}}, {"body", {{"command", command}, {"content", content}}}}}};
}

common::HttpResponse cgi_post(const CameraLogin& login, const std::string& command,
                              const ordered_json& content, common::HttpOptions opts) {
    const auto url = login.url("/viqcgi");
    if (!url) {
        // No request is sent.
        common::HttpResponse refused;
        refused.error = kNotACameraAddress;
        return refused;
    }
    // Overwrites any user and password the caller put in opts; the time-outs and scheme stay.
    opts.user = login.user;
    opts.password = login.password;
    return common::http_post_json(*url, cgi_envelope(command, content), opts);
}

std::optional<ordered_json> cgi_content(const common::HttpResponse& reply) {
    if (!reply.error.empty()) return std::nullopt;
    const auto doc = reply.json();
    if (!doc || !doc->is_object()) return std::nullopt;
    const ordered_json* envelope = common::json_field(*doc, "envelope");
    const ordered_json* body = envelope ? common::json_field(*envelope, "body") : nullptr;
    if (!body || common::field_text(*body, "error") != "0") return std::nullopt;
    const ordered_json* content = common::json_field(*body, "content");
    // A success without content gives a JSON null, which differs from the nullopt of a failed
    // command.
    return content ? *content : ordered_json();
}

// The result points into `content` and is valid only as long as that is. With no keys it is
// `content` itself.
const ordered_json* cgi_field(const ordered_json& content, std::initializer_list<const char*> keys) {
    const ordered_json* at = &content;
    for (const char* key : keys) {
        at = common::json_field(*at, key);
        if (!at) return nullptr;
    }
    return at;
}

}  // namespace qiv::web::devices
