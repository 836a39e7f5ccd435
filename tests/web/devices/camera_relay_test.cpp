// The camera relay's managed file, the relay's life cycle with the relay stand-in (and other
// programs that must survive it), and the snapshot proxy's error picture.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "common/proc.hpp"
#include "common/text.hpp"
#include "image/smartpanel_ix.hpp"
#include "telephony/x_authority.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/mosquitto_broker.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/second_namespace.hpp"
#include "tests/support/test_paths.hpp"
#include "web/core/http.hpp"
#include "web/devices/camera_snapshot.hpp"
#include "web/devices/go2rtc_config.hpp"
#include "web/devices/go2rtc_relay.hpp"

using namespace qiv;
using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;
namespace dev = web::devices;

namespace {

const std::string kStandIn = std::string(QIV_BINARY_DIR) + "/tests/standins/go2rtc_standin";

unsigned file_mode(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

std::vector<json> standin_starts(const fs::path& log) {
    std::vector<json> out;
    for (const auto& line : common::split(common::read_file(log).value_or(""), '\n'))
        if (!line.empty()) out.push_back(json::parse(line));
    return out;
}

}  // namespace

TEST(Go2rtcConfig, NamesAndAddressesTheRelayMayUse) {
    const std::pair<const char*, const char*> keys[] = {{"ab/cd ef", "camera_ab_cd_ef"},
                                                        {"!!!", "camera_stream"},
                                                        {"  x__y-1 ", "camera_x__y-1"},
                                                        {"_a_", "camera_a"},
                                                        {"دوربین", "camera_stream"}};
    for (const auto& [id, key] : keys) EXPECT_EQ(dev::go2rtc_stream_key("camera", id), key) << id;
    EXPECT_EQ(dev::go2rtc_stream_key("camera", std::string(100, 'a')).size(), 64u);

    const std::pair<const char*, const char*> urls[] = {
        {"rtsp://10.0.0.5:554:/main", "rtsp://10.0.0.5:554/main"},
        {" RTSP://u:p@h:8554:/a/b ", "RTSP://u:p@h:8554/a/b"},
        {"rtsp://h:554/x:/y", "rtsp://h:554/x:/y"},
        {"   ", ""}};
    for (const auto& [given, normal] : urls) EXPECT_EQ(dev::normalize_rtsp_url(given), normal) << given;

    const std::pair<const char*, bool> sources[] = {{"rtsp://h/x", true},    {"RTSPS://h/x", true},
                                                    {"exec:touch x", false}, {"ffmpeg:rtsp://h", false},
                                                    {"rtsp://h/x y", false}, {"rtsp://h/x\nexec:y", false},
                                                    {"http://h/x", false}};
    for (const auto& [url, ok] : sources) EXPECT_EQ(dev::is_relay_source_url(url), ok) << url;

    EXPECT_EQ(dev::mask_rtsp_password("rtsp://cam:p%40ss@10.0.0.5:554/main"),
              "rtsp://cam:***@10.0.0.5:554/main");
    EXPECT_EQ(dev::mask_rtsp_password("rtsp://cam@10.0.0.5/main"), "rtsp://cam@10.0.0.5/main");
    EXPECT_EQ(dev::mask_rtsp_password("rtsp://10.0.0.5/a@b"), "rtsp://10.0.0.5/a@b");

    const std::pair<const char*, std::optional<std::string>> displays[] = {
        {"x11grab,:22", ":22"},
        {"x11grab, :0.1 ", ":0.1"},
        {"x11grab,:0;rm -rf /", std::nullopt},
        {"x11grab,host:0", std::nullopt},
        {"v4l2,/dev/video0", std::nullopt},
        {"x11grab,:", std::nullopt}};
    for (const auto& [device, display] : displays) EXPECT_EQ(dev::x11grab_display(device), display) << device;
}

TEST(Go2rtcConfig, FileLineForLine) {
    test::TempDir dir;
    test::LogCapture log(dir.path());
    const ordered_json cameras = {
        {{"id", "ab/cd ef"}, {"view_mode", "live"}, {"rtsp_url", "rtsp://cam:p%40ss@10.0.0.5:554:/main"}},
        {{"id", "c2"}, {"view_mode", "capture"}, {"rtsp_url", "rtsp://10.0.0.6/main"}},
        {{"id", "c3"}, {"view_mode", "live"}, {"rtsp_url", "exec:touch /tmp/x"}},
        {{"id", "c4"}, {"view_mode", "live"}, {"rtsp_url", "rtsp://10.0.0.7/ä"}, {"go2rtc_stream", "gate"}}};
    const ordered_json doors = {
        {{"id", "door1"}, {"rtsp_url", "rtsp://10.0.0.9/live"}},
        {{"ip", "10.0.0.10"}, {"rtsp_url", ""}},
        {{"id", "d3"}, {"rtsp_url", "rtsp://10.0.0.11/live"}, {"go2rtc_stream", "x: y"}}};
    dev::Go2rtcStreamInputs in;
    in.cameras = &cameras;
    in.doors = &doors;
    in.sip_video = dev::SipVideoOffer{};
    in.sip_video_device = "x11grab,:22";
    const std::string text =
        dev::render_go2rtc_config(dev::go2rtc_streams(in), dev::go2rtc_candidates("10.1.2.3", "10.1.2.3"));
    const std::string grab =
        "exec:nice -n 10 ffmpeg -hide_banner -loglevel error -f x11grab -draw_mouse 0 -framerate 15 ";
    const std::string expected =
        "# Managed by QIV Console. Do not edit stream entries manually.\n"
        "api:\n"
        "  listen: \":1984\"\n"
        "  allow_paths:\n"
        "    - \"/api/frame.jpeg\"\n"
        "    - \"/api/stream.mp4\"\n"
        "    - \"/api/stream.m3u8\"\n"
        "    - \"/api/stream.mjpeg\"\n"
        "    - \"/api/hls/playlist.m3u8\"\n"
        "    - \"/api/hls/segment.ts\"\n"
        "    - \"/api/hls/init.mp4\"\n"
        "    - \"/api/hls/segment.m4s\"\n"
        "    - \"/api/ws\"\n"
        "    - \"/api/webrtc\"\n"
        "\n"
        "streams:\n"
        "  camera_ab_cd_ef: \"rtsp://cam:p%40ss@10.0.0.5:554/main\"\n"
        "  gate: \"rtsp://10.0.0.7/ä\"\n"
        "  fanvil_door1: \"rtsp://10.0.0.9/live\"\n"
        "  fanvil_d3: \"rtsp://10.0.0.11/live\"\n"
        "  sip_peer: \"" +
        grab +
        "-video_size 640x480 -i :21.0 -c:v libx264 -preset ultrafast -tune zerolatency "
        "-pix_fmt yuv420p -b:v 1500k -maxrate 1500k -bufsize 3M -g 30 -f rtsp -rtsp_transport tcp "
        "{output}\"\n"
        "  sip_self: \"" +
        grab +
        "-video_size 480x640 -i :22 -c:v libx264 -preset ultrafast -tune zerolatency "
        "-pix_fmt yuv420p -b:v 1000k -maxrate 1000k -bufsize 2M -g 30 -f rtsp -rtsp_transport tcp "
        "{output}\"\n"
        "\n"
        "webrtc:\n"
        "  candidates:\n"
        "    - \"10.1.2.3:8555\"\n"
        "    - \"stun:8555\"\n"
        "\n";
    EXPECT_EQ(text, expected);
    EXPECT_TRUE(
        log.has("⚠️ go2rtc: camera c3 left out: its rtsp_url is not an rtsp:// or rtsps:// address"));

    // A display that is not :N or :N.N gives no self-view; nothing at all gives the empty form.
    in.sip_video_device = "x11grab,:0 -f lavfi";
    EXPECT_EQ(dev::go2rtc_streams(in).back().first, "sip_peer");
    const std::string empty = dev::render_go2rtc_config({}, dev::go2rtc_candidates("127.0.0.1", ""));
    EXPECT_NE(empty.find("\n\nstreams: {}\n\nwebrtc:\n  candidates:\n    - \"stun:8555\"\n\n"),
              std::string::npos);
}

class Go2rtcRelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(test::enter_fresh_network(&error)) << error;
        fs::create_directories(support());
        dev::Go2rtcRelayOptions o;
        o.support_dir = support();
        o.install_root = dir.path();
        relay = std::make_unique<dev::Go2rtcRelay>(o);
    }

    fs::path support() const { return dir.path() / "Support"; }

    // A program named go2rtc that only sleeps, started with `config`.
    std::unique_ptr<common::Child> sleeping_relay(const fs::path& config) {
        const fs::path program = dir.path() / "other" / "go2rtc";
        fs::create_directories(program.parent_path());
        common::write_file(program, "#!/bin/sh\nsleep 300\n");
        fs::permissions(program, fs::perms::owner_all);
        return common::Child::spawn({program.string(), "-config", config.string()});
    }

    test::TempDir dir;
    test::ScopedEnv argv_log{"QIV_TEST_GO2RTC_LOG", (dir.path() / "starts.log").string()};
    std::unique_ptr<dev::Go2rtcRelay> relay;
};

TEST_F(Go2rtcRelayTest, WithoutBinaryTheFileIsStillWritten) {
    test::ScopedEnv bin("QIV_GO2RTC_BIN", (dir.path() / "missing").string());
    test::LogCapture log(dir.path());
    const ordered_json cameras = {
        {{"id", "c1"}, {"view_mode", "live"}, {"rtsp_url", "rtsp://10.0.0.5/main"}}};
    const auto applied = relay->_apply_go2rtc_after_camera_change(cameras);
    EXPECT_EQ(applied, ordered_json({{"success", true},
                                     {"config_path", (support() / "go2rtc.yaml").string()},
                                     {"restarted", false}}));
    EXPECT_NE(common::read_file(support() / "go2rtc.yaml")
                  .value_or("")
                  .find("  camera_c1: \"rtsp://10.0.0.5/main\""),
              std::string::npos);
    EXPECT_EQ(file_mode(support() / "go2rtc.yaml"), 0600u);
    EXPECT_TRUE(log.has("⚠️ go2rtc binary not found; copy the OS-specific binary to Support/ or PATH"));
}

TEST_F(Go2rtcRelayTest, EndsOnlyItsOwnRelays) {
    test::ScopedEnv bin("QIV_GO2RTC_BIN", kStandIn);
    const fs::path config = support() / "go2rtc.yaml";
    auto foreign = sleeping_relay(dir.path() / "someone-else.yaml");
    auto leftover = sleeping_relay(config);  // an earlier run of this console
    ASSERT_TRUE(foreign && leftover);

    relay->_init_go2rtc_runtime();
    ASSERT_TRUE(test::wait_until([&] { return standin_starts(dir.path() / "starts.log").size() == 1; }));
    auto starts = standin_starts(dir.path() / "starts.log");
    EXPECT_EQ(starts[0]["argv"], json({"-config", config.string()}));
    EXPECT_EQ(starts[0]["xauthority"], telephony::sip_video_xauthority(support().string()));
    EXPECT_EQ(leftover->wait(5s), -SIGTERM);
    EXPECT_FALSE(foreign->poll());
    EXPECT_TRUE(relay->running());

    // Each change replaces the running relay with a fresh one.
    EXPECT_EQ(relay->_apply_go2rtc_after_camera_change(ordered_json::array())["restarted"], true);
    ASSERT_TRUE(test::wait_until([&] { return standin_starts(dir.path() / "starts.log").size() == 2; }));
    starts = standin_starts(dir.path() / "starts.log");
    EXPECT_NE(::kill(starts[0]["pid"].get<pid_t>(), 0), 0);
    EXPECT_FALSE(foreign->poll());

    relay->stop();
    EXPECT_FALSE(relay->running());
    EXPECT_NE(::kill(starts[1]["pid"].get<pid_t>(), 0), 0);
}

TEST(CameraSnapshot, RefusedCameraGivesTheErrorPictureAfterOnePath) {
    const int closed = test::free_loopback_port();
    const ordered_json camera = {{"id", "c1"},          {"name", "Gate"},
                                 {"ip", "127.0.0.1"},   {"port", closed},
                                 {"username", "admin"}, {"password", common::base64_encode("pw")},
                                 {"channel", 2}};
    std::vector<std::pair<std::string, common::HttpAuthKind>> asked;
    dev::SnapshotPathCache cache;
    cache.set("c1", "/snapshot.cgi");
    const auto answer = dev::camera_snapshot_response(
        camera, cache, [&asked](const std::string& url, const common::HttpOptions& opts) {
            asked.emplace_back(url, opts.auth);
            return common::http_get(url, opts);
        });
    const std::string base = "http://127.0.0.1:" + std::to_string(closed);
    // The remembered path first, Basic then Digest, and no other path after a refusal.
    EXPECT_EQ(asked, (std::vector<std::pair<std::string, common::HttpAuthKind>>{
                         {base + "/snapshot.cgi", common::HttpAuthKind::Basic},
                         {base + "/snapshot.cgi", common::HttpAuthKind::Digest}}));
    EXPECT_FALSE(cache.get("c1"));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.headers.value("Content-Type"), "image/jpeg");
    EXPECT_EQ(answer.headers.value("Cache-Control"), "no-cache, no-store, must-revalidate");
    const auto picture = image::ix::decode_image(answer.body());
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 320);
    EXPECT_EQ(picture->height, 240);
    // The background, and the text's colour somewhere in the middle band.
    const auto px = [&](int x, int y) { return &picture->px[(static_cast<std::size_t>(y) * 320 + x) * 4]; };
    EXPECT_NEAR(px(5, 5)[0], 30, 4);
    EXPECT_NEAR(px(5, 5)[2], 40, 4);
    bool ink = false;
    for (int y = 90; y < 150 && !ink; ++y)
        for (int x = 40; x < 280 && !ink; ++x) ink = px(x, y)[0] > 200 && px(x, y)[1] < 150;
    EXPECT_TRUE(ink);

    EXPECT_EQ(dev::decode_device_password(common::base64_encode("p@ss")), "p@ss");
    EXPECT_EQ(dev::decode_device_password("not base64!"), "not base64!");
}

// A stored address with a path or a second host in it is never asked at all.
TEST(CameraSnapshot, AForgedAddressIsNeverAsked) {
    for (const char* ip : {"127.0.0.1:8090/api/system/tls_reset?x=", "user@127.0.0.1", "10.0.0.5 /x"}) {
        const ordered_json camera = {{"id", "c1"}, {"name", "Gate"}, {"ip", ip}, {"port", 80}};
        std::vector<std::string> asked;
        dev::SnapshotPathCache cache;
        const auto result = dev::fetch_camera_snapshot(
            camera, cache, [&asked](const std::string& url, const common::HttpOptions&) {
                asked.push_back(url);
                return common::HttpResponse{};
            });
        EXPECT_TRUE(asked.empty()) << ip;
        EXPECT_FALSE(result.image) << ip;
        EXPECT_EQ(result.last_failure, "Not a camera address") << ip;
    }
}
