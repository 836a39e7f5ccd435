#pragma once
// Where the kiosk browser lives: the packaged Chromium build shipped with ARM installs (unpacked
// from its .deb files only when they change) and its private libraries.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/proc.hpp"

namespace qiv::runtime::kiosk {

namespace fs = std::filesystem;

inline constexpr const char* kProfileMarker = "qiv-kiosk-chromium";

// Run options with only a time-out; the kiosk's tools each get a few seconds.
inline common::RunOptions within(std::chrono::milliseconds timeout) {
    common::RunOptions o;
    o.timeout = timeout;
    return o;
}

// Packaged executables, best first (/userdata copy, then the one under the install root).
std::vector<fs::path> packaged_browser_executables(const fs::path& install_root);
// usr/lib/<triplet> under a packaged browser's base, empty for any other executable.
std::string packaged_private_lib_dir(const fs::path& exe);
// `dir` first on LD_LIBRARY_PATH (of `env`, else the process's).
void prepend_ld_path(std::map<std::string, std::string>& env, const std::string& dir);

// "arm64", "armhf" or empty for a machine name.
std::string deb_arch(std::string_view machine);

struct PackagedBrowser {
    fs::path install_root;
    std::string machine;  // uname's machine name
    fs::path base;        // empty: /userdata/qiv_browser when /userdata exists, else browser_runtime
};
// The packaged browser's executable when it is (or could be made) ready and runs; nullopt means
// the system Chromium.
std::optional<fs::path> prepare_packaged_browser(const PackagedBrowser& p);

// "--version" exits 0 within 5 s.
bool binary_actually_runs(const fs::path& exe, const std::map<std::string, std::string>& env = {});

}  // namespace qiv::runtime::kiosk
