#pragma once
// The program's log lines while the object lives, read back from a file.
#include <filesystem>
#include <string>

#include "common/fs.hpp"
#include "common/log.hpp"

namespace qiv::test {

class LogCapture {
public:
    explicit LogCapture(const std::filesystem::path& dir) : file_(dir / "log.txt") {
        common::log_open(file_, false);
    }
    ~LogCapture() { common::log_close(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::string text() const { return common::read_file(file_).value_or(""); }
    bool has(const std::string& line) const { return text().find(line) != std::string::npos; }

private:
    std::filesystem::path file_;
};

}  // namespace qiv::test
