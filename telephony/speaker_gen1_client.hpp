#pragma once
// First-generation network speakers over plain HTTP on their web port. A login puts the JSON
// {"user", "password"} in the path and gets a token back; every other request is a POST with
// the token in a "head" header, and settings are written by JSON placed in the path too
// (percent-encoded). No login, path or body is ever logged: they carry the password.
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qiv::common {
struct HttpResponse;
}

namespace qiv::telephony {

// "http://<ip>:<port>" for a dotted IPv4 address and a port in range; nullopt otherwise, so no
// text from outside ever shapes the rest of a device URL.
std::optional<std::string> device_base_url(const std::string& ip, int port);

class Gen1Client {
public:
    Gen1Client(std::string ip, std::string username, std::string password, int port = 80,
               double timeout = 6.0);

    // Asks for a token; false when none came.
    bool login();
    // The speaker's settings groups (an object); nullopt when neither read path answered.
    std::optional<nlohmann::ordered_json> read();
    // The same from the older path /QIV/info/get alone.
    std::optional<nlohmann::ordered_json> read_info();
    // The settings group that holds "Console IP"; nullopt when there is none.
    std::optional<nlohmann::ordered_json> read_console_account();
    // (true, "ok"), (false, "http <status>") or (false, "no_reply: <error>").
    std::pair<bool, std::string> write_console_account(const std::string& server_ip, const std::string& name,
                                                       int sp_no, const std::vector<int>& groups);
    // Whether the request went out and something answered.
    bool reboot();

private:
    common::HttpResponse post(const std::string& path);
    std::optional<nlohmann::ordered_json> read_from(std::initializer_list<const char*> paths);

    std::string ip_;
    std::string username_;
    std::string password_;
    int port_;
    double timeout_;
    std::string token_;
};

}  // namespace qiv::telephony
