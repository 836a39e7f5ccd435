#pragma once
// Applying an update that replaces the running executable or its runtime tree: a script,
// started outside the console's service, stops the console, copies the staged files through
// the updater's command line and starts the console again. Also the service restart used
// after an in-process apply.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qiv::maintenance {

struct Manifest;

// One shell word that the shell reads back as exactly `value`.
std::string sh_quote(std::string_view value);
// `text` as an extended regular expression that matches it literally.
std::string ere_escape(std::string_view text);

// How the updater file is run: QIV_UPDATE_LAUNCHER when set, else the file itself.
struct UpdaterCommand {
    std::string launcher;  // empty: the updater file is run directly
    std::filesystem::path updater;
    std::vector<std::string> argv(const std::vector<std::string>& args) const;
};
std::filesystem::path updater_path(const std::filesystem::path& install_root);
UpdaterCommand updater_command(const std::filesystem::path& install_root);
// Where the launcher is set: it exists (absolute) or is on PATH; else the updater file is an
// executable file.
bool updater_can_run(const UpdaterCommand& cmd);

// Bash lines of the apply scripts: a start_console function that starts the console service
// and waits until it is active; the service's stop and a wait until no process runs
// $EXE_PATTERN.
std::string sh_start_console_function();
std::string sh_stop_console();

struct LinuxApplyScript {
    std::filesystem::path install_root, staging, manifest_copy, script, log;
    std::string launcher;
    std::filesystem::path installed_updater;
    bool auto_restart = true;
};
std::string linux_apply_script(const LinuxApplyScript& s);

// Starts `script` in a transient systemd scope of its own (else through setsid), output
// appended to `log`; false with `error` when neither could start it. The script proves that it
// runs by printing `banner` to the log; `env` is added to its environment.
struct DetachedScript {
    std::string banner = "=== cloud OTA apply ";
    std::map<std::string, std::string> env;
};
bool launch_linux_detached_script(const std::filesystem::path& script, const std::filesystem::path& log,
                                  const std::string& unit_name = "qiv-update-apply",
                                  std::string* error = nullptr, const DetachedScript& how = {});

// Writes the manifest copy and the script to update_dir and launches it as "qiv-cloud-update".
bool schedule_staging_apply(const std::filesystem::path& install_root, const std::filesystem::path& staging,
                            const Manifest* remote, bool auto_restart);

// The Windows apply script (CRLF lines): stop, robocopy, deletions, clean-up, start.
std::string windows_apply_script(const std::filesystem::path& install_root,
                                 const std::filesystem::path& staging,
                                 const std::vector<std::string>& removals, bool auto_restart);

// Restarts the console service: QIV_UPDATE_RESTART_CMD (the operator's command line), else
// "systemctl --user restart QIV_UI", through sh -c with a 30 s time-out.
std::pair<bool, std::string> restart_service();

}  // namespace qiv::maintenance
