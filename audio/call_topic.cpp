/*
 * Expands a speaker group from a JSON list into its member numbers and builds the text of a
 * speaker command. It keeps no state and sends nothing; callers feed the members through
 * call_topic_targets and place the result in call_topic_command. A missing file, unreadable text,
 * an unknown group and a group without members all come back as an empty vector, so callers must
 * handle that case.
 */
#include "audio/call_topic.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "audio/rtp_session_registry.hpp"
#include "common/fs.hpp"
#include "runtime/stores.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace qiv::audio {

using common::ordered_json;

namespace {

// Strings count only as true, 1 or yes, so "0" and "no" leave an entry in use. Other JSON types go
// by truthiness: 0, null and an empty array or object mean not deleted.
bool del_mark_set(const ordered_json& del) {
    if (del.is_string()) {
        const std::string v = common::to_lower(del.get<std::string>());
        return v == "true" || v == "1" || v == "yes";
    }
    if (del.is_boolean()) return del.get<bool>();
    if (del.is_number()) return del.get<double>() != 0;
    if (del.is_array() || del.is_object()) return !del.empty();
    return false;
}

}  // namespace

bool group_entry_deleted(const ordered_json& entry) {
    return entry.is_object() && entry.contains("Del") && del_mark_set(entry["Del"]);
}

std::vector<std::string> _get_group_members(const std::filesystem::path& given_file, std::string_view group,
                                            const GroupLookup& lookup) {
    const std::string wanted = common::trim(group);
    std::filesystem::path group_file = given_file;
    std::error_code ec;
    // Each candidate is tested before it is replaced, so the loop can end on a last fallback that
    // was not tested; the check below covers it.
    for (const auto& other : lookup.fallback_files) {
        if (std::filesystem::exists(group_file, ec)) break;
        group_file = other;
    }
    if (!std::filesystem::exists(group_file, ec)) {
        common::log("⚠️ Group.txt not found: " + group_file.string());
        return {};
    }
    // A file cut short or emptied by something else gives the last good copy.
    auto text = runtime::read_store(group_file);
    auto parsed = text ? common::parse_json(*text) : std::nullopt;
    if (!parsed || !parsed->is_array()) {
        common::log("❌ Group.txt could not be read: " + group_file.string());
        return {};
    }
    for (const auto& entry : *parsed) {
        if (!entry.is_object()) continue;
        const std::string no = common::trim(port_value_text(entry.value("G.No", ordered_json(nullptr))));
        if (no != wanted) continue;
        // A deleted record does not end the search: a later one with the same number can still
        // match.
        if (group_entry_deleted(entry)) continue;
        const ordered_json list = entry.value("Extension.List", ordered_json(nullptr));
        std::vector<std::string> members;
        if (list.is_array()) {
            for (const auto& m : list)
                if (auto t = port_value_text(m); !t.empty()) members.push_back(t);
            // An empty array ends the search here unless first_with_members is set, whereas an
            // empty string list lets the search go on.
            if (!members.empty() || !lookup.first_with_members) return members;
        }
        if (list.is_string()) {
            std::string s = list.get<std::string>();
            // Both separators are accepted: "12#13, 14" gives 12, 13 and 14.
            std::replace(s.begin(), s.end(), '#', ',');
            for (const auto& part : common::split(s, ','))
                if (auto t = common::trim(part); !t.empty()) members.push_back(t);
            if (!members.empty()) return members;
        }
    }
    common::log("⚠️ Group " + wanted + " not found in Group.txt");
    return {};
}

bool is_group_port(std::string_view port) {
    const std::string p(port);
    if (p.empty() || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    // The length test comes first so that stol is not given a number too large for a 32-bit long,
    // which would throw. Up to nine digits go by value: 599 is no group, 600 is.
    return p.size() > 9 || std::stol(p) >= 600;
}

std::string call_topic_targets(const std::vector<std::string>& speakers) {
    std::string out = common::join(speakers, ", ");
    out.erase(std::remove(out.begin(), out.end(), '"'), out.end());
    return out;
}

std::string call_topic_command(std::string_view head, std::string_view verb, std::string_view targets,
                               std::string_view console_name) {
    std::string msg(head);
    msg += "#";
    msg += verb;
    msg += "#[";
    msg += targets;
    msg += "]#";
    msg += console_name;
    return msg;
}

}  // namespace qiv::audio
