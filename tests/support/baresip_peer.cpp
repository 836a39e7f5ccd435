/*
 * Runs a baresip process as the far end of a SIP call and speaks just enough SIP over UDP to set
 * that call up and end it. The constructor writes a config directory, spawns the child and waits
 * for its ready line in the log that a reader thread collects; then it opens the UDP socket that
 * transact() uses. call() stores the dialog state (Call-ID, tags, contact, CSeq) which hangup()
 * needs. After the call, decoded() reads the WAV dump back from the temporary directory, and
 * tone_share() tells how much of it is one frequency.
 */
#include "tests/support/baresip_peer.hpp"

#include "common/proc.hpp"

#include <arpa/inet.h>
#include <chrono>
#include <cmath>
#include <cstring>
#include <strings.h>
#include <fstream>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace qiv::test {

namespace {

constexpr int kBaresipSipPort = 25060;   // the namespace is ours alone, so fixed ports are safe
constexpr int kBaresipCtrlPort = 25070;  // 25061 is its SIP over TLS
constexpr const char* kOwnIp = "10.77.0.1";

// Stops at the blank line, so a body such as SDP is not searched. The colon must follow the name
// directly, so "To" cannot match a longer header name. Case is ignored, the first match wins, and
// a missing header gives an empty string.
std::string header_value(const std::string& msg, const std::string& name) {
    std::istringstream in(msg);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) break;
        if (line.size() > name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
            line[name.size()] == ':') {
            auto v = line.substr(name.size() + 1);
            return v.substr(v.find_first_not_of(' '));
        }
    }
    return {};
}

}  // namespace

// An empty return value means success, and local_ip is set only then.
std::string enter_private_network(std::string& local_ip) {
    if (unshare(CLONE_NEWNET) != 0)
        return "unshare(CLONE_NEWNET) failed: run the tests inside scripts/in-netns";
    // The order matters: the kernel refuses a route through an interface that is still down, so lo
    // comes up first.
    for (const std::vector<std::string>& cmd :
         {std::vector<std::string>{"ip", "link", "set", "lo", "up"},
          std::vector<std::string>{"ip", "addr", "add", std::string(kOwnIp) + "/32", "dev", "lo"},
          std::vector<std::string>{"ip", "route", "add", "default", "dev", "lo"}}) {
        common::RunOptions own;
        own.private_netns = true;  // the namespace just made
        const auto r = common::run(cmd, own);
        if (!r.ok()) return "network set-up failed: " + r.err;
    }
    local_ip = kOwnIp;
    return {};
}

BaresipPeer::BaresipPeer(const Options& options) {
    const auto d = dir_.path();
    std::filesystem::create_directories(d / "dump");
    {
        // Both streams close at the end of this block, which flushes the files before baresip is
        // started and reads them.
        std::ofstream cfg(d / "config");
        // aubridge joins the player and source that share a device name ("call"), so no sound
        // hardware is needed.
        cfg << "poll_method epoll\n"
            << "sip_listen 127.0.0.1:" << kBaresipSipPort << "\n"
            << "audio_player aubridge,call\naudio_source aubridge,call\naudio_alert aubridge,alert\n"
            << "rtp_ports 31000-31100\nmodule_path /usr/lib/baresip/modules\n"
            << "module g711.so\nmodule g722.so\nmodule aubridge.so\nmodule sndfile.so\n"
            << "module account.so\nmodule menu.so\nmodule ctrl_tcp.so\n"
            << "ctrl_tcp_listen 127.0.0.1:" << kBaresipCtrlPort << "\n"
            << "snd_path " << (d / "dump").string() << "\n";
        for (const auto& line : options.extra_config) cfg << line << "\n";
        std::ofstream acc(d / "accounts");
        acc << options.account << "\n";
    }
    common::Child::Options opts;
    opts.pipe_stdout = true;
    opts.stderr_to_null = true;
    // With -t 60 baresip quits by itself after 60 seconds, so a test has to be finished with the
    // peer by then.
    child_ = common::Child::spawn({"baresip", "-f", d.string(), "-t", "60"}, opts);
    if (!child_) {
        error_ = "baresip could not be started";
        return;
    }
    const int fd = child_->stdout_fd();
    // Draining stdout all the time keeps the pipe from filling up and blocking baresip. The 100 ms
    // poll timeout bounds how long a stop request goes unnoticed; end of file ends the thread too.
    reader_ = std::jthread([this, fd](std::stop_token st) {
        char buf[4096];
        while (!st.stop_requested()) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            std::lock_guard lock(mu_);
            log_.append(buf, static_cast<std::size_t>(n));
        }
    });
    // Waits up to about 5 seconds (100 times 50 ms). The loop ends the same way on success and on
    // timeout, so the log is checked again below.
    for (int i = 0; i < 100 && log().find("baresip is ready") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (log().find("baresip is ready") == std::string::npos) {
        error_ = "baresip did not come up: " + log();
        return;
    }
    sip_fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The port is left at 0, so bind() picks a free one; getsockname() reads it back because Via
    // and Contact must name it.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(sip_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(sip_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    our_sip_port_ = ntohs(a.sin_port);
    sip_port_ = kBaresipSipPort;
}

// The child goes first, then the reader is joined, and only then is child_ released, because the
// reader still polls a descriptor taken from it. After a failed start reader_ may hold no thread,
// hence the joinable() check.
BaresipPeer::~BaresipPeer() {
    if (child_) {
        child_->terminate();
        child_->wait(std::chrono::seconds(3));
    }
    reader_.request_stop();
    if (reader_.joinable()) reader_.join();
    child_.reset();
    if (sip_fd_ >= 0) close(sip_fd_);
}

std::string BaresipPeer::log() const {
    std::lock_guard lock(mu_);
    return log_;
}

// Sends a request and returns the final response (retransmitting every 500 ms).
std::optional<std::string> BaresipPeer::transact(const std::string& request, const std::string& method) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(sip_port_));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Limits the whole exchange to about 8 seconds, however many datagrams arrive meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    // Set by a 1xx answer: the peer has the request, so it is not sent again, but the wait for the
    // final response goes on.
    bool provisional = false;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!provisional) {
            sendto(sip_fd_, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
        pollfd p{sip_fd_, POLLIN, 0};
        if (poll(&p, 1, 500) <= 0) continue;
        char buf[8192];
        const ssize_t n = recv(sip_fd_, buf, sizeof buf, 0);
        if (n <= 0) continue;
        std::string msg(buf, static_cast<std::size_t>(n));
        // Drops requests from the peer and answers to another method, such as a repeated INVITE
        // response arriving while a BYE is pending.
        if (msg.rfind("SIP/2.0 ", 0) != 0 || header_value(msg, "CSeq").find(method) == std::string::npos)
            continue;
        // The status code starts after the 8 characters of "SIP/2.0 ": "SIP/2.0 180 Ringing" gives
        // 180 and the wait goes on. Failures such as 486 are final too and are returned, so the
        // caller has to check the code.
        const int code = std::atoi(msg.c_str() + 8);
        if (code < 200) {
            provisional = true;
            continue;
        }
        return msg;
    }
    return std::nullopt;
}

// Gives nullopt if baresip did not start, if no 200 came, or if the answer names no usable audio
// address.
std::optional<BaresipPeer::Media> BaresipPeer::call(int rtp_port, const std::string& codec) {
    if (!error_.empty()) return std::nullopt;
    const bool g722 = codec == "G722";
    // Static RTP payload types: 9 is G722 and 0 is PCMU. Any codec name other than "G722" is
    // offered as PCMU. G722 is announced at 8000 by the RTP convention, although it samples at 16
    // kHz.
    const std::string pt = g722 ? "9" : "0";
    const std::string sdp =
        "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
        "m=audio " +
        std::to_string(rtp_port) + " RTP/AVP " + pt +
        " 101\r\n"
        "a=rtpmap:" +
        pt + (g722 ? " G722/8000" : " PCMU/8000") +
        "\r\n"
        "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-16\r\na=sendrecv\r\n";
    call_id_ = "media-test-" + std::to_string(getpid()) + "@127.0.0.1";
    from_tag_ = "t" + std::to_string(getpid());
    const std::string us = "127.0.0.1:" + std::to_string(our_sip_port_);
    const std::string them = "sip:peer@127.0.0.1:" + std::to_string(sip_port_);
    // Builds the INVITE and the ACK. The To tag is left out while it is unknown, as in the first
    // INVITE, and an empty body drops Content-Type but still sends Content-Length: 0.
    auto request = [&](const std::string& method, int cseq, const std::string& branch,
                       const std::string& to_tag, const std::string& body, const std::string& uri) {
        std::string r = method + " " + uri + " SIP/2.0\r\n";
        r += "Via: SIP/2.0/UDP " + us + ";branch=z9hG4bK" + branch + ";rport\r\n";
        r += "Max-Forwards: 70\r\nFrom: <sip:test@" + us + ">;tag=" + from_tag_ + "\r\n";
        r += "To: <" + them + ">" + (to_tag.empty() ? "" : ";tag=" + to_tag) + "\r\n";
        r += "Call-ID: " + call_id_ + "\r\nCSeq: " + std::to_string(cseq) + " " + method + "\r\n";
        r += "Contact: <sip:test@" + us + ">\r\n";
        if (!body.empty()) r += "Content-Type: application/sdp\r\n";
        r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        return r;
    };
    const auto ok = transact(request("INVITE", 1, "inv1", "", sdp, them), "INVITE");
    if (!ok || ok->rfind("SIP/2.0 200", 0) != 0) return std::nullopt;
    const std::string to = header_value(*ok, "To");
    to_tag_ = to.substr(to.find("tag=") + 4);
    const std::string contact = header_value(*ok, "Contact");
    contact_ = contact.substr(contact.find('<') + 1, contact.find('>') - contact.find('<') - 1);
    // The ACK to a 200 repeats the INVITE's CSeq number but has a branch of its own. It gets no
    // response, so it is sent directly; transact() would wait in vain until its deadline.
    const std::string ack = request("ACK", 1, "ack1", to_tag_, "", contact_);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<std::uint16_t>(sip_port_));
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(sip_fd_, ack.data(), ack.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
    // The INVITE used 1, so the next request in this dialog takes 2.
    cseq_ = 2;

    Media m;
    const auto body = ok->substr(ok->find("\r\n\r\n") + 4);
    std::istringstream in(body);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("c=IN IP4 ", 0) == 0) m.ip = line.substr(9, line.find_first_of("\r ", 9) - 9);
        if (line.rfind("m=audio ", 0) == 0) m.port = std::atoi(line.c_str() + 8);
    }
    // Port 0 in an SDP answer means that the stream was refused.
    if (m.ip.empty() || m.port == 0) return std::nullopt;
    return m;
}

// Does nothing without a To tag, so it may be called when no call was answered. If call() failed
// only because of the SDP, the tag is already set and the call is still ended here.
void BaresipPeer::hangup() {
    if (to_tag_.empty()) return;
    const std::string us = "127.0.0.1:" + std::to_string(our_sip_port_);
    std::string r = "BYE " + contact_ + " SIP/2.0\r\n";
    // The CSeq in the branch gives each BYE a transaction of its own, "z9hG4bKbye2" for the first
    // one.
    r += "Via: SIP/2.0/UDP " + us + ";branch=z9hG4bKbye" + std::to_string(cseq_) + ";rport\r\n";
    r += "Max-Forwards: 70\r\nFrom: <sip:test@" + us + ">;tag=" + from_tag_ + "\r\n";
    r += "To: <sip:peer@127.0.0.1:" + std::to_string(sip_port_) + ">;tag=" + to_tag_ + "\r\n";
    r +=
        "Call-ID: " + call_id_ + "\r\nCSeq: " + std::to_string(cseq_++) + " BYE\r\nContent-Length: 0\r\n\r\n";
    transact(r, "BYE");
    // Cleared even if the BYE got no answer, so a second hangup() sends nothing.
    to_tag_.clear();
    // Baresip has ended the call, and with it closes its dump files.
    for (int i = 0; i < 100 && log().find(" terminated (duration: ") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Opens a new connection for each command. True means only that some answer came within 10
// seconds; its content is not looked at. Name and params go into the JSON unescaped, so they must
// not contain quotes or backslashes.
bool BaresipPeer::command(const std::string& name, const std::string& params) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kBaresipCtrlPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (ok) {
        // One netstring with a JSON command; the answer tells that it was taken.
        const std::string json = R"({"command":")" + name + R"(","params":")" + params + R"(","token":"t"})";
        // A netstring is the byte count, a colon, the payload and a comma: the 7 bytes {"a":1}
        // become 7:{"a":1}, on the wire.
        const std::string msg = std::to_string(json.size()) + ":" + json + ",";
        ok = send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(msg.size());
        pollfd p{fd, POLLIN, 0};
        char buf[512];
        ok = ok && poll(&p, 1, 10000) > 0 && recv(fd, buf, sizeof buf, 0) > 0;
    }
    close(fd);
    return ok;
}

// Uses the first matching dump that the directory iterator yields, and that order is unspecified.
// With no usable file the result is empty and rate is 0.
std::vector<std::int16_t> BaresipPeer::decoded(int& rate) const {
    rate = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path() / "dump")) {
        const auto name = e.path().filename().string();
        if (name.size() < 8 || name.substr(name.size() - 8) != "-dec.wav") continue;
        std::ifstream in(e.path(), std::ios::binary);
        const std::string wav((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (wav.size() < 44) continue;
        std::uint32_t sr = 0;
        // The sample rate is at byte 24 of a WAV header with the usual leading fmt chunk.
        std::memcpy(&sr, wav.data() + 24, 4);
        // The chunk is searched for because others may stand before it.
        const auto data = wav.find("data");
        if (data == std::string::npos) continue;
        // The size field may not be final yet: take everything after the chunk header.
        const std::size_t start = data + 8;
        // Halving drops an odd last byte, which a file still being written can have: 8005 bytes
        // give 4002 samples.
        std::vector<std::int16_t> out((wav.size() - start) / 2);
        std::memcpy(out.data(), wav.data() + start, out.size() * 2);
        rate = static_cast<int>(sr);
        return out;
    }
    return {};
}

double tone_share(const std::vector<std::int16_t>& x, int rate, double hz) {
    if (x.empty() || rate <= 0) return 0;
    // The phase step per sample: 1000 Hz at a rate of 8000 gives pi/4.
    const double w = 2 * M_PI * hz / rate;
    const double coeff = 2 * std::cos(w);
    double s1 = 0, s2 = 0, total = 0;
    for (auto v : x) {
        const double s0 = v + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
        total += static_cast<double>(v) * v;
    }
    // For example, A = 1000 and N = 800 give a power of 400000^2 = 1.6e11 and a total of 4e8; 2 *
    // 1.6e11 / 800 / 4e8 is 1. Silence has a total of 0 and returns 0 instead of dividing.
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;  // |X(hz)|^2
    // A pure sine of N samples gives |X|^2 = (A N / 2)^2 and total A^2 N / 2.
    return total > 0 ? (2.0 * power / static_cast<double>(x.size())) / total : 0;
}

// The file is 44.1 kHz, mono, 16-bit, at half of full scale. False means that the sox run did not
// succeed.
bool make_tone_file(const std::string& path, double seconds, int hz) {
    return common::run({"sox", "-n", "-r", "44100", "-c", "1", "-b", "16", path, "synth",
                        std::to_string(seconds), "sine", std::to_string(hz), "vol", "0.5"})
        .ok();
}

}  // namespace qiv::test
