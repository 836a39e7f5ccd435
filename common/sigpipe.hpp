#pragma once
// While alive, a write into a pipe or socket whose reader has gone fails with EPIPE on this
// thread instead of killing the process with SIGPIPE.
#include <csignal>

namespace qiv::common {

class SigpipeGuard {
public:
    SigpipeGuard();
    ~SigpipeGuard();
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    sigset_t old_;
    bool was_pending_ = false;
};

}  // namespace qiv::common
