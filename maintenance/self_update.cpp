/*
 * Builds the scripts that replace the console's files while it is stopped, and starts the Linux
 * one so that it outlives the console. schedule_staging_apply writes a manifest copy and the
 * script to the update directory, then passes the script to launch_linux_detached_script, which
 * tries a systemd scope first and setsid second. The launcher and the script communicate through
 * the log: a banner found beyond the log's earlier size shows that the script runs. Later results
 * reach the outside through the log and the updater's progress phases. The Windows builder only
 * returns text, and restart_service stands apart from the scripts.
 */
#include "maintenance/self_update.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/env.hpp"
#include "common/fs.hpp"
#include "common/fs_modes.hpp"
#include "common/log.hpp"
#include "common/proc.hpp"
#include "common/text.hpp"
#include "maintenance/ota_manifest.hpp"
#include "maintenance/ota_progress.hpp"

namespace qiv::maintenance {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Must stay equal to the default DetachedScript::banner, which schedule_staging_apply relies on;
// with different texts the launcher would not recognise a script that has already begun.
constexpr const char* kScriptBanner = "=== cloud OTA apply ";

// Gives "{}" for a null manifest and for text that does not parse, so the script has a JSON object
// to pass on in either case. Invalid UTF-8 is replaced, as dump would otherwise throw.
std::string manifest_json(const Manifest* remote) {
    if (!remote) return "{}";
    auto doc = nlohmann::ordered_json::parse(serialize_manifest(*remote), nullptr, false);
    return doc.is_discarded() ? "{}" : doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A log that does not exist yet counts as empty, so the banner search then covers the whole file.
std::uintmax_t file_size_or_zero(const fs::path& p) {
    std::error_code ec;
    const auto n = fs::file_size(p, ec);
    return ec ? 0 : n;
}

// True once the script printed its banner to the log after `offset`.
bool script_began(const fs::path& log, std::uintmax_t offset, std::string_view banner) {
    // The log is appended to from run to run, so banners of earlier runs stand before the offset
    // and must not count.
    const auto text = common::read_file(log).value_or("");
    return text.size() > offset && text.find(banner, offset) != std::string::npos;
}

// Still running: a zombie that nobody reaped yet counts as gone.
bool process_alive(pid_t pid) {
    if (::kill(pid, 0) != 0) return false;
    // The line looks like "123 (bash) Z ...": the state letter is two places after the closing
    // parenthesis. The search runs from the end because the command name may itself hold a
    // parenthesis. If the line can't be read, the process counts as alive.
    const auto stat = common::read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
    const auto paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'Z';
}

}  // namespace

// Within single quotes the shell treats only the quote itself as special, so each one closes the
// word, adds an escaped quote and opens it again: it's becomes 'it'\''s'. An empty value gives '',
// which is still one word.
std::string sh_quote(std::string_view value) {
    std::string out = "'";
    for (char c : value) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// For example /opt/a.b becomes /opt/a\.b, which no longer matches /opt/aXb.
std::string ere_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (std::string_view("\\.[]()*+?{}|^$").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

// The launcher goes in as a single word and is not split at spaces, so it can't carry arguments of
// its own.
std::vector<std::string> UpdaterCommand::argv(const std::vector<std::string>& args) const {
    std::vector<std::string> out;
    if (!launcher.empty()) out.push_back(launcher);
    out.push_back(updater.string());
    out.insert(out.end(), args.begin(), args.end());
    return out;
}

fs::path updater_path(const fs::path& install_root) {
    return install_root / "console_updater";
}

UpdaterCommand updater_command(const fs::path& install_root) {
    return {common::env_str("QIV_UPDATE_LAUNCHER"), updater_path(install_root)};
}

bool updater_can_run(const UpdaterCommand& cmd) {
    std::error_code ec;
    if (!cmd.launcher.empty()) {
        // An absolute launcher only has to be a regular file; its execute permission is not
        // tested. A relative path with a slash gives false, and a bare name is looked up on PATH.
        if (cmd.launcher.front() == '/') return fs::is_regular_file(cmd.launcher, ec);
        return cmd.launcher.find('/') == std::string::npos && common::which(cmd.launcher).has_value();
    }
    return fs::is_regular_file(cmd.updater, ec) && ::access(cmd.updater.c_str(), X_OK) == 0;
}

// Only defines the function; the script has to call it. It polls once a second up to 60 times and
// then returns, active or not, so a failed start does not end the script.
std::string sh_start_console_function() {
    return "start_console() {\n"
           "  systemctl --user start QIV_UI || true\n"
           "  for _ in $(seq 1 60); do\n"
           "    if systemctl --user is-active --quiet QIV_UI; then echo \"QIV_UI service active\"; break; "
           "fi\n"
           "    sleep 1\n"
           "  done\n"
           "}\n";
}

// EXE_PATTERN must be set before these lines. The wait follows the stop because files are replaced
// next; it ends once no command line matches, or after 90 tries.
std::string sh_stop_console() {
    return "sleep 1\n"
           "systemctl --user stop QIV_UI || true\n"
           "for _ in $(seq 1 90); do\n"
           "  pgrep -f -- \"$EXE_PATTERN\" >/dev/null 2>&1 || break\n"
           "  sleep 1\n"
           "done\n";
}

// The order matters: the variables come first since set -u ends the script on an unset one, then
// the log redirection, so that the banner and all later output land in the log. The console is
// stopped before the staged files are applied.
std::string linux_apply_script(const LinuxApplyScript& s) {
    const std::string root = s.install_root.string();
    const std::string exe = root + "/dist/QIV_UI";
    std::string t;
    t += "#!/bin/bash\n";
    t += "set -u\n";
    t += "ROOT=" + sh_quote(root) + "\n";
    t += "STAGING=" + sh_quote(s.staging.string()) + "\n";
    t += "MANIFEST=" + sh_quote(s.manifest_copy.string()) + "\n";
    t += "SCRIPT=" + sh_quote(s.script.string()) + "\n";
    t += "LOG=" + sh_quote(s.log.string()) + "\n";
    t += "LAUNCHER=" + sh_quote(s.launcher) + "\n";
    t += "UPDATER=" + sh_quote(s.installed_updater.string()) + "\n";
    t += "EXE=" + sh_quote(exe) + "\n";
    // pgrep reads a regular expression: the path is escaped to match itself only.
    t += "EXE_PATTERN=" + sh_quote(ere_escape(exe)) + "\n";
    t += "exec >>\"$LOG\" 2>&1\n";
    t += "echo \"" + std::string(kScriptBanner) + "$(date) ===\"\n";
    t += "echo \"install=$ROOT staging=$STAGING\"\n";
    // An updater that is part of the staged files is preferred to the installed one, so the new
    // version does the copying and the installed file is not in use while it is replaced.
    t += "STAGED_UPDATER=\"$STAGING/" + s.installed_updater.filename().string() + "\"\n";
    t += "if [ -f \"$STAGED_UPDATER\" ]; then\n"
         "  UPDATER=\"$STAGED_UPDATER\"\n"
         "  echo \"using staged updater: $UPDATER\"\n"
         "fi\n";
    t += "updater() {\n"
         "  if [ -n \"$LAUNCHER\" ]; then \"$LAUNCHER\" \"$UPDATER\" \"$@\"; else \"$UPDATER\" \"$@\"; fi\n"
         "}\n";
    t += sh_start_console_function();
    t += sh_stop_console();
    t += "updater --progress-phase \"$ROOT\" applying\n";
    // On failure the console is started even when auto_restart is off, after dist/QIV_UI has been
    // put back from its .bak copy if there is one. The script file is left in place, because exit
    // 1 comes before its removal.
    t += "if ! updater --apply-staging \"$ROOT\" \"$STAGING\" --remote-manifest \"$MANIFEST\"; then\n"
         "  echo \"ERROR: apply-staging failed\"\n"
         "  updater --progress-phase \"$ROOT\" error --message \"apply-staging failed\"\n"
         "  rm -f -- \"$MANIFEST\"\n"
         "  if [ -f \"$EXE.bak\" ]; then\n"
         "    cp -f -- \"$EXE.bak\" \"$EXE\" && chmod +x -- \"$EXE\" && echo \"restored dist/QIV_UI from "
         ".bak\"\n"
         "  fi\n"
         "  start_console\n"
         "  exit 1\n"
         "fi\n";
    t += "rm -f -- \"$MANIFEST\"\n";
    if (s.auto_restart) {
        t += "updater --progress-phase \"$ROOT\" restarting\n";
        t += "start_console\n";
    }
    // Written after start_console returns, so with a restart this phase can come up to about a
    // minute after the files are in place.
    t += "updater --progress-phase \"$ROOT\" done\n";
    // Bash keeps its script open, so on Linux the line after the removal can still be read and
    // run.
    t += "rm -f -- \"$SCRIPT\"\n";
    t += "echo \"=== cloud OTA done $(date) ===\"\n";
    return t;
}

bool launch_linux_detached_script(const fs::path& script, const fs::path& log, const std::string& unit_name,
                                  std::string* error, const DetachedScript& how) {
    std::error_code ec;
    fs::create_directories(log.parent_path(), ec);
    common::DetachedOptions opts;
    opts.append_output = log.string();
    opts.extra_env = how.env;
    // Taken before the start; measured later, it could already include the new banner.
    const auto offset = file_size_or_zero(log);
    std::string why;
    // A scope has its own control group, so stopping the console's service does not end the script
    // with it. --collect unloads the unit even after a failure, which frees the fixed name for the
    // next run.
    if (auto pid = common::spawn_detached({"systemd-run", "--user", "--scope", "--collect",
                                           "--unit=" + unit_name, "/bin/bash", script.string()},
                                          opts, &why)) {
        // systemd-run that fails ends before the script prints its banner; one that works
        // runs the script in its place.
        for (int i = 0; i < 30; ++i) {
            if (script_began(log, offset, how.banner)) return true;
            if (!process_alive(*pid)) break;
            std::this_thread::sleep_for(100ms);
        }
        // Looks once more, since the banner may have been written between the last check and the
        // end of the process. A process still alive after the wait also counts as started, so that
        // no second copy is launched beside it.
        if (script_began(log, offset, how.banner) || process_alive(*pid)) return true;
    } else if (why.find(log.string()) == 0) {
        // An error that begins with the log's path concerns the log itself; the second way writes
        // to the same file, so it is not tried.
        if (error) *error = why;
        return false;
    }
    // No append_output here: the shell command opens the log itself. This way does not wait for
    // the banner either.
    common::DetachedOptions quiet;
    quiet.extra_env = how.env;
    const std::string cmd =
        "exec setsid /bin/bash " + sh_quote(script.string()) + " >>" + sh_quote(log.string()) + " 2>&1";
    if (common::spawn_detached({"/bin/bash", "-c", cmd}, quiet, &why)) return true;
    if (error) *error = why;
    return false;
}

// Both files must be complete before the launch, as the script soon stops the console that wrote
// them. True means that the script was started, not that the update was applied.
bool schedule_staging_apply(const fs::path& install_root, const fs::path& staging, const Manifest* remote,
                            bool auto_restart) {
    std::error_code ec;
    if (!fs::is_directory(staging, ec)) return false;
    const fs::path dir = update_dir(install_root);
    const fs::path manifest_copy = dir / "cloud_remote_manifest.json";
    if (!common::atomic_write(manifest_copy, manifest_json(remote))) return false;
    LinuxApplyScript s;
    s.install_root = install_root;
    s.staging = staging;
    s.manifest_copy = manifest_copy;
    s.script = dir / "apply_cloud_update.sh";
    s.log = dir / "apply.log";
    s.launcher = common::env_str("QIV_UPDATE_LAUNCHER");
    s.installed_updater = updater_path(install_root);
    s.auto_restart = auto_restart;
    if (!common::atomic_write_mode(s.script, linux_apply_script(s), 0750)) return false;
    std::string error;
    if (launch_linux_detached_script(s.script, s.log, "qiv-cloud-update", &error)) return true;
    common::log("⚠️ [OTA] detached apply not started: " + error);
    return false;
}

std::string windows_apply_script(const fs::path& install_root, const fs::path& staging,
                                 const std::vector<std::string>& removals, bool auto_restart) {
    // Paths use forward slashes on this side; cmd's own commands need backslashes.
    auto win = [](std::string p) {
        for (auto& c : p)
            if (c == '/') c = '\\';
        return p;
    };
    const std::string root = win(install_root.string());
    const std::string stage = win(staging.string());
    std::vector<std::string> l;
    l.push_back("@echo off");
    l.push_back("set \"LOG=" + root + "\\update\\cloud_update.log\"");
    l.push_back("echo === QIV Windows OTA apply %date% %time%>>\"%LOG%\"");
    // ping serves as a delay, about one second between echo requests: roughly 2 s here and 5 s
    // after taskkill.
    l.push_back("ping -n 3 127.0.0.1 >nul");
    l.push_back("taskkill /IM QIV_UI.exe /F >>\"%LOG%\" 2>&1");
    l.push_back("ping -n 6 127.0.0.1 >nul");
    l.push_back("robocopy \"" + stage + "\" \"" + root +
                "\" /E /IS /IT /R:3 /W:2 /NFL /NDL /NJH /NJS >>\"%LOG%\" 2>&1");
    // Robocopy's exit codes below 8 are forms of success, such as 1 for files copied. On a real
    // failure the jump skips the deletions, so no old file is removed for an update that did not
    // arrive.
    l.push_back("if errorlevel 8 (");
    l.push_back("  echo ERROR: robocopy failed>>\"%LOG%\"");
    l.push_back("  goto restart");
    l.push_back(")");
    for (const auto& r : removals) {
        // Tested on the path as listed, before its slashes are turned. With the root C:\app,
        // "dist/a.dll" becomes C:\app\dist\a.dll.
        if (is_ota_excluded_path(r)) continue;
        const std::string target = root + "\\" + win(r);
        l.push_back("if exist \"" + target + "\" del /F /Q \"" + target + "\"");
    }
    l.push_back(":restart");
    l.push_back("rmdir /S /Q \"" + stage + "\"");
    l.push_back("del /F /Q \"" + root + "\\dist\\*.old\" 2>nul");
    l.push_back("del /F /Q \"" + root + "\\dist\\_internal\\*.old\" 2>nul");
    if (auto_restart)
        l.push_back("start \"\" /D \"" + root + "\" \"" + root + "\\dist\\QIV_UI.exe\"");
    else
        l.push_back("rem auto-restart off: the console stays stopped");
    l.push_back("echo === done %date% %time%>>\"%LOG%\"");
    // Has to be the last line: cmd reads a batch file as it goes and would find nothing after the
    // file has deleted itself.
    l.push_back("del \"%~f0\"");
    std::string out;
    for (const auto& line : l) out += line + "\r\n";
    return out;
}

// The second value is the command's output on success, else the first reason at hand: the
// time-out, stderr, stdout, then the exit code. It is therefore not empty on failure.
std::pair<bool, std::string> restart_service() {
    const std::string cmd = common::env_str("QIV_UPDATE_RESTART_CMD", "systemctl --user restart QIV_UI");
    common::RunOptions opts;
    opts.timeout = 30s;
    const auto r = common::run({"/bin/sh", "-c", cmd}, opts);
    if (r.ok()) return {true, common::trim(r.out)};
    if (r.timed_out) return {false, "timed out"};
    if (!common::trim(r.err).empty()) return {false, common::trim(r.err)};
    if (!common::trim(r.out).empty()) return {false, common::trim(r.out)};
    return {false, "exit " + std::to_string(r.exit_code)};
}

}  // namespace qiv::maintenance
