/*
 * Drives a mocked Bluetooth service through short python programs, a new interpreter for each
 * step. start() has to succeed first: it brings up the private bus, spawns the mock and adds hci0,
 * the adapter that later steps name. Property reads and new phones or players go through on_bus(),
 * where a python exception ends as a result that is not ok. What clients did is read another way,
 * from the calls.log file in the temporary folder.
 */
#include "tests/support/mock_bluez.hpp"

#include <chrono>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "tests/support/message_log.hpp"

namespace qiv::test {

using namespace std::chrono_literals;

namespace {

// One step on the bus in the distribution's python (python3-dbus comes with python3-dbusmock);
// `bus` is the connection, `args` are sys.argv[2:].
common::RunResult on_bus(const std::string& address, const std::string& code,
                         const std::vector<std::string>& args = {}) {
    common::RunOptions opts;
    opts.timeout = 5s;
    // Values travel as arguments and not inside the code, so a quote in a title cannot break the
    // python source. With -c, sys.argv[0] is "-c", which puts the address at 1.
    std::vector<std::string> argv{"/usr/bin/python3", "-c",
                                  "import dbus, sys\nbus = dbus.bus.BusConnection(sys.argv[1])\n" + code,
                                  address};
    argv.insert(argv.end(), args.begin(), args.end());
    return common::run(argv, opts);
}

// D-Bus object paths allow no colon, so "01:02" in an address becomes "01_02".
std::string device_path(const std::string& address) {
    std::string path = "/org/bluez/hci0/dev_" + address;
    for (auto& c : path)
        if (c == ':') c = '_';
    return path;
}

}  // namespace

// This body runs before the members are destroyed, so the mock stops while its bus still exists.
// mock_ is null when start() failed before the spawn.
MockBluez::~MockBluez() {
    if (mock_) {
        mock_->terminate();
        if (!mock_->wait(5s)) mock_->kill();
    }
}

bool MockBluez::start() {
    if (!bus_.start(&error_)) return false;
    common::Child::Options opts;
    opts.extra_env = env();
    mock_ = common::Child::spawn({"/usr/bin/python3", "-m", "dbusmock", "--system", "-t", "bluez5", "-l",
                                  (dir_.path() / "calls.log").string()},
                                 opts);
    // Adding the adapter doubles as the readiness check: it fails until the mock answers on the
    // bus, and the first success ends the polling, so hci0 is added once.
    const auto added = [&] {
        return on_bus(address(),
                      "bus.get_object('org.bluez', '/org/bluez').AddAdapter('hci0', 'console', "
                      "dbus_interface='org.bluez.Mock')")
            .ok();
    };
    // A failed spawn is tested first and returns at once instead of polling for 20 s. A last
    // attempt begun just before the limit can add its own 5 s.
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

// dbus.Boolean prints as 1 or 0, hence the bool() before str(). A failed read gives nullopt, which
// keeps it apart from false.
std::optional<bool> MockBluez::adapter_flag(const std::string& property) const {
    const auto r =
        on_bus(address(),
               "sys.stdout.write(str(bool(bus.get_object('org.bluez', '/org/bluez/hci0').Get("
               "'org.bluez.Adapter1', sys.argv[2], dbus_interface='org.freedesktop.DBus.Properties'))))",
               {property});
    if (!r.ok()) return std::nullopt;
    return r.out == "True";
}

// The parameter hides the member function of the same name, hence this->address(). The flag
// crosses as "1" or "0" because arguments are strings.
bool MockBluez::add_phone(const std::string& address, const std::string& alias, bool connected) {
    return on_bus(
               this->address(),
               "path = bus.get_object('org.bluez', '/org/bluez').AddDevice('hci0', sys.argv[2], sys.argv[3], "
               "dbus_interface='org.bluez.Mock')\n"
               "props = dbus.Interface(bus.get_object('org.bluez', path), "
               "'org.freedesktop.DBus.Properties')\n"
               "props.Set('org.bluez.Device1', 'Paired', dbus.Boolean(True, variant_level=1))\n"
               "props.Set('org.bluez.Device1', 'Connected', dbus.Boolean(sys.argv[4] == '1', "
               "variant_level=1))",
               {address, alias, connected ? "1" : "0"})
        .ok();
}

// Duration is in milliseconds: 215000 is 215 s. The four methods have empty signatures and empty
// code, so a call changes nothing in the player.
bool MockBluez::add_player(const std::string& address, const std::string& status, const std::string& title,
                           const std::string& artist) {
    return on_bus(this->address(),
                  "track = dbus.Dictionary({'Title': dbus.String(sys.argv[4], variant_level=1), "
                  "'Artist': dbus.String(sys.argv[5], variant_level=1), "
                  "'Duration': dbus.UInt32(215000, variant_level=1)}, signature='sv', variant_level=1)\n"
                  "bus.get_object('org.bluez', '/').AddObject(sys.argv[2] + '/player0', "
                  "'org.bluez.MediaPlayer1', "
                  "{'Status': dbus.String(sys.argv[3], variant_level=1), 'Track': track}, "
                  "[(m, '', '', '') for m in ('Play', 'Pause', 'Next', 'Previous')], "
                  "dbus_interface='org.freedesktop.DBus.Mock')",
                  {device_path(address), status, title, artist})
        .ok();
}

std::vector<std::string> MockBluez::calls(const std::string& what) const {
    std::vector<std::string> out;
    if (auto log = common::read_file(dir_.path() / "calls.log"))
        for (const auto& line : common::split(*log, '\n')) {
            // "<time> <what>[ <args>]"
            const auto space = line.find(' ');
            // The name must end at a space or the line's end: "Next" matches "12.5 Next" but not
            // "12.5 NextTrack".
            if (space != std::string::npos && line.compare(space + 1, what.size(), what) == 0 &&
                (line.size() == space + 1 + what.size() || line[space + 1 + what.size()] == ' '))
                out.push_back(line);
        }
    return out;
}

int MockBluez::alias_writes() const {
    int n = 0;
    // The trailing space in the pattern keeps out longer property names. Without a readable log
    // the count is 0.
    if (auto log = common::read_file(dir_.path() / "calls.log"))
        for (const auto& line : common::split(*log, '\n'))
            n += line.find(" Set /org/bluez/hci0 org.bluez.Adapter1.Alias ") != std::string::npos;
    return n;
}

}  // namespace qiv::test
