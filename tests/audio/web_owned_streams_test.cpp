// The backend's table of the web console's own senders, and port releases that leave them alone.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "audio/music_service.hpp"
#include "audio/web_owned_streams.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/test_paths.hpp"

using namespace qiv;
using namespace qiv::audio;
using namespace std::chrono_literals;
using nlohmann::ordered_json;

namespace {

// Gives each test a MusicService for the console "Hall" over a fresh directory tree. The tests
// call the message handlers directly with JSON text and then look at the backend's table of active
// streams.
class WebOwnedStreamsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(root_.path() / "music");
        std::filesystem::create_directories(root_.path() / "Support");
        MusicServiceConfig cfg;
        cfg.backend.console_name = "Hall";
        cfg.backend.s_path = root_.path().string();
        cfg.backend.music_path = (root_.path() / "music").string();
        cfg.support_dir = root_.path() / "Support";
        cfg.group_file = root_.path() / "Support" / "Group.txt";
        service_ = std::make_unique<MusicService>(nullptr, cfg);
    }

    // Returns a copy of the entry's JSON, so a record fetched earlier doesn't change with the
    // table. The result is empty when the id is absent and also when the entry is of another kind
    // than DictStreamEntry.
    std::optional<ordered_json> record(const std::string& id) {
        auto e = service_->backend().active_streams().get(id);
        if (!e) return std::nullopt;
        auto* d = std::get_if<std::shared_ptr<DictStreamEntry>>(&*e);
        return d ? std::optional<ordered_json>(*(*d)->record()) : std::nullopt;
    }

    // Declared before the service so that it is destroyed after it: the directory outlives the
    // service that uses it.
    test::TempDir root_{"qiv-web-owned"};
    std::unique_ptr<MusicService> service_;
};

TEST_F(WebOwnedStreamsTest, MicrophoneNoticesRegisterOneEntryPerPortForThisConsoleOnly) {
    auto& s = *service_;
    // The notice names no server_id and is taken as meant for this console.
    _handle_mc_stream_start(s, R"({"client_id":"microphone_101","port":101,"speakers":["101","x"]})");
    const auto first = record("microphone_101");
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["server_id"], "Hall");
    // Speaker numbers sent as text become integers, while text that is no number is kept as it
    // came.
    EXPECT_EQ((*first)["speakers"], ordered_json::parse(R"([101,"x"])"));
    EXPECT_EQ((*first)["file"], "Microphone Stream");
    EXPECT_EQ((*first)["volume"], 80);
    EXPECT_EQ((*first)["is_microphone"], true);

    // Another client on the same port replaces it; another console's notice changes nothing.
    _handle_mc_stream_start(s, R"({"client_id":"cast_a","port":"101","server_id":"Hall"})");
    EXPECT_FALSE(record("microphone_101"));
    ASSERT_TRUE(record("cast_a"));
    // With no speakers in the notice, the port itself becomes the only speaker. The port was sent
    // as the text "101" and is stored as the number 101.
    EXPECT_EQ((*record("cast_a"))["speakers"], ordered_json::array({101}));
    _handle_mc_stream_start(s, R"({"port":102,"server_id":"Lobby"})");
    EXPECT_FALSE(record("microphone_102"));
    // Without a client_id the entry is named after its port, here microphone_102. The same notice
    // addressed to "Lobby" registered nothing.
    _handle_mc_stream_start(s, R"({"port":102})");
    ASSERT_TRUE(record("microphone_102"));

    // A stop by an unknown id falls back to the port's default id.
    _handle_mc_stream_stop(s, R"({"client_id":"gone","port":102})");
    EXPECT_FALSE(record("microphone_102"));
    // The id matches, but the stop is addressed to another console, so the entry stays until a
    // stop without that server_id arrives.
    _handle_mc_stream_stop(s, R"({"client_id":"cast_a","server_id":"Lobby"})");
    EXPECT_TRUE(record("cast_a"));
    _handle_mc_stream_stop(s, R"({"client_id":"cast_a"})");
    EXPECT_FALSE(record("cast_a"));
}

TEST_F(WebOwnedStreamsTest, PortReleaseStopsLocalSessionsButNotTheWebsOwnSenders) {
    auto& table = service_->backend().active_streams();
    _handle_mc_stream_start(*service_, R"({"client_id":"microphone_101","port":101})");
    // These entries stand for local playback sessions: unlike the microphone entry on the same
    // port, they are to be stopped by a release. Their rtp_port is text, and must still match the
    // port in the request.
    table.set("online_music_101_Hall",
              std::make_shared<DictStreamEntry>(ordered_json{{"client_id", "online_music_101_Hall"},
                                                             {"rtp_port", "101"},
                                                             {"speakers", {101}},
                                                             {"is_online_music", true},
                                                             {"is_playing", true}}));
    table.set("online_music_105_Hall",
              std::make_shared<DictStreamEntry>(ordered_json{{"client_id", "online_music_105_Hall"},
                                                             {"rtp_port", "105"},
                                                             {"speakers", {105}},
                                                             {"is_online_music", true},
                                                             {"is_playing", true}}));
    _handle_rtp_port_release(*service_, R"({"ports":"101"})");  // not a list: ignored
    _handle_rtp_port_release(*service_, R"({"ports":["101"],"exclude_client_id":"","requester":"web"})");
    // The release finishes in the background, so the test has to wait for the entry to disappear.
    // Only then does it say anything that the microphone entry on port 101 and the session on port
    // 105 are still there.
    EXPECT_TRUE(test::wait_until([&] { return !table.contains("online_music_101_Hall"); }));
    EXPECT_TRUE(table.contains("microphone_101"));
    EXPECT_TRUE(table.contains("online_music_105_Hall"));
    // Port 105 is named here, yet its session must survive because its id is the excluded one.
    _handle_rtp_port_release(*service_, R"({"ports":[" 105 "],"exclude_client_id":"online_music_105_Hall"})");
    // Releases are handled in arrival order: once a later one has stopped its session, the one
    // before is done.
    table.set("online_music_106_Hall",
              std::make_shared<DictStreamEntry>(ordered_json{{"client_id", "online_music_106_Hall"},
                                                             {"rtp_port", "106"},
                                                             {"speakers", {106}},
                                                             {"is_online_music", true},
                                                             {"is_playing", true}}));
    // Checking 105 right after its own release would prove nothing, as the release might not have
    // run yet. The entry on 106 serves as a marker: once it is gone, the release for 105 has been
    // handled.
    _handle_rtp_port_release(*service_, R"({"ports":["106"]})");
    EXPECT_TRUE(test::wait_until([&] { return !table.contains("online_music_106_Hall"); }));
    EXPECT_TRUE(table.contains("online_music_105_Hall"));
}

}  // namespace
