#pragma once
// What the media part reaches in the web application: the shared publisher, the broker settings,
// the guards, the settings and JSON store with the backend's presets writer, and the live senders
// and receivers (Cast, paging, talkback, AirPlay, DLNA).
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/media/web_media.hpp"

namespace qiv::web::shell {

class RouteGuards;
struct BackendView;
struct LiveAudio;
using ordered_json = nlohmann::ordered_json;

// Lives as long as the web application, and longer than the media part built with it.
class MediaLinks final : public media::MediaPublisher,
                         public media::MediaBrokerSettings,
                         public media::MediaAccess,
                         public media::MediaOtherSenders,
                         public media::MusicGuards,
                         public media::MusicStore,
                         public media::MusicReceivers {
public:
    struct Parts {
        // Read on every call: the music routes may be made before the guards exist.
        const std::unique_ptr<RouteGuards>& guards;
        const BackendView& backend;        // presets are saved through it when it has a writer
        std::function<LiveAudio*()> live;  // null until they exist
    };
    explicit MediaLinks(Parts parts);

    // Points the context at every part this object stands for.
    void add_to(media::MediaContext& ctx);

    void publish(const std::string& topic, const std::string& payload, bool retain) override;
    std::optional<std::string> publish_confirmed(const std::string& topic, const std::string& payload,
                                                 std::chrono::milliseconds wait) override;

    std::string console_name() override;
    std::optional<common::BrokerAddress> broker() override;

    bool may_control(core::Request& req) override;

    bool require_login(core::Request& req) override;
    bool require_permission(core::Request& req, std::string_view resource) override;
    bool logged_in(core::Request& req) override;
    void ensure_localhost_session(core::Request& req) override;
    media::WebCaller caller(core::Request& req) override;

    ordered_json console_settings() override;
    ordered_json mqtt_config() override;
    ordered_json browser_mqtt_config(const ordered_json& config, core::Request& req) override;
    bool write_json(const std::filesystem::path& path, const ordered_json& data, int indent,
                    std::string* error) override;
    bool save_music_presets(const ordered_json& presets) override;

    void stop_receivers_on_port(int port) override;
    void stop_on_port(int port, const std::string& except_web_client_id, bool publish_stops) override;
    void stop_cast_on_port(int port, const std::string& web_client_id) override;
    std::vector<std::pair<int, std::string>> active_ports() override;
    void paging_message(const std::string& topic, const std::string& payload) override;
    void broadcast(const std::string& type, const ordered_json& data) override;

    ordered_json airplay_status() override;
    ordered_json stop_airplay() override;
    ordered_json stop_dlna() override;

private:
    Parts p_;
};

}  // namespace qiv::web::shell
