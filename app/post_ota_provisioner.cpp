#include <pthread.h>

#include <chrono>
#include <memory>
#include <thread>

#include "app/ota_hooks.hpp"
#include "common/clock.hpp"
#include "telephony/asterisk_manager.hpp"

namespace qiv::runtime::app {

maintenance::ProvisionHooks pbx_provision_hooks(const std::filesystem::path& install_root) {
    auto pbx = std::make_shared<telephony::AsteriskManager>(install_root);
    maintenance::ProvisionHooks hooks;
    hooks.pbx_installed = [] { return telephony::find_asterisk().has_value(); };
    hooks.pbx_configured = [pbx] {
        std::error_code ec;
        return std::filesystem::exists(pbx->config_path(), ec);
    };
    // The stored document, installed with its backup, reloaded and verified; a failed install,
    // reload or verification has already put the previous files back when this reports it.
    hooks.reapply_pbx = [pbx](std::string* error) {
        try {
            pbx->apply();
            return true;
        } catch (const std::exception& e) {
            if (error) *error = e.what();
            return false;
        }
    };
    return hooks;
}

void fill_post_ota_provisioner(MaintenanceHooks& hooks) {
    // Joined (stop asked first) when the hooks go with the backend.
    auto thread = std::make_shared<std::jthread>();
    hooks.start_post_ota_provisioner = [thread](const MaintenanceContext& ctx) {
        if (thread->joinable()) return;
        auto clock = ctx.clock ? ctx.clock : common::system_clock();
        *thread = std::jthread([root = std::filesystem::path(ctx.install_root), clock](std::stop_token st) {
            pthread_setname_np(pthread_self(), "post-ota-provis");
            if (!clock->sleep_for(std::chrono::seconds(45), st)) return;
            maintenance::run_post_ota_provision(root, pbx_provision_hooks(root));
        });
    };
}

}  // namespace qiv::runtime::app
