// Calls driven from the browser's routes through the real QIV_UI on its own SIP agent: kamailio
// as registrar, baresip as the other phone, SIPp as a registrar that records the bindings.
// Each test runs in a network namespace of its own, so the broker and SIP ports are fixed.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "common/fs.hpp"
#include "runtime/console_settings.hpp"
#include "tests/support/backend_env.hpp"
#include "tests/support/baresip_peer.hpp"
#include "tests/support/kamailio.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/mosquitto_broker.hpp"
#include "tests/support/sipp.hpp"
#include "tests/support/test_paths.hpp"

using namespace qiv;
using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kRegistrar = "127.0.0.40";

// QIV_UI "Lobby" on the own SIP agent (port 5062) with account `account`, its web console in a
// thread, a broker on 1883 and a stand-in ffplay for the ring tone.
class SipCallProcess : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(test::enter_private_network(own_ip), "");
        test::BrokerOptions bo;
        bo.websocket = false;
        bo.tcp_port = 1883;
        broker = std::make_unique<test::MosquittoBroker>(bo);
        ASSERT_TRUE(broker->start()) << broker->error();
    }
    void start(const ordered_json& account) {
        fs::create_directories(support());
        fs::create_directories(dir.path() / "userdata" / "alarm");
        common::write_file(dir.path() / "userdata" / "alarm" / "ring.mp3", "");
        ordered_json set = runtime::console_settings_template();
        set["console_account"]["Sp_Name"] = "Lobby";
        set["console_account"]["MQTT IP"] = "127.0.0.1";
        set["sip_engine"] = "rezaze";
        set["sip_port"] = 5062;
        set["sip_account"] = account;
        ASSERT_TRUE(common::write_file(support() / "Set_Console.txt", set.dump(4)));

        const auto bin = dir.path() / "bin";
        fs::create_directories(bin);
        common::write_file(bin / "ffplay", "#!/bin/sh\nexec sleep 60\n");
        fs::permissions(bin / "ffplay", fs::perms::owner_all);
        auto env = test::backend_test_env(root(), dir.path() / "userdata");
        const char* path = std::getenv("PATH");
        env["PATH"] = bin.string() + ":" + (path ? path : "/usr/bin:/bin");
        http = std::stoi(env["QIV_HTTP_PORT"]);
        backend = test::spawn_console_with_web(env, out);
        ASSERT_TRUE(backend);
        // A loaded machine starts the backend slowly.
        ASSERT_TRUE(out->wait_for("✅ Web console serving on", 150s)) << out->text();
    }
    void TearDown() override {
        if (backend) test::stop_backend(*backend, *out);
    }

    json call(const std::string& method, const std::string& target, const json& body = nullptr) {
        const auto r = test::console_call(http, method, target,
                                          body.is_null() && method == "POST" ? json::object() : body);
        return json::parse(r.body, nullptr, false);
    }
    bool status_shows(const char* key, bool want, std::chrono::milliseconds limit) {
        return test::wait_until([&] { return call("GET", "/api/sip/status").value(key, !want) == want; },
                                limit);
    }

    fs::path root() const { return dir.path() / "root"; }
    fs::path support() const { return root() / "Support"; }

    test::TempDir dir{"qiv-sip-call"};
    std::string own_ip;
    std::unique_ptr<test::MosquittoBroker> broker;
    std::unique_ptr<common::Child> backend;
    std::unique_ptr<test::OutputWatch> out;
    // Also what a backend that died or hung left behind.
    test::BackendGuard guard{backend, dir.path() / "root"};
    int http = 0;
};

bool log_has(const test::BaresipPeer& phone, const std::string& text, std::size_t from,
             std::chrono::milliseconds limit = 10s) {
    return test::wait_until([&] { return phone.log().find(text, from) != std::string::npos; }, limit);
}

// The phone calls; the page sees the call, answers it, hangs up, and calls the phone back.
TEST_F(SipCallProcess, ThePageAnswersHangsUpAndDials) {
    test::Kamailio registrar(kRegistrar, {{"101", "pw"}, {"102", "pw102"}});
    ASSERT_TRUE(registrar.start_error().empty()) << registrar.start_error();
    start(ordered_json::array({kRegistrar, "101", "pw"}));
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(status_shows("registered", true, 120s)) << out->text();

    test::BaresipPeer phone(
        test::BaresipPeer::Options{"<sip:102@127.0.0.40>;auth_pass=pw102;regint=600;answermode=auto"});
    ASSERT_TRUE(phone.start_error().empty()) << phone.start_error();
    ASSERT_TRUE(log_has(phone, "200 OK", 0)) << phone.log();

    ASSERT_TRUE(phone.command("dial", "sip:101@127.0.0.40"));
    ASSERT_TRUE(status_shows("in_call", true, 10s)) << out->text();
    EXPECT_EQ(call("POST", "/api/sip/answer")["success"], true);
    ASSERT_TRUE(log_has(phone, "Call established", 0)) << phone.log() << out->text();

    EXPECT_EQ(call("POST", "/api/sip/hangup")["message"], "تماس قطع شد");
    EXPECT_TRUE(log_has(phone, "session closed", 0)) << phone.log();
    EXPECT_TRUE(status_shows("in_call", false, 10s));

    const auto before = phone.log().size();
    EXPECT_EQ(call("POST", "/api/sip/call", {{"number", "102"}})["success"], true);
    EXPECT_TRUE(log_has(phone, "answering call on line 1 from sip:101@127.0.0.40", before))
        << phone.log().substr(before) << out->text();
    EXPECT_TRUE(status_shows("in_call", true, 10s));
    call("POST", "/api/sip/hangup");
}

// A new extension saved with the password masked: the old binding is ended, then the new
// extension registers.
TEST_F(SipCallProcess, SavedSettingsMoveTheBindingToTheNewExtension) {
    const std::string registrar_ip = "127.0.0.51";
    // Every REGISTER is answered with its own Expires, however many the agent repeats under load.
    const std::string registrar =
        "<label id=\"1\"/>\n<recv request=\"REGISTER\"/>\n"
        "<send next=\"1\"><![CDATA[\n\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]st\n"
        "[last_Call-ID:]\n[last_CSeq:]\nContact: <sip:r@[local_ip]:[local_port]>\n[last_Expires:]\n"
        "Content-Length: [len]\n\n]]></send>\n";
    test::TempDir logs;
    test::Sipp sipp(logs.path(), registrar_ip, registrar, {}, 5060);
    ASSERT_TRUE(sipp.ready());
    start(ordered_json::array({registrar_ip, "101", "pw"}));
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(status_shows("registered", true, 120s)) << out->text();

    auto page = call("GET", "/api/sip/settings");
    ASSERT_EQ(page["password"], "***");
    page["username"] = "103";
    EXPECT_EQ(call("POST", "/api/sip/settings", page)["success"], true);
    // The REGISTERs in order, each as its To and Expires headers.
    const auto registers = [&] {
        std::vector<std::string> out;
        for (const auto& m : sipp.received()) {
            if (m.rfind("REGISTER ", 0) != 0) continue;
            const auto header = [&](const char* name) {
                const auto at = m.find(std::string("\n") + name);
                return at == std::string::npos ? std::string()
                                               : m.substr(at + 1, m.find('\n', at + 1) - at - 1);
            };
            out.push_back(header("To: ") + " | " + header("Expires: "));
        }
        return out;
    };
    // The old binding is ended before the new extension registers (the agent may repeat a
    // REGISTER whose answer came late).
    std::string seen;
    const auto moved = [&] {
        const auto regs = registers();
        seen.clear();
        for (const auto& r : regs) seen += r + "\n";
        bool ended = false;
        for (const auto& r : regs) {
            if (r.find("sip:101@") != std::string::npos && r.find("Expires: 0") != std::string::npos)
                ended = true;
            if (r.find("sip:103@") != std::string::npos) return ended;
        }
        return false;
    };
    EXPECT_TRUE(test::wait_until(moved, 30s)) << seen << sipp.errors() << out->text();
    const auto stored = json::parse(common::read_file(support() / "Set_Console.txt").value_or(""));
    EXPECT_EQ(stored["sip_account"], (json{registrar_ip, "103", "pw"}));
}

}  // namespace
