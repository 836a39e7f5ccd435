#include "web/media/speaker_routes.hpp"

#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "web/core/http.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <set>

namespace qiv::web::media {

using nlohmann::ordered_json;

namespace {

std::string cell_text(const ordered_json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "";
    return v.dump();
}

std::optional<long long> whole(std::string_view text) {
    const std::string t = common::trim(text);
    if (t.empty() || t.size() > 12 ||
        !std::all_of(t.begin(), t.end(), [](unsigned char c) { return std::isdigit(c); }))
        return std::nullopt;
    return std::stoll(t);
}

bool cell_bool(const ordered_json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    const std::string t = common::trim(cell_text(v));
    return !t.empty() && t != "0" && common::to_lower(t) != "false";
}

long long group_number(const ordered_json& g) {
    return whole(cell_text(g["number"])).value_or(0);
}

void sort_groups(ordered_json& groups) {
    std::stable_sort(groups.begin(), groups.end(), [](const ordered_json& a, const ordered_json& b) {
        return group_number(a) < group_number(b);
    });
}

}  // namespace

ordered_json speaker_list(const std::filesystem::path& support_dir) {
    ordered_json speakers = ordered_json::array(), groups = ordered_json::array();
    const auto text = common::read_file(support_dir / "Speakers.txt");
    const auto rows = text && !common::trim(*text).empty() ? common::parse_json(*text) : std::nullopt;
    if (rows && rows->is_array()) {
        for (const auto& row : *rows) {
            if (!row.is_array() || row.size() < 16) continue;
            const std::string number = cell_text(row[2]);
            const auto base = whole(number.substr(0, number.find('#')));
            if (base && *base > 599) {
                if (*base <= 699)
                    groups.push_back({{"number", std::to_string(*base)}, {"name", cell_text(row[0])}});
                continue;
            }
            const bool online = cell_text(row[15]) == "1";
            const std::string cpu = cell_text(row[8]);
            speakers.push_back({{"name", cell_text(row[0])},
                                {"ip", cell_text(row[1])},
                                {"spNo", number},
                                {"volume", whole(cell_text(row[3])).value_or(0)},
                                {"mute", cell_bool(row[4])},
                                {"cpu", cpu.empty() ? "0%" : cpu},
                                {"mac", cell_text(row[10])},
                                {"status", online ? "online" : "offline"},
                                {"model", cell_text(row[12])},
                                {"version", cell_text(row[13])},
                                {"playback", ""},
                                {"fwNew", false},
                                {"lastUpdate", row[14]},
                                {"isOnline", online}});
        }
    }
    sort_groups(groups);
    try {
        const auto file = common::read_file(support_dir / "Group.txt");
        const auto entries = file ? common::parse_json(*file) : std::nullopt;
        if (entries && entries->is_array()) {
            std::set<long long> listed;
            for (const auto& g : groups) listed.insert(group_number(g));
            for (const auto& e : *entries) {
                if (!e.is_object() || !e.contains("G.No")) continue;
                const auto n = whole(cell_text(e["G.No"]));
                if (!n || listed.count(*n)) continue;
                listed.insert(*n);
                groups.push_back(
                    {{"number", std::to_string(*n)},
                     {"name", e.contains("G.Name") ? common::trim(cell_text(e["G.Name"])) : ""}});
            }
            sort_groups(groups);
        }
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ speaker groups not merged: ") + e.what());
    }
    return {{"success", true}, {"speakers", speakers}, {"groups", groups}};
}

void register_speaker_list_route(core::Router& router, std::filesystem::path support_dir) {
    router.get("/api/speakers/list", [support_dir = std::move(support_dir)](core::Request&) {
        try {
            return core::Response::json(speaker_list(support_dir));
        } catch (const std::exception& e) {
            return core::Response::json(
                ordered_json{{"error", std::string("خطا در دریافت لیست بلندگوها: ") + e.what()}}, 500);
        }
    });
}

}  // namespace qiv::web::media
