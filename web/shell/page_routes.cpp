/*
 * Serves the console's pages and its language API. A page handler typically runs run_page_guard,
 * returns the redirect it may give, and otherwise renders a template through render_page. There
 * the shared context, the page's own values, the language and the texts are laid over each other
 * in that order. The language comes from the session, then the console's settings, then "fa"; the
 * set-language route writes the session and, for the console or a logged-in user, the settings as
 * well. The handlers share one constant set of dependencies.
 */
#include "web/shell/page_routes.hpp"

#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "web/core/http.hpp"
#include "web/core/templates.hpp"
#include "web/devices/go2rtc_relay.hpp"
#include "web/shell/air_quality_page.hpp"
#include "web/shell/auth_http.hpp"
#include "web/shell/auth_routes.hpp"
#include "web/shell/burglar_page.hpp"
#include "web/shell/camera_pages.hpp"
#include "web/shell/smart_home_page.hpp"
#include "web/shell/page_context.hpp"
#include "web/shell/page_strings.hpp"
#include "web/shell/permissions.hpp"
#include "web/shell/route_guards.hpp"
#include "web/shell/settings_page.hpp"
#include "web/shell/sip_paging_page.hpp"
#include "runtime/console_settings.hpp"
#include "runtime/version_info.hpp"
#include "web/shell/session_record.hpp"
#include "web/shell/set_console.hpp"
#include "web/shell/web_ports_state.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

namespace qiv::web::shell {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr std::array<std::string_view, 3> kLanguages = {"fa", "en", "ar"};
// One year in seconds: 365 × 86400.
constexpr int kLanguageCookieAge = 31536000;

// The match is exact, so "EN" or "de" gives "fa". Callers can rely on getting one of the three
// codes.
std::string known_language(std::string_view code) {
    for (auto l : kLanguages)
        if (l == code) return std::string(l);
    return "fa";
}

// The first list maps a section to its permission, the second is the order in which others are
// tried when the asked one is denied. "bluetooth", "airplay" and "cast" are not in the second:
// they share the permission of "online-music", so trying them would only repeat its answer.
const SectionMap& music_sections() {
    static const SectionMap map{{{"playlists", "card.music.playlists"},
                                 {"scheduled", "card.music.scheduled"},
                                 {"upload", "card.music.upload"},
                                 {"speakers", "card.music.speakers"},
                                 {"speaker-groups", "card.music.speakerGroups"},
                                 {"online-music", "card.music.onlineMusic"},
                                 {"bluetooth", "card.music.onlineMusic"},
                                 {"airplay", "card.music.onlineMusic"},
                                 {"cast", "card.music.onlineMusic"},
                                 {"player", "card.music.player"},
                                 {"active-clients", "card.music.clients"}},
                                {"player", "speakers", "playlists", "speaker-groups", "scheduled", "upload",
                                 "online-music", "active-clients"}};
    return map;
}

// "red", "adhan" and "alarm" are second names for sections in the list; a redirect uses only the
// three names of the fallback order.
const SectionMap& alert_sections() {
    static const SectionMap map{{{"red-status", "card.alert.red_status"},
                                 {"red", "card.alert.red_status"},
                                 {"azan", "card.alert.azan"},
                                 {"adhan", "card.alert.azan"},
                                 {"sos", "card.alert.sos"},
                                 {"alarm", "card.alert.sos"}},
                                {"red-status", "azan", "sos"}};
    return map;
}

// The permission a section needs; `page` for an unknown one.
std::string_view section_permission(const SectionMap& map, std::string_view section, std::string_view page) {
    // An unknown section asks for no more than the page itself, so a mistyped name still opens the
    // page for those who may see it.
    for (const auto& s : map.sections)
        if (s.name == section) return s.permission;
    return page;
}

core::Response login_redirect(const core::Request& req) {
    // Back to the asked page once logged in (only ever one of our own pages, see /login).
    return core::Response::redirect("/login?next=" + core::url_encode(req.target));
}

// The page's texts go out with it: its first paint is already in its language.
void set_page_strings(nlohmann::json& context, const PageContext& page_context) {
    // Reads initial_language from the context, so set_page_language must have run before;
    // otherwise the texts would be those of "fa".
    context["t"] = page_context.strings(context.value("initial_language", std::string("fa")));
}

// Shortens the call for handlers that hold the dependencies; extra carries the values of that one
// page.
core::Response render(const PageRoutesDeps& d, core::Request& req, std::string_view name,
                      const nlohmann::json& extra = nlohmann::json::object()) {
    return render_page(d.guards, d.page_context, d.templates, req, name, extra);
}

// The quick-access tiles of the home page that the session user may not use.
nlohmann::json hidden_quick_access(RouteGuards& guards, core::Request& req) {
    // For a user who lacks only the camera permission the result is ["card.home.camera"].
    static constexpr std::array<std::string_view, 6> ids = {
        "card.music.onlineMusic", "card.home.voice",       "card.home.talkback",
        "card.home.camera",       "card.home.door_opener", "card.home.consoleDisplay"};
    nlohmann::json hidden = nlohmann::json::array();
    try {
        GuardRequest g = guard_request(req);
        // Without a user in the session there is nobody to ask permissions for, so no tile is
        // listed as hidden.
        if (session_user_id(g.session).empty()) return hidden;
        for (auto id : ids)
            if (!guards.require_permission(g, id)) hidden.push_back(id);
    } catch (const std::exception&) {
        // A fresh array drops a list that was only half built when the error came.
        return nlohmann::json::array();
    }
    return hidden;
}

// What the system-logs page shows from its first bytes; the hardware comes later from its route.
nlohmann::json system_logs_context(const PageRoutesDeps& d, const std::string& language) {
    // Starts with a full set of defaults, so the template finds its keys whatever can or cannot be
    // read below.
    nlohmann::json ctx = {{"version", "0.0.0"}, {"release_date", ""},
                          {"series_name", ""},  {"build_info", nlohmann::json::object()},
                          {"initial_cpu", -1},  {"initial_cloud_connected", false}};
    try {
        if (d.version) {
            ctx["version"] = d.version->get_display_version(language);
            ctx["release_date"] = d.version->get_release_date(language);
            ctx["series_name"] = runtime::VersionInfo::get_series_name(language);
        }
    } catch (const std::exception&) {
        // An exception may come after the version was already set, so the three are reset together
        // and the page does not show a mix of real and default values.
        ctx["version"] = "0.0.0";
        ctx["release_date"] = "";
        ctx["series_name"] = "";
    }
    // A missing file is read as empty text, which does not parse to an object, so the empty
    // build_info stays.
    if (auto info = common::parse_json(common::read_file(d.install_root / "version_info.json").value_or(""));
        info && info->is_object())
        ctx["build_info"] = nlohmann::json(*info);
    // The backend writes the cloud link's state there.
    if (auto status = common::parse_json(common::read_file(d.support_dir / "cloud_status.json").value_or(""));
        status && status->is_object()) {
        const auto it = status->find("connected");
        // Only a JSON true counts as connected; a missing key, the text "true" or the number 1
        // does not.
        ctx["initial_cloud_connected"] = it != status->end() && it->is_boolean() && it->get<bool>();
    }
    return ctx;
}

}  // namespace

// Sections that are not offered as a fallback still need their entry in the first list. Without
// it, asking for one by name would count as unknown and be checked against the page's permission
// instead of its own.
const SectionMap& settings_sections() {
    // wifi, air_sensor, speaker_setup and display are never offered in place of a denied section.
    static const SectionMap map{{{"general", "card.settings.general"},
                                 {"network", "card.settings.network"},
                                 {"wifi", "card.settings.wifi"},
                                 {"mqtt", "card.settings.mqtt"},
                                 {"maintenance", "card.settings.maintenance"},
                                 {"credentials", "card.settings.credentials"},
                                 {"sip", "card.settings.sip"},
                                 {"air_sensor", "card.settings.air_sensor"},
                                 {"speaker_setup", "card.settings.speaker_setup"},
                                 {"display", "card.settings.display"},
                                 {"bluetooth", "card.settings.bluetooth"},
                                 {"datetime", "card.settings.datetime"},
                                 {"language", "card.settings.language"},
                                 {"location", "card.settings.location"},
                                 {"admin_users", "card.settings.admin_users"}},
                                {"general", "network", "mqtt", "maintenance", "credentials", "sip",
                                 "bluetooth", "datetime", "language", "location", "admin_users"}};
    return map;
}

// Gives a redirect when the request may not go on, and nullopt when the page may be rendered.
// Login is settled first, then the page's permission, then that of the asked section. Callers must
// return the redirect at once.
std::optional<core::Response> run_page_guard(RouteGuards& guards, core::Request& req, const PageGuard& p) {
    GuardRequest g = guard_request(req);
    // The console's own browser gets a session without logging in, while others are sent to the
    // login page. The permission checks below apply to both.
    if (is_localhost(g))
        guards.ensure_localhost_session(g);
    else if (!guards.require_login(g))
        return login_redirect(req);
    // An empty name means that no permission is needed.
    auto allowed = [&](std::string_view resource) {
        return resource.empty() || guards.require_permission(g, resource);
    };
    // Without a denied_target the visitor goes to the first page they may open. The home page
    // relies on this: a target of "/" would send it back to itself without end.
    if (!allowed(p.permission))
        return core::Response::redirect(p.denied_target.empty() ? first_allowed_page_url(allowed)
                                                                : std::string(p.denied_target));
    if (!p.sections) return std::nullopt;
    const auto asked = req.query_param("section");
    // Without a section in the query the page's own permission, already checked, is enough.
    if (!asked) return std::nullopt;
    std::string section = common::trim(*asked);
    // The maps are searched by exact name. The music guard keeps the case, so "Player" is unknown
    // there and falls under the page's permission.
    if (!p.keep_section_case) section = common::to_lower(section);
    if (allowed(section_permission(*p.sections, section, p.permission))) return std::nullopt;
    // Takes the first section in fallback order that the user may open. Someone denied "upload"
    // but allowed "player" moves from /music?section=upload to /music?section=player. That section
    // was just found allowed, so the next request passes and the redirects end.
    for (auto fallback : p.sections->fallback) {
        if (allowed(section_permission(*p.sections, fallback, p.permission)))
            return core::Response::redirect(std::string(p.section_path) +
                                            "?section=" + std::string(fallback));
    }
    // The page is allowed but not one section of the fallback order is, so the visitor leaves for
    // another page.
    return core::Response::redirect(first_allowed_page_url(allowed));
}

std::string page_language(RouteGuards& guards, const core::Request& req) {
    const auto& session = req.session();
    // The session is const here, and reading a missing key from a const JSON object is undefined,
    // so contains must come first. A language chosen in the session wins over the console's
    // setting.
    if (session.is_object() && session.contains("language") && session["language"].is_string())
        return known_language(session["language"].get<std::string>());
    try {
        // Visitors who chose no language see the console's own; if that cannot be read they get
        // "fa".
        return get_current_language_code(guards.users().console_settings());
    } catch (const std::exception&) {
        return "fa";
    }
}

// Returns nullopt with the reason in error when the template fails, so a caller can choose its own
// answer; render_page turns it into a 500.
std::optional<std::string> page_html(RouteGuards& guards, const PageContext& page_context,
                                     const core::TemplateEngine& templates, core::Request& req,
                                     std::string_view name, const nlohmann::json& extra, std::string* error) {
    nlohmann::json context = page_context.for_request(req);
    // The page's values replace shared ones of the same name. The language is set after them so
    // that they cannot change it, and the texts come last because they are picked by that
    // language.
    for (auto& [k, v] : extra.items()) context[k] = v;
    set_page_language(context, guards, req);
    set_page_strings(context, page_context);
    return templates.render(name, context, error);
}

core::Response render_page(RouteGuards& guards, const PageContext& page_context,
                           const core::TemplateEngine& templates, core::Request& req, std::string_view name,
                           const nlohmann::json& extra) {
    std::string error;
    if (auto page = page_html(guards, page_context, templates, req, name, extra, &error))
        return core::Response::html(*page);
    // The reason goes to the log only; the visitor gets a plain text without template details.
    common::log("⚠️ page " + std::string(name) + " not rendered: " + error);
    return core::Response::text("Internal Server Error", 500);
}

void set_page_language(nlohmann::json& context, RouteGuards& guards, core::Request& req) {
    const std::string language = page_language(guards, req);
    context["initial_language"] = language;
    // Only English runs left to right; Persian and Arabic both need "rtl".
    context["initial_dir"] = language == "en" ? "ltr" : "rtl";
}

void register_page_routes(core::Router& router, PageRoutesDeps deps) {
    // The handlers that need the dependencies hold this shared pointer, so the set lives as long
    // as the last of them, well past the end of this function.
    auto d = std::make_shared<const PageRoutesDeps>(std::move(deps));

    router.get("/", [d](core::Request& req) {
        PageGuard home;
        // denied_target is left out on purpose of the guard's rule: a user denied the home page
        // goes to the first page they may open.
        home.permission = "page.home";
        if (auto moved = run_page_guard(d->guards, req, home)) return std::move(*moved);
        GuardRequest g = guard_request(req);
        const auto hidden = hidden_quick_access(d->guards, req);
        // The hidden tiles go out twice: as a list the template can walk and as text made for use
        // inside a script.
        return render(*d, req, "home.html",
                      {{"is_localhost", is_localhost(g)},
                       {"go2rtc_host", devices::_go2rtc_browser_host()},
                       {"qa_hidden", hidden},
                       {"qa_hidden_json", core::TemplateEngine::script_json(hidden)}});
    });

    // Makes the handler for the music addresses. With sections true the "section" query is checked
    // as well; with false only the page's permission counts.
    auto music = [d](bool sections) {
        return [d, sections](core::Request& req) {
            // Comes before the guard, so a request that is to be moved is not first checked for
            // login and permissions.
            if (auto moved = _maybe_redirect_music_cast_to_https(req, "/music")) return std::move(*moved);
            PageGuard p;
            p.permission = "page.music";
            p.denied_target = "/";
            if (sections) {
                p.sections = &music_sections();
                p.section_path = "/music";
                p.keep_section_case = true;
            }
            if (auto moved = run_page_guard(d->guards, req, p)) return std::move(*moved);
            return render(*d, req, "music.html");
        };
    };
    // These addresses share one handler and one page. The guard looks only at the "section" query,
    // so /music/upload by itself asks for the page's permission and not for that of the upload
    // section.
    for (const char* path : {"/music", "/music/", "/music/playlists", "/music/player", "/music/upload"})
        router.get(path, music(true));
    router.get("/music_direct", music(false));
    router.get("/music_online", [d](core::Request& req) {
        PageGuard p;
        p.permission = "page.music";
        p.denied_target = "/";
        if (auto moved = run_page_guard(d->guards, req, p)) return std::move(*moved);
        return render(*d, req, "music_online.html");
    });

    // The whole query goes along ("?section=...").
    router.add("GET,POST", "/settings", [](core::Request& req) {
        return core::Response::redirect("/settings_direct" +
                                        (req.query_string.empty() ? "" : "?" + req.query_string));
    });
    router.add("GET,POST", "/settings_direct", [d](core::Request& req) { return settings_page(*d, req); });

    router.get("/system_logs", [d](core::Request& req) {
        PageGuard p;
        p.permission = "page.system_logs";
        p.denied_target = "/";
        if (auto moved = run_page_guard(d->guards, req, p)) return std::move(*moved);
        // The language is found by the same rule render_page uses, so the version and release date
        // match the rest of the page.
        return render(*d, req, "system_logs.html", system_logs_context(*d, page_language(d->guards, req)));
    });

    router.get("/alert_playback", [d](core::Request& req) {
        // The section path must be this page's own address, since a denied section is sent back
        // here with an allowed one in the query.
        PageGuard p{.permission = "page.alert",
                    .denied_target = "/",
                    .sections = &alert_sections(),
                    .section_path = "/alert_playback"};
        if (auto moved = run_page_guard(d->guards, req, p)) return std::move(*moved);
        return render(*d, req, "alert_playback_placeholder.html");
    });
    router.get("/burglar_alarm", [d](core::Request& req) { return burglar_page(*d, req); });
    router.get("/air_quality", [d](core::Request& req) { return air_quality_page(*d, req); });
    router.get("/camera_view", [d](core::Request& req) { return camera_view_page(*d, req); });
    router.get("/camera_alarms", [d](core::Request& req) { return camera_alarms_page(*d, req); });
    router.get("/sip_paging", [d](core::Request& req) { return sip_paging_page(*d, req); });
    for (const char* path : {"/smart_home", "/smart_home_direct"})
        router.get(path, [d, path = std::string(path)](core::Request& req) {
            // The handler keeps its own copy of the address and passes it on, so one function can
            // serve both.
            return smart_home_page(*d, req, path);
        });

    router.get("/scenario", [d](core::Request& req) {
        GuardRequest g = guard_request(req);
        // Renders nothing itself: visitors without a login go to the login page, without a way
        // back here, and the others go home.
        if (!is_localhost(g) && !d->guards.logged_in(g)) return core::Response::redirect("/login");
        return core::Response::redirect("/");
    });

    // Public pages: no login.
    for (const auto& [path, name] :
         std::vector<std::pair<const char*, const char*>>{{"/catalog", "catalog_fa.html"},
                                                          {"/catalog_fa", "catalog_fa.html"},
                                                          {"/catalog_en", "catalog_en.html"},
                                                          {"/catalog_ar", "catalog_ar.html"},
                                                          {"/user_guide", "user_guide.html"}}) {
        // The template name is copied into the handler because the list it comes from is gone once
        // the loop ends.
        router.get(path, [d, name = std::string(name)](core::Request& req) { return render(*d, req, name); });
    }

    router.get("/api/i18n/translations", [d](core::Request& req) {
        // A missing or unknown language is answered with the texts of "fa", not refused.
        const std::string language = known_language(req.query_param("lang").value_or("fa"));
        try {
            // If-None-Match names the copy the browser already holds, which lets the answer depend
            // on whether that copy is still current.
            return d->strings.answer(language, req.headers.value("If-None-Match"));
        } catch (const std::exception& e) {
            // Keeps the keys a script reads, with empty texts, so that it can handle a failure
            // without special cases.
            return core::Response::json(ordered_json{{"success", false},
                                                     {"error", e.what()},
                                                     {"language", "fa"},
                                                     {"translations", ordered_json::object()}},
                                        500);
        }
    });

    // Sets the language at up to three levels: the console's record and an MQTT notice for the
    // console itself or a logged-in user, then the session and a cookie for whoever asked.
    router.post("/api/i18n/set-language", [d](core::Request& req) {
        try {
            const auto body = req.json_body();
            std::string language = "fa";
            // A missing body, a missing key or a value that is not text leaves "fa", so such a
            // request sets Persian and is not an error.
            if (body && body->is_object() && body->contains("language") && (*body)["language"].is_string())
                language = known_language((*body)["language"].get<std::string>());
            // The record holds a number where the session and the cookie hold the code: fa is 0,
            // en is 1, ar is 2, the same as their places in kLanguages.
            const int index = language == "en" ? 1 : language == "ar" ? 2 : 0;
            // Only the console itself or a logged-in user changes the console's language; anyone
            // else's pages follow their own cookie and session.
            GuardRequest g = guard_request(req);
            if (is_localhost(g) || d->guards.require_login(g)) {
                if (runtime::settings_file_exists(d->support_dir)) {
                    const auto record = read_set_console();
                    // A record that could not be read shows up as something other than an object
                    // or as one with an "error" key; neither may be written back over the file.
                    bool gone = !record.is_object() || record.contains("error");
                    // Applied to the record as it is on disk when saved; one that went away
                    // meanwhile is not made anew.
                    const auto change = [&](ordered_json& stored) {
                        // Decided again on the record being saved, since the one read above may be
                        // out of date by now. False tells the updater that nothing was set.
                        gone = !stored.is_object();
                        if (!gone) stored["language"] = index;
                        return !gone;
                    };
                    std::string error;
                    // The second test reads gone anew, because change may have set it during the
                    // update.
                    if (!gone && !update_set_console(change, &error))
                        common::log("⚠️ language not saved: " + error);
                    else if (gone)
                        common::log("⚠️ language not saved: Set_Console.txt unreadable");
                }
                // The publish hook is optional; without it the language is set with no notice.
                if (d->publish) {
                    // Seconds since the clock's epoch, with the fraction kept.
                    const double now =
                        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                            .count();
                    d->publish("qiv/language/refresh", common::dumps(ordered_json{{"language", language},
                                                                                  {"language_index", index},
                                                                                  {"timestamp", now}},
                                                                     common::JsonStyle::Compact));
                }
            }
            // page_language looks here first, so this visitor's next page already uses the new
            // language, whatever the console is set to.
            req.session()["language"] = language;
            auto r = core::Response::json(ordered_json{
                {"success", true}, {"language", language}, {"message", "Language set successfully"}});
            // For English this gives "language=en; Max-Age=31536000; Path=/; SameSite=Lax". The
            // code is one of three known words and needs no escaping. It is added and not set, so
            // other cookies of the answer stay.
            r.headers.add("Set-Cookie", "language=" + language + "; Max-Age=" +
                                            std::to_string(kLanguageCookieAge) + "; Path=/; SameSite=Lax");
            return r;
        } catch (const std::exception& e) {
            return core::Response::json(
                ordered_json{{"success", false}, {"error", e.what()}, {"language", "fa"}}, 500);
        }
    });

    // Reports the console's language and not the visitor's: the session is not read, so the answer
    // can differ from the language of the page that asks.
    router.get("/api/i18n/current-language", [d](core::Request&) {
        try {
            return core::Response::json(
                ordered_json{{"success", true},
                             {"language", get_current_language_code(d->guards.users().console_settings())},
                             {"source", "config_file"}});
        } catch (const std::exception&) {
            // A failed read still counts as success; "source" tells the caller that "fa" is the
            // default and not a stored choice.
            return core::Response::json(
                ordered_json{{"success", true}, {"language", "fa"}, {"source", "default"}});
        }
    });
}

}  // namespace qiv::web::shell
