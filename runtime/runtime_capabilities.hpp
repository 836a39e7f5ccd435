#pragma once
// The start-up probe that decides whether the cloud features can run here, kept in
// Support/runtime_capabilities.json for the web console.
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace qiv::runtime {

struct CapabilityProbeInput {
    std::filesystem::path install_root;
    std::filesystem::path support_dir;
    std::string runtime_version;    // from the version record
    bool touch_key_bridge = false;  // the touch-key bridge is built in
    double now = 0;                 // Unix seconds
};

// The record (a saved one when QIV_CLOUD_PROBE is false and the file holds an object).
nlohmann::ordered_json probe_runtime_capabilities(const CapabilityProbeInput& in);
// Written indented by 2; false (logged) when it cannot be.
bool write_runtime_capabilities_file(const std::filesystem::path& support_dir,
                                     const nlohmann::ordered_json& caps);

}  // namespace qiv::runtime
