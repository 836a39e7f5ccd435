/*
 * Returns an installation to its starting state by deleting site data, logs and, on request,
 * backups and the broker's database files. The command-line entry settles the install root and
 * which processes belong to it, then the standalone run stops the console, wipes, seeds two
 * accounts and starts the console again. That order matters: a running console would write its
 * memory back over the wipe, and accounts seeded before the wipe would be deleted by it. Entries
 * that cannot be deleted are collected in the result instead of ending the run.
 */
#include "maintenance/factory_reset.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <iostream>
#include <set>
#include <thread>

#include "common/env.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/password_hash.hpp"
#include "common/proc.hpp"
#include "common/text.hpp"
#include "common/time_util.hpp"
#include "maintenance/backup_manager.hpp"
#include "runtime/build_settings.hpp"
#include "runtime/layout.hpp"
#include "runtime/own_processes.hpp"

namespace qiv::maintenance {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::ordered_json;

namespace {

// Site files, deleted first by name.
constexpr const char* kCensus[] = {"Set_Console.txt",
                                   "Speakers.txt",
                                   "Group.txt",
                                   "Play_List.txt",
                                   "Relay_conf.txt",
                                   "Sound.txt",
                                   "alarm_sos.txt",
                                   "sos.txt",
                                   "playtime.txt",
                                   "time_music.txt",
                                   "type.txt",
                                   "azan.txt",
                                   "air_quality_config.json",
                                   "air_quality_runtime.json",
                                   "weather_pref.json",
                                   "permissions.json",
                                   "key_config.json",
                                   "cameras.json",
                                   "fanvil_devices.json",
                                   "equalizer.json",
                                   "player_blocks.json",
                                   "music_presets.json",
                                   "online_music_sites.json",
                                   "online_music_url.json",
                                   "online_radios.json",
                                   "relay_data.json",
                                   "speaker_list.json",
                                   "thermostat_schedules.json",
                                   "voice_key_groups.json",
                                   "voice_settings.json",
                                   "azan_status.json",
                                   "mqtt_status.json",
                                   "sip_status.json",
                                   "runtime_capabilities.json",
                                   "asterisk_config.json",
                                   "smartpanel_chipids.json",
                                   "smartpanel_config_cache.json",
                                   "smartpanel_curtain_groups.json",
                                   "smartpanel_curtains.json",
                                   "smartpanel_home_modes.json",
                                   "smartpanel_relay_serial_names.json",
                                   "smartpanel_rules.json",
                                   "smartpanel_smart_key_panels.json",
                                   "smartpanel_virtual_key_groups.json",
                                   "burglar_panels_cache.json",
                                   "users.json",
                                   "vapid_keys.json",
                                   "web_secret.key",
                                   "go2rtc.yaml",
                                   "software_thermostats.json",
                                   "cloud_permissions.json",
                                   "cloud_status.json",
                                   "push_subscriptions.json",
                                   "sip_messages.json",
                                   "sip_volume.json",
                                   "notification_settings.json",
                                   "air_data.json",
                                   "Settings.txt",
                                   "terminal_logs.txt",
                                   kFactoryResetFlag};
// Compared with whole entry names in the sweep over Support, so "go2rtc" protects that entry but
// not "go2rtc.yaml", which the name list above deletes. The pass over that list does not consult
// this set, so a name must not stand in both.
const std::set<std::string> kKept = {"go2rtc", "lat_long.txt", "location_config.json"};
// Directories the sweep over Support skips, because a later pass of reset_all removes them whole
// and reports them.
constexpr const char* kSiteDirs[] = {"asterisk", "https", "scenarios", "logs"};
constexpr const char* kRunningError =
    "the console is still running - stop QIV_UI first, otherwise the app writes its in-memory state "
    "straight back over the wipe";

// "/opt/qiv" becomes "/opt/qiv/", a root that already ends in a slash stays as it is, and an empty
// one becomes "/".
std::string with_slash(std::string root) {
    if (root.empty() || root.back() != '/') root += '/';
    return root;
}

// The timeout covers this one command, so a caller that runs several in a row can wait for the
// sum.
common::RunResult run_for(const std::vector<std::string>& argv, std::chrono::seconds timeout,
                          bool sudo = false) {
    common::RunOptions o;
    o.timeout = timeout;
    o.sudo = sudo;
    return common::run(argv, o);
}

// A path that does not exist counts as removed, since remove_all reports no error for it. A
// symbolic link is deleted itself and its target stays. `error` is written only on failure.
bool remove_entry(const fs::path& p, std::string& error) {
    std::error_code ec;
    fs::remove_all(p, ec);
    if (!ec) return true;
    error = ec.message();
    return false;
}

// Deletes every entry of `dir`, keeping the directory; entries named "<label>:<name>".
void empty_dir(const fs::path& dir, const std::string& label, ResetResult& r) {
    // A missing directory is normal here and leaves no trace in the result.
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return;
    // Paths are gathered before anything is deleted, because it is unspecified whether a directory
    // iterator notices entries removed while it runs.
    std::vector<fs::path> entries;
    for (const auto& e : fs::directory_iterator(dir, ec)) entries.push_back(e.path());
    for (const auto& p : entries) {
        const std::string name = p.filename().string();
        std::string error;
        if (!remove_entry(p, error)) {
            // Second try with elevated rights, for entries this account may not delete. Success
            // needs both a clean exit and the entry being gone; symlink_status also sees a
            // dangling link as still present. The message reported is the one from the first try.
            const auto rm = run_for({"rm", "-rf", p.string()}, 30s, true);
            if (!rm.ok() || fs::symlink_status(p, ec).type() != fs::file_type::not_found) {
                r.errors.push_back(label + " " + name + ": " + error);
                continue;
            }
        }
        r.removed.push_back(label + ":" + name);
    }
}

// The candidates can name the same directory by different paths; reset_all filters out the
// repeats.
std::vector<fs::path> log_dirs(const std::string& root) {
    return {runtime::resolve_userdata_log_dir(root), fs::path(runtime::system_path("/userdata")) / "log",
            fs::path(root) / "logs", fs::path(root) / "Support" / "logs"};
}

std::vector<fs::path> backup_dirs(const std::string& root) {
    return {local_backup_dir(root), fs::path(runtime::system_path("/userdata")) / "backup",
            fs::path(root) / "userdata" / "backup"};
}

// `pin` is JSON so that an account without a PIN can carry null instead of a string.
ordered_json user_record(const std::string& name, const std::string& password_hash, const ordered_json& pin,
                         bool admin) {
    return {{"id", name},      {"username", name},  {"password_hash", password_hash},
            {"pin_hash", pin}, {"is_admin", admin}, {"enabled", true}};
}

// Writes beside the target and then renames over it, so a reader finds either the old file or the
// complete new one. If the write fails, the existing file is untouched.
bool write_seed(const fs::path& file, const ordered_json& doc, std::string* error) {
    const fs::path tmp = file.string() + ".new";
    if (!common::write_file(tmp, doc.dump(2), error)) return false;
    std::error_code ec;
    fs::rename(tmp, file, ec);
    if (ec && error) *error = ec.message();
    return !ec;
}

// Two items "a" and "b" give "[a, b]"; an empty list gives "[]".
std::string list_text(const std::vector<std::string>& items) {
    return "[" + common::join(items, ", ") + "]";
}

}  // namespace

// "broker" is present in each result and is null when the broker was not wiped, while "started"
// appears only once a start has been attempted. The broker's "error" is left out when empty.
ordered_json to_json(const ResetResult& r) {
    ordered_json j = {{"ok", r.ok}, {"removed", r.removed}, {"kept", r.kept}, {"errors", r.errors}};
    if (r.broker) {
        j["broker"] = {
            {"stopped", r.broker->stopped}, {"removed", r.broker->removed}, {"started", r.broker->started}};
        if (!r.broker->error.empty()) j["broker"]["error"] = r.broker->error;
    } else {
        j["broker"] = nullptr;
    }
    if (r.started) j["started"] = *r.started;
    return j;
}

std::vector<int> console_processes() {
    // The direct parent is left out, so a matching process that launched this one neither counts
    // as a running console nor gets killed by stop_app.
    const pid_t parent = ::getppid();
    std::vector<int> out;
    for (pid_t pid : runtime::own_processes_matching("qiv_ui"))
        if (pid != parent) out.push_back(pid);
    return out;
}

bool app_is_running() {
    return !console_processes().empty();
}

// Asks both the user's and the system's service manager, since the unit may be installed under
// either. Their results are ignored: only the process list decides. The timeout applies to each
// command and once more to the wait, so 20 s can add up to about 61 s with the final pause.
bool stop_app(std::chrono::seconds timeout) {
    run_for({"systemctl", "--user", "stop", "QIV_UI"}, timeout);
    run_for({"systemctl", "stop", "QIV_UI"}, timeout, true);
    // Counted from after both stop commands, on the steady clock, so a change of the system time
    // cannot shorten or stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (app_is_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1s);
    const auto left = console_processes();
    if (left.empty()) return true;
    // SIGKILL cannot be caught, so the process gets no chance to save its state on the way out.
    // The list was read afresh after the wait, and the pause below lets the processes disappear
    // before the last check.
    for (int pid : left) ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(1s);
    return !app_is_running();
}

// The system unit is tried only when the user unit fails to start. True means systemctl reported
// success; the process list is not checked.
bool start_app(const std::string&) {
    if (run_for({"systemctl", "--user", "start", "QIV_UI"}, 40s).ok()) return true;
    return run_for({"systemctl", "start", "QIV_UI"}, 40s, true).ok();
}

// Stops the broker, deletes its ".db" files and starts it again. The stop comes first because a
// running broker holds its messages in memory and can write them back to the file.
BrokerWipe wipe_broker_retained() {
    BrokerWipe b;
    // An unset variable means "mosquitto". One that is set but blank skips both the stop and the
    // start, and the files are still deleted.
    const std::string unit = common::trim(common::env_get("QIV_BACKUP_BROKER_SERVICE").value_or("mosquitto"));
    if (!unit.empty()) {
        const auto stop = run_for({"systemctl", "stop", unit}, 20s, true);
        b.stopped = stop.started;
        if (!stop.started) b.error = stop.err.empty() ? "systemctl could not be run" : common::trim(stop.err);
        std::this_thread::sleep_for(1500ms);
    }
    std::error_code ec;
    const fs::path data = fs::path(broker_db_path()).parent_path();
    std::vector<fs::path> dbs;
    // With the error code passed in, a directory that cannot be opened yields no entries instead
    // of throwing.
    for (const auto& e : fs::directory_iterator(data, ec))
        if (e.path().extension() == ".db") dbs.push_back(e.path());
    for (const auto& db : dbs) {
        ++b.removed;
        // The broker's files belong to its own account: deleted with elevated rights.
        if (!run_for({"rm", "-f", db.string()}, 10s, true).ok()) fs::remove(db, ec);
    }
    if (!unit.empty()) b.started = run_for({"systemctl", "start", unit}, 20s, true).started;
    return b;
}

// Goes from the named files to whatever else lies in Support, then the site directories, logs,
// backups and broker. Only the two checks at the top end it early, each with a single error and
// `ok` still false.
ResetResult reset_all(const std::string& install_root, bool wipe_broker, bool force, bool wipe_backups) {
    ResetResult r;
    const std::string root = with_slash(install_root);
    const fs::path support = fs::path(root) / "Support";
    std::error_code ec;
    if (!fs::is_directory(support, ec)) {
        r.errors.push_back("no Support directory at " + support.string());
        return r;
    }
    // `force` is for a caller that has already dealt with the console itself, as run_standalone
    // does through stop_app.
    if (!force && app_is_running()) {
        r.errors.push_back(kRunningError);
        return r;
    }
    for (const char* name : kCensus) {
        const fs::path p = support / name;
        // Looks at the entry without following links, so a dangling link is still deleted. Names
        // that are absent appear neither as removed nor as errors.
        if (fs::symlink_status(p, ec).type() == fs::file_type::not_found) continue;
        std::string error;
        if (remove_entry(p, error))
            r.removed.push_back(name);
        else
            r.errors.push_back(std::string(name) + ": " + error);
    }
    const std::set<std::string> site_dirs(std::begin(kSiteDirs), std::end(kSiteDirs));
    std::vector<fs::path> rest;
    fs::directory_iterator it(support, ec);
    if (ec) r.errors.push_back("scan: " + ec.message());
    // A failing increment ends the loop instead of throwing, and the paths collected up to then
    // are still processed.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) rest.push_back(it->path());
    for (const auto& p : rest) {
        const std::string name = p.filename().string();
        if (kKept.count(name) || site_dirs.count(name)) continue;
        // A link to a directory is not treated as one: it is listed without the trailing slash,
        // and only the link goes.
        const bool dir = fs::is_directory(fs::symlink_status(p, ec));
        std::string error;
        const std::string shown = dir ? name + "/" : name;
        if (remove_entry(p, error))
            r.removed.push_back(shown);
        else
            r.errors.push_back(shown + ": " + error);
    }
    for (const char* name : kSiteDirs) {
        const fs::path p = support / name;
        if (fs::symlink_status(p, ec).type() == fs::file_type::not_found) continue;
        std::string error;
        if (remove_entry(p, error))
            r.removed.push_back(std::string(name) + "/");
        else
            r.errors.push_back(std::string(name) + "/: " + error);
    }
    // Shared by logs and backups, so a directory reached by two paths, for instance through a
    // link, is emptied once and reported under its first label. weakly_canonical also accepts
    // paths that do not exist.
    std::set<fs::path> seen;
    for (const auto& dir : log_dirs(root))
        if (seen.insert(fs::weakly_canonical(dir, ec)).second) empty_dir(dir, "log", r);
    if (wipe_backups) {
        for (const auto& dir : backup_dirs(root))
            if (seen.insert(fs::weakly_canonical(dir, ec)).second) empty_dir(dir, "backup", r);
    } else {
        r.kept.push_back("daily backups");
    }
    if (wipe_broker) r.broker = wipe_broker_retained();
    // Says that the wipe ran to its end; entries that could not be deleted are found in `errors`.
    r.ok = true;
    return r;
}

// Creates Support if needed and writes the two accounts with their permissions. The permissions
// file is written only after the users file succeeded.
bool seed_default_users(const std::string& install_root, std::string* error) {
    const fs::path support = fs::path(with_slash(install_root)) / "Support";
    std::error_code ec;
    fs::create_directories(support, ec);
    const std::string password = runtime::factory_web_password();
    const std::string admin_hash = common::_mk_hash(password);
    const std::string console_hash = common::_mk_hash(password);
    const std::string pin_hash = common::_mk_hash(runtime::factory_console_pin());
    // Checked before anything is written, so a failed hash leaves existing account files as they
    // were.
    if (admin_hash.empty() || console_hash.empty() || pin_hash.empty()) {
        if (error) *error = "could not hash the default credentials";
        return false;
    }
    // "users" is an array of records here, but in the permissions below it is an object keyed by
    // account id. The admin gets a null PIN; only the console account has one.
    const ordered_json users = {{"users",
                                 {user_record("admin", admin_hash, nullptr, true),
                                  user_record("console", console_hash, pin_hash, false)}}};
    const ordered_json perms = {
        {"users",
         {{"admin", {{"deny", ordered_json::array()}, {"allow", ordered_json::array()}}},
          {"console", {{"deny", ordered_json::array()}, {"allow", ordered_json::array()}}}}}};
    return write_seed(support / "users.json", users, error) &&
           write_seed(support / "permissions.json", perms, error);
}

// The broker is included each time, and `force` is set because stop_app has just run. A failed
// seeding is logged and the console is started all the same.
ResetResult run_standalone(const std::string& install_root,
                           const std::function<void(const std::string&)>& log, bool wipe_backups) {
    log("factory reset helper: root=" + install_root + " wipe_backups=" + (wipe_backups ? "true" : "false"));
    log(std::string("app stopped: ") + (stop_app() ? "true" : "false"));
    ResetResult r = reset_all(install_root, true, true, wipe_backups);
    log("wipe: removed=" + std::to_string(r.removed.size()) + " kept=" + list_text(r.kept) +
        " errors=" + list_text(r.errors));
    std::string error;
    if (seed_default_users(install_root, &error))
        log("seeded default users (admin, console)");
    else
        log("seed users failed: " + error);
    r.started = start_app(install_root);
    log(std::string("app started: ") + (*r.started ? "true" : "false"));
    return r;
}

// Returns 2 when no root was given, 0 when the wipe ran through and 1 when it was refused.
int factory_reset_main(const std::vector<std::string>& args) {
    std::string root;
    bool wipe_backups = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // Both options take the next argument as the root, and the last one given wins. As the
        // final argument, without a value, either is ignored like an unknown word.
        if ((args[i] == "--factory-reset" || args[i] == "--root") && i + 1 < args.size())
            root = args[++i];
        else if (args[i] == "--wipe-backups")
            wipe_backups = true;
    }
    if (root.empty()) {
        std::cout << "usage: --factory-reset <install_root> [--wipe-backups]" << std::endl;
        return 2;
    }
    // A relative root is resolved against the working directory: "../qiv" given in /opt/app
    // becomes "/opt/qiv/". This must precede the marker and the log path, which both build on it.
    root = with_slash(fs::absolute(root).lexically_normal().string());
    // The marker names this install's processes: the console to stop and none of another install.
    runtime::set_console_marker(root);
    // Lets the web console answer the request that started us.
    std::this_thread::sleep_for(1500ms);
    const fs::path log_file = fs::path(root) / "Support" / kFactoryResetLog;
    // Passes the path anew for each line and holds no stream open, since the wipe in between
    // clears Support. While that directory is missing, lines go to standard output only.
    auto log = [&log_file](const std::string& message) {
        const std::string line = common::now_local("%Y-%m-%d %H:%M:%S") + " " + message;
        std::cout << line << std::endl;
        if (fs::is_directory(log_file.parent_path())) common::append_file(log_file, line + "\n");
    };
    const ResetResult r = run_standalone(root, log, wipe_backups);
    return r.ok ? 0 : 1;
}

}  // namespace qiv::maintenance
