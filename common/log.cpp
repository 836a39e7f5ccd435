#include "common/log.hpp"

#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/excerpt.hpp"
#include "common/sigpipe.hpp"
#include "common/text.hpp"
#include "common/time_util.hpp"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qiv::common {

namespace {

// Longest entry: a longer text is cut (echo included) and marked with its full size, so one
// entry stays a bounded part of the file whatever a caller hands in.
constexpr std::size_t kLogEntryMaxBytes = 64 * 1024;
// Throttle keys longer than this are kept as their hash.
constexpr std::size_t kMaxThrottleKey = 128;

struct LogState {
    std::mutex mu;
    int file_fd = -1;
    int echo_fd = STDOUT_FILENO;  // a dup of stdout once log_open ran
    bool echo = true;
    std::shared_ptr<Clock> clock;
    struct Throttle {
        Clock::steady_point at;
        std::chrono::steady_clock::duration interval;
    };
    // By key; keys made of outside text are hashed (log_throttled).
    std::unordered_map<std::string, Throttle> last_logged;
    std::size_t prune_at = 256;  // size at which spent keys are dropped next
};

// Never destroyed: threads may still log while the process exits.
LogState& state() {
    static LogState* s = new LogState;
    return *s;
}

std::shared_ptr<Clock> clock_of(LogState& s) {
    return s.clock ? s.clock : system_clock();
}

std::string local_stamp(const Clock& clock, const char* fmt) {
    return format_local(clock.system_now(), fmt);
}

std::string header_line(const Clock& clock, const char* what) {
    return "=== Log " + std::string(what) + " at " + local_stamp(clock, "%Y-%m-%d %H:%M:%S") + " ===\n";
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t w = ::write(fd, data.data(), data.size());
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(w));
    }
    return true;
}

std::optional<std::string> read_all(int fd) {
    std::string out;
    char buf[65536];
    off_t off = 0;
    for (;;) {
        ssize_t r = ::pread(fd, buf, sizeof buf, off);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return std::nullopt;
        if (r == 0) return out;
        out.append(buf, static_cast<std::size_t>(r));
        off += r;
    }
}

// Caller holds the lock. Cuts the file to its second half by characters under a rotation line
// when appending `incoming` bytes would take it past the rotation size, so it never passes it.
void rotate_if_needed(LogState& s, const Clock& clock, std::size_t incoming) {
    struct stat st {};
    if (::fstat(s.file_fd, &st) != 0 || static_cast<std::size_t>(st.st_size) + incoming <= kLogRotateBytes)
        return;
    auto content = read_all(s.file_fd);
    if (!content) return;
    std::string text = utf8_sanitize(*content);
    std::string rotated = header_line(clock, "rotated") + utf8_substr(text, utf8_length(text) / 2);
    if (::ftruncate(s.file_fd, 0) != 0) return;
    write_all(s.file_fd, rotated);  // O_APPEND: lands at the new start
}

}  // namespace

bool log_open(const std::filesystem::path& path, bool echo_to_terminal) {
    try {
        LogState& s = state();
        std::lock_guard lock(s.mu);
        if (s.file_fd >= 0) ::close(s.file_fd);
        s.file_fd = -1;
        int out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        if (s.echo_fd != STDOUT_FILENO && s.echo_fd >= 0) ::close(s.echo_fd);
        s.echo_fd = out;
        s.echo = echo_to_terminal;

        std::error_code ec;
        if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        if (!write_all(fd, header_line(*clock_of(s), "started"))) {
            ::close(fd);
            return false;
        }
        s.file_fd = fd;
        return true;
    } catch (...) {
        return false;
    }
}

void log_close() {
    LogState& s = state();
    std::lock_guard lock(s.mu);
    if (s.file_fd >= 0) ::close(s.file_fd);
    s.file_fd = -1;
}

void log_set_echo(bool echo) {
    LogState& s = state();
    std::lock_guard lock(s.mu);
    s.echo = echo;
}

void log_set_clock(std::shared_ptr<Clock> clock) {
    LogState& s = state();
    std::lock_guard lock(s.mu);
    s.clock = std::move(clock);
}

void log(std::string_view text) {
    try {
        std::string clipped;
        if (text.size() > kLogEntryMaxBytes) {
            clipped = log_excerpt(text, kLogEntryMaxBytes);
            text = clipped;
        }
        LogState& s = state();
        std::lock_guard lock(s.mu);
        SigpipeGuard no_sigpipe;  // a closed terminal pipe must not end the program
        if (s.echo && s.echo_fd >= 0) {
            std::string line(text);
            line += '\n';
            write_all(s.echo_fd, line);
        }
        if (s.file_fd < 0) return;
        std::string body = trim(text);
        if (body.empty()) return;
        auto clock = clock_of(s);
        const std::string entry = "[" + local_stamp(*clock, "%H:%M:%S") + "] " + body + "\n";
        rotate_if_needed(s, *clock, entry.size());
        write_all(s.file_fd, entry);
    } catch (...) {
        // Logging must never take the caller down.
    }
}

bool log_throttled(std::string_view key, std::string_view text,
                   std::chrono::steady_clock::duration interval) {
    try {
        LogState& s = state();
        // Keys often carry outside text (a topic, a console name from a payload): long ones are
        // kept as their hash, and keys whose interval has passed go once there are many, so a
        // flood of distinct keys does not pile up.
        std::string k = key.size() > kMaxThrottleKey ? "#" + sha256_hex(key) : std::string(key);
        {
            std::lock_guard lock(s.mu);
            const auto now = clock_of(s)->now();
            if (s.last_logged.size() >= s.prune_at) {
                std::erase_if(s.last_logged,
                              [&](const auto& kv) { return now - kv.second.at >= kv.second.interval; });
                s.prune_at = std::max<std::size_t>(256, 2 * s.last_logged.size());
            }
            auto [it, inserted] = s.last_logged.try_emplace(std::move(k), LogState::Throttle{now, interval});
            if (!inserted) {
                if (now - it->second.at < it->second.interval) return false;
                it->second = {now, interval};
            }
        }
        log(text);
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace qiv::common
