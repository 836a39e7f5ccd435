/*
 * Runs registered passes repeatedly, each on its own thread. Loops are added first, and start()
 * gives a thread to those registered by then; each thread runs its pass at once, sleeps on the
 * shared clock and repeats until its stop token fires. loops_ owns the loop objects on the heap,
 * so the threads can keep plain pointers to them.
 */
#include "runtime/timer_loops.hpp"

#include "common/clock.hpp"
#include "common/thread_name.hpp"
#include "common/log.hpp"

namespace qiv::runtime {

TimerLoops::TimerLoops(std::shared_ptr<common::Clock> clock)
    : clock_(clock ? std::move(clock) : common::system_clock()) {}

TimerLoops::~TimerLoops() {
    stop();
}

void TimerLoops::add(std::string name, Period period, std::function<void()> pass,
                     std::string failure_prefix) {
    auto loop = std::make_unique<Loop>();
    loop->name = std::move(name);
    loop->period = std::move(period);
    loop->pass = std::move(pass);
    loop->failure_prefix = std::move(failure_prefix);
    std::lock_guard lk(mu_);
    loops_.push_back(std::move(loop));
}

void TimerLoops::add(std::string name, std::chrono::milliseconds period, std::function<void()> pass,
                     std::string failure_prefix) {
    add(std::move(name), Period([period] { return period; }), std::move(pass), std::move(failure_prefix));
}

void TimerLoops::start() {
    std::lock_guard lk(mu_);
    // A second call ends here; assigning a new jthread would stop and join the running one.
    if (started_) return;
    started_ = true;
    common::log("⏱️ Starting timer loops...");
    for (auto& loop : loops_) {
        Loop* l = loop.get();
        l->thread = std::jthread([this, l](std::stop_token st) {
            common::name_this_thread("tick-" + l->name);
            while (!st.stop_requested()) {
                try {
                    l->pass();
                } catch (const std::exception& e) {
                    common::log(l->failure_prefix + e.what());
                } catch (...) {
                    common::log(l->failure_prefix + "unknown error");
                }
                // The period is asked for again after each pass, and the time spent in the pass
                // adds to the interval.
                clock_->sleep_for(l->period(), st);
            }
        });
    }
    common::log("✅ Timer loops started");
}

void TimerLoops::stop() {
    std::vector<Loop*> loops;
    {
        std::lock_guard lk(mu_);
        for (auto& l : loops_) loops.push_back(l.get());
    }
    // mu_ is already released, so a pass that calls names() can finish. All loops are signalled
    // before the first join, so their waits overlap.
    for (auto* l : loops) l->thread.request_stop();
    for (auto* l : loops)
        if (l->thread.joinable()) l->thread.join();
}

bool TimerLoops::running() const {
    std::lock_guard lk(mu_);
    return started_;
}

std::vector<std::string> TimerLoops::names() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (auto& l : loops_) out.push_back(l->name);
    return out;
}

}  // namespace qiv::runtime
