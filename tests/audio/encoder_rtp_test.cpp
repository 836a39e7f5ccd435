// Both encoders end to end: a tone file in, MP3 over RTP multicast out, checked by a receiver on
// lo inside the private network namespace.
#include "audio/ffmpeg_encoder.hpp"
#include "audio/stream_engine.hpp"

#include "common/fs.hpp"
#include "common/proc.hpp"
#include "tests/support/mpa_sound.hpp"
#include "tests/support/rtp_receiver.hpp"
#include "tests/support/test_paths.hpp"
#include "tests/support/tone.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <csignal>
#include <cerrno>

namespace qiv::audio {
namespace {

using namespace std::chrono_literals;
using test::RtpReceiver;

// Ceiling for waits on an event that comes on its own: only a failure reaches it, so it is wide
// enough for a heavily loaded machine (encoders start slowly when every core is busy).
constexpr auto kCeiling = 30s;

// The defaults describe a three-second 440 Hz tone in mono at 192 kbit/s. An empty multicast_ttl
// skips the TTL check.
struct Expect {
    int bitrate_kbps = 192;
    bool mono = true;
    double tone_hz = 440;
    double audio_seconds = 3;
    std::optional<int> multicast_ttl{};  // ffmpeg keeps its own default
};

// Every check of one received stream; `label` names it in failures.
void expect_mp3_rtp(const std::vector<test::RtpPacket>& packets, const Expect& e, const std::string& label) {
    // A failed ASSERT leaves only this function, so the calling test still goes on to remove its
    // session.
    SCOPED_TRACE(label);
    auto r = test::analyse_mpa_stream(packets);
    // Must stop here on failure, since packets.front() below needs a packet; the frame count is
    // asserted for the same reason before frames.front().
    ASSERT_GT(r.packets, 20u);
    EXPECT_TRUE(r.all_payload_type_14) << r.problem;
    EXPECT_TRUE(r.sequence_consecutive) << r.problem;
    EXPECT_TRUE(r.single_ssrc);
    if (e.multicast_ttl) {
        EXPECT_EQ(packets.front().ttl, *e.multicast_ttl) << "multicast TTL";
    }
    EXPECT_TRUE(r.mpa_headers_valid) << r.problem;
    EXPECT_TRUE(r.frames_contiguous) << r.problem;
    ASSERT_GT(r.frames.size(), 50u);
    // Counted, not checked frame by frame, so that a wrong setting gives one message and not one
    // for each frame.
    std::size_t bad = 0;
    for (const auto& f : r.frames) {
        if (f.mpeg_version != 1 || f.layer != 3 || f.sample_rate != 44100 ||
            f.bitrate_kbps != e.bitrate_kbps || f.mono() != e.mono)
            ++bad;
    }
    const auto& f0 = r.frames.front();
    EXPECT_EQ(bad, 0u) << "first frame: MPEG-" << f0.mpeg_version << " layer " << f0.layer << " "
                       << f0.sample_rate << " Hz " << f0.bitrate_kbps << " kbit/s mode " << f0.channel_mode;
    // Real time, not a burst: the audio takes about its own length to arrive.
    EXPECT_GT(r.arrival_span_s, 0.8 * e.audio_seconds);
    // Wide enough for a loaded CI machine; a burst is several times faster.
    EXPECT_NEAR(r.timestamp_rate, 90000, 90000 * 0.15);
    // At 192 kbit/s this expects 24000 bytes a second, give or take 4800.
    EXPECT_NEAR(r.bytes_per_second, e.bitrate_kbps * 1000 / 8.0, e.bitrate_kbps * 1000 / 8.0 * 0.2);
    std::string error;
    auto pcm = test::decode_mp3_to_pcm(r.mp3, 44100, &error);
    ASSERT_TRUE(pcm) << error;
    EXPECT_NEAR(test::estimate_frequency_hz(*pcm), e.tone_hz, e.tone_hz * 0.02);
}

// Returns a value, so ASSERT cannot be used: a failed decode is recorded and yields an empty
// vector.
std::vector<std::int16_t> decode(const std::vector<test::RtpPacket>& packets) {
    std::string error;
    auto pcm = test::decode_mp3_to_pcm(test::analyse_mpa_stream(packets).mp3, 44100, &error);
    EXPECT_TRUE(pcm) << error;
    return pcm.value_or(std::vector<std::int16_t>{});
}

// Turns seconds into sample positions for one channel at 44100 Hz, so 3.0 s is sample 132300. Both
// ends are clamped to the size, which makes a range beyond a short recording empty. Times must not
// be negative, and from_s must not exceed to_s.
std::vector<std::int16_t> slice(const std::vector<std::int16_t>& pcm, double from_s, double to_s) {
    auto at = [&pcm](double s) { return std::min(pcm.size(), static_cast<std::size_t>(s * 44100)); };
    return {pcm.begin() + static_cast<std::ptrdiff_t>(at(from_s)),
            pcm.begin() + static_cast<std::ptrdiff_t>(at(to_s))};
}

// The count includes the "." and ".." entries and the descriptor of the directory being read. That
// surplus is the same at each call, so only compare two results and do not read one as an exact
// number.
int open_fd_count() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d)) ++n;
        ::closedir(d);
    }
    return n;
}

// A refused connection gives false, so this can be polled until a server starts to listen.
bool tcp_port_open(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// The predicate runs before the clock is looked at, so a condition that already holds costs no
// sleep, and one more check follows the last sleep. The call can overrun its timeout by one 20 ms
// pause plus the time the predicate takes.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = kCeiling) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Holds the temporary directory for the sound files and the helpers that start each encoder.
// Sessions are kept by ENGINE() under their id, outside the fixture, so a test that creates one
// removes it by id at its end.
class EncoderRtp : public ::testing::Test {
protected:
    void SetUp() override {
        QIV_REQUIRE_MULTICAST_ON_LO();
        ASSERT_TRUE(ENGINE().available());
    }

    // A failure is recorded and gives an empty path, so the calling test carries on and fails
    // further along as well.
    std::filesystem::path tone(const std::string& name, test::ToneSpec spec) {
        std::string error;
        auto p = test::make_tone_file(dir_.path() / name, spec, &error);
        EXPECT_TRUE(p) << error;
        return p.value_or(std::filesystem::path{});
    }

    // Creates the session, plays it and waits until it has started. Only a failed creation returns
    // null: errors from play or from the wait are recorded and the session is still returned. The
    // gain is a factor, 1.0 for full volume, where start_ffmpeg takes 100.
    std::shared_ptr<GStreamerSession> start_gst(const std::string& id, const std::filesystem::path& file,
                                                int port, double gain = 1.0) {
        auto s = ENGINE().create_or_replace(
            {.stream_id = id, .audio_path = file.string(), .port = port, .volume = gain});
        EXPECT_TRUE(s);
        if (!s) return nullptr;
        auto r = s->play();
        EXPECT_TRUE(r.ok) << r.error;
        EXPECT_TRUE(s->wait_until_started(30.0));
        return s;
    }

    // Builds the command and starts the child, with no wait for sound of its own as in start_gst.
    // Returns null when the command is refused, so callers must check before they use the result.
    std::unique_ptr<FfmpegProcess> start_ffmpeg(const std::filesystem::path& file, int port, double volume,
                                                const FfmpegCommandContext& ctx) {
        auto cmd = build_stream_ffmpeg_command({.client_id = "c",
                                                .file_path = file.string(),
                                                .rtp_port = std::to_string(port),
                                                .volume = volume},
                                               ctx);
        EXPECT_TRUE(cmd);
        if (!cmd) return nullptr;
        auto p = start_ffmpeg_encoder(*cmd);
        EXPECT_TRUE(p);
        return p;
    }

    test::TempDir dir_{"qiv-encoder"};
};

TEST_F(EncoderRtp, GStreamerFileToPort101) {
    // A quote and a backslash in the name: the path reaches filesrc unchanged.
    auto file = tone(R"(tone "quoted" \ name.wav)", {.frequency_hz = 440, .seconds = 3});
    // The receiver is opened before the encoder starts, since multicast packets sent with nobody
    // listening are lost.
    RtpReceiver rx(101);
    ASSERT_TRUE(rx.ok()) << rx.error();
    auto s = start_gst("gst-101", file, 101);
    ASSERT_TRUE(s);
    // Gives the session the interface of a child process: poll is empty while it runs, and wait
    // yields 0 at its end.
    GstPseudoProcess proc(s);
    EXPECT_EQ(proc.poll(), std::nullopt);
    EXPECT_EQ(proc.wait(kCeiling), 0) << "end of stream ends the session";
    // The session can end before the last packets have been taken in, so the stream is judged only
    // after 300 ms of silence.
    EXPECT_TRUE(rx.wait_quiet(300ms, kCeiling));
    expect_mp3_rtp(rx.packets(), {.bitrate_kbps = 192, .mono = true, .tone_hz = 440, .multicast_ttl = 5},
                   "gstreamer");
    ENGINE().remove("gst-101");
}

// Without a settings file the output is mono at 192 kbit/s; with the setting at 2 it is stereo at
// 256.
TEST_F(EncoderRtp, FfmpegFileMonoAndStereoSetting) {
    struct Case {
        const char* settings;  // Set_Console.txt, or none
        int port;
        Expect expect;
    };
    const Case cases[] = {
        {nullptr, 102, {.bitrate_kbps = 192, .mono = true, .tone_hz = 440}},
        {R"({"rtp_audio_channels": 2})", 104, {.bitrate_kbps = 256, .mono = false, .tone_hz = 440}},
    };
    // Both run at once: each encoder has its own install root, port and receiver.
    std::vector<std::unique_ptr<test::TempDir>> roots;
    std::vector<std::unique_ptr<RtpReceiver>> receivers;
    // Declared last and so destroyed first: if an ASSERT leaves the test early, the process
    // objects go before the receivers and install roots they work with.
    std::vector<std::unique_ptr<FfmpegProcess>> procs;
    auto file = tone("tone.wav", {.frequency_hz = 440, .seconds = 3});
    for (const auto& c : cases) {
        roots.push_back(std::make_unique<test::TempDir>());
        if (c.settings) {
            ASSERT_TRUE(
                common::atomic_write(roots.back()->path() / "Support" / "Set_Console.txt", c.settings));
        }
        receivers.push_back(std::make_unique<RtpReceiver>(c.port));
        ASSERT_TRUE(receivers.back()->ok());
    }
    // Starting and waiting are separate loops. Waiting inside this one would play the tones one
    // after the other.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        procs.push_back(
            start_ffmpeg(file, cases[i].port, 100, {.install_root = roots[i]->path(), .platform = {false}}));
        ASSERT_TRUE(procs.back());
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(procs[i]->wait(kCeiling), 0);
        EXPECT_TRUE(receivers[i]->wait_quiet(300ms, kCeiling));
        expect_mp3_rtp(receivers[i]->packets(), cases[i].expect,
                       "ffmpeg port " + std::to_string(cases[i].port));
    }
}

// Four streams of one tone run side by side, full and half volume from each encoder, each on its
// own port.
TEST_F(EncoderRtp, HalfVolumeIsAboutSixDecibelsLower) {
    auto file = tone("tone.wav", {.frequency_hz = 1000, .seconds = 2});
    // ffmpeg also sends RTCP to port + 1: its ports stay two apart from every other test's.
    RtpReceiver gst_full(106), gst_half(107), ff_full(108), ff_half(110);
    for (auto* rx : {&gst_full, &gst_half, &ff_full, &ff_half}) ASSERT_TRUE(rx->ok());
    test::TempDir root;
    const FfmpegCommandContext ctx{.install_root = root.path(), .platform = {false}};
    auto a = start_gst("vol-full", file, 106, 1.0);
    auto b = start_gst("vol-half", file, 107, 0.5);
    auto c = start_ffmpeg(file, 108, 100, ctx);
    auto d = start_ffmpeg(file, 110, 50, ctx);
    ASSERT_TRUE(a && b && c && d);
    EXPECT_EQ(GstPseudoProcess(a).wait(kCeiling), 0);
    EXPECT_EQ(GstPseudoProcess(b).wait(kCeiling), 0);
    EXPECT_EQ(c->wait(kCeiling), 0);
    EXPECT_EQ(d->wait(kCeiling), 0);
    for (auto* rx : {&gst_full, &gst_half, &ff_full, &ff_half}) rx->wait_quiet(300ms, kCeiling);
    // Subtracting the full-volume level cancels the loudness of the tone itself and leaves only
    // the effect of the gain.
    const double gst_drop =
        test::rms_dbfs(decode(gst_half.packets())) - test::rms_dbfs(decode(gst_full.packets()));
    const double ff_drop =
        test::rms_dbfs(decode(ff_half.packets())) - test::rms_dbfs(decode(ff_full.packets()));
    // Half the amplitude is 20 * log10(0.5) = -6.02 dB, so drops between 5.32 and 6.72 dB pass.
    EXPECT_NEAR(gst_drop, -6.02, 0.7);
    EXPECT_NEAR(ff_drop, -6.02, 0.7);
    ENGINE().remove("vol-full");
    ENGINE().remove("vol-half");
}

// Halves the gain of two running streams and then compares the level early and late in each
// recording, which shows that the change reached the sound and not just that the call succeeded.
TEST_F(EncoderRtp, LiveVolumeChangeWithoutRestart) {
    // GStreamer: set_volume through the main loop; ffmpeg: the azmq channel of the Windows form,
    // which Debian's ffmpeg also has.
    auto file = tone("tone.wav", {.frequency_hz = 1000, .seconds = 5});
    RtpReceiver gst_rx(112), ff_rx(114);
    ASSERT_TRUE(gst_rx.ok() && ff_rx.ok());
    test::TempDir root;
    ASSERT_TRUE(ffmpeg_supports_azmq()) << "probed now, so that both streams start together";
    // Platform {true} selects the command with the azmq filter, the one that can take a volume
    // change while it runs. Port 114 gives control port 5900 + 114 % 200 = 6014.
    auto ff = start_ffmpeg(file, 114, 100, {.install_root = root.path(), .platform = {true}});
    auto s = start_gst("live-vol", file, 112, 1.0);
    ASSERT_TRUE(s && ff);
    // Each gain changes one second into its own stream (the two start at different speeds).
    std::atomic<bool> gst_changed{false}, ff_changed{false};
    {
        // By the sound received, not the clock: the slices below are positions in the sound.
        auto one_second_in = [](const RtpReceiver& rx) {
            return eventually([&] { return test::mpa_sound_seconds(rx.packets()) >= 1.0; });
        };
        // Both threads are joined where the enclosing block closes, so the flags are final when
        // they are checked after it. The session is captured by value, which keeps it alive for as
        // long as the call may hold it.
        std::jthread gst_change([&] {
            if (one_second_in(gst_rx)) gst_changed = ENGINE().call([s] { s->set_volume(0.5); });
        });
        std::jthread ff_change([&] {
            if (!one_second_in(ff_rx)) return;
            ff_changed = set_stream_volume_live("114", 50, {true});
            EXPECT_EQ(ff->poll(), std::nullopt) << "the encoder kept running";
        });
    }
    EXPECT_TRUE(gst_changed);
    EXPECT_TRUE(ff_changed);
    EXPECT_EQ(GstPseudoProcess(s).wait(kCeiling), 0);
    EXPECT_EQ(ff->wait(kCeiling), 0);
    gst_rx.wait_quiet(300ms, kCeiling);
    ff_rx.wait_quiet(300ms, kCeiling);
    for (auto* rx : {&gst_rx, &ff_rx}) {
        auto pcm = decode(rx->packets());
        // Changed one second in; the last seconds leave room for a loaded machine.
        const double before = test::rms_dbfs(slice(pcm, 0.2, 0.9));
        // The sound between 0.9 and 3.0 s is left out, as the change arrives at no exact moment.
        // Ending at 4.8 s keeps clear of the end of the five-second tone.
        const double after = test::rms_dbfs(slice(pcm, 3.0, 4.8));
        // Ten half-second levels, shown only on failure, tell whether the drop came late or not at
        // all.
        std::string levels;
        for (double t = 0; t < 5; t += 0.5)
            levels += std::to_string(test::rms_dbfs(slice(pcm, t, t + 0.5))) + " ";
        EXPECT_NEAR(after - before, -6.02, 0.7)
            << (rx == &gst_rx ? "gstreamer" : "ffmpeg") << " levels " << levels;
    }
    ENGINE().remove("live-vol");
}

// The tone lasts 30 s, far longer than ten packets take to arrive, so the encoder is still busy
// when it is stopped. The 200 ms waits confirm that before each stop.
TEST_F(EncoderRtp, TerminateAndKillEndTheEncoderAndFreeIt) {
    auto file = tone("long.wav", {.frequency_hz = 440, .seconds = 30});
    test::TempDir root;
    for (bool use_kill : {false, true}) {
        SCOPED_TRACE(use_kill ? "kill" : "terminate");
        {  // GStreamer: the session ends, the pipeline and its socket are freed once removed
            RtpReceiver rx(116);
            ASSERT_TRUE(rx.ok());
            // Taken after the receiver has opened its socket, so that socket is in both counts.
            const int fds_before = open_fd_count();
            const int pipelines_before = GStreamerSession::live_pipelines();
            auto s = start_gst("stop-me", file, 116);
            ASSERT_TRUE(s);
            auto proc = std::make_unique<GstPseudoProcess>(s);
            // Drops the test's own reference. After remove and proc.reset() below, nothing in this
            // test holds the session any more, and the pipeline can be freed.
            s.reset();
            ASSERT_TRUE(rx.wait_for(10, kCeiling));
            EXPECT_EQ(proc->wait(200ms), std::nullopt) << "still running";
            use_kill ? proc->kill() : proc->terminate();
            // A session reports 0 for terminate and kill alike, unlike the ffmpeg child below.
            EXPECT_EQ(proc->wait(kCeiling), 0);
            EXPECT_EQ(proc->returncode(), 0);
            EXPECT_TRUE(rx.wait_quiet(300ms, kCeiling)) << "packets keep coming";
            ENGINE().remove("stop-me");
            proc.reset();
            // Polled, as freeing the pipeline may finish some time after remove has returned.
            EXPECT_TRUE(eventually([&] { return GStreamerSession::live_pipelines() == pipelines_before; }));
            EXPECT_TRUE(eventually([&] { return open_fd_count() <= fds_before; }))
                << open_fd_count() << " fds, " << fds_before << " before";
        }
        {  // ffmpeg: the child ends and is reaped
            RtpReceiver rx(118);
            ASSERT_TRUE(rx.ok());
            auto p = start_ffmpeg(file, 118, 100, {.install_root = root.path(), .platform = {false}});
            ASSERT_TRUE(p);
            ASSERT_TRUE(rx.wait_for(10, kCeiling));
            EXPECT_EQ(p->wait(200ms), std::nullopt);
            // Read while the child runs, for the check after its end.
            const pid_t pid = *p->pid();
            use_kill ? p->kill() : p->terminate();
            auto rc = p->wait(kCeiling);
            ASSERT_TRUE(rc);
            // Only kill has a fixed result, the negated signal number: -9 on Linux. After
            // terminate the code is ffmpeg's own choice and is not checked.
            if (use_kill) {
                EXPECT_EQ(*rc, -SIGKILL);
            }
            EXPECT_TRUE(rx.wait_quiet(300ms, kCeiling));
            // Signal 0 delivers nothing and only asks whether the pid exists. An ended child that
            // has not been waited for still counts as existing, so ESRCH proves it was reaped.
            // Clearing errno keeps an older value from passing as the answer.
            errno = 0;
            EXPECT_EQ(::kill(pid, 0), -1);
            EXPECT_EQ(errno, ESRCH) << "the child is gone and reaped";
        }
    }
}

TEST_F(EncoderRtp, ReplacingASessionStopsTheOldPipeline) {
    auto file = tone("long.wav", {.frequency_hz = 440, .seconds = 30});
    RtpReceiver rx(120);
    ASSERT_TRUE(rx.ok());
    auto old = start_gst("same-id", file, 120);
    ASSERT_TRUE(old);
    ASSERT_TRUE(rx.wait_for(10, kCeiling));
    // The new session has the same id and port but is not played. Silence on port 120 therefore
    // proves that the old pipeline stopped, with no new stream to confuse the receiver.
    auto fresh =
        ENGINE().create_or_replace({.stream_id = "same-id", .audio_path = file.string(), .port = 120});
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh, old);
    EXPECT_FALSE(fresh->is_built());
    EXPECT_EQ(ENGINE().get("same-id"), fresh);
    // The test still holds the old session, so it can be asked for its state after the engine has
    // put another in its place. Its end is polled, not expected at once.
    EXPECT_TRUE(eventually([&] { return old->is_ended(); }));
    EXPECT_TRUE(rx.wait_quiet(300ms, kCeiling));
    ENGINE().remove("same-id");
}

// Covers a file that holds no audio and one that does not exist. No receiver is opened, since the
// outcome is read from the session alone.
TEST_F(EncoderRtp, FailedStartIsReportedAndEndsTheSession) {
    const auto not_audio = dir_.path() / "notes.txt";
    ASSERT_TRUE(common::atomic_write(not_audio, std::string(4096, 'x')));
    for (const auto& path : {not_audio, dir_.path() / "missing.mp3"}) {
        auto s = ENGINE().create_or_replace({.stream_id = "bad", .audio_path = path.string(), .port = 121});
        ASSERT_TRUE(s);
        // Play succeeds for both bad files: the error shows only afterwards, so callers need
        // wait_until_started to know that sound is running.
        ASSERT_TRUE(s->play().ok);
        // Returns at the error; the long time-out is for a loaded machine, before the error the
        // session only counts as not playing.
        EXPECT_FALSE(s->wait_until_started(30.0)) << path;
        EXPECT_TRUE(s->is_ended());
        // A failed session also polls as 0, so this value cannot tell a failure from a normal end.
        EXPECT_EQ(GstPseudoProcess(s).poll(), 0);
        ENGINE().remove("bad");
    }
}

TEST_F(EncoderRtp, AirplayFifoTakesRawStereoPcm) {
    // Raw 16-bit little-endian 44.1 kHz stereo through a named pipe, as the AirPlay receiver writes.
    auto wav = common::read_file(tone("stereo.wav", {.frequency_hz = 440, .seconds = 3, .channels = 2}));
    ASSERT_TRUE(wav);
    const auto data = wav->find("data");
    ASSERT_NE(data, std::string::npos);
    // Skips the four-byte chunk name and the four-byte length after it, because the pipe carries
    // bare samples without a WAV header.
    const std::string pcm = wav->substr(data + 8);
    const auto fifo = dir_.path() / "airplay.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    RtpReceiver rx(122);
    ASSERT_TRUE(rx.ok());
    auto s = ENGINE().create_or_replace(
        {.stream_id = "fifo", .audio_path = fifo.string(), .port = 122, .source_mode = "airplay_fifo"});
    ASSERT_TRUE(s);
    // Needs its own thread: opening the pipe for writing would block this one before play() could
    // open the other end. When the lambda ends the stream closes, and the reader sees the end of
    // the sound, which lets the session finish with 0.
    std::jthread writer([&fifo, &pcm] {
        std::ofstream out(fifo, std::ios::binary);  // blocks until the pipeline opens the pipe
        out.write(pcm.data(), static_cast<std::streamsize>(pcm.size()));
    });
    auto r = s->play();
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(s->wait_until_started(30.0));
    EXPECT_FALSE(s->set_local_mirror(true, 1.0)) << "no mirror branch without a mirror sink";
    EXPECT_EQ(GstPseudoProcess(s).wait(kCeiling), 0);
    EXPECT_TRUE(rx.wait_quiet(300ms, kCeiling));
    // The input has two channels and the output is still expected in mono.
    expect_mp3_rtp(rx.packets(), {.bitrate_kbps = 192, .mono = true, .tone_hz = 440, .multicast_ttl = 5},
                   "airplay fifo");
    ENGINE().remove("fifo");
}

TEST_F(EncoderRtp, HttpUrlInCapitalsTakesTheElementBuiltPipeline) {
    // A real HTTP server on loopback; "HTTP://" would be a file name to a described filesrc.
    tone("tone.wav", {.frequency_hz = 440, .seconds = 3});
    // Serves the fixture's directory, so the tone is reached by its file name.
    auto server = common::Child::spawn({"python3", "-m", "http.server", "--bind", "127.0.0.1", "18124",
                                        "--directory", dir_.path().string()});
    ASSERT_TRUE(server);
    // The child exists before its server listens; starting the session earlier could meet a
    // refused connection.
    ASSERT_TRUE(eventually([] { return tcp_port_open(18124); }));
    RtpReceiver rx(124);
    ASSERT_TRUE(rx.ok());
    auto s = start_gst("http", "HTTP://127.0.0.1:18124/tone.wav", 124);
    ASSERT_TRUE(s);
    EXPECT_EQ(GstPseudoProcess(s).wait(kCeiling), 0);
    EXPECT_TRUE(rx.wait_quiet(300ms, kCeiling));
    // The server can hand over the whole file at once, yet the packets must still spread over more
    // than 0.8 * 3 = 2.4 s.
    expect_mp3_rtp(rx.packets(), {.bitrate_kbps = 192, .mono = true, .tone_hz = 440, .multicast_ttl = 5},
                   "http");
    ENGINE().remove("http");
}

}  // namespace
}  // namespace qiv::audio
