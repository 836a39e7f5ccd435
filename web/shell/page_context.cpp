/*
 * Builds the values that page templates share. A page asks for_request, which runs build and falls
 * back to a fixed context if that throws, so a failing part does not cost the visitor the page.
 * Values from other parts come through optional hooks, each with a default. Whether the request
 * comes from the console itself is decided once in build and passed down, as it selects the theme
 * and opens the broker view and the cast token without a login.
 */
#include "web/shell/page_context.hpp"

#include "common/env.hpp"
#include "common/exception_text.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "web/shell/auth_http.hpp"
#include "web/shell/brand.hpp"
#include "web/shell/route_guards.hpp"
#include "web/shell/set_console.hpp"

#include <nlohmann/json.hpp>

namespace qiv::web::shell {

namespace {

using nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Stands in for both the TLS and the plain port, in the fallback context and where a hook is
// unset.
constexpr int kDefaultMicWsPort = 8765;

#ifdef _WIN32
constexpr bool kWindowsConsole = true;
#else
constexpr bool kWindowsConsole = false;
#endif

bool non_empty_text(const ordered_json& record, const char* key) {
    auto it = record.find(key);
    return it != record.end() && it->is_string() && !it->get<std::string>().empty();
}

// Calling an unset std::function throws, hence the test.
int hook_or(const std::function<int()>& hook, int fallback) {
    return hook ? hook() : fallback;
}

}  // namespace

// Remote browsers get the rich theme and the console's own screen the plain one. The keys must
// stay the three that build reads with at().
json fallback_theme_context(bool local) {
    const bool rich = !local;
    return json{
        {"use_rich_theme", rich}, {"render_mode", rich ? "rich" : "console"}, {"chromium_gpu_usable", false}};
}

// Keeps a reference to guards, which must outlive this object; the hooks are moved in.
PageContext::PageContext(RouteGuards& guards, PageContextHooks hooks)
    : guards_(guards), hooks_(std::move(hooks)) {}

// A throwing hook is logged and the environment's port used instead. The error must not escape,
// because fallback_context calls this too.
int PageContext::http_port() const {
    try {
        if (hooks_.http_port) return hooks_.http_port();
    } catch (...) {
        common::log_throttled("page-http-port",
                              "⚠️ HTTP port not known: " + common::current_exception_text());
    }
    return static_cast<int>(common::env_int("QIV_HTTP_PORT", 80, 0, 65535));
}

// Zero stands for no HTTPS, and also for a hook that failed.
int PageContext::https_port() const {
    try {
        return hook_or(hooks_.https_port, 0);
    } catch (...) {
        return 0;
    }
}

// Has the keys of build except the broker view and the brand values, and asks neither the guards
// nor the theme hook, so a failure there cannot repeat here.
json PageContext::fallback_context() const {
    return json{{"is_localhost", false},
                {"is_windows_console", kWindowsConsole},
                {"use_rich_theme", false},
                {"render_mode", "console"},
                {"chromium_gpu_usable", false},
                {"mic_ws_port_tls", kDefaultMicWsPort},
                {"mic_ws_port_plain", kDefaultMicWsPort},
                {"cast_ws_token", ""},
                {"qiv_http_port", http_port()},
                {"qiv_https_port", https_port()}};
}

// The broker view only for the console itself or a logged-in user: it names the broker's
// address and ports (never its password).
json PageContext::browser_mqtt_config(core::Request& req, bool local) const {
    try {
        bool allowed = local;
        if (!allowed) {
            GuardRequest gr = guard_request(req);
            allowed = guards_.current_user(gr).has_value();
        }
        if (!allowed) return nullptr;
        const ordered_json view = enrich_mqtt_config_for_browser(get_mqtt_config(), &req);
        // Either address is enough for a view; with both missing or empty the page gets null
        // instead of a config it cannot connect with.
        if (!view.is_object() || !(non_empty_text(view, "mqtt_ip") || non_empty_text(view, "mqtt_ws_url")))
            return nullptr;
        return json(view);
    } catch (...) {
        return nullptr;
    }
}

// The token lets its holder play on every speaker: only the console itself and logged-in users
// get it, as with the broker view.
std::string PageContext::cast_ws_token(core::Request& req, bool local) const {
    // Without a hook there is no token to protect, so the login is not looked up.
    if (!hooks_.cast_ws_token) return "";
    try {
        bool allowed = local;
        if (!allowed) {
            GuardRequest gr = guard_request(req);
            allowed = guards_.current_user(gr).has_value();
        }
        return allowed ? hooks_.cast_ws_token() : std::string();
    } catch (...) {
        return "";
    }
}

json PageContext::build(core::Request& req) const {
    const bool local = is_loopback_peer(req.peer_address);
    json theme = hooks_.theme_context ? hooks_.theme_context(local, req.path) : fallback_theme_context(local);
    if (local) {
        // Lets the console's own browser choose its mode by query: " Rich " is trimmed and lowered
        // to "rich". Other values leave the theme alone, and both keys are set together so that
        // they agree.
        if (auto forced = req.query_param("qiv_force_mode")) {
            const std::string mode = common::to_lower(common::trim(*forced));
            if (mode == "console" || mode == "rich") {
                theme["render_mode"] = mode;
                theme["use_rich_theme"] = mode == "rich";
            }
        }
    }
    // at() and get throw when the theme hook left out a key or gave a wrong type; for_request then
    // serves the fallback context.
    json ctx = {
        {"mqtt_browser_config", browser_mqtt_config(req, local)},
        {"is_localhost", local},
        {"is_windows_console", kWindowsConsole},
        {"use_rich_theme", theme.at("use_rich_theme").get<bool>()},
        {"render_mode", theme.at("render_mode").get<std::string>()},
        {"chromium_gpu_usable", theme.at("chromium_gpu_usable").get<bool>()},
        {"mic_ws_port_tls", hook_or(hooks_.mic_ws_port_tls, kDefaultMicWsPort)},
        {"mic_ws_port_plain", hook_or(hooks_.mic_ws_port_plain, kDefaultMicWsPort)},
        {"cast_ws_token", cast_ws_token(req, local)},
        {"qiv_http_port", http_port()},
        {"qiv_https_port", https_port()},
    };
    // Has its own catch so that unreadable brand values cost only themselves and not the context
    // built above.
    try {
        const auto assets = brand_assets();
        for (const auto& [key, value] : assets.items()) ctx[key] = json(value);
    } catch (...) {
        // the page goes without brand values
        common::log_throttled("page-brand",
                              "⚠️ Brand values not read: " + common::current_exception_text());
    }
    return ctx;
}

json PageContext::strings(const std::string& language) const {
    try {
        if (hooks_.page_strings) return hooks_.page_strings(language);
    } catch (...) {
        common::log_throttled("page-strings",
                              "⚠️ Page strings not read: " + common::current_exception_text());
    }
    return json::object();
}

json PageContext::for_request(core::Request& req) const {
    // These paths do not render pages, so the work of build is spared.
    if (req.path.starts_with("/api/") || req.path.starts_with("/static/")) return json::object();
    try {
        return build(req);
    } catch (...) {
        return fallback_context();
    }
}

}  // namespace qiv::web::shell
