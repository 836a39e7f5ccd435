#pragma once
// What the console certificate authority is handed by the web console: the brand of its names,
// the configured console address, the self-signed fallback and the platform record.
#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <string>

namespace qiv::runtime {
class VersionInfo;
}

namespace qiv::web::shell {

class HttpsCertStore;

struct TlsCaHooks {
    std::function<std::string()> brand;          // `_tls_brand`: "PUX" or "QIV"
    std::function<std::string()> configured_ip;  // `_tls_configured_ip`: "Console IP", trimmed
    // `_tls_self_signed`: makes sure the web console's pair exists; true when one resulted.
    std::function<bool(const std::filesystem::path& cert, const std::filesystem::path& key)> self_signed;
    // `_tls_platform_info`: {version, build, arch, http_port}.
    std::function<nlohmann::ordered_json()> platform_info;
};

// `build` is the version, or "<version> (build <n>)" when the record has `build_number`.
nlohmann::ordered_json tls_platform_info(const nlohmann::ordered_json& version_record, int http_port);

// The hooks over this web console's certificate store and version record (both outlive them).
TlsCaHooks make_tls_ca_hooks(HttpsCertStore& certs, runtime::VersionInfo& version);

}  // namespace qiv::web::shell
