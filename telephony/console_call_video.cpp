/*
 * Adapts the console's video displays and window overlay to the CallVideo interface, so call code
 * can use them without depending on either type. The call start and end hooks go to the displays
 * object, and the window operations are forwarded to the overlay. Callers obtain the object only
 * through the factory at the end, since the class is local to this source.
 */
#include "telephony/console_call_video.hpp"

#include <nlohmann/json.hpp>

#include "telephony/sip_video_displays.hpp"
#include "telephony/video_overlay.hpp"

namespace qiv::telephony {

namespace {

class ConsoleCallVideo final : public CallVideo {
public:
    ConsoleCallVideo(std::shared_ptr<SipVideoDisplays> displays, std::string hidden, bool self_view,
                     VideoOverlay& overlay)
        : displays_(std::move(displays)),
          hidden_(std::move(hidden)),
          self_view_(self_view),
          overlay_(overlay) {}

    std::string hidden_display() override { return hidden_; }
    std::string display_size() override { return "640x480"; }
    void on_call_video_start() override {
        // Needs both self view and a displays object, which may be null. The end hook tests the
        // same two constant members, so a start that was passed on has its stop passed on too.
        if (self_view_ && displays_) displays_->_start_sip_self_render();
    }
    void on_call_video_end() override {
        if (self_view_ && displays_) displays_->_stop_sip_self_render();
    }

    std::optional<std::pair<int, int>> screen_geometry() override { return overlay_.screen_geometry(); }
    std::string find_window() override { return overlay_.find_window(); }
    bool page_owns() override { return overlay_.page_owns(); }
    bool page_interested() override { return overlay_.page_interested(); }
    std::string place(const VideoRect& rect, bool automatic) override {
        // The overlay's JSON result is dumped to text here, which is the form park_video_window()
        // logs and returns.
        return overlay_.place(rect, std::nullopt, automatic).dump();
    }
    void hide() override { overlay_.hide(); }
    void forget() override { overlay_.forget(); }

private:
    const std::shared_ptr<SipVideoDisplays> displays_;
    const std::string hidden_;
    const bool self_view_;
    // Held by reference, so the overlay must outlive this object, whereas the displays are kept
    // alive by shared ownership.
    VideoOverlay& overlay_;
};

}  // namespace

std::shared_ptr<CallVideo> make_console_call_video(std::shared_ptr<SipVideoDisplays> displays,
                                                   std::string hidden_display, bool self_view,
                                                   VideoOverlay& overlay) {
    return std::make_shared<ConsoleCallVideo>(std::move(displays), std::move(hidden_display), self_view,
                                              overlay);
}

}  // namespace qiv::telephony
