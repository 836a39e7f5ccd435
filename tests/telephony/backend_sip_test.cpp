// The backend's SIP service in this process: which commands are for this console, which values
// may enter a SIP address, the quick-open timing on a fake clock, and the bring-up's choice of
// registrar against a real socket.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "telephony/backend_sip.hpp"
#include "telephony/door_quick_open.hpp"
#include "telephony/sip_commands.hpp"
#include "tests/support/test_paths.hpp"

using namespace qiv;
using namespace qiv::telephony;
using namespace std::chrono_literals;
using nlohmann::ordered_json;

// Checks the SIP service from its small rules up to a whole bring-up. Tables drive the pure checks
// on names, users, hosts, ports and DTMF codes. The quick open runs against FakeStation, whose
// callbacks share one fake clock with the code under test, so event times can be compared exactly.
// The bring-up uses real time and a real UDP socket, which has to be bound before init_sip so that
// an early REGISTER is not missed, and its log is read after the service has stopped and the log
// is closed.
TEST(BackendSip, ConsoleFilterTable) {
    struct Row {
        const char* name;
        const char* own;
        bool strict;
        bool expected;
    };
    // The strict flag changes the answer in one case only: the name "Console" sent to a console
    // called "Lobby" is accepted when lenient and refused when strict. An empty name is accepted
    // either way, and case counts, so "lobby" is not "Lobby".
    const Row rows[] = {
        {"", "Lobby", false, true},         {"Lobby", "Lobby", false, true},
        {"Console", "Lobby", false, true},  {"Kitchen", "Lobby", false, false},
        {"lobby", "Lobby", false, false},   {"", "Lobby", true, true},
        {"Lobby", "Lobby", true, true},     {"Console", "Lobby", true, false},
        {"Console", "Console", true, true},
    };
    for (const auto& r : rows)
        EXPECT_EQ(console_filter(r.name, r.own, r.strict), r.expected)
            << "'" << r.name << "' own '" << r.own << "' strict " << r.strict;
}

TEST(BackendSip, OnlyCleanValuesMayEnterASipAddress) {
    // The refused characters are ones that delimit parts of a SIP address or header, and control
    // bytes, since a CR LF would end the header line. The last entry gives its length because a
    // plain literal would stop at the NUL and become "1", hiding the byte being tested.
    const std::pair<std::string, bool> users[] = {
        {"102", true},
        {"door-1", true},
        {"+98*21", true},
        {"", false},
        {"10 2", false},
        {"102\r\nX: y", false},
        {"1<2", false},
        {"1>2", false},
        {"1;user=phone", false},
        {"1,2", false},
        {"a@b", false},
        {"a\"b", false},
        {std::string("1\x7f", 2), false},
        {std::string("1\0", 2), false},
    };
    for (const auto& [u, ok] : users) EXPECT_EQ(sip_user_part_ok(u), ok) << printable(u);

    // A host made only of numbers must be a full IPv4 address: four parts, none above 255. Names
    // may hold a hyphen inside a label, but not start with one or have an empty label. Ports and
    // bracketed IPv6 are refused.
    const std::pair<std::string, bool> hosts[] = {
        {"127.0.0.31", true}, {"door.local", true}, {"d-1", true},    {"", false},       {"256.1.1.1", false},
        {"1.2.3", false},     {"1.2.3.4.5", false}, {"a b", false},   {"a;b", false},    {"-a.b", false},
        {"a..b", false},      {"[::1]", false},     {"h\r\n", false}, {"h:5060", false},
    };
    for (const auto& [h, ok] : hosts) EXPECT_EQ(sip_host_ok(h), ok) << printable(h);

    // The valid range is 1 to 65535, tested at both edges.
    EXPECT_FALSE(sip_port_ok(0));
    EXPECT_TRUE(sip_port_ok(1));
    EXPECT_TRUE(sip_port_ok(65535));
    EXPECT_FALSE(sip_port_ok(65536));
    EXPECT_FALSE(sip_port_ok(-5));
    EXPECT_TRUE(dtmf_code_ok("#"));
    EXPECT_TRUE(dtmf_code_ok("*12#"));
    EXPECT_FALSE(dtmf_code_ok(""));
    EXPECT_FALSE(dtmf_code_ok("#\r\nSignal=1"));
    // Each control byte turns into a backslash, an x and two hex digits, so the failure messages
    // above stay on one line.
    EXPECT_EQ(printable("a\r\nb"), "a\\x0d\\x0ab");
}

namespace {

// A door station as the quick open sees it: answers at `answer_at` (never when unset), and
// records when the digits and the hang-up came, in fake time.
struct FakeStation {
    // The start time is read through the member, because the parameter has already been moved
    // from. This relies on clock being declared before start, as members are initialised in
    // declaration order.
    explicit FakeStation(std::shared_ptr<common::FakeClock> c) : clock(std::move(c)), start(clock->now()) {}
    std::shared_ptr<common::FakeClock> clock;
    common::Clock::steady_point start;
    // Both are offsets from start. An unset gone_at means the far end never drops the call.
    std::optional<std::chrono::milliseconds> answer_at, gone_at;
    bool placed_ok = true;
    std::vector<std::pair<std::string, std::chrono::milliseconds>> events;

    std::chrono::milliseconds now() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - start);
    }
    // The callbacks hold a pointer to this station, so it must outlive the returned object.
    QuickOpenCall ops() {
        QuickOpenCall c;
        c.make_call = [this](const std::string& uri) {
            events.push_back({"call " + uri, now()});
            return placed_ok;
        };
        // Three answers: no value once the call is gone, false while it is still unanswered, true
        // when connected. Gone is tested first, so it wins if both times have passed.
        c.connected = [this]() -> std::optional<bool> {
            if (gone_at && now() >= *gone_at) return std::nullopt;
            return answer_at && now() >= *answer_at;
        };
        c.send_dtmf = [this](const std::string& code) {
            events.push_back({"dtmf " + code, now()});
            return true;
        };
        c.hangup = [this] { events.push_back({"hangup", now()}); };
        return c;
    }
};

}  // namespace

TEST(BackendSip, QuickOpenSendsTheCodeHalfASecondAfterTheAnswerAndHangsUpAfterEightSecondsUnanswered) {
    struct Row {
        const char* what;
        std::optional<std::chrono::milliseconds> answer_at, gone_at;
        bool placed_ok;
        std::optional<bool> result;
        std::vector<std::pair<std::string, std::chrono::milliseconds>> events;
    };
    const std::string uri = "sip:7@127.0.0.31:5060";
    // The code goes out 500 ms after the answer and the hang-up follows 1200 ms later: an answer
    // at 3000 gives 3500 and 4700. An unanswered call is dropped at 8000. The result is true when
    // the code was sent, false when nobody answered, and empty when the call could not be placed,
    // in which case there is nothing to hang up.
    const Row rows[] = {
        {"answers at once",
         0ms,
         std::nullopt,
         true,
         true,
         {{"call " + uri, 0ms}, {"dtmf #", 500ms}, {"hangup", 1700ms}}},
        {"answers after 3 s",
         3000ms,
         std::nullopt,
         true,
         true,
         {{"call " + uri, 0ms}, {"dtmf #", 3500ms}, {"hangup", 4700ms}}},
        {"never answers",
         std::nullopt,
         std::nullopt,
         true,
         false,
         {{"call " + uri, 0ms}, {"hangup", 8000ms}}},
        {"rejects after 1 s", std::nullopt, 1000ms, true, false, {{"call " + uri, 0ms}, {"hangup", 1000ms}}},
        {"cannot be called", std::nullopt, std::nullopt, false, std::nullopt, {{"call " + uri, 0ms}}},
    };
    for (const auto& r : rows) {
        // A new clock for each row makes its times count from zero.
        auto clock = std::make_shared<common::FakeClock>();
        FakeStation station(clock);
        station.answer_at = r.answer_at;
        station.gone_at = r.gone_at;
        station.placed_ok = r.placed_ok;
        EXPECT_EQ(run_quick_open(station.ops(), *clock, uri, "#"), r.result) << r.what;
        EXPECT_EQ(station.events, r.events) << r.what;
    }
}

namespace {

// Datagrams that reach the socket within `limit`.
int datagrams_within(std::chrono::milliseconds limit, int fd) {
    int n = 0;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        // The 50 ms wait lets the loop look at the deadline again when nothing arrives. recv runs
        // only after poll reports something, so it does not block on a silent socket.
        if (poll(&p, 1, 50) > 0) {
            char buf[4096];
            if (recv(fd, buf, sizeof buf, 0) > 0) ++n;
        }
    }
    return n;
}

// Returns a descriptor the caller must close, or -1 when the address or port cannot be bound.
int bind_udp(const std::string& ip, int port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// A registrar address that hears REGISTER only when the settings want the registrar.
TEST(BackendSip, BringUpRegistersOnlyWhenTheRegistrarIsWanted) {
    struct Row {
        const char* what;
        bool sip_enabled, p2p_enabled;
        bool available;
        bool registers;
        const char* log_line;
    };
    // Direct calls alone are enough for the service to count as available, yet nothing may reach
    // the registrar in that row.
    const Row rows[] = {
        {"both on", true, true, true, true, "📞 SIP registrar: 101@127.0.0.61"},
        {"registrar off", false, true, true, false,
         "📞 P2P mode enabled (no registrar) — direct IP calls only"},
        {"both off", false, false, false, false, "⚠️ SIP not configured"},
    };
    // Each row takes the next number, 15261 to 15263. This is not the registrar's port, which is
    // bound at 5060 below.
    int port = 15261;
    for (const auto& r : rows) {
        test::TempDir dir("qiv-sip-bringup");
        const auto log_file = dir.path() / "log.txt";
        ASSERT_TRUE(common::log_open(log_file, false));
        const int registrar = bind_udp("127.0.0.61", 5060);
        ASSERT_GE(registrar, 0);
        // The inner list of three strings becomes a JSON array, while the outer list of key and
        // value pairs becomes an object.
        auto set = std::make_shared<ordered_json>(ordered_json{
            {"sip_engine", "rezaze"},
            {"sip_account", {"127.0.0.61", "101", "secret"}},
            {"sip_port", port++},
            {"sip_enabled", r.sip_enabled},
            {"p2p_enabled", r.p2p_enabled},
        });
        auto sip = make_backend_sip();
        runtime::SipHost host;
        host.install_root = dir.path().string() + "/";
        host.settings = [set] { return std::shared_ptr<const ordered_json>(set); };
        sip->attach_host(host);
        EXPECT_EQ(sip->init_sip(), r.available) << r.what;
        EXPECT_EQ(sip->sip_available(), r.available) << r.what;
        // The full 1.5 s is waited in every row, since silence can only be judged over a fixed
        // time.
        EXPECT_EQ(datagrams_within(1500ms, registrar) > 0, r.registers) << r.what;
        sip->stop();
        close(registrar);
        // Closed before the file is read back, and before the next row opens a log of its own.
        common::log_close();
        const std::string log = common::read_file(log_file).value_or("");
        EXPECT_NE(log.find(r.log_line), std::string::npos) << r.what << "\n" << log;
        // A set password is never shown, not even its length.
        EXPECT_NE(log.find("server=127.0.0.61, user=101, password=***\n"), std::string::npos) << log;
        // The password in the settings has six characters, so a mask of the same length would show
        // up here.
        EXPECT_EQ(log.find("******"), std::string::npos) << log;
    }
}
