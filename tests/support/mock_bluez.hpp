#pragma once
// BlueZ as bluetoothctl sees it, without bluetoothd (this kernel has no Bluetooth sockets): a
// system bus of the test's own (dbus-daemon with its own configuration) and python3-dbusmock's
// bluez5 template on it, with one adapter "hci0". A child given env() runs the real
// bluetoothctl against it.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/proc.hpp"
#include "tests/support/private_bus.hpp"
#include "tests/support/test_paths.hpp"

namespace qiv::test {

class MockBluez {
public:
    MockBluez() = default;
    ~MockBluez();  // stops the mock and the bus
    MockBluez(const MockBluez&) = delete;
    MockBluez& operator=(const MockBluez&) = delete;

    // Starts the bus and the mock and adds the adapter; false with error() when one failed.
    bool start();
    const std::string& error() const { return error_; }
    std::map<std::string, std::string> env() const { return bus_.env(); }

    // The adapter's Alias as read back over the bus; nullopt when it cannot be read.
    std::optional<std::string> alias() const;
    // How often a client set the adapter's Alias (the mock's call log).
    int alias_writes() const;
    // An adapter property (Powered, Discoverable) as read back over the bus.
    std::optional<bool> adapter_flag(const std::string& property) const;

    // A phone paired at `address` under `alias`, connected or not.
    bool add_phone(const std::string& address, const std::string& alias, bool connected = true);
    // The phone's media player "player0" (org.bluez.MediaPlayer1: Play, Pause, Next, Previous)
    // with `status` and a track of `title` by `artist`, 215 s long.
    bool add_player(const std::string& address, const std::string& status, const std::string& title,
                    const std::string& artist);
    // Lines of the mock's call log that name `what` (a method such as "Next", or "Set").
    std::vector<std::string> calls(const std::string& what) const;

private:
    std::string address() const { return bus_.address(); }

    TempDir dir_{"qiv-bluez"};
    std::string error_;
    PrivateSystemBus bus_{dir_.path()};
    std::unique_ptr<common::Child> mock_;
};

}  // namespace qiv::test
