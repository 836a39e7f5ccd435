#pragma once
// The backend's update hooks: the cloud notice of a new release and the post-update
// provisioner.
#include <filesystem>

#include "maintenance/post_ota_provision.hpp"
#include "runtime/maintenance_hooks.hpp"

namespace qiv::runtime::app {

void fill_console_update_notice(MaintenanceHooks& hooks);
// A one-shot thread "post-ota-provision": waits 45 s on the handed clock, then provisions.
void fill_post_ota_provisioner(MaintenanceHooks& hooks);
// The provisioner's PBX step on the console's PBX manager for `install_root`.
maintenance::ProvisionHooks pbx_provision_hooks(const std::filesystem::path& install_root);

}  // namespace qiv::runtime::app
