// The music page's routes in the real QIV_UI (and the web console alone, for a missing
// backend): library files and playlists the backend picks up, the equalizer record, player-block
// repair, playback to a speaker, online music and the framing proxy.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <atomic>
#include <sstream>
#include <thread>

#include "common/fs.hpp"
#include "common/mqtt.hpp"
#include "common/proc.hpp"
#include "common/tcp_probe.hpp"
#include "runtime/web_ports.hpp"
#include "tests/support/backend_env.hpp"
#include "tests/support/held_port.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/output_watch.hpp"
#include "tests/support/raw_http_client.hpp"
#include "tests/support/rtp_receiver.hpp"
#include "tests/support/test_paths.hpp"
#include "tests/support/tone.hpp"
#include "tests/support/second_namespace.hpp"

using namespace qiv;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// Says that a file may not be larger than 100 megabytes. The upload route's answer is compared
// with it character by character, so a change of wording there has to be made here too.
const std::string kTooLarge = "اندازه فایل نباید بیشتر از 100 مگابایت باشد";

// A broker on 1883 and one of the console's programs on a fresh install root.
class Console {
public:
    // The order matters: the settings, the music folder and the tone exist and the broker answers
    // before the program is spawned, so it finds them all at its start. Nothing here reports a
    // failed spawn; wait_ready() does.
    explicit Console(const std::string& program, bool with_broker = true) : dir_("qiv-web-music") {
        root_ = dir_.path() / "root";
        // The music folder's parent is the test's own userdata folder. Tests use it for files that
        // must lie outside the library but still vanish with the temporary directory.
        music_ = dir_.path() / "userdata" / "music";
        fs::create_directories(root_ / "Support");
        fs::create_directories(music_);
        // My_Console is the name the tests expect back as server_id and at the end of the speaker
        // commands, as in "stop#stop#[100]#My_Console".
        common::write_file(root_ / "Support" / "Set_Console.txt",
                           R"({"console_account": {"Sp_Name": "My_Console", "MQTT IP": "127.0.0.1"}})");
        // 30 seconds of tone outlast the packets a playback test collects, and 440 Hz is the pitch
        // it looks for in the decoded sound.
        make_tone("tone.mp3", 440, 30);
        if (with_broker) start_broker();

        common::Child::Options opts;
        opts.pipe_stdout = true;
        opts.extra_env = {{"QIV_BASE_PATH", root_.string()},
                          {"QIV_USERDATA_ROOT", (dir_.path() / "userdata").string()},
                          {"QIV_MUSIC_PATH", music_.string()},
                          {"QIV_WEB_IN_THREAD", "1"}};
        process_ = common::Child::spawn({program}, opts);
        if (process_) out_ = std::make_unique<test::OutputWatch>(*process_);
    }
    // The program is stopped first, while its broker still runs, so that it can end its connection
    // in the normal way. The broker follows.
    ~Console() {
        if (process_) {
            ::kill(process_->pid(), SIGTERM);
            process_->wait(20s);
        }
        stop_broker();
    }

    // Waits in two steps: the program records which HTTP port it really got, then that port has to
    // answer with 200. Requests made before this returns true would go to port 0.
    bool wait_ready() {
        if (!process_) return false;
        std::optional<runtime::web_ports::Effective> ports;
        if (!test::wait_until([&] { return (ports = runtime::web_ports::read_effective(root_)).has_value(); },
                              60s))
            return false;
        port_ = static_cast<std::uint16_t>(ports->http);
        return test::wait_until([&] { return get("/api/music/status/x").status == 200; }, 30s);
    }

    // The backend program watched on its broker, started and serving its web console.
    bool backend_ready() {
        // The watcher subscribes before the wait for the start message, so what the backend
        // publishes while starting is already in the log. This works for the backend program
        // alone; the web console by itself is awaited with wait_ready().
        return watch() && out_ && out_->wait_for("✅ QIV Headless Backend started successfully!", 60s) &&
               wait_ready();
    }

    // The port is fixed, so two Consoles with brokers can't run side by side on the same network.
    // A broker that doesn't come up is not reported here: after 100 probes the method returns, and
    // connect() in watch() fails.
    void start_broker() {
        common::write_file(dir_.path() / "mosquitto.conf", "listener 1883\nallow_anonymous true\n");
        broker_ = common::Child::spawn({"mosquitto", "-c", (dir_.path() / "mosquitto.conf").string()});
        for (int i = 0; i < 100 && !common::tcp_probe("127.0.0.1", 1883, 100ms); ++i)
            std::this_thread::sleep_for(100ms);
    }
    // Can be called twice. A test that takes the broker away early resets broker_, and the
    // destructor's call then returns at once.
    void stop_broker() {
        if (!broker_) return;
        ::kill(broker_->pid(), SIGTERM);
        broker_->wait(10s);
        broker_.reset();
    }

    bool watch() {
        common::MqttOptions opts;
        opts.host = "127.0.0.1";
        watcher_ = std::make_unique<common::MqttClient>(opts);
        if (!watcher_->connect(10s).ok()) return false;
        // Set before the subscription, because the broker sends its retained messages as soon as
        // "#" is subscribed, and they would be missed without a callback.
        watcher_->set_message_callback(log.recorder());
        return watcher_->subscribe("#", 1).wait(5s);
    }

    // Carries the session from one request to the next by way of cookie_. That makes the order of
    // requests matter: a page visit can give later calls rights that earlier ones lacked.
    test::HttpReply request(const std::string& method, const std::string& path, const std::string& body = "",
                            const std::string& content_type = "application/json") {
        std::vector<std::pair<std::string, std::string>> headers = {
            {"Host", "127.0.0.1"}, {"Content-Type", content_type}, {"Connection", "close"}};
        if (!cookie_.empty()) headers.emplace_back("Cookie", cookie_);
        auto reply = test::http_request(port_, method, path, headers, body, false, 120s);
        // Keeps the name and value and drops the attributes: "s=abc; Path=/" becomes "s=abc". A
        // reply without the header leaves the stored cookie as it is, and a new one replaces it.
        if (const auto set = reply.header("set-cookie"); !set.empty()) cookie_ = set.substr(0, set.find(';'));
        return reply;
    }
    test::HttpReply get(const std::string& path) { return request("GET", path); }

    // A multipart upload of `bytes` under `filename`.
    test::HttpReply upload(const std::string& filename, const std::string& bytes) {
        // In the body a delimiter is two dashes plus this boundary, and the last one has two more
        // dashes at its end. The bytes sent must not contain the delimiter; the tests use runs of
        // a single letter.
        const std::string b = "----qivboundary";
        const std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                                 filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes +
                                 "\r\n--" + b + "--\r\n";
        return request("POST", "/api/music/upload", body, "multipart/form-data; boundary=" + b);
    }

    // ASSERT_TRUE needs a function that returns void, which a constructor is not, so the
    // constructor calls this helper. A failure ends the helper, not its caller.
    void make_tone(const std::string& name, double hz, double seconds) {
        ASSERT_TRUE(test::make_tone_file(music_ / name, {.frequency_hz = hz, .seconds = seconds}));
    }

    // Payloads of `topic` seen since `from`.
    std::vector<std::string> seen(const std::string& topic, std::size_t from = 0) const {
        std::vector<std::string> out;
        const auto all = log.all();
        for (std::size_t i = from; i < all.size(); ++i)
            if (all[i].topic == topic) out.push_back(all[i].payload);
        return out;
    }

    const fs::path& root() const { return root_; }
    const fs::path& music() const { return music_; }
    test::OutputWatch& out() { return *out_; }
    pid_t pid() const { return process_ ? process_->pid() : 0; }

    // Declared ahead of watcher_ and so destroyed after it, which keeps the log alive for as long
    // as the client's callback may write to it.
    test::MessageLog log;

private:
    test::TempDir dir_;
    fs::path root_;
    fs::path music_;
    std::unique_ptr<common::Child> broker_;
    std::unique_ptr<common::Child> process_;
    std::unique_ptr<test::OutputWatch> out_;
    std::unique_ptr<common::MqttClient> watcher_;
    // Also ends a console that does not stop on SIGTERM, and what it left behind.
    test::BackendGuard guard_{process_, dir_.path() / "root"};
    std::uint16_t port_ = 0;
    std::string cookie_;
};

// A body that isn't JSON gives a discarded value here instead of an exception, so the tests print
// r.body beside many checks to show what really came.
ordered_json json_of(const test::HttpReply& r) {
    return ordered_json::parse(r.body, nullptr, false);
}

std::string backend_program() {
    return std::string(QIV_BINARY_DIR) + "/app/QIV_UI";
}

}  // namespace

// Follows one library through uploads, cover art, playlists and deletion. The steps build on each
// other: a.mp3 and b.mp3 from the uploads fill the playlists, and b.mp3 is what gets deleted.
TEST(WebMusicBackend, LibraryFilesPlaylistsAndTheBackendsRetainedList) {
    Console console(backend_program());
    ASSERT_TRUE(console.backend_ready()) << console.out().text();

    // Uploads: a repeated name gets a suffix, directory parts are dropped, only audio is taken.
    const std::string small(1000, 'x');
    // The rows run in order against the same folder, which is why the second a.mp3 finds its name
    // taken and becomes a_1.mp3.
    const struct {
        std::string given;
        int status;
        std::string stored_or_error;
    } uploads[] = {
        {"a.mp3", 200, "a.mp3"},
        {"a.mp3", 200, "a_1.mp3"},
        {"x/../b.mp3", 200, "b.mp3"},
        {"notes.txt", 400, "فقط فایلهای صوتی مجاز هستند (MP3, WAV, M4A, AAC, 3GP, OGG, AMR, FLAC و ...)"},
    };
    for (const auto& u : uploads) {
        const auto r = console.upload(u.given, small);
        ASSERT_EQ(r.status, u.status) << u.given << " " << r.body;
        const auto j = json_of(r);
        EXPECT_EQ(u.status == 200 ? j["filename"] : j["error"], u.stored_or_error) << u.given;
    }
    EXPECT_TRUE(fs::exists(console.music() / "b.mp3"));
    // The given name was "x/../b.mp3", so the parent folder is checked too: the file must not have
    // climbed out of the library.
    EXPECT_FALSE(fs::exists(console.music().parent_path() / "b.mp3"));

    // The size limit is exact.
    const std::string limit(104857600, 'z');
    auto r = console.upload("big.mp3", limit);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(fs::file_size(console.music() / "big.mp3"), 104857600u);
    r = console.upload("bigger.mp3", limit + "z");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json_of(r)["error"], kTooLarge);
    EXPECT_FALSE(fs::exists(console.music() / "bigger.mp3"));
    fs::remove(console.music() / "big.mp3");

    // Cover art: the embedded picture's own bytes.
    const auto work = console.music().parent_path();
    ASSERT_TRUE(common::run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=red:s=16x16",
                             "-frames:v", "1", (work / "cover.jpg").string()})
                    .ok());
    // "-c copy" puts the JPEG into the MP3 without encoding it again. That is what allows the
    // served cover to be compared with cover.jpg byte by byte.
    ASSERT_TRUE(common::run({"ffmpeg", "-v", "error", "-y", "-i", (console.music() / "tone.mp3").string(),
                             "-i", (work / "cover.jpg").string(), "-map", "0:a", "-map", "1:v", "-c", "copy",
                             "-id3v2_version", "3", (console.music() / "Tagged.mp3").string()})
                    .ok());
    // The file is called Tagged.mp3 and is asked for as tagged.mp3: the route has to find it in
    // spite of the different case.
    r = console.get("/api/music/cover-art/tagged.mp3");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type"), "image/jpeg");
    // If cover.jpg can't be read, "?" takes its place, so an empty reply would not pass for a
    // match.
    EXPECT_EQ(r.body, common::read_file(work / "cover.jpg").value_or("?"));
    EXPECT_EQ(json_of(console.get("/api/music/cover-art/tone.mp3"))["error"], "No cover art found");
    EXPECT_EQ(console.get("/api/music/cover-art/missing.mp3").status, 404);

    // Playlists: the limit names 50; two made at once both stay.
    ordered_json many = ordered_json::array();
    // f0.mp3 to f50.mp3 are 51 names, one over the limit. None of the files exists, and the answer
    // expected is still the one about the limit.
    for (int i = 0; i < 51; ++i) many.push_back("f" + std::to_string(i) + ".mp3");
    r = console.request("POST", "/api/music/playlists",
                        ordered_json{{"name", "big"}, {"files", many}}.dump());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json_of(r)["error"], "حداکثر 50 آهنگ در هر پلیلیست مجاز است");
    std::string first, second;
    // The case wanted is two playlists made within one second, where the second id is the first
    // with something added. If the clock ticks between the requests, the pair is made again, three
    // times at most. Earlier pairs stay in the list, so the check below looks for the two ids and
    // not for a count.
    for (int attempt = 0; attempt < 3; ++attempt) {
        first = json_of(console.request("POST", "/api/music/playlists",
                                        R"({"name":"one","files":["a.mp3","b.mp3"]})"))["playlist_id"];
        second = json_of(console.request("POST", "/api/music/playlists",
                                         R"({"name":"two","files":["b.mp3"]})"))["playlist_id"];
        if (second.starts_with(first)) break;  // both in the same second
    }
    ASSERT_NE(first, second);
    const auto listed = json_of(console.get("/api/music/playlists"));
    EXPECT_TRUE(listed["playlists"].contains(first) && listed["playlists"].contains(second)) << listed.dump();
    EXPECT_EQ(listed["server_id"], "My_Console");

    // Deleting two files, one missing: the other goes from every playlist and the backend's
    // retained list follows.
    ASSERT_TRUE(test::wait_until(
        [&] {
            // The list with b.mp3 must have been seen before from is taken. Otherwise it could
            // arrive late and be mistaken for the answer to the deletion.
            const auto lists = console.seen("music/playlists");
            return !lists.empty() && lists.back().find("b.mp3") != std::string::npos;
        },
        20s));
    const std::size_t from = console.log.all().size();
    r = console.request("DELETE", "/api/music/delete", R"({"filenames":["b.mp3","gone.mp3"]})");
    // The status tells of the missing file, though b.mp3 was deleted all the same. A caller can't
    // read a 400 here as "nothing happened".
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json_of(r)["error"], "فایل gone.mp3 یافت نشد");
    EXPECT_FALSE(fs::exists(console.music() / "b.mp3"));
    const auto after = json_of(console.get("/api/music/playlists"))["playlists"];
    // The first playlist shrinks from two files to one. The second held just b.mp3 and stays as an
    // empty playlist; it isn't removed.
    EXPECT_EQ(after[first]["files"], ordered_json::array({"a.mp3"}));
    EXPECT_EQ(after[second]["files"], ordered_json::array());
    ASSERT_TRUE(test::wait_until([&] { return !console.seen("music/playlist_update", from).empty(); }, 10s));
    // ordered_json compares the order of keys as well as their values, so "action" has to come
    // before "server_id".
    EXPECT_EQ(ordered_json::parse(console.seen("music/playlist_update", from).back()),
              (ordered_json{{"action", "reload"}, {"server_id", "My_Console"}}));
    EXPECT_TRUE(test::wait_until(
        [&] {
            const auto lists = console.seen("music/playlists", from);
            // The list must lack b.mp3 and still name a.mp3; an empty or broken list would satisfy
            // the first condition alone.
            return !lists.empty() && lists.back().find("b.mp3") == std::string::npos &&
                   lists.back().find("a.mp3") != std::string::npos;
        },
        20s));
}

// The parts share one running backend and one session. The login flag gained for the equalizer
// stays in the cookie for all that follows.
TEST(WebMusicBackend, EqualizerPlayerBlocksPlaybackAndOnlineMusic) {
    QIV_REQUIRE_MULTICAST_ON_LO();
    Console console(backend_program());
    ASSERT_TRUE(console.backend_ready()) << console.out().text();

    // The equalizer needs the session's login flag; the kiosk's own page visit gives it.
    EXPECT_EQ(console.request("POST", "/api/equalizer", R"({"preamp":"6"})").status, 401);
    ASSERT_EQ(console.get("/api/music/scheduled").status, 200);
    auto r = console.request("POST", "/api/equalizer",
                             R"({"preamp":"6","bands":"1,2,3,4,5,6,7,8,9,25","preset":"Manual"})");
    ASSERT_EQ(r.status, 200) << r.body;
    // The newest equalizer message, or null while there is none. Null equals neither expected
    // value, so the waits simply go on.
    const auto retained_eq = [&] {
        const auto all = console.seen("smartpanel/equalizer");
        return all.empty() ? ordered_json() : ordered_json::parse(all.back());
    };
    EXPECT_TRUE(test::wait_until(
        [&] {
            return retained_eq() == ordered_json{{"preamp", "6"}, {"bands", "1 2 3 4 5 6 7 8 9 20"}};
        },
        10s))
        << retained_eq().dump();
    // Here the bands are a JSON array, which the route takes as well as a string. Choosing a
    // preset must not lose the manual settings: preamp 6 and the earlier bands are still there,
    // next to the Flat values now in force.
    r = console.request("POST", "/api/equalizer",
                        R"({"preamp":"12","bands":[0,0,0,0,0,0,0,0,0,0],"preset":"Flat"})");
    ASSERT_EQ(r.status, 200) << r.body;
    auto eq = json_of(console.get("/api/equalizer"));
    EXPECT_EQ(eq["preset"], "Flat");
    EXPECT_EQ(eq["manual_preamp"], "6");
    EXPECT_EQ(eq["manual_bands"], "1 2 3 4 5 6 7 8 9 20");
    EXPECT_TRUE(test::wait_until([&] { return retained_eq()["bands"] == "0 0 0 0 0 0 0 0 0 0"; }, 10s));
    // Nine bands instead of ten: the request is refused.
    r = console.request("POST", "/api/equalizer", R"({"preamp":"6","bands":"1 2 3 4 5 6 7 8 9"})");
    EXPECT_EQ(r.status, 400);

    // Player blocks: what a damaged file holds at its start is kept; a file that starts damaged
    // is kept aside and begun anew.
    const auto blocks_file = console.root() / "Support" / "player_blocks.json";
    // A complete object followed by stray text. Reading the blocks also mends the file: the parse
    // of the file below would throw if " trailing" were still in it.
    common::write_file(blocks_file, R"({"blocks":[{"id":"b1","owner_id":"7"}],"updated_at":null} trailing)");
    auto blocks = json_of(console.get("/api/music/player-blocks"));
    ASSERT_EQ(blocks["blocks"].size(), 1u) << blocks.dump();
    EXPECT_EQ(ordered_json::parse(common::read_file(blocks_file).value_or("null"))["blocks"][0]["id"], "b1");
    // Nothing usable stands at the start, although a valid object follows later. The answer is an
    // empty list, and the damaged text must survive unchanged under a name with ".corrupted." in
    // it.
    common::write_file(blocks_file, R"(garbage{"blocks":[]})");
    blocks = json_of(console.get("/api/music/player-blocks"));
    EXPECT_EQ(blocks["blocks"], ordered_json::array());
    bool kept_aside = false;
    for (const auto& e : fs::directory_iterator(console.root() / "Support"))
        kept_aside =
            kept_aside || (e.path().filename().string().starts_with("player_blocks.json.corrupted.") &&
                           common::read_file(e.path()) == R"(garbage{"blocks":[]})");
    EXPECT_TRUE(kept_aside);

    // Playback: the command reaches the backend, which sends the file to speaker 101.
    test::RtpReceiver rtp(101);
    ASSERT_TRUE(rtp.ok()) << rtp.error();
    r = console.request("POST", "/api/music/play", R"({"speakers":[],"file":"tone.mp3"})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json_of(r)["error"], "بلندگو انتخاب نشده است");
    r = console.request("POST", "/api/music/play",
                        R"({"speakers":["101"],"file":"tone.mp3","client_id":"w1"})");
    ASSERT_EQ(r.status, 200) << r.body;
    // The log holds other commands too, so a play counts just when command, client and file all
    // match in the same message.
    const auto play_seen = [&] {
        for (const auto& p : console.seen("music/command")) {
            const auto c = ordered_json::parse(p, nullptr, false);
            if (c.value("command", "") == "play" && c.value("client_id", "") == "w1" &&
                c.value("file", "") == "tone.mp3")
                return true;
        }
        return false;
    };
    EXPECT_TRUE(test::wait_until(play_seen, 10s));
    ASSERT_TRUE(rtp.wait_for(50, 20s));
    const auto report = test::analyse_mpa_stream(rtp.packets());
    // A single SSRC means that the packets belong to one RTP stream and not to two senders on the
    // same speaker.
    EXPECT_TRUE(report.single_ssrc);
    const auto pcm = test::decode_mp3_to_pcm(report.mp3);
    ASSERT_TRUE(pcm);
    // The pitch shows that the tone itself arrived, not merely packets. The 20 Hz leave room for
    // MP3 coding and for the short stretch that is measured.
    EXPECT_NEAR(test::estimate_frequency_hz(*pcm), 440, 20);
    const auto active = json_of(console.get("/api/music/active-clients"));
    EXPECT_TRUE(active["success"].get<bool>()) << active.dump();
    // The quotes are part of the search, so that a longer id that starts with w1 would not count.
    EXPECT_NE(active["clients"].dump().find("\"w1\""), std::string::npos) << active.dump();
    EXPECT_EQ(console.request("POST", "/api/music/stop", R"({"client_id":"w1"})").status, 200);
    // Packets already under way may still come after the stop, so the test asks for 1.5 s without
    // one, within 20 s.
    EXPECT_TRUE(rtp.wait_quiet(1500ms, 20s));

    // Online music: a repeated start or stop publishes nothing more.
    const auto online = [&](const std::string& body) {
        // Returns the route's own word on whether it published. The messages counted further down
        // show whether that word was true.
        const auto reply = console.request("POST", "/api/music/online-play", body);
        EXPECT_EQ(reply.status, 200) << reply.body;
        return json_of(reply)["mqtt_published"].get<bool>();
    };
    ASSERT_EQ(
        console.request("POST", "/api/music/online-sites", R"({"name":"Site","url":"music.example"})").status,
        200);
    std::size_t from = console.log.all().size();
    EXPECT_TRUE(online(R"({"action":"start","site_id":1,"speaker_no":"100"})"));
    // The same site on the same speaker is a repeat. The next call changes just the speaker, from
    // 100 to 101, and that is enough to be published.
    EXPECT_FALSE(online(R"({"action":"start","site_id":1,"speaker_no":"100"})"));
    EXPECT_TRUE(online(R"({"action":"start","site_id":1,"speaker_no":"101"})"));
    EXPECT_TRUE(online(R"({"action":"stop"})"));
    EXPECT_FALSE(online(R"({"action":"stop"})"));
    // A last start goes out after anything the repeats sent, through the web's one publisher.
    EXPECT_TRUE(online(R"({"action":"start","site_id":1,"speaker_no":"102"})"));
    // Expected are four messages: start on 100, start on 101, stop, start on 102. The last one has
    // arrived before they are counted, so a message from one of the two repeats would be among
    // them and make five.
    ASSERT_TRUE(test::wait_until([&] { return console.seen("music/onlinemusic", from).size() >= 4; }, 10s));
    const auto requests = console.seen("music/onlinemusic", from);
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(ordered_json::parse(requests[3])["speaker_no"], "102");
    const auto start = ordered_json::parse(requests[0]);
    EXPECT_EQ(start["site_url"], "https://music.example");
    EXPECT_EQ(start["speaker_no"], "100");
    EXPECT_EQ(ordered_json::parse(requests[2])["action"], "stop");
    EXPECT_TRUE(online(R"({"action":"stop"})"));

    // An AirPlay session of an idle receiver is stopped on its speakers by the web itself.
    from = console.log.all().size();
    // The speaker's number is part of the client id: airplay_rtp_100_My_Console has to lead to a
    // stop for [100].
    r = console.request("POST", "/api/music/stop-client/airplay_rtp_100_My_Console");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(test::wait_until(
        [&] {
            const auto calls = console.seen("call_topic", from);
            return std::find(calls.begin(), calls.end(), "stop#stop#[100]#My_Console") != calls.end();
        },
        10s));
}

// The ffmpeg children of `parent`.
std::size_t ffmpeg_children(pid_t parent) {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto stat = common::read_file(entry.path() / "stat");
        if (!stat || stat->find("(ffmpeg)") == std::string::npos) continue;
        // A stat line looks like "4321 (ffmpeg) S 4300 ...". Reading starts two characters after
        // the last ')', because the name in brackets may itself hold spaces or brackets; what
        // follows is the state S and the parent 4300.
        std::istringstream rest(stat->substr(stat->rfind(')') + 2));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && state != "Z") ++n;
    }
    return n;
}

// Links in the music folder that lead out of it (to /etc/passwd, to an outside MP3, through a
// linked folder) are no files of it for any route or backend command; one that stays inside is.
TEST(WebMusicBackend, LinksOutOfTheMusicFolderAreNoMusic) {
    QIV_REQUIRE_MULTICAST_ON_LO();
    Console console(backend_program());
    ASSERT_TRUE(console.backend_ready()) << console.out().text();
    const auto music = console.music();
    const auto outside = music.parent_path() / "outside";
    fs::create_directories(outside);
    ASSERT_TRUE(common::run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=blue:s=16x16",
                             "-frames:v", "1", (outside / "cover.jpg").string()})
                    .ok());
    ASSERT_TRUE(common::run({"ffmpeg", "-v", "error", "-y", "-i", (music / "tone.mp3").string(), "-i",
                             (outside / "cover.jpg").string(), "-map", "0:a", "-map", "1:v", "-c", "copy",
                             "-id3v2_version", "3", (outside / "tagged.mp3").string()})
                    .ok());
    fs::copy_file(outside / "tagged.mp3", music / "inside_tagged.mp3");
    // Each outward link to a file ends in .mp3, so a check of the extension alone would let it
    // through. The target has to be looked at.
    fs::create_symlink("/etc/passwd", music / "passwd.mp3");
    fs::create_symlink(outside / "tagged.mp3", music / "out.mp3");
    // Here the folder is the link and the file below it is an ordinary one, so a check of the last
    // path component alone would miss it.
    fs::create_symlink(outside, music / "linked");
    fs::create_symlink("tone.mp3", music / "alias.mp3");
    fs::create_symlink("inside_tagged.mp3", music / "tag_alias.mp3");
    const std::string cover = common::read_file(outside / "cover.jpg").value_or("?");

    // The target of out.mp3 does carry a picture, so this 404 can't come from a missing cover.
    // inside_tagged.mp3 is a copy of the same file and gives its cover through an inner link.
    for (const char* name : {"out.mp3", "passwd.mp3"})
        EXPECT_EQ(console.get(std::string("/api/music/cover-art/") + name).status, 404) << name;
    const auto inside = console.get("/api/music/cover-art/tag_alias.mp3");
    EXPECT_EQ(inside.status, 200);
    EXPECT_EQ(inside.body, cover);

    // The same targets are asked for by relative and by absolute path, as the absolute form takes
    // another way to the folder.
    const std::string refused[] = {"passwd.mp3", "out.mp3", "linked/tagged.mp3",
                                   (music / "linked" / "tagged.mp3").string(), (music / "out.mp3").string()};
    for (const auto& file : refused) {
        const auto r = console.request("POST", "/api/start_rtp_stream",
                                       ordered_json{{"file", file}, {"port", 101}}.dump());
        // The error repeats the path just as it was asked for and says it wasn't found, so a
        // caller learns nothing about where the link leads.
        EXPECT_EQ(r.status, 500) << file << " " << r.body;
        EXPECT_EQ(json_of(r)["error"], "فایل " + file + " یافت نشد") << file;
    }
    // Refused files must be turned away before an encoder is started for them. The request after
    // this one uses an inner link and is accepted.
    EXPECT_EQ(ffmpeg_children(console.pid()), 0u);
    const auto started = console.request("POST", "/api/start_rtp_stream",
                                         R"({"file":"alias.mp3","port":101,"client_id":"inside"})");
    EXPECT_EQ(started.status, 200) << started.body;
    EXPECT_EQ(console.request("POST", "/api/stop_rtp_stream", R"({"client_id":"inside"})").status, 200);

    // Playing: the web route refuses at once and sends nothing; a command on the broker reaches
    // the backend, which refuses.
    const auto status_of = [&](const std::string& client) {
        for (const auto& p : console.seen("music/status")) {
            const auto j = ordered_json::parse(p, nullptr, false);
            if (j.value("client_id", "") == client) return j;
        }
        return ordered_json();
    };
    const std::pair<std::string, std::string> plays[] = {
        {"out.mp3", "w_out"}, {"linked/tagged.mp3", "w_linked"}, {"passwd.mp3", "w_passwd"}};
    for (const auto& [file, client] : plays) {
        const auto r = console.request(
            "POST", "/api/music/play",
            ordered_json{{"speakers", ordered_json::array({"101"})}, {"file", file}, {"client_id", client}}
                .dump());
        EXPECT_EQ(r.status, 404) << r.body;
        EXPECT_EQ(json_of(r)["error"], "فایل یافت نشد: " + file) << r.body;
    }
    // Goes straight to the broker and so past the web route's check; the backend has to find out
    // by itself that out.mp3 leaves the folder.
    const std::string command =
        R"({"command":"play","client_id":"m_out","speakers":["101"],"file":"out.mp3","volume":80})";
    ASSERT_TRUE(common::run({"mosquitto_pub", "-h", "127.0.0.1", "-p", "1883", "-q", "1", "-t",
                             "music/command", "-m", command})
                    .ok());
    ASSERT_TRUE(test::wait_until([&] { return !status_of("m_out").is_null(); }, 20s));
    const auto st = status_of("m_out");
    EXPECT_EQ(st["status"], "error") << st.dump();
    EXPECT_EQ(st["message"], "فایل یافت نشد: out.mp3") << st.dump();
    // The web's attempts were made before the command for m_out, whose status is in by now. If the
    // web had passed them on, their statuses should be in the log as well.
    for (const auto& [file, client] : plays) EXPECT_TRUE(status_of(client).is_null()) << client;

    // Last, real playback through an inner link: alias.mp3 points to tone.mp3 and has to produce
    // packets.
    test::RtpReceiver rtp(101);
    ASSERT_TRUE(rtp.ok()) << rtp.error();
    const auto r = console.request("POST", "/api/music/play",
                                   R"({"speakers":["101"],"file":"alias.mp3","client_id":"w_alias"})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(rtp.wait_for(20, 20s));
    EXPECT_EQ(console.request("POST", "/api/music/stop", R"({"client_id":"w_alias"})").status, 200);
}

// The web console on its own. Tests with it use wait_ready(), because the start message that
// backend_ready() waits for comes from the backend.
std::string web_program() {
    return std::string(QIV_BINARY_DIR) + "/web/shell/qiv_console_web";
}

// Two halves: addresses that must be refused before a connection is made, then a page from an
// allowed address, which comes back changed so that it can be shown in a frame.
TEST(WebMusicBackend, PageProxyFetchesOnlyPublicAddresses) {
    Console console(web_program());
    ASSERT_TRUE(console.wait_ready());

    // Holds a local port where a connection would be noticed. The status 400 alone would not tell
    // whether the proxy had connected first and refused afterwards.
    test::HeldPort trap;
    const std::string port = std::to_string(trap.port());
    // Loopback by number, a private address without a scheme, and a name that leads to loopback.
    // The last one needs the resolved address to be checked, not just the text.
    const std::vector<std::string> refused = {"http://127.0.0.1:" + port + "/", "10.0.0.5:" + port,
                                              "http://localhost:" + port};
    for (const auto& url : refused) {
        const auto r = console.get("/api/music/online-proxy?url=" + url);
        EXPECT_EQ(r.status, 400) << url << " " << r.body;
    }
    EXPECT_FALSE(trap.connection_pending());

    // A site on a public address, in a namespace of its own.
    std::string error;
    std::atomic<bool> listening{false};
    // The site runs beside the test, because the test's own request blocks until the site has
    // answered.
    std::thread site([&] {
        test::run_from_second_namespace(
            [&] {
                const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                int one = 1;
                ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = htons(8080);
                ::inet_pton(AF_INET, "100.64.0.7", &a.sin_addr);
                if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
                    ::close(fd);
                    return;
                }
                // Set after listen() has succeeded, so the request made once this is true finds an
                // open port.
                listening = true;
                pollfd p{fd, POLLIN, 0};
                // Serves one connection at most. The 30 s limit lets the thread end, and join()
                // return, even if the proxy doesn't connect.
                const int c = ::poll(&p, 1, 30000) == 1 ? ::accept(fd, nullptr, nullptr) : -1;
                if (c >= 0) {
                    std::string request;
                    char buf[4096];
                    // A request may arrive in several pieces, so reading goes on to the blank line
                    // that ends its headers, or until the connection closes or fails.
                    while (request.find("\r\n\r\n") == std::string::npos) {
                        const auto n = ::read(c, buf, sizeof buf);
                        if (n <= 0) break;
                        request.append(buf, static_cast<std::size_t>(n));
                    }
                    const std::string page = "<html><head><title>site</title></head><body>hi</body></html>";
                    const std::string reply =
                        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                        "Content-Length: " +
                        std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page;
                    (void)!::write(c, reply.data(), reply.size());
                    ::close(c);
                }
                ::close(fd);
            },
            &error, {"100.64.0.1", "100.64.0.7"});
    });
    ASSERT_TRUE(test::wait_until([&] { return listening.load() || !error.empty(); }, 10s));
    ASSERT_TRUE(error.empty()) << error;
    const auto r = console.get("/api/music/online-proxy?url=http://100.64.0.7:8080/player");
    site.join();
    ASSERT_EQ(r.status, 200) << r.body;
    // The proxy adds a base element right after <head>, with the address of the fetched page.
    // Without it, relative links would be resolved against the console instead of the site.
    EXPECT_EQ(r.body,
              "<html><head><base "
              "href=\"http://100.64.0.7:8080/player\"><title>site</title></head><body>hi</body></html>");
    // Scripts, forms and popups are allowed, but allow-same-origin is absent. The framed page
    // therefore gets an opaque origin and can't act as a page of the console.
    EXPECT_EQ(r.header("content-security-policy"),
              "frame-ancestors *; sandbox allow-scripts allow-forms allow-popups");
    EXPECT_EQ(r.header("x-frame-options"), "ALLOWALL");
}

TEST(WebMusicBackend, WithoutBackendOrBroker) {
    Console console(web_program());
    ASSERT_TRUE(console.wait_ready());

    // The broker is there, the backend is not.
    auto active = json_of(console.get("/api/music/active-clients"));
    // With no backend to answer, the reply still has clients and count, empty and zero, so the
    // page can use it in the same shape as a successful one. The error says that no answer came
    // from the backend.
    EXPECT_EQ(active, (ordered_json{{"success", false},
                                    {"error", "پاسخی از backend دریافت نشد"},
                                    {"clients", ordered_json::array()},
                                    {"count", 0}}));

    // From here on the web has no broker to send to, and the play request has to report that
    // instead of claiming success.
    console.stop_broker();
    const auto r = console.request("POST", "/api/music/play", R"({"speakers":["101"],"file":"tone.mp3"})");
    EXPECT_EQ(r.status, 500);
    // Just the fixed opening of the message is compared; the rest gives the cause, which may be
    // worded differently.
    EXPECT_TRUE(json_of(r)["error"].get<std::string>().starts_with("خطا در پخش موسیقی: ")) << r.body;
}
