// Transport of running sessions end to end: commands through the backend's `music/command`
// entry, real encoders on both engines, what the speakers hear on lo, and what the broker sees.
#include "audio/playback_transport.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "audio/call_topic.hpp"
#include "audio/file_playback.hpp"
#include "audio/music_library.hpp"
#include "audio/stream_engine.hpp"
#include "common/proc.hpp"
#include "runtime/web_ports.hpp"
#include "tests/audio/playback_fixture.hpp"
#include "tests/support/mpa_sound.hpp"
#include "tests/support/scoped_env.hpp"
#include "web/core/http_server.hpp"

namespace qiv::audio {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;
using playback_test::frequency_of;
using playback_test::kCeiling;
using playback_test::SteppedClock;

class TransportRtp : public playback_test::PlaybackRtp {
protected:
    // 440 Hz up to `split` seconds, 880 Hz after: what the speakers hear tells the position.
    void two_tone(const std::string& name, double split, double seconds) {
        char expr[160];
        std::snprintf(expr, sizeof expr, "aevalsrc=0.5*sin(2*PI*if(lt(t\\,%g)\\,440\\,880)*t):s=44100:d=%g",
                      split, seconds);
        common::RunOptions opts;
        opts.timeout = 30s;
        const auto r = common::run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                    expr, "-ac", "1", (music() / name).string()},
                                   opts);
        ASSERT_TRUE(r.ok()) << r.err;
    }
    // A play of one file on one speaker; the session it registered.
    std::shared_ptr<StreamInfo> play_file(const std::string& client_id, const std::string& speaker) {
        play({{"command", "play"}, {"client_id", client_id}, {"file", "tone.mp3"}, {"speakers", {speaker}}});
        return session(client_id);
    }
    // A command through the entry the hub's dispatcher calls.
    void command(const ordered_json& c) {
        test::route_to_music(service_->backend(), "music/command", c.dump());
    }
    std::size_t count_status(const std::string& id, const std::string& st, const std::string& message) {
        std::size_t n = 0;
        for (const auto& s : statuses(id)) n += s.first == st && s.second == message;
        return n;
    }
    bool wait_status_count(const std::string& id, const std::string& st, const std::string& message,
                           std::size_t n) {
        return test::wait_until([&] { return count_status(id, st, message) >= n; }, kCeiling);
    }
    // Every lease record the port had was a holder: it never looked free.
    void expect_lease_never_cleared(const std::string& port) {
        const auto leases = payloads("qiv/rtp/lease/" + port);
        EXPECT_FALSE(leases.empty());
        for (const auto& l : leases) EXPECT_NE(l, "") << "lease of " << port << " was cleared";
    }
    // Waits until the packets since the last clear hold `seconds` of sound.
    bool hear(test::RtpReceiver& rx, double seconds) {
        return test::wait_until([&] { return test::mpa_sound_seconds(rx.packets()) >= seconds; }, kCeiling);
    }
    // Packets of about `seconds` of sound, after 0.3 s of what was already under way has passed.
    std::vector<test::RtpPacket> listen(test::RtpReceiver& rx, double seconds) {
        rx.clear();
        EXPECT_TRUE(hear(rx, 0.3)) << "no sound";
        rx.clear();
        EXPECT_TRUE(hear(rx, seconds)) << "less than " << seconds << " s of sound";
        return rx.packets();
    }
    // What the service published so far has reached the observer.
    void published_barrier() { ASSERT_TRUE(test::broker_barrier(*client_, log_)); }
};

double level_of(const std::vector<test::RtpPacket>& packets) {
    auto pcm = test::decode_mp3_to_pcm(test::analyse_mpa_stream(packets).mp3);
    return pcm ? test::rms_dbfs(*pcm) : -200;
}

// Pause and resume on each engine: the sound stops, the speakers are not told anything, and
// the file goes on where it stopped (the 880 Hz half), not from its start.
class TransportEngines : public TransportRtp, public ::testing::WithParamInterface<bool> {};

TEST_P(TransportEngines, PauseAndResumeGoOnWhereTheFileStopped) {
    test::ScopedEnv engine("QIV_USE_GSTREAMER", GetParam() ? "1" : "0");
    two_tone("tone.mp3", 2.0, 30);
    test::RtpReceiver rx(101);
    ASSERT_TRUE(rx.ok()) << rx.error();
    start_service();
    auto s = play_file("web_1", "101");
    ASSERT_TRUE(s);
    ASSERT_TRUE(wait_position(*s, 2.8));
    const auto speaker_commands = payloads("call_topic").size();

    command({{"command", "pause"}, {"client_id", "web_1"}});
    ASSERT_TRUE(wait_status("web_1", "paused", "پخش متوقف شد (مکث)"));
    const auto paused = s->state();
    EXPECT_FALSE(paused.is_playing);
    EXPECT_TRUE(paused.paused_at);
    EXPECT_FALSE(paused.playback_start_time);
    EXPECT_GT(paused.file_start_offset, 2.5);
    EXPECT_LT(paused.file_start_offset, 8.0);
    EXPECT_TRUE(rx.wait_quiet(700ms, 5s));
    rx.clear();
    // A paused sender has no event to wait on: only a stretch of silence shows it stays paused.
    std::this_thread::sleep_for(1300ms);
    EXPECT_EQ(rx.packets().size(), 0u) << "RTP goes on while paused";
    // The position reported while paused stays the position reached.
    EXPECT_EQ(s->state().file_start_offset, paused.file_start_offset);
    command({{"command", "pause"}, {"client_id", "web_1"}});
    ASSERT_TRUE(wait_status("web_1", "info", "استریم در حال پخش نیست"));

    command({{"command", "resume"}, {"client_id", "web_1"}});
    ASSERT_TRUE(wait_status_count("web_1", "playing", "در حال پخش: tone.mp3", 2));
    EXPECT_EQ(session("web_1"), s);  // the same record goes on
    EXPECT_TRUE(s->state().is_playing);
    ASSERT_TRUE(rx.wait_for(40, kCeiling));
    EXPECT_NEAR(frequency_of(listen(rx, 1.5)), 880, 880 * 0.03);
    command({{"command", "resume"}, {"client_id", "web_1"}});
    ASSERT_TRUE(wait_status("web_1", "info", "استریم در حال پخش است"));
    EXPECT_EQ(payloads("call_topic").size(), speaker_commands);
    expect_lease_never_cleared("101");
}

INSTANTIATE_TEST_SUITE_P(Engines, TransportEngines, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "GStreamer" : "FFmpeg"; });

TEST_F(TransportRtp, SeekClampsAndMovesWhatIsHeard) {
    two_tone("tone.mp3", 10.0, 30);
    test::RtpReceiver rx(101);
    ASSERT_TRUE(rx.ok()) << rx.error();
    const auto clock = std::make_shared<SteppedClock>();
    start_service([&](MusicServiceConfig& cfg) { cfg.backend.clock = clock; });
    auto s = play_file("web_1", "101");
    ASSERT_TRUE(s);
    ASSERT_TRUE(rx.wait_for(20, kCeiling));

    command({{"command", "seek"}, {"client_id", "web_1"}, {"position", "12"}});
    ASSERT_TRUE(wait_status("web_1", "playing", "موقعیت به 12 ثانیه تغییر کرد"));
    EXPECT_NEAR(frequency_of(listen(rx, 1.5)), 880, 880 * 0.03);
    command({{"command", "seek"}, {"client_id", "web_1"}, {"seconds", -30}});
    ASSERT_TRUE(wait_status("web_1", "playing", "موقعیت به 0 ثانیه تغییر کرد"));
    EXPECT_NEAR(frequency_of(listen(rx, 1.5)), 440, 440 * 0.03);
    struct Bad {
        ordered_json fields;
        const char* message;
    };
    for (const auto& bad : {Bad{{{"position", "abc"}}, "مقدار position نامعتبر است"},
                            Bad{{{"seconds", "2.5x"}}, "مقدار seconds نامعتبر است"}}) {
        ordered_json c = {{"command", "seek"}, {"client_id", "web_1"}};
        c.update(bad.fields);
        command(c);
        ASSERT_TRUE(wait_status("web_1", "error", bad.message));
        clock->advance(350ms);  // two errors this close would count as one report
    }
    EXPECT_EQ(session("web_1"), s);
    EXPECT_TRUE(s->state().is_playing);
    EXPECT_TRUE(rx.wait_for(rx.count() + 20, kCeiling)) << "the track stopped after a bad seek";

    // Paused: only the offset moves, nothing is heard.
    command({{"command", "pause"}, {"client_id", "web_1"}});
    ASSERT_TRUE(wait_status("web_1", "paused", "پخش متوقف شد (مکث)"));
    command({{"command", "seek"}, {"client_id", "web_1"}, {"position", 999}});
    ASSERT_TRUE(wait_status("web_1", "paused", "موقعیت به 29 ثانیه تغییر کرد"));
    command({{"command", "seek"}, {"client_id", "web_1"}, {"position", 5}});
    ASSERT_TRUE(wait_status("web_1", "paused", "موقعیت به 5 ثانیه تغییر کرد"));
    EXPECT_EQ(s->state().file_start_offset, 5.0);
    EXPECT_FALSE(s->state().is_playing);
    EXPECT_TRUE(rx.wait_quiet(700ms, 5s));

    // A file shorter than the second the clamp keeps back goes to its start, never below it.
    auto brief = std::make_shared<StreamInfo>("brief", std::vector<std::string>{"102"},
                                              (music() / "tone.mp3").string(), PortValue{102LL}, 80, 0.0);
    brief->update([](StreamState& st) {
        st.file_duration = 0.5;
        st.file_start_offset = 0.2;
    });
    service_->backend().active_streams().set("brief", brief);
    command({{"command", "seek"}, {"client_id", "brief"}, {"position", 10}});
    ASSERT_TRUE(wait_status("brief", "info", "موقعیت به 0 ثانیه تغییر کرد"));
    EXPECT_EQ(brief->state().file_start_offset, 0.0);
    command({{"command", "seek"}, {"client_id", "nobody"}, {"position", 10}});
    ASSERT_TRUE(wait_status("nobody", "error", "استریم فعالی یافت نشد"));
}

TEST_F(TransportRtp, PlaylistStepsAndJumpsKeepThePortLeased) {
    tone("tone.mp3", 440, 30);
    tone("tone2.mp3", 880, 30);
    test::RtpReceiver rx(101);
    ASSERT_TRUE(rx.ok()) << rx.error();
    start_service();
    const std::string list = service_->library().create_playlist("Two", {"tone.mp3", "tone2.mp3"});
    play({{"command", "play"},
          {"client_id", "web_1"},
          {"playlist_id", list},
          {"speakers", {"101"}},
          {"play_mode", "all"}});
    ASSERT_TRUE(wait_status("web_1", "playing", "در حال پخش: tone.mp3 (پلیلیست)"));
    const auto plays = [&] {
        int n = 0;
        for (const auto& p : payloads("call_topic")) n += p.find("#play#") != std::string::npos;
        return n;
    };

    command({{"command", "next"}, {"client_id", "web_1"}});
    ASSERT_TRUE(wait_status_count("web_1", "playing", "در حال پخش: tone2.mp3", 1));
    EXPECT_NEAR(frequency_of(listen(rx, 1.5)), 880, 880 * 0.03);
    EXPECT_EQ(plays(), 1);  // the speakers stay on the port
    EXPECT_EQ(session("web_1")->state().playlist_id.value_or(""), list);

    // After the last file in mode `all`: the end is reported and the track plays on.
    command({{"command", "next"}, {"client_id", "web_1"}});
    ASSERT_TRUE(wait_status("web_1", "stopped", "پخش تمام شد"));
    EXPECT_TRUE(session("web_1")->state().is_playing);
    EXPECT_GE(listen(rx, 1.0).size(), 10u);  // still sending (a stop sends nothing); a loaded machine may lag

    command({{"command", "previous"}, {"client_id", "web_1"}});
    ASSERT_TRUE(wait_status_count("web_1", "playing", "در حال پخش: tone.mp3", 1));
    EXPECT_NEAR(frequency_of(listen(rx, 1.5)), 440, 440 * 0.03);

    // A jump by a path in other letters finds the list's file and restarts the speakers.
    command({{"command", "play_next"}, {"client_id", "web_1"}, {"file", "sub/TONE2.MP3"}});
    ASSERT_TRUE(wait_status_count("web_1", "playing", "در حال پخش: tone2.mp3", 2));
    EXPECT_NEAR(frequency_of(listen(rx, 1.5)), 880, 880 * 0.03);
    EXPECT_EQ(plays(), 2);
    const auto before = statuses("web_1").size();
    command({{"command", "play_previous"}, {"client_id", "web_1"}, {"file", "missing.mp3"}});
    command({{"command", "next"}, {"client_id", "nobody"}});
    command({{"command", "pause"}, {"client_id", "web_1"}});  // runs after both: a marker
    ASSERT_TRUE(wait_status("web_1", "paused", "پخش متوقف شد (مکث)"));
    EXPECT_EQ(statuses("web_1").size(), before + 1);
    EXPECT_TRUE(statuses("nobody").empty());
    expect_lease_never_cleared("101");
}

TEST_F(TransportRtp, VolumeOnTheEngineChangesTheGainWithoutAGap) {
    tone("tone.mp3", 440, 30);
    test::RtpReceiver rx(101);
    ASSERT_TRUE(rx.ok()) << rx.error();
    start_service();
    play({{"command", "play"},
          {"client_id", "web_1"},
          {"file", "tone.mp3"},
          {"speakers", {"101"}},
          {"volume", 20}});
    auto s = session("web_1");
    ASSERT_TRUE(s);
    ASSERT_TRUE(rx.wait_for(40, kCeiling));
    const double quiet = level_of(listen(rx, 1.5));

    rx.clear();
    command({{"command", "volume"}, {"client_id", "web_1"}, {"volume", 150}});
    ASSERT_TRUE(wait_status("web_1", "info", "حجم تنظیم شد به 100%"));
    ASSERT_TRUE(hear(rx, 1.5));
    const auto across = rx.packets();
    // A restarted encoder would leave a gap of its start-up and come with a new SSRC.
    ASSERT_GT(across.size(), 20u);
    for (std::size_t i = 1; i < across.size(); ++i)
        ASSERT_LT(across[i].at - across[i - 1].at, 450ms) << "gap in the sound at packet " << i;
    EXPECT_TRUE(test::analyse_mpa_stream(across).single_ssrc);
    EXPECT_EQ(session("web_1"), s);
    EXPECT_EQ(s->state().volume, 100);
    EXPECT_GT(level_of(listen(rx, 1.5)) - quiet, 10.0);  // 20 % to 100 %: about 14 dB

    // Not a number: refused without a status; the next command shows nothing came between.
    const auto before = statuses("web_1").size();
    command({{"command", "volume"}, {"client_id", "web_1"}, {"volume", "loud"}});
    command({{"command", "volume"}, {"client_id", "web_1"}, {"volume", -5}});
    ASSERT_TRUE(wait_status("web_1", "info", "حجم تنظیم شد به 0%"));
    EXPECT_EQ(statuses("web_1").size(), before + 1);

    // A volume that comes before its play waits for the session and applies to it.
    command({{"command", "volume"}, {"client_id", "web_late"}, {"volume", 30}});
    // The volume looks for its session for about a second and shows nothing while it does: the
    // play must come inside that time, after the look began.
    std::this_thread::sleep_for(500ms);
    play_file("web_late", "102");
    ASSERT_TRUE(wait_status("web_late", "info", "حجم تنظیم شد به 30%"));
    EXPECT_EQ(session("web_late")->state().volume, 30);
    auto engine_session = ENGINE().get("web_late");
    ASSERT_TRUE(engine_session);
    EXPECT_TRUE(test::wait_until([&] { return std::abs(engine_session->volume() - 0.3) < 1e-6; }));
    command({{"command", "volume"}, {"client_id", "nobody"}, {"volume", 30}});
    ASSERT_TRUE(wait_status("nobody", "info", "هنوز استریمی شروع نشده است. لطفاً ابتدا فایلی را پخش کنید."));
}

TEST_F(TransportRtp, VolumeOnFfmpegRestartsThePlaylistWhereItWas) {
    test::ScopedEnv ffmpeg_only("QIV_USE_GSTREAMER", "0");
    // Long enough that the first track cannot end by itself while a loaded machine restarts it.
    tone("a.mp3", 440, 8);
    tone("b.mp3", 880, 3);
    start_service();
    const std::string list = service_->library().create_playlist("Two", {"a.mp3", "b.mp3"});
    play({{"command", "play"}, {"client_id", "web_1"}, {"playlist_id", list}, {"speakers", {"101"}}});
    auto first = session("web_1");
    ASSERT_TRUE(first);
    ASSERT_TRUE(wait_position(*first, 1.5));

    command({{"command", "volume"}, {"client_id", "web_1"}, {"volume", 50}});
    ASSERT_TRUE(wait_status("web_1", "playing", "در حال پخش: a.mp3 (حجم: 50%)"));
    auto second = session("web_1");
    ASSERT_TRUE(second) << [&] {
        std::string all;
        for (const auto& st : statuses("web_1")) all += st.first + " " + st.second + "\n";
        return all;
    }();
    EXPECT_NE(second, first);
    const auto st = second->state();
    EXPECT_EQ(st.volume, 50);
    EXPECT_GT(st.file_start_offset, 1.4);
    EXPECT_EQ(st.playlist_id.value_or(""), list);
    EXPECT_EQ(st.available_files, (std::vector<std::string>{"a.mp3", "b.mp3"}));
    // The list goes on by its mode, at the new volume.
    ASSERT_TRUE(wait_status("web_1", "playing", "در حال پخش: b.mp3", 30s));
    EXPECT_EQ(session("web_1")->state().volume, 50);
    ASSERT_TRUE(wait_status("web_1", "stopped", "پخش تمام شد", 30s));
    const auto leases = payloads("qiv/rtp/lease/101");
    ASSERT_FALSE(leases.empty());
    for (std::size_t i = 0; i + 1 < leases.size(); ++i) EXPECT_NE(leases[i], "") << "cleared before the end";
    EXPECT_EQ(leases.back(), "");  // freed once the list ended
}

// A loopback stand-in for the web console's stop route, found through web_ports.json.
class WebStopStub {
public:
    explicit WebStopStub(const std::filesystem::path& install_root) {
        server_.router().post("/api/stop_rtp_stream", [this](web::core::Request& req) {
            std::lock_guard lk(mu_);
            bodies_.push_back(req.body);
            return web::core::Response::json(nlohmann::json{{"success", true}});
        });
        const auto r = server_.listen({"http", "127.0.0.1", 0, nullptr, false, nullptr});
        ok_ = r.ok;
        server_.start();
        runtime::web_ports::write_effective(install_root, r.port);
    }
    bool ok() const { return ok_; }
    std::vector<std::string> bodies() {
        std::lock_guard lk(mu_);
        return bodies_;
    }

private:
    web::core::HttpServer server_;
    bool ok_ = false;
    std::mutex mu_;
    std::vector<std::string> bodies_;
};

TEST_F(TransportRtp, StopsOfEveryKind) {
    tone("tone.mp3", 440, 30);
    test::RtpReceiver rx(101);
    ASSERT_TRUE(rx.ok()) << rx.error();
    WebStopStub web(root_.path());
    ASSERT_TRUE(web.ok());
    const auto clock = std::make_shared<SteppedClock>();
    start_service([&](MusicServiceConfig& cfg) { cfg.backend.clock = clock; });
    auto& table = service_->backend().active_streams();
    const auto speaker_stop = [](const char* port) {
        return call_topic_command("stop", "stop", call_topic_targets({port}), "Hall");
    };

    play_file("web_1", "101");
    ASSERT_TRUE(rx.wait_for(20, kCeiling));
    command({{"command", "stop"}, {"client_id", "web_1"}});
    ASSERT_TRUE(wait_status("web_1", "stopped", "پخش متوقف شد"));
    EXPECT_FALSE(table.contains("web_1"));
    EXPECT_TRUE(rx.wait_quiet(700ms, 5s));
    EXPECT_TRUE(test::wait_until([&] {
        auto l = payloads("qiv/rtp/lease/101");
        return !l.empty() && l.back().empty();
    }));
    {
        // Retained for speakers that come later.
        test::MessageLog seen;  // outlives the client that records into it
        common::MqttClient late(broker_->client_options());
        late.set_message_callback(seen.recorder());
        ASSERT_TRUE(late.connect(10s).ok());
        ASSERT_TRUE(late.subscribe("call_topic", 1).wait(5s));
        ASSERT_TRUE(seen.wait_count("call_topic", 1));
        EXPECT_EQ(seen.all().front().payload, speaker_stop("101"));
        EXPECT_TRUE(seen.all().front().retained);
    }

    // Another console takes the port: its speakers are not told to stop.
    play_file("web_2", "102");
    ASSERT_TRUE(session("web_2"));
    // The speakers are told before the play is reported.
    ASSERT_TRUE(wait_status("web_2", "playing", "در حال پخش: tone.mp3"));
    published_barrier();
    const auto speaker_commands = payloads("call_topic").size();
    command({{"command", "stop"}, {"client_id", "web_2"}, {"cross_console_preempt", true}});
    // A stop of the speakers would go out before the report.
    ASSERT_TRUE(wait_status("web_2", "stopped", "پخش متوقف شد"));
    published_barrier();
    EXPECT_EQ(payloads("call_topic").size(), speaker_commands);

    // Registered records.
    table.set("microphone_107", std::make_shared<DictStreamEntry>(ordered_json{
                                    {"is_microphone", true}, {"rtp_port", "107"}, {"speakers", {"107"}}}));
    table.set("azan_Hall", std::make_shared<DictStreamEntry>(ordered_json{{"is_azan", true}, {"port", 108}}));
    table.set("odd", std::make_shared<DictStreamEntry>(ordered_json{{"port", 109}}));
    struct Case {
        const char* command;
        const char* id;
        const char* status;
        const char* message;
    };
    const Case cases[] = {
        {"pause", "microphone_107", "info", "استریم میکروفون قابل مکث نیست"},
        {"resume", "microphone_107", "info", "استریم میکروفون قابل از سرگیری نیست"},
        {"pause", "azan_Hall", "error", "نوع استریم نامشخص است"},
        {"pause", "nobody", "error", "استریم فعالی یافت نشد"},
        {"stop", "microphone_107", "stopped", "استریم میکروفون متوقف شد"},
        {"stop", "azan_Hall", "stopped", "پخش اذان متوقف شد"},
        {"stop", "odd", "stopped", "پخش متوقف شد"},
        {"stop", "nobody", "stopped", "پخش متوقف شد"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.id);
        command({{"command", c.command}, {"client_id", c.id}});
        ASSERT_TRUE(wait_status(c.id, c.status, c.message));
        clock->advance(350ms);  // reports of one client this close would be merged
    }
    EXPECT_EQ(web.bodies(), (std::vector<std::string>{R"({"specific_port":true,"port":107})"}));
    EXPECT_EQ(table.size(), 0u);

    // Without a client id every session stops, silently.
    play_file("web_3", "103");
    play_file("web_4", "104");
    ASSERT_EQ(table.size(), 2u);
    // Their start reports travel through the broker: count only once both have arrived.
    ASSERT_TRUE(wait_status("web_3", "playing", "در حال پخش: tone.mp3"));
    ASSERT_TRUE(wait_status("web_4", "playing", "در حال پخش: tone.mp3"));
    const auto reports = statuses("web_3").size() + statuses("web_4").size();
    command({{"command", "stop"}});
    ASSERT_TRUE(test::wait_until([&] { return table.size() == 0; }, kCeiling));
    published_barrier();  // each session leaves the table after its stop
    EXPECT_EQ(statuses("web_3").size() + statuses("web_4").size(), reports);
}

}  // namespace
}  // namespace qiv::audio
