/*
 * Keeps one process-wide base path and hook set behind a mutex, and works out the console's
 * directories from them. Getters return copies, so a caller holds a snapshot and a later setter
 * call changes only later lookups.
 */
#include "web/shell/shell_context.hpp"

#include "runtime/console_settings.hpp"
#include "runtime/layout.hpp"

#include <mutex>

namespace qiv::web::shell {

namespace {

struct State {
    std::mutex mu;
    std::filesystem::path base = ".";
    ShellHooks hooks;
};

State& state() {
    static State s;
    return s;
}

}  // namespace

void set_web_base_path(const std::filesystem::path& base) {
    std::lock_guard lock(state().mu);
    state().base = base;
}

std::filesystem::path web_base_path() {
    std::lock_guard lock(state().mu);
    return state().base;
}

void set_shell_hooks(ShellHooks hooks) {
    std::lock_guard lock(state().mu);
    state().hooks = std::move(hooks);
}

ShellHooks shell_hooks() {
    std::lock_guard lock(state().mu);
    return state().hooks;
}

std::filesystem::path _resolve_support_root() {
    // Both copies are taken before the hook runs, so it is called without the mutex held and may
    // itself call web_base_path() without a deadlock.
    ShellHooks hooks = shell_hooks();
    std::filesystem::path base = web_base_path();
    std::filesystem::path hint = base;
    if (hooks.backend_s_path) {
        auto s = hooks.backend_s_path();
        if (!s.empty()) hint = s;
    }
    // A throw or an empty root falls back to the base path, not to the hint.
    try {
        std::string root = runtime::resolve_qiv_install_root(hint.string());
        return root.empty() ? base : std::filesystem::path(root);
    } catch (...) {
        return base;
    }
}

std::filesystem::path support_dir() {
    return _resolve_support_root() / "Support";
}

std::filesystem::path set_console_dir() {
    return web_base_path() / "Support";
}

std::filesystem::path set_console_path() {
    return runtime::settings_file_in(set_console_dir());
}

}  // namespace qiv::web::shell
