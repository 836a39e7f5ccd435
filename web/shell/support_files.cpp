/*
 * Seeds the support directory with default content so that later readers find their files.
 * ensure_support_files walks the table from support_file_defaults in order, writes the entries
 * whose file does not exist, and logs and returns what it created. Only existence is checked, so a
 * present file keeps its content even if that is empty or outdated.
 */
#include "web/shell/support_files.hpp"

#include "automation/voice_config.hpp"
#include "common/fs.hpp"
#include "common/store_file.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "web/shell/shell_context.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>

namespace qiv::web::shell {

using ordered_json = nlohmann::ordered_json;

namespace {

// Builds numbered keys for three slots, such as "playtime1active", "playtime1start" and
// "playvol1". ordered_json keeps insertion order, so the separate loops group the keys by kind
// rather than by slot.
ordered_json playtime_defaults() {
    ordered_json p = ordered_json::object();
    for (int i = 1; i <= 3; ++i) p["playtime" + std::to_string(i) + "active"] = false;
    for (const char* part : {"start", "stop", "_No"})
        for (int i = 1; i <= 3; ++i) p["playtime" + std::to_string(i) + part] = 0;
    for (int i = 1; i <= 3; ++i) p["playvol" + std::to_string(i)] = 5;
    for (int i = 1; i <= 3; ++i) p["playday" + std::to_string(i)] = "0000000";
    return p;
}

}  // namespace

// A brace list made up of pairs that start with a string becomes a JSON object, as for
// equalizer.json. Empty containers are spelled out with array() or object(), since bare braces
// would give null. Value types matter too: the equalizer levels are strings, the Sound.txt levels
// numbers.
std::vector<std::pair<std::string, ordered_json>> support_file_defaults() {
    const std::string zeros = "0 0 0 0 0 0 0 0 0 0";
    return {
        {"online_radios.json", {{"radios", ordered_json::array()}}},
        {"music_presets.json", {{"presets", ordered_json::array()}}},
        {"online_music_sites.json", {{"sites", ordered_json::array()}}},
        {"online_music_url.json", {{"url", ""}}},
        {"player_blocks.json", {{"blocks", ordered_json::array()}, {"updated_at", ""}}},
        {"Play_List.txt", ordered_json::array()},
        {"playtime.txt", playtime_defaults()},
        {"equalizer.json",
         {{"preamp", "12"},
          {"bands", zeros},
          {"preset", "Flat"},
          {"manual_preamp", "1.7"},
          {"manual_bands", zeros}}},
        {"Sound.txt", {{"media_vol", 4}, {"mic-media_vol", 0}}},
        {"speaker_list.json", {{"list", ordered_json::array()}}},
        {"key_config.json", ordered_json::object()},
        {"relay_data.json", ordered_json::object()},
        {"Relay_conf.txt", ordered_json::array()},
        {"smartpanel_relay_serial_names.json", ordered_json::object()},
        {"smartpanel_curtains.json", ordered_json::array()},
        {"smartpanel_curtain_groups.json", ordered_json::array()},
        {"cameras.json", {{"cameras", ordered_json::array()}}},
        {"fanvil_devices.json", {{"devices", ordered_json::array()}}},
        {"location_config.json",
         {{"country", "ایران"},
          {"city", "تهران"},
          {"latitude", 35.6892},
          {"longitude", 51.389},
          {"timezone", "Asia/Tehran"},
          {"city_i18n", {{"fa", "تهران"}, {"en", "Tehran"}, {"ar", "طهران"}}},
          {"country_i18n", {{"fa", "ایران"}, {"en", "Iran"}, {"ar", "ايران"}}}}},
        {automation::kVoiceSettingsFileName, automation::factory_voice_config()},
    };
}

// Can be called repeatedly: a second run creates only what is still missing. The result is empty
// both when nothing was missing and when the directory could not be made.
std::vector<std::string> ensure_support_files() {
    namespace fs = std::filesystem;
    const fs::path dir = support_dir();
    std::vector<std::string> created;
    std::error_code ec;
    fs::create_directories(dir, ec);
    // ec is empty when creation reported no error but the path is still no directory; the log then
    // shows the path instead of a message.
    if (ec || !fs::is_directory(dir)) {
        common::log("⚠️ ensure_support_files: cannot create Support dir: " +
                    (ec ? ec.message() : dir.string()));
        return created;
    }
    for (const auto& [name, content] : support_file_defaults()) {
        const fs::path target = dir / name;
        if (fs::exists(target, ec)) continue;
        std::string error;
        // A failed write is logged and the loop goes on, so one bad file does not hold back the
        // rest. Only names actually written enter the returned list.
        if (common::write_store(target, common::dumps(content, common::JsonStyle::Indent2), &error)) {
            // The voice settings hold the speech gateway's keys.
            if (name == automation::kVoiceSettingsFileName)
                fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write, ec);
            created.push_back(name);
        } else {
            common::log("⚠️ ensure_support_files: could not create " + name + ": " + error);
        }
    }
    if (created.empty()) {
        common::log("✅ ensure_support_files: all standard Support files present");
    } else {
        common::log("✅ ensure_support_files: created " + std::to_string(created.size()) +
                    " missing file(s): " + common::join(created, ", "));
    }
    return created;
}

}  // namespace qiv::web::shell
