#pragma once
// Provisioning of the network speakers found by the LAN scan: which generation answers, and
// reading and writing each generation's console settings (broker address, number, name,
// groups). The second generation speaks JSON to POST /viqcgi as user "admin" with a password
// the caller gives; the first generation is Gen1Client with the factory login settings.
// Credentials never appear in a result or a log line.
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "telephony/speaker_gen1_client.hpp"
#include "telephony/zorvan_scan.hpp"

namespace qiv::telephony {

inline constexpr const char* kGen2User = "admin";

class Gen2Client {
public:
    Gen2Client(std::string ip, std::string username, std::string password, int port = 80,
               double timeout = 6.0);

    // The speaker's "mqtt" settings section; nullopt on any failure or a non-zero `error`.
    std::optional<nlohmann::ordered_json> read_mqtt();

    struct MqttWrite {
        std::string server_ip;
        int speaker_no = 0;
        std::string name;
        // The group to set (a number or its text); empty keeps the speaker's current one.
        std::string group_no;
        std::optional<int> server_port;  // else the current one, else 1883
        std::optional<bool> interrupt;   // else the current one, else on
        bool enable = true;
    };
    // Read-modify-write over `current` (read now when not given; empty when unreadable).
    // (true, "ok"), (false, "device error <error>") or (false, "no_reply: <error>").
    std::pair<bool, std::string> write_mqtt(const MqttWrite& w,
                                            const nlohmann::ordered_json* current = nullptr);

private:
    // The device's answer; nullopt with `error` when no answer came.
    std::optional<nlohmann::ordered_json> request(const std::string& command,
                                                  const nlohmann::ordered_json& content, std::string* error);

    std::string ip_;
    std::string username_;
    std::string password_;
    int port_;
    double timeout_;
};

// ("gen2", {name, sp_no, group_no, group_range, server_ip, enable}),
// ("gen1", {name, sp_no, groups, server_ip}) or ("", {}): the second generation is asked first.
std::pair<std::string, nlohmann::ordered_json> classify(const std::string& ip,
                                                        const std::string& gen2_password,
                                                        double timeout = 4.0);

}  // namespace qiv::telephony
