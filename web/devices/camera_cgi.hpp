#pragma once
// The cameras' JSON CGI: every command is a POST to http://<ip>:<port>/viqcgi of
// {"envelope": {"header": {"security": "httpauth"}, "body": {"command", "content"}}}; the reply
// has the same envelope with `error` ("0" is success) and `content` in its body.
#include <initializer_list>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/http_client.hpp"

namespace qiv::web::devices {

// Where and as whom a registry entry is reached.
struct CameraLogin {
    std::string ip;
    int port = 80;
    int channel = 1;
    std::string user;
    std::string password;  // decoded
    // http://<ip>:<port><path>; nullopt when the stored address is not a plain device address.
    std::optional<std::string> url(const std::string& path) const;
};
CameraLogin camera_login(const nlohmann::ordered_json& camera);

nlohmann::ordered_json cgi_envelope(const std::string& command, const nlohmann::ordered_json& content);

// `opts` carries the time-outs and the authentication scheme; the login fills in the rest. A
// stored address that is not one answers the error "Not a camera address".
common::HttpResponse cgi_post(const CameraLogin& login, const std::string& command,
                              const nlohmann::ordered_json& content, common::HttpOptions opts);

// The reply's `content` when its `error` is "0"; nullopt for any other reply.
std::optional<nlohmann::ordered_json> cgi_content(const common::HttpResponse& reply);

// The member at the end of `keys` ({"event", "subscribe", "id"}); nullptr when a step is missing.
const nlohmann::ordered_json* cgi_field(const nlohmann::ordered_json& content,
                                        std::initializer_list<const char*> keys);

}  // namespace qiv::web::devices
