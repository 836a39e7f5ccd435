/*
 * Turns console settings into the backend's config record and fills in two environment variables.
 * The two functions share no state: the first only maps values, with fallbacks for an empty broker
 * host or address, while the second looks at the filesystem and changes the process environment.
 */
#include "audio/music_backend_setup.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <unistd.h>

#include "common/env.hpp"
#include "common/log.hpp"
#include "runtime/console_settings.hpp"

namespace qiv::audio {

MusicBackendConfig music_backend_config(const runtime::ConsoleSettingsState& settings,
                                        std::string install_root, std::string console_ip, bool winos) {
    MusicBackendConfig cfg;
    cfg.console_name = settings.ConsoleName;
    cfg.mqtt_server = settings.Mqtt_server.empty() ? std::string("localhost") : settings.Mqtt_server;
    cfg.console_ip = console_ip.empty() ? std::string("0.0.0.0") : std::move(console_ip);
    cfg.s_path = std::move(install_root);
    cfg.winos = winos;
    return cfg;
}

namespace {

void set_if_unset(const char* name, const std::string& value) {
    // The zero means no overwrite: a value already present stays, and setenv still returns 0, so
    // nothing is logged.
    if (::setenv(name, value.c_str(), 0) != 0)
        common::log(std::string("⚠️ Could not set ") + name + ": " + std::strerror(errno));
}

}  // namespace

void prepare_sound_environment(const std::string& pulse_socket, const std::string& run_user_dir) {
    std::error_code ec;
    if (!common::env_get("PULSE_SERVER") && std::filesystem::exists(pulse_socket, ec))
        set_if_unset("PULSE_SERVER", "unix:" + pulse_socket);
    // With the default folder and user id 1000 this gives /run/user/1000.
    const std::string runtime_dir = run_user_dir + "/" + std::to_string(::getuid());
    if (!common::env_get("XDG_RUNTIME_DIR") && std::filesystem::is_directory(runtime_dir, ec))
        set_if_unset("XDG_RUNTIME_DIR", runtime_dir);
}

}  // namespace qiv::audio
