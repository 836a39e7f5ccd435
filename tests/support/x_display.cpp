#include "tests/support/x_display.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <thread>

#include "common/fs.hpp"
#include "common/text.hpp"

namespace qiv::test {

using namespace std::chrono_literals;

namespace {

bool answers(const std::string& display) {
    common::RunOptions o;
    o.timeout = 5s;
    o.extra_env["DISPLAY"] = display;
    return common::run({"xdpyinfo"}, o).ok();
}

// Whether display `n`'s lock file names `pid`. Each test has a network namespace of its own but
// shares /tmp: a client that misses its own server's abstract socket falls back to the socket
// file, which may be another test's server. The lock says whose server answers.
bool locked_by(int n, pid_t pid) {
    const auto lock = common::read_file("/tmp/.X" + std::to_string(n) + "-lock");
    if (!lock) return false;
    const std::string text = common::trim(*lock);
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos &&
           std::stol(text) == static_cast<long>(pid);
}

}  // namespace

XDisplay::XDisplay(const std::string& screen, bool window_manager) {
    // Numbers apart per process, so parallel tests and other checkouts rarely meet. Xvfb takes a
    // number's lock atomically and ends when another server holds it; its -displayfd would pick
    // the same free number in every namespace.
    const int first = 200 + static_cast<int>(::getpid() % 500);
    for (int n = first; n < first + 40 && !server_; ++n) {
        if (std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
        const std::string d = ":" + std::to_string(n);
        auto server = common::Child::spawn({"Xvfb", d, "-screen", "0", screen, "-nolisten", "tcp"});
        if (!server) throw std::runtime_error("Xvfb cannot start");
        for (const auto end = std::chrono::steady_clock::now() + 30s;
             !server->poll() && std::chrono::steady_clock::now() < end;) {
            if (locked_by(n, server->pid()) && answers(d)) {
                display_ = d;
                server_ = std::move(server);
                break;
            }
            std::this_thread::sleep_for(100ms);
        }
    }
    if (!window_manager) return;
    common::Child::Options o;
    o.extra_env["DISPLAY"] = display_;
    wm_ = common::Child::spawn({"openbox", "--sm-disable"}, o);
    if (!wm_) throw std::runtime_error("openbox cannot start");
    common::RunOptions r;
    r.timeout = 5s;
    r.extra_env["DISPLAY"] = display_;
    // openbox owns the screen once it has set the supporting-window property.
    const auto owned = [&] {
        return common::run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, r).out.find("window id") !=
               std::string::npos;
    };
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!wm_->poll() && !owned()) {
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("openbox did not take the screen");
        std::this_thread::sleep_for(100ms);
    }
    // openbox may end its start with events already read off the connection but not handled, and
    // then sleep until another event arrives: a window mapped then stays unmanaged and unmapped.
    // A probe window shown, with a root property touched until it is, gets it past that.
    XWindow probe(display_, "10x10+0+0", "qiv-window-manager-probe", [&] {
        common::run({"xprop", "-root", "-f", "_QIV_WAKE", "8s", "-set", "_QIV_WAKE", "1"}, r);
    });
    if (probe.id.empty()) throw std::runtime_error("openbox does not manage windows");
}

XDisplay::~XDisplay() {
    // SIGTERM first: Xvfb then removes its lock file and socket.
    for (auto* c : {wm_.get(), server_.get()})
        if (c) {
            c->terminate();
            c->wait(3s);
        }
}

}  // namespace qiv::test

namespace qiv::test {

std::string xdotool_on(const std::string& display, const std::vector<std::string>& args,
                       const std::string& xauthority) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    common::RunOptions o;
    o.timeout = 5s;
    o.extra_env["DISPLAY"] = display;
    if (!xauthority.empty()) o.extra_env["XAUTHORITY"] = xauthority;
    return common::run(argv, o).out;
}

std::unique_ptr<common::Child> x_client(const std::string& display, const std::vector<std::string>& argv) {
    common::Child::Options o;
    o.extra_env["DISPLAY"] = display;
    return common::Child::spawn(argv, o);
}

std::string window_of(const std::string& display, pid_t pid) {
    std::string id;
    for (const auto end = std::chrono::steady_clock::now() + 15s;
         id.empty() && std::chrono::steady_clock::now() < end;) {
        id = common::trim(xdotool_on(display, {"search", "--onlyvisible", "--pid", std::to_string(pid)}));
        id = id.substr(0, id.find('\n'));
        if (id.empty()) std::this_thread::sleep_for(100ms);
    }
    return id;
}

std::pair<int, int> window_position(const std::string& display, const std::string& window) {
    int x = -1, y = -1;
    for (const auto& line :
         common::split(xdotool_on(display, {"getwindowgeometry", "--shell", window}), '\n')) {
        if (line.starts_with("X=")) x = std::stoi(line.substr(2));
        if (line.starts_with("Y=")) y = std::stoi(line.substr(2));
    }
    return {x, y};
}

XWindow::XWindow(const std::string& display, const std::string& geometry, const std::string& title,
                 const std::function<void()>& while_hidden)
    : display(display) {
    common::Child::Options o;
    o.extra_env["DISPLAY"] = display;
    child = common::Child::spawn({"xlogo", "-geometry", geometry, "-title", title}, o);
    std::string pattern = "^";
    for (char c : title) {
        if (std::string_view(".[]()*+?^$|\\{}").find(c) != std::string_view::npos) pattern += '\\';
        pattern += c;
    }
    pattern += "$";
    // A loaded machine maps a new window late: wait by the clock, not by a count of tries.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    auto nudge = std::chrono::steady_clock::now() + 1s;
    while (child && !child->poll() && id.empty() && std::chrono::steady_clock::now() < deadline) {
        id = common::trim(
            common::split(xdotool_on(display, {"search", "--onlyvisible", "--name", pattern}), '\n').front());
        if (!id.empty()) break;
        if (while_hidden && std::chrono::steady_clock::now() > nudge) {
            while_hidden();
            nudge = std::chrono::steady_clock::now() + 1s;
        }
        std::this_thread::sleep_for(50ms);
    }
    if (id.empty()) {
        // What the server holds tells a window that never mapped from one that is not ours.
        common::RunOptions o;
        o.timeout = 5s;
        o.extra_env["DISPLAY"] = display;
        std::fprintf(stderr, "no visible window \"%s\" on %s (client %s); the server holds:\n%s\n",
                     title.c_str(), display.c_str(), child && !child->poll() ? "running" : "ended",
                     common::run({"xwininfo", "-root", "-tree"}, o).out.c_str());
    }
}

void XWindow::close() {
    if (!child) return;
    child->terminate();
    child->wait(3s);
    child.reset();
}

}  // namespace qiv::test
