// The SOS slots and buttons, the alarm library and the alarm pictures through the real QIV_UI
// (web console in its thread), a real broker, real ffmpeg and RTP receivers on the speakers'
// multicast ports.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "common/fs.hpp"
#include "common/mqtt.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/mosquitto_broker.hpp"
#include "tests/support/rtp_receiver.hpp"
#include "tests/support/tone.hpp"
#include "tests/support/web_backend.hpp"

using namespace qiv;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// Parsing runs with exceptions off, so a body that is not JSON becomes a discarded value instead
// of throwing here. Because the result is a non-const temporary, reading an absent key from an
// object reply gives null, which then fails a comparison with an expected text or number.
ordered_json json_of(const test::HttpReply& r) {
    return ordered_json::parse(r.body, nullptr, false);
}

// Keeps the permission bits together with setuid, setgid and sticky (mask 07777) and drops the
// file type, so a directory can be compared with plain 0755. A path that cannot be read gives 0,
// which matches none of the modes expected below.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The `music/command` payloads of `command` from message `from` on (port arbitration asks for
// the active clients on the same topic).
std::vector<ordered_json> commands(const test::MessageLog& log, const std::string& command,
                                   std::size_t from = 0) {
    std::vector<ordered_json> out;
    // The loop works on its own copy of the log, so messages that arrive meanwhile cannot disturb
    // the indexes.
    const auto all = log.all();
    for (std::size_t i = from; i < all.size(); ++i) {
        if (all[i].topic != "music/command") continue;
        auto payload = ordered_json::parse(all[i].payload, nullptr, false);
        // The object check has to come first: value() throws on anything that is not an object,
        // and a payload that failed to parse is not one.
        if (payload.is_object() && payload.value("command", "") == command) out.push_back(std::move(payload));
    }
    return out;
}

// The level of the MP3 audio on a receiver's packets.
std::optional<double> received_dbfs(const test::RtpReceiver& rtp) {
    const auto report = test::analyse_mpa_stream(rtp.packets());
    // Payload type 14 is MPEG audio in RTP. One packet of another type, or a stream without any
    // MP3 data, gives no level at all, so the caller's ASSERT stops the test before a meaningless
    // number is compared.
    if (!report.all_payload_type_14 || report.mp3.empty()) return std::nullopt;
    const auto pcm = test::decode_mp3_to_pcm(report.mp3);
    if (!pcm) return std::nullopt;
    return test::rms_dbfs(*pcm);
}

// Each test gets its own broker, console and watching client. The watcher sees what the console
// publishes, while the tests drive the console over HTTP and check the sound on the speakers'
// ports.
class SosAlarmsProcess : public ::testing::Test {
protected:
    // The order matters: the broker runs before its clients, the environment and the tone exist
    // before the console starts, and both subscriptions are acknowledged before a test body
    // triggers anything. A fatal failure here keeps the test body from running.
    void SetUp() override {
        QIV_REQUIRE_MULTICAST_ON_LO();
        test::BrokerOptions bo;
        bo.websocket = false;
        // The port is fixed, so two of these tests cannot run at once in the same network
        // namespace.
        bo.tcp_port = 1883;
        broker = std::make_unique<test::MosquittoBroker>(bo);
        ASSERT_TRUE(broker->start()) << broker->error();
        console = std::make_unique<test::WebBackend>("qiv-sos");
        // A speaker port held by any console's player refuses a new source, asked over the broker.
        console->set_env("QIV_RTP_CONFLICT_POLICY", "reject");
        console->set_env("QIV_RTP_REMOTE_MERGE", "1");
        console->set_env("QIV_RTP_MERGE_TIMEOUT", "5");
        // The login in AlarmLibraryAndPictures sends this same password for admin; change both
        // together.
        console->set_env("QIV_LAST_RESORT_WEB_PASSWORD", "hallpw");
        alarm = console->userdata() / "alarm";
        fs::create_directories(alarm);
        // Half a minute of tone outlasts the packets the tests wait for, so the speaker is still
        // held when the busy trigger is tried. AlarmLibraryAndPictures also counts on this file
        // being in the listing and deletes it.
        ASSERT_TRUE(test::make_tone_file(alarm / "a.mp3", {.frequency_hz = 440, .seconds = 30}));
        ASSERT_TRUE(console->start()) << console->out().text();
        watcher = std::make_unique<common::MqttClient>(broker->client_options());
        // Set before connecting, so that no message can arrive without being recorded.
        watcher->set_message_callback(log.recorder());
        ASSERT_TRUE(watcher->connect(10s).ok());
        ASSERT_TRUE(watcher->subscribe("call_topic", 1).wait(5s));
        ASSERT_TRUE(watcher->subscribe("music/command", 1).wait(5s));
    }

    test::HttpReply post(const std::string& path, const ordered_json& body) {
        return console->request("POST", path, body.dump());
    }

    std::unique_ptr<test::MosquittoBroker> broker;
    std::unique_ptr<test::WebBackend> console;
    fs::path alarm;
    // Declared before the watcher and therefore destroyed after it: the watcher's callback writes
    // into this log until the client is gone.
    test::MessageLog log;
    std::unique_ptr<common::MqttClient> watcher;
};

}  // namespace

TEST_F(SosAlarmsProcess, SlotsPlayThroughTheWebSenderAndButtonsThroughTheBackend) {
    // Both receivers join before anything plays, since multicast packets sent earlier would be
    // lost to them. The port is the speaker's number, which keeps the slot's sound on 101 apart
    // from the button's on 102.
    test::RtpReceiver slot_rtp(101);
    test::RtpReceiver button_rtp(102);
    ASSERT_TRUE(slot_rtp.ok()) << slot_rtp.error();
    ASSERT_TRUE(button_rtp.ok()) << button_rtp.error();

    // Slot settings: the volume is clamped to 10 and shown on a 0 to 100 scale; a slot without a
    // file is not active; a file outside the alarm folder is never stored.
    const ordered_json slots = {
        {"buttons",
         {{{"index", 1}, {"active", true}, {"file", "a.mp3"}, {"speaker", 101}, {"volume", 5}},
          {{"index", 2}, {"active", "yes"}, {"file", " a.mp3 "}, {"speaker", 9}, {"volume", 12}},
          {{"index", 3}, {"active", true}, {"file", ""}, {"speaker", 103}},
          {{"index", 9}, {"active", true}, {"file", "a.mp3"}, {"speaker", 1}}}},
        {"config", {{"alarm_file", "a.mp3"}}}};
    // The entry with index 9 does not make the request fail, but it adds no slot either: the view
    // below still has seven.
    const auto saved = post("/api/alert/sos/config", slots);
    ASSERT_EQ(saved.status, 200) << saved.body;
    for (const auto& refused :
         {ordered_json{{"buttons", {{{"index", 1}, {"active", true}, {"file", "../Set_Console.txt"}}}}},
          ordered_json{{"config", {{"alarm_file", "../../root/Support/Set_Console.txt"}}}}}) {
        EXPECT_EQ(post("/api/alert/sos/config", refused).status, 400) << refused.dump();
    }
    // Read after the refused posts, so slot 1 still naming a.mp3 also shows that the refused file
    // did not replace it.
    const auto view = json_of(console->request("GET", "/api/alert/sos"))["buttons"];
    // Fatal because the indexing below is unchecked on a const array: an index past its end would
    // be undefined behaviour rather than a failed expectation.
    ASSERT_EQ(view.size(), 7u);
    // ordered_json compares objects in key order, so this and the other whole-object comparisons
    // also fix the order in which the console writes its keys. The volume sent as 5 is shown as 5
    // * 10 = 50.
    EXPECT_EQ(
        view[0],
        ordered_json({{"index", 1}, {"active", true}, {"file", "a.mp3"}, {"speaker", 101}, {"volume", 50}}));
    EXPECT_EQ(view[1]["volume"], 100);
    EXPECT_EQ(view[1]["file"], "a.mp3");
    EXPECT_EQ(view[2]["active"], false);
    const auto config = json_of(console->request("GET", "/api/alert/sos/config"));
    // Slot 2 sent 12: it is stored as 10, the top of the 0 to 10 scale, and the view above showed
    // that as 100.
    EXPECT_EQ(config["buttons"][1]["volume"], 10);
    EXPECT_EQ(config["config"], ordered_json({{"alarm_file", "a.mp3"}}));

    // A name stored past the route (an older file) is checked again when played.
    const auto settings_file = console->support() / "alarm_sos.txt";
    // The present settings are read and extended rather than replaced, so slots 1 to 3 keep what
    // was posted. The console is already running, so the refusal expected below needs it to take
    // slot 5 from the file again.
    auto stored_slots = ordered_json::parse(common::read_file(settings_file).value_or("{}"), nullptr, false);
    stored_slots["sos5_active"] = true;
    stored_slots["sos5_hoshdar"] = "../../root/Support/Set_Console.txt";
    // With the slot active and a speaker set, the file name is the only thing left for the console
    // to refuse.
    stored_slots["sos5_No"] = 105;
    ASSERT_TRUE(common::write_file(settings_file, stored_slots.dump()));

    struct Refusal {
        const char* path;
        const char* error;
    };
    // Each slot fails for a different reason: 5 has a file that is not in the alarm folder, 3 was
    // saved without a file, 4 was never set up, and 8 lies beyond the seven slots. The texts are
    // compared byte for byte, so a reworded message has to be changed here too.
    for (const auto& r : std::initializer_list<Refusal>{
             {"/api/alert/sos/5", "فایل یافت نشد: Alarm file ../../root/Support/Set_Console.txt not found"},
             {"/api/alert/sos/3", "sos configuration incomplete"},
             {"/api/alert/sos/4", "این کلید فعال نیست"},
             {"/api/alert/sos/8", "شماره نامعتبر"}}) {
        const auto answer = console->request("POST", r.path);
        EXPECT_EQ(answer.status, 400) << r.path;
        EXPECT_EQ(json_of(answer)["error"], r.error) << r.path;
    }

    // Slot 1: the web's own sender to 239.255.1.1:101 at gain 0.5, and the retained play.
    const auto played = console->request("POST", "/api/alert/sos/1");
    ASSERT_EQ(played.status, 200) << played.body;
    EXPECT_EQ(json_of(played)["message"], "هشدار اضطراری 1 در حال پخش");
    EXPECT_TRUE(json_of(played)["client_id"].get<std::string>().starts_with("sos_1_"));
    // The late client below can only be handed a retained play once the broker has it, so its
    // arrival at the watcher is awaited first.
    ASSERT_TRUE(test::wait_until(
        [&] {
            for (const auto& m : log.all())
                if (m.topic == "call_topic" && m.payload.find("#play#[101]") != std::string::npos)
                    return true;
            return false;
        },
        20s));
    test::MessageLog retained;  // outlives the client that records into it
    // A second client is needed because a broker sets the retained flag when it answers a new
    // subscription, not when it delivers to one that already exists.
    common::MqttClient late(broker->client_options());
    late.set_message_callback(retained.recorder());
    ASSERT_TRUE(late.connect(10s).ok());
    ASSERT_TRUE(late.subscribe("call_topic", 1).wait(5s));
    ASSERT_TRUE(retained.wait_count("call_topic", 1));
    // This client subscribes to call_topic alone and does so after the play, so the first message
    // it records is the retained one.
    const auto play = retained.all().front();
    EXPECT_TRUE(play.retained);
    EXPECT_TRUE(play.payload.starts_with("rtp://@239.255.1.1:101  --network-caching=100  ")) << play.payload;
    EXPECT_TRUE(play.payload.ends_with("#play#[101]#Hall")) << play.payload;

    // The first packets are waited for and thrown away, so the level is measured on a stream that
    // is already running and not on its beginning.
    ASSERT_TRUE(slot_rtp.wait_for(10, 20s));
    slot_rtp.clear();
    ASSERT_TRUE(slot_rtp.wait_for(150, 20s));
    // The source is decoded with the same helper as the received audio, so the comparison does not
    // depend on how loud the tone file was made.
    const auto source = test::decode_mp3_to_pcm(common::read_file(alarm / "a.mp3").value());
    ASSERT_TRUE(source);
    const auto level = received_dbfs(slot_rtp);
    ASSERT_TRUE(level);
    // Volume 5 of 10 is a gain of 0.5, and 20 * log10(0.5) is about -6.02 dB. The tolerance
    // accepts -7.52 to -4.52 dB: an unchanged level (0 dB) fails, and so does a gain applied twice
    // (about -12 dB).
    EXPECT_NEAR(*level - test::rms_dbfs(*source), -6.02, 1.5);

    // Buttons: further keys are kept, volumes default to 50, names stay in the alarm folder.
    const auto refused = post("/api/sos/buttons",
                              {{"buttons", {{{"id", "x"}, {"name", "X"}, {"file", "../Set_Console.txt"}}}}});
    EXPECT_EQ(refused.status, 400);
    const auto stored =
        post("/api/sos/buttons", {{"buttons",
                                   {{{"id", "b0"}, {"name", "Nowhere"}, {"file", "a.mp3"}, {"speaker", 0}},
                                    {{"id", "b1"},
                                     {"name", "Gate"},
                                     {"file", "a.mp3"},
                                     {"speaker", "102"},
                                     {"volume", 180},
                                     {"icon", "bell"}}}}});
    ASSERT_EQ(stored.status, 200) << stored.body;
    const auto buttons = json_of(console->request("GET", "/api/sos/buttons"))["buttons"];
    // The first button was sent without a volume.
    EXPECT_EQ(buttons[0]["volume"], 50);
    // What was sent is normalised on saving: the speaker "102" becomes the number 102 and the
    // volume 180 is cut to 100, while the icon passes through unchanged.
    EXPECT_EQ(buttons[1], ordered_json({{"id", "b1"},
                                        {"name", "Gate"},
                                        {"file", "a.mp3"},
                                        {"speaker", 102},
                                        {"volume", 100},
                                        {"icon", "bell"}}));

    // A position in the log, taken ahead of the refused triggers so that a command they caused
    // would be found as well.
    const std::size_t before = log.all().size();
    // This button has a file, but its speaker 0 counts as not set.
    const auto unset = console->request("POST", "/api/sos/trigger/b0");
    EXPECT_EQ(unset.status, 400);
    EXPECT_EQ(json_of(unset)["error"], "فایل یا شماره بلندگو تنظیم نشده");
    EXPECT_EQ(console->request("POST", "/api/sos/trigger/none").status, 404);
    const auto triggered = console->request("POST", "/api/sos/trigger/b1");
    ASSERT_EQ(triggered.status, 200) << triggered.body;
    // Kept for the stop at the end, which has to name the same client.
    const std::string client_id = json_of(triggered)["client_id"];
    EXPECT_TRUE(client_id.starts_with("alarm_controller_Hall_Speaker-102_")) << client_id;
    EXPECT_EQ(json_of(triggered)["message"], "پخش Gate آغاز شد");
    // The command travels through the broker and may reach the watcher after the HTTP answer,
    // hence the wait.
    ASSERT_TRUE(test::wait_until([&] { return !commands(log, "play", before).empty(); }, 10s));
    // Nothing came of the refused trigger: the first command is the play.
    ordered_json command = commands(log, "play", before).front();
    EXPECT_TRUE(command["timestamp"].is_number());
    // The time differs on each run, so only its type is checked before it is removed for the
    // whole-object comparison.
    command.erase("timestamp");
    EXPECT_EQ(command, ordered_json({{"command", "play"},
                                     {"file", "a.mp3"},
                                     {"speakers", {102}},
                                     {"rtp_port", 102},
                                     {"volume", 100},
                                     {"client_id", client_id},
                                     {"server_id", "Hall"},
                                     {"console_name", "Hall"},
                                     {"path", "alarm"},
                                     {"play_mode", "single"}}));
    // Sound on port 102 proves that the player is really running. The busy check below depends on
    // that: without a player holding the port there would be nothing to refuse.
    ASSERT_TRUE(button_rtp.wait_for(50, 30s)) << console->out().text();

    // The backend's player now holds speaker 102: a second trigger is refused and sends nothing.
    const auto busy = console->request("POST", "/api/sos/trigger/b1");
    EXPECT_EQ(busy.status, 409) << busy.body;
    EXPECT_EQ(json_of(busy)["error_key"], "rtp_port_busy");
    EXPECT_EQ(commands(log, "play", before).size(), 1u);

    // A new position, so that only a stop sent from here on is accepted.
    const std::size_t at_stop = log.all().size();
    const auto stopped = post("/api/sos/stop/b1", {{"client_id", client_id}});
    ASSERT_EQ(stopped.status, 200) << stopped.body;
    ASSERT_TRUE(test::wait_until([&] { return !commands(log, "stop", at_stop).empty(); }, 10s));
    command = commands(log, "stop", at_stop).front();
    EXPECT_EQ(command["client_id"], client_id);
    EXPECT_EQ(command["server_id"], "Hall");
    EXPECT_TRUE(button_rtp.wait_quiet(1s, 20s)) << "the backend kept sending";
    // A stop has to say which client it ends; the button's id in the path is not enough.
    EXPECT_EQ(post("/api/sos/stop/b1", ordered_json::object()).status, 400);
}

TEST_F(SosAlarmsProcess, AlarmLibraryAndPictures) {
    // A repeated name gets the first free suffix.
    for (const char* expected : {"alarm.mp3", "alarm_1.mp3", "alarm_2.mp3"}) {
        // The content is not MP3 audio, so these uploads also show that a file is taken without
        // being decoded.
        const auto r = console->upload("/api/alarm/upload", "file", "alarm.mp3", "ID3 not really");
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(json_of(r)["filename"], expected);
    }
    auto files = json_of(console->request("GET", "/api/alarm/files"))["files"];
    // Sorted because the order of the listing is not part of what is tested. The dot sorts before
    // the underscore, so alarm.mp3 comes before alarm_1.mp3.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, ordered_json({"a.mp3", "alarm.mp3", "alarm_1.mp3", "alarm_2.mp3"}));

    const auto deleted =
        console->request("DELETE", "/api/alarm/delete", R"({"filenames":["a.mp3","gone.mp3"]})");
    // The request is not all or nothing: a.mp3 is deleted although the missing second name turns
    // the answer into an error.
    EXPECT_EQ(deleted.status, 400);
    EXPECT_EQ(json_of(deleted)["error"], "فایل gone.mp3 یافت نشد");
    EXPECT_FALSE(fs::exists(alarm / "a.mp3"));

    // The red status's sound is chosen by a logged-in user only, by its plain name.
    const auto chosen = R"({"selected_file":"../alarm/alarm_1.mp3"})";
    EXPECT_EQ(console->request("POST", "/api/alarm/save", chosen).status, 401);
    const auto login =
        console->request("POST", "/api/auth/login", R"({"username":"admin","password":"hallpw"})");
    ASSERT_EQ(login.status, 200) << login.body;
    // Only the name=value pair goes back to the server; attributes such as Path follow the first
    // semicolon. Without a semicolon, find gives npos and the whole header is kept.
    const std::string cookie = login.header("set-cookie").substr(0, login.header("set-cookie").find(';'));
    const auto saved = console->request("POST", "/api/alarm/save", chosen, "application/json", cookie);
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(json_of(saved)["success"], "فایل هشدار با موفقیت ذخیره شد");
    // Relies on the deletion above: a.mp3 existed when the test began.
    const auto gone = console->request("POST", "/api/alarm/save", R"({"selected_file":"a.mp3"})",
                                       "application/json", cookie);
    EXPECT_EQ(gone.status, 400);
    EXPECT_EQ(json_of(gone)["error"], "فایل انتخابشده وجود ندارد");
    const auto type = ordered_json::parse(common::read_file(console->support() / "type.txt").value_or("{}"),
                                          nullptr, false);
    // The path ../alarm/alarm_1.mp3 was cut down to its file name, and the refused save of a.mp3
    // did not replace the choice.
    EXPECT_EQ(type["alarm_redstatus"], "alarm_1.mp3") << type.dump();

    // The default pictures were seeded; an uploaded one keeps its bytes under the fixed name.
    const auto icons = console->root() / "icon";
    EXPECT_EQ(mode_of(icons), 0755u);
    EXPECT_EQ(common::read_file(icons / "alarm_active.jpg"),
              common::read_file(fs::path(QIV_SOURCE_DIR) / "static/images/default_active.jpg"));
    EXPECT_EQ(json_of(console->request("GET", "/api/alarm/image/inactive"))["has_image"], true);

    // Only the PNG signature is genuine; the rest is text. The bytes must therefore come back
    // exactly as sent, and the picture is served as image/jpeg whatever it holds.
    const std::string picture = "\x89PNG\r\n\x1a\n a small picture";
    const auto uploaded =
        console->upload("/api/red_status/upload_image/red/active", "image", "photo.PNG", picture);
    ASSERT_EQ(uploaded.status, 200) << uploaded.body;
    EXPECT_EQ(json_of(uploaded)["filename"], "red_active.jpg");
    EXPECT_EQ(common::read_file(icons / "red_active.jpg"), picture);
    EXPECT_EQ(mode_of(icons / "red_active.jpg"), 0644u);
    const auto served = console->request("GET", "/api/red_status/image_file/red/active");
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, picture);
    EXPECT_EQ(served.header("content-type"), "image/jpeg");
    EXPECT_EQ(json_of(console->request("GET", "/api/red_status/image/red/active"))["filename"],
              "red_active.jpg");
    // Nothing was uploaded for orange, so there is no name to report.
    EXPECT_EQ(json_of(console->request("GET", "/api/red_status/image/orange/active"))["filename"], nullptr);

    struct Refusal {
        const char* path;
        const char* filename;
        std::size_t bytes;
        int status;
    };
    // The rows cover an unknown colour, an unknown state, a file type the logo does not accept,
    // and a logo of an accepted type with 10 * 1048576 = 10485760 bytes, which is refused for its
    // size with 413 instead of 400.
    for (const auto& r : std::initializer_list<Refusal>{
             {"/api/red_status/upload_image/blue/active", "p.png", 10, 400},
             {"/api/alarm/upload_image/on", "p.png", 10, 400},
             {"/api/red_status/upload_logo", "logo.gif", 10, 400},
             {"/api/red_status/upload_logo", "logo.jpg", 10u << 20, 413},
         }) {
        SCOPED_TRACE(r.path);
        EXPECT_EQ(console->upload(r.path, "file", r.filename, std::string(r.bytes, 'x')).status, r.status);
    }
    // Neither of the two refused logos may leave a file behind, not even a partial one from the
    // oversized upload.
    EXPECT_FALSE(fs::exists(icons / "red_status_logo.jpg"));
}
