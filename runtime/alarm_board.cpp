/*
 * Turns alarm payloads into messages, holds the latest one for display and writes the default
 * alarm settings. A message given to post() raises a flag, and the next dialog_pass() takes the
 * flag down and returns the line to show. Both work under one lock, so they may run on different
 * threads.
 */
#include "runtime/alarm_board.hpp"

#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "common/store_file.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace qiv::runtime {

std::optional<AlarmMessage> parse_alarm_message(const std::string& payload) {
    const auto doc = common::parse_json(payload);
    if (!doc || !doc->is_object()) return std::nullopt;
    AlarmMessage msg;
    if (const auto it = doc->find("state"); it != doc->end()) {
        if (it->is_boolean()) {
            msg.state = it->get<bool>();
        } else {
            // Text and numbers are compared after trimming and lower-casing, so " ON " becomes
            // "on" and counts as true.
            const std::string t = common::to_lower(common::trim(common::field_text(*doc, "state")));
            msg.state = t == "true" || t == "1" || t == "yes" || t == "on";
        }
    }
    msg.color = common::to_lower(common::field_text(*doc, "color", "white"));
    msg.name = common::field_text(*doc, "name");
    msg.text = common::field_text(*doc, "text");
    return msg;
}

std::string alarm_notification_type(const std::string& color) {
    if (color == "red") return "error";
    if (color == "orange" || color == "yellow") return "warning";
    return "info";
}

bool ensure_alarm_sos_settings(const std::filesystem::path& support_dir) {
    const auto file = support_dir / "alarm_sos.txt";
    std::error_code ec;
    // On failure file_size returns the largest possible value, so without the ec test an
    // unreadable size would pass for a filled file.
    if (std::filesystem::exists(file, ec) && std::filesystem::file_size(file, ec) > 0 && !ec) return false;
    nlohmann::ordered_json rec = nlohmann::ordered_json::object();
    const auto slots = [&rec](const std::string& prefix, const std::string& suffix,
                              const nlohmann::ordered_json& value) {
        // Writes seven keys per call: "sos" with "_No" gives sos1_No to sos7_No.
        for (int i = 1; i <= 7; ++i) rec[prefix + std::to_string(i) + suffix] = value;
    };
    slots("sos", "_active", false);
    slots("sos", "_No", 0);
    slots("sos", "_hoshdar", "");
    slots("alarm", "_active", false);
    slots("alarm", "_No", 0);
    slots("alarm", "_time", 0);
    slots("alarm", "_hoshdar", "");
    rec["sosvol"] = 5;
    slots("sosvol", "", 5);
    slots("alarmvol", "", 5);
    std::string error;
    if (!common::write_store(file, common::dumps(rec, common::JsonStyle::Compact), &error)) {
        common::log("⚠️ alarm_sos.txt not written: " + error);
        return false;
    }
    return true;
}

// A second post before the next pass replaces the first, which is then never shown.
void AlarmBoard::post(AlarmMessage msg) {
    std::lock_guard lk(mu_);
    msg_ = std::move(msg);
    show_ = true;
}

std::optional<AlarmMessage> AlarmBoard::last() const {
    std::lock_guard lk(mu_);
    return msg_;
}

std::optional<std::string> AlarmBoard::dialog_pass() {
    std::optional<AlarmMessage> msg;
    {
        std::lock_guard lk(mu_);
        if (!show_) return std::nullopt;
        // Cleared before the state is looked at, so an inactive alarm uses up the flag without a
        // line.
        show_ = false;
        msg = msg_;
    }
    if (!msg || !msg->state) return std::nullopt;
    const std::string line = "🚨 Alarm: " + msg->color + " - " + msg->text + " - " + msg->name;
    common::log(line);
    return line;
}

}  // namespace qiv::runtime
