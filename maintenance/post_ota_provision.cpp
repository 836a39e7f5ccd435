/*
 * Brings the host in line with the installed tree after an update: a renderer binary, bundled .deb
 * packages, Xvfb, then the PBX configuration through the caller's hooks. Each step decides for
 * itself whether there is work, by a file hash, an entry in a JSON marker or the presence of a
 * program, so a repeated run skips what is in place. The steps change one marker in memory, which
 * is saved after the last of them. An exception in one step is logged and the next step still
 * runs.
 */
#include "maintenance/post_ota_provision.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/proc.hpp"
#include "common/text.hpp"
#include "runtime/layout.hpp"

namespace qiv::maintenance {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

common::RunResult sudo_run(const std::vector<std::string>& argv, std::chrono::seconds timeout) {
    common::RunOptions o;
    o.sudo = true;
    o.timeout = timeout;
    auto r = common::run(argv, o);
    // Output and error output merged.
    r.out += r.err;
    return r;
}

// A directory that cannot be opened gives an empty list. Sorting matters because directory order
// is unspecified: provision_renderer takes the last entry and debs_signature needs the same text
// for the same files.
std::vector<fs::path> files_in(const fs::path& dir, std::string_view prefix, std::string_view suffix) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (e.is_regular_file(ec) && name.starts_with(prefix) && name.ends_with(suffix))
            out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string tail_of(const std::string& s, std::size_t n) {
    return s.size() > n ? s.substr(s.size() - n) : s;
}

std::string text_at(const ordered_json& doc, const char* key) {
    const auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : "";
}

void provision_renderer(const fs::path& arch_dir) {
    const auto found = files_in(arch_dir / "gmrender", "gmediarender-", "");
    if (found.empty()) return;
    const fs::path file = found.back();
    const fs::path target = runtime::system_path("/usr/local/bin/gmediarender");
    const auto want = common::sha256_file_hex(file);
    // The first test keeps two absent hashes from comparing equal, which would pass for an
    // installed binary.
    if (want && want == common::sha256_file_hex(target)) return;
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    const auto r = sudo_run({"install", "-m", "755", file.string(), target.string()}, 60s);
    if (r.ok())
        common::log("✅ provision: gmediarender static installed (" + file.filename().string() + ")");
    else
        common::log("⚠️ provision: gmediarender install failed rc=" + std::to_string(r.exit_code) + " " +
                    tail_of(r.out, 160));
}

void provision_debs(const fs::path& arch_dir, ordered_json& marker) {
    const fs::path dir = arch_dir / "debs";
    const auto debs = files_in(dir, "", ".deb");
    if (debs.empty()) return;
    const std::string sig = debs_signature(dir);
    if (sig == text_at(marker, "debs_sig")) return;
    // The two options settle changed configuration files without a prompt, keeping the installed
    // version where there is no default action. One call for all packages lets those that depend
    // on each other be configured together.
    std::vector<std::string> argv{"dpkg", "-i", "--force-confdef", "--force-confold"};
    for (const auto& d : debs) argv.push_back(d.string());
    const auto r = sudo_run(argv, 300s);
    common::log(std::string(r.ok() ? "✅" : "⚠️") + " provision: dpkg rc=" + std::to_string(r.exit_code));
    // Recorded on success alone, so a failed install is tried again on the next run.
    if (r.ok()) marker["debs_sig"] = sig;
}

void provision_xvfb() {
    // No marker entry here: finding the program is the test, so a failed install is repeated on
    // the next run.
    if (common::which("Xvfb")) return;
    const auto r = sudo_run({"apt-get", "install", "-y", "--no-install-recommends", "xvfb"}, 300s);
    common::log(std::string(r.ok() ? "✅" : "ℹ️") +
                " provision: Xvfb apt install rc=" + std::to_string(r.exit_code));
}

void provision_pbx(const ProvisionHooks& hooks, const std::string& version, ordered_json& marker) {
    // Runs once per app version. The skips below leave the marker alone, so a PBX that is
    // installed or configured later is picked up by the next run at the same version.
    if (text_at(marker, "asterisk_app_ver") == version) return;
    if (!hooks.reapply_pbx || !hooks.pbx_installed || !hooks.pbx_installed()) {
        common::log("ℹ️ provision: asterisk not installed — skipped");
        return;
    }
    // A PBX set up by hand keeps its files: generating them from an absent document would
    // replace every extension with an empty PBX.
    if (hooks.pbx_configured && !hooks.pbx_configured()) {
        common::log("ℹ️ provision: asterisk has no console configuration — skipped");
        return;
    }
    std::string error;
    // The throw ends in step(), which logs it; the marker keeps its old version and the next run
    // retries.
    if (!hooks.reapply_pbx(&error)) throw std::runtime_error(error);
    marker["asterisk_app_ver"] = version;
    common::log("✅ provision: asterisk config re-applied for " + version);
}

template <class F>
void step(const char* failure, F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        common::log(std::string(failure) + e.what());
    }
}

}  // namespace

// The result names the directory under platforms/linux. "arm64" has to be matched before the "arm"
// prefix, which turns names such as "armv7l" into "armhf"; other names pass through in lower case.
std::string provision_arch(std::string_view machine) {
    const std::string m = common::to_lower(std::string(machine));
    if (m == "aarch64" || m == "arm64") return "arm64";
    if (m == "x86_64" || m == "amd64") return "amd64";
    if (m.starts_with("arm")) return "armhf";
    return m;
}

// Built from names and sizes, not contents: two packages give "a.deb:10;b.deb:20". A rebuilt
// package therefore needs a new name or size to be installed again.
std::string debs_signature(const fs::path& debs_dir) {
    std::vector<std::string> parts;
    std::error_code ec;
    for (const auto& f : files_in(debs_dir, "", ".deb"))
        parts.push_back(f.filename().string() + ":" + std::to_string(fs::file_size(f, ec)));
    return common::join(parts, ";");
}

void run_post_ota_provision(const fs::path& root, const ProvisionHooks& hooks) {
    try {
        struct utsname u {};
        const std::string arch = provision_arch(::uname(&u) == 0 ? u.machine : "");
        const fs::path arch_dir = root / "platforms" / "linux" / arch;
        const fs::path marker_file = root / "Support" / "post_ota_provision.json";
        // A missing or unparsable marker becomes an empty object, so the steps that rely on its
        // entries see nothing as done.
        auto marker =
            common::parse_json(common::read_file(marker_file).value_or("")).value_or(ordered_json::object());
        if (!marker.is_object()) marker = ordered_json::object();
        const auto info = common::parse_json(common::read_file(root / "version_info.json").value_or(""));
        const std::string version = info && info->is_object() ? text_at(*info, "app_version") : "";

        step("⚠️ provision(gmrender): ", [&] { provision_renderer(arch_dir); });
        step("⚠️ provision(debs): ", [&] { provision_debs(arch_dir, marker); });
        step("ℹ️ provision(xvfb): ", [&] { provision_xvfb(); });
        step("⚠️ provision(asterisk): ", [&] { provision_pbx(hooks, version, marker); });
        // Written whatever the steps' outcome; retries depend on debs_sig and asterisk_app_ver
        // instead.
        marker["app_version"] = version;
        common::atomic_write(marker_file, common::dumps(marker, common::JsonStyle::Indent2) + "\n");
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ post-OTA provisioner crashed: ") + e.what());
    }
}

}  // namespace qiv::maintenance
