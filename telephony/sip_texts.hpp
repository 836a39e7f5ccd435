#pragma once
// SIP text messages of the backend: the bridge to the local PBX's manager interface, the last
// 100 texts in Support/sip_messages.json and every text echoed on qiv/sip/message.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace qiv::common {
class Clock;
}

namespace qiv::telephony {

class AsteriskAMI;
struct AmiMessage;

// Who this console is for texts: its own extension (may be empty) and its Sp_Name.
struct TextIdentity {
    std::string extension;
    std::string sp_name;
};

// `sip_message_envelope`, keys in the file's order (sent_ok and error are added by the sender).
nlohmann::ordered_json sip_message_envelope(const TextIdentity& me, const std::string& from, const std::string& to,
                                            const std::string& body, const std::string& epoch,
                                            const std::string& direction);

class SipTexts {
public:
    struct Options {
        std::string install_root;  // ends in a separator; empty: the working directory
        std::function<TextIdentity()> identity;
        std::function<bool(const std::string& topic, const std::string& payload)> publish;
        std::shared_ptr<common::Clock> clock;
    };
    explicit SipTexts(Options o);
    ~SipTexts();

    // `_init_asterisk_ami`: starts the bridge from the PBX document when messaging is on.
    void start();
    void stop();
    // `_handle_sip_message_send`.
    void send(const std::string& payload);

    std::filesystem::path messages_file() const;

private:
    void received(const AmiMessage& m);
    void record(const nlohmann::ordered_json& entry, const char* what);

    Options o_;
    std::mutex life_mu_;  // start and stop
    std::mutex mu_;       // ami_
    std::shared_ptr<AsteriskAMI> ami_;
    std::mutex append_mu_;
};

}  // namespace qiv::telephony
