/*
 * Reads, repairs and writes the console's JSON settings record, and keeps a parsed copy in memory
 * with the connection fields derived from it. ReadFile works on the file alone and may back up and
 * replace a broken record, while ConsoleSettings::_load_settings leaves a broken one in place and
 * runs on the template. Both fill in defaults through replace_if_unchanged, so a record written
 * meanwhile by another process survives. In memory, mu_ guards the state, and the record is
 * published as a shared pointer to const data that is replaced rather than edited. file_mu_ and
 * server_mode_mu_ are separate locks, so file work in rewrite_file and is_server_mode does not
 * hold up readers of the state.
 */
#include "runtime/console_settings.hpp"

#include <cmath>
#include <filesystem>
#include <limits>
#include <system_error>

#include "common/clock.hpp"
#include "common/fs.hpp"
#include "common/store_file.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "runtime/build_settings.hpp"

namespace qiv::runtime {

namespace {

using common::ordered_json;
namespace fs = std::filesystem;

// How long is_server_mode answers from memory before it looks at the file's modification time
// again.
constexpr double kServerModeCacheSec = 3.0;
// Pause before a broken file is looked at again, in case a writer was half-way through it.
constexpr auto kReReadPause = std::chrono::milliseconds(100);
// Counts parses, not pauses: three attempts have two pauses between them, so ReadFile sleeps 200
// ms at most.
constexpr int kReadAttempts = 3;

// The value as Python's int() would take it: integers, finite floats (truncated), booleans and
// decimal text with blanks around it.
std::optional<long long> as_int(const ordered_json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_unsigned()) {
        auto u = v.get<unsigned long long>();
        if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return std::nullopt;
        return static_cast<long long>(u);
    }
    if (v.is_number_float()) {
        double d = v.get<double>();
        // Converting a double outside the range of long long is undefined, so NaN, infinities and
        // magnitudes above 9e18 are refused before the cast, which then truncates toward zero:
        // 1883.9 gives 1883.
        if (!std::isfinite(d) || std::fabs(d) > 9e18) return std::nullopt;
        return static_cast<long long>(d);
    }
    if (!v.is_string()) return std::nullopt;
    std::string s = common::trim(v.get<std::string>());
    std::size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
    // Refuses an empty text and a lone sign. The limit of 18 characters, sign included, keeps the
    // value within long long, so stoll below cannot overflow.
    if (i == s.size() || s.size() > 18) return std::nullopt;
    for (std::size_t k = i; k < s.size(); ++k) {
        if (s[k] < '0' || s[k] > '9') return std::nullopt;
    }
    return std::stoll(s);
}

// Saturates instead of wrapping: with a 32-bit int, 3000000000 becomes 2147483647.
int clamp_int(long long v) {
    if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
    return static_cast<int>(v);
}

// The value as text: strings as they are, null as "", anything else as JSON.
std::string value_text(const ordered_json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "";
    return common::dumps(v, common::JsonStyle::Compact);
}

// Null means that obj is not an object or lacks the key; a key holding JSON null still gives a
// pointer. The pointer refers into obj, so it must not be used after that entry is removed or obj
// is moved from.
const ordered_json* member(const ordered_json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// A settings text: trimmed; with several lines the first line alone is tried first (the one-line
// form), then the whole text (the indented form). Only an object counts.
std::optional<ordered_json> parse_settings_text(std::string_view raw, std::string* error) {
    const std::string text = common::trim(raw);
    auto parse = [error](const std::string& t) -> std::optional<ordered_json> {
        try {
            auto v = common::parse_json_or_throw(t);
            if (v.is_object()) return v;
            // error may be filled by a failed first line even when the whole text then parses, so
            // it means something only when the result is nullopt.
            if (error) *error = "the record is not a JSON object";
        } catch (const std::exception& e) {
            if (error) *error = e.what();
        }
        return std::nullopt;
    };
    if (auto nl = text.find('\n'); nl != std::string::npos) {
        // For an indented record the first line is just "{", which fails, and the whole text is
        // tried. For a complete one-line record followed by leftover lines, the first line wins
        // and the rest is ignored.
        if (auto first = parse(common::trim(text.substr(0, nl)))) return first;
    }
    return parse(text);
}

// The record holds the broker, SIP and cloud passwords: readable by the console's account only,
// whoever wrote it before.
constexpr unsigned kSettingsMode = 0600;
bool write_settings_text(const std::string& path, std::string_view content, std::string* error = nullptr) {
    return common::write_store(path, content, error, kSettingsMode);
}

// Replaces the file only while it still holds `seen` (nullopt: while it is still missing), so a
// record that another process wrote meanwhile is never overwritten.
bool replace_if_unchanged(const std::string& path, const std::optional<std::string>& seen,
                          std::string_view content) {
    bool unchanged = false;
    const bool saved = common::update_store(
        path,
        [&](const std::optional<std::string>& now) {
            std::error_code ec;
            // When the file should be missing, a text that could not be read is not proof enough:
            // exists() must also say no, or an unreadable file would be taken for an absent one.
            unchanged = seen ? now && *now == *seen : !now && !fs::exists(path, ec);
            return unchanged ? std::optional<std::string>(content) : std::nullopt;
        },
        nullptr, kSettingsMode);
    // Both are needed: unchanged says that the callback offered the new content, saved that the
    // store reported success.
    return unchanged && saved;
}

std::string read_error_text(const std::string& path) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) return "is a directory: '" + path + "'";
    return "cannot read '" + path + "'";
}

}  // namespace

// Keep these ports in step with _normalize_local_mqtt_port, which lets the same three through;
// _load_settings uses this test on its result to choose the websocket transport.
bool is_local_mqtt_websocket_port(int port) {
    return port == 9001 || port == 8080 || port == 8083;
}

// Accepts whatever as_int can read, so the text "9001" gives 9001. Anything else, 1883 included,
// gives LOCAL_MQTT_PORT. The comparison is made on the wide value, so a huge number cannot be
// narrowed into a match.
int _normalize_local_mqtt_port(const ordered_json& port) {
    auto p = as_int(port);
    if (p && (*p == 9001 || *p == 8080 || *p == 8083)) return static_cast<int>(*p);
    return LOCAL_MQTT_PORT;
}

int _normalize_cloud_mqtt_port(std::string_view host, const ordered_json& port) {
    auto p = as_int(port);
    if (!p) return CLOUD_MQTT_WSS_PORT;
    // Ports are rewritten only for the built-in cloud host, compared without case or surrounding
    // blanks. There 8083 turns into CLOUD_MQTT_WSS_PORT, while a port not listed below, such as
    // 443, is kept; for another host 8083 stays 8083.
    if (common::to_lower(common::trim(host)) == common::to_lower(cloud_mqtt_host())) {
        switch (*p) {
            case 1883:
            case 9001:
            case 9002:
            case 8083:
            case 8084:
            case 80:
                return CLOUD_MQTT_WSS_PORT;
            default:
                break;
        }
    }
    return clamp_int(*p);
}

// The first key with a non-blank value wins, so an empty or null "MQTT IP" falls through to the
// next key. save_console_mqtt_ip writes the first and last of these keys, so a saved address is
// found before an older "MQTT Server".
std::string resolve_console_mqtt_ip(const ordered_json& console_account, std::string_view default_ip) {
    if (!console_account.is_object()) return std::string(default_ip);
    for (const char* key : {"MQTT IP", "MQTT Server", "mqtt_ip", "Console IP"}) {
        if (const auto* v = member(console_account, key)) {
            std::string ip = common::trim(value_text(*v));
            if (!ip.empty()) return ip;
        }
    }
    return std::string(default_ip);
}

void save_console_mqtt_ip(ordered_json& console_account, std::string_view mqtt_ip) {
    const std::string ip = common::trim(mqtt_ip);
    // A blank address leaves the stored one alone instead of erasing it.
    if (ip.empty() || !console_account.is_object()) return;
    console_account["MQTT IP"] = ip;
    console_account["Console IP"] = ip;
}

// Text counts as true only for the four listed words, so the text "2" is false while the number 2
// is true. Null is false, and an array or object is true when it has entries.
bool setting_truth(const ordered_json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_string()) {
        const std::string s = common::to_lower(common::trim(value.get<std::string>()));
        return s == "1" || s == "true" || s == "yes" || s == "on";
    }
    if (value.is_number_float()) return value.get<double>() != 0.0;
    if (value.is_number()) return value.get<long long>() != 0;
    if (value.is_array() || value.is_object()) return !value.empty();
    return false;
}

ordered_json console_settings_template() {
    ordered_json t = ordered_json::object();
    t["user"] = factory_web_user();
    t["pass"] = factory_web_password();
    // No registrar until one is set: a fresh console calls nobody on the LAN by itself.
    t["sip_account"] = ordered_json::array({"", "100", "ext_code"});
    t["play_mode"] = 0;
    t["Accesslist"] = {{"Element 1", ordered_json::array()},
                       {"Element 2", ordered_json::array()},
                       {"Element 3", "black_list"}};
    t["language"] = 0;
    t["console_account"] = {{"Console IP", ""},
                            {"Sp_Name", "Console Name"},
                            {"Sp_No", 0},
                            {"Sp_Group_No", ordered_json::array()},
                            {"Customer ID", ""},
                            {"Cloud MQTT Enabled", false},
                            {"Cloud Auto Update Enabled", false},
                            {"Cloud MQTT Host", ""},
                            {"Cloud MQTT Port", 443},
                            {"Cloud MQTT Username", ""},
                            {"Cloud MQTT Password", ""}};
    return t;
}

// The smaller record that ReadFile returns and writes: no language and no cloud keys. Its empty
// Sp_Name is turned into "Console_name" in memory when _load_settings reads the file, and the
// absent cloud flag reads as off.
ordered_json read_file_defaults() {
    ordered_json d = console_settings_template();
    d.erase("language");
    d["console_account"] = {
        {"Console IP", ""}, {"Sp_Name", ""}, {"Sp_No", 0}, {"Sp_Group_No", ordered_json::array()}};
    return d;
}

std::string default_settings_base() {
#if defined(__linux__) && (defined(__x86_64__) || defined(__aarch64__) || defined(__arm__))
    return "/home/qiv/REREVU_ZUR/";
#else
    return "";
#endif
}

// Takes the directory above Support, with or without a trailing slash: "/srv" and "/srv/" give the
// same path. An empty base gets no slash, which keeps the path relative rather than starting at
// the root.
std::string settings_file_path(std::string_view base) {
    std::string p(base);
    if (!p.empty() && p.back() != '/') p += '/';
    return p + "Support/Set_Console.txt";
}

// Takes the Support directory itself, unlike settings_file_path, which adds "Support/" to its
// parent.
fs::path settings_file_in(const fs::path& support_dir) {
    return support_dir / "Set_Console.txt";
}

// Empty means a regular file of zero bytes. A file of blanks is Present here although
// _load_settings treats it as empty, and so is a directory of that name.
SettingsFileState settings_file_state(const fs::path& support_dir) {
    const fs::path path = settings_file_in(support_dir);
    std::error_code ec;
    if (!fs::exists(path, ec)) return SettingsFileState::Missing;
    if (fs::is_regular_file(path, ec) && fs::file_size(path, ec) == 0) return SettingsFileState::Empty;
    return SettingsFileState::Present;
}

bool settings_file_exists(const fs::path& support_dir) {
    std::error_code ec;
    return fs::exists(settings_file_in(support_dir), ec);
}

// Gives the raw text, neither trimmed nor parsed, so a caller can tell unreadable from malformed.
std::optional<std::string> read_settings_text(const fs::path& support_dir) {
    return common::read_file(settings_file_in(support_dir));
}

// Always returns a usable object; source tells whether it came from the file or is one of the
// three kinds of defaults. Without a clock the system clock is used and kept alive by own_clock
// for the length of the call.
ordered_json ReadFile(std::string_view base, SettingsSource* source, common::Clock* clock) {
    SettingsSource ignored;
    SettingsSource& src = source ? *source : ignored;
    std::shared_ptr<common::Clock> own_clock;
    if (!clock) {
        own_clock = common::system_clock();
        clock = own_clock.get();
    }
    const std::string path = settings_file_path(base);
    const ordered_json defaults = read_file_defaults();
    const std::string defaults_line = common::dumps(defaults, common::JsonStyle::Spaced);

    std::error_code ec;
    // The !ec part matters: if the file cannot even be looked up, for instance for lack of
    // permission, it is not taken as missing, and the call goes on to the read-error path without
    // creating anything.
    if (!fs::exists(path, ec) && !ec) {
        replace_if_unchanged(path, std::nullopt, defaults_line);
        src = SettingsSource::CreatedDefaults;
        return defaults;
    }
    // A directory or other special file is not read at all and ends as FallbackDefaults, with the
    // path left untouched.
    auto text = fs::is_regular_file(path, ec) ? common::read_file(path) : std::nullopt;
    if (!text) {
        common::log("⚠️ Error reading Set_Console.txt: " + read_error_text(path));
        src = SettingsSource::FallbackDefaults;
        return defaults;
    }

    // Only a text that reads the same twice counts as broken; a changing one is still being written.
    std::string seen = *text;
    std::string error;
    for (int attempt = 1;; ++attempt) {
        if (auto rec = parse_settings_text(seen, &error)) {
            src = SettingsSource::File;
            return *rec;
        }
        // After the third failed parse there is no further pause. The repair below still compares
        // the file with seen, so a text that has changed since is not overwritten.
        if (attempt == kReadAttempts) break;
        clock->sleep_for(kReReadPause);
        auto again = common::read_file(path);
        if (!again) {
            common::log("⚠️ Error reading Set_Console.txt: " + read_error_text(path));
            src = SettingsSource::FallbackDefaults;
            return defaults;
        }
        // The same text twice with a pause between them means that no writer is at work, so more
        // waiting would not help.
        if (*again == seen) break;
        seen = std::move(*again);
    }

    common::log("⚠️ Error reading Set_Console.txt (invalid JSON): " + error);
    common::log("⚠️ Creating backup and restoring default settings...");
    // The suffix is the wall time in whole seconds, so repairs at different seconds keep separate
    // backups. The backup holds seen, the text that failed to parse, and is written before the
    // record is replaced.
    const std::string backup =
        path + ".corrupted." + std::to_string(static_cast<long long>(clock->wall_seconds()));
    if (common::write_private_file(backup, seen)) common::log("⚠️ Backup saved to: " + backup);
    if (replace_if_unchanged(path, seen, defaults_line)) {
        src = SettingsSource::RestoredDefaults;
        return defaults;
    }
    // Someone replaced the file meanwhile: theirs wins.
    if (auto now = common::read_file(path)) {
        if (auto rec = parse_settings_text(*now, nullptr)) {
            src = SettingsSource::File;
            return *rec;
        }
    }
    src = SettingsSource::FallbackDefaults;
    return defaults;
}

// Replaces the whole record without comparing it with what is on disk. For a change to part of the
// record, ConsoleSettings::rewrite_file starts from the current file instead.
bool WriteFile(const ordered_json& settings, std::string_view base, std::string* error) {
    return write_settings_text(settings_file_path(base), common::dumps(settings, common::JsonStyle::Spaced),
                               error);
}

ConsoleSettings::ConsoleSettings(std::string install_root, std::shared_ptr<common::Clock> clock)
    : install_root_(std::move(install_root)), clock_(clock ? std::move(clock) : common::system_clock()) {
    // Set points at a record from the start, so Set() and update_set have something to work on
    // before the first _load_settings.
    state_.Set = std::make_shared<const ordered_json>(console_settings_template());
    state_.mqtt_password = factory_mqtt_password();
    state_.cloud_mqtt_host = cloud_mqtt_host();
}

std::string ConsoleSettings::settings_path() const {
    return settings_file_path(install_root_);
}

// Everything is read and derived into locals first, and mu_ is taken only at the end, so readers
// do not wait for the disk and see either the old state or the new one. An existing file that
// cannot be read leaves the template in use with loaded_from_file false.
void ConsoleSettings::_load_settings() {
    const std::string path = settings_path();
    ordered_json set = console_settings_template();
    bool from_file = false;

    std::error_code ec;
    const bool exists = fs::exists(path, ec);
    const auto text = exists ? common::read_file(path) : std::nullopt;
    if (!exists || (text && common::trim(*text).empty())) {
        // Missing or empty: the template becomes the record (unless someone wrote one meanwhile).
        from_file = replace_if_unchanged(path, exists ? text : std::nullopt,
                                         common::dumps(set, common::JsonStyle::Indent4));
        if (!from_file) {
            // The template was not stored, perhaps because another process wrote first; if a valid
            // record is there now, it is used instead.
            if (auto now = common::read_file(path)) {
                if (auto rec = parse_settings_text(*now, nullptr)) {
                    set = std::move(*rec);
                    from_file = true;
                }
            }
        }
    } else if (text) {
        std::string error;
        if (auto rec = parse_settings_text(*text, &error)) {
            set = std::move(*rec);
            from_file = true;
        } else {
            // Left alone for ReadFile's repair; nothing here writes the template over it.
            common::log("⚠️ Set_Console.txt is not valid JSON, using the template: " + error);
        }
    }

    // Derived fields; a missing console_account or sip_account counts as empty.
    if (auto* ca = set.contains("console_account") ? &set["console_account"] : nullptr;
        ca && ca->is_object() && ca->contains("Sp_Name") && value_text((*ca)["Sp_Name"]).empty()) {
        (*ca)["Sp_Name"] = "Console_name";
    }
    const ordered_json empty_object = ordered_json::object();
    const ordered_json* ca = member(set, "console_account");
    // Lets the lookups below run without null checks. The pointers taken from here on refer into
    // set, so set must stay in place until their values have been copied into derived.
    if (!ca || !ca->is_object()) ca = &empty_object;
    const ordered_json* sip = member(set, "sip_account");

    std::string server = resolve_console_mqtt_ip(*ca, "");
    const ordered_json* raw_port = member(*ca, "MQTT Port");
    const int port = _normalize_local_mqtt_port(raw_port ? *raw_port : ordered_json(LOCAL_MQTT_PORT));
    // Also true when the port is right but stored as text: "9001" yields port 9001, and the
    // in-memory record gets the number. A missing port is not a change, so no key is added for it.
    const bool port_changed = raw_port && !(raw_port->is_number_integer() && *raw_port == port);
    const ordered_json* name = member(*ca, "Sp_Name");
    const ordered_json* user = member(*ca, "MQTT Username");
    const ordered_json* pass = member(*ca, "MQTT Password");
    const ordered_json* cloud_flag = member(*ca, "Cloud MQTT Enabled");
    const bool cloud_on = cloud_flag && setting_truth(*cloud_flag);
    const ordered_json* auto_update = member(*ca, "Cloud Auto Update Enabled");
    const ordered_json* cloud_port = member(*ca, "Cloud MQTT Port");
    const std::string host = cloud_mqtt_host();

    ConsoleSettingsState derived;
    derived.Mqtt_server = server.empty() ? "localhost" : server;
    derived.Mqtt_port = port;
    derived.Mqtt_use_websocket = is_local_mqtt_websocket_port(port);
    derived.ConsoleName = name ? value_text(*name) : "Console Name";
    derived.sip_server = (sip && sip->is_array() && !sip->empty()) ? value_text(sip->front()) : "";
    derived.mqtt_username = user ? value_text(*user) : "qiv";
    derived.mqtt_password = pass ? value_text(*pass) : factory_mqtt_password();
    derived.cloud_mqtt_enabled = cloud_on;
    // Auto update cannot be on while the cloud connection is off, whatever its own flag says.
    derived.cloud_auto_update_enabled = cloud_on && auto_update && setting_truth(*auto_update);
    derived.cloud_mqtt_host = host;
    derived.cloud_mqtt_port =
        _normalize_cloud_mqtt_port(host, cloud_port ? *cloud_port : ordered_json(CLOUD_MQTT_WSS_PORT));
    if (port_changed) set["console_account"]["MQTT Port"] = port;  // in memory only

    std::lock_guard lock(mu_);
    // The cloud identity and activity fields belong to the cloud bridge; a reload keeps them.
    derived.cloud_mqtt_username = state_.cloud_mqtt_username;
    derived.cloud_mqtt_password = state_.cloud_mqtt_password;
    derived.cloud_customer_id = state_.cloud_customer_id;
    derived._last_cloud_user_activity = state_._last_cloud_user_activity;
    derived._cloud_user_active_window_sec = state_._cloud_user_active_window_sec;
    // set is moved away here, so this has to come after the last use of the pointers into it.
    derived.Set = std::make_shared<const ordered_json>(std::move(set));
    derived.loaded_from_file = from_file;
    state_ = std::move(derived);
}

// The fields are copied under the lock, so they belong together; calling single getters one after
// another could mix two loads.
ConsoleSettingsState ConsoleSettings::snapshot() const {
    std::lock_guard lock(mu_);
    return state_;
}

std::shared_ptr<const ordered_json> ConsoleSettings::Set() const {
    std::lock_guard lock(mu_);
    return state_.Set;
}

// change runs with mu_ held, so readers wait until it returns. It must leave Set non-null, because
// update_set dereferences it.
void ConsoleSettings::update(const std::function<void(ConsoleSettingsState&)>& change) {
    std::lock_guard lock(mu_);
    change(state_);
}

// Copies, edits and then swaps the pointer, so a reader that already holds the old record keeps an
// unchanged one. If change throws, the old record stays in place. The file is not touched, and the
// next _load_settings replaces the edit.
void ConsoleSettings::update_set(const std::function<void(ordered_json&)>& change) {
    std::lock_guard lock(mu_);
    auto copy = *state_.Set;
    change(copy);
    state_.Set = std::make_shared<const ordered_json>(std::move(copy));
}

// Edits the record as it is on disk at that moment, not the copy in memory, so changes made by
// others to the file are kept. The in-memory Set is unaffected until it is loaded or updated
// separately.
bool ConsoleSettings::rewrite_file(const std::function<void(ordered_json&)>& change) {
    std::lock_guard lock(file_mu_);
    bool found = false;
    const bool saved = common::update_store(
        settings_path(),
        [&](const std::optional<std::string>& text) {
            auto rec = text ? parse_settings_text(*text, nullptr) : std::nullopt;
            // A missing or unparsable file gives no new content, and found stays false, so the
            // call returns false and change is not run.
            if (!rec) return std::optional<std::string>();
            found = true;
            change(*rec);
            return std::optional<std::string>(common::dumps(*rec, common::JsonStyle::Indent4));
        },
        nullptr, kSettingsMode);
    return found && saved;
}

// Answers true unless a readable record holds a "Server Mode" that setting_truth takes as false; a
// missing key, a broken file or an exception all give true.
bool ConsoleSettings::is_server_mode() {
    try {
        std::lock_guard lock(server_mode_mu_);
        const double now = clock_->monotonic_seconds();
        // With a check at 100.0, a call at 102.9 is answered from memory and one at 103.0 looks at
        // the modification time. If that is unchanged, the three seconds start again without
        // parsing the file.
        if (server_mode_ && now - server_mode_checked_at_ < kServerModeCacheSec) return *server_mode_;
        const std::string path = settings_path();
        // Taken before the file is read: if a write lands in between, the older time is remembered
        // and the next check after the cache period reads the file again.
        const double mtime = common::mtime_seconds(path);
        if (server_mode_ && mtime == server_mode_mtime_) {
            server_mode_checked_at_ = now;
            return *server_mode_;
        }
        bool answer = true;
        if (auto text = common::read_file(path)) {
            if (auto rec = parse_settings_text(*text, nullptr)) {
                const ordered_json* ca = member(*rec, "console_account");
                if (const ordered_json* mode = ca ? member(*ca, "Server Mode") : nullptr)
                    answer = setting_truth(*mode);
            }
        }
        server_mode_ = answer;
        server_mode_mtime_ = mtime;
        server_mode_checked_at_ = now;
        return answer;
    } catch (...) {
        return true;
    }
}

}  // namespace qiv::runtime
