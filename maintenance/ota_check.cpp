/*
 * Fetches a signed manifest, checks it, and works out which files of the install tree must be
 * fetched or removed. Control runs from OtaUpdater::check_for_updates through run_check to
 * fetch_remote_manifest, then to plan_removals and plan_update, whose lists land in an
 * UpdateCheckResult. That result is copied into the updater state and into the notice file while
 * mu_ is held, so the two describe the same check. Refreshes take refresh_mu_ before mu_, and code
 * added here must keep that order. The proxy choice is shared by the whole process, so one fetch
 * can settle it for later ones.
 */
#include "maintenance/ota_check.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/ed25519.hpp"
#include "common/env.hpp"
#include "common/fs.hpp"
#include "common/store_file.hpp"
#include "common/http_client.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/safe_path.hpp"
#include "common/text.hpp"
#include "runtime/build_settings.hpp"
#include "runtime/layout.hpp"

namespace qiv::maintenance {

namespace {

using common::ordered_json;
namespace fs = std::filesystem;

constexpr const char* kNoticeName = "update_pending.json";
// Names the one file that gets special treatment below: it may match by its canonical hash, and it
// is left out of the plan once its versions are in place.
constexpr const char* kVersionInfo = "version_info.json";

// Once a fetch got through only without the proxy, later ones skip it too.
std::atomic<bool> g_bypass_proxy{false};

// Lets callers append "/" and a path without doubling the slash. Text made of slashes alone
// becomes empty.
std::string rstrip_slashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

// Cuts the host out by plain text search, so it also works on text that is no full URL. With
// "user@cdn:8443/x" the path goes first, then everything up to the last "@", then the port, which
// leaves "cdn".
std::string url_host(const std::string& url) {
    auto start = url.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    std::string host = url.substr(start, url.find_first_of("/?#", start) - start);
    if (auto at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);
    // Bracketed hosts return before the colon cut below, because an IPv6 literal contains colons
    // of its own.
    if (!host.empty() && host.front() == '[') return host.substr(1, host.find(']') - 1);
    if (auto colon = host.find(':'); colon != std::string::npos) host.erase(colon);
    return host;
}

std::string tls_diagnosis(const std::string& url) {
    std::vector<std::string> proxies;
    for (const char* name :
         {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
        if (auto v = common::env_str(name); !v.empty()) proxies.push_back(std::string(name) + "=" + v);
    }
    const std::string host = url_host(url);
    std::string out = std::string("openssl=") + OpenSSL_version(OPENSSL_VERSION) +
                      ", sni=yes, proxy=" + (proxies.empty() ? "none" : common::join(proxies, " ")) +
                      ", host=" + host;
    // A host made of digits and dots is taken for an IPv4 literal. TLS server names carry DNS
    // names and not addresses, so the text points that case out.
    const bool dotted = !host.empty() && host.find_first_not_of("0123456789.") == std::string::npos;
    if (dotted) out += ", host-is-ip=YES (no SNI possible)";
    return out;
}

std::string trimmed(std::string_view s) {
    return common::trim(s);
}

// A version part as digits without leading zeros; a part that is not a number is "0".
std::string version_part(std::string_view raw) {
    std::string p = common::trim(raw);
    if (!p.empty() && p.front() == '+') p.erase(0, 1);
    if (p.empty() || p.find_first_not_of("0123456789") != std::string::npos) return "0";
    // Leading zeros must go because compare_versions orders parts by length first. "+07" becomes
    // "7", "000" becomes "0", and "3b" was already turned into "0" above.
    const auto nz = p.find_first_not_of('0');
    return nz == std::string::npos ? "0" : p.substr(nz);
}

// Compares trimmed text for equality, unlike compare_versions, so "2.01" and "2.1" differ here. A
// version the manifest leaves empty is not compared: app "2.1.0" with no runtime version matches
// an installed 2.1.0 beside whatever runtime is there. With both empty there is nothing to go by,
// and the answer is false.
bool remote_versions_installed(const Manifest& remote, const TreeVersions& installed) {
    const std::string app = trimmed(remote.app_version);
    const std::string rt = trimmed(remote.runtime_version);
    if (app.empty() && rt.empty()) return false;
    return (app.empty() || app == trimmed(installed.app_version)) &&
           (rt.empty() || rt == trimmed(installed.runtime_version));
}

// Expects a path with its backslashes already turned into slashes. Absolute paths are refused
// because joining one to the root with the filesystem "/" operator would drop the root and point
// outside the tree.
bool unsafe_entry_path(const std::string& path) {
    return path.empty() || path.front() == '/' || !common::safe_join("/", path);
}

// True means the entry needs no download. Excluded paths count as matching, so they are not
// planned whatever the disk holds, while a missing file or one that cannot be hashed counts as
// different.
bool local_file_matches(const fs::path& root, const ManifestEntry& entry, bool remote_installed) {
    const std::string path = normalize_manifest_path(entry.path);
    if (is_ota_excluded_path(path)) return true;
    const fs::path file = root / path;
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return false;
    const std::string want = common::to_lower(entry.sha256);
    if (path == kVersionInfo) {
        if (remote_installed) return true;
        const auto canonical = version_info_sha256(file);
        if (!canonical) return false;
        // The version record may match in two ways: by the hash of its canonical form, which
        // ignores the time stamps, or by the hash of its bytes as they lie on disk.
        return *canonical == want || common::sha256_file_hex(file).value_or("") == want;
    }
    const auto sha = common::sha256_file_hex(file);
    return sha && *sha == want;
}

double env_seconds(const char* name, double fallback) {
    return common::env_double(name, fallback, -1e18, 1e18);
}

fs::path notice_path(const fs::path& root) {
    return root / "Support" / kNoticeName;
}

void write_pending_notify(const fs::path& root, const UpdateCheckResult& r, double now) {
    // A failed check removes the notice just as an empty plan does, so readers do not go on
    // showing an earlier result. Removals count as pending too, so a plan that merely deletes
    // files still writes a notice.
    if (!r.ok || r.pending_count() <= 0) {
        clear_pending_notify(root);
        return;
    }
    const ordered_json notice = {
        {"update_available", true},
        {"local_app_version", r.local_app_version},
        {"local_runtime_version", r.local_runtime_version},
        {"remote_app_version", r.remote_app_version},
        {"remote_runtime_version", r.remote_runtime_version},
        {"pending_count", r.pending_count()},
        {"pending_bytes", r.pending_bytes},
        {"manifest_url", r.manifest_url},
        {"checked_at", now},
    };
    common::write_store(notice_path(root), common::dumps(notice, common::JsonStyle::Indent2));
}

ordered_json entry_json(const ManifestEntry& e) {
    return {{"path", e.path}, {"tier", e.tier}, {"size", e.size}, {"sha256", e.sha256}};
}

}  // namespace

std::string console_arch() {
    return host_arch();
}

std::string console_platform() {
    return "linux";
}

// A full manifest address in the environment wins outright. Otherwise base, architecture and
// channel are joined, so a base ending in "/console/linux/" gives
// "/console/linux/amd64/stable/manifest.json" on an amd64 host with the default channel.
std::string get_manifest_url() {
    if (auto url = common::env_str("QIV_UPDATE_MANIFEST_URL"); !url.empty()) return url;
    const std::string channel = common::env_str("QIV_UPDATE_CHANNEL", "stable");
    const std::string arch = common::env_str("QIV_UPDATE_ARCH", console_arch());
    const std::string fallback = console_platform() == "windows"
                                     ? "https://" + runtime::update_windows_host() + "/console/windows"
                                     : "https://" + runtime::update_web_host() + "/console/linux";
    const std::string base = rstrip_slashes(common::env_str("QIV_UPDATE_BASE_URL", fallback));
    return base + "/" + arch + "/" + channel + "/manifest.json";
}

// The files lie beside the manifest unless the environment names another base:
// ".../amd64/stable/manifest.json" gives ".../amd64/stable/files". An address with another ending
// has "/files" appended to the whole of it.
std::string get_files_base_url(const std::string& manifest_url) {
    if (auto base = common::env_str("QIV_UPDATE_FILES_BASE_URL"); !base.empty()) return rstrip_slashes(base);
    const std::string suffix = "/manifest.json";
    if (manifest_url.ends_with(suffix))
        return manifest_url.substr(0, manifest_url.size() - suffix.size()) + "/files";
    return rstrip_slashes(manifest_url) + "/files";
}

int compare_versions(std::string_view a, std::string_view b) {
    const auto pa = common::split(a, '.');
    const auto pb = common::split(b, '.');
    for (std::size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
        const std::string x = version_part(pa[i]);
        const std::string y = version_part(pb[i]);
        // With leading zeros gone, the longer run of digits is the larger number. "1.10" is
        // therefore above "1.9" (two digits against one), and no part can overflow an integer
        // however long it is. Parts of equal length compare correctly as text.
        if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
        if (x != y) return x < y ? -1 : 1;
    }
    if (pa.size() == pb.size()) return 0;
    // All shared parts were equal, so the count of parts decides: "1.2" is below "1.2.0".
    return pa.size() < pb.size() ? -1 : 1;
}

std::optional<std::string> manifest_target_mismatch(const Manifest& remote, std::string_view local_arch,
                                                    std::string_view local_platform) {
    const std::string arch = common::to_lower(common::trim(remote.arch));
    if (!arch.empty() && arch != local_arch)
        return "Manifest arch mismatch: CDN has '" + arch + "' but this console is '" +
               std::string(local_arch) + "'";
    // A manifest without a platform counts as one for linux, the same default parse_manifest
    // applies.
    const std::string platform = remote.platform.empty() ? "linux" : remote.platform;
    if (platform != local_platform)
        return "Manifest platform mismatch: CDN has '" + platform + "' but this console is '" +
               std::string(local_platform) + "'";
    return std::nullopt;
}

common::Reach update_url_reach(const std::string& url) {
    // Reduces an address to scheme, lower-case host and port, so the path plays no part in the
    // comparison. An address that does not parse gives an empty string.
    const auto origin = [](const std::string& u) -> std::string {
        const auto parts = common::parse_http_url(u);
        return parts
                   ? parts->scheme + "://" + common::to_lower(parts->host) + ":" + std::to_string(parts->port)
                   : std::string();
    };
    const std::string own = origin(url);
    const std::string manifest = get_manifest_url();
    // The empty test matters: two addresses that both fail to parse would otherwise compare equal
    // and be taken for the configured server.
    if (!own.empty() && (own == origin(manifest) || own == origin(get_files_base_url(manifest))))
        return common::Reach::Anywhere;
    return common::Reach::NotThisMachine;
}

OtaFetch ota_http_get(const std::string& url, std::chrono::seconds timeout, std::string_view agent) {
    common::HttpOptions opts;
    opts.timeout = timeout;
    opts.reach = update_url_reach(url);
    opts.headers = {{"User-Agent", std::string(agent)}};
    opts.bypass_proxy = g_bypass_proxy.load();
    auto r = common::http_get(url, opts);
    // The second attempt is made just for a TLS failure on a request that still allowed the proxy.
    // Once the bypass is on, a TLS failure is returned as it stands.
    if (r.tls_failed && !opts.bypass_proxy) {
        opts.bypass_proxy = true;
        auto retry = common::http_get(url, opts);
        // An empty error means that some answer came, whatever its HTTP status. A 404 without the
        // proxy is therefore enough to switch the process over, and the caller judges the status
        // itself.
        if (retry.error.empty()) {
            common::log("⚠️ OTA: TLS failed via the system proxy but succeeded without it (" +
                        tls_diagnosis(url) + "). Bypassing the proxy for updates.");
            g_bypass_proxy = true;
            r = std::move(retry);
        } else {
            r.error = "OTA TLS handshake failed (" + retry.error + "). Diagnosis: " + tls_diagnosis(url) +
                      ". A proxy, VPN or antivirus HTTPS scanner in the path is the usual cause.";
        }
    }
    return {r.status, std::move(r.body), std::move(r.error)};
}

// Makes one attempt and has no proxy retry of its own. It relies on the flag that an earlier
// ota_http_get, such as the manifest fetch, may have set.
common::HttpDownload ota_http_download(const std::string& url, const fs::path& dest,
                                       std::chrono::seconds timeout, std::string_view agent) {
    common::HttpOptions opts;
    opts.timeout = timeout;
    opts.reach = update_url_reach(url);
    opts.headers = {{"User-Agent", std::string(agent)}};
    opts.bypass_proxy = g_bypass_proxy.load();
    return common::http_download(url, dest, opts);
}

// Fetches the text and its signature, verifies, and parses last. The order matters: the signature
// covers the bytes as received, so body.body must reach the verification unchanged, and no field
// of the manifest is read before it has passed. Each way out sets error except success.
std::optional<Manifest> fetch_signed_manifest(const std::string& url, std::string& error,
                                              std::chrono::seconds timeout, std::string_view agent) {
    const auto body = ota_http_get(url, timeout, agent);
    if (!body.error.empty()) {
        error = body.error;
        return std::nullopt;
    }
    if (body.status < 200 || body.status >= 300) {
        error = "HTTP Error " + std::to_string(body.status) + " for " + url;
        return std::nullopt;
    }
    const auto sig = ota_http_get(url + ".sig", timeout, agent);
    if (!sig.error.empty()) {
        error = sig.error;
        return std::nullopt;
    }
    if (sig.status < 200 || sig.status >= 300) {
        error = "Manifest signature missing on server";
        return std::nullopt;
    }
    // Nothing is used unverified: no key, no manifest.
    const std::string key = common::env_str("QIV_UPDATE_MANIFEST_PUBKEY");
    if (key.empty()) {
        error = "Manifest public key not configured (QIV_UPDATE_MANIFEST_PUBKEY)";
        return std::nullopt;
    }
    bool valid = false;
    switch (common::ed25519_verify(key, body.body, sig.body, valid)) {
        case common::KeyStatus::Unreadable:
            error = "Manifest public key unreadable: " + key;
            return std::nullopt;
        case common::KeyStatus::WrongType:
            error = "Manifest public key must be Ed25519";
            return std::nullopt;
        case common::KeyStatus::Ok:
            break;
    }
    if (!valid) {
        error = "Manifest signature verification failed";
        return std::nullopt;
    }
    auto manifest = parse_manifest(body.body);
    if (!manifest) {
        error = "Invalid manifest format";
        return std::nullopt;
    }
    return manifest;
}

// Adds the target test to the signature test, since a validly signed manifest may still belong to
// another architecture or platform.
std::optional<Manifest> fetch_remote_manifest(const std::string& url, std::string& error) {
    auto manifest = fetch_signed_manifest(url, error);
    if (!manifest) return std::nullopt;
    if (auto mismatch = manifest_target_mismatch(*manifest, console_arch(), console_platform())) {
        error = *mismatch;
        return std::nullopt;
    }
    return manifest;
}

TreeVersions installed_versions(const fs::path& root) {
    // read_tree_versions gives what the version service reports for a missing or partial record.
    return read_tree_versions(root);
}

std::vector<ManifestEntry> plan_update(const fs::path& root, const Manifest& remote, const Manifest& local) {
    // Fallbacks for missing versions put the local side at or above the remote one: remote "0"
    // compares below local "0.0.0" as its prefix. A manifest without versions thus does not look
    // newer.
    const std::string local_app = local.app_version.empty() ? "0.0.0" : local.app_version;
    const std::string local_rt = local.runtime_version.empty() ? "1.0.0" : local.runtime_version;
    const std::string remote_app = remote.app_version.empty() ? "0" : remote.app_version;
    const std::string remote_rt = remote.runtime_version.empty() ? "0" : remote.runtime_version;
    const bool versions_match =
        compare_versions(remote_app, local_app) <= 0 && compare_versions(remote_rt, local_rt) <= 0;
    std::error_code ec;
    // Runtime files are considered when the manifest's runtime is newer or when the runtime folder
    // is missing. With 1.3.0 on both sides and the folder present, this is false and the runtime
    // tier is skipped below.
    const bool runtime_needed =
        compare_versions(remote_rt, local_rt) > 0 || !fs::is_directory(root / "dist" / "_internal", ec);
    const bool installed = remote_versions_installed(remote, installed_versions(root));

    std::vector<ManifestEntry> out;
    for (const auto& e : remote.files) {
        const std::string path = normalize_manifest_path(e.path);
        if (unsafe_entry_path(path) || is_ota_excluded_path(path)) continue;
        if ((e.tier.empty() ? "assets" : e.tier) == "runtime" && !runtime_needed) continue;
        // When the versions are already in place, a version record that differs in other fields
        // does not count as an update. Without this test it could keep an otherwise current tree
        // pending.
        if (path == kVersionInfo && (installed || versions_match)) continue;
        // Comes last because it may read and hash the whole file, while the tests above are cheap.
        if (local_file_matches(root, e, installed)) continue;
        out.push_back(e);
    }
    return out;
}

ordered_json UpdateCheckResult::to_json() const {
    // A failed check yields just these two keys, so readers must look at "ok" before they use the
    // others.
    if (!ok) return {{"ok", false}, {"error", error}};
    ordered_json files = ordered_json::array();
    for (const auto& e : pending) files.push_back(entry_json(e));
    return {
        {"ok", true},
        {"manifest_url", manifest_url},
        {"local_app_version", local_app_version},
        {"local_runtime_version", local_runtime_version},
        {"remote_app_version", remote_app_version},
        {"remote_runtime_version", remote_runtime_version},
        {"pending_count", pending_count()},
        {"pending_bytes", pending_bytes},
        {"pending", std::move(files)},
        {"removal_count", removals.size()},
        {"removals", removals},
    };
}

// Gives a notice only when it announces something: the flag must be true and the count a number
// above 0. A missing, damaged or empty notice gives nullopt, which refresh_due in turn treats as
// stale.
std::optional<ordered_json> read_pending_notify(const fs::path& root) {
    auto text = common::read_file(notice_path(root));
    auto doc = text ? common::parse_json(*text) : std::nullopt;
    if (!doc || !doc->is_object()) return std::nullopt;
    const auto avail = doc->find("update_available");
    const auto count = doc->find("pending_count");
    if (avail == doc->end() || *avail != true || count == doc->end() || !count->is_number() || *count <= 0)
        return std::nullopt;
    return doc;
}

// A file that is already gone is no error, and other failures are ignored as well.
void clear_pending_notify(const fs::path& root) {
    std::error_code ec;
    fs::remove(notice_path(root), ec);
}

bool notify_cache_stale(const ordered_json* notice, double max_age, double now) {
    if (!notice || !notice->is_object()) return true;
    const auto it = notice->find("checked_at");
    if (it == notice->end()) return true;
    double checked = 0;
    if (it->is_number()) {
        checked = it->get<double>();
    } else if (it->is_string()) {
        const std::string t = common::trim(it->get<std::string>());
        char* end = nullptr;
        checked = std::strtod(t.c_str(), &end);
        // strtod leaves end at the first character it could not use. Trailing text such as in
        // "12x" makes the stamp unreadable, and empty text needs its own test because end then
        // already points at the terminator.
        if (t.empty() || *end != '\0') return true;
    } else {
        return true;
    }
    // The limit itself is still fresh: with max_age 1800, an age of 1800 seconds is not stale and
    // 1801 is.
    return now - checked > max_age;
}

OtaUpdater::OtaUpdater(std::shared_ptr<common::Clock> clock)
    : clock_(clock ? std::move(clock) : common::system_clock()) {}

// The caller must hold mu_, because a successful run writes state_. Each early return leaves ok
// false with the reason in r.error.
UpdateCheckResult OtaUpdater::run_check(const fs::path& root, const std::string& url) {
    UpdateCheckResult r;
    r.manifest_url = url;
    auto remote = fetch_remote_manifest(url, r.error);
    if (!remote) return r;
    // Local and remote files must be sorted into tiers for the same architecture, so the
    // manifest's own value is used where it has one.
    const std::string arch = remote->arch.empty() ? console_arch() : normalize_arch(remote->arch);
    const std::string channel = remote->channel.empty() ? "stable" : remote->channel;
    auto local = build_manifest(root, channel, arch, console_platform(), &r.error);
    if (!local) return r;
    const TreeVersions installed = installed_versions(root);
    r.local_app_version = installed.app_version;
    r.local_runtime_version = installed.runtime_version;
    r.remote_app_version = remote->app_version;
    r.remote_runtime_version = remote->runtime_version;

    // With 2.5.0 installed and 2.4.0 offered the check still succeeds, with empty lists.
    // check_for_updates then removes the notice instead of reporting an error.
    if (!remote->app_version.empty() && compare_versions(remote->app_version, installed.app_version) < 0) {
        // An older release, even a signed one, is never installed over a newer one.
        common::log("ℹ️ [OTA] Manifest app_version " + remote->app_version + " is below the installed " +
                    installed.app_version + "; nothing planned");
    } else {
        auto removals = plan_removals(root, *remote, arch, &r.error);
        if (!removals) return r;
        const bool installed_match = remote_versions_installed(*remote, installed);
        for (auto& e : plan_update(root, *remote, *local)) {
            const std::string path = normalize_manifest_path(e.path);
            if (is_ota_excluded_path(path) || (path == kVersionInfo && installed_match)) continue;
            // The size is read before the move in the next line. Removals add no bytes, so
            // pending_bytes is the download size alone.
            r.pending_bytes += e.size;
            r.pending.push_back(std::move(e));
        }
        std::error_code ec;
        for (auto& p : *removals)
            if (!is_ota_excluded_path(p) && fs::is_regular_file(root / p, ec))
                r.removals.push_back(std::move(p));
    }
    r.ok = true;
    // Stored last, so a check that fails on the way keeps the manifest of the last good one.
    state_.remote_manifest = std::make_shared<const Manifest>(std::move(*remote));
    return r;
}

UpdateCheckResult OtaUpdater::check_for_updates(const fs::path& root, const std::string& manifest_url) {
    std::string root_text = root.string();
    if (!root_text.ends_with('/')) root_text += '/';
    runtime::cleanup_legacy_internal_support_dir(root_text);
    // Held over the whole check, network included, so get_update_state and the pipeline flag
    // methods wait until it is done.
    std::lock_guard lock(mu_);
    UpdateCheckResult r;
    try {
        r = run_check(root, manifest_url.empty() ? get_manifest_url() : manifest_url);
    } catch (const std::exception& e) {
        // Drops a half-filled result, so a failure does not carry part of a plan.
        r = {};
        r.error = e.what();
    }
    if (r.ok) {
        state_.last_check = clock_->wall_seconds();
        state_.last_error.reset();
        state_.pending = r.pending;
        state_.pending_bytes = r.pending_bytes;
    } else {
        // The pending list, its bytes and last_check keep the values of the last good check. Only
        // the error text tells that a newer attempt failed.
        state_.last_error = r.error;
    }
    write_pending_notify(root, r, clock_->wall_seconds());
    return r;
}

UpdateState OtaUpdater::get_update_state() const {
    std::lock_guard lock(mu_);
    return state_;
}

// Test and set happen under one lock, so of two callers at the same moment one gets true. That
// caller must end with end_pipeline, or later calls keep returning false.
bool OtaUpdater::begin_download() {
    std::lock_guard lock(mu_);
    if (state_.downloading || state_.applying) return false;
    state_.downloading = true;
    return true;
}

// Both flags change in one locked step, so no other thread can see them both false in between and
// start a second pipeline.
void OtaUpdater::begin_apply() {
    std::lock_guard lock(mu_);
    state_.downloading = false;
    state_.applying = true;
}

// Clears both flags, so it fits whichever stage the pipeline stopped in.
void OtaUpdater::end_pipeline() {
    std::lock_guard lock(mu_);
    state_.downloading = false;
    state_.applying = false;
}

void OtaUpdater::set_last_error(const std::string& error) {
    std::lock_guard lock(mu_);
    state_.last_error = error;
}

// Two tests must pass: the notice is stale, and enough time has gone by since the last attempt.
// With the default limits, a notice 2000 seconds old and an attempt 30 seconds ago give false, as
// 30 is below 60. Attempts are timed on the monotonic clock, so setting the wall clock does not
// disturb the spacing.
bool OtaUpdater::refresh_due(const fs::path& root) const {
    const auto notice = read_pending_notify(root);
    const double max_age = env_seconds("QIV_UPDATE_NOTIFY_STALE_SEC", 1800);
    if (!notify_cache_stale(notice ? &*notice : nullptr, max_age, clock_->wall_seconds())) return false;
    const double last = last_refresh_.load();
    const double min_interval = env_seconds("QIV_UPDATE_NOTIFY_MIN_INTERVAL", 60);
    return last < 0 || clock_->monotonic_seconds() - last >= min_interval;
}

bool OtaUpdater::refresh_pending_notify_if_needed(const fs::path& root, bool force) {
    if (!force && !refresh_due(root)) return false;
    std::lock_guard lock(refresh_mu_);
    // Asked again under the lock: a thread that waited here while another ran the check now finds
    // the fresh attempt time and leaves without a second one.
    if (!force && !refresh_due(root)) return false;
    // Recorded first: a failing check also delays the next attempt.
    last_refresh_ = clock_->monotonic_seconds();
    check_for_updates(root);
    return true;
}

OtaUpdater& process_updater() {
    // Built on first use, which C++ makes thread-safe for a local static. Sharing this one object
    // is what makes its locks and pipeline flags hold for the process.
    static OtaUpdater updater;
    return updater;
}

}  // namespace qiv::maintenance
