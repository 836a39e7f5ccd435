/*
 * Lets a page shown on the console itself control the desktop around it: on-screen keyboard, typed
 * text and the browser window. A wrapper refuses callers that are not local and turns exceptions
 * into JSON errors. Typing, focus and window actions go through a helper that moves them to the
 * backend's main thread if there is one, while keyboards are started as separate processes. Their
 * process ids are kept in a list shared under a mutex, so the close route can end them later.
 */
#include "web/shell/console_os_routes.hpp"

#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/utsname.h>

#include <map>
#include <mutex>
#include <vector>

#include "common/env.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/proc.hpp"
#include "common/text.hpp"
#include "runtime/kiosk_os.hpp"
#include "web/core/http.hpp"
#include "web/core/router.hpp"
#include "web/shell/auth_http.hpp"
#include "web/shell/route_guards.hpp"
#include "web/shell/backend_view.hpp"

namespace qiv::web::shell {

namespace {

namespace kiosk = runtime::kiosk;
using core::Request;
using core::Response;
using ordered_json = nlohmann::ordered_json;

// In order of preference: the first one that is installed and starts is used.
const std::vector<std::string> kKeyboards = {"onboard", "matchbox-keyboard", "florence"};

Response failure(const std::string& error, int status) {
    return Response::json(ordered_json{{"success", false}, {"error", error}}, status);
}

// The keyboards this web process started: only these are ended again.
struct StartedKeyboards {
    // Guards `pids`, which the open and close routes may touch from different threads.
    std::mutex mu;
    std::vector<std::pair<std::string, pid_t>> pids;
};
StartedKeyboards& started() {
    // Created at first use and kept for the life of the process; C++ makes this first use
    // thread-safe.
    static StartedKeyboards s;
    return s;
}

// The backend's main-thread runner; empty without a backend in this process.
using MainThread = std::function<void(std::function<void()>)>;

// Runs `fn` on the backend's main thread when the web console runs in its process.
template <class T>
T on_main_thread(const MainThread& main, const std::function<T()>& fn) {
    if (!main) return fn();
    // `T` needs a default value, as the result is filled in from inside the callable. The runner
    // has to finish the callable before it returns, because it writes to this local.
    T result{};
    main([&] { result = fn(); });
    return result;
}

// Reports what was found for the desktop session. The runtime directory and bus are passed in
// because the caller may have filled them in after detection.
ordered_json session_json(const kiosk::XSession& s, const std::string& runtime_dir, const std::string& bus) {
    return ordered_json{{"user", s.user},
                        {"uid", s.uid},
                        {"display", s.display.empty() ? ":0" : s.display},
                        {"xdg_runtime_dir", runtime_dir},
                        {"dbus", bus},
                        {"session_type", s.type}};
}

// Tries three ways in turn: start a keyboard directly, ask a running one over D-Bus to show
// itself, then start one as the desktop user. The first that works ends the search, and each reply
// describes the session that was used.
Response open_keyboard() {
    const auto s = kiosk::detect_x_session_env();
    auto env = s.env;
    // Looks in the detected session first, then in this process's own environment. Defaults below
    // are set only when both are empty.
    auto value = [&](const char* name) {
        const auto it = env.find(name);
        return it != env.end() ? it->second : common::env_str(name);
    };
    if (value("DISPLAY").empty()) env["DISPLAY"] = ":0";
    // Comes before the bus step, which builds its path from this directory.
    if (value("XDG_RUNTIME_DIR").empty()) env["XDG_RUNTIME_DIR"] = "/run/user/1000";
    if (value("DBUS_SESSION_BUS_ADDRESS").empty()) {
        // With "/run/user/1000" this gives "unix:path=/run/user/1000/bus", set only if that socket
        // exists, so no address is invented for a missing bus.
        const auto bus = value("XDG_RUNTIME_DIR") + "/bus";
        std::error_code ec;
        if (std::filesystem::exists(bus, ec)) env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + bus;
    }
    if (value("GDK_BACKEND").empty()) env["GDK_BACKEND"] = "x11";
    const auto session = session_json(s, value("XDG_RUNTIME_DIR"), value("DBUS_SESSION_BUS_ADDRESS"));

    std::vector<std::pair<std::string, std::string>> found;
    // Looked up once, since both the direct start and the start as another user go through this
    // list.
    for (const auto& name : kKeyboards)
        if (auto path = kiosk::resolve_system_binary(name)) found.emplace_back(name, *path);
    for (const auto& [name, path] : found) {
        // Success means that the process was started, not that its window is visible.
        if (auto pid = common::spawn_detached({path}, env)) {
            std::lock_guard lk(started().mu);
            started().pids.emplace_back(name, *pid);
            common::log("⌨️ On-screen keyboard started: " + name);
            return Response::json(ordered_json{{"success", true}, {"keyboard", name}, {"session", session}});
        }
    }
    if (auto dbus = kiosk::resolve_system_binary("dbus-send")) {
        common::RunOptions o;
        o.extra_env = env;
        // Keeps a bus that does not answer from holding the request for longer than three seconds.
        o.timeout = std::chrono::seconds(3);
        if (common::run({*dbus, "--session", "--type=method_call", "--dest=org.onboard.Onboard",
                         "/org/onboard/Onboard/Keyboard", "org.onboard.Onboard.Keyboard.Show"},
                        o)
                .ok())
            return Response::json(
                ordered_json{{"success", true}, {"keyboard", "onboard_dbus"}, {"session", session}});
    }
    // Started as the GUI user, allowed on the X server first.
    if (!s.user.empty())
        for (const auto& [name, path] : found) {
            common::RunOptions o;
            o.extra_env = env;
            o.timeout = std::chrono::seconds(3);
            // Its result is not needed: the start below is tried either way, and counts by itself.
            if (auto xhost = kiosk::resolve_system_binary("xhost"))
                common::run({*xhost, "+SI:localuser:" + s.user}, o);
            // The bare path stays in use if neither tool is found. runuser is preferred to sudo.
            std::vector<std::string> argv{path};
            if (auto runuser = kiosk::resolve_system_binary("runuser"))
                argv = {*runuser, "-u", s.user, "--", path};
            else if (auto sudo = kiosk::resolve_system_binary("sudo"))
                argv = {*sudo, "-u", s.user, path};
            if (auto pid = common::spawn_detached(argv, env)) {
                std::lock_guard lk(started().mu);
                started().pids.emplace_back(name, *pid);
                return Response::json(
                    ordered_json{{"success", true}, {"keyboard", name}, {"session", session}});
            }
        }
    return Response::json(
        ordered_json{{"success", false}, {"error", "keyboard_not_found"}, {"session", session}}, 404);
}

// Asks a keyboard on the bus to hide, then ends those started by this process. The hide request
// also reaches one that was running before and is not in the list.
Response close_keyboard() {
    ordered_json closed = ordered_json::array();
    if (auto dbus = kiosk::resolve_system_binary("dbus-send")) {
        auto s = kiosk::detect_x_session_env();
        common::RunOptions o;
        o.extra_env = s.env;
        o.timeout = std::chrono::seconds(3);
        common::run({*dbus, "--session", "--type=method_call", "--dest=org.onboard.Onboard",
                     "/org/onboard/Onboard/Keyboard", "org.onboard.Onboard.Keyboard.Hide"},
                    o);
        // Listed whenever the tool exists: `closed` names what was tried, not what was confirmed.
        closed.push_back("onboard_dbus_hide");
    }
    std::vector<std::pair<std::string, pid_t>> pids;
    {
        // Taking the whole list under the lock empties it for the next call, and the signals can
        // be sent without holding the lock.
        std::lock_guard lk(started().mu);
        pids.swap(started().pids);
    }
    // Ends only the keyboards started here, each with its own session (process group).
    for (const auto& [name, pid] : pids) {
        ::kill(-pid, SIGTERM);
        closed.push_back(name);
    }
    return Response::json(ordered_json{{"success", true}, {"closed", closed}});
}

// The advice depends on the error code; one not listed here has none and gives "".
std::string type_hint(const std::string& code, const kiosk::SelfTest& t) {
    if (code == "no_inject_tool") return t.hint;
    if (code == "unicode_type_failed")
        return "تایپ فارسی/عربی ناموفق بود. sudo apt install -y xclip xdotool و locale UTF-8 (مثلاً C.UTF-8) "
               "را "
               "بررسی کنید.";
    if (code == "run_failed")
        return "تایپ روی سیستم ناموفق بود — xdotool/ydotool یا locale UTF-8 را بررسی کنید.";
    return "";
}

// Passes a key or a text to the desktop's injector. The body is read leniently: a member that is
// not a string counts as empty, and only when both are empty is the request refused with 400.
Response type_input(const MainThread& main, const Request& req) {
    const auto body = req.json_body().value_or(ordered_json::object());
    auto field = [&](const char* key) {
        return body.is_object() && body.contains(key) && body[key].is_string() ? body[key].get<std::string>()
                                                                               : std::string();
    };
    const std::string key = field("key"), text = field("text");
    if (key.empty() && text.empty()) return failure("no_input", 400);
    const auto result = on_main_thread<std::pair<bool, std::string>>(
        main, [&] { return kiosk::linux_console_inject(key, text); });
    // Run after the attempt in both cases: a success takes the name of the backend from it, a
    // failure its hint.
    const auto test = kiosk::inject_selftest();
    if (result.first)
        return Response::json(
            ordered_json{{"success", true}, {"backend", test.backend.empty() ? "xdotool" : test.backend}});
    // An injector that fails without a code still gives the page one to act on.
    const std::string code = result.second.empty() ? "inject_failed" : result.second;
    return Response::json(ordered_json{{"success", false}, {"error", code}, {"hint", type_hint(code, test)}},
                          500);
}

Response minimize(const MainThread& main) {
    // One of the two tools is enough; without both no window can be reached, so this is told apart
    // from a failed attempt.
    if (!kiosk::resolve_system_binary("wmctrl") && !kiosk::resolve_system_binary("xdotool"))
        return failure("wmctrl_not_found", 500);
    // One button toggles: a minimised kiosk window comes back, else it is minimised.
    const auto action = on_main_thread<std::string>(main, [] {
        // If the restore fails, the code goes on to minimise instead of giving up.
        if (kiosk::linux_kiosk_browser_is_minimized() && kiosk::linux_restore_kiosk_browser())
            return std::string("restored");
        // Empty stands for failure, as the helper hands back a single string.
        return std::string(kiosk::linux_minimize_kiosk_browser() ? "minimized" : "");
    });
    if (action.empty()) return failure("minimize_failed", 500);
    if (action == "restored") return Response::json(ordered_json{{"success", true}, {"action", "restored"}});
    return Response::json(ordered_json{{"success", true}});
}

}  // namespace

// Sorts a machine name into a short label by its first match, without regard to case. "armv7l"
// gives "arm", "aarch64" gives "aarch" and "AMD64" gives "LinX64". "arm64" also gives "arm", as
// that test comes first. An unknown name is shown in the label as it was passed.
std::string detect_system(std::string_view machine) {
    const std::string m = common::to_lower(machine);
    if (m.find("arm") != std::string::npos) return "arm";
    if (m.find("aarch") != std::string::npos) return "aarch";
    if (m == "x86_64" || m == "amd64") return "LinX64";
    return "Linux (Unknown Architecture: " + std::string(machine) + ")";
}

std::string detect_system() {
    utsname u{};
    // If the system call fails, the empty name ends in the unknown label.
    return detect_system(::uname(&u) == 0 ? u.machine : "");
}

void register_console_os_routes(core::Router& router, RouteGuards& guards, const BackendView& backend) {
    const MainThread main = backend.run_on_main_thread;
    // Local only; a time-out of the main thread answers as an unexpected failure.
    auto local = [&guards](std::function<Response(Request&)> handler) {
        return [&guards, handler = std::move(handler)](Request& req) {
            auto g = guard_request(req);
            if (!is_localhost(g)) return failure("forbidden", 403);
            try {
                return handler(req);
            } catch (const std::exception& e) {
                return failure(e.what(), 500);
            }
        };
    };
    router.post("/open_keyboard", local([&guards](Request& req) {
                    // The default users have to exist before a session is made for the local
                    // caller.
                    guards.users()._ensure_default_users_and_perms();
                    auto g = guard_request(req);
                    guards.ensure_localhost_session(g);
                    return open_keyboard();
                }));
    router.post("/close_keyboard", local([](Request&) { return close_keyboard(); }));
    router.post("/api/console/save-focus", local([main](Request&) {
                    // Remembers the window that is active now. The reply has status 200 even if
                    // that failed; `success` tells which.
                    const bool saved =
                        on_main_thread<bool>(main, [] { return kiosk::save_active_x11_window(); });
                    return Response::json(ordered_json{{"success", saved}});
                }));
    router.post("/api/console/type", local([main](Request& req) { return type_input(main, req); }));
    // Only reports the state of the typing tools; it sends no key or text from the request.
    router.get("/api/console/type/selftest", local([](Request&) {
                   const auto t = kiosk::inject_selftest();
                   return Response::json(ordered_json{{"success", true},
                                                      {"session_type", t.session_type},
                                                      {"backend", t.backend},
                                                      {"display", t.display},
                                                      {"user", t.user},
                                                      {"hint", t.hint},
                                                      {"xdotool", t.xdotool},
                                                      {"ydotool", t.ydotool},
                                                      {"xclip", t.xclip},
                                                      {"inject_ok", t.inject_ok}});
               }));
    router.post("/minimize", local([main](Request&) { return minimize(main); }));
}

}  // namespace qiv::web::shell
