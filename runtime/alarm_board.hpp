#pragma once
// The last alarm message (`ZEM_Alarm`) and its "new" flag (`Alarm_Show`): the alarm handler
// posts, the 1.5 s dialog pass shows it once.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace qiv::runtime {

struct AlarmMessage {
    std::string color = "white";
    bool state = false;
    std::string name;
    std::string text;
};

// A `ZEM_Alarm` message as the backend keeps it: `state` true for true or the texts "true", "1",
// "yes", "on"; `color` lower case. nullopt for anything but a JSON object.
std::optional<AlarmMessage> parse_alarm_message(const std::string& payload);

// The notification type of an alarm colour: "error" for red, "warning" for orange and yellow.
std::string alarm_notification_type(const std::string& color);

// `_load_alarm_sos_settings`: writes the default SOS and alarm record (compact JSON) when
// alarm_sos.txt is missing or empty. True when it wrote one.
bool ensure_alarm_sos_settings(const std::filesystem::path& support_dir);

class AlarmBoard {
public:
    void post(AlarmMessage msg);
    std::optional<AlarmMessage> last() const;
    // `_loop_dialog`: logs "🚨 Alarm: {color} - {text} - {name}" for a new active alarm and
    // clears the flag. Returns the logged line, if any.
    std::optional<std::string> dialog_pass();

private:
    mutable std::mutex mu_;
    std::optional<AlarmMessage> msg_;
    bool show_ = false;
};

}  // namespace qiv::runtime
