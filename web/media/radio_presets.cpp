// The music presets: their file's save and notice, and their routes (list, save, edit, delete,
// play).
#include "web/media/radio_store.hpp"

#include <optional>

#include "audio/music_command.hpp"
#include "audio/rtp_session_registry.hpp"
#include "common/clock.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/store_file.hpp"
#include "common/text.hpp"
#include "web/core/http.hpp"
#include "web/core/router.hpp"
#include "web/media/music_routes.hpp"
#include "web/media/radio_discovery.hpp"
#include "web/media/web_media.hpp"

namespace qiv::web::media {

namespace fs = std::filesystem;
using core::Request;
using core::Response;
using namespace radio_detail;

// The music store gets the first chance to save. The file in Support is written here only when
// there is no store or the store reports failure. The result is true as soon as either way
// succeeds, and callers send their notice and success answer only on true.
bool RadioStore::_save_music_presets(const ordered_json& presets) const {
    if (ctx_.music_store && ctx_.music_store->save_music_presets(presets)) return true;
    std::string error;
    std::error_code ec;
    // The error_code overload keeps a failed directory creation from throwing. The code is not
    // examined, because the result of the write below decides.
    fs::create_directories(support_dir(), ec);
    if (common::write_store(support_dir() / "music_presets.json",
                            common::dumps(ordered_json{{"presets", presets}}, common::JsonStyle::Indent2),
                            &error))
        return true;
    // Only the file's own error is logged. A refusal by the music store leaves no line here, since
    // the file write is then tried as its replacement.
    common::log("❌ music_presets.json not saved: " + error);
    return false;
}

// Sends the whole list rather than the one changed preset, so a listener can replace its copy
// without knowing what changed. Callers pass the list they have just saved and still hold
// presets_mu_, so the notices are published in the order of the saves.
void RadioStore::_notify_music_presets_mqtt(const ordered_json& presets) const {
    std::string name;
    if (ctx_.music_store) {
        const auto cfg = ctx_.music_store->mqtt_config();
        // The configuration is read anew for each notice, so a renamed console shows up without a
        // restart. Anything but an object leaves the name empty and leads to the default below.
        if (cfg.is_object()) name = trimmed(cfg, "sp_name");
    }
    if (name.empty()) name = "QIV Console";
    publish("music/presets_response", {{"success", true},
                                       {"server_id", name},
                                       {"console_name", name},
                                       {"presets", presets},
                                       {"timestamp", now_sec()}});
}

namespace {

// A null counts as missing, but false, 0 and "" are kept: {"volume": null} gives the fallback 70,
// {"volume": 0} stays 0. The value is taken as it is, with no check of its type.
ordered_json field_or(const ordered_json& body, const char* key, ordered_json fallback) {
    const auto it = body.find(key);
    return it == body.end() || it->is_null() ? fallback : *it;
}

// Trims the stored id but not the one passed in, so callers must trim theirs first. With duplicate
// ids the first one wins, and entries that are not objects are passed over. The index is good only
// for the list it was found in, and only until that list is changed.
std::optional<std::size_t> _find_music_preset_index(const ordered_json& presets, const std::string& id) {
    for (std::size_t i = 0; i < presets.size(); ++i)
        if (presets[i].is_object() && common::trim(common::field_text(presets[i], "id")) == id) return i;
    return std::nullopt;
}

// A radio preset plays no library item; a library preset names no station.
void settle_preset_kind(ordered_json& p) {
    // Every type other than "online_radio" takes the library branch. The other kind's fields are
    // set to null or false rather than erased, so both kinds carry the same keys. It has to run
    // after the request's values are in place, or those would bring the cleared fields back.
    if (p.value("preset_type", "") == "online_radio") {
        p["playlist_id"] = nullptr;
        p["file_name"] = nullptr;
        p["shuffle"] = false;
    } else {
        for (const char* k : {"nowplaying_api_url", "station_name", "stream_url", "icon_url"}) p[k] = nullptr;
    }
}

}  // namespace

// Called by register_routes ahead of the radio routes. The login check for saving, editing and
// deleting sits inside those handlers, not in the registration, so a new route that changes
// presets must make the check itself.
void RadioStore::register_preset_routes(core::Router& router) {
    // music_presets
    router.get("/api/music/presets", bound(this, &RadioStore::handle_presets));
    // This also replaces: a body whose id is already in the list overwrites that preset instead of
    // adding a second one.
    router.post("/api/music/presets", bound(this, &RadioStore::handle_save_preset));
    // music_presets_ui_capabilities (before the preset of an id)
    router.get("/api/music/presets/ui-capabilities", bound(this, &RadioStore::handle_preset_ui_capabilities));
    // music_preset_by_id
    router.get("/api/music/presets/<preset_id>", bound(this, &RadioStore::handle_preset));
    router.add("PUT", "/api/music/presets/<preset_id>", bound(this, &RadioStore::handle_update_preset));
    router.add("DELETE", "/api/music/presets/<preset_id>", bound(this, &RadioStore::handle_delete_preset));
    // music_preset_play: may resolve the station and waits on the port arbitration.
    router.slow("POST", "/api/music/presets/<preset_id>/play", core::SlowRoute{.max_pending = 8},
                bound(this, &RadioStore::handle_play_preset));
}

// A missing or unreadable file gives an empty list with success true, because the loader turns
// those cases into an empty array.
Response RadioStore::handle_presets(Request&) {
    return Response::json(ordered_json{{"success", true}, {"presets", _load_music_presets()}});
}

// Builds a complete preset from the body, then adds it or puts it in place of the one with the
// same id. On replacement, fields the body leaves out go back to their defaults;
// handle_update_preset is the way to change single fields.
Response RadioStore::handle_save_preset(Request& req) {
    if (!logged_in(req)) return music_detail::login_required();
    const auto body = req.json_body();
    if (!body || !body->is_object() || body->empty()) return music_detail::failure(400, "No data provided");
    const auto& b = *body;
    // One reading serves both stamps, so a new preset without its own created_at starts with
    // created_at equal to updated_at.
    const double now = now_sec();
    std::string id = trimmed(b, "id");
    // The made-up id carries the wall clock in milliseconds, such as "preset_1700000000123".
    if (id.empty()) id = "preset_" + std::to_string(now_ms());
    // The type is reduced to two values here: an unknown or absent preset_type is stored as
    // "library".
    const bool radio = common::field_text(b, "preset_type") == "online_radio";
    ordered_json p = {{"id", id},
                      {"name", field_or(b, "name", "Preset")},
                      {"icon", field_or(b, "icon", "fa-music")},
                      {"console_name", field_or(b, "console_name", nullptr)},
                      {"playlist_id", field_or(b, "playlist_id", nullptr)},
                      {"file_name", field_or(b, "file_name", nullptr)},
                      {"speaker_ids", field_or(b, "speaker_ids", ordered_json::array())},
                      {"volume", field_or(b, "volume", 70)},
                      {"shuffle", field_or(b, "shuffle", false)},
                      {"preset_type", radio ? "online_radio" : "library"},
                      {"nowplaying_api_url", trimmed(b, "nowplaying_api_url")},
                      {"station_name", text_or_null(trimmed(b, "station_name"))},
                      {"stream_url", text_or_null(trimmed(b, "stream_url"))},
                      {"icon_url", text_or_null(trimmed(b, "icon_url"))},
                      {"created_at", field_or(b, "created_at", now)},
                      {"updated_at", now}};
    // Done before the lock is taken, since it needs only the new preset and not the list.
    settle_preset_kind(p);
    // The lock spans load, change, save and notice. Two requests that loaded the same list would
    // otherwise each write it back, and the later write would drop the earlier one's change.
    std::lock_guard lock(presets_mu_);
    ordered_json presets = _load_music_presets();
    if (const auto i = _find_music_preset_index(presets, id)) {
        // The stored creation time wins over the one in the body, so saving a preset again does
        // not make it look new.
        if (presets[*i].contains("created_at")) p["created_at"] = presets[*i]["created_at"];
        presets[*i] = p;
    } else {
        presets.push_back(p);
    }
    // A failed save returns before the notice, so the panels are not told of a list that was not
    // stored.
    if (!_save_music_presets(presets)) return music_detail::failure(500, "Failed to save preset");
    _notify_music_presets_mqtt(presets);
    return Response::json(ordered_json{{"success", true}, {"preset", p}});
}

// Tells a client whether the installed home page can save presets, judged by what is on disk:
// either the template holds the code itself or the separate script is present. The paths and the
// size go along for diagnosis.
Response RadioStore::handle_preset_ui_capabilities(Request&) {
    try {
        const fs::path tpl = ctx_.install_root / "templates" / "home.html";
        const fs::path patch = ctx_.install_root / "static" / "js" / "home-preset-save.js";
        // A template that cannot be read counts as empty text, which gives home_inline_save false
        // and template_bytes 0 instead of an error.
        const std::string text = common::read_file(tpl).value_or("");
        // Only the first 512000 bytes are searched, while template_bytes reports the full size. In
        // a template of 600000 bytes, a marker at byte 550000 is not found.
        const std::string head = text.substr(0, std::min<std::size_t>(text.size(), 512000));
        // Both markers must be present; one alone does not count as the inline version.
        const bool inline_save = head.find("homeSavePresetPlaybackDefaults") != std::string::npos &&
                                 head.find("HOME_PRESET_SAVE_UI_VERSION") != std::string::npos;
        std::error_code ec;
        // With the error_code form a missing script simply gives false and does not throw into the
        // catch below.
        const bool static_patch = fs::is_regular_file(patch, ec);
        return Response::json(
            ordered_json{{"success", true},
                         {"home_preset_save_ui", inline_save || static_patch},
                         {"home_inline_save", inline_save},
                         {"home_static_patch", static_patch},
                         {"template_path", tpl.string()},
                         {"template_bytes", text.size()},
                         {"static_patch_path", patch.string()},
                         {"music_presets_path", (support_dir() / "music_presets.json").string()}});
    } catch (const std::exception& e) {
        return music_detail::failure(500, e.what());
    }
}

// The id from the path is trimmed because the lookup compares it with trimmed stored ids.
Response RadioStore::handle_preset(Request& req) {
    const ordered_json presets = _load_music_presets();
    const auto i = _find_music_preset_index(presets, common::trim(req.param("preset_id")));
    if (!i) return music_detail::failure(404, "Preset not found");
    return Response::json(ordered_json{{"success", true}, {"preset", presets[*i]}});
}

// Changes only the fields the body names and leaves the rest as stored. Lookup, merge and save
// stay under one lock, because the index belongs to the list loaded here.
Response RadioStore::handle_update_preset(Request& req) {
    if (!logged_in(req)) return music_detail::login_required();
    const auto body = req.json_body();
    if (!body || !body->is_object() || body->empty()) return music_detail::failure(400, "No data provided");
    std::lock_guard lock(presets_mu_);
    ordered_json presets = _load_music_presets();
    const auto i = _find_music_preset_index(presets, common::trim(req.param("preset_id")));
    if (!i) return music_detail::failure(404, "Preset not found");
    ordered_json& p = presets[*i];
    // The list of keys is the limit of what a client may change: id and created_at are not in it,
    // and unknown keys are ignored. The test is for presence, not for null, so a client can clear
    // a field by sending null.
    for (const char* k :
         {"name", "icon", "console_name", "playlist_id", "file_name", "speaker_ids", "volume", "shuffle",
          "preset_type", "nowplaying_api_url", "station_name", "stream_url", "icon_url"})
        if (body->contains(k)) p[k] = (*body)[k];
    // Runs on the merged preset, so a change of type also clears what the old type left behind.
    // Switching a radio preset to "library" nulls its stream_url even when the same body sends
    // one.
    settle_preset_kind(p);
    p["updated_at"] = now_sec();
    // p refers into the list, so the answer gets a copy of its own that no longer depends on it.
    const ordered_json updated = p;
    if (!_save_music_presets(presets)) return music_detail::failure(500, "Failed to save preset");
    _notify_music_presets_mqtt(presets);
    return Response::json(ordered_json{{"success", true}, {"preset", updated}});
}

Response RadioStore::handle_delete_preset(Request& req) {
    if (!logged_in(req)) return music_detail::login_required();
    std::lock_guard lock(presets_mu_);
    ordered_json presets = _load_music_presets();
    const auto i = _find_music_preset_index(presets, common::trim(req.param("preset_id")));
    if (!i) return music_detail::failure(404, "Preset not found");
    // Copied before the erase, which destroys the element; the answer returns the removed preset.
    const ordered_json deleted = presets[*i];
    presets.erase(*i);
    if (!_save_music_presets(presets)) return music_detail::failure(500, "Failed to save presets");
    _notify_music_presets_mqtt(presets);
    return Response::json(ordered_json{{"success", true}, {"deleted", deleted}});
}

// Starts a preset in a fixed order: find it, lay the body's overrides over it, settle the stream,
// win the speaker ports, stop the caller's old session, publish the play command. Every failure
// answer comes before the first publish, so a refused play leaves running sound alone. The
// overrides hold for this play only and are not saved.
Response RadioStore::handle_play_preset(Request& req) {
    try {
        const ordered_json presets = _load_music_presets();
        const auto i = _find_music_preset_index(presets, common::trim(req.param("preset_id")));
        if (!i) return music_detail::failure(404, "Preset not found");
        // Refers into the local list, which lives until the handler returns; later edits to the
        // stored file do not affect this play.
        const ordered_json& p = presets[*i];
        // The body is optional: anything that is not a JSON object means no overrides.
        auto parsed = req.json_body();
        const ordered_json body = parsed && parsed->is_object() ? *parsed : ordered_json::object();

        ordered_json speakers = p.value("speaker_ids", ordered_json::array());
        if (const auto it = body.find("speaker_ids"); it != body.end() && it->is_array() && !it->empty()) {
            ordered_json picked = ordered_json::array();
            for (const auto& v : *it) {
                std::string s = common::json_text(v);
                // Whatever follows a "#" is cut off, so "12#3" becomes "12", and "#3" becomes
                // empty and is dropped.
                if (const auto hash = s.find('#'); hash != std::string::npos) s.resize(hash);
                s = common::trim(s);
                if (!s.empty()) picked.push_back(s);
            }
            // If no usable speaker is left after the clean-up, the preset's own speakers stay in
            // force.
            if (!picked.empty()) speakers = picked;
        }
        // The volume falls back in steps: the body's value, then the preset's, then 70. A body
        // value that gives no percentage leaves the preset's volume unchanged.
        int volume = common::clamped_percent(p.value("volume", ordered_json(70))).value_or(70);
        if (const auto it = body.find("volume"); it != body.end())
            volume = common::clamped_percent(*it).value_or(volume);
        const bool radio = p.value("preset_type", "") == "online_radio";

        std::string console = trimmed(body, "console_name");
        if (console.empty()) console = trimmed(p, "console_name");
        if (console.empty()) console = "preset";
        // unique_ms is shared with the direct radio plays, so the number differs from theirs too.
        // A console named Hall gives an id such as "preset_Hall_1700000000123".
        const std::string client_id = "preset_" + console + "_" + std::to_string(unique_ms());

        // Holds what both kinds have in common; the branches below add file and play_mode, and the
        // library branch also playlist_id.
        ordered_json cmd = {{"command", "play"},
                            {"server_id", console},
                            {"console_name", console},
                            {"speakers", speakers},
                            {"volume", volume},
                            {"client_id", client_id},
                            {"preset_id", p.value("id", ordered_json(""))},
                            {"preset_name", p.value("name", ordered_json(""))},
                            {"source", "preset"},
                            {"timestamp", now_sec()}};
        if (radio) {
            // Presence decides, not content: a body that sends an empty nowplaying_api_url
            // switches the lookup off for this play, and the direct stream is used.
            const std::string api = body.contains("nowplaying_api_url") ? trimmed(body, "nowplaying_api_url")
                                                                        : trimmed(p, "nowplaying_api_url");
            std::string direct =
                body.contains("stream_url") ? trimmed(body, "stream_url") : trimmed(p, "stream_url");
            // An unplayable direct address is cleared here so that it cannot pass for a fallback
            // when the lookup fails.
            if (!_is_playable_stream_url(direct)) direct.clear();
            std::string stream = direct;
            // With an API address, the cached listen address comes first, then a fresh lookup,
            // then the direct stream. A failed lookup ends the play only when there is no direct
            // stream to fall back on.
            if (!api.empty()) {
                if (const auto cached = media_.radio().cached_listen_url(api)) {
                    stream = *cached;
                } else {
                    const ordered_json r = media_.radio()._resolve_nowplaying_radio_url(api);
                    if (r.value("success", false) && r["listen_url"].is_string()) {
                        stream = r["listen_url"].get<std::string>();
                        // Stored only after a successful lookup, so the next play within the
                        // cache's 120 seconds skips the outside request, while a failure is tried
                        // again each time.
                        media_.radio().store_listen_url(api, stream);
                    } else if (direct.empty()) {
                        ordered_json out = {{"error_key", r.value("error_key", "preset_radio_err_fetch")}};
                        if (r.contains("detail")) out["detail"] = r["detail"];
                        return fail(400, out);
                    }
                }
            }
            // Reached without a stream when the station has neither an API address nor a playable
            // direct one.
            if (stream.empty()) return fail(400, {{"error_key", "preset_radio_err_empty"}});
            cmd["file"] = stream;
            cmd["play_mode"] = "single";
        } else {
            // Missing fields go out as null, so the command has the same keys for every library
            // preset.
            cmd["playlist_id"] = p.value("playlist_id", ordered_json());
            cmd["file"] = p.value("file_name", ordered_json());
            cmd["play_mode"] = p.value("shuffle", false) == true ? "shuffle" : "all";
        }
        // Refusal and breakdown differ: when the arbitration says no, the play ends with 409, but
        // when it throws, the error is logged and the play goes on.
        try {
            // The ports are claimed before anything is published, under the same client id that
            // the play command carries.
            const auto acquired = media_._rtp_acquire_for_web_play(client_id, speakers, nullptr,
                                                                   "web_music_preset_play", 1.0, 0.75);
            if (!acquired.ok)
                return fail(409, {{"error", acquired.reason.value_or("پورت بلندگو / RTP اشغال است")},
                                  {"error_key", "rtp_port_busy"}});
            if (acquired.remote_stops > 0)
                common::log("🔁 preset play took over " + std::to_string(acquired.remote_stops) +
                            " remote session(s)");
        } catch (const std::exception& e) {
            common::log(std::string("⚠️ preset play: port arbitration failed: ") + e.what());
        }
        // The caller's old session is stopped before the new play goes out. An id equal to the new
        // one is left out, as that stop would be aimed at the session about to start.
        if (const auto current = trimmed(body, "current_client_id"); !current.empty() && current != client_id)
            publish(
                "music/command",
                audio::MusicRequest{
                    .command = "stop", .client_id = current, .server_id = console, .timestamp = now_sec()});
        // Success in the answer means the command was handed to publish; it does not wait for the
        // backend to start the sound.
        publish("music/command", cmd);
        return Response::json(ordered_json{{"success", true},
                                           {"message", "Preset playback started"},
                                           {"preset", p},
                                           {"client_id", client_id}});
    } catch (const std::exception& e) {
        return music_detail::failure(500, e.what());
    }
}

}  // namespace qiv::web::media
