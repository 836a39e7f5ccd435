#pragma once
// The common context every rendered page gets: the broker view for the page's own MQTT
// connection (only for local requests and logged-in users), the kiosk's render mode, the web
// ports, the cast and microphone WebSocket details and the brand assets.
#include "web/core/http.hpp"

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <string>
#include <string_view>

namespace qiv::web::shell {

class RouteGuards;

// What the context takes from parts that start later; an unset hook gives that part's default.
struct PageContextHooks {
    // {use_rich_theme, render_mode "rich"|"console", chromium_gpu_usable} for (local, path).
    // Unset: rich for remote requests, console for local ones, no GPU.
    std::function<nlohmann::json(bool local, std::string_view path)> theme_context;
    std::function<int()> mic_ws_port_tls;        // unset: 8765
    std::function<int()> mic_ws_port_plain;      // unset: 8765
    std::function<std::string()> cast_ws_token;  // unset: empty
    // The effective HTTP port; unset: QIV_HTTP_PORT (80).
    std::function<int()> http_port;
    // The bound HTTPS port, 0 when HTTPS is not bound; unset: 0.
    std::function<int()> https_port;
    // The page texts of a language as nested objects (`t` of the templates); unset: none.
    std::function<nlohmann::json(const std::string& language)> page_strings;
};

// Theme context used when the runtime's is not there.
nlohmann::json fallback_theme_context(bool local);

class PageContext {
public:
    explicit PageContext(RouteGuards& guards, PageContextHooks hooks = {});

    // The context for a page of this request; an empty object for paths under /api/ and
    // /static/. Never throws: when building it fails the fixed fallback context is given.
    nlohmann::json for_request(core::Request& req) const;

    // The fixed context for when building the real one fails.
    nlohmann::json fallback_context() const;

    // The texts of "fa", "en" or "ar" for the templates; {} without them.
    nlohmann::json strings(const std::string& language) const;

private:
    nlohmann::json build(core::Request& req) const;
    nlohmann::json browser_mqtt_config(core::Request& req, bool local) const;
    std::string cast_ws_token(core::Request& req, bool local) const;
    int http_port() const;
    int https_port() const;

    RouteGuards& guards_;
    PageContextHooks hooks_;
};

}  // namespace qiv::web::shell
