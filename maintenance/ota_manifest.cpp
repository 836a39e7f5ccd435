/*
 * Describes an install tree as a list of hashed files, turns that list into JSON and back, and
 * compares two such lists. classify_tier decides what belongs: walk_install_root lists just the
 * files it gives a tier, and both build_manifest and plan_removals rest on that walk. Paths are
 * compared in their forward-slash form. The version record is hashed by content rather than by
 * bytes, so its time stamps do not make it look changed. Steps that can fail return nullopt or
 * false and put the reason in error.
 */
#include "maintenance/ota_manifest.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <nlohmann/json.hpp>

#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "common/time_util.hpp"
#include "maintenance/python_json.hpp"
#include "runtime/layout.hpp"

namespace qiv::maintenance {

namespace {

using common::ordered_json;

constexpr std::string_view kVersionInfo = "version_info.json";

// Root files that are assets: the version record and the stand-alone modules, which are
// installed without an extension.
constexpr std::array<std::string_view, 17> kRootAssets = {
    "version_info.json",    "console_updater",   "legacy_updater",      "smartpanel_ix",
    "asterisk_ami",         "asterisk_manager",  "factory_reset",       "baresip_engine",
    "baresip_sip_adapter",  "video_overlay",     "sip_fallback_client", "stream_engine",
    "rtp_session_registry", "fanvil_controller", "fosensor_client",     "speaker_provision",
    "camera_provision",
};

// Folders the walk never enters, at any depth.
constexpr std::array<std::string_view, 7> kSkippedDirs = {
    ".git", "_cdn_staging", "venv", "update", ".venv-build", ".venv", "__pycache__",
};

std::string base_name(std::string_view path) {
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string utc_stamp() {
    return common::format_utc(std::chrono::system_clock::now(), "%Y-%m-%dT%H:%M:%SZ");
}

// KEY=value lines; quotes stripped.
std::string os_release_value(std::string_view text, std::string_view key) {
    for (const auto& raw : common::split(text, '\n')) {
        const std::string line = common::trim(raw);
        if (line.empty() || line.front() == '#') continue;
        const auto eq = line.find('=');
        // The whole key up to "=" must match, so "NAME" does not pick up a PRETTY_NAME line. The
        // first matching line wins.
        if (eq == std::string::npos || line.substr(0, eq) != key) continue;
        std::string v = common::trim(line.substr(eq + 1));
        // The length test keeps a single quote character from being taken for a pair. "debian" in
        // quotes is 8 characters long, and the middle 6 are kept.
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
            v = v.substr(1, v.size() - 2);
        return v;
    }
    return "";
}

// An unreadable file gives empty text, from which os_id_from_release makes "generic".
std::string read_os_release() {
    return common::read_file(runtime::system_path("/etc/os-release")).value_or("");
}

}  // namespace

// Gives both sides of a comparison the same separators. It leaves "..", doubled slashes and letter
// case as they are.
std::string normalize_manifest_path(std::string_view path) {
    std::string p(path);
    std::replace(p.begin(), p.end(), '\\', '/');
    return p;
}

std::string serialize_manifest(const Manifest& m) {
    ordered_json files = ordered_json::array();
    for (const auto& e : m.files)
        files.push_back({{"path", e.path}, {"tier", e.tier}, {"size", e.size}, {"sha256", e.sha256}});
    // Keys are written in the order given here, and the layout is fixed too. A manifest's
    // signature covers the exact bytes of its text, so changing order or indentation changes what
    // has to be signed.
    const ordered_json doc = {
        {"format", m.format},
        {"channel", m.channel},
        {"platform", m.platform},
        {"arch", m.arch},
        {"target_os", m.target_os},
        {"os_variant", m.os_variant},
        {"app_version", m.app_version},
        {"runtime_version", m.runtime_version},
        {"generated_at", m.generated_at},
        {"files", std::move(files)},
    };
    return common::dumps(doc, common::JsonStyle::Indent2);
}

// Only JSON that is an object with a "files" array is accepted. Other fields may be missing or of
// the wrong type and then keep a default, so callers must cope with empty versions, architecture
// and channel.
std::optional<Manifest> parse_manifest(std::string_view text) {
    auto doc = common::parse_json(text);
    if (!doc || !doc->is_object() || !doc->contains("files") || !(*doc)["files"].is_array())
        return std::nullopt;
    Manifest m;
    if (auto it = doc->find("format"); it != doc->end() && it->is_number_integer()) m.format = it->get<int>();
    m.channel = common::field_text(*doc, "channel");
    m.platform = common::field_text(*doc, "platform");
    if (m.platform.empty()) m.platform = "linux";
    m.arch = common::field_text(*doc, "arch");
    m.target_os = common::field_text(*doc, "target_os");
    m.os_variant = common::field_text(*doc, "os_variant");
    m.app_version = common::field_text(*doc, "app_version");
    m.runtime_version = common::field_text(*doc, "runtime_version");
    m.generated_at = common::field_text(*doc, "generated_at");
    for (const auto& f : (*doc)["files"]) {
        if (!f.is_object()) continue;
        ManifestEntry e;
        // An entry whose path is missing or not text stays in the list with an empty path.
        // plan_update drops it later.
        if (auto it = f.find("path"); it != f.end() && it->is_string()) e.path = it->get<std::string>();
        e.tier = common::field_text(f, "tier");
        // Negative and fractional sizes are not unsigned numbers in the JSON library, so they
        // leave the default size in place.
        if (auto it = f.find("size"); it != f.end() && it->is_number_unsigned())
            e.size = it->get<std::uint64_t>();
        if (auto it = f.find("sha256"); it != f.end() && it->is_string())
            e.sha256 = common::to_lower(it->get<std::string>());
        m.files.push_back(std::move(e));
    }
    return m;
}

// Maps the different names of one architecture to a single one, so " AArch64 " and "arm64" both
// give "arm64". A name not listed here passes through in lower case, and empty text becomes
// "unknown".
std::string normalize_arch(std::string_view arch) {
    const std::string a = common::to_lower(common::trim(arch));
    if (a == "aarch64" || a == "arm64") return "arm64";
    if (a == "x86_64" || a == "amd64") return "amd64";
    if (a == "armv7l" || a == "armv6l" || a == "armhf") return "armhf";
    if (a == "win64" || a == "win_amd64") return "win64";
    return a.empty() ? "unknown" : a;
}

std::string host_arch() {
    utsname u{};
    return normalize_arch(::uname(&u) == 0 ? u.machine : "");
}

// These paths stay out of updates in both directions: they are neither fetched nor removed. The
// ".bak" test looks anywhere in the file name, so "static/app.bak.js" is excluded, while the
// folder tests need their slash, so "updates/x" is not.
bool is_ota_excluded_path(std::string_view path) {
    const std::string p = normalize_manifest_path(path);
    if (p == "gilsa_config.json") return true;
    const std::string name = base_name(p);
    if (name.find(".bak") != std::string::npos || name.ends_with("~") || name.ends_with(".orig")) return true;
    return p.starts_with("Support/") || p.starts_with("dist/_internal/Support/") || p.starts_with("update/");
}

// An empty result means that updates do not manage the path. The architecture must already be in
// its normalized form, since it is compared and pasted into a path as it stands.
std::string classify_tier(std::string_view path, std::string_view arch) {
    const std::string p = normalize_manifest_path(path);
    // Goes first, so a backup such as "static/app.js.orig" is not taken for an asset by the folder
    // rules below.
    if (is_ota_excluded_path(p)) return "";
    if (std::find(kRootAssets.begin(), kRootAssets.end(), p) != kRootAssets.end()) return "assets";
    if (p == "dist/QIV_UI" || p == "dist/QIV_UI.exe") {
        const bool windows = arch == "win64" || arch == "windows" || arch == "amd64-windows";
        const std::string_view foreign = windows ? "dist/QIV_UI" : "dist/QIV_UI.exe";
        // The executable of the other system gets no tier. It is therefore not listed in a
        // manifest, and a copy lying in the tree is not planned for removal.
        return p == foreign ? "" : "app";
    }
    if (p.starts_with("dist/_internal/")) return "runtime";
    if (p.starts_with("templates/") || p.starts_with("static/") || p.starts_with("i18n/")) return "assets";
    // Just the folder of this architecture counts: for "arm64", a file under
    // "platforms/linux/amd64/debs/" ends up without a tier.
    const std::string platform = "platforms/linux/" + std::string(arch) + "/";
    for (const char* sub : {"browser/", "gmrender/", "debs/"}) {
        if (p.starts_with(platform + sub)) return "assets";
    }
    return "";
}

bool is_ota_managed_path(std::string_view path, std::string_view arch) {
    return !classify_tier(path, arch).empty();
}

// Hashes the canonical dump after taking out the two time stamps, so a record that was merely
// stamped again keeps its hash. Text that is not a JSON object is hashed as an empty object.
std::string version_info_text_sha256(std::string_view text) {
    auto v = parse_py_json(text);
    PyJson rec = v && v->is_object() ? std::move(*v) : PyJson::object();
    rec.erase("updated_at");
    rec.erase("build_stamped_at");
    return common::sha256_hex(dump_py_canonical(rec));
}

std::optional<std::string> version_info_sha256(const fs::path& path) {
    auto text = common::read_file(path);
    if (!text) return std::nullopt;
    return version_info_text_sha256(*text);
}

// The path must be relative to the root and use forward slashes, or the version record is not
// recognized and gets a plain byte hash.
std::optional<std::string> manifest_entry_sha256(const fs::path& root, std::string_view rel_path) {
    const fs::path file = root / fs::path(std::string(rel_path));
    if (rel_path == kVersionInfo) return version_info_sha256(file);
    return common::sha256_file_hex(file);
}

std::optional<std::vector<ManifestEntry>> walk_install_root(const fs::path& root, std::string_view arch,
                                                            std::string* error) {
    std::vector<ManifestEntry> out;
    std::error_code ec;
    // Directory links are listed but never entered.
    fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (it->is_directory(ec)) {
            // is_directory follows links, so a link to a folder arrives here as a folder. Turning
            // recursion off keeps the walk inside the tree.
            if (it->is_symlink(ec) ||
                std::find(kSkippedDirs.begin(), kSkippedDirs.end(), name) != kSkippedDirs.end())
                it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file(ec)) continue;
        const std::string rel = normalize_manifest_path(it->path().lexically_relative(root).generic_string());
        // The manifest cannot list itself, since its own hash would have to be part of it.
        // Signature files are left out at every depth.
        if (rel == "manifest.json" || rel.ends_with(".sig")) continue;
        const std::string tier = classify_tier(rel, arch);
        if (tier.empty()) continue;
        ManifestEntry e;
        e.path = rel;
        e.tier = tier;
        e.size = it->file_size(ec);
        auto sha = manifest_entry_sha256(root, rel);
        // One unreadable file fails the whole walk. A list with a gap would pass for a full
        // description of the tree.
        if (ec || !sha) {
            if (error) *error = "cannot read " + (root / rel).string();
            return std::nullopt;
        }
        e.sha256 = *sha;
        out.push_back(std::move(e));
    }
    // Reached when the root cannot be opened or stepping to the next entry fails, so a walk cut
    // short is not returned as complete.
    if (ec) {
        if (error) *error = ec.message() + ": " + root.string();
        return std::nullopt;
    }
    // Directory order is unspecified, so sorting is what gives the same tree the same list on each
    // run.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    return out;
}

// A missing or unreadable record leaves the defaults of TreeVersions, and a partial one replaces
// just the fields it has. "version" is read when "app_version" is empty.
TreeVersions read_tree_versions(const fs::path& root) {
    TreeVersions v;
    auto text = common::read_file(root / kVersionInfo);
    auto doc = text ? common::parse_json(*text) : std::nullopt;
    if (!doc || !doc->is_object()) return v;
    std::string app = common::field_text(*doc, "app_version");
    if (app.empty()) app = common::field_text(*doc, "version");
    if (!app.empty()) v.app_version = app;
    if (auto rt = common::field_text(*doc, "runtime_version"); !rt.empty()) v.runtime_version = rt;
    return v;
}

std::string os_id_from_release(std::string_view text) {
    const std::string id = common::to_lower(os_release_value(text, "ID"));
    if (id == "debian" || id == "ubuntu" || id == "raspbian") return id;
    // ID_LIKE is tried word by word in its own order: an unknown ID with "ubuntu debian" gives
    // "ubuntu".
    for (const auto& word : common::split(os_release_value(text, "ID_LIKE"), ' ')) {
        const std::string w = common::to_lower(common::trim(word));
        if (w == "debian" || w == "ubuntu") return w;
    }
    return "generic";
}

std::string detect_os_id(std::string_view platform) {
    if (platform == "windows") return "windows";
    return os_id_from_release(read_os_release());
}

std::optional<Manifest> build_manifest(const fs::path& root, std::string_view channel, std::string_view arch,
                                       std::string_view platform, std::string* error) {
    Manifest m;
    m.channel = channel;
    m.platform = platform;
    m.arch = normalize_arch(arch);
    m.target_os = detect_os_id(platform);
    m.os_variant = m.target_os;
    const auto versions = read_tree_versions(root);
    m.app_version = versions.app_version;
    m.runtime_version = versions.runtime_version;
    // Takes the normalized m.arch and not the argument: with "aarch64", classify_tier would look
    // for a platform folder of that name instead of "arm64".
    auto files = walk_install_root(root, m.arch, error);
    if (!files) return std::nullopt;
    m.files = std::move(*files);
    m.generated_at = utc_stamp();
    return m;
}

std::set<std::string> manifest_path_set(const Manifest& m) {
    std::set<std::string> out;
    for (const auto& e : m.files) out.insert(normalize_manifest_path(e.path));
    return out;
}

// Files with equal hashes share one element, so the set can be smaller than the file list. Entries
// without a hash are left out.
std::set<std::string> manifest_blob_shas(const Manifest& m) {
    std::set<std::string> out;
    for (const auto& e : m.files)
        if (!e.sha256.empty()) out.insert(common::to_lower(e.sha256));
    return out;
}

// Candidates come from the walk, so files without a tier, such as local settings under Support/,
// cannot end up in the list. If the walk fails there is no list at all, rather than a partial one.
std::optional<std::vector<std::string>> plan_removals(const fs::path& root, const Manifest& remote,
                                                      std::string_view arch, std::string* error) {
    auto installed = walk_install_root(root, arch, error);
    if (!installed) return std::nullopt;
    const auto listed = manifest_path_set(remote);
    std::vector<std::string> out;
    for (const auto& e : *installed)
        if (!listed.contains(e.path)) out.push_back(e.path);
    return out;
}

// Works on the two lists alone and does not touch the disk. With local a=1, b=2, d=5 and remote
// a=1, b=3, c=4, it fetches b (changed) and c (new) and removes d.
ManifestDelta diff_manifest_paths(const Manifest& local, const Manifest& remote) {
    ManifestDelta d;
    std::map<std::string, std::string> local_sha;
    for (const auto& e : local.files) local_sha[normalize_manifest_path(e.path)] = common::to_lower(e.sha256);
    for (const auto& e : remote.files) {
        const std::string p = normalize_manifest_path(e.path);
        if (is_ota_excluded_path(p)) continue;
        auto it = local_sha.find(p);
        if (it == local_sha.end() || it->second != common::to_lower(e.sha256)) d.fetch.push_back(e);
    }
    const auto remote_paths = manifest_path_set(remote);
    for (const auto& [p, sha] : local_sha)  // a map: already sorted
        if (!remote_paths.contains(p) && !is_ota_excluded_path(p)) d.removed.push_back(p);
    return d;
}

std::optional<int> emit_blobs(const fs::path& root, const Manifest& m, const fs::path& out,
                              std::string* error) {
    int written = 0;
    for (const auto& e : m.files) {
        // The first two characters name the folder, so a hash starting with "ab" goes to
        // "files/ab/". An entry whose hash is shorter than that gets no blob.
        if (e.sha256.size() < 2) continue;
        const fs::path blob = out / "files" / e.sha256.substr(0, 2) / e.sha256;
        std::error_code ec;
        // The name is the hash, so a blob already there is kept and not counted. A second run over
        // the same manifest and folder returns 0.
        if (fs::exists(blob, ec)) continue;
        fs::create_directories(blob.parent_path(), ec);
        // Copied beside its place and renamed, so a broken copy never looks like a blob.
        const fs::path part = blob.string() + ".part";
        // Each step runs only if the one before it succeeded, so a failed copy is not renamed into
        // place. Overwriting allows for a ".part" left by a run that broke off.
        if (!ec) fs::copy_file(root / e.path, part, fs::copy_options::overwrite_existing, ec);
        if (!ec) fs::rename(part, blob, ec);
        if (ec) {
            fs::remove(part, ec);
            if (error) *error = ec.message() + ": " + (root / e.path).string();
            return std::nullopt;
        }
        ++written;
    }
    return written;
}

// Platform and architecture describe the target and come from the caller, while the machine and
// the release name are read from the host this runs on. The two can differ.
StampInfo build_stamp(std::string_view platform, std::string_view arch) {
    StampInfo s;
    s.platform = platform;
    s.arch = normalize_arch(arch);
    s.target_os = detect_os_id(platform);
    utsname u{};
    s.machine = common::to_lower(::uname(&u) == 0 ? u.machine : "");
    const std::string release = read_os_release();
    s.os_release = os_release_value(release, "PRETTY_NAME");
    if (s.os_release.empty()) s.os_release = os_release_value(release, "NAME");
    s.stamped_at = utc_stamp();
    return s;
}

bool stamp_version_info(const fs::path& root, const StampInfo& stamp, std::string* error) {
    const fs::path path = root / kVersionInfo;
    auto text = common::read_file(path);
    auto parsed = text ? parse_py_json(*text) : std::nullopt;
    // Fields already in the record are kept, and the stamp replaces its own. An unreadable record
    // or one that is not an object starts empty.
    PyJson rec = parsed && parsed->is_object() ? std::move(*parsed) : PyJson::object();
    rec.set("target_platform", PyJson::string(stamp.platform));
    rec.set("target_arch", PyJson::string(stamp.arch));
    rec.set("target_os", PyJson::string(stamp.target_os));
    rec.set("build_machine", PyJson::string(stamp.machine));
    rec.set("build_os_release", PyJson::string(stamp.os_release));
    // Of the stamped fields, this is the one the record's hash ignores. Changing the others
    // changes the hash, so stamp the tree before build_manifest hashes it.
    rec.set("build_stamped_at", PyJson::string(stamp.stamped_at));
    return common::atomic_write(path, dump_py_indent2(rec) + "\n", error);
}

}  // namespace qiv::maintenance
