/*
 * Keeps a login session to the PBX's manager interface open on a background thread and lets other
 * threads send texts over the same socket. run repeats session with growing waits; session
 * connects, logs in, cuts the byte stream into packets and hands them to dispatch, which calls
 * on_message on that reader thread. Login, keep-alive and send_message write through send_raw.
 * fd_, connected_ and last_error_ are shared under mu_, and send_mu_ covers a whole write; where
 * both are held, send_mu_ is taken first.
 */
#include "telephony/asterisk_ami.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <stdexcept>

#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/log.hpp"
#include "common/tcp_probe.hpp"
#include "common/text.hpp"

namespace qiv::telephony {

namespace {

using common::log;
using common::trim;
using namespace std::chrono_literals;

// Seconds between connection attempts. Failures in a row wait 2, 3.2, 5.12, about 8.2, 13.1 and
// 21, and from then on 30, since 1.6 times 21 passes the cap.
constexpr double kFirstWait = 2.0;
constexpr double kWaitFactor = 1.6;
constexpr double kMaxWait = 30.0;

// Field names are lower-cased because the look-ups use lower-case keys, while values keep their
// case. The first ": " splits a line, so "Message: a: b" gives message = "a: b"; a line with
// neither ": " nor a closing colon is dropped. When a name repeats, its first value stays.
std::map<std::string, std::string> parse_packet(const std::string& packet) {
    std::map<std::string, std::string> fields;
    for (std::string line : common::split(packet, '\n')) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string key, value;
        if (const auto at = line.find(": "); at != std::string::npos) {
            key = line.substr(0, at);
            value = line.substr(at + 2);
        } else if (!line.empty() && line.back() == ':') {
            key = line.substr(0, line.size() - 1);
        } else {
            continue;
        }
        fields.emplace(common::to_lower(trim(key)), trim(value));
    }
    return fields;
}

std::string packet_field(const std::map<std::string, std::string>& f, const char* key) {
    const auto it = f.find(key);
    return it == f.end() ? std::string() : it->second;
}

// A line break inside a value would end its header line and begin another one in the packet.
std::string one_line(std::string s) {
    std::erase_if(s, [](char c) { return c == '\r' || c == '\n'; });
    return trim(s);
}

// CR LF and lone CR become LF, then each LF the two characters \ and n: the body stays one line.
std::string escape_body(const std::string& body) {
    std::string out;
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < body.size() && body[i + 1] == '\n') ++i;
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

bool ami_host_is_loopback(const std::string& host) {
    const std::string h = common::to_lower(trim(host));
    if (h == "localhost") return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

AsteriskAMI::AsteriskAMI(Options options) : o_(std::move(options)) {
    if (!o_.clock) o_.clock = common::system_clock();
}

AsteriskAMI::~AsteriskAMI() {
    stop();
}

bool AsteriskAMI::start() {
    std::string refusal;
    if (o_.secret.empty())
        refusal = "no AMI secret configured";
    else if (!ami_host_is_loopback(o_.host))
        refusal = "AMI host " + o_.host + " is not on this machine (the secret would cross the network in clear)";
    if (!refusal.empty()) {
        {
            std::lock_guard lk(mu_);
            last_error_ = refusal;
        }
        log("[ami] not starting: " + refusal);
        return false;
    }
    if (thread_.joinable()) return true;
    thread_ = std::jthread([this](std::stop_token st) {
        ::pthread_setname_np(::pthread_self(), "qiv-ami");
        run(st);
    });
    return true;
}

// Must not be called from on_message, which runs on the thread joined here. The stop request goes
// first, so that a reader woken by the shutdown sees it and ends instead of reconnecting.
void AsteriskAMI::stop() {
    if (thread_.joinable()) thread_.request_stop();
    {
        std::lock_guard lk(mu_);
        // Shutting down wakes the reader's poll; closing the descriptor is left to Closer in
        // session.
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
        connected_ = false;
    }
    if (thread_.joinable()) thread_.join();
    thread_ = std::jthread();
}

bool AsteriskAMI::connected() const {
    std::lock_guard lk(mu_);
    return connected_;
}

std::string AsteriskAMI::last_error() const {
    std::lock_guard lk(mu_);
    return last_error_;
}

void AsteriskAMI::run(std::stop_token st) {
    double wait = kFirstWait;
    while (!st.stop_requested()) {
        bool logged_in = false;
        const std::string error = session(st, logged_in);
        {
            std::lock_guard lk(mu_);
            connected_ = false;
            if (st.stop_requested()) break;
            last_error_ = error;
        }
        log("[ami] disconnected: " + error);
        // A session that got past login starts the waits afresh at 2 seconds; refused logins and
        // failed connects keep them growing.
        if (logged_in) wait = kFirstWait;
        const auto ms = std::chrono::milliseconds(std::llround(wait * 1000));
        if (!o_.clock->sleep_for(ms, st)) break;
        wait = std::min(wait * kWaitFactor, kMaxWait);
    }
}

std::string AsteriskAMI::session(std::stop_token st, bool& logged_in) {
    std::string why;
    const int fd = common::tcp_connect(o_.host, o_.port, 10s, &why);
    if (fd < 0) return "connect to " + o_.host + ":" + std::to_string(o_.port) + " failed: " + why;
    {
        std::lock_guard lk(mu_);
        fd_ = fd;
    }
    struct Closer {
        AsteriskAMI* self;
        int fd;
        ~Closer() {
            // Under the send lock too: no sender may write to the number once it is reused.
            std::lock_guard send_lock(self->send_mu_);
            std::lock_guard lk(self->mu_);
            self->fd_ = -1;
            self->connected_ = false;
            ::close(fd);
        }
    } closer{this, fd};
    // stop may have run during the connect, when fd_ was still -1 and there was nothing to shut
    // down.
    if (st.stop_requested()) return "stopped";

    // Waits for data (keep-alive after `idle` of silence); the bytes read, or throws.
    const auto receive = [&](std::size_t max, bool ping) {
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            const int rc = ::poll(&p, 1, static_cast<int>(o_.idle.count()));
            // Checked before the result of poll, since stop's shutdown also wakes it and would
            // otherwise read as a closed connection.
            if (st.stop_requested()) throw std::runtime_error("stopped");
            if (rc < 0 && errno == EINTR) continue;
            if (rc < 0) throw std::runtime_error(std::strerror(errno));
            if (rc == 0) {
                // Silence while waiting for the banner ends the session; later it triggers a ping
                // instead.
                if (!ping) throw std::runtime_error("timed out");
                if (!send_raw("Action: Ping\r\n\r\n")) throw std::runtime_error("keep-alive failed");
                continue;
            }
            std::string chunk(max, '\0');
            const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n < 0) throw std::runtime_error(std::strerror(errno));
            if (n == 0) throw std::runtime_error("AMI closed the connection");
            chunk.resize(static_cast<std::size_t>(n));
            return chunk;
        }
    };

    try {
        const std::string banner = receive(256, false);
        log("[ami] " + trim(common::utf8_replace(banner)));
        if (!send_raw("Action: Login\r\nUsername: " + one_line(o_.username) + "\r\nSecret: " + one_line(o_.secret) +
                      "\r\nEvents: on\r\n\r\n"))
            throw std::runtime_error("login could not be sent");
        std::string buffer;
        for (;;) {
            buffer += receive(4096, true);
            // Whole packets are decoded, so a character split between two reads stays whole.
            for (auto end = buffer.find("\r\n\r\n"); end != std::string::npos; end = buffer.find("\r\n\r\n")) {
                const std::string packet = common::utf8_replace(buffer.substr(0, end));
                buffer.erase(0, end + 4);
                if (trim(packet).empty()) continue;
                // Until login succeeds each packet is checked for a Response; one that is neither
                // success nor error leaves the login pending and goes on to dispatch.
                if (!logged_in) {
                    const auto f = parse_packet(packet);
                    const std::string response = common::to_lower(packet_field(f, "response"));
                    if (response == "success") {
                        logged_in = true;
                        {
                            std::lock_guard lk(mu_);
                            connected_ = true;
                        }
                        log("[ami] logged in as " + o_.username);
                    } else if (response == "error") {
                        throw std::runtime_error("AMI login refused: " + packet_field(f, "message"));
                    }
                }
                dispatch(packet);
            }
        }
    } catch (const std::exception& e) {
        return e.what();
    }
}

void AsteriskAMI::dispatch(const std::string& packet) {
    const auto f = parse_packet(packet);
    // The event name is compared, case included, with QivMessage, the default ami_event of the
    // generated dialplan. Other packets, answers to MessageSend among them, end here.
    if (common::to_lower(packet_field(f, "event")) != "userevent" || packet_field(f, "userevent") != "QivMessage") return;
    AmiMessage m;
    m.from = packet_field(f, "from");
    m.to = packet_field(f, "to");
    const std::string body64 = packet_field(f, "body64");
    const auto decoded = common::base64_decode(body64);
    // A Body64 that does not decode is passed on as it came, so the message is not lost.
    m.body = decoded ? common::utf8_replace(*decoded) : body64;
    m.epoch = packet_field(f, "epoch");
    if (m.epoch.empty())
        m.epoch = std::to_string(static_cast<long long>(std::floor(o_.clock->wall_seconds())));
    log("[ami] message " + m.from + " -> " + m.to + " (" + std::to_string(common::utf8_length(m.body)) +
        " chars)");
    if (!o_.on_message) return;
    // Without this catch a handler's exception would reach the one in session and drop the
    // connection.
    try {
        o_.on_message(m);
    } catch (const std::exception& e) {
        log(std::string("[ami] on_message handler failed: ") + e.what());
    }
}

// send_mu_ is held for the whole packet, so a keep-alive cannot land in the middle of a message.
// It also keeps fd open after mu_ is released, because Closer needs the same lock to close it.
bool AsteriskAMI::send_raw(const std::string& data) {
    std::lock_guard send_lock(send_mu_);
    int fd;
    {
        std::lock_guard lk(mu_);
        fd = fd_;
    }
    if (fd < 0) return false;
    std::size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 5000) > 0) continue;
        }
        return false;
    }
    return true;
}

std::pair<bool, std::string> AsteriskAMI::send_message(const std::string& to_ext, const std::string& body,
                                                       const std::string& from_ext) {
    const std::string to = one_line(to_ext);
    const std::string from = one_line(from_ext);
    if (to.empty()) return {false, "no destination"};
    {
        std::lock_guard lk(mu_);
        if (!connected_) return {false, "AMI not connected (" + (last_error_.empty() ? "starting" : last_error_) + ")"};
    }
    std::string packet = "Action: MessageSend\r\nTo: pjsip:" + to + "\r\n";
    if (!from.empty()) packet += "From: <sip:" + from + ">\r\n";
    packet += "Body: " + escape_body(body) + "\r\n\r\n";
    if (!send_raw(packet)) return {false, "AMI send failed"};
    // "sent" means the packet was handed to the socket. The PBX's answer is not waited for, so
    // this does not confirm delivery.
    return {true, "sent"};
}

}  // namespace qiv::telephony
