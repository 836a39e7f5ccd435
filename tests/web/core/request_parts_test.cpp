/*
 * Checks the pieces a request passes through, without opening a socket: route matching, decoding
 * of queries, cookies and multipart bodies, template rendering and the saving of an uploaded file.
 * Each test builds its object directly, feeds it literal input and compares the result with a
 * written-out expectation. Tests that need files work in a temporary folder of their own, so they
 * share no state and can run in any order. The multipart and upload tests cover two ends of one
 * path: file parts are written to disk while the body is read, and save_to later moves such a file
 * to its destination.
 */
#include "web/core/http.hpp"
#include "web/core/multipart.hpp"
#include "web/core/router.hpp"
#include "web/core/templates.hpp"

#include "common/fs.hpp"
#include "tests/support/test_paths.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

using namespace qiv::web::core;

namespace {

TEST(Router, MatchesPatternsByPrecedenceAndMethod) {
    Router r;
    auto h = [](Request&) { return Response(); };
    // Registered before the literal /list/ route on purpose: a matcher that took the first
    // registered fit would return this pattern for /api/cameras/list/setup and fail the second
    // case.
    r.get("/api/cameras/<camera_id>/setup", h);
    r.get("/api/cameras/list/setup", h);
    r.get("/static/music/<path:filename>", h);
    r.get("/api/logs/<int:n>", h);
    r.add("POST,PUT", "/api/item", h);
    r.get("/api/<thing>/setup", h);
    r.get("/<lang>/help", h);
    struct Case {
        const char* method;
        const char* path;
        const char* pattern;  // "" when no route
        // Tells a wrong method from an unknown address. GET on /api/item finds no route but still
        // sets this, which is what separates a 405 from a 404.
        bool path_known;
        std::vector<std::pair<std::string, std::string>> params;
    };
    // The HEAD case expects the GET route. /api/cameras/setup is too short for the camera routes,
    // so the matcher must go back from the literal "cameras" and take it as the value of <thing>.
    // An empty segment or an empty <path:> value does not count as a match.
    const Case cases[] = {
        {"GET", "/api/cameras/c7/setup", "/api/cameras/<camera_id>/setup", true, {{"camera_id", "c7"}}},
        {"GET", "/api/cameras/list/setup", "/api/cameras/list/setup", true, {}},  // literal wins
        {"GET", "/static/music/a/b.mp3", "/static/music/<path:filename>", true, {{"filename", "a/b.mp3"}}},
        {"GET", "/static/music/", "", false, {}},
        {"GET", "/api/logs/12", "/api/logs/<int:n>", true, {{"n", "12"}}},
        {"GET", "/api/logs/x1", "", false, {}},
        {"HEAD", "/api/logs/3", "/api/logs/<int:n>", true, {{"n", "3"}}},
        {"PUT", "/api/item", "/api/item", true, {}},
        {"GET", "/api/item", "", true, {}},  // 405
        {"GET", "/api/cameras//setup", "", false, {}},
        // Routes that begin with a parameter compete with those that begin with the same literals.
        {"GET", "/api/cameras/setup", "/api/<thing>/setup", true, {{"thing", "cameras"}}},
        {"GET", "/api/lamps/setup", "/api/<thing>/setup", true, {{"thing", "lamps"}}},
        {"GET", "/fa/help", "/<lang>/help", true, {{"lang", "fa"}}},
    };
    for (const auto& c : cases) {
        auto m = r.match(c.method, c.path);
        EXPECT_EQ(m.route ? m.route->pattern : "", c.pattern) << c.method << " " << c.path;
        EXPECT_EQ(m.path_known, c.path_known) << c.path;
        EXPECT_EQ(m.params, c.params) << c.path;
    }
}

TEST(RequestParsing, FormCookiesAndPercentDecoding) {
    // A plus becomes a space and %21 an exclamation mark. A name without "=" gets an empty value,
    // an empty name is kept, and the repeated "a" stays as two entries in their order of arrival.
    EXPECT_EQ(parse_urlencoded("a=1&b=x+y%21&c&=z&a=2"),
              (Params{{"a", "1"}, {"b", "x y!"}, {"c", ""}, {"", "z"}, {"a", "2"}}));
    EXPECT_EQ(url_decode("%e2%9c%93%zz%4", false), "\xe2\x9c\x93%zz%4");  // bad escapes kept as they are
    auto cookies = parse_cookie_header(R"(session=abc.def; theme="dark"; broken; x=)");
    // The piece without "=" is dropped, while "x=" is kept with an empty value, which leaves
    // three. This has to be an ASSERT because the next line indexes the result.
    ASSERT_EQ(cookies.size(), 3u);
    EXPECT_EQ(cookies[1], (std::pair<std::string, std::string>{"theme", "dark"}));
    Request req;
    // An IPv6 host has colons of its own, so the port can only be cut off after the closing
    // bracket; the brackets go too.
    req.headers.add("host", "[::1]:8090");
    EXPECT_EQ(req.host_without_port(), "::1");
    // An IPv4 client on a dual-stack socket shows up in this mapped form and must still count as
    // loopback.
    req.peer_address = "::ffff:127.0.0.1";
    EXPECT_TRUE(req.peer_is_loopback());
    req.peer_address = "192.168.1.5";
    EXPECT_FALSE(req.peer_is_loopback());
}

TEST(Multipart, ParsesFieldsAndFilesFedByteByByte) {
    qiv::test::TempDir tmp("multipart");
    // The file's content starts with "\r\n--Xy", the same bytes as the real delimiter up to the
    // "Z". The reader has to hold them back while they might be a delimiter and then return them
    // to the content.
    std::string body =
        "preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nline1\r\nline2\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x;y.bin\"\r\nContent-Type: "
        "app/x\r\n\r\n"
        "\r\n--XyNotTheEnd\r\n--XyZ--\r\nepilogue";
    MultipartReader reader("XyZ", tmp.path());
    // One byte per call splits every delimiter and header line across calls, so this passes only
    // if the parser keeps its state between them.
    for (char c : body) ASSERT_TRUE(reader.feed(std::string_view(&c, 1))) << reader.error();
    EXPECT_TRUE(reader.complete());
    EXPECT_EQ(reader.take_fields(), (Params{{"a", "line1\r\nline2"}}));
    auto files = reader.take_files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename, "x;y.bin");
    EXPECT_EQ(files[0].content_type, "app/x");
    EXPECT_EQ(qiv::common::read_file(files[0].path), "\r\n--XyNotTheEnd");

    MultipartReader truncated("XyZ", tmp.path());
    // The cut at 120 bytes falls inside the second part's headers. That is no error for feed(), so
    // only complete() shows that the body ended early.
    ASSERT_TRUE(truncated.feed(body.substr(0, 120)));
    EXPECT_FALSE(truncated.complete());
    EXPECT_EQ(MultipartReader::boundary_of("multipart/form-data; boundary=\"a b\""), "a b");
    EXPECT_FALSE(MultipartReader::boundary_of("text/plain; boundary=x"));

    // The text fields' limit holds for all of them together, not for each.
    std::string many;
    for (int i = 0; i < 4; ++i)
        many += "--XyZ\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\n123456\r\n";
    // Four values of 6 bytes make 24, over the limit of 20, though each one alone would fit.
    MultipartReader capped("XyZ", tmp.path(), 20);
    EXPECT_FALSE(capped.feed(many + "--XyZ--\r\n"));
}

TEST(Templates, RendersPartialsEscapesAndGivesTheContextAsScriptJson) {
    qiv::test::TempDir tmp("tpl");
    qiv::common::write_file(tmp.path() / "page.html",
                            "<h1>{{title}}</h1>{{> nav}}{{#items}}[{{.}}]{{/items}}"
                            "{{^missing}}none{{/missing}}v={{asset_v}}"
                            "<script>var ctx={{{page_context_json}}};</script>");
    qiv::common::write_file(tmp.path() / "nav.html", "<nav>{{brand_name}}</nav>");
    TemplateEngine t(tmp.path());
    // A global fills {{asset_v}} in the page but does not appear in the script JSON expected
    // below, which holds the context's keys only.
    t.set_global("asset_v", "1.2.3");
    nlohmann::json ctx = {{"title", "<b>&"}, {"brand_name", "QIV"}, {"items", {1, 2}}, {"missing", nullptr}};
    std::string error;
    auto out = t.render("page.html", ctx, &error);
    ASSERT_TRUE(out) << error;
    EXPECT_EQ(*out,
              "<h1>&lt;b&gt;&amp;</h1><nav>QIV</nav>[1][2]nonev=1.2.3"
              "<script>var ctx={\"brand_name\":\"QIV\",\"items\":[1,2],\"missing\":null,"
              "\"title\":\"\\u003cb\\u003e\\u0026\"};</script>");
    EXPECT_FALSE(t.render("../page.html", ctx, &error));
    EXPECT_FALSE(t.render_text("{{#open}}", ctx, &error));
    EXPECT_FALSE(error.empty());
}

}  // namespace

// The spool folder on the same file system as the destination (a rename) and on another one
// (/dev/shm, a tmpfs: a copy); the destination name free, a dangling link, a link to an existing
// outside file. Nothing outside the folder is ever written.
TEST(UploadedFile, SaveNeverWritesThroughALinkAtTheDestination) {
    namespace fs = std::filesystem;
    qiv::test::TempDir dir("qiv-save-to");
    // Clears the /dev/shm folder even when an ASSERT leaves the test early. The error_code
    // overload keeps the destructor from throwing.
    struct Removed {
        fs::path path;
        ~Removed() {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    } shm{fs::path("/dev/shm") / ("qiv-save-to-" + std::to_string(::getpid()))};
    const fs::path folder = dir.path() / "music";
    const fs::path outside = dir.path() / "outside";
    fs::create_directories(folder);
    fs::create_directories(outside);
    std::vector<fs::path> spools = {dir.path() / "spool"};
    std::error_code ec;
    struct stat a {
    }, b{};
    // The second spool is used only if its device number differs from the destination's; on the
    // same device the copy path would not be reached.
    if (fs::create_directories(shm.path, ec) && ::stat(shm.path.c_str(), &a) == 0 &&
        ::stat(folder.c_str(), &b) == 0 && a.st_dev != b.st_dev)
        spools.push_back(shm.path);
    EXPECT_EQ(spools.size(), 2u) << "no second file system for the spool here";
    enum class At { Free, Dangling, ToFile };
    int n = 0;
    for (const auto& spool : spools) {
        fs::create_directories(spool);
        for (const At at : {At::Free, At::Dangling, At::ToFile}) {
            // A fresh name for each round, f1.mp3 to f6.mp3 with two spools, keeps rounds apart
            // and makes n the expected file count at the end.
            const std::string name = "f" + std::to_string(++n) + ".mp3";
            const fs::path target = outside / name;
            if (at == At::ToFile) qiv::common::write_file(target, "keep");
            if (at != At::Free) fs::create_symlink(target, folder / name);
            UploadedFile up;
            up.path = spool / ("upload-" + name);
            ASSERT_TRUE(qiv::common::write_file(up.path, "uploaded bytes"));
            std::string error;
            ASSERT_TRUE(up.save_to(folder / name, &error)) << name << " " << error;
            EXPECT_FALSE(fs::is_symlink(folder / name)) << name;
            EXPECT_EQ(qiv::common::read_file(folder / name), "uploaded bytes") << name;
            // An existing target must keep its old bytes; in the other two cases the target must
            // still be missing, which read_file reports as nullopt.
            EXPECT_EQ(qiv::common::read_file(target),
                      at == At::ToFile ? std::optional<std::string>("keep") : std::nullopt)
                << name;
            EXPECT_FALSE(fs::exists(up.path)) << name;
        }
    }
    // No partial copy is left beside the files.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++entries;
    EXPECT_EQ(entries, static_cast<std::size_t>(n));
}
