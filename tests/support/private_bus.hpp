#pragma once
// A system bus of the test's own: dbus-daemon with its own configuration under a test folder.
// The stock system bus denies nearly everything; this one lets its few clients talk freely. A
// child given env() uses it as its system bus.
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "common/proc.hpp"

namespace qiv::test {

class PrivateSystemBus {
public:
    explicit PrivateSystemBus(std::filesystem::path dir) : dir_(std::move(dir)) {}
    ~PrivateSystemBus();  // stops the bus
    PrivateSystemBus(const PrivateSystemBus&) = delete;
    PrivateSystemBus& operator=(const PrivateSystemBus&) = delete;

    // Starts the bus and waits until it answers; false with `error` when it did not.
    bool start(std::string* error);
    std::string address() const { return "unix:path=" + (dir_ / "bus").string(); }
    std::map<std::string, std::string> env() const { return {{"DBUS_SYSTEM_BUS_ADDRESS", address()}}; }

private:
    std::filesystem::path dir_;
    std::unique_ptr<common::Child> bus_;
};

}  // namespace qiv::test
