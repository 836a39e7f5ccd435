/*
 * Chooses the concrete subsystems that the backend is built with and adapts the running backend to
 * what the web console needs. make_parts() fills an AppParts with the web entry and its stop
 * function, the SIP service and the maintenance hooks; QIVApp takes these over and calls them
 * during its start and stop. run_web_entry() then serves the console, with a view of callbacks
 * into the backend when both share a process. The update checkers live in the hooks themselves,
 * through shared pointers held by the start and stop lambdas.
 */
#include "app/parts.hpp"

#include <nlohmann/json.hpp>

#include "audio/music_library.hpp"
#include "audio/music_service.hpp"
#include "common/log.hpp"
#include "common/mqtt.hpp"
#include "maintenance/backup_scheduler.hpp"
#include "maintenance/factory_reset.hpp"
#include "maintenance/legacy_updater.hpp"
#include "maintenance/ota_apply.hpp"
#include "app/air_view_wiring.hpp"
#include "app/ota_hooks.hpp"
#include "app/device_data_wiring.hpp"
#include "app/voice_app_wiring.hpp"
#include "runtime/build_settings.hpp"
#include "runtime/layout.hpp"
#include "runtime/main_thread_jobs.hpp"
#include "runtime/cloud_bridge.hpp"
#include "runtime/mqtt_hub.hpp"
#include "telephony/backend_sip.hpp"
#include "telephony/fanvil.hpp"
#include "telephony/baresip_client.hpp"
#include "web/shell/web_app.hpp"

namespace qiv::runtime::app {

// Blocks for as long as the console serves. Without args.instance, as in the child process, the
// view stays at its defaults and the console gets no callbacks into a backend.
void run_web_entry(const WebArgs& args) {
    web::shell::BackendView backend;
    if (QIVApp* app = args.instance) {
        // Reuses the voice app that start() has already made; a new one is made only when there is
        // none.
        backend.voice_app = app->voice_app() ? app->voice_app() : make_backend_voice_app(*app);
        backend.burglar_panels = [app] { return app->get_burglar_panels(); };
        backend.mqtt_connected = [app] {
            const auto client = app->mqtt_hub().client();
            return client && client->is_connected();
        };
        fill_air_quality_view(*app, backend);
        // The function is queued, not run here: run_main_loop() takes it up on its next pass, so
        // the web thread never runs it itself.
        backend.run_on_main_thread = [app](std::function<void()> fn) {
            app->jobs().run_on_main_thread(std::move(fn));
        };
        backend.reload_cloud_settings_and_apply = [app] {
            app->cloud_bridge().reload_cloud_settings_and_apply();
        };
        backend.cloud_connected_at = [app] { return app->cloud_bridge().connected_at(); };
        backend.cloud_user = [app] { return app->cloud_bridge().device_uuid(); };
        fill_device_data_view(*app, backend);
        backend.save_music_presets = [app](const nlohmann::ordered_json& presets) {
            // False both when the music service does not exist yet and when saving the presets
            // fails.
            const auto music = app->music_backend();
            return music && music->library()._save_music_presets_for_mqtt(presets);
        };
    }
    // The backend may be gone once web() is; web() keeps nothing of the view past its return.
    web::shell::web(args.install_root, args.alarm_dir, args.music_dir, args.azan_dir, args.icon_dir,
                    std::move(backend));
}

namespace {

// The periodic update check with auto-apply, behind the cloud auto-update switch.
void fill_ota_checker(MaintenanceHooks& hooks) {
    // Both lambdas below share these two objects, so the stop hook reaches the very checker that
    // the start hook set going.
    auto checker = std::make_shared<maintenance::OtaPeriodicChecker>();
    auto legacy = std::make_shared<maintenance::LegacyPeriodicChecker>();
    hooks.start_console_ota_checker = [checker, legacy](const OtaCheckerContext& ctx) {
        if (!ctx.auto_update_enabled) {
            common::log("ℹ️ Console OTA periodic check skipped (cloud auto-update disabled)");
            return;
        }
        // One of two checkers is chosen by the support folder. This branch returns on every path,
        // so the legacy and the regular checker are never both started by one call.
        if (maintenance::legacy_runtime(resolve_support_dir(ctx.install_root))) {
            if (!ctx.cloud_ota_allowed) {
                common::log("ℹ️ Source OTA skipped (cloud not available on this runtime)");
                return;
            }
            try {
                legacy->start_periodic_check(ctx.install_root, ctx.clock);
                common::log("✅ Console source OTA periodic check started");
            } catch (const std::exception& e) {
                common::log(std::string("⚠️ Console source OTA not started: ") + e.what());
            }
            return;
        }
        if (!ctx.cloud_ota_allowed) {
            common::log(
                "ℹ️ Console OTA periodic check skipped (cloud OTA not supported on this runtime)");
            return;
        }
        // A failure to start is logged and goes no further, so the backend runs on without
        // periodic update checks.
        try {
            checker->start_periodic_check(ctx.install_root, ctx.clock, std::nullopt, true,
                                          is_packaged_build());
            common::log("✅ Console OTA periodic check started");
        } catch (const std::exception& e) {
            common::log(std::string("⚠️ Console OTA checker not started: ") + e.what());
        }
    };
    // Stops both, since the hook does not record which of them was started, if either was.
    hooks.stop_console_ota_checker = [checker, legacy] {
        checker->stop();
        legacy->stop();
    };
}

}  // namespace

AppParts make_parts() {
    AppParts parts;
    parts.web_entry = run_web_entry;
    parts.web_stop = web::shell::stop_web;
    // Hands over two factories instead of finished objects, so the SIP service decides when a
    // client or a Fanvil manager is created.
    parts.sip = telephony::make_backend_sip(
        [](const std::string& device, const std::string& dir) {
            return std::make_shared<telephony::BaresipSIPClient>(device, dir);
        },
        [] { return std::make_shared<telephony::FanvilManager>(); });
    maintenance::fill_backup_hooks(parts.maintenance);
    fill_ota_checker(parts.maintenance);
    fill_console_update_notice(parts.maintenance);
    fill_post_ota_provisioner(parts.maintenance);
    parts.maintenance.factory_reset_main = maintenance::factory_reset_main;
    return parts;
}

}  // namespace qiv::runtime::app
