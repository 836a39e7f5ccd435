/*
 * Brings up a Chromium kiosk window on a local web address and keeps it running independently of
 * the backend process. The wait for the web console yields the URL that the launch takes; the
 * launch then finds or ends an earlier kiosk, hides the pointer, picks a browser, builds its
 * environment and arguments, and starts it. Processes are recognised across restarts by the
 * profile marker in their command line and by a pid file. The order matters: the old browser goes
 * before the new one opens the same profile, and the cursor variables are set before anything
 * inherits them. A browser still alive after two seconds is recorded and handed to a reaper
 * thread.
 */
#include "app/kiosk_launcher.hpp"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "common/env.hpp"
#include "common/fs.hpp"
#include "common/http_client.hpp"
#include "common/log.hpp"
#include "common/proc.hpp"
#include "common/text.hpp"
#include "app/qiv_app.hpp"
#include "runtime/kiosk_gpu.hpp"
#include "runtime/kiosk_paths.hpp"
#include "runtime/own_processes.hpp"
#include "runtime/task_threads.hpp"
#include "runtime/web_ports.hpp"

namespace qiv::runtime::app {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The kiosk browser this console started (see runtime/own_processes.hpp).
constexpr const char* kKioskPidName = "kiosk_browser";

// An unset variable reads as empty and so as false. Case and outer blanks are ignored, so " TRUE "
// is true; "on" counts just for callers that pass with_on.
bool flag_yes(const char* name, bool with_on) {
    const std::string v = common::to_lower(common::trim(common::env_get(name).value_or("")));
    return v == "1" || v == "true" || v == "yes" || (with_on && v == "on");
}

// A screen the browser can open: one the environment names, or the first X server, which the
// launch falls back to.
bool display_available() {
    if (!common::env_get("DISPLAY").value_or("").empty()) return true;
    if (!common::env_get("WAYLAND_DISPLAY").value_or("").empty()) return true;
    // The error_code overload turns a failed lookup into "no display" instead of an exception.
    std::error_code ec;
    return fs::exists("/tmp/.X11-unix/X0", ec);
}

// An empty HOME is treated like an unset one; the password entry comes next, and /tmp is the last
// resort, so the result is never empty for want of HOME.
fs::path home_dir() {
    if (auto h = common::env_get("HOME"); h && !h->empty()) return *h;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/tmp";
}

// The kernel ends comm with a newline, hence the trim. A process that has gone meanwhile gives an
// empty string, which equals no tool name.
std::string comm_of(pid_t pid) {
    auto c = common::read_file("/proc/" + std::to_string(pid) + "/comm");
    return c ? common::trim(*c) : "";
}

// Keeps a started browser reaped without ever ending it: the kiosk outlives the backend, so a
// stop lets it go rather than ending it.
void keep_reaped(std::unique_ptr<common::Child> child, TaskThreads& tasks) {
    // Shared so that both the thread's lambda and this function hold the child: if the spawn
    // fails, it can still be released here.
    auto c = std::shared_ptr<common::Child>(std::move(child));
    const bool started = tasks.spawn("kiosk-reaper", [c](std::stop_token st) {
        // Waiting in half-second slices bounds how long a stop request goes unnoticed. A browser
        // that exits by itself is collected by the wait and needs no release.
        while (!st.stop_requested())
            if (c->wait(std::chrono::milliseconds(500))) return;
        c->release();
    });
    if (!started) c->release();
}

// Both paths lie under the temp directory. The root is the parent of the theme directory, because
// a cursor search path lists the places that contain themes, not the themes themselves.
struct BlankTheme {
    fs::path root;    // XCURSOR_PATH entry
    fs::path bitmap;  // for xsetroot
};

// A missing or failing xcursorgen does not fail the build; nullopt comes back just when something
// throws, such as a directory that cannot be created.
std::optional<BlankTheme> build_blank_theme() {
    try {
        const fs::path tmp = fs::temp_directory_path();
        const fs::path root = tmp / "qiv-xcursor";
        const fs::path theme = root / "QIVBlank";
        const fs::path cursors = theme / "cursors";
        fs::create_directories(cursors);
        if (!fs::exists(theme / "index.theme"))
            common::write_file(theme / "index.theme",
                               "[Icon Theme]\nName=QIVBlank\nComment=Invisible kiosk cursor\n");
        const fs::path xbm = tmp / "qiv-blank-cursor.xbm";
        if (!common::atomic_write(xbm,
                                  "#define blank_width 1\n#define blank_height 1\n"
                                  "static unsigned char blank_bits[] = { 0x00 };\n"))
            throw std::runtime_error("cannot write " + xbm.string());
        // An xcursorgen line gives size, hotspot x, hotspot y and image: here size 1 with the
        // hotspot at 0,0.
        const fs::path cfg = tmp / "qiv-blank-cursor.cfg";
        common::atomic_write(cfg, "1 0 0 " + xbm.string() + "\n");
        const fs::path left_ptr = cursors / "left_ptr";
        // The outcome of the run is not looked at; whether left_ptr exists decides below between
        // linking and copying.
        if (common::which("xcursorgen"))
            common::run({"xcursorgen", cfg.string(), left_ptr.string()}, kiosk::within(5s));
        std::error_code ec;
        for (const char* name : {"arrow", "default", "pointer", "hand1", "hand2", "sb_v_double_arrow",
                                 "sb_h_double_arrow", "xterm", "text", "crosshair", "watch", "left_side",
                                 "right_side", "top_side", "bottom_side", "fleur", "move", "size_all"}) {
            const fs::path link = cursors / name;
            // symlink_status looks at the link itself, so a link whose target is missing still
            // counts as present and is left alone.
            if (fs::exists(fs::symlink_status(link, ec))) continue;
            if (fs::exists(left_ptr, ec)) {
                // The target is relative and resolves inside the cursors directory. If linking
                // fails, for instance on a file system without symlinks, the copy below takes
                // over.
                fs::create_symlink("left_ptr", link, ec);
                if (!ec) continue;
            }
            fs::copy_file(xbm, link, fs::copy_options::overwrite_existing, ec);
        }
        return BlankTheme{root, xbm};
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ Blank cursor theme: ") + e.what());
        return std::nullopt;
    }
}

}  // namespace

// Returns nullopt when cancelled or when the passes run out. With the default 10 passes there are
// 9 pauses of about a second, plus up to 2 s for each address that does not answer.
std::optional<std::string> wait_for_local_web(const fs::path& install_root, int passes,
                                              const std::function<bool()>& cancelled) {
    const auto stop = [&] { return cancelled && cancelled(); };
    for (int pass = 0; pass < passes; ++pass) {
        // No pause before the first pass. Later pauses are cut into ten 100 ms steps so that a
        // cancel ends them quickly.
        for (int step = 0; pass && step < 10 && !stop(); ++step) std::this_thread::sleep_for(100ms);
        for (const auto& url : web_ports::local_http_urls(install_root)) {
            // Checked before each request; one already under way still runs until its answer or
            // its timeout.
            if (stop()) return std::nullopt;
            common::HttpOptions o;
            o.timeout = 2s;
            o.bypass_proxy = true;
            o.own_web_console = true;  // asks as the kiosk will
            auto r = common::http_get(url, o);
            // Status 200 or 302 counts as ready, while 404 or 503 does not: the server may be
            // listening before it can serve the page.
            if (r.error.empty() && r.status > 0 && r.status < 400) return url;
        }
    }
    return std::nullopt;
}

// The caller appends its own arguments after these, with the URL last. The cache limits are in
// bytes: 64 MiB for the disk cache and 32 MiB for media.
std::vector<std::string> kiosk_switches(bool gpu_usable, bool mali_egl, bool arm) {
    std::vector<std::string> s{"--kiosk",
                               "--start-fullscreen",
                               "--disk-cache-size=67108864",
                               "--media-cache-size=33554432",
                               "--disable-infobars",
                               "--disable-session-crashed-bubble",
                               "--noerrdialogs",
                               "--disable-extensions",
                               "--no-default-browser-check",
                               "--no-first-run",
                               "--no-sandbox"};
    if (gpu_usable) {
        // Chromium takes one value per switch name, the last given, so a further feature belongs
        // in this comma list and not in a second --enable-features.
        s.insert(s.end(), {"--enable-gpu-rasterization", "--ignore-gpu-blocklist",
                           "--enable-features=VaapiVideoDecoder,VaapiVideoEncoder"});
        if (mali_egl) s.push_back("--use-gl=egl");
    } else {
        s.push_back("--disable-gpu");
        // The software GL renderer is requested on non-ARM machines; on ARM only the GPU is
        // switched off.
        if (!arm) s.push_back("--use-gl=swiftshader");
    }
    // The page keeps the browser's same-origin checks: any other site the kiosk shows must not
    // read the console's answers or drive its console-only routes.
    s.insert(s.end(), {"--disable-dev-shm-usage", "--touch-events=enabled", "--disable-popup-blocking",
                       "--disable-background-networking", "--disable-background-timer-throttling",
                       "--disable-renderer-backgrounding", "--disable-backgrounding-occluded-windows",
                       "--disable-breakpad", "--disable-component-update", "--disable-domain-reliability",
                       "--disable-features=AudioServiceOutOfProcess,TranslateUI", "--disable-hang-monitor",
                       "--disable-prompt-on-repost", "--disable-sync", "--disable-translate",
                       "--password-store=basic"});
    return s;
}

// Deletes only on proof of a downgrade: a missing profile, an unreadable version on either side or
// an equal version leaves the profile as it is.
bool reset_kiosk_profile_if_browser_downgrade(const fs::path& profile, const fs::path& browser,
                                              const std::map<std::string, std::string>& env) {
    std::error_code ec;
    if (!fs::is_directory(profile, ec)) return false;
    auto last = common::read_file(profile / "Last Version");
    if (!last) return false;
    const std::string head = common::trim(last->substr(0, last->find('.')));
    // At most six digits and nothing else, so std::stoi below can neither throw nor overflow.
    if (head.empty() || head.size() > 6 || head.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const int profile_major = std::stoi(head);
    auto browser_major = kiosk::chromium_major_of(browser, env);
    // Profile 120 with browser 118 goes on to the reset; 118 with 118 or 120 stops here.
    if (!browser_major || profile_major <= *browser_major) return false;
    common::log("♻️ Kiosk profile written by Chromium " + std::to_string(profile_major) +
                " but launching " + std::to_string(*browser_major) + " — resetting profile");
    fs::remove_all(profile, ec);
    // A removal that failed partway reports false, though some files may already be gone.
    return !ec;
}

void hide_linux_kiosk_cursor() {
    try {
        std::map<std::string, std::string> env;
        // The fallback display goes into the map for the helper processes; this process's own
        // DISPLAY stays unset.
        if (common::env_get("DISPLAY").value_or("").empty()) env["DISPLAY"] = ":0";
        const auto theme = build_blank_theme();
        if (theme) {
            const std::string prev = common::env_get("XCURSOR_PATH").value_or("");
            const std::string path = prev.empty() ? theme->root.string() : theme->root.string() + ":" + prev;
            // Set twice on purpose: in this process, for what it starts later, and in the map
            // handed to the helpers here. The blank theme's root precedes any earlier search path,
            // so it is looked up first.
            for (const auto& [k, v] : std::map<std::string, std::string>{
                     {"XCURSOR_PATH", path}, {"XCURSOR_THEME", "QIVBlank"}, {"XCURSOR_SIZE", "16"}}) {
                ::setenv(k.c_str(), v.c_str(), 1);
                env[k] = v;
            }
        }
        // Only the hiding tools this console started; a user's own stay.
        for (const char* tool : {"unclutter", "xbanish"})
            for (pid_t pid : own_processes_matching(tool)) {
                // The kernel keeps 15 bytes of a process name ("unclutter-xfixe").
                const std::string c = comm_of(pid);
                // The name must match in full after the cut to 15 bytes, so a process that merely
                // mentions a tool in its command line is not signalled.
                for (std::string_view name : {"unclutter", "unclutter-xfixes", "xbanish"})
                    if (c == name.substr(0, 15)) ::kill(pid, SIGTERM);
            }
        // Tested late: by now the theme variables are set and the earlier tools have been
        // signalled, so the flag holds back only the new helpers and the root cursor.
        if (flag_yes("QIV_SKIP_CURSOR_HIDE", false)) {
            common::log("🖱️ Kiosk cursor hide: skipped (QIV_SKIP_CURSOR_HIDE)");
            return;
        }
        bool helper = false;
        if (common::which("unclutter-xfixes")) {
            common::spawn_detached({"unclutter-xfixes", "--timeout", "0", "--jitter", "0", "--hide-on-touch"},
                                   env);
            common::log("🖱️ Kiosk cursor hide: unclutter-xfixes");
            helper = true;
        } else if (common::which("xbanish")) {
            common::spawn_detached({"xbanish"}, env);
            common::log("🖱️ Kiosk cursor hide: xbanish");
            helper = true;
        }
        // Runs in addition to a helper, not instead of one. The bitmap serves as both cursor and
        // mask, and its cleared mask bits leave the pointer transparent over the root window.
        if (theme && common::which("xsetroot")) {
            common::RunOptions o;
            o.timeout = 3s;
            o.extra_env = env;
            common::run({"xsetroot", "-cursor", theme->bitmap.string(), theme->bitmap.string()}, o);
            common::log("🖱️ Kiosk cursor hide: blank xsetroot cursor");
            helper = true;
        }
        if (!helper) common::log("⚠️ No cursor-hiding helper — install: apt install unclutter-xfixes");
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ Could not hide kiosk cursor: ") + e.what());
    }
}

// Each early return leaves a different state: no display and a kept kiosk start nothing, a missing
// Chromium falls back to xdg-open, and a failed start is only logged.
void launch_linux_kiosk(const std::string& url, const fs::path& install_root, TaskThreads& tasks) {
    if (!display_available()) {
        common::log("ℹ️ No display - kiosk browser not started");
        return;
    }
    const std::string marker = kiosk::kProfileMarker;
    // Only the kiosk browser this console started: another console's keeps running. Chromium
    // wipes its environment area, so its marker is gone: its pid file names it.
    auto previous = own_processes_matching(common::to_lower(marker));
    // A pid file can outlive its process and the number can be reused, so the recorded pid counts
    // only if its command line still contains the marker. The find keeps a pid already listed from
    // being signalled twice.
    if (const auto recorded = recorded_process(kKioskPidName);
        recorded && std::find(previous.begin(), previous.end(), *recorded) == previous.end() &&
        common::read_file("/proc/" + std::to_string(*recorded) + "/cmdline").value_or("").find(marker) !=
            std::string::npos)
        previous.push_back(*recorded);
    // With QIV_KIOSK_FRESH unset, a surviving kiosk is kept; 1, true, yes or on makes the launch
    // replace it.
    if (!flag_yes("QIV_KIOSK_FRESH", true) && !previous.empty()) {
        common::log("✅ Kiosk Chromium survived restart — keeping it (restart overlay reloads the page)");
        return;
    }
    int ended = 0;
    for (pid_t pid : previous) ended += ::kill(pid, SIGTERM) == 0;
    if (ended > 0) common::log("🔄 Killed previous kiosk Chromium (" + marker + ") for a fresh window");
    // Gives the ended browser time to leave its profile: Chromium runs one instance per profile,
    // and a second start would hand its URL to the first and exit.
    std::this_thread::sleep_for(600ms);

    // Must precede the browser start: the cursor variables reach the browser through this
    // process's environment, as the map built below does not carry them.
    hide_linux_kiosk_cursor();

    const std::string machine = kiosk::machine_name();
    // Kept apart from the final choice, because only the packaged browser gets its private library
    // directory added further down.
    const auto packaged = kiosk::prepare_packaged_browser({install_root, machine, {}});
    std::optional<fs::path> browser = packaged;
    std::error_code ec;
    if (!browser) {
        for (const char* p :
             {"/usr/lib/chromium/chromium-bin", "/usr/lib/chromium/chromium", "/usr/bin/chromium-bin",
              machine.find("aarch64") != std::string::npos ? "/usr/bin/chromium"
                                                           : "/usr/bin/chromium-browser",
              "/usr/bin/chromium"})
            if (fs::exists(p, ec)) {
                browser = p;
                break;
            }
    }
    if (!browser) {
        // This path gets no kiosk switches, profile, pid file or reaper; the desktop decides what
        // opens the URL.
        common::spawn_detached({"xdg-open", url});
        common::log("✅ Browser opened: " + url);
        return;
    }

    std::map<std::string, std::string> env;
    const std::string mali = kiosk::qiv_linux_mali_lib_dir();
    kiosk::qiv_linux_apply_mali_env(env, mali);
    if (packaged) kiosk::prepend_ld_path(env, kiosk::packaged_private_lib_dir(*packaged));
    if (common::env_get("DISPLAY").value_or("").empty()) env["DISPLAY"] = ":0";

    // The marker is the directory name, so it shows up in the --user-data-dir argument, where the
    // next launch looks for it.
    const fs::path profile = home_dir() / ".config" / marker;
    try {
        // Comes before the directory is created, since a reset removes the whole directory. A
        // failure here is logged and the launch goes on with the profile as it stands.
        reset_kiosk_profile_if_browser_downgrade(profile, *browser, env);
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ kiosk profile downgrade check: ") + e.what());
    }
    fs::create_directories(profile, ec);
    // If the directory cannot be made, the switch is left out and Chromium chooses its default
    // profile.
    const bool have_profile = !ec && fs::is_directory(profile, ec);

    const bool gpu = kiosk::qiv_linux_chromium_gpu_usable(true);
    std::vector<std::string> args{browser->string()};
    for (auto& s : kiosk_switches(gpu, !mali.empty(), kiosk::arm_machine(machine)))
        args.push_back(std::move(s));
    if (auto scale = kiosk::qiv_chromium_ui_scale_factor(machine))
        args.push_back(kiosk::scale_switch(*scale));
    if (common::env_flag("QIV_CHROMIUM_REMOTE_DEBUG", false) || common::env_flag("QIV_DEBUG_BROWSER", false))
        args.push_back("--remote-debugging-port=9222");
    if (have_profile) args.push_back("--user-data-dir=" + profile.string());
    args.push_back(url);

    // A user scope puts the browser in a cgroup of its own, so stopping the backend's service does
    // not take it along. systemd-run --user finds the user's manager through XDG_RUNTIME_DIR,
    // hence the second test.
    const bool scoped =
        common::which("systemd-run") && !common::env_get("XDG_RUNTIME_DIR").value_or("").empty();
    common::Child::Options opts;
    opts.extra_env = env;
    opts.new_session = true;
    opts.may_outlive_us = true;  // the kiosk survives a restart of the backend
    if (flag_yes("QIV_DEBUG_BROWSER", false)) {
        opts.inherit_stdout = true;
        opts.stderr_to_null = false;
    }
    // Used for the first try and for the fallback, with the same arguments and options. The time
    // in seconds keeps the unit name from clashing with the scope of an earlier launch.
    auto start = [&](bool with_scope) {
        std::vector<std::string> cmd;
        if (with_scope)
            cmd = {"systemd-run",
                   "--user",
                   "--scope",
                   "--collect",
                   "--quiet",
                   "--unit",
                   "qiv-kiosk-browser-" + std::to_string(static_cast<long long>(std::time(nullptr)))};
        cmd.insert(cmd.end(), args.begin(), args.end());
        return common::Child::spawn(cmd, opts);
    };
    auto child = start(scoped);
    if (!child) {
        common::log("⚠️ Error launching browser: cannot start " + args.front());
        return;
    }
    common::log(std::string(scoped ? "✅ Chromium opened in own systemd scope (survives QIV_UI restart): "
                                   : "✅ Chromium opened: ") +
                url);
    // An empty result means the browser is still running after two seconds, which counts as
    // success; any exit code, even 0, counts as a failed launch.
    auto code = child->wait(2s);
    if (code && scoped) {
        common::log("⚠️ systemd-run scope launch exited (code=" + std::to_string(*code) +
                    ") — falling back to direct Popen");
        // Tried only after a scoped launch ended early; the direct start then gets its own two
        // seconds.
        child = start(false);
        if (!child) {
            common::log("⚠️ Error launching browser: cannot start " + args.front());
            return;
        }
        code = child->wait(2s);
    }
    // systemd-run --scope and the chromium wrapper both exec the browser: the pid is its own.
    if (!code) write_pid_file(kKioskPidName, child->pid());
    if (code) {
        common::log(
            "⚠️ Chromium process exited within 2s (code=" + std::to_string(*code) +
            "). Check DISPLAY/WAYLAND, GPU drivers, or set QIV_DEBUG_BROWSER=1 to print Chromium stderr.");
        return;
    }
    // Ownership moves to the reaper here, so the child must not be used afterwards.
    keep_reaped(std::move(child), tasks);
}

}  // namespace qiv::runtime::app
