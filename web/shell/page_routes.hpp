#pragma once
// The console's HTML pages behind the common page guard with its section maps, and the
// language routes. A page route runs run_page_guard() with its PageGuard and, when that lets it
// through, answers render_page() of its template.
#include "web/core/router.hpp"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qiv::web::core {
class TemplateEngine;
}
namespace qiv::runtime {
class VersionInfo;
}

namespace qiv::web::shell {

class PageContext;
class PageStrings;
class RouteGuards;

struct PageRoutesDeps {
    RouteGuards& guards;
    const PageContext& page_context;
    const core::TemplateEngine& templates;
    PageStrings& strings;                // i18n/translations.json
    std::filesystem::path support_dir;   // Set_Console.txt, cloud_status.json
    std::filesystem::path install_root;  // version_info.json
    // Sends the language change to the backend and the wall panels.
    std::function<void(const std::string& topic, const std::string& payload)> publish;
    // Publishes in the background, never waiting (QoS 1).
    std::function<void(const std::string& topic, const std::string& payload, bool retain)> publish_async;
    // The legacy console record (type.txt) for the settings page, its save, and the master volume.
    std::function<nlohmann::ordered_json()> read_file;
    std::function<bool(const nlohmann::ordered_json& record, std::string* error)> save_file;
    std::function<int()> get_volume;
    // The broker and cloud settings of Set_Console.txt.
    std::function<nlohmann::ordered_json()> get_mqtt_config;
    runtime::VersionInfo* version = nullptr;  // null: "0.0.0"
    // The burglar feed's merged panel list and whether any of its feeds is connected.
    std::function<nlohmann::ordered_json()> _get_burglar_panels_merged;
    std::function<bool()> _burglar_mqtt_any_connected;
    // The door stations as pages see them (passwords masked).
    std::function<nlohmann::ordered_json()> _fanvil_public_list;
};

// A page's sections and the permission each needs ("" none), and the order in which a denied
// section's replacement is looked for.
struct Section {
    std::string_view name;
    std::string_view permission;
};
struct SectionMap {
    std::vector<Section> sections;
    std::vector<std::string_view> fallback;
};
const SectionMap& settings_sections();

struct PageGuard {
    std::string_view permission;     // the page's own, e.g. "page.music"
    std::string_view denied_target;  // where a user without it goes; "" the first allowed landing page
    const SectionMap* sections = nullptr;
    std::string_view section_path;  // where section redirects go
    bool keep_section_case = false;
};

// Local requests get the console user; others need a login ("/login?next=..."), the page's
// permission and, for a `section` query, the section's (else a redirect to the first allowed
// fallback section, else to the first allowed landing page). nullopt: render the page.
std::optional<core::Response> run_page_guard(RouteGuards& guards, core::Request& req, const PageGuard& page);

// "fa", "en" or "ar": the session's choice, else the console's.
std::string page_language(RouteGuards& guards, const core::Request& req);
// Sets `initial_language` and `initial_dir` ("rtl" or "ltr") of a page's context.
void set_page_language(nlohmann::json& context, RouteGuards& guards, core::Request& req);

// The HTML of template `name` with the page context of the request, its language and texts and
// `extra`; nullopt with `error` when the template fails.
std::optional<std::string> page_html(RouteGuards& guards, const PageContext& page_context,
                                     const core::TemplateEngine& templates, core::Request& req,
                                     std::string_view name, const nlohmann::json& extra, std::string* error);

// page_html() as the answer; the framework's 500 when it fails.
core::Response render_page(RouteGuards& guards, const PageContext& page_context,
                           const core::TemplateEngine& templates, core::Request& req, std::string_view name,
                           const nlohmann::json& extra);

void register_page_routes(core::Router& router, PageRoutesDeps deps);

}  // namespace qiv::web::shell
