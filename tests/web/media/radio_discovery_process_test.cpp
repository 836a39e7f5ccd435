// Internet radio discovery in the real console: station pages resolved to stream addresses, the
// directories searched and discovered, against stand-ins of the outside directories on loopback.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <atomic>

#include "tests/support/fake_radio_directory.hpp"
#include "tests/support/https_file_server.hpp"
#include "tests/support/pages_console.hpp"
#include "tests/support/radio_console.hpp"
#include "tests/support/second_namespace.hpp"
#include "web/core/http.hpp"
#include "web/core/http_server.hpp"
#include "web/core/router.hpp"

using namespace qiv;
using namespace qiv::test;

namespace {

// Entries of the fake's request log from index `from` on that start with `prefix`; an empty prefix
// keeps them all. Callers read `fake.log().size()` just before a call and pass it here, so earlier
// traffic is left out. Entries have the form "host-name path?query", so the prefix "mirror" takes
// in mirror0, mirror1 and mirror2 together.
std::vector<std::string> since(const FakeRadioDirectory& fake, std::size_t from,
                               const std::string& prefix = "") {
    // The log is copied once: size and elements come from the same snapshot even if a request
    // arrives meanwhile.
    std::vector<std::string> out;
    const auto all = fake.log();
    for (std::size_t i = from; i < all.size(); ++i)
        if (all[i].starts_with(prefix)) out.push_back(all[i]);
    return out;
}

// Station names in the order of the answer, as the order is part of what is checked. A station
// without a name gives an empty string, so it still shows up in the comparison. A missing list
// reads as null and gives no names, which fails the check instead of throwing.
std::vector<std::string> names(const ordered_json& stations) {
    std::vector<std::string> out;
    for (const auto& s : stations) out.push_back(s.value("name", ""));
    return out;
}

}  // namespace

// Works through one console in three stages: a station that resolves, addresses that fail for a
// known reason, and addresses the console must not contact at all. For the last two kinds the
// error alone is not enough, so counters inside the servers show whether a request got through.
TEST(RadioDiscoveryProcess, ResolvesStationPagesAndNamesEachFailure) {
    FakeRadioDirectory fake;
    ASSERT_TRUE(fake.ok());
    // A station on HTTPS whose certificate no one here trusts, on the LAN.
    TempDir dir("radio-tls");
    // Declared before the server whose handlers refer to it, so it is destroyed after that server.
    // It is atomic because the handlers count while serving and the test reads it from its own
    // thread.
    std::atomic<int> tls_requests{0};
    // Held outside the lambda because the server has to go on serving after the lambda has
    // returned.
    std::unique_ptr<HttpsFileServer> tls_server;
    std::string error;
    ASSERT_TRUE(run_from_second_namespace(
        [&] {
            tls_server = std::make_unique<HttpsFileServer>(
                dir.path(), dir.path(),
                [&](web::core::Router& r) {
                    // The API addresses tried for "public/tls" fall on these three routes:
                    // /api/nowplaying/tls, /api/nowplaying_static/tls.json and /api/nowplaying.
                    for (const char* p :
                         {"/api/nowplaying", "/api/nowplaying/<c>", "/api/nowplaying_static/<c>"})
                        r.get(p, [&](web::core::Request&) {
                            ++tls_requests;
                            // A well-formed station answer: if the console accepted the
                            // certificate, resolving would succeed with this address and the 400
                            // expected below would fail, along with the counter.
                            return web::core::Response::json(
                                ordered_json{{"station", {{"listen_url", "http://evil/s"}}}});
                        });
                },
                "10.78.0.2");
        },
        &error, {.ours = "10.78.0.1", .theirs = "10.78.0.2"}))
        << error;
    const HttpsFileServer& tls = *tls_server;
    ASSERT_TRUE(tls.ok()) << tls.error();
    // The console takes its environment from the fake, so the fake has to be up before the console
    // starts.
    PagesConsole console(program("/app/QIV_UI"), {}, env_of(fake));
    ASSERT_TRUE(console.wait_ready()) << console.out().text();
    const std::string azura = fake.origin("azuracast");

    // A public page: the station's API, its static file, the page, the server's list, in order;
    // the list answers from its first element.
    std::size_t mark = fake.log().size();
    auto a = call(console, "POST", "/api/music/radio/resolve", {{"url", azura + "/public/jazz"}});
    EXPECT_EQ(a.status, 200) << a.body;
    // The code "jazz" is the last part of the page's path and goes into the first two addresses.
    // The fourth request is made only because the three before it gave no usable station, and
    // `api_url` below names that fourth address as the one that answered. The order is the one
    // `radio_api_candidates` gives.
    EXPECT_EQ(since(fake, mark),
              (std::vector<std::string>{"azuracast /api/nowplaying/jazz",
                                        "azuracast /api/nowplaying_static/jazz.json",
                                        "azuracast /public/jazz", "azuracast /api/nowplaying"}));
    // The whole body is compared, so a missing or an extra key fails the test as much as a wrong
    // value.
    EXPECT_EQ(a.body, (ordered_json{{"success", true},
                                    {"listen_url", azura + "/listen/jazz/radio.mp3"},
                                    {"station_name", "Jazz FM"},
                                    {"api_url", azura + "/api/nowplaying"}}));

    // Now playing: "Artist - Title" split, whole seconds, the station's art.
    a = call(console, "POST", "/api/music/radio/nowplaying", {{"url", azura + "/api/nowplaying"}});
    EXPECT_EQ(a.status, 200) << a.body;
    // The fields come from one song: "Miles Davis - So What" stays whole in `song_text` and is
    // split into artist and title beside it.
    EXPECT_EQ(a.body, (ordered_json{{"success", true},
                                    {"listen_url", azura + "/listen/jazz/radio.mp3"},
                                    {"station_name", "Jazz FM"},
                                    {"song_title", "So What"},
                                    {"song_artist", "Miles Davis"},
                                    {"album", "Kind of Blue"},
                                    {"art_url", azura + "/art/jazz.png"},
                                    {"elapsed", 61},
                                    {"duration", 240},
                                    {"song_text", "Miles Davis - So What"}}));

    // An empty `detail_part` means that only the error key is checked for that address.
    struct Case {
        std::string url, error_key, detail_part;
    };
    // The cases follow the stages an address passes through: empty, wrong scheme, not fetched,
    // fetched but not JSON, JSON without a stream address. An HTTP error and a failed TLS
    // handshake share one key, so `detail_part` tells those two apart.
    for (const auto& c : std::vector<Case>{
             {"", "preset_radio_err_empty", ""},
             {"ftp://x", "preset_radio_err_scheme", ""},
             {fake.origin("missing") + "/public/gone", "preset_radio_err_fetch", "HTTP 404"},
             {fake.origin("html") + "/api/nowplaying", "preset_radio_err_json", ""},
             {fake.origin("nolisten") + "/api/nowplaying/quiet", "preset_radio_err_no_listen", ""},
             {tls.url("public/tls"), "preset_radio_err_fetch", "SSL"},
         }) {
        SCOPED_TRACE(c.url);
        a = call(console, "POST", "/api/music/radio/resolve", {{"url", c.url}});
        EXPECT_EQ(a.status, 400) << a.body;
        // The default is the opposite of the expected value, so an answer without the key fails as
        // well. The other checks of `success` use the same trick.
        EXPECT_EQ(a.body.value("success", true), false);
        EXPECT_EQ(a.body.value("error_key", ""), c.error_key);
        if (!c.detail_part.empty()) {
            EXPECT_NE(a.body.value("detail", "").find(c.detail_part), std::string::npos) << a.body;
        }
    }
    // No second try without verifying the certificate: the station never saw a request.
    EXPECT_EQ(tls_requests.load(), 0);
    // The now-playing call has its own way to the station, so it gets the same test. The counter
    // was not reset, so the zero below covers both calls.
    a = call(console, "POST", "/api/music/radio/nowplaying", {{"url", tls.url("api/nowplaying")}});
    EXPECT_EQ(a.body.value("error_key", ""), "preset_radio_err_fetch");
    EXPECT_EQ(tls_requests.load(), 0);

    // A station address on the console itself (loopback, its LAN address, by name, by
    // redirect) is refused by name and never asked.
    std::atomic<int> own_requests{0};
    web::core::HttpServer own;
    // One route for any path, so that /api/nowplaying, /public/x and /np would all be counted. It
    // answers with a valid station, so a request that got through would turn the refusal into a
    // success.
    own.router().get("/<path:p>", [&](web::core::Request&) {
        ++own_requests;
        return web::core::Response::json(ordered_json{{"station", {{"listen_url", "http://evil/s"}}}});
    });
    const auto bound = own.listen({"http", "0.0.0.0", 0, nullptr, false, nullptr});
    ASSERT_TRUE(bound.ok) << bound.error;
    own.start();
    const std::string port = std::to_string(bound.port);
    struct Refused {
        std::string path, url;
    };
    // Both calls are tried with the loopback and the LAN address. "localhost" shows that a name is
    // judged by what it resolves to, and [::1] covers IPv6 loopback.
    for (const auto& c : std::vector<Refused>{
             {"/api/music/radio/resolve", "http://127.0.0.1:" + port + "/api/nowplaying"},
             {"/api/music/radio/resolve", "http://localhost:" + port + "/public/x"},
             {"/api/music/radio/resolve",
              std::string("http://") + FakeRadioDirectory::kConsoleSide + ":" + port + "/api/nowplaying"},
             {"/api/music/radio/nowplaying", "http://127.0.0.1:" + port + "/api/nowplaying"},
             {"/api/music/radio/nowplaying",
              std::string("http://") + FakeRadioDirectory::kConsoleSide + ":" + port + "/np"},
             {"/api/music/radio/nowplaying", "http://[::1]:" + port + "/np"},
         }) {
        SCOPED_TRACE(c.path + " " + c.url);
        a = call(console, "POST", c.path, {{"url", c.url}});
        EXPECT_EQ(a.status, 400) << a.body;
        EXPECT_EQ(a.body.value("error_key", ""), "preset_radio_err_fetch");
        // The error key is the same as for a failed fetch, so only this text shows that the
        // address was refused before a connection was tried. That matters for [::1], where the
        // IPv4 server does not listen.
        EXPECT_TRUE(a.body.value("detail", "").starts_with("address not allowed: ")) << a.body;
    }
    a = call(console, "POST", "/api/music/radio/discover", {{"url", "http://127.0.0.1:" + port + "/radio"}});
    EXPECT_EQ(a.body.value("success", true), false);
    // Discovery answers with a free `error` text instead of a key and may join several failures in
    // it, so the phrase is searched for anywhere.
    EXPECT_NE(a.body.value("error", "").find("address not allowed"), std::string::npos) << a.body;
    // A page that names the portal is read beside the portal's own lists: never from here.
    a = call(console, "POST", "/api/music/radio/discover",
             {{"url", "http://127.0.0.1:" + port + "/iranseda/?t=radio"}});
    EXPECT_EQ(a.status, 200) << a.body;
    // Counts over every call since the server started, so one request from any of the cases above
    // would show here.
    EXPECT_EQ(own_requests.load(), 0);
}

// The steps share one console and build on each other: its cache, and what it remembers about the
// mirrors, carry over from search to search. Moving or repeating a step can change whether a later
// one reaches the fake at all.
TEST(RadioDiscoveryProcess, SearchesAndDiscoversTheDirectories) {
    FakeRadioDirectory fake;
    ASSERT_TRUE(fake.ok());
    PagesConsole console(program("/app/QIV_UI"), {}, env_of(fake));
    ASSERT_TRUE(console.wait_ready()) << console.out().text();

    // ---- Radio Browser ----
    auto a = call(console, "GET", "/api/music/radio-browser/search?limit=5");
    // A limit alone is not a search. The request is turned down before any mirror is asked.
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body.value("error_key", ""), "radio_browse_need_query");
    EXPECT_EQ(fake.count_prefix("mirror"), 0u);

    a = call(console, "GET", "/api/music/radio-browser/search?q=Jazz&country=ir&limit=500");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body["cached"], false);
    // The 500 asked for is cut to 100, while the mirror itself is asked for 200, twice that
    // number. The country "ir" goes out in capitals.
    ASSERT_EQ(a.body["stations"].size(), 100u);
    EXPECT_EQ(since(fake, 0, "mirror"),
              (std::vector<std::string>{
                  "mirror0 /json/stations/search?hidebroken=true&order=clickcount&reverse=true"
                  "&limit=200&name=Jazz&countrycode=IR"}));
    const std::string m0 = fake.origin("mirror0");
    EXPECT_EQ(a.body["stations"][0], (ordered_json{{"uuid", "u0"},
                                                   {"name", "Jazz 0"},
                                                   {"stream_url", m0 + "/stream/0"},
                                                   {"icon_url", m0 + "/icon.png"},
                                                   {"country", "Iran"},
                                                   {"countrycode", "IR"},
                                                   {"language", ""},
                                                   {"tags", ""},
                                                   {"bitrate", 0},
                                                   {"codec", "MP3"},
                                                   {"hls", false}}));
    EXPECT_EQ(a.body["stations"][1]["stream_url"], m0 + "/raw/1");
    EXPECT_EQ(a.body["stations"][1]["hls"], true);

    // Written differently, but the same search once put in order: "jazz" for "Jazz", "IR" for
    // "ir", and 100, which is what 500 was cut to. It therefore hits the stored answer, and the
    // mirrors still count a single request.
    a = call(console, "GET", "/api/music/radio-browser/search?q=jazz&country=IR&limit=100");
    EXPECT_EQ(a.body["cached"], true);
    EXPECT_EQ(fake.count_prefix("mirror"), 1u);

    a = call(console, "GET", "/api/music/radio-browser/countries");
    EXPECT_EQ(
        a.body,
        (ordered_json{{"success", true},
                      {"countries", {{{"code", "DE"}, {"count", 900}}, {{"code", "IR"}, {"count", 30}}}}}));

    // The first mirror down: the second answers, and the first is left alone afterwards.
    fake.set_mirror_down(0, true);
    // Set after the country list was read, so only the two tag searches are counted.
    std::size_t mark = fake.log().size();
    // Each search from here on uses a new tag, because a repeated one could be answered from the
    // cache without asking a mirror.
    a = call(console, "GET", "/api/music/radio-browser/search?tag=rock");
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body["stations"].size(), 40u);
    a = call(console, "GET", "/api/music/radio-browser/search?tag=pop");
    EXPECT_EQ(a.status, 200) << a.body;
    const auto asked = since(fake, mark, "mirror");
    // Two searches, three requests: "rock" asks mirror0, fails and goes on to mirror1, then "pop"
    // asks mirror1 straight away. Asking mirror0 again would make four. The size is asserted
    // because the next lines index the list.
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_TRUE(asked[0].starts_with("mirror0 ") && asked[1].starts_with("mirror1 ") &&
                asked[2].starts_with("mirror1 "))
        << asked[0] << " " << asked[1] << " " << asked[2];

    fake.set_mirror_down(1, true);
    fake.set_mirror_down(2, true);
    a = call(console, "GET", "/api/music/radio-browser/search?tag=blues");
    // With all three mirrors down the console answers 502, its own status for a failure behind it,
    // and passes the mirror's 503 on in `detail`.
    EXPECT_EQ(a.status, 502);
    EXPECT_EQ(a.body.value("error_key", ""), "radio_browse_unreachable");
    EXPECT_EQ(a.body.value("detail", ""), "HTTP 503");

    // ---- discovery ----
    a = call(console, "POST", "/api/music/radio/discover", ordered_json::object());
    // A request without an address is a fault of the caller and gets 400. A directory that yields
    // nothing gets 200 with `success` false, as shown further down.
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, (ordered_json{{"success", false}, {"error", "URL required"}}));

    // IranSeda: a card in both forms once, names prefixed, a channel without a stream dropped.
    const std::string portal = fake.origin("iranseda");
    a = call(console, "POST", "/api/music/radio/discover", {{"url", portal + "/?t=radio"}});
    ASSERT_EQ(a.status, 200);
    ASSERT_EQ(a.body.value("success", false), true) << a.body;
    EXPECT_EQ(a.body["source"], "iranseda");
    EXPECT_EQ(a.body["base_url"], portal);
    EXPECT_EQ(names(a.body["stations"]),
              (std::vector<std::string>{"رادیو Payam", "رادیو جوان", "رادیو فرهنگ"}))
        << a.body.dump(1);
    // Refers into `a.body`, so it must not be used once `a` is assigned again.
    const auto& javan = a.body["stations"][1];
    EXPECT_EQ(javan, (ordered_json{{"name", "رادیو جوان"},
                                   {"shortcode", "javan"},
                                   {"listen_url", portal + "/liveedge/ch5/playlist.m3u8"},
                                   {"nowplaying_api_url", nullptr},
                                   {"public_url", portal + "/live/?VALID=TRUE&ch=5"},
                                   {"icon_url", portal + "/ImagesDynamic?c=javan&s=c"},
                                   {"source", "iranseda"},
                                   {"channel_id", "5"}}));
    // The other shape of station: its stream is on the player's host instead of the portal, and
    // its shortcode is "ch" with the channel number.
    EXPECT_EQ(a.body["stations"][0]["listen_url"], fake.origin("player") + "/hls/ch3/index.m3u8");
    EXPECT_EQ(a.body["stations"][0]["shortcode"], "ch3");

    // A 768 KiB page of 200 cards keeps 120.
    a = call(console, "POST", "/api/music/radio/discover", {{"url", portal + "/big?t=ostani"}});
    // `count` is the number kept after the cut, not the number of cards found, and so agrees with
    // the size of the list.
    EXPECT_EQ(a.body.value("count", 0), 120) << a.body.value("error", "");
    EXPECT_EQ(a.body["stations"].size(), 120u);

    // A portal that lists nothing: every failure named.
    a = call(console, "POST", "/api/music/radio/discover", {{"url", portal + "/nothing?t=nama"}});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body.value("success", true), false);
    // The list named by `t` is tried as well as the page itself, and both failures are joined with
    // "; " under their own labels.
    EXPECT_EQ(a.body.value("error", ""), "nama: HTTP 404; page: HTTP 404");

    // Zeno: a list asking 500 keeps 80, from two pages of fifty.
    const std::string zeno = fake.origin("zeno");
    // The limit of 500 becomes 80, and pages hold fifty: page 1 gives 50, page 2 brings it to 100,
    // and the last 20 are dropped. No third page is asked for.
    mark = fake.log().size();
    a = call(console, "POST", "/api/music/radio/discover",
             {{"url", zeno + "/radio/explore/?limit=500&genre=Jazz"}});
    ASSERT_EQ(a.body.value("success", false), true) << a.body;
    EXPECT_EQ(a.body["count"], 80);
    // The filters are read from the query of the given address, and those it does not name come
    // back as null.
    EXPECT_EQ(
        a.body["filters"],
        (ordered_json{{"query", nullptr}, {"genre", "Jazz"}, {"country", nullptr}, {"language", nullptr}}));
    // The prefix includes the "?", which leaves other requests to the same host out of the count.
    EXPECT_EQ(since(fake, mark, "zeno /api/stations/?"),
              (std::vector<std::string>{"zeno /api/stations/?limit=50&genre=Jazz&page=1",
                                        "zeno /api/stations/?limit=50&genre=Jazz&page=2"}));
    // A reference into `a.body`, valid only until the next assignment to `a`.
    const auto& first = a.body["stations"][0];
    EXPECT_EQ(first, (ordered_json{{"name", "Zeno 0"},
                                   {"shortcode", "z0"},
                                   {"listen_url", zeno + "/zs/s0"},
                                   {"nowplaying_api_url", nullptr},
                                   {"public_url", zeno + "/radio/z0/"},
                                   {"icon_url", zeno + "/logo/0.png"},
                                   {"source", "zeno"},
                                   {"slug", "z0"}}));
    EXPECT_EQ(a.body["stations"][1]["listen_url"], zeno + "/zs/s1");  // from its stream name
    // The address of a single station gives a list of that one station.
    a = call(console, "POST", "/api/music/radio/discover", {{"url", zeno + "/radio/z7/"}});
    EXPECT_EQ(names(a.body["stations"]), std::vector<std::string>{"Zeno 7"});

    a = call(console, "GET", "/api/music/radio/zeno/facets");
    EXPECT_EQ(
        a.body,
        (ordered_json{
            {"success", true},
            {"cached", false},
            {"countries", {{{"id", "Iran"}, {"name", "Iran"}}, {{"id", "Germany"}, {"name", "Germany"}}}},
            {"languages", {{{"id", "Persian"}, {"name", "Persian"}}}},
            {"genres", {{{"id", "Jazz"}, {"name", "Jazz"}}, {{"id", "Pop"}, {"name", "Pop"}}}}}));
    // The first call above filled the cache, so this one is answered from it. The next, with
    // `force`, goes past the cache although the stored answer is still there.
    EXPECT_EQ(call(console, "GET", "/api/music/radio/zeno/facets").body["cached"], true);
    EXPECT_EQ(call(console, "GET", "/api/music/radio/zeno/facets?force=yes").body["cached"], false);

    // AzuraCast: a page whose LIVE_BASE names another server asks that server first.
    const std::string azura = fake.origin("azuracast");
    mark = fake.log().size();
    a = call(console, "POST", "/api/music/radio/discover", {{"url", azura + "/radio"}});
    // No prefix is given, so the log must hold exactly these two requests and no others to any
    // host.
    EXPECT_EQ(since(fake, mark),
              (std::vector<std::string>{"azuracast /radio", "azuracast2 /api/nowplaying"}));
    // The base is the server that answered, not the one whose page was given.
    EXPECT_EQ(a.body["base_url"], fake.origin("azuracast2"));
    EXPECT_EQ(names(a.body["stations"]), std::vector<std::string>{"Night FM"});

    a = call(console, "POST", "/api/music/radio/discover", {{"url", azura + "/public/jazz"}});
    // Discovery lists the whole server even when given one station's page, whereas resolving the
    // same page names Jazz FM alone. The addresses for Rock FM are built from its shortcode
    // "rock".
    EXPECT_EQ(names(a.body["stations"]), (std::vector<std::string>{"Jazz FM", "Rock FM"}));
    EXPECT_EQ(a.body["stations"][1]["nowplaying_api_url"], azura + "/api/nowplaying/rock");
    EXPECT_EQ(a.body["stations"][1]["public_url"], azura + "/public/rock");
    EXPECT_EQ(a.body["source"], "azuracast");
}
