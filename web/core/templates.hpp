#pragma once
// Mustache page templates from one folder. Every template also gets the whole page context as
// JSON text in `page_context_json` (safe inside a <script> element), for the page's scripts.
#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qiv::web::core {

class TemplateEngine {
public:
    explicit TemplateEngine(std::filesystem::path dir);

    // A value every template sees unless the page context has the same key (e.g. `asset_v`).
    void set_global(const std::string& key, const nlohmann::json& value);

    // Renders the template file `name` (inside the folder only; {{> other}} loads other.html
    // or other). nullopt with `error` when it is missing or does not parse.
    std::optional<std::string> render(std::string_view name, const nlohmann::json& context,
                                      std::string* error = nullptr) const;
    std::optional<std::string> render_text(std::string_view text, const nlohmann::json& context,
                                           std::string* error = nullptr) const;

    // JSON for an inline script: "<", ">" and "&" written as \u escapes.
    static std::string script_json(const nlohmann::json& value);

private:
    std::optional<std::string> load(std::string_view name) const;

    std::filesystem::path dir_;
    mutable std::mutex mu_;
    struct Cached {
        std::filesystem::file_time_type mtime;
        std::string text;
    };
    mutable std::map<std::string, Cached> cache_;
    std::map<std::string, std::string> globals_;  // key -> JSON text
};

}  // namespace qiv::web::core
