#pragma once
// What the backend's door commands use of the door-station registry. The registry itself is
// plugged in by `_init_fanvil`; without one, door commands only log.
#include <functional>
#include <optional>
#include <string>

namespace qiv::telephony {

class SIPClient;

class DoorRegistry {
public:
    virtual ~DoorRegistry() = default;
    // Opens `door` of the station at `ip` (empty: the first station) over HTTP in the background;
    // `done(ok)` runs on the door client's thread.
    virtual void open_door_async(const std::string& ip, int door, std::function<void(bool ok)> done) = 0;
    // Sends `code` into the current call for the station at `ip` (by id or address; empty: the
    // first station). nullopt: no such station.
    virtual std::optional<bool> send_dtmf_open(const std::string& ip, const std::string& code,
                                               SIPClient& client) = 0;
};

}  // namespace qiv::telephony
