/*
 * Keeps one bluetoothctl process running as the pairing agent, answering its prompts and trusting
 * paired devices, after a radio check that may lead to a power cycle of the radio. start() creates
 * the thread; run() does the check and then calls agent_run() again whenever the process ends,
 * with one set of trusted addresses shared by the rounds. agent_run() passes the output to
 * agent_replies() and writes the replies back. The helpers that set the adapter name or run a list
 * of commands start a process of their own and do not touch that state.
 */
#include "audio/bluetooth_agent.hpp"
#include "common/pattern.hpp"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cctype>
#include <condition_variable>
#include <ctime>
#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "common/store_file.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/proc.hpp"
#include "common/sigpipe.hpp"
#include "common/text.hpp"
#include "common/thread_name.hpp"
#include "runtime/layout.hpp"

namespace qiv::audio {

using namespace std::chrono_literals;

namespace {

// The predicate stays false, so a spurious wake-up does not end the wait; only the elapsed time or
// a stop request does. The mutex and condition variable can be local because nobody notifies them:
// the stop token wakes the wait by itself.
void sleep_for(std::stop_token st, std::chrono::milliseconds d) {
    std::mutex m;
    std::unique_lock lk(m);
    std::condition_variable_any cv;
    cv.wait_for(lk, st, d, [] { return false; });
}

// Terminal colour codes and the prompt bluetoothctl puts in front of its lines.
std::string plain_line(std::string line) {
    // The codes go first because the prompt pattern is anchored at the line start and a colour
    // code may stand before or inside the prompt: a coloured "[bluetooth]# Device ..." has to
    // become plain before the prompt can be cut off. The bytes 0x01 and 0x02 are readline's marks
    // around invisible prompt text.
    static const common::Pattern ansi("\x1b\\[[0-9;]*[A-Za-z]|\x01|\x02|\r");
    line = ansi.replace_all(line, "");
    static const common::Pattern prompt(R"(^\s*\[[^\]]*\]#\s*)");
    return prompt.replace_all(line, "");
}

// A partial write also gives false. The guard spans the write because a pipe whose reader has
// exited raises SIGPIPE, which by default ends the whole process.
bool send_line(common::Child& child, const std::string& line) {
    common::SigpipeGuard guard;
    const std::string data = line + "\n";
    return ::write(child.stdin_fd(), data.data(), data.size()) == static_cast<ssize_t>(data.size());
}

// Reads what is there within `limit`; empty at the end of output or on an error.
std::optional<std::string> read_some(common::Child& child, std::chrono::milliseconds limit,
                                     std::stop_token st) {
    // Callers rely on the difference between an empty string (quiet for the whole limit) and no
    // value (output ended, error or stop request).
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!st.stop_requested()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left <= 0ms) return std::string();  // nothing within the limit
        pollfd p{child.stdout_fd(), POLLIN, 0};
        // Slices of at most 250 ms let a stop request be noticed soon, even with a limit of 20 s.
        // After an interrupted or empty poll the loop computes the time left again.
        const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 250)));
        if (r < 0 && errno != EINTR) return std::nullopt;
        if (r <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(child.stdout_fd(), buf, sizeof buf);
        if (n <= 0) return std::nullopt;
        return std::string(buf, static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

// Error text is merged into the standard output, so the callers need to poll just one descriptor.
// The result can be null, which both callers check.
std::unique_ptr<common::Child> start_interactive(const std::string& program) {
    common::Child::Options opts;
    opts.pipe_stdin = true;
    opts.pipe_stdout = true;
    opts.stderr_to_stdout = true;
    return common::Child::spawn({program}, opts);
}

}  // namespace

// Gives at most one "yes" per call, because a single question can contain several of the prompt
// texts, such as "Authorize service" together with "(yes/no)". The "yes" comes before the trust
// commands.
std::vector<std::string> agent_replies(std::string_view text, std::set<std::string>& trusted,
                                       std::size_t prompt_from) {
    std::vector<std::string> out;
    for (std::string_view prompt :
         {"(yes/no)", "Confirm passkey", "Authorize service", "Request confirmation"}) {
        const auto at = text.rfind(prompt);
        // The end of the last occurrence decides. With prompt_from 64, a "(yes/no)" at 56 ends at
        // 64 and counts as answered, while one at 60 ends at 68 and gets a reply.
        if (at != std::string_view::npos && at + prompt.size() > prompt_from) {
            out.push_back("yes");
            break;
        }
    }
    // The full 17 characters are required, so an address cut at the end of a read does not match
    // until the next read completes it.
    static const common::Pattern device(R"(^Device ([0-9A-Fa-f:]{17})\b)");
    for (const auto& raw : common::split(text, '\n')) {
        const std::string line = plain_line(raw);
        const auto m = device.search(line);
        if (!m) continue;
        const std::string addr = common::to_upper(m->str(1));
        // insert() reports true the first time only, so repeated listings of a device give no
        // second command. The upper case makes both spellings of an address one key.
        if (trusted.insert(addr).second) out.push_back("trust " + addr);
    }
    return out;
}

// The cast is needed because iscntrl is undefined for negative values, which the bytes of a UTF-8
// name are where char is signed.
std::string clean_bluetooth_name(std::string_view name) {
    std::string out;
    for (char c : name)
        if (c != '"' && !std::iscntrl(static_cast<unsigned char>(c))) out += c;
    return common::trim(out);
}

std::optional<std::string> bluetooth_name_from_payload(std::string_view payload,
                                                       const std::string& own_name) {
    const auto parsed = common::lenient_parse(payload);
    if (!parsed.value) return std::nullopt;
    const auto& v = *parsed.value;
    std::string name;
    // Null counts as empty and other non-string values become their JSON text, so the number 12
    // gives the name "12".
    const auto text = [](const nlohmann::ordered_json& j) {
        return j.is_string() ? j.get<std::string>() : j.is_null() ? std::string() : j.dump();
    };
    if (v.is_array()) {
        if (v.size() < 2) return std::nullopt;
        const std::string target = common::trim(text(v[0]));
        // The target filters only when both it and the own name are non-blank: ["", "Hall"] is
        // accepted by every console, and a console without a name accepts any target.
        if (!target.empty() && !common::trim(own_name).empty() && target != common::trim(own_name))
            return std::nullopt;
        name = text(v[1]);
    } else if (v.is_object()) {
        if (auto it = v.find("name"); it != v.end() && !text(*it).empty())
            name = text(*it);
        else if (auto it2 = v.find("new_name"); it2 != v.end())
            name = text(*it2);
    }
    name = common::trim(name);
    if (name.empty()) return std::nullopt;
    return name;
}

bool set_bluetooth_alias(const std::string& name, const std::string& program) {
    const auto path = common::which(program);
    if (!path) {
        common::log("⚠️ bluetoothctl not found — adapter name not set");
        return false;
    }
    common::Child::Options opts;
    opts.pipe_stdin = true;
    auto child = common::Child::spawn({*path}, opts);
    if (!child) {
        common::log("⚠️ bluetoothctl could not start — adapter name not set");
        return false;
    }
    // The name must be cleaned first: a quote in it would end the alias early, and a line break
    // would start another command.
    send_line(*child, "system-alias \"" + clean_bluetooth_name(name) + "\"");
    send_line(*child, "exit");
    child->close_stdin();
    auto rc = child->wait(5s);
    if (!rc) {
        child->terminate();
        child->wait(2s);
        common::log("⚠️ bluetoothctl system-alias timed out");
        return false;
    }
    if (*rc != 0) {
        common::log("⚠️ bluetoothctl system-alias failed: exit " + std::to_string(*rc));
        return false;
    }
    return true;
}

std::string bluetoothctl_cmd(const std::vector<std::string>& commands, std::chrono::milliseconds timeout,
                             const std::string& program) {
    const auto path = common::which(program);
    if (!path) return "";
    common::Child::Options opts;
    opts.pipe_stdin = true;
    opts.pipe_stdout = true;
    auto child = common::Child::spawn({*path}, opts);
    if (!child) return "";
    for (const auto& c : commands) send_line(*child, c);
    send_line(*child, "exit");
    child->close_stdin();
    const auto until = std::chrono::steady_clock::now() + timeout;
    std::string out;
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        // One deadline covers the reading and the final wait. Output read so far is dropped, as
        // the caller could not tell it from a complete listing.
        if (left <= 0ms) {
            child->kill();
            child->wait(2s);
            return "";
        }
        pollfd p{child->stdout_fd(), POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno != EINTR) break;
        if (r <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(child->stdout_fd(), buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // The end of output does not prove that the process has exited, so it gets what is left of the
    // time limit, never less than 0 ms.
    const auto rc = child->wait(std::max(left, 0ms));
    if (!rc) {
        child->kill();
        child->wait(2s);
    }
    // An optional without a value also differs from 0, so a time-out and a non-zero exit both give
    // an empty result.
    if (rc != 0) return "";
    std::string plain;
    for (const auto& line : common::split(out, '\n')) plain += plain_line(line) + "\n";
    return plain;
}

BluetoothAgentKeeper::BluetoothAgentKeeper(BluetoothAgentDeps deps) : deps_(std::move(deps)) {
    if (!deps_.privileged)
        deps_.privileged = [](const std::vector<std::string>& argv, const std::string& input,
                              std::chrono::milliseconds timeout) {
            common::RunOptions opts;
            opts.timeout = timeout;
            opts.sudo = true;
            if (!input.empty()) opts.stdin_data = input;
            return common::run(argv, opts).ok();
        };
}

// Waits and reads end at a stop request, but a privileged recovery step is not interrupted, so the
// join can last until that step ends or times out.
BluetoothAgentKeeper::~BluetoothAgentKeeper() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
}

// A finished thread stays joinable, so a second call does nothing even when run() has already
// returned for want of bluetoothctl.
void BluetoothAgentKeeper::start() {
    if (thread_.joinable()) return;
    thread_ = std::jthread([this](std::stop_token st) {
        common::name_this_thread("bt-agent");
        run(st);
    });
}

// Passes when an adapter is listed and a scan prints at least one device line. The recovery
// follows a failure only, so a test that cannot be run counts as passed.
bool BluetoothAgentKeeper::_bt_radio_health_ok(std::stop_token st) {
    try {
        common::RunOptions opts;
        opts.timeout = 10s;
        if (common::trim(common::run({"timeout", "5", deps_.program, "list"}, opts).out).empty())
            return false;
        auto child = start_interactive(deps_.program);
        if (!child) return true;
        send_line(*child, "power on");
        send_line(*child, "scan on");
        std::string output;
        const auto scan_end = std::chrono::steady_clock::now() + deps_.scan_time;
        // Bounds a process that does not end after "exit". A scan time of 10 s gives 30 s, and 20
        // s gives 60 s.
        const auto hard_end = std::chrono::steady_clock::now() + std::max(deps_.scan_time * 3, 30000ms);
        bool stopped_scan = false;
        while (!st.stop_requested() && std::chrono::steady_clock::now() < hard_end) {
            // The input stays open until the scan time is over, since "exit" would end the process
            // and the scan with it.
            if (!stopped_scan && std::chrono::steady_clock::now() >= scan_end) {
                send_line(*child, "scan off");
                send_line(*child, "exit");
                child->close_stdin();
                stopped_scan = true;
            }
            auto piece = read_some(*child, 250ms, st);
            if (!piece) {
                if (stopped_scan) break;
                sleep_for(st, 250ms);  // output ended early: wait for the scan's end
                continue;
            }
            output += *piece;
        }
        child->kill();
        int devices = 0;
        for (const auto& line : common::split(output, '\n'))
            devices += line.find("Device ") != std::string::npos;
        return devices > 0;
    } catch (...) {
        return true;  // a test that cannot run says nothing about the radio
    }
}

// Stops the service, switches the radio off and on and starts the service again, with pauses of 1,
// 3, 2 and 4 units, 10 s in all at the default. True means that the steps passed, not that the
// radio works; run() repeats the health check for that.
bool BluetoothAgentKeeper::_bt_radio_recover(std::stop_token st) {
    std::filesystem::path state;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(deps_.rfkill_dir, ec)) {
        if (!e.path().filename().string().starts_with("rfkill")) continue;
        if (auto name = common::read_file(e.path() / "name"); name && common::trim(*name) == "bt_default") {
            state = e.path() / "state";
            break;
        }
    }
    if (state.empty()) {
        common::log("ℹ️ BT recover: no bt_default rfkill (non-RK board?) — skipped");
        return false;
    }
    const auto unit = deps_.recovery_pause_unit;
    const auto step = [&](const std::vector<std::string>& argv, const std::string& input,
                          std::chrono::seconds t) {
        // Throwing skips the remaining steps and leads to the single failure exit below.
        if (!deps_.privileged(argv, input, t)) throw std::runtime_error(common::join(argv, " ") + " failed");
    };
    try {
        step({"systemctl", "stop", "--no-block", "bluetooth"}, "", 20s);
        // The result is ignored on purpose here, as pkill also reports failure when no process
        // matched.
        for (const char* name : {"hciattach", "brcm_patchram_plus1"})
            deps_.privileged({"pkill", "-9", "-x", name}, "", 15s);
        sleep_for(st, unit);
        // tee opens the file inside the privileged process, which a redirection made by this one
        // would not do. In an rfkill state file 0 blocks the radio and 1 unblocks it.
        step({"tee", state.string()}, "0", 10s);
        sleep_for(st, unit * 3);
        step({"tee", state.string()}, "1", 10s);
        sleep_for(st, unit * 2);
        if (const auto init = runtime::system_path("/etc/init.d/bluetooth"); std::filesystem::exists(init))
            step({init, "start"}, "", 90s);
        step({"systemctl", "start", "bluetooth"}, "", 30s);
        sleep_for(st, unit * 4);
        common::RunOptions opts;
        opts.timeout = 15s;
        opts.stdin_data = "power on\npairable on\n";
        common::run({"timeout", "8", deps_.program}, opts);
        return true;
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ BT recover failed: ") + e.what());
        return false;
    }
}

void BluetoothAgentKeeper::run(std::stop_token st) {
    ::pthread_setname_np(::pthread_self(), "bt-agent-keeper");
    const auto program = common::which(deps_.program);
    if (!program) {
        common::log("ℹ️ bluetoothctl not found — BT agent keeper disabled");
        return;
    }
    // Allows one recovery at most: attempt 1 fails, the radio is recovered, attempt 2 tests again.
    // Whatever the outcome, the agent is started afterwards.
    for (int attempt = 1; attempt <= 2 && !st.stop_requested(); ++attempt) {
        if (_bt_radio_health_ok(st)) {
            if (!deps_.marker_file.empty() && !std::filesystem::exists(deps_.marker_file)) {
                common::write_store(deps_.marker_file, std::to_string(std::time(nullptr)));
                if (attempt == 2) common::log("✅ BT radio recovered after warm-reboot wedge");
            }
            break;
        }
        // An empty scan may just mean that no device is near. The marker left by an earlier passed
        // check is what makes a recovery worth its interruption.
        if (deps_.marker_file.empty() || !std::filesystem::exists(deps_.marker_file)) {
            common::log("ℹ️ BT scan empty but this site never saw a device — not recovering");
            break;
        }
        if (attempt == 2) break;
        common::log("⚠️ BT radio dead after boot (RK warm-reboot wedge) — recovering (try " +
                    std::to_string(attempt) + ")");
        if (!_bt_radio_recover(st)) break;
    }
    // Lives outside the loop so that a restarted bluetoothctl does not get the trust commands of
    // known devices again.
    std::set<std::string> trusted;
    while (!st.stop_requested()) {
        try {
            agent_run(st, trusted);
        } catch (const std::exception& e) {
            common::log(std::string("⚠️ BT agent keeper: ") + e.what());
        }
        sleep_for(st, deps_.restart_wait);
    }
}

void BluetoothAgentKeeper::agent_run(std::stop_token st, std::set<std::string>& trusted) {
    auto child = start_interactive(deps_.program);
    if (!child) throw std::runtime_error("bluetoothctl did not start");
    // The order matters: default-agent acts on the agent registered by the line before it.
    for (const char* line : {"agent NoInputNoOutput", "default-agent", "pairable on"})
        send_line(*child, line);
    std::string tail;
    std::optional<std::chrono::steady_clock::time_point> last_sweep;
    while (!st.stop_requested()) {
        // A quiet period gives an empty piece, not an end, so the loop still reaches the sweep
        // below without any output.
        auto piece = read_some(*child, deps_.read_limit, st);
        if (!piece) break;
        const std::string text = tail + *piece;
        // The tail completes a prompt or an address cut between two reads; a prompt that lies
        // wholly in it was answered already.
        for (const auto& reply : agent_replies(text, trusted, tail.size()))
            if (!send_line(*child, reply)) break;
        // With 100 characters of text the last 64 are kept, and the next round passes 64 as
        // prompt_from.
        tail = text.size() > 64 ? text.substr(text.size() - 64) : text;
        const auto now = std::chrono::steady_clock::now();
        // The first sweep follows the first read. Later ones are checked only after a read, so
        // with quiet output, a 20 s read limit and a 30 s period the next goes out after about 40
        // s.
        if (!last_sweep || now - *last_sweep > deps_.sweep_every) {
            last_sweep = now;
            // Both commands ask for the paired devices, as bluetoothctl releases differ in which
            // one they know. The answer arrives through the normal reads and is handled by
            // agent_replies().
            send_line(*child, "paired-devices");
            send_line(*child, "devices Paired");
        }
    }
    child->kill();
    child->wait(2s);
}

}  // namespace qiv::audio
