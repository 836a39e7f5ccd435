// The online-music routes: the sites, the framed-page proxy, start and stop of the kiosk capture.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/env.hpp"
#include "common/fs.hpp"
#include "common/http_client.hpp"
#include "common/json.hpp"
#include "common/json_truth.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "web/core/http.hpp"
#include "web/core/router.hpp"
#include "web/media/music_playback_internal.hpp"
#include "web/media/music_routes.hpp"
#include "web/media/web_media.hpp"

namespace qiv::web::media {

using namespace music_detail;
using namespace std::chrono_literals;

namespace {

constexpr const char* kProxyUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";

using common::truthy;

std::string with_scheme(std::string url) {
    if (!url.starts_with("http://") && !url.starts_with("https://")) url = "https://" + url;
    return url;
}

// Both texts are escaped here because detail can carry the caller's own URL or an exception
// message, which must show as text and not run as markup.
std::string html_page(const std::string& title, const std::string& detail) {
    return "<html><body><h1>" + common::html_escape(title) + "</h1><p>" + common::html_escape(detail) +
           "</p></body></html>";
}

// With no detail the title is sent as it is, without the page around it and without escaping. A
// title passed alone must therefore be fixed text; anything that comes from a request belongs in
// detail.
Response proxy_error(int status, const std::string& title, const std::string& detail = "") {
    return Response::html(detail.empty() ? title : html_page(title, detail), status);
}

std::string default_online_url() {
    return common::env_str("QIV_ONLINE_MUSIC_DEFAULT_URL", "https://www.melodify.app/");
}

}  // namespace

// Makes the page's relative links resolve against url instead of the console's own address. The
// search runs on a lowercased copy and the offset is applied to the original, so the markup keeps
// its case. A page that already has a base keeps it, and one with neither a plain head tag nor a
// plain html tag comes back unchanged.
std::string insert_base_element(const std::string& html, const std::string& url) {
    const std::string lower = common::to_lower(html);
    if (lower.find("<base") != std::string::npos) return html;
    const std::string base = "<base href=\"" + common::html_escape(url) + "\">";
    // 6 is the length of "<head>", so the new element lands right after the tag and ahead of any
    // link or script in the head that it must affect.
    if (const auto head = lower.find("<head>"); head != std::string::npos)
        return html.substr(0, head + 6) + base + html.substr(head + 6);
    // Without a plain head tag, a head holding just the base element is created straight after the
    // opening html tag, which is also 6 characters long.
    if (const auto root = lower.find("<html>"); root != std::string::npos)
        return html.substr(0, root + 6) + "<head>" + base + "</head>" + html.substr(root + 6);
    return html;
}

void MusicRoutes::register_online_routes(core::Router& router) {
    router.get("/api/music/online-sites", bound(this, &MusicRoutes::handle_online_sites));
    // One handler serves both methods: it looks at the method first, and for POST at the "action"
    // field of the body.
    router.add("POST,DELETE", "/api/music/online-sites", bound(this, &MusicRoutes::handle_edit_online_sites));
    router.get("/api/music/online-url", bound(this, &MusicRoutes::handle_online_url));
    router.post("/api/music/online-url", bound(this, &MusicRoutes::handle_set_online_url));
    // Fetches from outside for seconds: on the slow pool, never on a request worker.
    router.slow("GET", "/api/music/online-proxy", core::SlowRoute{.max_pending = 8},
                bound(this, &MusicRoutes::handle_online_proxy));
    router.post("/api/music/online-play", bound(this, &MusicRoutes::handle_online_play));
}

std::filesystem::path MusicRoutes::online_sites_file() const {
    return support_dir() / "online_music_sites.json";
}
std::filesystem::path MusicRoutes::online_url_file() const {
    return support_dir() / "online_music_url.json";
}

// The stored list; nullopt when there is no file.
std::optional<ordered_json> MusicRoutes::stored_online_sites() const {
    // The error_code form does not throw: a failed check reads as "no file" and gives nullopt.
    std::error_code ec;
    if (!fs::exists(online_sites_file(), ec)) return std::nullopt;
    const auto text = common::read_file(online_sites_file());
    const auto doc = text ? common::parse_json(*text) : std::nullopt;
    // A file that exists but can't be read as an object throws instead of counting as empty.
    // Otherwise the next add would start from an empty list and overwrite the damaged file, losing
    // whatever could still be recovered from it.
    if (!doc || !doc->is_object()) throw std::runtime_error("online_music_sites.json is unreadable");
    const auto sites = field(*doc, "sites");
    // An object whose "sites" is absent or no array counts as an empty list.
    return sites.is_array() ? sites : ordered_json::array();
}

// Writes the whole list, so the caller must hold sites_mu_ from its read up to this call. A failed
// write is thrown, and the handler's catch turns it into a 500 reply.
void MusicRoutes::save_online_sites(const ordered_json& sites) const {
    std::string error;
    if (!write_json(online_sites_file(), ordered_json{{"sites", sites}}, 2, &error))
        throw std::runtime_error(error);
}

Response MusicRoutes::handle_online_sites(Request&) {
    try {
        std::lock_guard lk(sites_mu_);
        auto sites = stored_online_sites().value_or(ordered_json::array());
        // The default entry exists in this reply alone and is not saved. As long as nothing is
        // stored, a delete or update of id 1 answers 404, and the first site added takes id 1
        // itself.
        if (sites.empty()) sites.push_back({{"id", 1}, {"name", "Melodify"}, {"url", default_online_url()}});
        return Response::json(ordered_json{{"success", true}, {"sites", sites}});
    } catch (const std::exception& e) {
        return failure(500, std::string("خطا: ") + e.what());
    }
}

// Adds, updates or deletes one stored site. Each branch reads the list, changes it in memory and
// saves it whole; a bad request returns before anything is written.
Response MusicRoutes::handle_edit_online_sites(Request& req) {
    if (!require_login(req)) return login_required();
    try {
        const auto body = req.json_body().value_or(ordered_json::object());
        // Held over the read, the change and the save, so that two edits at once can't both start
        // from the same list and drop one another's change.
        std::lock_guard lk(sites_mu_);
        // Compares ids as whole numbers, so a stored "3" matches 3, and an entry without a usable
        // id matches nothing. The returned pointer leads into the array and is good only until the
        // array is changed.
        const auto find = [](ordered_json& sites, long long id) -> ordered_json* {
            for (auto& s : sites)
                if (whole_number(field(s, "id")) == id) return &s;
            return nullptr;
        };
        if (req.method == "DELETE") {
            const auto given = field(body, "id");
            if (!truthy(given)) return failure(400, "ID سایت ارسال نشده است");
            const auto id = whole_number(given);
            if (!id) return failure(400, "ID سایت نامعتبر است");
            auto sites = stored_online_sites();
            if (!sites || !find(*sites, *id)) return failure(404, "سایت یافت نشد");
            // Array elements lie side by side, so the found pointer minus the address of element 0
            // is the index: the third site gives 2. The check above has already proved that the
            // list is not empty.
            sites->erase(sites->begin() + (find(*sites, *id) - &(*sites)[0]));
            save_online_sites(*sites);
            return Response::json(ordered_json{{"success", true}, {"sites", *sites}});
        }
        // A body without an action is an add.
        const std::string action =
            field(body, "action").is_null() ? "add" : common::json_text(field(body, "action"));
        const std::string name = common::trim(common::json_text(field(body, "name")));
        const std::string url = common::trim(common::json_text(field(body, "url")));
        if (action == "add") {
            if (name.empty() || url.empty()) return failure(400, "نام و URL نمیتوانند خالی باشند");
            auto sites = stored_online_sites().value_or(ordered_json::array());
            long long next = 1;
            // The new id is one above the highest stored: 1 and 4 give 5. An id that is no whole
            // number counts as 0. Once the site with the highest id is deleted its number is free
            // again, so after removing 4 the next id is 2.
            for (const auto& s : sites) next = std::max(next, whole_number(field(s, "id")).value_or(0) + 1);
            const ordered_json site = {{"id", next}, {"name", name}, {"url", with_scheme(url)}};
            sites.push_back(site);
            save_online_sites(sites);
            return Response::json(ordered_json{{"success", true}, {"site", site}});
        }
        if (action == "update") {
            const auto given = field(body, "id");
            if (!truthy(given) || name.empty() || url.empty())
                return failure(400, "ID، نام و URL نمیتوانند خالی باشند");
            const auto id = whole_number(given);
            if (!id) return failure(400, "ID سایت نامعتبر است");
            auto sites = stored_online_sites();
            // Points into the list held by sites, so the changes go straight into what is saved;
            // the entry keeps its id, its place and its other fields.
            auto* site = sites ? find(*sites, *id) : nullptr;
            if (!site) return failure(404, "سایت یافت نشد");
            (*site)["name"] = name;
            (*site)["url"] = url;
            save_online_sites(*sites);
            return Response::json(ordered_json{{"success", true}, {"sites", *sites}});
        }
        return failure(400, "action باید 'add' یا 'update' باشد");
    } catch (const std::exception& e) {
        return failure(500, std::string("خطا: ") + e.what());
    }
}

Response MusicRoutes::handle_online_url(Request&) {
    std::lock_guard lk(sites_mu_);
    // Unlike the site list, a missing or unparseable file is no error here: the reply falls back
    // to the default URL.
    const auto text = common::read_file(online_url_file());
    const auto doc = text ? common::parse_json(*text) : std::nullopt;
    std::string url = doc ? common::json_text(field(*doc, "url")) : "";
    if (url.empty()) url = default_online_url();
    return Response::json(ordered_json{{"success", true}, {"url", url}});
}

Response MusicRoutes::handle_set_online_url(Request& req) {
    if (!require_login(req)) return login_required();
    try {
        const auto body = req.json_body().value_or(ordered_json::object());
        const std::string given = common::trim(common::json_text(field(body, "url")));
        if (given.empty()) return failure(400, "URL نمیتواند خالی باشد");
        const std::string url = with_scheme(given);
        std::lock_guard lk(sites_mu_);
        std::string error;
        if (!write_json(online_url_file(), ordered_json{{"url", url}}, 2, &error))
            throw std::runtime_error(error);
        // Returns the URL as stored, which may have gained a scheme the client didn't send.
        return Response::json(ordered_json{{"success", true}, {"url", url}});
    } catch (const std::exception& e) {
        return failure(500, std::string("خطا: ") + e.what());
    }
}

Response MusicRoutes::handle_online_proxy(Request& req) {
    const std::string url = common::trim(req.query_param("url").value_or(""));
    if (url.empty()) return proxy_error(400, "Error: URL not provided");
    try {
        return online_proxy(with_scheme(url));
    } catch (const std::exception& e) {
        return proxy_error(500, "Proxy Error", e.what());
    }
}

// Turns a start or stop into one message on music/onlinemusic. last_online_ remembers the last one
// sent, so a repeated request succeeds without publishing again, and mqtt_published tells the
// client which of the two happened.
Response MusicRoutes::handle_online_play(Request& req) {
    try {
        const auto body = req.json_body().value_or(ordered_json::object());
        const std::string action =
            field(body, "action").is_null() ? "start" : common::json_text(field(body, "action"));
        std::string source =
            field(body, "source").is_null() ? "web" : common::json_text(field(body, "source"));
        // An unknown source is treated as "web" rather than refused.
        if (source != "web" && source != "airplay" && source != "bluetooth") source = "web";
        const auto speaker_no = field(body, "speaker_no");
        const auto site_id = field(body, "site_id");

        // Covers the comparison with last_online_, the publish and the update, so two equal starts
        // arriving together can't both be sent.
        auto lk = outbox_.hold(online_mu_);
        if (action == "start") {
            // Holds what makes two starts the same and leaves out the timestamp, which would make
            // each one differ. Values compare with their kind: speaker_no 5 followed by "5" is a
            // new start.
            const ordered_json state = {
                {"action", "start"}, {"speaker_no", speaker_no}, {"site_id", site_id}, {"source", source}};
            if (last_online_ && *last_online_ == state)
                return Response::json(ordered_json{{"success", true},
                                                   {"message", "online music already started"},
                                                   {"mqtt_published", false}});
            // The trimmed test also refuses a speaker_no made of blanks. It can come after the
            // repeat check because a start is remembered only once it has passed here.
            if (!truthy(speaker_no) || common::trim(common::json_text(speaker_no)).empty())
                return failure(400, "speaker_no الزامی است");
            ordered_json request = {{"action", "start"},
                                    {"speaker_no", speaker_no},
                                    {"source", source},
                                    {"timestamp", clock_->wall_seconds()}};
            // A bluetooth start carries no site. For other sources an id that matches no stored
            // site is not an error; the message just goes out without the site fields.
            if (source != "bluetooth" && !site_id.is_null()) {
                try {
                    // Taken while online_mu_ is held. Code that needs both must lock in this
                    // order, or two threads could block each other.
                    std::lock_guard sites_lk(sites_mu_);
                    for (const auto& s : stored_online_sites().value_or(ordered_json::array())) {
                        // Same value and kind: 1 and "1" are different ids.
                        if (field(s, "id") != site_id) continue;
                        request["site_id"] = field(s, "id");
                        request["site_name"] = field(s, "name");
                        request["site_url"] = field(s, "url");
                        break;
                    }
                } catch (const std::exception& e) {
                    // An unreadable site list doesn't stop playback: the start is still published,
                    // without its site.
                    common::log(std::string("⚠️ online music site not read: ") + e.what());
                }
            }
            publish("music/onlinemusic", request.dump(), true);
            // Set after the publish, so if that throws, the same start can be tried again and
            // isn't taken for a repeat.
            last_online_ = state;
            return Response::json(
                ordered_json{{"success", true}, {"message", "پخش آنلاین شروع شد"}, {"mqtt_published", true}});
        }
        if (action == "stop") {
            // Just the action counts here, so a stop with another source is still a repeat. Before
            // any command has been sent last_online_ is empty, and a stop is published.
            if (last_online_ && field(*last_online_, "action") == "stop")
                return Response::json(ordered_json{{"success", true},
                                                   {"message", "online music already stopped"},
                                                   {"mqtt_published", false}});
            publish(
                "music/onlinemusic",
                ordered_json{{"action", "stop"}, {"source", source}, {"timestamp", clock_->wall_seconds()}}
                    .dump(),
                true);
            // With this recorded, the next start differs in its action and is sent, even for the
            // same speaker and site as before.
            last_online_ = ordered_json{
                {"action", "stop"}, {"speaker_no", nullptr}, {"site_id", nullptr}, {"source", source}};
            return Response::json(ordered_json{
                {"success", true}, {"message", "پخش آنلاین متوقف شد"}, {"mqtt_published", true}});
        }
        return failure(400, "action باید 'start' یا 'stop' باشد");
    } catch (const std::exception& e) {
        return failure(500, std::string("خطا: ") + e.what());
    }
}

// Fetches `url` for framing: every hop connects to public addresses only.
Response MusicRoutes::online_proxy(const std::string& url) const {
    if (!common::parse_http_url(url)) return proxy_error(400, "Error", "invalid URL: " + url);
    common::HttpOptions opts;
    opts.timeout = 10s;
    opts.follow_redirects = true;
    opts.reach = common::Reach::PublicOnly;
    opts.headers = {{"User-Agent", kProxyUserAgent},
                    {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,image/webp,*/*;q=0.8"},
                    {"Accept-Language", "en-US,en;q=0.5"}};
    common::HttpResponse answer = common::http_get(url, opts);
    // Must come before the general error test: a refused address is the request's fault and gets
    // 400, while a failed connection gets 500.
    if (answer.address_refused) return proxy_error(400, "URL not allowed", answer.error);
    if (!answer.error.empty()) return proxy_error(500, "Connection Error", answer.error);
    // The site's own error status is passed on, but its body is replaced by a short page of ours.
    if (answer.status >= 400)
        return proxy_error(answer.status, "Error " + std::to_string(answer.status),
                           core::reason_phrase(answer.status));

    std::string content_type = answer.header("content-type");
    // A reply without a type is taken for HTML, so it gets the base element too.
    if (content_type.empty()) content_type = "text/html; charset=utf-8";
    std::string body = std::move(answer.body);
    const std::string lower = common::to_lower(content_type);
    if (lower.find("text/html") != std::string::npos) {
        const auto cs = lower.find("charset=");
        const std::string charset = cs == std::string::npos ? "utf-8" : common::trim(lower.substr(cs + 8));
        // 8 is the length of "charset=", and a missing charset counts as utf-8. Other encodings
        // skip the clean-up, since their bytes are not UTF-8 and would be damaged by it. The
        // prefix test still matches when more parameters follow the charset.
        if (charset.starts_with("utf-8") || charset.starts_with("utf8")) body = common::utf8_sanitize(body);
        // After redirects the page's relative links belong to the final address, so that is
        // preferred over the one requested.
        body = insert_base_element(body, answer.url.empty() ? url : answer.url);
    }
    // Sends the type with its original spelling; the lowercased copy served just the tests. A body
    // that isn't HTML arrives here unchanged.
    Response resp = Response::text(std::move(body), 200, content_type);
    resp.headers.set("X-Frame-Options", "ALLOWALL");
    // The framed site runs as an opaque origin: its scripts never act with the console's cookies.
    resp.headers.set("Content-Security-Policy",
                     "frame-ancestors *; sandbox allow-scripts allow-forms allow-popups");
    return resp;
}

}  // namespace qiv::web::media
