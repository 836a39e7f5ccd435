/*
 * Runs the backend as a child process while a reader thread collects its output in text_. The text
 * is kept across restarts, so waits take an offset to avoid matching a line from an earlier run.
 * Both stop() and kill() end the process, then the reader, then drop child_, and only after that
 * can start() be used again.
 */
#include "tests/support/backend_console.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include "tests/support/backend_env.hpp"

namespace qiv::test {

using namespace std::chrono_literals;

BackendConsole::BackendConsole(std::filesystem::path root, std::filesystem::path userdata)
    : root_(std::move(root)), userdata_(std::move(userdata)) {}

BackendConsole::~BackendConsole() {
    stop();
    kill_console_processes(root_);  // what a backend that died left behind
}

bool BackendConsole::start(const std::map<std::string, std::string>& env, std::chrono::milliseconds limit,
                           const std::string& ready) {
    // Also refuses after the backend has died by itself, until stop() or kill() clears child_.
    if (child_) return false;
    common::Child::Options opts;
    opts.pipe_stdout = true;
    opts.extra_env = backend_test_env(root_, userdata_);
    // Applied last, so the caller's values win over the test defaults.
    for (const auto& [k, v] : env) opts.extra_env[k] = v;
    child_ = common::Child::spawn({std::string(QIV_BINARY_DIR) + "/app/QIV_UI"}, opts);
    if (!child_) return false;
    // Taken before the reader starts, so all output of this run lies behind it.
    const std::size_t from = text().size();
    reader_ = std::jthread([this, fd = child_->stdout_fd()](std::stop_token st) {
        char buf[8192];
        while (!st.stop_requested()) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = ::read(fd, buf, sizeof buf);
            // End of output or a read error ends the thread by itself.
            if (n <= 0) return;
            std::lock_guard lk(mu_);
            text_.append(buf, static_cast<std::size_t>(n));
        }
    });
    // On false the child is still held and may be running; it is left to stop(), kill() or the
    // destructor.
    return wait_for(ready, limit, from);
}

void BackendConsole::end_reader() {
    if (!reader_.joinable()) return;
    reader_.request_stop();
    reader_.join();
}

bool BackendConsole::stop() {
    if (!child_) return true;
    const std::size_t from = text().size();
    ::kill(child_->pid(), SIGTERM);
    const bool said = wait_for("✅ QIV Headless Backend stopped", 30s, from);
    const auto rc = child_->wait(15s);
    if (!rc) kill_backend(*child_);
    // The reader uses the child's output descriptor, so it must end before child_ is released.
    end_reader();
    child_.reset();
    return said && rc == 0;
}

void BackendConsole::kill() {
    if (!child_) return;
    kill_backend(*child_);
    end_reader();
    child_.reset();
}

bool BackendConsole::running() {
    return child_ && !child_->poll();
}

pid_t BackendConsole::pid() const {
    return child_ ? child_->pid() : -1;
}

std::string BackendConsole::text() const {
    std::lock_guard lk(mu_);
    return text_;
}

bool BackendConsole::wait_for(const std::string& needle, std::chrono::milliseconds limit,
                              std::size_t from) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        {
            std::lock_guard lk(mu_);
            // Searches the collected text again each time, so a line that arrived in two reads is
            // still found.
            if (text_.find(needle, std::min(from, text_.size())) != std::string::npos) return true;
        }
        // Checked after the search, so even a zero limit looks once.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
}

}  // namespace qiv::test
