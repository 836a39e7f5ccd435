// A hostile MQTT client against the real QIV_UI: long fields on the topics whose handlers match
// text, a deeply nested retained panel configuration before a play with cover art, and a storm of
// malformed music commands.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <ctime>
#include <functional>
#include <map>
#include <fstream>
#include <random>
#include <thread>

#include "common/fs.hpp"
#include "common/proc.hpp"
#include "common/text.hpp"
#include "tests/support/backend_console.hpp"
#include "tests/support/backend_env.hpp"
#include "tests/support/console_on_broker.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/mosquitto_broker.hpp"
#include "tests/support/music_storm.hpp"
#include "tests/support/process_memory.hpp"
#include "tests/support/rtp_receiver.hpp"
#include "tests/support/test_paths.hpp"
#include "tests/support/tone.hpp"

using namespace qiv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

using test::thread_count;
using test::thread_names;

namespace {

// A console "Hall" with a tone in its music folder, on its own broker at 1883, and a watcher.
struct HostileConsole : test::MusicConsole {
    HostileConsole() : test::MusicConsole("qiv-hostile") {}
};

// How far resident memory may move from the first storm round to the fourth. AddressSanitizer's
// allocator keeps freed blocks by size class and ignores the program's allocator tuning.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kStormMemorySlackKib = 64 * 1024;
#else
constexpr long kStormMemorySlackKib = 15 * 1024;
#endif

// Threads of `pid` whose name starts with `prefix`.
int threads_named(pid_t pid, const std::string& prefix) {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
        n += common::read_file(e.path() / "comm").value_or("").rfind(prefix, 0) == 0;
    return n;
}

bool has_thread(pid_t pid, const std::string& prefix) {
    return threads_named(pid, prefix) > 0;
}

// Fields that make a backtracking matcher walk far: long runs of digits and of blanks, and text
// that nearly matches the handler's pattern all the way.
std::vector<std::string> long_fields(const std::string& near_match) {
    return {std::string(200000, '7'), std::string(200000, ' '), near_match};
}

}  // namespace

// call_topic is retained: one hostile play command is there at every start. The clock sync
// service reads the stream address out of every command; long fields neither crash the backend
// nor keep the service from anchoring the next real stream.
TEST(HostileBrokerProcess, LongCallTopicFieldsNeitherCrashNorStopTheClockSync) {
    QIV_REQUIRE_MULTICAST_ON_LO();
    HostileConsole con;
    ASSERT_EQ(con.prepare({"qiv/speaker/sync", "music/active_clients_response"}), "");
    // The hub's thread takes messages in order: once a later command is answered, the ones
    // before it were handled.
    const auto handled = [&] {
        const auto n = con.log.count("music/active_clients_response");
        return con.publish("music/command", R"({"command":"get_active_clients"})") &&
               con.log.wait_count("music/active_clients_response", n + 1, 30s);
    };
    ASSERT_TRUE(con.backend.start()) << con.backend.text();
    auto payloads = long_fields("rtp://@239.255.1.1:" + std::string(200000, '5') + "#play#[121]#Hall");
    payloads.push_back("rtp://" + std::string(199000, '1') + "#play#[1]#Hall");
    payloads.push_back("rtp://@239.255.1.1:5" + std::string(200000, '#'));
    for (const auto& p : payloads) ASSERT_TRUE(con.publish("call_topic", p, true));
    ASSERT_TRUE(handled()) << con.backend.text();
    ASSERT_TRUE(con.backend.running()) << con.backend.text();
    ASSERT_TRUE(con.backend.stop()) << con.backend.text();

    // The start after them, with the last one retained, is clean; a real play is anchored.
    ASSERT_TRUE(con.backend.start()) << con.backend.text();
    ASSERT_TRUE(handled()) << con.backend.text();
    auto ff = common::Child::spawn({"ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi",
                                    "-i", "sine=frequency=440", "-c:a", "libmp3lame", "-f", "rtp",
                                    "rtp://239.255.1.1:5621?ttl=0"});
    ASSERT_TRUE(ff);
    ASSERT_TRUE(con.publish("call_topic", "rtp://@239.255.1.1:5621#play#[121]#Hall", true));
    EXPECT_TRUE(test::wait_until(
        [&] {
            for (const auto& m : con.log.all())
                if (m.topic == "qiv/speaker/sync" && common::split(m.payload, ':').size() == 7 &&
                    common::split(m.payload, ':')[5] == "5621")
                    return true;
            return false;
        },
        15s))
        << con.backend.text();
    ff->terminate();
    ff->wait(5s);
    con.publish("call_topic", "", true);
    EXPECT_TRUE(con.backend.stop()) << con.backend.text();
}

// A panel configuration nested 100,000 levels deep, retained, is dropped with a line when it
// arrives; the play with cover art that asks which panels get the cover starts as usual.
TEST(HostileBrokerProcess, DeepPanelConfigIsDroppedAndThePlayWithCoverGoesOn) {
    QIV_REQUIRE_MULTICAST_ON_LO();
    HostileConsole con;
    ASSERT_EQ(con.prepare({"music/status", "music/album_art/#"}), "");
    const auto pic = con.dir.path() / "cover.png";
    ASSERT_TRUE(common::run({"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                             "testsrc=size=320x240", "-frames:v", "1", pic.string()})
                    .ok());
    ASSERT_TRUE(common::run({"ffmpeg", "-loglevel", "error", "-y", "-i", (con.music / "tone.mp3").string(),
                             "-i", pic.string(), "-map", "0", "-map", "1", "-c:a", "copy", "-c:v", "mjpeg",
                             "-id3v2_version", "3", (con.music / "covered.mp3").string()})
                    .ok());
    const double now = static_cast<double>(std::time(nullptr));
    ASSERT_TRUE(common::atomic_write(con.root / "Support" / "smartpanel_chipids.json",
                                     json{{"a1b2c3", now}, {"d4e5f6", now}}.dump()));
    // The deep one names this console's server deep inside; the other panel is well formed.
    const std::string deep =
        R"({"global":[{"server_id":)" + std::string(100000, '[') + std::string(100000, ']') + "}]}";
    ASSERT_TRUE(con.publish("smartpanel/config/a1b2c3", deep, true));
    ASSERT_TRUE(con.publish("smartpanel/config/d4e5f6", R"({"global":[{"server_id":"Hall"}]})", true));

    ASSERT_TRUE(con.backend.start()) << con.backend.text();
    ASSERT_TRUE(con.backend.wait_for("⚠️ Dropped smartpanel config smartpanel/config/a1b2c3", 20s))
        << con.backend.text();
    test::RtpReceiver rtp(101);
    ASSERT_TRUE(rtp.ok()) << rtp.error();
    ASSERT_TRUE(
        con.publish("music/command",
                    R"({"command":"play","client_id":"x_a1b2c3","file":"covered.mp3","speakers":["101"]})"));
    EXPECT_TRUE(test::wait_until(
        [&] {
            for (const auto& s : con.on("music/status"))
                if (s.is_object() && s.value("client_id", "") == "x_a1b2c3" &&
                    s.value("status", "") == "playing")
                    return true;
            return false;
        },
        30s))
        << con.backend.text();
    EXPECT_TRUE(rtp.wait_for(20, 20s));
    // The panel whose entry was dropped counts as one of this console's: it gets the cover too.
    EXPECT_TRUE(con.log.wait_count("music/album_art/a1b2c3", 1, 15s)) << con.backend.text();
    EXPECT_TRUE(con.backend.running());
    // Nothing of it reached the cache file.
    const auto cache = common::read_file(con.root / "Support" / "smartpanel_config_cache.json");
    ASSERT_TRUE(cache);
    EXPECT_EQ(cache->find("a1b2c3"), std::string::npos) << *cache;
    EXPECT_NE(cache->find("d4e5f6"), std::string::npos) << *cache;
    con.publish("smartpanel/config/a1b2c3", "", true);
    con.publish("smartpanel/config/d4e5f6", "", true);
    EXPECT_TRUE(con.backend.stop()) << con.backend.text();
}

// A storm of malformed music commands leaves the backend answering, with its threads back within
// bounds once it settles: plays starting at once are capped, sessions are capped. Run four times,
// the later storms add no resident memory to what the first left.
TEST(HostileBrokerProcess, MusicCommandStormStaysBounded) {
    QIV_REQUIRE_MULTICAST_ON_LO();
    HostileConsole con;
    ASSERT_EQ(con.prepare({"music/active_clients_response"}), "");
    // Under AddressSanitizer freed memory is held back for a while; resident memory then says
    // nothing about what the backend keeps.
    const char* asan = std::getenv("ASAN_OPTIONS");
    ASSERT_TRUE(
        con.backend.start({{"ASAN_OPTIONS", std::string(asan ? asan : "") +
                                                ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0"}}))
        << con.backend.text();
    const pid_t pid = con.backend.pid();
    std::mt19937 rng(88);
    const int before = con.threads_at_rest();
    const long rss_before = test::resident_kib(pid);
    std::vector<test::MusicConsole::StormRound> rounds;
    std::string figures;
    for (int i = 0; i < 4; ++i) {
        rounds.push_back(con.storm_round(rng));
        figures += " " + std::to_string(rounds.back().resident_kib_after / 1024);
    }
    std::cout << "music/command storms: threads at rest " << before << ", resident " << rss_before / 1024
              << " MB, after each round:" << figures << " MB" << std::endl;
    ASSERT_TRUE(con.backend.running()) << con.backend.text();
    for (const auto& r : rounds) {
        EXPECT_TRUE(r.settled) << con.tail();
        EXPECT_LE(r.peak_threads, before + 60) << thread_names(pid);
        EXPECT_LE(r.threads_after, before + 6) << thread_names(pid);
    }
    // Nothing kept per command or per client grows without end, and what the storms freed goes
    // back: after the fourth round resident memory comes back to where the first left it (the
    // allocator's free pages are handed back at a steady pace, not at once).
    long rss_last = rounds.back().resident_kib_after;
    EXPECT_TRUE(test::wait_until(
        [&] {
            rss_last = test::resident_kib(pid);
            return rss_last - rounds.front().resident_kib_after <= kStormMemorySlackKib;
        },
        30s))
        << figures << ", now " << rss_last / 1024 << " MB";
    const auto left = con.sessions();
    EXPECT_TRUE(left.empty()) << common::join(left, ", ") << "\n" << con.tail();
    // And nothing streams without a session.
    for (const int port : {101, 102, 103, 104, 5101}) {
        test::RtpReceiver rtp(static_cast<std::uint16_t>(port));
        EXPECT_TRUE(rtp.wait_quiet(3s, 5s)) << "RTP on " << port;
    }
    EXPECT_TRUE(con.backend.stop()) << con.backend.text();
}

// Floods of messages whose work takes seconds (clearing every retained topic, a bluetoothctl
// session each) run on one worker per kind: threads and descriptors stay a few above idle
// however many arrive, repeats are dropped with a line, and the newest name is the one set.
TEST(HostileBrokerProcess, FloodsOfSlowJobsStayBounded) {
    HostileConsole con;
    ASSERT_EQ(con.prepare({}), "");
    // A bluetoothctl that takes two seconds, as one waiting on an adapter that does not answer.
    const fs::path bin = con.dir.path() / "bin";
    fs::create_directories(bin);
    ASSERT_TRUE(common::write_file(bin / "bluetoothctl", "#!/bin/sh\nsleep 2\nexec cat >/dev/null\n"));
    fs::permissions(bin / "bluetoothctl", fs::perms::owner_all);
    ASSERT_TRUE(con.backend.start({{"PATH", bin.string() + ":" + std::getenv("PATH")}}))
        << con.backend.text();
    const pid_t pid = con.backend.pid();

    struct Case {
        std::string topic;
        std::function<std::string(int)> payload;
        std::string worker;  // the start of its worker's thread name
        std::string ran;     // the line of each run
        std::string done;    // the line of the run the flood ends with
        bool dropped;        // repeats are dropped with a line (else the newest replaces the waiting one)
    };
    const std::vector<Case> cases = {
        {"qiv/factory_reset/prepare", [](int) { return std::string("{}"); }, "factory-reset",
         "factory reset prepare: cleared", "factory reset prepare: cleared", true},
        {"qiv/bluetooth/name", [](int i) { return R"(["Hall","Name )" + std::to_string(i) + R"("])"; },
         "bt-name", "✅ Bluetooth name set: ", "✅ Bluetooth name set: Name 199", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.topic);
        const int idle = con.threads_at_rest();
        const int idle_fds = test::descriptor_count(pid);
        int peak = idle, peak_fds = idle_fds;
        const auto sample = [&] {
            peak = std::max(peak, thread_count(pid));
            peak_fds = std::max(peak_fds, test::descriptor_count(pid));
        };
        const auto from = con.backend.text().size();
        std::vector<common::MqttResult> sent;
        for (int i = 0; i < 200; ++i) {
            sent.push_back(con.watcher->publish(c.topic, c.payload(i), 1, false));
            sample();
        }
        for (auto& r : sent) EXPECT_TRUE(r.wait(30s));
        EXPECT_TRUE(test::wait_until(
            [&] {
                sample();
                return con.backend.text().find(c.done, from) != std::string::npos &&
                       !has_thread(pid, c.worker);
            },
            180s))
            << con.tail();
        const int after = con.threads_at_rest();
        std::cout << c.topic << " x200: threads " << idle << " -> peak " << peak << " -> " << after
                  << "; descriptors " << idle_fds << " -> peak " << peak_fds << std::endl;
        EXPECT_LE(peak, idle + 8) << thread_names(pid);
        EXPECT_LE(peak_fds, idle_fds + 16);
        EXPECT_LE(after, idle + 2) << thread_names(pid);
        // The one running when the flood came, one after it, and no more.
        const auto text = con.backend.text().substr(from);
        std::size_t runs = 0;
        for (auto at = text.find(c.ran); at != std::string::npos; at = text.find(c.ran, at + 1)) ++runs;
        EXPECT_LE(runs, 3u) << con.tail();
        EXPECT_EQ(text.find("busy, a request was dropped") != std::string::npos, c.dropped) << con.tail();
    }
    EXPECT_TRUE(con.backend.stop()) << con.tail();
}
