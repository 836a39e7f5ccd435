#pragma once
// The backend's hidden X displays for SIP video: ":21", into which baresip draws the peer's
// picture (the web's relay serves it to the pages), and ":22", onto which a camera renderer
// paints the console's camera while a video call is up, so baresip's screen grab sends it.
// Both servers take the console's authority file (telephony/x_authority.hpp) and outlive the
// backend, so a restarted backend reuses them; the renderer ends with its call.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace qiv::common {
class Child;
}

namespace qiv::telephony {

// The temporary folder: TMPDIR, else /tmp.
std::string temp_folder();

struct SipDisplayOptions {
    std::string peer_display = ":21";
    std::string self_display = ":22";
    std::string socket_dir = "/tmp/.X11-unix";  // where an X server's socket shows it is up
    // Empty: ".qiv_blank_cursor.xbm" and "qiv_selfrender.log" (the renderer's error output) in
    // the temporary folder (TMPDIR, else /tmp).
    std::string cursor_file;
    std::string render_log;
    std::string xauthority;  // the authority file of both displays
    // The console settings as they are now (`sip_video_size`, `sip_self_camera`).
    std::function<nlohmann::ordered_json()> settings;
};

class SipVideoDisplays {
public:
    explicit SipVideoDisplays(SipDisplayOptions options);
    ~SipVideoDisplays();  // ends the renderer; the servers go on
    SipVideoDisplays(const SipVideoDisplays&) = delete;
    SipVideoDisplays& operator=(const SipVideoDisplays&) = delete;

    // The display's name once a server is up on it (ours, or one already there), else empty.
    std::string _ensure_sip_video_display();
    std::string _ensure_sip_self_display();
    // `sip_self_camera` when it names a /dev/video node, else the first single-planar capture
    // node, else "/dev/video0".
    std::string _sip_self_camera_device();
    // The camera renderer on the self-view display, from a call's establishment to its end.
    void _start_sip_self_render();
    void _stop_sip_self_render();
    // Hides the pointer of a display whose picture is grabbed.
    void _blank_hidden_cursor(const std::string& display);

    const std::string& xauthority() const { return opt_.xauthority; }
    const std::string& peer_display() const { return opt_.peer_display; }
    const std::string& self_display() const { return opt_.self_display; }

private:
    struct Server {
        std::unique_ptr<common::Child> child;
    };
    std::string ensure(Server& server, const std::string& display, const std::string& size, bool peer);
    std::string video_size() const;

    const SipDisplayOptions opt_;
    std::mutex mu_;  // servers and renderer
    Server peer_, self_;
    std::unique_ptr<common::Child> renderer_;
};

}  // namespace qiv::telephony
