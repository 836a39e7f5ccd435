/*
 * Renders the burglar page with a first snapshot of panels and connection state, handed to the
 * template both as a value and as text for a script block. The guard runs first, so a request it
 * turns away reads no panel data.
 */
#include "web/shell/burglar_page.hpp"

#include "common/log.hpp"
#include "web/core/templates.hpp"
#include "web/shell/page_routes.hpp"

#include <nlohmann/json.hpp>

namespace qiv::web::shell {

core::Response burglar_page(const PageRoutesDeps& d, core::Request& req) {
    PageGuard p;
    p.permission = "page.burglar";
    p.denied_target = "/";
    if (auto moved = run_page_guard(d.guards, req, p)) return std::move(*moved);
    // A feed that fails leaves the page empty and waiting for its stream, never unrendered.
    nlohmann::json boot = {{"panels", nlohmann::json::array()}, {"mqtt_connected", false}};
    // The panels are stored before the connection is asked for, so a throw from the second hook
    // keeps them and leaves `mqtt_connected` false.
    try {
        if (d._get_burglar_panels_merged) {
            const auto panels = d._get_burglar_panels_merged();
            if (panels.is_array()) boot["panels"] = nlohmann::json(panels);
        }
        if (d._burglar_mqtt_any_connected) boot["mqtt_connected"] = d._burglar_mqtt_any_connected();
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ burglar page: ") + e.what());
    }
    return render_page(
        d.guards, d.page_context, d.templates, req, "burglar_alarm.html",
        {{"burglar_bootstrap", boot}, {"burglar_bootstrap_json", core::TemplateEngine::script_json(boot)}});
}

}  // namespace qiv::web::shell
