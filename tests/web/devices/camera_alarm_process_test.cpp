// Camera alarm events through the real QIV_UI, with a real broker: a camera's multipart push
// reaching every output (picture, face crop, day file, open event stream, panel notice,
// listing), and a camera's JSON CGI stand-in in a second network namespace (the console is
// 10.77.0.1, the camera 10.77.0.2) polled from web start, moved between polling and push, and
// pointed at the console as its alarm server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <set>
#include <string>

#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "common/proc.hpp"
#include "common/text.hpp"
#include "common/time_util.hpp"
#include "image/smartpanel_ix.hpp"
#include "tests/support/backend_env.hpp"
#include "tests/support/camera_devices.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/mosquitto_broker.hpp"
#include "tests/support/output_watch.hpp"
#include "tests/support/raw_http_client.hpp"
#include "tests/support/second_namespace.hpp"
#include "tests/support/test_paths.hpp"

using namespace qiv;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The registered address of the polled camera. A push counts as the camera's own only when it is
// sent from here; naming this address in the body is not enough.
constexpr const char* kCameraIp = "10.77.0.2";

// One entry for cameras.json. The password is kept base64-encoded, and `polling` sets both the
// permission (`allow_polling`) and the wish (`polling_enabled`), so a test that needs them to
// differ has to change one through the API.
json camera(const std::string& id, const std::string& ip, int port, bool polling) {
    return {{"id", id},
            {"name", id},
            {"ip", ip},
            {"port", port},
            {"username", "admin"},
            {"password", common::base64_encode("p@ss")},
            {"channel", 1},
            {"allow_polling", polling},
            {"polling_enabled", polling},
            {"http_push_enabled", false},
            {"view_mode", "capture"},
            {"rtsp_url", ""}};
}

// Builds a push body with the event as a JSON part and the picture as a file part. The CRLF before
// a boundary belongs to the delimiter and not to the part, so the console has to write exactly the
// bytes of `jpeg` to disk.
std::string multipart_push(const std::string& event, const std::string& jpeg) {
    return "--qivcam\r\nContent-Disposition: form-data; name=\"event\"\r\nContent-Type: "
           "application/json\r\n\r\n" +
           event +
           "\r\n--qivcam\r\nContent-Disposition: form-data; name=\"picture\"; filename=\"alarm.jpg\"\r\n"
           "Content-Type: image/jpeg\r\n\r\n" +
           jpeg + "\r\n--qivcam--\r\n";
}

// The boundary named here has to stay the same as the one `multipart_push` writes into the body,
// or the console finds no parts.
const std::vector<std::pair<std::string, std::string>> kPushHeaders = {
    {"Host", "console"}, {"Connection", "close"}, {"Content-Type", "multipart/form-data; boundary=qivcam"}};

class CameraAlarmProcess : public ::testing::Test {
protected:
    // The order matters: the network comes first, then the broker and the watcher, then the camera
    // and the registry, and the console last, because it connects and starts polling as soon as it
    // is up.
    void SetUp() override {
        std::string error;
        // Has to come before anything opens a socket: the broker on 1883 and the processes started
        // later are meant to live in the network entered here.
        ASSERT_TRUE(test::enter_fresh_network(&error)) << error;
        test::BrokerOptions bo;
        bo.websocket = false;
        bo.tcp_port = 1883;
        broker = std::make_unique<test::MosquittoBroker>(bo);
        ASSERT_TRUE(broker->start()) << broker->error();
        watcher = std::make_unique<common::MqttClient>(broker->client_options());
        watcher->set_message_callback(notices.recorder());
        ASSERT_TRUE(watcher->connect(5s).ok());
        // Waits until the broker has confirmed the subscription. Alarm notices are not retained,
        // so one published before this point would be lost to the watcher.
        ASSERT_TRUE(watcher->subscribe("smartpanel/camera_alarm", 1).wait(5s));

        picture = make_jpeg("picture.jpg", "1920x1080");
        snapshot = make_jpeg("snapshot.jpg", "640x360");
        test::CgiCameraStandIn::Options o;
        o.host = "0.0.0.0";
        o.port = 80;
        o.snapshot = snapshot;
        ASSERT_TRUE(test::run_from_second_namespace(
            [&] { standin = std::make_unique<test::CgiCameraStandIn>(o); }, &error))
            << error;
        ASSERT_EQ(standin->port(), 80);

        test::write_local_console(root(), dir.path() / "userdata");
        json scaled = camera("cam-gate", "10.0.0.7", 80, false);
        scaled["crop_scale"] = 2;
        const json cameras = {
            {"cameras",
             {camera("cam-yard", kCameraIp, 80, true), scaled, camera("cam-closed", kCameraIp, 81, false)}}};
        ASSERT_TRUE(common::write_file(support() / "cameras.json", cameras.dump(2)));

        auto env = test::backend_test_env(root(), dir.path() / "userdata");
        http = std::stoi(env["QIV_HTTP_PORT"]);
        backend = test::spawn_console_with_web(env, out);
        ASSERT_TRUE(backend);
        // Until this line appears the HTTP port may not accept connections, and the first request
        // of a test would fail for the wrong reason.
        ASSERT_TRUE(out->wait_for("✅ Web console serving on", 60s)) << out->text();
    }

    // GoogleTest runs this even when an assertion in SetUp failed, so the backend may never have
    // been started.
    void TearDown() override {
        if (backend) test::stop_backend(*backend, *out);
    }

    std::string make_jpeg(const std::string& name, const std::string& size) {
        const auto made =
            common::run({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                         "testsrc=size=" + size, "-frames:v", "1", "-y", (dir.path() / name).string()});
        // EXPECT and not ASSERT, because an ASSERT macro can't be used in a function that returns
        // a value. On failure the picture may come back empty and the test goes on, already marked
        // as failed.
        EXPECT_TRUE(made.ok()) << made.err;
        return common::read_file(dir.path() / name).value_or("");
    }

    test::HttpReply call(const std::string& method, const std::string& target, const json& body = nullptr) {
        return test::console_call(http, method, target, body);
    }
    // Parses without exceptions: a reply that is not JSON becomes a discarded value, which
    // compares unequal to the expected one and shows up as a test failure.
    static json answer(const test::HttpReply& r) { return json::parse(r.body, nullptr, false); }
    // Reads the registry from disk on each call, so it shows what the console really saved and not
    // what its reply claimed. An id that is not in the file gives null.
    json stored(const std::string& id) const {
        const auto doc = json::parse(common::read_file(support() / "cameras.json").value_or("{}"));
        for (const auto& c : doc["cameras"])
            if (c["id"] == id) return c;
        return nullptr;
    }
    // Null means the console has no polling entry for this id, which differs from an entry whose
    // `running` is false.
    json polling_status(const std::string& id) {
        return answer(call("GET", "/api/cameras/polling-status"))["status"].value(id, json());
    }
    // Only for cameras that have a polling entry: `value` throws on null, so a camera that was
    // never polled has to be checked through `polling_status`.
    bool worker_running(const std::string& id) { return polling_status(id).value("running", false); }
    std::vector<std::string> commands() const { return standin->command_names(); }
    // Waits until the console has logged `line` `n` times.
    bool wait_lines(const std::string& line, std::size_t n, std::chrono::milliseconds timeout) {
        return test::wait_until(
            [&] {
                // Counts in the console's whole output since it started, so `n` is cumulative: the
                // second stop of a worker has to be awaited with 2, not 1.
                std::size_t found = 0;
                for (auto at = out->text().find(line); at != std::string::npos;
                     at = out->text().find(line, at + 1))
                    ++found;
                return found >= n;
            },
            timeout);
    }
    std::size_t count_of(const std::string& command) const {
        const auto names = commands();
        return static_cast<std::size_t>(std::count(names.begin(), names.end(), command));
    }

    fs::path root() const { return dir.path() / "root"; }
    fs::path support() const { return root() / "Support"; }
    fs::path alarm_log() const { return root() / "alarm_log"; }

    // Members are destroyed in reverse order, so the directory goes last, after the processes and
    // clients that work with files below it.
    test::TempDir dir{"qiv-camera-alarms"};
    std::unique_ptr<test::MosquittoBroker> broker;
    test::MessageLog notices;  // outlives the client that records into it
    std::unique_ptr<common::MqttClient> watcher;
    std::string picture;
    std::string snapshot;
    std::unique_ptr<test::CgiCameraStandIn> standin;
    std::unique_ptr<common::Child> backend;
    std::unique_ptr<test::OutputWatch> out;
    // Also what a backend that died or hung left behind.
    test::BackendGuard guard{backend, dir.path() / "root"};
    int http = 0;
};

}  // namespace

TEST_F(CameraAlarmProcess, PushedAlarmReachesEveryOutput) {
    // An open event stream first: it gets the pushed record.
    auto stream = test::TestSocket::connect(static_cast<std::uint16_t>(http));
    ASSERT_TRUE(stream);
    // The request is written by hand on a raw socket that stays open, because the reply to a
    // stream has no end that a normal client could wait for.
    ASSERT_TRUE(stream->write("GET /api/camera-alarms/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    const auto head = stream->read_until("\r\n\r\n", 10s);
    ASSERT_TRUE(head);
    // Header names are case-insensitive in HTTP, so the whole head is lowered before the searches.
    const std::string lower_head = common::to_lower(*head);
    EXPECT_NE(lower_head.find("content-type: text/event-stream"), std::string::npos) << *head;
    EXPECT_NE(lower_head.find("x-accel-buffering: no"), std::string::npos) << *head;
    EXPECT_NE(lower_head.find("cache-control: no-cache"), std::string::npos) << *head;

    // The day file is named after the day on which the push arrives, while `event_date` is taken
    // from the trigger time. The event is dated 2023 to keep the two apart.
    const std::string today = common::now_local("%Y-%m-%d");
    const std::string event =
        R"({"EventNotificationAlert":{"ip_address":"10.0.0.7","event_type":"facedetection","osd_name":"Gate",)"
        R"("trigger_time":"2023-11-23T10:18:18+03:30","TargetRect":{"x":50,"y":40,"width":100,"height":80}}})";
    // Sent from the console's own side, so the sender's address is not 10.0.0.7. The `camera_ip`
    // checked below can only come from the event body.
    const auto pushed = test::http_request(static_cast<std::uint16_t>(http), "POST", "/api/camera-alarm",
                                           kPushHeaders, multipart_push(event, picture), false, 30s);
    ASSERT_EQ(pushed.status, 200) << pushed.body;
    EXPECT_EQ(answer(pushed), json({{"success", true}, {"message", "Alarm received"}}));

    // The day file's line is the record.
    const auto lines =
        common::split(common::read_file(alarm_log() / ("alarms_" + today + ".jsonl")).value_or(""), '\n');
    ASSERT_EQ(lines.size(), 2u);  // one line and its newline
    const json record = json::parse(lines[0]);
    EXPECT_EQ(record["camera_ip"], "10.0.0.7");
    EXPECT_EQ(record["event_date"], "2023-11-23");
    EXPECT_EQ(record["event_time"], "10:18:18");
    EXPECT_EQ(record["has_image"], true);
    const std::string image = record["image_path"];
    const std::string face = record["face_path"];
    EXPECT_TRUE(image.starts_with("alarm_") && image.ends_with("_facedetection.jpg")) << image;
    // `alarm_` has six characters, so the rest of the name, with its stamp and type, has to be the
    // same for the picture and its crop.
    EXPECT_EQ(face, "face_" + image.substr(6));
    EXPECT_EQ(common::read_file(alarm_log() / image), picture);
    const auto crop = image::ix::decode_image(common::read_file(alarm_log() / face).value_or(""));
    ASSERT_TRUE(crop);
    // The rectangle 50,40 100x80 times the scale 2 is 100,80 200x160. A margin of 32 pixels on
    // both sides gives 200 + 64 = 264 by 160 + 64 = 224.
    EXPECT_EQ(crop->width, 264);
    EXPECT_EQ(crop->height, 224);

    // The stream got the same record.
    std::string events;
    ASSERT_TRUE(test::wait_until(
        [&] {
            // A read may return part of an event, so the text is gathered until a blank line
            // follows `data: `. While `data: ` is missing, the inner search gives npos, and a
            // search from npos finds nothing either.
            events += stream->read_some(200ms);
            return events.find("\n\n", events.find("data: ")) != std::string::npos;
        },
        10s))
        << events;
    const auto data = events.find("data: ") + 6;
    EXPECT_EQ(json::parse(events.substr(data, events.find('\n', data) - data)), record);

    ASSERT_TRUE(notices.wait_count("smartpanel/camera_alarm", 1, 10s));
    const auto notice = notices.all().front();
    EXPECT_FALSE(notice.retained);
    // The notice carries a summary without picture paths. `Gate` is the event's `osd_name`, not
    // the registered name cam-gate, and the shared time stamp ties the notice to the record.
    EXPECT_EQ(json::parse(notice.payload), json({{"type", "camera_alarm"},
                                                 {"timestamp", record["timestamp"]},
                                                 {"camera_ip", "10.0.0.7"},
                                                 {"camera_name", "Gate"},
                                                 {"event_type", "facedetection"},
                                                 {"event_description", ""},
                                                 {"detection_target", ""}}));

    // In memory and in the day file, listed once.
    const auto listed = call("GET", "/api/camera-alarms?limit=1");
    ASSERT_EQ(listed.status, 200) << listed.body;
    EXPECT_EQ(answer(listed)["alarms"], json::array({record}));
    EXPECT_EQ(answer(listed)["total"], 1);
    EXPECT_EQ(answer(listed)["filtered"], 1);

    const auto served = call("GET", "/api/camera-alarms/image/" + face);
    ASSERT_EQ(served.status, 200);
    EXPECT_EQ(served.header("content-type"), "image/jpeg");
    EXPECT_EQ(served.header("cache-control"), "no-cache, no-store, must-revalidate");
    const auto missing = call("GET", "/api/camera-alarms/image/alarm_none.jpg");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(answer(missing)["success"], false);
    // `%2F` is an encoded slash, so the decoded name leads from alarm_log to the existing
    // ../Support/cameras.json. The 404 shows that names are not followed out of the alarm
    // directory.
    EXPECT_EQ(call("GET", "/api/camera-alarms/image/..%2FSupport%2Fcameras.json").status, 404);

    // A push beyond 10 MiB is refused before its body is read, and writes nothing.
    std::set<std::string> before;
    for (const auto& f : fs::directory_iterator(alarm_log())) before.insert(f.path().filename().string());
    auto big = test::TestSocket::connect(static_cast<std::uint16_t>(http));
    ASSERT_TRUE(big);
    // Announces 20971520 bytes (20 MiB) but sends only 65536. A console that waited for the full
    // body could not answer here, so the 413 has to rest on the announced length.
    ASSERT_TRUE(
        big->write("POST /api/camera-alarm HTTP/1.1\r\nHost: console\r\nContent-Type: "
                   "multipart/form-data; boundary=qivcam\r\nContent-Length: 20971520\r\n\r\n" +
                   std::string(65536, 'x')));
    const auto refused = test::read_reply(*big);
    EXPECT_EQ(refused.status, 413);
    std::set<std::string> after;
    for (const auto& f : fs::directory_iterator(alarm_log())) after.insert(f.path().filename().string());
    EXPECT_EQ(after, before);
    // The comparison of file names would miss a line appended to the existing day file, so its
    // line count is checked as well.
    EXPECT_EQ(
        common::split(common::read_file(alarm_log() / ("alarms_" + today + ".jsonl")).value_or(""), '\n')
            .size(),
        2u);

    // A body that says nothing still makes a record.
    const auto garbled = test::http_request(static_cast<std::uint16_t>(http), "POST", "/api/camera-alarm",
                                            {{"Host", "console"}, {"Content-Type", "text/plain"}}, "motion?");
    ASSERT_EQ(garbled.status, 200);
    // The newest record is listed first, so a limit of 1 returns the one just made. With no
    // address in the body, `camera_ip` falls back to the sender's.
    const auto latest = answer(call("GET", "/api/camera-alarms?limit=1"))["alarms"][0];
    EXPECT_EQ(latest["event_type"], "unknown");
    EXPECT_EQ(latest["camera_ip"], "127.0.0.1");
}

TEST_F(CameraAlarmProcess, PolledCameraMovesBetweenPollingAndPush) {
    // Web start left the camera polling: subscribed, nothing else.
    ASSERT_TRUE(test::wait_until([&] { return count_of("get.event.message") > 0; }, 15s)) << out->text();
    EXPECT_EQ(commands()[0], "get.system.info");
    EXPECT_EQ(commands()[1], "get.event.subscribe");
    EXPECT_EQ(polling_status("cam-yard"), json({{"running", true}, {"session_id", "sub-1"}}));
    EXPECT_TRUE(out->wait_for("[CameraPolling] ✅ Auto-start: 1 polling", 5s));

    // A face event comes with its snapshot; polled events are listed, not streamed or announced.
    standin->queue_messages(
        json::array({{{"type", "facedetection"}, {"action", "occur"}, {"time", "2023-11-23t10:18:18z"}}}));
    json listed;
    ASSERT_TRUE(test::wait_until(
        [&] {
            listed = answer(call("GET", "/api/camera-alarms?camera_ip=10.77.0.2"));
            return listed.value("total", 0) == 1;
        },
        15s))
        << listed.dump();
    // Kept as the reference for the day file below: listing and file have to hold the very same
    // record.
    const json polled = listed["alarms"][0];
    EXPECT_EQ(polled["event_date"], "2023-11-23");
    EXPECT_EQ(polled["event_time"], "10:18:18");
    EXPECT_EQ(polled["camera_name"], "cam-yard");
    EXPECT_EQ(polled["image_path"], "alarm_20231123_101818_facedetection.jpg");
    EXPECT_EQ(call("GET", "/api/camera-alarms/image/alarm_20231123_101818_facedetection.jpg").body, snapshot);
    // Polled events go to a .json file holding one array, pushed ones to a .jsonl file with a
    // record per line.
    const fs::path day_file = alarm_log() / ("alarms_" + common::now_local("%Y-%m-%d") + ".json");
    EXPECT_TRUE(test::wait_until(
        [&] {
            // Read while the console may still be writing: a missing file counts as an empty array
            // and half-written text as a discarded value, and both simply lead to another try.
            return json::parse(common::read_file(day_file).value_or("[]"), nullptr, false) ==
                   json::array({polled});
        },
        5s))
        << common::read_file(day_file).value_or("");
    EXPECT_EQ(notices.count("smartpanel/camera_alarm"), 0u);

    // The camera's address claimed by another sender stops nothing.
    const std::string event = R"({"ip_address":"10.77.0.2","event_type":"motiondetection"})";
    // The body names the camera's address, but the request comes from the console's own side, so
    // it is no proof that the camera can push.
    const auto claimed =
        test::http_request(static_cast<std::uint16_t>(http), "POST", "/api/camera-alarm",
                           {{"Host", "console"}, {"Content-Type", "application/json"}}, event);
    ASSERT_EQ(claimed.status, 200);
    EXPECT_TRUE(worker_running("cam-yard"));
    EXPECT_EQ(stored("cam-yard")["http_push_enabled"], false);

    // A push from the camera itself moves it to push.
    const auto own = standin->post(test::kOurAddress, http, "/api/camera-alarm",
                                   {{"Host", "console"}, {"Content-Type", "application/json"}}, event);
    ASSERT_EQ(own.status, 200) << own.body;
    // The status has to read stopped as soon as the push is answered. The worker itself may still
    // be finishing its cycle, so its log line is awaited separately.
    EXPECT_FALSE(worker_running("cam-yard"));
    EXPECT_EQ(stored("cam-yard")["http_push_enabled"], true);
    EXPECT_TRUE(
        out->wait_for("[CameraAlarm] 🛑 Auto-stopping polling for cam-yard (HTTP Push is working)", 5s));
    EXPECT_TRUE(wait_lines("[CameraPolling] Stopped polling for 10.77.0.2", 1, 5s));

    // Polling again, then off: the worker ends within one cycle.
    const auto subscribed = count_of("get.event.subscribe");
    const auto started = call("POST", "/api/cameras/cam-yard/start-polling", json::object());
    EXPECT_EQ(answer(started), json({{"success", true}, {"message", "Polling started"}}));
    EXPECT_EQ(stored("cam-yard")["http_push_enabled"], false);
    ASSERT_TRUE(test::wait_until([&] { return count_of("get.event.subscribe") > subscribed; }, 10s));
    EXPECT_TRUE(worker_running("cam-yard"));
    EXPECT_EQ(answer(call("POST", "/api/cameras/cam-yard/start-polling", json::object()))["message"],
              "Polling already running");
    const auto stopped = call("POST", "/api/cameras/cam-yard/stop-polling");
    EXPECT_EQ(answer(stopped), json({{"success", true}, {"message", "Polling stopped"}}));
    // Two, because the stop caused by the camera's own push has already left one such line in the
    // output.
    EXPECT_TRUE(wait_lines("[CameraPolling] Stopped polling for 10.77.0.2", 2, 5s));
    EXPECT_EQ(stored("cam-yard")["polling_enabled"], false);

    // A camera that may not be polled is only marked.
    const auto push_only = call("POST", "/api/cameras/cam-closed/start-polling", json::object());
    EXPECT_EQ(answer(push_only), json({{"success", true},
                                       {"message", "Polling not allowed for this camera (HTTP Push only)"},
                                       {"polling_disabled", true}}));
    EXPECT_TRUE(polling_status("cam-closed").is_null());
    EXPECT_EQ(stored("cam-closed")["polling_enabled"], true);

    const auto unknown = call("POST", "/api/cameras/nope/start-polling", json::object());
    EXPECT_EQ(unknown.status, 404);
    // The Persian text means "Camera not found".
    EXPECT_EQ(answer(unknown)["error"], "دوربین یافت نشد");
}

TEST_F(CameraAlarmProcess, AlarmServerPointsTheCameraAtTheConsole) {
    const auto set = call("POST", "/api/cameras/cam-yard/setup-alarm", json::object());
    ASSERT_EQ(set.status, 200) << set.body;
    EXPECT_EQ(answer(set), json({{"success", true},
                                 {"message", "تنظیمات آلارم با موفقیت انجام شد"},
                                 {"server_ip", test::kOurAddress},
                                 {"server_port", 8090},
                                 {"server_path", "/api/camera-alarm"}}));
    // One copy of the command list, because the search and the look at the following command need
    // iterators into the same container. The camera is also being polled, so the alarm command has
    // to be searched for by name.
    const auto sent = standin->commands();
    const auto server = std::find_if(sent.begin(), sent.end(),
                                     [](const auto& c) { return c.command == "set.network.alarmserver"; });
    ASSERT_NE(server, sent.end());
    // Compared exactly as the camera receives it: numbers are sent as strings, so the port is
    // "8090" here but the number 8090 in the reply and the registry, and the key is `protcol`.
    EXPECT_EQ(server->content, json({{"alarmserverlist",
                                      {{"server",
                                        {{"serverid", "0"},
                                         {"enable", "1"},
                                         {"hostnameorip", test::kOurAddress},
                                         {"protcol", "http"},
                                         {"path", "/api/camera-alarm"},
                                         {"port", "8090"}}}}}}));
    ASSERT_NE(server + 1, sent.end());
    EXPECT_EQ((server + 1)->command, "set.smart.facedetection.eventhandler");
    EXPECT_EQ(stored("cam-yard")["alarm_enabled"], true);
    EXPECT_EQ(stored("cam-yard")["alarm_server_ip"], test::kOurAddress);
    EXPECT_EQ(stored("cam-yard")["alarm_server_port"], 8090);

    const auto cleared = call("POST", "/api/cameras/cam-yard/disable-alarm");
    EXPECT_EQ(answer(cleared), json({{"success", true}, {"message", "آلارم غیرفعال شد"}}));
    EXPECT_EQ(standin->commands().back().content["alarmserverlist"]["server"]["enable"], "0");
    EXPECT_EQ(stored("cam-yard")["alarm_enabled"], false);

    const auto refused = call("POST", "/api/cameras/cam-closed/setup-alarm", json::object());
    EXPECT_EQ(refused.status, 502);
    EXPECT_EQ(answer(refused), json({{"success", false}, {"error", "خطا در اتصال به دوربین"}}));
    EXPECT_EQ(stored("cam-closed").value("alarm_enabled", false), false);

    const auto unknown = call("POST", "/api/cameras/nope/setup-alarm", json::object());
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(answer(unknown), json({{"success", false}, {"error", "دوربین یافت نشد"}}));
}
