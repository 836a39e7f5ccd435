#include "web/shell/not_found_page.hpp"

#include "common/log.hpp"
#include "web/core/templates.hpp"
#include "web/shell/brand.hpp"
#include "web/shell/page_context.hpp"
#include "web/shell/page_routes.hpp"

#include <nlohmann/json.hpp>

#include <exception>

namespace qiv::web::shell {

namespace {

// A browser opening the address as a page (not a script, an image or an API call).
bool page_visit(const core::Request& req) {
    if (req.method != "GET" && req.method != "HEAD") return false;
    // Files keep their own answer (and its cache rule).
    if (req.path.starts_with("/api/") || req.path.starts_with("/static/")) return false;
    return req.headers.value("Accept").find("text/html") != std::string::npos;
}

}  // namespace

core::ResponseHook not_found_page_hook(RouteGuards& guards, const PageContext& page_context,
                                       const core::TemplateEngine& templates) {
    return [&guards, &page_context, &templates](const core::Request& req, core::Response& res) {
        if (res.status != 404 || !res.has_complete_body() || res.body() != "Not Found" || !page_visit(req))
            return;
        try {
            // No session is made or changed here: the visitor may be anyone.
            nlohmann::json context = page_context.fallback_context();
            const auto assets = brand_assets();
            for (const auto& [key, value] : assets.items()) context[key] = nlohmann::json(value);
            const std::string language = page_language(guards, req);
            context["initial_language"] = language;
            context["initial_dir"] = language == "en" ? "ltr" : "rtl";
            context["t"] = page_context.strings(language);
            std::string error;
            const auto page = templates.render("not_found.html", context, &error);
            if (!page) {
                common::log("⚠️ page not_found.html not rendered: " + error);
                return;
            }
            res.set_body(*page);
            res.headers.set("Content-Type", "text/html; charset=utf-8");
        } catch (const std::exception& e) {
            common::log(std::string("⚠️ page not_found.html not rendered: ") + e.what());
        }
    };
}

}  // namespace qiv::web::shell
