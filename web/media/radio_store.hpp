#pragma once
// The online-radio list (Support/online_radios.json) that the music pages and the backend's
// radio playlist read, and the direct play and stop of a radio stream on chosen speakers.
//
// Each file's read-modify-write is serialised in this process; saves go through the store
// writer (own temporary name, rename). Direct plays of one speaker set run one at a time and a
// newer play supersedes an older one still waiting, so only the newest of several quick taps
// reaches the speakers.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace qiv::web::core {
class Request;
class Responder;
class Response;
class Router;
}  // namespace qiv::web::core

namespace qiv::web::media {

class WebMedia;
struct MediaContext;
using ordered_json = nlohmann::ordered_json;

// A volume as the pages send it: a fraction (0 < v <= 1) or a percentage; unreadable 70;
// rounded half to even and clamped to 0..100.
int radio_play_volume(const ordered_json& value);

class RadioStore {
public:
    RadioStore(WebMedia& media, const MediaContext& ctx);
    ~RadioStore();
    void register_routes(core::Router& router);

    ordered_json _load_online_radios() const;  // the list; empty when missing or unreadable
    bool _save_online_radios(const ordered_json& radios) const;
    ordered_json _load_music_presets() const;  // the list; empty when missing or unreadable
    // Radio presets whose station is not stored yet are appended; true when the list changed.
    bool _import_preset_radios_into_store(ordered_json& radios) const;
    // Through the backend's writer when the web runs inside it, else the store writer.
    bool _save_music_presets(const ordered_json& presets) const;
    void _notify_music_presets_mqtt(const ordered_json& presets) const;

private:
    void register_preset_routes(core::Router& router);
    bool logged_in(core::Request& req) const;

    // The online-radio routes' handlers.
    core::Response handle_online_radios(core::Request& req);
    core::Response handle_add_online_radio(core::Request& req);
    core::Response handle_bulk_delete_radios(core::Request& req);
    core::Response handle_delete_radio(core::Request& req);
    core::Response handle_bulk_import_radios(core::Request& req);
    void handle_radio_play(core::Request& req, core::Responder answer);
    core::Response handle_radio_stop(core::Request& req);
    // The preset routes' handlers.
    core::Response handle_presets(core::Request& req);
    core::Response handle_save_preset(core::Request& req);
    core::Response handle_preset_ui_capabilities(core::Request& req);
    core::Response handle_preset(core::Request& req);
    core::Response handle_update_preset(core::Request& req);
    core::Response handle_delete_preset(core::Request& req);
    core::Response handle_play_preset(core::Request& req);

    std::filesystem::path support_dir() const;
    std::string console_name_or(const ordered_json& body, const std::string& fallback) const;
    void publish(const std::string& topic, const ordered_json& message) const;
    double now_sec() const;
    std::int64_t now_ms() const;
    // Milliseconds for a new client id, never the same twice.
    std::int64_t unique_ms();

    struct DirectPlay;  // a checked direct play and its answer
    struct PlayKeys;    // the speaker sets with a play running
    // Runs the play now, or leaves it waiting for its set (superseding an older waiting one).
    void queue_direct_play(DirectPlay play);
    core::Response run_direct_play(const DirectPlay& play);

    WebMedia& media_;
    const MediaContext& ctx_;
    std::mutex radios_mu_;   // online_radios.json
    std::mutex presets_mu_;  // music_presets.json

    std::mutex play_mu_;  // the tables below and last_ms_
    std::unique_ptr<PlayKeys> play_keys_;
    std::map<std::string, std::string> last_client_;
    std::int64_t last_ms_ = 0;
};

// Readings and answers shared by the radio store's route files.
namespace radio_detail {
ordered_json text_or_null(const std::string& s);                   // null for an empty text
std::string trimmed(const ordered_json& object, const char* key);  // the field's text, trimmed
core::Response fail(int status, const ordered_json& body);         // {"success": false} and `body`
// A router handler that calls `route` of `store`.
std::function<core::Response(core::Request&)> bound(RadioStore* store,
                                                    core::Response (RadioStore::*route)(core::Request&));
}  // namespace radio_detail

}  // namespace qiv::web::media
