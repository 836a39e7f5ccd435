/*
 * Plays the cloud's HTTPS API for devices: registration, linked users and backup upload and
 * download, all kept in memory. The route handlers and the fixture's accessors share one State,
 * and each of them locks its mutex for the whole call, so a test can change credentials or read
 * results while the server runs. Device routes pass through enter(), which logs the call and may
 * end it early; the backup routes check form or query credentials and log for themselves.
 */
#include "tests/support/fake_cloud_service.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "tests/support/https_file_server.hpp"
#include "web/core/router.hpp"

namespace qiv::test {

using nlohmann::json;
using web::core::Request;
using web::core::Response;

// Every member below `mu` is guarded by it, and so are id and token, since set_device() can
// replace them at run time.
struct FakeCloudService::State {
    std::string id, token;
    mutable std::mutex mu;
    std::optional<std::pair<int, std::string>> forced;
    std::vector<Seen> seen;
    std::vector<std::string> linked;
    std::map<std::string, std::string> backups;

    // Records the call; the forced answer or a refusal, else nullopt to go on.
    std::optional<Response> enter(const Request& req, bool device_ok) {
        // The caller must hold `mu`. Logging comes first, so calls that are refused or given a
        // forced answer still show up in seen(), with the result of their credential check.
        seen.push_back({req.method, req.target, req.body, device_ok});
        // A forced answer wins over the credential check: with {500, "{}"} set, even a call with a
        // wrong token gets 500 rather than 401. It stays in force until it is replaced or cleared.
        if (forced) return Response::text(forced->second, forced->first, "application/json");
        if (!device_ok) return Response::json(json{{"error", "bad device credentials"}}, 401);
        return std::nullopt;
    }
    // A missing header is an empty optional, which never equals a string, so both headers have to
    // be present.
    bool headers_ok(const Request& req) const {
        return req.headers.get("X-Device-Uuid") == id && req.headers.get("X-Device-Token") == token;
    }
};

FakeCloudService::FakeCloudService(const std::filesystem::path& work_dir, std::string device_id,
                                   std::string token)
    : state_(std::make_shared<State>()) {
    state_->id = std::move(device_id);
    state_->token = std::move(token);
    // The handlers hold the shared State rather than `this`, which keeps it alive for as long as
    // any route exists.
    auto st = state_;
    server_ = std::make_unique<HttpsFileServer>(
        work_dir / "cloud-files", work_dir / "cloud", [st](web::core::Router& r) {
            r.post("/api/register_device", [st](Request& req) {
                std::lock_guard lk(st->mu);
                const auto body = req.json_body();
                // Registration is checked by the uuid in the body, not by the device headers. The
                // content type only has to begin with application/json, so "application/json;
                // charset=utf-8" passes.
                const bool ok = body && body->value("uuid", "") == st->id &&
                                req.headers.get("Content-Type").value_or("").find("application/json") == 0;
                if (auto answer = st->enter(req, ok)) return std::move(*answer);
                return Response::json(json{{"ok", true}}, 201);
            });
            r.get("/api/devices/<id>/registered", [st](Request& req) {
                std::lock_guard lk(st->mu);
                // The id in the path must match as well as the headers. The answer does not depend
                // on an earlier register_device call.
                if (auto answer = st->enter(req, st->headers_ok(req) && req.param("id") == st->id))
                    return std::move(*answer);
                return Response::json(json{{"registered", true}});
            });
            r.get("/api/devices/<id>/users", [st](Request& req) {
                std::lock_guard lk(st->mu);
                if (auto answer = st->enter(req, st->headers_ok(req) && req.param("id") == st->id))
                    return std::move(*answer);
                return Response::json(json{{"users", st->linked}});
            });
            r.add("POST,DELETE", "/api/devices/<id>/link_user", [st](Request& req) {
                std::lock_guard lk(st->mu);
                if (auto answer = st->enter(req, st->headers_ok(req) && req.param("id") == st->id))
                    return std::move(*answer);
                if (req.method == "POST") {
                    // Names are appended without a duplicate check: linking "ann" twice lists her
                    // twice, and one DELETE then removes only the first entry. A body without a
                    // username links an empty name.
                    st->linked.push_back(req.json_body().value_or(json::object()).value("username", ""));
                } else {
                    const auto name = req.query_param("username").value_or("");
                    const auto it = std::find(st->linked.begin(), st->linked.end(), name);
                    if (it == st->linked.end()) return Response::json(json{{"error", "not linked"}}, 404);
                    st->linked.erase(it);
                }
                return Response::json(json{{"ok", true}});
            });

            web::core::RouteOptions multipart;
            multipart.accepts_multipart = true;
            // 16 << 20 is 16777216 bytes, or 16 MiB.
            multipart.max_body_bytes = 16 << 20;
            r.post(
                "/api/backup/upload",
                [st](Request& req) {
                    std::lock_guard lk(st->mu);
                    const bool ok =
                        req.form_field("uuid") == st->id && req.form_field("password") == st->token;
                    // The body is logged as empty, and a forced answer has no effect on the backup
                    // routes because they bypass enter().
                    st->seen.push_back({req.method, req.target, "", ok});
                    const auto* file = req.file("file");
                    if (!ok || !file) return Response::json(json{{"error", "auth"}}, 403);
                    // Backups are keyed by date, so a second upload for the same date replaces the
                    // first. Without a date the key is the empty string.
                    st->backups[req.form_field("date").value_or("")] =
                        common::read_file(file->path).value_or("");
                    return Response::json(json{{"ok", true}});
                },
                multipart);
            r.get("/api/backup/download", [st](Request& req) {
                std::lock_guard lk(st->mu);
                const bool ok = req.query_param("uuid") == st->id && req.query_param("password") == st->token;
                st->seen.push_back({req.method, req.target, "", ok});
                const auto it = st->backups.find(req.query_param("date").value_or(""));
                // Wrong credentials and an unknown date give the same 404, whereas an upload with
                // wrong credentials gets 403.
                if (!ok || it == st->backups.end()) return Response::json(json{{"error", "not found"}}, 404);
                return Response::text(it->second, 200, "application/zip");
            });
        });
}

FakeCloudService::~FakeCloudService() = default;

bool FakeCloudService::ok() const {
    return server_->ok();
}

std::string FakeCloudService::base() const {
    // Trailing slashes are cut so that a path such as "/api/backup/upload" can be appended without
    // doubling the slash.
    auto url = server_->url("");
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

std::filesystem::path FakeCloudService::ca_file() const {
    return server_->ca_file();
}

// Both values change under one lock, so no request is checked against a new id with an old token.
// Links, backups and the log are kept.
void FakeCloudService::set_device(std::string device_id, std::string token) {
    std::lock_guard lk(state_->mu);
    state_->id = std::move(device_id);
    state_->token = std::move(token);
}

// nullopt brings back the normal answers.
void FakeCloudService::force_answer(std::optional<std::pair<int, std::string>> answer) {
    std::lock_guard lk(state_->mu);
    state_->forced = std::move(answer);
}

std::vector<FakeCloudService::Seen> FakeCloudService::seen() const {
    std::lock_guard lk(state_->mu);
    return state_->seen;
}

std::vector<std::string> FakeCloudService::linked() const {
    std::lock_guard lk(state_->mu);
    return state_->linked;
}

std::map<std::string, std::string> FakeCloudService::stored_backups() const {
    std::lock_guard lk(state_->mu);
    return state_->backups;
}

}  // namespace qiv::test
