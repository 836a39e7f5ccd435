/*
 * Imitates several radio directories with one HTTP server that listens once per role, each on an
 * address in a second namespace. Every GET reaches answer(), which takes the role from the
 * listener that received it, logs the request and picks a canned reply by role and path. Replies
 * mix good entries with odd or incomplete ones and link to the roles' own origins. Those origins
 * are known only after the constructor has opened the listeners, and console_env() then passes
 * them on as settings. The log, the mirror switches and the jazz URL are guarded by a mutex, since
 * tests use them while requests run.
 */
#include "tests/support/fake_radio_directory.hpp"

#include <nlohmann/json.hpp>

#include "tests/support/second_namespace.hpp"
#include "web/core/http.hpp"
#include "web/core/http_server.hpp"
#include "web/core/router.hpp"

namespace qiv::test {

using nlohmann::ordered_json;
using web::core::Request;
using web::core::Response;

namespace {

// `name` becomes the listener's name, by which answer() tells the roles apart. Roles may share an
// address, as the mirrors do, because each gets a port of its own.
struct RadioRole {
    const char* name;
    const char* address;
};
// Outside the console's machine, as the real directories are: a URL a request names never
// leads to the console itself.
constexpr RadioRole kRadioRoles[] = {
    {"azuracast", "10.79.0.2"}, {"azuracast2", "10.79.0.4"}, {"iranseda", "10.79.0.5"},
    {"player", "10.79.0.3"},    {"zeno", "10.79.0.6"},       {"mirror0", "10.79.0.2"},
    {"mirror1", "10.79.0.2"},   {"mirror2", "10.79.0.2"},    {"missing", "10.79.0.11"},
    {"html", "10.79.0.12"},     {"nolisten", "10.79.0.13"}};

// A 1x1 PNG, for station icons.
const std::string kRadioIcon(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01\x08\x04"
    "\x00\x00\x00\xb5\x1c\x0c\x02\x00\x00\x00\x0b\x49\x44\x41\x54\x78\xda\x63\x64\x60\x00\x00\x00\x06\x00\x02"
    "\x30\x81\xd0\x2f\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    68);

Response json_answer(const ordered_json& v, int status = 200) {
    return Response::json(v, status);
}

// A missing parameter and an empty one look the same to the callers, which then use their
// defaults.
std::string radio_query(const Request& req, const char* key) {
    return req.query_param(key).value_or("");
}

// The value types differ on purpose of the reply's shape: `elapsed` is a fraction, `duration` a
// number inside a string, and the song's title is empty, so only `text` names the artist and
// track.
ordered_json azuracast_entry(const std::string& origin, const std::string& code, const std::string& name) {
    return {{"station",
             {{"name", name},
              {"shortcode", code},
              {"listen_url", origin + "/listen/" + code + "/radio.mp3"},
              {"art", origin + "/art/" + code + ".png"}}},
            {"now_playing",
             {{"elapsed", 61.7},
              {"duration", "240"},
              {"song", {{"title", ""}, {"text", "Miles Davis - So What"}, {"album", "Kind of Blue"}}}}}};
}

}  // namespace

FakeRadioDirectory::FakeRadioDirectory() : server_(std::make_unique<web::core::HttpServer>()) {
    server_->router().add("GET", "/", [this](Request& req) { return answer(req); });
    server_->router().add("GET", "/<path:rest>", [this](Request& req) { return answer(req); });
    std::string error;
    // The listeners must be opened inside the callback, where the addresses listed below exist. A
    // role added with a new address needs that address in `theirs` or `more_theirs` too.
    const bool joined = run_from_second_namespace(
        [this] {
            ok_ = true;
            for (const auto& role : kRadioRoles) {
                const auto res = server_->listen({role.name, role.address, 0, nullptr, false, nullptr});
                // One failed listener makes the result false for good, though the loop goes on
                // with the rest.
                ok_ = ok_ && res.ok;
                // The port was requested as 0, so the real one is known only from the result.
                origins_.emplace_back(role.name,
                                      std::string("http://") + role.address + ":" + std::to_string(res.port));
            }
            // Started after the loop, so `origins_` is complete before a handler reads it;
            // origin() takes no lock and relies on that.
            server_->start();
        },
        &error,
        {.ours = kConsoleSide,
         .theirs = "10.79.0.2",
         .more_theirs = {"10.79.0.3", "10.79.0.4", "10.79.0.5", "10.79.0.6", "10.79.0.11", "10.79.0.12",
                         "10.79.0.13"}});
    // Success needs both a callback that opened every listener and a namespace call that itself
    // succeeded.
    ok_ = ok_ && joined;
}

// The handlers hold `this`, so the server is stopped before the members they use are destroyed.
FakeRadioDirectory::~FakeRadioDirectory() {
    server_->stop();
}

std::string FakeRadioDirectory::origin(const std::string& role) const {
    for (const auto& [name, o] : origins_)
        if (name == role) return o;
    return "";
}

// The two DOMAIN settings are bare addresses without scheme or port and repeat those in the role
// table, so they must change together. The Zeno stream base ends in "/zs", the same path that
// answer() puts into its stream URLs.
std::vector<std::pair<std::string, std::string>> FakeRadioDirectory::console_env() const {
    return {
        {"QIV_RADIO_BROWSER_MIRRORS", origin("mirror0") + "," + origin("mirror1") + "," + origin("mirror2")},
        {"QIV_IRANSEDA_PORTAL", origin("iranseda")},
        {"QIV_IRANSEDA_PLAYER", origin("player")},
        {"QIV_IRANSEDA_DOMAIN", "10.79.0.5"},
        {"QIV_ZENO_SITE", origin("zeno")},
        {"QIV_ZENO_STREAM", origin("zeno") + "/zs"},
        {"QIV_ZENO_DOMAIN", "10.79.0.6"}};
}

// An empty `url` brings back the built-in address, because answer() only replaces it when this is
// not empty.
void FakeRadioDirectory::set_jazz_listen_url(const std::string& url) {
    std::lock_guard lk(mu_);
    jazz_listen_ = url;
}

// `mirror` is the digit that ends the role's name, from 0 to 2.
void FakeRadioDirectory::set_mirror_down(int mirror, bool down) {
    std::lock_guard lk(mu_);
    down_[mirror] = down;
}

std::vector<std::string> FakeRadioDirectory::log() const {
    std::lock_guard lk(mu_);
    return log_;
}

// Entries read "role target", so the prefix "azuracast" also counts "azuracast2"; put the space
// after the role to count just one.
std::size_t FakeRadioDirectory::count_prefix(const std::string& prefix) const {
    std::lock_guard lk(mu_);
    std::size_t n = 0;
    for (const auto& l : log_) n += l.starts_with(prefix);
    return n;
}

Response FakeRadioDirectory::answer(Request& req) {
    const std::string role = req.listener.name;
    const std::string self = origin(role);
    bool down = false;
    {
        std::lock_guard lk(mu_);
        log_.push_back(role + " " + req.target);
        // The last character is turned into an index: "mirror2" gives '2' - '0' = 2. The flag is
        // read under the same lock as the log entry, so a refused request is logged as well.
        if (role.starts_with("mirror")) down = down_[role.back() - '0'];
    }
    const std::string& path = req.path;
    // Images are answered before the role is looked at, so even "missing" and a mirror that is
    // down serve them.
    if (path.ends_with(".png") || path == "/ImagesDynamic")
        return Response::text(kRadioIcon, 200, "image/png");

    if (role == "missing") return Response::text("no such page", 404);
    if (role == "html") return Response::html("<html><body>A station's home page</body></html>");
    // The station has a name but no stream address, and the reply is the same for any path.
    if (role == "nolisten")
        return json_answer({{"station", {{"name", "Quiet FM"}}}, {"now_playing", ordered_json::object()}});

    if (role == "azuracast" || role == "azuracast2") {
        if (path == "/api/nowplaying") {
            if (role == "azuracast2")
                return json_answer(ordered_json::array({azuracast_entry(self, "night", "Night FM")}));
            ordered_json list = ordered_json::array(
                {azuracast_entry(self, "jazz", "Jazz FM"), azuracast_entry(self, "rock", "Rock FM")});
            // This entry has neither a stream address nor a now-playing part.
            list.push_back({{"station", {{"name", "Silent"}, {"shortcode", "silent"}}}});
            {
                std::lock_guard lk(mu_);
                // Index 0 is the jazz entry, so it has to stay first in the list above.
                if (!jazz_listen_.empty()) list[0]["station"]["listen_url"] = jazz_listen_;
            }
            return json_answer(list);
        }
        if (path == "/public/jazz") return Response::html("<html><body>Jazz FM's player</body></html>");
        // This page belongs to one installation but names the other's origin in its script, so the
        // stations have to be looked up there.
        if (path == "/radio")
            return Response::html(R"(<html><script>const LIVE_BASE = ")" + origin("azuracast2") +
                                  R"(/";</script><body>Listen live</body></html>)");
        return Response::text("not found", 404);
    }

    if (role == "mirror0" || role == "mirror1" || role == "mirror2") {
        if (down) return Response::text("mirror down", 503);
        // Besides one ordinary entry the list holds a lower-case code, a three-letter code and a
        // country with no stations.
        if (path == "/json/countrycodes")
            return json_answer(ordered_json::array({{{"name", "ir"}, {"stationcount", 30}},
                                                    {{"name", "DE"}, {"stationcount", 900}},
                                                    {{"name", "XYZ"}, {"stationcount", 5}},
                                                    {{"name", "fr"}, {"stationcount", 0}}}));
        if (path == "/json/stations/search") {
            const int limit = std::stoi(radio_query(req, "limit").empty() ? "10" : radio_query(req, "limit"));
            const std::string name = radio_query(req, "name");
            ordered_json out = ordered_json::array();
            // The first three items are unusable: a bare number, an entry without a name and one
            // with an ftp address. They count towards the limit, so a limit of 10 leaves 7 good
            // stations, and a limit of 3 or less still returns these three.
            out.push_back(7);
            out.push_back({{"name", ""}, {"url", "http://x/s"}});
            out.push_back({{"name", name + " FTP"}, {"url_resolved", "ftp://x/s"}});
            // The fields vary with `i`: odd stations have an empty `url_resolved` and are marked
            // as HLS, and every third one from 0 has a null bitrate. Station 3 therefore has only
            // `url` and no bitrate. Names carry a space at both ends.
            for (int i = 0; out.size() < static_cast<std::size_t>(limit); ++i)
                out.push_back({{"stationuuid", "u" + std::to_string(i)},
                               {"name", " " + name + " " + std::to_string(i) + " "},
                               {"url", self + "/raw/" + std::to_string(i)},
                               {"url_resolved", i % 2 ? "" : self + "/stream/" + std::to_string(i)},
                               {"favicon", self + "/icon.png"},
                               {"country", "Iran"},
                               {"countrycode", radio_query(req, "countrycode")},
                               {"tags", radio_query(req, "tag")},
                               {"bitrate", i % 3 ? ordered_json(128) : ordered_json(nullptr)},
                               {"codec", "MP3"},
                               {"hls", i % 2}});
            return json_answer(out);
        }
        return Response::text("not found", 404);
    }

    if (role == "iranseda" || role == "player") {
        const std::string player = origin("player");
        // Portal links spell the parameter `ch` and player links `CH`; either is accepted here.
        const std::string ch =
            radio_query(req, "ch").empty() ? radio_query(req, "CH") : radio_query(req, "ch");
        // The first link has a plain ampersand and the others an escaped one, and channel 12's
        // name contains a run of spaces, so a reader has to unescape and tidy what it finds.
        if (path == "/listChannels/" && radio_query(req, "t") == "radio") {
            // Channel 3 by its link only (first, away from the other cards' names), 5 in both
            // card forms, 12 and 7 by the player call only.
            return Response::html(
                "<html><body>"
                "<div class=\"card\"><a href=\"" +
                self + "/live/?VALID=TRUE&ch=3\">Payam</a></div><!-- " + std::string(1000, '-') +
                " -->"
                "<div class=\"card\"><a onclick=\"openPlayer('" +
                player +
                "/live-player/?VALID=TRUE&amp;CH=12&amp;t=b')\">"
                "<img src=\"/ImagesDynamic?c=farhang&amp;s=c\"><span class=\"ott-name\">رادیو   "
                "فرهنگ</span></a></div>"
                "<div class=\"card\"><a onclick=\"openPlayer('" +
                player +
                "/live-player/?VALID=TRUE&amp;CH=5')\"><img src=\"/ImagesDynamic?c=javan&amp;s=c\">"
                "<span class=\"ott-name\">جوان</span></a><a "
                "href=\"/live/?VALID=TRUE&amp;ch=5\">جوان</a></div>"
                "<div class=\"card\"><a onclick=\"openPlayer('" +
                player +
                "/live-player/?VALID=TRUE&amp;CH=7')\"><span class=\"ott-name\">Radio Silent</span></a></div>"
                "</body></html>");
        }
        if (path == "/listChannels/" && radio_query(req, "t") == "ostani")
            return Response::html("<html><body>No channels today</body></html>");
        if (path == "/big") {
            // 200 cards of 3900 bytes: a page just under the portal's 768 KiB cap.
            std::string page = "<html><body>";
            // 200 cards of 3900 bytes make 780000, and the opening and closing tags add 26. That
            // stays below 768 KiB, which is 786432 bytes. The numbers 1000 to 1199 have four
            // digits, which is how the "/live/" branch below recognises them.
            for (int i = 0; i < 200; ++i) {
                const std::string n = std::to_string(1000 + i);
                std::string card = "<div class=\"card\"><a onclick=\"openPlayer('" + player +
                                   "/live-player/?VALID=TRUE&amp;CH=" + n +
                                   "')\"><span class=\"ott-name\">شبکه " + n + "</span></a><!-- ";
                // The 10 is the length of the closing text, so each card is exactly 3900 bytes.
                // The card must be no longer than 3890 before this, or the unsigned subtraction
                // wraps.
                card += std::string(3900 - card.size() - 10, 'x') + " --></div>";
                page += card;
            }
            return Response::html(page + "</body></html>");
        }
        // Three candidates are offered: one on a foreign host, one on this origin, and one whose
        // address is followed by a backslash before the quote, where a reader must stop.
        if (path == "/live/" && ch == "5")
            return Response::html(
                "<script>var a = 'https://elsewhere.test/ch5/index.m3u8';"
                "var b = \"" +
                self +
                "/origin/ch5/playlist.m3u8\";"
                "var c = \"" +
                self + "/liveedge/ch5/playlist.m3u8\\\";</script>");
        if (path == "/live/" && (ch == "12" || ch.size() == 4))
            return Response::html("<video src=\"" + self + "/cdn/ch" + ch + "/playlist.m3u8\"></video>");
        // Channel 3 has a stream only on the player page, although the channel list links it to
        // "/live/", which answers "Off air".
        if (path == "/live-player/" && ch == "3")
            return Response::html("<script>player.load('" + self + "/hls/ch3/index.m3u8');</script>");
        // Must follow the channel cases above, since it catches both paths for the channels left
        // over, such as 7.
        if (path == "/live/" || path == "/live-player/") return Response::html("<p>Off air</p>");
        if (path == "/") return Response::html("<html><body>The portal</body></html>");
        return Response::text("not found", 404);
    }

    if (role == "zeno") {
        if (path == "/api/stations/countries/")
            return json_answer(ordered_json::array({{{"name", "Iran"}}, {{"name", "Germany"}}}));
        // Here the array is wrapped in `data`, unlike the countries, and the genres below mix
        // `title` and `name` as the key.
        if (path == "/api/stations/languages/")
            return json_answer({{"data", ordered_json::array({{{"name", "Persian"}}})}});
        if (path == "/api/stations/genres/")
            return json_answer(ordered_json::array({{{"title", "Jazz"}}, {{"name", "Pop"}}}));
        if (path == "/api/stations/") {
            const int page = std::stoi(radio_query(req, "page").empty() ? "1" : radio_query(req, "page"));
            ordered_json data = ordered_json::array();
            for (int i = 0; i < 50; ++i) {
                // Page 1 gives z0 to z49 and page 2 gives z50 to z99. Every page is full, so a
                // caller that reads until a short page would not finish.
                const std::string n = std::to_string((page - 1) * 50 + i);
                data.push_back(
                    {{"slug", "z" + n}, {"title", "Zeno " + n}, {"logo", self + "/logo/" + n + ".png 2x"}});
            }
            return json_answer({{"data", data}});
        }
        const std::string prefix = "/api/stations/z";
        // One station's details, with or without a closing slash: "/api/stations/z7/" leaves "7".
        // The rest has to start with a number, or stoi() throws.
        if (path.starts_with(prefix)) {
            std::string n = path.substr(prefix.size());
            if (n.ends_with("/")) n.pop_back();
            const int i = std::stoi(n);
            ordered_json d = {{"slug", "z" + n}, {"name", "Zeno " + n}};
            // Odd stations give just a stream name, such as "s7", to be joined to the stream base;
            // even ones give a whole URL that ends in a semicolon.
            if (i % 2)
                d["streamName"] = "s" + n;
            else
                d["streamURL"] = self + "/zs/s" + n + ";";
            return json_answer(d);
        }
        return Response::text("not found", 404);
    }
    return Response::text("not found", 404);
}

}  // namespace qiv::test
