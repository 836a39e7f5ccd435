/*
 * Drives login, logout, the kiosk session and the PIN lock through a real HttpServer that runs
 * inside the test process. Requests are written as raw text over a socket, either from loopback,
 * which counts as the kiosk, or from a second network namespace, which counts as a remote peer. No
 * browser state is kept: a test takes the cookie out of one reply and passes it to the next
 * request itself. Remote tests collect their replies in local variables and check them only once
 * the namespace run is known to have happened, otherwise they skip.
 */
#include "tests/support/second_namespace.hpp"
#include "users_fixture.hpp"

#include "tests/support/raw_http_client.hpp"
#include "tests/support/machine_skip.hpp"
#include "web/core/http_server.hpp"
#include "web/core/session_cookie.hpp"
#include "web/shell/auth_http.hpp"
#include "web/shell/session_record.hpp"

namespace qiv::web::shell::test {
namespace {

using qiv::test::HttpReply;
using qiv::test::kOurAddress;
using qiv::test::run_from_second_namespace;
using qiv::test::TestSocket;

// Writes the request by hand so that a test can send any header, even a second Host beside the one
// added here. A failed connection gives a default reply, which then fails the caller's checks. The
// content headers are sent only with a non-empty body, and always as JSON.
HttpReply send(const char* host, std::uint16_t port, const std::string& method, const std::string& target,
               const std::vector<std::pair<std::string, std::string>>& headers = {},
               const std::string& body = "") {
    auto s = TestSocket::connect(port, false, host);
    if (!s) return {};
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    if (!body.empty())
        req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    s->write(req);
    return qiv::test::read_reply(*s);
}

// Cuts the attributes off at the first ';' because only the name=value pair belongs in a Cookie
// header. Without a Set-Cookie header the result is empty.
std::string cookie_of(const HttpReply& r) {
    std::string c = r.header("set-cookie");
    return c.substr(0, c.find(';'));
}

class AuthHttpTest : public UsersFixture {
protected:
    // Routes are registered before the listener opens, and the users are added after the server
    // has started. That is early enough, because no request is sent until the test body runs.
    AuthHttpTest() {
        core::ServerOptions opt;
        opt.worker_threads = 2;
        opt.sessions = std::make_shared<core::SessionCodec>(load_session_key(dir.path()));
        server = std::make_unique<core::HttpServer>(opt);
        routes = std::make_unique<AuthRoutes>(*guards);
        // The page callback prints nothing but the error from its context, so a test can search
        // the body for the message. A first visit has no error and gets an empty form.
        register_auth_routes(server->router(), *routes, [](core::Request&, const nlohmann::json& ctx) {
            return core::Response::html("<form>" + ctx.value("error", std::string()) + "</form>");
        });
        // A guarded route and a state-changing one.
        server->router().get("/api/whoami", [this](core::Request& req) {
            GuardRequest g = guard_request(req);
            if (!guards->require_login(g)) return to_response(not_logged_in());
            return core::Response::json(nlohmann::json{{"user", session_user_id(req.session())}});
        });
        // Has no check of its own, so a 403 from here can only come from the filter on the
        // listener below.
        server->router().post("/api/change", [](core::Request&) {
            return core::Response::json(nlohmann::json{{"success", true}});
        });
        core::ListenerConfig l{
            "http",  "0.0.0.0", 0,
            nullptr, false,     [this](const core::Request& req) { return pin_lock_filter(*guards, req); }};
        auto res = server->listen(l);
        // A fatal assertion cannot be used in a constructor, so a failed listen is only recorded
        // here.
        EXPECT_TRUE(res.ok) << res.error;
        port = res.port;
        server->start();
        db->_ensure_default_users_and_perms();
        add_user("user_1", "ali", "pw-1", false, true);
    }
    // Stops the server before any member is destroyed. Members go in reverse order, so `routes`
    // would otherwise disappear while the server could still be calling its handlers.
    ~AuthHttpTest() override { server->stop(); }

    std::unique_ptr<core::HttpServer> server;
    std::unique_ptr<AuthRoutes> routes;
    std::uint16_t port = 0;
};

TEST_F(AuthHttpTest, RemoteLoginLogoutAndDisabledUser) {
    std::string error;
    HttpReply login, me, out, after, forged, ali_login, ali_after, lock;
    bool ran = run_from_second_namespace(
        [&] {
            login = send(kOurAddress, port, "POST", "/api/auth/login", {},
                         R"({"username": "admin", "password": "907318"})");
            me = send(kOurAddress, port, "GET", "/api/whoami", {{"Cookie", cookie_of(login)}});
            out = send(kOurAddress, port, "POST", "/api/auth/logout", {{"Cookie", cookie_of(login)}});
            // Uses the cookie from the logout answer, as a browser would, and not the one from the
            // login.
            after = send(kOurAddress, port, "GET", "/api/whoami", {{"Cookie", cookie_of(out)}});
            // Headers never make a request local.
            forged =
                send(kOurAddress, port, "GET", "/api/whoami",
                     {{"Host", "localhost"}, {"X-Forwarded-For", "127.0.0.1"}, {"X-Real-IP", "127.0.0.1"}});
            // The forwarding header names loopback, yet the lock is refused with localhost_only:
            // the peer address decides.
            lock = send(kOurAddress, port, "POST", "/api/auth/pin/lock", {{"X-Forwarded-For", "127.0.0.1"}});
            ali_login = send(kOurAddress, port, "POST", "/api/auth/login", {},
                             R"({"username": "ali", "password": "pw-1"})");
            // Changes the record between two requests that use the same cookie. The 401 that
            // follows shows that the user's state is looked up again on each request and not taken
            // from the session.
            db->update_user("user_1", [](ordered_json& u) { u["enabled"] = false; });
            ali_after = send(kOurAddress, port, "GET", "/api/whoami", {{"Cookie", cookie_of(ali_login)}});
        },
        &error);
    if (!ran) QIV_SKIP_FOR_MISSING(error);

    EXPECT_EQ(login.status, 200);
    EXPECT_EQ(nlohmann::json::parse(login.body), nlohmann::json::parse(R"({"success": true})"));
    ASSERT_FALSE(cookie_of(login).empty());
    EXPECT_EQ(me.status, 200);
    EXPECT_EQ(nlohmann::json::parse(me.body)["user"], "admin");
    EXPECT_EQ(out.status, 200);
    // Max-Age=0 tells the browser to delete the cookie at once.
    EXPECT_NE(out.header("set-cookie").find("Max-Age=0"), std::string::npos) << out.header("set-cookie");
    EXPECT_EQ(after.status, 401);
    EXPECT_EQ(forged.status, 401);
    EXPECT_EQ(nlohmann::json::parse(forged.body)["error"], "not_logged_in");
    EXPECT_EQ(lock.status, 403);
    EXPECT_EQ(nlohmann::json::parse(lock.body)["error"], "localhost_only");
    EXPECT_EQ(ali_login.status, 200);
    EXPECT_EQ(ali_after.status, 401);
}

TEST_F(AuthHttpTest, KioskAutoLoginAndPinLockOverHttp) {
    // Sent without a cookie: a loopback request is signed in as console by itself, and the answer
    // sets the session cookie used from here on.
    auto me = send("127.0.0.1", port, "GET", "/api/whoami");
    EXPECT_EQ(nlohmann::json::parse(me.body)["user"], "console");
    const std::string kiosk = cookie_of(me);
    ASSERT_FALSE(kiosk.empty());

    // A visitor who is already signed in does not see the form but is sent on to the local path in
    // `next`.
    auto page = send("127.0.0.1", port, "GET", "/login?next=/camera_view", {{"Cookie", kiosk}});
    EXPECT_EQ(page.status, 302);
    EXPECT_EQ(page.header("location"), "/camera_view");

    auto lock = send("127.0.0.1", port, "POST", "/api/auth/pin/lock", {{"Cookie", kiosk}});
    EXPECT_EQ(lock.status, 200);
    // The lock answer may come without a new cookie, in which case the earlier one stays valid.
    const std::string locked = cookie_of(lock).empty() ? kiosk : cookie_of(lock);
    auto change = send("127.0.0.1", port, "POST", "/api/change", {{"Cookie", locked}}, "{}");
    EXPECT_EQ(change.status, 403);
    EXPECT_EQ(nlohmann::json::parse(change.body)["error"], "pin_locked");
    auto no_cookie = send("127.0.0.1", port, "POST", "/api/change", {}, "{}");
    EXPECT_EQ(no_cookie.status, 403);  // dropping the cookie does not unlock
    // A PIN with a letter in it is rejected as malformed with 400, and the correct one is still
    // accepted right afterwards.
    auto bad =
        send("127.0.0.1", port, "POST", "/api/auth/pin/unlock", {{"Cookie", locked}}, R"({"pin": "12345a"})");
    EXPECT_EQ(bad.status, 400);
    auto unlock =
        send("127.0.0.1", port, "POST", "/api/auth/pin/unlock", {{"Cookie", locked}}, R"({"pin": "1234"})");
    EXPECT_EQ(unlock.status, 200);
    // Repeats the request that was refused with pin_locked. Its success shows that the lock alone
    // was in the way.
    change = send("127.0.0.1", port, "POST", "/api/change", {{"Cookie", cookie_of(unlock)}}, "{}");
    EXPECT_EQ(change.status, 200);
}

TEST_F(AuthHttpTest, LoginFormAnswers) {
    // From the console's own LAN address (not loopback): the form, then a failed attempt.
    std::string error;
    HttpReply form, failed, ok;
    bool ran = run_from_second_namespace(
        [&] {
            form = send(kOurAddress, port, "GET", "/login");
            // Builds its own request because send() labels every body as JSON, while the login
            // form posts URL-encoded fields.
            auto post = [&](const std::string& body) {
                auto sock = TestSocket::connect(port, false, kOurAddress);
                sock->write(
                    "POST /login?next=https://evil.example/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                    "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body);
                return qiv::test::read_reply(*sock);
            };
            failed = post("username=admin&password=nope");
            ok = post("username=admin&password=907318");
        },
        &error);
    if (!ran) QIV_SKIP_FOR_MISSING(error);
    EXPECT_EQ(form.status, 200);
    // A wrong password on the form is answered with 200 and the form again, this time with the
    // error text, and not with an error status.
    EXPECT_EQ(failed.status, 200);
    EXPECT_NE(failed.body.find(std::string(LOGIN_FAILED_TEXT)), std::string::npos);
    EXPECT_EQ(ok.status, 302);
    // `next` named another host, so the redirect falls back to "/". In the kiosk test a local path
    // in `next` is followed.
    EXPECT_EQ(ok.header("location"), "/");
}

}  // namespace
}  // namespace qiv::web::shell::test
