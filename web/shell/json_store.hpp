#pragma once
// The web console's JSON files: reads through a parse cache (keyed by the file's modification
// time, size and identity; callers always get their own copy) and saves through the stores'
// writer (common/store_file.hpp) under one process-wide lock.
#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace qiv::web::shell {

using ordered_json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// The parsed content; `fallback` when the file is missing, empty or does not parse (logged).
ordered_json _read_json_file(const fs::path& path, const ordered_json& fallback);
// The same through the parse cache. `read_text`, when given, fetches the text in place of opening
// `path` (for a file whose owner does the reading); the cache still goes by `path`.
using TextReader = std::function<std::optional<std::string>()>;
ordered_json _read_json_cached(const fs::path& path, const ordered_json& fallback,
                               const TextReader& read_text = {});
void _json_cache_invalidate(const fs::path& path);
// Atomic write (indent 2, UTF-8 as it is); false on any failure (logged). Never throws.
// `owner_only`: the file holds secrets and is written mode 0600.
bool _write_json_file(const fs::path& path, const ordered_json& data, bool owner_only = false);

// The writer behind _write_json_file with the indent chosen (2 or 4); `error` set on failure.
bool write_json_locked(const fs::path& path, const ordered_json& data, int indent, std::string* error,
                       bool owner_only = false);

// Reads the file as it is now (null when missing or empty), lets `change` edit it and writes it
// back, all under the locks of write_json_locked: another writer's save in between cannot be
// overwritten. `change` returns false to leave the file as it is (true is returned). False with
// `error` set when the file does not parse or cannot be written.
using JsonChange = std::function<bool(ordered_json& record)>;
bool update_json_locked(const fs::path& path, const JsonChange& change, int indent, std::string* error,
                        bool owner_only = false);

}  // namespace qiv::web::shell
