#pragma once
// The pages' texts from <install root>/i18n/translations.json, read again when the file's time
// or size changes: the ready answers of /api/i18n/translations, and each language's texts for
// the templates, so a page comes with its texts in its first bytes.
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace qiv::web::core {
class Response;
}

namespace qiv::web::shell {

class PageStrings {
public:
    explicit PageStrings(std::filesystem::path file);
    ~PageStrings();

    // The translations answer for "fa", "en" or "ar": 200 with its weak entity tag, 304 when
    // `if_none_match` names it, 404 without the file. Throws when the file is unreadable or
    // not JSON.
    core::Response answer(const std::string& language, const std::string& if_none_match);

    // The language's texts with their dotted keys as nested objects ("music.play" under
    // "music", "play"), for `{{t.music.play}}`; {} when the file is missing or broken.
    nlohmann::json nested(const std::string& language);

private:
    struct Ready;
    // Re-reads the file when it changed; false when it cannot be statted.
    bool refresh();

    std::filesystem::path file_;
    std::mutex mu_;
    std::optional<std::pair<long long, std::uintmax_t>> key_;
    std::array<std::unique_ptr<Ready>, 3> ready_;
};

}  // namespace qiv::web::shell
