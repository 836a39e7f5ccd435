#pragma once
// Where the web console's files are, and the hooks to parts that start later or live in the
// backend object. `app/` fills the hooks; an unset hook acts as if that part is absent.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace qiv::web::shell {

struct ShellHooks {
    // The backend's s_path when it runs in this process (the install-root hint), else empty.
    std::function<std::filesystem::path()> backend_s_path;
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
std::filesystem::path set_console_dir();   // web_base_path() / "Support", where Set_Console.txt is
std::filesystem::path set_console_path();  // SET_CONSOLE_PATH

}  // namespace qiv::web::shell
