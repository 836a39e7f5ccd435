#include "common/log.hpp"
#include "runtime/maintenance_hooks.hpp"
#include "runtime/sip_service.hpp"

namespace qiv::runtime {

namespace {

class AbsentSipService final : public SipService {
public:
    bool init_sip() override {
        common::log("ℹ️ SIP is not part of this build");
        return false;
    }
    // Callers get null here, in step with sip_available() answering false.
    std::shared_ptr<SipFacade> facade() override { return nullptr; }
    bool sip_available() const override { return false; }
    void init_fanvil() override {}
    void init_asterisk_ami() override {}
    void persist_sip_volume(const std::map<std::string, int>&) override {}
};

}  // namespace

std::unique_ptr<SipService> make_absent_sip_service() {
    return std::make_unique<AbsentSipService>();
}

void fill_absent_maintenance_hooks(MaintenanceHooks& hooks) {
    // Each hook is filled only while empty, so hooks plugged in earlier survive and this must run
    // after them.
    if (!hooks.factory_reset_main)
        hooks.factory_reset_main = [](const std::vector<std::string>&) {
            common::log("❌ Factory reset is not part of this build");
            return 1;
        };
    // The returned function keeps the bare pointer, so pass string literals, which outlive it.
    auto absent = [](const char* what) {
        return [what] { common::log(std::string("ℹ️ ") + what + " skipped: not part of this build"); };
    };
    if (!hooks.start_console_ota_checker)
        hooks.start_console_ota_checker = [log = absent("Update checker")](const OtaCheckerContext&) {
            log();
        };
    // Stopping what never started is silent, yet the hook must be callable.
    if (!hooks.stop_console_ota_checker) hooks.stop_console_ota_checker = [] {};
    if (!hooks.console_update_notify)
        hooks.console_update_notify = [log = absent("Update notice")](const std::string&,
                                                                      const OtaCheckerContext&) { log(); };
    if (!hooks.start_backup_scheduler)
        hooks.start_backup_scheduler = [log = absent("Backup scheduler")](const MaintenanceContext&) {
            log();
        };
    if (!hooks.start_post_ota_provisioner)
        hooks.start_post_ota_provisioner =
            [log = absent("Post-update provisioner")](const MaintenanceContext&) { log(); };
    if (!hooks.stop_maintenance) hooks.stop_maintenance = [] {};
}

}  // namespace qiv::runtime
