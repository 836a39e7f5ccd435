#pragma once
// After an update the install tree may carry system pieces that live outside it: the static
// DLNA renderer in /usr/local/bin, support packages (.deb), the virtual display, the PBX
// configuration. The provisioner brings the machine in step with the tree, once per change,
// as best effort; the marker Support/post_ota_provision.json remembers what it did.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace qiv::maintenance {

// "arm64", "amd64", "armhf" or the machine name itself.
std::string provision_arch(std::string_view machine);
// The package signature: "<file name>:<size>" of each .deb (sorted), joined by ";".
std::string debs_signature(const std::filesystem::path& debs_dir);

struct ProvisionHooks {
    // Re-applies the PBX configuration with a reload; absent: no PBX manager in this build.
    std::function<bool(std::string* error)> reapply_pbx;
    std::function<bool()> pbx_installed;
    // Whether the console holds a PBX configuration of its own; absent: it does.
    std::function<bool()> pbx_configured;
};

// One pass over every step (no wait); each step logs its own failure and the next runs.
void run_post_ota_provision(const std::filesystem::path& install_root, const ProvisionHooks& hooks = {});

}  // namespace qiv::maintenance
