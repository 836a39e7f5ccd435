#pragma once
// Window-manager hints set straight on the X server.
#include <string>

namespace qiv::telephony {

// Asks the window manager to drop the decorations of `window` (decimal id) on `display`: the
// _MOTIF_WM_HINTS property with its own type, which managers such as openbox require (xprop can
// only write it as CARDINAL, which they ignore). False when the display could not be opened or
// the server refused.
bool set_undecorated(const std::string& display, const std::string& window);

}  // namespace qiv::telephony
