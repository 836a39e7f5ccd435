// The SIP and paging page and the call pop-up of every page in the real programs: a baresip
// phone calls the console, the kiosk's pages show the pop-up, answer and hang up through it;
// names and texts from callers, doors and messages stay text; a browser on another host is sent
// to the HTTPS page.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "runtime/web_ports.hpp"
#include "tests/support/baresip_peer.hpp"
#include "tests/support/pages_console.hpp"
#include "tests/support/second_namespace.hpp"

using namespace qiv;
using namespace qiv::test;

namespace {

constexpr const char* kMarkupName = "<img src=x onerror=alert(1)>";

// The last `qiv/sip/status` seen since `from` that `want` accepts.
bool sip_status_seen(const PagesConsole& c, std::size_t from,
                     const std::function<bool(const ordered_json&)>& want) {
    return wait_until(
        [&] {
            const auto all = c.log.all();
            for (std::size_t i = from; i < all.size(); ++i) {
                if (all[i].topic != "qiv/sip/status") continue;
                const auto s = ordered_json::parse(all[i].payload, nullptr, false);
                if (s.is_object() && want(s)) return true;
            }
            return false;
        },
        15s);
}

// Who calls, as the open pop-up says; null while none is in sight.
const char* kCallPopup =
    "const p = document.getElementById('call-popup');"
    "return p && p.getBoundingClientRect().height > 0 ? p.querySelector('.call-who').textContent : null;";
const char* kCallPopupShown =
    "const p = document.getElementById('call-popup'); return !!p && p.getBoundingClientRect().height > 0;";

}  // namespace

TEST(SipPagingPage, ACallRingsOnEveryPageAndIsAnsweredAndEndedFromThePopUp) {
    std::string own_ip;
    ASSERT_EQ(enter_private_network(own_ip), "");
    const auto prepare = [](const fs::path& root) {
        auto set = ordered_json::parse(*common::read_file(root / "Support" / "Set_Console.txt"));
        set["sip_engine"] = "baresip";
        set["sip_audio_device"] = "alsa,null";
        set["sip_account"] = {"", "101", ""};
        set["sip_port"] = 5062;
        common::write_file(root / "Support" / "Set_Console.txt", set.dump());
        // A door and a stored text whose names would be markup.
        common::write_file(
            root / "Support" / "fanvil_devices.json",
            ordered_json{{"devices", {{{"id", "d1"}, {"name", kMarkupName}, {"ip", "127.0.0.9"}}}}}.dump());
        common::write_file(root / "Support" / "sip_messages.json",
                           ordered_json::array({{{"console_name", "101"},
                                                 {"sip_ext", "101"},
                                                 {"from", kMarkupName},
                                                 {"to", "101"},
                                                 {"body", kMarkupName},
                                                 {"epoch", "1700000000"},
                                                 {"direction", "in"}}})
                               .dump());
    };
    // The agent's sound definitions go to ~/.asoundrc; the ring tone's player is a stand-in.
    TempDir dir("sip-page");
    fs::create_directories(dir.path() / "home");
    fs::create_directories(dir.path() / "bin");
    common::write_file(dir.path() / "bin" / "ffplay", "#!/bin/sh\nexec sleep 60\n");
    fs::permissions(dir.path() / "bin" / "ffplay", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    PagesConsole console(program("/app/QIV_UI"), {},
                         {{"HOME", (dir.path() / "home").string()},
                          {"PATH", (dir.path() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")}},
                         false, prepare);
    ASSERT_TRUE(console.wait_ready()) << console.out().text();
    ASSERT_TRUE(console.out().wait_for("[baresip-adapter] engine started=True", 60s)) << console.out().text();

    BaresipPeer phone(BaresipPeer::Options{"<sip:122@127.0.0.1>;regint=0;answermode=auto"});
    ASSERT_TRUE(phone.start_error().empty()) << phone.start_error();

    // The kiosk: the console's own browser.
    WebBrowser b(1024, 600);
    ASSERT_TRUE(b.ok()) << b.error();
    const std::string base = "http://127.0.0.1:" + std::to_string(console.port());
    ASSERT_TRUE(b.go(base + "/music"));
    ASSERT_TRUE(settled(b));
    ASSERT_TRUE(b.wait_for("return document.getElementById('call-popup') === null && !!window.QIVSip;"));

    // Rings while the music page is open: the pop-up comes to it.
    ASSERT_TRUE(phone.command("dial", "sip:101@" + own_ip + ":5062"));
    ASSERT_TRUE(b.wait_for(kCallPopupShown, 20s))
        << console.out().text() << phone.log()
        << b.run("let s = ''; QIVSip.link((x) => { s = x; }); return s;")
        << console.local("GET", "/api/sip/status").body;
    EXPECT_EQ(b.run(kCallPopup), "122");
    EXPECT_EQ(page_problems(b), std::vector<std::string>{});

    // The SIP page opened while it rings shows it too, with its doors and texts as text.
    ASSERT_TRUE(b.go(base + "/sip_paging"));
    ASSERT_TRUE(settled(b));
    ASSERT_TRUE(b.wait_for(kCallPopupShown, 10s));
    EXPECT_TRUE(
        b.wait_for("return document.getElementById('sip-call-state').dataset.i18n === 'sip.ringing';"));
    const char* texts =
        "return {door: document.querySelector('#sip-doors li strong').textContent,"
        "        message: [...document.querySelectorAll('#sip-messages .text')].map((e) => e.textContent),"
        "        markup: document.querySelectorAll('main img').length};";
    EXPECT_EQ(b.run(texts), ordered_json({{"door", kMarkupName}, {"message", {kMarkupName}}, {"markup", 0}}));
    // A text arriving live over the broker goes in as text too.
    common::MqttOptions mo;
    mo.host = "127.0.0.1";
    common::MqttClient sender(mo);
    ASSERT_TRUE(sender.connect(10s).ok());
    sender.publish("qiv/sip/message", ordered_json{{"console_name", "101"},
                                                   {"sip_ext", "101"},
                                                   {"from", kMarkupName},
                                                   {"to", "101"},
                                                   {"body", "second " + std::string(kMarkupName)},
                                                   {"epoch", "1700000100"},
                                                   {"direction", "in"}}
                                          .dump());
    EXPECT_TRUE(b.wait_for("return document.querySelectorAll('#sip-messages .text').length === 2;"));
    EXPECT_EQ(b.run(texts)["markup"], 0);
    EXPECT_EQ(b.run("return document.querySelector('#sip-messages .text').textContent;"),
              "second " + std::string(kMarkupName));

    // Answered from the pop-up: the call is up at both ends.
    std::size_t from = console.log.all().size();
    ASSERT_TRUE(b.click("#call-answer"));
    EXPECT_TRUE(sip_status_seen(console, from, [](const ordered_json& s) {
        const auto info = s.value("call_info", "");
        return s.value("in_call", false) && info.find("122") != std::string::npos &&
               info.find("Incoming") != 0;
    })) << console.out().text();
    EXPECT_TRUE(wait_until([&] { return phone.log().find("Call established") != std::string::npos; }, 10s))
        << phone.log();
    EXPECT_TRUE(
        b.wait_for("return document.getElementById('call-answer').hidden && "
                   "document.getElementById('sip-call-state').dataset.i18n === 'sip.in_call';"));

    // Hung up from the pop-up: it closes, the phone and the status say the call ended.
    from = console.log.all().size();
    ASSERT_TRUE(b.click("#call-hangup"));
    EXPECT_TRUE(
        sip_status_seen(console, from, [](const ordered_json& s) { return !s.value("in_call", true); }));
    EXPECT_TRUE(wait_until([&] { return phone.log().find("session closed") != std::string::npos; }, 10s))
        << phone.log();
    EXPECT_TRUE(
        b.wait_for("return document.getElementById('call-popup') === null && "
                   "document.getElementById('sip-call-state').dataset.i18n === 'sip.idle';"));
    EXPECT_EQ(page_problems(b), std::vector<std::string>{});
}

// The kiosk dials: the page says whom it calls until the console's call rings; a call that ends
// before that is told as failed, never left "calling"; an address typed as the number is called
// directly at that device, not as an extension of the console's own.
TEST(SipPagingPage, ADialThatGoesNowhereSaysSoAndAnAddressIsCalledDirectly) {
    PagesConsole console(program("/web/shell/qiv_console_web"), {}, {{"QIV_ENABLE_HTTPS", "0"}});
    ASSERT_TRUE(console.wait_ready()) << console.out().text();
    common::MqttOptions mo;
    mo.host = "127.0.0.1";
    common::MqttClient backend(mo);
    ASSERT_TRUE(backend.connect(10s).ok());
    const auto status = [&](bool in_call, const std::string& info) {
        backend.publish("qiv/sip/status",
                        ordered_json{{"registered", false}, {"in_call", in_call}, {"call_info", info}}.dump(),
                        1, false);
    };

    WebBrowser b(360, 780);
    ASSERT_TRUE(b.ok()) << b.error();
    ASSERT_TRUE(b.go("http://127.0.0.1:" + std::to_string(console.port()) + "/sip_paging"));
    ASSERT_TRUE(settled(b));
    ASSERT_TRUE(b.wait_for("return document.getElementById('sip-link').classList.contains('ok');"));
    const char* state =
        "return [document.getElementById('sip-call-state').dataset.i18n, "
        "document.getElementById('sip-peer').textContent];";
    const char* failed =
        "const n = document.getElementById('notice');"
        "return !!n && !n.hidden && n.textContent === QIV.t('sip.call_failed');";

    std::size_t from = console.log.all().size();
    ASSERT_TRUE(b.type("#sip-number", "205"));
    ASSERT_TRUE(b.click("#sip-call"));
    ASSERT_TRUE(
        b.wait_for("return document.getElementById('sip-call-state').dataset.i18n === 'sip.dialling';"));
    EXPECT_EQ(b.run(state), ordered_json({"sip.dialling", "205"}));
    EXPECT_TRUE(wait_until([&] { return console.seen("qiv/sip/call", from) == 1; }, 10s));
    // The console's word that no call is up, after the dial: it went nowhere. The page takes a
    // word in the dial's first second for the end of the call it replaced, so it is said again.
    ASSERT_TRUE(wait_until(
        [&] {
            status(false, "");
            return b.wait_for(failed, 200ms);
        },
        10s));
    EXPECT_EQ(b.run(state), ordered_json({"sip.idle", ""}));

    from = console.log.all().size();
    b.run(
        "document.getElementById('notice').hidden = true; document.getElementById('sip-number').value = '';"
        "return true;");
    ASSERT_TRUE(b.type("#sip-number", "10.0.0.7:5070"));
    ASSERT_TRUE(b.click("#sip-call"));
    ASSERT_TRUE(wait_until([&] { return console.seen("qiv/sip/p2p_call", from) == 1; }, 10s));
    EXPECT_EQ(console.seen("qiv/sip/call", from), 0u);
    for (const auto& m : console.log.all())
        if (m.topic == "qiv/sip/p2p_call") {
            const auto p = ordered_json::parse(m.payload, nullptr, false);
            EXPECT_EQ(p["target_ip"], "10.0.0.7") << m.payload;
            EXPECT_EQ(p["target_port"], 5070) << m.payload;
        }
    ASSERT_TRUE(
        b.wait_for("return document.getElementById('sip-call-state').dataset.i18n === 'sip.dialling';"));
    EXPECT_EQ(b.run(state), ordered_json({"sip.dialling", "10.0.0.7:5070"}));
    // It rings at the other end: the call is the console's, shown as such and never as failed.
    status(true, "sip:10.0.0.7@10.0.0.7:5070");
    ASSERT_TRUE(
        b.wait_for("return document.getElementById('sip-call-state').dataset.i18n === 'sip.in_call';"));
    EXPECT_EQ(b.run("const n = document.getElementById('notice'); return !n || n.hidden || n.textContent;"),
              true);
    EXPECT_EQ(page_problems(b), std::vector<std::string>{});
}

TEST(SipPagingPage, PlainHttpFromAnotherHostGoesToTheHttpsPage) {
    PagesConsole console(program("/web/shell/qiv_console_web"), {}, {{"QIV_ENABLE_HTTPS", "1"}});
    ASSERT_TRUE(console.wait_ready()) << console.out().text();
    const auto ports = runtime::web_ports::read_effective(console.root());
    ASSERT_TRUE(ports && ports->https);

    // The kiosk stays on plain HTTP and gets both microphone ports besides the old one.
    const auto local = console.local("GET", "/sip_paging?x=1");
    ASSERT_EQ(local.status, 200) << local.body.substr(0, 300);
    const auto at = local.body.find("window.SIP_CONTEXT = ");
    ASSERT_NE(at, std::string::npos);
    const auto context =
        ordered_json::parse(local.body.substr(at + 21, local.body.find(";</script>", at) - at - 21));
    EXPECT_EQ(context["mic_ws_port"], 8765);
    EXPECT_TRUE(context["mic_ws_port_plain"].is_number() && context["mic_ws_port_tls"].is_number())
        << context;

    std::string error;
    const bool ran = run_from_second_namespace(
        [&] {
            SessionClient c(kOurAddress, console.port());
            ASSERT_TRUE(c.login("admin", "907318"));
            const auto r = c.ask("GET", "/sip_paging?x=1");
            EXPECT_EQ(r.status, 302);
            EXPECT_EQ(r.header("location"), "https://" + std::string(kOurAddress) + ":" +
                                                std::to_string(ports->https) + "/sip_paging");
        },
        &error);
    ASSERT_TRUE(ran) << error;
}

// Over plain HTTP (HTTPS off, so no redirect): the page in every language and width, with a door
// and the PBX routes as this console has them.
TEST(SipPagingPage, LooksRightInEveryLanguageAndWidth) {
    PagesConsole console(
        program("/web/shell/qiv_console_web"), {}, {{"QIV_ENABLE_HTTPS", "0"}}, false,
        [](const fs::path& root) {
            common::write_file(
                root / "Support" / "fanvil_devices.json",
                ordered_json{
                    {"devices",
                     {{{"id", "d1"}, {"name", "Front gate"}, {"ip", "127.0.0.9"}, {"door_count", 2}}}}}
                    .dump());
        });
    ASSERT_TRUE(console.wait_ready()) << console.out().text();
    look_walk(console, {"/sip_paging"});
}
