/*
 * Ties the certificate authority's callbacks to the web console's own sources. The brand,
 * certificate and platform callbacks ask their source each time they run, so a later change of
 * brand or port shows without building new hooks.
 */
#include "web/shell/tls_ca_hooks.hpp"

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/text.hpp"
#include "runtime/version_info.hpp"
#include "web/shell/brand.hpp"
#include "web/shell/https_cert.hpp"
#include "web/shell/web_ports_state.hpp"

namespace qiv::web::shell {

nlohmann::ordered_json tls_platform_info(const nlohmann::ordered_json& version_record, int http_port) {
    std::string version = common::trim(common::field_text(version_record, "version"));
    // The text is trimmed before this test, so a `version` of spaces also falls through to
    // `app_version`.
    if (version.empty()) version = common::trim(common::field_text(version_record, "app_version"));
    const std::string build_number = common::trim(common::field_text(version_record, "build_number"));
    return {{"version", version},
            {"build", build_number.empty() ? version : version + " (build " + build_number + ")"},
            {"arch", common::trim(common::field_text(version_record, "target_arch"))},
            {"http_port", http_port}};
}

TlsCaHooks make_tls_ca_hooks(HttpsCertStore& certs, runtime::VersionInfo& version) {
    TlsCaHooks hooks;
    hooks.brand = [] {
        try {
            // Every brand but "pux" gives QIV, and so does a lookup that throws: the names need
            // some brand.
            return current_brand() == "pux" ? std::string("PUX") : std::string("QIV");
        } catch (const std::exception&) {
            return std::string("QIV");
        }
    };
    hooks.configured_ip = configured_console_ip;
    // Both paths go unused: the store makes or finds its own pair.
    hooks.self_signed = [&certs](const std::filesystem::path&, const std::filesystem::path&) {
        return certs._ensure_https_cert().has_value();
    };
    hooks.platform_info = [&version] {
        return tls_platform_info(version.get_version_info(), _effective_http_port());
    };
    return hooks;
}

}  // namespace qiv::web::shell
