// The local PBX managed through the real QIV_UI: the PBX's command line is a stand-in on PATH,
// its files lie below a moved system root, mosquitto is the console's broker.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "common/fs.hpp"
#include "common/mqtt.hpp"
#include "tests/support/asterisk_standin.hpp"
#include "tests/support/backend_env.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/mosquitto_broker.hpp"
#include "tests/support/plain_user.hpp"
#include "tests/support/second_namespace.hpp"
#include "tests/support/test_paths.hpp"

using namespace qiv;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Both seeds look hand-written, without the managed-file header, so a test can tell by plain
// comparison whether an apply has replaced them, backed them up or left them alone.
const std::string kSeedPjsip = "[101]\ntype=endpoint\ncallerid=Old <101>\n";
const std::string kSeedExtensions = "[default]\nexten => 101,1,Dial(PJSIP/101)\n";

// Keeps only the nine permission bits, so the result compares directly with 0600u or 0700u. A path
// that cannot be read by stat gives 0, which fails those comparisons instead of passing unnoticed.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Snapshot of a flat directory as file name to content. Comparing two snapshots catches changed,
// added and removed files alike, and the sorted map makes the order of directory iteration
// irrelevant. An unreadable file is recorded as an empty string.
std::map<std::string, std::string> etc_files(const fs::path& etc) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(etc))
        out[e.path().filename()] = common::read_file(e.path()).value_or("");
    return out;
}

// Each test calls start() itself rather than relying on SetUp, because the tests differ in whether
// the PBX is present and one of them lays out files before the backend runs. Members are destroyed
// in reverse order of declaration, so their order matters: the temporary directory comes first and
// outlives all that works inside it.
class PbxProcess : public ::testing::Test {
protected:
    // The ASSERT macros return only from this function, not from the test that called it. Callers
    // therefore check HasFatalFailure() right afterwards and stop there.
    void start(bool with_pbx) {
        std::string error;
        // Has to come before the broker, the backend and the watcher, so that all of them open
        // their sockets in the network entered here, where the fixed port 1883 is used.
        ASSERT_TRUE(test::enter_fresh_network(&error)) << error;
        test::BrokerOptions bo;
        bo.websocket = false;
        bo.tcp_port = 1883;
        broker = std::make_unique<test::MosquittoBroker>(bo);
        ASSERT_TRUE(broker->start()) << broker->error();

        root = dir.path() / "root";
        etc = dir.path() / "sys" / "etc" / "asterisk";
        test::write_local_console(root, dir.path() / "userdata");
        fs::create_directories(etc);
        // The seeds must be in place before the backend starts, since they stand for the
        // configuration a console finds on its first run.
        ASSERT_TRUE(common::write_file(etc / "pjsip.conf", kSeedPjsip));
        ASSERT_TRUE(common::write_file(etc / "extensions.conf", kSeedExtensions));
        test::add_plain_user(root / "Support");

        // Supplies the "bad endpoint 102" text that the first test expects to find in the detail
        // of a refused configuration.
        fakes.on("journalctl", "*",
                 "Dec 15 10:00:01 pbx asterisk[1]: ERROR[12]: res_sip: bad endpoint 102\n");
        auto env = test::backend_test_env(root, dir.path() / "userdata");
        env["QIV_SYSTEM_ROOT"] = (dir.path() / "sys").string();
        env["PATH"] = with_pbx ? pbx.bin().string() + ":" + fakes.path() : fakes.path();
        http = std::stoi(env["QIV_HTTP_PORT"]);
        backend = test::spawn_console_with_web(env, out);
        ASSERT_TRUE(backend);
        // Requests sent before this line appears would race the web server's startup. On a timeout
        // the captured output is printed as the failure message.
        ASSERT_TRUE(out->wait_for("✅ Web console serving on", 60s)) << out->text();

        // The watcher is subscribed, and the subscription confirmed, before a test sends its first
        // request. A reload message published earlier could be missed.
        watcher = std::make_unique<common::MqttClient>(broker->client_options());
        watcher->set_message_callback(log.recorder());
        ASSERT_TRUE(watcher->connect(5s).ok());
        ASSERT_TRUE(watcher->subscribe("qiv/asterisk/reload", 0).wait(5s));
    }

    void TearDown() override {
        // The pointer is still null when start() failed before the spawn. Stopping here, ahead of
        // member destruction, means the broker is still alive while the backend shuts down.
        if (backend) test::stop_backend(*backend, *out);
    }

    // The default nullptr becomes a JSON null, which stands for a request without a body.
    test::HttpReply call(const std::string& method, const std::string& target, const json& body = nullptr) {
        return test::console_call(http, method, target, body);
    }
    // Parsing with exceptions off turns a reply that is not JSON into a discarded value, which
    // equals none of the expected objects.
    static json body_of(const test::HttpReply& r) { return json::parse(r.body, nullptr, false); }

    test::TempDir dir{"qiv-pbx"};
    fs::path root, etc;
    test::FakeTools fakes{{"systemctl", "journalctl", "sudo"}};
    // Spells out the same path as etc, because etc is assigned only in start(), after this member
    // has been constructed. The guard below repeats the root path for the same reason.
    test::AsteriskStandIn pbx{dir.path() / "sys" / "etc" / "asterisk"};
    std::unique_ptr<test::MosquittoBroker> broker;
    std::unique_ptr<common::Child> backend;
    std::unique_ptr<test::OutputWatch> out;
    // Also what a backend that died or hung left behind.
    test::BackendGuard guard{backend, dir.path() / "root"};
    test::MessageLog log;  // outlives the client that records into it
    std::unique_ptr<common::MqttClient> watcher;
    int http = 0;
};

// One long scenario whose steps build on each other: the document, the installed files and the
// number of extensions carry over from step to step, so moving or removing a request changes what
// later checks must expect.
TEST_F(PbxProcess, ExtensionsAreInstalledVerifiedAndRolledBack) {
    start(true);
    ASSERT_FALSE(HasFatalFailure());
    pbx.add_contact("101", "10.0.0.5:5070");

    const auto added = call("POST", "/api/asterisk/extensions", {{"number", "101"}, {"password", "pw1"}});
    ASSERT_EQ(added.status, 200) << added.body;
    EXPECT_EQ(body_of(added), (json{{"success", true}, {"number", "101"}}));
    // The rfind call with position 0 is a starts-with test. A missing file reads as an empty
    // string and fails it, so this also proves that the three files without a seed were created.
    for (const char* name : {"pjsip.conf", "extensions.conf", "voicemail.conf", "rtp.conf", "manager.conf"})
        EXPECT_EQ(common::read_file(etc / name).value_or("").rfind("; ==== QIV MANAGED FILE", 0), 0u) << name;
    const auto manager = common::read_file(etc / "manager.conf").value_or("");
    // The newlines on both sides pin the whole line: a longer value such as "read = user,system"
    // would not match.
    for (const char* line : {"\nbindaddr = 127.0.0.1\n", "\nread = user\n", "\nwrite = message\n"})
        EXPECT_NE(manager.find(line), std::string::npos) << manager;
    ASSERT_TRUE(log.wait_count("qiv/asterisk/reload", 1));
    EXPECT_TRUE(json::parse(log.all()[0].payload)["ts"].is_number_float());

    const auto support = root / "Support";
    // The document and the generated files contain passwords, so files must be readable by their
    // owner alone and directories closed to everybody else.
    EXPECT_EQ(mode_of(support / "asterisk_config.json"), 0600u);
    EXPECT_EQ(mode_of(support / "asterisk" / "generated"), 0700u);
    EXPECT_EQ(mode_of(support / "asterisk" / "generated" / "pjsip.conf"), 0600u);
    ASSERT_TRUE(fs::is_directory(support / "asterisk" / "backups"));
    std::vector<fs::path> backups;
    for (const auto& e : fs::directory_iterator(support / "asterisk" / "backups"))
        backups.push_back(e.path());
    // One apply has happened so far, so exactly one backup directory may exist.
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(mode_of(backups[0]), 0700u);
    // The backup holds the files as they were before the apply. A missing copy yields an empty
    // optional, which is unequal to the seed and fails the check.
    EXPECT_EQ(common::read_file(backups[0] / "pjsip.conf"), kSeedPjsip);
    EXPECT_EQ(common::read_file(backups[0] / "extensions.conf"), kSeedExtensions);
    EXPECT_EQ(mode_of(backups[0] / "pjsip.conf"), 0600u);
    // There was no rtp.conf before the apply, hence nothing to back up.
    EXPECT_FALSE(fs::exists(backups[0] / "rtp.conf"));

    const auto listed = body_of(call("GET", "/api/asterisk/extensions"));
    ASSERT_EQ(listed["extensions"].size(), 1u) << listed.dump();
    EXPECT_EQ(listed["extensions"][0]["password"], "***");
    EXPECT_EQ(listed["extensions"][0]["registered"], true);
    EXPECT_EQ(listed["extensions"][0]["ip"], "10.0.0.5");

    // The PBX refuses 102: the files in force before are put back and reloaded.
    pbx.refuse({"102"});
    // Taken after the first successful apply, so a rollback has to restore the managed files, not
    // the seeds.
    const auto before = etc_files(etc);
    const int reloads = pbx.count("module reload res_pjsip.so");
    const auto refused = call("POST", "/api/asterisk/extensions", {{"number", "102"}, {"password", "pw2"}});
    EXPECT_EQ(refused.status, 400);
    const auto r = body_of(refused);
    EXPECT_EQ(r["error"], "config_rejected");
    EXPECT_EQ(r["supported"], true);
    EXPECT_EQ(r["detail"].get<std::string>().rfind("Asterisk refused: 102 | ", 0), 0u) << refused.body;
    EXPECT_NE(r["detail"].get<std::string>().find("bad endpoint 102"), std::string::npos);
    EXPECT_EQ(etc_files(etc), before);
    // Two more reloads: one for the configuration that contains 102, one for the earlier files
    // once they are back.
    EXPECT_EQ(pbx.count("module reload res_pjsip.so"), reloads + 2);
    // Lifts the refusal again. Since 102 stays in the document, later applies would otherwise be
    // refused too.
    pbx.refuse({});

    // Bad input changes nothing.
    const auto stored = common::read_file(support / "asterisk_config.json");
    // Each row is a request that must be turned down with its own status and error code. They
    // cover malformed numbers, missing fields, dialplan and command text in values, an unknown
    // extension and an incomplete backup.
    const struct {
        const char* method;
        const char* target;
        json body;
        int status;
        const char* error;
    } bad[] = {
        {"POST", "/api/asterisk/extensions", {{"number", "10a"}, {"password", "x"}}, 400, "invalid_number"},
        {"POST", "/api/asterisk/extensions", {{"number", "104"}}, 400, "password_required"},
        {"POST",
         "/api/asterisk/extensions/bulk",
         {{"start", 100}, {"end", 301}, {"password", "x"}},
         400,
         "invalid_range"},
        {"POST",
         "/api/asterisk/features",
         {{"ring_groups", {{{"number", "600"}, {"members", {"${SHELL(id)}"}}}}}},
         400,
         "invalid_members"},
        {"POST", "/api/asterisk/cli", {{"command", "core show version; x"}}, 400, "command_not_allowed"},
        {"POST", "/api/asterisk/service", {{"action", "reload now"}}, 400, "bad_action"},
        {"PUT", "/api/asterisk/extensions/109", {{"name", "x"}}, 404, "not_found"},
        {"POST", "/api/asterisk/restore", {{"config", {{"network", json::object()}}}}, 400, "invalid_backup"},
    };
    const auto etc_before = etc_files(etc);
    for (const auto& c : bad) {
        const auto got = call(c.method, c.target, c.body);
        EXPECT_EQ(got.status, c.status) << c.target << " " << got.body;
        EXPECT_EQ(body_of(got)["error"], c.error) << c.target;
    }
    // Compared once after the loop, so a difference shows that some row had an effect but not
    // which one.
    EXPECT_EQ(common::read_file(support / "asterisk_config.json"), stored);
    EXPECT_EQ(etc_files(etc), etc_before);

    // The trailing space is tolerated, whereas the same command followed by "; x" was refused
    // above.
    const auto version = call("POST", "/api/asterisk/cli", {{"command", "core show version "}});
    EXPECT_EQ(version.status, 200);
    EXPECT_NE(body_of(version)["output"].get<std::string>().find("Asterisk 20.5.2"), std::string::npos);

    // "***" keeps the stored password.
    ASSERT_EQ(call("PUT", "/api/asterisk/extensions/101", {{"password", "***"}, {"name", "Hall"}}).status,
              200);
    EXPECT_NE(common::read_file(etc / "pjsip.conf").value_or("").find("\npassword=pw1\n"), std::string::npos);
    EXPECT_NE(common::read_file(etc / "pjsip.conf").value_or("").find("\ncallerid=Hall <101>\n"),
              std::string::npos);

    // Numbers 100 to 300 are 201 extensions and are accepted; 100 to 301, one more, was refused as
    // invalid_range above. Together the two calls pin the upper limit.
    const auto made = call("POST", "/api/asterisk/extensions/bulk",
                           {{"start", 100}, {"end", 300}, {"random_password", true}});
    ASSERT_EQ(made.status, 200) << made.body;
    // 102 stayed in the document when the PBX refused it: it is skipped here.
    EXPECT_EQ(body_of(made)["created"].size(), 199u);
    EXPECT_EQ(body_of(made)["skipped"], json({"101", "102"}));
    EXPECT_EQ(body_of(made)["created"][0], "100");

    // A logged-in user on another address who is no administrator may manage extensions, not
    // the custom dialplan nor download the secrets.
    test::HttpReply dialplan, backup, echo;
    std::string error;
    const bool ran = test::run_from_second_namespace(
        [&] {
            const auto port = static_cast<std::uint16_t>(http);
            const auto remote = [&](const std::string& method, const std::string& target,
                                    const std::string& cookie, const json& body) {
                std::vector<std::pair<std::string, std::string>> headers = {
                    {"Host", test::kOurAddress},
                    {"Connection", "close"},
                    {"Content-Type", "application/json"}};
                if (!cookie.empty()) headers.emplace_back("Cookie", cookie);
                return test::http_request_to(test::kOurAddress, port, method, target, headers,
                                             body.is_null() ? "" : body.dump(), false, 60s);
            };
            const auto login =
                remote("POST", "/api/auth/login", "", {{"username", "ali"}, {"password", "pw-7"}});
            // Keeps the name=value part and drops the attributes: "a=b; Path=/" becomes "a=b".
            // Without a semicolon find returns npos and substr keeps the whole header.
            const std::string cookie =
                login.header("set-cookie").substr(0, login.header("set-cookie").find(';'));
            dialplan = remote("POST", "/api/asterisk/features", cookie,
                              {{"custom_dialplan", "exten => 5,1,System(id)"}});
            backup = remote("GET", "/api/asterisk/backup", cookie, nullptr);
            // Uses the same endpoint and session as the refused dialplan request, which shows that
            // the refusal depends on the submitted field and not on the endpoint.
            echo = remote("POST", "/api/asterisk/features", cookie, {{"echo_test_code", "*43"}});
        },
        &error);
    ASSERT_TRUE(ran) << error;
    EXPECT_EQ(dialplan.status, 403) << dialplan.body;
    EXPECT_EQ(backup.status, 403) << backup.body;
    EXPECT_EQ(echo.status, 200) << echo.body;
    EXPECT_NE(common::read_file(etc / "extensions.conf").value_or("").find("exten => *43,1,Answer()"),
              std::string::npos);
    EXPECT_EQ(common::read_file(etc / "extensions.conf").value_or("").find("System(id)"), std::string::npos);

    // Stopped: the status says so.
    pbx.set_running(false);
    const auto status = body_of(call("GET", "/api/asterisk/status?refresh=1"))["status"];
    EXPECT_EQ(status["installed"], true);
    EXPECT_EQ(status["running"], false);
    EXPECT_EQ(status["error"], "cli_failed");
    // The 199 created in bulk plus 101 and 102. The count is reported even though the PBX no
    // longer answers.
    EXPECT_EQ(status["extension_count"], 201);
}

TEST_F(PbxProcess, LiveStateRecordsServiceAndBackups) {
    const auto sys = dir.path() / "sys";
    fs::create_directories(sys / "var/log/asterisk/cdr-custom");
    // Doubled quotes inside a quoted CSV field stand for one quote, so the first field reads
    // "Hall" <101>, quotes included, which is what the parsed row must show.
    ASSERT_TRUE(common::write_file(
        sys / "var/log/asterisk/cdr-custom/Master.csv",
        "\"\"\"Hall\"\" <101>\",\"101\",\"102\",\"default\",\"PJSIP/101-1\",\"PJSIP/102-2\",\"Dial\","
        "\"PJSIP/102,30\",\"2024-01-01 10:00:00\",\"\",\"2024-01-01 10:00:09\",\"9\",\"0\","
        "\"NO ANSWER\",\"DOCUMENTATION\"\n"));
    const auto monitor = sys / "var/spool/asterisk/monitor";
    fs::create_directories(monitor);
    ASSERT_TRUE(common::write_file(monitor / "old.wav", "12345"));
    ASSERT_TRUE(common::write_file(monitor / "new.wav", "1"));
    // The files are written moments apart; moving old.wav two hours back gives the newest-first
    // listing below a definite order.
    fs::last_write_time(monitor / "old.wav", fs::file_time_type::clock::now() - std::chrono::hours(2));
    start(true);
    ASSERT_FALSE(HasFatalFailure());
    // Has to follow start(), which assigns root. Port 5060 is set here while SIP is disabled, and
    // the status below must still report a port conflict.
    ASSERT_TRUE(common::write_file(root / "Support" / "Set_Console.txt",
                                   json{{"console_account", {{"Sp_Name", "Hall"}, {"MQTT IP", "127.0.0.1"}}},
                                        {"sip_enabled", false},
                                        {"sip_port", 5060}}
                                       .dump(4)));

    // The hand-written files become the document, without an apply.
    const auto imported = call("POST", "/api/asterisk/import");
    EXPECT_EQ(body_of(imported), (json{{"success", true}, {"imported", 1}})) << imported.body;
    EXPECT_EQ(common::read_file(etc / "pjsip.conf"), kSeedPjsip);
    const auto preview = body_of(call("GET", "/api/asterisk/config_preview"))["files"];
    // The seed's caller ID "Old <101>" is rendered as "Old 101 <101>", so generated text cannot be
    // mistaken for the seed. The check after it confirms that previewing writes nothing to the
    // installed file.
    EXPECT_NE(preview["pjsip.conf"].get<std::string>().find("callerid=Old 101 <101>"), std::string::npos);
    EXPECT_EQ(common::read_file(etc / "pjsip.conf"), kSeedPjsip);

    const auto status = body_of(call("GET", "/api/asterisk/status"))["status"];
    EXPECT_EQ(status["running"], true);
    EXPECT_EQ(status["uptime"], "2 hours, 5 minutes, 1 second");
    EXPECT_EQ(status["active_calls"], 0);
    EXPECT_EQ(status["configured"], true);
    EXPECT_EQ(status["port_conflict"], true);
    EXPECT_EQ(status["apps"]["Echo"], true);

    // The number decodes to " 101 " with spaces around it and the limit is not numeric. Neither
    // may cause an error or hide the matching row.
    const auto cdr = body_of(call("GET", "/api/asterisk/cdr?number=%20101%20&limit=x"))["cdr"];
    ASSERT_EQ(cdr["rows"].size(), 1u) << cdr.dump();
    EXPECT_EQ(cdr["rows"][0]["clid"], "\"Hall\" <101>");
    EXPECT_EQ(cdr["rows"][0]["disposition"], "NO ANSWER");
    const auto recordings = body_of(call("GET", "/api/asterisk/recordings"))["recordings"];
    // The folder is reported as the PBX knows it, without the prefix of the moved system root
    // under which the files really lie.
    EXPECT_EQ(recordings["folder"], "/var/spool/asterisk/monitor");
    ASSERT_EQ(recordings["files"].size(), 2u) << recordings.dump();
    EXPECT_EQ(recordings["files"][0]["name"], "new.wav");
    // old.wav was written with five bytes.
    EXPECT_EQ(recordings["files"][1]["size"], 5);

    const auto stopped = call("POST", "/api/asterisk/service", {{"action", "stop"}});
    EXPECT_EQ(body_of(stopped), (json{{"success", true}, {"action", "stop"}})) << stopped.body;
    // Compares the complete call record, so a second systemctl call or an extra argument up to
    // this point would fail as well.
    EXPECT_EQ(fakes.calls("systemctl"), (std::vector<std::vector<std::string>>{{"stop", "asterisk"}}));

    // The download is the stored document; a restore of it applies it.
    const auto backup = call("GET", "/api/asterisk/backup");
    ASSERT_EQ(backup.status, 200);
    EXPECT_EQ(backup.header("content-disposition").rfind("attachment; filename=asterisk_config_", 0), 0u);
    const auto doc = body_of(backup);
    EXPECT_EQ(doc["extensions"][0]["number"], "101");
    const auto restored = call("POST", "/api/asterisk/restore", {{"config", doc}});
    EXPECT_EQ(body_of(restored), (json{{"success", true}, {"extensions", 1}})) << restored.body;
    // After the import the seed was still installed; the generated caller ID appearing now proves
    // that the restore really applied the document.
    EXPECT_NE(common::read_file(etc / "pjsip.conf").value_or("").find("callerid=Old 101 <101>"),
              std::string::npos);
    ASSERT_TRUE(log.wait_count("qiv/asterisk/reload", 1));
}

// A missing PBX must be distinguishable from a refusing one: apply answers 501 with supported
// false here, while a refused configuration gives 400 with supported true. The installed seed must
// survive untouched.
TEST_F(PbxProcess, WithoutThePbxNothingIsApplied) {
    start(false);
    ASSERT_FALSE(HasFatalFailure());
    const auto status = body_of(call("GET", "/api/asterisk/status"));
    EXPECT_EQ(status["status"]["installed"], false);
    EXPECT_EQ(status["status"]["error"], "not_installed");
    const auto applied = call("POST", "/api/asterisk/apply");
    EXPECT_EQ(applied.status, 501);
    EXPECT_EQ(body_of(applied)["supported"], false);
    EXPECT_EQ(body_of(applied)["error"], "not_installed");
    EXPECT_EQ(common::read_file(etc / "pjsip.conf"), kSeedPjsip);
}

}  // namespace
