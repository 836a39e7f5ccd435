/*
 * Renders mustache templates from one folder with a JSON context. render() gets the text from
 * load(), which caches it by modification time, and render_text() merges globals and context,
 * converts them to mustache data and offers the folder's files as partials. The mutex is taken
 * only for the cache, so set_global() must not run alongside a render.
 */
#include "web/core/templates.hpp"

#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/safe_path.hpp"

#include <kainjow/mustache.hpp>
#include <nlohmann/json.hpp>

namespace qiv::web::core {

namespace mstch = kainjow::mustache;
using nlohmann::json;

namespace {

mstch::data to_data(const json& v) {
    switch (v.type()) {
        case json::value_t::object: {
            mstch::data d{mstch::data::type::object};
            for (auto it = v.begin(); it != v.end(); ++it) d.set(it.key(), to_data(it.value()));
            return d;
        }
        case json::value_t::array: {
            mstch::data d{mstch::data::type::list};
            for (const auto& item : v) d.push_back(to_data(item));
            return d;
        }
        case json::value_t::string:
            return mstch::data{v.get<std::string>()};
        case json::value_t::boolean:
            return mstch::data{v.get<bool>() ? mstch::data::type::bool_true : mstch::data::type::bool_false};
        case json::value_t::null:
            // Null acts as false: a section on it is skipped and its inverted section is shown.
            return mstch::data{mstch::data::type::bool_false};
        // A number becomes text, so 0 reaches the template as the string "0", not as false.
        default:
            return mstch::data{v.dump()};  // numbers as JSON writes them
    }
}

}  // namespace

TemplateEngine::TemplateEngine(std::filesystem::path dir) : dir_(std::move(dir)) {}

void TemplateEngine::set_global(const std::string& key, const json& value) {
    globals_[key] = value.dump();
}

std::string TemplateEngine::script_json(const json& value) {
    std::string text = common::dumps(value, common::JsonStyle::Compact);
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '<':
                out += "\\u003c";
                break;
            case '>':
                out += "\\u003e";
                break;
            case '&':
                out += "\\u0026";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

std::optional<std::string> TemplateEngine::load(std::string_view name) const {
    auto path = common::safe_join(dir_, name);
    if (!path) return std::nullopt;
    std::error_code ec;
    // The time is taken before the file is read. If the file changes in between, the cache keeps
    // the older time and the next call reads again.
    auto mtime = std::filesystem::last_write_time(*path, ec);
    if (ec) return std::nullopt;
    std::lock_guard lock(mu_);
    auto it = cache_.find(std::string(name));
    // Tests for equality, not for a newer time, so putting back an older file also refreshes the
    // entry.
    if (it != cache_.end() && it->second.mtime == mtime) return it->second.text;
    auto text = common::read_file(*path);
    if (!text) return std::nullopt;
    cache_[std::string(name)] = Cached{mtime, *text};
    return text;
}

std::optional<std::string> TemplateEngine::render(std::string_view name, const json& context,
                                                  std::string* error) const {
    auto text = load(name);
    if (!text) {
        if (error) *error = "template not found: " + std::string(name);
        return std::nullopt;
    }
    return render_text(*text, context, error);
}

std::optional<std::string> TemplateEngine::render_text(std::string_view text, const json& context,
                                                       std::string* error) const {
    json merged = json::object();
    // Globals go in first, so a context key of the same name replaces them.
    for (const auto& [key, value] : globals_) merged[key] = json::parse(value);
    if (context.is_object())
        for (auto it = context.begin(); it != context.end(); ++it) merged[it.key()] = it.value();
    mstch::data data = to_data(merged);
    // Holds the caller's context alone, without the globals; anything but an object becomes an
    // empty object.
    data.set("page_context_json", mstch::data{script_json(context.is_object() ? context : json::object())});
    // Partials are looked up by name in the template folder when a template asks for them.
    std::error_code ec;
    // A folder that cannot be listed ends the loop without failing the render.
    for (std::filesystem::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        std::string file = it->path().filename().string();
        // Captures the name by value because the loader runs later, during render(). A file that
        // cannot be loaded by then renders as nothing.
        mstch::partial loader = [this, file] { return load(file).value_or(""); };
        // "header.html" can be asked for as "header.html" or "header", unless the merged data
        // already has that key.
        for (const std::string& key : {file, it->path().stem().string()})
            if (!merged.contains(key)) data.set(key, mstch::data{loader});
    }
    mstch::mustache tmpl{std::string(text)};
    if (!tmpl.is_valid()) {
        if (error) *error = tmpl.error_message();
        return std::nullopt;
    }
    std::string out = tmpl.render(data);
    // Partials are parsed only while rendering, so an error in one shows up here and not in the
    // first check.
    if (!tmpl.is_valid()) {
        if (error) *error = tmpl.error_message();
        return std::nullopt;
    }
    return out;
}

}  // namespace qiv::web::core
