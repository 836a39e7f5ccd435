#pragma once
// Whether the kiosk browser gets hardware GL, its scale factor, and the page theme the web
// console picks for pages shown on the console's own screen.
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qiv::runtime::kiosk {

namespace fs = std::filesystem;

// The parts of the machine the probe looks at; tests point them at fixtures.
struct GpuSystem {
    std::vector<fs::path> mali_dirs;
    fs::path dri_dir;
    std::vector<fs::path> chromium_candidates;       // executables asked for "--version", in order
    std::function<bool(const fs::path&)> egl_loads;  // whether the library loads in this process
};
GpuSystem default_gpu_system(const fs::path& install_root);

struct GpuDecision {
    bool usable = false;
    std::string reason;
};

// The probe itself, without the environment override or the cache.
GpuDecision probe_chromium_gpu(const GpuSystem& sys);

// Cached decision of the default system; QIV_CHROMIUM_GPU forces it at every call.
bool qiv_linux_chromium_gpu_usable(bool log = true);
void reset_gpu_cache();  // tests

// The first Mali directory holding libEGL.so.1, or empty.
std::string qiv_linux_mali_lib_dir(const std::vector<fs::path>& dirs);
std::string qiv_linux_mali_lib_dir();
// LD_LIBRARY_PATH (in `env`, else the process's) with the Mali directory first, once.
void qiv_linux_apply_mali_env(std::map<std::string, std::string>& env, const std::string& mali_dir);

// The major version of "Chromium 120.0.6099.224 built on ..."-style answers.
std::optional<int> chromium_major_from_version(std::string_view text);
// Runs `exe --version` (10 s) with extra environment.
std::optional<int> chromium_major_of(const fs::path& exe, const std::map<std::string, std::string>& env = {});

// The display a probe talks to: DISPLAY unless empty or forwarded ("localhost:..."), else ":0".
std::string local_display();
// glxinfo's renderer on that display; empty when unknown.
std::string glx_renderer(const std::map<std::string, std::string>& env);
bool software_renderer(std::string_view renderer);

std::string machine_name();  // uname's machine, lower-cased
bool arm_machine(std::string_view machine);

std::optional<double> qiv_chromium_ui_scale_factor(std::string_view machine);
std::optional<double> qiv_chromium_ui_scale_factor();
std::string scale_switch(double scale);  // "--force-device-scale-factor=%.4g"

bool qiv_kiosk_use_rich_theme(bool is_localhost, std::string_view request_path);
// {use_rich_theme, render_mode, chromium_gpu_usable}
nlohmann::json qiv_ui_theme_context(bool is_localhost, std::string_view request_path);

}  // namespace qiv::runtime::kiosk
