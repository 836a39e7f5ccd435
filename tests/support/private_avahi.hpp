#pragma once
// An mDNS responder of the test's own: avahi-daemon on a private system bus, in the test's
// network namespace. Its runtime folder (the fixed /run/avahi-daemon, pid file and socket) lies
// on a tmpfs of a mount namespace of its own, so it neither touches the machine nor meets
// another test's daemon. A child given env() (shairport-sync, avahi-browse) talks to it.
#include <sys/types.h>

#include <map>
#include <string>

#include "tests/support/private_bus.hpp"
#include "tests/support/test_paths.hpp"

namespace qiv::test {

class PrivateAvahi {
public:
    PrivateAvahi() = default;
    ~PrivateAvahi();  // stops the daemon and the bus
    PrivateAvahi(const PrivateAvahi&) = delete;
    PrivateAvahi& operator=(const PrivateAvahi&) = delete;

    // Starts the bus and the daemon and waits until it serves; false with error() otherwise.
    bool start();
    const std::string& error() const { return error_; }
    std::map<std::string, std::string> env() const { return bus_.env(); }

    // "avahi-browse -rtp <type>": the services of that type found, resolved, one line each.
    std::string browse(const std::string& type) const;

private:
    TempDir dir_{"qiv-avahi"};
    std::string error_;
    PrivateSystemBus bus_{dir_.path()};
    pid_t daemon_ = -1;
};

}  // namespace qiv::test
