// QIV_UI: the backend entry.
#include <malloc.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "common/env.hpp"
#include "common/thread_name.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "maintenance/wifi_manager.hpp"
#include "app/parts.hpp"
#include "app/qiv_app.hpp"
#include "runtime/layout.hpp"
#include "runtime/own_processes.hpp"
#include "runtime/port_freeing.hpp"
#include "common/clock.hpp"

namespace {

using namespace qiv;

// Process-wide environment, set before any thread starts.
void prepare_process_environment() {
    setenv("NO_AT_BRIDGE", "1", 0);
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 0);
    // Every process this console starts carries its install root, so that a later start ends
    // only processes of this console.
    runtime::set_console_marker(runtime::resolve_qiv_install_root());
    std::error_code ec;
    if (!getenv("PULSE_SERVER") && std::filesystem::exists("/tmp/pulse-socket", ec)) {
        setenv("PULSE_SERVER", "unix:/tmp/pulse-socket", 1);
        common::log("🔊 PULSE_SERVER=unix:/tmp/pulse-socket");
    }
    const std::string runtime_dir = "/run/user/" + std::to_string(::getuid());
    if (!getenv("XDG_RUNTIME_DIR") && std::filesystem::is_directory(runtime_dir, ec))
        setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);
}

// The web console child dies with the backend that started it, however that one ends (the
// kernel signals it when the backend's main thread, which started it, is gone). False when
// the backend is already gone: the signal was armed too late to come.
bool end_with_parent_backend() {
    const char* parent = getenv(runtime::app::kWebParentEnv);
    if (!parent) return true;  // started by hand
    const std::string want = parent;
    unsetenv(runtime::app::kWebParentEnv);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    return std::to_string(::getppid()) == want;
}

void print_banner() {
    const std::string rule(60, '=');
    utsname u{};
    ::uname(&u);
    std::cout << rule << "\n  QIV Headless Backend\n  نسخه بدون UI - کنترل از طریق وب\n"
              << rule << "\nSystem: " << common::to_lower(u.sysname) << " " << common::to_lower(u.machine)
              << " " << u.machine << std::endl;
}

int run_backend() {
    prepare_process_environment();
    // What an earlier backend killed while wedged left running (a SIP agent holding its ports).
    runtime::end_leftover_children(*common::system_clock());
    runtime::app::AppParts parts = runtime::app::make_parts();
    runtime::free_required_ports(*common::system_clock());
    // After the freeing, which looks for an earlier backend through the same file.
    runtime::write_pid_file(runtime::kBackendPidName, ::getpid());
    print_banner();

    // Signals are taken by one thread with sigwait, never inside a handler.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    runtime::app::QIVApp app(std::move(parts));
    std::jthread signals([&app, set](std::stop_token st) {
        common::name_this_thread("signals");
        timespec wait{0, 200 * 1000 * 1000};
        while (!st.stop_requested()) {
            const int sig = sigtimedwait(&set, nullptr, &wait);
            if (sig > 0) {
                common::log("\n⚠️ Received signal " + std::to_string(sig) +
                            ", shutting down gracefully...");
                app.stop();
                return;
            }
        }
    });
    app.start();
    app.run_main_loop();
    app.stop();
    signals.request_stop();
    runtime::remove_pid_file(runtime::kBackendPidName, ::getpid());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A closed pipe (a gone reader of our output or of a child's input) must not end the backend.
    std::signal(SIGPIPE, SIG_IGN);
    // Without a cap every thread that allocates may get a malloc arena of its own (eight per
    // core), and each keeps, scattered, what a storm of short-lived play threads freed in it:
    // resident memory then climbs storm after storm. Two arenas keep it at its level.
    ::mallopt(M_ARENA_MAX, 2);
    std::vector<std::string> args(argv + 1, argv + argc);
    for (const auto& a : args) {
        if (a == "--wifi-status") return maintenance::wifi_status_main();
        if (a == "--factory-reset") {
            auto parts = runtime::app::make_parts();
            runtime::fill_absent_maintenance_hooks(parts.maintenance);
            return parts.maintenance.factory_reset_main(args);
        }
    }
    if (!args.empty() && args[0] == "--qiv-web-child") {
        if (args.size() < 6) return 2;
        if (!end_with_parent_backend()) return 0;
        setenv("QIV_WEB_CHILD", "1", 1);
        auto parts = runtime::app::make_parts();
        runtime::app::WebArgs web{args[1], args[2], args[3], args[4], args[5]};
        try {
            if (parts.web_entry) parts.web_entry(web);
        } catch (const std::exception& e) {
            common::log(std::string("❌ Web server error: ") + e.what());
            return 1;
        }
        return 0;
    }
    return run_backend();
}

// Sanitizer builds only: GLib and GStreamer keep process-lifetime caches (type system, plugin
// registry, thread pools) that LeakSanitizer would report at exit. Unused otherwise.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgstreamer-1.0.so\nleak:libsrt-gnutls.so\n";
}
