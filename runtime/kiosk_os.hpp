#pragma once
// The operating-system side of the kiosk page: the graphical session, the kiosk window
// (minimise, check, restore) and keys and text typed as real keyboard input (xdotool on X11,
// ydotool on Wayland).
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/proc.hpp"

namespace qiv::runtime::kiosk {

// PATH lookup, then /usr/bin, /usr/local/bin, /bin, /snap/bin (the backend may run with a reduced PATH).
std::optional<std::string> resolve_system_binary(const std::string& name);
// Tests replace the folders searched after PATH.
void set_fallback_bin_dirs(std::vector<std::string> dirs);

struct XSession {
    std::string user, uid, type, display;
    std::map<std::string, std::string> env;  // set on top of the process's environment
};
XSession detect_x_session_env();

struct GuiResult {
    int status = 1;
    bool ran = false;  // started and finished in time
};
// Runs argument lists in the session (as its user through runuser when that differs from
// ours), output discarded; status 1 when a command cannot run or times out.
class GuiRunner {
public:
    GuiRunner(std::map<std::string, std::string> env, std::vector<std::string> prefix)
        : env_(std::move(env)), prefix_(std::move(prefix)) {}
    GuiResult run(const std::vector<std::string>& argv,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5),
                  const std::optional<std::string>& input = std::nullopt) const;
    int operator()(const std::vector<std::string>& argv) const { return run(argv).status; }
    // The command's standard output (empty on failure).
    std::string output(const std::vector<std::string>& argv,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

private:
    common::RunResult exec(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                           const std::optional<std::string>& input) const;
    std::map<std::string, std::string> env_;
    std::vector<std::string> prefix_;
};
GuiRunner build_gui_runner(const std::map<std::string, std::string>& env, const std::string& user);

bool save_active_x11_window(const std::map<std::string, std::string>& env, const std::string& user);
bool save_active_x11_window();

// "ydotool", "xdotool" or empty.
std::string pick_inject_backend(const std::string& session_type, bool xdotool, bool ydotool);

// (ok, error code); the key when both are given.
std::pair<bool, std::string> linux_console_inject(const std::string& key, const std::string& text);

bool linux_kiosk_browser_is_minimized();
bool linux_restore_kiosk_browser();
bool linux_minimize_kiosk_browser();

struct SelfTest {
    std::string session_type, backend, display, user, hint;
    bool xdotool = false, ydotool = false, xclip = false, inject_ok = false;
};
SelfTest inject_selftest();

}  // namespace qiv::runtime::kiosk
