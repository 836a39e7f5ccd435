/*
 * Exercises MusicBackend first without a broker, by routing payloads straight into it, and then
 * over MQTT. In the MQTT tests the observer publishes a request, the shared backend client
 * delivers it to the backend, and the reply returns into the test's log_. RecordingHandlers takes
 * the place of playback and notes the commands handed on, and a fake clock moves throttles, ages
 * and scheduled tasks forward by exact amounts. To prove that nothing more was sent, several tests
 * publish a marker or a valid request afterwards and count messages once it has arrived.
 */
#include "audio/music_backend.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/clock.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/mqtt.hpp"
#include "common/scheduler.hpp"
#include "tests/audio/music_broker_suite.hpp"
#include "tests/audio/music_topics.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/mosquitto_broker.hpp"
#include "tests/support/test_paths.hpp"

namespace qiv::audio {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

// Records what the backend hands on.
class RecordingHandlers : public MusicHandlers {
public:
    void play(MusicBackend&, const ordered_json& cmd, std::stop_token) override { add("play", cmd); }
    void session_command(MusicBackend&, const std::string& name, const ordered_json& cmd) override {
        add(name, cmd);
    }
    void library_command(MusicBackend&, const std::string& name, const ordered_json& cmd) override {
        add(name, cmd);
    }
    void resolve_radio(MusicBackend&, const ordered_json& cmd) override { add("resolve_radio", cmd); }
    void reload_playlists(MusicBackend&) override { add("reload", {}); }
    void handle_equalizer_settings(MusicBackend&, const ordered_json& rec) override { add("equalizer", rec); }
    void handle_rtp_lease(MusicBackend&, const std::string& port, const std::string& payload) override {
        add("lease " + port, payload);
    }
    // Fixed length, so the file written by a test need not be real audio; it comes back as the
    // duration 180.0 in the clients list.
    double probe_duration(const std::string&) override { return 180.0; }

    // Gives a copy made under the lock, because a play may be recorded from another thread while
    // the test reads.
    std::vector<std::string> names() {
        std::lock_guard lk(mu_);
        return names_;
    }

private:
    // Keeps the name and drops the command's content, so these tests show which commands were
    // handed on, not with which fields.
    void add(const std::string& name, const ordered_json&) {
        std::lock_guard lk(mu_);
        names_.push_back(name);
    }
    std::mutex mu_;
    std::vector<std::string> names_;
};

MusicBackendConfig config_for(const std::string& name, const test::TempDir& root,
                              std::shared_ptr<common::Clock> clock, std::shared_ptr<MusicHandlers> handlers) {
    MusicBackendConfig cfg;
    cfg.console_name = name;
    cfg.s_path = root.path().string();
    cfg.music_path = (root.path() / "music").string();
    cfg.clock = std::move(clock);
    cfg.handlers = std::move(handlers);
    return cfg;
}

TEST(MusicServerFilter, CarriesOutWhatIsMeantForThisConsole) {
    test::TempDir root;
    auto handlers = std::make_shared<RecordingHandlers>();
    {
        // Built without an MQTT client, since payloads are routed in by a direct call. The
        // enclosing block matters: leaving it destroys the backend and joins the play threads
        // before the last count.
        MusicBackend backend(nullptr,
                             config_for("Hall", root, std::make_shared<common::FakeClock>(), handlers));
        EXPECT_EQ(backend.server_id(), "Hall");
        backend.active_streams().set(
            "web_1",
            std::make_shared<StreamInfo>("web_1", std::vector<std::string>{"105"}, "/m/a.mp3", 105LL, 80, 0));

        struct Case {
            const char* payload;
            const char* executed;  // the name handed on, or nullptr when ignored
        };
        // Client control is carried out if the client id is a session here, if the console named
        // is Hall after trimming, or if no console is named. A stop is also accepted when the
        // capture or Bluetooth id itself contains Hall, but a volume change with such an id is
        // not. An empty server_id falls through to console_name, so that play runs.
        // get_player_blocks and update_music_preset are handed on even when Lobby is named, while
        // get_list is not.
        const Case cases[] = {
            // Client control for a session of this console, addressed to another: carried out.
            {R"({"command":"volume","client_id":"web_1","server_id":"Lobby","volume":30})", "volume"},
            {R"({"command":"volume","client_id":"web_9","server_id":"Lobby"})", nullptr},
            {R"({"command":"volume","client_id":"web_9"})", "volume"},  // no console: every console acts
            {R"({"command":"pause","client_id":"web_9","console_name":" Hall "})", "pause"},
            // A stop of this console's capture sent to a stale owner name.
            {R"({"command":"stop","client_id":"online_music_105_Hall_site3","server_id":"Lobby"})", "stop"},
            {R"({"command":"stop","client_id":"bluetooth_105_Hall","console_name":"Lobby"})", "stop"},
            {R"({"command":"stop","client_id":"online_music_105_Lobby_site3","server_id":"Lobby"})", nullptr},
            {R"({"command":"volume","client_id":"online_music_105_Hall_site3","server_id":"Lobby"})",
             nullptr},
            {R"({"command":"stop","server_id":"Lobby"})",
             nullptr},  // no client id: another console's stop-all
            {R"({"command":"stop"})", "stop"},
            {R"({"command":"play","speakers":[105],"file":"a.mp3"})", "play"},
            {R"({"command":"play","server_id":"Lobby","file":"a.mp3"})", nullptr},
            {R"({"command":"play","server_id":"","console_name":"Hall","file":"a.mp3"})", "play"},
            {R"({"command":"get_list","server_id":"Lobby"})", nullptr},
            {R"({"command":"get_list"})", "get_list"},
            {R"({"command":"get_player_blocks","server_id":"Lobby"})", "get_player_blocks"},
            {R"({"command":"update_music_preset","console_name":"Lobby","preset_id":"p"})",
             "update_music_preset"},
            {R"({"command":"resolve_radio","url":"http://r"})", "resolve_radio"},
            {R"({"command":"dance","client_id":"web_1"})", nullptr},  // unknown: no reply, no change
        };
        std::vector<std::string> expected;
        for (const auto& c : cases) {
            test::route_to_music(backend, "music/command", c.payload);
            if (c.executed) expected.push_back(c.executed);
        }
        test::route_to_music(backend, "music/playlist_update", R"({"action":"reload","server_id":"Lobby"})");
        test::route_to_music(backend, "music/playlist_update", R"({"action":"reload","server_id":"Hall"})");
        test::route_to_music(backend, "music/playlist_update", R"({"action":"reload"})");
        test::route_to_music(backend, "music/playlist_update", R"({"action":"reload",})");  // strict parse
        test::route_to_music(backend, "smartpanel/equalizer", "\xEF\xBB\xBF{\"preamp\": 3,}");
        test::route_to_music(backend, "qiv/rtp/lease/105", "");
        // Four of the six messages above are handed on. The reload for Lobby and the one with a
        // trailing comma are dropped; the equalizer message is accepted in spite of its byte-order
        // mark and trailing comma, and an empty lease payload still counts.
        expected.insert(expected.end(), {"reload", "reload", "equalizer", "lease 105"});

        // play runs on its own thread; the destructor joins it.
        auto names = handlers->names();
        // A play may be recorded at any point relative to the others, so it is removed from both
        // lists and the rest is compared in exact order.
        std::erase(names, "play");
        auto no_play = expected;
        std::erase(no_play, "play");
        EXPECT_EQ(names, no_play);
    }
    auto names = handlers->names();
    // Two of the three play cases are meant for this console. The backend is gone by now, so
    // neither can still be on its way.
    EXPECT_EQ(std::count(names.begin(), names.end(), "play"), 2);
}

TEST(MusicBackendIdentity, FallsBackToABackendName) {
    test::TempDir root;
    MusicBackend backend(nullptr, config_for("  ", root, std::make_shared<common::FakeClock>(), nullptr));
    EXPECT_EQ(backend.server_id(), "Console_Backend");
    // The part of the speaker from # on is left out of the id: 105#2005 gives 105.
    EXPECT_EQ(backend.make_bluetooth_client_id("105#2005"), "bluetooth_105_Console_Backend");
    EXPECT_TRUE(std::filesystem::is_directory(root.path() / "music"));
    EXPECT_EQ(backend.equalizer_settings().equalizer_bands, "0 0 0 0 0 0 0 0 0 0");
}

// One broker and two long-lived clients for the whole suite (a new Paho connect costs ~2 s).
class MusicOverMqtt : public ::testing::Test {
protected:
    // broker_ and observer_ are borrowed from suite_, which owns them; backend_client_ is a shared
    // pointer because each backend is given one.
    static void SetUpTestSuite() {
        suite_ = new test::MusicBrokerSuite();
        const auto error = suite_->start({}, "music/#");
        ASSERT_TRUE(error.empty()) << error;
        broker_ = suite_->broker.get();
        backend_client_ = suite_->backend_client;
        observer_ = suite_->observer.get();
    }
    static void TearDownTestSuite() {
        backend_client_.reset();
        delete suite_;
    }

    void SetUp() override {
        clock_ = std::make_shared<common::FakeClock>();
        common::log_set_clock(clock_);
        log_path_ = root_.path() / "terminal_logs.txt";
        ASSERT_TRUE(common::log_open(log_path_, false));
        suite_->record_into(&log_);
    }
    // The backend stops while the recorder and the log are still in place. The recorder is then
    // detached, because the shared client outlives this test's log_.
    void TearDown() override {
        stop_backend();
        suite_->record_into(nullptr);
        common::log_close();
        common::log_set_clock(nullptr);
    }

    MusicBackend& start_backend(const std::string& name) {
        backend_ =
            std::make_unique<MusicBackend>(backend_client_, config_for(name, root_, clock_, handlers_));
        suite_->route_to(backend_.get());
        return *backend_;
    }
    void stop_backend() {
        // Routing ends first, so the shared client has no pointer to a backend that is being
        // destroyed.
        suite_->route_to(nullptr);
        backend_.reset();
    }
    // The backend's subscriptions are in place once a message on one of them comes back.
    bool wait_subscribed(MusicBackend&) {
        // A probe published before the subscription exists is lost, so it is sent again until one
        // arrives as lease 1, with up to 200 ms of waiting between tries.
        return test::wait_until([&] {
            observer_->publish("qiv/rtp/lease/1", "probe", 1).wait(2s);
            return test::wait_until(
                [&] {
                    auto n = handlers_->names();
                    return std::find(n.begin(), n.end(), "lease 1") != n.end();
                },
                200ms);
        });
    }
    // Waits for the publication to complete, so commands sent one after another keep their order.
    void command(const std::string& payload) {
        ASSERT_TRUE(observer_->publish("music/command", payload, 1).wait(5s));
    }
    // Parses each payload and throws on one that is not JSON, so it cannot be used for the marker
    // topic, whose payload is x.
    std::vector<ordered_json> received(const std::string& topic) {
        std::vector<ordered_json> out;
        for (const auto& m : log_.all())
            if (m.topic == topic) out.push_back(ordered_json::parse(m.payload));
        return out;
    }
    std::size_t log_count(const std::string& needle) {
        std::ifstream in(log_path_);
        std::stringstream ss;
        ss << in.rdbuf();
        const std::string text = ss.str();
        std::size_t n = 0;
        for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
        return n;
    }

    static inline test::MusicBrokerSuite* suite_ = nullptr;
    static inline test::MosquittoBroker* broker_ = nullptr;
    static inline std::shared_ptr<common::MqttClient> backend_client_;
    static inline common::MqttClient* observer_ = nullptr;

    test::TempDir root_;
    std::shared_ptr<common::FakeClock> clock_;
    // New for each test, which wait_subscribed relies on: a lease 1 left from an earlier test
    // would end its wait too early.
    std::shared_ptr<RecordingHandlers> handlers_ = std::make_shared<RecordingHandlers>();
    std::filesystem::path log_path_;
    test::MessageLog log_;
    std::unique_ptr<MusicBackend> backend_;
};

constexpr const char* kActive = "music/active_clients_response";

TEST_F(MusicOverMqtt, AnswersALenientGetActiveClientsAndDropsArraysWithOneWarningAMinute) {
    auto& backend = start_backend("Hall");
    backend.setup_subscriptions();
    ASSERT_TRUE(wait_subscribed(backend));
    // Byte-order mark, trailing comma, and another console named: still answered.
    command("\xEF\xBB\xBF {\"command\":\"get_active_clients\",\"server_id\":\"Lobby\",} ");
    ASSERT_TRUE(log_.wait_count(kActive, 1));
    auto answer = received(kActive).at(0);
    EXPECT_EQ(answer["success"], true);
    EXPECT_EQ(answer["server_id"], "Hall");
    EXPECT_EQ(answer["count"], 0);
    EXPECT_TRUE(answer["clients"].is_array());

    // The last bracket is the first character of the payload itself; each check below appends the
    // rest, such as 3] for the payload [3].
    const std::string warning = "⚠️ Ignoring MQTT payload on music/command (invalid JSON) — preview: [";
    command(R"([{"command":"get_active_clients"}])");
    // Different content, same minute: the fake clock has not moved, so this payload and the next
    // add no warning.
    command("[1, 2]");
    command("play please");
    clock_->advance(200ms);  // past the forced throttle
    command(R"({"command":"get_active_clients"})");
    ASSERT_TRUE(log_.wait_count(kActive, 2));  // the arrays were handled before it
    EXPECT_EQ(log_count("Ignoring MQTT payload on music/command"), 1u);
    EXPECT_EQ(log_count(warning + "{\"command\":\"get_active_clients\"}]"), 1u);

    // Now 60.2 s after the first warning, so the next bad payload is reported again and the total
    // becomes 2.
    clock_->advance(60s);
    command("[3]");
    command(R"({"command":"get_active_clients"})");
    ASSERT_TRUE(log_.wait_count(kActive, 3));
    EXPECT_EQ(log_count("Ignoring MQTT payload on music/command"), 2u);
    EXPECT_EQ(log_count(warning + "3]"), 1u);
    EXPECT_EQ(log_.count(kActive), 3u);  // the arrays got no answer
}

TEST_F(MusicOverMqtt, ThrottlesTheActiveClientsList) {
    auto& backend = start_backend("Hall");
    // Counted from here, the calls come at 0, 0.05, 0.5, 0.8 and 0.9 s, and those at 0, 0.8 and
    // 0.9 s are published. Dropped calls do not restart the wait: the fourth comes only 0.3 s
    // after the third yet goes out, because the last published list is 0.8 s old.
    backend.send_active_clients_list(true);
    clock_->advance(50ms);
    backend.send_active_clients_list(true);  // forced, 0.05 s later: nothing
    clock_->advance(450ms);
    backend.send_active_clients_list(false);  // 0.5 s after the last: nothing
    clock_->advance(300ms);
    backend.send_active_clients_list(false);  // 0.8 s: published
    clock_->advance(100ms);
    backend.send_active_clients_list(true);  // forced 0.1 s later: published
    ASSERT_TRUE(log_.wait_count(kActive, 3));
    // A marker published after them shows nothing else was on its way.
    ASSERT_TRUE(observer_->publish("music/marker", "x", 1).wait(5s));
    ASSERT_TRUE(log_.wait_count("music/marker", 1));
    EXPECT_EQ(log_.count(kActive), 3u);
}

TEST_F(MusicOverMqtt, ListsEverySessionKindTheCaptureAndTheAirPlayReceiver) {
    auto& backend = start_backend("Hall");
    backend.setup_subscriptions();
    ASSERT_TRUE(wait_subscribed(backend));
    const double now = clock_->wall_seconds();
    common::write_file(root_.path() / "music" / "song.mp3", "ID3");
    auto info =
        std::make_shared<StreamInfo>("web_1", std::vector<std::string>{"105", "106"},
                                     (root_.path() / "music" / "song.mp3").string(), 105LL, 70, now - 50);
    // Elapsed is the 20 s since playback started plus the offset of 5 s into the file, which gives
    // 25.0; the creation time 50 s ago plays no part.
    info->update([&](StreamState& s) {
        s.is_playing = true;
        s.playback_start_time = now - 20;
        s.file_start_offset = 5;
        s.playlist_id = "pl1";
    });
    backend.active_streams().set("web_1", info);

    // Reports an ended process behind a record that still says is_playing, so the listing has to
    // correct it.
    struct FinishedProcess : SessionProcess {
        bool is_running() const override { return false; }
        void stop() override {}
    };
    // speakers is a bare number here and is listed as an array with 601 as text. start_time is a
    // time of day, not seconds, and the expected 30.0 matches created_time instead.
    auto azan = std::make_shared<DictStreamEntry>(ordered_json{{"client_id", "azan_Hall"},
                                                               {"speakers", 601},
                                                               {"port", 601},
                                                               {"is_playing", true},
                                                               {"is_azan", true},
                                                               {"stream_type", "azan"},
                                                               {"file", "/a/azan1.mp3"},
                                                               {"created_time", now - 30},
                                                               {"start_time", "12:00:00"}},
                                                  std::make_shared<FinishedProcess>());
    backend.active_streams().set("azan_Hall", azan);
    // This record has no volume, is_playing or process; it is still listed as playing, with a
    // volume of 80 and its own server_id Lobby.
    backend.active_streams().set("microphone_107", std::make_shared<DictStreamEntry>(ordered_json{
                                                       {"speakers", ordered_json::array({"107"})},
                                                       {"rtp_port", 107},
                                                       {"is_microphone", true},
                                                       {"stream_type", "microphone"},
                                                       {"start_time", now - 10},
                                                       {"server_id", "Lobby"}}));
    // Paused: its speakers stay held, so it is listed as paused at the position it reached.
    auto paused =
        std::make_shared<StreamInfo>("web_2", std::vector<std::string>{"110"},
                                     (root_.path() / "music" / "song.mp3").string(), 110LL, 60, now - 40);
    // The list shows the stored 12 s; the 8 s since the pause are not added.
    paused->update([&](StreamState& s) {
        s.is_playing = false;
        s.paused_at = now - 8;
        s.file_start_offset = 12;
    });
    backend.active_streams().set("web_2", paused);
    backend.set_online_music_data({{"speaker_no", 108},
                                   {"source", "web"},
                                   {"site_id", "4"},
                                   {"site_url", "radio.example"},
                                   {"start_time", now - 3}});
    // The padded name still matches Hall after trimming, and this status itself triggers the list,
    // so no request is sent.
    ASSERT_TRUE(
        observer_
            ->publish(
                "music/airplay_status",
                ordered_json{{"server_id", " Hall "},
                             {"client", {{"client_id", "airplay_rtp_109_Hall"}, {"created_time", now - 7.5}}}}
                    .dump(),
                1)
            .wait(5s));
    ASSERT_TRUE(log_.wait_count(kActive, 1));  // answered at once, forced

    // The four registered sessions come in the order they were added, with the AirPlay client
    // last, so the checks below go by index.
    auto clients = received(kActive).at(0)["clients"];
    ASSERT_EQ(clients.size(), 5u);  // no capture row: nothing says it runs

    const auto& file = clients[0];
    EXPECT_EQ(file["client_id"], "web_1");
    EXPECT_EQ(file["file_name"], "song.mp3");
    EXPECT_EQ(file["speakers"], ordered_json::array({"105", "106"}));
    EXPECT_EQ(file["elapsed_time"], 25.0);
    EXPECT_EQ(file["duration"], 180.0);  // probed once
    EXPECT_EQ(file["playlist_id"], "pl1");
    EXPECT_EQ(file["play_mode"], "all");
    EXPECT_EQ(file["stream_type"], "music");
    EXPECT_EQ(file["server_id"], "Hall");
    EXPECT_EQ(file["is_playing"], true);
    EXPECT_EQ(file["status"], "playing");

    const auto& call = clients[1];
    EXPECT_EQ(call["rtp_port"], 601);
    EXPECT_EQ(call["speakers"], ordered_json::array({"601"}));
    EXPECT_EQ(call["file_name"], "azan1.mp3");
    EXPECT_EQ(call["is_playing"], false);  // its process ended
    EXPECT_EQ(call["elapsed_time"], 30.0);
    EXPECT_EQ(call["is_azan"], true);
    EXPECT_EQ(call["is_microphone"], false);
    // The correction is also stored in the registered entry, not just made in the reply.
    EXPECT_EQ((*std::get<std::shared_ptr<DictStreamEntry>>(*backend.active_streams().get("azan_Hall"))
                    ->record())["is_playing"],
              false);
    EXPECT_EQ(log_count("⚠️ Process stopped for azan_Hall, updating is_playing to False"), 1u);

    const auto& mic = clients[2];
    EXPECT_EQ(mic["server_id"], "Lobby");
    EXPECT_EQ(mic["is_playing"], true);
    EXPECT_EQ(mic["volume"], 80);
    EXPECT_EQ(mic["stream_type"], "microphone");

    const auto& held = clients[3];
    EXPECT_EQ(held["client_id"], "web_2");
    EXPECT_EQ(held["is_playing"], false);
    EXPECT_EQ(held["status"], "paused");
    EXPECT_EQ(held["elapsed_time"], 12.0);

    EXPECT_EQ(clients[4]["client_id"], "airplay_rtp_109_Hall");
    // The client was created 7.5 s ago; the expected value is in whole seconds, cut down to 7.
    EXPECT_EQ(clients[4]["elapsed_time"], 7);
}

TEST_F(MusicOverMqtt, ListsALiveCaptureThatHasNotRegisteredItself) {
    test::TempDir root;
    // Declared before the backend, whose probe refers to it, so it outlives the backend; atomic,
    // so a probe called from another thread may read it.
    std::atomic<bool> capture_running{true};
    auto cfg = config_for("Hall", root, clock_, handlers_);
    cfg.app.capture.capture_running = [&] { return capture_running.load(); };
    // Built directly and not through start_backend, which has no way to set the probe. No messages
    // are routed to it; the test calls it itself.
    MusicBackend backend(backend_client_, cfg);
    const double now = clock_->wall_seconds();
    backend.set_online_music_data({{"speaker_no", 108},
                                   {"source", "web"},
                                   {"site_id", "04"},
                                   {"site_url", "radio.example"},
                                   {"start_time", now - 3}});
    backend.send_active_clients_list(true);
    ASSERT_TRUE(log_.wait_count(kActive, 1));
    auto row = received(kActive).at(0)["clients"].at(0);
    // Speaker, console and site make up the id; the site 04 loses its leading zero and becomes
    // site4.
    EXPECT_EQ(row["client_id"], "online_music_108_Hall_site4");
    EXPECT_EQ(row["file"], "online://radio.example");
    EXPECT_EQ(row["file_name"], "radio.example");
    EXPECT_EQ(row["rtp_port"], 108);
    EXPECT_EQ(row["elapsed_time"], 3.0);
    EXPECT_EQ(row["is_online_music"], true);

    // Once the capture registers itself under that id, it is listed once.
    backend.active_streams().set(
        "online_music_108_Hall_site4",
        std::make_shared<DictStreamEntry>(ordered_json{{"is_online_music", true}, {"rtp_port", 108}}));
    clock_->advance(1s);
    backend.send_active_clients_list(true);
    ASSERT_TRUE(log_.wait_count(kActive, 2));
    EXPECT_EQ(received(kActive).at(1)["count"], 1);

    // Both have to go: the registered entry would be listed by itself. The stored online music
    // data remains, and alone it makes no row.
    capture_running = false;
    backend.active_streams().clear();
    clock_->advance(1s);
    backend.send_active_clients_list(true);
    ASSERT_TRUE(log_.wait_count(kActive, 3));
    EXPECT_EQ(received(kActive).at(2)["count"], 0);
}

TEST_F(MusicOverMqtt, PublishesStatusOnceInsideTheWindow) {
    auto& backend = start_backend("Hall");
    // The sent messages are this one, the different text at 0.1 s, and that text again at 0.3 s,
    // when it is 0.2 s old, which makes three.
    backend.send_status_to_client("web_1", "playing", "پخش شد");
    clock_->advance(100ms);
    backend.send_status_to_client("web_1", "playing", "پخش شد");  // repeat 0.1 s later: dropped
    backend.send_status_to_client("web_1", "playing", "next");    // other message: sent
    clock_->advance(200ms);
    backend.send_status_to_client("web_1", "playing", "next");  // 0.2 s later: sent
    ASSERT_TRUE(observer_->publish("music/marker", "x", 1).wait(5s));
    ASSERT_TRUE(log_.wait_count("music/marker", 1));
    ASSERT_TRUE(log_.wait_count("music/status", 3));
    const auto statuses = received("music/status");
    ASSERT_EQ(statuses.size(), 3u);
    EXPECT_EQ(statuses[0]["message"], "پخش شد");
    EXPECT_EQ(statuses[0]["server_id"], "Hall");
    EXPECT_TRUE(statuses[0]["music_name"].is_null());
}

TEST_F(MusicOverMqtt, KeepsTheRetainedConfigAndRepeatsIt) {
    auto& backend = start_backend("Hall");
    backend.setup_subscriptions();
    // The scheduler follows the fake clock, so advancing it and calling run_due brings the
    // publication without real waiting.
    clock_->advance(300ms);
    backend.scheduler().run_due();  // the delayed publication
    ASSERT_TRUE(log_.wait_count("music/config", 1));
    const auto cfg = received("music/config").at(0);
    EXPECT_EQ(cfg, (ordered_json{{"server_id", "Hall"}, {"console_name", "Hall"}}));

    clock_->advance(700ms);
    backend.scheduler().run_due();  // the periodic publisher's first run
    ASSERT_TRUE(log_.wait_count("music/config", 2));
    backend.setup_subscriptions();  // a reconnect: one more delayed publication, no second periodic task
    // Far enough for both the new delayed publication and the next periodic one, which raises the
    // total from 2 to 4.
    clock_->advance(300s);
    // Repeated calls give a second periodic task, if the reconnect had added one, the chance to
    // show as a fifth message.
    for (int i = 0; i < 3; ++i) backend.scheduler().run_due();
    ASSERT_TRUE(log_.wait_count("music/config", 4));
    ASSERT_TRUE(observer_->publish("music/marker", "x", 1).wait(5s));
    ASSERT_TRUE(log_.wait_count("music/marker", 1));
    EXPECT_EQ(log_.count("music/config"), 4u);

    // A late subscriber finds it retained.
    test::MessageLog late_log;  // outlives the client that records into it
    common::MqttClient late(broker_->client_options());
    late.set_message_callback(late_log.recorder());
    ASSERT_TRUE(late.connect(10s).ok());
    ASSERT_TRUE(late.subscribe("music/config", 1).wait(5s));
    ASSERT_TRUE(late_log.wait_count("music/config", 1));
    EXPECT_TRUE(late_log.all().at(0).retained);
    late.disconnect();
    // The broker serves the whole suite, so the retained config is removed; in MQTT an empty
    // retained payload does that.
    observer_->publish("music/config", "", 1, true).wait(5s);
}

TEST_F(MusicOverMqtt, ChecksSpeakersOnItsSchedule) {
    auto& backend = start_backend("Hall");
    const auto file = root_.path() / "Support" / "Speakers.txt";
    const double now = clock_->wall_seconds();
    ordered_json rows = ordered_json::array();
    // The last of the 15 fields, index 14, is the time the speaker was last heard.
    rows.push_back({"A", "ip", 105, "80", 0, 0, 0, "", "", 0, "mac", 0, "QIV", "1403", now - 56});
    ASSERT_TRUE(common::atomic_write(file, rows.dump()));
    backend.setup_subscriptions();
    clock_->advance(5s);
    backend.scheduler().run_due();  // first check, 5 s on: last heard 61 s ago
    auto after = ordered_json::parse(*common::read_file(file));
    // The check appends a sixteenth field, 0, to a speaker silent for just over a minute.
    EXPECT_EQ(after[0].size(), 16u);
    EXPECT_EQ(after[0][15], 0);
}

}  // namespace
}  // namespace qiv::audio
