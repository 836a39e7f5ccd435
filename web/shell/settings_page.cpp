/*
 * Renders the settings page and takes the older console form posted to it. `settings_page` runs
 * the page guard, then sends a POST to `save_legacy_form` and other methods to `show`; both
 * collect the stored record and a chosen part of the broker settings and pass them to `render`,
 * which adds the section to open. Sources are read through `safe`, so a failing one leaves its
 * part of the page empty. The posted form is merged into the full stored record before saving,
 * because it carries only some of the fields.
 */
#include "web/shell/settings_page.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "web/shell/page_routes.hpp"
#include "web/shell/route_guards.hpp"
#include "web/shell/auth_http.hpp"
#include "web/shell/type_config.hpp"

#include <nlohmann/json.hpp>

#include <charconv>

namespace qiv::web::shell {

namespace {

using nlohmann::ordered_json;

// Whole number of a form value; `fallback` when empty or not a number.
int form_int(const std::string& text, int fallback) {
    // The whole trimmed text has to be a number in int range: " 40 " gives 40, while "40%", "4.5"
    // and an overflowing number give `fallback`.
    const std::string t = common::trim(text);
    int v = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    return ec == std::errc() && end == t.data() + t.size() ? v : fallback;
}

// An unset callback, a result that is not an object and a thrown std::exception all give {}, so
// callers can index the result without checks.
ordered_json safe(const std::function<ordered_json()>& read) {
    try {
        if (read) {
            ordered_json v = read();
            if (v.is_object()) return v;
        }
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ settings page: ") + e.what());
    }
    return ordered_json::object();
}

// What the page shows of the broker and cloud settings; never the cloud password.
void add_broker_view(ordered_json& data, const ordered_json& cfg, bool full) {
    // Keys are copied by name, so a setting added to the broker record stays off the page until it
    // is listed here. The fallbacks are needed because the built-in record used without a settings
    // file has no cloud keys.
    auto copy = [&](const char* key, const ordered_json& fallback) {
        data[key] = cfg.contains(key) ? cfg[key] : fallback;
    };
    copy("mqtt_ip", "");
    copy("sp_name", "");
    if (!full) return;
    copy("cloud_mqtt_enabled", false);
    copy("cloud_auto_update_enabled", false);
    copy("cloud_mqtt_host", "");
    copy("cloud_mqtt_port", 443);
    copy("cloud_mqtt_username", "");
    copy("cloud_customer_id", "");
    copy("cloud_runtime_blocked", false);
    copy("cloud_legacy_reason", "");
    copy("runtime_capabilities", ordered_json::object());
    // Set, not copied: `cfg` is the server-side record and holds the real token.
    data["cloud_mqtt_password"] = "";
}

// The section the page opens on ("" the list of sections): one of the settings map's names.
ordered_json section_context(const core::Request& req) {
    const std::string asked = common::to_lower(common::trim(req.query_param("section").value_or("")));
    // Only a name from the settings map gets through, compared after trimming and lower-casing, so
    // a section name with capitals in the map would never match. Anything else opens the list of
    // sections.
    for (const auto& s : settings_sections().sections) {
        if (s.name == asked) return {{"section", asked}, {"show", {{asked, true}}}};
    }
    return ordered_json::object();
}

std::optional<std::string> render(const PageRoutesDeps& d, core::Request& req, ordered_json extra,
                                  std::string* error) {
    // Merged last, so `section` and `show` win over keys of the same name in `extra`.
    extra.update(section_context(req));
    return page_html(d.guards, d.page_context, d.templates, req, "settings.html", nlohmann::json(extra),
                     error);
}

core::Response error_page(const std::string& error) {
    common::log("⚠️ settings page not rendered: " + error);
    return core::Response::html(settings_error_page(error), 500);
}

core::Response show(const PageRoutesDeps& d, core::Request& req) {
    ordered_json data = safe(d.read_file);
    add_broker_view(data, safe(d.get_mqtt_config), true);
    std::string error;
    if (auto page = render(d, req, {{"data", data}}, &error)) return core::Response::html(*page);
    return error_page(error);
}

core::Response save_legacy_form(const PageRoutesDeps& d, core::Request& req) {
    // Read once, before saving, and shown with the answer whether the save succeeds or fails.
    const ordered_json broker = safe(d.get_mqtt_config);
    ordered_json extra;
    std::string failure;
    GuardRequest g = guard_request(req);
    // The form writes the general record: the general section's right, not just the page's.
    if (!d.guards.require_permission(g, "card.settings.general")) {
        failure = "forbidden";
        extra["forbidden"] = true;
    } else {
        // Stands in when the form sends no usable volume: the system's current one, or 50 when it
        // cannot be read.
        int volume = 50;
        try {
            if (d.get_volume) volume = d.get_volume();
        } catch (const std::exception&) {
        }
        ordered_json record = legacy_form_record(req, volume);
        // The form carries only these fields: what else the record holds (red-status texts and
        // images, alarm settings) is kept.
        ordered_json full = read_type_config_raw();
        // Both lists are replaced even when the form has no rows, so a form without speaker fields
        // empties the stored speakers.
        for (const char* key : {"relays", "speakers"}) full[key] = record[key];
        // Copied only when the form sent the field. `record` holds "" for an absent one, which
        // would wipe the stored text.
        for (const char* key : {"model", "message"})
            if (req.form_field(key)) full[key] = record[key];
        if (!full["console_config"].is_object()) full["console_config"] = ordered_json::object();
        // The volume moves to its place under `console_config`, and the old top-level key is
        // dropped so that the file does not hold two values that can disagree.
        full["console_config"]["volume"] = record["console_volume"];
        full.erase("console_volume");
        std::string error;
        if (d.save_file && d.save_file(full, &error)) {
            // On success the page shows the record as posted, without reading the file again.
            ordered_json data = record;
            add_broker_view(data, broker, false);
            extra = {{"data", data}, {"success", "تغییرات با موفقیت ذخیره شد"}};
        } else {
            failure = d.save_file ? error : "not available";
        }
    }
    // After a refusal or a failed save the stored record is shown again, so the page does not
    // present unsaved values as current.
    if (!failure.empty()) {
        ordered_json data = safe(d.read_file);
        add_broker_view(data, broker, false);
        extra["data"] = data;
        extra["error"] = "خطا در ذخیره: " + failure;
        extra["error_detail"] = failure;
    }
    std::string error;
    if (auto page = render(d, req, extra, &error)) return core::Response::html(*page);
    // Unlike `show`, a POST whose page cannot be rendered is answered in plain text.
    common::log("⚠️ settings page not rendered: " + error);
    return core::Response::text("Error loading settings page: " + error, 500);
}

}  // namespace

ordered_json legacy_form_record(const core::Request& req, int volume) {
    ordered_json relays = ordered_json::array();
    // Rows are counted from 0 and end at the first missing `_ip` field; an empty one is only
    // skipped. With relay0 filled, relay1 empty and relay2 filled, two relays result, but if
    // relay1 is not sent at all, relay2 is never read.
    for (int i = 0;; ++i) {
        const auto ip = req.form_field("relay" + std::to_string(i) + "_ip");
        if (!ip) break;
        if (ip->empty()) continue;
        // Each relay is an [ip, port] pair with the port left as text.
        relays.push_back({*ip, req.form_field("relay" + std::to_string(i) + "_port").value_or("")});
    }
    ordered_json speakers = ordered_json::array();
    for (int i = 0;; ++i) {
        const std::string n = "speaker" + std::to_string(i);
        const auto ip = req.form_field(n + "_ip");
        if (!ip) break;
        if (ip->empty()) continue;
        // Speakers are objects; the duration stays text while the volume becomes an int, 0 when it
        // is missing or not a number.
        speakers.push_back({{"ip", *ip},
                            {"file", req.form_field(n + "_file").value_or("")},
                            {"duration", req.form_field(n + "_duration").value_or("0")},
                            {"volume", form_int(req.form_field(n + "_volume").value_or(""), 0)}});
    }
    const auto given = req.form_field("console_volume");
    return {{"model", req.form_field("model").value_or("")},
            {"message", req.form_field("message").value_or("")},
            {"relays", relays},
            {"speakers", speakers},
            {"console_volume", given ? form_int(*given, volume) : volume}};
}

std::string settings_error_page(std::string_view error) {
    // Built from fixed text without the templates, since it is needed just when rendering them has
    // failed. Escaping keeps markup in the error from being taken as part of the page.
    return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Settings Error</title></head><body>"
           "<h1>Error loading settings page</h1><p>" +
           common::html_escape(error) +
           "</p><p>Please check the console logs for more details.</p></body></html>\n";
}

core::Response settings_page(const PageRoutesDeps& d, core::Request& req) {
    // The backend answers with its configuration; nobody waits for it here.
    if (d.publish_async) d.publish_async("Console_GetConfig", "Console_GetConfig", true);
    PageGuard p;
    p.permission = "page.settings";
    p.denied_target = "/";
    p.sections = &settings_sections();
    p.section_path = "/settings_direct";
    // A response from the guard ends the request here, so neither the form nor the page is handled
    // without `page.settings`.
    if (auto moved = run_page_guard(d.guards, req, p)) return std::move(*moved);
    return req.method == "POST" ? save_legacy_form(d, req) : show(d, req);
}

}  // namespace qiv::web::shell
