#include "tests/support/fake_relay_board.hpp"

#include <chrono>

namespace qiv::test {

FakeRelayBoard::FakeRelayBoard(const common::MqttOptions& broker, std::string serial, int count)
    : serial_(std::move(serial)), bits_(static_cast<std::size_t>(count), '0') {
    client_ = std::make_unique<common::MqttClient>(broker);
    client_->add_filter_callback(
        in_topic(), [this](common::MqttClient&, const common::MqttMessage& m) { apply(m.payload); });
    if (client_->connect(std::chrono::seconds(5)).ok()) {
        client_->subscribe(in_topic(), 1).wait(std::chrono::seconds(2));
        report();
    }
}

FakeRelayBoard::~FakeRelayBoard() {
    client_->disconnect();
}

bool FakeRelayBoard::connected() const {
    return client_->is_connected();
}

std::string FakeRelayBoard::bits() const {
    std::lock_guard lk(mu_);
    return bits_;
}

bool FakeRelayBoard::relay(int number) const {
    std::lock_guard lk(mu_);
    return number >= 1 && static_cast<std::size_t>(number) <= bits_.size() && bits_[number - 1] == '1';
}

std::vector<std::string> FakeRelayBoard::commands() const {
    std::lock_guard lk(mu_);
    return commands_;
}

void FakeRelayBoard::set_relay(int number, bool on) {
    {
        std::lock_guard lk(mu_);
        if (number < 1 || static_cast<std::size_t>(number) > bits_.size()) return;
        bits_[number - 1] = on ? '1' : '0';
    }
    report();
}

void FakeRelayBoard::apply(const std::string& command) {
    {
        std::lock_guard lk(mu_);
        commands_.push_back(command);
        // Characters past the board's relays are ignored, as on the real boards.
        for (std::size_t i = 0; i < command.size() && i < bits_.size(); ++i) {
            if (command[i] == '1') bits_[i] = '1';
            if (command[i] == '0') bits_[i] = '0';
        }
    }
    report();
}

void FakeRelayBoard::report() {
    std::string payload;
    {
        std::lock_guard lk(mu_);
        payload = bits_ + ":" + std::string(bits_.size(), '0') + ":" + std::to_string(bits_.size());
    }
    client_->publish(out_topic(), payload, 1, true);
}

}  // namespace qiv::test
