/*
 * Turns the `brand` setting into the names and image paths that pages show, and the application
 * version into a token for cached assets. A failed read of either falls back to a fixed value,
 * `qiv` or `0`, so the caller can still answer. Brand and version are looked up again on each
 * call, but the templates keep the `asset_v` they were given.
 */
#include "web/shell/brand.hpp"

#include "common/exception_text.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "runtime/version_info.hpp"
#include "web/core/templates.hpp"
#include "web/shell/set_console.hpp"
#include "web/shell/shell_context.hpp"

namespace qiv::web::shell {

namespace {

using ordered_json = nlohmann::ordered_json;

bool is_pux(std::string_view brand) {
    return common::to_lower(common::trim(brand)) == "pux";
}

bool version_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

}  // namespace

std::string current_brand() {
    try {
        const auto record = read_set_console();
        auto it = record.find("brand");
        // `find` on a record that is not an object gives `end()`, so a missing, non-string or
        // unknown brand falls through to the default.
        if (it != record.end() && it->is_string() && is_pux(it->get<std::string>())) return "pux";
    } catch (...) {
        common::log_throttled("brand-read",
                              "⚠️ Brand not read from the settings: " + common::current_exception_text());
    }
    return "qiv";
}

ordered_json brand_assets(std::optional<std::string_view> brand) {
    // A brand passed in spares the settings read; an unrecognised one counts as qiv.
    const bool pux = brand ? is_pux(*brand) : current_brand() == "pux";
    const std::string icon_tail = pux ? "-pux.png" : ".png";
    return ordered_json{
        {"brand", pux ? "pux" : "qiv"},
        {"brand_name", pux ? "PUX" : "QIV"},
        {"brand_app_title", pux ? "PUX Console" : "QIV Console"},
        {"brand_logo", pux ? "/static/top_bg_PUX.png" : "/static/top_bg_QIV.png"},
        {"brand_icon_192", "/static/icons/icon-192x192" + icon_tail},
        {"brand_icon_512", "/static/icons/icon-512x512" + icon_tail},
        {"brand_manifest", "/manifest.json"},
    };
}

std::string sw_cache_version_of(std::string_view version) {
    std::string out;
    bool in_run = false;
    for (char c : version) {
        if (version_char(c)) {
            out += c;
            in_run = false;
        } else if (!in_run) {
            // `1.2 (beta)` gives `1.2_beta_`: the space writes `_` and the bracket right after it
            // writes nothing.
            out += '_';
            in_run = true;
        }
    }
    // Only an empty version ends up here with no text; one made wholly of other characters still
    // gives `_`.
    return out.empty() ? "0" : out;
}

std::string _get_sw_cache_version() {
    try {
        runtime::VersionInfo info;
        info.set_base_path(web_base_path().string());
        return sw_cache_version_of(info.get_app_version());
    } catch (...) {
        return "0";
    }
}

void set_asset_v_global(core::TemplateEngine& templates) {
    templates.set_global("asset_v", _get_sw_cache_version());
}

}  // namespace qiv::web::shell
