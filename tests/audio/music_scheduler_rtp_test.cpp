// Timed play through the real music service: a schedule in time_music.txt starts a covered MP3
// on speaker 101 at its minute and stops it at its end time. The service's clock runs in real
// time from a chosen wall time, so the test waits for no real minute.
#include <ctime>

#include "audio/music_scheduler.hpp"
#include "common/crypto.hpp"
#include "common/proc.hpp"
#include "tests/audio/playback_fixture.hpp"
#include "tests/support/shifted_clock.hpp"

namespace qiv::audio::playback_test {
namespace {

std::string hhmm(std::chrono::system_clock::time_point t) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    char buf[8];
    std::strftime(buf, sizeof buf, "%H:%M", &tm);
    return buf;
}

TEST_F(PlaybackRtp, ScheduleStartsAtItsMinuteWithItsCoverAndStopsAtItsEnd) {
    // A covered MP3: a two-minute tone with an 800 x 600 picture.
    const auto pic = root_.path() / "cover.png";
    const auto make = [](std::vector<std::string> args) {
        args.insert(args.begin(), {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"});
        auto r = common::run(args);
        EXPECT_TRUE(r.ok()) << r.err;
    };
    make({"-f", "lavfi", "-i", "testsrc=size=800x600", "-frames:v", "1", pic.string()});
    make({"-f", "lavfi", "-i", "sine=frequency=660:duration=120", "-i", pic.string(), "-map", "0", "-map",
          "1", "-c:a", "libmp3lame", "-c:v", "mjpeg", "-id3v2_version", "3",
          (music() / "covered.mp3").string()});

    auto clock = std::make_shared<test::ShiftedClock>();
    const auto start = clock->move_before_next_minute(3s);
    ordered_json schedules = {{"schedule1",
                               {{"active", true},
                                {"file", "covered.mp3"},
                                {"time", hhmm(start)},
                                {"end_time", hhmm(start + 1min)},
                                {"days", "1111111"},
                                {"speaker_no", 101},
                                {"volume", 70}}}};
    ASSERT_TRUE(common::atomic_write(root_.path() / "Support" / "time_music.txt", schedules.dump()));
    test::RtpReceiver rx(101);
    ASSERT_TRUE(rx.ok()) << rx.error();
    start_service([&](MusicServiceConfig& cfg) { cfg.backend.clock = clock; });

    // The id ends in the second of the start: the minute's first second unless the wake was late.
    std::string id;
    ASSERT_TRUE(test::wait_until(
        [&] {
            for (const auto& m : log_.all()) {
                auto j = ordered_json::parse(m.payload, nullptr, false);
                if (m.topic == "music/status" && j.is_object() &&
                    j.value("client_id", "").starts_with("scheduled_schedule1_Hall_"))
                    id = j.value("client_id", "");
            }
            return !id.empty();
        },
        kCeiling));
    const auto started = std::stoll(id.substr(id.rfind('_') + 1));
    const auto minute_start = std::chrono::system_clock::to_time_t(start);
    EXPECT_GE(started, minute_start);
    EXPECT_LT(started, minute_start + 60);
    ASSERT_TRUE(wait_status(id, "playing", "در حال پخش: covered.mp3"));
    ASSERT_TRUE(rx.wait_for(20, kCeiling));
    EXPECT_TRUE(test::wait_until([&] {
        for (const auto& p : payloads("call_topic"))
            if (p.ends_with("#play#[101]#Hall")) return true;
        return false;
    }));

    // The session's first report ("preparing") carries the cover; later ones, "playing"
    // included, only its hash.
    std::vector<ordered_json> reports;
    for (const auto& m : log_.all()) {
        auto j = ordered_json::parse(m.payload, nullptr, false);
        if (m.topic == "music/status" && j.is_object() && j.value("client_id", "") == id)
            reports.push_back(j);
    }
    ASSERT_GE(reports.size(), 2u);
    const ordered_json first = reports[0];
    EXPECT_EQ(first["status"], "preparing");
    for (std::size_t i = 1; i < reports.size(); ++i) {
        EXPECT_FALSE(reports[i].contains("album_cover")) << reports[i].dump();
        EXPECT_EQ(reports[i]["album_cover_hash"], first["album_cover_hash"]);
    }
    const std::string prefix = "data:image/jpeg;base64,";
    ASSERT_TRUE(first.value("album_cover", "").starts_with(prefix)) << first.dump();
    EXPECT_EQ(first["album_cover_mime"], "image/jpeg");
    const auto bytes = common::base64_decode(first["album_cover"].get<std::string>().substr(prefix.size()));
    ASSERT_TRUE(bytes);
    EXPECT_EQ(first["album_cover_hash"], common::sha1_hex(*bytes));
    ASSERT_TRUE(common::atomic_write(root_.path() / "thumb.jpg", *bytes));
    auto probe = common::run({"ffprobe", "-v", "error", "-show_entries", "stream=width,height", "-of",
                              "csv=p=0:s=x", (root_.path() / "thumb.jpg").string()});
    EXPECT_EQ(probe.out.substr(0, 7), "160x120");
    service_->backend().send_status_to_client(id, "playing", "again");
    ASSERT_TRUE(wait_status(id, "playing", "again"));
    for (const auto& m : log_.all()) {
        auto j = ordered_json::parse(m.payload, nullptr, false);
        if (m.topic != "music/status" || !j.is_object() || j.value("message", "") != "again") continue;
        EXPECT_FALSE(j.contains("album_cover"));
        EXPECT_EQ(j["album_cover_hash"], first["album_cover_hash"]);
    }

    // To the end time: stopped, and the speakers' retained command is the stop.
    clock->move_before_next_minute(2s);
    ASSERT_TRUE(wait_status(id, "stopped", "پخش متوقف شد"));
    EXPECT_FALSE(service_->backend().active_streams().contains(id));
    test::MessageLog retained;  // outlives the client that records into it
    common::MqttClient late(broker_->client_options());
    late.set_message_callback(retained.recorder());
    ASSERT_TRUE(late.connect(10s).ok());
    ASSERT_TRUE(late.subscribe("call_topic", 1).wait(5s));
    EXPECT_TRUE(test::wait_until([&] {
        for (const auto& m : retained.all())
            if (m.retained && m.payload == "stop#stop#[101]#Hall") return true;
        return false;
    }));
}

}  // namespace
}  // namespace qiv::audio::playback_test
