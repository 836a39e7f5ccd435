#pragma once
// Where the web console's files are, and the few backend services it calls that are owned by
// the runtime (install layout and settings defaults). `runtime/app` fills the hooks; an unset
// hook falls back to what the console does without that part.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace qiv::web::shell {

struct ShellHooks {
    // resolve_qiv_install_root(hint); unset: the hint itself.
    std::function<std::filesystem::path(const std::filesystem::path& hint)> resolve_install_root;
    // The backend's s_path when it runs in this process (the hint above), else empty.
    std::function<std::filesystem::path()> backend_s_path;
    // The local broker's built-in password (a setting of the install); unset: QIV_MQTT_PASSWORD
    // or the factory value.
    std::function<std::string()> broker_default_password;
    // Browser MQTT proxy: whether it is enabled, and its running address (nullopt before it runs).
    std::function<bool()> browser_proxy_enabled;
    std::function<std::optional<std::string>()> browser_proxy_ws_url;
};

// The web console's base path (install root, set once at start-up) and the hooks.
void set_web_base_path(const std::filesystem::path& base);
std::filesystem::path web_base_path();
void set_shell_hooks(ShellHooks hooks);
ShellHooks shell_hooks();

// Install root through the layout resolution (backend's s_path as hint when it runs here).
std::filesystem::path _resolve_support_root();
std::filesystem::path support_dir();       // _resolve_support_root() / "Support"
std::filesystem::path set_console_path();  // SET_CONSOLE_PATH

std::string broker_default_password();

}  // namespace qiv::web::shell
