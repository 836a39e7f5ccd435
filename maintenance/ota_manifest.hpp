#pragma once
// The update manifest and the rules both sides share: which install paths take part in
// updates and in which tier, the hash of each file (the version record's canonical one), the
// walk of an install tree, the removals plan, the delta of two manifests, the blob store and
// the signature. The release tool and the console's updater use these very functions.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qiv::maintenance {

namespace fs = std::filesystem;

struct ManifestEntry {
    std::string path;  // install-relative, "/" separators
    std::string tier;  // "app", "runtime" or "assets"; empty when a remote entry gave none
    std::uint64_t size = 0;
    std::string sha256;  // lower-case hex; empty when a remote entry gave none
};

struct Manifest {
    int format = 1;
    std::string channel = "stable";
    std::string platform = "linux";
    std::string arch;
    std::string target_os;
    std::string os_variant;
    std::string app_version;
    std::string runtime_version;
    std::string generated_at;
    std::vector<ManifestEntry> files;
};

// The published bytes: two-space indentation, keys in the format's order, UTF-8 kept.
std::string serialize_manifest(const Manifest& m);
// A manifest read back from its JSON; nullopt unless an object with "files" (an array).
// Missing fields stay empty; `platform` of a remote manifest defaults to "linux".
std::optional<Manifest> parse_manifest(std::string_view text);

std::string normalize_arch(std::string_view arch);
// "<machine name>" of this host, mapped.
std::string host_arch();

bool is_ota_excluded_path(std::string_view path);
// Tier of a path in a manifest for `arch`; empty when the path is not managed.
std::string classify_tier(std::string_view path, std::string_view arch);
bool is_ota_managed_path(std::string_view path, std::string_view arch);

// Canonical hash of a version record (the file at `path`); nullopt when unreadable.
std::optional<std::string> version_info_sha256(const fs::path& path);
// The canonical hash of a record's text (anything but an object counts as {}).
std::string version_info_text_sha256(std::string_view text);
// The manifest hash of an installed file: canonical for version_info.json, else its bytes'.
std::optional<std::string> manifest_entry_sha256(const fs::path& root, std::string_view rel_path);

// Every managed file under root, sorted by path. nullopt with `error` on an unreadable file.
std::optional<std::vector<ManifestEntry>> walk_install_root(const fs::path& root, std::string_view arch,
                                                            std::string* error = nullptr);

struct TreeVersions {
    std::string app_version = "0.0.0";
    std::string runtime_version = "1.0.0";
};
TreeVersions read_tree_versions(const fs::path& root);

// "debian", "ubuntu", "raspbian" or "generic" from the text of /etc/os-release.
std::string os_id_from_release(std::string_view os_release_text);
std::string detect_os_id(std::string_view platform);

std::optional<Manifest> build_manifest(const fs::path& root, std::string_view channel, std::string_view arch,
                                       std::string_view platform = "linux", std::string* error = nullptr);

// Managed installed paths that `remote` does not list, in walk order.
std::optional<std::vector<std::string>> plan_removals(const fs::path& root, const Manifest& remote,
                                                      std::string_view arch, std::string* error = nullptr);

struct ManifestDelta {
    std::vector<ManifestEntry> fetch;  // in remote order
    std::vector<std::string> removed;  // sorted
};
ManifestDelta diff_manifest_paths(const Manifest& local, const Manifest& remote);

std::set<std::string> manifest_path_set(const Manifest& m);
std::set<std::string> manifest_blob_shas(const Manifest& m);

// Copies each hashed entry to out/files/<2 hex>/<sha256> unless that blob exists; the number
// written, or nullopt with `error`.
std::optional<int> emit_blobs(const fs::path& root, const Manifest& m, const fs::path& out,
                              std::string* error = nullptr);

struct StampInfo {
    std::string platform;
    std::string arch;
    std::string target_os;
    std::string machine;
    std::string os_release;  // PRETTY_NAME, else NAME, else ""
    std::string stamped_at;
};
StampInfo build_stamp(std::string_view platform, std::string_view arch);
// Merges the build stamps into root/version_info.json, every other key kept as it was.
bool stamp_version_info(const fs::path& root, const StampInfo& stamp, std::string* error = nullptr);

// "/"-normalised form of a path of a manifest.
std::string normalize_manifest_path(std::string_view path);

}  // namespace qiv::maintenance
