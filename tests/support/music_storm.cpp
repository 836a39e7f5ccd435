/*
 * Floods a running console's backend with malformed music commands and measures what is left
 * afterwards. prepare() has to succeed before a round, which needs the backend process and the
 * watcher's connection. A round publishes commands built from base messages, then keeps listing
 * the sessions and stopping them until the backend is quiet or time runs out, and last counts
 * threads and memory. Answers arrive through the message log, where on() and sessions() read them.
 */
#include "tests/support/music_storm.hpp"

#include <chrono>
#include <thread>

#include "tests/support/message_log.hpp"
#include "tests/support/process_memory.hpp"
#include "tests/support/tone.hpp"

namespace qiv::test {

using namespace std::chrono_literals;
using nlohmann::json;

// Crosses 15 base messages, 45 fields between them, with 11 values, so a call yields 495 commands.
// Each starts from a fresh copy of its base, so one field at a time is hostile.
std::vector<std::string> music_command_storm(std::mt19937& rng) {
    const std::vector<json> bases = {
        {{"command", "play"},
         {"client_id", "c"},
         {"file", "tone.mp3"},
         {"speakers", {"101"}},
         {"volume", 40}},
        {{"command", "play"},
         {"client_id", "c"},
         {"file", "tone.mp3"},
         {"speakers", {"101", "102"}},
         {"rtp_port", 5101},
         {"play_mode", "shuffle"}},
        {{"command", "play"}, {"client_id", "c"}, {"playlist_id", "all_music"}, {"speakers", {"103"}}},
        {{"command", "play"}, {"client_id", "c"}, {"file", "http://127.0.0.1:9/s"}, {"speakers", {"104"}}},
        {{"command", "stop"}, {"client_id", "c"}},
        {{"command", "pause"}, {"client_id", "c"}},
        {{"command", "resume"}, {"client_id", "c"}},
        {{"command", "seek"}, {"client_id", "c"}, {"position", 5}},
        {{"command", "next"}, {"client_id", "c"}},
        {{"command", "volume"}, {"client_id", "c"}, {"volume", 30}},
        {{"command", "get_active_clients"}},
        {{"command", "playlist_create"}, {"name", "n"}, {"files", {"tone.mp3"}}},
        {{"command", "playlist_add_file"}, {"playlist_id", "p"}, {"file", "tone.mp3"}},
        {{"command", "resolve_radio"}, {"url", "http://127.0.0.1:9/r"}, {"request_id", "q"}},
        {{"command", "player_block_upsert"}, {"block", {{"id", "b"}, {"name", "n"}}}},
    };
    const std::vector<json> values = {
        std::string(200000, 'x'),
        std::string(200000, '9'),
        1e308,
        -1,
        18446744073709551615ULL,
        0.5,
        json(std::vector<int>(5000, 101)),
        json::parse(std::string(60, '[') + std::string(60, ']')),
        json::object({{"k", std::string(1000, 'y')}}),
        nullptr,
        true,
    };
    std::vector<std::string> out;
    for (const auto& base : bases) {
        for (const auto& [key, unused] : base.items()) {
            (void)unused;
            for (const auto& v : values) {
                json cmd = base;
                // The id is drawn before the hostile value is written, so when client_id is itself
                // the field being replaced, the hostile value stays.
                if (cmd.contains("client_id")) cmd["client_id"] = "storm_" + std::to_string(rng() % 100000);
                cmd[key] = v;
                std::string text = cmd.dump();
                if (text.size() < 250 * 1024) out.push_back(std::move(text));
            }
        }
    }
    return out;
}

std::string MusicConsole::prepare(const std::vector<std::string>& topics) {
    std::filesystem::create_directories(music);
    // The tone comes first; if it cannot be made, the base set-up is not run.
    if (!make_tone_file(music / "tone.mp3", {.frequency_hz = 440, .seconds = 30})) return "no tone";
    return ConsoleOnBroker::prepare(topics);
}

std::vector<json> MusicConsole::on(const std::string& topic) const {
    std::vector<json> found;
    for (const auto& m : log.all())
        if (m.topic == topic) found.push_back(json::parse(m.payload, nullptr, false));
    return found;
}

int MusicConsole::threads_at_rest() {
    const pid_t pid = backend.pid();
    int n = 0;
    wait_until(
        [&] {
            n = thread_count(pid);
            std::this_thread::sleep_for(3s);  // at rest: no thread came or went meanwhile
            return thread_count(pid) == n;
        },
        60s);
    return n;
}

std::vector<std::string> MusicConsole::sessions() {
    // Counting the earlier answers before asking keeps an old one from passing for the reply: with
    // 4 logged, the wait is for a fifth.
    const auto answered = log.count("music/active_clients_response");
    publish("music/command", R"({"command":"get_active_clients"})");
    std::vector<std::string> ids;
    if (!log.wait_count("music/active_clients_response", answered + 1, 30s)) return ids;
    const auto last = on("music/active_clients_response").back();
    if (last.is_object() && last.contains("clients") && last["clients"].is_array())
        for (const auto& c : last["clients"]) ids.push_back(c.value("client_id", ""));
    return ids;
}

std::string MusicConsole::tail() const {
    const auto t = backend.text();
    // With 25000 characters the start is 5000; shorter text starts at 0, since the unsigned
    // subtraction would wrap.
    return t.substr(t.size() > 20000 ? t.size() - 20000 : 0);
}

MusicConsole::StormRound MusicConsole::storm_round(std::mt19937& rng) {
    const pid_t pid = backend.pid();
    StormRound round;
    round.peak_threads = thread_count(pid);
    std::vector<std::string> commands;
    // Whole batches are added: four of 495 make 1980.
    while (commands.size() < 1900) {
        auto more = music_command_storm(rng);
        commands.insert(commands.end(), more.begin(), more.end());
    }
    // Results are collected and waited for after the last publish, so the commands go out without
    // a pause for each delivery.
    std::vector<common::MqttResult> sent;
    for (const auto& cmd : commands) {
        sent.push_back(watcher->publish("music/command", cmd, 0, false));
        round.peak_threads = std::max(round.peak_threads, thread_count(pid));
    }
    for (auto& r : sent) r.wait(30s);
    round.settled = wait_until(
        [&] {
            round.peak_threads = std::max(round.peak_threads, thread_count(pid));
            // A pass that finds sessions stops them but still returns false; a later pass has to
            // see them gone. The thread-name test covers plays that are starting and not yet
            // listed.
            const auto ids = sessions();
            for (const auto& id : ids)
                publish("music/command", json{{"command", "stop"}, {"client_id", id}}.dump());
            return ids.empty() && thread_names(pid).find("play-") == std::string::npos;
        },
        180s);
    // This takes at least 3 s, so memory is read after the threads had time to end.
    round.threads_after = threads_at_rest();
    round.resident_kib_after = resident_kib(pid);
    return round;
}

}  // namespace qiv::test
