#pragma once
// Default files written into the support directory at start-up when they are missing.
#include <nlohmann/json_fwd.hpp>

#include <string>
#include <utility>
#include <vector>

namespace qiv::web::shell {

// (file name, content) in the order they are created.
std::vector<std::pair<std::string, nlohmann::ordered_json>> support_file_defaults();

// Creates the support directory and every missing default file; an existing file is never
// touched. Returns the names created.
std::vector<std::string> ensure_support_files();

}  // namespace qiv::web::shell
