#pragma once
// What the composition root needs to build the music backend, kept apart from the app object:
// the backend's settings from the console's settings record, and the sound environment that
// `main` sets before any thread starts.
#include <string>

#include "audio/music_backend.hpp"

namespace qiv::runtime {
struct ConsoleSettingsState;
}

namespace qiv::audio {

// `Sp_Name` as the console name, the resolved broker host, the LAN address and the install root.
MusicBackendConfig music_backend_config(const runtime::ConsoleSettingsState& settings,
                                        std::string install_root, std::string console_ip, bool winos);

// Sets PULSE_SERVER to "unix:<pulse socket>" when it is unset and the socket exists, and
// XDG_RUNTIME_DIR to "<run dir>/<uid>" when it is unset and that folder exists. Changes the
// process environment: call it from main before any thread starts. Failures are logged.
void prepare_sound_environment(const std::string& pulse_socket = "/tmp/pulse-socket",
                               const std::string& run_user_dir = "/run/user");

}  // namespace qiv::audio
