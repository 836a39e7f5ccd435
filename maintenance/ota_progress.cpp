/*
 * Keeps two JSON objects in the update directory, each rewritten whole, and merges them with the
 * caller's UpdateState into one status object. The directory is resolved again on every call and
 * nothing is cached here, so processes that resolve the same one read the same records. A start
 * time passes from one progress write to the next until that record is cleared, while the age of
 * the applying file decides whether an apply still counts as running.
 */
#include "maintenance/ota_progress.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>

#include "common/env.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "maintenance/ota_check.hpp"
#include "runtime/layout.hpp"

namespace qiv::maintenance {

namespace fs = std::filesystem;
using common::ordered_json;

namespace {

constexpr const char* kProgressName = "ota_progress.json";
constexpr const char* kApplyingName = "ota_applying.json";

// Wall-clock seconds rather than a steady clock, because the stamps go to disk and are compared by
// other processes and after a reboot.
double now_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// A missing file, broken JSON and a top level that is not an object all give nullopt, so callers
// have a single "no record" case.
std::optional<ordered_json> read_object(const fs::path& file) {
    auto text = common::read_file(file);
    auto doc = text ? common::parse_json(*text) : std::nullopt;
    if (!doc || !doc->is_object()) return std::nullopt;
    return doc;
}

void write_object(const fs::path& file, const ordered_json& doc) {
    common::ensure_dir(file.parent_path());
    common::atomic_write(file, common::dumps(doc, common::JsonStyle::Indent2));
}

// Takes "42.5" as well as 42.5. The end check rejects trailing text such as "12 s", the finite
// check rejects "inf" and "nan", which strtod accepts, and the empty test is needed because strtod
// then also stops at the terminator.
std::optional<double> number_of(const ordered_json& v) {
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) {
        const std::string t = v.get<std::string>();
        char* end = nullptr;
        const double d = std::strtod(t.c_str(), &end);
        if (!t.empty() && *end == '\0' && std::isfinite(d)) return d;
    }
    return std::nullopt;
}

// An absent or non-numeric field counts as 0, and fractions are cut off: 12.9 gives 12.
long long int_of(const ordered_json& doc, const char* key) {
    const auto it = doc.find(key);
    if (it == doc.end()) return 0;
    const auto n = number_of(*it);
    return n ? static_cast<long long>(*n) : 0;
}

}  // namespace

fs::path update_dir(const fs::path& install_root) {
    const fs::path userdata = fs::path(runtime::userdata_root()) / "update";
    std::error_code ec;
    fs::create_directories(userdata, ec);
    // The directory test decides, not the result of the creation: create_directories also returns
    // false when the directory already exists.
    if (fs::is_directory(userdata, ec)) return userdata;
    return install_root / "update";
}

fs::path staging_dir(const fs::path& install_root) {
    return install_root / "update" / "staging";
}

// The values rise along the phases of an update so that a progress bar moves forward. An unknown
// phase gives 0, the same as "idle" and "error".
int ota_phase_default_percent(std::string_view phase) {
    static constexpr std::pair<std::string_view, int> kDefaults[] = {
        {"idle", 0},         {"checking", 3},           {"bootstrap_updater", 8},
        {"downloading", 10}, {"download_complete", 82}, {"scheduled_apply", 85},
        {"applying", 88},    {"restarting", 96},        {"done", 100},
        {"error", 0},
    };
    for (const auto& [name, pct] : kDefaults)
        if (name == phase) return pct;
    return 0;
}

void set_ota_progress_phase(const fs::path& install_root, const std::string& phase,
                            std::optional<double> percent, const std::string& message,
                            const std::string& error, const ordered_json* extra) {
    const fs::path file = update_dir(install_root) / kProgressName;
    const double now = now_seconds();
    double started = now;
    // With a first write at 1000 and a second at 1060, the record holds started_at 1000 and
    // updated_at 1060. A new run gets its own start time once clear_ota_progress has removed the
    // old record.
    if (auto old = read_object(file); old && old->contains("started_at")) {
        if (auto s = number_of((*old)["started_at"])) started = *s;
    }
    int pct = ota_phase_default_percent(phase);
    // Clamped before the cast, so 130 gives 100 and 82.9 gives 82; a NaN or infinite value leaves
    // the phase's default in place.
    if (percent && std::isfinite(*percent)) pct = static_cast<int>(std::clamp(*percent, 0.0, 100.0));
    ordered_json rec = {{"phase", phase}, {"percent", pct}};
    if (!message.empty()) rec["message"] = message;
    if (!error.empty()) rec["error"] = error;
    // Keys in `extra` replace the phase, percent, message or error set above. The two time stamps
    // are written afterwards, so `extra` cannot change them.
    if (extra && extra->is_object())
        for (const auto& [k, v] : extra->items()) rec[k] = v;
    rec["updated_at"] = now;
    rec["started_at"] = started;
    write_object(file, rec);
}

std::optional<ordered_json> read_ota_progress(const fs::path& install_root) {
    return read_object(update_dir(install_root) / kProgressName);
}

void clear_ota_progress(const fs::path& install_root) {
    std::error_code ec;
    fs::remove(update_dir(install_root) / kProgressName, ec);
}

std::optional<ordered_json> read_ota_in_progress(const fs::path& install_root) {
    return read_object(update_dir(install_root) / kApplyingName);
}

void write_ota_in_progress(const fs::path& install_root, const std::string& phase,
                           std::optional<long long> pending_count) {
    // Unlike the progress record, started_at is renewed on each write, which restarts the age that
    // is_ota_apply_in_progress measures.
    ordered_json rec = {{"started_at", now_seconds()}, {"phase", phase}};
    if (pending_count) rec["pending_count"] = *pending_count;
    write_object(update_dir(install_root) / kApplyingName, rec);
}

void clear_ota_in_progress(const fs::path& install_root) {
    std::error_code ec;
    fs::remove(update_dir(install_root) / kApplyingName, ec);
}

bool is_ota_apply_in_progress(const fs::path& install_root) {
    const auto rec = read_ota_in_progress(install_root);
    if (!rec || rec->empty()) return false;
    const auto it = rec->find("started_at");
    if (it == rec->end()) return true;
    const auto started = number_of(*it);
    // Without a usable start time there is no age to measure, so such a file blocks until it is
    // cleared or rewritten.
    if (!started) return true;
    const double max_age = common::env_double("QIV_OTA_PROGRESS_MAX_AGE", 7200, -1e18, 1e18);
    // With the default of 7200, an apply started at 1000 still counts at 8199 and no longer at
    // 8200.
    return now_seconds() - *started < max_age;
}

ordered_json get_ota_progress_summary(const fs::path& install_root, const UpdateState& state) {
    const auto progress = read_ota_progress(install_root);
    const auto applying = read_ota_in_progress(install_root);
    const ordered_json p = progress.value_or(ordered_json::object());
    const ordered_json a = applying.value_or(ordered_json::object());
    const bool active = state.downloading || state.applying || is_ota_apply_in_progress(install_root);

    // The progress record's phase wins over the applying file's. With neither, this process's
    // flags still make an active update show as "checking".
    std::string phase = common::field_string(p, "phase");
    if (phase.empty()) phase = common::field_string(a, "phase");
    if (phase.empty()) phase = active ? "checking" : "idle";
    int percent = ota_phase_default_percent(phase);
    if (auto it = p.find("percent"); it != p.end())
        if (auto n = number_of(*it)) percent = static_cast<int>(std::clamp(*n, 0.0, 100.0));

    ordered_json out;
    out["active"] = active;
    out["phase"] = phase;
    out["percent"] = percent;
    out["files_done"] = int_of(p, "files_done");
    out["files_total"] = int_of(p, "files_total");
    out["bytes_done"] = int_of(p, "bytes_done");
    // pending_bytes stands in when the key is absent; a recorded 0 stays 0.
    out["bytes_total"] =
        p.contains("bytes_total") ? int_of(p, "bytes_total") : static_cast<long long>(state.pending_bytes);
    out["current_file"] = common::field_string(p, "current_file");
    out["message"] = common::field_string(p, "message");
    std::string error = common::field_string(p, "error");
    if (error.empty() && state.last_error) error = *state.last_error;
    out["error"] = error;
    out["updated_at"] = p.contains("updated_at") ? p["updated_at"] : ordered_json(nullptr);
    // The contains tests are required, since operator[] on a const JSON object must not be given a
    // missing key.
    out["started_at"] = p.contains("started_at")   ? p["started_at"]
                        : a.contains("started_at") ? a["started_at"]
                                                   : ordered_json(nullptr);
    return out;
}

}  // namespace qiv::maintenance
