#pragma once
// The environment of a QIV_UI started by a test: install root and /userdata moved, the web
// console as a child on free loopback ports, HTTPS, legacy ports and port freeing off.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "common/proc.hpp"
#include "tests/support/mosquitto_broker.hpp"
#include "tests/support/output_watch.hpp"
#include "tests/support/raw_http_client.hpp"

namespace qiv::test {

inline std::map<std::string, std::string> backend_test_env(const std::filesystem::path& root,
                                                           const std::filesystem::path& userdata) {
    // HOME too: the kiosk browser's profile and other per-user files stay in the test's folder.
    return {{"HOME", (root.parent_path() / "home").string()},
            {"QIV_BASE_PATH", root.string()},
            {"QIV_USERDATA_ROOT", userdata.string()},
            {"QIV_WEB_IN_THREAD", "0"},
            {"QIV_PORT_CLEANUP", "0"},
            {"QIV_HTTP_PORT", std::to_string(free_loopback_port())},
            {"QIV_HTTPS_PORT", std::to_string(free_loopback_port())},
            {"QIV_ENABLE_HTTPS", "0"},
            {"QIV_LEGACY_PORTS", "0"},
            {"QIV_MQTT_BROWSER_PROXY_PORT", std::to_string(free_loopback_port())}};
}

// A console named "Hall" on the local broker at 127.0.0.1, without SIP: root/Support with its
// settings record, and the /userdata stand-in.
inline void write_local_console(const std::filesystem::path& root, const std::filesystem::path& userdata) {
    std::filesystem::create_directories(root / "Support");
    std::filesystem::create_directories(userdata);
    common::write_file(root / "Support" / "Set_Console.txt",
                       nlohmann::json{{"console_account", {{"Sp_Name", "Hall"}, {"MQTT IP", "127.0.0.1"}}},
                                      {"sip_enabled", false}}
                           .dump(4));
}

// The same below `dir` (root/ and userdata/), with the cloud broker on localhost for the given
// node and secret, trusting `ca_file`.
inline std::map<std::string, std::string> cloud_console_env(const std::filesystem::path& dir,
                                                            const std::string& node,
                                                            const std::string& secret,
                                                            const std::filesystem::path& ca_file) {
    auto env = backend_test_env(dir / "root", dir / "userdata");
    env.insert({{"QIV_CLOUD_MQTT_HOST", "localhost"},
                {"QIV_CLOUD_NODE_ID", node},
                {"QIV_CLOUD_SECRET", secret},
                {"SSL_CERT_FILE", ca_file.string()}});
    return env;
}

// QIV_UI started with `env` and its web console in a thread of its own; `out` watches what it
// writes. Null when it could not be started.
inline std::unique_ptr<common::Child> spawn_console_with_web(std::map<std::string, std::string> env,
                                                             std::unique_ptr<OutputWatch>& out) {
    env["QIV_WEB_IN_THREAD"] = "1";
    common::Child::Options opts;
    opts.pipe_stdout = true;
    opts.extra_env = std::move(env);
    auto child = common::Child::spawn({std::string(QIV_BINARY_DIR) + "/app/QIV_UI"}, opts);
    if (child) out = std::make_unique<OutputWatch>(*child);
    return child;
}

// A request to the console's HTTP port from the console itself (loopback, no session), with a
// JSON body unless `body` is null; one minute to answer (LAN scans take seconds).
inline HttpReply console_call(int port, const std::string& method, const std::string& target,
                              const nlohmann::json& body = nullptr) {
    std::vector<std::pair<std::string, std::string>> headers = {{"Host", "127.0.0.1"},
                                                                {"Connection", "close"}};
    if (!body.is_null()) headers.emplace_back("Content-Type", "application/json");
    return http_request(static_cast<std::uint16_t>(port), method, target, headers,
                        body.is_null() ? "" : body.dump(), false, std::chrono::seconds(60));
}

// Every process below `root`, read from /proc while `root` still runs. baresip and its SIP
// redirect run in process groups of their own: killing the backend's group leaves them behind,
// holding SIP ports the later tests need.
inline std::vector<pid_t> process_descendants(pid_t root) {
    std::multimap<pid_t, pid_t> children;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto stat = common::read_file(e.path() / "stat");
        if (!stat) continue;
        const auto close = stat->rfind(')');
        if (close == std::string::npos) continue;
        int ppid = 0;
        char state = 0;
        if (std::sscanf(stat->c_str() + close + 1, " %c %d", &state, &ppid) == 2)
            children.emplace(ppid, std::stoi(name));
    }
    std::vector<pid_t> found;
    std::vector<pid_t> todo{root};
    while (!todo.empty()) {
        const pid_t p = todo.back();
        todo.pop_back();
        for (auto [it, end] = children.equal_range(p); it != end; ++it) {
            found.push_back(it->second);
            todo.push_back(it->second);
        }
    }
    return found;
}

// The value of `key` in the environment a process was started with.
inline std::optional<std::string> start_env(pid_t pid, std::string_view key) {
    const auto env = common::read_file("/proc/" + std::to_string(pid) + "/environ");
    if (!env) return std::nullopt;
    for (std::size_t at = 0; at < env->size();) {
        const std::size_t end = std::min(env->find('\0', at), env->size());
        const std::string_view entry(env->data() + at, end - at);
        if (entry.size() > key.size() && entry.starts_with(key) && entry[key.size()] == '=')
            return std::string(entry.substr(key.size() + 1));
        at = end + 1;
    }
    return std::nullopt;
}

// Every process, other than this one, started under the console installed at `root`: each
// carries its marker, also once a kill of its starter has handed it to init.
inline std::vector<pid_t> console_processes(const std::filesystem::path& root) {
    const auto plain = [](std::string text) {
        while (text.size() > 1 && text.back() == '/') text.pop_back();
        return text;
    };
    const std::string want = plain(root.string());
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        if (pid == ::getpid()) continue;
        if (const auto marker = start_env(pid, "QIV_CONSOLE_ROOT"); marker && plain(*marker) == want)
            found.push_back(pid);
    }
    return found;
}

// Ends whatever still runs under the console installed at `root`: asked first, so servers such
// as Xvfb remove their lock and socket files (left behind, they block the next run's display),
// then killed.
inline void kill_console_processes(const std::filesystem::path& root) {
    using namespace std::chrono_literals;
    if (root.empty()) return;
    auto left = console_processes(root);
    if (left.empty()) return;
    for (const pid_t p : left) ::kill(p, SIGTERM);
    for (const auto end = std::chrono::steady_clock::now() + 2s;
         !left.empty() && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(50ms);
        left = console_processes(root);
    }
    for (const pid_t p : left) ::kill(p, SIGKILL);
}

// Kills a backend outright together with everything it started.
inline void kill_backend(common::Child& child) {
    using namespace std::chrono_literals;
    const auto below = process_descendants(child.pid());
    const auto root = start_env(child.pid(), "QIV_BASE_PATH");
    child.kill();
    // What a child started and left running (its starter gone before the kill) is no descendant.
    if (root) kill_console_processes(*root);
    for (const pid_t p : below) ::kill(p, SIGKILL);
    child.wait(5s);
}

// SIGTERM, the stop line, then a bounded wait; killed if it hangs so no backend outlives a test.
inline void stop_backend(common::Child& child, OutputWatch& out) {
    using namespace std::chrono_literals;
    ::kill(child.pid(), SIGTERM);
    out.wait_for("✅ QIV Headless Backend stopped", 15s);
    if (!child.wait(10s)) kill_backend(child);
}

// Ends a backend the test started, and everything it started, on every way out of the scope (a
// failed ASSERT too): the Child alone ends only the backend's process group, while baresip and
// the encoders run in groups of their own. A backend the test stopped already is left alone;
// what it left behind is killed all the same. Declare it after the Child it watches. `child` may
// be empty or filled later, then give `root`; without it the install root is read from the
// running child here.
class BackendGuard {
public:
    explicit BackendGuard(std::unique_ptr<common::Child>& child, std::filesystem::path root = {})
        : child_(child), root_(std::move(root)) {
        if (root_.empty() && child_ && !child_->poll())
            root_ = start_env(child_->pid(), "QIV_BASE_PATH").value_or("");
    }
    ~BackendGuard() {
        if (child_ && !child_->poll()) kill_backend(*child_);
        kill_console_processes(root_);
    }
    BackendGuard(const BackendGuard&) = delete;
    BackendGuard& operator=(const BackendGuard&) = delete;

private:
    std::unique_ptr<common::Child>& child_;
    std::filesystem::path root_;
};

}  // namespace qiv::test
