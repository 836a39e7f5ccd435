/*
 * Keeps each language's translations ready in memory and rebuilds them when the file changes.
 * answer() and nested() both take the mutex, call refresh() and pick the language's entry, one as
 * a complete HTTP body with its tag, the other as nested objects for templates. The entries and
 * the remembered time and size are shared between requests, so they are touched only under that
 * mutex. An entry may be dereferenced only after refresh() has returned true, since none exists
 * before the first successful read.
 */
#include "web/shell/page_strings.hpp"

#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "web/core/http.hpp"

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string_view>

namespace qiv::web::shell {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// The position here is also the index into ready_, so the count must match that array's size of 3.
constexpr std::array<std::string_view, 3> kLanguages = {"fa", "en", "ar"};

std::size_t index_of(const std::string& code) {
    for (std::size_t i = 0; i < kLanguages.size(); ++i)
        if (kLanguages[i] == code) return i;
    // An unknown code gets the "fa" entry, so the index is valid for whatever text a request
    // sends.
    return 0;
}

// "a.b.c" as {"a": {"b": {"c": text}}}. A key that is also the start of a longer one cannot be
// both a text and an object: the first one met stays.
nlohmann::json nest(const ordered_json& flat) {
    nlohmann::json out = nlohmann::json::object();
    if (!flat.is_object()) return out;
    for (const auto& [key, text] : flat.items()) {
        if (!text.is_string()) continue;
        const auto parts = common::split(key, '.');
        if (parts.empty()) continue;
        nlohmann::json* node = &out;
        bool ok = true;
        for (std::size_t i = 0; ok && i + 1 < parts.size(); ++i) {
            auto& next = (*node)[parts[i]];
            if (next.is_null()) next = nlohmann::json::object();
            // With "a" already a text, "a.b" ends the walk here; indexing into a string by key
            // would throw.
            ok = next.is_object();
            node = &next;
        }
        // With "a.b" met first, "a" is already an object, so a later text for "a" is dropped.
        if (ok && !node->contains(parts.back())) (*node)[parts.back()] = text;
    }
    return out;
}

}  // namespace

struct PageStrings::Ready {
    std::string body;
    std::string etag;
    nlohmann::json nested;
};

PageStrings::PageStrings(fs::path file) : file_(std::move(file)) {}

// Defined here because destroying the unique_ptr members needs the complete Ready type.
PageStrings::~PageStrings() = default;

// The caller holds mu_.
bool PageStrings::refresh() {
    std::error_code ec;
    const auto size = fs::file_size(file_, ec);
    const auto mtime = ec ? fs::file_time_type{} : fs::last_write_time(file_, ec);
    if (ec) return false;
    const std::pair<long long, std::uintmax_t> key{mtime.time_since_epoch().count(), size};
    if (key_ && *key_ == key) return true;
    const auto text = common::read_file(file_);
    if (!text) throw std::runtime_error("cannot read " + file_.string());
    const auto all = ordered_json::parse(*text);
    for (std::size_t i = 0; i < kLanguages.size(); ++i) {
        const std::string code(kLanguages[i]);
        ordered_json body = {{"success", true}, {"language", code}, {"translations", ordered_json::object()}};
        if (all.is_object() && all.contains(code)) body["translations"] = all[code];
        auto ready = std::make_unique<Ready>();
        ready->body = common::dumps(body, common::JsonStyle::Compact);
        ready->etag = "W/\"" + common::md5_hex(ready->body) + "\"";
        ready->nested = nest(body["translations"]);
        ready_[i] = std::move(ready);
    }
    // Stored last, so a read or parse that throws leaves the old key and the next call tries
    // again.
    key_ = key;
    return true;
}

core::Response PageStrings::answer(const std::string& language, const std::string& if_none_match) {
    std::lock_guard lk(mu_);
    if (!refresh())
        return core::Response::json(ordered_json{{"success", false},
                                                 {"error", "Translation file not found"},
                                                 {"language", language},
                                                 {"translations", ordered_json::object()}},
                                    404);
    const Ready& ready = *ready_[index_of(language)];
    core::Response r = core::Response::text(ready.body, 200, "application/json");
    // The header may list several tags separated by commas, usually with a space after each, hence
    // the trim.
    for (const auto& tag : common::split(if_none_match, ','))
        if (common::trim(tag) == ready.etag) r = core::Response(304);
    // Set after the loop because a match replaces the whole response, and the 304 needs these
    // headers too.
    r.headers.set("ETag", ready.etag);
    r.headers.set("Cache-Control", "no-cache, must-revalidate");
    return r;
}

nlohmann::json PageStrings::nested(const std::string& language) {
    try {
        std::lock_guard lk(mu_);
        if (!refresh()) return nlohmann::json::object();
        // The copy is made while the lock is still held, so a later refresh() cannot replace the
        // entry during it.
        return ready_[index_of(language)]->nested;
    } catch (const std::exception&) {
        return nlohmann::json::object();
    }
}

}  // namespace qiv::web::shell
