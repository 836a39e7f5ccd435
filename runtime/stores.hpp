#pragma once
// The console's stores: every settings, cache and state file that the backend and the web console
// save, where it lives, what it holds, and who writes it. Every writer saves through
// common::write_store or common::update_store (common/store_file.hpp): temporary file in the same
// folder, fsync, rename, under the store's lock. A new store is one more row of the table in
// stores.cpp.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qiv::runtime {

enum class StoreFolder {
    Support,      // <install root>Support/
    InstallRoot,  // <install root>
    Music,        // the music folder of the userdata tree
    Log,          // the log folder of the userdata tree
};

enum class StoreFormat {
    JsonObject,  // one JSON object
    JsonArray,   // one JSON array
    Json,        // any JSON value
    Bytes,       // opaque (keys, pictures, archives)
};

struct StoreRow {
    std::string_view name;  // file name; a "*" stands for any text (dated files)
    StoreFolder folder;
    StoreFormat format;
    std::string_view writers;  // who saves it
};

std::span<const StoreRow> store_table();

// The row whose name matches `file_name`, or null.
const StoreRow* find_store(std::string_view file_name);

// True when `text` is a whole store of this format: not empty, and for JSON formats a document of
// that kind (through the bounded parse).
bool store_content_valid(const StoreRow& row, std::string_view text);

// The store for its readers (common::read_store), judged whole by its row's format; a file
// without a row is whole when it is not blank.
std::optional<std::string> read_store(const std::filesystem::path& file);

// The folders the table names, each with a trailing separator.
struct StoreFolders {
    std::string support;
    std::string install_root;
    std::string music;
    std::string log;
};

// The stores of the table that are present but empty or damaged in `folders`, as
// "<folder>/<name>" paths. A save cut short by an older, in-place writer (or by the disk) leaves
// one; its reader keeps its last good copy or its defaults.
std::vector<std::string> damaged_stores(const StoreFolders& folders);

}  // namespace qiv::runtime
