// The AirPlay receiver and the DLNA renderer through the real QIV_UI: start with the speakers'
// play, the music service's status and the lease; refusals, volume, stop, and a daemon that dies
// early. The phone's AirPlay audio is written into the receiver's FIFO as the daemon writes it;
// DLNA runs the real gmediarender, cast to by a control point of our own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/fs.hpp"
#include "common/mqtt.hpp"
#include "common/text.hpp"
#include "common/sigpipe.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/mosquitto_broker.hpp"
#include "tests/support/private_avahi.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/raw_http_client.hpp"
#include "tests/support/retained_message.hpp"
#include "tests/support/rtp_receiver.hpp"
#include "tests/support/second_namespace.hpp"
#include "tests/support/tone.hpp"
#include "tests/support/web_backend.hpp"
#include "web/media/dlna_renderer.hpp"

using namespace qiv;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// Fakes of sudo and systemctl that log their calls, and unless the real daemon is wanted, a
// stand-in of it that stays up like it, answers -V and leaves its pid and arguments behind (the
// test then writes the FIFO itself, as the daemon would).
void write_daemon_standin(const fs::path& bin, const fs::path& dir, bool real_daemon) {
    fs::create_directories(bin);
    for (const char* tool : {"sudo", "systemctl"}) {
        common::write_file(bin / tool, "#!/bin/sh\necho \"$0 $*\" >> '" + (dir / "calls").string() + "'\n");
        fs::permissions(bin / tool, fs::perms::owner_all);
    }
    if (real_daemon) return;
    const std::string script =
        "#!/bin/sh\n"
        "[ \"$1\" = -V ] && { echo 3.3.8-standin; exit 0; }\n"
        "echo $$ > '" +
        (dir / "daemon.pid").string() +
        "'\n"
        "printf '%s\\n' \"$@\" > '" +
        (dir / "daemon.args").string() +
        "'\n"
        "cp \"$2\" '" +
        (dir / "daemon.conf").string() +
        "'\n"
        "exec sleep 600\n";
    common::write_file(bin / "shairport-sync", script);
    fs::permissions(bin / "shairport-sync", fs::perms::owner_all);
}

// `seconds` of a 440 Hz tone as 44.1 kHz 16-bit stereo, into the FIFO as one phone session.
bool play_phone(const fs::path& fifo, double seconds, double amplitude = 12000) {
    common::SigpipeGuard guard;
    // The reader reopens the FIFO after each writer: wait for it as a daemon would.
    int fd = -1;
    test::wait_until([&] { return (fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }, 5s);
    if (fd < 0) return false;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::string pcm;
    const int n = static_cast<int>(seconds * 44100);
    for (int i = 0; i < n; ++i) {
        const auto s = static_cast<std::int16_t>(amplitude * std::sin(2 * M_PI * 440 * i / 44100.0));
        for (int ch = 0; ch < 2; ++ch) pcm.append(reinterpret_cast<const char*>(&s), 2);
    }
    bool ok = true;
    for (std::size_t at = 0; at < pcm.size() && ok;) {
        const ssize_t w = ::write(fd, pcm.data() + at, pcm.size() - at);
        ok = w > 0;
        if (ok) at += static_cast<std::size_t>(w);
    }
    ::close(fd);
    return ok;
}

double peak(const std::vector<std::int16_t>& pcm) {
    double p = 0;
    for (auto s : pcm) p = std::max(p, std::fabs(static_cast<double>(s)));
    return p;
}

// The samples from the first to the last loud one: a receiver's silence may carry dither, whose
// zero crossings would swamp the tone's.
std::vector<std::int16_t> loud_part(const std::vector<std::int16_t>& samples) {
    const auto loud = [](std::int16_t s) { return std::abs(s) > 1000; };
    const auto first = std::find_if(samples.begin(), samples.end(), loud);
    const auto last = std::find_if(samples.rbegin(), samples.rend(), loud).base();
    return first < last ? std::vector<std::int16_t>(first, last) : std::vector<std::int16_t>{};
}

// The same of a recording (16 kHz mono s16le).
std::vector<std::int16_t> loud_part(const std::string& pcm) {
    std::vector<std::int16_t> samples(pcm.size() / 2);
    std::memcpy(samples.data(), pcm.data(), samples.size() * 2);
    return loud_part(samples);
}

// Until the stream has gone quiet (the encoder sent what it was given).
void settle(test::RtpReceiver& rtp) {
    std::size_t last = rtp.count();
    test::wait_until(
        [&] {
            const bool same = rtp.wait_for(last + 1, 400ms) == false;
            last = rtp.count();
            return same;
        },
        10s);
}

// The MP3 received on `rtp` decoded; empty when it is not MP3 over RTP.
std::vector<std::int16_t> heard(test::RtpReceiver& rtp) {
    const auto report = test::analyse_mpa_stream(rtp.packets());
    if (!report.all_payload_type_14) return {};
    return test::decode_mp3_to_pcm(report.mp3).value_or(std::vector<std::int16_t>{});
}

ordered_json body_of(const test::HttpReply& r) {
    return ordered_json::parse(r.body, nullptr, false);
}

// The real QIV_UI on its own broker, with group 612 = [12, 15] and the daemon stand-in first on
// PATH; `log` holds every message.
struct AirPlayConsole {
    test::MosquittoBroker broker{[] {
        test::BrokerOptions bo;
        bo.websocket = false;
        bo.tcp_port = 1883;
        return bo;
    }()};
    test::MessageLog log;
    std::unique_ptr<common::MqttClient> watcher;
    test::WebBackend console{"qiv-airplay-process"};
    fs::path tmp = console.dir() / "tmp";
    fs::path fifo = tmp / "qiv_airplay_pipe";
    bool real_daemon = false;

    void start(std::vector<std::pair<std::string, std::string>> env = {{"QIV_AIRPLAY_FORCE_FFMPEG", "on"}}) {
        ASSERT_TRUE(broker.start()) << broker.error();
        watcher = std::make_unique<common::MqttClient>(broker.client_options());
        watcher->set_message_callback(log.recorder());
        ASSERT_TRUE(watcher->connect(5s).ok());
        ASSERT_TRUE(watcher->subscribe("#", 1).wait(5s));
        fs::create_directories(tmp);
        write_daemon_standin(tmp / "bin", console.dir(), real_daemon);
        ASSERT_TRUE(common::write_file(console.support() / "Group.txt",
                                       R"([{"G.No": "612", "Extension.List": ["12", "15"], "Del": false}])"));
        console.set_env("TMPDIR", tmp.string());
        console.set_env("PATH", (tmp / "bin").string() + ":" + std::getenv("PATH"));
        for (const auto& [k, v] : env) console.set_env(k, v);
        ASSERT_TRUE(console.start()) << console.out().text();
    }
    // On the test's own PulseAudio, with the ffmpeg encoder unless told.
    void start_with(const test::PulseServer& pulse, const std::string& encoder = "ffmpeg") {
        auto env = pulse.env();
        env.emplace_back("QIV_AIRPLAY_FORCE_FFMPEG", encoder == "ffmpeg" ? "on" : "off");
        start(env);
    }
};

}  // namespace

TEST(AirPlayProcess, GroupSessionStartsAndEndsWithItsNotices) {
    QIV_REQUIRE_MULTICAST_ON_LO();
    AirPlayConsole c;
    c.start();
    if (HasFatalFailure()) return;
    auto& console = c.console;
    auto& log = c.log;
    auto& broker = c.broker;
    const fs::path& fifo = c.fifo;

    // Refusals before any session: nothing published.
    struct Case {
        std::string path, body;
        int status;
        std::string text;
    };
    for (const Case& c : std::vector<Case>{
             {"/api/airplay/start", "{}", 400, "speaker_no الزامی است"},
             {"/api/airplay/stop", "{}", 200, "AirPlay was not active"},
             {"/api/airplay/volume", R"({"volume":5})", 400, "AirPlay is not active"},
             {"/api/airplay/volume", "{}", 400, "volume الزامی است"},
         }) {
        const auto r = console.request("POST", c.path, c.body);
        EXPECT_EQ(r.status, c.status) << c.path << " " << r.body;
        EXPECT_NE(r.body.find(c.text), std::string::npos) << c.path << " " << r.body;
    }
    EXPECT_FALSE(test::has_message(log, "call_topic", ""));
    EXPECT_FALSE(test::has_message(log, "music/airplay_status", ""));

    auto r = console.request("POST", "/api/airplay/start", R"({"speaker_no":612})");
    ASSERT_EQ(r.status, 200) << r.body << console.out().text();
    EXPECT_EQ(body_of(r)["message"], "AirPlay started as 'Hall'");
    EXPECT_EQ(body_of(r)["speakers"], ordered_json::parse("[12, 15]"));
    EXPECT_TRUE(
        test::wait_until([&] { return test::has_message(log, "call_topic", "#play#[12, 15]#Hall"); }));
    EXPECT_TRUE(test::wait_until([&] {
        return test::has_message(log, "music/airplay_status", R"("client_id":"airplay_rtp_612_Hall")");
    }));
    EXPECT_TRUE(test::has_message(log, "music/airplay_status", R"("speakers":["12","15"])"));
    EXPECT_TRUE(test::wait_until([&] { return test::has_message(log, "qiv/rtp/lease/612", "airplay_612"); }));
    // The daemon gets a pipe-only configuration naming the console, and a FIFO only we can use.
    const auto conf = common::read_file(console.dir() / "daemon.conf").value_or("");
    EXPECT_NE(conf.find("name = \"Hall\""), std::string::npos) << conf;
    EXPECT_NE(conf.find("output_backend = \"pipe\""), std::string::npos) << conf;
    EXPECT_EQ(fs::status(fifo).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_NE(common::read_file(console.dir() / "calls").value_or("").find("systemctl stop shairport-sync"),
              std::string::npos);
    EXPECT_NE(console.request("POST", "/api/airplay/start", R"({"speaker_no":14})")
                  .body.find("AirPlay is already active"),
              std::string::npos);
    const auto status = body_of(console.request("GET", "/api/airplay/status"));
    EXPECT_EQ(status["active"], true);
    EXPECT_EQ(status["port"], 612);

    r = console.request("POST", "/api/airplay/volume", R"({"volume":0})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(
        test::wait_until([&] { return test::has_message(log, "music/airplay_status", R"("volume":0)"); }));
    r = console.request("POST", "/api/stream/local_mirror", R"({"source":"x"})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(body_of(r)["error"], "bad_source");

    // The stop: the speakers' retained stop, the status's null client, the lease cleared.
    const std::size_t before = log.all().size();
    r = console.request("POST", "/api/airplay/stop", "{}");
    EXPECT_EQ(body_of(r)["message"], "AirPlay stopped") << r.body;
    EXPECT_EQ(test::retained_payload(broker.client_options(), "call_topic"), "stop#stop#[12, 15]#Hall");
    EXPECT_TRUE(test::wait_until(
        [&] { return test::has_message(log, "music/airplay_status", R"("client":null)", before); }));
    EXPECT_FALSE(fs::exists(fifo));
    EXPECT_EQ(body_of(console.request("GET", "/api/airplay/status"))["active"], false);

    // Kills the daemon the last start ran. When the start is answered its pid file may still
    // hold the stopped daemon's pid, or be half written: wait until a new pid is in it.
    const auto daemon_pid = [&] {
        return std::atoi(common::read_file(console.dir() / "daemon.pid").value_or("").c_str());
    };
    auto kill_started_daemon = [&, old = daemon_pid()]() mutable {
        int pid = 0;
        if (!test::wait_until([&] { return (pid = daemon_pid()) > 0 && pid != old; }, 10s)) return 0;
        old = pid;
        ::kill(pid, SIGKILL);
        return pid;
    };

    // A daemon that dies within 5 s ends the session with its notices.
    ASSERT_EQ(console.request("POST", "/api/airplay/start", R"({"speaker_no":14})").status, 200);
    const std::size_t second = log.all().size();
    const int pid = kill_started_daemon();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(test::wait_until(
        [&] { return test::has_message(log, "music/airplay_status", R"("client":null)", second); }, 10s));
    EXPECT_TRUE(test::wait_until(
        [&] { return test::has_message(log, "call_topic", "stop#stop#[14]#Hall", second); }));
    EXPECT_EQ(body_of(console.request("GET", "/api/airplay/status"))["active"], false);

    // The console stopped while the check is ending a session: that end is over before the
    // receiver goes, and the backend stops cleanly.
    ASSERT_EQ(console.request("POST", "/api/airplay/start", R"({"speaker_no":14})").status, 200);
    const std::size_t from = console.out().text().size();
    ASSERT_GT(kill_started_daemon(), 0);
    ASSERT_TRUE(test::wait_until(
        [&] { return console.out().text().find("❌ AirPlay health check", from) != std::string::npos; },
        10s))
        << console.out().text();
    EXPECT_EQ(console.stop_with_code(), 0) << console.out().text();
}

// Both encoders: the tone is heard, a second phone plays after the first left, and volume 0 is
// silence without a restart.
TEST(AirPlayProcess, PhoneAudioReachesTheSpeakers) {
    QIV_REQUIRE_MULTICAST_ON_LO();
    for (const std::string encoder : {"gstreamer", "ffmpeg"}) {
        SCOPED_TRACE(encoder);
        AirPlayConsole c;
        c.start({{"QIV_AIRPLAY_FORCE_FFMPEG", encoder == "ffmpeg" ? "on" : "off"}});
        if (HasFatalFailure()) return;
        auto& console = c.console;
        auto& log = c.log;
        const fs::path& fifo = c.fifo;
        test::RtpReceiver rtp(612);
        ASSERT_TRUE(rtp.ok());
        auto r = console.request("POST", "/api/airplay/start", R"({"speaker_no":612})");
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(body_of(console.request("GET", "/api/airplay/status"))["encoder"], encoder)
            << console.out().text();

        // A phone plays the tone; 3 s of it is about 57 packets.
        rtp.clear();
        ASSERT_TRUE(play_phone(fifo, 3));
        ASSERT_TRUE(rtp.wait_for(40, 10s)) << console.out().text();
        settle(rtp);
        auto pcm = heard(rtp);
        ASSERT_FALSE(pcm.empty());
        EXPECT_NEAR(test::estimate_frequency_hz(loud_part(pcm)), 440, 10);
        EXPECT_GT(peak(pcm), 3000);

        // The phone left and a second one plays; at volume 0 it is silence, with no restart.
        const auto daemon_pid = common::read_file(console.dir() / "daemon.pid").value_or("");
        r = console.request("POST", "/api/airplay/volume", R"({"volume":0})");
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_TRUE(test::wait_until(
            [&] { return test::has_message(log, "music/airplay_status", R"("volume":0)"); }));
        rtp.clear();
        ASSERT_TRUE(play_phone(fifo, 3));
        ASSERT_TRUE(rtp.wait_for(40, 10s));
        settle(rtp);
        pcm = heard(rtp);
        ASSERT_GT(pcm.size(), 44100u);
        // The encoder may still hold the end of the first phone's audio.
        EXPECT_LT(peak({pcm.begin() + 22050, pcm.end()}), 200);
        ASSERT_EQ(console.request("POST", "/api/airplay/volume", R"({"volume":100})").status, 200);
        rtp.clear();
        ASSERT_TRUE(play_phone(fifo, 3));
        ASSERT_TRUE(rtp.wait_for(40, 10s));
        settle(rtp);
        pcm = heard(rtp);
        EXPECT_NEAR(test::estimate_frequency_hz(loud_part(pcm)), 440, 10);
        EXPECT_GT(peak(pcm), 3000);
        EXPECT_EQ(common::read_file(console.dir() / "daemon.pid").value_or(""), daemon_pid);
        EXPECT_EQ(body_of(console.request("GET", "/api/airplay/status"))["active"], true);
        EXPECT_EQ(console.request("POST", "/api/airplay/stop", "{}").status, 200);
    }
}

// The real daemon on both encoders: found by mDNS under the console's name, and a phone's RAOP
// sender (PulseAudio's RAOP sink, beyond a veth) playing the tone is heard on the speakers.
TEST(AirPlayProcess, RealDaemonIsFoundAndPlaysAPhone) {
    QIV_REQUIRE_MULTICAST_ON_LO();
    test::PrivateAvahi avahi;
    ASSERT_TRUE(avahi.start()) << avahi.error();
    // The phone: its own PulseAudio in a second namespace.
    std::unique_ptr<test::PulseServer> phone;
    std::string error;
    ASSERT_TRUE(test::run_from_second_namespace(
        [&] {
            phone = std::make_unique<test::PulseServer>();
            if (!phone->start()) error = phone->error();
        },
        &error))
        << error;
    ASSERT_TRUE(error.empty()) << error;
    for (const std::string encoder : {"ffmpeg", "gstreamer"}) {
        SCOPED_TRACE(encoder);
        AirPlayConsole c;
        c.real_daemon = true;
        auto env = std::vector<std::pair<std::string, std::string>>{
            {"QIV_AIRPLAY_FORCE_FFMPEG", encoder == "ffmpeg" ? "on" : "off"}};
        for (const auto& kv : avahi.env()) env.push_back(kv);
        c.start(env);
        if (HasFatalFailure()) return;
        auto& console = c.console;
        test::RtpReceiver rtp(612);
        ASSERT_TRUE(rtp.ok());
        ASSERT_EQ(console.request("POST", "/api/airplay/start", R"({"speaker_no":612})").status, 200);
        EXPECT_EQ(body_of(console.request("GET", "/api/airplay/status"))["encoder"], encoder);
        std::string found;
        EXPECT_TRUE(test::wait_until(
            [&] {
                return (found = avahi.browse("_raop._tcp")).find("Hall;AirTunes Remote Audio;local;") !=
                       std::string::npos;
            },
            20s))
            << found << console.out().text();
        EXPECT_NE(found.find(";5000;"), std::string::npos) << found;

        // A RAOP sink aimed at this console plays the tone. It connects once it plays; without
        // autoreconnect, PulseAudio 16's sink aborts the whole server ("Assertion 'pollfd'
        // failed") when the connection comes up before its thread has the connection's sockets.
        // With it, the sink plays into nothing until connected.
        const std::string sink = "raop_" + encoder;
        ASSERT_TRUE(phone->load_module({"module-raop-sink", "sink_name=" + sink,
                                        "server=" + std::string(test::kOurAddress) + ":5000", "protocol=UDP",
                                        "encryption=RSA", "codec=ALAC", "autoreconnect=true"}));
        const auto tone = test::make_tone_file(console.dir() / "phone.wav",
                                               {.seconds = 20, .channels = 2, .amplitude = 0.3});
        ASSERT_TRUE(tone);
        rtp.clear();
        ASSERT_TRUE(phone->play(*tone, "phone", sink));
        // The receiver plays silence for a moment while it syncs with the sender.
        ASSERT_TRUE(rtp.wait_for(120, 40s))
            << rtp.count() << " packets; the receiver's log:\n"
            << common::read_file(c.tmp / "qiv_airplay_shairport_stderr.txt").value_or("")
            << "\nffmpeg's log:\n" << common::read_file(c.tmp / "qiv_airplay_ffmpeg_stderr.txt").value_or("")
            << console.out().text();
        const auto pcm = loud_part(heard(rtp));
        ASSERT_GT(pcm.size(), 44100u) << "less than a second of the tone";
        EXPECT_NEAR(test::estimate_frequency_hz(pcm), 440, 10);
        phone->stop_players();
        phone->unload_module("module-raop-sink");
        EXPECT_EQ(console.request("POST", "/api/airplay/stop", "{}").status, 200);
    }
}

// Both encoders: the route's refusal and defaults, a switch while idle only saved, a switch while
// a session runs applied at once, and the phone heard on the loudspeaker until switched off.
TEST(AirPlayProcess, LocalMirrorCopiesToTheLoudspeaker) {
    QIV_REQUIRE_MULTICAST_ON_LO();
    for (const std::string encoder : {"gstreamer", "ffmpeg"}) {
        SCOPED_TRACE(encoder);
        test::PulseServer pulse;
        ASSERT_TRUE(pulse.start()) << pulse.error();
        AirPlayConsole c;
        c.start_with(pulse, encoder);
        if (HasFatalFailure()) return;
        auto& console = c.console;

        auto r = console.request("POST", "/api/stream/local_mirror", R"({"source":"x"})");
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(body_of(r)["error"], "bad_source");
        auto got = body_of(console.request("GET", "/api/stream/local_mirror"));
        EXPECT_EQ(got["hw_sink"], "hw_out");
        EXPECT_EQ(got["airplay"], ordered_json::parse(R"({"enabled":false,"volume":60,"active":false})"));

        r = console.request("POST", "/api/stream/local_mirror",
                            R"({"source":"dlna","enabled":true,"volume":140})");
        EXPECT_EQ(body_of(r),
                  ordered_json::parse(R"({"success":true,"applied_live":false,"restart_needed":false})"));
        ASSERT_EQ(console.request("POST", "/api/airplay/start", R"({"speaker_no":14})").status, 200);
        EXPECT_EQ(body_of(console.request("GET", "/api/airplay/status"))["encoder"], encoder);
        r = console.request("POST", "/api/stream/local_mirror",
                            R"({"source":"airplay","enabled":true,"volume":100})");
        EXPECT_EQ(body_of(r)["applied_live"], true) << r.body;
        got = body_of(console.request("GET", "/api/stream/local_mirror"));
        EXPECT_EQ(got["airplay"], ordered_json::parse(R"({"enabled":true,"volume":100,"active":true})"));
        EXPECT_EQ(got["dlna"]["volume"], 100);

        std::jthread phone([&] { play_phone(c.fifo, 6); });
        ASSERT_TRUE(test::wait_until(
            [&] {
                for (const auto& in : pulse.inputs())
                    if (in.sink == "hw_out") return true;
                return false;
            },
            10s))
            << console.out().text();
        const auto tone = loud_part(pulse.record_audio("hw_out.monitor", 3s, 15s));
        ASSERT_GT(tone.size(), 8000u) << "the tone was not heard on the loudspeaker";
        EXPECT_NEAR(test::estimate_frequency_hz(tone, 16000), 440, 15);
        phone.join();

        // Switched off while playing: the next phone is not heard there (beyond what the
        // loudspeaker still held of the first).
        r = console.request("POST", "/api/stream/local_mirror", R"({"source":"airplay","enabled":false})");
        EXPECT_EQ(body_of(r)["applied_live"], true) << r.body;
        phone = std::jthread([&] { play_phone(c.fifo, 4); });
        EXPECT_LT(loud_part(pulse.record_audio("hw_out.monitor", 3s, 15s)).size(), 8000u);
        phone.join();
        EXPECT_EQ(console.request("POST", "/api/airplay/stop", "{}").status, 200);
    }
}

namespace {

// A UPnP control point's AVTransport call to the console's renderer.
test::HttpReply soap(const std::string& action, const std::string& args) {
    const std::string body =
        R"(<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" )"
        R"(s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><u:)" +
        action + R"( xmlns:u="urn:schemas-upnp-org:service:AVTransport:1"><InstanceID>0</InstanceID>)" +
        args + "</u:" + action + "></s:Body></s:Envelope>";
    return test::http_request_to(
        test::kOurAddress, web::media::DLNAManager::UPNP_PORT, "POST", "/upnp/control/rendertransport1",
        {{"Content-Type", "text/xml; charset=\"utf-8\""},
         {"SOAPACTION", "\"urn:schemas-upnp-org:service:AVTransport:1#" + action + "\""}},
        body);
}

test::HttpReply description() {
    return test::http_request_to(test::kOurAddress, web::media::DLNAManager::UPNP_PORT, "GET",
                                 "/description.xml");
}

// The console on the test's own PulseAudio, with a LAN address: gmediarender needs one other than
// loopback, the end of a veth pair kept up by a socket in the other namespace.
struct RendererConsole {
    test::PulseServer pulse;
    AirPlayConsole c;
    int keep = -1;

    ~RendererConsole() {
        if (keep >= 0) ::close(keep);
    }
    void start() {
        ASSERT_TRUE(pulse.start()) << pulse.error();
        std::string error;
        ASSERT_TRUE(test::run_from_second_namespace([&] { keep = ::socket(AF_INET, SOCK_DGRAM, 0); }, &error))
            << error;
        c.start_with(pulse);
    }
};

}  // namespace

// Always-advertise: the renderer is found on the LAN address, a phone's cast streams to the
// default group's first member while it plays and ends after it stopped; an explicit cast
// pauses that and stops AirPlay.
TEST(DLNAProcess, AdvertisedRendererStreamsWhileAPhonePlays) {
    QIV_REQUIRE_MULTICAST_ON_LO();
    RendererConsole renderer;
    renderer.start();
    if (HasFatalFailure()) return;
    auto& pulse = renderer.pulse;
    auto& c = renderer.c;
    auto& console = c.console;
    auto& log = c.log;
    const auto tone = test::make_tone_file(console.dir() / "tone.wav", {.seconds = 30});
    ASSERT_TRUE(tone);

    // Idle: a volume is kept for the next start.
    auto r = console.request("POST", "/api/dlna/volume", R"({"volume":100})");
    EXPECT_EQ(body_of(r)["note"], "applied at next start") << r.body;

    r = console.request("POST", "/api/dlna/config", R"({"always_advertise":true,"advertise_speaker":"612"})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(body_of(r)["advertise_speaker"], 612);
    ASSERT_TRUE(test::wait_until(
        [&] { return description().body.find("<friendlyName>Hall") != std::string::npos; }, 20s))
        << console.out().text();
    const auto machine_id = common::read_file("/etc/machine-id").value_or("");
    EXPECT_NE(description().body.find("uuid:" + web::media::DLNAManager::renderer_uuid(
                                                    std::string(common::trim(machine_id)), "Hall")),
              std::string::npos);
    EXPECT_TRUE(pulse.has_sink("QIV_DLNA_NullSink"));
    const auto config = body_of(console.request("GET", "/api/dlna/config"));
    EXPECT_EQ(config["always_advertise"], true);
    EXPECT_EQ(config["advertising"], true);
    EXPECT_EQ(config["advertise_speaker"], 612);

    // A phone casts: the default group's first member gets the stream, the play names both.
    test::RtpReceiver rtp(12);
    ASSERT_TRUE(rtp.ok());
    const std::size_t before = log.all().size();
    ASSERT_EQ(soap("SetAVTransportURI", "<CurrentURI>file://" + tone->string() +
                                            "</CurrentURI><CurrentURIMetaData></CurrentURIMetaData>")
                  .status,
              200);
    ASSERT_EQ(soap("Play", "<Speed>1</Speed>").status, 200);
    EXPECT_TRUE(test::wait_until(
        [&] { return test::has_message(log, "call_topic", "#play#[12, 15]#Hall", before); }, 20s))
        << console.out().text();
    EXPECT_TRUE(test::wait_until([&] {
        return test::has_message(log, "music/airplay_status", R"("client_id":"dlna_rtp_12_Hall")", before);
    }));
    ASSERT_TRUE(rtp.wait_for(80, 20s)) << console.out().text();
    auto pcm = heard(rtp);
    ASSERT_FALSE(pcm.empty());
    EXPECT_NEAR(test::estimate_frequency_hz(pcm), 440, 10);
    EXPECT_EQ(body_of(console.request("GET", "/api/dlna/status"))["active"], true);

    // The phone stops: the stream ends after more than 4 s without input.
    const std::size_t playing = log.all().size();
    const auto stopped_at = std::chrono::steady_clock::now();
    ASSERT_EQ(soap("Stop", "").status, 200);
    EXPECT_TRUE(test::wait_until(
        [&] { return test::has_message(log, "call_topic", "stop#stop#[12, 15]#Hall", playing); }, 20s));
    EXPECT_GE(std::chrono::steady_clock::now() - stopped_at, 4s);
    EXPECT_TRUE(test::wait_until(
        [&] { return test::has_message(log, "music/airplay_status", R"("client":null)", playing); }));
    auto status = body_of(console.request("GET", "/api/dlna/status"));
    EXPECT_EQ(status["active"], false);
    EXPECT_EQ(status["advertising"], true);

    // An explicit cast while advertising stops AirPlay; its stop leaves the renderer advertised.
    ASSERT_EQ(console.request("POST", "/api/airplay/start", R"({"speaker_no":14})").status, 200);
    r = console.request("POST", "/api/dlna/start", R"({"speaker_no":13})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(body_of(r)["message"], "DLNA started as 'Hall'");
    EXPECT_EQ(body_of(console.request("GET", "/api/airplay/status"))["active"], false);
    EXPECT_TRUE(test::wait_until([&] { return test::has_message(log, "qiv/rtp/lease/13", "dlna_13"); }));
    r = console.request("POST", "/api/dlna/stop", "{}");
    EXPECT_EQ(body_of(r)["message"], "DLNA cast stopped (still advertising)") << r.body;
    EXPECT_EQ(test::retained_payload(c.broker.client_options(), "call_topic"), "stop#stop#[13]#Hall");
    EXPECT_NE(description().body.find("<friendlyName>Hall"), std::string::npos);

    // Switched off: the renderer and its sink go.
    ASSERT_EQ(console.request("POST", "/api/dlna/config", R"({"always_advertise":false})").status, 200);
    EXPECT_TRUE(test::wait_until([&] { return !pulse.has_sink("QIV_DLNA_NullSink"); }, 20s));
    EXPECT_EQ(description().status, 0);
}

// Always-advertise is kept across a restart: the renderer comes back after the boot wait under the
// same identity, without a page asking for it.
TEST(DLNAProcess, AlwaysAdvertiseComesBackAfterARestart) {
    QIV_REQUIRE_MULTICAST_ON_LO();
    RendererConsole renderer;
    renderer.start();
    if (HasFatalFailure()) return;
    auto& pulse = renderer.pulse;
    auto& c = renderer.c;
    auto& console = c.console;

    ASSERT_EQ(
        console.request("POST", "/api/dlna/config", R"({"always_advertise":true,"advertise_speaker":14})")
            .status,
        200);
    std::string first;
    ASSERT_TRUE(test::wait_until(
        [&] { return (first = description().body).find("<friendlyName>Hall") != std::string::npos; }, 20s))
        << console.out().text();
    const auto at = first.find("<UDN>uuid:"), end = first.find("</UDN>");
    ASSERT_TRUE(at != std::string::npos && end != std::string::npos) << first;
    const auto udn = first.substr(at, end - at);

    // The stop takes the renderer down with the console; the start brings it back after its wait.
    console.stop();
    EXPECT_EQ(description().status, 0);
    EXPECT_FALSE(pulse.has_sink("QIV_DLNA_NullSink"));
    ASSERT_TRUE(console.start()) << console.out().text();
    std::string again;
    EXPECT_TRUE(test::wait_until(
        [&] { return (again = description().body).find("<friendlyName>Hall") != std::string::npos; }, 40s))
        << console.out().text();
    EXPECT_NE(again.find(udn), std::string::npos) << udn << "\n" << again;
    EXPECT_TRUE(pulse.has_sink("QIV_DLNA_NullSink"));
    const auto config = body_of(console.request("GET", "/api/dlna/config"));
    EXPECT_EQ(config["advertising"], true);
    EXPECT_EQ(config["advertise_speaker"], 14);
    ASSERT_EQ(console.request("POST", "/api/dlna/config", R"({"always_advertise":false})").status, 200);
    EXPECT_TRUE(test::wait_until([&] { return description().status == 0; }, 20s));
}
