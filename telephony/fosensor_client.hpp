#pragma once
// The air sensors' UDP configuration protocol: sensors listen on UDP 1092 and answer to port
// 10000 of the asking host, whatever port the question came from. The client finds sensors by
// broadcast, reads a sensor's 1022-byte configuration block, writes a changed block back (the
// sensor then restarts) and restarts a sensor.
//
// Only one program on the machine can hold UDP 10000 (the vendor's own configurator does too,
// and so does the console's own SIP engine for call audio): a client that cannot have it raises
// PortBusyError, and users of the client hold CLIENT_LOCK for the client's whole life.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "telephony/lan_udp.hpp"

namespace qiv::telephony::fosensor {

using ordered_json = nlohmann::ordered_json;

inline constexpr int kSensorPort = 1092;
inline constexpr int kReplyPort = 10000;
inline constexpr std::size_t kBlockSize = 1022;
inline constexpr std::size_t kHeaderSize = 4;
// The smallest configuration reply: header, the first 116 block bytes, CRC.
inline constexpr std::size_t kMinReplySize = kHeaderSize + 116 + 2;
inline constexpr std::string_view kProbe = "fosensor";
inline constexpr std::string_view kReboot = "fosensorReboot";

// One user of UDP 10000 at a time within the program.
extern std::mutex CLIENT_LOCK;

class PortBusyError : public std::system_error {
public:
    PortBusyError();
    const char* what() const noexcept override;
};

// CRC-16/MODBUS (reflected 0xA001, initial 0xFFFF, no final XOR).
std::uint16_t crc16(std::string_view data);
std::string build_read_request(int unit = 1);
// The block must be exactly kBlockSize bytes (empty result otherwise); its last two bytes are
// sent as zero.
std::string build_write_request(std::string_view block, int unit = 1);
bool is_write_ack(std::string_view frame);

enum class FieldKind { Text, Byte, Word, Mac, Flag };
struct ConfigField {
    const char* name;
    std::size_t offset;
    std::size_t size;
    FieldKind kind;
};
// The configuration block, in block order (the two zero bytes at 1020 are no field).
extern const std::vector<ConfigField> CONFIG_FIELDS;

class DeviceConfig {
public:
    // `block` is padded with zeros (or cut) to kBlockSize; `received` is how many of its bytes
    // really arrived (all when not given).
    explicit DeviceConfig(std::string_view block, std::string source_ip = "",
                          std::optional<std::size_t> received = std::nullopt);

    const std::string& block() const { return block_; }
    const std::string& source_ip() const { return source_ip_; }
    std::size_t received() const { return received_; }
    bool complete() const { return received_ >= kBlockSize; }

    // A field's value (text, number, "aa-bb-.." MAC text or boolean); null when it does not lie
    // wholly inside the bytes that arrived, or for an unknown name.
    ordered_json field(std::string_view name) const;
    // The decoded view, keys in their fixed order.
    ordered_json to_dict() const;
    // A new complete configuration with the named fields changed (null values skipped); nullopt
    // with the reason in `error` when a value does not fit or a name is unknown.
    std::optional<DeviceConfig> replace(const ordered_json& changes, std::string* error = nullptr) const;

private:
    std::string block_;
    std::string source_ip_;
    std::size_t received_;
};

// A configuration reply: at least kMinReplySize bytes with a matching CRC (and, strict, unit 1
// and function 0x03); the block is what lies between header and CRC, cut to kBlockSize.
std::optional<DeviceConfig> parse_config_reply(std::string_view frame, const std::string& source_ip,
                                               bool strict = false);

class FoSensorClient {
public:
    struct Options {
        int local_port = kReplyPort;
        bool per_interface = true;
        bool require_port = true;
    };

    // Throws PortBusyError when the local port is taken and required, and std::system_error
    // "could not bind any local UDP socket" when no socket at all could be bound.
    FoSensorClient();
    explicit FoSensorClient(const Options& options);
    ~FoSensorClient();
    FoSensorClient(const FoSensorClient&) = delete;
    FoSensorClient& operator=(const FoSensorClient&) = delete;

    // Probes every target from every socket, `rounds` passes of timeout/rounds seconds, stopping
    // after the first pass that found anything; the first parsable reply of each sender, in
    // arrival order. Targets: the subnet broadcasts and 255.255.255.255 when not given.
    std::vector<DeviceConfig> discover(double timeout = 3.0, const std::vector<std::string>& targets = {},
                                       int rounds = 2);
    // The first parsable reply from anyone to a unicast probe (reaches other subnets).
    std::optional<DeviceConfig> probe(const std::string& ip, double timeout = 3.0);
    // The sensor's whole configuration; nullopt with "no valid configuration reply from <ip>"
    // in `error` when the sensor did not answer in time.
    std::optional<DeviceConfig> read_config(const std::string& ip, double timeout = 3.0, int unit = 1,
                                            std::string* error = nullptr);
    // Whether the sensor acknowledged the new block (it restarts after a good write).
    bool write_config(const std::string& ip, const DeviceConfig& config, double timeout = 5.0, int unit = 1);
    void reboot(const std::string& ip);
    void close();

    // Whether the primary socket fell back to an ephemeral port.
    bool port_fallback() const { return fallback_; }
    const std::vector<std::string>& targets() const { return targets_; }

private:
    std::vector<UdpSocket> sockets_;  // per interface, then the primary one last
    std::vector<std::string> targets_;
    bool fallback_ = false;

    const UdpSocket& primary() const { return sockets_.back(); }
};

}  // namespace qiv::telephony::fosensor
