/*
 * Answers the speaker requests from two JSON files in the support folder and registers their
 * routes. Listing reads Speakers.txt, parts its rows into speakers and groups by number, and adds
 * the groups found only in Group.txt. Muting and deleting go through change_rows, which edits the
 * rows inside the locked file update and reports the file's state, so the handlers can choose
 * between 404 and 500. One shared context carries the folder, the access check and the publisher
 * to the handlers, and the group routes get the same one.
 */
#include "web/media/speaker_routes.hpp"

#include "audio/speaker_fw.hpp"
#include "audio/speakers_status.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/json_truth.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "web/core/http.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <set>

namespace qiv::web::media {

using nlohmann::ordered_json;

namespace {

// Takes digits only, without a sign: " 0612 " gives 612, "-3" gives nothing. Twelve digits at most
// keep std::stoll within range.
std::optional<long long> whole(std::string_view text) {
    const std::string t = common::trim(text);
    if (t.empty() || t.size() > 12 ||
        !std::all_of(t.begin(), t.end(), [](unsigned char c) { return std::isdigit(c); }))
        return std::nullopt;
    return std::stoll(t);
}

// Reads a flag cell whichever way it was written: true, a nonzero number, or a text other than
// blank, "0" and "false" in any case of letters.
bool cell_bool(const ordered_json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    const std::string t = common::trim(common::json_text(v));
    return !t.empty() && t != "0" && common::to_lower(t) != "false";
}

// `g` must have a "number" key, since reading a const object does not add a missing one; the
// groups built in speaker_list all have it. Unreadable text counts as 0 and sorts first.
long long group_number(const ordered_json& g) {
    return whole(common::json_text(g["number"])).value_or(0);
}

// The stable sort keeps groups of equal number in the order they were added.
void sort_groups(ordered_json& groups) {
    std::stable_sort(groups.begin(), groups.end(), [](const ordered_json& a, const ordered_json& b) {
        return group_number(a) < group_number(b);
    });
}

}  // namespace

ordered_json speaker_list(const std::filesystem::path& support_dir) {
    ordered_json speakers = ordered_json::array(), groups = ordered_json::array();
    // A missing, blank or unparsable registry leaves the speakers empty instead of failing, and
    // the groups of Group.txt are still listed.
    const auto text = common::read_file(support_dir / "Speakers.txt");
    const auto rows = text && !common::trim(*text).empty() ? common::parse_json(*text) : std::nullopt;
    if (rows && rows->is_array()) {
        for (const auto& row : *rows) {
            // Cells up to index 15 are read below, so a shorter row is skipped whole.
            if (!row.is_array() || row.size() < 16) continue;
            const std::string number = common::json_text(row[2]);
            // Only the part before "#" decides what the row is: "612#2" gives 612. Without a "#",
            // find returns npos and the whole text is used.
            const auto base = whole(number.substr(0, number.find('#')));
            // Numbers 600 to 699 are groups, and higher ones are left out altogether. A number
            // that cannot be read does not enter this branch, so its row is listed as a speaker.
            if (base && *base > 599) {
                if (*base <= 699)
                    groups.push_back(
                        {{"number", std::to_string(*base)}, {"name", common::json_text(row[0])}});
                continue;
            }
            const bool online = common::json_text(row[15]) == "1";
            const std::string cpu = common::json_text(row[8]);
            speakers.push_back({{"name", common::json_text(row[0])},
                                {"ip", common::json_text(row[1])},
                                {"spNo", number},
                                {"volume", whole(common::json_text(row[3])).value_or(0)},
                                {"mute", cell_bool(row[4])},
                                {"cpu", cpu.empty() ? "0%" : cpu},
                                {"mac", common::json_text(row[10])},
                                {"status", online ? "online" : "offline"},
                                {"model", common::json_text(row[12])},
                                {"version", common::json_text(row[13])},
                                {"playback", audio::speaker_fw::speaker_playback(row)},
                                {"fwNew", audio::speaker_fw::is_vodizud(common::json_text(row[13]))},
                                {"lastUpdate", row[14]},
                                {"isOnline", online}});
        }
    }
    sort_groups(groups);
    // Failures while merging Group.txt are logged and end here, so the speakers already collected
    // are still returned.
    try {
        const auto file = common::read_file(support_dir / "Group.txt");
        const auto entries = file ? common::parse_json(*file) : std::nullopt;
        if (entries && entries->is_array()) {
            // Holds the numbers already taken, so a group from Speakers.txt wins over one of the
            // same number in Group.txt, and a number repeated in Group.txt is added once.
            std::set<long long> listed;
            for (const auto& g : groups) listed.insert(group_number(g));
            for (const auto& e : *entries) {
                if (!e.is_object() || !e.contains("G.No")) continue;
                const auto n = whole(common::json_text(e["G.No"]));
                if (!n || listed.count(*n)) continue;
                listed.insert(*n);
                groups.push_back(
                    {{"number", std::to_string(*n)},
                     {"name", e.contains("G.Name") ? common::trim(common::json_text(e["G.Name"])) : ""}});
            }
            sort_groups(groups);
        }
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ speaker groups not merged: ") + e.what());
    }
    return {{"success", true}, {"speakers", speakers}, {"groups", groups}};
}

namespace {

using core::Request;
using core::Response;

Response error_answer(int status, const std::string& error) {
    return Response::json(ordered_json{{"error", error}}, status);
}

std::string lower_trimmed(const ordered_json& v) {
    return common::to_lower(common::trim(common::json_text(v)));
}

// Why Speakers.txt could not be used: unreadable, or not a list.
Response unreadable_speakers(const std::filesystem::path& file) {
    // Reads the file again only to choose the message: JSON that parses was no list, text that
    // does not parse is invalid JSON, and no text means the file was not readable. It runs after
    // the update has already reported the file as unusable.
    const auto text = common::read_file(file);
    if (text && common::parse_json(*text)) return error_answer(500, "فرمت فایل Speakers.txt نامعتبر است");
    return error_answer(500, std::string("خطا در خواندن فایل: ") + (text ? "invalid JSON" : "not readable"));
}

// Carries the outcome out of the locked update. `saved` is false both when the change asked for no
// save and when writing failed, so callers first check whether a row matched.
struct RowsChange {
    audio::SpeakersFileState state = audio::SpeakersFileState::Rows;
    bool saved = false;
    std::string error;
};

// Changes the registry's rows under its locks; `change` sees them only when the file holds a list
// and says whether to save.
RowsChange change_rows(const std::filesystem::path& file, const std::function<bool(ordered_json&)>& change) {
    RowsChange r;
    r.saved = audio::update_speakers_file(
        file,
        [&](ordered_json& rows, audio::SpeakersFileState s) {
            // The state is noted before `change` is considered, so the caller learns it even when
            // the rows are not offered for change.
            r.state = s;
            return s == audio::SpeakersFileState::Rows && change(rows);
        },
        &r.error);
    return r;
}

// `update_speaker_mute`: cell 4 and the time of the first row with that MAC.
Response mute(const SpeakerRoutesContext& ctx, const Request& req) {
    const auto body = req.json_body();
    if (!body || !body->is_object()) return error_answer(400, "دادههای ارسالی نامعتبر است");
    const std::string mac = common::trim(common::json_text(body->value("mac_address", ordered_json())));
    if (mac.empty()) return error_answer(400, "MAC address الزامی است");
    const bool muted = common::flag_value(body->value("mute", ordered_json()));
    const auto file = ctx.support_dir / "Speakers.txt";
    // Seconds since the epoch with a fraction, taken once before the file is locked.
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    bool found = false;
    const auto r = change_rows(file, [&](ordered_json& rows) {
        for (auto& row : rows) {
            // The MAC is in cell 10, so a match needs at least 11 cells. Both sides are compared
            // trimmed and in lower case.
            if (!row.is_array() || row.size() < 11 || lower_trimmed(row[10]) != common::to_lower(mac))
                continue;
            // Rows of older speakers may end before the time cell.
            while (row.size() < 15) row.push_back("");
            row[4] = muted ? 1 : 0;
            row[14] = now;
            found = true;
            // Returning true asks for the save and ends the search, so a second row with the same
            // MAC stays as it is.
            return true;
        }
        return false;
    });
    // The file's state is checked before `found`, which is also false when the rows were never
    // looked at; otherwise a missing file would be reported as a missing speaker.
    if (r.state == audio::SpeakersFileState::Missing) return error_answer(404, "فایل Speakers.txt یافت نشد");
    if (r.state == audio::SpeakersFileState::Unreadable) return unreadable_speakers(file);
    if (!found) return error_answer(404, "بلندگو با MAC address " + mac + " یافت نشد");
    if (!r.saved) return error_answer(500, "خطا در ذخیره فایل: " + r.error);

    // Through the web's one publisher: a click never opens a broker connection of its own.
    if (ctx.publish)
        ctx.publish("music/speaker_mute",
                    common::dumps(ordered_json{{"mac", mac}, {"mute", muted}}, common::JsonStyle::Compact),
                    false);
    return Response::json(
        ordered_json{{"success", true},
                     {"message", std::string("وضعیت mute بهروزرسانی شد: ") + (muted ? "mute" : "unmute")}});
}

// `delete_speaker_from_ui`: every row of that MAC or that number.
Response forget(const SpeakerRoutesContext& ctx, const Request& req) {
    const auto body = req.json_body();
    // A body that is no object gives no fields, which ends in the 400 below.
    const ordered_json fields = body && body->is_object() ? *body : ordered_json::object();
    const std::string mac =
        common::to_lower(common::trim(common::json_text(fields.value("mac", ordered_json()))));
    const std::string number = common::trim(common::json_text(fields.value("spNo", ordered_json())));
    if (mac.empty() && number.empty()) return error_answer(400, "MAC address یا شماره بلندگو الزامی است");
    const auto file = ctx.support_dir / "Speakers.txt";
    std::size_t removed = 0;
    const auto r = change_rows(file, [&](ordered_json& rows) {
        ordered_json kept = ordered_json::array();
        for (auto& row : rows) {
            // Empty criteria are left out of the match; otherwise a request with just a number
            // would also remove rows whose MAC cell is blank. The number must equal the whole
            // cell, so "612" does not match "612#2".
            const bool match =
                row.is_array() &&
                ((!mac.empty() && row.size() > 10 && lower_trimmed(row[10]) == mac) ||
                 (!number.empty() && row.size() > 2 && common::trim(common::json_text(row[2])) == number));
            if (match)
                ++removed;
            else
                kept.push_back(std::move(row));
        }
        // Rows were moved into `kept`, so it must be put back even when nothing matched; the
        // result then tells the update not to save.
        rows = std::move(kept);
        return removed > 0;
    });
    if (r.state == audio::SpeakersFileState::Unreadable) return unreadable_speakers(file);
    // A missing file ends here too, since nothing was removed, and gets the same 404 as an unknown
    // speaker.
    if (removed == 0) return error_answer(404, "بلندگو پیدا نشد");
    if (!r.saved) return error_answer(500, "خطا در نوشتن فایل: " + r.error);
    return Response::json(ordered_json{{"success", true}, {"message", "بلندگو با موفقیت حذف شد"}});
}

}  // namespace

void register_speaker_routes(core::Router& router, SpeakerRoutesContext given) {
    auto ctx = std::make_shared<const SpeakerRoutesContext>(std::move(given));
    router.get("/api/speakers/list", [ctx](Request&) {
        try {
            return Response::json(speaker_list(ctx->support_dir));
        } catch (const std::exception& e) {
            return error_answer(500, std::string("خطا در دریافت لیست بلندگوها: ") + e.what());
        }
    });
    // Both change stored files: the console itself or a logged-in user.
    const auto guarded = [ctx](const char* failure,
                               Response (*handler)(const SpeakerRoutesContext&, const Request&)) {
        // The handler gets the prefix as a bare pointer, so `failure` must outlive the route, as
        // the string literals passed below do.
        return [ctx, failure, handler](Request& req) {
            // An unset check refuses, and the refusal comes before the handler runs, so the stored
            // files are not touched.
            if (!ctx->may_control || !ctx->may_control(req))
                return Response::json(ordered_json{{"success", false}, {"error", "not_logged_in"}}, 401);
            try {
                return handler(*ctx, req);
            } catch (const std::exception& e) {
                return error_answer(500, failure + std::string(e.what()));
            }
        };
    };
    router.post("/api/speakers/mute", guarded("خطا در بهروزرسانی وضعیت mute: ", mute));
    router.post("/api/speakers/delete", guarded("خطا در حذف بلندگو: ", forget));
    register_speaker_group_routes(router, ctx);
}

}  // namespace qiv::web::media
