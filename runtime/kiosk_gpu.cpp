/*
 * Decides whether Chromium on this machine can draw with real GL, and picks the scale factor and
 * theme for pages on the console's own screen. The probe gathers evidence in steps and stops at
 * the first one that settles it: a Mali directory plus the browser's version, a DRM render node,
 * the renderer glxinfo names, and last a trial load of Mali's EGL library. The verdict and its
 * reason sit in one process-wide cache behind a mutex, so later calls start no child processes.
 * Environment variables can override the GPU verdict, the theme and the scale.
 */
#include "runtime/kiosk_gpu.hpp"

#include <dlfcn.h>
#include <sys/utsname.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/env.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/proc.hpp"
#include "common/text.hpp"
#include "runtime/kiosk_paths.hpp"
#include "runtime/layout.hpp"

namespace qiv::runtime::kiosk {

namespace {

const std::array<std::string_view, 6> kGpuOn{"1", "true", "yes", "on", "enable", "enabled"};
const std::array<std::string_view, 6> kGpuOff{"0", "false", "no", "off", "disable", "disabled"};

// True/false for the forcing words of QIV_CHROMIUM_GPU and QIV_KIOSK_RICH_UI; nullopt otherwise.
std::optional<bool> forced(const char* name) {
    // Trimming and lower-casing make " ON " count as "on". An unset variable becomes the empty
    // string, which is in neither list and so ends as nullopt.
    const std::string v = common::to_lower(common::trim(common::env_get(name).value_or("")));
    for (auto w : kGpuOn)
        if (v == w) return true;
    for (auto w : kGpuOff)
        if (v == w) return false;
    return std::nullopt;
}

// Guards cached_decision, where an empty optional means "not probed yet", as opposed to a stored
// decision that says unusable.
std::mutex cache_mu;
std::optional<GpuDecision> cached_decision;

bool has_render_node(const fs::path& dri) {
    std::error_code ec;
    // With the error code, a missing directory gives an empty range instead of an exception, so
    // the answer is false.
    for (const auto& e : fs::directory_iterator(dri, ec))
        if (e.path().filename().string().rfind("renderD", 0) == 0) return true;
    return false;
}

bool dlopen_loads(const fs::path& lib) {
    // RTLD_NOW resolves all symbols at load time, so a library with unresolved ones fails here and
    // not at a later call; RTLD_LOCAL keeps its symbols out of libraries loaded afterwards.
    void* h = ::dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) return false;
    ::dlclose(h);
    return true;
}

// Pages that stay light on the console's screen even with a working GPU. They are compared exactly
// with what card_path() returns, so an entry needs no query and no trailing slash, and a subpath
// needs its own entry.
const std::vector<std::string>& lite_card_pages() {
    static const std::vector<std::string> pages{"/",
                                                "/camera_alarms",
                                                "/burglar_alarm",
                                                "/music",
                                                "/music_direct",
                                                "/smart_home_direct",
                                                "/air_quality",
                                                "/sip_paging",
                                                "/system_logs",
                                                "/settings_direct",
                                                "/settings",
                                                "/smart_home",
                                                "/alert_playback"};
    return pages;
}

// "/music/?tab=2" is cut at the '?' to "/music/" and then to "/music". The size test keeps a lone
// "/" whole, and a path that is empty after the cut becomes "/".
std::string card_path(std::string_view request_path) {
    std::string p(request_path.substr(0, request_path.find_first_of("?#")));
    if (p.size() > 1 && p.back() == '/') p.pop_back();
    if (p.empty()) p = "/";
    return p;
}

}  // namespace

GpuSystem default_gpu_system(const fs::path& install_root) {
    GpuSystem s;
    s.mali_dirs = {"/usr/lib/aarch64-linux-gnu/mali", "/usr/lib/arm-linux-gnueabihf/mali"};
    s.dri_dir = "/dev/dri";
    // Candidates are asked front to back, so the packaged browser's version counts before that of
    // an installed one.
    for (const auto& exe : packaged_browser_executables(install_root)) s.chromium_candidates.push_back(exe);
    for (const char* p : {"/usr/lib/chromium/chromium-bin", "/usr/lib/chromium/chromium",
                          "/usr/bin/chromium-bin", "/usr/bin/chromium", "/usr/bin/chromium-browser"})
        s.chromium_candidates.emplace_back(p);
    s.egl_loads = dlopen_loads;
    return s;
}

std::string qiv_linux_mali_lib_dir(const std::vector<fs::path>& dirs) {
    std::error_code ec;
    for (const auto& d : dirs)
        if (fs::exists(d / "libEGL.so.1", ec)) return d.string();
    return "";
}

std::string qiv_linux_mali_lib_dir() {
    return qiv_linux_mali_lib_dir(default_gpu_system(resolve_qiv_install_root()).mali_dirs);
}

// With "/a:/b" as the current path and "/m" as the Mali directory, the result is "/m:/a:/b". A
// list that already names the directory is left as it is. An empty list gets no colon, because the
// loader reads an empty element as the current directory.
void qiv_linux_apply_mali_env(std::map<std::string, std::string>& env, const std::string& mali_dir) {
    if (mali_dir.empty()) return;
    std::string cur = env.count("LD_LIBRARY_PATH") ? env["LD_LIBRARY_PATH"]
                                                   : common::env_get("LD_LIBRARY_PATH").value_or("");
    for (const auto& part : common::split(cur, ':'))
        if (part == mali_dir) return;
    env["LD_LIBRARY_PATH"] = cur.empty() ? mali_dir : mali_dir + ":" + cur;
}

std::optional<int> chromium_major_from_version(std::string_view text) {
    std::string t(text);
    // A space in place of the name also separates a number glued to it: "Chromium120.0" still
    // yields the word "120.0".
    for (std::size_t at; (at = t.find("Chromium")) != std::string::npos;) t.replace(at, 8, " ");
    std::string word;
    auto check = [&]() -> std::optional<int> {
        // Only the part before the first dot counts, so "120.0.6099.224" gives 120. The limit of
        // six digits keeps std::stoi from overflowing, and words such as "built" fail the digit
        // test.
        const std::string head = word.substr(0, word.find('.'));
        if (head.empty() || head.size() > 6 || head.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        return std::stoi(head);
    };
    // The added space ends the last word, which would otherwise never be checked.
    for (char c : t + " ") {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            if (!word.empty())
                if (auto v = check()) return v;
            word.clear();
        } else {
            word += c;
        }
    }
    return std::nullopt;
}

std::optional<int> chromium_major_of(const fs::path& exe, const std::map<std::string, std::string>& env) {
    common::RunOptions o;
    o.timeout = std::chrono::seconds(10);
    o.extra_env = env;
    auto r = common::run({exe.string(), "--version"}, o);
    if (!r.ok()) return std::nullopt;
    return chromium_major_from_version(r.out);
}

std::string local_display() {
    const std::string d = common::env_get("DISPLAY").value_or("");
    // A forwarded display would describe the graphics of the machine at its other end, not the
    // console's.
    if (d.empty() || d.rfind("localhost:", 0) == 0) return ":0";
    return d;
}

std::string glx_renderer(const std::map<std::string, std::string>& env) {
    common::RunOptions o;
    o.timeout = std::chrono::seconds(8);
    o.extra_env = env;
    // Set after the copy of `env`, so it wins over a DISPLAY passed in there.
    o.extra_env["DISPLAY"] = local_display();
    auto r = common::run({"glxinfo", "-B"}, o);
    if (!r.ok()) return "";
    // The renderer line is looked for in the whole output before any "Device:" line is considered.
    // The latter counts only with a hexadecimal id such as "(0x1234)".
    for (const auto& line : common::split(r.out, '\n')) {
        auto at = line.find("OpenGL renderer string:");
        if (at != std::string::npos) return common::trim(line.substr(at + 23));
    }
    for (const auto& line : common::split(r.out, '\n')) {
        auto at = line.find("Device:");
        if (at != std::string::npos && line.find("(0x") != std::string::npos)
            return common::trim(line.substr(at + 7));
    }
    return "";
}

// The names match anywhere, so "llvmpipe (LLVM 15)" is software. An empty renderer gives false, so
// callers must test for "unknown" themselves.
bool software_renderer(std::string_view renderer) {
    const std::string r = common::to_lower(renderer);
    for (const char* w : {"llvmpipe", "softpipe", "swiftshader", "swrast", "lavapipe"})
        if (r.find(w) != std::string::npos) return true;
    return false;
}

GpuDecision probe_chromium_gpu(const GpuSystem& sys) {
    try {
        const std::string mali = qiv_linux_mali_lib_dir(sys.mali_dirs);
        if (!mali.empty()) {
            // The version matters only when a Mali directory was found. The first candidate that
            // exists and answers decides; if none answers, `major` stays empty and the probe goes
            // on.
            std::optional<int> major;
            std::error_code ec;
            for (const auto& exe : sys.chromium_candidates) {
                if (!fs::exists(exe, ec)) continue;
                std::map<std::string, std::string> env;
                if (auto lib = packaged_private_lib_dir(exe); !lib.empty()) prepend_ld_path(env, lib);
                if ((major = chromium_major_of(exe, env))) break;
            }
            if (major && *major >= 110)
                return {false, "chromium-" + std::to_string(*major) + "-no-native-egl-mali"};
        }
        if (!has_render_node(sys.dri_dir)) return {false, "no /dev/dri/renderD*"};
        std::map<std::string, std::string> env;
        qiv_linux_apply_mali_env(env, mali);
        const std::string renderer = glx_renderer(env);
        if (!renderer.empty() && !software_renderer(renderer))
            return {true, "glx:" + common::utf8_substr(renderer, 0, 80)};
        // Reached when glxinfo gave nothing or named a software renderer. An empty egl_loads is
        // tested first, since calling an empty std::function throws.
        if (!mali.empty() && sys.egl_loads && sys.egl_loads(fs::path(mali) / "libEGL.so.1"))
            return {true, "mali-egl:" + mali};
        return {false, !renderer.empty() ? "software-glx-no-mali-egl" : "no-gpu-stack"};
    } catch (const std::exception& e) {
        // An exception becomes a negative decision, which the caller caches like any other.
        return {false, std::string("probe-error:") + e.what()};
    }
}

bool qiv_linux_chromium_gpu_usable(bool log) {
    // Checked before the cache, so switching between forcing words takes effect at the next call.
    // The forced value also replaces the cached one.
    if (auto f = forced("QIV_CHROMIUM_GPU")) {
        std::lock_guard lk(cache_mu);
        cached_decision = GpuDecision{*f, "forced"};
        return *f;
    }
    {
        std::lock_guard lk(cache_mu);
        if (cached_decision) return cached_decision->usable;
    }
    // Probed outside the lock: concurrent first callers may probe twice and store the same.
    const GpuDecision d = probe_chromium_gpu(default_gpu_system(resolve_qiv_install_root()));
    {
        std::lock_guard lk(cache_mu);
        cached_decision = d;
    }
    if (log)
        common::log(std::string("ℹ️ Chromium GPU probe → ") + (d.usable ? "enabled" : "disabled") +
                    " (" + d.reason + ")");
    return d.usable;
}

void reset_gpu_cache() {
    std::lock_guard lk(cache_mu);
    cached_decision.reset();
}

std::string machine_name() {
    utsname u{};
    return ::uname(&u) == 0 ? common::to_lower(u.machine) : "";
}

bool arm_machine(std::string_view machine) {
    return machine.find("arm") != std::string_view::npos || machine.find("aarch64") != std::string_view::npos;
}

// A valid number in QIV_CHROMIUM_SCALE wins. An "off" word or a bad number means no factor at all,
// without falling back to the machine's default, which applies only when the variable is empty or
// "auto".
std::optional<double> qiv_chromium_ui_scale_factor(std::string_view machine) {
    const std::string v = common::to_lower(common::trim(common::env_get("QIV_CHROMIUM_SCALE").value_or("")));
    if (!v.empty() && v != "auto") {
        for (const char* off : {"0", "off", "none", "disable", "disabled", "no"})
            if (v == off) return std::nullopt;
        try {
            std::size_t used = 0;
            const double x = std::stod(v, &used);
            // `used` rejects trailing text such as "1.5x", !(x > 0) also catches NaN, and the
            // upper bound catches infinity.
            if (used != v.size() || !(x > 0) || x > 1e6) return std::nullopt;
            return x;
        } catch (...) {
            return std::nullopt;
        }
    }
    // "armv7l" gets 0.9, while "arm64" and "aarch64" get no factor.
    const bool arm32 = machine.rfind("arm", 0) == 0 && machine.find("arm64") == std::string_view::npos;
    if (arm32 && machine.find("aarch64") == std::string_view::npos) return 0.9;
    return std::nullopt;
}

std::optional<double> qiv_chromium_ui_scale_factor() {
    return qiv_chromium_ui_scale_factor(machine_name());
}

std::string scale_switch(double scale) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "--force-device-scale-factor=%.4g", scale);
    return buf;
}

// The order sets the priority: a remote browser gets the rich theme, then the forcing word
// decides, then the page list, and the GPU only for what is left.
bool qiv_kiosk_use_rich_theme(bool is_localhost, std::string_view request_path) {
    if (!is_localhost) return true;
    if (auto f = forced("QIV_KIOSK_RICH_UI")) return *f;
    const std::string p = card_path(request_path);
    for (const auto& page : lite_card_pages())
        if (p == page) return false;
    return qiv_linux_chromium_gpu_usable(false);
}

nlohmann::json qiv_ui_theme_context(bool is_localhost, std::string_view request_path) {
    const bool rich = qiv_kiosk_use_rich_theme(is_localhost, request_path);
    // On localhost the GPU is asked even if the theme was settled without it, so the first such
    // call may run the probe.
    const bool gpu = is_localhost && qiv_linux_chromium_gpu_usable(false);
    return nlohmann::json{
        {"use_rich_theme", rich}, {"render_mode", rich ? "rich" : "console"}, {"chromium_gpu_usable", gpu}};
}

}  // namespace qiv::runtime::kiosk
