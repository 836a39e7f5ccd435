/*
 * Checks what the response hooks do to finished answers: page ETags and 304 replies, the cache
 * policy chosen by path, and gzip. The fixture registers small routes, each standing for one kind
 * of answer, installs the hooks on a real server and reads the results through a raw client. The
 * three concerns meet in one answer, since the ETag has to describe the uncompressed page while
 * the body may travel compressed. Routes are registered and hooks added before the server starts.
 */
#include "web/shell/response_hooks.hpp"

#include "common/crypto.hpp"
#include "common/gzip.hpp"
#include "tests/support/raw_http_client.hpp"
#include "web/core/http_server.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace qiv::web::shell {
namespace {

using core::Request;
using core::Response;
using qiv::test::http_request;
using qiv::test::HttpReply;

// A JSON array text of about `bytes` bytes that compresses well.
std::string json_of_size(std::size_t bytes) {
    // Each item takes 11 bytes and the closing part 6, so the result lands near the request: 900
    // gives 1 + 81 * 11 + 6 = 898 bytes and 2000 gives 1998.
    std::string s = "[";
    while (s.size() + 12 < bytes) s += "\"abcdefgh\",";
    s += "\"end\"]";
    return s;
}

class ResponseHooksTest : public ::testing::Test {
protected:
    ResponseHooksTest() {
        core::ServerOptions opt;
        opt.worker_threads = 2;
        server = std::make_unique<core::HttpServer>(opt);
        auto& r = server->router();
        // The lambda reads the page member through this, so the fixture has to outlive the server;
        // page is declared before server and is therefore destroyed after it.
        r.get("/page", [this](Request&) { return Response::html(page); });
        // At 898 bytes this is too short to be compressed, unlike the 1998 bytes of /api/big.
        r.get("/api/small",
              [](Request&) { return Response::text(json_of_size(900), 200, "application/json"); });
        r.add("GET,POST", "/api/big",
              [](Request&) { return Response::text(json_of_size(2000), 200, "application/json"); });
        // Same size and type as /api/big, so the 404 status is the sole reason for it to stay
        // uncompressed.
        r.get("/api/missing",
              [](Request&) { return Response::text(json_of_size(2000), 404, "application/json"); });
        r.get("/api/own", [](Request&) {
            Response res = Response::json(nlohmann::json{{"ok", true}});
            // A policy set by the handler has to survive the hook's default for /api paths.
            res.headers.set("Cache-Control", "max-age=5");
            return res;
        });
        r.get("/api/plain", [](Request&) { return Response::json(nlohmann::json{{"ok", true}}); });
        r.get("/noise", [](Request&) {
            // Random bytes as hex digits only compress to about half; as raw bytes not at all.
            return Response::text(common::random_bytes(3000), 200, "text/css");
        });
        r.get("/packed", [](Request&) {
            Response res = Response::text(json_of_size(2000), 200, "text/css");
            // The body is not really brotli; the header alone must keep the hook from encoding it
            // a second time.
            res.headers.set("Content-Encoding", "br");
            return res;
        });
        // Would shrink very well, so it shows that the content type decides and not the possible
        // gain.
        r.get("/image", [](Request&) { return Response::text(std::string(4000, 'x'), 200, "image/png"); });
        r.get("/vary-one", [](Request&) {
            Response res = Response::text(json_of_size(2000), 200, "text/javascript");
            res.headers.set("Vary", "Origin");
            return res;
        });
        // Two separate Vary lines, one of which already names the encoding in lower case. The hook
        // has to join them and not add the token again.
        r.get("/vary-two", [](Request&) {
            Response res = Response::text(json_of_size(2000), 200, "text/javascript");
            res.headers.add("Vary", "Origin");
            res.headers.add("Vary", "accept-encoding");
            return res;
        });
        r.get("/streamed", [](Request&) {
            // Shared ownership keeps one counter even if the callable is copied.
            auto left = std::make_shared<int>(3);
            return Response::stream(
                [left]() -> std::optional<std::string> {
                    // The count is tested before it drops, so 3 gives three chunks and the fourth
                    // call ends the stream.
                    if ((*left)-- == 0) return std::nullopt;
                    return json_of_size(1500);
                },
                "text/html; charset=utf-8");
        });
        r.get("/plain.txt", [](Request&) { return Response::text("hi"); });
        // The type is the same for each static path, so the differences in the cache table come
        // from the path and query alone.
        r.get("/static/<path:file>",
              [](Request&) { return Response::text("x", 200, "application/octet-stream"); });
        // The hooks are added in the order in which web_response_hooks() lists them.
        for (auto& hook : web_response_hooks()) server->add_response_hook(hook);
        auto res = server->listen({"http", "127.0.0.1", 0, nullptr, false, nullptr});
        EXPECT_TRUE(res.ok) << res.error;
        port = res.port;
        server->start();
    }
    // Ends serving while page and the routes that read it still exist.
    ~ResponseHooksTest() override { server->stop(); }

    HttpReply get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {},
                  const std::string& method = "GET") {
        return http_request(port, method, target, headers);
    }

    std::string page = "<html><body>" + std::string(3000, 'p') + "</body></html>";
    std::unique_ptr<core::HttpServer> server;
    std::uint16_t port = 0;
};

TEST_F(ResponseHooksTest, PageEtagRoundTripOnTheUncompressedBody) {
    // The expected tag is computed from the plain page, so the compressed and the uncompressed
    // answer must carry the same one.
    const std::string etag = "W/\"" + common::md5_hex(page) + "\"";
    HttpReply zipped = get("/page", {{"Accept-Encoding", "gzip, deflate"}});
    ASSERT_EQ(zipped.status, 200);
    EXPECT_EQ(zipped.header("content-encoding"), "gzip");
    EXPECT_EQ(zipped.header("etag"), etag);
    EXPECT_EQ(zipped.header("cache-control"), "no-cache, must-revalidate");
    EXPECT_EQ(common::gzip_decompress(zipped.body).value_or(""), page);

    HttpReply plain = get("/page");
    EXPECT_EQ(plain.header("etag"), etag);
    EXPECT_EQ(plain.body, page);

    // If-None-Match is compared weakly: the tag matches with or without W/, anywhere in a list,
    // and a star matches whatever is there.
    const std::string matching[] = {etag, "\"" + common::md5_hex(page) + "\"", "\"other\", " + etag, "*"};
    for (const std::string& inm : matching) {
        HttpReply again = get("/page", {{"If-None-Match", inm}, {"Accept-Encoding", "gzip"}});
        EXPECT_EQ(again.status, 304) << inm;
        EXPECT_TRUE(again.body.empty()) << inm;
        EXPECT_EQ(again.header("etag"), etag) << inm;
        // A 304 has no body, so it must not claim an encoding even though the client accepts gzip.
        EXPECT_TRUE(again.header("content-encoding").empty()) << inm;
    }
    EXPECT_EQ(get("/page", {{"If-None-Match", "W/\"stale\""}}).status, 200);
    // A streamed page is never hashed: it revalidates without an ETag.
    HttpReply streamed = get("/streamed", {{"If-None-Match", "*"}});
    EXPECT_EQ(streamed.status, 200);
    EXPECT_TRUE(streamed.header("etag").empty());
    EXPECT_EQ(streamed.header("cache-control"), "no-cache, must-revalidate");
    // HEAD is answered through the GET route and takes part in revalidation too.
    HttpReply head = get("/page", {{"If-None-Match", etag}}, "HEAD");
    EXPECT_EQ(head.status, 304);
}

TEST_F(ResponseHooksTest, CachePolicyByPath) {
    const std::string no_store = "no-store, no-cache, must-revalidate, max-age=0";
    // The checks have a precedence: service worker names are never stored, even with ?v=, while a
    // version on another script or style allows a year. A blank version such as ?v=%20 counts as
    // none. Fonts, vendor files, icons and music get 30 days without a version.
    const std::pair<std::string, std::string> cases[] = {
        {"/static/app.js?v=12", "public, max-age=31536000, immutable"},
        {"/Static/App.CSS?v=3", "public, max-age=31536000, immutable"},
        {"/static/app.js", "no-cache, must-revalidate"},
        {"/static/app.js?v=%20", "no-cache, must-revalidate"},
        {"/static/fonts/x.woff2", "public, max-age=2592000, immutable"},
        {"/static/vendor/chart.js", "public, max-age=2592000, immutable"},
        {"/static/icons/list.json", "public, max-age=2592000, immutable"},
        {"/static/webfonts/fa.json", "public, max-age=2592000, immutable"},
        {"/static/music/a.mp3", "public, max-age=2592000, immutable"},
        {"/static/service-worker.js?v=1", no_store},
        {"/static/js/sw.js", no_store},
        {"/static/data.json", ""},
        {"/api/own", "max-age=5"},
        {"/api/plain", no_store},
        {"/plain.txt", ""},
    };
    for (const auto& [target, expected] : cases) {
        HttpReply r = get(target);  // the mixed-case path has no route: its 404 passes the hook too
        ASSERT_TRUE(r.ok) << target;
        EXPECT_EQ(r.header("cache-control"), expected) << target;
    }
    HttpReply api = get("/api/plain");
    EXPECT_EQ(api.header("pragma"), "no-cache");
    EXPECT_EQ(api.header("expires"), "0");
    EXPECT_TRUE(api.header("etag").empty());
}

TEST_F(ResponseHooksTest, GzipOnlyWhereItPays) {
    struct Case {
        std::string target;
        std::string method;
        std::string accept;
        bool gzipped;
        std::string vary;  // expected Vary; "" for none
    };
    // Vary appears on /api/big even when it is sent plain, because a shared cache must keep the
    // two forms apart. Answers that are not compressed for any client carry none.
    const Case cases[] = {
        {"/api/big", "GET", "gzip", true, "Accept-Encoding"},
        {"/api/big", "POST", "GZIP;q=1", true, "Accept-Encoding"},
        {"/api/big", "GET", "", false, "Accept-Encoding"},
        {"/api/big", "GET", "br, deflate", false, "Accept-Encoding"},
        {"/api/small", "GET", "gzip", false, ""},
        {"/api/missing", "GET", "gzip", false, ""},
        {"/noise", "GET", "gzip", false, ""},
        {"/packed", "GET", "gzip", false, ""},
        {"/image", "GET", "gzip", false, ""},
        {"/streamed", "GET", "gzip", false, ""},
        {"/vary-one", "GET", "gzip", true, "Origin, Accept-Encoding"},
        {"/vary-two", "GET", "gzip", true, "Origin, accept-encoding"},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<std::string, std::string>> headers;
        // An empty accept field sends no header at all, which differs from sending one that lists
        // other encodings.
        if (!c.accept.empty()) headers.emplace_back("Accept-Encoding", c.accept);
        HttpReply r = get(c.target, headers, c.method);
        const std::string where = c.method + " " + c.target + " [" + c.accept + "]";
        ASSERT_TRUE(r.ok) << where;
        EXPECT_EQ(r.header("content-encoding") == "gzip", c.gzipped) << where;
        // Counting the header as well as comparing its text catches a missing or repeated line.
        EXPECT_EQ(r.headers.count("vary"), c.vary.empty() ? 0u : 1u) << where;
        EXPECT_EQ(r.header("vary"), c.vary) << where;
        if (c.gzipped) {
            auto body = common::gzip_decompress(r.body);
            ASSERT_TRUE(body) << where;
            EXPECT_EQ(*body, json_of_size(2000)) << where;
            EXPECT_LT(r.body.size(), body->size()) << where;
        }
    }
    // The answers left alone must also arrive unchanged, not just without the gzip label.
    EXPECT_EQ(get("/api/small", {{"Accept-Encoding", "gzip"}}).body, json_of_size(900));
    EXPECT_EQ(get("/noise", {{"Accept-Encoding", "gzip"}}).body.size(), 3000u);
}

}  // namespace
}  // namespace qiv::web::shell
