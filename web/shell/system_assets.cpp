/*
 * Maps a fixed set of static names to font and style files installed by system packages. The
 * requested name is only compared with the table and never joined to a path, so a name outside it,
 * including one with "../", finds nothing.
 */
#include "web/shell/system_assets.hpp"

#include <array>
#include <utility>

namespace qiv::web::shell {

namespace {

// Name below /static/ -> the packaged file (fonts-font-awesome, fonts-noto-core). The style
// sheet names its fonts as ../fonts/, which this table keeps.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kAssets = {{
    {"css/font-awesome.min.css", "/usr/share/fonts-font-awesome/css/font-awesome.min.css"},
    {"fonts/fontawesome-webfont.woff2", "/usr/share/fonts-font-awesome/fonts/fontawesome-webfont.woff2"},
    {"fonts/fontawesome-webfont.woff", "/usr/share/fonts-font-awesome/fonts/fontawesome-webfont.woff"},
    {"fonts/fontawesome-webfont.ttf", "/usr/share/fonts-font-awesome/fonts/fontawesome-webfont.ttf"},
    {"fonts/fontawesome-webfont.eot", "/usr/share/fonts-font-awesome/fonts/fontawesome-webfont.eot"},
    {"fonts/fontawesome-webfont.svg", "/usr/share/fonts-font-awesome/fonts/fontawesome-webfont.svg"},
    {"fonts/NotoSansArabic-Regular.ttf", "/usr/share/fonts/truetype/noto/NotoSansArabic-Regular.ttf"},
    {"fonts/NotoSansArabic-Bold.ttf", "/usr/share/fonts/truetype/noto/NotoSansArabic-Bold.ttf"},
}};

}  // namespace

// Returns nullopt both for an unknown name and for a known one whose package file is absent.
std::optional<std::filesystem::path> system_asset(std::string_view static_name) {
    for (const auto& [name, file] : kAssets) {
        if (name != static_name) continue;
        std::error_code ec;
        // Tested on each call, so a package installed later is picked up without a restart. The
        // error_code overload keeps a missing file from throwing.
        if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
        return std::filesystem::path(file);
    }
    return std::nullopt;
}

}  // namespace qiv::web::shell
