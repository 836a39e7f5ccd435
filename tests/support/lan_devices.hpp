#pragma once
// Stand-ins for the devices the console finds and sets up on the LAN, speaking the real wire
// formats: devices answering the discovery probes on UDP 5000 with crafted 576-byte replies,
// air sensors on UDP 1092 answering to port 10000, and the HTTP APIs of the two speaker
// generations. Each UDP stand-in listens on all addresses and answers from each device's own
// address, so several devices share one host (or one second network namespace).
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace qiv::web::core {
class HttpServer;
}

namespace qiv::test {

// The fields a crafted discovery reply carries; the rest of the 576 bytes stay zero.
struct ZorvanReplyFields {
    std::string command = "ZORVAN.SEARCH.V3";
    std::array<std::uint8_t, 4> ip{};
    std::array<std::uint8_t, 6> mac{};
    std::string description;
    std::string version;
    std::string device_mode;
    std::string oem;
    int web_port = 0;
    bool dhcp = false;
    int vendor_id = 0;
    int device_id = 0;
    int device_type = 0;
    int cfg_port = 0;
    int channel_count = 0;
    int onvif_port = 0;
};
std::string zorvan_reply(const ZorvanReplyFields& f);

struct ZorvanDevice {
    std::string ip;                  // answers from here
    std::vector<std::string> on_v1;  // sent for each "ZORVAN.SEARCH.V1"
    std::vector<std::string> on_v3;  // sent for each "ZORVAN.SEARCH.V3"
};

// Listens on UDP 5000 of all addresses; answers each probe to port 5001 of its sender.
class ZorvanStandIn {
public:
    explicit ZorvanStandIn(std::vector<ZorvanDevice> devices, int port = 5000, int reply_port = 5001);
    ~ZorvanStandIn();
    bool listening() const { return fd_ >= 0; }
    std::size_t probes() const;

private:
    void loop(std::stop_token st);
    std::vector<ZorvanDevice> devices_;
    int reply_port_;
    int fd_ = -1;
    mutable std::mutex mu_;
    std::size_t probes_ = 0;
    std::jthread thread_;
};

// A 1022-byte configuration block with the given texts and numbers (fields by name).
std::string sensor_block(const nlohmann::ordered_json& fields);
// A configuration reply frame: 4 header bytes, the block, CRC-16/MODBUS low byte first.
std::string sensor_reply(const std::string& block);

struct SensorDevice {
    std::string ip;
    std::string block;                   // 1022 bytes
    std::size_t discovery_bytes = 1022;  // block bytes in an answer to the broadcast probe
};

struct SensorFrame {
    std::string to;  // the sensor's address, or the broadcast address it came to
    std::string data;
};

// Listens on UDP 1092 of all addresses. Probes get the configuration (cut to discovery_bytes),
// read requests the whole block, writes an acknowledgement (unless turned off) and a new block.
class SensorStandIn {
public:
    explicit SensorStandIn(std::vector<SensorDevice> devices, int port = 1092, int reply_port = 10000);
    ~SensorStandIn();
    bool listening() const { return fd_ >= 0; }

    void set_ack(bool ack);
    // Every other sensor answers a read request first, with its own configuration.
    void set_others_answer_reads(bool on);
    std::vector<SensorFrame> received() const;
    bool wait_for(std::size_t frames, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    std::string block(const std::string& ip) const;

private:
    void loop(std::stop_token st);
    std::vector<SensorDevice> devices_;
    int reply_port_;
    int fd_ = -1;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<SensorFrame> received_;
    bool ack_ = true;
    bool others_answer_ = false;
    std::jthread thread_;
};

// The second generation's JSON API: POST /viqcgi as "admin" with `password`.
class Gen2SpeakerStandIn {
public:
    Gen2SpeakerStandIn(const std::string& address, int port, nlohmann::ordered_json mqtt,
                       std::string password);
    ~Gen2SpeakerStandIn();
    int port() const { return port_; }
    std::vector<nlohmann::ordered_json> requests() const;  // bodies, in order
    nlohmann::ordered_json mqtt() const;

private:
    std::unique_ptr<web::core::HttpServer> server_;
    int port_ = 0;
    std::string password_;
    mutable std::mutex mu_;
    nlohmann::ordered_json mqtt_;
    std::vector<nlohmann::ordered_json> requests_;
};

// The first generation's API: login by JSON in the path, then a "head" token on each POST.
class Gen1SpeakerStandIn {
public:
    struct Request {
        std::string target;  // as sent (percent-encoded)
        std::string path;    // decoded
        std::string head;
    };
    // `old_firmware`: only /QIV/info/get answers the read.
    Gen1SpeakerStandIn(const std::string& address, int port, nlohmann::ordered_json account, std::string user,
                       std::string password, bool old_firmware = false);
    ~Gen1SpeakerStandIn();
    int port() const { return port_; }
    std::vector<Request> requests() const;
    nlohmann::ordered_json account() const;
    // A further settings group in the read answers (the SIP account is "Element 4").
    void set_group(const std::string& name, nlohmann::ordered_json value);

private:
    std::unique_ptr<web::core::HttpServer> server_;
    int port_ = 0;
    nlohmann::ordered_json groups_ = nlohmann::ordered_json::object();
    std::string user_;
    std::string password_;
    bool old_firmware_;
    mutable std::mutex mu_;
    nlohmann::ordered_json account_;
    std::vector<Request> requests_;
};

}  // namespace qiv::test
