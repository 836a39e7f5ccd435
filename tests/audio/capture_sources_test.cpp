// Capture sources: the interface choice, the azmq ports, the DirectShow choice, the capture
// encoder's argument lists, and the online-music sink against a real PulseAudio.
#include "audio/capture_sources.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "tests/support/shifted_clock.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_paths.hpp"
#include "tests/support/tone.hpp"

namespace qiv::audio {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

// The expected ports fit 5680 plus the leading number modulo 200: 601 % 200 = 1 gives 5681, and
// 301 % 200 = 101 gives 5781. Text from '#' on does not count, and a target without a number gets
// the base port. Targets 200 apart therefore share a port, as 101 and 301 do.
TEST(CaptureSources, AzmqPortOfATarget) {
    const std::pair<const char*, int> cases[] = {{"101", 5781},      {"601", 5681}, {"301", 5781},
                                                 {"199#2001", 5879}, {"", 5680},    {"abc", 5680}};
    for (const auto& [target, port] : cases) EXPECT_EQ(_online_azmq_port(target), port) << target;
}

TEST(CaptureSources, DirectShowDeviceChoice) {
    const auto listing = [](std::initializer_list<const char*> names) {
        std::string s = "[dshow @ 0x1] DirectShow video devices\n[dshow @ 0x1]  \"Cam\" (video)\n";
        for (const char* n : names) s += std::string("[dshow @ 0x1]  \"") + n + "\" (audio)\n";
        return s;
    };
    struct Case {
        std::string listing;
        bool bluetooth;
        std::optional<std::string> chosen;
    } cases[] = {
        {listing({"CABLE Input (VB-Audio)", "Stereo Mix (Realtek)", "CABLE Output (VB-Audio)"}), false,
         "Stereo Mix (Realtek)"},
        {listing({"Line 1 (Virtual Audio Cable)", "CABLE Output (VB-Audio)"}), false,
         "CABLE Output (VB-Audio)"},
        {listing({"Microphone (USB)"}), false, std::nullopt},
        {listing({"Headset (Bluetooth Hands-Free)", "Stereo Mix"}), true, std::nullopt},
        {listing({"Microphone (USB)", "Bluetooth Audio (A2DP)"}), true, "Bluetooth Audio (A2DP)"},
        {listing({"Cam"}), false, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(choose_dshow_device(c.listing, c.bluetooth), c.chosen) << c.listing << c.bluetooth;
}

TEST(CaptureSources, MulticastInterfaceRules) {
    test::TempDir dir;
    const auto speakers = dir.path() / "Speakers.txt";
    // Two speakers on the wired segment, one behind Wi-Fi, one without an address.
    common::write_file(speakers, R"([["x","192.168.1.20","101"],["x","192.168.1.21","102"],
                                     ["x","10.0.0.5","103"],["x","0.0.0.0","104"],["x","bad","105"]])");
    const std::map<std::string, std::string> routes = {
        {"192.168.1.20", "192.168.1.2"}, {"192.168.1.21", "192.168.1.2"}, {"10.0.0.5", "10.0.0.2"},
        {"172.16.0.9", "172.16.0.2"},    {"172.16.0.10", "172.16.0.3"},   {"1.1.1.1", "192.0.2.7"}};
    std::vector<std::string> asked;
    const auto peer = [&](const std::string& p) -> std::optional<std::string> {
        asked.push_back(p);
        auto it = routes.find(p);
        return it == routes.end() ? std::nullopt : std::optional(it->second);
    };
    struct Case {
        const char* what;
        ordered_json settings;
        bool with_speakers;
        std::string broker;
        std::optional<std::string> console_ip;
        std::optional<std::string> expected;
    } cases[] = {
        {"setting overrides all", {{"rtp_local_ip", "192.168.9.9"}}, true, "172.16.0.9", {}, "192.168.9.9"},
        {"0.0.0.0 setting is no setting", {{"rtp_local_ip", "0.0.0.0"}}, true, "", {}, "192.168.1.2"},
        {"majority of speakers", ordered_json::object(), true, "172.16.0.9", {}, "192.168.1.2"},
        {"broker without speakers", ordered_json::object(), false, "172.16.0.9", {}, "172.16.0.2"},
        {"localhost broker: SIP server decides",
         {{"sip_account", {"172.16.0.10", "u"}}},
         false,
         "localhost",
         {},
         "172.16.0.3"},
        {"SIP server as text", {{"sip_account", "172.16.0.10"}}, false, "", {}, "172.16.0.3"},
        {"own address", ordered_json::object(), false, "127.0.0.1", "192.168.5.5", "192.168.5.5"},
        {"public peer last", ordered_json::object(), false, "::1", "0.0.0.0", "192.0.2.7"},
    };
    for (const auto& c : cases) {
        MulticastIpInputs in;
        in.settings = &c.settings;
        // none.txt is never written, so these rows also cover a missing speakers file.
        in.speakers_file = c.with_speakers ? speakers : dir.path() / "none.txt";
        in.mqtt_server = c.broker;
        in.console_ip = c.console_ip;
        in.ip_for_peer = peer;
        EXPECT_EQ(_get_multicast_local_ip(in), c.expected) << c.what;
    }
    // Speakers without an address are never asked about.
    for (const auto& p : asked) EXPECT_TRUE(p != "0.0.0.0" && p != "bad") << p;
    // The real lookup: loopback is no answer.
    EXPECT_EQ(_multicast_ip_for_peer("127.0.0.1"), std::nullopt);
    EXPECT_EQ(_multicast_ip_for_peer("not-an-address"), std::nullopt);
}

TEST(CaptureSources, FfmpegArgumentsForPulseAndDirectShow) {
    test::TempDir root;
    CaptureInputs linux_in;
    linux_in.online_source = [] { return std::optional<std::string>(kOnlineMusicMonitor); };
    linux_in.install_root = root.path();
    // The whole list is compared because order matters: ffmpeg applies options to the next input
    // or output it meets, so what stands before -i shapes the capture and what follows shapes the
    // encoding. Volume 80 becomes 0.8, and target 101 is used as the port of the multicast
    // address.
    EXPECT_EQ(get_ffmpeg_command("/usr/bin/ffmpeg", "101", 80, linux_in),
              (std::vector<std::string>{"/usr/bin/ffmpeg",
                                        "-f",
                                        "pulse",
                                        "-fragment_size",
                                        "8192",
                                        "-thread_queue_size",
                                        "4096",
                                        "-i",
                                        "QIVOnlineMusicSink.monitor",
                                        "-vn",
                                        "-c:a",
                                        "libmp3lame",
                                        "-ac",
                                        "1",
                                        "-ar",
                                        "44100",
                                        "-b:a",
                                        "192k",
                                        "-bufsize",
                                        "192k",
                                        "-af",
                                        "volume=0.8",
                                        "-f",
                                        "rtp",
                                        "-payload_type",
                                        "14",
                                        "rtp://239.255.1.1:101"}));

    CaptureInputs win;
    win.windows = true;
    win.windows_device = [](bool) { return std::optional<std::string>("Stereo Mix"); };
    win.supports_azmq = [] { return true; };
    win.multicast_ip = [] { return std::optional<std::string>("192.168.1.2"); };
    win.install_root = root.path();
    const auto argv = get_ffmpeg_command("ffmpeg", "601", 50, win);
    const std::vector<std::string> head{
        "ffmpeg", "-f", "dshow",           "-audio_buffer_size", "200", "-thread_queue_size",
        "4096",   "-i", "audio=Stereo Mix"};
    EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 9), head);
    EXPECT_EQ(argv.back(), "rtp://239.255.1.1:601?localaddr=192.168.1.2");
    // Sixth from the end is the filter value, ahead of "-f rtp -payload_type 14" and the address.
    // Its port 5681 is the one _online_azmq_port gives for 601, and volume 50 becomes 0.5. The
    // colons in the bind address are escaped because ffmpeg separates filter options with them.
    EXPECT_EQ(argv[argv.size() - 6],
              "aresample=async=1:first_pts=0,azmq=bind_address='tcp\\://127.0.0.1\\:5681',volume@vol=0.5");

    // No input: refused with the reason, never a substitute.
    CaptureInputs none;
    // The online source is still available here, so the exception shows that a Bluetooth request
    // does not fall back to it.
    none.bluetooth = true;
    none.online_source = linux_in.online_source;
    EXPECT_THROW(get_ffmpeg_command("ffmpeg", "101", 80, none), CaptureSourceError);
    none.bluetooth = false;
    none.online_source = [] { return std::optional<std::string>(); };
    EXPECT_THROW(get_ffmpeg_command("ffmpeg", "101", 80, none), CaptureSourceError);
    // Offers Stereo Mix only when Bluetooth is not asked for, so a retry without the flag would
    // find a device and the expected exception would not come.
    win.windows_device = [](bool prefer_bt) {
        return prefer_bt ? std::nullopt : std::optional<std::string>("Stereo Mix");
    };
    win.bluetooth = true;
    EXPECT_THROW(get_ffmpeg_command("ffmpeg", "101", 80, win), CaptureSourceError);
}

TEST(CaptureSources, PactlListingParser) {
    // The sample holds the awkward cases: a kind of two words, a value that contains " = " itself,
    // and a Format line that returns to one tab after the properties and so must be read as a
    // field again.
    const auto blocks = parse_pactl_list(
        "Sink Input #12\n\tDriver: protocol-native.c\n\tSink: 3\n\tProperties:\n"
        "\t\tmedia.name = \"Playback: a = b\"\n\t\tapplication.name = \"Chromium\"\n"
        "\tFormat: pcm, format.sample_format = \"\\\"s16le\\\"\"\n\nSink Input #13\n\tSink: 0\n");
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].kind, "Sink Input");
    EXPECT_EQ(blocks[0].id, "12");
    EXPECT_EQ(blocks[0].fields.at("Sink"), "3");
    EXPECT_EQ(blocks[0].properties.at("application.name"), "Chromium");
    EXPECT_EQ(blocks[0].properties.at("media.name"), "Playback: a = b");
    EXPECT_TRUE(blocks[0].fields.count("Format"));
    EXPECT_EQ(blocks[1].fields.at("Sink"), "0");
    for (const char* app : {"Chromium", "Google Chrome", "Firefox", "Electron"})
        EXPECT_TRUE(is_browser_application(app));
    for (const char* app : {"paplay", "speech-dispatcher", ""}) EXPECT_FALSE(is_browser_application(app));
}

// The sink against a real PulseAudio: created on set-up, browser audio moved in, other audio
// moved out, a browser stream that appears later still moved, unloaded only when this process
// loaded it.
TEST(CaptureSourcesPulse, SinkRoutesOnlyBrowserAudioAndIsUnloadedWhenOwn) {
    test::PulseServer pulse;
    ASSERT_TRUE(pulse.start()) << pulse.error();
    test::TempDir dir;
    // Sixty seconds outlasts the waits below, which add up to 26 at most (10 + 8 + 8), so the
    // streams do not end while their routing is checked.
    const auto tone = test::make_tone_file(dir.path() / "tone.wav", {.frequency_hz = 440, .seconds = 60});
    ASSERT_TRUE(tone);
    ASSERT_TRUE(pulse.play(*tone, "chromium"));
    ASSERT_TRUE(pulse.play(*tone, "paplay-other"));
    // Both streams have to be listed before set-up, because the checks after it look at once,
    // without waiting, at where they were moved.
    ASSERT_TRUE(test::wait_until([&] { return pulse.inputs().size() == 2; }, 10s));

    const auto clock = std::make_shared<test::ShiftedClock>();
    OnlineMusicSink sink(clock);
    EXPECT_EQ(sink.setup_pulseaudio_loopback(), std::optional<std::string>(kOnlineMusicMonitor));
    ASSERT_TRUE(pulse.has_sink(kOnlineMusicSink));
    // A module id marks the sink as loaded by this object; the reused sink at the end of the test
    // is the opposite case.
    EXPECT_TRUE(sink.null_sink_module().has_value());
    // A stream that is not listed gives an empty name, so a check on it fails, or a wait goes on,
    // instead of throwing.
    const auto where = [&](const std::string& app) {
        for (const auto& in : pulse.inputs())
            if (in.application == app) return in.sink;
        return std::string();
    };
    EXPECT_EQ(where("chromium"), kOnlineMusicSink);
    EXPECT_EQ(where("paplay-other"), "hw_out");
    // A non-browser stream put on the sink is moved out again.
    ASSERT_TRUE(common::run({"pactl", "move-sink-input",
                             [&] {
                                 // The server picks the stream's id, so it is looked up at this
                                 // point; if the stream were gone, the empty id would make pactl
                                 // fail and the assertion stop the test.
                                 for (const auto& in : pulse.inputs())
                                     if (in.application == "paplay-other") return in.id;
                                 return std::string();
                             }(),
                             kOnlineMusicSink})
                    .ok());
    // A browser stream created later, inside a window, is moved in; a request while the window
    // is open only extends it.
    sink._start_online_sink_route_retry(kOnlineMusicSink, 8.0);
    const int windows = sink.route_windows_started();
    const double until = sink.route_retry_until();
    // Moves the clock by 100 ms so the second 8 second request ends strictly later than the first;
    // at an unchanged time both could end at the same moment.
    clock->advance(100ms);
    sink._start_online_sink_route_retry(kOnlineMusicSink, 8.0);
    EXPECT_GT(sink.route_retry_until(), until);
    EXPECT_EQ(sink.route_windows_started(), windows);
    ASSERT_TRUE(pulse.play(*tone, "Firefox"));
    EXPECT_TRUE(test::wait_until([&] { return where("Firefox") == kOnlineMusicSink; }, 8s));
    // This is the stream that pactl put on the sink by hand above; the open window also sends it
    // back.
    EXPECT_TRUE(test::wait_until([&] { return where("paplay-other") == "hw_out"; }, 8s));
    EXPECT_EQ(sink._get_console_hw_sink(), std::optional<std::string>("hw_out"));

    sink.cleanup_pulseaudio_loopback();
    EXPECT_FALSE(pulse.has_sink(kOnlineMusicSink));

    // A sink left by an earlier run is reused and stays.
    ASSERT_TRUE(
        common::run({"pactl", "load-module", "module-null-sink", "sink_name=QIVOnlineMusicSink"}).ok());
    OnlineMusicSink again;
    EXPECT_TRUE(again.setup_pulseaudio_loopback());
    // No id is recorded for a sink found already loaded, so cleanup has nothing of its own to
    // unload.
    EXPECT_FALSE(again.null_sink_module().has_value());
    again.cleanup_pulseaudio_loopback();
    EXPECT_TRUE(pulse.has_sink(kOnlineMusicSink));
}

TEST(CaptureSourcesPulse, NoPulseAudioGivesNoSink) {
    test::TempDir dir;
    // The socket path does not exist, so there is no server to reach. The PATH override below
    // covers the other failure, where pactl itself is missing.
    test::ScopedEnv server("PULSE_SERVER", "unix:" + (dir.path() / "nothing").string());
    OnlineMusicSink sink;
    EXPECT_EQ(sink.setup_pulseaudio_loopback(), std::nullopt);
    test::ScopedEnv path("PATH", dir.path().string());
    EXPECT_EQ(sink.setup_pulseaudio_loopback(), std::nullopt);
}

}  // namespace
}  // namespace qiv::audio
