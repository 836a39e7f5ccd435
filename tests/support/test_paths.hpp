#pragma once
// Temporary folders for tests; removed when the object goes away.
#include <filesystem>
#include <string>

namespace qiv::test {

class TempDir {
public:
    explicit TempDir(const std::string& prefix = "qiv-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace qiv::test
