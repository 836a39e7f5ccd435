#include "common/outbox.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "common/log.hpp"

namespace qiv::common {

namespace {
// The outboxes whose owner's lock this thread holds through a Guard, innermost last.
thread_local std::vector<const Outbox*> t_held;
}  // namespace

void Outbox::enter() {
    t_held.push_back(this);
}

void Outbox::leave() {
    if (auto it = std::find(t_held.rbegin(), t_held.rend(), this); it != t_held.rend())
        t_held.erase(std::next(it).base());
}

bool Outbox::held_here() const {
    return std::find(t_held.begin(), t_held.end(), this) != t_held.end();
}

void Outbox::add(Send send) {
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(send));
}

void Outbox::post(Send send) {
    add(std::move(send));
    flush();
}

void Outbox::flush() {
    if (held_here()) return;  // the Guard flushes once the owner's lock is released
    std::unique_lock lk(mu_);
    if (sending_) return;
    sending_ = true;
    while (!queue_.empty()) {
        Send send = std::move(queue_.front());
        queue_.pop_front();
        lk.unlock();
        try {
            if (send) send();
        } catch (const std::exception& e) {
            log(std::string("⚠️ queued publish failed: ") + e.what());
        }
        lk.lock();
    }
    sending_ = false;
}

}  // namespace qiv::common
