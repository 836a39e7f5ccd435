#pragma once
// A private X server (Xvfb) on a display number of its own, with openbox managing its windows
// (minimised windows become iconic only under a window manager). Both end with the object.
#include <memory>
#include <string>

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

}  // namespace qiv::test
