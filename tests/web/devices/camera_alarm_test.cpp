// Camera alarm events without the console process: what a pushed body yields, the cameras' time
// texts, the crop scale (with a JSON CGI camera stand-in for the sub-stream width) and the face
// crop's geometry, the polling worker against the stand-in, and the listing of memory and day
// files.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <string>

#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "common/proc.hpp"
#include "image/smartpanel_ix.hpp"
#include "tests/support/camera_devices.hpp"
#include "tests/support/held_port.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/test_paths.hpp"
#include "web/devices/camera_alarm_event.hpp"
#include "web/devices/camera_alarm_log.hpp"
#include "web/devices/camera_face_crop.hpp"
#include "web/devices/camera_polling.hpp"

using namespace qiv;
using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;
namespace dev = web::devices;

namespace {

// A w x h JPEG made by ffmpeg.
std::string make_jpeg(const fs::path& dir, int w, int h, const char* quality = "2") {
    // The name is built from the size alone, so two pictures of equal size but different quality
    // would overwrite each other in one directory.
    const fs::path out = dir / ("pic_" + std::to_string(w) + "x" + std::to_string(h) + ".jpg");
    // For ffmpeg's JPEG encoder a lower `-q:v` is better: the default 2 gives a large file, 31 the
    // smallest.
    const auto made = common::run({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                   "testsrc=size=" + std::to_string(w) + "x" + std::to_string(h), "-frames:v",
                                   "1", "-q:v", quality, "-y", out.string()});
    EXPECT_TRUE(made.ok()) << made.err;
    return common::read_file(out).value_or("");
}

// Writes the delimiter in front of the part, so parts can be joined freely, but the caller has to
// add the closing `--b0undary--` itself.
std::string part(const std::string& head, const std::string& content) {
    return "--b0undary\r\n" + head + "\r\n\r\n" + content + "\r\n";
}

// Every member of `expected` is in `record` with that value.
void expect_members(const ordered_json& record, const json& expected, const std::string& label) {
    // The record is dumped and parsed again to turn it into plain `json`, where key order doesn't
    // matter. A missing member reads as null, so an expected null is also met by a record that
    // lacks the key.
    for (const auto& [key, value] : expected.items())
        EXPECT_EQ(json::parse(record.value(key, ordered_json()).dump()), value) << label << ": " << key;
}

// The name is "Yard" whatever the id, and it is what polled records carry as `camera_name`.
ordered_json camera(const std::string& id, const std::string& ip, int port) {
    return {{"id", id},     {"name", "Yard"},      {"ip", ip},
            {"port", port}, {"username", "admin"}, {"password", common::base64_encode("p@ss")},
            {"channel", 1}};
}

}  // namespace

TEST(CameraAlarmEvent, TimesReadFromTheCamerasTexts) {
    // Pushed texts are cut, not converted: 10:18:18+03:30 stays 10:18:18, and a trailing Z even
    // remains in the time. A text without a T, or with a second one, gives an empty date and time
    // and not an error.
    const struct {
        const char* text;
        const char* date;
        const char* time;
    } pushed[] = {{"2023-11-23T10:18:18+03:30", "2023-11-23", "10:18:18"},
                  {"2023-11-23T10:18:18Z", "2023-11-23", "10:18:18Z"},
                  {"2023-11-23T10:18:18-05:00", "2023-11-23", "10:18:18"},
                  {"2023-11-23 10:18:18", "", ""},
                  {"2023-11-23T10:18T18", "", ""}};
    for (const auto& c : pushed) {
        const auto at = dev::trigger_date_time(c.text);
        EXPECT_EQ(at.date, c.date) << c.text;
        EXPECT_EQ(at.time, c.time) << c.text;
    }

    // Polled texts go through a stricter reader that can refuse. It accepts a lower-case t and z,
    // fractions and surrounding blanks, but refuses an offset and a day that doesn't exist, such
    // as 30 February.
    const struct {
        const char* text;
        const char* date;  // null: does not read
        const char* time;
    } polled[] = {{"2023-11-23t10:18:18z", "2023-11-23", "10:18:18"},
                  {"2023-11-23T10:18:18.250Z", "2023-11-23", "10:18:18"},
                  {" 2023-11-23 10:18:18 ", "2023-11-23", "10:18:18"},
                  {"2023-02-30 10:18:18", nullptr, nullptr},
                  {"2023-11-23T10:18:18+03:30", nullptr, nullptr},
                  {"yesterday", nullptr, nullptr}};
    for (const auto& c : polled) {
        const auto at = dev::parse_polled_time(c.text);
        // Has to stop the test on a mismatch: a null `date` marks a refused text, and comparing a
        // value with it further down would make no sense.
        ASSERT_EQ(at.has_value(), c.date != nullptr) << c.text;
        if (!at) continue;
        EXPECT_EQ(at->date, c.date);
        EXPECT_EQ(at->time, c.time);
        // The readable rows all name the same second, so one stamp fits them. It drops fractions
        // and is what the picture files are named by.
        EXPECT_EQ(dev::file_stamp(*at), "20231123_101818");
    }
    // The slash becomes one underscore; the blank, the two Persian letters and the dot become
    // four. A letter thus counts once, although it takes two bytes in UTF-8.
    EXPECT_EQ(dev::file_safe_type("face/cmp زن.x"), "face_cmp____x");
}

TEST(CameraAlarmEvent, PushedBodiesYieldTheirEventAndPicture) {
    test::TempDir dir{"qiv-alarm-bodies"};
    const std::string small = make_jpeg(dir.path(), 16, 16, "31");
    // The two pictures have to lie on either side of 1000 bytes, because the cases expect the
    // small one to be ignored as a picture and the big one to be kept. The checks guard against an
    // encoder that produces other sizes.
    ASSERT_LT(small.size(), 1000u);
    const std::string big = make_jpeg(dir.path(), 320, 240);
    ASSERT_GT(big.size(), 1000u);
    const std::string event =
        R"({"EventNotificationAlert":{"ip_address":"10.0.0.7","event_type":"facedetection",)"
        R"("trigger_time":"2023-11-23T10:18:18+03:30","TargetRect":{"x":50,"y":40,"width":100,"height":80}}})";
    const std::string multipart = "multipart/form-data; boundary=b0undary";

    // The rows vary how a part can be recognised: by its form name, by its type, or, for the JPEG
    // with no useful header, by its content. In the third row the region entry wins over the outer
    // members, so "human" replaces "vehicle".
    const struct {
        const char* label;
        std::string content_type;
        std::string body;
        json expected;
        std::optional<std::string> picture;
    } cases[] = {
        {"JSON part without file name, small JPEG",
         multipart,
         part("Content-Disposition: form-data; name=\"event\"", event) +
             part("Content-Disposition: form-data; name=\"pic\"; filename=\"a.jpg\"\r\nContent-Type: "
                  "image/jpeg",
                  small) +
             "--b0undary--\r\n",
         {{"camera_ip", "10.0.0.7"},
          {"event_type", "facedetection"},
          {"event_date", "2023-11-23"},
          {"event_time", "10:18:18"},
          {"target_rect", {{"x", 50}, {"y", 40}, {"width", 100}, {"height", 80}}},
          {"has_image", false}},
         std::nullopt},
        {"typed JSON part, untyped JPEG part, quoted boundary",
         "multipart/form-data; boundary=\"b0undary\"",
         part("Content-Type: application/json", event) + part("X-Part: 2", big) + "--b0undary--\r\n",
         {{"camera_ip", "10.0.0.7"}, {"has_image", true}, {"image_path", nullptr}, {"face_path", nullptr}},
         big},
        {"JSON body with a detection region",
         "application/json",
         R"({"event_type":"linecrossing","detection_target":"vehicle","TargetRect":{"x":1},)"
         R"("DetectionRegionList":{"DetectionRegionEntry":{"detection_target":"human","object_id":"7",)"
         R"("TargetRect":{"x":9,"y":9,"width":5,"height":5}}}})",
         {{"camera_ip", "192.0.2.9"},
          {"mac_address", ""},
          {"channel_id", 1},
          {"event_state", "active"},
          {"detection_target", "human"},
          {"object_id", "7"},
          {"target_rect", {{"x", 9}, {"y", 9}, {"width", 5}, {"height", 5}}},
          {"trigger_time", ""},
          {"event_date", ""}},
         std::nullopt},
        {"unparsable body",
         "text/plain",
         "motion!!",
         {{"camera_ip", "192.0.2.9"},
          {"event_type", "unknown"},
          {"has_image", false},
          {"target_rect", nullptr}},
         std::nullopt},
    };
    for (const auto& c : cases) {
        const auto alarm = dev::split_alarm_body(c.content_type, c.body);
        const auto record = dev::pushed_record(alarm, "192.0.2.9", std::chrono::system_clock::now());
        expect_members(record, c.expected, c.label);
        EXPECT_EQ(alarm.picture, c.picture) << c.label;
    }
}

TEST(CameraCropScaleTest, ScaleFromTheRegistryTheSubStreamOrThePictureWidth) {
    test::TempDir dir{"qiv-crop"};
    test::CgiCameraStandIn::Options options;
    // Channel 1 has a sub-stream 960 pixels wide, so a picture of 1920 pixels gives the scale 1920
    // / 960 = 2.
    options.substream = "1:960x540";
    test::CgiCameraStandIn standin(options);
    // A port with no listener, so that the width query for camera "c" fails.
    const int closed = test::free_port();
    const fs::path file = dir.path() / "cameras.json";
    ordered_json scaled = camera("a", "10.0.0.7", 80);
    scaled["crop_scale"] = 2;
    common::write_file(
        file,
        ordered_json{
            {"cameras", {scaled, camera("b", "127.0.0.1", standin.port()), camera("c", "127.0.0.3", closed)}}}
            .dump(2));
    // Shared with the scale object, so that the test can move the age of the cached width without
    // waiting.
    auto clock = std::make_shared<common::FakeClock>();
    dev::CameraCropScale scale(file, clock);

    // A registered `crop_scale` wins whatever the picture width. Next comes picture width over
    // sub-stream width. An unreachable camera and an unknown one both give 3.0 for 3840 pixels,
    // the same as 3840 / 1280. Without a picture width there is nothing to divide, and the result
    // is 1.5.
    const struct {
        const char* ip;
        std::optional<int> width;
        double expected;
    } cases[] = {{"10.0.0.7", 1920, 2.0},  {"10.0.0.7", std::nullopt, 2.0}, {"127.0.0.1", 1920, 2.0},
                 {"127.0.0.3", 3840, 3.0}, {"10.9.9.9", 3840, 3.0},         {"127.0.0.1", std::nullopt, 1.5}};
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(scale.get_camera_crop_scale(c.ip, c.width), c.expected) << c.ip;

    // The width was asked once, for the camera's channel, and is kept for 300 s.
    const auto asked = [&] {
        // Other commands to the camera are left out, so the count means width queries and nothing
        // else.
        int n = 0;
        for (const auto& cmd : standin.commands())
            if (cmd.command == "get.encode") ++n;
        return n;
    };
    ASSERT_EQ(asked(), 1);
    // The registry holds the channel as the number 1, but the camera is sent the string "1".
    EXPECT_EQ(standin.commands().front().content, json({{"channel", "1"}}));
    // At 299 s the stored width must still be used; the further 2 s below make 301 s, past the
    // limit, and lead to a second query.
    clock->advance(299s);
    EXPECT_EQ(scale.get_camera_substream_resolution("127.0.0.1"), 960);
    EXPECT_EQ(asked(), 1);
    clock->advance(2s);
    EXPECT_EQ(scale.get_camera_substream_resolution("127.0.0.1"), 960);
    EXPECT_EQ(asked(), 2);
}

TEST(CameraCropScaleTest, FaceCropIsScaledPaddedAndClipped) {
    test::TempDir dir{"qiv-face"};
    const std::string picture = make_jpeg(dir.path(), 1920, 1080);
    const fs::path file = dir.path() / "cameras.json";
    ordered_json scaled = camera("a", "10.0.0.7", 80);
    // With the scale fixed in the registry no camera has to be asked, and the crop sizes depend on
    // the geometry alone.
    scaled["crop_scale"] = 2;
    common::write_file(file, ordered_json{{"cameras", {scaled}}}.dump(2));
    dev::CameraCropScale scale(file, std::make_shared<common::FakeClock>());

    // The scale is 2 and the margin 32. At 0,0 the margin is cut off left and top: 200 + 32 = 232
    // by 160 + 32 = 192. At 900,500 the crop runs from 1768,968 to the picture's edge at
    // 1920,1080, which leaves 152 by 112. An x of 2000 becomes 4000, outside the picture, so there
    // is no crop.
    const struct {
        json rect;
        const char* type;
        int width;  // 0: no crop
        int height;
    } cases[] = {
        {{{"x", 50}, {"y", 40}, {"width", 100}, {"height", 80}}, "facedetection", 264, 224},
        {{{"X", 0}, {"Y", 0}, {"width", 100}, {"height", 80}}, "face/cmp", 232, 192},
        {{{"x", 900}, {"y", 500}, {"width", 100}, {"height", 80}}, "lpr", 152, 112},
        {{{"x", 50}, {"y", 40}, {"width", 0}, {"height", 80}}, "peds", 0, 0},
        {{{"x", 2000}, {"y", 40}, {"width", 10}, {"height", 10}}, "vehc", 0, 0},
    };
    for (const auto& c : cases) {
        // The rectangle goes through text to become an `ordered_json`, the type in which records
        // carry it. The second row has upper-case X and Y, which must be read as well.
        const auto name = dev::crop_face_from_alarm(picture, ordered_json::parse(c.rect.dump()),
                                                    "20231123_101818", c.type, "10.0.0.7", scale, dir.path());
        ASSERT_EQ(name.has_value(), c.width > 0) << c.rect;
        if (!name) continue;
        // The type goes through the same cleaning as above, so "face/cmp" ends in `face_cmp.jpg`
        // and its slash can't name a directory.
        EXPECT_EQ(*name, "face_20231123_101818_" + dev::file_safe_type(c.type) + ".jpg");
        const auto face = image::ix::decode_image(common::read_file(dir.path() / *name).value_or(""));
        ASSERT_TRUE(face) << *name;
        EXPECT_EQ(face->width, c.width) << c.rect;
        EXPECT_EQ(face->height, c.height) << c.rect;
    }
}

TEST(CameraPollingTest, WorkerResubscribesAndRecordsEventsWithTheirSnapshots) {
    test::TempDir dir{"qiv-polling"};
    const std::string snapshot = make_jpeg(dir.path(), 320, 240);
    test::CgiCameraStandIn::Options options;
    options.snapshot = snapshot;
    test::CgiCameraStandIn standin(options);
    // Four failing message requests are what makes the worker give up its session and subscribe
    // again. The events queued below can therefore arrive only under the second session.
    standin.fail_messages(4);
    // The second event has neither action nor channel, to show the defaults, and the third is a
    // "stop", which is recorded too.
    standin.queue_messages(json::array(
        {{{"type", "facedetection"}, {"action", "occur"}, {"time", "2023-11-23t10:18:18z"}, {"chan", "2"}},
         {{"type", "alarmin"}, {"time", "2023-11-23T10:18:19"}},
         {{"type", "motiondetection"}, {"action", "stop"}, {"time", "2023-11-23T10:18:20"}}}));

    // The worker calls back on its own thread, so `mu` guards `records`. Both are declared before
    // `polling` and so outlive it.
    std::mutex mu;
    std::vector<ordered_json> records;
    // Sleeps of the fake clock return at once: the worker polls as fast as the camera answers.
    dev::CameraPolling polling({dir.path() / "alarm_log",
                                [&](const ordered_json& r) {
                                    std::lock_guard lock(mu);
                                    records.push_back(r);
                                },
                                std::make_shared<common::FakeClock>()});
    ASSERT_EQ(polling.start("yard", camera("yard", "127.0.0.1", standin.port())),
              dev::CameraPolling::Start::Started);
    // One worker per id: a second start leaves the first one running and only reports it.
    EXPECT_EQ(polling.start("yard", camera("yard", "127.0.0.1", standin.port())),
              dev::CameraPolling::Start::AlreadyRunning);
    ASSERT_TRUE(test::wait_until(
        [&] {
            std::lock_guard lock(mu);
            return records.size() == 3;
        },
        20s));
    EXPECT_TRUE(polling.running("yard"));
    EXPECT_TRUE(polling.request_stop("yard"));
    // A requested stop shows at once in `running`, without waiting for the worker to finish its
    // cycle.
    EXPECT_FALSE(polling.running("yard"));
    // Has to come before the checks below: they read `records` without the lock and so rely on the
    // worker no longer adding to it.
    polling.stop_all();

    const auto commands = standin.commands();
    // At least eight and not exactly, because the worker keeps polling until it is stopped. Only
    // the first eight commands have a fixed order.
    ASSERT_GE(commands.size(), 8u);
    const std::vector<std::string> first = {"get.system.info",     "get.event.subscribe", "get.event.message",
                                            "get.event.message",   "get.event.message",   "get.event.message",
                                            "get.event.subscribe", "get.event.message"};
    const auto names = standin.command_names();
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 8), first);
    // Commands 2 and 7 are the first message requests after the two subscriptions, so they show
    // that the worker moves on to the new session id and doesn't keep the old one.
    EXPECT_EQ(commands[2].content, json({{"id", "sub-1"}}));
    EXPECT_EQ(commands[7].content, json({{"id", "sub-2"}}));
    // The last session id stays visible in the status after the stop.
    EXPECT_EQ(polling.status()["yard"], ordered_json({{"running", false}, {"session_id", "sub-2"}}));

    ordered_json face = records[0];
    // The time of recording isn't known beforehand, so it is removed and the rest is compared as a
    // whole.
    face.erase("timestamp");
    // Objects of type `ordered_json` are equal only if their members come in the same order, so
    // this also fixes the order in which the worker writes them.
    EXPECT_EQ(face, ordered_json({{"event_date", "2023-11-23"},
                                  {"event_time", "10:18:18"},
                                  {"camera_ip", "127.0.0.1"},
                                  {"camera_name", "Yard"},
                                  {"channel_id", "2"},
                                  {"event_type", "facedetection"},
                                  {"action", "occur"},
                                  {"trigger_time", "2023-11-23t10:18:18z"},
                                  {"has_image", true},
                                  {"image_path", "alarm_20231123_101818_facedetection.jpg"}}));
    EXPECT_EQ(common::read_file(dir.path() / "alarm_log" / "alarm_20231123_101818_facedetection.jpg"),
              snapshot);
    for (const auto& r : {records[1], records[2]}) {
        EXPECT_EQ(r["has_image"], false) << r.dump();
        EXPECT_TRUE(r["image_path"].is_null());
    }
    // A message without an action counts as "occur", and one without a channel gets the channel
    // from the registry, as a string.
    EXPECT_EQ(records[1]["action"], "occur");
    EXPECT_EQ(records[1]["channel_id"], "1");
}

TEST(CameraAlarmLogTest, ListingMergesMemoryAndDayFilesOncePerEvent) {
    test::TempDir dir{"qiv-alarm-log"};
    dev::CameraAlarmLog log(dir.path());
    // Held both in memory and in the day file below, so it is the record that shows whether the
    // listing removes duplicates.
    const ordered_json face = {{"timestamp", "2023-11-23T10:18:18.000001"},
                               {"camera_ip", "10.0.0.7"},
                               {"event_type", "facedetection"},
                               {"event_date", "2023-11-23"},
                               {"event_time", "10:18:18"}};
    // No event date or time: the time stamp's are used.
    const ordered_json motion = {{"timestamp", "2023-11-23T09:00:00.500000"},
                                 {"camera_ip", "10.0.0.8"},
                                 {"event_type", "motiondetection"}};
    const ordered_json line = {{"timestamp", "2023-11-22T23:59:59.100000"},
                               {"camera_ip", "10.0.0.7"},
                               {"event_type", "linecrossing"},
                               {"event_date", "2023-11-22"},
                               {"event_time", "23:59:59"}};
    const ordered_json old = {
        {"timestamp", "2023-10-01T08:00:00.000000"}, {"camera_ip", "10.0.0.7"}, {"event_type", "peds"}};
    std::string error;
    log.add(face);
    ASSERT_TRUE(log.append_pushed(face, "2023-11-23", &error)) << error;
    ASSERT_TRUE(log.append_pushed(motion, "2023-11-23", &error)) << error;
    // Adds an empty line and one that is not JSON. The listing has to skip them and still return
    // the good records of that file.
    common::append_file(dir.path() / "alarms_2023-11-23.jsonl", "\nnot json\n");
    ASSERT_TRUE(log.insert_polled(line, "2023-11-22", &error)) << error;
    // A day with a .jsonl file is read from it only.
    ASSERT_TRUE(log.insert_polled(old, "2023-11-23", &error)) << error;
    ASSERT_TRUE(log.insert_polled(old, "2023-10-01", &error)) << error;
    // This record is now in two day files, yet no listing below may show it twice.
    ASSERT_TRUE(log.insert_polled(motion, "2023-11-24", &error)) << error;
    EXPECT_EQ(json::parse(common::read_file(dir.path() / "alarms_2023-11-22.json").value_or("")),
              json::array({json::parse(line.dump())}));

    // Starts from a default query and lets the caller change one field, so a row tests that filter
    // alone.
    const auto query = [](auto&& set) {
        dev::CameraAlarmQuery q;
        set(q);
        return q;
    };
    // Results come newest first, and `total` counts the matches before the limit: one record of 3.
    // Time filters look at the time of day on any date, so "from 10:00" keeps 23:59:59 of the day
    // before. 2023-10-01 is 53 days back, within 60. With 0 days no file is read, which leaves the
    // one record passed to `add`.
    const struct {
        const char* label;
        dev::CameraAlarmQuery q;
        std::vector<ordered_json> expected;
        std::size_t total;
    } cases[] = {
        {"defaults", {}, {face, motion, line}, 3},
        {"limit", query([](auto& q) { q.limit = 1; }), {face}, 3},
        {"type", query([](auto& q) { q.event_type = "facedetection"; }), {face}, 1},
        {"camera", query([](auto& q) { q.camera_ip = "10.0.0.7"; }), {face, line}, 2},
        {"from date", query([](auto& q) { q.date_from = "2023-11-23"; }), {face, motion}, 2},
        {"to date", query([](auto& q) { q.date_to = "2023-11-22"; }), {line}, 1},
        {"from time", query([](auto& q) { q.time_from = "10:00"; }), {face, line}, 2},
        {"to time", query([](auto& q) { q.time_to = "09:30"; }), {motion}, 1},
        {"60 days", query([](auto& q) { q.days = 60; }), {face, motion, line, old}, 4},
        {"memory only", query([](auto& q) { q.days = 0; }), {face}, 1},
    };
    for (const auto& c : cases) {
        // The current day is passed in, so the look back over the day files doesn't depend on the
        // real date.
        const auto listed = log.list(c.q, "2023-11-23");
        EXPECT_EQ(listed.alarms, c.expected) << c.label;
        EXPECT_EQ(listed.total, c.total) << c.label;
    }
}
