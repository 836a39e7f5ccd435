/*
 * Times the console's own multicast RTP streams against its monotonic clock, so that a listener
 * can tell when a given RTP timestamp was sent. A play command leads to a listener thread per
 * port, which collects recent packets and derives an anchor from them: one RTP timestamp paired
 * with one clock reading. Anchors leave by two paths, the publish callback (at a stream's first
 * packet, then from a publisher loop) and UDP replies to clock requests. The service's mu_ guards
 * the map of listeners, pub_mu_ the record of what was published, and each listener has its own
 * lock for its packets. Threads are joined outside these locks.
 */
#include "audio/speaker_sync.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cctype>
#include <set>
#include <vector>

#include "common/exception_text.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/thread_name.hpp"

namespace qiv::audio {

namespace {

constexpr std::int64_t kNsPerS = 1'000'000'000;
// A stream counts as live for this long after its last own packet; past it, no anchor is published
// or given in a reply.
constexpr std::int64_t kFreshNs = 3 * kNsPerS;
constexpr std::int64_t kWindowNs = 3 * kNsPerS;
// An anchor that still fits the stream is repeated no sooner than this after its last publish.
constexpr std::int64_t kPeriodNs = 2 * kNsPerS;
// Longer than kFreshNs on purpose of the checks below: a stream that pauses for 5 s stops being
// published, but its listener is still there when packets return.
constexpr std::int64_t kListenerIdleNs = 12 * kNsPerS;
constexpr std::size_t kMaxListeners = 64;

// Linux takes at most 15 characters plus the terminator and rejects a longer name outright, so
// "qiv-sync-rtp-5004" is cut to "qiv-sync-rtp-50".
void name_thread(const std::string& name) {
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

// Sleeps `d`, or less when a stop is requested.
void sleep_for(std::stop_token st, std::chrono::milliseconds d) {
    // The mutex and condition variable are local, so nothing can notify them. The predicate stays
    // false, which leaves two ways out: the time runs out or the stop token fires.
    std::mutex m;
    std::unique_lock lk(m);
    std::condition_variable_any cv;
    cv.wait_for(lk, st, d, [] { return false; });
}

// A blocked recvfrom does not see a stop token. With this timeout it returns regularly with
// EAGAIN, and the loop can check for a stop. 500 ms becomes {0, 500000}, 1000 ms becomes {1, 0}.
void set_timeout(int fd, int ms) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

std::string addr_text(const sockaddr_in& a) {
    // Zeroed, so a failed conversion gives an empty string.
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    return buf;
}

// An address is the console's own when it starts "127." or a socket can be bound to it.
bool is_own_address(const std::string& ip) {
    if (ip.starts_with("127.")) return true;
    // Shared by all listener threads, because the question comes up for each RTP packet. The lock
    // is released during the probe, so two threads may probe the same new address; each then
    // stores its own result.
    static std::mutex mu;
    static std::map<std::string, bool> cache;
    {
        std::lock_guard lk(mu);
        if (auto it = cache.find(ip); it != cache.end()) return it->second;
    }
    bool own = false;
    // The port stays 0, so the kernel picks a free one and the bind tests the address alone, not
    // whether some port is taken.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) == 1) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        if (fd >= 0) {
            own = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            ::close(fd);
        }
    }
    std::lock_guard lk(mu);
    cache[ip] = own;
    return own;
}

// The local address of the default route (a connected UDP socket sends nothing), then the
// host name's addresses, without loopback and repeats.
std::vector<std::string> local_join_addresses() {
    std::vector<std::string> out;
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd >= 0) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(9);
        ::inet_pton(AF_INET, "192.0.2.1", &to.sin_addr);
        sockaddr_in me{};
        socklen_t len = sizeof me;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len) == 0)
            out.push_back(addr_text(me));
        ::close(fd);
    }
    // One byte is held back from gethostname, since a truncated name need not be terminated.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        // Naming one socket type keeps getaddrinfo from listing each address once per type.
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* res = nullptr;
        if (::getaddrinfo(host, nullptr, &hints, &res) == 0) {
            for (auto* p = res; p; p = p->ai_next)
                out.push_back(addr_text(*reinterpret_cast<sockaddr_in*>(p->ai_addr)));
            ::freeaddrinfo(res);
        }
    }
    // A linear search instead of a set keeps the order, with the default route's address first.
    std::vector<std::string> unique;
    for (auto& a : out)
        if (!a.starts_with("127.") && a != "0.0.0.0" &&
            std::find(unique.begin(), unique.end(), a) == unique.end())
            unique.push_back(a);
    return unique;
}

// Accepts an optional sign and 1 to 19 digits, nothing else: no spaces, no trailing text. Nineteen
// digits can still exceed 64 bits, as 9999999999999999999 does; stoll then throws and the result
// is nullopt.
std::optional<std::int64_t> strict_int(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
    if (i == s.size() || s.size() - i > 19) return std::nullopt;
    for (std::size_t j = i; j < s.size(); ++j)
        if (s[j] < '0' || s[j] > '9') return std::nullopt;
    try {
        return std::stoll(std::string(s));
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

// Arrival times, anchors and the t1 and t2 of replies all come from this clock, so they can be
// subtracted from each other. Steps of the wall clock do not touch it.
std::int64_t monotonic_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Maps a difference of 32-bit RTP timestamps into -2^31 to 2^31-1, so a counter that wrapped still
// gives a short distance. From 4294967290 to 5 the plain difference is -4294967285; the result is
// 11. The added m is needed because % keeps the sign of a negative operand.
std::int64_t _wrap32(std::int64_t x) {
    constexpr std::int64_t m = std::int64_t{1} << 32, h = std::int64_t{1} << 31;
    std::int64_t r = (x + h) % m;
    if (r < 0) r += m;
    return r - h;
}

int rtp_clock_rate(int pt) {
    switch (pt) {
        case 0:
        case 3:
        case 8:
        // G.722 samples at 16000 Hz, but its RTP timestamps advance at 8000 per second.
        case 9:
            return 8000;
        case 10:
        case 11:
            return 44100;
        case 14:
            return 90000;
        default:
            // Zero means the rate is unknown. Callers must test for it before dividing.
            return 0;
    }
}

// Finds the packet that was held up least. Subtracting media time from arrival time leaves a
// constant plus the delay, so the smallest residual wins. At 8000 Hz, timestamps 0, 160, 320
// arriving at 5, 21, 47 ms leave 5, 1, 7 ms: index 1.
std::optional<std::size_t> min_delay_index(const std::deque<SyncPacket>& window, int rate) {
    if (window.empty()) return std::nullopt;
    // Without a rate no delays can be compared, so the newest packet is taken.
    if (rate <= 0) return window.size() - 1;
    const std::int64_t ref = window.front().ts;
    std::size_t best = 0;
    std::int64_t best_residual = 0;
    for (std::size_t i = 0; i < window.size(); ++i) {
        const std::int64_t ticks = _wrap32(std::int64_t{window[i].ts} - ref);
        // Ticks stay within 2^31, so the product is at most about 2.1e18 and fits in 64 bits.
        const std::int64_t residual = window[i].arrival_ns - ticks * kNsPerS / rate;
        if (i == 0 || residual < best_residual) {
            best = i;
            best_residual = residual;
        }
    }
    return best;
}

// All numbers are decimal, and the source address comes last. The payload type and sequence number
// are left out here; the UDP reply carries those.
std::string anchor_message(const SyncAnchor& a) {
    return "sync:" + std::to_string(a.ssrc) + ":" + std::to_string(a.ts) + ":" + std::to_string(a.T0) + ":" +
           std::to_string(a.rate) + ":" + std::to_string(a.port) + ":" + a.src;
}

// Tells whether the published anchor no longer predicts the stream. With timestamp 0 at T0 = 1 s
// and 8000 Hz, timestamp 16000 is expected at 3 s; a new anchor further from that than
// kAnchorShiftNs has shifted. A first anchor or another SSRC always counts as shifted.
bool anchor_shifted(const std::optional<SyncAnchor>& published, const SyncAnchor& now) {
    if (!published || published->ssrc != now.ssrc) return true;
    // No prediction is possible without both rates, so only a changed SSRC is reported.
    if (published->rate <= 0 || now.rate <= 0) return false;
    const std::int64_t ticks = _wrap32(std::int64_t{now.ts} - std::int64_t{published->ts});
    const std::int64_t expected = published->T0 + ticks * kNsPerS / published->rate;
    return std::llabs(now.T0 - expected) > kAnchorShiftNs;
}

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// A run of 1..3 digits at `at` followed by `delim`; moves `at` past the delimiter.
bool octet_then(std::string_view text, std::size_t& at, char delim) {
    std::size_t n = 0;
    while (at + n < text.size() && is_digit(text[at + n])) ++n;
    // On failure `at` is left where it was.
    if (n < 1 || n > 3 || at + n >= text.size() || text[at + n] != delim) return false;
    at += n + 1;
    return true;
}

// Field `index` of the "#"-separated command, or nullopt when it has fewer fields.
std::optional<std::string_view> hash_field(std::string_view command, std::size_t index) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < index; ++i) {
        const auto at = command.find('#', start);
        if (at == std::string_view::npos) return std::nullopt;
        start = at + 1;
    }
    // In the last field find returns npos, and substr clamps the huge length to the end. In "a##b"
    // field 1 is empty rather than nullopt.
    return command.substr(start, command.find('#', start) - start);
}

}  // namespace

// A hand parser, linear in the command: the command is outside text, retained on the broker.
std::optional<std::pair<std::string, int>> play_command_stream(std::string_view command,
                                                               const std::optional<std::string>& own_name) {
    if (command.starts_with("stop")) return std::nullopt;
    if (const auto verb = hash_field(command, 1); verb && common::to_lower(common::trim(*verb)) == "stop")
        return std::nullopt;
    // A missing or blank sender field passes, as does any sender when own_name is absent. Only a
    // different, non-empty name rejects the command.
    if (const auto sender = own_name ? hash_field(command, 3) : std::nullopt) {
        const std::string name = common::trim(*sender);
        if (!name.empty() && name != common::trim(*own_name)) return std::nullopt;
    }
    // The first "rtp://", an optional "@", a dotted address, ":" and a port number.
    static constexpr std::string_view kScheme = "rtp://";
    for (auto at = command.find(kScheme); at != std::string_view::npos; at = command.find(kScheme, at)) {
        // Moving past the scheme before any `continue` makes the next search start further on, so
        // the loop ends.
        at += kScheme.size();
        std::size_t p = at;
        if (p < command.size() && command[p] == '@') ++p;
        const std::size_t address = p;
        if (!octet_then(command, p, '.') || !octet_then(command, p, '.') || !octet_then(command, p, '.') ||
            !octet_then(command, p, ':'))
            continue;
        const std::size_t port = p;
        while (p < command.size() && is_digit(command[p])) ++p;
        if (p == port) continue;
        // After the fourth octet p stands just past the colon, so the address ends at port - 1.
        std::string group(command.substr(address, port - 1 - address));
        // Keeps stoi from overflowing. The resulting port 0 is turned down by watch(), as is a
        // six-digit number such as 700000.
        if (p - port > 6) return std::pair{std::move(group), 0};
        return std::pair{std::move(group), std::stoi(std::string(command.substr(port, p - port)))};
    }
    return std::nullopt;
}

// One thread per watched multicast port, reading the console's own RTP back.
class AnchorListener {
public:
    // Holds a plain reference to the service, which must outlive the listener; the service's
    // destructor joins its listeners for that reason.
    AnchorListener(SpeakerSyncService& svc, std::string group, int port)
        : svc_(svc), group_(std::move(group)), port_(port) {}
    ~AnchorListener() { stop(); }

    void start() {
        thread_ = std::jthread([this](std::stop_token st) {
            common::name_this_thread("spk-sync");
            run(st);
        });
    }
    // Can block until the receive timeout of 500 ms passes. Calling it twice is harmless, since an
    // already joined thread is not joinable.
    void stop() {
        thread_.request_stop();
        if (thread_.joinable()) thread_.join();
    }
    void request_stop() { thread_.request_stop(); }
    bool alive() const { return alive_.load(); }
    // Makes the next own packet announce the stream again. A repeated play on a watched port thus
    // gets an anchor at once, even when the SSRC has not changed.
    void rearm() {
        std::lock_guard lk(mu_);
        announced_ = false;
    }
    const std::string& group() const { return group_; }
    int port() const { return port_; }

    struct State {
        std::string error;
        // Set by the first own packet and not reset afterwards; whether the stream is current is
        // decided by last_own_ns.
        bool own = false;
        // Zero before the first own packet and after a handover to a foreign sender.
        std::int64_t last_own_ns = 0;
        std::string last_src;
        long long own_pkts = 0, foreign_pkts = 0;
    };
    State state() const {
        std::lock_guard lk(mu_);
        return {error_, own_, last_own_ns_, last_src_, own_pkts_, foreign_pkts_};
    }
    static bool fresh(const State& s, std::int64_t now) {
        return s.last_own_ns != 0 && now - s.last_own_ns <= kFreshNs;
    }

    // Everything is copied under one lock, so timestamp, arrival time and SSRC belong to the same
    // stream. Gives nullopt before the first own packet and after a handover has emptied the
    // window.
    std::optional<SyncAnchor> anchor() const {
        std::lock_guard lk(mu_);
        if (window_.empty() || !ssrc_) return std::nullopt;
        const auto i = min_delay_index(window_, rate_);
        if (!i) return std::nullopt;
        SyncAnchor a;
        a.ssrc = *ssrc_;
        a.ts = window_[*i].ts;
        a.T0 = window_[*i].arrival_ns;
        a.rate = rate_;
        a.pt = pt_;
        a.port = port_;
        a.src = own_src_;
        // This is the newest packet's sequence number, not that of the packet chosen for ts and
        // T0.
        a.seq = seq_;
        return a;
    }

private:
    void fail(const std::string& error) {
        std::lock_guard lk(mu_);
        error_ = error;
    }

    void run(std::stop_token st) {
        name_thread("qiv-sync-rtp-" + std::to_string(port_));
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0) {
            fail("bind_failed:" + std::to_string(port_));
            // The error is stored before the listener is marked dead. In the other order the
            // publisher loop could find a dead listener without an error and drop it, and the
            // cause would be lost to requests.
            alive_ = false;
            return;
        }
        // Both options let other sockets share this port, such as another program playing the same
        // stream. They have to be set before bind.
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(static_cast<std::uint16_t>(port_));
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
            // Saved first, because the calls below may overwrite errno before strerror needs it.
            const int err = errno;
            if (err == EACCES) {
                fail("bind_eacces:" + std::to_string(port_));
                svc_.log(
                    "❌ speaker_sync: cannot bind UDP " + std::to_string(port_) +
                    " (privileged port) — run: sysctl -w net.ipv4.ip_unprivileged_port_start=100 (persist in "
                    "/etc/sysctl.d)");
            } else {
                fail("bind_failed:" + std::to_string(port_));
                svc_.log("❌ speaker_sync: cannot bind UDP " + std::to_string(port_) + ": " +
                         std::strerror(err));
            }
            ::close(fd);
            alive_ = false;
            return;
        }
        join(fd);
        set_timeout(fd, 500);
        std::int64_t idle_until = monotonic_ns() + kListenerIdleNs;
        // Only the first 12 bytes are looked at, so it does not matter if a longer datagram is
        // cut.
        char buf[2048];
        while (!st.stop_requested()) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            // Taken right after the receive, since address lookup and locking would otherwise
            // count as packet delay.
            const std::int64_t now = monotonic_ns();
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    // A timeout alone does not end the listener; 12 s must pass without an own
                    // packet.
                    if (now >= idle_until) break;
                } else if (errno != EINTR && errno != ECONNREFUSED) {
                    break;
                }
                continue;
            }
            if (on_datagram(std::string_view(buf, static_cast<std::size_t>(n)), addr_text(from), now))
                idle_until = now + kListenerIdleNs;
            else if (now >= idle_until)
                break;
        }
        ::close(fd);
        alive_ = false;
    }

    void join(int fd) {
        ip_mreq m{};
        ::inet_pton(AF_INET, group_.c_str(), &m.imr_multiaddr);
        m.imr_interface.s_addr = htonl(INADDR_ANY);
        // Joins on the system's default interface first, then on each local address, because the
        // stream may leave on another interface. Joining one interface twice fails and is just not
        // counted; a single success is enough.
        int joined = ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0 ? 1 : 0;
        for (const auto& ip : local_join_addresses()) {
            ::inet_pton(AF_INET, ip.c_str(), &m.imr_interface);
            if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0) ++joined;
        }
        // Not fatal: the receive loop still runs, but a request for this port is answered with
        // this error.
        if (!joined) {
            fail("join_failed");
            svc_.log("⚠️ speaker_sync: could not join " + group_ + " on any interface (port " +
                     std::to_string(port_) + ")");
        }
    }

    // True for an own RTP packet (it extends the listener's life).
    bool on_datagram(std::string_view d, const std::string& src, std::int64_t now) {
        // The fixed RTP header is 12 bytes; anything shorter cannot hold the SSRC.
        if (d.size() < 12) return false;
        const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(d[i]); };
        if ((b(0) >> 6) != 2) return false;
        // RTCP (sender and receiver reports...) shares version 2; senders put it on port + 1,
        // which is the next speaker's RTP port.
        if (b(1) >= 200 && b(1) <= 204) return false;
        // The top bit is the marker, not part of the type: 0x89 gives payload type 9.
        const int pt = b(1) & 0x7f;
        const std::uint16_t seq = static_cast<std::uint16_t>((b(2) << 8) | b(3));
        // Assembled byte by byte from network order, so neither host byte order nor the buffer's
        // alignment matters.
        const std::uint32_t ts =
            (std::uint32_t{b(4)} << 24) | (std::uint32_t{b(5)} << 16) | (std::uint32_t{b(6)} << 8) | b(7);
        const std::uint32_t ssrc =
            (std::uint32_t{b(8)} << 24) | (std::uint32_t{b(9)} << 16) | (std::uint32_t{b(10)} << 8) | b(11);
        if (!is_own_address(src)) {
            std::lock_guard lk(mu_);
            ++foreign_pkts_;
            last_src_ = src;
            // A foreign packet after a long enough silence of our own means another sender has
            // taken over the port. Emptying the window withdraws the anchor, and the zeroed time
            // makes requests get "stale". A shorter gap leaves the own stream untouched.
            if (own_ && last_own_ns_ != 0 && now - last_own_ns_ > kHandoverGapNs) {
                window_.clear();
                last_own_ns_ = 0;
            }
            return false;
        }
        bool announce = false;
        {
            std::lock_guard lk(mu_);
            // A new SSRC starts from an unrelated timestamp, so old packets must not be compared
            // with it. The new stream is also announced afresh.
            if (!ssrc_ || *ssrc_ != ssrc) {
                window_.clear();
                announced_ = false;
                ssrc_ = ssrc;
            }
            pt_ = pt;
            rate_ = rtp_clock_rate(pt);
            seq_ = seq;
            own_src_ = src;
            last_src_ = src;
            own_ = true;
            // The newest packet has age 0, so the trimming below cannot empty the window.
            window_.push_back({ts, now});
            while (!window_.empty() && now - window_.front().arrival_ns > kWindowNs) window_.pop_front();
            last_own_ns_ = now;
            ++own_pkts_;
            if (!announced_) announce = announced_ = true;
        }
        // Called after the lock is released, because on_first_packet() calls anchor(), which takes
        // the same mutex.
        if (announce) svc_.on_first_packet(*this, now);
        return true;
    }

    SpeakerSyncService& svc_;
    const std::string group_;
    const int port_;
    // Guards the fields down to last_own_ns_; alive_ is atomic and needs no lock.
    mutable std::mutex mu_;
    std::deque<SyncPacket> window_;
    std::optional<std::uint32_t> ssrc_;
    int pt_ = 0, rate_ = 0;
    std::uint16_t seq_ = 0;
    std::string own_src_, last_src_, error_;
    bool own_ = false, announced_ = false;
    long long own_pkts_ = 0, foreign_pkts_ = 0;
    std::int64_t last_own_ns_ = 0;
    // True from construction, so a listener whose thread has not begun to run is not mistaken for
    // a dead one.
    std::atomic<bool> alive_{true};
    // Declared last, so it is destroyed before the fields its thread uses.
    std::jthread thread_;
};

SpeakerSyncService::SpeakerSyncService(Publish publish, int port, std::string anchor_topic, Log log)
    : publish_(std::move(publish)), port_(port), topic_(std::move(anchor_topic)), log_(std::move(log)) {}

// The responder and publisher are joined first, since both work on the listeners. The map is then
// swapped out under the lock and the listeners end without it.
SpeakerSyncService::~SpeakerSyncService() {
    responder_.request_stop();
    publisher_.request_stop();
    if (responder_.joinable()) responder_.join();
    if (publisher_.joinable()) publisher_.join();
    std::map<int, std::shared_ptr<AnchorListener>> listeners;
    {
        std::lock_guard lk(mu_);
        listeners.swap(listeners_);
    }
    // All are asked to stop before the first is joined, so their waits of up to 500 ms overlap
    // instead of adding up.
    for (auto& [port, l] : listeners) l->request_stop();
    listeners.clear();  // joins each
}

void SpeakerSyncService::log(const std::string& line) const {
    if (log_)
        log_(line);
    else
        common::log(line);
}

// True means the threads were launched, not that the UDP port is bound; the responder binds in its
// own thread and retries there.
bool SpeakerSyncService::start() {
    // The exchange lets one caller through, so a repeated or concurrent call does not launch a
    // second pair.
    if (started_.exchange(true)) return true;
    responder_ = std::jthread([this](std::stop_token st) {
        common::name_this_thread("spk-sync-reply");
        responder_loop(st);
    });
    publisher_ = std::jthread([this](std::stop_token st) {
        common::name_this_thread("spk-sync-pub");
        publisher_loop(st);
    });
    log("🕒 speaker_sync: clock responder on UDP " + std::to_string(port_) + ", anchors → MQTT " + topic_);
    return true;
}

// False covers stop commands, another sender's commands and text without a usable stream. Standard
// exceptions are logged here and do not reach the caller.
bool SpeakerSyncService::on_call_topic(const std::string& command,
                                       const std::optional<std::string>& own_name) {
    try {
        const auto stream = play_command_stream(command, own_name);
        if (!stream) return false;
        return watch(stream->first, stream->second);
    } catch (const std::exception& e) {
        log(std::string("⚠️ speaker_sync.on_call_topic: ") + e.what());
        return false;
    }
}

bool SpeakerSyncService::watch(const std::string& group, int port) {
    // Also catches port 0, which the parser returns for overlong numbers.
    if (port < 1 || port > 65535) return false;
    // Locals are destroyed in reverse order, so being declared before the lock is what makes this
    // one outlive it.
    std::shared_ptr<AnchorListener> old;  // a dead one ends outside the lock
    std::lock_guard lk(mu_);
    if (auto it = listeners_.find(port); it != listeners_.end()) {
        if (it->second->alive()) {
            it->second->rearm();
            return true;
        }
        old = std::move(it->second);
    }
    // A thread and a socket per port: a flood of play commands naming ports must not open one for
    // each. The console's own streams are far fewer.
    if (listeners_.size() >= kMaxListeners &&
        std::count_if(listeners_.begin(), listeners_.end(), [](const auto& kv) {
            return kv.second->alive();
        }) >= static_cast<std::ptrdiff_t>(kMaxListeners)) {
        common::log_throttled("speaker-sync-listeners",
                              "⚠️ speaker_sync: " + std::to_string(kMaxListeners) +
                                  " streams watched already, port " + std::to_string(port) + " not watched");
        return false;
    }
    auto l = std::make_shared<AnchorListener>(*this, group, port);
    ++streams_seen_;
    listeners_[port] = l;
    l->start();
    return true;
}

// Callers can query the listeners without holding mu_, and the shared pointers keep each one alive
// even if it is replaced in the map meanwhile.
std::vector<std::shared_ptr<AnchorListener>> SpeakerSyncService::listeners_copy() {
    std::vector<std::shared_ptr<AnchorListener>> out;
    std::lock_guard lk(mu_);
    for (const auto& [port, l] : listeners_) out.push_back(l);
    return out;
}

// Runs on the listener's own thread, so the first anchor goes out without waiting for the
// publisher's next round.
void SpeakerSyncService::on_first_packet(AnchorListener& listener, std::int64_t packet_ns) {
    const auto a = listener.anchor();
    if (!a) return;
    // The publisher's round may have sent this stream's anchor since the packet came.
    publish_anchor_if_due(*a, packet_ns);
    char ssrc[9];
    std::snprintf(ssrc, sizeof ssrc, "%08x", a->ssrc);
    log("🎯 speaker_sync: stream on " + listener.group() + ":" + std::to_string(listener.port()) + " ssrc=" +
        ssrc + " pt=" + std::to_string(a->pt) + " rate=" + std::to_string(a->rate) + " → anchor published");
}

// A false result, a standard exception and a missing callback end alike: logged, and nothing
// recorded. The anchor therefore remains due, and a later publisher round tries again while the
// stream is live.
void SpeakerSyncService::publish_anchor(const SyncAnchor& a) {
    std::string error;
    bool ok = false;
    try {
        ok = publish_ && publish_(topic_, anchor_message(a), error);
        if (!publish_) error = "no publish function";
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (!ok) {
        log("⚠️ speaker_sync: anchor publish failed: " + error);
        return;
    }
    ++anchors_published_;
    std::lock_guard lk(pub_mu_);
    published_[a.port] = {monotonic_ns(), a};
}

// Without `since`, an anchor is due 2 s after the last one: published at 10 s, it is skipped at
// 11.75 s and sent at 12 s. With `since`, any publish at or after that moment suffices. A shifted
// anchor goes out regardless.
void SpeakerSyncService::publish_anchor_if_due(const SyncAnchor& a, std::optional<std::int64_t> since) {
    const std::int64_t now = monotonic_ns();
    {
        std::lock_guard lk(pub_mu_);
        // The port is claimed while its anchor is being sent, so the listener thread and the
        // publisher loop do not send for it at the same time. The later one just leaves.
        if (!sending_.insert(a.port).second) return;
        const auto it = published_.find(a.port);
        const bool recent = it != published_.end() &&
                            (since ? it->second.at_ns >= *since : now - it->second.at_ns < kPeriodNs);
        if (recent && !anchor_shifted(it->second.anchor, a)) {
            sending_.erase(a.port);
            return;
        }
    }
    // Called without pub_mu_, which publish_anchor() takes itself; a slow callback thus holds up
    // no other port's check.
    publish_anchor(a);
    std::lock_guard lk(pub_mu_);
    sending_.erase(a.port);
}

void SpeakerSyncService::publisher_loop(std::stop_token st) {
    name_thread("qiv-sync-anchor");
    while (!st.stop_requested()) {
        // Removed listeners are parked here so that their destructors, which join, run after mu_
        // is released.
        std::vector<std::shared_ptr<AnchorListener>> dead;
        for (const auto& l : listeners_copy()) {
            if (!l->alive()) {
                // A bind or join error stays answerable until a new play replaces the listener.
                if (!l->state().error.empty()) continue;
                std::lock_guard lk(mu_);
                // The port may have received a new listener since the copy was made; only the very
                // one found dead is removed.
                if (auto it = listeners_.find(l->port()); it != listeners_.end() && it->second == l) {
                    dead.push_back(std::move(it->second));
                    listeners_.erase(it);
                    // Lock order is mu_, then pub_mu_; keep it that way elsewhere. Forgetting the
                    // published anchor makes the next stream on this port due at once.
                    std::lock_guard pk(pub_mu_);
                    published_.erase(l->port());
                }
                continue;
            }
            const auto s = l->state();
            const std::int64_t now = monotonic_ns();
            if (!s.own || !AnchorListener::fresh(s, now)) continue;
            if (const auto a = l->anchor()) publish_anchor_if_due(*a);
        }
        dead.clear();
        sleep_for(st, std::chrono::milliseconds(250));
    }
}

// Returns an anchor with an empty error, or nullopt with the reason. A positive port asks for that
// stream alone; 0 picks the live stream whose own packet came last.
std::pair<std::optional<SyncAnchor>, std::string> SpeakerSyncService::anchor_for(int port) {
    const std::int64_t now = monotonic_ns();
    if (port > 0) {
        std::shared_ptr<AnchorListener> l;
        {
            std::lock_guard lk(mu_);
            if (auto it = listeners_.find(port); it != listeners_.end()) l = it->second;
        }
        if (!l) return {std::nullopt, "no_listener"};
        const auto s = l->state();
        // Errors are tested before ownership, so a failed bind is reported as such and not as
        // missing own packets.
        if (!s.error.empty()) return {std::nullopt, s.error};
        if (!s.own)
            return {std::nullopt, "not_own:" + (s.last_src.empty() ? std::string("none") : s.last_src)};
        if (!AnchorListener::fresh(s, now)) return {std::nullopt, "stale"};
        if (auto a = l->anchor()) return {a, ""};
        return {std::nullopt, "no_stream"};
    }
    std::shared_ptr<AnchorListener> best;
    std::int64_t best_at = 0;
    for (const auto& l : listeners_copy()) {
        const auto s = l->state();
        if (!s.own || !s.error.empty() || !AnchorListener::fresh(s, now)) continue;
        if (!best || s.last_own_ns > best_at) {
            best = l;
            best_at = s.last_own_ns;
        }
    }
    if (best)
        if (auto a = best->anchor()) return {a, ""};
    return {std::nullopt, "no_stream"};
}

// Parses "ZSYNC1 t0=5 port=5004" and echoes t0 with the receive time t1 and the send time t2,
// followed by the anchor or err=. The requester can then work out round trip and clock offset from
// the four times. Anything not starting with ZSYNC1 gets no reply.
std::optional<std::string> SpeakerSyncService::answer(std::string_view request, std::int64_t t1,
                                                      const std::function<std::int64_t()>& stamp) {
    std::string ascii;
    for (char c : request)
        if (static_cast<unsigned char>(c) < 0x80) ascii += c;
    std::vector<std::string> tokens;
    std::string cur;
    // The added space closes the last token, so no separate step is needed after the loop.
    for (char c : ascii + ' ') {
        if (!std::isspace(static_cast<unsigned char>(c))) {
            cur += c;
        } else if (!cur.empty()) {
            tokens.push_back(std::move(cur));
            cur.clear();
        }
    }
    if (tokens.empty() || tokens[0] != "ZSYNC1") return std::nullopt;
    std::int64_t t0 = 0, port = 0, diag = 0;
    for (std::size_t i = 1; i < tokens.size(); ++i) {
        const auto eq = tokens[i].find('=');
        if (eq == std::string::npos) continue;
        const std::string key = tokens[i].substr(0, eq);
        // Unknown keys are skipped, but a known key with a malformed number voids the whole
        // request. If a key is repeated, the last value counts.
        std::int64_t* into = key == "t0" ? &t0 : key == "port" ? &port : key == "diag" ? &diag : nullptr;
        if (!into) continue;
        const auto v = strict_int(std::string_view(tokens[i]).substr(eq + 1));
        if (!v) return std::nullopt;
        *into = *v;
    }
    ++requests_;
    // Clamped before narrowing to int: 4294972300 would otherwise turn into 5004. A negative port
    // becomes 0, meaning any stream; a too large one becomes 65536, which watch() never admits, so
    // the reply says no_listener.
    const auto [anchor, error] =
        anchor_for(port > 65535 ? 65536 : static_cast<int>(std::max<std::int64_t>(port, 0)));
    std::string tail;
    if (anchor) {
        tail = " ssrc=" + std::to_string(anchor->ssrc) + " ts=" + std::to_string(anchor->ts) +
               " T0=" + std::to_string(anchor->T0) + " rate=" + std::to_string(anchor->rate) +
               " port=" + std::to_string(anchor->port) + " seq=" + std::to_string(anchor->seq) +
               " pt=" + std::to_string(anchor->pt);
    } else {
        tail = " err=" + error;
    }
    // A nonzero diag appends own and foreign packet counts per running listener, such as
    // "5004:1500/0".
    if (diag) {
        std::vector<std::string> pkts;
        for (const auto& l : listeners_copy()) {
            if (!l->alive()) continue;
            const auto s = l->state();
            pkts.push_back(std::to_string(l->port()) + ":" + std::to_string(s.own_pkts) + "/" +
                           std::to_string(s.foreign_pkts));
        }
        tail += " streams=" + std::to_string(pkts.size());
        if (!pkts.empty()) tail += " pkts=" + common::join(pkts, ",");
    }
    // The tail is already complete at this point, so t2 is read as late as possible and the time
    // spent finding the anchor lies between t1 and t2.
    const std::string head = "ZSYNC1 t0=" + std::to_string(t0) + " t1=" + std::to_string(t1) + " t2=";
    return head + std::to_string(stamp()) + tail;
}

// The outer loop opens and binds the socket, the inner one serves requests. A receive error leads
// back to the outer loop for a fresh socket.
void SpeakerSyncService::responder_loop(std::stop_token st) {
    name_thread("qiv-sync-clock");
    while (!st.stop_requested()) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        const int one = 1;
        if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(static_cast<std::uint16_t>(port_));
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
            // Read before close and the log call, which may change errno.
            const std::string err = std::strerror(errno);
            if (fd >= 0) ::close(fd);
            log("❌ speaker_sync: cannot bind UDP " + std::to_string(port_) + ": " + err + " (retry in 5 s)");
            sleep_for(st, std::chrono::seconds(5));
            continue;
        }
        set_timeout(fd, 1000);
        bool failed = false;
        char buf[512];
        while (!st.stop_requested() && !failed) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            const std::int64_t t1 = monotonic_ns();
            if (n < 0) {
                // Timeouts, interruptions and refusals leave the socket in use; any other error
                // gives it up.
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNREFUSED)
                    failed = true;
                continue;
            }
            try {
                const auto reply = answer(std::string_view(buf, static_cast<std::size_t>(n)), t1,
                                          [] { return monotonic_ns(); });
                if (reply)
                    ::sendto(fd, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from), len);
            } catch (...) {
                // One bad request never stops the responder.
                common::log_throttled("sync-responder-request", "⚠️ Sync responder: request dropped: " +
                                                                    common::current_exception_text());
            }
        }
        ::close(fd);
        // The pause keeps a persistent error from turning into a busy loop of reopening.
        if (failed) sleep_for(st, std::chrono::seconds(1));
    }
}

}  // namespace qiv::audio
