// The speaker registry and live speaker status in the backend, and the hub's routes to them.
#include "audio/music_backend.hpp"
#include "audio/music_service.hpp"
#include "audio/speaker_live_status.hpp"
#include "audio/speaker_registry.hpp"
#include "app/qiv_app.hpp"
#include "runtime/console_settings.hpp"
#include "runtime/layout.hpp"
#include "runtime/mqtt_hub.hpp"

namespace qiv::runtime::app {

// Builds the registry before the live status, whose label callback needs the registry's group
// file, and then fills the routes. The routes hold raw pointers to both objects, so they must not
// be called once speakers_ or speaker_status_ has been reset or replaced.
void QIVApp::plug_in_speakers(MqttHubHooks& hooks) {
    // Asks the hub on each use, so both parts follow a changed client and get null while there is
    // no hub.
    auto client = [this]() -> ClientPtr { return hub_ ? hub_->client() : nullptr; };
    audio::SpeakerRegistryConfig reg;
    reg.support_dir = resolve_support_dir(s_path);
    reg.client = client;
    reg.is_server_mode = [this] { return settings_->is_server_mode(); };
    reg.clock = clock_;
    reg.scheduler = scheduler_;
    speakers_ = std::make_unique<audio::SpeakerRegistry>(std::move(reg));

    audio::SpeakerLiveStatusConfig live;
    live.client = client;
    live.clock = clock_;
    live.scheduler = scheduler_;
    // The group file is taken once, at this point, while the music backend is looked up on each
    // call because it may be absent. Without it the label is empty.
    live.console_stream_label = [this, group_file = speakers_->group_file()](const std::string& spno) {
        auto music = music_backend();
        return music ? audio::_spk_console_stream_label(music->backend().active_streams(), group_file, spno)
                     : std::string();
    };
    speaker_status_ = std::make_unique<audio::SpeakerLiveStatus>(std::move(live));

    using Payload = void (audio::SpeakerRegistry::*)(const std::string&);
    // These handlers share one signature and need only the payload, so one loop can wrap them all;
    // a handler that also needs the first argument has to be routed separately, as below. The
    // member pointer is copied into each route because this list is gone after the loop.
    for (const auto& [name, handler] : {
             std::pair<const char*, Payload>{"_handle_zem_topic", &audio::SpeakerRegistry::_handle_zem_topic},
             {"_handle_speaker_status", &audio::SpeakerRegistry::_handle_speaker_status},
             {"_handle_speaker_info", &audio::SpeakerRegistry::_handle_speaker_info},
             {"_handle_console_topic", &audio::SpeakerRegistry::_handle_console_topic},
             {"_handle_speaker_mute_command", &audio::SpeakerRegistry::_handle_speaker_mute_command},
             {"_handle_speaker_list_get_list_request",
              &audio::SpeakerRegistry::_handle_speaker_list_get_list_request},
             {"_handle_speaker_groups_update", &audio::SpeakerRegistry::_handle_speaker_groups_update},
             {"_handle_group_names_update", &audio::SpeakerRegistry::_handle_group_names_update},
             {"_handle_speaker_groups_config", &audio::SpeakerRegistry::_handle_speaker_groups_config},
         }) {
        hooks.routes[name] = [reg = speakers_.get(), handler](const std::string&,
                                                              const std::string& payload) {
            (reg->*handler)(payload);
        };
    }
    // The first route argument is passed on as the speaker's mac here, where the loop above drops
    // it.
    hooks.routes["_handle_speaker_volume"] = [reg = speakers_.get()](const std::string& mac,
                                                                     const std::string& payload) {
        reg->_handle_speaker_volume(mac, payload);
    };
    hooks.routes["_handle_spk_health"] = [live = speaker_status_.get()](const std::string& topic,
                                                                        const std::string& payload) {
        live->_handle_spk_health(topic, payload);
    };
    hooks.routes["_handle_spk_event"] = [live = speaker_status_.get()](const std::string&,
                                                                       const std::string& payload) {
        live->_handle_spk_event(payload);
    };
}

}  // namespace qiv::runtime::app
