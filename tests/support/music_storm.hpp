#pragma once
// A console with a tone in its music folder and storms of malformed `music/command` messages
// against its real QIV_UI: for the process tests and for the benchmark of what a storm leaves.
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/console_on_broker.hpp"

namespace qiv::test {

// Every music command with each of its fields in turn replaced by a hostile value: long text,
// long digits, huge, negative and fractional numbers, big lists, nesting and wrong types. Client
// ids are drawn from `rng` so that commands do not collapse into one session.
std::vector<std::string> music_command_storm(std::mt19937& rng);

// A console "Hall" with a 30 s tone in its music folder, on its own broker at 1883, and a watcher.
struct MusicConsole : ConsoleOnBroker {
    explicit MusicConsole(const std::string& prefix) : ConsoleOnBroker(prefix) {}
    std::filesystem::path music = dir.path() / "userdata" / "music";

    // Empty when ready, else what failed.
    std::string prepare(const std::vector<std::string>& topics);
    // The payloads seen on `topic`, parsed (discarded values for what was not JSON).
    std::vector<nlohmann::json> on(const std::string& topic) const;
    // The backend's thread count once it holds for 3 s.
    int threads_at_rest();
    // The client ids of the music sessions running now (asks the backend; needs a subscription
    // to music/active_clients_response).
    std::vector<std::string> sessions();
    // The last 20,000 characters the backend printed.
    std::string tail() const;

    struct StormRound {
        bool settled = false;   // no play starting and no session left at its end
        int peak_threads = 0;   // during the round
        int threads_after = 0;  // at rest after it
        long resident_kib_after = 0;
    };
    // One storm: about 2,000 commands from `rng`, then a stop for every session it left until
    // none is left and no play is starting, then rest.
    StormRound storm_round(std::mt19937& rng);
};

}  // namespace qiv::test
