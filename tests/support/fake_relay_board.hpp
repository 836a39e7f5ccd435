#pragma once
// A relay board on the device bus: obeys relay-string commands on /QIV/relay{serial}/in/string
// ("X" unchanged, "1" ON, "0" OFF) and reports "bits:inputs:count" on /QIV/relay{serial}/out/string.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/mqtt.hpp"

namespace qiv::test {

class FakeRelayBoard {
public:
    // Connects to the broker and reports its state (retained, like the boards do).
    FakeRelayBoard(const common::MqttOptions& broker, std::string serial, int count);
    ~FakeRelayBoard();

    bool connected() const;
    std::string serial() const { return serial_; }
    std::string bits() const;
    bool relay(int number) const;  // from 1
    // Switches a relay by hand (a wall switch) and reports.
    void set_relay(int number, bool on);
    // Commands received, in order.
    std::vector<std::string> commands() const;
    std::string in_topic() const { return "/QIV/relay" + serial_ + "/in/string"; }
    std::string out_topic() const { return "/QIV/relay" + serial_ + "/out/string"; }

private:
    void report();
    void apply(const std::string& command);

    std::string serial_;
    mutable std::mutex mu_;
    std::string bits_;
    std::vector<std::string> commands_;
    std::unique_ptr<common::MqttClient> client_;
};

}  // namespace qiv::test
