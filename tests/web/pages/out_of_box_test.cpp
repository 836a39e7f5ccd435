// The console as a new user meets it: `bash scripts/run` on a machine that sits on a LAN, with
// only a song put into the music folder the README names. The kiosk and a phone play, pause,
// resume and stop music on speaker 101; nothing reaches for the LAN or the internet; the broker
// answers on loopback only; and SIGTERM to the script leaves nothing running.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "tests/support/fake_tools.hpp"
#include "tests/support/outside_watch.hpp"
#include "tests/support/rtp_receiver.hpp"
#include "tests/support/second_namespace.hpp"
#include "tests/support/pages_console.hpp"

using namespace qiv;
using namespace qiv::test;

namespace {

// Whether a connection to host:port is refused outright (nothing listens there for us).
bool refused(const std::string& host, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    const int err = errno;
    ::close(fd);
    return rc != 0 && err == ECONNREFUSED;
}

// Whether this namespace has the port free (nobody listens on or holds it).
bool port_free(int type, std::uint16_t port) {
    const int fd = ::socket(AF_INET, type, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Processes whose environment carries `marker` (what scripts/run started, and their children).
std::vector<std::string> processes_with(const std::string& marker) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const auto name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto env = common::read_file(e.path() / "environ").value_or("");
        if (env.find(marker + '\0') == std::string::npos) continue;
        out.push_back(name + " " + common::read_file(e.path() / "comm").value_or(""));
    }
    return out;
}

// The music page of `base` in `b`: speaker 101 typed in, the tone chosen.
void choose_tone_for_101(WebBrowser& b) {
    ASSERT_TRUE(
        b.wait_for("return [...document.getElementById('file-select').options]"
                   ".some(o => o.value === 'tone.mp3');",
                   20s));
    ASSERT_TRUE(b.type("#speaker-numbers", "101"));
    b.run("document.getElementById('file-select').value = 'tone.mp3'; return true;");
}

std::string client_of(WebBrowser& b) {
    const auto c = b.run("return sessionStorage.getItem('qiv_music_client_id') || '';");
    return c.is_string() ? c.get<std::string>() : "";
}

std::string row_of(const std::string& client) {
    return "document.querySelector('#sessions li[data-client=\"" + client + "\"]')";
}

}  // namespace

TEST(OutOfTheBox, EmbeddedDefaultPlaysOnLoopbackOnlyAndStopsCleanly) {
    TempDir dir("qiv-out-of-box");
    const fs::path run = dir.path() / "run";
    const fs::path log = dir.path() / "run.log";
    fs::create_directories(run / "userdata" / "music");
    fs::create_directories(dir.path() / "home");
    ASSERT_TRUE(
        make_tone_file(run / "userdata" / "music" / "tone.mp3", {.frequency_hz = 440, .seconds = 60}));
    const std::string marker = "QIV_RUN_DIR=" + run.string();

    std::string error;
    const bool ran = run_in_watched_namespace(
        [&](OutsideWatch& watch) {
            QIV_REQUIRE_MULTICAST_ON_LO();
            // Only what scripts/run sets, a built program and a run folder of the test's own; a
            // systemctl that changes nothing.
            FakeTools tools({"systemctl"});
            common::Child::Options o;
            o.extra_env = {{"PATH", tools.path()},
                           {"QIV_RUN_PROGRAM", program("/app/QIV_UI")},
                           {"QIV_RUN_DIR", run.string()},
                           {"HOME", (dir.path() / "home").string()},
                           {"DISPLAY", ""},
                           {"WAYLAND_DISPLAY", ""},
                           // The day's backup is due at once, whatever the hour of the run.
                           {"QIV_BACKUP_HOUR", "0"}};
            auto script = common::Child::spawn({"bash", "-c", "exec bash \"$0\" >\"$1\" 2>&1",
                                                (kSource / "scripts" / "run").string(), log.string()},
                                               o);
            ASSERT_TRUE(script);
            // However the test ends, the script gets to stop what it started.
            struct StopOnExit {
                common::Child& script;
                ~StopOnExit() {
                    if (script.poll()) return;
                    ::kill(script.pid(), SIGTERM);
                    script.wait(60s);
                }
            } stop_script{*script};
            const auto output = [&] { return common::read_file(log).value_or(""); };
            ASSERT_TRUE(wait_until(
                [&] {
                    return output().find("✅ QIV Headless Backend started successfully!") != std::string::npos;
                },
                120s))
                << output();
            EXPECT_NE(output().find("run: the console answers on http://127.0.0.1:8090/"), std::string::npos);
            // No kiosk without a display. On a loaded machine the web console may answer only after
            // the backend's ten tries, and the backend then says so instead and opens no kiosk.
            std::error_code ec;
            if (!fs::exists("/tmp/.X11-unix/X0", ec)) {
                EXPECT_TRUE(output().find("ℹ️ No display - kiosk browser not started") != std::string::npos ||
                            output().find("⚠️ Web server not ready") != std::string::npos)
                    << output();
            }

            // The PWA files and the certificate install page, as on an installed console.
            const auto get = [](const std::string& path) {
                return http_request(8090, "GET", path, {{"Host", "127.0.0.1:8090"}, {"Connection", "close"}});
            };
            ASSERT_TRUE(wait_until([&] { return get("/manifest.json").status == 200; }, 60s)) << output();
            const auto manifest = ordered_json::parse(get("/manifest.json").body, nullptr, false);
            ASSERT_TRUE(manifest.is_object() && manifest.contains("icons")) << manifest.dump();
            EXPECT_EQ(manifest["start_url"], "/");
            for (const auto& icon : manifest["icons"]) {
                const auto png = get(icon["src"].get<std::string>());
                EXPECT_EQ(png.status, 200) << icon.dump();
                EXPECT_TRUE(png.body.starts_with("\x89PNG")) << icon.dump();
            }
            const auto worker = get("/service-worker.js");
            EXPECT_EQ(worker.status, 200);
            EXPECT_EQ(worker.body.find("__APP_CACHE_VERSION__"), std::string::npos);
            const auto ca = get("/ca");
            EXPECT_EQ(ca.status, 200);
            EXPECT_NE(ca.body.find("<title>QIV</title>"), std::string::npos) << ca.body.substr(0, 300);
            EXPECT_EQ(ca.body.find("%%"), std::string::npos);

            // Started and idle, the console has reached for nothing outside.
            EXPECT_EQ(watch.attempts(), std::vector<std::string>{}) << output();

            RtpReceiver rtp(101);
            ASSERT_TRUE(rtp.ok()) << rtp.error();

            // The kiosk: the console itself, on loopback, over the pages' own broker connection.
            {
                WebBrowser b(1280, 800);
                ASSERT_TRUE(b.ok()) << b.error();
                ASSERT_TRUE(b.go("http://127.0.0.1:8090/music"));
                // The installable app's worker takes charge on the console's own screen.
                b.run(
                    "navigator.serviceWorker.ready.then(() => { window.workerReady = true; }); return true;");
                EXPECT_TRUE(b.wait_for("return window.workerReady === true;", 20s));
                choose_tone_for_101(b);
                ASSERT_TRUE(b.click("#play"));
                ASSERT_TRUE(rtp.wait_for(50, 30s)) << output();
                const auto report = analyse_mpa_stream(rtp.packets());
                const auto pcm = decode_mp3_to_pcm(report.mp3);
                ASSERT_TRUE(pcm);
                EXPECT_NEAR(estimate_frequency_hz(*pcm), 440, 20);
                const std::string client = client_of(b);
                ASSERT_FALSE(client.empty());
                EXPECT_TRUE(b.wait_for("return !!" + row_of(client) + ";", 20s));

                ASSERT_TRUE(b.wait_for("return !document.getElementById('pause').hidden;", 20s));
                // The console's own word for the state, in the page's language.
                EXPECT_EQ(b.run("return document.getElementById('music-state').textContent;"), "در حال پخش");
                ASSERT_TRUE(b.click("#pause"));
                ASSERT_TRUE(b.wait_for("return !document.getElementById('resume').hidden;"));
                EXPECT_TRUE(rtp.wait_quiet(1500ms, 15s));
                rtp.clear();
                // Shown again should the page's broker link have dropped on a loaded machine.
                ASSERT_TRUE(b.wait_for("return !document.getElementById('resume').hidden;", 20s));
                ASSERT_TRUE(b.click("#resume"));
                EXPECT_TRUE(rtp.wait_for(20, 15s));
                ASSERT_TRUE(b.wait_for("return !document.getElementById('stop').hidden;", 30s));
                ASSERT_TRUE(b.click("#stop"));
                EXPECT_TRUE(rtp.wait_quiet(1500ms, 20s));
                EXPECT_TRUE(b.wait_for("return !" + row_of(client) + ";"));
                // And it stays gone: a fresh page lists nothing.
                ASSERT_TRUE(b.go("http://127.0.0.1:8090/music"));
                EXPECT_TRUE(
                    b.wait_for("return !document.getElementById('sessions-empty').hidden && "
                               "document.getElementById('sessions').children.length === 0;",
                               20s));
            }

            // A phone on the LAN: the factory login of the README, then play and stop. The
            // broker is not there for it.
            rtp.clear();
            std::string phone_error;
            const bool phoned = run_from_second_namespace(
                [&] {
                    EXPECT_TRUE(refused(kOurAddress, 9001));
                    EXPECT_TRUE(refused(kOurAddress, 1883));
                    WebBrowser b(360, 780);
                    ASSERT_TRUE(b.ok()) << b.error();
                    const std::string base = std::string("http://") + kOurAddress + ":8090";
                    ASSERT_TRUE(b.go(base + "/music"));
                    ASSERT_TRUE(b.wait_for("return location.pathname === '/login';"));
                    ASSERT_TRUE(b.type("#username", "admin"));
                    ASSERT_TRUE(b.type("#password", "907318"));
                    ASSERT_TRUE(b.click("button[type=submit]"));
                    ASSERT_TRUE(b.wait_for("return location.pathname === '/music';")) << b.url();
                    choose_tone_for_101(b);
                    ASSERT_TRUE(b.click("#play"));
                    ASSERT_TRUE(rtp.wait_for(50, 30s));
                    // The answer shows where a phone still sees it.
                    EXPECT_TRUE(b.wait_for(
                        "const n = document.getElementById('notice');"
                        "return !!n && !n.hidden && n.getBoundingClientRect().bottom <= innerHeight;"));
                    const std::string client = client_of(b);
                    EXPECT_TRUE(b.wait_for("return !!" + row_of(client) + ";", 20s));
                    ASSERT_TRUE(b.wait_for("return !document.getElementById('stop').hidden;"));
                    EXPECT_EQ(b.run("return [document.getElementById('pause').hidden, "
                                    "document.getElementById('resume').hidden];"),
                              ordered_json({true, true}));
                    ASSERT_TRUE(b.click("#stop"));
                    EXPECT_TRUE(rtp.wait_quiet(1500ms, 20s));
                    EXPECT_TRUE(b.wait_for("return !" + row_of(client) + ";"));
                },
                &phone_error);
            ASSERT_TRUE(phoned) << phone_error;

            // The web console's own clients found the backend's broker all along.
            EXPECT_EQ(output().find("MQTT bridge connect error"), std::string::npos);
            // Playing, it only listens to the speakers' group, where its speakers' clock sync
            // watches the streams.
            const auto beyond_speakers = [&] {
                auto all = watch.attempts();
                std::erase(all, std::string("igmp ") + kTestMulticastGroup);
                return all;
            };
            EXPECT_EQ(beyond_speakers(), std::vector<std::string>{}) << output();
            // The day's backup left the machine's broker service alone.
            EXPECT_TRUE(wait_until(
                [&] { return output().find("✅ Daily backup saved locally") != std::string::npos; }, 60s));
            EXPECT_EQ(tools.calls("systemctl"), std::vector<std::vector<std::string>>{});

            ::kill(script->pid(), SIGTERM);
            ASSERT_TRUE(script->wait(60s).has_value()) << output();
            EXPECT_EQ(processes_with(marker), std::vector<std::string>{});
            for (std::uint16_t port : {8090, 8443, 1883, 9001})
                EXPECT_TRUE(port_free(SOCK_STREAM, port)) << port;
            for (std::uint16_t port : {5000, 5060}) EXPECT_TRUE(port_free(SOCK_DGRAM, port)) << port;
            EXPECT_EQ(beyond_speakers(), std::vector<std::string>{});
        },
        &error);
    ASSERT_TRUE(ran) << error;
}
