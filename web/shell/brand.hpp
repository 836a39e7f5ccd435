#pragma once
// The console's brand ("qiv", the default, or "pux") and what pages and the PWA files show
// for it; the cache version of the service worker and the templates' `asset_v`.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace qiv::web::core {
class TemplateEngine;
}

namespace qiv::web::shell {

// "pux" when the settings record's `brand` is "pux" (trimmed, any case), else "qiv".
std::string current_brand();

// brand, brand_name, brand_app_title, brand_logo, brand_icon_192, brand_icon_512,
// brand_manifest for `brand` (the current brand when none is given).
nlohmann::ordered_json brand_assets(std::optional<std::string_view> brand = std::nullopt);

// `version` with every run of characters other than letters, digits, ".", "_" and "-"
// replaced by one "_"; "0" when nothing is left.
std::string sw_cache_version_of(std::string_view version);
// The cache version of the application version in the install root's version record.
std::string _get_sw_cache_version();

// Sets the templates' global `asset_v` (once, at start-up).
void set_asset_v_global(core::TemplateEngine& templates);

}  // namespace qiv::web::shell
