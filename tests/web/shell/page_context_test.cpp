/*
 * Checks the JSON context that PageContext builds for a page request, without a server: requests
 * are made by hand and passed to for_request(). The fixture first stores a settings record and a
 * user, and PageContext combines these with the request's peer address, path, query and session.
 * The tests follow who gets the broker settings, how the render mode is chosen, and how optional
 * hooks replace defaults. The last one makes a hook throw and expects the fallback context instead
 * of an exception.
 */
#include "web/shell/page_context.hpp"

#include "users_fixture.hpp"
#include "web/core/http.hpp"
#include "web/shell/set_console.hpp"
#include "web/shell/shell_context.hpp"

#include <stdexcept>

namespace qiv::web::shell::test {
namespace {

class PageContextTest : public UsersFixture {
protected:
    PageContextTest() {
        // The base path is set before anything is saved, so that the record goes below the
        // temporary directory. Empty shell hooks keep out what an earlier test in the same process
        // may have set.
        set_web_base_path(root.path());
        set_shell_hooks({});
        // The broker password is filled in so that a test can tell a blanked password from one
        // that was never set.
        ordered_json s = {{"brand", "pux"},
                          {"console_account", {{"MQTT IP", "10.1.1.1"}, {"MQTT Password", "secret"}}}};
        // EXPECT is used because the ASSERT macros cannot stand in a constructor.
        EXPECT_TRUE(save_set_console(s));
        db->_ensure_default_users_and_perms();
        add_user("user_1", "ali", "pw-1", false, true);
    }

    // An empty mode leaves the query parameter out entirely, which is the case of a normal page
    // request.
    static core::Request request(const std::string& peer, const std::string& path,
                                 const std::string& mode = "") {
        core::Request req;
        req.method = "GET";
        req.path = path;
        req.peer_address = peer;
        if (!mode.empty()) req.query.emplace_back("qiv_force_mode", mode);
        return req;
    }

    qiv::test::TempDir root{"page-ctx"};
};

TEST_F(PageContextTest, BrokerViewOnlyForTheConsoleAndLoggedInUsers) {
    PageContext pc(*guards);

    auto remote = request("10.20.0.5", "/login");
    auto ctx = pc.for_request(remote);
    // The key is there with a null value; at() would throw if it were missing.
    EXPECT_TRUE(ctx.at("mqtt_browser_config").is_null());
    EXPECT_EQ(ctx["is_localhost"], false);

    // Being local is decided by the peer address, so headers that name localhost change nothing.
    auto forged = request("10.20.0.5", "/login");
    forged.headers.set("Host", "localhost");
    forged.headers.set("X-Forwarded-For", "127.0.0.1");
    EXPECT_TRUE(pc.for_request(forged)["mqtt_browser_config"].is_null());

    auto logged_in = request("10.20.0.5", "/");
    logged_in.session() = {{"user_id", "user_1"}, {"username", "ali"}, {"logged_in", true}};
    auto view = pc.for_request(logged_in)["mqtt_browser_config"];
    ASSERT_TRUE(view.is_object());
    EXPECT_EQ(view["mqtt_ws_url"], "ws://10.1.1.1:9001");
    EXPECT_EQ(view["mqtt_password"], "");

    // A session of a user who was disabled since counts as not logged in.
    db->update_user("user_1", [](ordered_json& u) { u["enabled"] = false; });
    // The session still says logged_in, so the null result shows that the user record is consulted
    // as well.
    auto stale = request("10.20.0.5", "/");
    stale.session() = {{"user_id", "user_1"}, {"logged_in", true}};
    EXPECT_TRUE(pc.for_request(stale)["mqtt_browser_config"].is_null());

    // A loopback peer gets the settings even without a session.
    auto local = request("127.0.0.1", "/login");
    auto lctx = pc.for_request(local);
    EXPECT_TRUE(lctx["mqtt_browser_config"].is_object());
    EXPECT_EQ(lctx["is_localhost"], true);
}

TEST_F(PageContextTest, RenderModeAndForcedModeForLocalRequestsOnly) {
    PageContext pc(*guards);
    struct Case {
        std::string peer, mode;
        std::string render_mode;
        bool rich;
    };
    // Local requests default to "console" and may force a mode, trimmed and in any letter case; an
    // unknown one such as "fancy" is ignored. Remote requests get "rich" whatever they ask for.
    const Case cases[] = {
        {"127.0.0.1", "", "console", false},
        {"::1", " RICH ", "rich", true},
        {"127.0.0.1", "console", "console", false},
        {"127.0.0.1", "fancy", "console", false},
        {"10.20.0.5", "", "rich", true},
        {"10.20.0.5", "console", "rich", true},
    };
    for (const auto& c : cases) {
        auto req = request(c.peer, "/music", c.mode);
        auto ctx = pc.for_request(req);
        EXPECT_EQ(ctx["render_mode"], c.render_mode) << c.peer << " " << c.mode;
        EXPECT_EQ(ctx["use_rich_theme"], c.rich) << c.peer << " " << c.mode;
        EXPECT_EQ(ctx["chromium_gpu_usable"], false);
    }
}

TEST_F(PageContextTest, DefaultsHooksBrandAndFallback) {
    PageContext plain(*guards);
    auto req = request("10.20.0.5", "/");
    auto ctx = plain.for_request(req);
    EXPECT_EQ(ctx["mic_ws_port_tls"], 8765);
    EXPECT_EQ(ctx["mic_ws_port_plain"], 8765);
    EXPECT_EQ(ctx["cast_ws_token"], "");
    EXPECT_EQ(ctx["qiv_https_port"], 0);
    EXPECT_EQ(ctx["brand"], "pux");
    // Derived from the brand "pux" of the settings record: upper case in the title, a suffix in
    // the icon name. The manifest path carries no brand.
    EXPECT_EQ(ctx["brand_app_title"], "PUX Console");
    EXPECT_EQ(ctx["brand_icon_512"], "/static/icons/icon-512x512-pux.png");
    EXPECT_EQ(ctx["brand_manifest"], "/manifest.json");

    // API and static paths get an empty object, even from a loopback peer.
    for (const char* path : {"/api/state", "/static/app.js"}) {
        auto r = request("127.0.0.1", path);
        EXPECT_EQ(plain.for_request(r), nlohmann::json::object()) << path;
    }

    // mic_ws_port_plain is left unset on purpose of the check below: it must keep its default 8765
    // while the TLS port becomes 8766.
    PageContextHooks hooks;
    hooks.mic_ws_port_tls = [] { return 8766; };
    hooks.cast_ws_token = [] { return std::string("tok"); };
    hooks.http_port = [] { return 8090; };
    hooks.https_port = [] { return 8443; };
    // Returns its arguments in the result, so the checks can see that both the local flag and the
    // path reached the hook.
    hooks.theme_context = [](bool local, std::string_view path) {
        return nlohmann::json{{"use_rich_theme", path == "/rich"},
                              {"render_mode", path == "/rich" ? "rich" : "console"},
                              {"chromium_gpu_usable", local}};
    };
    PageContext filled(*guards, hooks);
    auto local = request("127.0.0.1", "/rich");
    auto f = filled.for_request(local);
    EXPECT_EQ(f["mic_ws_port_tls"], 8766);
    EXPECT_EQ(f["mic_ws_port_plain"], 8765);
    EXPECT_EQ(f["cast_ws_token"], "tok");
    EXPECT_EQ(f["qiv_http_port"], 8090);
    EXPECT_EQ(f["qiv_https_port"], 8443);
    EXPECT_EQ(f["render_mode"], "rich");
    EXPECT_EQ(f["chromium_gpu_usable"], true);

    // A theme part that fails gives the fixed context, ports kept.
    hooks.theme_context = [](bool, std::string_view) -> nlohmann::json {
        throw std::runtime_error("no theme");
    };
    PageContext broken(*guards, hooks);
    auto b = broken.for_request(local);
    EXPECT_EQ(b, broken.fallback_context());
    // The fallback does not depend on the request: it says false although the peer is loopback.
    // The microphone port also returns to 8765, while the HTTP and HTTPS ports still come from the
    // hooks.
    EXPECT_EQ(b["is_localhost"], false);
    EXPECT_EQ(b["render_mode"], "console");
    EXPECT_EQ(b["mic_ws_port_tls"], 8765);
    EXPECT_EQ(b["qiv_http_port"], 8090);
    EXPECT_EQ(b["qiv_https_port"], 8443);
    // Here the key is absent, unlike the null a remote visitor gets, so code that reads the
    // context has to cope with both.
    EXPECT_FALSE(b.contains("mqtt_browser_config"));
    EXPECT_FALSE(b.contains("brand"));
}

}  // namespace
}  // namespace qiv::web::shell::test
