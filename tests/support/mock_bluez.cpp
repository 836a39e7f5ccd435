#include "tests/support/mock_bluez.hpp"

#include <chrono>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "tests/support/message_log.hpp"

namespace qiv::test {

using namespace std::chrono_literals;

namespace {

// One step on the bus in the distribution's python (python3-dbus comes with python3-dbusmock);
// `bus` is the connection.
common::RunResult on_bus(const std::string& address, const std::string& code) {
    common::RunOptions opts;
    opts.timeout = 5s;
    return common::run({"/usr/bin/python3", "-c",
                        "import dbus, sys\nbus = dbus.bus.BusConnection(sys.argv[1])\n" + code, address},
                       opts);
}

}  // namespace

MockBluez::~MockBluez() {
    for (auto* child : {&mock_, &bus_})
        if (*child) {
            (*child)->terminate();
            if (!(*child)->wait(5s)) (*child)->kill();
        }
}

bool MockBluez::start() {
    // The stock system bus denies nearly everything; this one lets its few clients talk freely.
    const auto config = dir_.path() / "bus.conf";
    common::write_file(config,
                       R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>)" + address() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="*"/>
    <allow receive_type="*"/>
    <allow send_destination="*"/>
  </policy>
</busconfig>
)");
    bus_ = common::Child::spawn({"dbus-daemon", "--config-file=" + config.string(), "--nofork"});
    if (!bus_ || !wait_until([&] { return on_bus(address(), "bus.list_names()").ok(); }, 10s)) {
        error_ = "no private dbus-daemon on " + address();
        return false;
    }
    common::Child::Options opts;
    opts.extra_env = env();
    mock_ = common::Child::spawn({"/usr/bin/python3", "-m", "dbusmock", "--system", "-t", "bluez5", "-l",
                                  (dir_.path() / "calls.log").string()},
                                 opts);
    const auto added = [&] {
        return on_bus(address(),
                      "bus.get_object('org.bluez', '/org/bluez').AddAdapter('hci0', 'console', "
                      "dbus_interface='org.bluez.Mock')")
            .ok();
    };
    if (!mock_ || !wait_until(added, 20s)) {
        error_ = "the bluez5 mock did not come up";
        return false;
    }
    return true;
}

std::optional<std::string> MockBluez::alias() const {
    const auto r = on_bus(address(),
                          "sys.stdout.write(bus.get_object('org.bluez', '/org/bluez/hci0').Get("
                          "'org.bluez.Adapter1', 'Alias', "
                          "dbus_interface='org.freedesktop.DBus.Properties'))");
    if (!r.ok()) return std::nullopt;
    return r.out;
}

int MockBluez::alias_writes() const {
    int n = 0;
    if (auto log = common::read_file(dir_.path() / "calls.log"))
        for (const auto& line : common::split(*log, '\n'))
            n += line.find(" Set /org/bluez/hci0 org.bluez.Adapter1.Alias ") != std::string::npos;
    return n;
}

}  // namespace qiv::test
