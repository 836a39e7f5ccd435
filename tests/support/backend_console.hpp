#pragma once
// A real QIV_UI for process tests that push it hard: its output is read all the time on a thread
// of its own (a backend that logs a lot must never block on a full pipe while the test is busy
// elsewhere), and it can be stopped cleanly or killed outright, then started again on the same
// install root.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/proc.hpp"

namespace qiv::test {

class BackendConsole {
public:
    // `root` and `userdata` as backend_test_env (tests/support/backend_env.hpp) takes them.
    BackendConsole(std::filesystem::path root, std::filesystem::path userdata);
    ~BackendConsole();  // stops a running backend; kills what one left behind
    BackendConsole(const BackendConsole&) = delete;
    BackendConsole& operator=(const BackendConsole&) = delete;

    // Starts QIV_UI (`env` added to its environment) and waits for `ready` (its start line unless
    // given) in what it prints.
    bool start(const std::map<std::string, std::string>& env = {},
               std::chrono::milliseconds limit = std::chrono::seconds(90),
               const std::string& ready = "✅ QIV Headless Backend started successfully!");
    // SIGTERM and the farewell line; true when it stopped cleanly with code 0.
    bool stop();
    // SIGKILL to it and everything it started.
    void kill();
    bool running();
    pid_t pid() const;

    // Everything every backend of this console printed so far.
    std::string text() const;
    // Waits until `needle` appears in the output after `from` (a size of text()).
    bool wait_for(const std::string& needle, std::chrono::milliseconds limit, std::size_t from = 0) const;

private:
    void end_reader();

    std::filesystem::path root_, userdata_;
    std::unique_ptr<common::Child> child_;
    mutable std::mutex mu_;
    std::string text_;
    std::jthread reader_;
};

}  // namespace qiv::test
