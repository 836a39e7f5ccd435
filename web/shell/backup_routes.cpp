/*
 * Builds, stores, lists and restores backup archives of the installation, locally and in the
 * cloud. The registration at the end wraps the handlers in permission checks and gives them one
 * shared, read-only set of hooks. Handlers that build or restore an archive hold one mutex while
 * they work, so none of them packs files that another is replacing. After a restore the
 * key-configuration cache is reloaded if its file was among those written. Failures of side steps,
 * such as that reload or the cloud upload, are logged and do not fail the request.
 */
#include "web/shell/backup_routes.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/time_util.hpp"
#include "maintenance/backup_manager.hpp"
#include "runtime/cloud_identity.hpp"
#include "web/core/router.hpp"
#include "web/shell/auth_http.hpp"
#include "web/shell/route_guards.hpp"
#include "web/shell/shell_context.hpp"

namespace qiv::web::shell {

namespace {

using core::Request;
using core::Response;
using nlohmann::ordered_json;
namespace mt = maintenance;

// Archives and restores run one at a time: a second waits for the first.
std::mutex g_archive_mu;

Response error_answer(const std::string& text, int status) {
    return Response::json(ordered_json{{"error", text}}, status);
}

Response server_error(const std::exception& e) {
    return Response::json(ordered_json{{"error", "server_error"}, {"detail", e.what()}}, 500);
}

struct Credentials {
    std::string id, token;
};

// From the hardware serial; else the in-process backend's cloud user.
std::optional<Credentials> backup_credentials(const BackupHooks& hooks) {
    auto [id, token] = runtime::cloud_credentials_from_hardware();
    // Both halves are needed; an id without a token falls through to the backend's user name.
    if (!id.empty() && !token.empty()) return Credentials{id, token};
    if (hooks.cloud_user) {
        const auto name = hooks.cloud_user();
        // Only the name comes from the backend; the password is derived from it. An empty name
        // counts as no credentials, which the cloud routes answer with 503 and run_now treats as
        // "do not upload".
        if (!name.empty()) return Credentials{name, runtime::derive_cloud_password(name)};
    }
    return std::nullopt;
}

// The key-group routes read key_config.json on every request; a store that caches it is told.
void reload_key_config(const BackupHooks& hooks) {
    if (!hooks.reload_key_config) {
        common::log("ℹ️ [backup] key_config.json restored; no key-configuration cache to reload");
        return;
    }
    // The file is already on disk at this point, so a reload that throws is logged instead of
    // making the finished restore look failed.
    try {
        hooks.reload_key_config();
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ [backup] key-configuration reload failed: ") + e.what());
    }
}

void reload_caches(const BackupHooks& hooks, const std::vector<std::string>& restored) {
    // The match is exact, against the path the restore reports; other restored files cause no
    // reload.
    if (std::find(restored.begin(), restored.end(), "Support/key_config.json") != restored.end())
        reload_key_config(hooks);
}

// The JSON body is asked first and the form field only if that gave no text, so a numeric "date"
// in JSON is ignored and the form decides. The result is "" when neither has one, which
// store_restore refuses.
std::string date_of(const Request& req) {
    std::string date;
    if (const auto body = req.json_body(); body && body->is_object()) {
        const auto it = body->find("date");
        if (it != body->end() && it->is_string()) date = it->get<std::string>();
    }
    if (date.empty()) date = req.form_field("date").value_or("");
    return common::trim(date);
}

Response download(const BackupHooks& hooks) {
    std::lock_guard lk(g_archive_mu);
    try {
        auto bytes = mt::build_backup_zip(hooks.install_root.string());
        // An empty archive means that building it failed, so it is answered with 500 instead of
        // being sent as an empty download.
        if (bytes.empty()) return error_answer("خطا در ایجاد پشتیبان: archive could not be written", 500);
        auto answer = Response::text(std::move(bytes), 200, "application/zip");
        answer.headers.set("Content-Disposition", "attachment; filename=mqtt_backup.zip");
        // This route is not wrapped by store_route, so exceptions have to be turned into an answer
        // here.
        return answer;
    } catch (const std::exception& e) {
        return error_answer(std::string("خطا در ایجاد پشتیبان: ") + e.what(), 500);
    }
}

// Called with the archive mutex held. Errors thrown here are answered by upload_restore's catch
// block.
Response restore_json(const BackupHooks& hooks, const std::string& text) {
    // With exceptions switched off, bad input gives a discarded value, so a malformed file gets
    // 400 and not the 500 of the catch block.
    const auto data = ordered_json::parse(text, nullptr, false);
    if (data.is_discarded()) return error_answer("فایل JSON نامعتبر است", 400);
    // One of the two group keys must be present, so unrelated JSON such as {} or a list cannot
    // replace the key configuration.
    if (!data.is_object() || !(data.contains("key_groups") || data.contains("groups")))
        return error_answer("فرمت فایل نامعتبر است", 400);
    std::string error;
    // Written with four-space indentation, in the upload's own key order and with non-ASCII text
    // kept as UTF-8. A failed write throws before any cache is reloaded.
    if (!common::atomic_write(support_dir() / "key_config.json", data.dump(4, ' ', false), &error))
        throw std::runtime_error(error);
    reload_key_config(hooks);
    return Response::json(ordered_json{
        {"success", true}, {"message", "فایل key_config.json بازیابی شد. در صورت نیاز صفحه را رفرش کنید."}});
}

Response upload_restore(const BackupHooks& hooks, const Request& req) {
    // Both checks on the file come before the lock and the broker's stop, so an empty form neither
    // waits nor interrupts the broker.
    const auto* file = req.file("file");
    if (!file) return error_answer("فایل ارسال نشده است", 400);
    if (file->filename.empty()) return error_answer("فایل انتخاب نشده است", 400);
    std::lock_guard lk(g_archive_mu);
    // The broker writes its database on stop; it runs again whatever happens below.
    const bool stopped = mt::mqtt_broker_stop();
    // The destructor runs on every way out, returns and exceptions alike, and starts the broker
    // only if the stop call reported success. Being declared after the lock it is destroyed first,
    // so the broker has been started again before the next request can take the mutex.
    struct Restart {
        bool on;
        ~Restart() {
            if (on) mt::mqtt_broker_start();
        }
    } restart{stopped};
    try {
        const auto bytes = common::read_file(file->path);
        if (!bytes) throw std::runtime_error("upload could not be read");
        // The file name alone decides: "Backup.ZIP" is handled as an archive, and any other ending
        // is read as a key configuration in JSON.
        if (common::to_lower(file->filename).ends_with(".zip")) {
            const auto result = mt::restore_backup_zip(hooks.install_root.string(), *bytes, false);
            // An archive from which nothing was restored counts as a bad upload, even if the
            // restore itself reported no error.
            if (!result.ok || result.restored.empty())
                return error_answer("هیچ فایل معتبری در پشتیبان یافت نشد", 400);
            reload_caches(hooks, result.restored);
            return Response::json(ordered_json{
                {"success", true},
                {"message", "بازیابی با موفقیت انجام شد. " + std::to_string(result.restored.size()) +
                                " فایل بازیابی شد. در صورت نیاز صفحه را رفرش کنید."},
                {"restored_files", result.restored}});
        }
        return restore_json(hooks, *bytes);
    } catch (const std::exception& e) {
        return error_answer(std::string("خطا در بازیابی: ") + e.what(), 500);
    }
}

Response store_restore(const BackupHooks& hooks, const Request& req, bool cloud) {
    std::optional<Credentials> creds;
    // The assignment inside the condition fills `creds` for cloud restores only; the later use of
    // `creds` is in the cloud branch, where it is therefore set.
    if (cloud && !(creds = backup_credentials(hooks))) return error_answer("cloud_unavailable", 503);
    const auto date = date_of(req);
    if (date.empty()) return error_answer("no_date", 400);
    std::lock_guard lk(g_archive_mu);
    // The archive is fetched completely before anything is touched, so a failed download or an
    // unknown date leaves the installation as it was.
    std::optional<std::string> archive;
    if (cloud) {
        archive = mt::cloud_download(creds->id, creds->token, date);
        if (!archive) return error_answer("download_failed", 404);
    } else {
        const auto path = mt::get_local_backup_path(date, hooks.install_root.string());
        // A file that is found but cannot be read leaves `archive` empty and gets the same 404 as
        // a missing one.
        if (path) archive = common::read_file(*path);
        if (!archive) return error_answer("not_found", 404);
    }
    // The present state is saved first so that the restore can be undone. This is best effort: a
    // failure is logged and the restore goes on. The chosen archive is already in memory, so the
    // pruning cannot take it away.
    try {
        const auto snapshot = mt::build_backup_zip(hooks.install_root.string());
        if (snapshot.empty()) throw std::runtime_error("archive could not be written");
        mt::save_local_backup(snapshot, "pre-restore-" + common::now_local("%Y-%m-%d_%H%M%S"),
                              hooks.install_root.string());
        mt::prune_local_backups(30, hooks.install_root.string());
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ [backup] pre-restore snapshot failed: ") + e.what());
    }
    // Outside the try block on purpose of order: an exception here reaches store_route and becomes
    // a server error, while one from the snapshot does not stop the restore.
    const auto result = mt::restore_backup_zip(hooks.install_root.string(), *archive);
    if (!result.ok || result.restored.empty()) return error_answer("empty_backup", 400);
    reload_caches(hooks, result.restored);
    // Only the key configuration is reloaded by this route, and the answer recommends a restart
    // for the rest.
    return Response::json(ordered_json{
        {"success", true}, {"date", date}, {"count", result.restored.size()}, {"restart_recommended", true}});
}

Response run_now(const BackupHooks& hooks) {
    std::lock_guard lk(g_archive_mu);
    const auto root = hooks.install_root.string();
    const auto date = mt::today_str();
    const auto bytes = mt::build_backup_zip(root);
    // Thrown before the local store is changed; store_route turns it into the 500 answer.
    if (bytes.empty()) throw std::runtime_error("archive could not be written");
    mt::save_local_backup(bytes, date, root);
    mt::prune_local_backups(30, root);
    bool uploaded = false;
    // The local copy is already saved, so a missing, refused or failing cloud leaves "success"
    // true and shows only as "cloud": false.
    if (const auto creds = backup_credentials(hooks)) {
        try {
            uploaded = mt::cloud_upload(creds->id, creds->token, date, bytes);
            if (!uploaded) common::log("⚠️ [backup] cloud upload refused");
        } catch (const std::exception& e) {
            common::log(std::string("⚠️ [backup] cloud upload failed: ") + e.what());
        }
    }
    return Response::json(
        ordered_json{{"success", true}, {"date", date}, {"size", bytes.size()}, {"cloud", uploaded}});
}

}  // namespace

void register_backup_routes(core::Router& router, RouteGuards& guards, BackupHooks given) {
    // Each handler shares ownership of the hooks, so they live as long as the routes do. The
    // guards are held by plain pointer and must outlive the router.
    auto hooks = std::make_shared<const BackupHooks>(std::move(given));
    RouteGuards* g = &guards;
    // Archive work waits on the broker's stop and start and on the cloud store.
    const core::SlowRoute slow{.max_pending = 4};
    const auto backup_allowed = [g](Request& req) {
        GuardRequest gr = guard_request(req);
        return g->_backup_api_allowed(gr);
    };
    // Every store route answers an unexpected failure as a server error.
    const auto store_route = [backup_allowed](std::function<Response(Request&)> body) {
        // Permission is checked first, so a refused caller gets 401 before the body reads a date,
        // takes the mutex or contacts the cloud.
        return [backup_allowed, body = std::move(body)](Request& req) {
            if (!backup_allowed(req)) return error_answer("unauthorized", 401);
            try {
                return body(req);
            } catch (const std::exception& e) {
                return server_error(e);
            }
        };
    };

    router.slow("GET", "/api/mqtt/backup", slow, [g, hooks](Request& req) {
        GuardRequest gr = guard_request(req);
        // Login and backup permission are checked separately, and the two refusals differ in their
        // text though both are 401.
        if (!g->require_login(gr)) return error_answer("Unauthorized - Please login", 401);
        if (!g->_backup_api_allowed(gr)) return error_answer("unauthorized", 401);
        return download(*hooks);
    });

    core::RouteOptions upload;
    upload.accepts_multipart = true;
    // Leaves 1 << 20 = 1,048,576 bytes above the restore limit, because a multipart body is larger
    // than the file inside it.
    upload.max_body_bytes = mt::kMaxRestoreBytes + (1u << 20);
    // Decided before the body is read: a refused caller's upload never reaches the disk.
    upload.guard = [g](Request& req) -> std::optional<Response> {
        GuardRequest gr = guard_request(req);
        // Local sign-in comes first so that the admin check sees the session it may set up.
        // upload_restore checks no permission itself and relies on this guard.
        g->ensure_localhost_session(gr);
        if (g->_admin_api_allowed(gr)) return std::nullopt;
        return error_answer("Unauthorized", 401);
    };
    router.slow(
        "POST", "/api/mqtt/restore", slow, [hooks](Request& req) { return upload_restore(*hooks, req); },
        upload);

    router.add("GET", "/api/backup/local/list", store_route([hooks](Request&) {
                   // Starts as an array so that an empty store is listed as [] and not as null.
                   ordered_json rows = ordered_json::array();
                   auto entries = mt::list_local_backups(hooks->install_root.string());
                   // Newest first, by modification time.
                   std::sort(entries.begin(), entries.end(),
                             [](const auto& a, const auto& b) { return a.mtime > b.mtime; });
                   for (const auto& e : entries) rows.push_back(mt::to_json(e));
                   return Response::json(ordered_json{{"success", true}, {"backups", rows}});
               }));
    // Takes no archive mutex, as it only reads the cloud's list, but it is a slow route because it
    // waits on the network.
    router.slow("GET", "/api/backup/cloud/list", slow, store_route([hooks](Request&) {
                    const auto creds = backup_credentials(*hooks);
                    if (!creds) return error_answer("cloud_unavailable", 503);
                    return Response::json(ordered_json{{"success", true},
                                                       {"backups", mt::cloud_list(creds->id, creds->token)}});
                }));
    router.slow("POST", "/api/backup/local/restore", slow,
                store_route([hooks](Request& req) { return store_restore(*hooks, req, false); }));
    router.slow("POST", "/api/backup/cloud/restore", slow,
                store_route([hooks](Request& req) { return store_restore(*hooks, req, true); }));
    router.slow("POST", "/api/backup/run-now", slow,
                store_route([hooks](Request&) { return run_now(*hooks); }));
}

}  // namespace qiv::web::shell
