#pragma once
// Moves the call's playback stream to a real PulseAudio output, so call audio does not end
// up in a virtual or null sink. Linux only; every failure means "no output".
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace qiv::telephony {

struct SinkInput {
    std::map<std::string, std::string> props;  // application.name, application.process.id, ...
};

// Best hardware sink from `pactl list sinks short`; nullopt when there is none.
std::optional<std::string> choose_hardware_sink(std::string_view sinks_short);

// Playback streams from the full `pactl list sink-inputs` listing, by id.
std::map<std::string, SinkInput> parse_sink_inputs(std::string_view listing);

class SinkRouter {
public:
    // Runs pactl with the given arguments and a time-out in ms; nullopt when it failed.
    using Runner = std::function<std::optional<std::string>(const std::vector<std::string>&, int)>;
    using Sleeper = std::function<void(int ms)>;
    SinkRouter(Runner runner, Sleeper sleeper);

    // Ids of the playback streams that exist now (call before opening the output).
    std::set<std::string> current_inputs();
    // Moves our new stream; returns the log line to print.
    std::string route(const std::set<std::string>& before, int own_pid);

private:
    Runner run_;
    Sleeper sleep_;
};

// The real pactl runner, through the process helper.
SinkRouter::Runner pactl_runner();

}  // namespace qiv::telephony
