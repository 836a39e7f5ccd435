/*
 * Reads the version record, fills its gaps and formats it for display. get_version_info() does the
 * work: it reads the file on each call, rebuilds and saves the record when a required field is
 * missing, and otherwise adds defaults. The text getters go through it and put a fallback in place
 * of an unusable version. One mutex covers the directory and the whole read and rewrite.
 */
#include "runtime/version_info.hpp"

#include <filesystem>

#include "common/clock.hpp"
#include "common/fs.hpp"
#include "common/store_file.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "common/time_util.hpp"
#include "runtime/build_settings.hpp"
#include "runtime/layout.hpp"

namespace qiv::runtime {

namespace {

using common::ordered_json;

constexpr const char* kRecordName = "version_info.json";

// A field as text; "" when missing, null or not text.
std::string field_text(const ordered_json& rec, const char* key) {
    auto it = rec.find(key);
    if (it == rec.end() || !it->is_string()) return "";
    return it->get<std::string>();
}

bool field_missing_or_empty(const ordered_json& rec, const char* key) {
    auto it = rec.find(key);
    // A number or other non-text value counts as present here, while field_text reads it as "".
    return it == rec.end() || it->is_null() || (it->is_string() && it->get<std::string>().empty());
}

std::string first_non_empty(std::initializer_list<std::string> candidates, std::string fallback) {
    for (const auto& c : candidates) {
        if (!c.empty()) return c;
    }
    return fallback;
}

}  // namespace

VersionInfo::VersionInfo(std::shared_ptr<common::Clock> clock)
    : clock_(clock ? std::move(clock) : common::system_clock()), dir_(executable_dir()) {}

void VersionInfo::set_base_path(std::string_view path) {
    std::lock_guard lock(mu_);
    // dir_ is joined to the file name without a separator, so a non-empty value has to end in one.
    dir_ = path.empty() ? "" : resolve_qiv_install_root(path);
}

std::string VersionInfo::record_path() const {
    std::lock_guard lock(mu_);
    return dir_ + kRecordName;
}

ordered_json VersionInfo::get_version_info() {
    std::lock_guard lock(mu_);
    // record_path() would lock mu_ again, and mu_ is not recursive, so the path is built here.
    const std::string path = dir_ + kRecordName;
    ordered_json rec = ordered_json::object();
    if (auto text = common::read_file(path)) {
        if (auto parsed = common::parse_json(*text); parsed && parsed->is_object()) rec = std::move(*parsed);
    }
    auto save = [&path](const ordered_json& r) {
        common::write_store(path, common::dumps(r, common::JsonStyle::Indent2));
    };

    // One missing field of the three rebuilds the whole record: usable text is carried over, gaps
    // get defaults, and fields not listed below are dropped. A record holding only app_version
    // "2.1" gets version "2.1", runtime_version "1.0.0" and today's date in both calendars.
    if (field_missing_or_empty(rec, "version") || field_missing_or_empty(rec, "release_gregorian") ||
        field_missing_or_empty(rec, "release_jalali")) {
        const auto now = clock_->system_now();
        const auto today = common::local_date(now);
        // A record made here (no release stamped one) names the version this program was built as.
        const std::string version =
            first_non_empty({field_text(rec, "app_version"), field_text(rec, "version")}, program_version());
        ordered_json fresh = ordered_json::object();
        fresh["version"] = version;
        fresh["app_version"] = version;
        fresh["runtime_version"] = first_non_empty({field_text(rec, "runtime_version")}, "1.0.0");
        fresh["release_gregorian"] =
            first_non_empty({field_text(rec, "release_gregorian")}, common::format_date_slash(today));
        fresh["release_jalali"] =
            first_non_empty({field_text(rec, "release_jalali")},
                            common::format_date_slash(common::gregorian_to_jalali(today)));
        fresh["updated_at"] = common::format_local(now, "%Y-%m-%d %H:%M:%S");
        save(fresh);
        return fresh;
    }

    // out is what the caller gets, rec is what goes to disk. An app_version filled in here is
    // therefore not saved, while a default runtime_version is, so later reads find it.
    ordered_json out = rec;
    if (!rec.contains("app_version"))
        out["app_version"] = first_non_empty({field_text(rec, "version")}, "0.0.0");
    if (!rec.contains("version")) out["version"] = first_non_empty({field_text(rec, "app_version")}, "0.0.0");
    if (!rec.contains("runtime_version")) {
        out["runtime_version"] = "1.0.0";
        rec["runtime_version"] = "1.0.0";
        save(rec);
    }
    return out;
}

std::string VersionInfo::get_app_version() {
    const auto rec = get_version_info();
    // An app_version of blanks only is still chosen over version, then trims to "" and gives
    // "0.0.0".
    const std::string v =
        common::trim(first_non_empty({field_text(rec, "app_version")}, field_text(rec, "version")));
    return v.empty() ? "0.0.0" : v;
}

std::string VersionInfo::get_runtime_version() {
    const std::string v = common::trim(field_text(get_version_info(), "runtime_version"));
    return v.empty() ? "1.0.0" : v;
}

std::string VersionInfo::get_release_date(std::string_view lang_code) {
    return field_text(get_version_info(), lang_code == "fa" ? "release_jalali" : "release_gregorian");
}

std::string VersionInfo::get_series_name(std::string_view lang_code) {
    if (lang_code == "en") return "Selvane Series";
    if (lang_code == "ar") return "سلسلة سلفانه";
    return "سری سلوانه";
}

std::string VersionInfo::get_display_version(std::string_view lang_code) {
    // With no usable date the trim drops the three joining spaces, so "2.1   " becomes "2.1".
    return common::trim(get_app_version() + "   " + get_release_date(lang_code));
}

std::string VersionInfo::get_version() {
    return get_display_version("fa");
}

}  // namespace qiv::runtime
