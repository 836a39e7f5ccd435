// Door stations call a console by address alone ("INVITE sip:<address>:5060"), which baresip
// refuses for want of a user. This small program listens on that port and redirects each such
// INVITE to the console's extension on its real SIP port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <strings.h>

#include "telephony/sip_transport.hpp"

namespace {

// The handler only sets this flag, since little else may be done inside a signal handler; main's
// loop reads it between datagrams.
volatile std::sig_atomic_t g_stop = 0;

void on_signal(int) {
    g_stop = 1;
}

// "INVITE sip:10.0.0.5:5060 SIP/2.0": the request URI carries no user part.
bool userless_invite(const std::string& request_line) {
    // SIP methods are case-sensitive, so the match is exact; "INVITE " is 7 characters long, hence
    // the URI starts at index 7.
    if (request_line.rfind("INVITE ", 0) != 0) return false;
    const auto end = request_line.find(' ', 7);
    const std::string uri = request_line.substr(7, end == std::string::npos ? std::string::npos : end - 7);
    if (strncasecmp(uri.c_str(), "sip:", 4) != 0) return false;
    const std::string rest = uri.substr(4);
    return rest.substr(0, rest.find_first_of(";?>")).find('@') == std::string::npos;
}

// Builds the answer from the request alone and keeps no call state. The caller matches a response
// to its INVITE by Via, From, To, Call-ID and CSeq, so those lines go back as received and in
// their order; other headers are dropped.
std::string redirect_for(const std::string& msg, const std::string& contact) {
    std::istringstream in(msg);
    std::string line;
    std::getline(in, line);
    std::string out = "SIP/2.0 302 Moved Temporarily\r\n";
    for (; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The blank line ends the headers; a body behind it is not read.
        if (line.empty()) break;
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The one-letter names are SIP's compact header forms. The lower-cased name serves the
        // comparison only, and the line is copied in its own spelling.
        if (name == "via" || name == "v" || name == "from" || name == "f" || name == "call-id" ||
            name == "i" || name == "cseq") {
            out += line + "\r\n";
        } else if (name == "to" || name == "t") {
            // A final response needs a tag on To. The process id stays the same while the program
            // runs, so a repeated INVITE gets the same tag again.
            out += line.find(";tag=") == std::string::npos ? line + ";tag=p2p" + std::to_string(::getpid())
                                                           : line;
            out += "\r\n";
        }
    }
    out += "Contact: <" + contact + ">\r\nContent-Length: 0\r\n\r\n";
    return out;
}

// Accepts 1 to 65535 with nothing behind the digits: "5060x" stops at the x and is refused, and
// empty text reads as 0 and is refused too. A bad value ends the program with status 2.
int number_arg(const char* text, const char* name) {
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (!end || *end || v < 1 || v > 65535) {
        std::fprintf(stderr, "sip_p2p_redirect: bad %s '%s'\n", name, text);
        std::exit(2);
    }
    return static_cast<int>(v);
}

}  // namespace

int main(int argc, char** argv) {
    int listen_port = 5060, target_port = 5062;
    std::string ext = "100", host_fallback = "127.0.0.1";
    // Arguments are taken in pairs; an unknown name is skipped together with its value, and a last
    // name without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i];
        if (k == "--listen")
            listen_port = number_arg(argv[i + 1], "--listen");
        else if (k == "--ext")
            ext = argv[i + 1];
        else if (k == "--host")
            host_fallback = argv[i + 1];
        else if (k == "--target-port")
            target_port = number_arg(argv[i + 1], "--target-port");
    }
    // The extension goes into a SIP address.
    if (ext.empty() || ext.find_first_of("<>;,@\" \t\r\n:") != std::string::npos) {
        std::fprintf(stderr, "sip_p2p_redirect: bad --ext\n");
        return 2;
    }
    std::signal(SIGTERM, on_signal);
    std::signal(SIGINT, on_signal);
    // Ends with the console that started it: an orphan would keep port 5060 from its next start.
    const pid_t parent = ::getppid();

    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(listen_port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    // No address reuse: a port another program holds stays its own.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::fprintf(stderr, "sip_p2p_redirect: cannot bind UDP %d: %s\n", listen_port, std::strerror(errno));
        return 1;
    }
    // The half-second time-out lets the loop look at the stop flag and the parent even when no
    // datagram comes.
    timeval tv{0, 500000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::printf("sip_p2p_redirect: listening on UDP %d -> %s@<local>:%d\n", listen_port, ext.c_str(),
                target_port);
    // Into a pipe, stdout is block-buffered, and the line would otherwise wait there.
    std::fflush(stdout);

    char buf[8192];
    // The parent id changes once the starting process has died, which ends the loop.
    while (!g_stop && ::getppid() == parent) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) continue;
        const std::string msg(buf, static_cast<std::size_t>(n));
        const std::string first = msg.substr(0, msg.find_first_of("\r\n"));
        // Whatever else arrives stays unanswered, including the ACK that the caller sends for the
        // 302.
        if (!userless_invite(first)) continue;
        char peer[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &from.sin_addr, peer, sizeof peer);
        const std::string host =
            qiv::telephony::local_address_toward(peer, ntohs(from.sin_port)).value_or(host_fallback);
        const std::string reply =
            redirect_for(msg, "sip:" + ext + "@" + host + ":" + std::to_string(target_port));
        ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
    ::close(fd);
    return 0;
}
