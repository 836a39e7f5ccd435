// The HTTP client against a real server on loopback (web/core): answers, time-outs, both
// authentication schemes checked by the server, downloads hashed on the way, multipart
// uploads, and TLS verification against the CA file of SSL_CERT_FILE.
#include "common/http_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "common/proc.hpp"
#include "common/text.hpp"
#include "tests/support/held_port.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/second_namespace.hpp"
#include "tests/support/test_paths.hpp"
#include "web/core/http_server.hpp"
#include "web/core/tls_context.hpp"

namespace qiv::common {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace core = qiv::web::core;

// key="value", key=value pairs of a Digest Authorization header.
std::map<std::string, std::string> digest_fields(std::string header) {
    std::map<std::string, std::string> out;
    // A missing header or another scheme gives an empty map. The digest route then finds empty
    // fields and answers 401.
    if (!header.starts_with("Digest ")) return out;
    std::string_view rest(header);
    rest.remove_prefix(7);
    while (!rest.empty()) {
        const auto eq = rest.find('=');
        if (eq == std::string_view::npos) break;
        const std::string key = trim(rest.substr(0, eq));
        rest.remove_prefix(eq + 1);
        std::string value;
        // A quoted value runs to its closing quote, so a comma or "=" inside it does not split it.
        // For uri="/digest", nc=00000001 the first round stores /digest without its quotes, and
        // the second reads nc up to the next comma or the end.
        if (!rest.empty() && rest.front() == '"') {
            const auto end = rest.find('"', 1);
            value = std::string(rest.substr(1, end - 1));
            // Without a closing quote the rest of the header is used up, which ends the loop
            // instead of reading the same text again.
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        } else {
            const auto end = rest.find(',');
            value = trim(rest.substr(0, end));
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
        }
        out[key] = value;
        while (!rest.empty() && (rest.front() == ',' || rest.front() == ' ')) rest.remove_prefix(1);
    }
    return out;
}

// Gives each test a server of its own with the routes it needs. SetUp registers the routes and
// binds a plain port but does not begin serving; a test calls start() itself, after adding a
// further listener if it needs one. Handlers run on the server's side while the test waits in the
// client, so what both touch is either guarded by slow_mu_, atomic, or set before start().
class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        core::ServerOptions opt;
        opt.upload_dir = tmp_.path() / "uploads";
        server_ = std::make_unique<core::HttpServer>(opt);
        auto& r = server_->router();
        r.get("/info", [](core::Request& req) {
            auto res = core::Response::json(json{{"agent_header", req.headers.value("X-Probe")}});
            res.headers.set("X-Answer", "42");
            return res;
        });
        // Sends back what arrived, so a test can check the method, content type and body the
        // client really put on the wire. An absent Content-Type shows as an empty string.
        r.add("POST,PUT,DELETE", "/echo", [](core::Request& req) {
            return core::Response::json(json{
                {"method", req.method}, {"type", req.headers.value("Content-Type")}, {"body", req.body}});
        });
        r.get("/missing", [](core::Request&) { return core::Response::text("gone", 404); });
        r.get("/whoami", [this](core::Request& req) {
            // Counted before the answer is built, so a request that got here shows even if the
            // client then discards the response.
            ++local_requests_;
            return core::Response::text(req.headers.value(CONSOLE_CLIENT_HEADER));
        });
        r.get("/hop", [this](core::Request&) {
            return core::Response::redirect("http://localhost:" + std::to_string(port_) + "/whoami", 302);
        });
        r.get("/slow", [this](core::Request&) {
            // Answers once the client under test has given up (or after 10 s).
            std::unique_lock lk(slow_mu_);
            // The condition is checked before sleeping and after every wake-up, so a release that
            // came earlier is not missed and a spurious wake-up does not answer too soon.
            slow_cv_.wait_for(lk, 10s, [&] { return slow_released_; });
            return core::Response::text("late");
        });
        r.get("/basic", [](core::Request& req) {
            if (req.headers.value("Authorization") == "Basic " + base64_encode("admin:s3cret"))
                return core::Response::text("in");
            auto res = core::Response::text("no", 401);
            res.headers.set("WWW-Authenticate", "Basic realm=\"qiv\"");
            return res;
        });
        r.get("/digest", [](core::Request& req) {
            auto f = digest_fields(req.headers.value("Authorization"));
            // The server works out the expected response from the password it knows and the nonce,
            // counter and client nonce in the header. The realm "qiv" in this hash must equal the
            // one in the challenge below, or no password would ever match.
            const std::string ha1 = md5_hex("cam:qiv:p4ss");
            const std::string ha2 = md5_hex("GET:" + f["uri"]);
            const std::string want = md5_hex(ha1 + ":" + f["nonce"] + ":" + f["nc"] + ":" + f["cnonce"] +
                                             ":" + f["qop"] + ":" + ha2);
            // Looking up a field the client left out yields an empty string, so an incomplete
            // header fails the comparison and is challenged again.
            if (f["username"] == "cam" && f["nonce"] == "n0nce" && f["qop"] == "auth" &&
                f["response"] == want)
                return core::Response::text("in");
            auto res = core::Response::text("no", 401);
            res.headers.set("WWW-Authenticate", "Digest realm=\"qiv\", nonce=\"n0nce\", qop=\"auth\"");
            return res;
        });
        r.get("/file", [this](core::Request&) { return core::Response::file(tmp_.path() / "data.bin"); });
        // The route's own body limit is 8 MiB (8u << 20), which leaves room for the 3 MiB file
        // that the upload test sends along with its form fields.
        r.post(
            "/upload",
            [](core::Request& req) {
                // Null when the request has no part of that name; the answer then carries empty
                // strings, so the test sees a mismatch and not a crash.
                const auto* f = req.file("blob");
                const auto* m = req.file("memo");
                return core::Response::json(json{
                    {"note", req.form_field("note").value_or("")},
                    {"blob_sha", f ? sha256_file_hex(f->path).value_or("") : ""},
                    {"blob_name", f ? f->filename : ""},
                    {"memo", m ? read_file(m->path).value_or("") : ""},
                });
            },
            core::RouteOptions{.max_body_bytes = 8u << 20, .accepts_multipart = true});
        auto plain = server_->listen({"http", "0.0.0.0", 0, nullptr, false, nullptr});
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
        // port that was not opened.
        ASSERT_TRUE(plain.ok) << plain.error;
        port_ = plain.port;
        base_ = "http://127.0.0.1:" + std::to_string(plain.port);
    }
    void start() { server_->start(); }

    // The flag is set under the mutex so that the handler cannot check it, miss the change and
    // then sleep through the notification. It stays set, so a later request to /slow is answered
    // at once.
    void release_slow() {
        {
            std::lock_guard lk(slow_mu_);
            slow_released_ = true;
        }
        slow_cv_.notify_all();
    }

    test::TempDir tmp_{"http-client"};
    std::mutex slow_mu_;
    std::condition_variable slow_cv_;
    bool slow_released_ = false;
    // Declared after the folder, the mutex and the condition variable, and therefore destroyed
    // before them; the handlers use all three.
    std::unique_ptr<core::HttpServer> server_;
    std::string base_;
    int port_ = 0;
    std::atomic<int> local_requests_{0};
};

// The console's web server refuses its kiosk rights to requests that name themselves so, also
// after a redirect to another host; only a deliberate call of the own web console leaves it out.
TEST_F(HttpClientTest, EveryRequestNamesItselfButTheOwnWebConsoleCall) {
    start();
    HttpOptions follow;
    follow.follow_redirects = true;
    HttpOptions own;
    own.own_web_console = true;
    const struct {
        std::string path;
        HttpOptions opts;
        std::string header;
    } cases[] = {{"/whoami", {}, "1"}, {"/hop", follow, "1"}, {"/whoami", own, ""}};
    // The body is the header value that the answering request carried. In the /hop row that is the
    // second request, so "1" shows that the header survived the redirect to another host name.
    for (const auto& c : cases) {
        const auto r = http_get(base_ + c.path, c.opts);
        ASSERT_TRUE(r.ok()) << c.path << " " << r.error;
        EXPECT_EQ(r.body, c.header) << c.path;
    }
}

// What a URL from outside may lead to: never this machine (its loopback, its other addresses,
// through a name or a redirect), while a peer on the LAN answers as usual.
TEST_F(HttpClientTest, OutsideUrlsNeverLeadToThisMachine) {
    struct Kind {
        const char* address;
        bool not_this_machine, public_only;  // refused under each reach
    };
    for (const auto& k : std::vector<Kind>{{"127.0.0.1", true, true},
                                           {"127.8.9.10", true, true},
                                           {"0.0.0.0", true, true},
                                           {"169.254.10.1", true, true},
                                           {"224.0.0.1", true, true},
                                           {"255.255.255.255", true, true},
                                           {"::1", true, true},
                                           {"::", true, true},
                                           {"fe80::1", true, true},
                                           {"::ffff:127.0.0.1", true, true},
                                           {"::ffff:169.254.1.1", true, true},
                                           {"10.0.0.5", false, true},
                                           {"192.168.1.20", false, true},
                                           {"100.64.0.7", false, false},
                                           {"fd00::5", false, true},
                                           {"::ffff:10.0.0.5", false, true},
                                           {"8.8.8.8", false, false},
                                           {"2a00:1450::1", false, false}}) {
        SCOPED_TRACE(k.address);
        EXPECT_EQ(refused_address_text(k.address, Reach::NotThisMachine).has_value(), k.not_this_machine);
        EXPECT_EQ(refused_address_text(k.address, Reach::PublicOnly).has_value(), k.public_only);
        EXPECT_FALSE(refused_address_text(k.address, Reach::Anywhere).has_value());
    }

    // A peer on the LAN answers, and sends a redirect back to this machine.
    std::unique_ptr<core::HttpServer> peer;
    std::string error;
    // The callback only creates, binds and starts the peer. The pointer lives outside it, so the
    // peer goes on answering after the call returns. Should listening fail, the peer is not
    // started and the request to /ok below reports it.
    ASSERT_TRUE(test::run_from_second_namespace(
        [&] {
            peer = std::make_unique<core::HttpServer>(core::ServerOptions{});
            peer->router().get("/ok", [](core::Request&) { return core::Response::text("peer"); });
            peer->router().get("/home", [this](core::Request&) {
                return core::Response::redirect("http://127.0.0.1:" + std::to_string(port_) + "/whoami", 302);
            });
            if (peer->listen({"http", "10.77.0.2", 8080, nullptr, false, nullptr}).ok) peer->start();
        },
        &error))
        << error;
    start();
    HttpOptions outside;
    outside.reach = Reach::NotThisMachine;
    outside.follow_redirects = true;
    outside.timeout = 5s;
    const std::string port = std::to_string(port_);
    // Four ways to the same place: the loopback address itself, a name that resolves to it,
    // another address of this machine, and an allowed peer that redirects. The name and the
    // redirect show that checking the text of the first URL is not enough.
    for (const auto& url : {base_ + "/whoami", "http://localhost:" + port + "/whoami",
                            "http://" + std::string(test::kOurAddress) + ":" + port + "/whoami",
                            std::string("http://10.77.0.2:8080/home")}) {
        SCOPED_TRACE(url);
        const auto r = http_get(url, outside);
        EXPECT_TRUE(r.address_refused);
        // In the redirect case the peer did answer with 302, yet the refused second step makes the
        // whole request fail, and the status is 0.
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.error.starts_with("address not allowed: ")) << r.error;
    }
    // Shows that no refused request reached the handler, which the error text alone could not
    // prove. It has to come before the unrestricted request at the end, which does raise the
    // counter.
    EXPECT_EQ(local_requests_.load(), 0);
    const auto lan = http_get("http://10.77.0.2:8080/ok", outside);
    EXPECT_TRUE(lan.ok()) << lan.error;
    EXPECT_EQ(lan.body, "peer");
    EXPECT_EQ(lan.url, "http://10.77.0.2:8080/ok");
    test::TempDir dir("reach-download");
    // Downloads keep to the same limit, and a refusal creates no file at the destination.
    const auto dl = http_download(base_ + "/whoami", dir.path() / "f", outside);
    EXPECT_TRUE(dl.address_refused);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "f"));
    // The default options do allow loopback. The counter going from 0 to 1 also proves that it
    // works, so the zero above means something.
    EXPECT_TRUE(http_get(base_ + "/whoami").ok());
    EXPECT_EQ(local_requests_.load(), 1);
}

TEST_F(HttpClientTest, AnswersErrorsAndTimeOuts) {
    start();
    HttpOptions opts;
    opts.headers = {{"X-Probe", "yes"}};
    auto r = http_get(base_ + "/info", opts);
    ASSERT_TRUE(r.ok()) << r.error;
    // Header names are looked up without regard to case; the server sent "X-Answer".
    EXPECT_EQ(r.header("x-ANSWER"), "42");
    ASSERT_TRUE(r.json());
    EXPECT_EQ((*r.json())["agent_header"], "yes");

    // An ordered_json keeps "port" ahead of "specific_port", so the body can be compared as text.
    // It is sent compactly, without a space after colons or commas.
    r = http_post_json(base_ + "/echo", nlohmann::ordered_json{{"port", 107}, {"specific_port", true}});
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ((*r.json())["type"], "application/json");
    EXPECT_EQ((*r.json())["body"], R"({"port":107,"specific_port":true})");
    r = http_put_json(base_ + "/echo", nlohmann::ordered_json{{"name", "Hall"}});
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(*r.json(),
              json({{"method", "PUT"}, {"type", "application/json"}, {"body", R"({"name":"Hall"})"}}));
    // A DELETE carries no body and announces no content type either.
    r = http_delete(base_ + "/echo");
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(*r.json(), json({{"method", "DELETE"}, {"type", ""}, {"body", ""}}));

    // An answer that is not 2xx is an answer, not a transport error.
    r = http_get(base_ + "/missing");
    // ok() asks for a 2xx status and not merely for a completed exchange, so callers tell the two
    // cases apart by status and error: here 404 with an empty error.
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.status, 404);
    EXPECT_TRUE(r.error.empty());
    EXPECT_EQ(r.body, "gone");

    opts = {};
    opts.timeout = 300ms;
    const auto t0 = std::chrono::steady_clock::now();
    r = http_get(base_ + "/slow", opts);
    // The handler would hold the answer for up to 10 s. 1200 ms leaves slack over the 300 ms limit
    // for a slow machine and still shows that the client did not wait for the server.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1200ms);
    // Called before the result is checked, so the handler is let go right after the measurement
    // and does not sit out its 10 s.
    release_slow();
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.error.empty());

    // A stop asked while the answer is awaited ends the request, long before its time-out.
    std::stop_source stop;
    opts = {};
    opts.timeout = 60s;
    opts.stop = stop.get_token();
    // A peer that takes the connection and never answers; the stop comes once the request is there.
    test::HeldPort silent;
    // Two separate tokens are in play: stop belongs to the HTTP request, st to this thread. Should
    // the request end before a connection is seen, the jthread's destructor asks st to stop and
    // joins, so the loop ends and the test does not hang.
    std::jthread stopper([&stop, &silent](std::stop_token st) {
        while (!silent.connection_pending() && !st.stop_requested()) std::this_thread::sleep_for(5ms);
        stop.request_stop();
    });
    r = http_get("http://127.0.0.1:" + std::to_string(silent.port()) + "/", opts);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.error, "cancelled");
    // The stop source stays stopped, so a new request with the same options is cancelled even
    // though this server would answer at once.
    EXPECT_EQ(http_get(base_ + "/info", opts).error, "cancelled");

    // Larger than the cap: refused, nothing kept.
    opts = {};
    // The body "gone" has 4 bytes, one more than the cap. Exceeding it is a failure of the
    // request, so the status is 0 and not the 404 that the server sent.
    opts.max_body_bytes = 3;
    r = http_get(base_ + "/missing", opts);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.error.find("larger than 3"), std::string::npos) << r.error;
    EXPECT_TRUE(r.body.empty());

    // Only http and https: no file:// through a URL from outside.
    r = http_get("file:///etc/hostname");
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.error.empty());
}

TEST_F(HttpClientTest, BasicAndDigestAuthentication) {
    start();
    struct Case {
        const char* path;
        HttpAuthKind kind;
        const char* user;
        const char* password;
        int status;
    };
    // A wrong password is a normal answer with status 401, not a transport error. The digest rows
    // take two exchanges, since the client needs the server's nonce before it can compute its
    // response; the status checked is that of the last one.
    const Case cases[] = {
        {"/basic", HttpAuthKind::Basic, "admin", "s3cret", 200},
        {"/basic", HttpAuthKind::Basic, "admin", "wrong", 401},
        {"/basic", HttpAuthKind::None, "", "", 401},
        {"/digest", HttpAuthKind::Digest, "cam", "p4ss", 200},
        {"/digest", HttpAuthKind::Digest, "cam", "wrong", 401},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.user + ":" + c.password);
        HttpOptions opts;
        opts.auth = c.kind;
        opts.user = c.user;
        opts.password = c.password;
        const auto r = http_get(base_ + c.path, opts);
        EXPECT_EQ(r.status, c.status) << r.error;
        // The refused rows carry the body "no", so the text is compared only where access is
        // expected.
        if (c.status == 200) {
            EXPECT_EQ(r.body, "in");
        }
    }
}

TEST_F(HttpClientTest, DownloadIsHashedWhileItStreamsAndUploadsAreMultipart) {
    start();
    // 3 MiB of random bytes: with no repeating pattern, a lost, doubled or swapped piece changes
    // the hash. The file must exist before the request, since the /file route opens it by name.
    const std::string data = random_bytes(3u << 20);
    ASSERT_TRUE(atomic_write(tmp_.path() / "data.bin", data));
    const auto dest = tmp_.path() / "got.bin";
    auto d = http_download(base_ + "/file", dest);
    ASSERT_TRUE(d.ok()) << d.error;
    // The count and the hash come from the client's own reading of the stream, and the last check
    // reads the file back, so a difference between what was hashed and what was stored would show.
    EXPECT_EQ(d.bytes, data.size());
    EXPECT_EQ(d.sha256_hex, sha256_hex(data));
    EXPECT_EQ(read_file(dest).value_or(""), data);

    // A failed download leaves nothing behind, not even the error page.
    d = http_download(base_ + "/missing", dest);
    EXPECT_EQ(d.status, 404);
    EXPECT_FALSE(d.ok());
    // dest still held the complete file from the first download, so a failed download also removes
    // what was there before. A caller that needs the old file has to download to another path.
    EXPECT_FALSE(std::filesystem::exists(dest));

    // The three parts cover three forms: a plain field with its value inline, a file sent from
    // disk under another name (d.bin instead of data.bin), and inline text that has a file name.
    // The file name makes the server treat the last one as an uploaded file, which is why the
    // route finds it with file("memo") and not as a form field.
    auto r =
        http_post_multipart(base_ + "/upload", {{"note", "سلام", {}, "", ""},
                                                {"blob", "", tmp_.path() / "data.bin", "d.bin", "audio/mpeg"},
                                                {"memo", "in memory", {}, "memo.txt", "text/plain"}});
    ASSERT_TRUE(r.ok()) << r.error << " " << r.body;
    const auto j = *r.json();
    EXPECT_EQ(j["note"], "سلام");
    EXPECT_EQ(j["blob_sha"], sha256_hex(data));
    EXPECT_EQ(j["blob_name"], "d.bin");
    EXPECT_EQ(j["memo"], "in memory");
}

TEST_F(HttpClientTest, TlsPeersAreVerifiedAgainstTheConfiguredAuthority) {
    const auto dir = tmp_.path();
    // Creates a self-signed certificate, which is its own authority and can therefore serve
    // directly as the CA file. The client connects by IP address, so the address has to be listed
    // as a subject alternative name. The result is false if openssl cannot be run or fails, which
    // ends the test at the ASSERT.
    const auto make_cert = [&](const std::string& name) {
        return run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", (dir / (name + "-key.pem")).string(), "-out",
                    (dir / (name + ".pem")).string(), "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                    "subjectAltName=IP:127.0.0.1"})
            .ok();
    };
    ASSERT_TRUE(make_cert("cert"));
    // Same subject and address but a different key, so only the signature can tell it from the
    // server's certificate; a comparison of names would accept it.
    ASSERT_TRUE(make_cert("other"));
    auto tls = std::make_shared<core::TlsContext>();
    std::string error;
    ASSERT_TRUE(tls->load_files(dir / "cert.pem", dir / "cert-key.pem", &error)) << error;
    // A second listener on the same server, added before start(); /info is served here over TLS by
    // the same router.
    auto secure = server_->listen({"https", "127.0.0.1", 0, tls, false, nullptr});
    ASSERT_TRUE(secure.ok) << secure.error;
    start();
    const std::string url = "https://127.0.0.1:" + std::to_string(secure.port) + "/info";
    {
        // An authority that did not sign this server's certificate: refused.
        test::ScopedEnv ca("SSL_CERT_FILE", (dir / "other.pem").string());
        const auto r = http_get(url);
        // A failed verification ends the exchange before any HTTP answer, so it shows as status 0
        // with an error and not as an HTTP status.
        EXPECT_EQ(r.status, 0);
        EXPECT_FALSE(r.error.empty());
    }
    // The first ScopedEnv ended with its block, so this value stands alone. The same URL now
    // succeeds within the same process, which requires the client to pick up the variable anew for
    // this request and not keep the authority it used before.
    test::ScopedEnv ca("SSL_CERT_FILE", (dir / "cert.pem").string());
    const auto r = http_get(url);
    EXPECT_TRUE(r.ok()) << r.error;
}

}  // namespace
}  // namespace qiv::common
