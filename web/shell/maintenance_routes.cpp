/*
 * Serves the console's upkeep requests: factory reset, terminal log, notification switches, clock
 * and NTP, and restart. Handlers that need a login or password settle that first, then act through
 * an MQTT message, a file in the support or install directory, or a system command. Work that may
 * block for seconds is registered on slow routes with a small limit of pending requests, and the
 * restart runs on a job queue so that its answer can go out first. The handlers share one
 * read-only context; the reset and restart both end in work done by another process.
 */
#include "web/shell/maintenance_routes.hpp"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <stop_token>
#include <thread>

#include "common/clock.hpp"
#include "common/fs.hpp"
#include "common/json_truth.hpp"
#include "common/log.hpp"
#include "common/password_hash.hpp"
#include "common/proc.hpp"
#include "common/text.hpp"
#include "common/time_util.hpp"
#include "maintenance/factory_reset.hpp"
#include "runtime/build_settings.hpp"
#include "runtime/job_queue.hpp"
#include "runtime/layout.hpp"
#include "web/core/http.hpp"
#include "web/core/responder.hpp"
#include "web/shell/auth_http.hpp"
#include "web/shell/route_guards.hpp"
#include "web/shell/session_record.hpp"
#include "web/shell/set_console.hpp"

namespace qiv::web::shell {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::Request;
using core::Response;
using nlohmann::ordered_json;

namespace {

// The switches written out, all off, when no usable settings are stored. The settings route also
// accepts category names that are not listed here.
constexpr const char* kNotificationCategories[] = {
    "switch",     "relay", "thermostat", "curtain", "sensor",        "remote",        "scenario",
    "home_modes", "alarm", "door",       "system",  "burglar_alarm", "burglar_status"};

long long epoch_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Reads a member as text whatever its JSON type: a string comes without quotes, the number 5 as
// "5", true as "true". Missing and null both give "", so callers cannot tell those apart from an
// empty string.
std::string text_member(const ordered_json& body, const char* key) {
    if (!body.is_object()) return "";
    const auto it = body.find(key);
    if (it == body.end() || it->is_null()) return "";
    return it->is_string() ? it->get<std::string>() : it->dump();
}

// A body that does not parse, or is an array or a bare value, becomes an empty object. Handlers
// can therefore look members up without checking the type, and report the missing field instead.
ordered_json body_of(const Request& req) {
    auto body = core::parse_json_body(req.body);
    return body && body->is_object() ? *body : ordered_json::object();
}

Response ok_false(const std::string& error, int status) {
    return Response::json(ordered_json{{"ok", false}, {"error", error}}, status);
}

// A peer that guessed too often is told how long to wait.
Response too_many_attempts(ordered_json body, int retry_after) {
    auto r = Response::json(body, 429);
    r.headers.set("Retry-After", std::to_string(retry_after));
    return r;
}

// The admin user's password check of the terminal log routes.
std::optional<Response> admin_password_refusal(RouteGuards& guards, const Request& req) {
    const auto refused = [](const char* error) {
        return Response::json(ordered_json{{"success", false}, {"error", error}});
    };
    const auto admin = guards.users().find_user_by_username("admin");
    if (!admin) return refused("Admin user not found");
    const auto verdict = guards.check_admin_password(req.peer_address, text_member(*admin, "password_hash"),
                                                     text_member(body_of(req), "password"));
    // Tested before `ok`, so that a peer in its waiting time gets the 429 and its delay rather
    // than the answer for a wrong password.
    if (verdict.retry_after > 0)
        return too_many_attempts({{"success", false}, {"error", "too_many_attempts"}}, verdict.retry_after);
    if (!verdict.ok) return refused("Invalid admin password");
    return std::nullopt;
}

bool console_is_local(GuardRequest& g, RouteGuards& guards) {
    // Has to come first: it may give a request from the machine itself its session, and
    // logged_in() then judges the session as it stands.
    guards.ensure_localhost_session(g);
    return guards.logged_in(g);
}

// ---- factory reset ----

std::string helper_program() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    // When the running program is QIV_UI itself, the link gives its full path, so the helper is
    // the same binary however it was started.
    if (!ec && self.filename() == "QIV_UI") return self.string();
    // The standalone web program lies beside the console program.
    if (!ec && fs::exists(self.parent_path() / "QIV_UI", ec)) return (self.parent_path() / "QIV_UI").string();
    return (fs::path(runtime::resolve_qiv_install_root()) / "dist" / "QIV_UI").string();
}

// The detached start: a transient unit of its own, else a new session.
std::optional<std::string> launch_helper(const std::vector<std::string>& command, const fs::path& root,
                                         std::string& detail) {
    // The time in seconds makes the unit name differ from one reset to the next, as in
    // qiv-factory-reset-1700000000. A unit of its own also keeps the helper out of the console's
    // control group, so stopping the console's service does not stop the reset. With --collect
    // systemd unloads the unit even if it failed.
    std::vector<std::string> argv = {"systemd-run", "--user", "--collect",
                                     "--unit=qiv-factory-reset-" + std::to_string(epoch_seconds())};
    argv.insert(argv.end(), command.begin(), command.end());
    common::RunOptions o;
    // Without --wait, systemd-run returns once the unit is started, so this limit covers the start
    // and not the reset itself.
    o.timeout = 20s;
    const auto r = common::run(argv, o);
    if (r.ok()) return "systemd-run";
    common::log("⚠️ factory reset: systemd-run failed: " +
                common::utf8_cut(r.err.empty() ? r.out : r.err, 200));
    common::DetachedOptions d;
    d.cwd = root.string();
    // Reached when systemd-run is absent, fails or times out. `detail` is handed over to receive
    // the reason for the error answer, and the returned word names the way that worked.
    if (common::spawn_detached(command, d, &detail)) return "setsid";
    return std::nullopt;
}

// The checks run from cheap to costly: session, confirmation word, password present, admin record,
// password itself. Nothing is removed, published or started until all have passed. Each exit
// completes `answer`, since this handler returns nothing the router could send.
void factory_reset(const MaintenanceRoutesContext& ctx, Request& req, core::Responder answer) {
    GuardRequest g = guard_request(req);
    if (!console_is_local(g, ctx.guards)) return (void)answer.complete(ok_false("not_logged_in", 401));
    const ordered_json body = body_of(req);
    // The exact word is required, capitals included, so a stray or repeated POST with only a
    // password does not start a reset.
    if (text_member(body, "confirm") != "FACTORY_RESET")
        return (void)answer.complete(ok_false("confirmation_required", 400));
    const std::string password = text_member(body, "password");
    if (password.empty()) return (void)answer.complete(ok_false("password_required", 400));
    std::optional<ordered_json> admin;
    // Caught here so that a failed user lookup is answered with a 500 and its reason, apart from
    // the 400 for a missing admin user.
    try {
        admin = ctx.guards.users().find_user_by_username("admin");
    } catch (const std::exception& e) {
        return (void)answer.complete(Response::json(
            ordered_json{{"ok", false}, {"error", "user_lookup_failed"}, {"detail", e.what()}}, 500));
    }
    if (!admin) return (void)answer.complete(ok_false("admin_not_found", 400));
    const auto verdict =
        ctx.guards.check_admin_password(req.peer_address, text_member(*admin, "password_hash"), password);
    if (verdict.retry_after > 0)
        return (void)answer.complete(
            too_many_attempts({{"ok", false}, {"error", "too_many_attempts"}}, verdict.retry_after));
    if (!verdict.ok) return (void)answer.complete(ok_false("bad_password", 403));

    const fs::path flag = ctx.support_dir / maintenance::kFactoryResetFlag;
    std::error_code ec;
    // A flag left by an earlier try would end the wait below at once. It must go before the
    // message is published, or the removal could take away the fresh answer.
    fs::remove(flag, ec);
    ctx.publish("qiv/factory_reset/prepare", ordered_json{{"ts", epoch_seconds()}}.dump());
    // The backend clears the retained topics first; the reset goes on when it does not answer.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Looks four times a second, so at most about 80 times. Blocking the thread like this is why
    // the route is registered as a slow one.
    while (!fs::exists(flag, ec) && std::chrono::steady_clock::now() < deadline && !answer.cancelled())
        std::this_thread::sleep_for(250ms);

    // `body` is const, and operator[] on a const object must not be used with a missing key, hence
    // contains() first. Without the member the backups are kept.
    const auto command = factory_reset_command(
        ctx.install_root, body.contains("wipe_backups") && common::flag_value(body["wipe_backups"]));
    std::string detail;
    const auto launched = launch_helper(command, ctx.install_root, detail);
    if (!launched) {
        answer.complete(Response::json(
            ordered_json{{"ok", false}, {"error", "helper_launch_failed"}, {"detail", detail}}, 500));
        return;
    }
    common::log("🧹 factory reset started (" + *launched + ")");
    answer.complete(
        Response::json(ordered_json{{"ok", true},
                                    {"message", "factory reset started; the console will restart"},
                                    {"launched", *launched},
                                    {"default_password", runtime::factory_web_password()}}));
}

// ---- terminal log ----

Response terminal_logs(const MaintenanceRoutesContext& ctx, Request& req, bool by_password) {
    try {
        // The GET route relies on the session and wants the admin user; the POST route relies on
        // the password in the body and does not look at the session.
        if (by_password) {
            if (auto refusal = admin_password_refusal(ctx.guards, req)) return std::move(*refusal);
        } else {
            GuardRequest g = guard_request(req);
            if (session_user_id(g.session) != "admin")
                return Response::json(ordered_json{{"success", false}, {"error", "Admin access required"}});
        }
        const auto text =
            common::read_file(runtime::resolve_terminal_log_file_for_read(ctx.install_root.string()));
        // The log may hold bytes that are not valid UTF-8, on which nlohmann's default dump
        // throws, so they are cleaned up before going into the JSON. A missing log and an empty
        // one give the same text.
        return Response::json(ordered_json{
            {"success", true},
            {"logs", text && !text->empty() ? common::utf8_sanitize(*text) : "No logs available"}});
    } catch (const std::exception& e) {
        return Response::json(ordered_json{{"success", false}, {"error", e.what()}});
    }
}

Response clear_terminal_logs(const MaintenanceRoutesContext& ctx, Request& req) {
    try {
        if (auto refusal = admin_password_refusal(ctx.guards, req)) return std::move(*refusal);
        const std::string file = runtime::resolve_terminal_log_file(ctx.install_root.string());
        std::string error;
        // A marker line with the local time is written in place of nothing, so the log view has
        // text to show after clearing.
        if (!common::write_file(
                file, "=== Log cleared at " + common::now_local("%Y-%m-%d %H:%M:%S") + " ===\n", &error))
            return Response::json(ordered_json{{"success", false}, {"error", error}});
        return Response::json(ordered_json{{"success", true}});
    } catch (const std::exception& e) {
        return Response::json(ordered_json{{"success", false}, {"error", e.what()}});
    }
}

// ---- notification switches ----

ordered_json stored_notification_settings(const fs::path& file) {
    // With exceptions turned off a parse failure yields a discarded value, which is not an object.
    // A missing, empty or broken file therefore all end in the defaults below, as does valid JSON
    // of another type.
    const auto doc = ordered_json::parse(common::read_file(file).value_or(""), nullptr, false);
    if (doc.is_object()) return doc;
    ordered_json categories = ordered_json::object();
    for (const char* c : kNotificationCategories) categories[c] = false;
    return {{"enabled", false}, {"categories", categories}};
}

// GET returns the stored switches; POST merges the body into them, so a client may send only what
// changed. With door stored as true, a body of {"categories": {"relay": true}} leaves door on and
// turns relay on.
Response notification_settings(const MaintenanceRoutesContext& ctx, Request& req) {
    GuardRequest g = guard_request(req);
    if (!ctx.guards.require_login(g)) return to_response(not_logged_in());
    const fs::path file = ctx.support_dir / "notification_settings.json";
    ordered_json settings = stored_notification_settings(file);
    if (req.method == "GET") return Response::json(ordered_json{{"success", true}, {"settings", settings}});
    const ordered_json body = body_of(req);
    if (body.contains("enabled")) settings["enabled"] = common::truthy(body["enabled"]);
    if (const auto it = body.find("categories"); it != body.end() && it->is_object()) {
        // Here operator[] adds a null member when the stored object has no categories, so the test
        // covers both a missing member and one of the wrong type.
        if (!settings["categories"].is_object()) settings["categories"] = ordered_json::object();
        for (const auto& [key, value] : it->items()) settings["categories"][key] = common::truthy(value);
    }
    std::string error;
    if (!common::atomic_write(file, settings.dump(2), &error))
        return Response::json(ordered_json{{"success", false}, {"error", error}}, 500);
    // Sent after the file is written, so a listener that reloads on it finds the new switches. A
    // failed notice is only logged because the settings are already saved.
    if (!ctx.publish("qiv/notifications/reload", "{}"))
        common::log("⚠️ notification settings: reload notice not sent");
    return Response::json(ordered_json{{"success", true}, {"settings", settings}});
}

// ---- date, time and NTP ----

Response datetime_set(const MaintenanceRoutesContext& ctx, Request& req) {
    GuardRequest g = guard_request(req);
    if (!ctx.guards.require_login(g)) return to_response(not_logged_in());
    const ordered_json body = body_of(req);
    const std::string text = text_member(body, "datetime");
    if (text.empty())
        return Response::json(ordered_json{{"success", false}, {"error", "تاریخ و ساعت وارد نشده"}});
    std::string name = text_member(body, "console_name");
    // The default name applies only when the member is absent; one sent as null or "" goes out as
    // an empty name.
    if (!body.contains("console_name")) name = "Console";
    // The payload is an array of name and time, in that order. Success in the answer means that
    // the publisher took the message.
    if (!ctx.publish("qiv/datetime/set", ordered_json::array({name, text}).dump()))
        return Response::json(ordered_json{{"success", false}, {"error", "MQTT publish failed"}});
    return Response::json(ordered_json{{"success", true}, {"message", "تاریخ و ساعت تنظیم شد"}});
}

Response datetime_sync(const MaintenanceRoutesContext& ctx, Request& req) {
    GuardRequest g = guard_request(req);
    if (!ctx.guards.require_login(g)) return to_response(not_logged_in());
    // Unlike datetime_set, the name comes from the MQTT settings and not from the body, and an
    // empty one is replaced as well.
    std::string name = text_member(get_mqtt_config(), "sp_name");
    if (name.empty()) name = "Console";
    if (!ctx.publish("qiv/datetime/sync", ordered_json::array({name, "sync"}).dump()))
        return Response::json(ordered_json{{"success", false}, {"error", "MQTT publish failed"}});
    return Response::json(ordered_json{{"success", true}, {"message", "همگامسازی با اینترنت انجام شد"}});
}

// "active" or "inactive" from one line of timedatectl; nullopt when it says nothing of NTP.
std::optional<std::string> ntp_line_state(const std::string& line) {
    // Matches the two wordings timedatectl has used for the service. "NTP service: inactive" does
    // not match the first, because the text must go on with "active" right after the space.
    if (line.find("NTP service: active") != std::string::npos ||
        line.find("systemd-timesyncd.service active: yes") != std::string::npos)
        return "active";
    for (const char* off : {"NTP service: inactive", "systemd-timesyncd.service active: no",
                            "NTP service: n/a", "systemd-timesyncd.service active: n/a"})
        if (line.find(off) != std::string::npos) return "inactive";
    return std::nullopt;
}

common::RunResult timedatectl(const std::vector<std::string>& args, std::chrono::seconds timeout, bool sudo) {
    std::vector<std::string> argv = {"timedatectl"};
    argv.insert(argv.end(), args.begin(), args.end());
    common::RunOptions o;
    o.timeout = timeout;
    o.sudo = sudo;
    return common::run(argv, o);
}

Response ntp_status() {
    const auto r = timedatectl({}, 5s, false);
    // `started` separates a program that could not be run from one that ran and reported an error,
    // whose own words are then passed on.
    if (!r.ok())
        return Response::json(
            ordered_json{{"success", false},
                         {"ntp_enabled", false},
                         {"status", "unknown"},
                         {"error", r.started ? common::trim(r.err) : "timedatectl not available"}});
    std::string status = "inactive";
    for (const auto& line : common::split(r.out, '\n'))
        if (auto s = ntp_line_state(line)) {
            status = *s;
            // The first line that mentions NTP decides. If none does, the command still succeeded
            // and the state stays "inactive".
            break;
        }
    return Response::json(ordered_json{
        {"success", true}, {"ntp_enabled", status == "active"}, {"status", status}, {"platform", "linux"}});
}

Response ntp_set(const MaintenanceRoutesContext& ctx, Request& req) {
    GuardRequest g = guard_request(req);
    if (!ctx.guards.require_login(g)) return to_response(not_logged_in());
    const ordered_json body = body_of(req);
    // A body without `enable` turns NTP on; only a value that counts as false turns it off.
    const bool enable = !body.contains("enable") || common::truthy(body["enable"]);
    // Changing the setting needs root, so this call alone asks for sudo, and it gets 10 s where
    // the queries get 5.
    const auto r = timedatectl({"set-ntp", enable ? "true" : "false"}, 10s, true);
    if (!r.ok())
        return Response::json(
            ordered_json{{"success", false}, {"error", "Error changing NTP: " + common::trim(r.err)}});
    return Response::json(ordered_json{
        {"success", true}, {"ntp_enabled", enable}, {"message", enable ? "NTP enabled" : "NTP disabled"}});
}

Response datetime_info() {
    try {
        // Taken once and formatted three times, so date and time in the answer belong to the same
        // instant even around midnight.
        const auto now = std::chrono::system_clock::now();
        bool ntp = false;
        std::string ntp_state = "unknown", zone = "unknown";
        const auto r = timedatectl({}, 5s, false);
        // When timedatectl fails the answer is still a success with the clock's values, and the
        // NTP state and zone stay "unknown".
        if (r.ok()) {
            ntp_state = "inactive";
            for (const auto& line : common::split(r.out, '\n')) {
                if (auto s = ntp_line_state(line)) ntp_state = *s;  // the last one wins
                if (const auto at = line.find("Time zone:"); at != std::string::npos) {
                    // Ten is the length of "Time zone:". From "Time zone: Europe/Berlin (CEST,
                    // +0200)" the cut at the bracket and the trim leave "Europe/Berlin"; without a
                    // bracket the whole rest is kept.
                    const std::string rest = line.substr(at + 10);
                    zone = common::trim(rest.substr(0, rest.find('(')));
                }
            }
            ntp = ntp_state == "active";
        }
        return Response::json(
            ordered_json{{"success", true},
                         {"current_datetime", common::format_local(now, "%Y-%m-%d %H:%M:%S")},
                         {"current_date", common::format_local(now, "%Y-%m-%d")},
                         {"current_time", common::format_local(now, "%H:%M:%S")},
                         {"platform", "Linux"},
                         {"ntp_enabled", ntp},
                         {"ntp_status", ntp_state},
                         {"timezone", zone.empty() ? "unknown" : zone}});
    } catch (const std::exception& e) {
        return Response::json(ordered_json{{"success", false}, {"error", e.what()}});
    }
}

// ---- restart ----

// systemctl returns once the restart it asks for is done, and that restart stops this process:
// once the console is stopping, the job lets systemctl go on without it instead of holding the
// stop up.
void restart_later(std::stop_token st) {
    // The pause gives the answer time to reach the browser. If the console is stopped meanwhile,
    // the job ends and systemctl is not started.
    if (!common::system_clock()->sleep_for(1500ms, st)) return;
    common::Child::Options o;
    // Output and errors share one pipe, so a failure can be logged with whatever systemctl said.
    o.pipe_stdout = true;
    o.stderr_to_stdout = true;
    o.may_outlive_us = true;
    auto child = common::Child::spawn({"systemctl", "--user", "restart", "QIV_UI"}, o);
    if (!child) {
        common::log("⚠️ restart failed: systemctl could not be started");
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::optional<int> code;
    // The loop has no body: each wait of up to 200 ms is the pause, and also the longest a stop
    // request goes unnoticed. It ends on an exit code, a stop request or after 30 s.
    while (!(code = child->wait(200ms)) && !st.stop_requested() &&
           std::chrono::steady_clock::now() < deadline) {
    }
    // Tested before the timeout case: during a stop systemctl is most likely still carrying out
    // this very restart, and killing it as below would be the wrong end for it.
    if (!code && st.stop_requested()) {
        child->release();
        return;
    }
    if (!code) {
        child->kill();
        // Waits once more after the kill so that the ended process can be collected.
        child->wait(1s);
        common::log("⚠️ restart failed: systemctl did not finish within 30 s");
        return;
    }
    if (*code == 0) return;
    std::string out;
    char buf[4096];
    // The child has exited by now, so the read runs until the pipe is empty and closed, or fails.
    for (ssize_t n; (n = ::read(child->stdout_fd(), buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    common::log("⚠️ restart failed: " + common::trim(out));
}

Response restart(const MaintenanceRoutesContext& ctx, runtime::JobQueue& restarts, Request& req) {
    GuardRequest g = guard_request(req);
    if (!console_is_local(g, ctx.guards)) return to_response(login_required());
    // Answer first: the restart ends this process. One asked for while one is pending is the same.
    restarts.post(restart_later);
    return Response::json(ordered_json{{"success", "نرمافزار در حال ریست است"}});
}

}  // namespace

// The root follows its option directly and the optional switch comes last. Each item is one
// argument, so a path with spaces needs no quoting.
std::vector<std::string> factory_reset_command(const fs::path& install_root, bool wipe_backups) {
    std::vector<std::string> command = {helper_program(), "--factory-reset", install_root.string()};
    if (wipe_backups) command.push_back("--wipe-backups");
    return command;
}

void register_maintenance_routes(core::Router& router, MaintenanceRoutesContext context) {
    // Each handler that needs the context holds a share of it, so it lives on after this function
    // returns. It is const because handlers may run at the same time.
    auto ctx = std::make_shared<const MaintenanceRoutesContext>(std::move(context));
    // One reset can hold its thread for some 40 s: 20 for the flag and up to 20 for systemd-run.
    router.slow(
        "POST", "/api/factory_reset", core::SlowRoute{.max_pending = 2},
        core::SlowHandler([ctx](Request& req, core::Responder answer) { factory_reset(*ctx, req, answer); }));
    // Owned by the restart handler alone, so the queue lives as long as the router keeps that
    // handler.
    auto restarts =
        std::make_shared<runtime::JobQueue>("restart-later", 0, runtime::JobQueue::WhenFull::refuse);
    router.post("/api/restart", [ctx, restarts](Request& req) { return restart(*ctx, *restarts, req); });
    router.get("/api/system/terminal_logs", [ctx](Request& req) { return terminal_logs(*ctx, req, false); });
    router.post("/api/system/terminal_logs", [ctx](Request& req) { return terminal_logs(*ctx, req, true); });
    router.post("/api/system/terminal_logs/clear",
                [ctx](Request& req) { return clear_terminal_logs(*ctx, req); });
    router.add("GET,POST", "/api/notifications/settings",
               [ctx](Request& req) { return notification_settings(*ctx, req); });
    router.post("/api/datetime/set", [ctx](Request& req) { return datetime_set(*ctx, req); });
    router.post("/api/datetime/sync", [ctx](Request& req) { return datetime_sync(*ctx, req); });
    // These three wait for timedatectl, up to 5 s for the queries and 10 s for the change, so they
    // stay off the ordinary routes.
    router.slow("GET", "/api/datetime/ntp/status", core::SlowRoute{.max_pending = 4},
                core::Handler([](Request&) { return ntp_status(); }));
    router.slow("POST", "/api/datetime/ntp/set", core::SlowRoute{.max_pending = 2},
                core::Handler([ctx](Request& req) { return ntp_set(*ctx, req); }));
    router.slow("GET", "/api/datetime/info", core::SlowRoute{.max_pending = 4},
                core::Handler([](Request&) { return datetime_info(); }));
}

}  // namespace qiv::web::shell
