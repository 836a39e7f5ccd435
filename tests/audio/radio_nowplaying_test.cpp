// Radio now-playing against a loopback stand-in station: look-ups, artwork covers, a playing radio
// session whose song changes, and a registered entry whose record names the artwork.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "audio/radio_nowplaying.hpp"
#include "common/crypto.hpp"
#include "common/proc.hpp"
#include "image/smartpanel_ix.hpp"
#include "tests/audio/playback_fixture.hpp"
#include "tests/support/shifted_clock.hpp"
#include "web/core/http.hpp"
#include "web/core/http_server.hpp"
#include "web/core/router.hpp"

namespace qiv::audio {
namespace {

using nlohmann::ordered_json;
using web::core::Request;
using web::core::Response;

// Has ffmpeg draw one frame of its test pattern, so the tests need no picture files of their own.
// Returns the PNG's bytes, or an empty string when the file cannot be read, after a failed
// expectation has been recorded.
std::string png_of(const std::filesystem::path& dir, const std::string& size, const std::string& name) {
    const auto out = dir / name;
    auto r = common::run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                          "testsrc=size=" + size, "-frames:v", "1", out.string()});
    EXPECT_TRUE(r.ok()) << r.err;
    return common::read_file(out).value_or("");
}

// A station on loopback: its now-playing JSON (changeable), artwork and odd answers.
class StubStation {
public:
    explicit StubStation(const std::filesystem::path& dir) {
        // Drawn before the server starts and not changed afterwards, so the handlers read both
        // pictures without the lock.
        art1_ = png_of(dir, "400x400", "art1.png");
        art2_ = png_of(dir, "300x200", "art2.png");
        auto& r = server_.router();
        // Counts each request under the same lock as the text, which lets a test tell how many
        // pollers are asking.
        r.get("/np", [this](Request&) {
            std::lock_guard lk(mu_);
            ++nowplaying_requests_;
            return Response::text(nowplaying_, 200, "application/json");
        });
        // An answer can also be a list of stations. This one has a single entry with a listen_url
        // and no song.
        r.get("/list",
              [](Request&) { return Response::text(R"([{"station": {"listen_url": "http://s/l"}}])"); });
        r.get("/nolisten", [](Request&) { return Response::text(R"({"station": {"name": "X"}})"); });
        r.get("/page", [](Request&) { return Response::html("<html>not json</html>"); });
        r.get("/art1.png", [this](Request&) { return Response::text(art1_, 200, "image/png"); });
        // The content type carries a parameter, so a plain comparison with "image/png" would
        // wrongly turn this picture away.
        r.get("/art2.png", [this](Request&) { return Response::text(art2_, 200, "image/png; q=1"); });
        r.get("/html-art", [](Request&) { return Response::html("<html></html>"); });
        // Says it is an image but comes with status 404, so the status has to be looked at as well
        // as the type.
        r.get("/missing-art", [](Request&) { return Response::text("gone", 404, "image/png"); });
        r.get("/huge-art", [](Request&) {
            // One counter for each request, shared with the generator that outlives this handler.
            // It yields a chunk while the counter goes from 64 down to 1 and ends the body on the
            // 65th call.
            auto left = std::make_shared<int>(64);  // 64 chunks of 64 KiB: 4 MiB
            return Response::stream(
                [left]() -> std::optional<std::string> {
                    if ((*left)-- <= 0) return std::nullopt;
                    return std::string(64 * 1024, '\xff');
                },
                "image/jpeg");
        });
        // The path is read on each request, so a test may set stream_file_ after the station is
        // already running.
        r.get("/stream.mp3", [this](Request&) { return Response::file(stream_file_, "audio/mpeg"); });
        // Port 0 lets the system choose a free port. The one it chose comes back in the result,
        // and url() builds on it.
        const auto res = server_.listen({"http", "127.0.0.1", 0, nullptr, false, nullptr});
        EXPECT_TRUE(res.ok) << res.error;
        port_ = res.port;
        server_.start();
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // Swaps in a new answer under the lock. The title is left empty and artist and title share the
    // text field, so the reader has to split "Artist - Title" itself.
    void set_song(const std::string& text, const std::string& art_path) {
        std::lock_guard lk(mu_);
        nowplaying_ =
            ordered_json{{"station", {{"name", "Stub FM"}, {"mounts", {{{"url", url("/stream.mp3")}}}}}},
                         {"now_playing", {{"song", {{"title", ""}, {"text", text}, {"art", url(art_path)}}}}}}
                .dump();
    }
    // Number of requests for /np since the station was built, whoever sent them.
    int nowplaying_requests() {
        std::lock_guard lk(mu_);
        return nowplaying_requests_;
    }
    // File served as the live stream. It has to be set before a session plays /stream.mp3.
    std::filesystem::path stream_file_;

private:
    web::core::HttpServer server_;
    std::mutex mu_;  // guards nowplaying_ and its count
    // An empty object until set_song() is called, which is valid JSON but names no station.
    std::string nowplaying_ = "{}";
    int nowplaying_requests_ = 0;
    std::string art1_, art2_;
    int port_ = 0;
};

TEST(RadioNowPlaying, ResolveAnswersTheSongOrItsErrorKey) {
    test::TempDir dir;
    StubStation station(dir.path());
    station.set_song("Artist - Title", "/art1.png");
    // The stream URL is empty and the API address has blanks around it: the address must be
    // trimmed and used in place of the missing URL.
    const auto ok =
        resolve_radio_answer({{"url", ""}, {"nowplaying_api_url", " " + station.url("/np") + " "}});
    EXPECT_EQ(ok, (ordered_json{{"success", true},
                                {"listen_url", station.url("/stream.mp3")},
                                {"station_name", "Stub FM"},
                                {"song_title", "Title"},
                                {"song_artist", "Artist"},
                                {"art_url", station.url("/art1.png")}}));
    // Here the API address is given as the plain url, and the listen address is taken from the
    // list's entry.
    EXPECT_EQ(resolve_radio_answer({{"url", station.url("/list")}})["listen_url"], "http://s/l");

    struct Case {
        std::string url, error_key;
    };
    // One input for each way a look-up can fail: nothing given, a scheme other than HTTP, a body
    // that is not JSON, JSON without a stream address, a path the station does not serve, and a
    // port where nothing is expected to listen.
    for (const auto& c : std::vector<Case>{{"", "preset_radio_err_empty"},
                                           {"ftp://x/y", "preset_radio_err_scheme"},
                                           {station.url("/page"), "preset_radio_err_json"},
                                           {station.url("/nolisten"), "preset_radio_err_no_listen"},
                                           {station.url("/nothing-here"), "preset_radio_err_fetch"},
                                           {"http://127.0.0.1:1/np", "preset_radio_err_fetch"}}) {
        SCOPED_TRACE(c.url);
        const auto a = resolve_radio_answer({{"url", c.url}});
        EXPECT_EQ(a["success"], false);
        EXPECT_EQ(a["error_key"], c.error_key);
        // Tested both ways: a fetch failure must come with a detail, and the other errors must not
        // have one.
        EXPECT_EQ(a.contains("detail"), c.error_key == "preset_radio_err_fetch");
    }
}

// Covers come out as JPEG data URIs whatever the source format was; both pictures here are PNG.
TEST(RadioNowPlaying, ArtworkBecomesACoverOnlyWhenItIsAnImageOfAllowedSize) {
    test::TempDir dir;
    StubStation station(dir.path());
    RadioCovers covers;
    // The caller's source hash is passed through unchanged. It identifies the artwork and is not
    // computed from the image.
    const auto cover = covers.get_radio_album_cover_payload(station.url("/art2.png"), "src1");
    ASSERT_TRUE(cover);
    EXPECT_TRUE(cover->album_cover.starts_with("data:image/jpeg;base64,"));
    EXPECT_EQ(cover->album_cover_source_url, station.url("/art2.png"));
    EXPECT_EQ(cover->album_cover_source_hash, "src1");
    const auto defaulted = covers.get_radio_album_cover_payload(station.url("/art1.png"));
    ASSERT_TRUE(defaulted);
    // Without a hash from the caller, one is derived from the artwork URL with an empty title.
    EXPECT_EQ(defaulted->album_cover_source_hash, radio_art_hash(station.url("/art1.png"), ""));
    // Three answers that must not become a cover: a page of HTML, 4 MiB of filler labelled as
    // JPEG, and an error status.
    for (const char* bad : {"/html-art", "/huge-art", "/missing-art"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(covers.get_radio_album_cover_payload(station.url(bad)));
    }
    EXPECT_FALSE(covers.get_radio_album_cover_payload("ftp://127.0.0.1/x.png"));
}

// A station's own numbers become whole seconds only within range: anything else is no reading.
TEST(RadioNowPlaying, OutOfRangeTimesAreNoTimes) {
    struct Case {
        // Raw JSON text, spliced into the payload as it stands. Quotes inside it therefore make
        // the value a JSON string and not a number.
        const char* elapsed;
        ordered_json expected;
    };
    // Fractions are cut toward zero, so -3.5 becomes -3 and not -4. The limit is that of a signed
    // 64-bit integer, about 9.22e18: 9e18 still fits, 1e19 does not. Numbers in strings count, but
    // "nan" and booleans do not.
    for (const auto& c : std::vector<Case>{{"61.7", 61},
                                           {"\"240\"", 240},
                                           {"-3.5", -3},
                                           {"1e19", nullptr},
                                           {"-1e19", nullptr},
                                           {"-1e300", nullptr},
                                           {"\"9e18\"", 9000000000000000000LL},
                                           {"\"nan\"", nullptr},
                                           {"true", nullptr}}) {
        SCOPED_TRACE(c.elapsed);
        // The same text serves as elapsed and as duration, so both fields are held to the same
        // rule.
        const auto payload = ordered_json::parse(std::string(R"({"now_playing": {"elapsed": )") + c.elapsed +
                                                 R"(, "duration": )" + c.elapsed + "}}");
        const auto meta = radio_nowplaying_metadata(payload);
        // A rejected value has to be present as null. Reading a missing key from a const JSON
        // object is not allowed, so leaving the key out would not do.
        EXPECT_EQ(meta["elapsed"], c.expected);
        EXPECT_EQ(meta["duration"], c.expected);
    }
}

}  // namespace

namespace playback_test {
namespace {

// Follows one radio session from look-up to song change. The request counter and the shifted clock
// make the poller's work visible from outside.
TEST_F(PlaybackRtp, RadioSessionFollowsItsNowPlayingAndResolvesOverMqtt) {
    test::TempDir dir;
    StubStation station(dir.path());
    // Names the path before the file is made on the next line, which is fine because it is opened
    // only when the stream is requested.
    station.stream_file_ = music() / "radio.mp3";
    tone("radio.mp3", 550, 60);
    station.set_song("Band - One", "/art1.png");
    auto clock = std::make_shared<test::ShiftedClock>();
    test::RtpReceiver rx(102);
    ASSERT_TRUE(rx.ok()) << rx.error();
    // The service gets the test's clock, so the poll period can be skipped instead of waited for.
    start_service([&](MusicServiceConfig& cfg) { cfg.backend.clock = clock; });
    // Subscribed before the command goes out. The broker does not keep an answer for a later
    // subscriber unless it is retained.
    ASSERT_TRUE(observer_->subscribe("music/radio_resolve_response", 1).wait(5s));

    // resolve_radio through the broker.
    ASSERT_TRUE(test::wait_until([&] { return client_->is_connected(); }));
    ASSERT_TRUE(client_->subscribe("music/command", 0).wait(5s));
    observer_->publish(
        "music/command",
        ordered_json{{"command", "resolve_radio"}, {"url", station.url("/np")}, {"request_id", "r7"}}.dump(),
        1, false);
    ASSERT_TRUE(log_.wait_count("music/radio_resolve_response", 1, kCeiling));
    const auto answer = ordered_json::parse(payloads("music/radio_resolve_response").at(0));
    // The request_id comes back unchanged, so a caller can match the answer to its question on a
    // topic shared by all consoles.
    EXPECT_EQ(answer["request_id"], "r7");
    EXPECT_EQ(answer["server_id"], "Hall");
    EXPECT_EQ(answer["console_name"], "Hall");
    EXPECT_EQ(answer["success"], true);
    EXPECT_EQ(answer["song_title"], "One");
    EXPECT_EQ(answer["song_artist"], "Band");
    EXPECT_TRUE(answer["timestamp"].is_number());

    play({{"command", "play"},
          {"client_id", "radio_1"},
          {"file", station.url("/stream.mp3")},
          {"preset_name", "Stub FM"},
          {"nowplaying_api_url", station.url("/np")},
          {"speakers", {"102"}},
          {"volume", 60}});
    ASSERT_TRUE(wait_status("radio_1", "playing", "در حال پخش: Stub FM"));
    ASSERT_TRUE(rx.wait_for(20, kCeiling));
    // One poller per session: the resolve and the poller's first request, and no second poller.
    ASSERT_TRUE(test::wait_until([&] { return station.nowplaying_requests() >= 2; }));
    const int requests = station.nowplaying_requests();
    // Asks for tracking again on a session that already has it. This must do nothing, as two
    // pollers would double the requests to the station.
    service_->playback()._start_radio_nowplaying_tracking(session("radio_1"));
    // Room for a second poller's first request, which must not come. A poller is a thread of its
    // own whose first act is that request: nothing else would show it, so this wait must stay.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(station.nowplaying_requests(), requests);

    // The song changes with its artwork; at the next poll a "playing" report carries the new cover.
    station.set_song("Band - Two", "/art2.png");
    // Moved after the song was changed, not before: a poll that came due earlier would still read
    // the old song and the next one would be a full period away.
    clock->advance(16s);  // past the default poll period
    ordered_json changed;
    ASSERT_TRUE(test::wait_until(
        [&] {
            // Looks through the whole log, because reports about the first song and reports
            // without a picture come before the wanted one. Payloads that are not JSON parse to a
            // discarded value and fail is_object().
            for (const auto& m : log_.all()) {
                auto j = ordered_json::parse(m.payload, nullptr, false);
                if (m.topic == "music/status" && j.is_object() && j.value("client_id", "") == "radio_1" &&
                    j.value("title", "") == "Two" && j.contains("album_cover")) {
                    changed = j;
                    return true;
                }
            }
            return false;
        },
        kCeiling));
    EXPECT_EQ(changed["status"], "playing");
    EXPECT_EQ(changed["artist"], "Band");
    EXPECT_EQ(changed["album_cover_source_url"], station.url("/art2.png"));
    // The source hash depends on title and artist as well as the URL, so a new song at an
    // unchanged artwork address still gets a new hash.
    EXPECT_EQ(changed["album_cover_source_hash"], radio_art_hash(station.url("/art2.png"), "Two", "Band"));
    const std::string prefix = "data:image/jpeg;base64,";
    ASSERT_TRUE(changed.value("album_cover", "").starts_with(prefix));
    const auto bytes = common::base64_decode(changed["album_cover"].get<std::string>().substr(prefix.size()));
    ASSERT_TRUE(bytes);
    // This hash is taken over the decoded JPEG bytes, not over the base64 text or the original
    // artwork.
    EXPECT_EQ(changed["album_cover_hash"], common::sha1_hex(*bytes));
}

// A registered entry (here a web microphone sender) whose record names an artwork URL: its reports
// carry the cover made from that artwork, the image only in the first.
TEST_F(PlaybackRtp, RegisteredEntryReportsTheCoverOfItsArtwork) {
    test::TempDir dir;
    StubStation station(dir.path());
    const auto clock = std::make_shared<SteppedClock>();
    start_service([&](MusicServiceConfig& cfg) { cfg.backend.clock = clock; });
    ASSERT_TRUE(test::wait_until([&] { return client_->is_connected(); }));
    ASSERT_TRUE(client_->subscribe("music/command", 0).wait(5s));
    // Put straight into the active streams, without a play command. Its album_cover holds a web
    // address, which the reports have to replace with an embedded image.
    service_->backend().active_streams().set("microphone_105", std::make_shared<DictStreamEntry>(ordered_json{
                                                                   {"client_id", "microphone_105"},
                                                                   {"speakers", {105}},
                                                                   {"rtp_port", 105},
                                                                   {"is_microphone", true},
                                                                   {"file", "Microphone Stream"},
                                                                   {"album_cover", station.url("/art1.png")},
                                                                   {"album_cover_hash", "src0"}}));
    // Sends a volume command and returns the status report that answers it. The volume appears in
    // the message, so each call needs a value of its own: with 50 and then 40, the second search
    // cannot pick up the first report.
    const auto report = [&](int volume) {
        observer_->publish(
            "music/command",
            ordered_json{{"command", "volume"}, {"client_id", "microphone_105"}, {"volume", volume}}.dump(),
            1, false);
        const std::string message = "حجم تنظیم شد به " + std::to_string(volume) + "%";
        ordered_json found;
        // A non-fatal check, because GoogleTest's fatal ones return without a value and cannot be
        // used in a lambda that returns one. On a time-out the result stays null.
        EXPECT_TRUE(test::wait_until([&] {
            for (const auto& p : payloads("music/status")) {
                auto j = ordered_json::parse(p, nullptr, false);
                if (j.is_object() && j.value("client_id", "") == "microphone_105" &&
                    j.value("message", "") == message) {
                    found = j;
                    return true;
                }
            }
            return false;
        }));
        return found;
    };
    const auto first = report(50);
    const std::string prefix = "data:image/jpeg;base64,";
    ASSERT_TRUE(first.value("album_cover", "").starts_with(prefix)) << first.dump();
    const auto bytes = common::base64_decode(first["album_cover"].get<std::string>().substr(prefix.size()));
    ASSERT_TRUE(bytes);
    const auto picture = image::ix::decode_image(*bytes);
    ASSERT_TRUE(picture);
    // Decoded again to prove that the embedded data is a real picture and that it was scaled down
    // before sending.
    EXPECT_EQ(std::pair(picture->width, picture->height), std::pair(160, 160));  // 400 x 400 shrunk
    EXPECT_EQ(first["album_cover_hash"], common::sha1_hex(*bytes));
    EXPECT_EQ(first["album_cover_mime"], "image/jpeg");
    EXPECT_EQ(first["album_cover_source_url"], station.url("/art1.png"));
    EXPECT_EQ(first["album_cover_source_hash"], "src0");  // the entry's hash, as it has no source hash
    clock->advance(400ms);                                // past the window that drops a second "info" report
    const auto second = report(40);
    // The picture is left out but its hash is still sent, so a receiver can tell that the cover it
    // already has is the current one.
    EXPECT_FALSE(second.contains("album_cover"));
    EXPECT_EQ(second["album_cover_hash"], first["album_cover_hash"]);
}

}  // namespace
}  // namespace playback_test
}  // namespace qiv::audio
