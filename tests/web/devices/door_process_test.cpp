// Door stations through the real QIV_UI (web console and backend in one process) in a network
// namespace of its own: a door-station stand-in on port 80 of 127.0.0.5 with a real RTSP source
// on its port 554, the relay stand-in, real ffmpeg (behind a wrapper that logs its arguments)
// and mosquitto as the console's broker.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <future>
#include <memory>
#include <string>

#include "common/fs.hpp"
#include "common/mqtt.hpp"
#include "common/proc.hpp"
#include "common/text.hpp"
#include "tests/support/backend_env.hpp"
#include "tests/support/door_station.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/mosquitto_broker.hpp"
#include "tests/support/output_watch.hpp"
#include "tests/support/plain_user.hpp"
#include "tests/support/raw_http_client.hpp"
#include "tests/support/second_namespace.hpp"
#include "tests/support/sipp.hpp"
#include "tests/support/test_paths.hpp"
#include "web/shell/users_db.hpp"

using namespace qiv;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Ends with a slash because helper program names are appended to it directly.
const std::string kStandIns = std::string(QIV_BINARY_DIR) + "/tests/standins/";
constexpr const char* kStation = "127.0.0.5";
// Part of the video filter used for picture grabs. grabs() looks for it in the wrapper's log, so
// ffmpeg runs without this filter are not counted.
constexpr const char* kGrabMark = "scale='min(854,iw)':-2";

// A SIPp answer sent back on the last request's dialog.
std::string sip_reply(const std::string& status, const std::string& extra = "", const std::string& body = "") {
    // SIPp fills in the square-bracket keywords: the last_ ones copy headers from the request just
    // received and [len] is the size of the body. Content-Length follows extra directly, so each
    // header line in extra has to end with a newline, and the empty line before body ends the
    // headers.
    return "<send><![CDATA[\n\n" + status +
           "\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]st\n[last_Call-ID:]\n[last_CSeq:]\n"
           "Contact: <sip:door@[local_ip]:[local_port]>\n" +
           extra + "Content-Length: [len]\n\n" + body + "]]></send>\n";
}

// Each test gets its own broker, station, RTSP source and console. Tests act through call() over
// HTTP and then check the effects where they land: the stored file, the broker messages in log,
// the console's output in out, and the requests the station recorded.
class DoorProcess : public ::testing::Test {
protected:
    // The order matters: whatever the console reads or connects to is in place before it is
    // spawned. A failing ASSERT leaves SetUp early with later members still null, and googletest
    // still runs TearDown, which is why that one checks its pointers.
    void SetUp() override {
        std::string error;
        // Has to come first. Sockets belong to the namespace they are opened in, and the fixed
        // ports 80, 554 and 1883 used below would otherwise have to be free on the machine itself.
        ASSERT_TRUE(test::enter_fresh_network(&error)) << error;
        test::BrokerOptions bo;
        bo.websocket = false;
        bo.tcp_port = 1883;
        broker = std::make_unique<test::MosquittoBroker>(bo);
        ASSERT_TRUE(broker->start()) << broker->error();

        // Draws one frame of a test pattern as a real JPEG. The wrapper below is put on the search
        // path of the console alone, so this run never shows up in the grabs log.
        const auto made =
            common::run({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                         "testsrc=size=160x120", "-frames:v", "1", "-y", (dir.path() / "still.jpg").string()});
        ASSERT_TRUE(made.ok()) << made.err;
        still = common::read_file(dir.path() / "still.jpg").value_or("");
        // A failed read gives an empty string, which this check catches before the picture is
        // handed to the station.
        ASSERT_GT(still.size(), 800u);

        test::DoorStationStandIn::Options so;
        so.host = kStation;
        so.port = 80;
        so.pages["/"] = {"text/html", "<html><script src=\"/js/xmlUtil.js\"></script></html>", true};
        // The station serves exactly these bytes, so a test can tell its own picture from a frame
        // taken off the RTSP source by comparing a reply with still.
        so.pages["/jpgmulreq/0/image.jpg"] = {"image/jpeg", still, false};
        // DoorOpening asks for door 2 and later expects exactly this target in opened().
        so.answers["/cgi-bin/ConfigManApp.com?egs&output2=OUT2_SOS"] = 200;
        station = std::make_unique<test::DoorStationStandIn>(so);

        common::Child::Options ro;
        // OutputWatch reads the child's standard output, so it has to be a pipe.
        ro.pipe_stdout = true;
        rtsp = common::Child::spawn({kStandIns + "rtsp_camera", kStation, "554", "/live"}, ro);
        ASSERT_TRUE(rtsp);
        rtsp_out = std::make_unique<test::OutputWatch>(*rtsp);
        // Waiting for the ready line keeps the console from asking a source that does not listen
        // yet.
        ASSERT_TRUE(rtsp_out->wait_for("ready 554", 30s)) << rtsp_out->text();

        // ffmpeg as the console finds it on its search path: logs each run, then the real one.
        const fs::path bin = dir.path() / "bin";
        fs::create_directories(bin);
        // "$*" joins the arguments with blanks into one log line per run, which lets grabs() count
        // lines and a test search for a run of arguments. "$@" hands them on unchanged. The
        // absolute path keeps the wrapper from finding itself through PATH, and exec leaves ffmpeg
        // in the shell's place, so signals and the exit status are its own.
        ASSERT_TRUE(common::write_file(bin / "ffmpeg", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" +
                                                          grabs_log().string() +
                                                          "'\nexec /usr/bin/ffmpeg \"$@\"\n"));
        // A search along PATH passes over a file without the execute bit, and the runs would then
        // go unlogged.
        fs::permissions(bin / "ffmpeg", fs::perms::owner_all);

        test::write_local_console(root(), dir.path() / "userdata");
        // The console's own SIP agent, direct calls only: the quick open dials the station.
        json settings = json::parse(common::read_file(support() / "Set_Console.txt").value_or("{}"));
        // Three keys are replaced in the settings as read, and the rest is written back as it was.
        // The console has its SIP port on 5062, apart from the 5060 it dials on a station.
        settings["sip_engine"] = "rezaze";
        settings["sip_port"] = 5062;
        settings["sip_account"] = json::array();
        ASSERT_TRUE(common::write_file(support() / "Set_Console.txt", settings.dump(4)));
        test::add_plain_user(support());
        deny_plain_user("action.sip.manage");
        auto env = test::backend_test_env(root(), dir.path() / "userdata");
        env["QIV_GO2RTC_BIN"] = kStandIns + "go2rtc_standin";
        env["QIV_TEST_GO2RTC_LOG"] = (dir.path() / "go2rtc-starts.log").string();
        // The wrapper's directory goes in front, so a plain "ffmpeg" resolves to it before the
        // installed one.
        env["PATH"] = bin.string() + ":" + std::getenv("PATH");
        // The port comes from the prepared environment, and call() needs it for each request.
        http = std::stoi(env["QIV_HTTP_PORT"]);
        // Returns the child and also fills out, which watches its output from here on.
        backend = test::spawn_console_with_web(env, out);
        ASSERT_TRUE(backend);
        ASSERT_TRUE(out->wait_for("✅ Web console serving on", 60s)) << out->text();
        // The backend's door registry is up once the backend's parts have started.
        ASSERT_TRUE(out->wait_for("✅ BackendManager started", 60s)) << out->text();

        watcher = std::make_unique<common::MqttClient>(broker->client_options());
        // The recorder is set before connecting, so no message can arrive without one.
        watcher->set_message_callback(log.recorder());
        ASSERT_TRUE(watcher->connect(5s).ok());
        // Each subscription is waited for. A message published before the broker has taken the
        // subscription would be missed, and a test waiting for it would time out.
        for (const char* topic :
             {"qiv/fanvil/reload", "qiv/sip/door_unlock", "qiv/sip/door_quick_open", "qiv/sip/door_status"})
            ASSERT_TRUE(watcher->subscribe(topic, 0).wait(5s));
    }

    void TearDown() override {
        // Null when SetUp ended before the watcher was made. It is disconnected while the broker
        // is still running.
        if (watcher) watcher->disconnect();
        if (backend) test::stop_backend(*backend, *out);
    }

    // Adds a deny entry for one user and one resource to the permissions, leaving other entries as
    // loaded. It runs before the console starts. With this right denied,
    // RefusesBadEntriesAndCallers expects 403 when that user adds a station and still 200 when the
    // list is read.
    void deny_plain_user(const std::string& resource) {
        web::shell::UsersDbOptions o;
        o.support_dir = support();
        o.hash_iterations = 1000;
        web::shell::UsersDb db(o);
        auto perms = db._load_perms_db();
        perms["users"]["user_7"] = {{"deny", json::array({resource})}, {"allow", json::array()}};
        ASSERT_TRUE(db._save_perms_db(perms));
    }
    // Returns the reply whatever its status, so refusals are tested through the same path as
    // successes. A null body is the default for requests that carry none.
    test::HttpReply call(const std::string& method, const std::string& target, const json& body = nullptr) {
        return test::console_call(http, method, target, body);
    }
    // Exceptions are turned off for parsing: a body that is not JSON becomes a discarded value
    // instead of throwing from the parser.
    static json answer(const test::HttpReply& r) { return json::parse(r.body, nullptr, false); }
    // Returns the id the console gave the new station, which later targets are built from. It uses
    // EXPECT because ASSERT cannot be used in a function that returns a value.
    std::string add(const json& door) {
        const auto r = call("POST", "/api/fanvil/devices", door);
        EXPECT_EQ(r.status, 200) << r.body;
        return answer(r)["device"].value("id", "");
    }
    // Counts the log lines that contain the mark. A missing log reads as empty and gives 0, so
    // this can be called before the first grab. With three logged runs of which one has the
    // filter, the result is 1.
    std::size_t grabs() const {
        std::size_t n = 0;
        for (const auto& line : common::split(common::read_file(grabs_log()).value_or(""), '\n'))
            n += line.find(kGrabMark) != std::string::npos;
        return n;
    }

    fs::path root() const { return dir.path() / "root"; }
    fs::path support() const { return root() / "Support"; }
    fs::path doors_file() const { return support() / "fanvil_devices.json"; }
    fs::path grabs_log() const { return dir.path() / "ffmpeg-runs.log"; }

    // Declared first and so destroyed last: the members below keep files under it while they shut
    // down.
    test::TempDir dir{"qiv-doors"};
    std::unique_ptr<test::MosquittoBroker> broker;
    std::string still;
    std::unique_ptr<test::DoorStationStandIn> station;
    std::unique_ptr<common::Child> rtsp;
    std::unique_ptr<test::OutputWatch> rtsp_out;
    std::unique_ptr<common::Child> backend;
    std::unique_ptr<test::OutputWatch> out;
    // Also what a backend that died or hung left behind.
    test::BackendGuard guard{backend, dir.path() / "root"};
    test::MessageLog log;  // outlives the client that records into it
    std::unique_ptr<common::MqttClient> watcher;
    int http = 0;
};

}  // namespace

// Follows one station from registration through relay, list, edit, connection test, discovery and
// picture. The steps build on each other: the edit must keep the password for the later login to
// work, and the discovery must already know the address.
TEST_F(DoorProcess, RegisteredStationIsRelayedFoundAndPictured) {
    // The blanks around the name are deliberate: the list below is expected to show it trimmed, as
    // "Gate".
    const std::string id = add({{"name", " Gate "},
                                {"ip", kStation},
                                {"username", "admin"},
                                {"password", "door-pw"},
                                {"rtsp_url", "rtsp://127.0.0.5:554/live"}});
    ASSERT_FALSE(id.empty());
    // The message arrives on its own time, so wait for it before taking the first entry. Nothing
    // before this point gave the console a reason to publish on the other subscribed topics.
    ASSERT_TRUE(log.wait_count("qiv/fanvil/reload", 1));
    EXPECT_TRUE(json::parse(log.all().at(0).payload).at("ts").is_number_integer());
    EXPECT_TRUE(out->wait_for("🔄 Fanvil reloaded: 1 device(s)", 10s)) << out->text();
    const std::string stream = "fanvil_" + id;
    // The relay's file is polled, since the reply to the add does not have to wait for it. The
    // line sought is the stream name, "fanvil_" plus the id, followed by the quoted source URL.
    EXPECT_TRUE(test::wait_until(
        [&] {
            return common::read_file(support() / "go2rtc.yaml").value_or("").find(
                       stream + ": \"rtsp://127.0.0.5:554/live\"") != std::string::npos;
        },
        10s))
        << common::read_file(support() / "go2rtc.yaml").value_or("");

    // The list as pages see it; an edit sending the mask back keeps the password.
    const json listed = answer(call("GET", "/api/fanvil/devices"))["devices"].at(0);
    EXPECT_EQ(listed["name"], "Gate");
    EXPECT_EQ(listed["password"], "***");
    EXPECT_EQ(listed["go2rtc_stream"], stream);
    EXPECT_EQ(listed["go2rtc_url"], "http://localhost:1984");
    EXPECT_EQ(listed["dtmf_code"], "#");
    EXPECT_EQ(listed["open_method"], "auto");
    const auto edited = call("PUT", "/api/fanvil/devices/" + id, {{"name", "Front"}, {"password", "***"}});
    ASSERT_EQ(edited.status, 200) << edited.body;
    EXPECT_EQ(answer(edited)["device"]["password"], "***");
    const json stored = json::parse(common::read_file(doors_file()).value_or("{}"))["devices"].at(0);
    // Base64 turns the 7 bytes into 12 characters with two padding signs. Had the edit stored the
    // mask, three asterisks, this would read "Kioq".
    EXPECT_EQ(stored["password"], "ZG9vci1wdw==");  // "door-pw"
    EXPECT_EQ(stored["name"], "Front");
    struct stat st {};
    ASSERT_EQ(::stat(doors_file().c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The station tests well with the kept password: its picture needs the login.
    const auto tested = call("POST", "/api/fanvil/" + id + "/test");
    ASSERT_EQ(tested.status, 200) << tested.body;
    EXPECT_EQ(answer(tested)["result"]["reachable"], true);
    EXPECT_EQ(answer(tested)["result"]["snapshot_ok"], true);
    EXPECT_EQ(call("POST", "/api/fanvil/nope/test").status, 404);

    const auto found = call("GET", "/api/fanvil/discover");
    ASSERT_EQ(found.status, 200) << found.body;
    EXPECT_EQ(answer(found)["subnet"], "127.0.0.0/24");
    // The whole list is compared, so a second host turning up would fail as well. already_added is
    // true because the station was registered above.
    EXPECT_EQ(answer(found)["devices"],
              json::array({{{"ip", kStation}, {"already_added", true}, {"has_rtsp", true}}}));

    // One frame from the RTSP source through ffmpeg with the fixed arguments; pages asking at
    // the same time share it.
    auto second = std::async(std::launch::async, [&] { return call("GET", "/api/fanvil/" + id + "/snapshot"); });
    // The other request runs on a thread of its own. Without std::launch::async it could be
    // deferred until get(), and the two would not overlap.
    const auto first = call("GET", "/api/fanvil/" + id + "/snapshot");
    ASSERT_EQ(first.status, 200) << out->text();
    EXPECT_EQ(first.header("content-type"), "image/jpeg");
    EXPECT_EQ(first.header("cache-control"), "no-store");
    ASSERT_GT(first.body.size(), 800u);
    // FF D8 is the marker every JPEG starts with.
    EXPECT_EQ(first.body.substr(0, 2), "\xFF\xD8");
    // Differs from the station's own picture, so the frame did come from the RTSP source.
    EXPECT_NE(first.body, still);
    const std::string run = common::read_file(grabs_log()).value_or("");
    // The width is capped at 854 and never enlarged, and -2 picks the matching height rounded to
    // an even number: 1920x1080 becomes 854x480, while 160x120 stays as it is. The quotes keep the
    // comma in min() from being read as the start of another filter.
    EXPECT_NE(run.find("-nostdin -rtsp_transport tcp -i rtsp://127.0.0.5:554/live -frames:v 1 -an -vf "
                       "scale='min(854,iw)':-2 -q:v 5 -f image2 -vcodec mjpeg pipe:1"),
              std::string::npos)
        << run;
    // get() waits for the other request to end, so the count after it covers both. Equal bytes and
    // a single logged run show that the frame was shared.
    EXPECT_EQ(second.get().body, first.body);
    EXPECT_EQ(grabs(), 1u);

    // Without RTSP the station's own picture; with neither answering, 502 and no body.
    const std::string plain = add({{"name", "Side"}, {"ip", kStation}, {"username", "admin"}, {"password", "door-pw"}});
    const auto own = call("GET", "/api/fanvil/" + plain + "/snapshot");
    EXPECT_EQ(own.status, 200);
    // Byte for byte the station's page, passed on without a trip through ffmpeg.
    EXPECT_EQ(own.body, still);
    const std::string dead = add({{"name", "Back"}, {"ip", "127.0.0.7"}, {"rtsp_url", "rtsp://127.0.0.7:554/x"}});
    const auto none = call("GET", "/api/fanvil/" + dead + "/snapshot");
    EXPECT_EQ(none.status, 502);
    EXPECT_EQ(none.body, "");
    // The reply is already here, so the log line is due at once and a second is enough.
    EXPECT_TRUE(out->wait_for("⚠️ fanvil rtsp jpeg error: ", 1s));
    const auto unknown = call("GET", "/api/fanvil/nope/snapshot");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, "");

    EXPECT_EQ(call("DELETE", "/api/fanvil/devices/" + dead).status, 200);
    // Deleting the same id again is reported as unknown.
    EXPECT_EQ(call("DELETE", "/api/fanvil/devices/" + dead).status, 404);
    // Three stations were added and one deleted, which leaves two.
    EXPECT_EQ(json::parse(common::read_file(doors_file()).value_or("{}"))["devices"].size(), 2u);
}

// Covers the ways to open a door: a request to the station's web interface, a code published for a
// running call, and a call placed by the console that sends the code itself.
TEST_F(DoorProcess, DoorOpening) {
    struct Case {
        json request;
        int status;
        json reply;
    };
    // Has to run before the first add: with no station registered the answer is a different error
    // from the not_found given for an unknown id.
    EXPECT_EQ(answer(call("POST", "/api/sip/door_unlock", {{"door", 1}})),
              json({{"success", false}, {"error", "fanvil_not_configured"}}));

    const std::string id = add({{"name", "Gate"}, {"ip", kStation}, {"username", "admin"}, {"password", "door-pw"}, {"door_count", 2}});
    // A station is picked by id or by address. Without a method the console asks the station over
    // HTTP, while "dtmf" and "call_dtmf" publish a message instead. Their "queued" says only that
    // the message went out, not that a door opened.
    const std::vector<Case> cases = {
        {{{"id", id}, {"door", 2}}, 200, {{"success", true}}},
        {{{"id", "not-there"}, {"door", 2}}, 404, {{"success", false}, {"error", "not_found"}}},
        {{{"ip", "127.0.0.9"}}, 404, {{"success", false}, {"error", "not_found"}}},
        {{{"method", "dtmf"}, {"ip", kStation}}, 200, {{"success", true}, {"method", "dtmf"}, {"queued", true}}},
        {{{"method", "call_dtmf"}, {"id", id}}, 200, {{"success", true}, {"method", "call_dtmf"}, {"queued", true}}},
        {{{"method", "call_dtmf"}, {"id", "not-there"}}, 404, {{"success", false}, {"error", "not_found"}}},
    };
    for (const auto& c : cases) {
        const auto r = call("POST", "/api/sip/door_unlock", c.request);
        EXPECT_EQ(r.status, c.status) << c.request << " " << r.body;
        EXPECT_EQ(answer(r), c.reply) << c.request;
    }
    // A single entry: the refused cases and the two that publish a message sent no opening request
    // to the station.
    EXPECT_EQ(station->opened(), std::vector<std::string>{"/cgi-bin/ConfigManApp.com?egs&output2=OUT2_SOS"});
    ASSERT_TRUE(log.wait_count("qiv/sip/door_unlock", 1));
    ASSERT_TRUE(log.wait_count("qiv/sip/door_quick_open", 1));
    // Entries are picked by topic, so the order in which messages of different topics arrive does
    // not matter.
    for (const auto& m : log.all()) {
        if (m.topic == "qiv/sip/door_unlock") {
            EXPECT_EQ(json::parse(m.payload), json({{"ip", kStation}, {"method", "dtmf"}, {"dtmf", "#"}}));
        }
        if (m.topic == "qiv/sip/door_quick_open") {
            // The station was added without a port and without a code, so the message carries the
            // SIP default 5060 and the default "#".
            EXPECT_EQ(json::parse(m.payload),
                      json({{"console_name", "Hall"}, {"target_ip", kStation}, {"target_port", 5060}, {"dtmf", "#"}}));
        }
    }
    // wait_count would also be content with more, so the exact number is checked here: the
    // call_dtmf case with an unknown id published nothing.
    EXPECT_EQ(log.count("qiv/sip/door_quick_open"), 1u);

    // A station that answers gets the call and the code; the backend then says the door opened.
    const std::string answering = add({{"name", "Yard"}, {"ip", "127.0.0.31"}});
    // Declared before the SIPp station, so the directory outlives the process that writes into it.
    test::TempDir traces;
    test::Sipp station_31(traces.path(), "127.0.0.31",
                          "<recv request=\"INVITE\"/>\n" +
                              sip_reply("SIP/2.0 200 OK", "Content-Type: application/sdp\n",
                                        "v=0\no=st 1 1 IN IP4 [local_ip]\ns=-\nc=IN IP4 [local_ip]\nt=0 0\n"
                                        "m=audio [media_port] RTP/AVP 0 101\na=rtpmap:0 PCMU/8000\n"
                                        "a=rtpmap:101 telephone-event/8000\n") +
                              "<recv request=\"ACK\"/>\n<recv request=\"INFO\"/>\n" + sip_reply("SIP/2.0 200 OK") +
                              "<recv request=\"BYE\"/>\n" + sip_reply("SIP/2.0 200 OK"));
    // The station has to listen before the unlock is asked for, or the call would find nobody.
    ASSERT_TRUE(station_31.ready());
    const auto r = call("POST", "/api/sip/door_unlock", {{"method", "call_dtmf"}, {"id", answering}});
    EXPECT_EQ(answer(r), json({{"success", true}, {"method", "call_dtmf"}, {"queued", true}}));
    // SIPp exits with 0 when its scenario ran to the end, so this covers the call, the INFO with
    // the code and the hang-up in that order. It also means that the received messages are
    // complete when they are read below.
    EXPECT_EQ(station_31.wait_exit(30s), 0) << station_31.errors() << out->text();
    std::string info;
    // rfind with position 0 matches only at the start of a message, so the word INFO inside a
    // header does not count.
    for (const auto& m : station_31.received())
        if (m.rfind("INFO ", 0) == 0) info = m;
    EXPECT_NE(info.find("Signal=#"), std::string::npos) << info;
    EXPECT_TRUE(test::wait_until(
        [&] {
            // The whole payload is compared, address included, because the earlier quick open to
            // the other station may have left a status of its own in the log.
            for (const auto& m : log.all())
                if (m.topic == "qiv/sip/door_status" &&
                    json::parse(m.payload, nullptr, false) ==
                        json({{"ok", true}, {"ip", "127.0.0.31"}, {"mode", "quick_open"}}))
                    return true;
            return false;
        },
        10s));
}

// Checks in turn that bad entries are refused, that callers without the right are refused, that a
// bad address already in the file is skipped, and that simultaneous adds do not overwrite each
// other.
TEST_F(DoorProcess, RefusesBadEntriesAndCallers) {
    const std::string id = add({{"name", "Gate"}, {"ip", kStation}});
    // Kept as raw text, so later comparisons notice any rewrite of the file, not just a changed
    // station.
    const std::string before = common::read_file(doors_file()).value_or("");
    struct Case {
        std::string method, target;
        json body;
        int status;
        std::string error;
    };
    // A stored stream URL ends up between double quotes in go2rtc.yaml and as an input of ffmpeg,
    // so other schemes and a quote inside the URL have to be refused. Edits are held to the same
    // rules as adds.
    const std::vector<Case> cases = {
        {"POST", "/api/fanvil/devices", {{"name", "X"}, {"ip", kStation}, {"rtsp_url", "exec:touch x"}}, 400,
         "invalid_rtsp_url"},
        {"POST", "/api/fanvil/devices", {{"name", "X"}, {"ip", kStation}, {"rtsp_url", "file:///etc/passwd"}}, 400,
         "invalid_rtsp_url"},
        {"PUT", "/api/fanvil/devices/" + id, {{"rtsp_url", "rtsp://h/a\" -i /etc/passwd"}}, 400, "invalid_rtsp_url"},
        {"POST", "/api/fanvil/devices", {{"name", "  "}, {"ip", kStation}}, 400, "name_and_ip_required"},
        {"PUT", "/api/fanvil/devices/" + id, {{"ip", ""}}, 400, "name_and_ip_required"},
        {"PUT", "/api/fanvil/devices/nope", {{"name", "Y"}}, 404, "not_found"},
        // An address is an address: no path, query, user or second host rides along with the
        // station's login.
        {"POST",
         "/api/fanvil/devices",
         {{"name", "X"}, {"ip", std::string(kStation) + ":8081/x?y="}},
         400,
         "invalid_ip"},
        {"POST",
         "/api/fanvil/devices",
         {{"name", "X"}, {"ip", std::string("u@") + kStation}},
         400,
         "invalid_ip"},
        {"POST",
         "/api/fanvil/devices",
         {{"name", "X"}, {"ip", std::string(kStation) + ":0"}},
         400,
         "invalid_ip"},
        {"PUT", "/api/fanvil/devices/" + id, {{"ip", std::string(kStation) + "/x?y="}}, 400, "invalid_ip"},
        {"PUT",
         "/api/fanvil/devices/" + id,
         {{"ip", std::string(kStation) + "\nHost: x"}},
         400,
         "invalid_ip"},
    };
    for (const auto& c : cases) {
        const auto r = call(c.method, c.target, c.body);
        EXPECT_EQ(r.status, c.status) << c.target << " " << c.body;
        // A reply without an error field gives an empty string, which matches none of the cases.
        EXPECT_EQ(answer(r).value("error", ""), c.error) << c.body;
    }
    EXPECT_EQ(common::read_file(doors_file()).value_or(""), before);

    // Callers on another address: without a session, and logged in without the right.
    test::HttpReply anonymous_add, anonymous_picture, plain_add, plain_list;
    std::string error;
    // The replies are declared outside and filled by reference. They are checked once the callback
    // has run in the other namespace.
    ASSERT_TRUE(test::run_from_second_namespace(
        [&] {
            const auto remote = [&](const std::string& method, const std::string& target, const std::string& cookie,
                                    const json& body) {
                std::vector<std::pair<std::string, std::string>> headers = {
                    {"Host", test::kOurAddress}, {"Connection", "close"}, {"Content-Type", "application/json"}};
                if (!cookie.empty()) headers.emplace_back("Cookie", cookie);
                return test::http_request_to(test::kOurAddress, static_cast<std::uint16_t>(http), method, target,
                                             headers, body.is_null() ? "" : body.dump(), false, 30s);
            };
            const json door = {{"name", "Z"}, {"ip", kStation}};
            anonymous_add = remote("POST", "/api/fanvil/devices", "", door);
            anonymous_picture = remote("GET", "/api/fanvil/" + id + "/snapshot", "", nullptr);
            const auto login = remote("POST", "/api/auth/login", "", {{"username", "ali"}, {"password", "pw-7"}});
            // Keeps the cookie up to the first semicolon: "name=value; Path=/" becomes
            // "name=value", the form a Cookie header takes. Without a semicolon the whole header
            // is kept.
            const std::string cookie = login.header("set-cookie").substr(0, login.header("set-cookie").find(';'));
            plain_add = remote("POST", "/api/fanvil/devices", cookie, door);
            plain_list = remote("GET", "/api/fanvil/devices", cookie, nullptr);
        },
        &error))
        << error;
    // 401 stands for no session and 403 for a session without the right. The same logged-in user
    // may still read the list.
    EXPECT_EQ(anonymous_add.status, 401);
    EXPECT_EQ(answer(anonymous_add)["error"], "not_logged_in");
    EXPECT_EQ(anonymous_picture.status, 401);
    EXPECT_EQ(anonymous_picture.body, "");
    EXPECT_EQ(plain_add.status, 403);
    EXPECT_EQ(answer(plain_add)["error"], "forbidden");
    EXPECT_EQ(plain_list.status, 200);
    // Neither refused add reached the file.
    EXPECT_EQ(common::read_file(doors_file()).value_or(""), before);

    // A station stored with such an address (an older file) is skipped with a log line, by the
    // web console and the backend: nothing goes to the user's host, port or path.
    test::DoorStationStandIn::Options other;
    other.host = kStation;
    // This is where the stored address below would lead if it were pasted into a URL, so a request
    // arriving here would show it had been used.
    other.port = 8081;
    test::DoorStationStandIn trap(other);
    // The entry is written straight into the file, because the API would refuse its address.
    json stored = json::parse(common::read_file(doors_file()).value_or("{}"));
    stored["devices"].push_back({{"id", "bad"},
                                 {"name", "Bad"},
                                 {"ip", std::string(kStation) + ":8081/x?y="},
                                 {"username", "admin"},
                                 {"password", "ZG9vci1wdw=="}});
    ASSERT_TRUE(common::write_file(doors_file(), stored.dump(2)));
    const std::size_t seen_before = station->requests().size();
    EXPECT_EQ(call("POST", "/api/fanvil/bad/test").status, 404);
    // The picture route answers 502 here, as it does for a station that yields no picture, while
    // the test and unlock routes answer 404.
    EXPECT_EQ(call("GET", "/api/fanvil/bad/snapshot").status, 502);
    EXPECT_EQ(call("POST", "/api/sip/door_unlock", {{"id", "bad"}}).status, 404);
    add({{"name", "After"}, {"ip", "127.0.0.8"}});  // the backend reloads the file
    EXPECT_TRUE(out->wait_for("Fanvil station skipped, its stored address is no device address", 20s))
        << out->text();
    // Checked only after the backend has logged the skip, so its handling of the entry is covered
    // too.
    EXPECT_TRUE(trap.requests().empty());
    EXPECT_EQ(station->requests().size(), seen_before);
    for (const auto& r : station->requests()) EXPECT_EQ(r.target.find("/x"), std::string::npos) << r.target;

    // Quick adds at once all land.
    std::vector<std::future<int>> adds;
    // Each add reads the list, extends it and writes it back, so adds running side by side would
    // lose entries if they were not taken in turn. The index is captured by value because the loop
    // moves on while the threads run.
    for (int i = 0; i < 6; ++i)
        adds.push_back(std::async(std::launch::async, [this, i] {
            return call("POST", "/api/fanvil/devices", {{"name", "D" + std::to_string(i)}, {"ip", "127.0.0.8"}}).status;
        }));
    for (auto& a : adds) EXPECT_EQ(a.get(), 200);
    // Gate, the bad entry, After and the six from the loop make 9. A lower number would mean a
    // lost add or that the skipped entry had been dropped from the file.
    EXPECT_EQ(json::parse(common::read_file(doors_file()).value_or("{}"))["devices"].size(), 9u);
}
