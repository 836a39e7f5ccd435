/*
 * Exercises the music library twice: directly on files in a temporary folder, and through a real
 * broker with a backend in between. The direct tests write playlist, radio or audio files, call
 * the library and look at its result and at what is left on disk. The broker tests publish a JSON
 * command from the observer client; the suite's callback hands it to the running test's backend,
 * whose handlers use the library, and the answers come back into that test's message log. Commands
 * are handled on another thread, so a test has to wait for an answer with nth before it reads the
 * files. Broker and clients are shared by the suite, while folders, clock, library, backend and
 * log are new for each test.
 */
#include "audio/music_library.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "audio/music_backend.hpp"
#include "common/clock.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/mqtt.hpp"
#include "common/proc.hpp"
#include "tests/audio/music_broker_suite.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/mosquitto_broker.hpp"
#include "tests/support/test_paths.hpp"
#include "tests/support/tone.hpp"

namespace qiv::audio {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A temporary tree with a music and a support folder, and the two configurations that point into
// it. Both use the console name "Hall", which the commands must carry where a console is checked.
struct Folders {
    test::TempDir root{"qiv-library"};
    fs::path music() const { return root.path() / "music"; }
    fs::path support() const { return root.path() / "support"; }
    Folders() {
        fs::create_directories(music());
        fs::create_directories(support());
    }
    // The library gets its folders with a trailing slash, the backend below gets its own without
    // one. The tests that work on files alone pass a null clock.
    MusicLibraryConfig config(std::shared_ptr<common::Clock> clock) const {
        return {music().string() + "/", support().string() + "/", "Hall", std::move(clock)};
    }
    MusicBackendConfig backend_config(std::shared_ptr<common::Clock> clock,
                                      std::shared_ptr<MusicHandlers> handlers) const {
        MusicBackendConfig cfg;
        cfg.console_name = "Hall";
        cfg.s_path = root.path().string();
        cfg.music_path = music().string();
        cfg.clock = std::move(clock);
        cfg.handlers = std::move(handlers);
        return cfg;
    }
};

// ASSERT_TRUE leaves only this helper on a failure; the calling test is marked as failed but runs
// on.
void write(const fs::path& p, const std::string& text) {
    ASSERT_TRUE(common::write_file(p, text));
}

// A file that can't be read gives JSON null instead of an error, while malformed text makes parse
// throw.
ordered_json read_json(const fs::path& p) {
    return ordered_json::parse(common::read_file(p).value_or("null"));
}

// An MP3 tone with ID3 title and artist, written by ffmpeg.
void make_tagged_mp3(const fs::path& base, const fs::path& out, const std::string& title,
                     const std::string& artist) {
    // "-c copy" takes over the audio stream without encoding it again, so the tagged copy keeps
    // the length of the base file. The ffmpeg program has to be installed.
    auto r =
        common::run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i", base.string(), "-metadata",
                     "title=" + title, "-metadata", "artist=" + artist, "-c", "copy", out.string()});
    ASSERT_TRUE(r.ok()) << r.err;
}

TEST(MusicLibraryFiles, ListsTheAudioFilesOfTheFolderInCodePointOrder) {
    // The names cover the rules of the listing: "b.MP3" shows that the extension's case does not
    // matter, "c.webm.bak" that only the last extension counts, and "dir.mp3" that a folder is
    // skipped whatever its name.
    Folders f;
    for (const char* name :
         {"b.MP3", "a.flac", "Z.amr", "é.ogg", "notes.txt", "c.webm.bak", "x.3gp", "y.m4a"})
        write(f.music() / name, "x");
    fs::create_directories(f.music() / "dir.mp3");
    MusicLibrary lib(f.config(nullptr));
    // Upper case sorts before lower case, so "Z.amr" (U+005A) precedes "a.flac" (U+0061), and
    // "é.ogg" (U+00E9) follows "y.m4a". A locale-aware sort would give another order.
    EXPECT_EQ(lib.get_music_files(),
              (std::vector<std::string>{"Z.amr", "a.flac", "b.MP3", "x.3gp", "y.m4a", "é.ogg"}));

    // With the folder gone the listing is empty; it must not throw.
    fs::remove_all(f.music());
    EXPECT_TRUE(lib.get_music_files().empty());
}

TEST(MusicLibraryFiles, ProbesDurationsAgainWhenAFileIsReplaced) {
    Folders f;
    MusicLibrary lib(f.config(nullptr));
    const auto path = f.music() / "tone.wav";
    ASSERT_TRUE(test::make_tone_file(path, {.seconds = 2}));
    EXPECT_EQ(lib.get_audio_duration(path.string()), 2);

    const auto next = f.root.path() / "next.wav";
    ASSERT_TRUE(test::make_tone_file(next, {.seconds = 4}));
    const auto old_time = fs::last_write_time(path);
    // The rename puts other content under the same path, so a length remembered by path alone
    // would still say 2.
    fs::rename(next, path);
    fs::last_write_time(path, old_time + 5s);  // a distinct time even on coarse file systems
    EXPECT_EQ(lib.get_audio_duration(path.string()), 4);

    // Zero is the answer wherever no length can be measured: a missing file, a stream address, or
    // bytes that are not audio. The caller gets no exception.
    EXPECT_EQ(lib.get_audio_duration((f.music() / "missing.wav").string()), 0);
    EXPECT_EQ(lib.get_audio_duration("http://127.0.0.1/stream.mp3"), 0);
    write(f.music() / "noise.mp3", "not audio");
    EXPECT_EQ(lib.get_audio_duration((f.music() / "noise.mp3").string()), 0);
}

TEST(MusicLibraryFiles, ReadsMp3TagsAndTheirLength) {
    Folders f;
    MusicLibrary lib(f.config(nullptr));
    const auto base = f.root.path() / "base.mp3";
    ASSERT_TRUE(test::make_tone_file(base, {.seconds = 2}));
    make_tagged_mp3(base, f.music() / "song.mp3", "  آواز  ", "Band");

    auto meta = lib._get_track_meta((f.music() / "song.mp3").string());
    ASSERT_TRUE(meta);
    // The title was written with two blanks on each side, and they are trimmed.
    EXPECT_EQ((*meta)["title"], "آواز");
    EXPECT_EQ((*meta)["artist"], "Band");
    EXPECT_EQ((*meta)["duration"], 2);

    auto untagged = lib._get_track_meta(base.string());
    ASSERT_TRUE(untagged);
    // A missing title is JSON null rather than empty text, and the length is still reported.
    EXPECT_TRUE((*untagged)["title"].is_null());
    EXPECT_EQ((*untagged)["duration"], 2);

    ASSERT_TRUE(test::make_tone_file(f.music() / "tone.wav", {.seconds = 1}));
    // A WAV file gives no tag record at all, although its length can be probed by
    // get_audio_duration.
    EXPECT_FALSE(lib._get_track_meta((f.music() / "tone.wav").string()));

    // Replaced with other tags: read again.
    make_tagged_mp3(base, f.root.path() / "other.mp3", "Other", "Band");
    // Taken before the rename, because afterwards the path carries the time of the file moved
    // there.
    const auto old_time = fs::last_write_time(f.music() / "song.mp3");
    fs::rename(f.root.path() / "other.mp3", f.music() / "song.mp3");
    fs::last_write_time(f.music() / "song.mp3", old_time + 5s);
    EXPECT_EQ((*lib._get_track_meta((f.music() / "song.mp3").string()))["title"], "Other");
}

TEST(MusicLibraryPlaylists, ReadsBothFileFormsAndNeverOverwritesAnUnreadableFile) {
    Folders f;
    const auto file = f.music() / "playlists.json";
    {
        // The constructor itself creates the file. The inner scope ends this library before the
        // file is overwritten below.
        MusicLibrary lib(f.config(nullptr));  // missing: created empty
        EXPECT_EQ(read_json(file), (ordered_json{{"playlists", ordered_json::object()}}));
    }

    write(file, R"({"playlists": {"broken")");
    MusicLibrary lib(f.config(nullptr));
    // Both changes must fail before anything is saved: writing out an empty map here would destroy
    // a file that could still be repaired by hand.
    EXPECT_THROW(lib.create_playlist("New", {"a.mp3"}), PlaylistError);
    EXPECT_THROW(lib.delete_playlist("p1"), PlaylistError);
    EXPECT_EQ(common::read_file(file), R"({"playlists": {"broken")");

    // Mended by the web console: the map itself at the top level.
    write(file, R"({"p1": {"id": "p1", "name": "Old", "files": ["a.mp3"]}})");
    // The library that just refused works again once the file is readable, without being rebuilt.
    // Its save keeps the "Old" entry and moves the map under the "playlists" key.
    const auto id = lib.create_playlist("New", {"b.mp3"});
    const auto stored = read_json(file)["playlists"];
    EXPECT_EQ(stored["p1"]["name"], "Old");
    EXPECT_EQ(stored[id]["files"], (ordered_json{"b.mp3"}));
    EXPECT_EQ(lib.get_playlist_files("p1"), (std::vector<std::string>{"a.mp3"}));
    // An unknown id gives an empty list, not a PlaylistError.
    EXPECT_TRUE(lib.get_playlist_files("nope").empty());
}

TEST(MusicLibraryPlaylists, KeepsTheFiftyFileLimit) {
    Folders f;
    MusicLibrary lib(f.config(nullptr));
    std::vector<std::string> fifty;
    for (int i = 0; i < 50; ++i) fifty.push_back("f" + std::to_string(i) + ".mp3");
    auto fifty_one = fifty;
    fifty_one.push_back("extra.mp3");
    const std::string limit = "حداکثر 50 آهنگ در هر پلیلیست مجاز است";

    const auto id = lib.create_playlist("Full", fifty);
    // Returns the text of a PlaylistError, or "" if the call went through. An exception of another
    // type is not caught and fails the test.
    auto message_of = [](auto&& op) -> std::string {
        try {
            op();
        } catch (const PlaylistError& e) {
            return e.what();
        }
        return "";
    };
    EXPECT_EQ(message_of([&] { lib.create_playlist("Big", fifty_one); }), limit);
    EXPECT_EQ(message_of([&] { lib.update_playlist(id, std::nullopt, fifty_one); }), limit);
    EXPECT_EQ(message_of([&] { lib.add_file_to_playlist(id, "extra.mp3"); }), limit);
    // The list already holds 50 names, but adding one of them does not make it longer, so the
    // limit does not apply.
    EXPECT_EQ(message_of([&] { lib.add_file_to_playlist(id, "f3.mp3"); }), "");  // already there
    EXPECT_EQ(message_of([&] { lib.add_file_to_playlist("playlist_1", "x.mp3"); }),
              "پلیلیست playlist_1 یافت نشد");
    // The refused update and the refused additions must leave the stored list exactly as it was.
    EXPECT_EQ(lib.get_playlist_files(id), fifty);

    // Names and file names beyond any real one: every later save and announcement would carry them.
    const std::string long_name(1025, 'n'), long_file(4097, 'f');
    EXPECT_EQ(message_of([&] { lib.create_playlist(long_name, {}); }), "playlist name is too long");
    EXPECT_EQ(message_of([&] { lib.update_playlist(id, long_name, std::nullopt); }),
              "playlist name is too long");
    EXPECT_EQ(message_of([&] { lib.create_playlist("Long", {long_file}); }), "file name is too long");
    // 1024 characters is the longest name accepted; the same call with 1025 is refused above.
    EXPECT_EQ(message_of([&] { lib.create_playlist(std::string(1024, 'n'), {}); }), "");
    EXPECT_EQ(lib.get_playlist_files(id), fifty);
}

TEST(MusicLibraryRadio, LabelsAndResolvesStations) {
    Folders f;
    // Each entry tests one rule: r2 repeats a name, r3 falls back to station_name, r4 has a blank
    // address, the fifth has a blank id, and r6 has a blank name.
    write(f.support() / "online_radios.json", R"({"radios": [
        {"id": "r1", "name": "NAME", "stream_url": "http://127.0.0.1/1"},
        {"id": "r2", "name": "NAME", "stream_url": "http://127.0.0.1/2"},
        {"id": "r3", "name": "", "station_name": "Jazz", "stream_url": "http://127.0.0.1/3"},
        {"id": "r4", "name": "Silent", "stream_url": "  "},
        {"id": " ", "name": "NoId", "stream_url": "http://127.0.0.1/5"},
        {"id": "r6", "name": "   ", "stream_url": "http://127.0.0.1/6"}
    ]})");
    MusicLibrary lib(f.config(nullptr));
    auto entry = lib._build_radio_playlist_entry();
    ASSERT_TRUE(entry);
    EXPECT_EQ((*entry)["id"], "radio");
    EXPECT_EQ((*entry)["name"], "رادیو");
    // Four of the six stations remain. The second "NAME" is numbered so that a label names one
    // station only, and r6 is shown by its id. The stations without an address or an id are
    // dropped.
    EXPECT_EQ((*entry)["files"], (ordered_json{"NAME", "NAME (2)", "Jazz", "r6"}));
    EXPECT_EQ((*entry)["file_count"], 4);
    EXPECT_EQ((*entry)["files_meta"][1],
              (ordered_json{{"file", "NAME (2)"}, {"title", "NAME (2)"}, {"artist", ""}, {"duration", 0}}));

    // A station is found by its label, with blanks around it ignored, or by its id. "Silent" is
    // not found because it has no address.
    const std::pair<const char*, const char*> cases[] = {{"NAME", "r1"}, {" NAME (2) ", "r2"}, {"r3", "r3"},
                                                         {"Jazz", "r3"}, {"Silent", nullptr},  {"", nullptr}};
    for (const auto& [file, id] : cases) {
        auto station = lib._resolve_radio_station(file);
        if (!id) {
            EXPECT_FALSE(station) << file;
        } else {
            ASSERT_TRUE(station) << file;
            EXPECT_EQ((*station)["id"], id) << file;
        }
    }

    // The same library sees the new content. A "radios" value that is not an array gives no entry
    // rather than an empty one.
    write(f.support() / "online_radios.json", R"({"radios": "none"})");
    EXPECT_FALSE(lib._build_radio_playlist_entry());
}

TEST(MusicLibraryClients, PlayerBlockIdsWithOtherStampsNameOneSession) {
    Folders f;
    const MusicLibrary lib(f.config(nullptr));
    const std::vector<std::string> running{"web_1", "playerblock_7_1700000000123", "playerblock_8_12345"};
    const std::pair<const char*, const char*> cases[] = {
        {"playerblock_7_1700000000999", "playerblock_7_1700000000123"},
        {"cpb_sync_playerblock_7_555555", "playerblock_7_1700000000123"},
        {"playerblock_8_99999", "playerblock_8_99999"},  // five digits are part of the block id
        {"playerblock_8_12345", "playerblock_8_12345"},
        {"playerblock_77_1700000000999", "playerblock_77_1700000000999"},
        {"web_1", "web_1"},
        {"web_2", "web_2"},
    };
    // A long last number is taken as a stamp: six digits count, five do not.
    // "cpb_sync_playerblock_7_555555" loses its prefix and stamp, which leaves playerblock_7, the
    // block of a running session, so that session's id is returned. Block 77 must not match block
    // 7, and an id without a match comes back unchanged.
    for (const auto& [id, expected] : cases)
        EXPECT_EQ(lib._resolve_existing_logical_client_id(id, running), expected);
}

// One broker for the suite; the backend's client takes `music/command` and hands it to the
// backend of the running test.
class LibraryOverMqtt : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        suite_ = new test::MusicBrokerSuite();
        // The observer's filter covers every topic one level below music/, so it also receives the
        // commands the tests send. The backend's client gets only the two topics named here.
        const auto error = suite_->start({"music/command", "music/playlist_update"}, "music/+");
        ASSERT_TRUE(error.empty()) << error;
        broker_ = suite_->broker.get();
        backend_client_ = suite_->backend_client;
        observer_ = suite_->observer.get();
    }
    static void TearDownTestSuite() {
        // Gives up the fixture's share of the client before the suite goes, because the client's
        // callback captures the suite and must not outlive it.
        backend_client_.reset();
        delete suite_;
    }

    void SetUp() override {
        library_ = std::make_shared<MusicLibrary>(folders_.config(clock_));
        // The handlers share the library with the fixture, so a test can call it directly and see
        // the same state the commands change.
        backend_holder_ = std::make_unique<MusicBackend>(
            backend_client_, folders_.backend_config(clock_, std::make_shared<LibraryHandlers>(library_)));
        // Comes after the backend is complete, since messages may arrive on the client's thread
        // from this moment.
        suite_->route_to(backend_holder_.get());
        suite_->record_into(&messages_);
    }
    void TearDown() override {
        // route_to takes the lock that the callback holds during a delivery, so when it returns no
        // callback is still inside the backend. Only then may the backend be destroyed. The log is
        // detached for the same reason: it ends with the fixture.
        suite_->route_to(nullptr);
        suite_->record_into(nullptr);
        backend_holder_.reset();
    }

    // The wait covers the publish only. That the backend has acted on the command is known only
    // from an answer, which the test must wait for.
    void command(const ordered_json& cmd) {
        ASSERT_TRUE(observer_->publish("music/command", common::dumps(cmd), 1).wait(5s));
    }
    // The n-th message on a topic (waiting for it), parsed.
    ordered_json nth(const std::string& topic, std::size_t n) {
        // n counts from zero and per topic, so message n needs n + 1 arrivals.
        EXPECT_TRUE(messages_.wait_count(topic, n + 1, 15s)) << topic << " #" << n;
        std::size_t seen = 0;
        for (const auto& m : messages_.all())
            if (m.topic == topic && seen++ == n) return ordered_json::parse(m.payload);
        // Reached after a timeout; the check above has already recorded the failure, and the
        // caller gets JSON null.
        return nullptr;
    }
    // The retained message a new subscription gets.
    ordered_json retained(const std::string& topic) {
        // Declared before the client so that it outlives it, as the client's callback records into
        // this log.
        test::MessageLog fresh;
        // The observer subscribed long before and gets live copies, which say nothing about
        // retention. Only a new subscription shows what the broker kept.
        common::MqttClient late(broker_->client_options());
        late.set_message_callback(fresh.recorder());
        EXPECT_TRUE(late.connect(10s).ok());
        EXPECT_TRUE(late.subscribe(topic, 1).wait(5s));
        EXPECT_TRUE(fresh.wait_count(topic, 1, 15s));
        late.disconnect();
        auto all = fresh.all();
        return all.empty() ? ordered_json() : ordered_json::parse(all.front().payload);
    }

    static inline test::MusicBrokerSuite* suite_ = nullptr;
    // This pointer and observer_ are borrowed from suite_, which owns the objects, and are valid
    // only until the suite is torn down.
    static inline test::MosquittoBroker* broker_ = nullptr;
    static inline std::shared_ptr<common::MqttClient> backend_client_;
    static inline common::MqttClient* observer_ = nullptr;

    Folders folders_;
    // Time moves only when a test calls advance, so ids made from the clock can be made to collide
    // or to differ on purpose.
    std::shared_ptr<common::FakeClock> clock_ = std::make_shared<common::FakeClock>();
    test::MessageLog messages_;
    std::shared_ptr<MusicLibrary> library_;
    std::unique_ptr<MusicBackend> backend_holder_;
};

// Create, add and delete all answer on this topic, refusals included, so the index passed to nth
// counts every such command of the test.
constexpr const char* kUpdate = "music/playlist_update_response";

TEST_F(LibraryOverMqtt, CreatesPlaylistsAndPublishesThemRetained) {
    ordered_json too_many = ordered_json::array();
    // 51 names, one more than a playlist may hold.
    for (int i = 0; i < 51; ++i) too_many.push_back("s" + std::to_string(i) + ".mp3");
    command({{"command", "playlist_create"}, {"name", "Big"}, {"files", too_many}});
    auto refused = nth(kUpdate, 0);
    EXPECT_EQ(refused["success"], false);
    EXPECT_EQ(refused["action"], "create");
    EXPECT_EQ(refused["error"], "حداکثر 50 آهنگ در هر پلیلیست مجاز است");

    command({{"command", "playlist_create"}, {"name", "  "}});
    EXPECT_EQ(nth(kUpdate, 1)["error"], "name is required");

    command({{"command", "playlist_create"}, {"name", "Evening"}, {"files", {"a.mp3", "b.mp3"}}});
    auto created = nth(kUpdate, 2);
    EXPECT_EQ(created["success"], true);
    EXPECT_EQ(created["name"], "Evening");
    const std::string id = created["playlist_id"];

    auto list = retained("music/playlists");
    EXPECT_EQ(list["server_id"], "Hall");
    // The two refused commands left no playlist behind.
    ASSERT_EQ(list["playlists"].size(), 1u);
    EXPECT_EQ(list["playlists"][0]["id"], id);
    EXPECT_EQ(list["playlists"][0]["file_count"], 2);
    EXPECT_EQ(list["playlists"][0]["files"], (ordered_json{"a.mp3", "b.mp3"}));
    // Neither file exists in the music folder, so there are no tags to send, yet both names stay
    // in the list.
    EXPECT_EQ(list["playlists"][0]["files_meta"], ordered_json::array());

    command({{"command", "playlist_add_file"}, {"playlist_id", id}, {"file", "c.mp3"}});
    EXPECT_EQ(nth(kUpdate, 3)["file"], "c.mp3");
    command({{"command", "playlist_delete"}, {"playlist_id", "playlist_1"}});
    EXPECT_EQ(nth(kUpdate, 4)["error"], "پلیلیست playlist_1 یافت نشد");
    // The reply goes to a topic of its own, and its file list shows that the addition went to the
    // end.
    command({{"command", "get_playlists"}, {"server_id", "Hall"}});
    auto mine = nth("music/playlists_response", 0);
    EXPECT_EQ(mine["playlists"][0]["files"], (ordered_json{"a.mp3", "b.mp3", "c.mp3"}));
}

TEST_F(LibraryOverMqtt, TwoPlaylistsCreatedInOneSecondBothSurvive) {
    command({{"command", "playlist_create"}, {"name", "One"}});
    command({{"command", "playlist_create"}, {"name", "Two"}});
    const std::string first = nth(kUpdate, 0)["playlist_id"];
    const std::string second = nth(kUpdate, 1)["playlist_id"];
    EXPECT_TRUE(first.starts_with("playlist_"));
    // The clock stands still between the two commands, so both would get the same id; the second
    // gets the suffix "_2" instead of replacing the first.
    EXPECT_EQ(second, first + "_2");

    const auto stored = read_json(folders_.music() / "playlists.json")["playlists"];
    EXPECT_EQ(stored[first]["name"], "One");
    EXPECT_EQ(stored[second]["name"], "Two");
}

TEST_F(LibraryOverMqtt, DropsTagsFromTheLargestPlaylistsFirstToStayWithinThePanelBudget) {
    const auto base = folders_.root.path() / "base.mp3";
    ASSERT_TRUE(test::make_tone_file(base, {.seconds = 1}));
    const auto tagged = folders_.root.path() / "tagged.mp3";
    // Title and artist alone take 340 characters a file: at least 17,000 for the 50 files, 10,200
    // for the 30 and 1,700 for the 5. That makes the playlist of 50 the first to lose its tags.
    make_tagged_mp3(base, tagged, std::string(300, 'T'), std::string(40, 'A'));
    auto names = [&](const std::string& prefix, int n) {
        std::vector<std::string> out;
        for (int i = 0; i < n; ++i) {
            out.push_back(prefix + std::to_string(i) + ".mp3");
            fs::copy_file(tagged, folders_.music() / out.back());
        }
        return out;
    };
    auto small = names("c", 5);
    small.push_back("gone.mp3");       // no file, so no tags
    small.push_back("../tagged.mp3");  // outside the music folder: not read
    library_->create_playlist("Small", small);
    // Moves the clock on so that the next playlist gets a stamp of its own.
    clock_->advance(1s);
    const auto large = names("a", 50);
    library_->create_playlist("Large", large);
    clock_->advance(1s);
    const auto middle = names("b", 30);
    library_->create_playlist("Middle", middle);

    // Creating playlists on the library directly announces nothing, so the first message on the
    // topic already holds all three.
    library_->publish_playlists(*backend_holder_);
    auto list = nth("music/playlists", 0)["playlists"];
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["files"], ordered_json(small));
    EXPECT_EQ(list[1]["files"], ordered_json(large));
    EXPECT_EQ(list[2]["files"], ordered_json(middle));
    // Only the tags are given up; the 50 file names above are still complete.
    EXPECT_EQ(list[1]["files_meta"], ordered_json::array());
    // Seven names but five records: the missing file and the one outside the folder are listed
    // without tags.
    ASSERT_EQ(list[0]["files_meta"].size(), 5u);
    EXPECT_EQ(list[0]["files_meta"][0], (ordered_json{{"file", "c0.mp3"},
                                                      {"title", std::string(300, 'T')},
                                                      {"artist", std::string(40, 'A')},
                                                      {"duration", 1}}));
    EXPECT_EQ(list[2]["files_meta"].size(), 30u);
    EXPECT_LE(common::dumps(ordered_json{{"playlists", list}}).size(), MusicLibrary::kPanelBudgetBytes);
}

TEST_F(LibraryOverMqtt, UpdatesAPresetsSpeakersAndVolume) {
    write(folders_.support() / "music_presets.json", R"({"presets": [
        {"id": "preset_1", "name": "Morning", "speaker_ids": ["105"], "volume": 70},
        {"id": "preset_2", "name": "Night", "speaker_ids": [], "volume": 20}]})");
    // The blanks around the preset id are trimmed. Of the speakers, "101#2101" keeps the part
    // before "#" and the blank one is dropped, which leaves 101 and 601. Volume 130 is clamped to
    // 100.
    command({{"command", "update_music_preset"},
             {"preset_id", " preset_1 "},
             {"speaker_ids", {"101#2101", " ", "601"}},
             {"volume", 130},
             {"request_id", "r1"}});
    auto answer = nth("music/preset_update_response", 0);
    EXPECT_EQ(answer["success"], true);
    EXPECT_EQ(answer["request_id"], "r1");
    EXPECT_EQ(answer["preset"]["speaker_ids"], (ordered_json{"101", "601"}));
    EXPECT_EQ(answer["preset"]["volume"], 100);
    // A successful update also sends the whole list, without a request_id because nobody asked for
    // it.
    auto all = nth("music/presets_response", 0);
    EXPECT_FALSE(all.contains("request_id"));
    EXPECT_EQ(all["presets"][1]["name"], "Night");

    const auto stored = read_json(folders_.support() / "music_presets.json")["presets"][0];
    EXPECT_EQ(stored["speaker_ids"], (ordered_json{"101", "601"}));
    EXPECT_EQ(stored["volume"], 100);

    // "id" is accepted in place of "preset_id".
    command({{"command", "update_music_preset"}, {"id", "preset_9"}, {"volume", 10}});
    EXPECT_EQ(nth("music/preset_update_response", 1)["error"], "Preset not found");
    command({{"command", "get_music_presets"}, {"request_id", "r2"}});
    // This is only the second list message, so the failed update before it announced none.
    EXPECT_EQ(nth("music/presets_response", 1)["request_id"], "r2");
}

TEST_F(LibraryOverMqtt, KeepsPlayerBlocksToTheirOwners) {
    const auto file = folders_.support() / "player_blocks.json";
    write(file, R"({"blocks": [{"id": "old", "name": "Lobby", "speaker": "300"}], "updated_at": null})");
    auto upsert = [](const std::string& owner, ordered_json block, bool admin = false) {
        return ordered_json{
            {"command", "player_block_upsert"}, {"server_id", "Hall"}, {"block", std::move(block)},
            {"owner_username", owner},          {"is_admin", admin},   {"request_id", "u"}};
    };
    constexpr const char* kBlocks = "music/player_blocks_response";
    // The number of answers expected so far. It serves as the index of the next one and is
    // compared with the real count at the end, so an answer to an ignored command would be
    // noticed.
    std::size_t answers = 0;
    // Reads the file again on each call, so it shows what was saved and not what the backend holds
    // in memory. A block that is not there gives JSON null.
    auto stored = [&](const std::string& id) {
        const auto doc = read_json(file);
        for (const auto& b : doc["blocks"])
            if (b["id"] == id) return b;
        return ordered_json();
    };

    // A new block of alice's; volume 0 means the default.
    command(upsert("alice", {{"id", "b1"}, {"speaker", "105#2005"}, {"volume", 0}}));
    auto first = nth(kBlocks, answers++);
    EXPECT_EQ(first["owner_username"], "alice");
    ASSERT_EQ(first["blocks"].size(), 1u);  // the shared block is not listed for a named user
    // Everything the command left out is filled in: the name falls back to the id, the playlist to
    // "__all__" and the play mode to "off". The speaker "105#2005" is cut to "105".
    EXPECT_EQ(stored("b1"), (ordered_json{{"id", "b1"},
                                          {"name", "b1"},
                                          {"playlist_id", "__all__"},
                                          {"speaker", "105"},
                                          {"volume", 80},
                                          {"play_mode", "off"},
                                          {"current_file", ""},
                                          {"owner_username", "alice"},
                                          {"owner_id", "alice"}}));
    EXPECT_EQ(stored("old")["owner_username"], "__shared__");  // stamped on the first load

    // Ignored without an answer: another user, no console, another console, a new block without owner.
    command(upsert("bob", {{"id", "b1"}, {"name", "Bob's"}}));
    command(
        {{"command", "player_block_delete"}, {"server_id", "Hall"}, {"id", "b1"}, {"owner_username", "bob"}});
    auto no_console = upsert("alice", {{"id", "b1"}, {"name", "X"}});
    no_console.erase("server_id");
    command(no_console);
    auto other_console = upsert("alice", {{"id", "b1"}, {"name", "X"}});
    other_console["server_id"] = "Lobby";
    command(other_console);
    command(upsert("", {{"id", "b2"}}));
    // A get without a console is answered; it marks the end of the ignored ones.
    command({{"command", "get_player_blocks"}, {"request_id", "g"}});
    // The five commands before it sent nothing, so this answer is the second on the topic.
    auto listed = nth(kBlocks, answers++);
    EXPECT_EQ(listed["request_id"], "g");
    EXPECT_FALSE(listed.contains("owner_username"));
    // Without a user name the shared block is listed next to alice's; "b2" was never created.
    EXPECT_EQ(listed["blocks"].size(), 2u);
    EXPECT_EQ(stored("b1")["name"], "b1");

    // An administrator may change it; the owner stays. Anyone may change a shared block.
    command(upsert("bob", {{"id", "b1"}, {"name", "Admin's"}, {"volume", "130"}}, true));
    EXPECT_EQ(nth(kBlocks, answers++)["blocks"].size(), 0u);  // bob owns none
    EXPECT_EQ(stored("b1")["name"], "Admin's");
    EXPECT_EQ(stored("b1")["owner_username"], "alice");
    EXPECT_EQ(stored("b1")["volume"], 100);
    command(upsert("bob", {{"id", "b1"}, {"name", "Admin's"}, {"volume", 1e300}}, true));
    // Called for its wait: the file may be read only after the command has been handled.
    nth(kBlocks, answers++);
    EXPECT_EQ(stored("b1")["volume"], 100);  // far beyond any integer
    command(upsert("bob", {{"id", "old"}, {"name", "Hall music"}}));
    nth(kBlocks, answers++);
    EXPECT_EQ(stored("old")["name"], "Hall music");
    // The update named no speaker, and the "300" from before is gone: an upsert replaces the whole
    // block and does not merge into it.
    EXPECT_EQ(stored("old")["speaker"], "");
    EXPECT_EQ(stored("old")["owner_username"], "__shared__");

    // The console may also be given as console_name.
    command({{"command", "player_block_delete"},
             {"console_name", "Hall"},
             {"id", "b1"},
             {"owner_username", "alice"}});
    nth(kBlocks, answers++);
    EXPECT_TRUE(stored("b1").is_null());
    EXPECT_EQ(messages_.count(kBlocks), answers);
}

TEST_F(LibraryOverMqtt, RefusesToChangeAnUnreadableBlockFile) {
    const auto file = folders_.support() / "player_blocks.json";
    write(file, "{not json");
    command({{"command", "player_block_upsert"},
             {"server_id", "Hall"},
             {"block", {{"id", "b1"}}},
             {"owner_username", "alice"}});
    // Administrator rights do not help here, because the file itself can't be read.
    command({{"command", "player_block_delete"}, {"server_id", "Hall"}, {"id", "b1"}, {"is_admin", true}});
    command({{"command", "get_player_blocks"}, {"request_id", "g"}});
    // The first answer on the topic belongs to the get, so neither of the two changes was
    // answered.
    EXPECT_EQ(nth("music/player_blocks_response", 0)["request_id"], "g");
    EXPECT_EQ(common::read_file(file), "{not json");
}

TEST_F(LibraryOverMqtt, ListsTheFolderAndReloadsPlaylistsTheWebConsoleWrote) {
    // One letter is enough content, because the listing goes by name and does not look into the
    // files.
    write(folders_.music() / "b.mp3", "x");
    write(folders_.music() / "a.wav", "x");
    command({{"command", "get_list"}});
    auto list = nth("music/list_response", 0);
    EXPECT_EQ(list["status"], "success");
    EXPECT_EQ(list["files"], (ordered_json{"a.wav", "b.mp3"}));
    EXPECT_EQ(list["count"], 2);

    // Written past the library, as another program would do it; the message below tells the
    // backend to load the file again.
    write(folders_.music() / "playlists.json",
          R"({"playlists": {"playlist_5": {"id": "playlist_5", "name": "Web", "files": ["a.wav"]}}})");
    ASSERT_TRUE(observer_->publish("music/playlist_update", R"({"action": "reload", "server_id": "Hall"})", 1)
                    .wait(5s));
    EXPECT_EQ(nth("music/playlists_response", 0)["playlists"][0]["name"], "Web");
    // The reload reached the library itself and not only the announcement.
    EXPECT_EQ(library_->get_playlist_files("playlist_5"), (std::vector<std::string>{"a.wav"}));
}

}  // namespace
}  // namespace qiv::audio
