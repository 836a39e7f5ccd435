#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/fs.hpp"
#include "runtime/legacy_port_redirect.hpp"
#include "runtime/web_ports.hpp"
#include "tests/support/held_port.hpp"
#include "tests/support/test_paths.hpp"

using namespace qiv::runtime;
namespace wp = qiv::runtime::web_ports;

namespace {

// Sets environment variables for one test and puts the old values back.
class EnvGuard {
public:
    void set(const char* name, const std::string& value) {
        remember(name);
        ::setenv(name, value.c_str(), 1);
    }
    void unset(const char* name) {
        remember(name);
        ::unsetenv(name);
    }
    ~EnvGuard() {
        for (auto& [name, old] : saved_) {
            if (old) {
                ::setenv(name.c_str(), old->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

private:
    void remember(const char* name) {
        if (saved_.count(name)) return;
        const char* v = std::getenv(name);
        saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

using qiv::test::free_port;
using qiv::test::HeldPort;

}  // namespace

TEST(WebPorts, UrlFor) {
    struct Case {
        const char* scheme;
        const char* host;
        int port;
        const char* path;
        const char* want;
    };
    const Case cases[] = {
        {"http", "10.0.0.5", 80, "/", "http://10.0.0.5/"},
        {"HTTPS", "console.local", 443, "/x", "https://console.local/x"},
        {"https", "console.local", 80, "/", "https://console.local:80/"},
        {"http", "10.0.0.5", 8090, "setup", "http://10.0.0.5:8090/setup"},
        {"http", "", 0, "/", "http://127.0.0.1/"},
        {"http", "fe80::1", 8090, "/a?b=1", "http://[fe80::1]:8090/a?b=1"},
        {"https", "[::1]", 443, "/", "https://[::1]/"},
        {"ftp", "h", 80, "/", "http://h/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wp::url_for(c.scheme, c.host, c.port, c.path), c.want)
            << c.scheme << " " << c.host << " " << c.port;
    }
}

TEST(WebPorts, ConfiguredReadsTheEnvironmentWithFallbacks) {
    EnvGuard env;
    env.set("QIV_HTTP_PORT", "8090");  // equal to the legacy one: no separate legacy port
    env.set("QIV_HTTPS_PORT", "70000");
    env.set("QIV_LEGACY_HTTPS_PORT", "abc");
    env.set("QIV_ENABLE_HTTPS", "off");
    env.unset("QIV_LEGACY_HTTP_PORT");
    env.unset("QIV_LEGACY_PORTS");
    const auto c = wp::configured();
    EXPECT_EQ(c.to_json().dump(),
              R"({"http":8090,"https":443,"legacy_http":0,"legacy_https":8443,"https_enabled":false,)"
              R"("legacy_enabled":true})");
}

TEST(WebPorts, EffectiveFileRoundTripAndCandidates) {
    EnvGuard env;
    for (const char* n :
         {"QIV_HTTP_PORT", "QIV_LEGACY_HTTP_PORT", "QIV_HTTPS_PORT", "QIV_LEGACY_HTTPS_PORT"}) {
        env.unset(n);
    }
    qiv::test::TempDir root;
    EXPECT_FALSE(wp::read_effective(root.path()));
    EXPECT_EQ(wp::effective_or_default(root.path()).http, 80);
    EXPECT_EQ(wp::local_http_url(root.path(), "kiosk"), "http://127.0.0.1/kiosk");

    wp::write_effective(root.path(), 8090, 8443, true, 0, 0, "HTTP :80 not available");
    const auto doc =
        nlohmann::json::parse(*qiv::common::read_file(root.path() / "Support" / "web_ports.json"));
    EXPECT_EQ(doc["http"], 8090);
    EXPECT_EQ(doc["https"], 8443);
    EXPECT_EQ(doc["pid"], static_cast<long long>(::getpid()));
    EXPECT_EQ(doc["note"], "HTTP :80 not available");
    const auto rec = wp::read_effective(root.path(), 60.0);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->https, 8443);
    EXPECT_EQ(wp::local_http_url(root.path()), "http://127.0.0.1:8090/");
    EXPECT_EQ(wp::candidate_http_ports(root.path()), (std::vector<int>{8090, 80}));
    EXPECT_EQ(wp::local_http_urls(root.path()),
              (std::vector<std::string>{"http://127.0.0.1:8090/", "http://127.0.0.1/"}));

    // A record with no HTTP port, or an old one when an age is asked for, counts as none.
    qiv::common::atomic_write(wp::ports_file(root.path()), R"({"http": 9000, "started": 1000})");
    EXPECT_TRUE(wp::read_effective(root.path()));
    EXPECT_FALSE(wp::read_effective(root.path(), 3600.0));
    qiv::common::atomic_write(wp::ports_file(root.path()), R"({"http": 0})");
    EXPECT_FALSE(wp::read_effective(root.path()));
    qiv::common::atomic_write(wp::ports_file(root.path()), "[1, 2]");
    EXPECT_EQ(wp::effective_or_default(root.path()).http, 80);
}

TEST(WebPorts, ChooseListenersWhenAPortIsHeld) {
    HeldPort held;
    const int free_a = free_port();
    const int free_b = free_port();
    qiv::test::TempDir root;
    const std::string busy = " not available (Address already in use)";

    {  // standard HTTP taken: HTTP moves to the legacy port, no legacy listener
        EnvGuard env;
        env.set("QIV_HTTP_PORT", std::to_string(held.port()));
        env.set("QIV_LEGACY_HTTP_PORT", std::to_string(free_a));
        env.set("QIV_ENABLE_HTTPS", "0");
        const auto plan = wp::choose_listeners(root.path());
        EXPECT_EQ(plan.http, free_a);
        EXPECT_EQ(plan.http_legacy, 0);
        EXPECT_EQ(plan.https, 0);
        EXPECT_EQ(plan.https_legacy, 0);
        EXPECT_FALSE(plan.https_enabled);
        ASSERT_EQ(plan.notes.size(), 1u);
        EXPECT_EQ(plan.notes[0], "HTTP :" + std::to_string(held.port()) + busy +
                                     " - falling back to :" + std::to_string(free_a));
    }
    {  // legacy HTTP taken: not opened; HTTPS standard taken: legacy HTTPS used
        EnvGuard env;
        env.set("QIV_HTTP_PORT", std::to_string(free_a));
        env.set("QIV_LEGACY_HTTP_PORT", std::to_string(held.port()));
        env.set("QIV_HTTPS_PORT", std::to_string(held.port()));
        env.set("QIV_LEGACY_HTTPS_PORT", std::to_string(free_b));
        env.unset("QIV_ENABLE_HTTPS");
        const auto plan = wp::choose_listeners(root.path());
        EXPECT_EQ(plan.http, free_a);
        EXPECT_EQ(plan.http_legacy, 0);
        EXPECT_EQ(plan.https, free_b);
        EXPECT_EQ(plan.https_legacy, 0);
        EXPECT_TRUE(plan.https_enabled);
        EXPECT_EQ(plan.notes, (std::vector<std::string>{
                                  "legacy HTTP :" + std::to_string(held.port()) + busy + " - not opened",
                                  "HTTPS :" + std::to_string(held.port()) + busy +
                                      " - falling back to :" + std::to_string(free_b)}));
    }
    {  // everything free: both pairs open; legacy off: only the standard ones
        EnvGuard env;
        env.set("QIV_HTTP_PORT", std::to_string(free_a));
        env.set("QIV_LEGACY_HTTP_PORT", std::to_string(free_b));
        env.set("QIV_HTTPS_PORT", std::to_string(free_port()));
        env.set("QIV_LEGACY_HTTPS_PORT", std::to_string(free_port()));
        auto plan = wp::choose_listeners(root.path());
        EXPECT_EQ(plan.http_legacy, free_b);
        EXPECT_NE(plan.https_legacy, 0);
        EXPECT_TRUE(plan.notes.empty());
        env.set("QIV_LEGACY_PORTS", "no");
        plan = wp::choose_listeners(root.path());
        EXPECT_EQ(plan.http_legacy, 0);
        EXPECT_EQ(plan.https_legacy, 0);
    }
}

TEST(WebPorts, CanBindReportsTheReason) {
    HeldPort held;
    const auto [ok, reason] = wp::can_bind(held.port());
    EXPECT_FALSE(ok);
    EXPECT_EQ(reason, "Address already in use");
    EXPECT_TRUE(wp::can_bind(free_port(), "127.0.0.1").first);
}

namespace {

RedirectRequest nav(std::string path, std::string query = "") {
    RedirectRequest r;
    r.method = "GET";
    r.path = std::move(path);
    r.query = std::move(query);
    r.listener_port = 8090;
    r.host = "192.168.1.20:8090";
    r.sec_fetch_mode = "navigate";
    r.accept = "text/html,application/xhtml+xml";
    return r;
}

}  // namespace

TEST(LegacyPortRedirect, NavigationsMoveEverythingElseIsServedInPlace) {
    const LegacyPortRedirect redirect({80, 443}, {8090});
    struct Case {
        const char* what;
        RedirectRequest req;
        std::optional<std::string> target;  // nothing: served in place
    };
    std::vector<Case> cases;
    cases.push_back({"navigation to /", nav("/"), "http://192.168.1.20/"});
    cases.push_back(
        {"path and query kept", nav("/music", "tab=2&x=y"), "http://192.168.1.20/music?tab=2&x=y"});
    {
        auto r = nav("/");
        r.method = "HEAD";
        r.sec_fetch_mode.reset();
        r.accept = "*/*";
        cases.push_back({"HEAD with */*", r, "http://192.168.1.20/"});
    }
    {
        auto r = nav("/");
        r.sec_fetch_mode = "NAVIGATE";
        r.host = "[fe80::2]:8090";
        cases.push_back({"bracketed IPv6 host", r, "http://[fe80::2]/"});
    }
    {
        auto r = nav("/");
        r.host.reset();
        r.server_name = "console.lan";
        cases.push_back({"server name without Host", r, "http://console.lan/"});
    }
    {
        auto r = nav("/");
        r.host.reset();
        cases.push_back({"no host at all", r, "http://127.0.0.1/"});
    }
    {
        auto r = nav("/");
        r.method = "POST";
        cases.push_back({"POST", r, std::nullopt});
    }
    cases.push_back({"/api/ call", nav("/api/status"), std::nullopt});
    cases.push_back({"static file", nav("/static/app.js"), std::nullopt});
    cases.push_back({"service worker", nav("/sw.js"), std::nullopt});
    cases.push_back({"health", nav("/healthz"), std::nullopt});
    cases.push_back({"noredirect=1", nav("/", "a=1&noredirect=1"), std::nullopt});
    cases.push_back({"qiv_noredirect=1", nav("/", "qiv_noredirect=1"), std::nullopt});
    {
        auto r = nav("/ws/cast");
        r.sec_fetch_mode = "websocket";
        r.upgrade = "websocket";
        cases.push_back({"WebSocket upgrade under /ws", r, std::nullopt});
    }
    {
        auto r = nav("/live");
        r.sec_fetch_mode.reset();
        r.accept = "*/*";
        r.upgrade = "websocket";
        cases.push_back({"WebSocket upgrade elsewhere", r, std::nullopt});
    }
    {
        auto r = nav("/");
        r.sec_fetch_mode.reset();
        r.accept = "application/json";
        cases.push_back({"Accept JSON without Sec-Fetch-Mode", r, std::nullopt});
    }
    {
        auto r = nav("/");
        r.sec_fetch_mode = "cors";
        cases.push_back({"fetch() from a page", r, std::nullopt});
    }
    {
        auto r = nav("/");
        r.listener_port = 80;
        cases.push_back({"standard port", r, std::nullopt});
    }

    for (const auto& c : cases) {
        const auto resp = redirect.respond(c.req);
        ASSERT_EQ(resp.has_value(), c.target.has_value()) << c.what;
        if (!resp) continue;
        EXPECT_EQ(resp->status, 302) << c.what;
        EXPECT_EQ(resp->body, "Moved: " + *c.target + "\n") << c.what;
        const std::vector<std::pair<std::string, std::string>> headers = {
            {"Location", *c.target},
            {"Content-Type", "text/plain; charset=utf-8"},
            {"Content-Length", std::to_string(resp->body.size())},
            {"Cache-Control", "no-store"}};
        EXPECT_EQ(resp->headers, headers) << c.what;
    }
}

TEST(LegacyPortRedirect, AlwaysModeSendsHttpsToItsStandardPort) {
    const LegacyPortRedirect redirect({8080, 9443}, {}, true);
    auto r = nav("/settings", "x=1");
    r.scheme = "https";
    r.listener_port = 8443;
    r.host = "console.lan:8443";
    EXPECT_TRUE(redirect.should_redirect(r));
    EXPECT_EQ(redirect.target(r), "https://console.lan:9443/settings?x=1");
    const LegacyPortRedirect defaults({0, 0}, {8443}, false);
    EXPECT_EQ(defaults.target(r), "https://console.lan/settings?x=1");
}
