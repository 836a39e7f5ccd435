// QIV_UI: the backend entry. For now it lays out its directories, opens the terminal log, loads
// the settings record (writing the template when it is missing) and exits.
#include "common/clock.hpp"
#include "common/log.hpp"
#include "runtime/build_settings.hpp"
#include "runtime/console_settings.hpp"
#include "runtime/layout.hpp"
#include "runtime/version_info.hpp"

int main() {
    using namespace qiv::runtime;
    const std::string root = resolve_qiv_install_root();
    const bool winos = is_android();
    open_terminal_log(root, !is_packaged_build());

    const DataDirs dirs = resolve_data_dirs(root, winos);
    prepare_data_dirs(dirs, winos);
    if (!winos) cleanup_legacy_terminal_log_files(root);
    qiv::common::log(std::string("📁 QIV install root: ") + root + (is_packaged_build() ? " (packaged)" : ""));

    VersionInfo version;
    version.set_base_path(root);

    ConsoleSettings settings(root, qiv::common::system_clock());
    settings._load_settings();

    qiv::common::log_close();
    return 0;
}
