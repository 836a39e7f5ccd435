#pragma once
// What the backend's door commands use of the door-station registry. The registry itself is
// plugged in by `_init_fanvil`; without one, door commands only log.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qiv::telephony {

class SIPClient;

class DoorRegistry {
public:
    virtual ~DoorRegistry() = default;
    // `load_from_config`: the registry becomes the entries of `list` (passwords in clear).
    virtual void load_from_config(const nlohmann::ordered_json& list) = 0;
    // `load_from_file`: a missing file empties the registry; errors are logged and leave it.
    virtual void load_from_file(const std::filesystem::path& path) = 0;
    virtual std::size_t size() const = 0;
    // (go2rtc_stream, rtsp_url) of every station that has both.
    virtual std::vector<std::pair<std::string, std::string>> streams() const = 0;
    // Opens `door` of the station at `ip` (empty: the first station) over HTTP in the background;
    // `done(ok)` runs on the door client's thread.
    virtual void open_door_async(const std::string& ip, int door, std::function<void(bool ok)> done) = 0;
    // Sends `code` into the current call for the station at `ip` (by id or address; empty: the
    // first station). nullopt: no such station.
    virtual std::optional<bool> send_dtmf_open(const std::string& ip, const std::string& code,
                                               SIPClient& client) = 0;
};

}  // namespace qiv::telephony
