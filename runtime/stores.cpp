/*
 * Holds a fixed table of the stores and answers questions from it: which row a file belongs to,
 * whether its text is whole, and which stores on disk are damaged. Reading a store and scanning
 * for damage share one validity check, so both judge a file by the format in its row. The table is
 * constant and the functions keep no state between calls, so they need no order or locking among
 * themselves. Adding a row brings a file into the lookup, the check and the scan together.
 */
#include "runtime/stores.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/store_file.hpp"
#include "common/text.hpp"

namespace qiv::runtime {

namespace {

using F = StoreFolder;
using K = StoreFormat;

// One row per store. "backend" writers run in QIV_UI, "web" writers in the web console (a thread
// of QIV_UI or its child process), "updater" in console_updater.
constexpr StoreRow kStores[] = {
    // settings and identity
    {"Set_Console.txt", F::Support, K::JsonObject,
     "backend runtime/console_settings; web web/shell/set_console"},
    {"runtime_capabilities.json", F::Support, K::JsonObject, "backend runtime/runtime_capabilities"},
    {"version_info.json", F::InstallRoot, K::JsonObject,
     "backend runtime/version_info; updater maintenance/ota_apply"},
    {"web_ports.json", F::Support, K::JsonObject, "web runtime/web_ports"},
    {"users.json", F::Support, K::JsonObject, "web web/shell/users_db"},
    {"permissions.json", F::Support, K::JsonObject, "web web/shell/users_db"},
    {"type.txt", F::Support, K::JsonObject, "web web/shell/type_config"},
    {"web_secret.key", F::Support, K::Bytes, "web web/shell/session_record"},
    {"https/qiv_cert.pem", F::Support, K::Bytes, "web web/shell/https_cert, maintenance/console_tls_ca"},
    {"https/qiv_key.pem", F::Support, K::Bytes, "web web/shell/https_cert, maintenance/console_tls_ca"},
    {"tls/device-ca.*", F::Support, K::Bytes, "backend maintenance/console_tls_ca"},
    {"tls/chain.pem", F::Support, K::Bytes, "backend maintenance/console_tls_ca"},
    {"tls/root.crt", F::Support, K::Bytes, "backend maintenance/console_tls_ca"},
    {"bt_radio_ok", F::Support, K::Bytes, "backend audio/bluetooth_agent"},
    // status records
    {"mqtt_status.json", F::Support, K::JsonObject, "backend runtime/mqtt_hub"},
    {"cloud_status.json", F::Support, K::JsonObject, "backend runtime/cloud_bridge"},
    {"sip_status.json", F::Support, K::JsonObject, "backend runtime/backend_manager, telephony/sip_client"},
    {"sip_volume.json", F::Support, K::JsonObject, "backend telephony/backend_sip"},
    {"sip_messages.json", F::Support, K::JsonArray, "backend telephony/sip_texts"},
    {"azan_status.json", F::Support, K::JsonObject, "backend audio/azan_player"},
    {"alarm_sos.txt", F::Support, K::JsonObject, "backend runtime/alarm_board; web web/devices/alarm_sos"},
    {"sos.txt", F::Support, K::JsonObject, "web web/devices/sos_alarms"},
    {"update_pending.json", F::Support, K::JsonObject, "backend maintenance/ota_check"},
    // notifications
    {"push_subscriptions.json", F::Support, K::JsonArray, "backend runtime/web_push"},
    {"vapid_keys.json", F::Support, K::JsonObject, "backend runtime/web_push"},
    {"smartpanel_smart_key_panels.json", F::Support, K::JsonObject, "backend runtime/cloud_snapshots"},
    // audio
    {"Speakers.txt", F::Support, K::JsonArray, "backend audio/speakers_status; web web/media/speaker_routes"},
    {"Group.txt", F::Support, K::JsonArray,
     "backend audio/speaker_registry, telephony/legacy_tools; web web/media/speaker_routes"},
    {"playlists.json", F::Music, K::JsonObject, "backend audio/music_library; web web/media/music_routes"},
    {"music_presets.json", F::Support, K::JsonObject,
     "backend audio/music_library; web web/media/music_playback_routes"},
    {"player_blocks.json", F::Support, K::JsonObject,
     "backend audio/music_library; web web/media/music_routes"},
    {"online_radios.json", F::Support, K::JsonObject,
     "backend audio/music_library; web web/shell/support_files"},
    {"online_music_sites.json", F::Support, K::JsonObject, "web web/media/music_playback_routes"},
    {"online_music_url.json", F::Support, K::JsonObject, "web web/media/music_playback_routes"},
    {"time_music.txt", F::Support, K::Json, "backend audio/music_scheduler; web web/media/music_routes"},
    {"equalizer.json", F::Support, K::JsonObject, "web web/media/music_routes"},
    // automation
    {"smartpanel_rules.json", F::Support, K::Json, "backend automation/scenario_engine"},
    {"smartpanel_home_modes.json", F::Support, K::JsonObject, "backend automation/home_modes"},
    {"smartpanel_virtual_key_groups.json", F::Support, K::Json, "backend automation/home_modes"},
    {"smartpanel_config_cache.json", F::Support, K::JsonObject, "backend automation/home_modes"},
    {"thermostat_schedules.json", F::Support, K::JsonObject, "backend automation/thermostat_bridge"},
    {"software_thermostats.json", F::Support, K::JsonObject, "backend automation/thermostat_bridge"},
    {"smartpanel_chipids.json", F::Support, K::JsonObject, "backend automation/panel_feeds"},
    {"weather_pref.json", F::Support, K::JsonObject, "backend automation/panel_weather"},
    {"burglar_panels_cache.json", F::Support, K::JsonObject,
     "backend automation/burglar_panels; web web/devices/burglar_cache"},
    {"gilsa_config.json", F::InstallRoot, K::JsonObject, "backend automation/gilsa_bridge"},
    {"voice_settings.json", F::Support, K::JsonObject, "web automation/voice_config"},
    {"voice_key_groups.json", F::Support, K::Json, "web automation/voice_switches"},
    {"sensors_relays_*.json", F::Log, K::Json, "backend automation/device_logger"},
    {"sensors_relays_*.json.gz", F::Log, K::Bytes, "backend automation/device_logger"},
    // defaults the web console creates when missing
    {"speaker_list.json", F::Support, K::JsonObject, "web web/shell/support_files"},
    {"Play_List.txt", F::Support, K::JsonArray, "web web/shell/support_files"},
    {"playtime.txt", F::Support, K::JsonObject, "web web/shell/support_files"},
    {"Sound.txt", F::Support, K::JsonObject, "web web/shell/support_files"},
    {"key_config.json", F::Support, K::JsonObject, "web web/shell/support_files"},
    {"relay_data.json", F::Support, K::JsonObject, "web web/shell/support_files"},
    {"Relay_conf.txt", F::Support, K::JsonArray, "web web/shell/support_files"},
    {"smartpanel_relay_serial_names.json", F::Support, K::JsonObject, "web web/shell/support_files"},
    {"smartpanel_curtains.json", F::Support, K::JsonArray, "web web/shell/support_files"},
    {"smartpanel_curtain_groups.json", F::Support, K::JsonArray, "web web/shell/support_files"},
    {"cameras.json", F::Support, K::JsonObject, "web web/shell/support_files, web/devices/cameras_file"},
    {"fanvil_devices.json", F::Support, K::JsonObject, "web web/shell/support_files"},
    {"location_config.json", F::Support, K::JsonObject, "web web/shell/support_files"},
    // cameras
    {"go2rtc.yaml", F::Support, K::Bytes, "web web/devices/go2rtc_relay"},
    {"alarm_log/alarms_*.json", F::InstallRoot, K::JsonArray, "web web/devices/camera_alarm_log"},
};

// The file part of a row's name (rows may name a subfolder: "tls/chain.pem").
std::string_view file_part(std::string_view name) {
    // "tls/chain.pem" gives "chain.pem", and a name without a slash comes back whole. The result
    // is a view into `name`, not a copy.
    const auto slash = name.rfind('/');
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// "*" matches any text, at most once in a name; never a lock file or a save's hidden temporary.
bool name_matches(std::string_view pattern, std::string_view name) {
    // Needed because a star at the end takes any ending: "device-ca.*" would otherwise also accept
    // "device-ca.key.lock". The test comes before the exact comparison, so it holds for patterns
    // without a star too.
    if (name.starts_with('.') || name.ends_with(".lock")) return false;
    const auto star = pattern.find('*');
    if (star == std::string_view::npos) return pattern == name;
    const auto head = pattern.substr(0, star);
    const auto tail = pattern.substr(star + 1);
    // The length test keeps head and tail from sharing characters: "ab*ba" must not match "aba",
    // which starts and ends correctly but is one character short. The star may stand for nothing,
    // so "sensors_relays_.json" matches "sensors_relays_*.json".
    return name.size() >= head.size() + tail.size() && name.starts_with(head) && name.ends_with(tail);
}

// The returned view points into `folders`, which must outlive it.
std::string_view folder_of(const StoreFolders& folders, StoreFolder folder) {
    switch (folder) {
        case F::Support:
            return folders.support;
        case F::InstallRoot:
            return folders.install_root;
        case F::Music:
            return folders.music;
        case F::Log:
            return folders.log;
    }
    // Reached only by a value outside the enum. The empty result reads as "no such folder", which
    // damaged_stores() skips.
    return {};
}

}  // namespace

// The table has static storage, so this span and the row pointers from find_store() stay valid for
// the whole run.
std::span<const StoreRow> store_table() {
    return kStores;
}

// Expects a bare file name: "chain.pem" finds the row "tls/chain.pem", but passing "tls/chain.pem"
// finds nothing. The folder plays no part in the match, so a file of the same name elsewhere gets
// the same row.
const StoreRow* find_store(std::string_view file_name) {
    // Exact names first: "x.json.gz" must not be taken for the row of "x.json".
    for (const auto& row : kStores)
        if (file_part(row.name) == file_name) return &row;
    // No row has this exact name, so the patterns decide. If several match, the longest row name
    // wins as the most specific, and the earlier row wins a tie. "sensors_relays_a.json.gz" ends
    // in ".gz", so it fits only the compressed row and is treated as bytes, not JSON.
    const StoreRow* best = nullptr;
    for (const auto& row : kStores)
        if (name_matches(file_part(row.name), file_name) && (!best || row.name.size() > best->name.size()))
            best = &row;
    return best;
}

bool store_content_valid(const StoreRow& row, std::string_view text) {
    // Blank text fails for every format, including Bytes: a file of nothing but white space counts
    // as a lost save, not as an empty store. An empty JSON store has to be written as "{}" or
    // "[]".
    if (common::trim(text).empty()) return false;
    // Opaque content has no structure to test here, so a key or archive that was cut short but is
    // not blank still passes.
    if (row.format == K::Bytes) return true;
    const auto doc = common::parse_json(common::trim(text));
    if (!doc) return false;
    // Parsing is not enough, the top-level kind must fit as well: "[]" is sound JSON but fails for
    // a JsonObject store, whose readers expect keys.
    if (row.format == K::JsonObject) return doc->is_object();
    if (row.format == K::JsonArray) return doc->is_array();
    // Only the Json format is left here, and it accepts any document that parses, even a bare
    // number.
    return true;
}

std::optional<std::string> read_store(const std::filesystem::path& file) {
    // Only the last path component is looked up, so the caller may pass the file under any folder.
    const StoreRow* row = find_store(file.filename().string());
    // The check is handed to common::read_store as a callback. Capturing the bare row pointer is
    // fine because rows live in the static table; a null one means the file is not in the table
    // and selects the plain not-blank test.
    return common::read_store(file, [row](std::string_view text) {
        return row ? store_content_valid(*row, text) : !common::trim(text).empty();
    });
}

// Walks the table, not the folders, so files without a row are never reported. The result follows
// the table's order.
std::vector<std::string> damaged_stores(const StoreFolders& folders) {
    namespace fs = std::filesystem;
    std::vector<std::string> out;
    for (const auto& row : kStores) {
        const std::string_view dir = folder_of(folders, row.folder);
        // An empty folder name means that folder is not to be scanned. Going on would make the
        // path relative and look in the current working directory.
        if (dir.empty()) continue;
        std::error_code ec;
        std::vector<fs::path> files;
        // The row's own subfolder stays in the path here, unlike in the lookup:
        // "https/qiv_cert.pem" is sought in "https" below the support folder.
        const fs::path named = fs::path(dir) / row.name;
        if (row.name.find('*') == std::string_view::npos) {
            files.push_back(named);
        } else {
            // Lists just the one folder that holds the pattern, without descending: for
            // "alarm_log/alarms_*.json" that is "alarm_log". If the folder cannot be opened, the
            // error code form gives an empty listing instead of throwing, so the row adds no
            // files.
            for (const auto& e : fs::directory_iterator(named.parent_path(), ec))
                if (name_matches(file_part(row.name), e.path().filename().string()))
                    files.push_back(e.path());
        }
        for (const auto& file : files) {
            // A store that does not exist is not damage, since many are created only when first
            // saved. Directories with a matching name are passed over too.
            if (!fs::is_regular_file(file, ec)) continue;
            const auto text = common::read_file(file);
            // A file that is present but yields no text when read is reported together with those
            // whose content fails the check.
            if (!text || !store_content_valid(row, *text)) out.push_back(file.string());
        }
    }
    return out;
}

}  // namespace qiv::runtime
