/*
 * Reads and writes one speaker's settings over HTTP, where every request is a POST to a URL built
 * from the stored address and port. Requests other than the login go through post(), which logs in
 * by itself while no token is held, so callers need not call login() first. The token is the only
 * state that changes after construction.
 */
#include "telephony/speaker_gen1_client.hpp"

#include <nlohmann/json.hpp>

#include "common/http_client.hpp"
#include "common/json.hpp"
#include "telephony/lan_interfaces.hpp"

namespace qiv::telephony {

namespace {

common::HttpOptions device_http_options(double timeout) {
    common::HttpOptions o;
    o.timeout = std::chrono::milliseconds(static_cast<long long>(timeout * 1000));
    o.bypass_proxy = true;
    return o;
}

common::HttpResponse not_sent(const std::string& ip) {
    common::HttpResponse r;
    r.error = "not a device address: " + ip;
    return r;
}

}  // namespace

std::optional<std::string> device_base_url(const std::string& ip, int port) {
    if (!is_ipv4_text(ip) || port < 1 || port > 65535) return std::nullopt;
    return "http://" + ip + ":" + std::to_string(port);
}

Gen1Client::Gen1Client(std::string ip, std::string username, std::string password, int port, double timeout)
    : ip_(std::move(ip)),
      username_(std::move(username)),
      password_(std::move(password)),
      port_(port),
      timeout_(timeout) {}

// The answer must be a JSON array whose second item is the token: ["ok", "abc"] gives abc, and a
// number such as 42 is kept as its text. A failed login leaves an earlier token in place, except
// that an empty string as the item clears it.
bool Gen1Client::login() {
    const auto base = device_base_url(ip_, port_);
    if (!base) return false;
    const nlohmann::ordered_json credentials = {{"user", username_}, {"password", password_}};
    const auto r =
        common::http_post(*base + "/QIV/login/" + common::percent_encode(common::dumps(credentials)), "", "",
                          device_http_options(timeout_));
    const auto answer = r.json();
    if (!r.ok() || !answer || !answer->is_array() || answer->size() < 2) return false;
    const auto& token = (*answer)[1];
    if (token.is_null()) return false;
    token_ = token.is_string() ? token.get<std::string>() : token.dump();
    return !token_.empty();
}

common::HttpResponse Gen1Client::post(const std::string& path) {
    const auto base = device_base_url(ip_, port_);
    if (!base) return not_sent(ip_);
    // The result of login() is not checked: without a token the request still goes out, with an
    // empty "head".
    if (token_.empty()) login();
    auto opts = device_http_options(timeout_);
    opts.headers.emplace_back("head", token_);
    return common::http_post(*base + path, "", "", opts);
}

std::optional<nlohmann::ordered_json> Gen1Client::read() {
    return read_from({"/QIV/Readvalue/get", "/QIV/info/get"});
}

std::optional<nlohmann::ordered_json> Gen1Client::read_info() {
    return read_from({"/QIV/info/get"});
}

std::optional<nlohmann::ordered_json> Gen1Client::read_from(std::initializer_list<const char*> paths) {
    for (const char* path : paths) {
        const auto r = post(path);
        // A refusal, an empty body or JSON that is not an object moves on to the next path; the
        // first object wins.
        if (r.status != 200 || r.body.empty()) continue;
        if (auto settings = common::parse_json(r.body); settings && settings->is_object()) return settings;
    }
    return std::nullopt;
}

std::optional<nlohmann::ordered_json> Gen1Client::read_console_account() {
    const auto settings = read();
    if (!settings) return std::nullopt;
    for (const auto& [key, value] : settings->items()) {
        if (value.is_object() && value.contains("Console IP")) return value;
        // The group may also come as a string of JSON text. Looking for the quoted key first
        // avoids parsing unrelated strings, and text that does not parse lets the search go on.
        if (value.is_string() && value.get<std::string>().find("\"Console IP\"") != std::string::npos) {
            if (auto parsed = common::parse_json(value.get<std::string>()); parsed && parsed->is_object())
                return parsed;
        }
    }
    return std::nullopt;
}

std::pair<bool, std::string> Gen1Client::write_console_account(const std::string& server_ip,
                                                               const std::string& name, int sp_no,
                                                               const std::vector<int>& groups) {
    const nlohmann::ordered_json account = {
        {"Console IP", server_ip}, {"Sp_Name", name}, {"Sp_No", sp_no}, {"Sp_Group_No", groups}};
    const auto r = post("/QIV/Settings/console_account=" + common::percent_encode(common::dumps(account)));
    // Status 0 means that no reply came. On 200 the body is not examined, so "ok" says only that
    // the request was accepted.
    if (r.status == 0) return {false, "no_reply: " + r.error};
    if (r.status != 200) return {false, "http " + std::to_string(r.status)};
    return {true, "ok"};
}

bool Gen1Client::reboot() {
    // An error status such as 500 also counts as an answer, so true does not prove a restart.
    return post("/QIV/Settings/Hardware=reboot").status != 0;
}

}  // namespace qiv::telephony
