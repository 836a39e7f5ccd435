/*
 * Collects permission ids from the JSON files of the support directory. permission_catalog() runs
 * three thermostat readers that append to one array, then keeps the first entry for each perm, so
 * the order of the readers decides which duplicate stays. One further reader supplies both
 * speakers and groups, the groups through a map that orders them by number. Exceptions are caught
 * per source, and whatever a reader had appended before it threw stays in the result.
 */
#include "web/shell/permission_catalog.hpp"

#include "automation/thermostat_bridge.hpp"
#include "common/json.hpp"
#include "common/json_truth.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "web/shell/json_store.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

namespace qiv::web::shell {

namespace {

using nlohmann::ordered_json;

constexpr const char* kThermostatPerm = "card.smart_home.thermostats.";

ordered_json thermostat(const char* kind, const std::string& id, const std::string& name,
                        const std::string& perm) {
    return {{"kind", kind}, {"id", id}, {"name", name}, {"perm", perm}};
}

// Reads text, not JSON: a whole number written as digits (an optional sign, trimmed).
std::optional<long long> whole_number(const std::string& text) {
    const std::string t = common::trim(text);
    std::size_t start = !t.empty() && (t[0] == '-' || t[0] == '+') ? 1 : 0;
    // Refuses empty text and a lone sign, for which all_of would be true over nothing and
    // std::stoll would throw. At most 18 characters, sign included, fit a long long, so the
    // conversion cannot overflow: "+42" gives 42, "4.5" gives nullopt.
    if (t.size() == start || t.size() > 18 ||
        !std::all_of(t.begin() + static_cast<long>(start), t.end(),
                     [](unsigned char c) { return std::isdigit(c); }))
        return std::nullopt;
    return std::stoll(t);
}

void key_group_thermostats(const std::filesystem::path& support_dir, ordered_json& out) {
    const auto cache = _read_json_file(support_dir / "smartpanel_config_cache.json", ordered_json::object());
    if (!cache.is_object()) return;
    for (const auto& [key, value] : cache.items()) {
        if (!value.is_object()) continue;
        // A value with neither list counts as a single group itself; "groups" wins when both lists
        // are present.
        ordered_json groups = ordered_json::array({value});
        if (value.contains("groups") && value["groups"].is_array()) {
            groups = value["groups"];
        } else if (value.contains("smartpanels") && value["smartpanels"].is_array()) {
            groups = value["smartpanels"];
        }
        for (const auto& g : groups) {
            if (!g.is_object()) continue;
            const auto* t = common::json_field(g, "thermostat");
            if (!t || !t->is_object() || !t->contains("enabled") || !common::truthy((*t)["enabled"]))
                continue;
            const auto* id = common::json_field(g, "id");
            const auto* name = common::json_field(g, "name");
            // An absent or falsy id falls back to the name: id "" with name "Hall" gives "Hall" as
            // both id and perm ending. The conditional yields a temporary copy, which the
            // reference keeps alive until the end of the iteration.
            const ordered_json& given_id = id && common::truthy(*id) ? *id : (name ? *name : ordered_json());
            if (!common::truthy(given_id)) continue;
            const std::string id_text = common::json_text(given_id);
            const std::string name_text = name && common::truthy(*name) ? common::json_text(*name) : id_text;
            // The id keeps its dots and only the perm replaces them: "a.b" is listed with id "a.b"
            // and a perm ending in "a_b".
            out.push_back(
                thermostat("kg", id_text, name_text, kThermostatPerm + safe_resource_part(given_id)));
        }
    }
}

void software_thermostats(const std::filesystem::path& support_dir, ordered_json& out) {
    const auto reg =
        _read_json_file(support_dir / automation::kSoftwareThermostatsFileName, ordered_json::object());
    const auto* list = common::json_field(reg, "thermostats");
    if (!list || !list->is_object()) return;
    for (const auto& [key, entry] : list->items()) {
        // An entry that is not an object, or has no usable name, is still listed, under its key.
        const auto* name = entry.is_object() ? common::json_field(entry, "name") : nullptr;
        const std::string name_text = name && common::truthy(*name) ? common::json_text(*name) : key;
        out.push_back(thermostat("swt", key, name_text, kThermostatPerm + safe_resource_part(key)));
    }
}

void air_conditioner_thermostats(const std::filesystem::path& support_dir, ordered_json& out) {
    const auto doc = _read_json_file(support_dir / "thermostat_schedules.json", ordered_json::object());
    const auto* schedules = common::json_field(doc, "schedules");
    if (!schedules || !schedules->is_object()) return;
    std::set<std::string> seen;
    for (const auto& [key, entry] : schedules->items()) {
        if (!key.starts_with("midea:")) continue;
        const std::string chip = common::trim(key.substr(key.find(':') + 1));
        // Keys that differ only in spaces around the chip name the same unit; the first one met
        // stays.
        if (chip.empty() || !seen.insert(chip).second) continue;
        const auto* name = entry.is_object() ? common::json_field(entry, "name") : nullptr;
        std::string name_text = name ? common::trim(common::json_text(*name)) : "";
        // A name of only spaces is blank after the trim and gives way to the chip.
        if (name_text.empty()) name_text = chip;
        // The colon stays in the perm, so chip "1.2" ends in "midea:1_2". The prefix becomes a
        // std::string first because two C strings cannot be joined with "+".
        out.push_back(thermostat("midea", chip, name_text,
                                 std::string(kThermostatPerm) + "midea:" + safe_resource_part(chip)));
    }
}

// Speakers from Speakers.txt rows, groups from rows numbered 600..699 and then from Group.txt.
void speakers_and_groups(const std::filesystem::path& support_dir, ordered_json& speakers,
                         std::map<long long, ordered_json>& groups) {
    std::vector<std::pair<long long, ordered_json>> found;
    const auto rows = _read_json_file(support_dir / "Speakers.txt", ordered_json::array());
    if (rows.is_array()) {
        for (const auto& row : rows) {
            if (!row.is_array() || row.size() < 3) continue;
            std::string number = common::json_text(row[2]);
            // Drops everything from the first "#", so "12#3" becomes "12". Without one, find()
            // returns npos and substr() keeps the whole text.
            number = number.substr(0, number.find('#'));
            const auto n = whole_number(number);
            if (!n) continue;
            const std::string name = common::json_text(row[0]);
            if (*n >= 600 && *n <= 699) {
                // The first row for a group number stays, whereas speaker rows that share a number
                // are all kept.
                if (!groups.contains(*n))
                    groups[*n] = {{"gno", *n},
                                  {"name", name},
                                  {"perm", "card.music.speakerGroups." + std::to_string(*n)}};
                continue;
            }
            found.emplace_back(
                *n, ordered_json{
                        {"rtp", *n}, {"name", name}, {"perm", "card.music.speakers." + std::to_string(*n)}});
        }
    }
    // Stable, so speakers with the same number keep their order in the file.
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // Done before Group.txt is read, so a failure there does not lose the speakers.
    for (auto& [n, item] : found) speakers.push_back(std::move(item));

    const auto entries = _read_json_file(support_dir / "Group.txt", ordered_json::array());
    if (!entries.is_array()) return;
    for (const auto& e : entries) {
        if (!e.is_object()) continue;
        if (common::to_lower(common::trim(common::field_text(e, "Del"))) == "true") continue;
        const auto n = whole_number(common::field_text(e, "G.No"));
        // Groups already found in Speakers.txt win over entries here, and numbers outside 600..699
        // are ignored.
        if (!n || *n < 600 || *n > 699 || groups.contains(*n)) continue;
        groups[*n] = {{"gno", *n},
                      {"name", common::trim(common::field_text(e, "G.Name"))},
                      {"perm", "card.music.speakerGroups." + std::to_string(*n)}};
    }
}

}  // namespace

// resource_allowed() tests each dot prefix of an id. Left as "1.2", a thermostat would have the id
// of thermostat "1" as a prefix and be denied along with it; as "1_2" the two are independent.
std::string safe_resource_part(const ordered_json& value) {
    std::string text = common::json_text(value);
    std::replace(text.begin(), text.end(), '.', '_');
    return text;
}

ordered_json permission_catalog(const std::filesystem::path& support_dir) {
    ordered_json found = ordered_json::array();
    const std::pair<const char*, void (*)(const std::filesystem::path&, ordered_json&)> sources[] = {
        {"kg thermostats read error: ", key_group_thermostats},
        {"swt read error: ", software_thermostats},
        {"midea read error: ", air_conditioner_thermostats}};
    for (const auto& [label, read] : sources) {
        try {
            read(support_dir, found);
        } catch (const std::exception& e) {
            common::log(std::string("permission_catalog: ") + label + e.what());
        }
    }
    ordered_json thermostats = ordered_json::array();
    std::set<std::string> perms;
    for (auto& item : found) {
        // insert() reports true only for a perm not met before. A key group "a.b" and a software
        // thermostat "a_b" share one perm, so only the key group, read first, is listed.
        if (perms.insert(item["perm"].get<std::string>()).second) thermostats.push_back(std::move(item));
    }

    ordered_json speakers = ordered_json::array();
    std::map<long long, ordered_json> groups;
    try {
        speakers_and_groups(support_dir, speakers, groups);
    } catch (const std::exception& e) {
        common::log(std::string("permission_catalog: speakers read error: ") + e.what());
    }
    ordered_json group_list = ordered_json::array();
    // The map iterates in ascending number, so groups from both files come out in one sorted list.
    for (auto& [n, g] : groups) group_list.push_back(std::move(g));
    return {{"thermostats", std::move(thermostats)},
            {"speakers", std::move(speakers)},
            {"speaker_groups", std::move(group_list)}};
}

}  // namespace qiv::web::shell
