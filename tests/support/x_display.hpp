#pragma once
// A private X server (Xvfb) on a display number of its own, with openbox managing its windows
// (minimised windows become iconic only under a window manager). Both end with the object.
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/proc.hpp"

namespace qiv::test {

class XDisplay {
public:
    // Throws when no server could be started. Without a window manager windows stay where
    // their clients put them.
    explicit XDisplay(const std::string& screen = "1280x800x24", bool window_manager = true);
    ~XDisplay();
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;

    const std::string& display() const { return display_; }  // ":<n>"

private:
    std::string display_;
    std::unique_ptr<common::Child> server_;
    std::unique_ptr<common::Child> wm_;
};

// xdotool's output on `display` (reached with `xauthority` when given).
std::string xdotool_on(const std::string& display, const std::vector<std::string>& args,
                       const std::string& xauthority = "");
// A client program started on `display`.
std::unique_ptr<common::Child> x_client(const std::string& display, const std::vector<std::string>& argv);
// The first window of process `pid` once it shows (15 s); "" when none did.
std::string window_of(const std::string& display, pid_t pid);
// X and Y of a window as xdotool reports them; (-1, -1) when unknown.
std::pair<int, int> window_position(const std::string& display, const std::string& window);

// A real X client window (xlogo) of a given geometry and title, as baresip draws its video.
// `id` stays empty when it did not show within 60 s (what the server holds then goes to stderr).
// `while_hidden` runs about once a second until it shows.
struct XWindow {
    XWindow(const std::string& display, const std::string& geometry, const std::string& title = "xlogo",
            const std::function<void()>& while_hidden = {});
    ~XWindow() { close(); }
    XWindow(const XWindow&) = delete;
    XWindow& operator=(const XWindow&) = delete;
    void close();  // ends the client, so the window goes away

    std::string display, id;
    std::unique_ptr<common::Child> child;
};

}  // namespace qiv::test
