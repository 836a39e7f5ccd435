// File sessions end to end: play commands on a real broker, real encoders, and an RTP receiver
// on lo that hears what the speakers would hear.
#include "audio/file_playback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include <nlohmann/json.hpp>

#include "audio/call_topic.hpp"
#include "audio/music_backend.hpp"
#include "audio/music_library.hpp"
#include "audio/music_service.hpp"
#include "common/clock.hpp"
#include "common/fs.hpp"
#include "common/mqtt.hpp"
#include "common/text.hpp"
#include "tests/audio/playback_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/mosquitto_broker.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/rtp_receiver.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_paths.hpp"
#include "tests/support/tone.hpp"

namespace qiv::audio {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;
using playback_test::frequency_of;
using playback_test::kCeiling;
using playback_test::PlaybackRtp;

// ---------------------------------------------------------------------------------------------
// Next and previous track by play mode

TEST(PlayOrder, NextAndPreviousByMode) {
    // The permutation drawn when one is needed: reversed, so draws are visible.
    const Shuffler reversed = [](int n) {
        std::vector<int> p;
        for (int i = n - 1; i >= 0; --i) p.push_back(i);
        return p;
    };
    struct Case {
        const char* mode;
        int index;
        std::vector<int> shuffled;
        std::optional<std::string> next, previous;
    };
    const std::vector<std::string> files = {"a", "b", "c"};
    const Case cases[] = {
        {"all", 0, {}, "b", "c"},
        {"all", 2, {}, std::nullopt, "b"},
        {"whatever", 2, {}, std::nullopt, "b"},  // unknown modes follow "all"
        {"off", 1, {}, std::nullopt, "a"},
        {"off", 0, {}, std::nullopt, std::nullopt},
        {"single", 1, {}, std::nullopt, "b"},
        {"single", 7, {}, std::nullopt, std::nullopt},
        {"one", 1, {}, "b", "b"},
        {"repeat_one", 2, {}, "c", "c"},
        {"one", -1, {}, std::nullopt, std::nullopt},
        {"repeat", 2, {}, "a", "b"},
        {"repeat", 0, {}, "b", "c"},
        {"shuffle", 1, {1, 0, 2}, "a", "c"},  // neighbours in the permutation
        {"shuffle", 2, {1, 0, 2}, "c", "a"},  // after the last: fresh draw, first; before: wraps
        {"shuffle", 1, {}, "a", "c"},         // empty: drawn (2,1,0) and kept
        {"shuffle", 5, {0, 1, 2}, "c", "a"},  // index not in it: fresh draw, first / last
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " at " + std::to_string(c.index));
        StreamState s;
        s.play_mode = c.mode;
        s.available_files = files;
        s.current_file_index = c.index;
        s.shuffled_indices = c.shuffled;
        StreamState p = s;
        EXPECT_EQ(next_file_for(s, reversed), c.next);
        EXPECT_EQ(previous_file_for(p, reversed), c.previous);
    }
    StreamState kept;
    kept.play_mode = "shuffle";
    kept.available_files = files;
    kept.current_file_index = 1;
    next_file_for(kept, reversed);
    EXPECT_EQ(kept.shuffled_indices, (std::vector<int>{2, 1, 0}));  // the draw stays on the session

    StreamState empty;
    for (const char* mode : {"all", "one", "repeat", "shuffle"}) {
        empty.play_mode = mode;
        EXPECT_FALSE(next_file_for(empty, reversed)) << mode;
        EXPECT_FALSE(previous_file_for(empty, reversed)) << mode;
    }
}

TEST(PlayCommandValues, ModesAndSpeakers) {
    EXPECT_EQ(normalize_play_mode(" Repeat_One "), "one");
    EXPECT_EQ(normalize_play_mode(""), "off");
    EXPECT_EQ(normalize_play_mode("NONE"), "off");
    EXPECT_EQ(normalize_play_mode("no_repeat"), "off");
    EXPECT_EQ(normalize_play_mode("Shuffle"), "shuffle");
    EXPECT_EQ(normalize_play_speakers(ordered_json::parse(
                  R"(["Hall : 105#2005", "Desk : x12", "Roof : 107 : extra", 601, "bare"])")),
              (std::vector<std::string>{"105", "107", "601", "bare"}));
    EXPECT_EQ(normalize_play_speakers(ordered_json(101)), (std::vector<std::string>{"101"}));
    EXPECT_TRUE(normalize_play_speakers(ordered_json("")).empty());
    EXPECT_TRUE(normalize_play_speakers(ordered_json()).empty());
}

// ---------------------------------------------------------------------------------------------
// A tiny HTTP server on loopback that serves one file to every request. A cut-off server
// announces `announced` bytes, sends its body, holds the connection for `hold`, closes it and
// refuses every later connection: a stream that breaks off midway.

class FileServer {
public:
    // Announces `announced` bytes, sends what it has and holds the connection until cut().
    struct CutOff {
        std::size_t announced = 0;
    };
    explicit FileServer(std::string body, std::optional<CutOff> cut = std::nullopt)
        : body_(std::move(body)), cut_(cut) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::jthread([this](std::stop_token st) { run(st); });
    }
    ~FileServer() {
        thread_ = {};
        if (fd_ >= 0) ::close(fd_);
    }
    int port() const { return port_; }
    void cut() { cut_now_ = true; }

private:
    void run(std::stop_token st) {
        while (!st.stop_requested()) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            std::string req;
            char buf[1024];
            while (req.find("\r\n\r\n") == std::string::npos) {
                const auto n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                req.append(buf, static_cast<std::size_t>(n));
            }
            const std::size_t length = cut_ ? cut_->announced : body_.size();
            const std::string head =
                "HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: " + std::to_string(length) +
                "\r\nConnection: close\r\n\r\n";
            const std::string all = head + body_;
            std::size_t off = 0;
            while (off < all.size()) {
                const auto n = ::send(c, all.data() + off, all.size() - off, MSG_NOSIGNAL);
                if (n <= 0) break;
                off += static_cast<std::size_t>(n);
            }
            if (cut_) {
                while (!cut_now_ && !st.stop_requested()) std::this_thread::sleep_for(20ms);
                ::close(c);
                ::close(fd_);  // later connections are refused
                fd_ = -1;
                return;
            }
            ::close(c);
        }
    }
    std::string body_;
    std::optional<CutOff> cut_;
    std::atomic<bool> cut_now_{false};
    int fd_ = -1;
    int port_ = 0;
    std::jthread thread_;
};

TEST_F(PlaybackRtp, SingleFileReachesTheSpeakerAndEndsFreeingIt) {
    tone("a.mp3", 440, 3);
    test::RtpReceiver rx(101);
    ASSERT_TRUE(rx.ok()) << rx.error();
    start_service();
    ASSERT_TRUE(test::wait_until([&] { return observer_->is_connected(); }));
    // The real road: a play command on the broker.
    common::MqttClient sender(broker_->client_options());
    ASSERT_TRUE(sender.connect(10s).ok());
    ASSERT_TRUE(test::wait_until([&] { return client_->is_connected(); }));
    // The broker answers one connection's subscriptions in order: once this one is acknowledged,
    // the backend's own subscriptions are in place.
    ASSERT_TRUE(client_->subscribe("music/command", 0).wait(5s));
    sender.publish(
        "music/command",
        R"({"command":"play","client_id":"web_1","file":"a.mp3","speakers":["Hall : 101"],"volume":80})", 1,
        false);

    ASSERT_TRUE(wait_status("web_1", "playing", "در حال پخش: a.mp3"));
    const auto st = statuses("web_1");
    ASSERT_GE(st.size(), 2u);
    EXPECT_EQ(st[0], std::make_pair(std::string("preparing"), std::string("در حال آمادهسازی: a.mp3")));

    const std::string url =
        build_speaker_play_url("239.255.1.1", "101", "100", DEFAULT_EQ_PREAMP, DEFAULT_EQ_BANDS);
    EXPECT_TRUE(test::wait_until([&] {
        for (const auto& p : payloads("call_topic"))
            if (p == call_topic_command(url, "play", call_topic_targets({"101"}), "Hall")) return true;
        return false;
    }));
    EXPECT_TRUE(test::wait_until([&] {
        for (const auto& p : payloads("qiv/rtp/lease/101")) {
            auto j = ordered_json::parse(p, nullptr, false);
            if (j.is_object() && j.value("client_id", "") == "web_1" && j.value("server_id", "") == "Hall")
                return true;
        }
        return false;
    }));

    ASSERT_TRUE(wait_status("web_1", "stopped", "پخش تمام شد", 30s));
    EXPECT_NEAR(frequency_of(rx.packets()), 440, 440 * 0.02);
    EXPECT_FALSE(service_->backend().active_streams().contains("web_1"));
    // Ended by itself: the speakers are told to stop and the port is free again.
    EXPECT_TRUE(test::wait_until([&] {
        auto c = payloads("call_topic");
        return !c.empty() && c.back().rfind("stop#stop#[", 0) == 0;
    }));
    EXPECT_TRUE(test::wait_until([&] {
        auto l = payloads("qiv/rtp/lease/101");
        return !l.empty() && l.back().empty();
    }));
}

// A replay that is refused leaves the session that plays on with its lease: the speakers stay
// taken for the other consoles.
TEST_F(PlaybackRtp, ARefusedReplayKeepsThePlayingSessionsLease) {
    tone("a.mp3", 440, 30);
    start_service();
    const auto leased = [&] {
        const auto l = payloads("qiv/rtp/lease/101");
        return !l.empty() && !l.back().empty();
    };
    play({{"command", "play"}, {"client_id", "web_1"}, {"file", "a.mp3"}, {"speakers", {"101"}}});
    const auto s = session("web_1");
    ASSERT_TRUE(s);
    ASSERT_TRUE(test::wait_until(leased));
    play({{"command", "play"}, {"client_id", "web_1"}, {"file", "nope.mp3"}, {"speakers", {"101"}}});
    EXPECT_TRUE(wait_status("web_1", "error", "فایل یافت نشد: nope.mp3", 5s));
    // Another client's refusal comes after anything the first one sent.
    play({{"command", "play"}, {"client_id", "later"}, {"file", "nope.mp3"}, {"speakers", {"102"}}});
    EXPECT_TRUE(wait_status("later", "error", "فایل یافت نشد: nope.mp3", 5s));
    EXPECT_EQ(session("web_1"), s);
    EXPECT_TRUE(leased());
}

// A stop that comes while the speakers settle ends the play there: no encoder starts for a session
// that is gone (it would stream on with nothing left to stop it).
TEST_F(PlaybackRtp, AStopWhileTheSpeakersSettleLeavesNoEncoder) {
    tone("a.mp3", 440, 30);
    test::RtpReceiver rx(101);
    ASSERT_TRUE(rx.ok()) << rx.error();
    test::ScopedEnv settle("QIV_MUSIC_SPEAKER_SETTLE_WAIT_SEC", "1.5");
    start_service();
    std::jthread starting([&] {
        play({{"command", "play"}, {"client_id", "web_1"}, {"file", "a.mp3"}, {"speakers", {"101"}}});
    });
    // The session is listed once its file's length is probed, by a child process: seconds on a
    // loaded machine.
    ASSERT_TRUE(test::wait_until([&] { return session("web_1") != nullptr; }, kCeiling));
    service_->transport().handle_stop_command({{"command", "stop"}, {"client_id", "web_1"}});
    starting.join();
    EXPECT_FALSE(session("web_1"));
    EXPECT_EQ(rx.count(), 0u);
    EXPECT_TRUE(rx.wait_quiet(2s, 3s));
    EXPECT_EQ(rx.count(), 0u);
}

// A stop that comes while a play still waits for its speaker's port (another play holds it)
// finds no session yet; the play must not start once it gets the port. Commands go through the
// backend's entry as they come from the broker, a single file and a playlist alike.
TEST_F(PlaybackRtp, AStopWhileThePlayWaitsForItsPortEndsIt) {
    tone("a.mp3", 440, 30);
    test::RtpReceiver rx(101);
    ASSERT_TRUE(rx.ok()) << rx.error();
    // The first play holds port 101 while its speakers settle.
    test::ScopedEnv settle("QIV_MUSIC_SPEAKER_SETTLE_WAIT_SEC", "1.5");
    start_service();
    const std::string list = service_->library().create_playlist("One", {"a.mp3"});
    auto& backend = service_->backend();
    const auto play_thread_running = [](const std::string& name) {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec))
            if (common::trim(common::read_file(e.path() / "comm").value_or("")) == name) return true;
        return false;
    };
    for (const ordered_json& waiting :
         {ordered_json{{"command", "play"}, {"client_id", "web_2"}, {"file", "a.mp3"}, {"speakers", {"101"}}},
          ordered_json{
              {"command", "play"}, {"client_id", "web_2"}, {"playlist_id", list}, {"speakers", {"101"}}}}) {
        SCOPED_TRACE(waiting.dump());
        // A new id each round: the same play again within seconds is a duplicate.
        const std::string first = waiting.contains("file") ? "web_1" : "web_3";
        backend.handle_command(
            {{"command", "play"}, {"client_id", first}, {"file", "a.mp3"}, {"speakers", {"101"}}});
        ASSERT_TRUE(test::wait_until([&] { return session(first) != nullptr; }, kCeiling));
        backend.handle_command(waiting);
        ASSERT_TRUE(test::wait_until([&] { return play_thread_running("play-web_2"); }));
        backend.handle_command({{"command", "stop"}, {"client_id", "web_2"}});
        backend.handle_command({{"command", "stop"}, {"client_id", first}});
        ASSERT_TRUE(test::wait_until([&] { return !play_thread_running("play-web_2"); }, kCeiling));
        EXPECT_FALSE(session("web_2"));
        EXPECT_TRUE(rx.wait_quiet(2s, kCeiling));
        EXPECT_FALSE(session(first));
    }
}

TEST_F(PlaybackRtp, PlaylistOnAGroupPlaysBothTracksWithOneSpeakerCommand) {
    tone("t1.mp3", 440, 2);
    tone("t2.mp3", 880, 2);
    test::RtpReceiver rx(601);
    ASSERT_TRUE(rx.ok()) << rx.error();
    start_service();
    const std::string list = service_->library().create_playlist("Two", {"t1.mp3", "t2.mp3"});
    play({{"command", "play"},
          {"client_id", "pl_client"},
          {"playlist_id", list},
          {"speakers", {"Hall : 601"}},
          {"play_mode", "all"}});
    ASSERT_TRUE(wait_status("pl_client", "playing", "در حال پخش: t1.mp3 (پلیلیست)"));
    ASSERT_TRUE(wait_status("pl_client", "playing", "در حال پخش: t2.mp3")) << [&] {
        std::string all;
        for (const auto& [st, msg] : statuses("pl_client")) all += st + " " + msg + "\n";
        return all;
    }();
    ASSERT_TRUE(wait_status("pl_client", "stopped", "پخش تمام شد", 30s));
    // Each track has its own encoder session and so its own RTP SSRC.
    std::vector<std::pair<std::string, std::vector<test::RtpPacket>>> tracks;
    for (const auto& p : rx.packets()) {
        if (p.data.size() < 12) continue;
        const std::string ssrc = p.data.substr(8, 4);
        auto it = std::find_if(tracks.begin(), tracks.end(), [&](const auto& t) { return t.first == ssrc; });
        if (it == tracks.end()) it = tracks.insert(tracks.end(), {ssrc, {}});
        it->second.push_back(p);
    }
    ASSERT_EQ(tracks.size(), 2u);
    ASSERT_GT(tracks[0].second.size(), 20u);
    ASSERT_GT(tracks[1].second.size(), 20u);
    EXPECT_NEAR(frequency_of(tracks[0].second), 440, 440 * 0.03);
    EXPECT_NEAR(frequency_of(tracks[1].second), 880, 880 * 0.03);
    int plays = 0;
    for (const auto& p : payloads("call_topic")) plays += p.find("#play#") != std::string::npos;
    EXPECT_EQ(plays, 1);
    EXPECT_TRUE(test::wait_until([&] {
        auto c = payloads("call_topic");
        return !c.empty() &&
               c.back() == call_topic_command("stop", "stop", call_topic_targets({"101", "102"}), "Hall");
    }));
}

TEST_F(PlaybackRtp, ReplayResumesAndKeepsTheNewLease) {
    tone("long.mp3", 440, 30);
    tone("other.mp3", 660, 30);
    start_service();
    ordered_json cmd = {{"command", "play"},
                        {"client_id", "web_2"},
                        {"file", "long.mp3"},
                        {"speakers", {"101"}},
                        {"timestamp", 1}};
    play(cmd);
    auto first = session("web_2");
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->state().is_playing);
    // Let the position move on.
    ASSERT_TRUE(wait_position(*first, 1.5));
    cmd["timestamp"] = 2;
    play(cmd);
    auto second = session("web_2");
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_GT(second->state().file_start_offset, 1.0);
    EXPECT_TRUE(second->state().is_playing);
    EXPECT_FALSE(first->state().is_playing);
    // The replaced session's stop left the new session's lease in place.
    ASSERT_TRUE(test::broker_barrier(*client_, log_));  // what the service sent reaches the observer
    auto leases = payloads("qiv/rtp/lease/101");
    ASSERT_FALSE(leases.empty());
    EXPECT_NE(leases.back(), "");

    cmd["timestamp"] = 3;
    cmd["file"] = "other.mp3";
    play(cmd);
    ASSERT_TRUE(session("web_2"));
    EXPECT_EQ(session("web_2")->state().file_start_offset, 0.0);
}

TEST_F(PlaybackRtp, RefusalsAndDuplicates) {
    tone("a.mp3", 440, 30);
    std::filesystem::create_directories(root_.path() / "alarm");
    start_service();
    struct Case {
        ordered_json extra;
        std::string message;
    };
    const Case cases[] = {
        {{{"file", "nope.mp3"}}, "فایل یافت نشد: nope.mp3"},
        {{{"file", "../music/a.mp3"}}, "فایل یافت نشد: ../music/a.mp3"},
        {{{"file", (music() / "a.mp3").string()}}, "فایل یافت نشد: " + (music() / "a.mp3").string()},
        {{{"file", "a.mp3"}, {"path", "alarm"}}, "فایل الارم یافت نشد: a.mp3"},
        {{{"file", "a.mp3"}, {"path", "../music"}}, "فایل یافت نشد: a.mp3"},
        {{{"file", ""}}, "نام فایل مشخص نشده"},
        {{{"file", "a.mp3"}, {"speakers", ordered_json::array()}}, "بلندگو انتخاب نشده"},
        {{{"playlist_id", "unknown"}}, "پلیلیست unknown خالی است"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const std::string id = "bad_" + std::to_string(n++);
        ordered_json cmd = {{"command", "play"}, {"client_id", id}, {"speakers", {"101"}}};
        cmd.update(c.extra);
        play(cmd);
        EXPECT_TRUE(wait_status(id, "error", c.message, 5s));
        EXPECT_FALSE(service_->backend().active_streams().contains(id));
    }

    // Identical commands, and commands with one id, within 5 s are one play. Each repeat comes
    // once the play it repeats has leased its speaker, before it probes its file and starts its
    // encoder, so how long those take on a loaded machine does not decide "within".
    test::LogCapture log(root_.path());
    const auto ignored = [&] {
        const auto text = log.text();
        std::size_t n = 0;
        for (auto at = text.find("duplicate play command for dup ignored"); at != std::string::npos;
             at = text.find("duplicate play command for dup ignored", at + 1))
            ++n;
        return n;
    };
    const auto repeat_while_starting = [&](const ordered_json& original, const ordered_json& repeat) {
        const auto leases = [&] {
            std::size_t n = 0;
            for (const auto& p : payloads("qiv/rtp/lease/101")) {
                const auto j = ordered_json::parse(p, nullptr, false);
                n += j.is_object() && j.value("client_id", "") == "dup";
            }
            return n;
        };
        const auto before = leases();
        const auto ignored_before = ignored();
        std::jthread first([&] { play(original); });
        EXPECT_TRUE(test::wait_until([&] { return leases() > before; }, 30s));
        play(repeat);
        EXPECT_TRUE(test::wait_until([&] { return ignored() == ignored_before + 1; }));
    };
    ordered_json cmd = {{"command", "play"}, {"client_id", "dup"}, {"file", "a.mp3"}, {"speakers", {"101"}}};
    repeat_while_starting(cmd, cmd);
    auto first = session("dup");
    ASSERT_TRUE(first);
    cmd["command_id"] = "c-1";
    auto same_id = cmd;
    same_id["file"] = "other.mp3";  // same id, other fields
    repeat_while_starting(cmd, same_id);
    auto second = session("dup");
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_TRUE(second->state().file_path.ends_with("a.mp3")) << second->state().file_path;
    EXPECT_TRUE(second->state().is_playing);

    // Twenty entries of any kind fill the table, even against a replay of a running client.
    for (int i = 0; i < 19; ++i)
        service_->backend().active_streams().set(
            "rec_" + std::to_string(i), std::make_shared<DictStreamEntry>(ordered_json{{"is_azan", true}}));
    ASSERT_EQ(service_->backend().active_streams().size(), 20u);
    cmd = {{"command", "play"},
           {"client_id", "dup"},
           {"file", "a.mp3"},
           {"speakers", {"101"}},
           {"timestamp", 9}};
    play(cmd);
    EXPECT_TRUE(wait_status("dup", "error", "حداکثر 20 استریم همزمان امکانپذیر است", 5s));
    EXPECT_EQ(session("dup"), second);
}

TEST_F(PlaybackRtp, RemoteStreamPlaysOnceAndEndsWithItsEncoder) {
    tone("net.mp3", 880, 3);
    FileServer server(common::read_file(music() / "net.mp3").value_or(""));
    ASSERT_GT(server.port(), 0);
    std::filesystem::remove(music() / "net.mp3");
    test::RtpReceiver rx(103);
    ASSERT_TRUE(rx.ok()) << rx.error();
    start_service();
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/live/net.mp3";
    play({{"command", "play"},
          {"client_id", "radio_1"},
          {"file", url},
          {"speakers", {"103"}},
          {"play_mode", "repeat"}});
    ASSERT_TRUE(wait_status("radio_1", "playing", "در حال پخش: net.mp3"));
    auto s = session("radio_1");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->state().play_mode, "single");
    EXPECT_EQ(s->state().file_duration.value_or(-1), 0);
    ASSERT_TRUE(wait_status("radio_1", "stopped", "پخش تمام شد", 30s));
    EXPECT_NEAR(frequency_of(rx.packets()), 880, 880 * 0.02);
}

// GStreamer ends a broken stream with exit code 0 as it ends a finished one; the session still
// reports the error.
TEST_F(PlaybackRtp, RemoteStreamThatBreaksOffIsAnError) {
    tone("cut.mp3", 660, 20);
    const auto body = common::read_file(music() / "cut.mp3").value_or("");
    ASSERT_FALSE(body.empty());
    FileServer server(body.substr(0, body.size() / 4), FileServer::CutOff{body.size()});
    ASSERT_GT(server.port(), 0);
    std::filesystem::remove(music() / "cut.mp3");
    start_service();
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/live/cut.mp3";
    play({{"command", "play"}, {"client_id", "radio_2"}, {"file", url}, {"speakers", {"105"}}});
    ASSERT_TRUE(wait_status("radio_2", "playing", "در حال پخش: cut.mp3"));
    auto s = session("radio_2");
    ASSERT_TRUE(s);
    auto handle = std::dynamic_pointer_cast<EncoderHandle>(s->state().encoder);
    ASSERT_TRUE(handle);
    EXPECT_TRUE(handle->is_gstreamer());
    server.cut();
    ASSERT_TRUE(wait_status("radio_2", "error", "خطا در پخش: cut.mp3", 30s));
    for (const auto& st : statuses("radio_2")) EXPECT_NE(st.first, "stopped");
}

TEST_F(PlaybackRtp, EncoderCrashIsAnErrorThatFreesTheSpeakers) {
    test::ScopedEnv ffmpeg_only("QIV_USE_GSTREAMER", "0");
    tone("long.mp3", 440, 30);
    start_service();
    play({{"command", "play"}, {"client_id", "web_3"}, {"file", "long.mp3"}, {"speakers", {"104"}}});
    auto s = session("web_3");
    ASSERT_TRUE(s);
    auto handle = std::dynamic_pointer_cast<EncoderHandle>(s->state().encoder);
    ASSERT_TRUE(handle);
    ASSERT_FALSE(handle->is_gstreamer());
    const auto pid = handle->process().pid();
    ASSERT_TRUE(pid);
    ASSERT_EQ(::kill(*pid, SIGKILL), 0);

    ASSERT_TRUE(wait_status("web_3", "error", "خطا در پخش: long.mp3"));
    EXPECT_FALSE(service_->backend().active_streams().contains("web_3"));
    for (const auto& st : statuses("web_3")) EXPECT_NE(st.first, "stopped");
    EXPECT_TRUE(test::wait_until([&] {
        auto c = payloads("call_topic");
        return !c.empty() &&
               c.back() == call_topic_command("stop", "stop", call_topic_targets({"104"}), "Hall");
    }));
    EXPECT_TRUE(test::wait_until([&] {
        auto l = payloads("qiv/rtp/lease/104");
        return !l.empty() && l.back().empty();
    }));
}

TEST_F(PlaybackRtp, AlarmsAndPortsTakeTheirDefaults) {
    std::filesystem::create_directories(root_.path() / "alarm");
    std::string error;
    ASSERT_TRUE(test::make_tone_file(root_.path() / "alarm" / "bell.mp3", {.seconds = 20}, &error)) << error;
    tone("a.mp3", 440, 20);
    start_service();
    // An alarm from the sibling folder plays once whatever the mode asked.
    play({{"command", "play"},
          {"client_id", "alarm_1"},
          {"file", "bell.mp3"},
          {"path", "alarm"},
          {"speakers", {"105"}},
          {"play_mode", "repeat"}});
    auto alarm = session("alarm_1");
    ASSERT_TRUE(alarm);
    EXPECT_EQ(alarm->state().play_mode, "single");
    EXPECT_EQ(alarm->state().stream_type.value_or(""), "alarm");
    EXPECT_EQ(alarm->state().file_path, (root_.path() / "alarm" / "bell.mp3").string());
    EXPECT_EQ(alarm->state().available_files, (std::vector<std::string>{"bell.mp3"}));
    EXPECT_EQ(port_text(alarm->state().rtp_port), "105");  // the first speaker
    // A first speaker that is not a number takes the lowest free port.
    play({{"command", "play"}, {"client_id", "named"}, {"file", "a.mp3"}, {"speakers", {"lobby"}}});
    auto named = session("named");
    ASSERT_TRUE(named);
    EXPECT_EQ(port_text(named->state().rtp_port), "100");
    EXPECT_EQ(service_->playback().get_available_rtp_port(), 101);
}

TEST_F(PlaybackRtp, FailedPlaylistStartBringsBackThePreviousSession) {
    tone("long.mp3", 440, 30);
    ASSERT_TRUE(common::atomic_write(music() / "bad.mp3", std::string(4096, 'x')));
    start_service();
    play({{"command", "play"}, {"client_id", "web_4"}, {"file", "long.mp3"}, {"speakers", {"106"}}});
    auto first = session("web_4");
    ASSERT_TRUE(first);
    ASSERT_TRUE(wait_position(*first, 1.0));
    const std::string list = service_->library().create_playlist("Broken", {"bad.mp3"});
    play({{"command", "play"}, {"client_id", "web_4"}, {"playlist_id", list}, {"speakers", {"106"}}});
    EXPECT_TRUE(wait_status("web_4", "error", "خطا در شروع پخش: bad.mp3"));
    ASSERT_TRUE(wait_status("web_4", "playing", "بازگردانی پخش قبلی"));
    auto back = session("web_4");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->state().file_path, (music() / "long.mp3").string());
    EXPECT_GT(back->state().file_start_offset, 0.5);
    EXPECT_TRUE(back->state().is_playing);
}

// Ports come from the broker: only whole numbers 1..65535 name one. Anything else is refused
// before a lease, a speaker command or a packet goes anywhere (a wrapped 4294967397 would
// have streamed to 101, an out-of-range one to the encoder's default 5004).
TEST_F(PlaybackRtp, PortsOutsideTheUdpRangeAreRefusedBeforeAnythingIsSent) {
    tone("a.mp3", 440, 30);
    test::RtpReceiver rx101(101), rx5004(5004), rx1000(1000);
    ASSERT_TRUE(rx101.ok() && rx5004.ok() && rx1000.ok());
    start_service();
    const ordered_json refused[] = {"0", "65536", "70000", "4294967397", "-1", "1e3", "",
                                    0,   65536,   70000,   4294967397LL, -1,   1e3,   101.5};
    int n = 0;
    for (const auto& port : refused) {
        SCOPED_TRACE(port.dump());
        const std::string id = "port_" + std::to_string(n++);
        play({{"command", "play"},
              {"client_id", id},
              {"file", "a.mp3"},
              {"speakers", {"101"}},
              {"rtp_port", port}});
        EXPECT_TRUE(wait_status(id, "error", "خطا در شروع پخش: a.mp3", 5s));
        EXPECT_FALSE(service_->backend().active_streams().contains(id));
    }
    // Without a port the first speaker names it: the same rule.
    play({{"command", "play"}, {"client_id", "spk_big"}, {"file", "a.mp3"}, {"speakers", {"70000"}}});
    EXPECT_TRUE(wait_status("spk_big", "error", "خطا در شروع پخش: a.mp3", 5s));
    // What a refused play sent before its error, on the service's client, is here by the marker.
    ASSERT_TRUE(observer_->subscribe(test::kBarrierTopic, 1).wait(5s));
    ASSERT_TRUE(test::broker_barrier(*client_, log_));
    EXPECT_TRUE(payloads("call_topic").empty());
    for (const auto& m : log_.all()) EXPECT_NE(m.topic.rfind("qiv/rtp/lease/", 0), 0u) << m.topic;
    EXPECT_EQ(rx101.count() + rx5004.count() + rx1000.count(), 0u);

    play({{"command", "play"},
          {"client_id", "port_ok"},
          {"file", "a.mp3"},
          {"speakers", {"101"}},
          {"rtp_port", "101"}});
    EXPECT_TRUE(wait_status("port_ok", "playing", "در حال پخش: a.mp3"));
    EXPECT_TRUE(rx101.wait_for(10, kCeiling));
    EXPECT_EQ(rx5004.count(), 0u);
}

// An encoder that cannot start leaves nothing on call_topic that tells speakers to play: the
// retained slot holds the stop, and the lease is gone.
TEST_F(PlaybackRtp, AFileThatIsNotAudioLeavesNoPlayOnCallTopic) {
    ASSERT_TRUE(common::atomic_write(music() / "x.mp3", "this is a text file, not audio\n"));
    start_service();
    play({{"command", "play"}, {"client_id", "web_5"}, {"file", "x.mp3"}, {"speakers", {"107"}}});
    EXPECT_TRUE(wait_status("web_5", "error", "خطا در شروع پخش: x.mp3"));
    EXPECT_FALSE(service_->backend().active_streams().contains("web_5"));
    test::MessageLog late;
    common::MqttClient fresh(broker_->client_options());
    fresh.set_message_callback(late.recorder());
    ASSERT_TRUE(fresh.connect(10s).ok());
    ASSERT_TRUE(fresh.subscribe("call_topic", 1).wait(5s));
    ASSERT_TRUE(fresh.subscribe("qiv/rtp/lease/107", 1).wait(5s));
    ASSERT_TRUE(fresh.subscribe(test::kBarrierTopic, 1).wait(5s));
    // What the broker holds comes right after each subscription, before a later publication.
    ASSERT_TRUE(test::broker_barrier(fresh, late));
    ASSERT_GE(late.count("call_topic"), 1u);
    EXPECT_EQ(late.count("qiv/rtp/lease/107"), 0u);
    for (const auto& m : late.all()) {
        if (m.topic == "call_topic") {
            EXPECT_EQ(m.payload, call_topic_command("stop", "stop", call_topic_targets({"107"}), "Hall"));
        }
    }
}

// A capture or microphone process as the table sees it.
struct RunningProcess : SessionProcess {
    std::atomic<bool> running{true};
    bool is_running() const override { return running; }
    void stop() override { running = false; }
};

TEST_F(PlaybackRtp, CleanupStopsRecordsOfEveryKind) {
    start_service();
    auto& table = service_->backend().active_streams();
    auto mic = std::make_shared<RunningProcess>();
    auto capture = std::make_shared<RunningProcess>();
    table.set("microphone_107",
              std::make_shared<DictStreamEntry>(
                  ordered_json{{"speakers", {"107"}}, {"rtp_port", 107}, {"is_microphone", true}}, mic));
    table.set("online_music_601_Hall",
              std::make_shared<DictStreamEntry>(
                  ordered_json{{"speaker_no", "601#5"}, {"is_online_music", true}}, capture));
    table.set("azan_Hall", std::make_shared<DictStreamEntry>(ordered_json{{"is_azan", true}, {"port", 108}}));
    service_->backend().set_online_music_data({{"speaker_no", 601}});

    service_->cleanup_all_streams();
    EXPECT_EQ(table.size(), 0u);
    EXPECT_FALSE(mic->running);
    EXPECT_FALSE(capture->running);
    EXPECT_TRUE(service_->backend().online_music_data().empty());
    ASSERT_TRUE(log_.wait_count("qiv/mc_stream/stop", 1, kCeiling));
    EXPECT_EQ(ordered_json::parse(payloads("qiv/mc_stream/stop").front()),
              (ordered_json{{"client_id", "microphone_107"}, {"port", 107}, {"server_id", "Hall"}}));
    ASSERT_TRUE(log_.wait_count("music/onlinemusic", 1, kCeiling));
    auto notice = ordered_json::parse(payloads("music/onlinemusic").front());
    EXPECT_EQ(notice["action"], "stop");
    EXPECT_EQ(notice["speaker_no"], "601");
    EXPECT_EQ(notice["source"], "backend");
    // Speaker stops: the microphone's speaker, and the group's members for the capture.
    const std::vector<std::string> expected = {
        call_topic_command("stop", "stop", call_topic_targets({"107"}), "Hall"),
        call_topic_command("stop", "stop", call_topic_targets({"101", "102"}), "Hall")};
    ASSERT_TRUE(log_.wait_count("call_topic", 2, kCeiling));
    EXPECT_EQ(payloads("call_topic"), expected);
}

}  // namespace
}  // namespace qiv::audio
