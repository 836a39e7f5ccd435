// The web console application on real listeners: port plan, HTTP and HTTPS, legacy ports,
// cross-origin answers and the certificate it makes for itself.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/fs.hpp"
#include "common/proc.hpp"
#include "runtime/web_ports.hpp"
#include "tests/support/held_port.hpp"
#include "tests/support/output_watch.hpp"
#include "tests/support/raw_http_client.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_paths.hpp"
#include "web/shell/cross_origin.hpp"
#include "web/shell/https_cert.hpp"
#include "web/shell/tls_ca_hooks.hpp"
#include "web/shell/web_app.hpp"
#include "web/shell/web_ports_state.hpp"

using namespace qiv;
using namespace qiv::web::shell;
using namespace std::chrono_literals;
using test::HttpReply;

namespace {

// Member order carries the design. `dir` comes before the environment guards that use its path,
// and `app` comes last, so it is destroyed while its environment and the held ports still exist.
class WebAppTest : public ::testing::Test {
protected:
    WebAppTest()
        : base("QIV_BASE_PATH", (dir.path() / "root").string()),
          userdata("QIV_USERDATA_ROOT", (dir.path() / "userdata").string()),
          mic_ws("QIV_ENABLE_MIC_WS", "0") {}

    // Makes the app with the four ports; the held ones are taken by someone else.
    void prepare(bool hold_http = false, bool hold_https = false) {
        // A held port stays in `held` for the rest of the test. Letting it go here would free the
        // number before the application tries to bind it.
        const auto pick = [this](bool hold) {
            if (!hold) return test::free_port();
            held.push_back(std::make_unique<test::HeldPort>());
            return held.back()->port();
        };
        http = pick(hold_http);
        https = pick(hold_https);
        // Never held, so there is a free port to fall back to when the main HTTP port is taken.
        legacy_http = test::free_port();
        // Follows the main HTTPS port: when that one is held, this one is too, and HTTPS has
        // nowhere left to bind.
        legacy_https = pick(hold_https);
        // The ports are in the environment before the application is made, so it makes no
        // difference whether it reads them on construction or at start.
        env.push_back(std::make_unique<test::ScopedEnv>("QIV_HTTP_PORT", std::to_string(http)));
        env.push_back(std::make_unique<test::ScopedEnv>("QIV_HTTPS_PORT", std::to_string(https)));
        env.push_back(std::make_unique<test::ScopedEnv>("QIV_LEGACY_HTTP_PORT", std::to_string(legacy_http)));
        env.push_back(
            std::make_unique<test::ScopedEnv>("QIV_LEGACY_HTTPS_PORT", std::to_string(legacy_https)));
        app = std::make_unique<WebApp>(WebPaths{"", "alarm", "music", "azan", "icon"});
    }

    void start(bool hold_http = false, bool hold_https = false) {
        prepare(hold_http, hold_https);
        app->start();
    }

    // Gives JSON null when the file does not exist, which is how a test sees that no ports were
    // recorded.
    nlohmann::json ports_file() {
        const auto text = common::read_file(dir.path() / "root" / "Support" / "web_ports.json");
        return text ? nlohmann::json::parse(*text) : nlohmann::json();
    }

    HttpReply get(int port, const std::string& target,
                  std::vector<std::pair<std::string, std::string>> headers = {}, bool tls = false,
                  const std::string& method = "GET") {
        // Host carries the port, since redirects and origin checks depend on the address the
        // client used. "Connection: close" ends each exchange after one answer.
        headers.insert(headers.begin(),
                       std::pair<std::string, std::string>("Host", "127.0.0.1:" + std::to_string(port)));
        headers.emplace_back("Connection", "close");
        return test::http_request(static_cast<std::uint16_t>(port), method, target, headers, "", tls);
    }

    test::TempDir dir{"qiv-web-app"};
    test::ScopedEnv base, userdata, mic_ws;
    std::vector<std::unique_ptr<test::ScopedEnv>> env;
    std::vector<std::unique_ptr<test::HeldPort>> held;
    int http = 0, https = 0, legacy_http = 0, legacy_https = 0;
    std::unique_ptr<WebApp> app;
};

}  // namespace

// With all four ports free, the file must name exactly the configured numbers, and the state kept
// in the process must agree with it.
TEST_F(WebAppTest, ServesHttpAndHttpsAndRecordsThePorts) {
    start();
    const auto ports = ports_file();
    EXPECT_EQ(ports["http"], http);
    EXPECT_EQ(ports["https"], https);
    EXPECT_EQ(ports["https_enabled"], true);
    EXPECT_EQ(ports["legacy_http"], legacy_http);
    EXPECT_EQ(ports["legacy_https"], legacy_https);
    EXPECT_EQ(_web_ports_state().https, https);

    const auto plain = get(http, "/api/support/wss_cert");
    // The same route is public on plain HTTP, so a client can fetch the certificate before it
    // accepts HTTPS.
    EXPECT_EQ(plain.status, 200) << plain.body;
    // The certificate download over HTTPS: the certificate, never the key.
    const auto cert = get(https, "/api/support/wss_cert", {}, true);
    ASSERT_EQ(cert.status, 200);
    EXPECT_NE(cert.body.find("BEGIN CERTIFICATE"), std::string::npos);
    EXPECT_EQ(cert.body.find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(cert.header("content-type"), "application/x-pem-certificate");
    EXPECT_NE(cert.header("content-disposition").find("qiv_wss_cert.pem"), std::string::npos);

    // The response hooks run on every listener: API answers are never cached.
    for (const auto& [port, tls] :
         {std::pair{http, false}, {https, true}, {legacy_http, false}, {legacy_https, true}}) {
        const auto r = get(port, "/api/support/wss_cert", {}, tls);
        EXPECT_EQ(r.status, 200) << port;
        EXPECT_NE(r.header("cache-control").find("no-store"), std::string::npos) << port;
    }
}

// A stop from another thread can come before the start has got going.
TEST_F(WebAppTest, StopBeforeStartOpensNoPortAndRecordsNone) {
    prepare();
    // The stop has to be remembered: the later start returns without opening anything, and the
    // wait must not block.
    app->stop();
    app->start();
    app->wait();
    EXPECT_TRUE(ports_file().is_null());
    // Status 0 stands for no HTTP answer at all, as opposed to an error sent by a server.
    EXPECT_EQ(get(http, "/api/support/wss_cert").status, 0);
}

// The media directories are served as files: an empty one must not become the install root.
TEST_F(WebAppTest, EmptyMediaDirectoriesAreTheStandardOnes) {
    // Only the resolved paths are examined, so the application is never started. Normalizing both
    // sides keeps a stray "./" or double slash from failing the comparison.
    const WebApp empty(WebPaths{"", "", "", "", ""});
    const auto root = (dir.path() / "root").lexically_normal();
    const auto& p = empty.paths();
    EXPECT_EQ(p.alarm_dir.lexically_normal(), root / "alarm");
    EXPECT_EQ(p.music_dir.lexically_normal(), root / "music");
    EXPECT_EQ(p.azan_dir.lexically_normal(), root / "azan");
    EXPECT_EQ(p.icon_dir.lexically_normal(), root / "icon");
}

// A pair made anew by the download is the one HTTPS serves from then on.
TEST_F(WebAppTest, HttpsServesTheCertificateTheDownloadMadeAnew) {
    start();
    // Pipes the certificate that a command prints into openssl, so the file on disk and the one a
    // live connection presents are reduced to comparable lines.
    const auto fingerprint = [](const std::string& shell_command) {
        common::RunOptions opts;
        opts.timeout = 20s;
        return common::run({"bash", "-c", shell_command + " | openssl x509 -noout -fingerprint -sha256"},
                           opts)
            .out;
    };
    // The empty input makes s_client end after the handshake, which is when it has printed the
    // server's certificate.
    const std::string served_cmd =
        "openssl s_client -connect 127.0.0.1:" + std::to_string(https) + " </dev/null 2>/dev/null";
    const auto cert_file = dir.path() / "root" / "Support" / "https" / "qiv_cert.pem";
    const auto first = fingerprint("cat " + cert_file.string());
    // Checked before comparing, because two failed commands would give equal empty texts.
    ASSERT_NE(first.find("Fingerprint"), std::string::npos);
    EXPECT_EQ(fingerprint(served_cmd), first);

    // Removing the directory leaves the running listener with a pair that is no longer on disk.
    // The download over plain HTTP then has to create a new one.
    fs::remove_all(cert_file.parent_path());
    ASSERT_EQ(get(http, "/api/support/wss_cert").status, 200);
    const auto second = fingerprint("cat " + cert_file.string());
    ASSERT_NE(second.find("Fingerprint"), std::string::npos);
    EXPECT_NE(second, first);
    // The listener was not restarted in between, so it must have taken up the new pair while
    // running.
    EXPECT_EQ(fingerprint(served_cmd), second);
}

TEST_F(WebAppTest, TakenHttpPortFallsBackToTheLegacyPort) {
    // The main service moves to the legacy port, which leaves no port for the redirecting
    // listener; that is why "legacy_http" is recorded as 0.
    start(/*hold_http=*/true);
    const auto ports = ports_file();
    EXPECT_EQ(ports["http"], legacy_http);
    EXPECT_EQ(ports["legacy_http"], 0);
    EXPECT_NE(ports["note"].get<std::string>().find("falling back to :" + std::to_string(legacy_http)),
              std::string::npos)
        << ports.dump();
    // Other code that builds addresses asks this function, so it must name the port really bound
    // and not the configured one.
    EXPECT_EQ(_effective_http_port(), legacy_http);
    EXPECT_EQ(get(legacy_http, "/api/support/wss_cert").status, 200);
}

TEST_F(WebAppTest, HttpsThatCannotBindLeavesHttpServingAndHttpsUnrecorded) {
    // Zero in the file means not bound. A client reading it must not be sent to an HTTPS port that
    // somebody else holds.
    start(/*hold_http=*/false, /*hold_https=*/true);
    const auto ports = ports_file();
    EXPECT_EQ(ports["https"], 0);
    EXPECT_EQ(ports["https_enabled"], false);
    EXPECT_EQ(ports["legacy_https"], 0);
    EXPECT_EQ(_web_ports_state().https, 0);
    EXPECT_EQ(get(http, "/api/support/wss_cert").status, 200);
}

TEST_F(WebAppTest, LegacyPortsRedirectPagesAndServeApiInPlace) {
    start();
    // `location` is empty for answers that must not redirect; a missing header also reads as
    // empty, so one comparison covers both kinds.
    struct Case {
        bool tls;
        int port;
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
        std::string location;
    };
    // Redirects must lead to the main port of the same scheme, not back to the legacy port the
    // request came in on.
    const std::string http_base = "http://127.0.0.1:" + std::to_string(http);
    const std::string https_base = "https://127.0.0.1:" + std::to_string(https);
    // A request counts as a page visit by Sec-Fetch-Mode or by an Accept header asking for HTML.
    // Such visits are redirected with their query kept, except for API paths and for
    // "noredirect=1". The main port answers the unknown page with 404 itself.
    const Case cases[] = {
        {false, legacy_http, "/music?x=1", {{"Sec-Fetch-Mode", "navigate"}}, 302, http_base + "/music?x=1"},
        {false, legacy_http, "/", {{"Accept", "text/html,*/*"}}, 302, http_base + "/"},
        {false, legacy_http, "/api/support/wss_cert", {{"Sec-Fetch-Mode", "navigate"}}, 200, ""},
        {false, legacy_http, "/no_such_page?noredirect=1", {{"Accept", "text/html"}}, 404, ""},
        {false, http, "/no_such_page", {{"Sec-Fetch-Mode", "navigate"}}, 404, ""},
        {true, legacy_https, "/music", {{"Accept", "text/html"}}, 302, https_base + "/music"},
        {true, legacy_https, "/api/support/wss_cert", {{"Accept", "text/html"}}, 200, ""},
    };
    for (const auto& c : cases) {
        const auto r = get(c.port, c.target, c.headers, c.tls);
        EXPECT_EQ(r.status, c.status) << c.port << c.target;
        EXPECT_EQ(r.header("location"), c.location) << c.port << c.target;
    }
}

TEST(OwnOrigins, AllowsOnlyTheConsolesOwnOrigins) {
    // The first list holds the console's names and addresses, the second its ports. An origin must
    // match one entry of each, or else equal the address the request was sent to.
    const OwnOrigins origins({"localhost", "127.0.0.1", "console.local", "192.0.2.7", "::1"},
                             {80, 443, 8090});
    struct Case {
        const char* origin;
        const char* host;
        bool allowed;
    };
    const Case cases[] = {
        {"http://192.0.2.7", "192.0.2.7:8090", true},           // own address on another own port
        {"https://console.local", "192.0.2.7", true},           // own name, default port
        {"http://[::1]:8090", "x", true},                       // IPv6 literal
        {"HTTP://CONSOLE.LOCAL:8090", "x", true},               // case does not matter
        {"http://evil.example:8090", "192.0.2.7:8090", false},  // foreign host
        {"http://192.0.2.7:9999", "192.0.2.7:8090", false},     // own host, foreign port
        {"http://192.0.2.7.evil.example", "192.0.2.7", false},  // a name that only begins like ours
        {"http://10.9.9.9:1234", "10.9.9.9:1234", true},        // the origin the request went to
        {"http://10.9.9.9:1234", "10.9.9.9:1235", false},
        {"null", "192.0.2.7", false},
        {"http://user@192.0.2.7", "x", false},
        {"ftp://192.0.2.7", "x", false},
        {"", "192.0.2.7", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(origins.allows(c.origin, c.host), c.allowed) << c.origin << " " << c.host;
}

TEST_F(WebAppTest, ForeignOriginGetsNoCredentialedCorsAnswer) {
    start();
    // The request goes to the main port, so this origin is a different one to a browser, yet it
    // belongs to the console.
    const std::string own = "http://127.0.0.1:" + std::to_string(legacy_http);
    const std::string foreign = "http://evil.example";
    // A refused origin gets neither header, for a plain request as well as for a preflight. An
    // OPTIONS request is a preflight only with the header that names the method to come.
    const auto check = [&](const std::string& origin, const std::string& method, bool allowed) {
        std::vector<std::pair<std::string, std::string>> headers = {{"Origin", origin}};
        if (method == "OPTIONS") headers.emplace_back("Access-Control-Request-Method", "POST");
        const auto r = get(http, "/api/support/wss_cert", headers, false, method);
        EXPECT_EQ(r.header("access-control-allow-origin"), allowed ? origin : "") << origin << method;
        EXPECT_EQ(r.header("access-control-allow-credentials"), allowed ? "true" : "") << origin << method;
    };
    check(own, "GET", true);
    check(own, "OPTIONS", true);
    check(foreign, "GET", false);
    check(foreign, "OPTIONS", false);
    // An answer cached for a request without Origin must not serve one with it.
    const auto plain = get(http, "/api/support/wss_cert");
    EXPECT_NE(plain.header("vary").find("Origin"), std::string::npos) << plain.header("vary");
}

// Before the listeners are up the ports come from the environment, where only a valid port counts.
TEST(WebAppPorts, UnboundPortsAreTheConfiguredOnes) {
    // Clears what an earlier test may have recorded, since bound ports would take precedence over
    // the environment.
    set_web_ports_state({});
    struct Case {
        std::optional<std::string> http, https;
        int want_http, want_https;
    };
    // Each value is judged by itself: 70000 is above 65535, 0 and -1 are below the range and "44x"
    // has trailing text, so all of them give the defaults 80 and 443.
    for (const auto& c : std::vector<Case>{{std::nullopt, std::nullopt, 80, 443},
                                           {"8081", "8444", 8081, 8444},
                                           {"70000", "0", 80, 443},
                                           {"-1", "44x", 80, 443}}) {
        const test::ScopedEnv http("QIV_HTTP_PORT", c.http), https("QIV_HTTPS_PORT", c.https);
        EXPECT_EQ(_effective_http_port(), c.want_http) << c.http.value_or("unset");
        EXPECT_EQ(_effective_https_port(), c.want_https) << c.https.value_or("unset");
    }
}

TEST(CastRedirect, SendsTheCastSectionToHttpsOnlyWhenItCanWork) {
    // Removes a setting from the surrounding environment that could switch HTTPS off and change
    // the outcome of every case.
    test::ScopedEnv https_on("QIV_ENABLE_HTTPS", std::nullopt);
    struct Case {
        const char* host;
        const char* section;
        bool tls;
        int https_port;
        const char* want;
    };
    // The port in Host is dropped and the HTTPS port put in its place, except 443, which is left
    // out as the default. The section is compared without spaces and case, so " Cast" counts as
    // "cast".
    const Case cases[] = {
        {"console.local:8090", " Cast", false, 8443, "https://console.local:8443/music?section=cast"},
        {"192.0.2.7", "cast", false, 443, "https://192.0.2.7/music?section=cast"},
        {"console.local", "music", false, 8443, ""},
        {"console.local", "cast", true, 8443, ""},    // already secure
        {"console.local", "cast", false, 0, ""},      // HTTPS not bound
        {"localhost:8090", "cast", false, 8443, ""},  // local names are secure contexts
        {"127.0.0.1", "cast", false, 8443, ""},
        {"[::1]:8090", "cast", false, 8443, ""},
        {"kiosk.localhost", "cast", false, 8443, ""},
    };
    // The port state is shared by the whole process; it is put back at the end so that other tests
    // do not see these values.
    const auto saved = _web_ports_state();
    for (const auto& c : cases) {
        set_web_ports_state({8090, c.https_port, true, 0, 0});
        web::core::Request req;
        req.headers.set("Host", c.host);
        req.query = {{"section", c.section}};
        req.listener.tls = c.tls;
        const auto r = _maybe_redirect_music_cast_to_https(req, "/music");
        // No redirect and an empty expectation are treated as the same thing.
        EXPECT_EQ(r ? r->headers.value("Location") : "", c.want) << c.host << " " << c.section;
    }
    set_web_ports_state(saved);
}

// A generator's word is not enough: the pair it wrote must also load.
TEST(HttpsCertStore, RegenerationThatNeverLoadsEndsWithoutAPair) {
    test::TempDir dir("qiv-cert");
    int calls = 0;
    HttpsCertStore::Options opts;
    opts.support_dir = dir.path();
    opts.configured_ip = [] { return std::string(); };
    // Claims success while writing files that are no certificate and no key, and counts how often
    // it is asked.
    opts.generators = {[&](const std::vector<std::string>&, const fs::path& cert, const fs::path& key) {
        ++calls;
        common::write_file(cert, "not a certificate");
        common::write_file(key, "not a key");
        return std::pair<bool, std::string>{true, ""};
    }};
    // Limits the retries, so three useless pairs end the search instead of looping, and the last
    // one is removed from disk.
    opts.max_attempts = 3;
    HttpsCertStore store(opts);
    EXPECT_FALSE(store._ensure_https_cert());
    EXPECT_EQ(calls, 3);
    EXPECT_FALSE(fs::exists(dir.path() / "https" / "qiv_cert.pem"));
}

TEST(HttpsCertStore, OpensslCommandLineServesWhenTheInProcessGeneratorFails) {
    test::TempDir dir("qiv-cert");
    HttpsCertStore::Options opts;
    opts.support_dir = dir.path();
    opts.configured_ip = [] { return std::string(); };
    // Generators are tried in order. The first reports failure without writing anything, so the
    // pair can only come from the openssl command.
    opts.generators = {[](const std::vector<std::string>&, const fs::path&, const fs::path&) {
                           return std::pair<bool, std::string>{false, "no crypto"};
                       },
                       generate_self_signed_openssl_cli};
    HttpsCertStore store(opts);
    const auto pair = store._ensure_https_cert();
    ASSERT_TRUE(pair);
    EXPECT_TRUE(https_pair_loads(*pair));
    EXPECT_EQ(fs::status(pair->key).permissions() & fs::perms::others_read, fs::perms::none);

    // A pair that loads is kept, and its key made owner-only again.
    fs::permissions(pair->key, fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
    ASSERT_TRUE(store._ensure_https_cert());
    EXPECT_EQ(fs::status(pair->key).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

// A corrupt certificate is replaced at start by a self-signed one that names every interface
// address and the configured console address (the standalone program in a namespace of its own
// with two extra addresses on lo).
TEST(WebConsoleStandalone, ReplacesACorruptCertificateWithOneNamingEveryAddress) {
    test::TempDir dir("qiv-web-cert");
    const fs::path root = dir.path() / "root";
    const fs::path https_dir = root / "Support" / "https";
    fs::create_directories(https_dir);
    // Starts like a PEM certificate but has no usable content, so checking that the file exists or
    // how it begins would not reveal the damage.
    common::write_file(https_dir / "qiv_cert.pem", "-----BEGIN CERTIFICATE-----\ngarbage\n");
    common::write_file(https_dir / "qiv_key.pem", "garbage");
    // The configured address has spaces around it; they have to be trimmed before it can become an
    // IP entry in the certificate.
    common::write_file(root / "Support" / "Set_Console.txt",
                       R"({"console_account": {"Console IP": " 192.0.2.44 "}})");

    common::Child::Options opts;
    opts.pipe_stdout = true;
    opts.extra_env = {{"QIV_BASE_PATH", root.string()},
                      {"QIV_USERDATA_ROOT", (dir.path() / "userdata").string()},
                      {"QIV_HTTP_PORT", std::to_string(test::free_port())},
                      {"QIV_HTTPS_PORT", std::to_string(test::free_port())},
                      {"QIV_LEGACY_PORTS", "0"}};
    opts.private_netns = true;  // the addresses go on the new namespace's lo
    const std::string program = std::string(QIV_BINARY_DIR) + "/web/shell/qiv_console_web";
    // The addresses must be on lo before the program starts, because it collects them when it
    // makes the certificate. sh receives the program as $0 and replaces itself with it through
    // exec, so the later terminate reaches the program and not a shell.
    auto child = common::Child::spawn({"unshare", "--net", "--", "sh", "-c",
                                       "ip link set lo up && ip addr add 10.77.1.2/24 dev lo && ip addr add "
                                       "10.77.2.3/24 dev lo && exec \"$0\"",
                                       program},
                                      opts);
    ASSERT_TRUE(child);
    test::OutputWatch out(*child);
    ASSERT_TRUE(out.wait_for("✅ Web console serving", 60s)) << out.text();
    EXPECT_NE(out.text().find("Existing HTTPS cert/key invalid, regenerating"), std::string::npos);
    // The certificate is on disk by the time the ready line appears, so the program can stop
    // before openssl reads the file.
    child->terminate();
    child->wait(10s);

    common::RunOptions ro;
    ro.timeout = 20s;
    const auto sans = common::run(
        {"openssl", "x509", "-noout", "-ext", "subjectAltName", "-in", (https_dir / "qiv_cert.pem").string()},
        ro);
    ASSERT_TRUE(sans.ok()) << sans.err;
    // Two addresses from the interface, one from the settings and the two local names; losing any
    // source of names fails its own entry.
    for (const char* want : {"IP Address:10.77.1.2", "IP Address:10.77.2.3", "IP Address:192.0.2.44",
                             "IP Address:127.0.0.1", "DNS:localhost"})
        EXPECT_NE(sans.out.find(want), std::string::npos) << want << " in " << sans.out;
    const auto key = common::read_file(https_dir / "qiv_key.pem");
    ASSERT_TRUE(key);
    EXPECT_NE(key->find("BEGIN PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(fs::status(https_dir / "qiv_key.pem").permissions() & fs::perms::others_read, fs::perms::none);
}

TEST(TlsCaHooks, PlatformInfoNamesTheBuildWhenTheRecordHasOne) {
    using oj = nlohmann::ordered_json;
    struct Case {
        oj record;
        const char* build;
        const char* arch;
    };
    // The version comes from "version" or else from "app_version". Number 57 gives "2.1.0 (build
    // 57)", while a blank or absent build number leaves the plain version. A record without
    // "target_arch" gives an empty text.
    const Case cases[] = {
        {{{"version", "2.1.0"}, {"build_number", 57}, {"target_arch", "aarch64"}},
         "2.1.0 (build 57)",
         "aarch64"},
        {{{"app_version", "2.1.0"}}, "2.1.0", ""},
        {{{"version", "2.1.0"}, {"build_number", " "}}, "2.1.0", ""},
    };
    for (const auto& c : cases) {
        const auto info = tls_platform_info(c.record, 8090);
        EXPECT_EQ(info["version"], "2.1.0");
        EXPECT_EQ(info["build"], c.build);
        EXPECT_EQ(info["arch"], c.arch);
        EXPECT_EQ(info["http_port"], 8090);
    }
}
