// The own user agent against a real SIP peer (SIPp from Debian's sip-tester), inside the
// private network namespace. Each test uses its own registrar address and SIP port so that
// tests run in parallel.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <set>
#include <thread>

#include "common/clock.hpp"
#include "common/fs.hpp"
#include "common/proc.hpp"
#include "telephony/sip_facade.hpp"
#include "telephony/sip_message.hpp"
#include "telephony/sip_user_agent.hpp"
#include "common/mqtt.hpp"
#include "tests/support/baresip_peer.hpp"
#include "tests/support/mosquitto_broker.hpp"
#include "tests/support/sipp.hpp"
#include "tests/support/test_paths.hpp"

using namespace qiv::telephony;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using qiv::test::Sipp;
namespace fs = std::filesystem;

namespace {

// Polls every 10 ms on the real steady clock, also in tests whose agent runs on the fake one. The
// predicate runs on the calling thread, usually many times, so it should just look at state. The
// last call after the deadline catches a condition that came true during the final sleep; its
// result is what a timeout returns.
template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

// A header line of a SIPp response that copies the request's.
std::string copy_headers(const std::string& status) {
    // Stops after CSeq without the empty line that ends the header part, so respond() can still
    // append further header lines and the Content-Length.
    return "\n" + status +
           "\n[last_Via:]\n[last_From:]\n[last_To:];tag=reg1\n[last_Call-ID:]\n[last_CSeq:]\n";
}

// `extra` goes directly before Content-Length, so it has to be whole header lines, each closed by
// its own newline, as in "[last_Contact:];expires=60\n". Without that newline the two headers
// would run into one.
std::string respond(const std::string& status, const std::string& extra = "") {
    return "<send><![CDATA[\n" + copy_headers(status) + extra + "Content-Length: 0\n\n]]></send>\n";
}

// The nonce is a parameter because the agent's reaction depends on it: a new one is answered with
// credentials, a repeated one is not (see ChallengeIsAnsweredOncePerNonce).
std::string challenge(const std::string& nonce) {
    return respond("SIP/2.0 401 Unauthorized",
                   "WWW-Authenticate: Digest realm=\"test.example\", nonce=\"" + nonce + "\"\n");
}

// REGISTER whose digest must be right for alice/secret, else 403 and the scenario ends.
std::string recv_verified(const std::string& label) {
    // SIPp stores the result of the digest check in `ok`, and the hidden nop jumps to the label
    // when it is true, skipping the 403. The label must differ for each use in one scenario, hence
    // ok1 and ok2 in the first test.
    return "<recv request=\"REGISTER\"><action><verifyauth assign_to=\"ok\" username=\"alice\" "
           "password=\"secret\"/></action></recv>\n<nop hide=\"true\" test=\"ok\" next=\"" +
           label + "\"/>\n" + respond("SIP/2.0 403 Forbidden") + "<nop next=\"end\"/>\n<label id=\"" + label +
           "\"/>\n";
}

// Takes a REGISTER with or without credentials. As a plain char pointer it can be joined by + only
// when the other operand is a std::string, which the helpers around it return.
const char* kRecvRegister = "<recv request=\"REGISTER\"/>\n";

// One call of the publisher as the agent made it, with QoS and retain flag kept so that a test can
// check them next to the payload.
struct Published {
    std::string topic, payload;
    int qos;
    bool retain;
};

class CountingCallback : public AccountCallback {
public:
    // The counter is atomic, so a test may read it while the agent reports a change from another
    // thread.
    void on_reg_state() override { ++changes; }
    std::atomic<int> changes{0};
};

// The console's side: the facade with its own agent, a fake clock and a capturing publisher.
class Console {
public:
    // Publications are recorded, and also sent through `hub` when one is given.
    // Without the fake clock the agent runs on real time (calls: ringing, answer pause).
    explicit Console(int port, qiv::common::MqttClient* hub = nullptr, bool fake_clock = true)
        : clock(fake_clock ? std::make_shared<qiv::common::FakeClock>() : nullptr),
          lib(std::shared_ptr<qiv::common::Clock>(clock)) {
        // The facade hands out its client by base type; the cast gives the tests what the concrete
        // agent adds, such as register_cseq() and poll_timers().
        ua = std::dynamic_pointer_cast<SipUserAgent>(lib._client());
        // File path, name and publisher are set before init() and start(), so that a status
        // written or published from then on already uses them.
        ua->set_status_file_base_path(dir.path().string());
        ua->set_console_name("Lobby");
        ua->set_mqtt_client([this, hub](const std::string& t, const std::string& p, int qos, bool retain) {
            {
                // The lock covers just the recording. It is released before the hub is called, so
                // a slow broker doesn't block a test that is reading statuses().
                std::lock_guard lk(mu);
                published.push_back({t, p, qos, retain});
            }
            if (!hub) return true;
            const auto r = hub->publish(t, p, qos, retain);
            // A publish still under way counts as a success; false goes back to the agent just
            // when the broker client has already finished with an error.
            return !r.done() || r.ok();
        });
        lib.init();
        lib.create_transport(TransportType::UDP, TransportConfig{port});
        lib.start();
    }
    // The publisher captured `this` and uses `mu` and `published`. Both are declared after `lib`
    // and so are destroyed before it, which is why the agent is shut down here while they still
    // exist. One test has called destroy() itself by then, so a second call has to be harmless.
    ~Console() { lib.destroy(); }

    std::optional<ordered_json> status_file() const {
        // No file yet gives nullopt, which callers polling for a state must check. Tests that
        // dereference the result directly do so after a step that has to have written the file.
        auto text = qiv::common::read_file(dir.path() / "Support" / "sip_status.json");
        if (!text) return std::nullopt;
        return ordered_json::parse(*text);
    }
    std::vector<Published> statuses() {
        // Returns a copy made under the lock, so the caller can walk through it while the agent
        // goes on publishing. Each call takes a fresh copy, in the order of publication.
        std::lock_guard lk(mu);
        std::vector<Published> out;
        for (const auto& p : published)
            if (p.topic == "qiv/sip/status") out.push_back(p);
        return out;
    }
    void advance(std::chrono::seconds s) {
        // Moves the time in one jump and then runs the due timers on the calling thread, so a test
        // can look at the CSeq right afterwards without waiting. Needs the fake clock: `clock` is
        // null in a console on real time.
        clock->advance(s);
        ua->poll_timers();
    }

    qiv::test::TempDir dir;
    // Has to stay declared before `lib`: members are built in declaration order, and the
    // constructor passes this pointer on to the facade.
    std::shared_ptr<qiv::common::FakeClock> clock;
    Lib lib;
    std::shared_ptr<SipUserAgent> ua;
    std::mutex mu;
    std::vector<Published> published;
};

// A client that records what arrives on the status topic.
class StatusWatcher {
public:
    explicit StatusWatcher(const qiv::test::MosquittoBroker& broker) : client_(broker.client_options()) {
        // Set before connecting and subscribing, because a retained message can arrive as soon as
        // the subscription stands and would otherwise go unrecorded.
        client_.set_message_callback([this](qiv::common::MqttClient&, const qiv::common::MqttMessage& m) {
            std::lock_guard lk(mu_);
            seen_.push_back(m);
        });
        // The subscription is tried only after a successful connect. Tests assert ok() first, so
        // that an empty seen() later means no message came and not that the watcher was deaf.
        ok_ = client_.connect(10s).ok() && client_.subscribe("qiv/sip/status", 0).wait(5s);
    }
    bool ok() const { return ok_; }
    std::vector<qiv::common::MqttMessage> seen() {
        std::lock_guard lk(mu_);
        return seen_;
    }

private:
    qiv::common::MqttClient client_;
    std::mutex mu_;
    std::vector<qiv::common::MqttMessage> seen_;
    bool ok_ = false;
};

// rfind with position 0 matches at the start of the message only. The order of arrival is kept, so
// index 0 is the first REGISTER the registrar got.
std::vector<std::string> registers(const std::vector<std::string>& msgs) {
    std::vector<std::string> out;
    for (const auto& m : msgs)
        if (m.rfind("REGISTER ", 0) == 0) out.push_back(m);
    return out;
}

}  // namespace

TEST(SipAgent, RegistersWithDigestRefreshesBeforeGrantedExpiryAndUnregisters) {
    qiv::test::TempDir logs;
    const std::string registrar = "127.0.0.11";
    // Four REGISTERs are played through: the first is challenged, the second must carry the right
    // digest, the third is the refresh and must carry a right digest at once without a new
    // challenge, and the fourth is the unregistration. The time is granted as a parameter of the
    // Contact header.
    Sipp sipp(logs.path(), registrar,
              kRecvRegister + challenge("abc123") + recv_verified("ok1") +
                  respond("SIP/2.0 200 OK", "[last_Contact:];expires=60\n") + recv_verified("ok2") +
                  respond("SIP/2.0 200 OK", "[last_Contact:];expires=60\n") + kRecvRegister +
                  respond("SIP/2.0 200 OK"));
    ASSERT_TRUE(sipp.ready());
    qiv::test::MosquittoBroker broker;
    ASSERT_TRUE(broker.start()) << broker.error();
    qiv::common::MqttClient hub(broker.client_options());
    ASSERT_TRUE(hub.connect(10s).ok());
    // Subscribed before the console exists, so it sees the statuses live; the watcher created
    // later in the test gets the retained one instead.
    StatusWatcher live(broker);
    ASSERT_TRUE(live.ok());

    Console console(5111, &hub);
    auto account = console.lib.create_account({registrar, "alice", "secret"});
    auto cb = std::make_shared<CountingCallback>();
    account->set_callback(cb);
    ASSERT_TRUE(wait_until([&] { return console.ua->registered(); }));
    EXPECT_EQ(account->info().reg_status, 200);
    EXPECT_EQ(account->info().uri, "sip:alice@" + registrar);
    // A wait of its own, since the agent may count as registered a moment before the status has
    // gone out.
    ASSERT_TRUE(wait_until([&] { return !console.statuses().empty(); }));
    {
        const auto last = console.statuses().back();
        EXPECT_TRUE(last.retain);
        EXPECT_EQ(last.qos, 0);
        const auto status = ordered_json::parse(last.payload);
        EXPECT_EQ(status["registered"], true);
        EXPECT_EQ(status["console_name"], "Lobby");
        EXPECT_EQ(status["sip_ext"], "alice");
        // Compared as parsed JSON, so the file and the message must agree in content, whatever
        // their spacing.
        EXPECT_EQ(console.status_file(), status);
    }

    // The registrar granted 60 s: the refresh goes at 48 s, far before the 2880 s timer,
    // and keeps the console registered past the first expiry.
    // (The registrar answers at once, so the CSeq, not the pending state, shows the refresh.)
    const long cseq_before = console.ua->register_cseq();
    // 48 s is four fifths of the granted 60 s. Stepping 47 s and then 1 s pins the refresh to that
    // second: the CSeq must stand still after the first step and rise by one after the second.
    console.advance(47s);
    EXPECT_EQ(console.ua->register_cseq(), cseq_before);
    console.advance(1s);
    EXPECT_EQ(console.ua->register_cseq(), cseq_before + 1);
    ASSERT_TRUE(wait_until([&] { return !console.ua->register_pending(); }));
    // The clock is now at 47 + 1 + 13 = 61 s, past the first grant of 60 s. The console is still
    // registered just because the refresh at 48 s was answered with another 60 s.
    console.advance(13s);
    EXPECT_TRUE(console.ua->registered());

    // Everything after delete_() is checked without waiting: the state, one more callback, the
    // file and the publication must all be in place when it returns.
    const int changes_before = cb->changes;
    account->delete_();
    EXPECT_FALSE(console.ua->registered());
    EXPECT_EQ(cb->changes, changes_before + 1);
    EXPECT_EQ((*console.status_file())["registered"], false);
    EXPECT_EQ(ordered_json::parse(console.statuses().back().payload)["registered"], false);

    // The broker saw the registration come and go, and keeps the last state for newcomers.
    ASSERT_TRUE(wait_until([&] { return live.seen().size() >= 2; }));
    // Exactly two messages are expected, true and then false. The refresh in between must not
    // publish anything, as it changes nothing about the state.
    std::vector<bool> states;
    for (const auto& m : live.seen()) states.push_back(ordered_json::parse(m.payload)["registered"]);
    EXPECT_EQ(states, (std::vector<bool>{true, false}));
    StatusWatcher late(broker);
    ASSERT_TRUE(late.ok());
    ASSERT_TRUE(wait_until([&] { return !late.seen().empty(); }));
    // MQTT brokers set this flag on a message delivered from store because of a new subscription,
    // so it shows that the state was kept and not just published again.
    EXPECT_TRUE(late.seen()[0].retained);
    EXPECT_EQ(ordered_json::parse(late.seen()[0].payload), *console.status_file());

    // SIPp exits with 0 when the scenario ran to its end, so this also confirms both digest
    // checks. The log is read after the exit, when it is complete.
    ASSERT_EQ(sipp.wait_exit(), 0);
    const auto regs = registers(sipp.received());
    ASSERT_EQ(regs.size(), 4u);
    const auto call_id = sip::header(regs[0], "Call-ID");
    const auto from_tag = sip::tag_of(sip::header(regs[0], "From").value_or(""));
    std::set<std::string> branches;
    // All REGISTERs belong together: the same Call-ID and From tag, with CSeq 1, 2, 3, 4. Each is
    // a transaction of its own, though, so the four Via headers must differ, which the set shows
    // by its size.
    for (std::size_t i = 0; i < regs.size(); ++i) {
        EXPECT_EQ(sip::cseq(regs[i])->number, static_cast<long>(i + 1));
        EXPECT_EQ(sip::header(regs[i], "Call-ID"), call_id);
        EXPECT_EQ(sip::tag_of(sip::header(regs[i], "From").value_or("")), from_tag);
        branches.insert(sip::header(regs[i], "Via").value_or(""));
    }
    EXPECT_EQ(branches.size(), 4u);
    EXPECT_FALSE(sip::header(regs[0], "Authorization"));
    EXPECT_EQ(sip::header(regs[1], "User-Agent"), "QIV-SIP/2.0");
    // Contact "*" with Expires 0 is how SIP removes all bindings of an address. It carries
    // credentials without being challenged again, and names MD5 although the challenge gave no
    // algorithm.
    EXPECT_EQ(sip::header(regs[3], "Contact"), "*");
    EXPECT_EQ(sip::header(regs[3], "Expires"), "0");
    EXPECT_NE(sip::header(regs[3], "Authorization").value_or("").find(", algorithm=MD5"), std::string::npos);
}

TEST(SipAgent, ForbiddenLeavesConsoleUnregisteredAndIsRetriedWithBackoff) {
    qiv::test::TempDir logs;
    const std::string registrar = "127.0.0.12";
    Sipp sipp(
        logs.path(), registrar,
        kRecvRegister + respond("SIP/2.0 403 Forbidden") + kRecvRegister + respond("SIP/2.0 403 Forbidden"));
    ASSERT_TRUE(sipp.ready());
    Console console(5112);
    console.lib.create_account({registrar, "alice", "secret"});
    // create_account() leaves the agent pending at once
    // (RegistrarDownAtStartIsRegisteredOnceItComesUp checks that), so this can't succeed before
    // the 403 has been handled.
    ASSERT_TRUE(wait_until([&] { return !console.ua->register_pending(); }));
    EXPECT_FALSE(console.ua->registered());

    // The retry is sent on the thread that advances the clock; its 403 may be back at once,
    // so the CSeq of the last REGISTER shows whether it went out.
    EXPECT_EQ(console.ua->register_cseq(), 1);
    // The first wait is 5 s, tested as 4 s and 1 s; the second is 10 s, tested below as 9 s and 1
    // s. The REGISTERs thus go out at 0 s, 5 s and 15 s of the fake clock.
    console.advance(4s);
    EXPECT_EQ(console.ua->register_cseq(), 1);  // back-off not over yet
    console.advance(1s);
    EXPECT_EQ(console.ua->register_cseq(), 2);
    ASSERT_TRUE(wait_until([&] { return !console.ua->register_pending(); }));
    EXPECT_FALSE(console.ua->registered());
    // SIPp has to be gone before the clock moves on, so that the third REGISTER stays unanswered
    // and pending. It is therefore not among the two that SIPp logged.
    ASSERT_EQ(sipp.wait_exit(), 0);
    console.advance(9s);
    EXPECT_EQ(console.ua->register_cseq(), 2);  // the second wait is longer
    console.advance(1s);
    EXPECT_EQ(console.ua->register_cseq(), 3);
    EXPECT_TRUE(console.ua->register_pending());  // nobody answers any more

    const auto regs = registers(sipp.received());
    ASSERT_EQ(regs.size(), 2u);
    EXPECT_EQ(sip::cseq(regs[1])->number, 2);
    EXPECT_EQ(sip::header(regs[1], "Call-ID"), sip::header(regs[0], "Call-ID"));
    for (const auto& p : console.statuses()) EXPECT_EQ(ordered_json::parse(p.payload)["registered"], false);
}

TEST(SipAgent, ChallengeIsAnsweredOncePerNonce) {
    qiv::test::TempDir logs;
    const std::string registrar = "127.0.0.13";
    // The same nonce twice means that the credentials were refused, so a third REGISTER with them
    // would be pointless. The pause keeps SIPp listening for a second in case one comes anyway.
    // The fake clock stands still meanwhile, so no timed retry can mix in.
    Sipp sipp(logs.path(), registrar,
              kRecvRegister + challenge("n1") + kRecvRegister + challenge("n1") +
                  "<pause milliseconds=\"1000\"/>\n");
    ASSERT_TRUE(sipp.ready());
    Console console(5113);
    console.lib.create_account({registrar, "alice", "wrong"});
    ASSERT_EQ(sipp.wait_exit(), 0);
    EXPECT_EQ(registers(sipp.received()).size(), 2u);
    EXPECT_FALSE(console.ua->registered());
    EXPECT_FALSE(console.ua->register_pending());
}

TEST(SipAgent, RegistrarDownAtStartIsRegisteredOnceItComesUp) {
    qiv::test::TempDir logs;
    const std::string registrar = "127.0.0.14";
    Console console(5114);
    console.lib.create_account({registrar, "alice", "secret"});
    EXPECT_TRUE(console.ua->register_pending());
    // Two periods of 5 s follow each other: at 5 s the unanswered REGISTER is given up, and at 10
    // s the next one goes out. SIPp is started between them, so the first message it sees is that
    // retry.
    console.advance(5s);  // no answer: counted as failed, retry in 5 s
    EXPECT_FALSE(console.ua->register_pending());
    EXPECT_FALSE(console.ua->registered());

    Sipp sipp(logs.path(), registrar,
              kRecvRegister + challenge("up1") + recv_verified("ok") + respond("SIP/2.0 200 OK"));
    ASSERT_TRUE(sipp.ready());
    console.advance(5s);
    // Waits for the file and not for registered(), because the file may be written slightly later;
    // once it says true, the agent's own state must agree.
    EXPECT_TRUE(wait_until([&] {
        auto status = console.status_file();
        return status && (*status)["registered"] == true;
    }));
    EXPECT_TRUE(console.ua->registered());
    EXPECT_EQ(sipp.wait_exit(), 0);
}

TEST(SipAgent, OptionsIsAnsweredWithAllowAlsoWithoutServer) {
    qiv::test::TempDir logs;
    Console console(5115);
    // With an empty server there is nothing to register with, but the user "100" still matters: it
    // appears in the Contact of the answer.
    console.lib.create_account({"", "100", ""});
    const std::string scenario = R"(<send><![CDATA[

OPTIONS sip:100@127.0.0.1:5115 SIP/2.0
Via: SIP/2.0/UDP [local_ip]:[local_port];branch=[branch];rport
From: <sip:ping@[local_ip]:[local_port]>;tag=[pid]opt
To: <sip:100@127.0.0.1:5115>
Call-ID: [call_id]
CSeq: 5 OPTIONS
Max-Forwards: 70
Content-Length: 0

]]></send>
<recv response="200"/>

)";
    // Here SIPp speaks first, so it is given the console's address as its target; in the
    // registration tests it just waits.
    Sipp sipp(logs.path(), "127.0.0.15", scenario, {"127.0.0.1:5115"});
    ASSERT_TRUE(sipp.ready());
    ASSERT_EQ(sipp.wait_exit(), 0);
    const auto answers = sipp.received();
    ASSERT_EQ(answers.size(), 1u);
    const std::string& ok = answers[0];
    EXPECT_EQ(sip::first_line(ok), "SIP/2.0 200 OK");
    EXPECT_EQ(sip::header(ok, "CSeq"), "5 OPTIONS");
    EXPECT_NE(sip::tag_of(sip::header(ok, "To").value_or("")), "");
    // One search over five lines, so the order of these headers and their line ends are part of
    // what is checked. Moving a header in the agent's answer makes this fail.
    EXPECT_NE(ok.find("Contact: <sip:100@127.0.0.1:5115>\r\nAllow: INVITE, ACK, BYE, CANCEL, OPTIONS\r\n"
                      "Accept: application/sdp\r\nUser-Agent: QIV-SIP/2.0\r\nContent-Length: 0\r\n"),
              std::string::npos)
        << ok;
}

TEST(SipAgent, ResponsesCountOnlyForTheirOwnTransaction) {
    // The registrar here is a plain socket, so the test can answer from the wrong places.
    const std::string registrar = "127.0.0.16";
    // Binds to the SIP port 5060 of the given address. The receive timeout of 5 s makes an absent
    // message fail the test instead of hanging it. The bind is checked with EXPECT because the
    // ASSERT macros return without a value and can't be used in a lambda that returns the socket.
    auto udp = [](const std::string& ip) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(5060);
        ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        return fd;
    };
    // Both sockets are bound before the console exists, so its first REGISTER finds a receiver.
    const int reg_fd = udp(registrar), other_fd = udp("127.0.0.99");
    Console console(5116);
    console.lib.create_account({registrar, "alice", "secret"});
    char buf[4096];
    const ssize_t n = ::recv(reg_fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    // Copied out of `buf`, which send_from() overwrites with every answer to its ping.
    const std::string request(buf, static_cast<std::size_t>(n));
    const std::string call_id = sip::header(request, "Call-ID").value();

    // Builds a 200 with a Call-ID and CSeq of the caller's choice. The Via is taken from the first
    // REGISTER each time, so the cases below differ just in what they name.
    auto ok = [&](const std::string& cid, int cseq, const std::string& extra = "") {
        return "SIP/2.0 200 OK\r\nVia: " + sip::header(request, "Via").value() + "\r\nCall-ID: " + cid +
               "\r\nCSeq: " + std::to_string(cseq) + " REGISTER\r\n" + extra + "Content-Length: 0\r\n\r\n";
    };
    // Checking that something did not happen needs proof that the message was processed. The ping
    // comes from the registrar's own socket after the message under test, and its answer is read
    // here, which also leaves the socket empty for the next REGISTER.
    auto send_from = [&](int fd, const std::string& text) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(5116);
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        // An OPTIONS answered afterwards shows that the message before it was handled.
        const std::string ping = "OPTIONS sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP " + registrar +
                                 ":5060;branch=z9hG4bKp\r\nCall-ID: ping\r\nCSeq: 1 OPTIONS\r\n\r\n";
        ::sendto(reg_fd, ping.data(), ping.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        return ::recv(reg_fd, buf, sizeof buf, 0) > 0;
    };
    struct Case {
        const char* what;
        int fd;
        std::string response;
    };
    // Each response differs from the right one in a single point: the sender, the Call-ID or the
    // CSeq. The right one is sent after them and must still be accepted, so a foreign answer may
    // not use up the pending transaction either.
    const Case foreign[] = {
        {"another host", other_fd, ok(call_id, 1)},
        {"another Call-ID", reg_fd, ok("1111111@127.0.0.1", 1)},
        {"another CSeq", reg_fd, ok(call_id, 2)},
    };
    for (const auto& c : foreign) {
        ASSERT_TRUE(send_from(c.fd, c.response)) << c.what;
        EXPECT_FALSE(console.ua->registered()) << c.what;
    }
    ASSERT_TRUE(send_from(reg_fd, ok(call_id, 1)));
    EXPECT_TRUE(console.ua->registered());

    // Without a granted time the refresh goes after 2880 s; its answer with "Expires: 0"
    // ends the registration.
    console.advance(2879s);
    // No REGISTER at 2879 s, one at 2880 s; with the fake clock the test doesn't have to wait for
    // it.
    EXPECT_FALSE(console.ua->register_pending());
    console.advance(1s);
    const ssize_t m = ::recv(reg_fd, buf, sizeof buf, 0);
    ASSERT_GT(m, 0);
    const std::string refresh(buf, static_cast<std::size_t>(m));
    EXPECT_EQ(sip::cseq(refresh)->number, 2);
    EXPECT_EQ(sip::header(refresh, "Call-ID"), call_id);
    // The answer fits the refresh with its CSeq 2, so it counts, and a granted time of 0 means the
    // binding is gone although the status is 200.
    ASSERT_TRUE(send_from(reg_fd, ok(call_id, 2, "Expires: 0\r\n")));
    EXPECT_FALSE(console.ua->registered());
    console.lib.destroy();
    ::close(reg_fd);
    ::close(other_fd);
}

// ---- calls ----

namespace {

// SIPp as a door station calling the console at 127.0.0.1:`port`. `pts` and `attrs` make the
// SDP offer's payload types and attribute lines.
struct Caller {
    int port;
    // The user 100 is the default account of CallConsole, so the doors here call the console by
    // its own name.
    std::string ruri() const { return "sip:100@127.0.0.1:" + std::to_string(port); }
    // The INVITE; one fixed branch so that a second send is a retransmission.
    std::string invite(const std::string& pts = "0 101",
                       const std::string& attrs = "a=rtpmap:0 PCMU/8000\na=rtpmap:101 telephone-event/8000\n",
                       const std::string& to_param = "") const {
        // SIPp fills in [len] from the body. `pts` becomes the end of the m= line and `attrs` must
        // be whole lines with their newline. `to_param` follows the closing bracket of the To
        // address, so ";tag=stale1" makes the INVITE look like one inside an existing dialog.
        return "<send><![CDATA[\n\nINVITE " + ruri() +
               " SIP/2.0\nVia: SIP/2.0/UDP [local_ip]:[local_port];branch=z9hG4bK-[pid]-inv\n"
               "From: <sip:door@[local_ip]:[local_port]>;tag=[pid]d\nTo: <" +
               ruri() + ">" + to_param +
               "\nCall-ID: [call_id]\nCSeq: 1 INVITE\nContact: <sip:door@[local_ip]:[local_port]>\n"
               "Max-Forwards: 70\nContent-Type: application/sdp\nContent-Length: [len]\n\nv=0\n"
               "o=door 1 1 IN IP4 [local_ip]\ns=-\nc=IN IP4 [local_ip]\nt=0 0\nm=audio [media_port] "
               "RTP/AVP " +
               pts + "\n" + attrs + "]]></send>\n";
    }
    // A request inside the call (the console's tag from its last response) or outside it.
    std::string request(const std::string& method, int cseq, const std::string& from_tag = "[pid]d",
                        const std::string& to_param = "[peer_tag_param]",
                        const std::string& branch = "[branch]", const std::string& extra = "") const {
        // With the defaults the request belongs to the call: the door's own From tag, and the
        // console's tag taken by SIPp from the last response. Another `from_tag` makes it a
        // request of a foreign dialog under the same Call-ID.
        return "<send><![CDATA[\n\n" + method + " " + ruri() +
               " SIP/2.0\nVia: SIP/2.0/UDP [local_ip]:[local_port];branch=" + branch +
               "\nFrom: <sip:door@[local_ip]:[local_port]>;tag=" + from_tag + "\nTo: <" + ruri() + ">" +
               to_param + "\nCall-ID: [call_id]\nCSeq: " + std::to_string(cseq) + " " + method +
               "\nMax-Forwards: 70\n" + extra + "Content-Length: 0\n\n]]></send>\n";
    }
    std::string ack(int cseq = 1) const { return request("ACK", cseq); }
    // A CANCEL must match the INVITE it is for: the same branch, the same CSeq number 1, and a To
    // without a tag, as in the INVITE itself.
    std::string cancel() const { return request("CANCEL", 1, "[pid]d", "", "z9hG4bK-[pid]-inv"); }
};

// Not optional, unlike the one in expect(): the scenario goes on after the console has really
// begun to ring.
const char* kRinging = "<recv response=\"180\"/>\n";
// The repeater's 180s may come at any time while the console rings.
std::string expect(const std::string& response) {
    return "<recv response=\"180\" optional=\"true\"/>\n<recv response=\"" + response + "\"/>\n";
}

std::string reply(const std::string& status, const std::string& extra = "", const std::string& body = "") {
    // Differs from respond() in what a call needs: a Contact as the address for later requests, an
    // optional body measured by [len], and a To tag ending in "pbx" that the outgoing test looks
    // for in the BYE.
    return "<send><![CDATA[\n\n" + status +
           "\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]pbx\n[last_Call-ID:]\n[last_CSeq:]\n"
           "Contact: <sip:200@[local_ip]:[local_port]>\n" +
           extra + "Content-Length: [len]\n\n" + body + "]]></send>\n";
}

const char* kAnswerSdp =
    "v=0\no=pbx 1 1 IN IP4 [local_ip]\ns=-\nc=IN IP4 [local_ip]\nt=0 0\nm=audio [media_port] RTP/AVP 0 101\n"
    "a=rtpmap:0 PCMU/8000\na=rtpmap:101 telephone-event/8000\n";

std::vector<std::string> with_first_line(const std::vector<std::string>& msgs, const std::string& start) {
    std::vector<std::string> out;
    for (const auto& m : msgs)
        if (m.rfind(start, 0) == 0) out.push_back(m);
    return out;
}

std::string sdp_line(const std::string& msg, const std::string& prefix) {
    // Searching with the line break in front matches `prefix` at the start of a line only. The
    // result begins after those two characters and excludes the closing line break. If no line
    // matches it is empty; if the line is the last one without a break, substr simply stops at the
    // end.
    const auto pos = msg.find("\r\n" + prefix);
    if (pos == std::string::npos) return {};
    return msg.substr(pos + 2, msg.find("\r\n", pos + 2) - pos - 2);
}

// The console without a registrar (door stations call it directly), on real time.
struct CallConsole : Console {
    explicit CallConsole(int port, const std::string& user = "100", const std::string& password = "")
        : Console(port, nullptr, false) {
        // Gives each console its own RTP port, for example 25121 for SIP port 5121, so that tests
        // in parallel don't collide.
        ua->set_rtp_port(port + 20000);  // the offer names the port before the media binds it
        lib.create_account({"", user, password});
    }
    std::optional<CallState> state() {
        // The call is held in a local, so the check and the read refer to the same object even if
        // the agent ends the call in between. No current call gives nullopt, which wait_state()
        // can also wait for.
        auto call = ua->current_call();
        if (!call) return std::nullopt;
        return call->info().state;
    }
    bool wait_state(std::optional<CallState> want) {
        // A longer limit than the usual 5 s, since ringing and the pause on answering take real
        // time here.
        return wait_until([&] { return state() == want; }, 20s);
    }
    bool in_call() {
        auto status = status_file();
        return status && (*status)["in_call"] == true;
    }
};

}  // namespace

TEST(SipCall, IncomingCallRingsAndIsAnsweredInTheOfferedCodec) {
    struct Case {
        std::string pts, attrs;
        bool hd;
        std::string m_line, rtpmap;
    };
    // The answer takes the first payload type of the offer, in the caller's order, that the
    // console speaks. "18 8 0 101" gives 8, as 18 is passed over and 8 stands before 0. PCMA is
    // taken although the list holds just PCMU, while G722 needs to be enabled: with HD "9 0 101"
    // gives 9, without it 0. Type 101 is kept each time.
    const Case cases[] = {
        {"0 101", "a=rtpmap:0 PCMU/8000\n", false, "0 101", "a=rtpmap:0 PCMU/8000"},
        {"8 101", "a=rtpmap:8 PCMA/8000\n", false, "8 101", "a=rtpmap:8 PCMA/8000"},
        {"18 8 0 101", "a=rtpmap:18 G729/8000\n", false, "8 101", "a=rtpmap:8 PCMA/8000"},
        {"9 0 101", "a=rtpmap:9 G722/8000\n", true, "9 101", "a=rtpmap:9 G722/8000"},
        {"9 0 101", "a=rtpmap:9 G722/8000\n", false, "0 101", "a=rtpmap:0 PCMU/8000"},
    };
    qiv::test::TempDir logs;
    CallConsole console(5121);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pts + (c.hd ? " HD" : ""));
        // Set before SIPp sends the INVITE, as the choice of codec depends on it. The same console
        // serves all cases, so each one waits at its end for the call to be gone.
        console.ua->set_enabled_codecs(c.hd ? std::vector<std::string>{"PCMU", "G722"}
                                            : std::vector<std::string>{"PCMU"});
        const Caller door{5121};
        Sipp sipp(logs.path(), "127.0.0.21",
                  door.invite(c.pts, c.attrs + "a=rtpmap:101 telephone-event/8000\n") + kRinging +
                      expect("200") + door.ack() + door.request("BYE", 2) + "<recv response=\"200\"/>\n",
                  {"127.0.0.1:5121"});
        ASSERT_TRUE(sipp.ready());
        ASSERT_TRUE(console.wait_state(CallState::INCOMING));
        EXPECT_TRUE(wait_until([&] { return console.in_call(); }));
        EXPECT_EQ((*console.status_file())["call_info"], "Incoming: sip:door@127.0.0.21");
        console.ua->_answer_call();
        ASSERT_EQ(sipp.wait_exit(30s), 0) << sipp.errors();
        EXPECT_TRUE(console.wait_state(std::nullopt));
        EXPECT_TRUE(wait_until([&] { return !console.in_call(); }));

        const auto got = sipp.received();
        ASSERT_GE(got.size(), 3u);
        EXPECT_EQ(sip::first_line(got[0]), "SIP/2.0 180 Ringing");
        const auto oks = with_first_line(got, "SIP/2.0 200 OK");
        // One 200 for the INVITE and one for the BYE, in that order. The total above is a lower
        // bound, because further 180s may have come while ringing.
        ASSERT_EQ(oks.size(), 2u);
        const std::string& ok = oks[0];
        EXPECT_EQ(sip::cseq(ok)->method, "INVITE");
        // The 8 is the length of "RTP/AVP ", so what remains is the list of payload types without
        // the port.
        EXPECT_EQ(sdp_line(ok, "m=audio").substr(sdp_line(ok, "m=audio").find("RTP/AVP ") + 8), c.m_line)
            << ok;
        // One character is enough for the payload type, since the types accepted here are 0, 8 and
        // 9; a case with a two-digit type would need a longer cut.
        EXPECT_EQ(sdp_line(ok, "a=rtpmap:" + c.m_line.substr(0, 1)), c.rtpmap) << ok;
        EXPECT_EQ(sdp_line(ok, "s="), "s=QIV Call");
        EXPECT_EQ(sip::cseq(oks[1])->method, "BYE");
    }
}

TEST(SipCall, OfferWithNothingWeSpeakGets488) {
    qiv::test::TempDir logs;
    CallConsole console(5122);
    const Caller door{5122};
    // The offer holds a single codec that the console doesn't speak. It must be refused straight
    // away, without a 180 before the 488, and no call may come into being.
    Sipp sipp(logs.path(), "127.0.0.22",
              door.invite("96", "a=rtpmap:96 opus/48000/2\n") + "<recv response=\"488\"/>\n" + door.ack(),
              {"127.0.0.1:5122"});
    ASSERT_TRUE(sipp.ready());
    ASSERT_EQ(sipp.wait_exit(30s), 0) << sipp.errors();
    EXPECT_FALSE(console.state());
    EXPECT_FALSE(console.in_call());
}

TEST(SipCall, SecondCallIsBusyAndLeavesTheFirstRinging) {
    qiv::test::TempDir logs;
    CallConsole console(5123);
    const Caller door{5123};
    Sipp first(logs.path(), "127.0.0.23",
               door.invite() + kRinging + "<recv request=\"BYE\"/>\n" + reply("SIP/2.0 200 OK"),
               {"127.0.0.1:5123"});
    ASSERT_TRUE(first.ready());
    ASSERT_TRUE(console.wait_state(CallState::INCOMING));
    const std::string first_invite = console.ua->current_call()->info().invite_message;

    // The second door uses an address of its own and gets its refusal while the first is still
    // ringing. Comparing the stored INVITE text proves that the current call is still the first
    // one, which the state INCOMING alone would not.
    Sipp second(logs.path(), "127.0.0.24", door.invite() + "<recv response=\"486\"/>\n" + door.ack(),
                {"127.0.0.1:5123"});
    ASSERT_TRUE(second.ready());
    ASSERT_EQ(second.wait_exit(30s), 0) << second.errors();
    EXPECT_EQ(console.state(), CallState::INCOMING);
    EXPECT_EQ(console.ua->current_call()->info().invite_message, first_invite);
    console.ua->_hangup();
    ASSERT_EQ(first.wait_exit(30s), 0) << first.errors();
    EXPECT_FALSE(console.state());
}

TEST(SipCall, InDialogRulesForOrphansRetransmissionsAndForeignRequests) {
    qiv::test::TempDir logs;
    CallConsole console(5124);
    const Caller door{5124};
    {
        SCOPED_TRACE("To-tagged INVITE for no dialog");
        // The To tag claims a dialog that the console doesn't have, so the INVITE must be refused
        // with 481 and not start to ring as a new call.
        Sipp sipp(logs.path(), "127.0.0.25",
                  door.invite("0 101", "a=rtpmap:0 PCMU/8000\n", ";tag=stale1") +
                      "<recv response=\"481\"/>\n" + door.ack(),
                  {"127.0.0.1:5124"});
        ASSERT_TRUE(sipp.ready());
        ASSERT_EQ(sipp.wait_exit(30s), 0) << sipp.errors();
        EXPECT_FALSE(console.state());
    }
    {
        // A retransmitted INVITE while ringing gets 180 again, never 200 or 486 (SIPp fails on
        // those, and takes the repeated 180 for a retransmission; -nr: SIPp itself repeats
        // nothing); BYE and CANCEL of another dialog get 481 and end nothing.
        SCOPED_TRACE("retransmission and foreign requests");
        // The second INVITE is the same text with the same branch, which makes it a
        // retransmission. The foreign BYE and CANCEL share the Call-ID and differ in the From tag;
        // the CANCEL even has the INVITE's branch, so that alone may not be enough to end the
        // call.
        Sipp sipp(logs.path(), "127.0.0.26",
                  door.invite() + kRinging + door.invite() + door.request("BYE", 2, "[pid]other") +
                      expect("481") + door.request("CANCEL", 1, "[pid]other", "", "z9hG4bK-[pid]-inv") +
                      expect("481"),
                  {"127.0.0.1:5124", "-nr"});
        ASSERT_TRUE(sipp.ready());
        ASSERT_EQ(sipp.wait_exit(30s), 0) << sipp.errors();
        EXPECT_EQ(console.state(), CallState::INCOMING);
        const auto got = sipp.received();
        // The first answer and the one to the retransmission (the repeater's own 180 may or may
        // not have come yet, depending on how fast SIPp ran the scenario).
        EXPECT_GE(with_first_line(got, "SIP/2.0 180 Ringing").size(), 2u);
        EXPECT_TRUE(with_first_line(got, "SIP/2.0 200").empty());
        console.ua->_hangup();
        EXPECT_FALSE(console.state());
    }
}

TEST(SipCall, CancelOfARingingCallGets200And487) {
    qiv::test::TempDir logs;
    CallConsole console(5125);
    const Caller door{5125};
    // The order is fixed: first the 200 that answers the CANCEL itself, then the 487 that ends the
    // INVITE. The CSeq checks below tell which response belongs to which request.
    Sipp sipp(logs.path(), "127.0.0.27",
              door.invite() + kRinging + door.cancel() + expect("200") + expect("487") + door.ack(),
              {"127.0.0.1:5125"});
    ASSERT_TRUE(sipp.ready());
    ASSERT_EQ(sipp.wait_exit(30s), 0) << sipp.errors();
    EXPECT_FALSE(console.state());
    EXPECT_TRUE(wait_until([&] { return !console.in_call(); }));
    const auto got = sipp.received();
    const auto ok = with_first_line(got, "SIP/2.0 200 OK");
    ASSERT_EQ(ok.size(), 1u);
    EXPECT_EQ(sip::cseq(ok[0])->method, "CANCEL");
    const auto terminated = with_first_line(got, "SIP/2.0 487");
    ASSERT_EQ(terminated.size(), 1u);
    EXPECT_EQ(sip::header(terminated[0], "CSeq"), "1 INVITE");
}

TEST(SipCall, OutgoingCallAnswersA407ChallengeAndHangsUpWithBye) {
    qiv::test::TempDir logs;
    CallConsole console(5126, "100", "pw");
    // The INVITE is sent twice, first without credentials and then with them after the 407, and
    // the refusal has to be acknowledged in between. The call is then set up and ended by the
    // console, so the BYE is the last request.
    Sipp pbx(logs.path(), "127.0.0.28",
             "<recv request=\"INVITE\"/>\n" +
                 reply("SIP/2.0 407 Proxy Authentication Required",
                       "Proxy-Authenticate: Digest realm=\"pbx.test\", nonce=\"n407\"\n") +
                 "<recv request=\"ACK\"/>\n<recv request=\"INVITE\"/>\n" + reply("SIP/2.0 180 Ringing") +
                 reply("SIP/2.0 200 OK", "Content-Type: application/sdp\n", kAnswerSdp) +
                 "<recv request=\"ACK\"/>\n<recv request=\"BYE\"/>\n" + reply("SIP/2.0 200 OK"));
    ASSERT_TRUE(pbx.ready());
    const std::string uri = "sip:200@127.0.0.28:5060";
    auto call = console.ua->_make_call(uri);
    ASSERT_TRUE(call);
    ASSERT_TRUE(console.wait_state(CallState::CONFIRMED));
    EXPECT_TRUE(wait_until([&] { return console.in_call(); }));
    EXPECT_EQ((*console.status_file())["call_info"], uri);
    console.ua->_hangup();
    ASSERT_EQ(pbx.wait_exit(30s), 0) << pbx.errors();
    // The handle from _make_call() stays usable after the hang-up and shows how the call ended,
    // while the agent no longer has it as the current one.
    EXPECT_EQ(call->info().state, CallState::DISCONNECTED);
    EXPECT_FALSE(console.in_call());

    const auto invites = with_first_line(pbx.received(), "INVITE ");
    ASSERT_EQ(invites.size(), 2u);
    EXPECT_EQ(sip::cseq(invites[0])->number, 1);
    EXPECT_FALSE(sip::header(invites[0], "Proxy-Authorization"));
    EXPECT_EQ(sip::cseq(invites[1])->number, 2);
    EXPECT_EQ(sip::header(invites[1], "Call-ID"), sip::header(invites[0], "Call-ID"));
    // The expected digest is computed with the called URI and the method INVITE, so the agent has
    // to use the very URI it dialled.
    const auto auth = sip::header(invites[1], "Proxy-Authorization").value_or("");
    EXPECT_NE(auth.find("response=\"" + sip::digest_response("100", "pbx.test", "pw", "n407", "INVITE", uri) +
                        "\""),
              std::string::npos)
        << auth;
    const auto bye = with_first_line(pbx.received(), "BYE ");
    ASSERT_EQ(bye.size(), 1u);
    // The CSeq goes on within the call: 1 and 2 for the two INVITEs, 3 for the BYE.
    EXPECT_EQ(sip::cseq(bye[0])->number, 3);
    const std::string to_tag = sip::tag_of(sip::header(bye[0], "To").value_or(""));
    // SIPp's tag is its process number followed by "pbx". A length above 3 shows that the number
    // is there too, so the BYE carries the full tag from the peer's response.
    EXPECT_TRUE(to_tag.size() > 3 && to_tag.ends_with("pbx")) << bye[0];
}

TEST(SipCall, NewOutgoingCallEndsTheCurrentOneWithByeFirst) {
    qiv::test::TempDir logs;
    CallConsole console(5127);
    Sipp pbx(logs.path(), "127.0.0.29",
             "<recv request=\"INVITE\"/>\n" +
                 reply("SIP/2.0 200 OK", "Content-Type: application/sdp\n", kAnswerSdp) +
                 "<recv request=\"ACK\"/>\n<recv request=\"BYE\"/>\n" + reply("SIP/2.0 200 OK"));
    ASSERT_TRUE(pbx.ready());
    console.ua->_make_call("sip:200@127.0.0.29:5060");
    ASSERT_TRUE(console.wait_state(CallState::CONFIRMED));
    // Nothing in this test listens at the second address, so the new call stays in CALLING. SIPp's
    // exit shows that the first one got its BYE.
    auto second = console.ua->_make_call("sip:300@127.0.0.30:5060");
    ASSERT_EQ(pbx.wait_exit(30s), 0) << pbx.errors();
    EXPECT_EQ(console.ua->current_call(), second);
    EXPECT_EQ(console.state(), CallState::CALLING);
    console.ua->_hangup();
}

TEST(SipCall, InDialogRequestsCarryTheCallsOwnAddress) {
    // A peer on a non-loopback address of this namespace: without a registrar the agent's
    // local IP is 127.0.0.1, which the peer could not reach back.
    std::string own_ip;
    // Fills in the address and returns an error text; an empty one means success.
    ASSERT_EQ(qiv::test::enter_private_network(own_ip), "");
    qiv::test::TempDir logs;
    CallConsole console(5128);
    Sipp peer(logs.path(), own_ip,
              "<recv request=\"INVITE\"/>\n" +
                  reply("SIP/2.0 200 OK", "Content-Type: application/sdp\n", kAnswerSdp) +
                  "<recv request=\"ACK\"/>\n<recv request=\"INFO\"/>\n" + reply("SIP/2.0 200 OK") +
                  "<recv request=\"BYE\"/>\n" + reply("SIP/2.0 200 OK"));
    ASSERT_TRUE(peer.ready());
    console.ua->_make_call("sip:door@" + own_ip + ":5060");
    ASSERT_TRUE(console.wait_state(CallState::CONFIRMED));
    // The mode "info" sends the digit as a SIP request, which adds an INFO to INVITE, ACK and BYE
    // and makes up the four messages expected below.
    EXPECT_TRUE(console.ua->send_dtmf_info("5", 160, "info"));
    console.ua->_hangup();
    ASSERT_EQ(peer.wait_exit(30s), 0) << peer.errors();

    const auto got = peer.received();
    ASSERT_EQ(got.size(), 4u);
    for (const auto& m : got) {
        SCOPED_TRACE(sip::first_line(m));
        EXPECT_EQ(sip::via_address(sip::header(m, "Via").value_or("")), (sip::Endpoint{own_ip, 5128}));
        // Checked where there is one, since not every request needs to carry a Contact; the Via is
        // required in each.
        if (auto contact = sip::header(m, "Contact")) {
            EXPECT_EQ(*contact, "<sip:100@" + own_ip + ":5128>");
        }
    }
    // Index 2 is the INFO, a request inside the call. The call's own address has to be in its From
    // as well, and the SDP of the INVITE must name it for the media.
    EXPECT_EQ(sip::header(got[2], "From").value_or("").rfind("<sip:100@" + own_ip + ":5128>;tag=", 0), 0u);
    EXPECT_NE(got[0].find("c=IN IP4 " + own_ip), std::string::npos) << got[0];
}

namespace {

// (in_call, call_info) of each status the console published.
std::vector<std::pair<bool, std::string>> call_statuses(Console& console) {
    std::vector<std::pair<bool, std::string>> out;
    for (const auto& p : console.statuses()) {
        const auto j = ordered_json::parse(p.payload);
        out.emplace_back(j["in_call"].get<bool>(), j["call_info"].get<std::string>());
    }
    return out;
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

}  // namespace

TEST(SipCall, ConsoleCallsBaresipSendsDtmfBothWaysAndThePeerHangsUp) {
    std::string own_ip;
    ASSERT_EQ(qiv::test::enter_private_network(own_ip), "");
    qiv::test::BaresipPeer phone;
    ASSERT_EQ(phone.start_error(), "");
    CallConsole console(5129);
    const std::string uri = "sip:peer@127.0.0.1:25060";
    console.ua->_make_call(uri);
    ASSERT_TRUE(console.wait_state(CallState::CONFIRMED)) << phone.log();
    EXPECT_TRUE(wait_until([&] { return console.in_call(); }));

    // "both" sends every digit in two ways, and baresip logs them in two different lines. The loop
    // waits until each digit has shown up in both.
    EXPECT_TRUE(console.ua->send_dtmf_info("208#", 160, "both"));
    for (const char* d : {"2", "0", "8", "#"}) {
        SCOPED_TRACE(d);
        EXPECT_TRUE(wait_until(
            [&] {
                const std::string log = phone.log();
                return count_of(log, std::string("received event: '") + d + "' (end=1)") >= 1 &&
                       count_of(log, std::string("call: received DTMF: '") + d + "'") >= 1;
            },
            20s))
            << phone.log();
    }
    const std::string log = phone.log();
    // The four digits differ and each was seen at least once, so a total of four means that none
    // arrived twice.
    EXPECT_EQ(count_of(log, "(end=1)"), 4u) << log;
    EXPECT_EQ(count_of(log, "call: received DTMF:"), 4u) << log;

    ASSERT_TRUE(phone.command("hangup"));
    ASSERT_TRUE(console.wait_state(std::nullopt));
    // The file is written before the status is published: wait for the publication.
    EXPECT_TRUE(wait_until([&] {
        const auto states = call_statuses(console);
        return !states.empty() && !states.back().first;
    }));
    EXPECT_FALSE(console.in_call());
    const auto states = call_statuses(console);
    ASSERT_GE(states.size(), 2u);
    // Just the last two statuses are compared, as the number published before them is left open:
    // the call with its URI, then no call with an empty text.
    EXPECT_EQ(states[states.size() - 2], (std::pair<bool, std::string>{true, uri}));
    EXPECT_EQ(states.back(), (std::pair<bool, std::string>{false, ""}));
    EXPECT_EQ(ordered_json::parse(console.statuses().back().payload), *console.status_file());
}

TEST(SipCall, BaresipCallsTheConsoleWhichAnswersAndHangsUp) {
    std::string own_ip;
    ASSERT_EQ(qiv::test::enter_private_network(own_ip), "");
    qiv::test::BaresipPeer phone;
    ASSERT_EQ(phone.start_error(), "");
    CallConsole console(5130);
    ASSERT_TRUE(phone.command("dial", "sip:100@127.0.0.1:5130"));
    ASSERT_TRUE(console.wait_state(CallState::INCOMING)) << phone.log();
    // Answered once the console shows the incoming call, as a person would.
    ASSERT_TRUE(wait_until([&] { return !console.statuses().empty(); }));
    console.ua->_answer_call();
    // Checked without waiting: the call must be confirmed by the time _answer_call() returns.
    EXPECT_EQ(console.state(), CallState::CONFIRMED);
    EXPECT_TRUE(wait_until([&] { return phone.log().find("Call established") != std::string::npos; }, 20s))
        << phone.log();
    console.ua->_hangup();
    EXPECT_FALSE(console.state());
    // baresip's words for a BYE received.
    EXPECT_TRUE(wait_until([&] { return phone.log().find("session closed") != std::string::npos; }, 20s))
        << phone.log();

    const std::string remote = "sip:peer@127.0.0.1";
    const auto states = call_statuses(console);
    // The text loses its "Incoming: " once the call is answered, and the answered state is
    // published twice before the end.
    const std::vector<std::pair<bool, std::string>> want = {
        {true, "Incoming: " + remote}, {true, remote}, {true, remote}, {false, ""}};
    ASSERT_GE(states.size(), want.size());
    // Compares the last four statuses. The size check above must come first, or the start would
    // lie before the beginning of the vector.
    EXPECT_EQ(std::vector(states.end() - static_cast<long>(want.size()), states.end()), want);
    // The status after the hang-up still names the codec of the call that has ended.
    EXPECT_EQ(ordered_json::parse(console.statuses().back().payload)["codec"], "PCMU");
}
