#pragma once
// The web's rules for burglar panel snapshots: a partition payload normalised, partitions and
// panel lists merged (newer `_ts` wins, then the richer copy, then the later one), and the
// shared cache file Support/burglar_panels_cache.json that the backend writes too.
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qiv::web::devices {

using ordered_json = nlohmann::ordered_json;

// A member as a finite number (numeric text too); 0 otherwise.
double burglar_number(const ordered_json& obj, const char* key);

// A partition object as the web keeps it: `s` as trimmed lower-case text (unless null), `zone`
// and `pgm` as lists, `_ts` = now_ms. Other values are left as they are.
void normalize_burglar_partition(ordered_json& partition, double now_ms);

// The union of two partition maps (number text -> object); on both sides the higher `_ts`, then
// the richer copy, then b. Values that are not objects count as missing.
ordered_json _merge_burglar_partitions(const ordered_json& a, const ordered_json& b);

// The panels of the lists merged by base, in the order given, sorted by base. Entries that are
// not objects or have no base are skipped.
ordered_json _merge_burglar_panel_lists(const std::vector<ordered_json>& lists);

// Support/burglar_panels_cache.json: {ts, panels}.
class BurglarCacheFile {
public:
    explicit BurglarCacheFile(std::filesystem::path path) : path_(std::move(path)) {}
    const std::filesystem::path& path() const { return path_; }

    // The file's panels (objects with a base). Missing: empty. The first JSON value of the text
    // is taken; a text without one is moved aside to "<file>.bad" and reads as empty.
    ordered_json read_panels() const;
    // Writes {ts, panels} through a temporary file and a rename; false (logged) on failure.
    bool write(const ordered_json& panels, double ts_seconds) const;

private:
    std::filesystem::path path_;
};

}  // namespace qiv::web::devices
