/*
 * Serves two ways to update the console: a cloud check and apply driven by a manifest, and a
 * package uploaded and applied by hand. One Updates object stands behind the routes. Both kinds of
 * apply post to its single update queue, so the browser is answered at once while the work goes
 * on, and a second apply is turned away with 409. The cloud handlers ask which updater is in use
 * on each request and check the login themselves; the manual routes have it checked by a route
 * guard.
 */
#include "web/shell/software_update_routes.hpp"

#include <nlohmann/json.hpp>

#include <thread>

#include "common/address_reach.hpp"
#include "common/fs.hpp"
#include "common/http_client.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "maintenance/legacy_updater.hpp"
#include "maintenance/manual_update.hpp"
#include "maintenance/ota_apply.hpp"
#include "maintenance/ota_check.hpp"
#include "maintenance/ota_progress.hpp"
#include "runtime/build_settings.hpp"
#include "runtime/job_queue.hpp"
#include "web/shell/auth_http.hpp"
#include "web/shell/route_guards.hpp"
#include "web/shell/set_console.hpp"

namespace qiv::web::shell {

namespace {

namespace fs = std::filesystem;
namespace m = maintenance;
using core::Request;
using core::Response;
using nlohmann::ordered_json;

// Limits the file list only. With 350 files pending, the list has 200 entries while pending_count
// still says 350.
constexpr std::size_t kPendingFilesShown = 200;

// The upload route answers errors with "error" alone; failure() below adds "success": false.
Response error_answer(int status, const std::string& text) {
    return Response::json(ordered_json{{"error", text}}, status);
}
Response failure(int status, const std::string& text) {
    return Response::json(ordered_json{{"success", false}, {"error", text}}, status);
}

// A local request or a logged-in session.
bool allowed(RouteGuards& guards, Request& req) {
    GuardRequest g = guard_request(req);
    // Has to come before logged_in(), which looks at the same guard view.
    guards.ensure_localhost_session(g);
    return is_localhost(g) || guards.logged_in(g);
}

core::RouteOptions guarded(RouteGuards& guards) {
    core::RouteOptions o;
    // Returning nullopt lets the route run; a response is sent in its place.
    o.guard = [&guards](Request& req) -> std::optional<Response> {
        if (!allowed(guards, req)) return to_response(login_required());
        return std::nullopt;
    };
    return o;
}

std::string trimmed(const std::string& s) {
    return common::trim(s);
}

// No body, a body that is not an object, an absent key and a value that is not a string all read
// as "", which the callers take as no address named. " x " gives "x".
std::string body_text(const Request& req, const char* key) {
    const auto body = req.json_body();
    if (!body || !body->is_object()) return "";
    const auto it = body->find(key);
    return it != body->end() && it->is_string() ? trimmed(it->get<std::string>()) : "";
}

// Only a JSON boolean counts. The text "false" or the number 0 gives the fallback, so with a
// fallback of true either one leaves the flag on.
bool body_flag(const Request& req, const char* key, bool fallback) {
    const auto body = req.json_body();
    if (!body || !body->is_object()) return fallback;
    const auto it = body->find(key);
    return it != body->end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// One view of either updater's check.
struct CheckView {
    // After a failed check only the error text is filled in; the other fields mean something only
    // when this is true.
    bool ok = false;
    std::string error;
    std::string manifest_url;
    std::string local_app, local_runtime, remote_app, remote_runtime;
    long long pending_count = 0;
    unsigned long long pending_bytes = 0;
    ordered_json files = ordered_json::array();  // {path, tier, size}, at most kPendingFilesShown
};

// A manifest address a request names never leads to the console itself: refused at once, by
// name (the updater's own fetches hold to the same, each address checked as it connects).
std::optional<Response> refused_manifest(const std::string& url) {
    // No address named, or one whose reach is unrestricted, needs no host check.
    if (url.empty() || m::update_url_reach(url) == common::Reach::Anywhere) return std::nullopt;
    const auto parts = common::parse_http_url(url);
    if (!parts) return std::nullopt;  // the check names what is wrong with it
    const auto host = common::check_host(parts->host, common::Reach::NotThisMachine);
    if (host.error.empty()) return std::nullopt;
    return failure(400, "manifest_url not allowed: " + host.error);
}

// A file that cannot be read is parsed as empty text. Without an object holding a text app_version
// the result is "", so a damaged file does not stop the check.
std::string installed_app_version(const fs::path& root) {
    const auto doc = common::parse_json(common::read_file(root / "version_info.json").value_or(""));
    if (!doc || !doc->is_object()) return "";
    const auto it = doc->find("app_version");
    return it != doc->end() && it->is_string() ? it->get<std::string>() : "";
}

class Updates {
public:
    // The guards are kept by reference and must outlive the routes; the two paths are copied.
    explicit Updates(const SoftwareUpdateContext& ctx)
        : guards_(ctx.guards), root_(ctx.install_root), support_(ctx.support_dir) {}

    bool legacy() const { return m::legacy_runtime(support_); }

    // Brings both updaters' results into one view, so the handlers need not know which one
    // answered. An empty url is passed on as it is.
    CheckView check(const std::string& url) const {
        CheckView v;
        if (legacy()) {
            const auto r = m::legacy_check_for_updates(root_, url);
            v.ok = r.value("ok", false);
            v.error = r.value("error", std::string());
            if (!v.ok) return v;
            v.manifest_url = r.value("manifest_url", std::string());
            // The local version is read from the install root on this branch, and both runtime
            // versions stay empty.
            v.local_app = installed_app_version(root_);
            v.remote_app = r.value("app_version", std::string());
            v.pending_count = r.value("pending_count", 0LL);
            v.pending_bytes = r.value("pending_bytes", 0ULL);
            for (const auto& e : r.value("pending", ordered_json::array())) {
                // Ends only the list; the totals above were already taken from the result.
                if (v.files.size() >= kPendingFilesShown) break;
                v.files.push_back({{"path", e.value("path", "")},
                                   {"tier", e.value("tier", "")},
                                   {"size", e.value("size", 0ULL)}});
            }
            return v;
        }
        const auto r = m::process_updater().check_for_updates(root_, url);
        v.ok = r.ok;
        v.error = r.error;
        if (!v.ok) return v;
        v.manifest_url = r.manifest_url;
        v.local_app = r.local_app_version;
        v.local_runtime = r.local_runtime_version;
        v.remote_app = r.remote_app_version;
        v.remote_runtime = r.remote_runtime_version;
        v.pending_count = r.pending_count();
        v.pending_bytes = r.pending_bytes;
        for (const auto& e : r.pending) {
            if (v.files.size() >= kPendingFilesShown) break;
            v.files.push_back({{"path", e.path}, {"tier", e.tier}, {"size", e.size}});
        }
        return v;
    }

    // The cloud-update guard; nullopt lets the request go on. Linux consoles always take
    // cloud updates.
    std::optional<Response> cloud_refusal(Request& req) const {
        // The login is tested before the cloud switch. The 403 carries cloud_disabled, so the page
        // can tell it from a missing login.
        if (!allowed(guards_, req)) return to_response(login_required());
        if (!get_cloud_account_flags().first)
            return Response::json(ordered_json{{"error", "اتصال ابر غیرفعال است — فقط حالت محلی (لوکال)."},
                                               {"cloud_disabled", true}},
                                  403);
        return std::nullopt;
    }

    // True while this process's updater is downloading or applying, or when the separate question
    // about the install root says an apply is under way.
    bool in_progress() const {
        const auto state = m::process_updater().get_update_state();
        return state.downloading || state.applying || m::is_ota_apply_in_progress(root_);
    }

    // The guard and the address test come before the check, so a refused request causes no
    // manifest fetch. A failed check is a 502, since it concerns the update server's side, and
    // update_available is just pending_count > 0.
    Response cloud_status(Request& req) const {
        if (auto no = cloud_refusal(req)) return *no;
        const std::string url = trimmed(req.query_param("manifest_url").value_or(""));
        if (auto refused = refused_manifest(url)) return *refused;
        const auto v = check(url);
        if (!v.ok) return failure(502, v.error.empty() ? "check failed" : v.error);
        return Response::json(ordered_json{{"success", true},
                                           {"manifest_url", v.manifest_url},
                                           {"local_app_version", v.local_app},
                                           {"local_runtime_version", v.local_runtime},
                                           {"remote_app_version", v.remote_app},
                                           {"remote_runtime_version", v.remote_runtime},
                                           {"pending_count", v.pending_count},
                                           {"pending_bytes", v.pending_bytes},
                                           {"pending_files", v.files},
                                           {"update_available", v.pending_count > 0}});
    }

    // The same steps as cloud_status(), with the address taken from the JSON body and a shorter
    // answer without the file list and local versions.
    Response cloud_check(Request& req) const {
        if (auto no = cloud_refusal(req)) return *no;
        const std::string url = body_text(req, "manifest_url");
        if (auto refused = refused_manifest(url)) return *refused;
        const auto v = check(url);
        if (!v.ok) return failure(502, v.error.empty() ? "check failed" : v.error);
        return Response::json(ordered_json{{"success", true},
                                           {"pending_count", v.pending_count},
                                           {"pending_bytes", v.pending_bytes},
                                           {"remote_app_version", v.remote_app},
                                           {"remote_runtime_version", v.remote_runtime}});
    }

    Response cloud_apply(Request& req) const {
        if (auto no = cloud_refusal(req)) return *no;
        // Asked once and handed to the job, so the test below and the update itself use the same
        // updater.
        const bool legacy_updater = legacy();
        // Only the newer updater is asked here; for the legacy one, a 409 can come only from the
        // queue further down.
        if (!legacy_updater && in_progress()) return failure(409, "بروزرسانی در حال انجام است");
        const std::string url = body_text(req, "manifest_url");
        if (auto refused = refused_manifest(url)) return *refused;
        const bool restart = body_flag(req, "auto_restart", true);
        // Checking inside the request lets a bad manifest or an up-to-date console be answered
        // directly, with nothing queued.
        const auto v = check(url);
        if (!v.ok) return failure(502, v.error.empty() ? "check failed" : v.error);
        if (v.pending_count == 0)
            return Response::json(
                ordered_json{{"success", true}, {"message", "نسخه بهروز است"}, {"restarted", false}});
        // The job captures copies and neither the request nor this object, so it can run on after
        // the answer is sent. Its outcome goes to the log, because by then there is no response to
        // carry it.
        const auto posted = updating_.post([root = root_, url, restart, legacy_updater] {
            const auto result =
                m::run_console_update(root, url, restart, legacy_updater, runtime::is_packaged_build());
            common::log("[OTA] cloud apply from the web console: " + result.dump());
        });
        // Another apply may have been posted since the test above, so the queue has the final say.
        if (posted == runtime::JobQueue::Posted::refused) return failure(409, "بروزرسانی در حال انجام است");
        return Response::json(
            ordered_json{{"success", true},
                         {"message", "بروزرسانی ابری در حال دانلود و اعمال است؛ برنامه به زودی ریست میشود."},
                         {"pending_count", v.pending_count},
                         {"pending_bytes", v.pending_bytes}});
    }

    Response update_notify(Request& req) const {
        // The switch is read before the guard, so a console with the cloud off answers a poll with
        // a plain success and not the 403 of cloud_refusal().
        const auto [cloud_on, auto_update] = get_cloud_account_flags();
        if (!cloud_on)
            return Response::json(
                ordered_json{{"success", true}, {"update_available", false}, {"cloud_disabled", true}});
        if (auto no = cloud_refusal(req)) return *no;
        // The legacy updater has no stored notice here, so the page is told not to poll.
        if (legacy())
            return Response::json(ordered_json{{"success", true},
                                               {"update_available", false},
                                               {"auto_update_enabled", true},
                                               {"notify_polling", false},
                                               {"in_progress", false}});
        const bool busy = in_progress();
        // The stored notice is cleared as well, so turning automatic updates on later does not
        // bring back an old badge.
        if (!auto_update) {
            m::clear_pending_notify(root_);
            return Response::json(ordered_json{{"success", true},
                                               {"update_available", false},
                                               {"auto_update_enabled", false},
                                               {"notify_polling", false},
                                               {"in_progress", busy}});
        }
        const std::string refresh_arg = common::to_lower(trimmed(req.query_param("refresh").value_or("")));
        const bool refresh = refresh_arg == "1" || refresh_arg == "true" || refresh_arg == "yes";
        auto notice = m::read_pending_notify(root_);
        const double now = static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                                   std::chrono::system_clock::now().time_since_epoch())
                                                   .count());
        // There are three cases. A forced refresh, or no stored notice, waits for the refresh and
        // reads the notice again. A stale notice is used for this answer while the queue refreshes
        // it. A fresh one is used as it is.
        if (refresh || m::notify_cache_stale(notice ? &*notice : nullptr, 1800, now)) {
            if (refresh || !notice) {
                m::process_updater().refresh_pending_notify_if_needed(root_, refresh);
                notice = m::read_pending_notify(root_);
            } else {
                // The badge answers from the stale notice meanwhile; a failure is logged and
                // the next poll tries again.
                refreshing_.post(
                    [root = root_] { m::process_updater().refresh_pending_notify_if_needed(root, false); });
            }
        }
        // While an update runs, update_available is false even if a notice exists, so the page
        // shows progress and does not offer the same update again.
        ordered_json out{{"success", true},
                         {"update_available", notice.has_value() && !busy},
                         {"auto_update_enabled", true},
                         {"notify_polling", true},
                         {"in_progress", busy}};
        out["progress"] = busy ? m::get_ota_progress_summary(root_, m::process_updater().get_update_state())
                               : ordered_json(nullptr);
        // Without a notice the version, count and time fields are left out of the answer
        // altogether.
        if (!notice) return Response::json(out);
        // The defaults are JSON values, so a stored field is passed on with whatever type it has;
        // a typed default would throw on a mismatch.
        out["local_app_version"] = notice->value("local_app_version", ordered_json(""));
        out["remote_app_version"] = notice->value("remote_app_version", ordered_json(""));
        out["pending_count"] = notice->value("pending_count", ordered_json(0));
        out["pending_bytes"] = notice->value("pending_bytes", ordered_json(0));
        out["checked_at"] = notice->value("checked_at", ordered_json(nullptr));
        return Response::json(out);
    }

    Response update_progress(Request& req) const {
        if (!get_cloud_account_flags().first)
            return Response::json(
                ordered_json{{"success", true}, {"active", false}, {"cloud_disabled", true}});
        if (auto no = cloud_refusal(req)) return *no;
        if (legacy()) return Response::json(ordered_json{{"success", true}, {"active", false}});
        ordered_json out{{"success", true}};
        // Merges the summary's keys into the answer; a key already there would be overwritten.
        out.update(m::get_ota_progress_summary(root_, m::process_updater().get_update_state()));
        return Response::json(out);
    }

    // ---- manual package ----

    fs::path manual_dir() const { return m::update_dir(root_); }

    Response update_status() const {
        const auto package = m::find_manual_package(root_, manual_dir());
        // If the package disappears between the lookup and this call, the error code is set and
        // the size is given as 0, without a throw.
        std::error_code ec;
        const auto size = package ? fs::file_size(*package, ec) : 0;
        return Response::json(ordered_json{{"has_file", package.has_value()},
                                           {"filename", package ? package->filename().string() : ""},
                                           {"size", ec ? 0 : size}});
    }

    Response upload(Request& req) const {
        try {
            const auto* part = req.file("file");
            if (!part) return error_answer(400, "هیچ فایلی ارسال نشده است");
            if (part->filename.empty()) return error_answer(400, "هیچ فایلی انتخاب نشده است");
            // Lower-cased for the comparison only, so "UPDATE.BIN" is accepted.
            const std::string lower = common::to_lower(part->filename);
            if (!lower.ends_with(".bin")) return error_answer(400, "فقط فایلهای .bin مجاز هستند");
            // Measures the file alone. The route's body limit is higher, so a package slightly too
            // large still gets here and receives this message.
            if (part->size > m::kManualPackageMaxBytes)
                return error_answer(400, "اندازه فایل نباید بیشتر از ۵۰۰ مگابایت باشد");
            const fs::path dir = manual_dir();
            fs::create_directories(dir);
            // Older packages are removed only after the new one has passed the tests, so a refused
            // upload leaves them in place. Removing them before saving keeps the later lookup from
            // meeting an old one.
            m::clear_manual_packages(dir);
            // The stored name may differ from the one sent, so the answer returns the stored name.
            const fs::path stored = dir / m::manual_package_name(part->filename);
            std::string error;
            if (!part->save_to(stored, &error)) return error_answer(500, "خطا در آپلود: " + error);
            common::log("📦 update package uploaded: " + stored.filename().string());
            return Response::json(ordered_json{{"success", true},
                                               {"filename", stored.filename().string()},
                                               {"size", fs::file_size(stored)}});
        } catch (const std::exception& e) {
            return error_answer(500, std::string("خطا در آپلود: ") + e.what());
        }
    }

    // Success means the job was queued, not that the update started: a failure in
    // start_manual_apply() shows up only in the log. The queue is the one cloud_apply() uses, so
    // either kind blocks the other.
    Response apply_update() const {
        const fs::path dir = manual_dir();
        const auto package = m::find_manual_package(root_, dir);
        if (!package) return failure(400, "فایل بروزرسانی یافت نشد. ابتدا فایل .bin را آپلود کنید.");
        const auto posted = updating_.post([root = root_, package = *package, dir] {
            std::string error;
            if (m::start_manual_apply(root, package, dir, &error))
                common::log("🔄 manual update started: " + package.filename().string());
            else
                common::log("❌ manual update not started: " + error);
        });
        if (posted == runtime::JobQueue::Posted::refused) return failure(409, "بروزرسانی در حال انجام است");
        return Response::json(ordered_json{
            {"success", true}, {"message", "بروزرسانی در حال اعمال است؛ برنامه به زودی ریست میشود."}});
    }

private:
    RouteGuards& guards_;
    fs::path root_, support_;
    // One update at a time, finished rather than cut off when the console stops; one refresh
    // of the update notice at a time.
    mutable runtime::JobQueue updating_{"sw-update", 0, runtime::JobQueue::WhenFull::refuse};
    // Mutable like the queue above, because the handlers that post to them are const.
    mutable runtime::JobQueue refreshing_{"sw-update-chk", 0, runtime::JobQueue::WhenFull::refuse};
};

// Any unexpected failure of a cloud route: 500 with its text.
core::Handler caught(core::Handler h) {
    // Reading a JSON field with value() throws when it has an unexpected type, for example a
    // number as "path" in a legacy result; such a case ends as a 500 here.
    return [h = std::move(h)](Request& req) {
        try {
            return h(req);
        } catch (const std::exception& e) {
            return failure(500, e.what());
        }
    };
}

}  // namespace

void register_software_update_routes(core::Router& router, const SoftwareUpdateContext& ctx) {
    // Each route's lambda holds a share, so the object and its queues live as long as the handlers
    // do.
    auto u = std::make_shared<Updates>(ctx);
    auto& guards = ctx.guards;

    router.add(
        "GET", "/api/software/update_status", [u](Request&) { return u->update_status(); }, guarded(guards));
    auto upload = guarded(guards);
    // The multipart envelope rides on top of the largest package, which the route refuses.
    upload.max_body_bytes = m::kManualPackageMaxBytes + (1u << 20);
    upload.accepts_multipart = true;
    router.post(
        "/api/software/upload", [u](Request& req) { return u->upload(req); }, upload);
    router.post(
        "/api/software/apply_update", [u](Request&) { return u->apply_update(); }, guarded(guards));

    // Checks wait on the update server.
    const core::SlowRoute slow{.max_pending = 4};
    // The cloud routes have no route guard, because update_notify() and update_progress() must
    // answer the cloud-off case before asking for a login.
    router.slow("GET", "/api/software/cloud_status", slow,
                caught([u](Request& req) { return u->cloud_status(req); }));
    router.slow("POST", "/api/software/cloud_check", slow,
                caught([u](Request& req) { return u->cloud_check(req); }));
    router.slow("POST", "/api/software/cloud_apply", slow,
                caught([u](Request& req) { return u->cloud_apply(req); }));
    router.slow("GET", "/api/software/update_notify", slow,
                caught([u](Request& req) { return u->update_notify(req); }));
    // An ordinary route, since it reports the updater's current state and never calls check().
    router.get("/api/software/update_progress",
               caught([u](Request& req) { return u->update_progress(req); }));
}

}  // namespace qiv::web::shell
