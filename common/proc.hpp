#pragma once
// Runs outside programs as argument lists, never through a shell. Each child gets its own
// process group so a time-out or a kill ends its whole tree.
//
// The guard on programs that change the machine. When QIV_NO_SYSTEM_CHANGES is set (every
// ctest test runs so), run(), Child::spawn() and spawn_detached() refuse to start a program of
// the table in proc_guard.cpp (systemctl, nmcli, timedatectl, apt-get, reboot, pkill, "ip" when
// it changes links, addresses or routes, ...) that resolves outside the test's own folders (the
// temporary directory and QIV_SYSTEM_ROOT): run() then returns started == false, spawn() null,
// spawn_detached() nullopt, and one log line names the program and its arguments. The same
// holds for such a program behind a wrapper (sudo, timeout, nsenter, ...) or inside a shell's
// -c text or script. A fake of the same name first on PATH in a test folder runs normally:
//
//     qiv::test::FakeTools tools({"systemctl"});            // tests/support/fake_tools.hpp
//     RunOptions o;
//     o.extra_env["PATH"] = tools.path();
//     run({"systemctl", "restart", "x"}, o);                 // runs the fake
//
// A test fixture that must change its own private network namespace (veth pairs, addresses,
// routes) sets `private_netns` on that call; the guard lets network tools through then, and
// only while the caller is in a network namespace other than the machine's. A tool that only
// sends on the network (arp-scan) runs in any namespace other than the machine's.
// Without QIV_NO_SYSTEM_CHANGES (a console) nothing is checked.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <sys/types.h>

namespace qiv::common {

// Every child that run() and Child::spawn() start carries <kStarterEnv>=<pid>:<start time>:<name>:
// the pid and start time of the process that started it and the file name of the program it
// ran, so a process left running by one that died (killed while wedged) can be told apart and
// ended at the next start. The name tells the started program from what it forks off, which
// inherits the tag (a sound server that pactl starts). spawn_detached() children and those
// with Options::may_outlive_us carry none.
inline constexpr const char* kStarterEnv = "QIV_STARTED_BY";
// The tag of a child of this process that runs `program` (a path or a name).
std::string starter_tag(std::string_view program);
struct StarterTag {
    pid_t pid = 0;
    unsigned long long start_time = 0;
    std::string program;  // empty in the tags of older versions, which carry no name
};
// What a tag names; nothing when it is malformed.
std::optional<StarterTag> parse_starter_tag(std::string_view tag);
// The kernel's start time of a process (clock ticks since boot); nothing when it is gone.
std::optional<unsigned long long> process_start_time(pid_t pid);

struct RunOptions {
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};  // zero or less: killed at once
    std::optional<std::string> stdin_data;                        // written then closed; /dev/null otherwise
    // Added to (or replacing in) the environment; a PATH given here also finds the program.
    std::map<std::string, std::string> extra_env;
    bool sudo = false;           // prefix "sudo -n" (skipped when already root); sudo may reset the env
    std::string cwd;             // empty: inherit
    bool capture_stderr = true;  // false: stderr -> /dev/null
    bool private_netns = false;  // changes only a private network namespace (see the guard above)
};

struct RunResult {
    bool started = false;  // false when the program could not be run at all (or the guard refused it)
    bool timed_out = false;
    int exit_code = -1;  // -1 when killed by a signal or not started
    int term_signal = 0;
    std::string out;
    std::string err;
    bool ok() const { return started && !timed_out && exit_code == 0; }
};

// Runs and waits (bounded by the time-out; the whole group is killed when it passes). Returns
// once the child has ended; a background grandchild still holding the output pipes is given
// at most one more second and then left running.
RunResult run(const std::vector<std::string>& argv, const RunOptions& opts = {});

// Full path of a program found on PATH (or the name itself when it holds a "/" and exists).
std::optional<std::string> which(const std::string& program);
// The same on a given PATH value.
std::optional<std::string> which(const std::string& program, const std::string& path_value);

// True when QIV_NO_SYSTEM_CHANGES is set to anything but a false word ("0", "false", "no", "off").
bool system_changes_blocked();
// Why the guard refuses `argv` (empty when it may run), with `path_value` the PATH the child
// sees. Checked whether or not the guard is on; run() and the others call it only when it is.
std::string system_change_refusal(const std::vector<std::string>& argv, const std::string& path_value,
                                  bool private_netns = false);

// A running child with its own process group. Output goes where the options say.
class Child {
public:
    struct Options {
        std::map<std::string, std::string> extra_env;
        // Left out of the clean-up of a later start (see kStarterEnv): for a program meant to
        // keep running when this process ends (the kiosk browser).
        bool may_outlive_us = false;
        bool sudo = false;
        std::string cwd;
        bool pipe_stdin = false;        // stdin() writable; /dev/null otherwise
        bool pipe_stdout = false;       // read_stdout() readable; /dev/null otherwise
        bool inherit_stdout = false;    // without pipe_stdout: the parent's stdout instead of /dev/null
        bool stderr_to_null = true;     // false: inherit the parent's stderr
        bool stderr_to_stdout = false;  // stderr goes where stdout goes (read_stdout() reads both)
        bool new_session = false;       // setsid instead of setpgid (detached launches)
        int stderr_fd = -1;             // an open descriptor stderr goes to (ours stays open)
        bool private_netns = false;     // changes only a private network namespace
    };

    static std::unique_ptr<Child> spawn(const std::vector<std::string>& argv, const Options& opts);
    static std::unique_ptr<Child> spawn(const std::vector<std::string>& argv) {
        return spawn(argv, Options{});
    }
    ~Child();  // kills the group when still running, and reaps it

    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // nullopt while running, the return code once ended (negative signal number when killed).
    std::optional<int> poll();
    void terminate();  // SIGTERM to the group
    void kill();       // SIGKILL to the group
    // Waits up to `timeout`; nullopt when still running.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    std::optional<int> returncode() const { return rc_; }
    // Lets the child outlive this object: it is neither ended nor waited for here.
    void release() { pid_ = -1; }

    // Writes to stdin_fd() raise SIGPIPE when the child has gone: hold a SigpipeGuard
    // (common/sigpipe.hpp) around them unless the program ignores SIGPIPE.
    int stdin_fd() const { return in_fd_; }
    int stdout_fd() const { return out_fd_; }
    void close_stdin();

private:
    Child() = default;
    pid_t pid_ = -1;
    int in_fd_ = -1;
    int out_fd_ = -1;
    std::optional<int> rc_;
};

// Starts a program detached from us (own session, no pipes, not waited for). Returns its pid.
std::optional<pid_t> spawn_detached(const std::vector<std::string>& argv,
                                    const std::map<std::string, std::string>& extra_env = {});

struct DetachedOptions {
    std::map<std::string, std::string> extra_env;
    std::string cwd;            // empty: inherit
    std::string append_output;  // stdout and stderr appended to this file; empty: /dev/null
    bool private_netns = false;
};
// As above; `error` says why nothing started (the output file, the program).
std::optional<pid_t> spawn_detached(const std::vector<std::string>& argv, const DetachedOptions& opts,
                                    std::string* error = nullptr);

}  // namespace qiv::common
