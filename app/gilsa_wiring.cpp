// Touch keys and burglar panels in the backend: the bridge's start and stop steps, the hub's
// and the device bus's hooks into it, and the burglar table with its notifications.
#include <nlohmann/json.hpp>

#include "automation/burglar_panels.hpp"
#include "automation/gilsa_bridge.hpp"
#include "common/env.hpp"
#include "common/log.hpp"
#include "app/qiv_app.hpp"
#include "runtime/cloud_bridge.hpp"
#include "runtime/layout.hpp"
#include "runtime/mqtt_hub.hpp"
#include "runtime/notifications.hpp"

namespace qiv::runtime::app {

// Hands out a shared copy taken under the lock. A caller can go on using its bridge after
// _stop_gilsa_bridge has cleared the member; it gets null before the start and after the stop.
std::shared_ptr<automation::GilsaBridge> QIVApp::gilsa_bridge() const {
    std::lock_guard lk(gilsa_mu_);
    return gilsa_;
}

nlohmann::ordered_json QIVApp::get_burglar_panels() const {
    return burglar_->get_burglar_panels();
}

void QIVApp::plug_in_gilsa() {
    automation::BurglarPanelsOptions opts;
    opts.cache_path = std::filesystem::path(resolve_support_dir(s_path)) / automation::kBurglarCacheFileName;
    opts.clock = clock_;
    // Holds a plain pointer to the notifications, so they must outlive the burglar table. The
    // extra data is passed on by address and is valid only during the call.
    opts.notify = [n = notifications_.get()](const std::string& category, const std::string& title,
                                             const std::string& body, const std::string& type,
                                             const std::string& tag, const nlohmann::ordered_json& extra) {
        n->_emit_notification(category, title, body, type, tag, &extra);
    };
    burglar_ = std::make_unique<automation::BurglarPanels>(std::move(opts));
}

// Needs cloud_ and hub_ in place. The environment switch and then the runtime capability can each
// end the start early; in both cases gilsa_ stays null and the users of gilsa_bridge() do without
// it.
void QIVApp::_init_gilsa_bridge() {
    if (!common::env_flag("QIV_GILSA_BRIDGE", true)) {
        common::log("ℹ️ Gilsa bridge disabled (QIV_GILSA_BRIDGE=0)");
        return;
    }
    if (!cloud_->_gilsa_runtime_allowed()) {
        common::log("ℹ️ Gilsa bridge skipped (runtime not capable — see runtime_capabilities.json)");
        return;
    }
    std::shared_ptr<automation::GilsaBridge> bridge;
    // The bridge is built outside the lock, so a slow constructor does not block gilsa_bridge().
    // If it throws, the member stays null and the app carries on without touch keys.
    try {
        bridge = std::make_shared<automation::GilsaBridge>(
            std::filesystem::path(s_path) / automation::kGilsaConfigFileName,
            [this] { return hub_->client(); },
            [this] {
                // The function is set by plug_in_cloud_snapshots; calling it while still empty
                // would throw, hence the test.
                if (gilsa_devices_changed) gilsa_devices_changed();
            });
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ Gilsa bridge init failed: ") + e.what());
        return;
    }
    {
        std::lock_guard lk(gilsa_mu_);
        gilsa_ = bridge;
    }
    // The client may have connected before this bridge existed, in which case the connect step has
    // already gone by without it. It is made up for here; on later connects
    // HubLinks::key_bridge_connected does the same.
    if (const auto client = hub_->client(); client && client->is_connected()) {
        bridge->on_mqtt_connected(client);
        common::log("✅ Gilsa bridge ready (shared MQTT client)");
    }
}

void QIVApp::_stop_gilsa_bridge() {
    // Gives up only the app's own reference: a call already working on a copy finishes first, and
    // the bridge goes with the last copy.
    std::lock_guard lk(gilsa_mu_);
    gilsa_.reset();
}

}  // namespace qiv::runtime::app
