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
#include "tests/support/mosquitto_broker.hpp"
#include "tests/support/test_paths.hpp"

using namespace qiv::telephony;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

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
    return "\n" + status +
           "\n[last_Via:]\n[last_From:]\n[last_To:];tag=reg1\n[last_Call-ID:]\n[last_CSeq:]\n";
}

std::string respond(const std::string& status, const std::string& extra = "") {
    return "<send><![CDATA[\n" + copy_headers(status) + extra + "Content-Length: 0\n\n]]></send>\n";
}

std::string challenge(const std::string& nonce) {
    return respond("SIP/2.0 401 Unauthorized",
                   "WWW-Authenticate: Digest realm=\"test.example\", nonce=\"" + nonce + "\"\n");
}

// REGISTER whose digest must be right for alice/secret, else 403 and the scenario ends.
std::string recv_verified(const std::string& label) {
    return "<recv request=\"REGISTER\"><action><verifyauth assign_to=\"ok\" username=\"alice\" "
           "password=\"secret\"/></action></recv>\n<nop hide=\"true\" test=\"ok\" next=\"" +
           label + "\"/>\n" + respond("SIP/2.0 403 Forbidden") + "<nop next=\"end\"/>\n<label id=\"" + label +
           "\"/>\n";
}

const char* kRecvRegister = "<recv request=\"REGISTER\"/>\n";

// SIPp playing a registrar (UAS) or a caller (UAC) on ip:5060.
class Sipp {
public:
    Sipp(const fs::path& dir, const std::string& ip, const std::string& body,
         std::vector<std::string> extra_args = {})
        : log_(dir / ("sipp-" + ip + ".log")) {
        const fs::path scenario = dir / ("scenario-" + ip + ".xml");
        qiv::common::atomic_write(
            scenario, "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"t\">\n" + body +
                          "<label id=\"end\"/>\n</scenario>\n");
        std::vector<std::string> argv = {"sipp",       "-sf",        scenario.string(),
                                         "-i",         ip,           "-bind_local",
                                         "-p",         "5060",       "-m",
                                         "1",          "-nostdin",   "-timeout",
                                         "20s",        "-trace_msg", "-message_file",
                                         log_.string()};
        argv.insert(argv.end(), extra_args.begin(), extra_args.end());
        child_ = qiv::common::Child::spawn(argv);
        // A registrar must be listening before the console sends; a caller just runs.
        const bool caller = !extra_args.empty();
        ready_ = child_ && (caller || wait_until([&] { return !udp_port_free(ip, 5060, nullptr); }));
    }
    bool ready() const { return ready_; }
    std::optional<int> wait_exit(std::chrono::milliseconds limit = 10s) { return child_->wait(limit); }

    // The messages SIPp received, in order.
    std::vector<std::string> received() const {
        std::vector<std::string> out;
        const std::string text = qiv::common::read_file(log_).value_or("");
        std::size_t pos = 0;
        while ((pos = text.find("message received", pos)) != std::string::npos) {
            const auto start = text.find("\n\n", pos);
            if (start == std::string::npos) break;
            const auto end = text.find("\n-----------------------------------------------", start);
            out.push_back(
                text.substr(start + 2, end == std::string::npos ? std::string::npos : end - start - 2));
            pos = start;
        }
        return out;
    }

private:
    fs::path log_;
    std::unique_ptr<qiv::common::Child> child_;
    bool ready_ = false;
};

struct Published {
    std::string topic, payload;
    int qos;
    bool retain;
};

class CountingCallback : public AccountCallback {
public:
    void on_reg_state() override { ++changes; }
    std::atomic<int> changes{0};
};

// The console's side: the facade with its own agent, a fake clock and a capturing publisher.
class Console {
public:
    // Publications are recorded, and also sent through `hub` when one is given.
    explicit Console(int port, qiv::common::MqttClient* hub = nullptr)
        : clock(std::make_shared<qiv::common::FakeClock>()), lib(clock) {
        ua = std::dynamic_pointer_cast<SipUserAgent>(lib._client());
        ua->set_status_file_base_path(dir.path().string());
        ua->set_console_name("Lobby");
        ua->set_mqtt_client([this, hub](const std::string& t, const std::string& p, int qos, bool retain) {
            {
                std::lock_guard lk(mu);
                published.push_back({t, p, qos, retain});
            }
            if (!hub) return true;
            const auto r = hub->publish(t, p, qos, retain);
            return !r.done() || r.ok();
        });
        lib.init();
        lib.create_transport(TransportType::UDP, TransportConfig{port});
        lib.start();
    }
    ~Console() { lib.destroy(); }

    std::optional<ordered_json> status_file() const {
        auto text = qiv::common::read_file(dir.path() / "Support" / "sip_status.json");
        if (!text) return std::nullopt;
        return ordered_json::parse(*text);
    }
    std::vector<Published> statuses() {
        std::lock_guard lk(mu);
        std::vector<Published> out;
        for (const auto& p : published)
            if (p.topic == "qiv/sip/status") out.push_back(p);
        return out;
    }
    void advance(std::chrono::seconds s) {
        clock->advance(s);
        ua->poll_timers();
    }

    qiv::test::TempDir dir;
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
        client_.set_message_callback([this](qiv::common::MqttClient&, const qiv::common::MqttMessage& m) {
            std::lock_guard lk(mu_);
            seen_.push_back(m);
        });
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
    StatusWatcher live(broker);
    ASSERT_TRUE(live.ok());

    Console console(5111, &hub);
    auto account = console.lib.create_account({registrar, "alice", "secret"});
    auto cb = std::make_shared<CountingCallback>();
    account->set_callback(cb);
    ASSERT_TRUE(wait_until([&] { return console.ua->registered(); }));
    EXPECT_EQ(account->info().reg_status, 200);
    EXPECT_EQ(account->info().uri, "sip:alice@" + registrar);
    ASSERT_TRUE(wait_until([&] { return !console.statuses().empty(); }));
    {
        const auto last = console.statuses().back();
        EXPECT_TRUE(last.retain);
        EXPECT_EQ(last.qos, 0);
        const auto status = ordered_json::parse(last.payload);
        EXPECT_EQ(status["registered"], true);
        EXPECT_EQ(status["console_name"], "Lobby");
        EXPECT_EQ(status["sip_ext"], "alice");
        EXPECT_EQ(console.status_file(), status);
    }

    // The registrar granted 60 s: the refresh goes at 48 s, far before the 2880 s timer,
    // and keeps the console registered past the first expiry.
    console.advance(47s);
    EXPECT_FALSE(console.ua->register_pending());
    console.advance(1s);
    EXPECT_TRUE(console.ua->register_pending());
    ASSERT_TRUE(wait_until([&] { return !console.ua->register_pending(); }));
    console.advance(13s);
    EXPECT_TRUE(console.ua->registered());

    const int changes_before = cb->changes;
    account->delete_();
    EXPECT_FALSE(console.ua->registered());
    EXPECT_EQ(cb->changes, changes_before + 1);
    EXPECT_EQ((*console.status_file())["registered"], false);
    EXPECT_EQ(ordered_json::parse(console.statuses().back().payload)["registered"], false);

    // The broker saw the registration come and go, and keeps the last state for newcomers.
    ASSERT_TRUE(wait_until([&] { return live.seen().size() >= 2; }));
    std::vector<bool> states;
    for (const auto& m : live.seen()) states.push_back(ordered_json::parse(m.payload)["registered"]);
    EXPECT_EQ(states, (std::vector<bool>{true, false}));
    StatusWatcher late(broker);
    ASSERT_TRUE(late.ok());
    ASSERT_TRUE(wait_until([&] { return !late.seen().empty(); }));
    EXPECT_TRUE(late.seen()[0].retained);
    EXPECT_EQ(ordered_json::parse(late.seen()[0].payload), *console.status_file());

    ASSERT_EQ(sipp.wait_exit(), 0);
    const auto regs = registers(sipp.received());
    ASSERT_EQ(regs.size(), 4u);
    const auto call_id = sip::header(regs[0], "Call-ID");
    const auto from_tag = sip::tag_of(sip::header(regs[0], "From").value_or(""));
    std::set<std::string> branches;
    for (std::size_t i = 0; i < regs.size(); ++i) {
        EXPECT_EQ(sip::cseq(regs[i])->number, static_cast<long>(i + 1));
        EXPECT_EQ(sip::header(regs[i], "Call-ID"), call_id);
        EXPECT_EQ(sip::tag_of(sip::header(regs[i], "From").value_or("")), from_tag);
        branches.insert(sip::header(regs[i], "Via").value_or(""));
    }
    EXPECT_EQ(branches.size(), 4u);
    EXPECT_FALSE(sip::header(regs[0], "Authorization"));
    EXPECT_EQ(sip::header(regs[1], "User-Agent"), "QIV-SIP/2.0");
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
    ASSERT_TRUE(wait_until([&] { return !console.ua->register_pending(); }));
    EXPECT_FALSE(console.ua->registered());

    console.advance(4s);
    EXPECT_FALSE(console.ua->register_pending());  // back-off not over yet
    console.advance(1s);
    EXPECT_TRUE(console.ua->register_pending());
    ASSERT_TRUE(wait_until([&] { return !console.ua->register_pending(); }));
    EXPECT_FALSE(console.ua->registered());
    ASSERT_EQ(sipp.wait_exit(), 0);
    console.advance(9s);
    EXPECT_FALSE(console.ua->register_pending());  // the second wait is longer
    console.advance(1s);
    EXPECT_TRUE(console.ua->register_pending());

    const auto regs = registers(sipp.received());
    ASSERT_EQ(regs.size(), 2u);
    EXPECT_EQ(sip::cseq(regs[1])->number, 2);
    EXPECT_EQ(sip::header(regs[1], "Call-ID"), sip::header(regs[0], "Call-ID"));
    for (const auto& p : console.statuses()) EXPECT_EQ(ordered_json::parse(p.payload)["registered"], false);
}

TEST(SipAgent, ChallengeIsAnsweredOncePerNonce) {
    qiv::test::TempDir logs;
    const std::string registrar = "127.0.0.13";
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
    console.advance(5s);  // no answer: counted as failed, retry in 5 s
    EXPECT_FALSE(console.ua->register_pending());
    EXPECT_FALSE(console.ua->registered());

    Sipp sipp(logs.path(), registrar,
              kRecvRegister + challenge("up1") + recv_verified("ok") + respond("SIP/2.0 200 OK"));
    ASSERT_TRUE(sipp.ready());
    console.advance(5s);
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
    Sipp sipp(logs.path(), "127.0.0.15", scenario, {"127.0.0.1:5115"});
    ASSERT_TRUE(sipp.ready());
    ASSERT_EQ(sipp.wait_exit(), 0);
    const auto answers = sipp.received();
    ASSERT_EQ(answers.size(), 1u);
    const std::string& ok = answers[0];
    EXPECT_EQ(sip::first_line(ok), "SIP/2.0 200 OK");
    EXPECT_EQ(sip::header(ok, "CSeq"), "5 OPTIONS");
    EXPECT_NE(sip::tag_of(sip::header(ok, "To").value_or("")), "");
    EXPECT_NE(ok.find("Contact: <sip:100@127.0.0.1:5115>\r\nAllow: INVITE, ACK, BYE, CANCEL, OPTIONS\r\n"
                      "Accept: application/sdp\r\nUser-Agent: QIV-SIP/2.0\r\nContent-Length: 0\r\n"),
              std::string::npos)
        << ok;
}

TEST(SipAgent, ResponsesCountOnlyForTheirOwnTransaction) {
    // The registrar here is a plain socket, so the test can answer from the wrong places.
    const std::string registrar = "127.0.0.16";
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
    const int reg_fd = udp(registrar), other_fd = udp("127.0.0.99");
    Console console(5116);
    console.lib.create_account({registrar, "alice", "secret"});
    char buf[4096];
    const ssize_t n = ::recv(reg_fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    const std::string request(buf, static_cast<std::size_t>(n));
    const std::string call_id = sip::header(request, "Call-ID").value();

    auto ok = [&](const std::string& cid, int cseq, const std::string& extra = "") {
        return "SIP/2.0 200 OK\r\nVia: " + sip::header(request, "Via").value() + "\r\nCall-ID: " + cid +
               "\r\nCSeq: " + std::to_string(cseq) + " REGISTER\r\n" + extra + "Content-Length: 0\r\n\r\n";
    };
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
    EXPECT_FALSE(console.ua->register_pending());
    console.advance(1s);
    const ssize_t m = ::recv(reg_fd, buf, sizeof buf, 0);
    ASSERT_GT(m, 0);
    const std::string refresh(buf, static_cast<std::size_t>(m));
    EXPECT_EQ(sip::cseq(refresh)->number, 2);
    EXPECT_EQ(sip::header(refresh, "Call-ID"), call_id);
    ASSERT_TRUE(send_from(reg_fd, ok(call_id, 2, "Expires: 0\r\n")));
    EXPECT_FALSE(console.ua->registered());
    console.lib.destroy();
    ::close(reg_fd);
    ::close(other_fd);
}
