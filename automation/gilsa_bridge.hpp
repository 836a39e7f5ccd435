#pragma once
// Touch keys seen as relay boards: a key's gang states go out as a relay string on
// /QIV/relay<serial>/out/string, and relay-string commands on its in/string become RPC control
// requests to the key. Keys are discovered from their status reports and remembered, with the
// last out string of each, in gilsa_config.json.
//
// The hub calls in from its network thread and from its after-connect work, so the state is
// guarded; files are written and messages published outside callbacks of our own.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/mqtt.hpp"

namespace qiv::automation {

inline constexpr const char* TOPIC_GILSA_STATUS = "v1/devices/me/rpc/responsemain/newmessage";
inline constexpr const char* kGilsaResponsePrefix = "v1/devices/me/rpc/response/";
inline constexpr const char* kGilsaRequestPrefix = "v1/devices/me/rpc/request/";
inline constexpr const char* kGilsaConfigFileName = "gilsa_config.json";

// Display names of one to four gangs.
extern const char* const GANG_NAMES_FA[4];

struct GilsaDevice {
    int packid = 0;
    int gangs = 1;  // 1..4
    std::string relay_serial;
    std::string name;
    std::optional<std::string> input_default;  // exactly `gangs` characters

    std::string input_bits() const;
    // "<relay bits>:<input bits>:<gangs>" for bits of exactly `gangs` characters.
    std::string out_string(const std::string& relay_bits) const;
};

// "<gang name> (<packid>)", the name of a discovered key.
std::string gilsa_default_name(int packid, int gangs);

class GilsaBridge {
public:
    using ClientSource = std::function<std::shared_ptr<common::MqttClient>()>;

    // Loads the devices and last out strings; a missing file is created with no devices.
    // Throws std::runtime_error for a file that is not JSON or an entry that breaks the rules.
    GilsaBridge(std::filesystem::path config_path, ClientSource client,
                std::function<void()> on_devices_changed = {});

    void attach_client(std::shared_ptr<common::MqttClient> client);
    static bool is_gilsa_topic(const std::string& topic);
    bool is_gilsa_serial(const std::string& serial) const;
    void subscribe_topics(common::MqttClient& client);
    // Subscribes, then republishes every key's out string (defaults for keys without one).
    void on_mqtt_connected(const std::shared_ptr<common::MqttClient>& client);
    // True for a status report or response topic, whatever the payload held.
    bool handle_message(const std::string& topic, const std::string& payload);
    // A relay-string command for a key; false when the serial is no key's.
    bool handle_qiv_in(const std::string& relay_serial, const std::string& payload);

    // Copies for other threads.
    std::vector<GilsaDevice> devices() const;
    std::map<std::string, std::string> last_out() const;
    std::vector<std::string> relay_serials() const;

private:
    struct Out {
        std::string serial, text, source;
    };
    void handle_status(const std::string& payload);
    void handle_response(const std::string& topic, const std::string& payload);
    // Records an out string and saves the file (the lock held); the caller publishes it.
    Out record_out_locked(const GilsaDevice& dev, const std::string& relay_bits, const std::string& source);
    void save_locked();
    void publish_out(const Out& out);
    void publish(const std::string& topic, const std::string& payload, int qos, bool retain);
    void devices_changed();
    const GilsaDevice* find_packid_locked(int packid) const;

    const std::filesystem::path config_path_;
    const std::function<void()> on_devices_changed_;

    mutable std::mutex mu_;
    ClientSource client_;
    std::map<int, GilsaDevice> by_packid_;  // `devices`, sorted by packid
    std::map<std::string, std::string> last_out_;
};

// The stand-alone bridge with its own broker connection; returns the exit status.
int gilsa_main(int argc, char** argv);

}  // namespace qiv::automation
