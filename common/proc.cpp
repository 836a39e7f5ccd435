/*
 * Turns an argument list into a running process, either waited for, held as an object, or cut
 * loose. All three paths first have make_plan() settle the arguments, environment and program
 * path. run() and Child::spawn() then hand that plan to start(), which uses posix_spawn, while
 * spawn_detached() forks twice and ends in exec_child(). Descriptors sit in Fd holders until a
 * child object takes them over, so early returns close them. A child started by start() leads its
 * own process group, which is why later signals go to the negated pid.
 */
#include "common/proc.hpp"

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/sigpipe.hpp"
#include "common/text.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qiv::common {

namespace {

using steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

// After the direct child ends, how long we still wait for a grandchild that holds its pipes.
constexpr milliseconds kPipeGrace{1000};

// With either value the child's pid is also its group id: own calls setpgid only, session calls
// setsid, which also leaves the controlling terminal.
enum class Group { own, session };

// Everything the child needs, prepared before fork: after fork only async-signal-safe calls.
struct Plan {
    std::string path;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string cwd;
    // Points into args and ends with a null pointer, so args must not change once this is filled;
    // envp depends on env in the same way.
    std::vector<char*> argv;
    std::vector<char*> envp;
    // Upper bound for the close loop in close_from(), used only when the close_range call fails.
    int max_fd = 1024;
};

// The fixed list applies only when PATH is unset. A PATH set to nothing comes back as an empty
// string, which find_on_path() reads as the working directory.
std::string default_path() {
    const char* p = std::getenv("PATH");
    return p ? p : "/usr/local/bin:/usr/bin:/bin";
}

// The regular-file test is needed because directories usually carry execute permission too and
// would pass access() alone.
bool is_executable_file(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// A name holding a slash is checked as it stands and never searched for, as a shell does.
std::optional<std::string> find_on_path(const std::string& program, const std::string& path_value) {
    if (program.empty()) return std::nullopt;
    if (program.find('/') != std::string::npos) {
        if (is_executable_file(program)) return program;
        return std::nullopt;
    }
    std::size_t start = 0;
    // The bound is inclusive so that a trailing colon still counts as an empty entry. For "/a:"
    // the first pass tries /a, then start is 3, equal to the size, and the second pass tries the
    // working directory.
    while (start <= path_value.size()) {
        std::size_t end = path_value.find(':', start);
        if (end == std::string::npos) end = path_value.size();
        // An empty PATH entry means the working directory.
        const std::string candidate =
            (end > start ? path_value.substr(start, end - start) : std::string(".")) + "/" + program;
        if (is_executable_file(candidate)) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

// Whether a child is one of ours that ends with us (tagged with its starter), or one that may
// outlive us (never tagged, and the tag we inherited is not passed on either).
enum class Tag { starter, none };

// Heap-held so the argv/envp pointers into its strings stay valid. Null when the program is
// missing or the guard refused it (`refusal` then says why).
std::unique_ptr<Plan> make_plan(const std::vector<std::string>& argv,
                                const std::map<std::string, std::string>& extra_env, bool sudo,
                                const std::string& cwd, bool private_netns, Tag tag,
                                std::string* refusal = nullptr) {
    // Callers rely on this check: once a plan exists, argv[0] is there and not empty.
    if (argv.empty() || argv[0].empty()) return nullptr;
    auto plan_ptr = std::make_unique<Plan>();
    Plan& plan = *plan_ptr;
    // With -n sudo fails instead of asking for a password. From here args[0] is sudo, so the
    // lookup below finds sudo itself, and a missing target shows up as sudo's exit code rather
    // than as a null plan.
    if (sudo && ::geteuid() != 0) plan.args = {"sudo", "-n"};
    plan.args.insert(plan.args.end(), argv.begin(), argv.end());

    std::string path_value = default_path();
    // Inherited entries that extra_env replaces are dropped here, so a replaced name does not
    // appear twice in the child's environment.
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq != std::string::npos && extra_env.count(entry.substr(0, eq))) continue;
        // Dropped for both kinds of Tag: a tag inherited from our own starter would name the wrong
        // parent.
        if (eq != std::string::npos && std::string_view(entry).substr(0, eq) == kStarterEnv) continue;
        plan.env.push_back(std::move(entry));
    }
    for (const auto& [k, v] : extra_env) {
        plan.env.push_back(k + "=" + v);
        // The lookup must use the PATH the child will see, not ours.
        if (k == "PATH") path_value = v;
    }

    // Asked before the lookup and with any sudo prefix in place, so a refusal is reported even
    // when the program does not exist.
    if (system_changes_blocked()) {
        std::string why = system_change_refusal(plan.args, path_value, private_netns);
        if (!why.empty()) {
            log("⛔ Not started (QIV_NO_SYSTEM_CHANGES): " + why);
            if (refusal) *refusal = "not started (QIV_NO_SYSTEM_CHANGES): " + why;
            return nullptr;
        }
    }

    auto found = find_on_path(plan.args[0], path_value);
    if (!found) return nullptr;
    plan.path = *found;
    // Named by the file run, as the kernel names the process (a script's own name, not its
    // interpreter's).
    if (tag == Tag::starter && !extra_env.count(kStarterEnv))
        plan.env.push_back(std::string(kStarterEnv) + "=" + starter_tag(plan.path));
    plan.cwd = cwd;
    // Pointers are taken only after the last change to args and env. A later push_back could
    // reallocate the vector and move short strings, whose characters live inside the string
    // object, leaving these pointers dangling.
    for (auto& a : plan.args) plan.argv.push_back(a.data());
    plan.argv.push_back(nullptr);
    for (auto& e : plan.env) plan.envp.push_back(e.data());
    plan.envp.push_back(nullptr);
    // sysconf may give -1 for no fixed limit, or a huge number that would make the close loop very
    // slow, hence the fallback and the cap of 65536.
    long open_max = ::sysconf(_SC_OPEN_MAX);
    plan.max_fd = open_max > 0 ? static_cast<int>(std::min<long>(open_max, 65536)) : 1024;
    return plan_ptr;
}

// Closes first up to but not including last_exclusive; INT32_MAX means no upper end. The system
// call takes an inclusive end, hence the minus one: 3 and 7 close descriptors 3 to 6. If the
// kernel refuses the call, descriptors are closed one by one, up to max_fd.
void close_from(int first, int last_exclusive, int max_fd) {
    if (first >= last_exclusive) return;
    unsigned hi = last_exclusive == INT32_MAX ? ~0U : static_cast<unsigned>(last_exclusive - 1);
    if (::syscall(SYS_close_range, static_cast<unsigned>(first), hi, 0) == 0) return;
    int end = std::min(last_exclusive, max_fd);
    for (int fd = first; fd < end; ++fd) ::close(fd);
}

// Runs in the forked child: async-signal-safe calls only. `fds` become 0, 1, 2.
[[noreturn]] void exec_child(const Plan& plan, int fds[3], int errpipe, Group group) {
    // The report pipe must be clear of 0 to 2, which are about to be overwritten. Its copy stays
    // close-on-exec, so a successful exec closes it and the reader sees end of file.
    if (errpipe < 3) errpipe = ::fcntl(errpipe, F_DUPFD_CLOEXEC, 3);
    // A blocked signal mask survives exec, so it is cleared along with the ignored signals below.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Ignored signals survive exec; a child must start with the defaults.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    }
    if (group == Group::session) {
        ::setsid();
    } else {
        ::setpgid(0, 0);
    }
    // Move sources out of the 0..2 range first so one dup2 cannot overwrite another's source.
    for (int i = 0; i < 3; ++i) {
        if (fds[i] < 3 && fds[i] != i) fds[i] = ::fcntl(fds[i], F_DUPFD, 3);
    }
    for (int i = 0; i < 3; ++i) {
        if (fds[i] != i) ::dup2(fds[i], i);
    }
    // Carries the errno of a failed chdir or exec; a failed chdir skips the exec, so the program
    // never runs in the wrong directory.
    int err = 0;
    if (!plan.cwd.empty() && ::chdir(plan.cwd.c_str()) != 0) err = errno;
    if (err == 0) {
        // Two ranges leave just the report pipe open above 2. With errpipe 7 they are 3 to 6, then
        // 8 and up.
        close_from(3, errpipe, plan.max_fd);
        close_from(errpipe + 1, INT32_MAX, plan.max_fd);
        ::execve(plan.path.c_str(), plan.argv.data(), plan.envp.data());
        // Reached only when execve failed, since on success it does not return.
        err = errno;
    }
    // Sends the errno as raw bytes for the parent's read_full(). The _exit that follows skips exit
    // handlers and stdio buffers copied from the parent, which must not run or be flushed twice.
    while (::write(errpipe, &err, sizeof err) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

// Keeps reading through short reads and interruptions. A result below n means end of file or an
// error came first; 0 means nothing was received.
int read_full(int fd, void* buf, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, static_cast<char*>(buf) + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    return static_cast<int>(got);
}

// Restarts after a signal. With WNOHANG the result is 0 while the child still runs.
pid_t wait_pid(pid_t pid, int* status, int flags) {
    pid_t r;
    do {
        r = ::waitpid(pid, status, flags);
    } while (r < 0 && errno == EINTR);
    return r;
}

// Starts the program; returns the pid, or -1 when it could not be started.
//
// posix_spawn, not fork: glibc starts the child in our address space (vfork-like), so the cost
// does not grow with our memory. fork copies the page tables of a large process, and while it
// does, a sanitizer build holds its allocator lock, stalling every thread that allocates.
pid_t start(const Plan& plan, int fd0, int fd1, int fd2, Group group) {
    // The child's 0..2 come from copies above 2, so no dup2 overwrites another one's source and
    // each dup2 clears close-on-exec on what the child gets.
    int high[3] = {-1, -1, -1};
    // Each entry is set back to -1 as it is closed, so entries not yet filled and a repeated call
    // do no harm.
    const auto close_high = [&] {
        for (int& fd : high)
            if (fd >= 0) ::close(std::exchange(fd, -1));
    };
    const int fds[3] = {fd0, fd1, fd2};
    for (int i = 0; i < 3; ++i) {
        // The same descriptor may be passed for several streams; each gets its own copy. The
        // copies are close-on-exec so a program started by another thread meanwhile does not keep
        // them.
        high[i] = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
        if (high[i] < 0) {
            close_high();
            return -1;
        }
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
    // The actions run in the order they are added: the copies must be in place on 0 to 2 before
    // the last action closes everything from 3 up.
    for (int i = 0; i < 3; ++i) ::posix_spawn_file_actions_adddup2(&actions, high[i], i);
    if (!plan.cwd.empty()) ::posix_spawn_file_actions_addchdir_np(&actions, plan.cwd.c_str());
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // Ignored signals survive exec and a blocked mask is inherited: a child starts with defaults.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawnattr_setsigdefault(&attr, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (group == Group::session) {
        flags |= POSIX_SPAWN_SETSID;
    } else {
        // Group 0 means a new group whose id is the child's pid.
        flags |= POSIX_SPAWN_SETPGROUP;
        ::posix_spawnattr_setpgroup(&attr, 0);
    }
    ::posix_spawnattr_setflags(&attr, flags);
    pid_t pid = -1;
    // posix_spawn returns the error number itself and does not report through errno. With glibc a
    // failed exec or directory change in the child is reported here too.
    const int rc =
        ::posix_spawn(&pid, plan.path.c_str(), &actions, &attr, plan.argv.data(), plan.envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
    close_high();
    return rc == 0 ? pid : -1;
}

// Sole owner of one descriptor; a negative value means it holds nothing. Copying is off because
// two owners would close the same number twice, the second time perhaps hitting an unrelated file.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset(int f = -1) {
        if (fd >= 0) ::close(fd);
        fd = f;
    }
    // Gives up ownership without closing; the caller must close the result.
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

int open_null() {
    return ::open("/dev/null", O_RDWR | O_CLOEXEC);
}

void set_nonblocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// A pidfd becomes readable when its process ends, so poll() can wait for that together with the
// pipes. Callers treat a negative result as a cue to check at short intervals.
int pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// Exit status, or minus the signal number.
int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return -1;
}

// Reads what is there; false on end of file or error.
bool drain(int fd, std::string& into) {
    char buf[16384];
    for (;;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r > 0) {
            into.append(buf, static_cast<std::size_t>(r));
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        return false;
    }
}

// The cast cuts off fractions, so one is added: 2.7 ms left becomes 2, then 3. Without it the last
// fraction of a millisecond would give a wait of 0 and a busy loop.
int ms_until(steady::time_point t) {
    auto d = std::chrono::duration_cast<milliseconds>(t - steady::now()).count();
    if (d < 0) return 0;
    return static_cast<int>(std::min<long long>(d + 1, INT32_MAX));
}

}  // namespace

std::optional<unsigned long long> process_start_time(pid_t pid) {
    const auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return std::nullopt;
    // The process name stands in parentheses and may itself hold spaces or a closing parenthesis,
    // so only the last one reliably ends it.
    const auto close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // After the name: state is field 3; the start time is field 22.
    std::vector<std::string> fields;
    for (auto& f : split(std::string_view(*stat).substr(close + 1), ' '))
        if (!f.empty()) fields.push_back(std::move(f));
    // Index 0 is field 3, so field 22 is index 19 and at least 20 fields are needed. The empty
    // piece before the first space was skipped above.
    if (fields.size() < 20) return std::nullopt;
    return std::strtoull(fields[19].c_str(), nullptr, 10);
}

std::string starter_tag(std::string_view program) {
    // Read once: they never change, and no child of ours runs this code before its exec.
    static const std::string self = [] {
        const pid_t pid = ::getpid();
        return std::to_string(pid) + ":" + std::to_string(process_start_time(pid).value_or(0));
    }();
    // Only the part after the last slash is used: for /usr/bin/pactl in a process with pid 42 and
    // start time 900 the tag is 42:900:pactl.
    const auto slash = program.rfind('/');
    return self + ":" + std::string(slash == std::string_view::npos ? program : program.substr(slash + 1));
}

// Accepts "42:900" (no program) and "42:900:a:b" (program "a:b"), but not "42:900:" or "42x:900".
std::optional<StarterTag> parse_starter_tag(std::string_view tag) {
    const auto colon = tag.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    // The name follows a second colon, and may hold colons itself.
    const auto second = tag.find(':', colon + 1);
    const auto numbers_end = second == std::string_view::npos ? tag.size() : second;
    // Read into a wider type so the range can be checked before it is narrowed to pid_t.
    long pid = 0;
    StarterTag out;
    const auto a = std::from_chars(tag.data(), tag.data() + colon, pid);
    const auto b = std::from_chars(tag.data() + colon + 1, tag.data() + numbers_end, out.start_time);
    // A parse that stops short of the separator means stray characters, so both the error code and
    // the end position are checked.
    if (a.ec != std::errc() || a.ptr != tag.data() + colon || b.ec != std::errc() ||
        b.ptr != tag.data() + numbers_end || pid <= 0 || pid > std::numeric_limits<pid_t>::max())
        return std::nullopt;
    if (second != std::string_view::npos) {
        out.program = std::string(tag.substr(second + 1));
        if (out.program.empty()) return std::nullopt;
    }
    out.pid = static_cast<pid_t>(pid);
    return out;
}

std::optional<std::string> which(const std::string& program) {
    return find_on_path(program, default_path());
}

std::optional<std::string> which(const std::string& program, const std::string& path_value) {
    return find_on_path(program, path_value);
}

RunResult run(const std::vector<std::string>& argv, const RunOptions& opts) {
    RunResult res;
    auto plan =
        make_plan(argv, opts.extra_env, opts.sudo, opts.cwd, opts.private_netns, Tag::starter, &res.err);
    // started stays false; err holds the guard's reason if it refused, and is empty if the program
    // was not found.
    if (!plan) return res;

    Fd null_fd(open_null());
    // Pipes that are not wanted keep -1, so their holders own nothing and the tests on fd below
    // skip them.
    int p_in[2] = {-1, -1}, p_out[2] = {-1, -1}, p_err[2] = {-1, -1};
    if (opts.stdin_data && ::pipe2(p_in, O_CLOEXEC) != 0) return res;
    Fd in_r(p_in[0]), in_w(p_in[1]);
    if (::pipe2(p_out, O_CLOEXEC) != 0) return res;
    Fd out_r(p_out[0]), out_w(p_out[1]);
    if (opts.capture_stderr && ::pipe2(p_err, O_CLOEXEC) != 0) return res;
    Fd err_r(p_err[0]), err_w(p_err[1]);
    if (null_fd.fd < 0 && (!opts.stdin_data || !opts.capture_stderr)) return res;

    pid_t pid = start(*plan, opts.stdin_data ? in_r.fd : null_fd.fd, out_w.fd,
                      opts.capture_stderr ? err_w.fd : null_fd.fd, Group::own);
    // Our copies of the child's ends must go now. While we hold a write end, the read end never
    // reaches end of file, and while we hold the read end of its input, we would not notice that
    // the child stopped reading.
    in_r.reset();
    out_w.reset();
    err_w.reset();
    null_fd.reset();
    if (pid < 0) return res;
    res.started = true;

    SigpipeGuard sigpipe_guard;
    const std::string empty;
    const std::string& data = opts.stdin_data ? *opts.stdin_data : empty;
    std::size_t written = 0;
    if (in_w.fd >= 0) {
        // With nothing to send, closing at once lets the child read end of file.
        if (data.empty())
            in_w.reset();
        else
            set_nonblocking(in_w.fd);
    }
    set_nonblocking(out_r.fd);
    if (err_r.fd >= 0) set_nonblocking(err_r.fd);
    // The child is not yet reaped by us, so its pid still refers to it.
    Fd pidfd(pidfd_open(pid));

    const auto deadline = steady::now() + std::max(opts.timeout, milliseconds(0));
    std::optional<steady::time_point> pipes_until;  // set once the child has ended
    bool reaped = false;
    int status = 0;

    for (;;) {
        if (!reaped) {
            pid_t r = wait_pid(pid, &status, WNOHANG);
            // ECHILD means the kernel or someone else already reaped it, as when SIGCHLD is
            // ignored. The status is then lost, and -1 marks that for the end of this function.
            if (r == pid || (r < 0 && errno == ECHILD)) {
                reaped = true;
                if (r < 0) status = -1;
                pidfd.reset();
                // The grace never runs past the time-out. With 30 s allowed and a child that ends
                // after 29.5 s, the pipes get 0.5 s, not a full second.
                pipes_until = std::min(deadline, steady::now() + kPipeGrace);
            }
        }
        bool pipes_open = out_r.fd >= 0 || err_r.fd >= 0;
        if (reaped && (!pipes_open || steady::now() >= *pipes_until)) break;
        // Tested after waitpid, so a child seen to have ended by the deadline counts as finished,
        // not timed out.
        if (!reaped && steady::now() >= deadline) {
            ::kill(-pid, SIGKILL);
            wait_pid(pid, &status, 0);
            reaped = true;
            res.timed_out = true;
            // Output already in the pipes is still collected, so a timed-out result can carry
            // partial text.
            if (out_r.fd >= 0) drain(out_r.fd, res.out);
            if (err_r.fd >= 0) drain(err_r.fd, res.err);
            break;
        }

        // Room for the two outputs, the input and the pidfd. An index left at -1 means that stream
        // is not polled in this round.
        pollfd pfds[4];
        int n = 0;
        int i_out = -1, i_err = -1, i_in = -1;
        if (out_r.fd >= 0) pfds[i_out = n++] = {out_r.fd, POLLIN, 0};
        if (err_r.fd >= 0) pfds[i_err = n++] = {err_r.fd, POLLIN, 0};
        if (in_w.fd >= 0) pfds[i_in = n++] = {in_w.fd, POLLOUT, 0};
        if (!reaped && pidfd.fd >= 0) pfds[n++] = {pidfd.fd, POLLIN, 0};
        int wait_ms = ms_until(reaped ? *pipes_until : deadline);
        // Without a pidfd the child's end is only seen by polling waitpid.
        if (!reaped && pidfd.fd < 0) wait_ms = std::min(wait_ms, 10);
        int pr = ::poll(pfds, static_cast<nfds_t>(n), wait_ms);
        if (pr < 0 && errno != EINTR) break;
        // Time ran out or a signal arrived; the top of the loop decides what that means.
        if (pr <= 0) continue;
        // Any event leads to a read, not just POLLIN: a hang-up can arrive with data still
        // waiting, and drain() reads up to the end of file before the pipe is closed.
        if (i_out >= 0 && pfds[i_out].revents && !drain(out_r.fd, res.out)) out_r.reset();
        if (i_err >= 0 && pfds[i_err].revents && !drain(err_r.fd, res.err)) err_r.reset();
        if (i_in >= 0 && pfds[i_in].revents) {
            // The reader has gone. Unsent input is dropped and the run goes on, since a program
            // may end without reading everything.
            if (pfds[i_in].revents & (POLLERR | POLLHUP)) {
                in_w.reset();
            } else {
                // A write may take only part of the data; written remembers where to go on.
                // Closing after the last byte is what tells the child its input is complete.
                ssize_t w = ::write(in_w.fd, data.data() + written, data.size() - written);
                if (w > 0) written += static_cast<std::size_t>(w);
                if ((w < 0 && errno != EAGAIN && errno != EINTR) || written >= data.size()) in_w.reset();
            }
        }
    }

    if (status != -1) {
        if (WIFEXITED(status)) res.exit_code = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) res.term_signal = WTERMSIG(status);
    }
    return res;
}

// Returns null for every failure. No refusal text is passed on; the guard's reason appears only in
// the log.
std::unique_ptr<Child> Child::spawn(const std::vector<std::string>& argv, const Options& opts) {
    auto plan = make_plan(argv, opts.extra_env, opts.sudo, opts.cwd, opts.private_netns,
                          opts.may_outlive_us ? Tag::none : Tag::starter);
    if (!plan) return nullptr;
    Fd null_fd(open_null());
    if (null_fd.fd < 0) return nullptr;
    int p_in[2] = {-1, -1}, p_out[2] = {-1, -1};
    if (opts.pipe_stdin && ::pipe2(p_in, O_CLOEXEC) != 0) return nullptr;
    Fd in_r(p_in[0]), in_w(p_in[1]);
    if (opts.pipe_stdout && ::pipe2(p_out, O_CLOEXEC) != 0) return nullptr;
    Fd out_r(p_out[0]), out_w(p_out[1]);

    // pipe_stdout wins over inherit_stdout. For stderr below, stderr_fd wins over
    // stderr_to_stdout, which wins over stderr_to_null.
    const int out_fd = opts.pipe_stdout ? out_w.fd : (opts.inherit_stdout ? STDOUT_FILENO : null_fd.fd);
    pid_t pid = start(*plan, opts.pipe_stdin ? in_r.fd : null_fd.fd, out_fd,
                      opts.stderr_fd >= 0     ? opts.stderr_fd
                      : opts.stderr_to_stdout ? out_fd
                                              : (opts.stderr_to_null ? null_fd.fd : STDERR_FILENO),
                      opts.new_session ? Group::session : Group::own);
    if (pid < 0) return nullptr;
    // The constructor is private, so make_unique cannot reach it.
    std::unique_ptr<Child> child(new Child());
    child->pid_ = pid;
    // From here the object owns our pipe ends, or -1 where none was asked for. They stay blocking,
    // unlike those in run().
    child->in_fd_ = in_w.release();
    child->out_fd_ = out_r.release();
    return child;
}

// After release() pid_ is -1, so the child is left alone and only the pipe ends are closed. The
// wait is bounded, so destruction cannot hang on a child the kernel is slow to end.
Child::~Child() {
    if (pid_ > 0 && !rc_) {
        kill();
        wait(std::chrono::seconds(5));
    }
    close_stdin();
    if (out_fd_ >= 0) ::close(out_fd_);
}

std::optional<int> Child::poll() {
    // Once a result is stored, waitpid is not called again: the pid has been given back and may
    // belong to another process.
    if (rc_ || pid_ <= 0) return rc_;
    int status = 0;
    pid_t r = wait_pid(pid_, &status, WNOHANG);
    if (r == pid_) {
        rc_ = decode_status(status);
    } else if (r < 0 && errno == ECHILD) {
        rc_ = -1;  // reaped elsewhere (SIGCHLD ignored): the code is lost
    }
    return rc_;
}

void Child::terminate() {
    // The poll comes first so that no signal goes to a pid that was already reaped and perhaps
    // reused.
    if (pid_ > 0 && !poll()) ::kill(-pid_, SIGTERM);
}

void Child::kill() {
    if (pid_ > 0 && !poll()) ::kill(-pid_, SIGKILL);
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
    // A child that has ended is answered here without opening a pidfd.
    if (poll()) return rc_;
    const auto deadline = steady::now() + std::max(timeout, milliseconds(0));
    // Not reaped yet, so the pid cannot have been reused.
    Fd pidfd(pidfd_open(pid_));
    // The condition is checked again after each sleep, before the deadline, so a child that ends
    // during the last one is still reported.
    while (!poll()) {
        int left = ms_until(deadline);
        if (steady::now() >= deadline) break;
        if (pidfd.fd >= 0) {
            pollfd p{pidfd.fd, POLLIN, 0};
            ::poll(&p, 1, left);
        } else {
            std::this_thread::sleep_for(milliseconds(std::min(left, 10)));
        }
    }
    return rc_;
}

void Child::close_stdin() {
    if (in_fd_ >= 0) ::close(in_fd_);
    // Makes a second call, or the destructor's, do nothing.
    in_fd_ = -1;
}

std::optional<pid_t> spawn_detached(const std::vector<std::string>& argv,
                                    const std::map<std::string, std::string>& extra_env) {
    DetachedOptions opts;
    opts.extra_env = extra_env;
    return spawn_detached(argv, opts);
}

std::optional<pid_t> spawn_detached(const std::vector<std::string>& argv, const DetachedOptions& opts,
                                    std::string* error) {
    std::string refusal;
    auto plan = make_plan(argv, opts.extra_env, false, opts.cwd, opts.private_netns, Tag::none, &refusal);
    if (!plan) {
        // An empty refusal means the program was not found or argv was empty.
        if (error)
            *error = !refusal.empty() ? refusal : "cannot run " + (argv.empty() ? std::string() : argv[0]);
        return std::nullopt;
    }
    Fd null_fd(open_null());
    if (null_fd.fd < 0) return std::nullopt;
    Fd out_fd(-1);
    if (!opts.append_output.empty()) {
        // Append mode puts each write at the current end of the file, so several processes can
        // share it. The mode applies only to a new file and is cut by the umask.
        out_fd.fd = ::open(opts.append_output.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
        if (out_fd.fd < 0) {
            if (error) *error = opts.append_output + ": " + std::strerror(errno);
            return std::nullopt;
        }
    }
    const int out = out_fd.fd >= 0 ? out_fd.fd : null_fd.fd;
    // The grandchild reports a failed exec on one pipe, the middle process its pid on the other.
    int ep[2], pp[2];
    if (::pipe2(ep, O_CLOEXEC) != 0) return std::nullopt;
    Fd ep_r(ep[0]), ep_w(ep[1]);
    if (::pipe2(pp, O_CLOEXEC) != 0) return std::nullopt;
    Fd pp_r(pp[0]), pp_w(pp[1]);

    // Double fork: the middle process exits at once, so the program is adopted by init and
    // never becomes our zombie.
    pid_t mid = ::fork();
    if (mid == 0) {
        ::setsid();
        // _Fork does not run fork handlers and is async-signal-safe, which matters here because
        // this process is itself a fork of a possibly threaded one.
        pid_t grand = ::_Fork();
        if (grand == 0) {
            // The same descriptor serves stdout and stderr, so both land in one file.
            int fds[3] = {null_fd.fd, out, out};
            exec_child(*plan, fds, ep[1], Group::own);
        }
        // The pid is sent even when the fork failed; the parent rejects anything not above 0.
        while (::write(pp[1], &grand, sizeof grand) < 0 && errno == EINTR) {
        }
        ::_exit(grand > 0 ? 0 : 1);
    }
    // Must come before the reads below: with our own write ends open, they would never see end of
    // file.
    ep_w.reset();
    pp_w.reset();
    if (mid < 0) return std::nullopt;
    int status = 0;
    // Collects the middle process, which exits right after its report.
    wait_pid(mid, &status, 0);
    pid_t grand = -1;
    if (read_full(pp_r.fd, &grand, sizeof grand) != sizeof grand || grand <= 0) return std::nullopt;
    int err = 0;
    // Blocks until the exec is decided. Success closes the pipe and gives 0 bytes; otherwise an
    // errno arrives, which may also come from changing into cwd.
    if (read_full(ep_r.fd, &err, sizeof err) > 0) {  // exec failed
        if (error) *error = argv[0] + ": " + std::strerror(err);
        return std::nullopt;
    }
    return grand;
}

}  // namespace qiv::common
