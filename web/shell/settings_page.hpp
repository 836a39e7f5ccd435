#pragma once
// The settings page "/settings_direct": its data, the legacy console form it still takes, and
// the small page shown when it cannot be rendered.
#include "web/core/http.hpp"

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

namespace qiv::web::shell {

struct PageRoutesDeps;

core::Response settings_page(const PageRoutesDeps& deps, core::Request& req);

// The legacy form's record: {model, message, relays, speakers, console_volume} of the form
// fields relay<i>_ip/_port and speaker<i>_ip/_file/_duration/_volume, read while they go on.
// `volume` stands in when the form sends no console_volume.
nlohmann::ordered_json legacy_form_record(const core::Request& req, int volume);

// The page shown when the settings page cannot be rendered; the error goes in as text.
std::string settings_error_page(std::string_view error);

}  // namespace qiv::web::shell
