/*
 * Builds the record that the settings pages read from type.txt, and stores the record they post
 * back. Reading merges the file with the broker and cloud fields of the console settings, splits
 * speaker play URLs into fields and brings the mixer back to the saved volume. Saving goes the
 * other way: broker fields move to Set_Console.txt, speakers become URLs again, defaults are
 * filled in, and type.txt is written and then published. Changes to the settings pass through one
 * helper that refuses a record it cannot read. A mutex-guarded time stamp tells when the broker
 * settings last changed.
 */
#include "web/shell/type_config.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <mutex>
#include <stdexcept>

#include "common/device_url.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "runtime/build_settings.hpp"
#include "runtime/console_settings.hpp"
#include "web/core/http.hpp"
#include "web/devices/speaker_play_url.hpp"
#include "web/shell/credential_defaults.hpp"
#include "web/shell/json_store.hpp"
#include "web/shell/master_volume.hpp"
#include "web/shell/mqtt_publisher.hpp"
#include "web/shell/set_console.hpp"
#include "web/shell/shell_context.hpp"

namespace qiv::web::shell {

namespace {

// Guards the stamp for readers too, because the first query writes it.
std::mutex stamp_mu;
std::optional<double> stamp;  // guarded by stamp_mu

// Uses the system clock, not a steady one, because callers get seconds since the epoch; the value
// can step back when the clock is set.
double now_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The host name of an absolute URL, lower case, without user, port or IPv6 brackets.
std::string url_host(const std::string& url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string::npos) return "";
    std::string authority = url.substr(scheme_end + 3);
    // The authority ends at the first of these characters. It is cut out before the search for
    // '@', which may also occur in a path or query.
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // Text such as "user@Speaker1:8080" loses "user@" here and ":8080" at the end, and comes back
    // as "speaker1".
    if (const auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    if (authority.starts_with('[')) {
        // Colons inside the brackets belong to the address, so this case must come before the cut
        // at the port. parse_speaker_url catches the throw and answers with four empty texts.
        const auto close = authority.find(']');
        if (close == std::string::npos) throw std::invalid_argument("Invalid IPv6 URL");
        return common::to_lower(authority.substr(1, close - 1));
    }
    return common::to_lower(authority.substr(0, authority.find(':')));
}

const char* const kRedStatusColours[] = {"red", "orange", "yellow"};

// With `error_record` set there is no type.txt record to build on, so the volume is supplied here
// in `console_config`. That form also reports `use_web_host_for_mqtt` as false and leaves out
// `server_mode` and `cloud_auto_update_enabled`.
ordered_json settings_fields_for_pages(int master_volume, bool error_record) {
    const ordered_json cfg = get_mqtt_config();
    const ordered_json settings = read_set_console();
    std::string sp_name;
    if (settings.is_object() && settings.contains("console_account"))
        sp_name = common::trim(common::field_text(settings["console_account"], "Sp_Name"));
    // A name of spaces is trimmed to nothing and so gets the default as well.
    if (sp_name.empty()) sp_name = "QIV_Console";
    ordered_json r = ordered_json::object();
    if (error_record) {
        r["console_config"] = {{"volume", master_volume}};
    }
    r["mqtt_ip"] = cfg.value("mqtt_ip", std::string(runtime::DEFAULT_LOCAL_MQTT_HOST));
    r["sp_name"] = sp_name;
    r["use_web_host_for_mqtt"] = error_record ? false : cfg.value("use_web_host_for_mqtt", false);
    if (!error_record) r["server_mode"] = cfg.value("server_mode", true);
    r["cloud_mqtt_enabled"] = cfg.value("cloud_mqtt_enabled", false);
    if (!error_record) r["cloud_auto_update_enabled"] = cfg.value("cloud_auto_update_enabled", false);
    r["cloud_mqtt_host"] = cfg.value("cloud_mqtt_host", "");
    r["cloud_mqtt_port"] = cfg.value("cloud_mqtt_port", 443);
    r["cloud_mqtt_username"] = cfg.value("cloud_mqtt_username", "");
    // The record goes to pages: the device token never does.
    r["cloud_mqtt_password"] = "";
    r["cloud_customer_id"] = cfg.value("cloud_customer_id", "");
    return r;
}

// Has the same main keys as a good record, with empty texts and arrays, so a page can walk the
// relays and speakers without testing for them first.
ordered_json error_record(const std::string& error, int master_volume) {
    ordered_json r = {{"error", error},
                      {"model", ""},
                      {"message", ""},
                      {"alarm_redstatus", ""},
                      {"relays", ordered_json::array()},
                      {"speakers", ordered_json::array()}};
    r.update(settings_fields_for_pages(master_volume, true));
    return r;
}

// Non-empty text of `key` in any of `sources`, in order; `fallback` otherwise.
ordered_json first_text(std::initializer_list<const ordered_json*> sources, const char* key,
                        const std::string& fallback) {
    for (const auto* src : sources) {
        if (!src->is_object()) continue;
        const auto it = src->find(key);
        // A number or null under the key counts as missing, while a text of spaces counts as
        // given, since nothing is trimmed here.
        if (it != src->end() && it->is_string() && !it->get<std::string>().empty()) return *it;
    }
    return fallback;
}

// The broker and cloud fields of a page's record, taken out of it.
ordered_json take_broker_fields(ordered_json& data) {
    static const char* const moved[] = {
        "mqtt_ip",         "sp_name",        "use_web_host_for_mqtt", "server_mode", "cloud_mqtt_enabled",
        "cloud_mqtt_host", "cloud_mqtt_port"};
    ordered_json given = ordered_json::object();
    for (const char* key : moved) {
        if (auto it = data.find(key); it != data.end()) {
            given[key] = *it;
            data.erase(it);
        }
    }
    // These three are dropped without being returned, so a save through this path cannot change
    // them. Pages receive the password blanked, and a page that posts its record back would
    // otherwise send that blank along.
    for (const char* key : {"cloud_mqtt_username", "cloud_mqtt_password", "cloud_customer_id"})
        data.erase(key);
    return given;
}

// Writes the fields a page sent into the settings record as it is on disk; the rest stays as stored.
void store_broker_fields(const ordered_json& given) {
    // The port is normalized for a particular host: the one in this request when it is not blank,
    // otherwise the one already configured.
    std::string host = runtime::cloud_mqtt_host();
    if (given.contains("cloud_mqtt_host"))
        if (const auto h = common::trim(common::json_text(given["cloud_mqtt_host"])); !h.empty()) host = h;
    const auto apply = [&](ordered_json& settings) {
        // For a missing key, operator[] adds a null, which is no object either, so a missing
        // account and one of the wrong type are both replaced here.
        if (!settings["console_account"].is_object()) settings["console_account"] = ordered_json::object();
        auto& account = settings["console_account"];
        if (given.contains("mqtt_ip"))
            runtime::save_console_mqtt_ip(account, common::json_text(given["mqtt_ip"]));
        if (given.contains("sp_name")) account["Sp_Name"] = given["sp_name"];
        // Page field on the left, stored key on the right. A new flag also needs its page name in
        // take_broker_fields; without that it never reaches this table and ends up in type.txt.
        const std::pair<const char*, const char*> flags[] = {{"use_web_host_for_mqtt", "MQTT Use Web Host"},
                                                             {"server_mode", "Server Mode"},
                                                             {"cloud_mqtt_enabled", "Cloud MQTT Enabled"}};
        for (const auto& [field, key] : flags) {
            if (given.contains(field)) account[key] = parse_console_account_bool(given[field], false);
        }
        if (given.contains("cloud_mqtt_host")) account["Cloud MQTT Host"] = given["cloud_mqtt_host"];
        if (given.contains("cloud_mqtt_port"))
            account["Cloud MQTT Port"] = normalize_cloud_mqtt_port(host, given["cloud_mqtt_port"]);
    };
    std::string error;
    // A failed write throws out to save_file before type.txt is written, and the time stamp moves
    // only once the settings are stored.
    if (!update_console_settings(apply, &error)) throw std::runtime_error(error);
    mark_mqtt_settings_changed();
}

ordered_json prepared_speakers(const ordered_json& speakers) {
    // The whole list is checked before the first URL is built. The dereference of
    // create_speaker_url below relies on this, as that call gives nullopt for an address that is
    // not a device address.
    if (const auto bad = bad_speaker_address(speakers))
        throw std::runtime_error("not a speaker address: " + *bad);
    ordered_json out = ordered_json::array();
    for (const auto& s : speakers) {
        if (s.is_string()) {  // already a play URL
            out.push_back(s);
            continue;
        }
        if (!s.is_object()) throw std::runtime_error("speaker entry is not an object");
        // Only the presence of the keys is tested here, so an empty `file` or `duration` still
        // gets through to the URL.
        for (const char* key : {"ip", "file", "duration", "volume"}) {
            if (!s.contains(key)) throw std::runtime_error(std::string("speaker entry without ") + key);
        }
        out.push_back(*create_speaker_url(common::json_text(s["ip"]), common::json_text(s["file"]),
                                          common::json_text(s["duration"]), common::json_text(s["volume"])));
    }
    return out;
}

void apply_volume(ordered_json& data, ordered_json& console_config) {
    ordered_json volume;
    // The nested `volume` wins over the top-level `console_volume`, and null counts as not sent.
    // With neither, the mixer and the record are left alone.
    if (console_config.contains("volume") && !console_config["volume"].is_null()) {
        volume = console_config["volume"];
    } else if (data.contains("console_volume") && !data["console_volume"].is_null()) {
        volume = data["console_volume"];
    }
    // Removed even when the nested value won, so that type.txt holds the volume in one place.
    data.erase("console_volume");
    if (volume.is_null()) return;
    const auto v = clamped_percent(volume);
    // A volume that cannot be read as a percentage fails the whole save.
    if (!v) throw std::runtime_error("invalid volume: " + common::json_text(volume));
    std::string error;
    // A mixer failure is only logged and the value is stored all the same. read_file tries again
    // later if the mixer is still more than 5 away from it.
    if (!set_volume(*v, &error)) common::log("خطا در تنظیم ولوم سیستم: " + error);
    console_config["volume"] = *v;
}

void apply_alarm_config(ordered_json& data) {
    ordered_json alarm = data.contains("alarm_config") && data["alarm_config"].is_object()
                             ? data["alarm_config"]
                             : ordered_json::object();
    if (!alarm.contains("alarm_file")) alarm["alarm_file"] = "Hoshdar.mp3";
    if (!alarm.contains("alarm_sp_no")) alarm["alarm_sp_no"] = 0;
    // Unlike the master volume, an alarm volume that cannot be read does not fail the save: it
    // becomes 50, the same as a missing one.
    alarm["alarm_volume"] =
        alarm.contains("alarm_volume") ? clamped_percent(alarm["alarm_volume"]).value_or(50) : 50;
    data["alarm_config"] = alarm;
}

// Each text is taken from the nested object first, then from the top level of the posted record,
// then from the built-in default. The images and the logo have no top-level form, so they skip the
// middle step.
void apply_red_status_config(ordered_json& data) {
    ordered_json rs = data.contains("red_status_config") && data["red_status_config"].is_object()
                          ? data["red_status_config"]
                          : ordered_json::object();
    const ordered_json top = data;
    rs["title"] = first_text({&rs}, "title", "");
    // The title has another key at the top level, so it needs a second lookup; the messages below
    // use one key in both places and manage with one.
    if (rs["title"] == "") rs["title"] = first_text({&top}, "red_status_title", "سیستم اعلام هشدار");
    const std::pair<const char*, const char*> messages[] = {{"message_red", "پیام هشدار قرمز"},
                                                            {"message_orange", "پیام هشدار نارنجی"},
                                                            {"message_yellow", "پیام هشدار زرد"}};
    for (const auto& [key, fallback] : messages) rs[key] = first_text({&rs, &top}, key, fallback);
    rs["logo"] = first_text({&rs}, "logo", "red_status_logo.jpg");
    for (const char* colour : kRedStatusColours) {
        for (const char* state : {"active", "inactive"}) {
            // "red" with "active" gives the key `image_red_active` and the default file
            // "red_status_red_active.jpg". Three colours and two states make six such keys.
            const std::string key = std::string("image_") + colour + "_" + state;
            rs[key] =
                first_text({&rs}, key.c_str(), std::string("red_status_") + colour + "_" + state + ".jpg");
        }
    }
    data["red_status_config"] = rs;
    // The top-level copies go once they are merged, so the nested object is the one place that
    // holds these texts. The plain `message` is dropped without being read.
    for (const char* key : {"red_status_title", "message", "message_red", "message_orange", "message_yellow"})
        data.erase(key);
}

}  // namespace

std::filesystem::path type_config_path() {
    return support_dir() / "type.txt";
}

ordered_json read_type_config_raw() {
    const auto path = type_config_path();
    std::error_code ec;
    // A missing file is normal on a new console and returns before the try block, so the log shows
    // only files that are there but cannot be used.
    if (!std::filesystem::exists(path, ec)) return ordered_json::object();
    try {
        const auto text = common::read_file(path);
        if (!text) throw std::runtime_error("cannot read " + path.string());
        ordered_json v = common::parse_json_or_throw(*text);
        if (!v.is_object()) throw std::runtime_error("type.txt does not hold an object");
        return v;
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ read_type_config_raw error: ") + e.what());
        return ordered_json::object();
    }
}

bool write_type_config_raw(const ordered_json& record, std::string* error) {
    // The text is collected locally first, so a failure is logged even when the caller passed no
    // `error`.
    std::string err;
    if (write_json_locked(type_config_path(), record, 4, &err)) return true;
    common::log("⚠️ write_type_config_raw error: " + err);
    if (error) *error = err;
    return false;
}

std::optional<std::string> create_speaker_url(const std::string& ip, const std::string& file,
                                              const std::string& duration, const std::string& volume) {
    return devices::speaker_play_url(ip, "start", file, duration, volume);
}

std::optional<std::string> bad_speaker_address(const ordered_json& speakers) {
    // This looks at addresses only. A list that is no array, an entry of another type or an object
    // without `ip` passes here; prepared_speakers rejects the last two itself.
    if (!speakers.is_array()) return std::nullopt;
    for (const auto& s : speakers) {
        if (s.is_string()) {
            if (!devices::checked_speaker_play_url(s.get<std::string>())) return s.get<std::string>();
        } else if (s.is_object() && s.contains("ip")) {
            const std::string ip = common::json_text(s["ip"]);
            if (!common::is_device_address(ip)) return ip;
        }
    }
    return std::nullopt;
}

ordered_json parse_speaker_url(const ordered_json& entry) {
    ordered_json empty = {{"ip", ""}, {"file", ""}, {"duration", ""}, {"volume", ""}};
    if (entry.is_object()) {
        return {{"ip", common::field_text(entry, "ip")},
                {"file", common::field_text(entry, "file")},
                {"duration", common::field_text(entry, "duration")},
                {"volume", common::field_text(entry, "volume")}};
    }
    if (!entry.is_string()) return empty;
    try {
        const std::string url = entry.get<std::string>();
        // Starts from four empty texts, so a parameter missing from the URL stays empty and a URL
        // without a query still gives its host.
        ordered_json r = empty;
        r["ip"] = url_host(url);
        const auto q = url.find('?');
        if (q == std::string::npos) return r;
        std::string query = url.substr(q + 1);
        // A fragment after '#' is not part of the query and would otherwise stick to the last
        // value.
        query = query.substr(0, query.find('#'));
        // Parameter name in the URL on the left, page field on the right: `count=30` becomes a
        // duration of "30".
        const std::pair<const char*, const char*> keys[] = {
            {"file", "file"}, {"count", "duration"}, {"volume", "volume"}};
        for (const auto& [name, value] : core::parse_urlencoded(query)) {
            for (const auto& [key, field] : keys) {
                // The first non-empty value of a repeated parameter wins:
                // "volume=&volume=40&volume=60" gives "40".
                if (name == key && r[field] == "" && !value.empty()) r[field] = value;
            }
        }
        return r;
    } catch (const std::exception& e) {
        common::log(std::string("خطا در تجزیه URL اسپیکر: ") + e.what());
        return empty;
    }
}

ordered_json default_console_settings() {
    // One default password serves both the web login and the third item of `sip_account`.
    const std::string pass = credential_defaults().web_password;
    // The JSON library turns a braced list into an object when every item is a pair that starts
    // with a text, as in `Accesslist`. The three plain texts of `sip_account` therefore become an
    // array, and their position carries the meaning.
    return {{"user", "admin"},
            {"pass", pass},
            {"sip_account", {"192.168.1.80", "115", pass}},
            {"play_mode", 0},
            {"Accesslist",
             {{"Element 1", ordered_json::array()},
              {"Element 2", ordered_json::array()},
              {"Element 3", "black_list"}}},
            {"console_account", ordered_json::object()},
            {"language", 0}};
}

std::optional<ordered_json> console_settings_for_change(std::string* error) {
    if (runtime::settings_file_state(set_console_dir()) != runtime::SettingsFileState::Present)
        return default_console_settings();
    ordered_json record = read_set_console();
    // read_set_console can report a failure as an `error` key inside an object, so getting an
    // object back does not prove that the read worked.
    if (!record.is_object() || record.contains("error")) {
        // Starting from the default record here would overwrite the stored settings.
        if (error)
            *error = record.is_object() ? common::json_text(record["error"]) : "Set_Console.txt unreadable";
        return std::nullopt;
    }
    return record;
}

bool update_console_settings(const std::function<void(ordered_json& record)>& change, std::string* error) {
    std::optional<std::string> unreadable;
    const bool written = update_set_console(
        [&](ordered_json& record) {
            // The file state is looked up again inside the update, so the choice between the
            // defaults and the stored record rests on the file at save time, not on an earlier
            // check.
            if (runtime::settings_file_state(set_console_dir()) != runtime::SettingsFileState::Present)
                record = default_console_settings();
            // As read_set_console and console_settings_for_change tell an unusable record.
            if (!record.is_object() || record.contains("error")) {
                // `change` must not run on such a record: it would add its keys to something that
                // is not the stored settings.
                unreadable = record.is_object() ? common::json_text(record["error"])
                                                : "خطا در خواندن فایل Set_Console.txt";
                return false;
            }
            change(record);
            return true;
        },
        error);
    // `written` alone is not taken as success: when the callback declined the record, the call
    // still counts as failed and the caller gets the reason kept in `unreadable`. After a failed
    // write, the error text is left as update_set_console set it.
    if (written && unreadable && error) *error = *unreadable;
    return written && !unreadable;
}

double mqtt_settings_timestamp() {
    std::lock_guard lk(stamp_mu);
    // The first query keeps its value, so repeated queries agree until a change is marked.
    // Returning a fresh time on each call would look like a change every time.
    if (!stamp) stamp = now_seconds();
    return *stamp;
}

void mark_mqtt_settings_changed() {
    std::lock_guard lk(stamp_mu);
    stamp = now_seconds();
}

ordered_json read_file() {
    // Set before the try block so that the error record has a volume to show even when get_volume
    // itself throws.
    int master = 50;
    try {
        master = get_volume();
        const auto path = type_config_path();
        std::error_code ec;
        // A new console has no record yet: it shows the defaults, and its first save makes one.
        ordered_json record = {{"model", "Console"}, {"relays", ordered_json::array()}};
        // With the `ec` overload a failed lookup does not throw; it counts as a missing file and
        // the defaults are shown.
        if (std::filesystem::exists(path, ec)) {
            const auto text = common::read_file(path);
            if (!text) throw std::runtime_error("cannot read " + path.string());
            if (auto parsed = common::parse_json(*text)) {
                record = std::move(*parsed);
            } else {
                return error_record("خطا در خواندن فایل JSON", master);
            }
        }
        if (!record.is_object()) throw std::runtime_error("type.txt does not hold an object");
        // Overwrites keys of the same name, so broker fields left in type.txt lose to the current
        // settings.
        record.update(settings_fields_for_pages(master, false));

        ordered_json speakers = ordered_json::array();
        if (record.contains("speakers") && record["speakers"].is_array()) {
            // The file holds play URLs while the page edits single fields; prepared_speakers joins
            // them again on save.
            for (const auto& s : record["speakers"]) speakers.push_back(parse_speaker_url(s));
        }
        record["speakers"] = speakers;

        // Taken only after `speakers` has been set: ordered_json keeps its members in a vector, so
        // adding a top-level key later could leave this reference dangling.
        auto& config = record["console_config"];
        if (!config.is_object()) config = ordered_json::object();
        if (!config.contains("volume") || config["volume"].is_null()) {
            config["volume"] = master;  // shown, not stored
        } else if (const auto saved = clamped_percent(config["volume"]);
                   saved && std::abs(*saved - master) > 5) {
            std::string error;
            // Showing the record can therefore move the mixer. With 70 saved and the mixer at 64
            // the gap of 6 sets it back to 70; at 65 the gap is 5 and it stays. The tolerance
            // leaves small differences alone.
            if (!set_volume(*saved, &error)) common::log("Warning: set_volume failed: " + error);
        }
        return record;
    } catch (const std::exception& e) {
        return error_record(std::string("خطا: ") + e.what(), master);
    }
}

bool save_file(const ordered_json& record, std::string* error) {
    try {
        // Read before store_broker_fields runs, so the message published at the end carries the
        // name that was stored before this save.
        const ordered_json settings = read_set_console();
        const std::string console_name = settings.is_object() && settings.contains("console_account")
                                             ? common::field_text(settings["console_account"], "Sp_Name")
                                             : "";
        if (!record.is_object()) throw std::runtime_error("record is not an object");
        ordered_json data = record;
        // An unreadable settings file fails the save before anything (mixer, files) changes.
        const ordered_json broker = take_broker_fields(data);
        if (!broker.empty()) {
            std::string err;
            if (!console_settings_for_change(&err)) throw std::runtime_error(err);
        }

        const bool has_speakers = data.contains("speakers") && data["speakers"].is_array();
        if (has_speakers) data["speakers"] = prepared_speakers(data["speakers"]);
        // A page may post only part of the record. What is missing comes from read_file, which is
        // called only when needed because it may also set the mixer.
        if (!has_speakers || !data.contains("relays") || !data.contains("model")) {
            const ordered_json current = read_file();
            if (!has_speakers) data["speakers"] = current.value("speakers", ordered_json::array());
            if (!data.contains("relays")) data["relays"] = current.value("relays", ordered_json::array());
            if (!data.contains("model")) {
                const std::string model = common::field_text(current, "model");
                // The error record has an empty model, so this also covers a current record that
                // could not be read.
                data["model"] = model.empty() ? "Console" : model;
            }
        }

        ordered_json console_config = data.contains("console_config") && data["console_config"].is_object()
                                          ? data["console_config"]
                                          : ordered_json::object();
        // Effects start here and their order matters: the mixer first, then Set_Console.txt, then
        // type.txt. A throw on the way skips all that follows, the publishing included.
        apply_volume(data, console_config);
        if (data.contains("alarm_redstatus")) {
            // The page's top-level `alarm_redstatus` is stored as `alarm_file` inside
            // `console_config`; apply_alarm_config below fills a separate object.
            console_config["alarm_file"] = data["alarm_redstatus"];
            data.erase("alarm_redstatus");
        }
        data["console_config"] = console_config;
        apply_alarm_config(data);
        apply_red_status_config(data);
        if (!broker.empty()) store_broker_fields(broker);

        std::string err;
        if (!write_json_locked(type_config_path(), data, 4, &err)) throw std::runtime_error(err);
        // Sent only after the file is written, so subscribers are not told of a record that was
        // not stored. The payload is a two-item array: the console name, then the record.
        MQTT_PUB("console_type", common::dumps(ordered_json::array({console_name, data})), false);
        return true;
    } catch (const std::exception& e) {
        common::log(std::string("خطا در ذخیره فایل: ") + e.what());
        if (error) *error = e.what();
        return false;
    }
}

}  // namespace qiv::web::shell
