// console_updater: the update applier. Runs the update pipeline, and is called back by the
// detached apply to apply a staging tree and to report its phases.
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/text.hpp"
#include "maintenance/ota_apply.hpp"
#include "maintenance/ota_check.hpp"
#include "maintenance/ota_progress.hpp"
#include "runtime/build_settings.hpp"

namespace {

namespace fs = std::filesystem;
namespace m = qiv::maintenance;

constexpr const char* kUsage =
    "usage: console_updater --run-cloud-update INSTALL_ROOT [--manifest-url URL] [--no-restart]\n"
    "       console_updater --apply-staging INSTALL_ROOT STAGING [--remote-manifest PATH]\n"
    "       console_updater --progress-phase INSTALL_ROOT PHASE [--message TEXT]\n";

// The value after `flag` among args[from..], or nullopt.
std::optional<std::string> option(const std::vector<std::string>& args, std::size_t from,
                                  const std::string& flag) {
    // The bound leaves room for a value, so a flag in last place counts as absent. The first match
    // wins, and its neighbour is taken as it stands even if it looks like a flag.
    for (std::size_t i = from; i + 1 < args.size(); ++i)
        if (args[i] == flag) return args[i + 1];
    return std::nullopt;
}

bool has(const std::vector<std::string>& args, std::size_t from, const std::string& flag) {
    for (std::size_t i = from; i < args.size(); ++i)
        if (args[i] == flag) return true;
    return false;
}

}  // namespace

// Scans for the first mode flag that has enough operands after it, runs that mode and returns.
// Unknown words are skipped, and a mode with too few operands ends at the usage text with status
// 1.
int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--progress-phase" && i + 2 < args.size()) {
            const fs::path root = args[i + 1];
            const std::string phase = args[i + 2];
            // Options are searched from i + 3, past the root and the phase, so neither can be
            // mistaken for a flag.
            const std::string message = qiv::common::trim(option(args, i + 3, "--message").value_or(""));
            m::set_ota_progress_phase(root, phase, std::nullopt, message);
            // These two phases are final, so the in-progress mark is cleared after the phase is
            // recorded; other phases leave it.
            if (phase == "error" || phase == "done") m::clear_ota_in_progress(root);
            return 0;
        }
        if (a == "--apply-staging" && i + 2 < args.size()) {
            const auto manifest = option(args, i + 3, "--remote-manifest");
            const fs::path manifest_path = manifest.value_or("");
            // A null pointer tells the call that no manifest was given, which an empty path would
            // not make clear.
            const bool ok = m::apply_staging_command(m::process_updater(), args[i + 1], args[i + 2],
                                                     manifest ? &manifest_path : nullptr);
            return ok ? 0 : 1;
        }
        if (a == "--run-cloud-update" && i + 1 < args.size()) {
            m::CloudUpdateOptions opts;
            opts.manifest_url = option(args, i + 2, "--manifest-url").value_or("");
            opts.auto_restart = !has(args, i + 2, "--no-restart");
            opts.packaged = qiv::runtime::is_packaged_build();
            const auto result = m::run_cloud_update(m::process_updater(), args[i + 1], opts);
            std::cout << qiv::common::dumps(result, qiv::common::JsonStyle::Spaced) << std::endl;
            // A result without "ok" counts as a failure.
            return result.value("ok", false) ? 0 : 1;
        }
    }
    std::cout << kUsage;
    return 1;
}
