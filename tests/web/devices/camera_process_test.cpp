// Cameras through the real QIV_UI: the registry routes writing the relay's file and restarting
// the relay stand-in, which pulls frames from a real RTSP server; LAN discovery against ZORVAN
// and ONVIF stand-ins in a second network namespace (the console is 10.77.0.1); and the
// snapshot proxy against a camera that answers only Digest on one path.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "common/proc.hpp"
#include "common/text.hpp"
#include "image/smartpanel_ix.hpp"
#include "tests/support/backend_env.hpp"
#include "tests/support/camera_devices.hpp"
#include "tests/support/held_port.hpp"
#include "tests/support/lan_devices.hpp"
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

const std::string kStandIns = std::string(QIV_BINARY_DIR) + "/tests/standins/";

class CameraProcess : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(test::enter_fresh_network(&error)) << error;
        test::BrokerOptions bo;
        bo.websocket = false;
        bo.tcp_port = 1883;
        broker = std::make_unique<test::MosquittoBroker>(bo);
        ASSERT_TRUE(broker->start()) << broker->error();

        const auto made =
            common::run({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                         "testsrc=size=64x48", "-frames:v", "1", "-y", (dir.path() / "door.jpg").string()});
        ASSERT_TRUE(made.ok()) << made.err;
        door_jpeg = common::read_file(dir.path() / "door.jpg").value_or("");
        digest_camera = std::make_unique<test::DigestCameraStandIn>(
            "admin", "p@ss", "/onvif/SnapShot?profile=Profile0s1", door_jpeg);

        test::write_local_console(root(), dir.path() / "userdata");
        const json cameras = {{"cameras",
                               {{{"id", "cam-yard"},
                                 {"name", "Yard"},
                                 {"ip", "10.77.0.5"},
                                 {"port", 80},
                                 {"username", ""},
                                 {"password", ""},
                                 {"channel", 1},
                                 {"view_mode", "capture"},
                                 {"rtsp_url", ""}},
                                {{"id", "cam-door"},
                                 {"name", "Door"},
                                 {"ip", "127.0.0.1"},
                                 {"port", digest_camera->port()},
                                 {"username", "admin"},
                                 {"password", common::base64_encode("p@ss")},
                                 {"channel", 1},
                                 {"view_mode", "capture"},
                                 {"rtsp_url", ""}}}}};
        ASSERT_TRUE(common::write_file(support() / "cameras.json", cameras.dump(2)));

        start_lan_devices();
        ASSERT_FALSE(HasFatalFailure());

        common::Child::Options ro;
        ro.pipe_stdout = true;
        rtsp = common::Child::spawn({kStandIns + "rtsp_camera", "127.0.0.1", "8554", "/cam"}, ro);
        ASSERT_TRUE(rtsp);
        rtsp_out = std::make_unique<test::OutputWatch>(*rtsp);
        ASSERT_TRUE(rtsp_out->wait_for("ready 8554", 30s)) << rtsp_out->text();

        auto env = test::backend_test_env(root(), dir.path() / "userdata");
        env["QIV_GO2RTC_BIN"] = kStandIns + "go2rtc_standin";
        env["QIV_TEST_GO2RTC_LOG"] = starts_log().string();
        http = std::stoi(env["QIV_HTTP_PORT"]);
        backend = test::spawn_console_with_web(env, out);
        ASSERT_TRUE(backend);
        ASSERT_TRUE(out->wait_for("✅ Web console serving on", 60s)) << out->text();
    }

    void TearDown() override {
        if (backend) test::stop_backend(*backend, *out);
    }

    // A ZORVAN camera (.4) that ONVIF also finds, the registered camera (.5) answering both, and
    // a speaker (.2).
    void start_lan_devices() {
        test::ZorvanReplyFields camera;
        camera.ip = {10, 77, 0, 4};
        camera.mac = {0x02, 0x7A, 0xC3, 0x0C, 0x0A, 0x04};
        camera.device_mode = "RC-3210";
        camera.version = "2.4.1";
        camera.oem = "Z1";
        test::ZorvanReplyFields registered = camera;
        registered.ip = {10, 77, 0, 5};
        test::ZorvanReplyFields speaker;
        speaker.ip = {10, 77, 0, 2};
        speaker.device_mode = "XPW-20";
        speaker.onvif_port = 8899;
        const std::vector<test::ZorvanDevice> zorvan = {{"10.77.0.2", {}, {test::zorvan_reply(speaker)}},
                                                        {"10.77.0.4", {}, {test::zorvan_reply(camera)}},
                                                        {"10.77.0.5", {}, {test::zorvan_reply(registered)}}};
        const std::vector<test::OnvifDevice> onvif = {
            {"10.77.0.4", "onvif://www.onvif.org/hardware/RC-3210"},
            {"10.77.0.5", "onvif://www.onvif.org/hardware/RC-3220 onvif://www.onvif.org/name/Yard"}};
        test::VethAddresses veth;
        veth.more_theirs = {"10.77.0.4", "10.77.0.5"};
        std::string error;
        ASSERT_TRUE(test::run_from_second_namespace(
            [&] {
                zorvan_devices = std::make_unique<test::ZorvanStandIn>(zorvan);
                onvif_devices =
                    std::make_unique<test::WsdStandIn>(onvif, std::vector<std::string>{"10.77.0.2"});
            },
            &error, veth))
            << error;
        ASSERT_TRUE(zorvan_devices->listening() && onvif_devices->listening());
    }

    test::HttpReply call(const std::string& method, const std::string& target, const json& body = nullptr) {
        return test::console_call(http, method, target, body);
    }
    static json answer(const test::HttpReply& r) { return json::parse(r.body, nullptr, false); }

    fs::path root() const { return dir.path() / "root"; }
    fs::path support() const { return root() / "Support"; }
    fs::path starts_log() const { return dir.path() / "go2rtc-starts.log"; }
    std::vector<json> relay_starts() const {
        std::vector<json> out;
        for (const auto& line : common::split(common::read_file(starts_log()).value_or(""), '\n'))
            if (!line.empty()) out.push_back(json::parse(line));
        return out;
    }

    test::TempDir dir{"qiv-cameras"};
    std::unique_ptr<test::MosquittoBroker> broker;
    std::unique_ptr<test::ZorvanStandIn> zorvan_devices;
    std::unique_ptr<test::WsdStandIn> onvif_devices;
    std::unique_ptr<test::DigestCameraStandIn> digest_camera;
    std::string door_jpeg;
    std::unique_ptr<common::Child> rtsp;
    std::unique_ptr<test::OutputWatch> rtsp_out;
    std::unique_ptr<common::Child> backend;
    std::unique_ptr<test::OutputWatch> out;
    // Also what a backend that died or hung left behind.
    test::BackendGuard guard{backend, dir.path() / "root"};
    int http = 0;
};

}  // namespace

TEST_F(CameraProcess, LiveCameraServedThroughTheRelay) {
    // The relay was started with the stored cameras (none live).
    ASSERT_TRUE(test::wait_until([&] { return relay_starts().size() == 1; }, 10s));

    const auto added = call("POST", "/api/cameras",
                            {{"name", "Gate"},
                             {"ip", "127.0.0.1"},
                             {"view_mode", "live"},
                             {"password", "s3cret"},
                             {"rtsp_url", "rtsp://127.0.0.1:8554:/cam"}});
    ASSERT_EQ(added.status, 200) << added.body;
    const json camera = answer(added)["camera"];
    const std::string id = camera["id"];
    const std::string stream = "camera_" + id;
    const fs::path config = support() / "go2rtc.yaml";
    EXPECT_EQ(camera["password"], "***");
    EXPECT_EQ(camera["rtsp_url"], "rtsp://127.0.0.1:8554/cam");
    EXPECT_EQ(camera["go2rtc_stream"], stream);
    EXPECT_EQ(camera["go2rtc_url"], "http://localhost:1984");
    EXPECT_EQ(answer(added)["go2rtc"],
              json({{"success", true}, {"config_path", config.string()}, {"restarted", true}}));

    const std::string text = common::read_file(config).value_or("");
    const std::string head =
        "# Managed by QIV Console. Do not edit stream entries manually.\napi:\n  listen: \":1984\"\n  "
        "allow_paths:\n";
    EXPECT_EQ(text.substr(0, head.size()), head);
    EXPECT_NE(text.find("\n\nstreams:\n  " + stream +
                        ": \"rtsp://127.0.0.1:8554/cam\"\n\nwebrtc:\n  candidates:\n"),
              std::string::npos)
        << text;
    EXPECT_TRUE(text.ends_with("    - \"stun:8555\"\n\n")) << text;
    struct stat st {};
    ASSERT_EQ(::stat(config.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_TRUE(test::wait_until([&] { return relay_starts().size() == 2; }, 10s));
    EXPECT_EQ(relay_starts().back()["argv"], json({"-config", config.string()}));

    // The relay's frame comes from the RTSP server's picture.
    test::HttpReply frame;
    ASSERT_TRUE(test::wait_until(
        [&] {
            frame = test::http_request(1984, "GET", "/api/frame.jpeg?src=" + stream, {{"Host", "127.0.0.1"}},
                                       "", false, 20s);
            return frame.status == 200;
        },
        45s))
        << frame.status << " " << frame.body;
    const auto picture = image::ix::decode_image(frame.body);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 320);
    EXPECT_EQ(picture->height, 240);

    const auto listed = call("GET", "/api/cameras");
    ASSERT_EQ(listed.status, 200);
    EXPECT_EQ(listed.body.find("s3cret"), std::string::npos);
    EXPECT_EQ(listed.body.find(common::base64_encode("s3cret")), std::string::npos);
    EXPECT_EQ(answer(listed)["cameras"][2]["password"], "***");

    // A source the relay would run as a command changes nothing.
    const auto cameras_before = common::read_file(support() / "cameras.json");
    const auto config_before = common::read_file(config);
    const auto exec =
        call("POST", "/api/cameras",
             {{"name", "Evil"}, {"ip", "10.0.0.9"}, {"view_mode", "live"}, {"rtsp_url", "exec:touch x"}});
    EXPECT_EQ(exec.status, 400);
    EXPECT_EQ(answer(exec), json({{"success", false}, {"error", "invalid_rtsp_url"}}));
    EXPECT_EQ(common::read_file(support() / "cameras.json"), cameras_before);
    EXPECT_EQ(common::read_file(config), config_before);
    EXPECT_EQ(relay_starts().size(), 2u);

    // An empty address with a family builds one on the RTSP port, with the stored password.
    const json edit = {
        {"name", "Gate"}, {"ip", "127.0.0.1"}, {"username", "admin"}, {"rtsp_url", ""}, {"cam_type", "qiv"}};
    const auto built = call("PUT", "/api/cameras/" + id, edit);
    ASSERT_EQ(built.status, 200) << built.body;
    EXPECT_EQ(answer(built)["camera"]["rtsp_url"], "rtsp://admin:***@127.0.0.1:554/main");
    EXPECT_NE(common::read_file(config).value_or("").find("  " + stream +
                                                          ": \"rtsp://admin:s3cret@127.0.0.1:554/main\""),
              std::string::npos);
    // Sending the masked address back keeps the stored one.
    json masked = edit;
    masked["rtsp_url"] = "rtsp://admin:***@127.0.0.1:554/main";
    ASSERT_EQ(call("PUT", "/api/cameras/" + id, masked).status, 200);
    const auto stored = json::parse(common::read_file(support() / "cameras.json").value_or("{}"));
    EXPECT_EQ(stored["cameras"][2]["rtsp_url"], "rtsp://admin:s3cret@127.0.0.1:554/main");
}

TEST_F(CameraProcess, DiscoveryMergesBothChannels) {
    const auto defaults = call("GET", "/api/camera_setup/defaults");
    ASSERT_EQ(defaults.status, 200);
    EXPECT_EQ(answer(defaults)["camera_types"].size(), 5u);

    const auto found = call("POST", "/api/camera_setup/discover");
    ASSERT_EQ(found.status, 200) << found.body;
    const json list = answer(found);
    EXPECT_EQ(list["devices"], json::array({{{"ip", "10.77.0.4"},
                                             {"mac", "02:7a:c3:0c:0a:04"},
                                             {"model", "RC-3210"},
                                             {"version", "2.4.1"},
                                             {"web_port", 80},
                                             {"onvif_port", 0},
                                             {"oem", "Z1"},
                                             {"source", "zorvan"},
                                             {"onvif", true},
                                             {"suggested_type", "qiv"},
                                             {"already_added", false}},
                                            // Registered: left out of the ZORVAN scan, found by ONVIF.
                                            {{"ip", "10.77.0.5"},
                                             {"mac", ""},
                                             {"model", "RC-3220"},
                                             {"version", ""},
                                             {"web_port", 80},
                                             {"onvif_port", 0},
                                             {"oem", ""},
                                             {"source", "onvif"},
                                             {"onvif", true},
                                             {"suggested_type", "qiv"},
                                             {"already_added", true}}}))
        << list.dump();
    EXPECT_EQ(list["total_seen"], 2);

    test::HeldUdpPort held(5001);
    ASSERT_TRUE(held.bound());
    const auto busy = call("POST", "/api/camera_setup/discover");
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(answer(busy)["error"], "scan_busy: Address already in use");
}

TEST_F(CameraProcess, SnapshotFindsTheWorkingPathThenAsksItFirst) {
    const auto first = call("GET", "/api/cameras/cam-door/snapshot");
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.header("content-type"), "image/jpeg");
    EXPECT_EQ(first.header("cache-control"), "no-cache, no-store, must-revalidate");
    EXPECT_EQ(first.body, door_jpeg);
    const auto asked = digest_camera->requests();
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.front().target, "/onvif/SnapShot?channel=1");
    EXPECT_EQ(asked.front().auth, "Basic");
    EXPECT_EQ(asked.back().target, "/onvif/SnapShot?profile=Profile0s1");
    EXPECT_EQ(asked.back().auth, "Digest");

    ASSERT_EQ(call("GET", "/api/cameras/cam-door/snapshot").body, door_jpeg);
    const auto again = digest_camera->requests();
    ASSERT_GT(again.size(), asked.size());
    EXPECT_EQ(again[asked.size()].target, "/onvif/SnapShot?profile=Profile0s1");

    const auto unknown = call("GET", "/api/cameras/nope/snapshot");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(answer(unknown)["error"], "دوربین یافت نشد");
}
