/*
 * Runs a private PulseAudio server for tests and drives it through the command-line tools pactl,
 * paplay and parec. The constructor only fixes the socket path; start() writes the config, points
 * this process's environment at that socket, spawns the server and waits until it answers. The
 * control calls rely on that environment to reach the right server, so they belong after a
 * successful start(). Players are kept as child processes until stop_players() or the destructor,
 * while each recorder lives only for its own call.
 */
#include "tests/support/pulse_server.hpp"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <map>

#include "common/fs.hpp"
#include "common/text.hpp"

namespace qiv::test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// No server address is passed: the variables that start() sets in this process decide which server
// answers. The 3 s limit keeps one stuck call from holding up a test.
common::RunResult pactl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    common::RunOptions opts;
    opts.timeout = 3s;
    return common::run(argv, opts);
}

}  // namespace

PulseServer::PulseServer() {
    // Set here rather than in start(), so server() and env() give the final address even before
    // the server runs.
    socket_ = (dir_.path() / "run" / "native").string();
}

PulseServer::~PulseServer() {
    // Players go first, while the server they are connected to is still there. Then the server
    // gets 10 s to end by itself before it is killed. server_ is null when start() was never
    // called or the spawn failed.
    stop_players();
    if (server_) {
        server_->terminate();
        if (!server_->wait(10s)) server_->kill();
    }
}

// start() applies this same list to the test process, so a child given it explicitly reaches the
// same server.
std::vector<std::pair<std::string, std::string>> PulseServer::env() const {
    return {{"PULSE_SERVER", server()},
            {"HOME", (dir_.path() / "home").string()},
            {"XDG_RUNTIME_DIR", (dir_.path() / "run").string()},
            {"PULSE_RUNTIME_PATH", (dir_.path() / "run").string()},
            {"PULSE_STATE_PATH", (dir_.path() / "home").string()}};
}

bool PulseServer::start() {
    fs::create_directories(dir_.path() / "run");
    fs::create_directories(dir_.path() / "home");
    const auto config = dir_.path() / "default.pa";
    // auth-anonymous=1 lets clients in without a shared cookie. The null sink is made the default,
    // so a player started without a device lands on hw_out.
    common::write_file(config,
                       "load-module module-native-protocol-unix auth-anonymous=1 socket=" + socket_ +
                           "\nload-module module-null-sink sink_name=hw_out\nset-default-sink hw_out\n");
    // Must come before the spawn and the first pactl call, since both depend on these variables.
    // The ScopedEnv objects are kept in env_ so that they live as long as this object.
    for (const auto& [name, value] : env()) env_.push_back(std::make_unique<ScopedEnv>(name.c_str(), value));
    // -n leaves out the default startup script, so -F's config alone decides what is loaded. An
    // idle time of -1 keeps the server up while no client is connected, and --daemonize=no keeps
    // it our direct child, which the destructor can end.
    server_ = common::Child::spawn({"pulseaudio", "-n", "-F", config.string(), "--daemonize=no",
                                    "--exit-idle-time=-1", "--use-pid-file=no", "--system=no"});
    if (!server_) {
        error_ = "pulseaudio did not start";
        return false;
    }
    // A spawned process is not yet a listening one, so success means that pactl info got an answer
    // within 20 s.
    const bool up = wait_until([&] { return pactl({"info"}).ok(); }, 20s);
    if (!up) error_ = "no PulseAudio answer on " + socket_;
    return up;
}

// True says only that paplay was spawned; whether its stream has reached the server shows in
// inputs().
bool PulseServer::play(const fs::path& file, const std::string& application_name, const std::string& sink) {
    std::vector<std::string> argv{"paplay", "--property=application.name=" + application_name};
    if (!sink.empty()) argv.push_back("--device=" + sink);
    argv.push_back(file.string());
    auto p = common::Child::spawn(argv);
    if (!p) return false;
    players_.push_back(std::move(p));
    return true;
}

void PulseServer::stop_players() {
    // Each player has up to 5 s to end after terminate() before it is killed, so the time adds up
    // when several hang.
    for (auto& p : players_) {
        p->terminate();
        if (!p->wait(5s)) p->kill();
    }
    players_.clear();
}

// Joins three pactl listings: sink index to name, stream id to sink index, and stream id to
// application name. The short stream list sets the rows and their order; the long one is needed
// only because it carries the application name.
std::vector<PulseServer::Input> PulseServer::inputs() const {
    std::map<std::string, std::string> sink_names;
    const auto sinks = pactl({"list", "sinks", "short"});
    for (const auto& line : common::split(sinks.out, '\n')) {
        const auto cols = common::split(line, '\t');
        // Columns are tab-separated, index first and name second: a row starting "0", "hw_out"
        // gives sink_names["0"] = "hw_out".
        if (cols.size() > 1) sink_names[cols[0]] = cols[1];
    }
    const auto r = pactl({"list", "sink-inputs", "short"});
    const auto full = pactl({"list", "sink-inputs"});
    std::map<std::string, std::string> apps;
    std::string current;
    for (const auto& line : common::split(full.out, '\n')) {
        const std::string t = common::trim(line);
        // The prefix is 12 characters long, so "Sink Input #7" leaves "7". The property lines that
        // follow belong to this id until the next such heading.
        if (t.starts_with("Sink Input #")) current = t.substr(12);
        if (t.starts_with("application.name = ")) {
            std::string v = t.substr(19);
            // The value is printed in quotes: "application.name = " is 19 characters, and cutting
            // the first and last of the rest turns "radio" with its quotes into the bare word.
            if (v.size() >= 2) v = v.substr(1, v.size() - 2);
            apps[current] = v;
        }
    }
    std::vector<Input> out;
    for (const auto& line : common::split(r.out, '\n')) {
        const auto cols = common::split(line, '\t');
        if (cols.size() < 2) continue;
        // operator[] yields an empty string for an unknown key, so a stream without an application
        // name still gets its row.
        out.push_back({cols[0], apps[cols[0]], sink_names[cols[1]]});
    }
    return out;
}

bool PulseServer::load_module(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"load-module"};
    argv.insert(argv.end(), args.begin(), args.end());
    return pactl(argv).ok();
}

bool PulseServer::unload_module(const std::string& name) const {
    return pactl({"unload-module", name}).ok();
}

bool PulseServer::add_tone_microphone(int frequency_hz) {
    // The calls are chained, so the first failure stops the rest; mic has to exist before it can
    // be made the default source.
    return pactl({"load-module", "module-sine-source", "source_name=mic", "rate=16000",
                  "frequency=" + std::to_string(frequency_hz)})
               .ok() &&
           pactl({"load-module", "module-null-source", "source_name=quiet", "rate=16000"}).ok() &&
           pactl({"set-default-source", "mic"}).ok();
}

std::string PulseServer::record(const std::string& source, std::chrono::milliseconds duration) const {
    common::RunOptions opts;
    // parec records until it is stopped, so the time-out is what ends the recording.
    opts.timeout = duration;
    return common::run({"parec", "-d", source, "--format=s16le", "--rate=16000", "--channels=1"}, opts).out;
}

std::string PulseServer::record_audio(const std::string& source, std::chrono::milliseconds length,
                                      std::chrono::milliseconds deadline) const {
    common::Child::Options opts;
    opts.pipe_stdout = true;
    auto parec = common::Child::spawn({"parec", "-d", source, "--latency-msec=100", "--format=s16le",
                                       "--rate=16000", "--channels=1"},
                                      opts);
    std::string out;
    if (!parec) return out;
    // One millisecond is 16 samples of 2 bytes, 32 bytes in all: a length of 500 ms asks for 16000
    // bytes.
    const std::size_t wanted = static_cast<std::size_t>(length.count()) * 32;  // 16000 Hz * 2 bytes
    const auto until = std::chrono::steady_clock::now() + deadline;
    char buf[8192];
    while (out.size() < wanted) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left <= 0ms) break;
        pollfd pfd{parec->stdout_fd(), POLLIN, 0};
        // A poll that brings nothing goes back to the top, where the remaining time is worked out
        // again and ends the loop.
        if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
        const ssize_t n = ::read(parec->stdout_fd(), buf, sizeof buf);
        // Zero means parec closed its output; what came before is still returned.
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    parec->terminate();
    if (!parec->wait(5s)) parec->kill();
    // A read takes up to 8192 bytes and can overshoot: with 3200 wanted, one full read is cut back
    // to 3200. After a time-out the result is shorter than asked.
    return out.substr(0, std::min(out.size(), wanted));
}

bool PulseServer::has_sink(const std::string& name) const {
    const auto r = pactl({"list", "sinks", "short"});
    for (const auto& line : common::split(r.out, '\n')) {
        const auto cols = common::split(line, '\t');
        // Compares the whole name column, so "hw" does not match "hw_out".
        if (cols.size() > 1 && cols[1] == name) return true;
    }
    return false;
}

}  // namespace qiv::test
