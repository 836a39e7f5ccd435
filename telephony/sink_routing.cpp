/*
 * Reads pactl's text listings and uses them to move the call's playback stream to a hardware sink.
 * current_inputs() takes a snapshot of the stream ids before the output is opened; route() then
 * looks for streams of our own process and, failing that, for streams missing from the snapshot.
 * Commands and pauses go through the two functions given to the constructor. A failed command
 * arrives as nullopt and counts as having no output.
 */
#include "telephony/sink_routing.hpp"

#include "common/proc.hpp"
#include "common/text.hpp"

#include <sstream>

namespace qiv::telephony {

namespace {
constexpr int kPactlMs = 3000;
constexpr int kListingMs = 4000;
constexpr int kAttempts = 8;

std::vector<std::string> fields(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string f; in >> f;) out.push_back(f);
    return out;
}

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}
}  // namespace

// An ALSA name scores 2 and a RUNNING or IDLE state adds 1, so a suspended ALSA sink (2) beats a
// running sink of another kind (1). On a tie the sink listed first stays.
std::optional<std::string> choose_hardware_sink(std::string_view sinks_short) {
    std::optional<std::string> best;
    int best_score = -1;
    for (const auto& line : common::split(sinks_short, '\n')) {
        const auto f = fields(line);
        if (f.size() < 2) continue;
        const std::string& name = f[1];
        const std::string lower = common::to_lower(name);
        if (lower.find("virtualsink") != std::string::npos || lower.find("null") != std::string::npos ||
            ends_with(name, ".monitor"))
            continue;
        int score = name.rfind("alsa_output", 0) == 0 ? 2 : 0;
        if (f.size() >= 5 && (f.back() == "RUNNING" || f.back() == "IDLE")) score += 1;
        if (score > best_score) {
            best_score = score;
            best = name;
        }
    }
    return best;
}

std::map<std::string, SinkInput> parse_sink_inputs(std::string_view listing) {
    std::map<std::string, SinkInput> out;
    // Points into the map; std::map does not move its nodes, so the pointer stays valid while more
    // streams are added. Properties before the first header line are dropped.
    SinkInput* cur = nullptr;
    for (const auto& raw : common::split(listing, '\n')) {
        const std::string line = common::trim(raw);
        if (line.rfind("Sink Input #", 0) == 0) {
            // "Sink Input #42" gives the key "42", the form in which current_inputs() stores ids,
            // so the two can be compared.
            cur = &out[line.substr(12)];
            continue;
        }
        const auto eq = line.find(" = ");
        if (!cur || eq == std::string::npos) continue;
        std::string value = line.substr(eq + 3);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        cur->props[line.substr(0, eq)] = value;
    }
    return out;
}

SinkRouter::SinkRouter(Runner runner, Sleeper sleeper)
    : run_(std::move(runner)), sleep_(std::move(sleeper)) {}

std::set<std::string> SinkRouter::current_inputs() {
    std::set<std::string> ids;
    if (auto out = run_({"list", "sink-inputs", "short"}, kPactlMs)) {
        for (const auto& line : common::split(*out, '\n')) {
            const auto f = fields(line);
            if (!f.empty()) ids.insert(f[0]);
        }
    }
    return ids;
}

std::string SinkRouter::route(const std::set<std::string>& before, int own_pid) {
    const auto sinks = run_({"list", "sinks", "short"}, kPactlMs);
    const auto sink = sinks ? choose_hardware_sink(*sinks) : std::nullopt;
    if (!sink) return {};
    // The result is ignored: the move is tried whether or not the sink could be woken.
    run_({"suspend-sink", *sink, "0"}, kPactlMs);

    std::vector<std::string> moved;
    for (int attempt = 0; attempt < kAttempts && moved.empty(); ++attempt) {
        // A new stream may show up in the listing a little late, so there are up to eight tries
        // with 50 ms between them. A failed listing uses up a try.
        if (attempt > 0) sleep_(50);
        const auto listing = run_({"list", "sink-inputs"}, kListingMs);
        if (!listing) continue;
        const auto inputs = parse_sink_inputs(*listing);
        auto prop = [](const SinkInput& in, const char* key) {
            const auto it = in.props.find(key);
            return it == in.props.end() ? std::string() : it->second;
        };
        auto move = [&](const std::string& id) {
            // Only a move that succeeded is recorded, so a round in which they all fail leads to
            // another try.
            if (run_({"move-sink-input", id, *sink}, kPactlMs)) moved.push_back(id);
        };
        for (const auto& [id, in] : inputs) {
            if (prop(in, "application.process.id") == std::to_string(own_pid)) move(id);
        }
        if (!moved.empty()) break;
        // Reached when no stream with our process id was moved. The snapshot then keeps streams
        // that were already playing where they are.
        for (const auto& [id, in] : inputs) {
            if (before.count(id)) continue;
            // Never steal the ring-tone player's stream.
            if (prop(in, "application.name").find("ffplay") != std::string::npos ||
                prop(in, "application.process.binary").find("ffplay") != std::string::npos)
                continue;
            move(id);
        }
    }
    if (moved.empty()) return "[Audio] Could not identify SIP sink-input to move (default=" + *sink + ")";
    return "[Audio] SIP call output routed to hardware sink: " + *sink +
           " (inputs: " + common::join(moved, ", ") + ")";
}

SinkRouter::Runner pactl_runner() {
    return [](const std::vector<std::string>& args, int timeout_ms) -> std::optional<std::string> {
        std::vector<std::string> argv{"pactl"};
        argv.insert(argv.end(), args.begin(), args.end());
        common::RunOptions opts;
        opts.timeout = std::chrono::milliseconds(timeout_ms);
        const auto r = common::run(argv, opts);
        if (!r.ok()) return std::nullopt;
        return r.out;
    };
}

}  // namespace qiv::telephony
