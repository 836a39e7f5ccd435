#include "web/devices/pbx_routes.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/json_truth.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/time_util.hpp"
#include "telephony/asterisk_manager.hpp"
#include "web/core/router.hpp"

namespace qiv::web::devices {

// cli compares the whole trimmed command with these entries, so an extra argument such as "core
// show channels verbose" is refused. The GET route hands the same list to the client, which keeps
// the offered and the accepted commands equal.
const std::vector<std::string> ASTERISK_CLI_WHITELIST = {
    "core show version",     "core show uptime", "core show channels",     "pjsip show endpoints",
    "pjsip show aors",       "pjsip show auths", "pjsip show contacts",    "pjsip show transports",
    "dialplan show default", "module show",      "core show applications", "sip show peers",
    "core show settings"};

namespace {

using common::trim;
using core::Request;
using core::Response;
using nlohmann::ordered_json;
using telephony::AsteriskError;
using telephony::AsteriskManager;

// Asked for by the permitted guard alone; the admin guard relies on asterisk_admin_allowed
// instead.
constexpr std::string_view kPermission = "action.asterisk.manage";

// One manager per web process, built on first use, so its probe cache lasts across requests.
struct Pbx {
    std::shared_ptr<const PbxRoutesContext> ctx;
    // Makes parallel first requests build a single manager, the later ones waiting for it. If the
    // constructor throws, the flag stays unset and the next request tries again.
    std::once_flag once;
    std::unique_ptr<AsteriskManager> manager;

    AsteriskManager& mgr() {
        std::call_once(once, [this] { manager = std::make_unique<AsteriskManager>(ctx->install_root); });
        return *manager;
    }
    AsteriskManager::Writer writer() const { return ctx->write_json; }
};

Response fail(int status, const std::string& error) {
    return Response::json(ordered_json{{"success", false}, {"error", error}}, status);
}

// Maps the manager's error code to an HTTP status; a code not named here stays 500. "supported"
// turns false only for not_installed, so a client can tell an absent PBX from one that failed.
Response pbx_error(const AsteriskError& e) {
    const std::string& code = e.code();
    int status = 500;
    if (code == "not_installed") status = 501;
    if (code == "no_privilege") status = 403;
    if (code == "config_rejected" || code == "bad_config") status = 400;
    return Response::json(ordered_json{{"success", false},
                                       {"error", code},
                                       {"detail", e.detail()},
                                       {"supported", code != "not_installed"}},
                          status);
}

// Runs a route's body: manager errors by their table, anything else as a 500 with its text.
template <class F>
Response guarded(const char* area, F&& body) {
    try {
        // Handlers are tried in order, so the AsteriskError one stands first to let the error's
        // code choose the status. Whatever else derives from std::exception is logged with the
        // area name.
        return body();
    } catch (const AsteriskError& e) {
        return pbx_error(e);
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ asterisk ") + area + " error: " + e.what());
        return fail(500, e.what());
    }
}

// A missing or malformed body reads as an empty object, so each handler's own field checks decide
// the outcome: adding an extension then answers invalid_number, while an edit changes no field and
// still commits.
ordered_json body_object(const Request& req) {
    auto parsed = req.json_body();
    return parsed && parsed->is_object() ? std::move(*parsed) : ordered_json::object();
}

// Text that is neither a yes nor a no word counts as absent: with fallback true, "live=0" gives
// false, but "live=maybe" gives true.
bool query_flag(const Request& req, const char* name, bool fallback) {
    const auto v = req.query_param(name);
    if (!v) return fallback;
    const auto t = common::to_lower(trim(*v));
    if (t == "1" || t == "true" || t == "yes") return true;
    if (t == "0" || t == "false" || t == "no") return false;
    return fallback;
}

bool digits(const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// Reads whole numbers leniently: 3.0 passes and 3.5 does not. Text must be plain digits, so "-1"
// is refused, and at most 11 of them, which stoll can hold without overflowing.
std::optional<long long> whole(const ordered_json& v) {
    if (v.is_number_integer()) return common::json_whole(v);
    if (v.is_number_float() && v.get<double>() == std::trunc(v.get<double>())) return common::json_whole(v);
    if (v.is_string()) {
        const auto t = trim(v.get<std::string>());
        if (digits(t) && t.size() < 12) return std::stoll(t);
    }
    return std::nullopt;
}

// Callers signal after the configuration has been applied, so a failure here is logged and
// swallowed; letting it out would report an error for a change that has already taken effect.
void publish_reload(const PbxRoutesContext& ctx) {
    try {
        const double ts = common::epoch_seconds(std::chrono::system_clock::now());
        ctx.publish_async("qiv/asterisk/reload", common::dumps(ordered_json{{"ts", ts}}), false);
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ asterisk reload notify error: ") + e.what());
    }
}

// Indexing a missing key inserts null, so an absent or wrongly typed list is replaced by an empty
// array inside doc itself. The returned reference points into doc: adding another top-level key to
// doc may move its members and leave the reference dangling.
ordered_json& extensions_of(ordered_json& doc) {
    if (!doc["extensions"].is_array()) doc["extensions"] = ordered_json::array();
    return doc["extensions"];
}

void sort_extensions(ordered_json& doc) {
    auto& list = extensions_of(doc);
    // Numbers are compared as text, so "1001" comes before "101" and "20" after both. The stable
    // sort keeps entries with equal numbers in their earlier order.
    std::stable_sort(list.begin(), list.end(), [](const ordered_json& a, const ordered_json& b) {
        return common::field_text(a, "number") < common::field_text(b, "number");
    });
}

// Compares trimmed text, not values, so "0101" and "101" are two different extensions. doc can't
// be const because extensions_of may have to create the list.
bool has_number(ordered_json& doc, const std::string& number) {
    for (const auto& e : extensions_of(doc))
        if (e.is_object() && trim(common::field_text(e, "number")) == number) return true;
    return false;
}

// Builds a full entry from the request. Codecs, context and max_contacts come from the body first,
// then from the document's defaults, then from a built-in value; the other fields skip the
// defaults. Callers check the number and the password beforehand.
ordered_json new_extension(const ordered_json& doc, const ordered_json& body, const std::string& number,
                           const std::string& password) {
    const ordered_json& defs =
        doc.contains("defaults") && doc["defaults"].is_object() ? doc["defaults"] : ordered_json::object();
    // An empty list counts as not given, here and in the defaults, so a new extension ends up with
    // at least one codec.
    ordered_json codecs =
        body.contains("codecs") && body["codecs"].is_array() && !body["codecs"].empty()
            ? body["codecs"]
            : (defs.contains("codecs") && defs["codecs"].is_array() && !defs["codecs"].empty()
                   ? defs["codecs"]
                   : ordered_json{"g722", "alaw", "ulaw"});
    std::string context = trim(common::field_text(body, "context"));
    if (context.empty()) context = trim(common::field_text(defs, "context"));
    if (context.empty()) context = "default";
    // Null or absent in the body falls back to the defaults, but a value that can't be read does
    // not: "abc" gives 1 even when the defaults say 3. Zero and negative numbers are raised to 1
    // when the entry is built.
    long long max_contacts = 1;
    if (body.contains("max_contacts") && !body["max_contacts"].is_null())
        max_contacts = whole(body["max_contacts"]).value_or(1);
    else if (defs.contains("max_contacts"))
        max_contacts = whole(defs["max_contacts"]).value_or(1);
    const std::string name = trim(common::field_text(body, "name"));
    // A null flag counts as absent and takes the fallback, so a new extension is enabled unless
    // the request says otherwise.
    const auto flag = [&](const char* key, bool fallback) {
        return body.contains(key) && !body[key].is_null() ? common::flag_value(body[key]) : fallback;
    };
    return {{"number", number},
            {"name", name.empty() ? number : name},
            {"password", telephony::encode_secret(password)},
            {"codecs", codecs},
            {"context", context},
            {"max_contacts", std::max(1LL, max_contacts)},
            {"direct_media", flag("direct_media", false)},
            {"voicemail", flag("voicemail", false)},
            {"vm_pin", trim(common::field_text(body, "vm_pin"))},
            {"recording", flag("recording", false)},
            {"enabled", flag("enabled", true)}};
}

// Masks a set password as "***" and leaves an empty one empty, so a client sees whether one
// exists. edit_extension ignores "***", so sending a listed entry back keeps the stored password.
ordered_json public_extension(const ordered_json& e) {
    ordered_json out = e;
    if (out.is_object()) out["password"] = common::field_text(e, "password").empty() ? "" : "***";
    return out;
}

// Holds the route bodies. They may throw: registration wraps them in guarded, which turns the
// exception into an answer. Handlers keep no request data in the object, so only the manager is
// shared between calls.
class PbxRoutes {
public:
    explicit PbxRoutes(std::shared_ptr<const PbxRoutesContext> ctx) { pbx_.ctx = std::move(ctx); }

    const PbxRoutesContext& ctx() const { return *pbx_.ctx; }

    // Checks, saves, applies and signals a changed document.
    Response commit(ordered_json doc, const std::function<ordered_json()>& answer) {
        // The check comes before the save so that a document with an invalid field is neither
        // stored nor applied; the field's name becomes part of the error code.
        if (const auto bad = telephony::pbx_invalid_field(doc); !bad.empty())
            return fail(400, "invalid_" + bad);
        if (!pbx_.mgr().save(doc, pbx_.writer())) return fail(500, "save_failed");
        // Applied only once the save has succeeded. If apply throws, the new document stays
        // stored, while the reload signal and the success answer are skipped.
        pbx_.mgr().apply(doc, true, pbx_.writer());
        publish_reload(ctx());
        return Response::json(answer());
    }

    Response status(Request& req) {
        // Has to run before live_status, otherwise the answer could still come from the cached
        // probe.
        if (query_flag(req, "refresh", false)) pbx_.mgr().invalidate_probe();
        auto s = pbx_.mgr().live_status();
        const auto doc = pbx_.mgr().load();
        const auto count = doc["extensions"].is_array() ? doc["extensions"].size() : 0;
        const int sip_port = ctx().console_sip_port ? ctx().console_sip_port() : 5062;
        // An absent or unreadable port counts as 5060. With both ports at their fallbacks, 5062
        // for the console and 5060 for the PBX, there is no conflict; setting udp_port to 5062
        // reports one, provided the PBX is installed.
        const auto udp = doc["network"].is_object() && doc["network"].contains("udp_port")
                             ? whole(doc["network"]["udp_port"]).value_or(5060)
                             : 5060;
        s["configured"] = count > 0;
        s["extension_count"] = count;
        s["console_sip_port"] = sip_port;
        s["port_conflict"] = s.value("installed", false) && sip_port == udp;
        return Response::json(ordered_json{{"success", true}, {"status", s}});
    }

    Response service(Request& req) {
        const auto action = trim(common::field_text(body_object(req), "action"));
        // reload has a manager call of its own, while the other three actions are passed on by
        // name. An unknown action is refused before anything reaches the PBX.
        if (action == "reload")
            pbx_.mgr().reload();
        else if (action == "start" || action == "stop" || action == "restart")
            pbx_.mgr().service(action);
        else
            return fail(400, "bad_action");
        // The action may have changed what the cached probe says, so it is dropped and the next
        // status request looks afresh.
        pbx_.mgr().invalidate_probe();
        return Response::json(ordered_json{{"success", true}, {"action", action}});
    }

    Response settings() {
        const auto doc = pbx_.mgr().load();
        return Response::json(ordered_json{{"success", true},
                                           {"network", doc["network"]},
                                           {"defaults", doc["defaults"]},
                                           {"recording", doc["recording"]}});
    }

    // Merges the three groups key by key, so a request with only network.udp_port leaves the other
    // network settings alone. A key sent as null does overwrite the stored value with null. Groups
    // that aren't objects are ignored.
    Response save_settings(Request& req) {
        const auto body = body_object(req);
        auto doc = pbx_.mgr().load();
        for (const char* group : {"network", "defaults", "recording"}) {
            if (!body.contains(group) || !body[group].is_object()) continue;
            if (!doc[group].is_object()) doc[group] = ordered_json::object();
            for (auto it = body[group].begin(); it != body[group].end(); ++it)
                doc[group][it.key()] = it.value();
        }
        // Applying is the default and has to be declined explicitly. With "apply": false the
        // document passes the same check and save as in commit, but the PBX is left untouched and
        // no reload is signalled.
        const bool apply = !body.contains("apply") || common::flag_value(body["apply"]);
        if (!apply) {
            if (const auto bad = telephony::pbx_invalid_field(doc); !bad.empty())
                return fail(400, "invalid_" + bad);
            if (!pbx_.mgr().save(doc, pbx_.writer())) return fail(500, "save_failed");
            return Response::json(ordered_json{{"success", true}, {"network", doc["network"]}});
        }
        return commit(doc, [doc] { return ordered_json{{"success", true}, {"network", doc["network"]}}; });
    }

    // Lists the extensions with masked passwords. live=0 avoids asking the PBX, and the entries
    // then come without the fields registered, state and ip.
    Response extensions(Request& req) {
        auto doc = pbx_.mgr().load();
        const bool live = query_flag(req, "live", true);
        const auto status = live ? pbx_.mgr().endpoints_status() : ordered_json::object();
        ordered_json list = ordered_json::array();
        for (const auto& e : extensions_of(doc)) {
            auto pub = public_extension(e);
            // An empty status leaves the live fields out altogether, so a client doesn't mistake
            // "unknown" for "not registered". Once there is some status, a number missing from it
            // is reported as unregistered with empty state and ip.
            if (live && !status.empty() && pub.is_object()) {
                const auto n = trim(common::field_text(e, "number"));
                const auto it = status.find(n);
                const bool known = it != status.end();
                pub["registered"] = known && it->value("registered", false);
                pub["state"] = known ? it->value("state", std::string()) : std::string();
                // Only the first contact's address is shown, even when an extension has several.
                pub["ip"] = known && !(*it)["contacts"].empty()
                                ? (*it)["contacts"][0].value("ip", std::string())
                                : std::string();
            }
            list.push_back(pub);
        }
        return Response::json(ordered_json{{"success", true}, {"extensions", list}});
    }

    Response add_extension(Request& req) {
        const auto body = body_object(req);
        const std::string number = trim(common::field_text(body, "number"));
        // The number is stored as text, so leading zeros survive: "0101" stays "0101".
        if (!digits(number)) return fail(400, "invalid_number");
        const std::string password = trim(common::field_text(body, "password"));
        if (password.empty()) return fail(400, "password_required");
        auto doc = pbx_.mgr().load();
        // Must come before the push, or the new entry would be found as its own duplicate.
        if (has_number(doc, number)) return fail(400, "duplicate_number");
        extensions_of(doc).push_back(new_extension(doc, body, number, password));
        sort_extensions(doc);
        return commit(doc, [number] { return ordered_json{{"success", true}, {"number", number}}; });
    }

    // Serves both PUT and DELETE. The number comes from the path and a number in the body is
    // ignored, so an edit can't rename an extension or disturb the sort order, and no new sort is
    // needed.
    Response edit_extension(Request& req, bool remove) {
        const std::string number = req.param("number");
        auto doc = pbx_.mgr().load();
        auto& list = extensions_of(doc);
        const auto it = std::find_if(list.begin(), list.end(), [&](const ordered_json& e) {
            return e.is_object() && trim(common::field_text(e, "number")) == number;
        });
        if (it == list.end()) return fail(404, "not_found");
        if (remove) {
            list.erase(it);
        } else {
            const auto body = body_object(req);
            auto& e = *it;
            // Keys absent from the body keep their stored values, which makes this a partial
            // update.
            for (const char* key : {"name", "context", "vm_pin"})
                if (body.contains(key)) e[key] = trim(common::field_text(body, key));
            for (const char* key : {"direct_media", "voicemail", "recording", "enabled"})
                if (body.contains(key)) e[key] = common::flag_value(body[key]);
            if (body.contains("codecs") && body["codecs"].is_array() && !body["codecs"].empty())
                e["codecs"] = body["codecs"];
            // An unreadable value leaves the stored one in place, whereas new_extension would turn
            // it into 1. Readable values below 1 are raised to 1.
            if (body.contains("max_contacts"))
                if (const auto mc = whole(body["max_contacts"])) e["max_contacts"] = std::max(1LL, *mc);
            const std::string password = trim(common::field_text(body, "password"));
            // An empty password and the mask from public_extension both mean "unchanged", so a
            // password can be replaced here but not cleared.
            if (!password.empty() && password != "***") e["password"] = telephony::encode_secret(password);
        }
        return commit(doc, [number] { return ordered_json{{"success", true}, {"number", number}}; });
    }

    Response bulk(Request& req) {
        const auto body = body_object(req);
        const auto start = body.contains("start") ? whole(body["start"]) : std::nullopt;
        const auto end = body.contains("end") ? whole(body["end"]) : std::nullopt;
        // Both ends are included, so a difference of 200 allows 201 extensions: 100 to 300 passes,
        // 100 to 301 is refused.
        if (!start || !end || *end < *start || *end - *start > 200) return fail(400, "invalid_range");
        const std::string password = trim(common::field_text(body, "password"));
        // When a password and random_password are both sent, the random choice wins. The generator
        // is called once for each created number, so they don't share one password.
        const bool random = body.contains("random_password") && common::flag_value(body["random_password"]);
        if (password.empty() && !random) return fail(400, "password_required");
        auto doc = pbx_.mgr().load();
        ordered_json created = ordered_json::array(), skipped = ordered_json::array();
        for (long long n = *start; n <= *end; ++n) {
            const std::string number = std::to_string(n);
            // Numbers already taken are reported and left as they are rather than failing the
            // batch: for 200 to 203 with 201 present, created is 200, 202, 203 and skipped is 201.
            // The new entries share the body's other fields, including a name if one is sent.
            if (has_number(doc, number)) {
                skipped.push_back(number);
                continue;
            }
            extensions_of(doc).push_back(
                new_extension(doc, body, number, random ? telephony::pbx_random_password() : password));
            created.push_back(number);
        }
        // With every number taken the document is unchanged, so the route answers here without
        // saving or reloading.
        if (created.empty())
            return Response::json(
                ordered_json{{"success", false}, {"error", "nothing_to_create"}, {"skipped", skipped}}, 400);
        sort_extensions(doc);
        return commit(doc, [created, skipped] {
            return ordered_json{{"success", true}, {"created", created}, {"skipped", skipped}};
        });
    }

    Response features() {
        const auto doc = pbx_.mgr().load();
        return Response::json(ordered_json{{"success", true}, {"features", doc["features"]}});
    }

    Response save_features(Request& req) {
        const auto body = body_object(req);
        auto doc = pbx_.mgr().load();
        // f refers into doc, so the writes below change the document that is committed. The
        // dialplan test has to precede them because it compares the request with the stored text;
        // sending the same text back needs no admin right.
        auto& f = doc["features"];
        if (!f.is_object()) f = ordered_json::object();
        // The custom dialplan reaches the PBX verbatim, and the PBX runs as root.
        if (body.contains("custom_dialplan") &&
            text_or_empty(body["custom_dialplan"]) !=
                text_or_empty(f.value("custom_dialplan", ordered_json(""))) &&
            !(ctx().asterisk_admin_allowed && ctx().asterisk_admin_allowed(req)))
            return fail(403, "forbidden");
        // Each list is replaced as a whole, not merged, and a value that isn't an array is
        // ignored.
        for (const char* key : {"ring_groups", "paging_groups", "announcements"})
            if (body.contains(key) && body[key].is_array()) f[key] = body[key];
        if (body.contains("voicemail_enabled"))
            f["voicemail_enabled"] = common::flag_value(body["voicemail_enabled"]);
        for (const char* key : {"vm_retrieve_code", "echo_test_code", "custom_dialplan"})
            if (body.contains(key)) f[key] = text_or_empty(body[key]);
        // Capturing f by value copies the features, so the answer doesn't depend on the local
        // document.
        return commit(doc, [f] { return ordered_json{{"success", true}, {"features", f}}; });
    }

    Response apply() {
        // Passes no document, where commit passes the one it has just saved. Nothing is checked or
        // saved by this handler itself.
        const auto result = pbx_.mgr().apply(std::nullopt, true, pbx_.writer());
        publish_reload(ctx());
        return Response::json(ordered_json{{"success", true}, {"result", result}});
    }

    // Stores what the manager read and stops there: the PBX isn't touched and no reload is
    // signalled, so putting the result into effect takes a separate apply request.
    Response import() {
        const auto doc = pbx_.mgr().import_from_etc();
        if (!pbx_.mgr().save(doc, pbx_.writer())) return fail(500, "save_failed");
        return Response::json(ordered_json{{"success", true}, {"imported", doc["extensions"].size()}});
    }

    Response cdr(Request& req) {
        // An absent parameter is passed as JSON null and a present one as text, so limit=50
        // arrives as "50" and read_cdr interprets it.
        const auto q = [&](const char* name) -> ordered_json {
            const auto v = req.query_param(name);
            return v ? ordered_json(*v) : ordered_json();
        };
        const auto page =
            pbx_.mgr().read_cdr(q("limit"), q("offset"), trim(req.query_param("date").value_or("")),
                                trim(req.query_param("number").value_or("")));
        return Response::json(ordered_json{{"success", true}, {"cdr", page}});
    }

    Response recordings() {
        return Response::json(ordered_json{{"success", true}, {"recordings", pbx_.mgr().list_recordings()}});
    }

    Response preview() {
        ordered_json files = ordered_json::object();
        // Collects the generated texts by file name for display; apply isn't called, so this route
        // doesn't reload the PBX.
        for (const auto& [name, text] : pbx_.mgr().generate(std::nullopt, pbx_.writer())) files[name] = text;
        return Response::json(ordered_json{{"success", true}, {"files", files}});
    }

    // Sends the stored document without the masking that extensions uses. The download is the bare
    // document, while restore expects it under a "config" key, so a client has to wrap it before
    // sending it back.
    Response backup() {
        auto answer = Response::text(common::dumps(pbx_.mgr().load(), common::JsonStyle::Indent2), 200,
                                     "application/json");
        answer.headers.set("Content-Disposition", "attachment; filename=asterisk_config_" +
                                                      common::now_local("%Y%m%d-%H%M%S") + ".json");
        return answer;
    }

    Response restore(Request& req) {
        const auto body = body_object(req);
        if (!body.contains("config") || !body["config"].is_object() ||
            !body["config"].contains("extensions") || !body["config"]["extensions"].is_array())
            return fail(400, "invalid_backup");
        // Defaults are filled in first, so the dialplan comparison, the count and the commit all
        // see the completed document.
        const auto doc = telephony::pbx_with_defaults(body["config"]);
        const auto stored = pbx_.mgr().load();
        const auto dialplan = [](const ordered_json& d) {
            return d["features"].is_object()
                       ? text_or_empty(d["features"].value("custom_dialplan", ordered_json("")))
                       : std::string();
        };
        // Restoring replaces the features too, so a changed dialplan needs the same admin right as
        // in save_features. A missing or null dialplan counts as empty text on both sides.
        if (dialplan(doc) != dialplan(stored) &&
            !(ctx().asterisk_admin_allowed && ctx().asterisk_admin_allowed(req)))
            return fail(403, "forbidden");
        const auto count = doc["extensions"].size();
        return commit(doc, [count] { return ordered_json{{"success", true}, {"extensions", count}}; });
    }

    Response cli(Request& req) {
        const std::string command = trim(common::field_text(body_object(req), "command"));
        // Whole-string match after trimming, with case kept; a command outside the list never
        // reaches asterisk_cli.
        if (std::find(ASTERISK_CLI_WHITELIST.begin(), ASTERISK_CLI_WHITELIST.end(), command) ==
            ASTERISK_CLI_WHITELIST.end())
            return fail(400, "command_not_allowed");
        return Response::json(
            ordered_json{{"success", true}, {"output", telephony::asterisk_cli(command, 15)}});
    }

private:
    // Null maps to empty text, so clearing a field with null and sending "" compare and store
    // alike.
    static std::string text_or_empty(const ordered_json& v) {
        return v.is_null() ? std::string() : common::json_text(v);
    }

    Pbx pbx_;
};

}  // namespace

void register_pbx_routes(core::Router& router, std::shared_ptr<const PbxRoutesContext> ctx) {
    // The slow handlers copy this shared pointer, which keeps the object and its manager alive as
    // long as the router holds them.
    auto routes = std::make_shared<PbxRoutes>(ctx);
    core::RouteOptions login;
    login.guard = [ctx](Request& req) -> std::optional<Response> {
        // A callback that isn't set refuses the request; the two guards below follow the same
        // rule.
        if (ctx->require_login && ctx->require_login(req)) return std::nullopt;
        return fail(401, "not_logged_in");
    };
    core::RouteOptions permitted;
    permitted.guard = [ctx](Request& req) -> std::optional<Response> {
        // Login is tested first, so a visitor without a session gets 401 and only a logged-in user
        // lacking the right gets 403.
        if (!ctx->require_login || !ctx->require_login(req)) return fail(401, "not_logged_in");
        if (ctx->require_permission && ctx->require_permission(req, kPermission)) return std::nullopt;
        return fail(403, "forbidden");
    };
    core::RouteOptions admin;
    admin.guard = [ctx](Request& req) -> std::optional<Response> {
        if (!ctx->require_login || !ctx->require_login(req)) return fail(401, "not_logged_in");
        if (ctx->asterisk_admin_allowed && ctx->asterisk_admin_allowed(req)) return std::nullopt;
        return fail(403, "forbidden");
    };
    // Everything that asks the PBX or its files waits on outside programs: the slow pool.
    const core::SlowRoute limits{.max_pending = 4};
    const auto slow = [&](const char* method, const char* path, const core::RouteOptions& guard,
                          const char* area, std::function<Response(PbxRoutes&, Request&)> body) {
        // The stored handler copies routes, area and body because it outlives this function. area
        // is copied as a bare pointer, so callers have to pass a string literal or other text that
        // lasts as long as the route.
        router.slow(
            method, path, limits,
            [routes, area, body](Request& req) { return guarded(area, [&] { return body(*routes, req); }); },
            guard);
    };
    slow("GET", "/api/asterisk/status", login, "status",
         [](PbxRoutes& r, Request& q) { return r.status(q); });
    slow("POST", "/api/asterisk/service", admin, "service",
         [](PbxRoutes& r, Request& q) { return r.service(q); });
    slow("GET", "/api/asterisk/settings", login, "settings",
         [](PbxRoutes& r, Request&) { return r.settings(); });
    slow("POST", "/api/asterisk/settings", permitted, "settings",
         [](PbxRoutes& r, Request& q) { return r.save_settings(q); });
    slow("GET", "/api/asterisk/extensions", login, "extensions",
         [](PbxRoutes& r, Request& q) { return r.extensions(q); });
    slow("POST", "/api/asterisk/extensions/bulk", permitted, "bulk",
         [](PbxRoutes& r, Request& q) { return r.bulk(q); });
    slow("POST", "/api/asterisk/extensions", permitted, "extensions",
         [](PbxRoutes& r, Request& q) { return r.add_extension(q); });
    slow("PUT", "/api/asterisk/extensions/<number>", permitted, "extensions",
         [](PbxRoutes& r, Request& q) { return r.edit_extension(q, false); });
    slow("DELETE", "/api/asterisk/extensions/<number>", permitted, "extensions",
         [](PbxRoutes& r, Request& q) { return r.edit_extension(q, true); });
    // Needs no manager, so it is an ordinary route outside the slow pool and without guarded. The
    // password is only returned, not stored; the client sends it back when it adds or edits an
    // extension.
    router.add(
        "GET", "/api/asterisk/password",
        [](Request&) {
            return Response::json(
                ordered_json{{"success", true}, {"password", telephony::pbx_random_password()}});
        },
        permitted);
    slow("GET", "/api/asterisk/features", login, "features",
         [](PbxRoutes& r, Request&) { return r.features(); });
    slow("POST", "/api/asterisk/features", permitted, "features",
         [](PbxRoutes& r, Request& q) { return r.save_features(q); });
    slow("POST", "/api/asterisk/apply", permitted, "apply", [](PbxRoutes& r, Request&) { return r.apply(); });
    slow("POST", "/api/asterisk/import", permitted, "import",
         [](PbxRoutes& r, Request&) { return r.import(); });
    slow("GET", "/api/asterisk/cdr", login, "cdr", [](PbxRoutes& r, Request& q) { return r.cdr(q); });
    slow("GET", "/api/asterisk/recordings", login, "recordings",
         [](PbxRoutes& r, Request&) { return r.recordings(); });
    slow("GET", "/api/asterisk/config_preview", permitted, "preview",
         [](PbxRoutes& r, Request&) { return r.preview(); });
    // The download carries every phone password and the manager secret.
    slow("GET", "/api/asterisk/backup", admin, "backup", [](PbxRoutes& r, Request&) { return r.backup(); });
    // The permission is enough at the door because restore itself asks for admin rights when the
    // dialplan would change.
    slow("POST", "/api/asterisk/restore", permitted, "restore",
         [](PbxRoutes& r, Request& q) { return r.restore(q); });
    // Returns a constant list without contacting the PBX, hence an ordinary route; it shares the
    // admin guard with the POST route that runs the commands.
    router.add(
        "GET", "/api/asterisk/cli",
        [](Request&) {
            return Response::json(ordered_json{{"success", true}, {"commands", ASTERISK_CLI_WHITELIST}});
        },
        admin);
    slow("POST", "/api/asterisk/cli", admin, "cli", [](PbxRoutes& r, Request& q) { return r.cli(q); });
}

}  // namespace qiv::web::devices
