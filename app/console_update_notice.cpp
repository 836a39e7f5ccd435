/*
 * Acts on an update notice received from the broker: it takes the address out of the payload,
 * holds it against the configured update server, then checks for and applies pending files in a
 * background task. The hook itself does only the cheap tests, so its caller is not held up by
 * downloads. The check goes through the legacy updater or the process updater depending on the
 * support directory; both give a file count and a byte total, and from there the path is shared.
 * Failures end as log lines, as the sender gets no answer.
 */
#include <nlohmann/json.hpp>

#include <memory>

#include "common/http_client.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "maintenance/legacy_updater.hpp"
#include "maintenance/ota_apply.hpp"
#include "maintenance/ota_check.hpp"
#include "app/ota_hooks.hpp"
#include "runtime/build_settings.hpp"
#include "runtime/layout.hpp"
#include "runtime/task_threads.hpp"

namespace qiv::runtime::app {

namespace {

namespace m = maintenance;
using nlohmann::ordered_json;

// Any broker client may send a notice: only an address on the configured update server counts.
bool on_update_server(const std::string& url) {
    // Scheme, host and port must all agree, the host without regard to case; the path is not
    // compared. "HOST" and "host" match, while the same host on another port does not. If either
    // address fails to parse, the answer is no.
    const auto given = common::parse_http_url(url);
    const auto own = common::parse_http_url(m::get_manifest_url());
    return given && own && given->scheme == own->scheme &&
           common::to_lower(given->host) == common::to_lower(own->host) && given->port == own->port;
}

// "manifest_url" wins over "url", but a blank or non-string value is passed over: a blank
// "manifest_url" beside a filled "url" gives the latter. An empty result means the notice named no
// address, and the hook then skips the server test.
std::string notice_url(const std::string& payload) {
    const auto doc = common::lenient_parse_object(payload);
    if (!doc) return "";
    for (const char* key : {"manifest_url", "url"}) {
        const auto it = doc->find(key);
        if (it != doc->end() && it->is_string()) {
            const std::string v = common::trim(it->get<std::string>());
            if (!v.empty()) return v;
        }
    }
    return "";
}

// Checks first and applies only when something is pending. The choice of updater is made once and
// handed on to run_console_update, so check and apply agree on it.
void run_notice(const std::filesystem::path& root, const std::string& url) {
    const bool legacy = m::legacy_runtime(resolve_support_dir(root.string()));
    long long count = 0;
    unsigned long long bytes = 0;
    if (legacy) {
        const auto r = m::legacy_check_for_updates(root, url);
        // The legacy result is JSON read with defaults: a missing "ok" counts as failure, and a
        // missing count as zero, which ends below as up to date.
        if (!r.value("ok", false)) {
            common::log("⚠️ Console OTA check failed: " + r.value("error", std::string()));
            return;
        }
        count = r.value("pending_count", 0LL);
        bytes = r.value("pending_bytes", 0ULL);
    } else {
        const auto r = m::process_updater().check_for_updates(root, url);
        if (!r.ok) {
            common::log("⚠️ Console OTA check failed: " + r.error);
            return;
        }
        count = r.pending_count();
        bytes = r.pending_bytes;
    }
    if (count == 0) {
        common::log("ℹ️ Console OTA: already up to date");
        return;
    }
    common::log("📦 Console OTA: " + std::to_string(count) + " file(s), " + std::to_string(bytes) +
                " bytes pending");
    const auto result = m::run_console_update(root, url, true, legacy, is_packaged_build());
    if (result.value("ok", false))
        common::log("✅ Console OTA applied (" + std::to_string(result.value("applied", 0LL)) + " files)");
    else
        common::log("⚠️ Console OTA apply failed: " + result.value("error", std::string()));
}

}  // namespace

void fill_console_update_notice(MaintenanceHooks& hooks) {
    // Joined when the hooks go, with the app: an update under way is finished, not cut off.
    auto tasks = std::make_shared<TaskThreads>();
    // The hook owns the task threads through a shared pointer, since a stored function must be
    // copyable; the last copy to go takes the threads with it.
    hooks.console_update_notify = [tasks](const std::string& payload, const OtaCheckerContext& ctx) {
        // Both switches must be on; with either off the notice is dropped without a log line.
        if (!ctx.cloud_ota_allowed || !ctx.auto_update_enabled) return;
        std::string url = notice_url(payload);
        if (!url.empty() && !on_update_server(url)) {
            common::log("⚠️ Console OTA notice ignored: " + url + " is not on the update server");
            return;
        }
        // One update at a time: a notice while one is under way is dropped with a line.
        tasks->spawn_bounded("ConsoleOTANotif", 1, [root = std::filesystem::path(ctx.install_root), url] {
            // The task has its own copies of the root and address, because ctx and the payload
            // belong to the caller. An exception stops here as a log line instead of leaving the
            // task.
            try {
                run_notice(root, url);
            } catch (const std::exception& e) {
                common::log(std::string("⚠️ Console OTA notify handler error: ") + e.what());
            }
        });
    };
}

}  // namespace qiv::runtime::app
