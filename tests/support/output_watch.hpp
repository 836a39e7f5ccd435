#pragma once
// Collects what a child process writes to its piped stdout and waits for a text to appear.
#include <chrono>
#include <string>

#include "common/proc.hpp"

namespace qiv::test {

class OutputWatch {
public:
    explicit OutputWatch(common::Child& child) : child_(child) {}
    // Reads until `needle` has appeared (true) or `timeout` passed / the pipe closed (false).
    bool wait_for(const std::string& needle, std::chrono::milliseconds timeout);
    // Everything the child wrote so far, read up to now (a failure message shows it all).
    const std::string& text();

private:
    bool read_some(int timeout_ms);  // false once the pipe closed
    common::Child& child_;
    std::string text_;
};

}  // namespace qiv::test
