#include <pthread.h>

#include <chrono>
#include <memory>
#include <thread>

#include "common/clock.hpp"
#include "maintenance/post_ota_provision.hpp"
#include "app/ota_hooks.hpp"

namespace qiv::runtime::app {

void fill_post_ota_provisioner(MaintenanceHooks& hooks) {
    // Joined (stop asked first) when the hooks go with the backend.
    auto thread = std::make_shared<std::jthread>();
    hooks.start_post_ota_provisioner = [thread](const MaintenanceContext& ctx) {
        if (thread->joinable()) return;
        auto clock = ctx.clock ? ctx.clock : common::system_clock();
        *thread = std::jthread([root = std::filesystem::path(ctx.install_root), clock](std::stop_token st) {
            pthread_setname_np(pthread_self(), "post-ota-provis");
            if (!clock->sleep_for(std::chrono::seconds(45), st)) return;
            maintenance::run_post_ota_provision(root);
        });
    };
}

}  // namespace qiv::runtime::app
