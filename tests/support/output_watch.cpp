/*
 * Gathers a child's output by polling its pipe; both public methods add to the same text through
 * read_some, so nothing read by one is lost to the other.
 */
#include "tests/support/output_watch.hpp"

#include <poll.h>
#include <unistd.h>

namespace qiv::test {

bool OutputWatch::read_some(int timeout_ms) {
    if (child_.stdout_fd() < 0) return false;
    pollfd p{child_.stdout_fd(), POLLIN, 0};
    // A timeout counts as still open; the callers decide when to stop.
    if (::poll(&p, 1, timeout_ms) <= 0) return true;
    char buf[4096];
    const ssize_t n = ::read(child_.stdout_fd(), buf, sizeof buf);
    if (n <= 0) return false;
    text_.append(buf, static_cast<std::size_t>(n));
    return true;
}

bool OutputWatch::wait_for(const std::string& needle, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (text_.find(needle) != std::string::npos) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        if (!read_some(static_cast<int>(left.count()))) return text_.find(needle) != std::string::npos;
    }
}

const std::string& OutputWatch::text() {
    // The largest value as a start forces a first pass; the loop ends when a read adds nothing.
    for (std::size_t before = ~std::size_t{0}; before != text_.size();) {
        before = text_.size();
        if (!read_some(0)) break;
    }
    return text_;
}

}  // namespace qiv::test
