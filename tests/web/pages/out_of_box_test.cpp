// The console as a new user meets it: `bash scripts/run` on a machine that sits on a LAN, with
// only a song put into the music folder the README names. The kiosk and a phone play, pause,
// resume and stop music on speaker 101, the phone's live state coming through the web console's
// own port; nothing reaches for the LAN or the internet; the broker answers on loopback only and
// keeps its store in the run tree; and SIGTERM to the script leaves nothing running. A second
// walk meets a fresh run tree's settings: the console card, its name kept across a restart, and
// the cloud card while the cloud is off.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "tests/support/backend_env.hpp"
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

// `bash scripts/run` on the run tree `run` with the built program and only what the script sets,
// its output in `log`; `tools` first on PATH (a systemctl that changes nothing), no display.
// However the test ends, the script gets to stop what it started.
class RunScript {
public:
    RunScript(const fs::path& run, const fs::path& log, const fs::path& home, const FakeTools& tools,
              const std::map<std::string, std::string>& env = {})
        : log_(log), guard_(child_, run / "root") {
        common::Child::Options o;
        o.extra_env = {{"PATH", tools.path()},
                       {"QIV_RUN_PROGRAM", program("/app/QIV_UI")},
                       {"QIV_RUN_DIR", run.string()},
                       {"HOME", home.string()},
                       {"DISPLAY", ""},
                       {"WAYLAND_DISPLAY", ""}};
        for (const auto& [k, v] : env) o.extra_env[k] = v;
        child_ = common::Child::spawn({"bash", "-c", "exec bash \"$0\" >\"$1\" 2>&1",
                                       (kSource / "scripts" / "run").string(), log.string()},
                                      o);
    }
    ~RunScript() { stop(); }

    bool ok() const { return child_ != nullptr; }
    std::string output() const { return common::read_file(log_).value_or(""); }
    // Until the script says where the console answers; the console then answers at once.
    bool answering() const {
        return wait_until(
            [&] {
                return output().find("run: the console answers on http://127.0.0.1:8090/") !=
                       std::string::npos;
            },
            120s);
    }
    // SIGTERM, as on Ctrl-C; true once the script has ended.
    bool stop() {
        if (!child_ || child_->poll()) return true;
        ::kill(child_->pid(), SIGTERM);
        return child_->wait(60s).has_value();
    }

private:
    fs::path log_;
    std::unique_ptr<common::Child> child_;
    // When the script does not end, or left the console's children behind.
    BackendGuard guard_;
};

HttpReply local_get(const std::string& path) {
    return http_request(8090, "GET", path, {{"Host", "127.0.0.1:8090"}, {"Connection", "close"}});
}

// The last retained lease record of `port` seen by `log` (nullopt: none yet).
std::optional<std::string> last_lease(const MessageLog& log, int port) {
    std::optional<std::string> last;
    for (const auto& m : log.all())
        if (m.topic == "qiv/rtp/lease/" + std::to_string(port)) last = m.payload;
    return last;
}

// Pause from the page: the session stays on it as paused, with Resume and Stop and its row in
// the list, while its speaker is quiet for ten seconds; its lease stays held meanwhile.
void hold_paused(WebBrowser& b, const RtpReceiver& rtp, const MessageLog& leases, const std::string& client) {
    ASSERT_TRUE(b.click("#pause"));
    ASSERT_TRUE(b.wait_for("return !document.getElementById('resume').hidden;", 15s));
    // Whatever takes the session away from the page meanwhile is noted.
    b.run(R"(
      window.__lost = '';
      const note = () => {
        const gone = ['resume', 'stop'].filter((id) => document.getElementById(id).hidden);
        if (gone.length && !window.__lost)
          window.__lost = gone.join(' ') + ' hidden: ' + document.getElementById('music-state').textContent;
      };
      new MutationObserver(note).observe(document.body,
        { subtree: true, attributes: true, childList: true, characterData: true });
      return true;)");
    EXPECT_TRUE(rtp.wait_quiet(10s, 25s));
    EXPECT_EQ(b.run("return window.__lost;"), "");
    EXPECT_EQ(b.run("return document.getElementById('music-state').textContent;"), "مکث شده");
    EXPECT_TRUE(
        b.wait_for("const r = " + row_of(client) + "; return !!r && r.textContent.includes('مکث شده');", 5s));
    const auto lease = last_lease(leases, 101);
    EXPECT_TRUE(lease && lease->find(client) != std::string::npos) << lease.value_or("(none)");
}

// Resume plays on; Stop ends the session, frees the speaker's lease and takes it off the list.
void resume_then_stop(WebBrowser& b, RtpReceiver& rtp, const MessageLog& leases, const std::string& client) {
    rtp.clear();
    ASSERT_TRUE(b.click("#resume"));
    EXPECT_TRUE(rtp.wait_for(20, 15s));
    ASSERT_TRUE(b.wait_for("return !document.getElementById('pause').hidden;", 15s));
    ASSERT_TRUE(b.click("#stop"));
    EXPECT_TRUE(rtp.wait_quiet(1500ms, 20s));
    EXPECT_TRUE(wait_until([&] { return last_lease(leases, 101) == std::string(); }, 15s))
        << last_lease(leases, 101).value_or("(none)");
    EXPECT_TRUE(b.wait_for("return !" + row_of(client) + ";"));
}

// The music page's own broker link: its address once up.
std::string broker_link(WebBrowser& b) {
    if (!b.wait_for("const m = window.QIVMusic; return !!(m && m.broker() && m.broker().connected());", 20s))
        return "";
    const auto url = b.run("return window.QIVMusic.broker().ws.url;");
    return url.is_string() ? url.get<std::string>() : "";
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
            FakeTools tools({"systemctl"});
            // The day's backup is due at once, whatever the hour of the run.
            RunScript script(run, log, dir.path() / "home", tools, {{"QIV_BACKUP_HOUR", "0"}});
            ASSERT_TRUE(script.ok());
            const auto output = [&] { return script.output(); };
            const auto get = local_get;
            // The address is given once the web console answers it.
            ASSERT_TRUE(script.answering()) << output();
            EXPECT_EQ(get("/api/i18n/current-language").status, 200) << output();
            ASSERT_TRUE(wait_until(
                [&] {
                    return output().find("✅ QIV Headless Backend started successfully!") != std::string::npos;
                },
                120s))
                << output();
            // No kiosk without a display. On a loaded machine the web console may answer only after
            // the backend's ten tries, and the backend then says so instead and opens no kiosk.
            std::error_code ec;
            if (!fs::exists("/tmp/.X11-unix/X0", ec)) {
                EXPECT_TRUE(output().find("ℹ️ No display - kiosk browser not started") !=
                                std::string::npos ||
                            output().find("⚠️ Web server not ready") != std::string::npos)
                    << output();
            }

            // The PWA files and the certificate install page, as on an installed console.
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
            // The speakers' leases as the broker holds them; and another device of the house (a
            // panel, another console) that plays on speaker 102.
            common::MqttOptions mo;
            mo.host = "127.0.0.1";
            MessageLog leases;
            common::MqttClient watcher(mo), elsewhere(mo);
            watcher.set_message_callback(leases.recorder());
            ASSERT_TRUE(watcher.connect(10s).ok());
            ASSERT_TRUE(watcher.subscribe("qiv/rtp/lease/+", 1).wait(10s));
            ASSERT_TRUE(elsewhere.connect(10s).ok());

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
                // The console's own screen reaches the broker's WebSocket itself.
                EXPECT_TRUE(broker_link(b).starts_with("ws://127.0.0.1:9001")) << broker_link(b);
                // The console's own word for the state, in the page's language.
                EXPECT_EQ(b.run("return document.getElementById('music-state').textContent;"), "در حال پخش");
                hold_paused(b, rtp, leases, client);
                resume_then_stop(b, rtp, leases, client);
                // And it stays gone: a fresh page lists nothing.
                ASSERT_TRUE(b.go("http://127.0.0.1:8090/music"));
                EXPECT_TRUE(
                    b.wait_for("return !document.getElementById('sessions-empty').hidden && "
                               "document.getElementById('sessions').children.length === 0;",
                               20s));
            }

            // A phone on the LAN: the factory login of the README. The broker is not there for it:
            // the page's live state comes through the web console's own port, and without a
            // session that port gives no link.
            rtp.clear();
            std::string phone_error;
            const bool phoned = run_from_second_namespace(
                [&] {
                    EXPECT_TRUE(refused(kOurAddress, 9001));
                    EXPECT_TRUE(refused(kOurAddress, 1883));
                    HttpReply refusal;
                    EXPECT_FALSE(TestWebSocket::connect(8090, false, "/mqtt", "mqtt", &refusal, kOurAddress));
                    EXPECT_EQ(refusal.status, 401);
                    WebBrowser b(360, 780);
                    ASSERT_TRUE(b.ok()) << b.error();
                    const std::string base = std::string("http://") + kOurAddress + ":8090";
                    ASSERT_TRUE(b.go(base + "/music"));
                    ASSERT_TRUE(b.wait_for("return location.pathname === '/login';"));
                    ASSERT_TRUE(b.type("#username", "admin"));
                    ASSERT_TRUE(b.type("#password", "907318"));
                    ASSERT_TRUE(b.click("button[type=submit]"));
                    ASSERT_TRUE(b.wait_for("return location.pathname === '/music';")) << b.url();
                    EXPECT_EQ(broker_link(b), std::string("ws://") + kOurAddress + ":8090/mqtt");

                    // Music started and paused elsewhere shows on the phone within 3 s each.
                    const std::string panel = "panel_7";
                    ASSERT_TRUE(elsewhere
                                    .publish("music/command",
                                             ordered_json{{"command", "play"},
                                                          {"client_id", panel},
                                                          {"speakers", {"102"}},
                                                          {"rtp_port", 102},
                                                          {"volume", 50},
                                                          {"play_mode", "single"},
                                                          {"file", "tone.mp3"}}
                                                 .dump(),
                                             1)
                                    .wait(5s));
                    EXPECT_TRUE(b.wait_for("return !!" + row_of(panel) + ";", 3s));
                    ASSERT_TRUE(b.wait_for("const r = " + row_of(panel) +
                                               "; return !!r && r.textContent.includes('در حال پخش');",
                                           20s));
                    ASSERT_TRUE(elsewhere
                                    .publish("music/command",
                                             ordered_json{{"command", "pause"}, {"client_id", panel}}.dump(),
                                             1)
                                    .wait(5s));
                    EXPECT_TRUE(b.wait_for(
                        "const r = " + row_of(panel) + "; return !!r && r.textContent.includes('مکث شده');",
                        3s));
                    ASSERT_TRUE(elsewhere
                                    .publish("music/command",
                                             ordered_json{{"command", "stop"}, {"client_id", panel}}.dump(),
                                             1)
                                    .wait(5s));
                    EXPECT_TRUE(b.wait_for("return !" + row_of(panel) + ";", 20s));

                    // The phone's own session: play, pause, resume and stop.
                    choose_tone_for_101(b);
                    ASSERT_TRUE(b.click("#play"));
                    ASSERT_TRUE(rtp.wait_for(50, 30s));
                    // The answer shows where a phone still sees it.
                    EXPECT_TRUE(b.wait_for(
                        "const n = document.getElementById('notice');"
                        "return !!n && !n.hidden && n.getBoundingClientRect().bottom <= innerHeight;"));
                    const std::string client = client_of(b);
                    EXPECT_TRUE(b.wait_for("return !!" + row_of(client) + ";", 20s));
                    ASSERT_TRUE(b.wait_for("return !document.getElementById('pause').hidden;", 20s));
                    hold_paused(b, rtp, leases, client);
                    resume_then_stop(b, rtp, leases, client);

                    // The microphone's pages switch to HTTPS: their links say first that the
                    // browser will warn about the console's certificate, and where the installer
                    // removes the warning; staying keeps the page.
                    const std::string asked =
                        "const d = document.querySelector('dialog.confirm[open]');"
                        "return !!d && d.textContent.includes('HTTPS') && "
                        "!!d.querySelector('a[href=\"/ca\"]');";
                    const std::string stay =
                        "document.querySelector('dialog.confirm[open] button[value=cancel]').click(); return "
                        "true;";
                    // The tab row is swiped along to it first, as on a phone.
                    b.run(
                        "document.querySelector('[data-tab=cast]').scrollIntoView({inline: 'center'}); "
                        "return true;");
                    ASSERT_TRUE(b.click("[data-tab=cast]"));
                    ASSERT_TRUE(b.wait_for(asked, 5s));
                    b.run(stay);
                    ASSERT_TRUE(
                        b.run("document.querySelector('a[href=\"/sip_paging\"]').click(); return true;") ==
                        true);
                    ASSERT_TRUE(b.wait_for(asked, 5s));
                    b.run(stay);
                    EXPECT_TRUE(b.wait_for("return !document.querySelector('dialog.confirm');", 5s));
                    const std::string here = b.url();
                    EXPECT_TRUE(here.starts_with(base + "/music") && here.find("cast") == std::string::npos)
                        << here;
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
            // The day's backup left the machine's broker service and store alone: it looked for
            // the run tree's store (written first when the broker stops).
            EXPECT_TRUE(wait_until(
                [&] { return output().find("✅ Daily backup saved locally") != std::string::npos; }, 60s));
            EXPECT_EQ(tools.calls("systemctl"), std::vector<std::vector<std::string>>{});
            const fs::path store = run / "mosquitto" / "mosquitto.db";
            EXPECT_NE(output().find("[backup] could not read " + store.string()), std::string::npos)
                << output();
            EXPECT_EQ(output().find("/var/lib/mosquitto"), std::string::npos) << output();
            watcher.disconnect();
            elsewhere.disconnect();

            ASSERT_TRUE(script.stop()) << output();
            EXPECT_EQ(processes_with(marker), std::vector<std::string>{});
            EXPECT_TRUE(fs::exists(store)) << "the broker kept no store in the run tree";
            for (std::uint16_t port : {8090, 8443, 1883, 9001})
                EXPECT_TRUE(port_free(SOCK_STREAM, port)) << port;
            for (std::uint16_t port : {5000, 5060}) EXPECT_TRUE(port_free(SOCK_DGRAM, port)) << port;
            EXPECT_EQ(beyond_speakers(), std::vector<std::string>{});
        },
        &error);
    ASSERT_TRUE(ran) << error;
}

TEST(OutOfTheBox, FreshRunTreeSavesTheConsoleNameAndAsksNoCloud) {
    TempDir dir("qiv-fresh-run");
    const fs::path run = dir.path() / "run";
    const fs::path log = dir.path() / "run.log";
    fs::create_directories(dir.path() / "home");
    std::string error;
    const bool ran = run_in_watched_namespace(
        [&](OutsideWatch& watch) {
            FakeTools tools({"systemctl"});
            {
                RunScript script(run, log, dir.path() / "home", tools);
                ASSERT_TRUE(script.ok());
                ASSERT_TRUE(script.answering()) << script.output();
                EXPECT_FALSE(fs::exists(run / "root" / "Support" / "type.txt"));
                const auto fresh = local_get("/api/config");
                ASSERT_EQ(fresh.status, 200) << fresh.body;
                const auto defaults = ordered_json::parse(fresh.body, nullptr, false);
                EXPECT_FALSE(defaults.contains("error")) << fresh.body;
                EXPECT_EQ(defaults.value("model", ""), "Console");
                EXPECT_EQ(defaults.value("speakers", ordered_json()), ordered_json::array());

                // The kiosk's settings page: the console card shows the defaults and saves a name.
                WebBrowser b(1280, 800);
                ASSERT_TRUE(b.ok()) << b.error();
                ASSERT_TRUE(b.go("http://127.0.0.1:8090/settings_direct?section=general"));
                ASSERT_TRUE(settled(b));
                EXPECT_EQ(b.run(card_state("settings.general.console"))["state"], "ready");
                EXPECT_EQ(b.run("return document.querySelector('input[name=model]').value;"), "Console");
                ASSERT_TRUE(
                    b.run("const f = document.querySelector('input[name=sp_name]');"
                          "f.value = 'تالار شرقی'; f.dispatchEvent(new Event('input'));"
                          "f.closest('.card').querySelector('.actions .primary').click(); return true;") ==
                    true);
                EXPECT_TRUE(wait_until(
                    [&] {
                        const auto set = ordered_json::parse(
                            common::read_file(run / "root" / "Support" / "Set_Console.txt").value_or("{}"),
                            nullptr, false);
                        return set.is_object() &&
                               set.value("console_account", ordered_json::object()).value("Sp_Name", "") ==
                                   "تالار شرقی";
                    },
                    20s));

                // The cloud is off: its users card says so in the page's language, and nothing
                // looked for the maker's service.
                ASSERT_TRUE(b.go("http://127.0.0.1:8090/settings_direct?section=mqtt"));
                ASSERT_TRUE(settled(b));
                const auto users = b.run(card_state("settings.cloud.users"));
                EXPECT_EQ(users["state"], "error");
                EXPECT_EQ(users["text"], "اتصال ابری این کنسول خاموش است");
                b.severe_log();  // the refusal's 409, expected
                const auto linked = local_get("/api/cloud/linked_users");
                EXPECT_EQ(linked.status, 409);
                EXPECT_EQ(ordered_json::parse(linked.body, nullptr, false).value("error", ""), "cloud off");
                EXPECT_EQ(watch.attempts(), std::vector<std::string>{}) << script.output();
                ASSERT_TRUE(script.stop()) << script.output();
            }

            // Started again, the console keeps the name.
            RunScript again(run, dir.path() / "run-again.log", dir.path() / "home", tools);
            ASSERT_TRUE(again.answering()) << again.output();
            const auto config = local_get("/api/config");
            ASSERT_EQ(config.status, 200) << config.body;
            EXPECT_EQ(ordered_json::parse(config.body, nullptr, false).value("sp_name", ""), "تالار شرقی");
            ASSERT_TRUE(again.stop()) << again.output();
        },
        &error);
    ASSERT_TRUE(ran) << error;
}
