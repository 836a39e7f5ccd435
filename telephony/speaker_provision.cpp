/*
 * Finds out which protocol a speaker answers and reads or writes its broker settings. Gen2Client
 * wraps each command in a JSON envelope that carries the login, and success is judged by the
 * "error" value inside the answer, not by the HTTP status. classify() tries that protocol first,
 * then Gen1Client, and maps both kinds of settings to a common set of short keys.
 */
#include "telephony/speaker_provision.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

#include "common/http_client.hpp"
#include "common/text.hpp"
#include "runtime/build_settings.hpp"

namespace qiv::telephony {

namespace {

using ordered_json = nlohmann::ordered_json;

// Success may be the number 0 or the text "0", blanks around it allowed. An answer without "error"
// counts as a failure.
bool error_is_zero(const ordered_json& answer) {
    if (!answer.contains("error")) return false;
    const auto& e = answer["error"];
    if (e.is_number()) return e.get<double>() == 0;
    return e.is_string() && common::trim(e.get<std::string>()) == "0";
}

std::string error_text(const ordered_json& answer) {
    if (!answer.is_object() || !answer.contains("error")) return "?";
    const auto& e = answer["error"];
    return e.is_string() ? e.get<std::string>() : e.dump();
}

bool all_digits(const std::string& s) {
    // The empty check is needed because all_of is true for an empty range.
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

ordered_json value_or(const ordered_json& obj, const char* key, ordered_json fallback) {
    // A null value counts as missing. The contains() test must come first, since [] on a const
    // object requires the key to exist.
    return obj.is_object() && obj.contains(key) && !obj[key].is_null() ? obj[key] : fallback;
}

}  // namespace

Gen2Client::Gen2Client(std::string ip, std::string username, std::string password, int port, double timeout)
    : ip_(std::move(ip)),
      username_(std::move(username)),
      password_(std::move(password)),
      port_(port),
      timeout_(timeout) {}

std::optional<ordered_json> Gen2Client::request(const std::string& command, const ordered_json& content,
                                                std::string* error) {
    const auto base = device_base_url(ip_, port_);
    if (!base) {
        *error = "not a device address: " + ip_;
        return std::nullopt;
    }
    const ordered_json body = {
        {"header", {{"security", "username"}, {"username", username_}, {"password", password_}}},
        {"body", {{"command", command}, {"content", content}}}};
    common::HttpOptions o;
    o.timeout = std::chrono::milliseconds(static_cast<long long>(timeout_ * 1000));
    o.bypass_proxy = true;
    const auto r = common::http_post_json(*base + "/viqcgi", body, o);
    if (r.status == 0) {
        *error = r.error;
        return std::nullopt;
    }
    // A reply that is not JSON becomes a null value rather than nullopt, so callers can tell it
    // from silence: write_mqtt() then reports "device error ?" instead of "no_reply".
    return r.json().value_or(ordered_json());
}

std::optional<ordered_json> Gen2Client::read_mqtt() {
    std::string error;
    const auto answer = request("g.network.mqtt", ordered_json::object(), &error);
    if (!answer || !answer->is_object() || !error_is_zero(*answer)) return std::nullopt;
    const auto network = value_or(*answer, "network", ordered_json());
    const auto mqtt = value_or(network, "mqtt", ordered_json());
    if (!mqtt.is_object()) return std::nullopt;
    return mqtt;
}

std::pair<bool, std::string> Gen2Client::write_mqtt(const MqttWrite& w, const ordered_json* current) {
    ordered_json cur = ordered_json::object();
    // Only a null pointer triggers a read from the speaker. A caller that passes a value which is
    // not an object gets no read, and the fallbacks below apply.
    if (current && current->is_object()) {
        cur = *current;
    } else if (!current) {
        cur = read_mqtt().value_or(ordered_json::object());
    }
    ordered_json mqtt;
    mqtt["enable"] = w.enable ? 1 : 0;
    mqtt["serverIP"] = w.server_ip;
    mqtt["serverPort"] = w.server_port ? ordered_json(*w.server_port) : value_or(cur, "serverPort", 1883);
    mqtt["speaker_no"] = w.speaker_no;
    mqtt["name"] = w.name;
    mqtt["interrupt"] = w.interrupt ? ordered_json(*w.interrupt ? 1 : 0) : value_or(cur, "interrupt", 1);
    const std::string group = common::trim(w.group_no);
    // " 12 " is sent as the number 12 and "1,3" stays text. A blank group repeats the speaker's
    // current one, and when that is missing or null too, the key is left out.
    if (!group.empty()) {
        mqtt["group_no"] = all_digits(group) ? ordered_json(std::stoll(group)) : ordered_json(group);
    } else if (cur.contains("group_no") && !cur["group_no"].is_null()) {
        mqtt["group_no"] = cur["group_no"];
    }
    std::string error;
    const auto answer = request("s.network.mqtt", {{"mqtt", mqtt}}, &error);
    if (!answer) return {false, "no_reply: " + error};
    if (!answer->is_object() || !error_is_zero(*answer))
        return {false, "device error " + error_text(*answer)};
    return {true, "ok"};
}

std::pair<std::string, ordered_json> classify(const std::string& ip, const std::string& gen2_password,
                                              double timeout) {
    // Any failure here, a wrong password included, leads on to the first generation. A silent host
    // can cost five timeouts in a row: this read, then a login and a read for each of the two
    // paths, because no token is ever gained. At the default 4 seconds that is about 20 seconds.
    if (auto mqtt = Gen2Client(ip, kGen2User, gen2_password, 80, timeout).read_mqtt()) {
        return {"gen2",
                {{"name", value_or(*mqtt, "name", "")},
                 {"sp_no", value_or(*mqtt, "speaker_no", nullptr)},
                 {"group_no", value_or(*mqtt, "group_no", nullptr)},
                 {"group_range", value_or(*mqtt, "group_range", "")},
                 {"server_ip", value_or(*mqtt, "serverIP", "")},
                 {"enable", value_or(*mqtt, "enable", nullptr)}}};
    }
    Gen1Client gen1(ip, runtime::speaker_gen1_user(), runtime::speaker_gen1_password(), 80, timeout);
    if (auto account = gen1.read_console_account()) {
        // The group key differs by generation: "groups" here, with an empty array when missing,
        // but "group_no" above.
        return {"gen1",
                {{"name", value_or(*account, "Sp_Name", "")},
                 {"sp_no", value_or(*account, "Sp_No", nullptr)},
                 {"groups", value_or(*account, "Sp_Group_No", ordered_json::array())},
                 {"server_ip", value_or(*account, "Console IP", "")}}};
    }
    return {"", ordered_json::object()};
}

}  // namespace qiv::telephony
