#include "telephony/x_window_hints.hpp"

#include <X11/Xlib.h>

#include <cstdlib>
#include <mutex>

namespace qiv::telephony {

namespace {

thread_local bool x_error = false;

// Xlib's own handler ends the process on any protocol error (a window that just closed).
int note_error(Display*, XErrorEvent*) {
    x_error = true;
    return 0;
}

}  // namespace

bool set_undecorated(const std::string& display, const std::string& window) {
    char* end = nullptr;
    const unsigned long id = std::strtoul(window.c_str(), &end, 10);
    if (window.empty() || !end || *end != '\0' || id == 0) return false;
    static std::once_flag handler;
    std::call_once(handler, [] { XSetErrorHandler(note_error); });
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return false;
    x_error = false;
    const Atom hints = XInternAtom(d, "_MOTIF_WM_HINTS", False);
    long value[5] = {2, 0, 0, 0, 0};  // flags: decorations given; decorations: none
    XChangeProperty(d, static_cast<Window>(id), hints, hints, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(value), 5);
    XSync(d, False);
    XCloseDisplay(d);
    return !x_error;
}

}  // namespace qiv::telephony
