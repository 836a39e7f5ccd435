/*
 * Checks discovery replies at two levels: the bytes that build_result_v3 lays out, and what
 * DiscoveryResponder sends over loopback UDP. The layout tests compare against a hand-written
 * 576-byte reply, so a moved field or a stray padding byte shows up. The responder tests queue
 * datagrams on real sockets and then call poll() themselves, which makes the number of handled
 * requests per pass observable. The responder must be open before anything is sent to it, and the
 * socket that collects replies must already be bound to the reply port.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/discovery_responder.hpp"
#include "runtime/result_v3.hpp"
#include "runtime/web_ports.hpp"
#include "tests/support/test_paths.hpp"

using namespace qiv::runtime;

namespace {

// The reply written out by hand from the protocol's layout: the byte runs that are not zero.
std::string golden_reply(const std::string& name63) {
    // Starts as 576 zero bytes, so offsets that no call below writes are compared as zero too.
    std::string g(576, '\0');
    const auto put = [&g](std::size_t off, std::vector<std::uint8_t> bytes) {
        for (std::size_t i = 0; i < bytes.size(); ++i) g[off + i] = static_cast<char>(bytes[i]);
    };
    // Replaces as many bytes as it inserts, so the buffer keeps its length and later offsets stay
    // valid.
    const auto put_text = [&g](std::size_t off, const std::string& s) { g.replace(off, s.size(), s); };
    put_text(0, "ZORVAN.SEARCH.V3");
    put(16, {1, 0});
    put(56, {0xCD, 0xAB, 0x34, 0x12});  // vendor 43981, device 4660
    put_text(60, "IPCamera");
    // Numbers go low byte first: 36882 is 0x9012, written as 0x12, 0x90.
    put(140, {8, 0, 0x12, 0x90, 1, 0});                                    // type 8, product 36882, version 1
    put(146, {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e});                        // MAC in order
    put(152, {1, 0, 0, 0, 192, 168, 5, 20});                               // configured, IP
    put(160, {255, 255, 255, 0, 192, 168, 1, 1, 8, 8, 8, 8, 8, 8, 4, 4});  // mask, gateway, DNS
    // 5000 is 0x1388 and 8090 is 0x1f9a, so they appear as 88 13 and 9a 1f.
    put(176, {0x88, 0x13, 0x89, 0x13, 0x9a, 0x1f, 1, 1});                  // 5000, 5001, web 8090, flags
    put_text(192, name63);
    put_text(256, "0000");
    put_text(320, "2.4.1");
    put_text(352, "2026-12-14 10:11:12");
    put_text(384, "1405-09-23");
    put_text(416, "2026-12-14 09:00:00");
    put_text(448, "QIV Console");
    put_text(468, "C0000");
    put(476, {1, 0});
    return g;
}

// Lists differing offsets with both values in decimal. It looks only at the length both strings
// share, so the caller checks the size first.
std::string hex_diff(const std::string& got, const std::string& want) {
    std::string out;
    for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
        if (got[i] != want[i]) {
            out += "@" + std::to_string(i) + " got " + std::to_string(static_cast<unsigned char>(got[i])) +
                   " want " + std::to_string(static_cast<unsigned char>(want[i])) + "; ";
        }
    }
    return out;
}

}  // namespace

TEST(ResultV3, GoldenBytesWithNameCutInsideACharacter) {
    // 62 ASCII bytes then a two-byte letter: the 63-byte cut keeps only its first byte.
    const std::string name = std::string(62, 'n') + "\xd8\xb4" + "tail";
    ResultV3Fields f;
    f.ip = {192, 168, 5, 20};
    f.mac = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    f.web_port = 8090;
    f.description = name;
    f.release_version = "2.4.1";
    f.current_time = "2026-12-14 10:11:12";
    f.release_time = "1405-09-23";
    f.start_time = "2026-12-14 09:00:00";
    const std::string got = build_result_v3(f);
    ASSERT_EQ(got.size(), 576u);
    const std::string want = golden_reply(name.substr(0, 63));
    // The cast matters where char is signed: 0xd8 would otherwise compare as -40.
    EXPECT_EQ(static_cast<unsigned char>(got[192 + 62]), 0xd8);
    // The name field runs from 192 to 255. With 63 bytes kept, its last byte stays zero and ends
    // the text before the next field at 256.
    EXPECT_EQ(got[192 + 63], '\0');
    EXPECT_TRUE(got == want) << hex_diff(got, want);
}

TEST(ResultV3, EmptyTextsTakeTheirDefaults) {
    ResultV3Fields f;  // no name, no version, web port 0
    f.web_port = 0;
    const std::string got = build_result_v3(f);
    // The explicit length keeps the trailing zero in the expected string, so the check also proves
    // that the text ends there: 11 letters plus one zero make 12.
    EXPECT_EQ(got.substr(192, 12), std::string("QIV Console\0", 12));
    EXPECT_EQ(got.substr(320, 6), std::string("0.0.0\0", 6));
    EXPECT_EQ(got.substr(180, 2), std::string("\x50\x00", 2));  // 80
}

namespace {

// Binds to loopback only. Port 0 lets the kernel pick a free one, which bound_port then reads
// back. Returns -1 on failure, with nothing left open.
int udp_socket(int port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

int bound_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// The assertion ends this helper, not the calling test. Empty data still sends a datagram, of
// length 0.
void send_to(int fd, int port, const std::string& data) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a)),
              static_cast<ssize_t>(data.size()));
}

// Every datagram that arrives within `wait_ms`.
std::vector<std::string> receive_all(int fd, int wait_ms) {
    std::vector<std::string> out;
    pollfd p{fd, POLLIN, 0};
    // The wait starts afresh after each datagram, so the loop ends after wait_ms of silence. A
    // wait of 0 takes only what is already queued.
    while (::poll(&p, 1, wait_ms) == 1) {
        char buf[2048];
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n < 0) break;
        out.emplace_back(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// Closes its descriptor at the end of the scope; setting fd to -1 gives up that ownership.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

DiscoveryIdentity test_identity() {
    DiscoveryIdentity id;
    id.console_name = "Lobby";
    id.version = "1.2.3";
    id.ip = Ipv4{10, 1, 2, 3};
    id.mac = "AA:BB:CC:DD:EE:0F";
    return id;
}

}  // namespace

TEST(DiscoveryResponder, AnswersASearchOnTheRealPortsWithOneReply) {
    qiv::test::TempDir root;
    DiscoveryResponder responder(root.path(), test_identity);
    ASSERT_TRUE(responder.open());
    // The reply goes to a fixed port rather than to the sender's source port, so the client has to
    // be bound to that port to see it.
    Fd client{udp_socket(DiscoveryResponder::kReplyPort)};
    ASSERT_GE(client.fd, 0);

    EXPECT_FALSE(responder.poll());  // nothing waiting: the pass returns at once
    send_to(client.fd, DiscoveryResponder::kDiscoveryPort, "ZORVAN.SEARCH.V3");
    EXPECT_TRUE(responder.poll());
    // Waits out the full silence even after the first reply, so a duplicate would be counted.
    const auto replies = receive_all(client.fd, 300);
    ASSERT_EQ(replies.size(), 1u);
    const std::string& r = replies[0];
    ASSERT_EQ(r.size(), 576u);
    EXPECT_EQ(r.substr(0, 16), "ZORVAN.SEARCH.V3");
    EXPECT_EQ(r.substr(156, 4), std::string("\x0a\x01\x02\x03", 4));
    EXPECT_EQ(r.substr(146, 6), std::string("\xaa\xbb\xcc\xdd\xee\x0f", 6));
    EXPECT_EQ(r.substr(192, 6), std::string("Lobby\0", 6));
    EXPECT_EQ(r.substr(180, 2), std::string("\x50\x00", 2));  // no web_ports.json: port 80
}

TEST(DiscoveryResponder, OneDatagramPerPassRepliesToPort5001OfTheSender) {
    qiv::test::TempDir root;
    qiv::runtime::web_ports::write_effective(root.path(), 8090);
    DiscoveryResponder responder(root.path(), test_identity);
    // Stand-in ports so this runs beside the test on the real ones.
    Fd probe_port{udp_socket(0)};
    // The kernel's free port is noted and then released, so that the responder can bind it.
    const int listen_port = bound_port(probe_port.fd);
    ::close(probe_port.fd);
    // The next socket may get the same descriptor number; without this the destructor would close
    // that one as well.
    probe_port.fd = -1;
    Fd reply_to{udp_socket(0)};
    Fd asker{udp_socket(0)};  // the sender's own source port must not get the reply
    ASSERT_TRUE(responder.open(listen_port, bound_port(reply_to.fd)));

    send_to(asker.fd, listen_port, "ZORVAN.SEARCH.V1");
    // The length is given because the text begins with a zero byte, which would otherwise end it
    // at once. The content is no search word, yet it gets a reply.
    send_to(asker.fd, listen_port, std::string("\x00\xff junk", 7));
    send_to(asker.fd, listen_port, "");  // empty: not answered
    // Three datagrams are waiting, but one pass takes one of them, hence one reply here and the
    // second after the next poll.
    EXPECT_TRUE(responder.poll());
    EXPECT_EQ(receive_all(reply_to.fd, 100).size(), 1u);
    EXPECT_TRUE(responder.poll());
    const auto second = receive_all(reply_to.fd, 100);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].substr(180, 2), std::string("\x9a\x1f", 2));  // 8090 from web_ports.json
    // This pass meets the empty datagram, which counts as nothing answered.
    EXPECT_FALSE(responder.poll());
    EXPECT_TRUE(receive_all(reply_to.fd, 100).empty());
    // No further wait is needed: the line before has already given a stray reply 100 ms to arrive.
    EXPECT_TRUE(receive_all(asker.fd, 0).empty());
}
