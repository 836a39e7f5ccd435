#include "runtime/alarm_board.hpp"

#include "common/log.hpp"

namespace qiv::runtime {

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
        show_ = false;
        msg = msg_;
    }
    if (!msg || !msg->state) return std::nullopt;
    const std::string line = "🚨 Alarm: " + msg->color + " - " + msg->text + " - " + msg->name;
    common::log(line);
    return line;
}

}  // namespace qiv::runtime
