#pragma once
// The console's programs on an install root that serves the repository's pages, for the page
// tests: a broker on 1883 (and 9001 for the pages' own connection), the built-in users and a
// speaker, and what a page check and a kept screenshot need.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <functional>
#include <map>
#include <thread>

#include "common/fs.hpp"
#include "common/mqtt.hpp"
#include "common/proc.hpp"
#include "common/tcp_probe.hpp"
#include "tests/support/backend_env.hpp"
#include "tests/support/held_port.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/output_watch.hpp"
#include "tests/support/raw_http_client.hpp"
#include "tests/support/second_namespace.hpp"
#include "tests/support/test_paths.hpp"
#include "tests/support/tone.hpp"
#include "tests/support/web_browser.hpp"
#include "web/shell/users_db.hpp"

namespace qiv::test {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

inline const fs::path kSource = QIV_SOURCE_DIR;

// A broker on 1883 and one of the console's programs on an install root that serves the
// repository's pages, with the built-in users (admin password 907318) and `users` besides.
class PagesConsole {
public:
    struct User {
        std::string id, name;
        ordered_json deny;
    };

    // `env` is added to the program's environment; `prepare` changes the install root before the
    // program starts.
    PagesConsole(const std::string& program, const std::vector<User>& users = {},
                 const std::map<std::string, std::string>& env = {}, bool cloud_app = false,
                 const std::function<void(const fs::path& root)>& prepare = nullptr)
        : dir_("qiv-web-pages") {
        root_ = dir_.path() / "root";
        music_ = dir_.path() / "userdata" / "music";
        fs::create_directories(root_ / "Support");
        fs::create_directories(root_ / "i18n");
        fs::create_directories(music_);
        // The installed sound folders of the call to prayer and the alarms.
        fs::create_directories(root_ / "azan");
        fs::create_directories(root_ / "alarm");
        fs::create_directory_symlink(kSource / "templates", root_ / "templates");
        fs::create_directory_symlink(kSource / "static", root_ / "static");
        if (cloud_app) fs::create_directory_symlink(kSource / "cloud_smart_home", root_ / "cloud_smart_home");
        // A copy: tests edit it.
        fs::copy_file(kSource / "i18n" / "translations.json", root_ / "i18n" / "translations.json");
        common::write_file(root_ / "Support" / "Set_Console.txt",
                           R"({"console_account": {"Sp_Name": "My_Console", "MQTT IP": "127.0.0.1"},
                               "user": "admin", "pass": "907318"})");
        common::write_file(root_ / "Support" / "Speakers.txt",
                           R"([["Lobby","127.0.0.1","101","80","0","","","","3%","","aa:bb:cc:dd:ee:01","",
                                "QS","1.0","0","1"]])");
        web::shell::UsersDbOptions o;
        o.support_dir = root_ / "Support";
        o.hash_iterations = 1000;
        web::shell::UsersDb db(o);
        db._ensure_default_users_and_perms();
        if (!users.empty()) {
            auto all = db._load_users_db();
            auto perms = db._load_perms_db();
            for (const auto& u : users) {
                all["users"].push_back({{"id", u.id},
                                        {"username", u.name},
                                        {"password_hash", common::_mk_hash("pw-" + u.name, 1000)},
                                        {"pin_hash", nullptr},
                                        {"is_admin", false},
                                        {"enabled", true}});
                perms["users"][u.id] = {{"deny", u.deny}, {"allow", ordered_json::array()}};
            }
            EXPECT_TRUE(db._save_users_db(all));
            EXPECT_TRUE(db._save_perms_db(perms));
        }
        EXPECT_TRUE(make_tone_file(music_ / "tone.mp3", {.frequency_hz = 440, .seconds = 30}));

        // The pages' own connection goes to the WebSocket listener.
        common::write_file(dir_.path() / "mosquitto.conf",
                           "listener 1883\nlistener 9001\nprotocol websockets\nallow_anonymous true\n");
        broker_ = common::Child::spawn({"mosquitto", "-c", (dir_.path() / "mosquitto.conf").string()});
        for (int i = 0; i < 100 && !common::tcp_probe("127.0.0.1", 1883, 100ms); ++i)
            std::this_thread::sleep_for(100ms);
        watch();

        if (prepare) prepare(root_);
        port_ = static_cast<std::uint16_t>(free_port());
        common::Child::Options opts;
        opts.pipe_stdout = true;
        opts.extra_env = {{"QIV_BASE_PATH", root_.string()},
                          {"QIV_USERDATA_ROOT", (dir_.path() / "userdata").string()},
                          {"QIV_MUSIC_PATH", music_.string()},
                          {"QIV_HTTP_PORT", std::to_string(port_)},
                          {"QIV_HTTPS_PORT", std::to_string(free_port())},
                          {"QIV_LEGACY_PORTS", "0"},
                          {"QIV_DEFAULT_WEB_PASSWORD", "907318"},
                          {"QIV_WEB_IN_THREAD", "1"}};
        for (const auto& [k, v] : env) opts.extra_env[k] = v;
        process_ = common::Child::spawn({program}, opts);
        if (process_) out_ = std::make_unique<OutputWatch>(*process_);
    }
    ~PagesConsole() {
        if (process_) {
            ::kill(process_->pid(), SIGTERM);
            process_->wait(20s);
        }
        watcher_.reset();
        if (broker_) {
            ::kill(broker_->pid(), SIGTERM);
            broker_->wait(10s);
        }
    }

    bool wait_ready() {
        return process_ &&
               wait_until([&] { return local("GET", "/api/i18n/current-language").status == 200; }, 90s);
    }

    HttpReply local(const std::string& method, const std::string& path, const std::string& body = "",
                    const std::vector<std::pair<std::string, std::string>>& extra = {}) {
        std::vector<std::pair<std::string, std::string>> headers = {
            {"Host", "127.0.0.1"}, {"Content-Type", "application/json"}, {"Connection", "close"}};
        headers.insert(headers.end(), extra.begin(), extra.end());
        return http_request(port_, method, path, headers, body);
    }

    // Commands the page sent on `music/command` since `from` with this `command`.
    std::vector<ordered_json> commands(const std::string& command, std::size_t from = 0) const {
        std::vector<ordered_json> out;
        const auto all = log.all();
        for (std::size_t i = from; i < all.size(); ++i) {
            if (all[i].topic != "music/command") continue;
            auto c = ordered_json::parse(all[i].payload, nullptr, false);
            if (c.is_object() && c.value("command", "") == command) out.push_back(std::move(c));
        }
        return out;
    }
    std::size_t seen(const std::string& topic, std::size_t from = 0) const {
        std::size_t n = 0;
        const auto all = log.all();
        for (std::size_t i = from; i < all.size(); ++i) n += all[i].topic == topic;
        return n;
    }

    std::uint16_t port() const { return port_; }
    const fs::path& root() const { return root_; }
    const fs::path& music() const { return music_; }
    OutputWatch& out() { return *out_; }
    MessageLog log;

private:
    void watch() {
        common::MqttOptions opts;
        opts.host = "127.0.0.1";
        watcher_ = std::make_unique<common::MqttClient>(opts);
        if (!watcher_->connect(10s).ok()) return;
        watcher_->set_message_callback(log.recorder());
        watcher_->subscribe("#", 1).wait(5s);
    }

    TempDir dir_;
    fs::path root_, music_;
    std::uint16_t port_ = 0;
    std::unique_ptr<common::Child> broker_, process_;
    std::unique_ptr<OutputWatch> out_;
    std::unique_ptr<common::MqttClient> watcher_;
    // Also ends a console that does not stop on SIGTERM, and what it left behind.
    BackendGuard guard_{process_, dir_.path() / "root"};
};

// Every Set-Cookie of an answer, one per line.
inline std::string set_cookies(const HttpReply& r) {
    std::string out;
    for (auto [it, end] = r.headers.equal_range("set-cookie"); it != end; ++it) out += it->second + "\n";
    return out;
}

inline std::string program(const std::string& rel) {
    return std::string(QIV_BINARY_DIR) + rel;
}

// What a person would notice on the open page: the direction, texts left untranslated (a key
// the language lacks shows empty), a raw key on screen, sideways scrolling, an object's name
// where a text belongs, an element reaching past the window's sides (but inside a box that
// scrolls or clips it) and a closed dialog drawn all the same.
inline const char* kPageCheck = R"(
  const text = document.body.innerText;
  const empty = [...document.querySelectorAll('[data-i18n]')]
      .filter((e) => !e.textContent.trim()).map((e) => e.dataset.i18n);
  const raw = (text.match(
      /\b(app|common|pin|login|home|music|frame|nav|settings|logs|guide|ca|burglar|cameras|alarms|alert|aq|sh|she|sip)\.[a-z_.]+\b/g) || []);
  const width = document.documentElement.clientWidth;
  const clipped = (e) => {
    for (let p = e.parentElement; p && p !== document.body; p = p.parentElement)
      if (getComputedStyle(p).overflowX !== 'visible') return true;
    return false;
  };
  const name = (e) => e.tagName.toLowerCase() + (e.id ? '#' + e.id : '') +
      (e.className && typeof e.className === 'string' ? '.' + e.className.trim().split(/\s+/).join('.') : '');
  const wide = [...document.body.querySelectorAll('*')].filter((e) => {
    const r = e.getBoundingClientRect();
    if (!r.width || !r.height || (r.left >= -1 && r.right <= width + 1)) return false;
    return getComputedStyle(e).visibility !== 'hidden' && !clipped(e);
  }).map(name);
  return { dir: document.documentElement.getAttribute('dir'), lang: document.documentElement.lang,
           untranslated: empty.concat(raw),
           sideways: document.documentElement.scrollWidth > document.documentElement.clientWidth,
           objects: text.includes('[object'), wide,
           closed_dialogs: [...document.querySelectorAll('dialog:not([open])')]
               .filter((d) => d.getClientRects().length > 0).map(name) };
)";

// The page's script errors and failed loads, but the loads of routes the page found not on this
// console (a feature that has not landed shows its "not available" state instead). Call it before
// leaving the page: the entries gather until then.
inline std::vector<std::string> page_problems(WebBrowser& b) {
    // The page's own requests have been answered (and so logged) first.
    b.wait_for("return !window.QIV || QIV.pending === 0;", 5s);
    const auto unavailable = b.run("return (window.QIV && QIV.unavailablePaths) || [];");
    std::vector<std::string> out;
    for (const auto& entry : b.severe_log()) {
        bool expected = false;
        for (const auto& path : unavailable) {
            const std::string p = path.get<std::string>();
            for (const char* status : {" 404 ", " 405 ", " 501 ", " 503 "})
                expected = expected ||
                           (entry.find(p) != std::string::npos && entry.find(status) != std::string::npos);
        }
        if (!expected) out.push_back(entry);
    }
    return out;
}

// A browser-less visitor of the console that keeps its session cookie (run it in the namespace
// it should come from).
class SessionClient {
public:
    SessionClient(std::string host, std::uint16_t port) : host_(std::move(host)), port_(port) {}

    HttpReply ask(const std::string& method, const std::string& path, const std::string& body = "",
                  const std::string& type = "application/json") {
        std::vector<std::pair<std::string, std::string>> headers = {
            {"Host", host_}, {"Content-Type", type}, {"Connection", "close"}};
        if (!cookie_.empty()) headers.emplace_back("Cookie", cookie_);
        auto reply = http_request_to(host_, port_, method, path, headers, body);
        for (auto [it, end] = reply.headers.equal_range("set-cookie"); it != end; ++it)
            if (it->second.starts_with("session=")) cookie_ = it->second.substr(0, it->second.find(';'));
        return reply;
    }
    // Logs in as `name` with `password` (a new session); true on success.
    bool login(const std::string& name, const std::string& password) {
        cookie_.clear();
        return ask("POST", "/api/auth/login", ordered_json{{"username", name}, {"password", password}}.dump())
                   .status == 200;
    }
    void forget() { cookie_.clear(); }

private:
    std::string host_;
    std::uint16_t port_;
    std::string cookie_;
};

// Kept under the build tree, where CI keeps them as artifacts.
inline void keep_screenshot(WebBrowser& b, const std::string& name) {
    const auto png = b.screenshot();
    ASSERT_TRUE(png && png->starts_with("\x89PNG"));
    const fs::path dir = fs::path(QIV_BINARY_DIR) / "artifacts" / "pages";
    fs::create_directories(dir);
    EXPECT_TRUE(common::write_file(dir / name, *png));
}

// The open page in English, Arabic and then Persian, chosen on its own language list: each
// reloads, reaches `loaded` (a script returning true) and reads right with no problem; a
// screenshot "<name>-<lang>-<width>.png" is kept.
inline void look_in_every_language(WebBrowser& b, const std::string& name, const std::string& loaded) {
    const int width = b.run("return window.innerWidth;").get<int>();
    for (const std::string lang : {"en", "ar", "fa"}) {
        b.run(
            "const s = document.getElementById('lang-select'); s.value = arguments[0];"
            "s.dispatchEvent(new Event('change')); return true;",
            {lang});
        ASSERT_TRUE(b.wait_for("return document.documentElement.lang === '" + lang +
                               "' && document.readyState === 'complete' && (() => {" + loaded + "})();"))
            << name << " " << lang;
        const auto page = b.run(kPageCheck);
        EXPECT_EQ(page["dir"], lang == "en" ? "ltr" : "rtl") << name << " " << lang;
        EXPECT_EQ(page["untranslated"], ordered_json::array()) << name << " " << lang;
        EXPECT_EQ(page["sideways"], false) << name << " " << lang;
        keep_screenshot(b, name + "-" + lang + "-" + std::to_string(width) + ".png");
        EXPECT_EQ(page_problems(b), std::vector<std::string>{}) << name << " " << lang;
    }
}

// The console as a browser on the second network namespace reaches it.
inline std::string remote_base(const PagesConsole& c) {
    return "http://" + std::string(kOurAddress) + ":" + std::to_string(c.port());
}

// A select's value chosen as a person does, with its change event.
inline bool choose(WebBrowser& b, const std::string& css, const std::string& value) {
    return b.run(
               "const s = document.querySelector(arguments[0]);"
               "if (!s || ![...s.options].some((o) => o.value === arguments[1])) return false;"
               "s.value = arguments[1]; s.dispatchEvent(new Event('change', {bubbles: true})); return true;",
               {css, value}) == true;
}

inline bool at(WebBrowser& b, const std::string& path_and_query) {
    return b.wait_for("return location.pathname + location.search === '" + path_and_query +
                      "' && document.readyState === 'complete';");
}

// The page's scripts have run and every card of it has settled (ready, failed or not available).
inline bool settled(WebBrowser& b) {
    return b.wait_for(
        "if (document.readyState !== 'complete' || document.fonts.status !== 'loaded') return false;"
        "if (!window.QIV) return !document.querySelector('script[src*=\"/app.js\"]');"
        // The page's own scripts build their cards once the frame is ready.
        "if (!window.__settling) { window.__settling = true;"
        "  QIV.ready.then(() => setTimeout(() => { window.__built = true; }, 0)); }"
        "return !!window.__built && !document.querySelector('[data-state=loading]');",
        20s);
}

// The card whose heading has the text key `key`: its state, its status line and whether all its
// controls are off.
inline std::string card_state(const std::string& key) {
    return "const c = [...document.querySelectorAll('.card')].find((c) => c.querySelector("
           "':scope > h2 [data-i18n=\"" +
           key +
           "\"]'));"
           "if (!c) return null;"
           "const s = c.querySelector('.panel-status');"
           "return {state: c.dataset.state, text: s ? (s.querySelector('.error, span') || s).textContent : "
           "'',"
           "        off: [...c.querySelectorAll('input, select, button:not(.panel-retry)')].every((e) => "
           "e.disabled)};";
}

inline void login(WebBrowser& b, const std::string& base, const std::string& name,
                  const std::string& password) {
    ASSERT_TRUE(b.go(base + "/login"));
    ASSERT_TRUE(b.wait_for("return !!document.getElementById('username');"));
    ASSERT_TRUE(b.type("#username", name));
    ASSERT_TRUE(b.type("#password", password));
    ASSERT_TRUE(b.click("button[type=submit]"));
    ASSERT_TRUE(b.wait_for("return location.pathname !== '/login' && document.readyState === 'complete';"))
        << b.url();
    // The page signing in opened has settled; tests that check it open it themselves.
    ASSERT_TRUE(settled(b));
    page_problems(b);
}

// `work` with a phone's browser on the other host, logged in as `name`; false with `error` when
// the other host could not be made.
inline bool as_remote_user(const PagesConsole& c, const std::string& name, const std::string& password,
                           const std::function<void(WebBrowser&, const std::string& base)>& work,
                           std::string* error) {
    return run_from_second_namespace(
        [&] {
            WebBrowser b(360, 780);
            ASSERT_TRUE(b.ok()) << b.error();
            const std::string base = remote_base(c);
            login(b, base, name, password);
            work(b, base);
        },
        error);
}

inline bool pick_language(WebBrowser& b, const std::string& lang) {
    b.run(
        "const s = document.getElementById('lang-select'); if (s.value === arguments[0]) return;"
        "s.value = arguments[0]; s.dispatchEvent(new Event('change'));",
        {lang});
    return b.wait_for("return document.documentElement.lang === '" + lang +
                      "' && document.readyState === 'complete';");
}

// Labels for every control, and touch targets a finger can hit.
inline const char* kReachCheck = R"(
  const visible = (e) => e.offsetParent !== null && getComputedStyle(e).visibility !== 'hidden';
  const unlabelled = [...document.querySelectorAll('input, select, textarea')].filter(visible)
      .filter((e) => !(e.labels && e.labels.length) && !e.getAttribute('aria-label'))
      .map((e) => e.id || e.name || e.outerHTML.slice(0, 60));
  const small = [...document.querySelectorAll('button, .button, select, input:not([type=checkbox]):not([type=range]):not([type=file])')]
      .filter(visible).filter((e) => e.getBoundingClientRect().height < 48)
      .map((e) => e.id || e.textContent.trim().slice(0, 30) || e.outerHTML.slice(0, 60));
  return { unlabelled, small };
)";

// Every page of `pages` as the administrator sees it from the other host, on a phone and on a
// desktop, in Persian, English and Arabic: the page's language and direction, nothing
// untranslated, sideways or past the window's sides, no object's name for a text, no closed
// dialog drawn, every control labelled and large enough, no script error or failed load (but of
// routes the page found missing, and the page's own 404 for the paths of `missing`, addresses
// the console does not have). `page_lang` gives a page that keeps its own language ("" for the
// chosen one). Screenshots: every page on the phone, the desktop's in Persian.
inline void look_walk(const PagesConsole& console, const std::vector<std::string>& pages,
                      const std::function<std::string(const std::string& path)>& page_lang = nullptr,
                      const std::vector<std::string>& missing = {}) {
    std::string error;
    const bool ran = run_from_second_namespace(
        [&] {
            const std::string base = remote_base(console);
            for (const auto& [width, height] : std::vector<std::pair<int, int>>{{360, 780}, {1280, 800}}) {
                WebBrowser b(width, height);
                ASSERT_TRUE(b.ok()) << b.error();
                login(b, base, "admin", "907318");
                for (const char* lang : {"fa", "en", "ar"}) {
                    ASSERT_TRUE(b.go(base + "/"));
                    ASSERT_TRUE(settled(b));
                    ASSERT_TRUE(pick_language(b, lang)) << lang;
                    page_problems(b);  // the start page is checked where `pages` names it
                    for (const auto& path : pages) {
                        const std::string name = path.substr(1) + "-" + lang + "-" + std::to_string(width);
                        ASSERT_TRUE(b.go(base + path)) << name;
                        ASSERT_TRUE(settled(b)) << name;
                        std::string expected = page_lang ? page_lang(path) : "";
                        if (expected.empty()) expected = lang;
                        const auto checked = b.run(kPageCheck);
                        EXPECT_EQ(checked["lang"], expected) << name;
                        EXPECT_EQ(checked["dir"], expected == "en" ? "ltr" : "rtl") << name;
                        EXPECT_EQ(checked["untranslated"], ordered_json::array()) << name;
                        EXPECT_EQ(checked["sideways"], false) << name;
                        EXPECT_EQ(checked["objects"], false) << name;
                        EXPECT_EQ(checked["wide"], ordered_json::array()) << name;
                        EXPECT_EQ(checked["closed_dialogs"], ordered_json::array()) << name;
                        EXPECT_EQ(b.run(kReachCheck), ordered_json({{"unlabelled", ordered_json::array()},
                                                                    {"small", ordered_json::array()}}))
                            << name;
                        auto problems = page_problems(b);
                        // With the cloud off the linked users are refused with 409 "cloud off",
                        // which the cloud card shows.
                        std::erase_if(problems, [&](const std::string& p) {
                            return p.find("/api/cloud/linked_users ") != std::string::npos &&
                                   p.find(" 409 ") != std::string::npos;
                        });
                        if (std::find(missing.begin(), missing.end(), path) != missing.end())
                            std::erase_if(problems, [&](const std::string& p) {
                                return p.find(base + path + " ") != std::string::npos &&
                                       p.find(" 404 ") != std::string::npos;
                            });
                        EXPECT_EQ(problems, std::vector<std::string>{}) << name;
                        if (width == 360 || std::string(lang) == "fa") {
                            std::string file = name;
                            for (char& ch : file)
                                if (ch == '?' || ch == '=' || ch == '/' || ch == '&') ch = '-';
                            keep_screenshot(b, file + ".png");
                        }
                    }
                }
            }
        },
        &error);
    ASSERT_TRUE(ran) << error;
}

}  // namespace qiv::test
