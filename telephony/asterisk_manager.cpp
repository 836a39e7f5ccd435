/*
 * Drives the local PBX by running its command line and system tools, and turns their text output
 * into JSON for the console. Applying a document probes the program, generates the files, writes
 * them to a private folder, backs up /etc/asterisk, copies the new files in, reloads, and then
 * checks that the enabled extensions appear as endpoints. A failure during the copying, the reload
 * or the check puts the backup back. The probe result is shared by the status and generation paths
 * through a cache under a mutex, while a separate process-wide mutex serialises applies. Commands
 * go through one runner that reports failures as exit codes, which the layer above turns into
 * AsteriskError codes.
 */
#include "telephony/asterisk_manager.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>

#include "common/fs.hpp"
#include "common/fs_modes.hpp"
#include "common/json.hpp"
#include "common/json_truth.hpp"
#include "common/log.hpp"
#include "common/proc.hpp"
#include "common/text.hpp"
#include "common/time_util.hpp"
#include "runtime/layout.hpp"

namespace qiv::telephony {

namespace fs = std::filesystem;
using common::trim;

namespace {

// The probe reports each of these as a key of "apps", in this spelling and false until seen, and
// generate() hands the same keys to pbx_generate.
const std::vector<std::string> kWantedApps = {"Dial",          "Playback",   "MixMonitor", "VoiceMail",
                                              "VoiceMailMain", "ConfBridge", "Page",       "Queue",
                                              "Directory",     "Echo",       "Record"};
// Looked up as .so files on disk, so the probe can tell a module that is present but not loaded
// from one that is not there.
const std::vector<std::string> kDiskModules = {"app_page", "app_queue", "app_record"};

// Applies never interleave their installs and restores, whichever manager object runs them.
std::mutex& apply_mutex() {
    static std::mutex mu;
    return mu;
}

// Outcome of one command. When `code` is 127, `err` holds a fixed word instead of the program's
// own text, and the same goes for 124.
struct Ran {
    int code = 0;
    std::string out;
    std::string err;
};

// Never throws: a missing program gives 127, a time-out 124, another failure 1.
Ran run_cmd(const std::vector<std::string>& argv, int timeout_s, bool sudo = true) {
    common::RunOptions o;
    o.timeout = std::chrono::seconds(timeout_s);
    o.sudo = sudo;
    const auto r = common::run(argv, o);
    if (!r.started) return {127, "", "not_found"};
    // Output gathered before the time-out is kept. A hanging PBX command therefore leaves
    // asterisk_cli as "cli_failed" with the detail "timeout".
    if (r.timed_out) return {124, r.out, "timeout"};
    if (r.exit_code < 0) return {1, r.out, r.err.empty() ? "killed" : r.err};
    return {r.exit_code, r.out, r.err};
}

// Root needs no sudo. Otherwise "sudo -n" fails instead of prompting, so a missing rule shows as a
// non-zero code; the command names sudo itself, hence the false for the runner's own sudo flag.
bool passwordless_sudo() {
    if (::geteuid() == 0) return true;
    return run_cmd({"sudo", "-n", "true"}, 5, false).code == 0;
}

std::string cut(const std::string& s, std::size_t n) {
    return common::utf8_cut(s, n);
}

fs::path etc_path(const std::string& name) {
    return runtime::system_path("/etc/asterisk/" + name);
}

// Seconds on the monotonic clock, so a change of the system time neither prolongs nor cuts short
// the age of the probe cache.
double steady_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Copies with privileges and then sets the owner and group the target had before, so the PBX's
// account keeps its access. Only a failed copy throws; trouble reading or setting the owner is
// ignored.
void install_file(const fs::path& source, const fs::path& target) {
    std::string owner;
    std::error_code ec;
    // A target that does not exist yet leaves `owner` empty, and the chown below is then skipped.
    if (fs::exists(target, ec)) {
        const auto st = run_cmd({"stat", "-c", "%U:%G", target.string()}, 5);
        if (st.code == 0) owner = trim(st.out);
    }
    const auto cp = run_cmd({"cp", source.string(), target.string()}, 10);
    if (cp.code != 0) throw AsteriskError("no_privilege", cut(cp.err, 200));
    if (!owner.empty()) run_cmd({"chown", owner, target.string()}, 5);
}

// Splits one CSV record, where commas inside quotes belong to the field. The line """Ann""
// <100>",100 gives two fields: "Ann" <100> with its inner quotes, and 100. An empty line gives one
// empty field.
std::vector<std::string> csv_fields(const std::string& line) {
    std::vector<std::string> out;
    std::string cur;
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            // A doubled quote inside a quoted field stands for one quote character; the extra step
            // skips its second half so that it does not end the field.
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                cur += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                cur += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            out.push_back(std::move(cur));
            // A moved-from string has an unspecified value, so it is cleared before the next field
            // is gathered.
            cur.clear();
        } else if (c != '\r') {
            cur += c;
        }
    }
    // The last field has no comma after it and is added here, even when empty, so "a," gives two
    // fields.
    out.push_back(std::move(cur));
    return out;
}

// common::json_whole for numbers, and short plain decimal text as query values come.
std::optional<long long> whole_number(const ordered_json& v) {
    if (v.is_number()) return common::json_whole(v);
    if (v.is_string()) {
        const std::string t = trim(v.get<std::string>());
        // At most 11 characters, digits with an optional leading minus, so std::stoll can neither
        // overflow nor throw. "-5" passes, while "1-2", "-" and "5.0" give nullopt.
        if (!t.empty() && t.size() < 12 && t.find_first_not_of("0123456789-") == std::string::npos &&
            t.find('-', 1) == std::string::npos && t != "-")
            return std::stoll(t);
    }
    return std::nullopt;
}

// "[::1]:5070" or "10.0.0.5:5070" (parameters after ";" dropped) -> address and port.
std::pair<std::string, std::string> host_port(std::string s) {
    if (const auto semi = s.find(';'); semi != std::string::npos) s.resize(semi);
    // Brackets mark an IPv6 address, whose own colons must not be taken for the port separator.
    // "[::1]:5070" has its bracket at index 4, leaving ":5070", and gives "::1" and "5070".
    // Without a closing bracket the text comes back whole with no port.
    if (!s.empty() && s[0] == '[') {
        const auto close = s.find(']');
        if (close == std::string::npos) return {s, ""};
        const std::string rest = s.substr(close + 1);
        return {s.substr(1, close - 1), rest.size() > 1 && rest[0] == ':' ? rest.substr(1) : ""};
    }
    const auto colon = s.rfind(':');
    if (colon == std::string::npos) return {s, ""};
    return {s.substr(0, colon), s.substr(colon + 1)};
}

// Splits at runs of two or more spaces.
std::vector<std::string> columns(const std::string& s) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < s.size()) {
        // Single spaces stay inside a column, which keeps states of several words whole:
        // "6001/6001   Not in use    0 of inf" gives "6001/6001", "Not in use" and "0 of inf".
        const auto gap = s.find("  ", i);
        out.push_back(trim(s.substr(i, gap == std::string::npos ? std::string::npos : gap - i)));
        if (gap == std::string::npos) break;
        i = s.find_first_not_of(' ', gap);
        // Only spaces were left, so trailing blanks add no empty column.
        if (i == std::string::npos) break;
    }
    return out;
}

}  // namespace

// The base class is initialised before the members, so what() is composed from `code` and `detail`
// before they are moved from. It reads "code: detail", or just the code when there is no detail.
AsteriskError::AsteriskError(std::string code, std::string detail)
    : std::runtime_error(detail.empty() ? code : code + ": " + detail),
      code_(std::move(code)),
      detail_(std::move(detail)) {}

std::optional<std::string> find_asterisk() {
    if (const auto on_path = common::which("asterisk")) return on_path;
    // Tried when PATH has no match, as the PATH of a service or plain user may leave out the sbin
    // folders. The candidate must also be executable by this process.
    for (const char* p : {"/usr/sbin/asterisk", "/usr/bin/asterisk", "/usr/local/sbin/asterisk"}) {
        const auto path = runtime::system_path(p);
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return std::nullopt;
}

// Maps the runner's result to error codes: "not_installed" for no executable, "no_privilege" for a
// sudo refusal, and "cli_failed" for the rest, time-outs included. A zero exit code says nothing
// about the text, which callers such as reload() inspect themselves.
std::string asterisk_cli(const std::string& command, int timeout_s) {
    const auto exe = find_asterisk();
    if (!exe) throw AsteriskError("not_installed");
    const auto r = run_cmd({*exe, "-rx", command}, timeout_s);
    if (r.code == 127) throw AsteriskError("not_installed", cut(r.err, 200));
    if (r.code != 0) {
        // A refusal by sudo is recognised only by its wording on standard error, such as "sudo: a
        // password is required", since its exit code does not set it apart from a failure of the
        // PBX command.
        const auto low = common::to_lower(r.err);
        if (low.find("password") != std::string::npos || low.find("sudo") != std::string::npos)
            throw AsteriskError("no_privilege", cut(r.err, 200));
        throw AsteriskError("cli_failed", cut(r.err.empty() ? r.out : r.err, 200));
    }
    return r.out;
}

std::string read_etc_asterisk(const std::string& name) {
    const auto path = etc_path(name);
    if (const auto text = common::read_file(path)) return *text;
    const auto r = run_cmd({"cat", path}, 8);
    // A missing file, an unreadable one and an empty one all give an empty string; backup_etc()
    // skips the file in each case.
    return r.code == 0 ? r.out : std::string();
}

// An empty `path` means the installed manager.conf. The file is read directly, without sudo, and
// one that cannot be read gives the same empty result as one without the user.
std::string read_secret_from_manager_conf(const fs::path& path, const std::string& username) {
    const auto text = common::read_file(path.empty() ? fs::path(etc_path("manager.conf")) : path);
    return text ? secret_from_manager_conf_text(*text, username) : std::string();
}

std::string recent_config_errors() {
    std::string text =
        run_cmd({"journalctl", "-u", "asterisk", "--since", "2 min ago", "--no-pager", "-q"}, 8).out;
    // The log file's lines follow the journal's, so when more than three lines match, those from
    // the log file are the ones kept first.
    text += "\n" + run_cmd({"tail", "-n", "200", runtime::system_path("/var/log/asterisk/messages")}, 8).out;
    std::vector<std::string> hits;
    for (const auto& line : common::split(text, '\n'))
        if (line.find("ERROR") != std::string::npos || line.find("WARNING") != std::string::npos)
            hits.push_back(trim(line));
    // Keeps the last three matches: with five hits, the first two are dropped.
    if (hits.size() > 3) hits.erase(hits.begin(), hits.end() - 3);
    return cut(common::join(hits, " / "), 300);
}

AsteriskManager::AsteriskManager(fs::path base_path) : base_(std::move(base_path)) {}

fs::path AsteriskManager::config_path() const {
    return base_ / "Support" / "asterisk_config.json";
}
fs::path AsteriskManager::generated_dir() const {
    return base_ / "Support" / "asterisk" / "generated";
}
fs::path AsteriskManager::backup_dir() const {
    return base_ / "Support" / "asterisk" / "backups";
}

// Never fails: a missing file gives the defaults silently, and an unreadable or malformed one
// gives them with a line on standard error. The result is an object in each case, which callers
// rely on when they index it by section.
ordered_json AsteriskManager::load() const {
    std::error_code ec;
    if (!fs::exists(config_path(), ec)) return pbx_default_config();
    const auto text = common::read_file(config_path());
    const auto doc = text ? common::parse_json(*text) : std::nullopt;
    if (!doc || !doc->is_object()) {
        std::cerr << "asterisk_manager: load error: " << (text ? "not a JSON object" : "unreadable")
                  << std::endl;
        return pbx_default_config();
    }
    return pbx_with_defaults(*doc);
}

bool AsteriskManager::save(const ordered_json& cfg, const Writer& writer) const {
    std::error_code ec;
    fs::create_directories(config_path().parent_path(), ec);
    // A supplied writer takes over completely: its result is returned as it is, and the file mode
    // set below does not apply to it.
    if (writer) return writer(config_path(), cfg);
    std::string error;
    // The document holds the phones' passwords and the manager secret: the console's account only.
    if (common::atomic_write_mode(config_path(), common::dumps(cfg, common::JsonStyle::Indent2), 0600,
                                  &error))
        return true;
    std::cerr << "asterisk_manager: save error: " << error << std::endl;
    return false;
}

ordered_json AsteriskManager::import_from_etc() const {
    return pbx_import(read_etc_asterisk("pjsip.conf"), read_etc_asterisk("extensions.conf"));
}

// Looks for the manager secret in the document, then in the installed manager.conf, and only then
// mints one. Reusing the installed secret keeps existing manager clients working. `cfg` is changed
// in place because pbx_generate expects the secret inside it.
std::string AsteriskManager::ensure_secret(ordered_json& cfg, const Writer& writer) {
    auto& ami = cfg["ami"];
    // A section that is not an object is replaced by the default one, since value() below throws
    // on other JSON types.
    if (!ami.is_object()) ami = pbx_default_config()["ami"];
    std::string secret = common::json_text(ami.value("secret", ordered_json("")));
    if (!trim(secret).empty()) return secret;
    secret = read_secret_from_manager_conf(
        {}, common::json_text(ami.value("username", ordered_json("qivconsole"))));
    if (secret.empty()) secret = pbx_new_secret();
    ami["secret"] = secret;
    // Saves the whole document, not just the secret. A failed save is only logged, and generation
    // goes on with the secret held in memory.
    if (!save(cfg, writer)) common::log("⚠️ asterisk: manager secret not saved");
    return secret;
}

// Works on its own copy, completed with the defaults, so a caller's document does not receive a
// minted secret; that reaches the stored document through ensure_secret().
std::vector<std::pair<std::string, std::string>> AsteriskManager::generate(std::optional<ordered_json> cfg,
                                                                           const Writer& writer) {
    ordered_json doc = cfg ? pbx_with_defaults(*cfg) : load();
    // Manager access counts as on unless "enabled" is present and false, so a section without the
    // flag, or one that is not an object, still gets a secret.
    const bool ami_on = !doc["ami"].is_object() || !doc["ami"].contains("enabled") ||
                        common::flag_value(doc["ami"]["enabled"]);
    if (ami_on) ensure_secret(doc, writer);
    PbxApps apps;
    // Usually answered from the cache; apply() forces a fresh probe just before it calls this.
    const auto p = probe();
    for (auto it = p["apps"].begin(); it != p["apps"].end(); ++it) apps[it.key()] = it.value().get<bool>();
    return pbx_generate(doc, apps);
}

// Gathers what is known of the PBX into one record with the same keys whatever happens. Command
// failures end up in "error" instead of being thrown. The mutex covers only the cache accesses,
// not the slow commands, so two callers may probe at once and the later one to finish sets the
// cache.
ordered_json AsteriskManager::probe(bool force) {
    {
        std::lock_guard lk(probe_mu_);
        if (!force && probe_cache_ && steady_now() - probe_time_ < 60) return *probe_cache_;
    }
    ordered_json rec{{"installed", false}, {"binary", nullptr}, {"version", ""},    {"version_major", 0},
                     {"running", false},   {"has_sudo", false}, {"writable", false}};
    ordered_json apps = ordered_json::object();
    for (const auto& a : kWantedApps) apps[a] = false;
    ordered_json modules = ordered_json::object();
    for (const auto& m : kDiskModules) modules[m] = false;
    std::string error;
    const auto exe = find_asterisk();
    rec["installed"] = exe.has_value();
    if (exe) rec["binary"] = *exe;
    const bool sudo = passwordless_sudo();
    rec["has_sudo"] = sudo;
    rec["writable"] = sudo;
    if (!exe) {
        error = "not_installed";
    } else {
        try {
            const auto out = asterisk_cli("core show version", 8);
            // Any text in reply to the version query counts as running, since the command line
            // client has to reach the live PBX to answer.
            rec["running"] = !trim(out).empty();
            // "Asterisk 20.5.0 built by ..." is cut at " built", loses the nine characters of
            // "Asterisk ", and leaves "20.5.0"; the digits up to the first dot then give the major
            // version 20.
            std::string v = out.substr(0, out.find(" built"));
            if (const auto at = v.find("Asterisk "); at != std::string::npos) v.erase(at, 9);
            v = trim(v);
            rec["version"] = v;
            const auto end = v.find_first_not_of("0123456789");
            const std::string major = v.substr(0, end);
            // std::stoi throws on empty text and on overflow, so a version that does not start
            // with a digit, or starts with more than six, gives 0.
            rec["version_major"] = major.empty() || major.size() > 6 ? 0 : std::stoi(major);
            // A failure in here leaves the applications false but keeps the version and running
            // state already found, and the module search still runs.
            try {
                std::set<std::string> found;
                for (const auto& line : common::split(asterisk_cli("core show applications", 10), '\n')) {
                    const auto t = trim(line);
                    const auto colon = t.find(':');
                    // An application line reads "Dial: Place a call ...". Lines without a name
                    // before the colon are skipped, as are those whose name contains a space,
                    // which drops headings and other prose.
                    if (colon == std::string::npos || colon == 0) continue;
                    const auto name = t.substr(0, colon);
                    if (name.find(' ') == std::string::npos) found.insert(common::to_lower(name));
                }
                for (const auto& a : kWantedApps) apps[a] = found.count(common::to_lower(a)) > 0;
            } catch (const AsteriskError&) {
            }
            for (const auto& m : kDiskModules) {
                const auto r = run_cmd(
                    {"find", runtime::system_path("/usr/lib/asterisk/modules"), "-name", m + ".so"}, 8);
                // "find" exits with 0 even when nothing matches, so the output has to be checked
                // as well.
                modules[m] = r.code == 0 && !trim(r.out).empty();
            }
        } catch (const AsteriskError& e) {
            error = e.code();
        }
    }
    rec["apps"] = apps;
    rec["modules_on_disk"] = modules;
    rec["error"] = error;
    std::lock_guard lk(probe_mu_);
    // Failed probes are cached too, so a PBX started by other means can appear stopped for up to
    // 60 seconds unless the caller forces a probe.
    probe_cache_ = rec;
    probe_time_ = steady_now();
    return rec;
}

void AsteriskManager::invalidate_probe() {
    std::lock_guard lk(probe_mu_);
    probe_cache_.reset();
}

// Copies the current PBX files into a new time-stamped folder and returns its path, or an empty
// string when nothing was saved. restore() and the rollback in apply() treat that empty string as
// having nothing to go back to.
std::string AsteriskManager::backup_etc() {
    fs::path dir = backup_dir() / common::now_local("%Y%m%d-%H%M%S");
    std::error_code ec;
    // Two applies within one second keep both backups.
    for (int i = 2; fs::exists(dir, ec); ++i)
        dir = backup_dir() / (common::now_local("%Y%m%d-%H%M%S") + "-" + std::to_string(i));
    bool saved = false;
    for (const auto& name : kPbxFiles) {
        const auto text = read_etc_asterisk(name);
        if (text.empty()) continue;
        // The folder is created only once there is something to put in it, so a first install
        // leaves no empty backup. Its files can hold secrets, hence owner-only access on each
        // level.
        if (!saved) {
            fs::create_directories(dir, ec);
            fs::permissions(backup_dir().parent_path(), fs::perms::owner_all, ec);
            fs::permissions(backup_dir(), fs::perms::owner_all, ec);
            fs::permissions(dir, fs::perms::owner_all, ec);
        }
        // The write stands left of the "||" on purpose: with the operands swapped,
        // short-circuiting would skip every file after the first one saved.
        saved = common::atomic_write_mode(dir / name, text, 0600) || saved;
    }
    return saved ? dir.string() : std::string();
}

// Puts back the files named in `installed` that the backup holds; one without a saved copy stays
// as it is. Failures are logged and not thrown, so one file cannot stop the others and the
// caller's original error survives.
void AsteriskManager::restore(const std::string& backup, const std::vector<std::string>& installed) {
    if (backup.empty()) return;
    for (const auto& name : installed) {
        const fs::path saved = fs::path(backup) / name;
        std::error_code ec;
        if (!fs::exists(saved, ec)) continue;
        try {
            install_file(saved, etc_path(name));
        } catch (const AsteriskError& e) {
            common::log(std::string("⚠️ asterisk: restore of ") + name + " failed: " + e.what());
        }
    }
}

// Runs probe, generate, backup, install, reload and verify in that order, under one lock.
// Everything before the install step leaves /etc/asterisk untouched, so errors up to there need no
// rollback.
ordered_json AsteriskManager::apply(std::optional<ordered_json> cfg, bool reload_after,
                                    const Writer& writer) {
    std::lock_guard lock(apply_mutex());
    // Forced, because the checks below must not rest on a cached state; it also refreshes the
    // cache that generate() reads.
    const auto p = probe(true);
    if (!p.value("installed", false)) throw AsteriskError("not_installed");
    if (!p.value("has_sudo", false)) throw AsteriskError("no_privilege", "passwordless sudo required");
    ordered_json doc = cfg ? pbx_with_defaults(*cfg) : load();
    const auto files = generate(doc, writer);
    std::error_code ec;
    fs::create_directories(generated_dir(), ec);
    fs::permissions(generated_dir().parent_path(), fs::perms::owner_all, ec);
    fs::permissions(generated_dir(), fs::perms::owner_all, ec);
    // All files are written to the private folder first, so a full disk or a bad path shows before
    // the first installed file is replaced.
    for (const auto& [name, text] : files)
        if (!common::atomic_write_mode(generated_dir() / name, text, 0600))
            throw AsteriskError("no_privilege", "cannot write " + (generated_dir() / name).string());
    // Must come before the first copy, or the backup would hold the new files.
    const std::string backup = backup_etc();
    std::vector<std::string> installed;
    for (const auto& [name, text] : files) {
        try {
            install_file(generated_dir() / name, etc_path(name));
        } catch (const AsteriskError&) {
            // `installed` lists the files copied before the failing one. No reload has run at this
            // point, so this path issues none.
            restore(backup, installed);
            throw;
        }
        installed.push_back(name);
    }
    if (!reload_after) return {{"success", true}, {"backup", backup}, {"reloaded", false}};
    // Restores the files and reloads so that the running PBX returns to them as well. A failure of
    // this second reload is swallowed, which lets the caller throw the error that caused the
    // rollback.
    const auto roll_back = [&] {
        restore(backup, installed);
        if (backup.empty()) return;
        try {
            reload();
        } catch (const AsteriskError&) {
        }
    };
    try {
        reload();
    } catch (const AsteriskError& e) {
        roll_back();
        throw AsteriskError("reload_failed", e.detail().empty() ? e.code() : e.detail());
    }
    // Collects the numbers that must show up as endpoints: those of extensions with a non-empty
    // number whose "enabled" flag is missing or true.
    std::vector<std::string> expected;
    const ordered_json merged = pbx_with_defaults(doc);
    if (merged["extensions"].is_array())
        for (const auto& e : merged["extensions"]) {
            if (!e.is_object()) continue;
            const std::string n = trim(common::field_text(e, "number"));
            const bool enabled = !e.contains("enabled") || common::flag_value(e["enabled"]);
            if (enabled && !n.empty()) expected.push_back(n);
        }
    if (!expected.empty()) {
        // The PBX can accept a reload and still drop a bad endpoint, so its own list is compared.
        // With 6001 and 6002 expected and only 6001 listed, 6002 is refused. A failed query gives
        // an empty object, which counts as all of them refused and rolls back.
        const auto status = endpoints_status();
        std::vector<std::string> rejected;
        for (const auto& n : expected)
            if (!status.contains(n)) rejected.push_back(n);
        if (!rejected.empty()) {
            // Built before the rollback, whose own reload could add newer log lines and push the
            // relevant ones out of the last three.
            const std::string detail =
                "Asterisk refused: " + common::join(rejected, ", ") + " | " + recent_config_errors();
            roll_back();
            throw AsteriskError("config_rejected", detail);
        }
    }
    return {{"success", true}, {"backup", backup}, {"reloaded", true}, {"endpoints", expected.size()}};
}

// Reloads the SIP endpoints first, so an error there stops the sequence before the dialplan is
// touched. Either returns true or throws AsteriskError.
bool AsteriskManager::reload() {
    const auto first = asterisk_cli("module reload res_pjsip.so", 20);
    // The command can exit with 0 while its text reports a failure, so the reply is searched
    // regardless of case.
    const auto low = common::to_lower(first);
    if (low.find("error") != std::string::npos || low.find("failed") != std::string::npos)
        throw AsteriskError("reload_failed", cut(first, 300));
    asterisk_cli("dialplan reload", 20);
    asterisk_cli("module reload manager", 20);
    return true;
}

// Reads the listing line by line: an "Endpoint:" line opens an entry, and the "Contact:" lines
// after it are added to that entry. A failed command gives an empty object, the same as a PBX
// without endpoints.
ordered_json AsteriskManager::endpoints_status() {
    ordered_json out = ordered_json::object();
    std::string text;
    try {
        text = asterisk_cli("pjsip show endpoints", 12);
    } catch (const AsteriskError&) {
        return out;
    }
    std::string current;
    for (const auto& raw : common::split(text, '\n')) {
        const std::string line = trim(raw);
        if (line.rfind("Endpoint:", 0) == 0) {
            // Cleared first so that, after the column heading "Endpoint:  <Endpoint/CID...>", the
            // "Contact:" heading finds no open entry and is ignored.
            current.clear();
            const auto cols = columns(trim(line.substr(9)));
            if (cols.empty() || cols[0].empty() || cols[0][0] == '<') continue;
            // The listing may append the caller ID after a slash: "6001/6001" is stored as "6001",
            // which is the form apply() looks up.
            current = cols[0].substr(0, cols[0].find('/'));
            out[current] = {{"state", cols.size() > 1 ? cols[1] : ""},
                            {"contacts", ordered_json::array()},
                            {"registered", false}};
        } else if (line.rfind("Contact:", 0) == 0 && !current.empty()) {
            const auto words = common::split(trim(line.substr(8)), ' ');
            std::vector<std::string> w;
            for (const auto& x : words)
                if (!x.empty()) w.push_back(x);
            if (w.empty()) continue;
            const auto slash = w[0].find('/');
            if (slash == std::string::npos) continue;
            const std::string uri = w[0].substr(slash + 1);
            if (uri.empty() || uri[0] == '<') continue;
            std::string ip, port;
            if (const auto at = uri.find('@'); at != std::string::npos)
                std::tie(ip, port) = host_port(uri.substr(at + 1));
            out[current]["contacts"].push_back(
                {{"uri", uri}, {"status", w.size() > 2 ? w[2] : ""}, {"ip", ip}, {"port", port}});
            // One contact with a URI is enough, whatever status it shows.
            out[current]["registered"] = true;
        }
    }
    return out;
}

// Combines the probe, which may be up to 60 seconds old, with fresh uptime and call counts. The
// two live queries have separate try blocks, so the failure of one leaves its defaults and does
// not lose the other.
ordered_json AsteriskManager::live_status() {
    const auto p = probe();
    ordered_json s{{"installed", p["installed"]},
                   {"running", p["running"]},
                   {"version", p["version"]},
                   {"version_major", p["version_major"]},
                   {"has_sudo", p["has_sudo"]},
                   {"apps", p["apps"]},
                   {"modules_on_disk", p["modules_on_disk"]},
                   {"uptime", ""},
                   {"active_calls", 0},
                   {"active_channels", 0},
                   {"error", p["error"]}};
    if (!p.value("installed", false) || !p.value("running", false)) return s;
    try {
        for (const auto& line : common::split(asterisk_cli("core show uptime", 8), '\n'))
            if (line.find("System uptime") != std::string::npos && line.find(':') != std::string::npos) {
                // Cuts at the first colon, the one after "System uptime"; the "Last reload" line
                // of the same output is not wanted.
                s["uptime"] = trim(line.substr(line.find(':') + 1));
                break;
            }
    } catch (const AsteriskError&) {
    }
    try {
        for (const auto& line : common::split(asterisk_cli("core show channels", 8), '\n')) {
            const auto t = trim(line);
            const auto n = t.substr(0, t.find(' '));
            // Only lines that start with a plain number are counted, as in "2 active channels".
            // Nine digits at most always fit an int, so std::stoi cannot throw.
            if (n.empty() || n.size() > 9 || n.find_first_not_of("0123456789") != std::string::npos) continue;
            if (t.find("active channel") != std::string::npos) s["active_channels"] = std::stoi(n);
            if (t.find("active call") != std::string::npos) s["active_calls"] = std::stoi(n);
        }
    } catch (const AsteriskError&) {
    }
    return s;
}

// Returns one page of call records, newest first. "total" counts the rows that pass the filters
// before paging, and "available" is false only when the file could not be read at all.
ordered_json AsteriskManager::read_cdr(const ordered_json& limit, const ordered_json& offset,
                                       const std::string& date, const std::string& number,
                                       const fs::path& path) {
    const fs::path file =
        path.empty() ? fs::path(runtime::system_path("/var/log/asterisk/cdr-custom/Master.csv")) : path;
    std::string text;
    // Reading just the last 5000 lines bounds the work on a long log, so "total" covers that
    // window and not the whole history. The direct read is the fallback when the command fails.
    const auto tail = run_cmd({"tail", "-n", "5000", file.string()}, 10);
    if (tail.code == 0) {
        text = tail.out;
    } else if (const auto direct = common::read_file(file)) {
        text = *direct;
    } else {
        return {{"rows", ordered_json::array()}, {"total", 0}, {"available", false}};
    }
    static const char* kNames[] = {"clid",  "src",    "dst", "context",  "channel", "lastapp",
                                   "start", "answer", "end", "duration", "billsec", "disposition"};
    // Position in the CSV line for each name above, index by index; columns 5 and 7 are left out.
    // The two arrays must stay the same length as the loop's 12.
    static const int kColumns[] = {0, 1, 2, 3, 4, 6, 8, 9, 10, 11, 12, 13};
    std::vector<ordered_json> rows;
    for (const auto& line : common::split(text, '\n')) {
        if (trim(line).empty()) continue;
        const auto f = csv_fields(line);
        // The highest column read is 13, so shorter lines are skipped before they are indexed.
        if (f.size() < 14) continue;
        ordered_json row = ordered_json::object();
        for (int i = 0; i < 12; ++i) row[kNames[i]] = f[kColumns[i]];
        // Compares the start time by prefix, so "2024-05-01" selects a day and "2024-05" a month.
        // The number filter below needs an exact match with the source or the destination.
        if (!date.empty() && f[8].rfind(date, 0) != 0) continue;
        if (!number.empty() && f[1] != number && f[2] != number) continue;
        rows.push_back(std::move(row));
    }
    // The log is appended to, so reversing it puts the latest call first; the offset counts from
    // there.
    std::reverse(rows.begin(), rows.end());
    long long lim = whole_number(limit).value_or(50);
    // Text or numbers from the caller end within 1 to 500: "0" becomes 1, 9999 becomes 500, and a
    // value that is no whole number becomes 50.
    lim = std::clamp(lim, 1LL, 500LL);
    // Within the rows: an offset from outside never overflows the sum below.
    const long long off =
        std::clamp(whole_number(offset).value_or(0), 0LL, static_cast<long long>(rows.size()));
    ordered_json page = ordered_json::array();
    // With 120 rows, offset 100 and limit 50, the loop stops at the end of the rows and gives 20;
    // an offset of 120 gives an empty page.
    for (long long i = off; i < static_cast<long long>(rows.size()) && i < off + lim; ++i)
        page.push_back(rows[i]);
    return {{"rows", page}, {"total", rows.size()}, {"available", true}};
}

ordered_json AsteriskManager::list_recordings(std::optional<ordered_json> cfg) {
    const ordered_json doc = cfg ? pbx_with_defaults(*cfg) : load();
    std::string folder =
        doc["recording"].is_object() ? trim(common::field_text(doc["recording"], "path")) : "";
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    // A blank or missing path falls back to this folder. A lone "/" is kept by the loop above,
    // which stops at one character.
    if (folder.empty()) folder = "/var/spool/asterisk/monitor";
    ordered_json files = ordered_json::array();
    // "find" reads a folder beginning with "-" as an expression ("-delete"): only an absolute,
    // clean folder is handed to it.
    if (folder[0] != '/' || fs::path(folder).lexically_normal().string() != folder ||
        common::contains_control(folder))
        return {{"folder", folder}, {"files", files}};
    const auto r = run_cmd(
        {"find", runtime::system_path(folder), "-maxdepth", "1", "-type", "f", "-printf", "%f\t%s\t%T@\n"},
        12);
    std::vector<ordered_json> list;
    for (const auto& line : common::split(r.out, '\n')) {
        const auto f = common::split(line, '\t');
        // Exactly name, size and time are expected, so a file name that itself contains a tab is
        // left out of the list, not misread.
        if (f.size() != 3 || f[0].empty()) continue;
        try {
            // "%T@" prints seconds with a fraction, hence std::stod and the conversion to a whole
            // number. An entry whose numbers do not parse is dropped by the catch below.
            list.push_back({{"name", f[0]},
                            {"size", std::stoll(f[1])},
                            {"mtime", common::whole_within(std::stod(f[2])).value_or(0)}});
        } catch (const std::exception&) {
        }
    }
    // Newest first; the stable sort keeps files of the same second in the order "find" listed
    // them.
    std::stable_sort(list.begin(), list.end(),
                     [](const ordered_json& a, const ordered_json& b) { return a["mtime"] > b["mtime"]; });
    for (auto& f : list) files.push_back(std::move(f));
    return {{"folder", folder}, {"files", files}};
}

// Accepts three fixed verbs only, because the action goes straight into a privileged systemctl
// command.
bool AsteriskManager::service(const std::string& action) {
    if (action != "start" && action != "stop" && action != "restart")
        throw AsteriskError("bad_config", "unknown action");
    const auto r = run_cmd({"systemctl", action, "asterisk"}, 30);
    // Done before the result is checked, as even a failed or timed-out action may have changed
    // whether the PBX runs.
    invalidate_probe();
    if (r.code != 0) throw AsteriskError("cli_failed", cut(r.err, 200));
    return true;
}

}  // namespace qiv::telephony
