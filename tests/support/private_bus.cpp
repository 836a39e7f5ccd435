/*
 * Runs a dbus-daemon child that listens on a socket in the given folder. start() writes its
 * configuration, spawns it and polls until a call is answered; the destructor asks it to end and
 * kills it if it is still there after five seconds.
 */
#include "tests/support/private_bus.hpp"

#include <chrono>

#include "common/fs.hpp"
#include "tests/support/message_log.hpp"

namespace qiv::test {

using namespace std::chrono_literals;

PrivateSystemBus::~PrivateSystemBus() {
    if (!bus_) return;
    bus_->terminate();
    if (!bus_->wait(5s)) bus_->kill();
}

bool PrivateSystemBus::start(std::string* error) {
    const auto config = dir_ / "bus.conf";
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
    // --nofork keeps the daemon in the spawned process, so terminate() and kill() reach it.
    bus_ = common::Child::spawn({"dbus-daemon", "--config-file=" + config.string(), "--nofork"});
    // ListNames is answered by the bus itself, so no other service has to be up.
    const auto answers = [&] {
        common::RunOptions opts;
        opts.timeout = 5s;
        return common::run({"dbus-send", "--bus=" + address(), "--print-reply", "--dest=org.freedesktop.DBus",
                             "/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames"},
                            opts)
            .ok();
    };
    // A child that was spawned but stays silent remains in bus_ for the destructor to stop.
    if (!bus_ || !wait_until(answers, 10s)) {
        *error = "no private dbus-daemon on " + address();
        return false;
    }
    return true;
}

}  // namespace qiv::test
