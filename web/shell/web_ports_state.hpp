#pragma once
// The ports the web console listens on, as other parts of the web console read them, and the
// addresses built from them.
#include "web/core/http.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace qiv::web::shell {

// `_web_ports_state`: `https` is the bound HTTPS port, 0 while HTTPS is off or failed to bind.
struct WebPortsState {
    int http = 0;
    int https = 0;
    bool https_enabled = true;
    int legacy_http = 0;
    int legacy_https = 0;
};

WebPortsState _web_ports_state();
// Written by the start-up before the listeners open.
void set_web_ports_state(const WebPortsState& state);

// The recorded port when non-zero, else QIV_HTTP_PORT (80) / QIV_HTTPS_PORT (443).
int _effective_http_port();
int _effective_https_port();
// scheme://host[:port]/path with the effective port of the scheme (left out when default).
std::string _web_url(std::string_view scheme, std::string_view host, std::string_view path);

// The cast section of the music pages needs a secure context: a plain-HTTP request with
// section=cast from a non-local host name is sent to the HTTPS page when HTTPS is bound.
std::optional<core::Response> _maybe_redirect_music_cast_to_https(const core::Request& req,
                                                                  std::string_view path_prefix);

}  // namespace qiv::web::shell
