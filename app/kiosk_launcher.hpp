#pragma once
// Starts the kiosk browser on the console's own web console: the wait for the web console, the
// kept or replaced earlier kiosk, the switches, the pointer hiding and the launch in a systemd
// user scope of its own, so the browser outlives the backend.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qiv::runtime {
class TaskThreads;
}

namespace qiv::runtime::app {

// The first local address of the web console that answers, trying every one each pass; gives up
// early once `cancelled` says so (a stop while the backend is still starting).
std::optional<std::string> wait_for_local_web(const std::filesystem::path& install_root, int passes = 10,
                                              const std::function<bool()>& cancelled = {});

// Chromium's switches before the scale, debug, profile and URL arguments.
std::vector<std::string> kiosk_switches(bool gpu_usable, bool mali_egl, bool arm_machine);

// Deletes the profile when a newer Chromium wrote it than `browser` is. True when deleted.
bool reset_kiosk_profile_if_browser_downgrade(const std::filesystem::path& profile,
                                              const std::filesystem::path& browser,
                                              const std::map<std::string, std::string>& env);

// Blank cursor theme, the console's own earlier hiding tools ended, one hiding tool started.
void hide_linux_kiosk_cursor();

// The Linux launch (after the web console answered). Never throws. The started browser is
// reaped on a thread of `tasks`, and let go when they stop.
void launch_linux_kiosk(const std::string& url, const std::filesystem::path& install_root,
                        TaskThreads& tasks);

}  // namespace qiv::runtime::app
