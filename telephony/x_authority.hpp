#pragma once
// The authority file of the console's hidden X displays (":21" for the peer's video, ":22" for
// the self-view): each server is started with it and lets in only clients that show its cookie,
// so no other local program can watch a call or type into it. Every program the console runs
// on those displays gets the file as XAUTHORITY.
#include <string>

namespace qiv::telephony {

// One owner-only file holds the entry of each hidden display. `support_dir` empty: the install's
// Support directory.
std::string sip_video_xauthority(const std::string& support_dir = "");

// Gives `display` (":<n>") a new random cookie in `file`, keeping the other displays' entries;
// written atomically, owner-only. False with `error` when it could not be written.
bool new_display_cookie(const std::string& file, const std::string& display, std::string* error = nullptr);

// The cookie `file` holds for `display`, as hex; empty when there is none.
std::string display_cookie(const std::string& file, const std::string& display);

}  // namespace qiv::telephony
