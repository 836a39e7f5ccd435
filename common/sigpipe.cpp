/*
 * Blocks SIGPIPE in the calling thread for the guard's lifetime, then removes one raised meanwhile
 * before restoring the old mask. The mask is per thread, so construct and destroy it on the same
 * thread.
 */
#include "common/sigpipe.hpp"

#include <cerrno>
#include <ctime>

#include <pthread.h>

namespace qiv::common {

SigpipeGuard::SigpipeGuard() {
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    // A signal pending before the guard is not ours to swallow.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &block, &old_);
}

SigpipeGuard::~SigpipeGuard() {
    // Swallow a SIGPIPE our writes raised, so it is not delivered once unblocked.
    if (!was_pending_) {
        sigset_t pending;
        sigemptyset(&pending);
        ::sigpending(&pending);
        if (sigismember(&pending, SIGPIPE) == 1) {
            sigset_t only;
            sigemptyset(&only);
            sigaddset(&only, SIGPIPE);
            timespec zero{0, 0};
            // The zero timeout makes this a poll; only an interrupted call is retried.
            while (::sigtimedwait(&only, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace qiv::common
