/*
 * Assembles the subsystems handed to the backend: the web console's entry and stop functions, the
 * SIP service and the backup hooks.
 */
#include "runtime/app/parts.hpp"

#include "maintenance/backup_scheduler.hpp"
#include "runtime/app/voice_app_wiring.hpp"
#include "telephony/backend_sip.hpp"
#include "web/shell/web_app.hpp"

namespace qiv::runtime::app {

void run_web_entry(const WebArgs& args) {
    web::shell::set_global_ui_instance(
        {args.instance, args.in_thread, args.instance ? make_backend_voice_app(*args.instance) : nullptr});
    // The backend may be gone once web() is: leave no pointer to it behind.
    struct Reset {
        // A destructor does this so that the instance is also cleared when web() leaves by an
        // exception that is caught further up.
        ~Reset() { web::shell::set_global_ui_instance({}); }
    } reset;
    web::shell::web(args.install_root, args.alarm_dir, args.music_dir, args.azan_dir, args.icon_dir);
}

AppParts make_parts() {
    AppParts parts;
    parts.web_entry = run_web_entry;
    parts.web_stop = web::shell::stop_web;
    parts.sip = telephony::make_backend_sip();
    maintenance::fill_backup_hooks(parts.maintenance);
    return parts;
}

}  // namespace qiv::runtime::app
