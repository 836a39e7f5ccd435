// The music covers' copies for the panels: encoded by the panel picture code, sent to the panels
// that the panel feeds know for this console, on the local broker only.
#include "audio/album_art_ix.hpp"
#include "automation/panel_feeds.hpp"
#include "image/smartpanel_ix.hpp"
#include "app/qiv_app.hpp"
#include "runtime/mqtt_hub.hpp"

namespace qiv::runtime::app {

audio::AlbumArtIxHooks QIVApp::album_art_ix_hooks() {
    audio::AlbumArtIxHooks hooks;
    if (image::ix::available()) hooks.encode = audio::encode_album_art_ix;
    hooks.target_chipids = [this](const std::string& server_id) -> std::vector<std::string> {
        if (!panel_feeds_ || !hub_) return {};
        return panel_feeds_->_smartpanel_target_chipids(server_id, hub_->smartpanel_config_cache());
    };
    hooks.publish_original = [this](const std::string& topic, const std::string& payload, int qos,
                                    bool retain) { return publish_unmirrored(topic, payload, qos, retain); };
    return hooks;
}

}  // namespace qiv::runtime::app
