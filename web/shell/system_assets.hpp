#pragma once
// Files under /static/ that the pages name and Debian's font packages provide (the icon font
// with its style sheet, the Persian and Arabic text face): served from the packages' folders
// when the install tree holds no copy of its own, so the pages never fetch them from outside.
#include <filesystem>
#include <optional>
#include <string_view>

namespace qiv::web::shell {

// The packaged file for a path below /static/ ("fonts/NotoSansArabic-Regular.ttf"), when it
// is one of the known names and the file exists.
std::optional<std::filesystem::path> system_asset(std::string_view static_name);

}  // namespace qiv::web::shell
