/*
 * Finds radio stations for the music page and turns an address into something playable. An address
 * is sent to the IranSeda, Zeno or AzuraCast search by its host or text, and the three answer in
 * one common shape; directory searches go to the Radio Browser mirrors instead. Network work
 * passes through small fetch helpers that return an error text, and the slow per-station lookups
 * run on a thread pool that writes into numbered slots. Caches for listen addresses, directory
 * answers and filter lists sit in one state object behind three locks, which are released before a
 * network request begins. The routes at the end turn results and exceptions into JSON answers.
 */
#include "web/media/radio_discovery.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "audio/radio_nowplaying.hpp"
#include "common/clock.hpp"
#include "common/env.hpp"
#include "common/http_client.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/pattern.hpp"
#include "common/text.hpp"
#include "common/thread_name.hpp"
#include "web/core/http.hpp"
#include "web/core/router.hpp"

namespace qiv::web::media {

using core::Request;
using core::Response;

namespace {

constexpr const char* kNowPlayingAgent = "REZAZE-WebConsole/1.0";
constexpr const char* kPageScanAgent = "Mozilla/5.0 (QIV-Radio-Discover/1.0)";
constexpr const char* kStationListAgent = "Mozilla/5.0";
constexpr const char* kIranSedaAgent = "Mozilla/5.0 (QIV-IranSeda-Discover/1.0)";
constexpr const char* kZenoAgent = "Mozilla/5.0 (QIV-Zeno-Discover/1.0)";
constexpr const char* kHtmlAccept = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
constexpr std::size_t kPageScanBytes = 131072;
constexpr std::size_t kStationListBytes = 524288;
constexpr std::size_t kIranSedaBytes = 786432;
constexpr std::size_t kZenoBytes = 1048576;
// 8u << 20 is 8388608 bytes, far above the page limits here, because a directory answer can hold
// up to 200 stations.
constexpr std::size_t kBrowserBytes = 8u << 20;  // no cap of its own: the client's usual bound
constexpr std::size_t kIranSedaMaxCards = 120;
constexpr int kZenoPageSize = 50;
constexpr int kZenoDefaultWanted = 80;
// This and the two lifetimes below are seconds on the monotonic clock: a day for the country list,
// five minutes for a failed mirror and an hour for the Zeno filters.
constexpr double kCountriesTtl = 86400;
constexpr double kBadMirrorSeconds = 300;
constexpr double kFacetsTtl = 3600;
constexpr const char* kRadioPrefix = "رادیو";

// ---- addresses ----

struct UrlSplit {
    std::string scheme;  // lower-cased; empty when the text has no "://"
    std::string netloc;  // host[:port]
    std::string path;
    std::string query;
    std::string origin() const { return scheme + "://" + netloc; }
    // Drops a user part up to the last "@", then the port, and lower-cases the rest:
    // "User@Host:8000" gives "host". A bracketed IPv6 literal is handled first, because its own
    // colons would otherwise be taken for the port separator.
    std::string host() const {
        std::string h = netloc.substr(netloc.rfind('@') == std::string::npos ? 0 : netloc.rfind('@') + 1);
        if (h.starts_with('[')) return common::to_lower(h.substr(1, h.find(']') - 1));
        return common::to_lower(h.substr(0, h.find(':')));
    }
};

UrlSplit split_url(const std::string& url) {
    UrlSplit u;
    std::string rest = url;
    if (const auto p = rest.find("://"); p != std::string::npos) {
        u.scheme = common::to_lower(rest.substr(0, p));
        rest = rest.substr(p + 3);
    }
    // The fragment goes first; otherwise a "?" or "/" inside it would be read as part of the query
    // or path.
    if (const auto h = rest.find('#'); h != std::string::npos) rest.resize(h);
    const auto end = rest.find_first_of("/?");
    u.netloc = rest.substr(0, end);
    rest = end == std::string::npos ? "" : rest.substr(end);
    const auto q = rest.find('?');
    u.path = rest.substr(0, q);
    if (q != std::string::npos) u.query = rest.substr(q + 1);
    return u;
}

// Repeated and trailing slashes leave no empty segments, so "//api//nowplaying/" gives "api" and
// "nowplaying" and callers can test positions directly.
std::vector<std::string> segments_of(const std::string& path) {
    std::vector<std::string> out;
    for (auto& s : common::split(path, '/'))
        if (!s.empty()) out.push_back(std::move(s));
    return out;
}

// Decodes form-style text: "%41+b" gives "A b". A "%" without two hex digits after it stays as it
// is, so "50%" survives, and std::stoi is reached with valid digits. The result is raw bytes and
// need not be valid UTF-8.
std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The first value of each query key.
std::map<std::string, std::string> query_of(const std::string& query) {
    std::map<std::string, std::string> out;
    for (const auto& pair : common::split(query, '&')) {
        if (pair.empty()) continue;
        const auto eq = pair.find('=');
        const std::string key = percent_decode(pair.substr(0, eq));
        // emplace keeps the earlier value, so "t=radio&t=nama" gives "radio". A key without "=" is
        // stored with an empty value.
        out.emplace(key, eq == std::string::npos ? "" : common::trim(percent_decode(pair.substr(eq + 1))));
    }
    return out;
}

// `prefix` must already be lower-case, since the text alone is folded. The same holds for `part`
// in contains_ci below.
bool starts_with_ci(const std::string& text, std::string_view prefix) {
    return common::to_lower(text.substr(0, prefix.size())) == prefix;
}

bool contains_ci(const std::string& text, std::string_view part) {
    return common::to_lower(text).find(part) != std::string::npos;
}

std::string with_scheme(const std::string& url, const char* scheme) {
    if (starts_with_ci(url, "http://") || starts_with_ci(url, "https://")) return url;
    return std::string(scheme) + "://" + url;
}

std::string strip_trailing(std::string s, char c) {
    while (!s.empty() && s.back() == c) s.pop_back();
    return s;
}

// Whether `host` is `domain` or a name below it.
bool on_domain(const std::string& host, const std::string& domain) {
    const std::string d = common::to_lower(common::trim(domain));
    if (d.empty()) return false;
    return host == d || host.ends_with("." + d);
}

// ---- fetching ----

struct Fetched {
    bool ok = false;
    std::string body;   // UTF-8, undecodable bytes replaced
    std::string error;  // the failure text
};

// `reach`: what a URL that came from a request may lead to (never this machine).
Fetched fetch(const std::string& url, const char* agent, const char* accept, std::chrono::seconds timeout,
              std::size_t max_bytes, bool persian = false, common::Reach reach = common::Reach::Anywhere) {
    common::HttpOptions opts;
    opts.timeout = timeout;
    opts.reach = reach;
    opts.follow_redirects = true;
    opts.max_body_bytes = max_bytes;
    opts.headers = {{"User-Agent", agent}, {"Accept", accept}};
    if (persian) opts.headers.emplace_back("Accept-Language", "fa,en;q=0.8");
    const auto r = common::http_get(url, opts);
    Fetched f;
    if (!r.ok()) {
        // The client's own error is preferred; if it is empty the status is shown instead, such as
        // "HTTP 404", so a failed fetch always carries a text.
        f.error = r.error.empty() ? "HTTP " + std::to_string(r.status) : r.error;
        return f;
    }
    f.ok = true;
    f.body = common::utf8_replace(r.body);
    return f;
}

struct FetchedJson {
    std::optional<ordered_json> json;
    std::string error;
};

// Adds two rules to fetch(): the server is asked for JSON, and a body that does not parse counts
// as a failure with its own text. Callers test `json`; `error` is filled when it is absent.
FetchedJson fetch_json(const std::string& url, const char* agent, std::chrono::seconds timeout,
                       std::size_t max_bytes, common::Reach reach = common::Reach::Anywhere) {
    auto f = fetch(url, agent, "application/json", timeout, max_bytes, false, reach);
    if (!f.ok) return {std::nullopt, f.error};
    auto doc = common::parse_json(f.body);
    if (!doc) return {std::nullopt, "invalid JSON from " + url};
    return {std::move(doc), ""};
}

// Runs task(i) for i in [0, count) on `workers` threads and waits for all of them.
void run_pool(std::size_t count, std::size_t workers, const std::function<void(std::size_t)>& task) {
    // The counter is declared before the threads so that it outlives them: the vector is destroyed
    // first, and each jthread joins as it goes. That join is what makes the function wait.
    std::atomic<std::size_t> next{0};
    std::vector<std::jthread> pool;
    for (std::size_t w = 0; w < std::min(workers, count); ++w)
        pool.emplace_back([&] {
            common::name_this_thread("radio-probe");
            // Each index is handed out once by the atomic step, so tasks that write to their own
            // slot need no lock. With 3 tasks and 8 workers, three threads are started.
            for (std::size_t i; (i = next.fetch_add(1)) < count;) task(i);
        });
}

// ---- JSON reading ----

std::string text_at(const ordered_json& obj, const char* key) {
    if (!obj.is_object()) return "";
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return "";
    if (it->is_string()) return common::trim(it->get<std::string>());
    if (it->is_number()) return common::json_text(*it);
    return "";
}

std::string first_text(const ordered_json& obj, std::initializer_list<const char*> keys) {
    for (const char* k : keys)
        if (auto v = text_at(obj, k); !v.empty()) return v;
    return "";
}

// Gives a reference, so chained reads work without checks: a missing or non-object member yields
// one shared empty object. The reference is valid as long as `obj` is, so it must not be taken
// from a temporary.
const ordered_json& member(const ordered_json& obj, const char* key) {
    static const ordered_json empty = ordered_json::object();
    if (!obj.is_object()) return empty;
    const auto it = obj.find(key);
    return it != obj.end() && it->is_object() ? *it : empty;
}

ordered_json text_or_null(const std::string& s) {
    return s.empty() ? ordered_json(nullptr) : ordered_json(s);
}

// A payload list, or its `data` list.
ordered_json list_of(const ordered_json& payload) {
    if (payload.is_array()) return payload;
    if (payload.is_object())
        if (const auto it = payload.find("data"); it != payload.end() && it->is_array()) return *it;
    return ordered_json::array();
}

// Keeps the keys of a successful answer, with an empty list and a count of 0, so the reader of the
// answer needs no separate shape for failures. An empty base address becomes null.
ordered_json failed_discovery(const std::string& error, const std::string& source,
                              const std::string& base_url = "") {
    return {{"success", false},
            {"error", error},
            {"stations", ordered_json::array()},
            {"base_url", text_or_null(base_url)},
            {"count", 0},
            {"source", source}};
}

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : sep) + p;
    return out;
}

std::string collapse_blanks(const std::string& s) {
    static const common::Pattern blanks(R"(\s+)");
    return common::trim(blanks.replace_all(s, " "));
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    // The position moves past the inserted text, so a replacement is not scanned again:
    // "&amp;amp;" becomes "&amp;" and not "&". `from` must not be empty.
    for (std::size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size())
        s.replace(p, from.size(), to);
    return s;
}

// A window of the page on whole UTF-8 characters.
std::string_view window(std::string_view page, std::size_t begin, std::size_t end) {
    end = std::min(end, page.size());
    const auto on_char = [&](std::size_t p) { return p >= page.size() || (page[p] & 0xC0) != 0x80; };
    while (begin < end && !on_char(begin)) ++begin;
    while (end > begin && !on_char(end)) --end;
    return page.substr(begin, end - begin);
}

// ---- IranSeda cards ----

struct Card {
    std::string channel;
    std::string name;
    std::string icon;
    std::string code;
    std::string player;
};

// 2 * 786432 = 1572864. Replacing undecodable bytes can make a body longer than the bytes fetched.
constexpr std::size_t kPageBound = 2 * kIranSedaBytes;

// Reads the text of the first element whose class list holds ott-name. The text may be 1 to 80
// characters long and may not contain a tag; (*UTF) makes the limit count characters, where bytes
// would halve it for Persian names.
std::string ott_name(std::string_view text) {
    static const common::Pattern name(
        R"((*UTF)class\s*=\s*["'][^"']*\bott-name\b[^"']*["'][^>]*>\s*([^<]{1,80}?)\s*<)", kPageBound);
    const auto m = name.search(text);
    return m ? collapse_blanks(m->str(1)) : "";
}

// Captures what follows the word, up to a hyphen, an en dash or a tag, but not the word itself;
// iranseda_name puts it back. In UTF mode the en dash in the class is one character and not three
// separate bytes.
std::string radio_word_name(std::string_view text) {
    static const common::Pattern name(R"((*UTF)رادیو\s*([^-–<]{1,40}))", kPageBound);
    const auto m = name.search(text);
    return m ? collapse_blanks(m->str(1)) : "";
}

// The icon address (resolved against the portal) and the short code of a card's window.
std::pair<std::string, std::string> icon_and_code(std::string_view text, const std::string& portal) {
    static const common::Pattern src(R"re((?i)src\s*=\s*["']([^"']*ImagesDynamic[^"']*)["'])re", kPageBound);
    static const common::Pattern code(R"((?i)ImagesDynamic\?c=([A-Za-z0-9_-]+))", kPageBound);
    std::string icon, short_code;
    if (const auto m = src.search(text)) {
        const std::string raw = replace_all(m->str(1), "&amp;", "&");
        icon = common::resolve_url(portal + "/", raw).value_or(raw);
        const std::string_view iv = icon;
        if (const auto c = code.search(iv)) short_code = c->str(1);
    }
    return {icon, short_code};
}

// Reads the page twice, for openPlayer calls and then for plain live links. A channel found both
// ways appears twice in the result, with the openPlayer card first; the caller keeps the first one
// for each channel.
std::vector<Card> parse_cards(const std::string& page, const RadioHosts& hosts) {
    static const common::Pattern open_player(R"re((?i)openPlayer\(\s*['"]([^'"]+)['"])re", kPageBound);
    static const common::Pattern player_channel(R"((?i)/live-player/\?.*?\bCH=(\d+))", kPageBound);
    static const common::Pattern live_link(
        R"re((?i)href\s*=\s*["']([^"']*live/\?VALID=TRUE&(?:amp;)?ch=(\d+))["'])re", kPageBound);
    static const common::Pattern link_text(R"((*UTF)^[^>]*>\s*([^<]{1,80}?)\s*</a)", kPageBound);
    std::vector<Card> cards;
    const std::string_view view = page;
    for (const auto& m : open_player.search_all(view)) {
        // The argument is unescaped before the channel is looked for, and a call without a
        // live-player address and a numeric CH is dropped. The player address comes from the page,
        // so it may point to a different host than the settings do.
        const std::string arg = replace_all(m.str(1), "&amp;", "&");
        const std::string_view av = arg;
        const auto ch = player_channel.search(av);
        if (!ch) continue;
        Card c;
        c.channel = ch->str(1);
        c.player = common::resolve_url(hosts.iranseda_player + "/", arg).value_or(arg);
        // A card is not parsed as a tree: its name and icon are looked for in the 1200 bytes after
        // the call, so markup further away is missed.
        const auto after = window(view, m.end, m.end + 1200);
        c.name = ott_name(after);
        if (c.name.empty()) c.name = radio_word_name(after);
        std::tie(c.icon, c.code) = icon_and_code(after, hosts.iranseda_portal);
        cards.push_back(std::move(c));
    }
    for (const auto& m : live_link.search_all(view)) {
        Card c;
        c.channel = m.str(2);
        const auto after = window(view, m.end, m.end + 900);
        // The test keeps the subtraction from wrapping round: for a match at offset 150 the window
        // starts at 0.
        const auto before = window(view, m.begin > 400 ? m.begin - 400 : 0, m.begin);
        c.name = ott_name(after);
        if (c.name.empty()) c.name = ott_name(before);
        if (c.name.empty())
            if (const auto t = link_text.search(after)) c.name = collapse_blanks(t->str(1));
        c.player =
            hosts.iranseda_player + "/live-player/?VALID=TRUE&CH=" + c.channel + "&t=b&auto=true&SAVE=TRUE";
        std::tie(c.icon, c.code) = icon_and_code(after, hosts.iranseda_portal);
        // Icon and code are replaced together, so they describe the same image. The 500 bytes
        // before the link are tried when those after it hold no icon.
        if (c.icon.empty())
            std::tie(c.icon, c.code) = icon_and_code(window(view, m.begin > 500 ? m.begin - 500 : 0, m.begin),
                                                     hosts.iranseda_portal);
        cards.push_back(std::move(c));
    }
    return cards;
}

// Avoids doubling the word: a name that already starts with the Persian word, "radio" in any case,
// or "نما" is left alone, and others get the prefix. A nameless card on channel 12 becomes
// "ایرانصدا CH-12".
std::string iranseda_name(const Card& c) {
    if (c.name.empty()) return "ایرانصدا CH-" + c.channel;
    if (c.name.starts_with(kRadioPrefix) || starts_with_ci(c.name, "radio") || c.name.starts_with("نما"))
        return c.name;
    return std::string(kRadioPrefix) + " " + c.name;
}

// The stream address a live page names: a playlist first, then any m3u8; a CDN edge preferred.
std::string stream_in_page(const std::string& page) {
    static const common::Pattern address(R"re((?i)https?://[^\s"'<>]+)re", kPageBound);
    const std::string_view view = page;
    std::vector<std::string> playlists, m3u8;
    for (const auto& m : address.search_all(view)) {
        const std::string a = m.str(0);
        if (contains_ci(a, "playlist.m3u8")) playlists.push_back(a);
        if (contains_ci(a, ".m3u8")) m3u8.push_back(a);
    }
    const auto& pool = playlists.empty() ? m3u8 : playlists;
    if (pool.empty()) return "";
    for (const auto& a : pool)
        if (contains_ci(a, "liveedge") || contains_ci(a, "cdn")) return strip_trailing(a, '\\');
    return strip_trailing(pool.front(), '\\');
}

// Text that is not a number, or is too large for 64 bits, leaves `n` at 0 and so sorts first,
// without an exception.
std::uint64_t channel_number(const std::string& ch) {
    std::uint64_t n = 0;
    std::from_chars(ch.data(), ch.data() + ch.size(), n);
    return n;
}

}  // namespace

// ---- settings ----

RadioHosts RadioHosts::from_env() {
    // Trailing slashes are removed because paths are later appended with their own leading slash.
    // A variable that is set replaces the default.
    const auto origin = [](const char* name, const char* fallback) {
        return strip_trailing(common::trim(common::env_str(name, fallback)), '/');
    };
    RadioHosts h;
    for (const auto& m : common::split(common::env_str("QIV_RADIO_BROWSER_MIRRORS",
                                                       "https://de1.api.radio-browser.info,"
                                                       "https://fi1.api.radio-browser.info,"
                                                       "https://at1.api.radio-browser.info"),
                                       ','))
        if (auto t = strip_trailing(common::trim(m), '/'); !t.empty()) h.radio_browser_mirrors.push_back(t);
    h.iranseda_portal = origin("QIV_IRANSEDA_PORTAL", "https://radio.iranseda.ir");
    h.iranseda_player = origin("QIV_IRANSEDA_PLAYER", "https://player.iranseda.ir");
    h.iranseda_domain = common::trim(common::env_str("QIV_IRANSEDA_DOMAIN", "iranseda.ir"));
    h.zeno_site = origin("QIV_ZENO_SITE", "https://zeno.fm");
    h.zeno_stream = origin("QIV_ZENO_STREAM", "https://stream.zeno.fm");
    h.zeno_domain = common::trim(common::env_str("QIV_ZENO_DOMAIN", "zeno.fm"));
    return h;
}

bool _is_playable_stream_url(const std::string& url) {
    const std::string u = common::trim(url);
    if (!starts_with_ci(u, "http://") && !starts_with_ci(u, "https://")) return false;
    return !split_url(u).host().empty();
}

std::vector<std::string> radio_api_candidates(const std::string& given) {
    std::string url = common::trim(given);
    if (url.find("://") == std::string::npos) url = "https://" + url;
    const UrlSplit u = split_url(url);
    if (u.netloc.empty()) return {given};
    std::vector<std::string> out;
    const auto add = [&](const std::string& c) {
        // Repeats are dropped so that no address is fetched twice. A given
        // ".../api/nowplaying/rock" is added first, and the same address built from its code below
        // is then ignored.
        if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
    };
    const auto segs = segments_of(u.path);
    std::string code;
    if (segs.size() >= 2 && segs[0] == "public") {
        code = segs[1];
    } else if (segs.size() >= 3 && segs[0] == "api" &&
               (segs[1] == "nowplaying" || segs[1] == "nowplaying_static")) {
        add(url);
        // Both forms give the same code: "rock.json" loses its last five characters and "rock"
        // stays.
        code = segs[2].ends_with(".json") ? segs[2].substr(0, segs[2].size() - 5) : segs[2];
    } else if (segs.size() == 2 && segs[0] == "api" && segs[1] == "nowplaying") {
        add(url);
    }
    const std::string origin = u.origin();
    if (!code.empty()) {
        add(origin + "/api/nowplaying/" + code);
        add(origin + "/api/nowplaying_static/" + code + ".json");
    }
    add(url);
    add(origin + "/api/nowplaying");
    return out;
}

// ---- the object ----

struct RadioDiscovery::State {
    mutable std::mutex listen_mu;  // guards _listen_url_cache
    std::map<std::string, std::pair<std::string, double>> _listen_url_cache;

    // Also taken inside radio_browser_get and radio_browser_agent, so a caller must release it
    // before calling either; a std::mutex cannot be locked twice by one thread.
    std::mutex browser_mu;  // guards the Radio Browser cache, the mirror marks and the agent
    std::map<std::string, std::pair<ordered_json, double>> browser_cache;
    std::map<std::string, double> bad_mirrors;
    std::string browser_agent;

    std::mutex facets_mu;  // guards facets
    std::optional<std::pair<ordered_json, double>> facets;
};

// A null clock means the system clock. `version` may be empty; it is not called here but when the
// first directory request needs an agent name.
RadioDiscovery::RadioDiscovery(RadioHosts hosts, std::function<std::string()> version,
                               std::shared_ptr<common::Clock> clock)
    : hosts_(std::move(hosts)),
      version_(std::move(version)),
      clock_(clock ? std::move(clock) : common::system_clock()),
      state_(std::make_unique<State>()) {}

// Defined where State is complete, since the unique_ptr needs the full type to delete it.
RadioDiscovery::~RadioDiscovery() = default;

// Monotonic time, so setting the console's date neither expires the caches early nor keeps them
// alive too long.
double RadioDiscovery::now() const {
    return clock_->monotonic_seconds();
}

// ---- now playing ----

ordered_json RadioDiscovery::_fetch_nowplaying_radio_payload(const std::string& url) const {
    // Every address here came from a request or a user's station.
    return audio::fetch_nowplaying_radio_payload(url, kNowPlayingAgent, common::Reach::NotThisMachine);
}

// Succeeds when the fetch works and the metadata names a stream. Failures of the fetch are passed
// on unchanged, with their own error key.
ordered_json RadioDiscovery::_resolve_nowplaying_radio_url(const std::string& api_url) const {
    ordered_json fetched = _fetch_nowplaying_radio_payload(api_url);
    if (!fetched.value("success", false)) return fetched;
    ordered_json meta = audio::radio_nowplaying_metadata(fetched["payload"]);
    // Reading through operator[] adds a null when the key is missing, so a missing and a null
    // listen address take the same path.
    if (meta["listen_url"].is_null())
        return {{"success", false}, {"error_key", "preset_radio_err_no_listen"}};
    ordered_json out = {{"success", true}};
    out.update(meta);
    return out;
}

// Tries the candidates in order and stops at the first that gives a stream; `api_url` then names
// the candidate that worked, which may differ from what was typed. When none works, the answer is
// the failure of the last one tried.
ordered_json RadioDiscovery::_resolve_radio_from_any_url(const std::string& url) const {
    if (common::trim(url).empty()) return {{"success", false}, {"error_key", "preset_radio_err_empty"}};
    ordered_json last;
    for (const auto& candidate : radio_api_candidates(url)) {
        ordered_json r = _resolve_nowplaying_radio_url(candidate);
        if (r.value("success", false)) {
            return {{"success", true},
                    {"listen_url", r["listen_url"]},
                    {"station_name", r["station_name"]},
                    {"api_url", candidate}};
        }
        last = std::move(r);
    }
    return last;
}

// The key is the exact text used when storing, so the same station under another spelling is a
// miss. An entry whose age equals the lifetime already counts as expired.
std::optional<std::string> RadioDiscovery::cached_listen_url(const std::string& api_url) const {
    std::lock_guard lk(state_->listen_mu);
    const auto it = state_->_listen_url_cache.find(api_url);
    if (it == state_->_listen_url_cache.end() || now() - it->second.second >= _LISTEN_URL_CACHE_TTL)
        return std::nullopt;
    return it->second.first;
}

void RadioDiscovery::store_listen_url(const std::string& api_url, const std::string& listen_url) {
    std::lock_guard lk(state_->listen_mu);
    state_->_listen_url_cache[api_url] = {listen_url, now()};
}

// ---- discovery ----

ordered_json RadioDiscovery::discover(const std::string& url) const {
    const std::string text = common::to_lower(url);
    const std::string host = split_url(with_scheme(common::trim(url), "https")).host();
    if (on_domain(host, hosts_.iranseda_domain) || text.find("iranseda") != std::string::npos)
        return discover_iranseda(url);
    const std::string zeno = common::to_lower(common::trim(hosts_.zeno_domain));
    // The test for an empty setting is needed because searching for an empty text succeeds at
    // position 0, which would send every address to Zeno.
    if (on_domain(host, zeno) || (!zeno.empty() && text.find(zeno) != std::string::npos))
        return discover_zeno(url);
    return discover_azuracast(url);
}

// Collects possible servers, then asks each for its station list and returns the first list with a
// playable station. The page's own origin is the first guess; a base address named in the page's
// script is put before it, and other hosts found in the page go behind.
ordered_json RadioDiscovery::discover_azuracast(const std::string& given) const {
    const std::string url = with_scheme(common::trim(given), "https");
    const UrlSplit page = split_url(url);
    std::vector<std::string> bases = {page.origin()};
    const auto add_base = [&](const std::string& b, bool first = false) {
        if (std::find(bases.begin(), bases.end(), b) != bases.end()) return;
        bases.insert(first ? bases.begin() : bases.end(), b);
    };
    const auto segs = segments_of(page.path);
    const std::string first = segs.empty() ? "" : segs[0];
    // Addresses that already point into the server's own paths need no scan; their origin is used
    // directly.
    if (first != "api" && first != "public" && first != "listen") {
        // A certificate that fails verification ends the scan: the page is not asked again unchecked.
        const auto scanned = fetch(url, kPageScanAgent, kHtmlAccept, std::chrono::seconds(7), kPageScanBytes,
                                   false, common::Reach::NotThisMachine);
        if (scanned.ok) {
            // Looks for a script variable with one of these names, set to a quoted text of at
            // least five characters. The \1 demands the same kind of quote at both ends.
            static const common::Pattern base_var(
                R"re((?i)\b(?:LIVE_BASE|API_BASE|STREAM_BASE|baseUrl|streamBase)\b["']?\s*[=:]\s*(["'`])([^"'`]{5,}?)\1)re",
                kPageScanBytes * 2);
            static const common::Pattern dotted(R"(//([A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)*\.[A-Za-z]{2,})\b)");
            static const common::Pattern api_host(R"re((?i)\b(https?)://([^/\s"'<>`]+)/api/nowplaying)re",
                                                  kPageScanBytes * 2);
            static const common::Pattern listen_host(R"re(["'`](?:\$\{[^}]*\})?//([^/\s"'<>`$]+)/listen/)re",
                                                     kPageScanBytes * 2);
            const std::string_view body = scanned.body;
            if (const auto m = base_var.search(body)) {
                std::string value = strip_trailing(common::trim(m->str(2)), '/');
                // Handles values that are not complete addresses. A template such as
                // "${proto}//radio.example" is cut down to its host and given the page's scheme;
                // "//intranet" has no dot, so it just gets the scheme in front. A plain http value
                // is kept.
                if (value.find("${") != std::string::npos || !value.starts_with("http")) {
                    const std::string_view vv = value;
                    if (const auto d = dotted.search(vv))
                        value = page.scheme + "://" + d->str(1);
                    else if (value.starts_with("//"))
                        value = page.scheme + ":" + value;
                }
                const UrlSplit v = split_url(value);
                // A value without a host or with another scheme is dropped. One on the page's own
                // host is not moved to the front, since the page's origin is already in the list.
                if ((v.scheme == "http" || v.scheme == "https") && !v.netloc.empty() &&
                    v.host() != page.host())
                    add_base(v.origin(), true);
            }
            for (const auto& m : api_host.search_all(body))
                add_base(common::to_lower(m.str(1)) + "://" + m.str(2));
            // These links give a host without a scheme, so the page's scheme is assumed.
            for (const auto& m : listen_host.search_all(body)) add_base(page.scheme + "://" + m.str(1));
        }
    }
    std::string last_error;
    for (const auto& base : bases) {
        const auto got = fetch_json(base + "/api/nowplaying", kStationListAgent, std::chrono::seconds(8),
                                    kStationListBytes, common::Reach::NotThisMachine);
        // A server that fails or sends no JSON does not end the search; its error is remembered
        // and reported if no later base succeeds.
        if (!got.json) {
            last_error = got.error;
            continue;
        }
        // A now-playing address can answer with one station as an object or with a list; a single
        // object is wrapped so that both go through the loop.
        ordered_json entries = got.json->is_object() ? ordered_json::array({*got.json}) : *got.json;
        ordered_json stations = ordered_json::array();
        if (entries.is_array()) {
            for (const auto& entry : entries) {
                const ordered_json& station = member(entry, "station");
                const ordered_json& np = member(entry, "now_playing");
                // Fields are read from the nested station object first and from the entry itself
                // second; a missing name falls back to the code. An entry without a stream address
                // is skipped, as it could not be played.
                std::string code = text_at(station, "shortcode");
                if (code.empty()) code = text_at(entry, "shortcode");
                std::string name = text_at(station, "name");
                if (name.empty()) name = text_at(entry, "name");
                if (name.empty()) name = code;
                std::string listen = text_at(station, "listen_url");
                if (listen.empty()) listen = text_at(np, "stream");
                if (listen.empty()) continue;
                std::string icon = first_text(station, {"art", "favicon", "logo"});
                if (icon.empty()) icon = text_at(member(np, "song"), "art");
                stations.push_back({{"name", name},
                                    {"shortcode", text_or_null(code)},
                                    {"listen_url", listen},
                                    {"nowplaying_api_url", code.empty() ? base + "/api/nowplaying"
                                                                        : base + "/api/nowplaying/" + code},
                                    {"public_url", code.empty() ? ordered_json(nullptr)
                                                                : ordered_json(base + "/public/" + code)},
                                    {"icon_url", text_or_null(icon)},
                                    {"source", "azuracast"}});
            }
        }
        if (stations.empty()) {
            last_error = "no stations with a valid listen_url";
            continue;
        }
        // Read before the move: the braces are evaluated left to right, so a size taken inside
        // them would come after the list had been emptied.
        const std::size_t count = stations.size();
        return {{"success", true},
                {"stations", std::move(stations)},
                {"base_url", base},
                {"count", count},
                {"source", "azuracast"}};
    }
    return failed_discovery(last_error.empty() ? "No AzuraCast stations found at this URL" : last_error,
                            "azuracast");
}

// Gathers channel cards from the portal's lists and the given page, then opens each channel's live
// pages to find its stream. Problems along the way are collected and shown if no card turns up at
// all; with at least one card they are dropped.
ordered_json RadioDiscovery::discover_iranseda(const std::string& given) const {
    std::string url = common::trim(given);
    if (url.find("://") == std::string::npos) url = "http://" + url;
    const auto query = query_of(split_url(url).query);
    std::vector<std::string> types = {"radio", "ostani", "nama"};
    // A known `t` narrows the search to one list, so "t=NAMA" reads just "nama". An unknown or
    // missing value keeps all three.
    if (const auto it = query.find("t"); it != query.end()) {
        const std::string t = common::to_lower(it->second);
        if (std::find(types.begin(), types.end(), t) != types.end()) types = {t};
    }
    // The portal's own lists go where the settings say; the page a request named, and the player
    // addresses its cards give, never lead to this machine.
    const auto page_of = [](const std::string& address, std::chrono::seconds timeout,
                            common::Reach reach = common::Reach::Anywhere) {
        return fetch(address, kIranSedaAgent, kHtmlAccept, timeout, kIranSedaBytes, true, reach);
    };
    std::vector<std::string> errors;
    std::vector<Card> cards;
    std::set<std::string> seen;
    const auto take = [&](std::vector<Card> found) {
        for (auto& c : found)
            if (cards.size() < kIranSedaMaxCards && seen.insert(c.channel).second)
                cards.push_back(std::move(c));
    };
    for (const auto& type : types) {
        const auto listed =
            page_of(hosts_.iranseda_portal + "/listChannels/?t=" + type, std::chrono::seconds(16));
        if (!listed.ok) {
            errors.push_back(type + ": " + listed.error);
            continue;
        }
        auto found = parse_cards(listed.body, hosts_);
        if (found.empty()) errors.push_back(type + ": no channel cards");
        take(std::move(found));
    }
    // The given page is read even when the lists worked, since it may show channels they lack.
    if (const auto own = page_of(url, std::chrono::seconds(16), common::Reach::NotThisMachine); own.ok)
        take(parse_cards(own.body, hosts_));
    else
        errors.push_back("page: " + own.error);
    if (cards.empty())
        return failed_discovery(errors.empty() ? "No IranSeda stations found" : join(errors, "; "),
                                "iranseda", hosts_.iranseda_portal);

    // One slot per card, sized before the threads start. Each worker writes to its own element and
    // the results are read after run_pool has joined, so no lock is needed.
    std::vector<std::string> streams(cards.size());
    run_pool(cards.size(), std::min<std::size_t>(8, std::max<std::size_t>(2, cards.size())),
             [&](std::size_t i) {
                 const Card& c = cards[i];
                 std::vector<std::string> pages = {
                     hosts_.iranseda_portal + "/live/?VALID=TRUE&ch=" + c.channel, c.player,
                     hosts_.iranseda_player + "/live-player/?VALID=TRUE&CH=" + c.channel +
                         "&t=b&auto=true&SAVE=TRUE"};
                 std::set<std::string> tried;
                 for (const auto& p : pages) {
                     // For cards made from live links the player address equals the third one
                     // built here, so the set saves a second fetch of up to 12 s.
                     if (!tried.insert(p).second) continue;
                     const auto live = page_of(p, std::chrono::seconds(12),
                                               p == c.player && !p.starts_with(hosts_.iranseda_player + "/")
                                                   ? common::Reach::NotThisMachine
                                                   : common::Reach::Anywhere);
                     if (!live.ok) continue;
                     if (auto s = stream_in_page(live.body); !s.empty()) {
                         streams[i] = std::move(s);
                         return;
                     }
                 }
             });
    std::vector<ordered_json> stations;
    for (std::size_t i = 0; i < cards.size(); ++i) {
        // Channels whose pages named no stream are left out of the answer, so its count can be
        // lower than the number of cards.
        if (streams[i].empty()) continue;
        const Card& c = cards[i];
        stations.push_back({{"name", iranseda_name(c)},
                            {"shortcode", c.code.empty() ? "ch" + c.channel : c.code},
                            {"listen_url", streams[i]},
                            {"nowplaying_api_url", nullptr},
                            {"public_url", hosts_.iranseda_portal + "/live/?VALID=TRUE&ch=" + c.channel},
                            {"icon_url", text_or_null(c.icon)},
                            {"source", "iranseda"},
                            {"channel_id", c.channel}});
    }
    if (stations.empty())
        return failed_discovery("IranSeda channels found but stream URLs could not be resolved", "iranseda",
                                hosts_.iranseda_portal);
    // Channels are ordered as numbers, so 9 comes before 10, where text order would reverse them.
    // The name decides between equal numbers such as "7" and "07".
    std::stable_sort(stations.begin(), stations.end(), [](const ordered_json& a, const ordered_json& b) {
        const auto ca = channel_number(a["channel_id"].get<std::string>());
        const auto cb = channel_number(b["channel_id"].get<std::string>());
        if (ca != cb) return ca < cb;
        return a["name"].get<std::string>() < b["name"].get<std::string>();
    });
    const std::size_t count = stations.size();
    return {{"success", true},
            {"stations", ordered_json(std::move(stations))},
            {"base_url", hosts_.iranseda_portal},
            {"count", count},
            {"source", "iranseda"}};
}

namespace {

// The details of one Zeno station: the API address with its final "/", then without it.
std::optional<ordered_json> zeno_details_of(const RadioHosts& hosts, const std::string& slug) {
    const std::string base = hosts.zeno_site + "/api/stations/" + common::percent_encode(slug);
    for (const auto& url : {base + "/", base}) {
        const auto got = fetch_json(url, kZenoAgent, std::chrono::seconds(12), kZenoBytes);
        if (got.json && got.json->is_object() && !got.json->empty()) return got.json;
    }
    return std::nullopt;
}

// A station record from its details and its list entry; null without a stream or slug.
ordered_json zeno_record(const RadioHosts& hosts, const ordered_json& details, const ordered_json& listed) {
    std::string slug = text_at(details, "slug");
    if (slug.empty()) slug = text_at(listed, "slug");
    std::string name = first_text(details, {"name", "title"});
    if (name.empty()) name = first_text(listed, {"title", "name"});
    if (name.empty()) name = slug;
    std::string stream = strip_trailing(text_at(details, "streamURL"), ';');
    if (stream.empty()) {
        std::string stream_name = text_at(details, "streamName");
        if (stream_name.empty()) stream_name = text_at(listed, "streamName");
        if (!stream_name.empty()) stream = hosts.zeno_stream + "/" + stream_name;
    }
    if (stream.empty() || slug.empty()) return nullptr;
    std::string icon = text_at(details, "logo");
    // The logo may come as an object with `src` or as plain text; other types count as missing and
    // the later fallbacks apply.
    if (icon.empty() && details.is_object()) {
        if (const auto it = details.find("logoImage"); it != details.end())
            icon = it->is_object()   ? text_at(*it, "src")
                   : it->is_string() ? common::trim(it->get<std::string>())
                                     : "";
    }
    if (icon.empty()) icon = text_at(details, "metaLogo");
    if (icon.empty()) icon = text_at(listed, "logo");
    // Keeps the part before the first blank, so a value such as "a.png 2x" gives "a.png". Without
    // a blank the whole text stays.
    icon = icon.substr(0, icon.find_first_of(" \t\r\n"));
    return {{"name", name},
            {"shortcode", slug},
            {"listen_url", stream},
            {"nowplaying_api_url", nullptr},
            {"public_url", hosts.zeno_site + "/radio/" + slug + "/"},
            {"icon_url", text_or_null(icon)},
            {"source", "zeno"},
            {"slug", slug}};
}

}  // namespace

// Works in two ways. A path that names a station gives that one station and ignores the filters;
// other addresses are treated as a filtered list, read page by page and completed with details.
ordered_json RadioDiscovery::discover_zeno(const std::string& given) const {
    std::string url = common::trim(given);
    if (url.find("://") == std::string::npos) url = "https://" + url;
    const UrlSplit u = split_url(url);
    const auto query = query_of(u.query);
    // Returns the first key with a non-empty value, so "query=&q=jazz" gives "jazz".
    const auto q = [&](std::initializer_list<const char*> keys) -> std::string {
        for (const char* k : keys)
            if (const auto it = query.find(k); it != query.end() && !it->second.empty()) return it->second;
        return "";
    };
    std::string search = q({"query", "q", "search"});
    std::string genre = q({"genre"});
    std::string country = q({"country"});
    std::string language = q({"language", "lang"});
    const std::string limit_text = q({"limit"});
    const auto segs = segments_of(u.path);
    static const std::set<std::string> facet_words = {"genres",    "genre",    "countries", "country",
                                                      "languages", "language", "explore"};
    std::string slug;
    if (!segs.empty() && segs[0] == "radio") {
        // A path such as /radio/genres/pop%20rock sets the genre to "pop rock", but a genre in the
        // query string goes before it. The country and language lines follow the same rule.
        if (segs.size() >= 3 && (segs[1] == "genres" || segs[1] == "genre") && genre.empty())
            genre = percent_decode(segs[2]);
        if (segs.size() >= 3 && (segs[1] == "countries" || segs[1] == "country") && country.empty())
            country = percent_decode(segs[2]);
        if (segs.size() >= 3 && (segs[1] == "languages" || segs[1] == "language") && language.empty())
            language = percent_decode(segs[2]);
        // /radio/abc names the station "abc", while a facet word in that place stays a list and is
        // not looked up as a station.
        if (segs.size() >= 2 && !facet_words.contains(segs[1])) slug = segs[1];
    } else if (!segs.empty() && segs[0] != "api" && segs[0] != "explore") {
        slug = segs[0];
    }

    if (!slug.empty()) {
        const auto details = zeno_details_of(hosts_, slug);
        if (!details) return failed_discovery("Zeno station not found: " + slug, "zeno", hosts_.zeno_site);
        ordered_json record = zeno_record(hosts_, *details, ordered_json::object({{"slug", slug}}));
        if (record.is_null())
            return failed_discovery("Zeno station has no playable streamURL", "zeno", hosts_.zeno_site);
        return {{"success", true},
                {"stations", ordered_json::array({std::move(record)})},
                {"base_url", hosts_.zeno_site},
                {"count", 1},
                {"source", "zeno"}};
    }

    std::size_t wanted = kZenoDefaultWanted;
    {
        int n = 0;
        const auto [p, ec] = std::from_chars(limit_text.data(), limit_text.data() + limit_text.size(), n);
        // The whole text must be a number from 1 to 200. Values outside are not clamped: "500",
        // "80x" and an empty text all leave the default of 80.
        if (ec == std::errc() && p == limit_text.data() + limit_text.size() && n >= 1 && n <= 200)
            wanted = static_cast<std::size_t>(n);
    }
    const ordered_json filters = {{"query", text_or_null(search)},
                                  {"genre", text_or_null(genre)},
                                  {"country", text_or_null(country)},
                                  {"language", text_or_null(language)}};
    std::vector<ordered_json> listed;
    std::set<std::string> slugs;
    std::string error;
    // Four pages of 50 cover the largest limit, 200. For 80 wanted stations, two full pages
    // without repeats are enough and the second is cut off at 80.
    for (int page = 1; page <= 4 && listed.size() < wanted; ++page) {
        std::vector<std::pair<std::string, std::string>> params;
        if (!search.empty()) params.emplace_back("query", search);
        params.emplace_back("limit", std::to_string(kZenoPageSize));
        if (!genre.empty()) params.emplace_back("genre", genre);
        if (!country.empty()) params.emplace_back("country", country);
        if (!language.empty()) params.emplace_back("language", language);
        params.emplace_back("page", std::to_string(page));
        const auto got = fetch_json(common::url_with_query(hosts_.zeno_site + "/api/stations/", params),
                                    kZenoAgent, std::chrono::seconds(16), kZenoBytes);
        // A failed page ends the reading but keeps what earlier pages gave; the error is reported
        // when nothing was listed.
        if (!got.json) {
            error = got.error;
            break;
        }
        const ordered_json entries = list_of(*got.json);
        if (entries.empty()) break;
        for (const auto& e : entries) {
            const std::string s = text_at(e, "slug");
            // Entries without a slug cannot be looked up, and a station repeated on a later page
            // must not appear twice.
            if (s.empty() || !slugs.insert(s).second) continue;
            listed.push_back(e);
            if (listed.size() >= wanted) break;
        }
        // Fewer than 50 entries mean that this was the last page, which saves a request for an
        // empty one. The size before removing repeats is used, since those say nothing about
        // further pages.
        if (entries.size() < static_cast<std::size_t>(kZenoPageSize)) break;
    }
    if (listed.empty()) {
        ordered_json out =
            failed_discovery(error.empty() ? "No Zeno stations found for this URL or filter" : error, "zeno",
                             hosts_.zeno_site);
        out["filters"] = filters;
        return out;
    }
    std::vector<ordered_json> records(listed.size());
    run_pool(listed.size(), std::min<std::size_t>(10, std::max<std::size_t>(2, listed.size())),
             [&](std::size_t i) {
                 const auto details = zeno_details_of(hosts_, text_at(listed[i], "slug"));
                 // When the details cannot be read, an empty object stands in and the list entry
                 // alone may still give a stream name. Slot i belongs to one task, as in the
                 // IranSeda lookup.
                 records[i] = zeno_record(hosts_, details.value_or(ordered_json::object()), listed[i]);
             });
    std::erase_if(records, [](const ordered_json& r) { return r.is_null(); });
    if (records.empty()) {
        ordered_json out = failed_discovery("Zeno stations found but stream URLs could not be resolved",
                                            "zeno", hosts_.zeno_site);
        out["filters"] = filters;
        return out;
    }
    // Sorted by name without regard to ASCII case; the slug settles equal names, so the order is
    // the same on each run.
    std::stable_sort(records.begin(), records.end(), [](const ordered_json& a, const ordered_json& b) {
        const auto ka =
            std::pair(common::to_lower(a["name"].get<std::string>()), a["slug"].get<std::string>());
        const auto kb =
            std::pair(common::to_lower(b["name"].get<std::string>()), b["slug"].get<std::string>());
        return ka < kb;
    });
    const std::size_t count = records.size();
    return {{"success", true},
            {"stations", ordered_json(std::move(records))},
            {"base_url", hosts_.zeno_site},
            {"count", count},
            {"source", "zeno"},
            {"filters", filters}};
}

// The lock covers the cache and not the three requests, so a slow service does not block readers
// of a valid cache; two callers may therefore fetch at once, and the later one's lists stay.
// `force` skips the cached answer but still renews it.
std::pair<int, ordered_json> RadioDiscovery::zeno_facets(bool force) {
    {
        std::lock_guard lk(state_->facets_mu);
        if (!force && state_->facets && now() - state_->facets->second < kFacetsTtl) {
            ordered_json out = {{"success", true}, {"cached", true}};
            out.update(state_->facets->first);
            return {200, out};
        }
    }
    std::vector<std::string> errors;
    // A list that cannot be read comes back empty and adds to `errors`, so one failing kind does
    // not hide the other two. Id and name carry the same text.
    const auto facet = [&](const char* kind, std::initializer_list<const char*> keys) {
        ordered_json out = ordered_json::array();
        const auto got = fetch_json(hosts_.zeno_site + "/api/stations/" + kind + "/", kZenoAgent,
                                    std::chrono::seconds(16), kZenoBytes);
        if (!got.json) {
            errors.push_back(std::string(kind) + ": " + got.error);
            return out;
        }
        for (const auto& e : list_of(*got.json))
            if (const std::string t = first_text(e, keys); !t.empty())
                out.push_back({{"id", t}, {"name", t}});
        return out;
    };
    ordered_json lists = {{"countries", facet("countries", {"name"})},
                          {"languages", facet("languages", {"name"})},
                          {"genres", facet("genres", {"title", "name"})}};
    // One filled list is enough for an answer of 200, which is then cached. If all three are empty
    // the answer is 502 and the cache stays as it was, so the next call tries again.
    if (lists["countries"].empty() && lists["languages"].empty() && lists["genres"].empty())
        return {502,
                {{"success", false},
                 {"cached", false},
                 {"error", errors.empty() ? "Failed to load Zeno filters" : join(errors, "; ")},
                 {"countries", ordered_json::array()},
                 {"languages", ordered_json::array()},
                 {"genres", ordered_json::array()}}};
    {
        std::lock_guard lk(state_->facets_mu);
        state_->facets = std::pair(lists, now());
    }
    ordered_json out = {{"success", true}, {"cached", false}};
    out.update(lists);
    return {200, out};
}

// ---- Radio Browser ----

std::string RadioDiscovery::radio_browser_agent() {
    std::lock_guard lk(state_->browser_mu);
    if (state_->browser_agent.empty()) {
        std::string v;
        try {
            v = version_ ? common::trim(version_()) : "";
        } catch (const std::exception&) {
        }
        state_->browser_agent = "QIVConsole/" + (v.empty() ? std::string("9.x") : v);
    }
    return state_->browser_agent;
}

namespace {

// `e` must be an object, because value() throws on other types; the search loop checks this first.
// The resolved address is preferred to the one the station was registered with.
ordered_json browser_record(const ordered_json& e) {
    std::string stream = text_at(e, "url_resolved");
    if (stream.empty()) stream = text_at(e, "url");
    const auto bitrate = common::number_value(e.value("bitrate", ordered_json(nullptr)));
    const auto hls = e.is_object() ? e.find("hls") : e.end();
    bool is_hls = false;
    if (hls != e.end())
        is_hls = hls->is_boolean() ? hls->get<bool>() : common::number_value(*hls).value_or(0) != 0;
    return {{"uuid", text_at(e, "stationuuid")},
            {"name", text_at(e, "name")},
            {"stream_url", stream},
            {"icon_url", text_at(e, "favicon")},
            {"country", text_at(e, "country")},
            {"countrycode", text_at(e, "countrycode")},
            {"language", text_at(e, "language")},
            {"tags", text_at(e, "tags")},
            {"bitrate", bitrate ? static_cast<long long>(*bitrate) : 0},
            {"codec", text_at(e, "codec")},
            {"hls", is_hls}};
}

std::pair<int, ordered_json> browse_unreachable(const std::string& detail) {
    return {502, {{"success", false}, {"error_key", "radio_browse_unreachable"}, {"detail", detail}}};
}

}  // namespace

// At least one of text, country and tag is needed, otherwise the answer is 400. Lookup and storing
// lock separately, with the request in between, because radio_browser_get takes the same lock.
std::pair<int, ordered_json> RadioDiscovery::radio_browser_search(const std::string& q_in,
                                                                  const std::string& country_in,
                                                                  const std::string& tag_in,
                                                                  const std::string& limit_text) {
    const std::string q = common::trim(q_in);
    std::string country = common::trim(country_in);
    std::transform(country.begin(), country.end(), country.begin(),
                   [](unsigned char c) { return std::toupper(c); });
    const std::string tag = common::trim(tag_in);
    if (q.empty() && country.empty() && tag.empty())
        return {400, {{"success", false}, {"error_key", "radio_browse_need_query"}}};
    int limit = 40;
    {
        const std::string t = common::trim(limit_text);
        int n = 0;
        const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
        // Here a number out of range is clamped: "0" gives 1 and "500" gives 100. Text that is not
        // a whole number keeps the default of 40.
        if (!t.empty() && ec == std::errc() && p == t.data() + t.size()) limit = std::clamp(n, 1, 100);
    }
    // Letter case is evened out so that equal searches share an entry: "Jazz" with country "ir"
    // gives "jazz|IR||40". The limit belongs to the key because it changes the length of the list.
    const std::string key =
        common::to_lower(q) + "|" + country + "|" + common::to_lower(tag) + "|" + std::to_string(limit);
    {
        std::lock_guard lk(state_->browser_mu);
        const auto it = state_->browser_cache.find(key);
        if (it != state_->browser_cache.end() && now() - it->second.second < _RADIO_BROWSER_TTL)
            return {200, {{"success", true}, {"cached", true}, {"stations", it->second.first}}};
    }
    // Twice the limit is requested because entries without a name or a playable address are
    // dropped below; for 40 wanted stations 80 are asked for, and the loop stops at 40.
    std::string path = "/json/stations/search?hidebroken=true&order=clickcount&reverse=true&limit=" +
                       std::to_string(limit * 2);
    if (!q.empty()) path += "&name=" + common::percent_encode(q);
    if (!country.empty()) path += "&countrycode=" + common::percent_encode(country);
    if (!tag.empty()) path += "&tag=" + common::percent_encode(tag);
    std::string error;
    const auto got = radio_browser_get(path, error);
    if (!got) return browse_unreachable(error);
    ordered_json stations = ordered_json::array();
    if (got->is_array()) {
        for (const auto& e : *got) {
            if (!e.is_object()) continue;
            ordered_json r = browser_record(e);
            if (r["name"].get<std::string>().empty() ||
                !_is_playable_stream_url(r["stream_url"].get<std::string>()))
                continue;
            stations.push_back(std::move(r));
            if (stations.size() >= static_cast<std::size_t>(limit)) break;
        }
    }
    {
        std::lock_guard lk(state_->browser_mu);
        // The cache gets a copy, so the list can then be moved into the answer.
        state_->browser_cache[key] = {stations, now()};
    }
    return {200, {{"success", true}, {"cached", false}, {"stations", std::move(stations)}}};
}

std::pair<int, ordered_json> RadioDiscovery::radio_browser_countries() {
    // Shares the search cache. Search keys contain "|" and this one does not, so they cannot meet;
    // the entry has its own, longer lifetime.
    static const std::string kKey = "__countries__";
    {
        std::lock_guard lk(state_->browser_mu);
        const auto it = state_->browser_cache.find(kKey);
        if (it != state_->browser_cache.end() && now() - it->second.second < kCountriesTtl)
            return {200, {{"success", true}, {"countries", it->second.first}}};
    }
    std::string error;
    const auto got = radio_browser_get("/json/countrycodes", error);
    if (!got) return browse_unreachable(error);
    std::vector<std::pair<std::string, long long>> codes;
    if (got->is_array()) {
        for (const auto& e : *got) {
            std::string code = text_at(e, "name");
            std::transform(code.begin(), code.end(), code.begin(),
                           [](unsigned char c) { return std::toupper(c); });
            const auto count = common::number_value(
                e.is_object() ? e.value("stationcount", ordered_json(nullptr)) : ordered_json(nullptr));
            // Keeps two-letter codes that have stations, which removes blank and malformed names.
            if (code.size() != 2 || !count || *count <= 0) continue;
            codes.emplace_back(code, static_cast<long long>(*count));
        }
    }
    // Largest count first; countries with equal counts keep the order in which the mirror sent
    // them.
    std::stable_sort(codes.begin(), codes.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    ordered_json countries = ordered_json::array();
    for (const auto& [code, count] : codes) countries.push_back({{"code", code}, {"count", count}});
    {
        std::lock_guard lk(state_->browser_mu);
        state_->browser_cache[kKey] = {countries, now()};
    }
    return {200, {{"success", true}, {"countries", std::move(countries)}}};
}

// Asks the mirrors in their configured order and returns the first readable answer. `error` is
// filled from the start, even on success, so callers must test the result and not the text.
std::optional<ordered_json> RadioDiscovery::radio_browser_get(const std::string& path, std::string& error) {
    // Fetched before the lock below is taken, since it locks the same mutex. The string has to
    // outlive the loop because its c_str() is passed on.
    const std::string agent = radio_browser_agent();
    error = "no radio-browser mirror reachable";
    for (const auto& mirror : hosts_.radio_browser_mirrors) {
        {
            std::lock_guard lk(state_->browser_mu);
            const auto it = state_->bad_mirrors.find(mirror);
            // A mirror that failed less than 300 s ago is skipped without a request. If all are in
            // that state, or none is configured, the text set above is the error.
            if (it != state_->bad_mirrors.end() && now() - it->second < kBadMirrorSeconds) continue;
        }
        const auto got = fetch_json(mirror + path, agent.c_str(), std::chrono::seconds(12), kBrowserBytes);
        // Taken again after the request, so other callers are not held up for its 12 s. A good
        // answer clears the mark; a failed request or unreadable JSON sets it anew and the next
        // mirror is tried.
        std::lock_guard lk(state_->browser_mu);
        if (got.json) {
            state_->bad_mirrors.erase(mirror);
            return got.json;
        }
        state_->bad_mirrors[mirror] = now();
        error = got.error;
    }
    return std::nullopt;
}

// ---- routes ----

void RadioDiscovery::register_routes(core::Router& router) {
    const auto url_of = [](Request& req) {
        const auto body = req.json_body();
        // A missing body or one that is not an object gives an empty address, which each route
        // then handles as missing input.
        return body && body->is_object() ? common::field_text(*body, "url") : std::string();
    };
    const auto unexpected = [](const std::exception& e) {
        return Response::json(
            ordered_json{{"success", false}, {"error_key", "preset_radio_err_fetch"}, {"detail", e.what()}},
            500);
    };
    // Passes on the error key and the detail, and leaves out other fields of the failed result. A
    // failure without a key is reported as a fetch error.
    const auto failure_400 = [](const ordered_json& r) {
        ordered_json out = {{"success", false},
                            {"error_key", r.value("error_key", "preset_radio_err_fetch")}};
        if (r.contains("detail")) out["detail"] = r["detail"];
        return Response::json(out, 400);
    };

    // music_radio_resolve
    router.slow("POST", "/api/music/radio/resolve", core::SlowRoute{.max_pending = 6},
                [=, this](Request& req) {
                    try {
                        const ordered_json r = _resolve_radio_from_any_url(url_of(req));
                        if (!r.value("success", false)) return failure_400(r);
                        return Response::json(r);
                    } catch (const std::exception& e) {
                        return unexpected(e);
                    }
                });
    // music_radio_discover_stations
    router.slow(
        "POST", "/api/music/radio/discover", core::SlowRoute{.max_pending = 4}, [=, this](Request& req) {
            try {
                const std::string url = common::trim(url_of(req));
                if (url.empty())
                    return Response::json(ordered_json{{"success", false}, {"error", "URL required"}}, 400);
                // A search that finds nothing is not an HTTP error: the result goes out with the
                // default status and "success" false. 400 is kept for a missing address and 500
                // for an exception.
                return Response::json(discover(url));
            } catch (const std::exception& e) {
                return Response::json(ordered_json{{"success", false}, {"error", e.what()}}, 500);
            }
        });
    // music_radio_zeno_facets
    router.slow(
        "GET", "/api/music/radio/zeno/facets", core::SlowRoute{.max_pending = 2}, [this](Request& req) {
            const std::string force = common::to_lower(common::trim(req.query_param("force").value_or("")));
            auto [status, answer] = zeno_facets(force == "1" || force == "true" || force == "yes");
            return Response::json(answer, status);
        });
    // music_radio_nowplaying
    router.slow("POST", "/api/music/radio/nowplaying", core::SlowRoute{.max_pending = 6},
                [=, this](Request& req) {
                    try {
                        const std::string url = common::trim(url_of(req));
                        const ordered_json fetched = _fetch_nowplaying_radio_payload(url);
                        if (!fetched.value("success", false)) return failure_400(fetched);
                        ordered_json meta = audio::radio_nowplaying_metadata(fetched["payload"]);
                        // Remembers the stream under the trimmed address that was asked for, so a
                        // later lookup must use the same text. Unlike the resolve route, a station
                        // without a listen address is still answered with its metadata.
                        if (meta["listen_url"].is_string())
                            store_listen_url(url, meta["listen_url"].get<std::string>());
                        ordered_json out = {{"success", true}};
                        out.update(meta);
                        return Response::json(out);
                    } catch (const std::exception& e) {
                        return unexpected(e);
                    }
                });
    // radio_browser_search
    router.slow("GET", "/api/music/radio-browser/search", core::SlowRoute{.max_pending = 6},
                [this](Request& req) {
                    // Missing parameters are passed as empty text, so the defaults and the check
                    // for an empty search stay in one place.
                    auto [status, answer] = radio_browser_search(
                        req.query_param("q").value_or(""), req.query_param("country").value_or(""),
                        req.query_param("tag").value_or(""), req.query_param("limit").value_or(""));
                    return Response::json(answer, status);
                });
    // radio_browser_countries
    router.slow("GET", "/api/music/radio-browser/countries", core::SlowRoute{.max_pending = 2},
                [this](Request&) {
                    auto [status, answer] = radio_browser_countries();
                    return Response::json(answer, status);
                });
}

}  // namespace qiv::web::media
