/*
 * Makes a uniquely named folder under the system's temporary directory and deletes it with the
 * object.
 */
#include "tests/support/test_paths.hpp"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace qiv::test {

TempDir::TempDir(const std::string& prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    // mkdtemp replaces the X's in tmpl itself, so tmpl then holds the real path.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // The error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace qiv::test
