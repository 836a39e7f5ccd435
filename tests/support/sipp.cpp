/*
 * Runs one SIPp process per object, as a SIP peer for tests. The constructor writes the scenario
 * file, starts the process and, unless extra arguments mark it as a caller, waits until its UDP
 * port is taken. The test can then wait for the exit and read back the received messages and
 * errors from SIPp's log files. File names are built from the address, so two objects with the
 * same directory and address share files.
 */
#include "tests/support/sipp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "common/fs.hpp"
#include "common/proc.hpp"

namespace qiv::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Tests the port by binding it for a moment. The socket is closed before returning, so the probe
// does not keep the port from SIPp. The answer holds only for that instant.
bool udp_port_unbound(const std::string& ip, int port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return free;
}

Sipp::Sipp(const fs::path& dir, const std::string& ip, const std::string& body,
           std::vector<std::string> extra_args, int port)
    : log_(dir / ("sipp-" + ip + ".log")), err_(dir / ("sipp-" + ip + ".err")) {
    const fs::path scenario = dir / ("scenario-" + ip + ".xml");
    // The closing label gives the body a target named end to jump to when it wants to finish
    // early.
    common::atomic_write(scenario,
                         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"t\">\n" + body +
                             "<label id=\"end\"/>\n</scenario>\n");
    std::vector<std::string> argv = {"sipp",
                                     "-sf",
                                     scenario.string(),
                                     "-i",
                                     ip,
                                     "-bind_local",
                                     "-p",
                                     std::to_string(port),
                                     "-m",
                                     "1",
                                     "-nostdin",
                                     // A cap on SIPp's whole life, counted from here: a registrar
                                     // waits out the console's start, slow on a loaded machine.
                                     "-timeout",
                                     "120s",
                                     "-trace_msg",
                                     "-message_file",
                                     log_.string(),
                                     "-trace_err",
                                     "-error_file",
                                     err_.string()};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    child_ = common::Child::spawn(argv);
    // A caller speaks first, so there is no listening port to wait for and it is ready as soon as
    // it has started.
    const bool caller = !extra_args.empty();
    if (!child_) return;
    if (caller) {
        ready_ = true;
        return;
    }
    // A registrar or station must be listening before the console sends.
    for (int i = 0; i < 500 && !ready_; ++i) {
        ready_ = !udp_port_unbound(ip, port);
        if (!ready_) std::this_thread::sleep_for(10ms);
    }
}

Sipp::~Sipp() {
    // A process still running gets a termination request and up to 2 seconds to end.
    if (child_ && !child_->poll()) {
        child_->terminate();
        child_->wait(2s);
    }
}

std::optional<int> Sipp::wait_exit(std::chrono::milliseconds limit) {
    // Needs a child that was started, since child_ is dereferenced here.
    return child_->wait(limit);
}

std::vector<std::string> Sipp::received() const {
    std::vector<std::string> out;
    const std::string text = common::read_file(log_).value_or("");
    std::size_t pos = 0;
    // Each log entry has a heading with this phrase, then a blank line, the message and a line of
    // dashes. A missing log gives an empty list.
    while ((pos = text.find("message received", pos)) != std::string::npos) {
        const auto start = text.find("\n\n", pos);
        // No blank line yet means SIPp has written only the heading, so the entry is left for a
        // later call.
        if (start == std::string::npos) break;
        const auto end = text.find("\n-----------------------------------------------", start);
        // With the blank line at 100 and the dashes at 150, this takes 48 characters from 102. An
        // entry without closing dashes runs to the end of the text.
        out.push_back(text.substr(start + 2, end == std::string::npos ? std::string::npos : end - start - 2));
        pos = start;
    }
    return out;
}

std::string Sipp::errors() const {
    return common::read_file(err_).value_or("");
}

}  // namespace qiv::test
