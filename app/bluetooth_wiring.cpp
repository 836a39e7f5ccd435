// The Bluetooth routing the live capture uses on Linux consoles.
#include <nlohmann/json.hpp>

#include "audio/bluetooth_agent.hpp"
#include "audio/bluetooth_routing.hpp"
#include "audio/live_capture.hpp"
#include "common/log.hpp"
#include "app/qiv_app.hpp"
#include "runtime/console_settings.hpp"
#include "runtime/layout.hpp"
#include "runtime/mqtt_hub.hpp"
#include "runtime/job_queue.hpp"

namespace qiv::runtime::app {

// Builds the routing object first and then points the capture's Bluetooth hooks at it. The two are
// tied both ways: the routing asks capture_ through its own callbacks, and the capture calls the
// routing through deps.
void QIVApp::plug_in_bluetooth(audio::LiveCaptureDeps& deps) {
    if (winos) return;  // the capture there reads a DirectShow device
    audio::BluetoothRoutingDeps bt;
    // capture_ is looked up on each call, so the routing can be built while it is still null;
    // until then the answer is false.
    bt.capture_active = [this] { return capture_ && capture_->_is_bluetooth_stream_active(); };
    bt.stop_capture = [this] {
        if (capture_) capture_->stop_bluetooth_capture();
    };
    bt_routing_ = std::make_unique<audio::BluetoothRouting>(std::move(bt));
    // The hooks below hold this plain pointer, so they must not be called once bt_routing_ has
    // been reset or replaced.
    auto* r = bt_routing_.get();
    deps.bluetooth.setup_bluetooth_capture_sink = [r] { return r->setup_bluetooth_capture_sink(); };
    deps.bluetooth.cleanup_bluetooth_capture_sink = [r] { r->cleanup_bluetooth_capture_sink(); };
    deps.bluetooth._start_bt_rtp_watchdog = [r] { r->_start_bt_rtp_watchdog(); };
    deps.bluetooth.set_bluetooth_console_speaker = [r](bool enabled, bool restore_local) {
        r->set_bluetooth_console_speaker(enabled, restore_local);
    };
    deps.bluetooth.disable_bluetooth_mic_profile = [r] { r->disable_bluetooth_mic_profile(); };
}

void QIVApp::_start_bt_agent_keeper() {
    if (winos) return;
    audio::BluetoothAgentDeps deps;
    deps.marker_file = std::filesystem::path(resolve_support_dir(s_path)) / "bt_radio_ok";
    bt_agent_ = std::make_unique<audio::BluetoothAgentKeeper>(std::move(deps));
    bt_agent_->start();
}

// Runs as a job on bt_tasks_, posted by the route in fill_bluetooth_hub_hooks. The current
// ConsoleName goes into the parsing along with the payload; when no name comes out, nothing is
// changed.
void QIVApp::_handle_bluetooth_name(const std::string& payload) {
    try {
        const auto name = audio::bluetooth_name_from_payload(payload, settings_->snapshot().ConsoleName);
        if (!name) return;
        // The alias is set before anything is stored, so an exception here goes to the catch below
        // and leaves the settings as they were. On Windows the name is only stored.
        if (!winos) audio::set_bluetooth_alias(*name);
        // The same key is written through update_set and then rewrite_file. The is_object test
        // matters in both: indexing a JSON array by a string key throws, and a null value would
        // silently turn into an object.
        settings_->update_set([&](nlohmann::ordered_json& set) {
            if (set.is_object()) set["BT_Name"] = *name;
        });
        settings_->rewrite_file([&](nlohmann::ordered_json& set) {
            if (set.is_object()) set["BT_Name"] = *name;
        });
        common::log("✅ Bluetooth name set: " + *name);
    } catch (const std::exception& e) {
        common::log(std::string("Error handling qiv/bluetooth/name: ") + e.what());
    }
}

void QIVApp::fill_bluetooth_hub_hooks(MqttHubHooks& hooks) {
    // bluetoothctl may take seconds: never on the network thread.
    hooks.routes["_handle_bluetooth_name"] = [this](const std::string&, const std::string& payload) {
        // The payload is captured by copy because the job runs after the route has returned, when
        // the reference may be gone.
        bt_tasks_->post([this, payload] { _handle_bluetooth_name(payload); });
    };
}

}  // namespace qiv::runtime::app
