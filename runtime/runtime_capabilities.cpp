/*
 * Works out which features this installation can offer and records the result as JSON in the
 * support directory. The probe combines its input, the abilities of the MQTT library and
 * environment switches into one object. It does not save that object itself: the caller passes it
 * to write_runtime_capabilities_file(), and a later probe with QIV_CLOUD_PROBE off reads it back.
 */
#include "runtime/runtime_capabilities.hpp"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "common/env.hpp"
#include "common/fs.hpp"
#include "common/store_file.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/mqtt_probe.hpp"
#include "runtime/build_settings.hpp"

namespace qiv::runtime {

namespace {

std::filesystem::path capabilities_path(const std::filesystem::path& support_dir) {
    return support_dir / "runtime_capabilities.json";
}

}  // namespace

nlohmann::ordered_json probe_runtime_capabilities(const CapabilityProbeInput& in) {
    // With probing off, the saved object is returned unchanged, including its old `probed_at`. A
    // missing file, broken JSON or a value that is not an object leads on to a real probe.
    if (!common::env_flag("QIV_CLOUD_PROBE", true)) {
        if (auto text = common::read_file(capabilities_path(in.support_dir))) {
            if (auto saved = common::parse_json(*text); saved && saved->is_object()) return *saved;
        }
    }
    const bool runtime_ok = true;
    const bool gilsa = runtime_ok && in.touch_key_bridge;
    const std::string version = common::mqtt_library_version();
    const bool wss = common::mqtt_transport_available(common::MqttTransport::WebSocket);
    const bool tls = wss && common::mqtt_transport_available(common::MqttTransport::WebSocketTls);
    // The override changes `cloud` alone; `wss_transport` and `tls_ok` still report what the
    // library can do.
    const bool cloud = (wss && tls) || common::env_flag("QIV_FORCE_CLOUD", false);

    auto disabled = nlohmann::ordered_json::array();
    // Holds the first cause found, while `disabled` collects them all. With neither gilsa nor
    // cloud the list is gilsa, cloud_mqtt, cloud_ota and the reason stays "gilsa_unavailable".
    std::string reason;
    if (!gilsa) {
        disabled.push_back("gilsa");
        reason = "gilsa_unavailable";
    }
    if (!cloud) {
        disabled.push_back("cloud_mqtt");
        if (reason.empty()) reason = wss ? "tls_unavailable" : "no_websocket_transport";
    }
    if (!(cloud && runtime_ok)) disabled.push_back("cloud_ota");

    std::error_code ec;
    nlohmann::ordered_json caps;
    caps["runtime_version"] = in.runtime_version;
    caps["runtime_ok"] = runtime_ok;
    caps["frozen_build"] = is_packaged_build();
    // With `ec` a path that cannot be examined counts as absent instead of throwing.
    caps["has_internal"] = std::filesystem::exists(in.install_root / "dist" / "_internal", ec);
    caps["gilsa_supported"] = gilsa;
    caps["cloud_supported"] = cloud;
    caps["mqtt_client_version"] = version.empty() ? "unknown" : version;
    // atoi stops at the first dot, so "2.0.1" gives 2; an empty version gives 0 and therefore
    // false.
    caps["mqtt_client_v2"] = std::atoi(version.c_str()) >= 2;
    caps["wss_transport"] = wss;
    caps["tls_ok"] = tls;
    caps["disabled_features"] = disabled;
    caps["reason"] = reason;
    caps["legacy_blocked"] = !cloud;
    caps["probed_at"] = in.now;
    return caps;
}

bool write_runtime_capabilities_file(const std::filesystem::path& support_dir,
                                     const nlohmann::ordered_json& caps) {
    std::string error;
    if (common::write_store(capabilities_path(support_dir), common::dumps(caps, common::JsonStyle::Indent2),
                            &error))
        return true;
    common::log("runtime_capabilities write: " + error);
    return false;
}

}  // namespace qiv::runtime
