/*
 * Picks a Chromium that was shipped as .deb files, unpacks it into a private folder and returns
 * its executable only after a trial start. prepare_packaged_browser() drives the work: it hashes
 * the packages, compares the hash with a stamp file kept in the unpacked tree, and either reuses
 * that tree or extracts a new one beside it and swaps it in by renaming. The helpers supply the
 * architecture folder, the private library folder and the environment for the trial start.
 * Failures are logged or passed over quietly and end in nullopt, so callers need no exception
 * handling for them.
 */
#include "runtime/kiosk_paths.hpp"

#include <algorithm>

#include "common/crypto.hpp"
#include "common/env.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/proc.hpp"
#include "common/text.hpp"
#include "runtime/layout.hpp"

namespace qiv::runtime::kiosk {

namespace {

// Must stay relative: with an absolute right-hand side, the path operator / would drop the base
// folder.
const fs::path kExeRel = "usr/lib/chromium/chromium";

fs::path userdata_base() {
    return fs::path(userdata_root()) / "qiv_browser";
}

// The .deb files' contents, hashed in name order as one stream.
std::optional<std::string> debs_hash(const std::vector<fs::path>& debs) {
    // Only contents enter the hash, with no names or separators, so renaming a package without
    // changing the order leaves it the same. One unreadable file voids the whole result.
    std::string all;
    for (const auto& d : debs) {
        auto body = common::read_file(d);
        if (!body) return std::nullopt;
        all += *body;
    }
    return common::sha256_hex(all);
}

}  // namespace

std::vector<fs::path> packaged_browser_executables(const fs::path& install_root) {
    return {userdata_base() / kExeRel, install_root / "browser_runtime" / kExeRel};
}

// Cuts the fixed tail off the path to find the base:
// /userdata/qiv_browser/usr/lib/chromium/chromium gives /userdata/qiv_browser. The distribution's
// own /usr/lib/chromium/chromium is exactly as long as the tail, so it yields an empty string and
// gets no private libraries.
std::string packaged_private_lib_dir(const fs::path& exe) {
    const std::string s = exe.lexically_normal().string();
    const std::string tail = "/" + kExeRel.string();
    if (s.size() <= tail.size() || s.compare(s.size() - tail.size(), tail.size(), tail) != 0) return "";
    const fs::path base = s.substr(0, s.size() - tail.size());
    if (base.empty() || base == "/") return "";
    std::error_code ec;
    for (const char* t : {"aarch64-linux-gnu", "arm-linux-gnueabihf", "x86_64-linux-gnu"})
        if (fs::is_directory(base / "usr/lib" / t, ec)) return (base / "usr/lib" / t).string();
    return "";
}

// An entry already in `env` hides the process's value, even when it is empty. The empty case is
// kept apart because a trailing ":" would make the loader search the current directory too.
void prepend_ld_path(std::map<std::string, std::string>& env, const std::string& dir) {
    if (dir.empty()) return;
    const std::string cur = env.count("LD_LIBRARY_PATH") ? env["LD_LIBRARY_PATH"]
                                                         : common::env_get("LD_LIBRARY_PATH").value_or("");
    env["LD_LIBRARY_PATH"] = cur.empty() ? dir : dir + ":" + cur;
}

// "arm64" has to be tested before the "arm" prefix, which it also matches; "armv7l" falls through
// to "armhf". An empty result, as for "x86_64", makes prepare_packaged_browser() give up at once.
std::string deb_arch(std::string_view machine) {
    if (machine == "aarch64" || machine == "arm64") return "arm64";
    if (machine.rfind("arm", 0) == 0) return "armhf";
    return "";
}

// A real start makes the loader resolve the shared libraries, which a check that the file exists
// would not do.
bool binary_actually_runs(const fs::path& exe, const std::map<std::string, std::string>& env) {
    common::RunOptions o;
    o.timeout = std::chrono::seconds(5);
    o.extra_env = env;
    return common::run({exe.string(), "--version"}, o).ok();
}

std::optional<fs::path> prepare_packaged_browser(const PackagedBrowser& p) {
    const std::string arch = deb_arch(p.machine);
    if (arch.empty()) return std::nullopt;
    try {
        const fs::path src = p.install_root / "platforms" / "linux" / arch / "browser";
        std::vector<fs::path> debs;
        // With the error code, a folder that cannot be opened gives an empty list instead of an
        // exception.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(src, ec))
            if (e.is_regular_file() && e.path().extension() == ".deb") debs.push_back(e.path());
        if (debs.empty()) return std::nullopt;
        // Directory order is unspecified; without sorting, the same packages could hash
        // differently and be unpacked again.
        std::sort(debs.begin(), debs.end());

        fs::path base = p.base;
        if (base.empty())
            base =
                fs::is_directory(userdata_root(), ec) ? userdata_base() : p.install_root / "browser_runtime";
        const fs::path exe = base / kExeRel;
        // Takes the executable as argument because the libraries lie in the tree being tried,
        // first the temporary one and later the final one.
        auto lib_env = [](const fs::path& e) {
            std::map<std::string, std::string> env;
            prepend_ld_path(env, packaged_private_lib_dir(e));
            return env;
        };
        const std::string missing_lib =
            "⚠️ Packaged Chromium cannot start on this system (a shared library it needs is missing) — "
            "using the system Chromium";

        auto hash = debs_hash(debs);
        if (!hash) throw std::runtime_error("cannot read the browser packages");
        const auto stamp = common::read_file(base / ".debs.sha256");
        // A matching stamp whose browser does not start is not unpacked again, since the same
        // packages would give the same tree.
        if (stamp && common::trim(*stamp) == *hash && fs::exists(exe, ec)) {
            if (binary_actually_runs(exe, lib_env(exe))) return exe;
            common::log(missing_lib);
            return std::nullopt;
        }

        common::log("📦 Extracting packaged Chromium (" + std::to_string(debs.size()) + " files) into " +
                    base.string());
        // A sibling of the base, so the finished tree can be renamed into place; leftovers of an
        // interrupted run are cleared first.
        const fs::path tmp = base.string() + ".tmp";
        fs::remove_all(tmp, ec);
        fs::create_directories(tmp);
        for (const auto& d : debs) {
            // dpkg -x only unpacks files: nothing is registered as installed and no package
            // scripts run.
            auto r = common::run({"dpkg", "-x", d.string(), tmp.string()}, within(std::chrono::minutes(5)));
            if (!r.ok()) {
                fs::remove_all(tmp, ec);
                throw std::runtime_error("dpkg -x " + d.filename().string() +
                                         " failed: " + common::trim(r.err));
            }
        }
        const fs::path tmp_exe = tmp / kExeRel;
        if (!fs::exists(tmp_exe, ec)) {
            fs::remove_all(tmp, ec);
            common::log("⚠️ Packaged Chromium: " + kExeRel.string() + " missing after extraction");
            return std::nullopt;
        }
        // Tried before the swap, so a build that cannot start leaves the existing base untouched.
        if (!binary_actually_runs(tmp_exe, lib_env(tmp_exe))) {
            fs::remove_all(tmp, ec);
            common::log(missing_lib);
            return std::nullopt;
        }
        fs::permissions(tmp_exe, fs::perms(0755), fs::perm_options::replace);
        // Written last and inside the temporary tree, so a stamp reaches the base only together
        // with a complete tree that has started once.
        if (!common::write_file(tmp / ".debs.sha256", *hash))
            throw std::runtime_error("cannot write the stamp");
        // A folder cannot be renamed onto one that has files in it, so the current base is first
        // moved aside.
        const fs::path old = base.string() + ".old";
        fs::remove_all(old, ec);
        if (fs::exists(base, ec)) fs::rename(base, old);
        fs::rename(tmp, base);
        fs::remove_all(old, ec);
        common::log("✅ Packaged Chromium runtime ready: " + base.string());
        if (fs::exists(exe, ec)) return exe;
        return std::nullopt;
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ Packaged Chromium: ") + e.what());
        return std::nullopt;
    }
}

}  // namespace qiv::runtime::kiosk
