#pragma once
// The last alarm message (`ZEM_Alarm`) and its "new" flag (`Alarm_Show`): the alarm handler
// posts, the 1.5 s dialog pass shows it once.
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
