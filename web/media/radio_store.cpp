/*
 * Keeps the list of online radios in a JSON file and plays radio streams on speakers by publishing
 * commands for the backend. Requests that touch the list load it afresh, change it and save it
 * under radios_mu_, and listing it also takes in stations known only from presets. A direct play
 * is checked and packed by its handler, queued by speaker set so that one play per set runs at a
 * time, then passed through the port arbitration before older sessions are stopped and the new one
 * is published. play_mu_ guards the queue, the last client ids and the id counter, and is never
 * held while a play runs.
 */
#include "web/media/radio_store.hpp"

#include <chrono>
#include <cmath>
#include <optional>
#include <set>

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

namespace radio_detail {

// Stored radios show an absent address as null, not as "", so readers of the JSON have one form of
// "none" to test for.
ordered_json text_or_null(const std::string& s) {
    return s.empty() ? ordered_json(nullptr) : ordered_json(s);
}

// Because of the trim, a value of blanks alone counts as empty in the checks that callers make.
std::string trimmed(const ordered_json& object, const char* key) {
    return common::trim(common::field_text(object, key));
}

// The body is merged over {"success": false}, which keeps success as the first key. fail(400,
// {{"error_key", "radio_stop_no_client"}}) answers {"success": false, "error_key":
// "radio_stop_no_client"}.
Response fail(int status, const ordered_json& body) {
    ordered_json out = {{"success", false}};
    out.update(body);
    return Response::json(out, status);
}

// A router handler that calls `route` of `store`.
core::Handler bound(RadioStore* store, Response (RadioStore::*route)(Request&)) {
    // The handler keeps the bare pointer, so the store has to outlive the router that holds the
    // handler.
    return [store, route](Request& req) { return (store->*route)(req); };
}

}  // namespace radio_detail

using namespace radio_detail;

namespace {

bool starts_http(const std::string& url) {
    const std::string lower = common::to_lower(url);
    return lower.starts_with("http://") || lower.starts_with("https://");
}

// A missing file, broken JSON, a root that is not an object and a key that is not an array all
// give an empty array, so callers can loop over the result at once. The elements are not checked;
// callers must test each for being an object.
ordered_json read_list(const fs::path& file, const char* key) {
    const auto text = common::read_file(file);
    if (!text) return ordered_json::array();
    const auto data = common::parse_json(*text);
    if (!data || !data->is_object()) return ordered_json::array();
    const auto it = data->find(key);
    return it != data->end() && it->is_array() ? *it : ordered_json::array();
}

// A request's JSON object; an empty one for any other body.
ordered_json body_of(Request& req) {
    auto body = req.json_body();
    return body && body->is_object() ? *body : ordered_json::object();
}

}  // namespace

// One checked play request on its way through the queue. It carries its own responder, so
// whichever thread finishes or supersedes the play can answer the request.
struct RadioStore::DirectPlay {
    std::string key;  // the speaker set: its numbers sorted, joined by ","
    // Keeps the order of the request for the command, while the key is sorted as text: speakers 7
    // and 3 stay [7, 3] here, but their key is "3,7", the same as for 3 and 7.
    ordered_json speakers;
    std::string stream, console, client_id, station_name, current_client_id;
    int volume = 70;
    core::Responder answer;
};

// A set with a play running, and the newest play waiting behind it.
struct RadioStore::PlayKeys {
    // The mere presence of an entry means that a thread is running plays for the set. An empty
    // waiting means nothing follows; there is room for one play, not for a line of them.
    struct Key {
        std::optional<DirectPlay> waiting;
    };
    std::map<std::string, Key> running;
};

// Accepts a percentage or a fraction: 0.35 becomes 35, 1 becomes 100, 62.5 becomes 62 and 250 is
// cut to 100. What is not a finite number becomes 70.
int radio_play_volume(const ordered_json& value) {
    double v = common::number_value(value).value_or(70.0);
    if (!std::isfinite(v)) v = 70.0;
    // The scaling must come before the rounding, or 0.35 would round to 0. Zero is left out of the
    // range and stays silent.
    if (v > 0 && v <= 1) v *= 100;
    v = std::nearbyint(v);  // the default rounding mode: halves to the even neighbour
    return static_cast<int>(std::clamp(v, 0.0, 100.0));
}

RadioStore::RadioStore(WebMedia& media, const MediaContext& ctx)
    : media_(media), ctx_(ctx), play_keys_(std::make_unique<PlayKeys>()) {}

// Defined here because PlayKeys is complete only in this file; the unique_ptr cannot delete an
// incomplete type.
RadioStore::~RadioStore() = default;

fs::path RadioStore::support_dir() const {
    return ctx_.install_root / "Support";
}

// Wall-clock seconds with a fraction, from the context's clock if it has one, so stamps and ids
// follow a substituted clock.
double RadioStore::now_sec() const {
    const auto t = ctx_.clock ? ctx_.clock->system_now() : std::chrono::system_clock::now();
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// The cast cuts off the fraction, so 5.6789 seconds become 5678.
std::int64_t RadioStore::now_ms() const {
    return static_cast<std::int64_t>(now_sec() * 1000.0);
}

// Without a publisher the message is dropped silently, and the routes still answer as usual.
void RadioStore::publish(const std::string& topic, const ordered_json& message) const {
    if (ctx_.publisher) ctx_.publisher->publish(topic, message.dump(), false);
}

// The request's own name comes first, then the configured sp_name, then the fallback. The
// configuration is only read when the request names no console.
std::string RadioStore::console_name_or(const ordered_json& body, const std::string& fallback) const {
    std::string name = trimmed(body, "console_name");
    if (name.empty() && ctx_.music_store) {
        const auto cfg = ctx_.music_store->mqtt_config();
        if (cfg.is_object()) name = trimmed(cfg, "sp_name");
    }
    return name.empty() ? fallback : name;
}

ordered_json RadioStore::_load_online_radios() const {
    return read_list(support_dir() / "online_radios.json", "radios");
}

// Callers hold radios_mu_ from their load up to this call, so the list written is the one they
// loaded plus their change. The reload notice goes out only after a successful write, since its
// receivers are told to read the list again.
bool RadioStore::_save_online_radios(const ordered_json& radios) const {
    std::string error;
    std::error_code ec;
    fs::create_directories(support_dir(), ec);
    const ordered_json data = {{"radios", radios}};
    if (common::write_store(support_dir() / "online_radios.json",
                            common::dumps(data, common::JsonStyle::Indent2), &error)) {
        // The backend offers the list to the panels as its radio playlist.
        publish("music/playlist_update",
                {{"action", "reload"}, {"server_id", media_.music().console_identity()}});
        return true;
    }
    common::log("❌ online_radios.json not saved: " + error);
    return false;
}

ordered_json RadioStore::_load_music_presets() const {
    return read_list(support_dir() / "music_presets.json", "presets");
}

// Appends to the given list the radio presets whose station it does not have yet, and returns
// whether it added any, so the caller knows if a save is needed. It does not write anything
// itself.
bool RadioStore::_import_preset_radios_into_store(ordered_json& radios) const {
    std::set<std::string> apis, streams;
    for (const auto& r : radios) {
        if (!r.is_object()) continue;
        if (const auto a = trimmed(r, "nowplaying_api_url"); !a.empty()) apis.insert(a);
        if (const auto s = trimmed(r, "stream_url"); !s.empty()) streams.insert(s);
    }
    bool changed = false;
    const std::int64_t ms = now_ms();
    for (const auto& p : _load_music_presets()) {
        if (!p.is_object() || common::field_text(p, "preset_type") != "online_radio") continue;
        const std::string api = trimmed(p, "nowplaying_api_url");
        const std::string stream = trimmed(p, "stream_url");
        if (api.empty() && stream.empty()) continue;
        // One matching address is enough to count as known, even if the other differs. Empty
        // addresses are left out of the comparison, or two stations without an API address would
        // look alike.
        if ((!api.empty() && apis.count(api)) || (!stream.empty() && streams.count(stream))) continue;
        const std::string name = trimmed(p, "name");
        std::string station = trimmed(p, "station_name");
        if (station.empty()) station = name;
        // The name shown falls back from station_name to the preset's name, then the API address,
        // then the stream, so it is never empty.
        if (station.empty()) station = api.empty() ? stream : api;
        // The list's length makes the ids of one run differ although they share the time: with
        // five radios present, the new ids end in _5, then _6.
        radios.push_back({{"id", "radio_" + std::to_string(ms) + "_" + std::to_string(radios.size())},
                          {"type", api.empty() ? "stream" : "nowplaying"},
                          {"name", name.empty() ? station : name},
                          {"station_name", station},
                          {"nowplaying_api_url", text_or_null(api)},
                          {"stream_url", text_or_null(stream)},
                          {"created_at", now_sec()},
                          {"imported_from_preset", true}});
        // The sets grow along with the list, so two presets of the same station bring in one
        // radio.
        if (!api.empty()) apis.insert(api);
        if (!stream.empty()) streams.insert(stream);
        changed = true;
    }
    return changed;
}

std::int64_t RadioStore::unique_ms() {
    std::int64_t ms = now_ms();
    std::lock_guard lock(play_mu_);
    // Two plays in one millisecond must not share a client id: the backend tells sessions apart
    // by it.
    if (ms <= last_ms_) ms = last_ms_ + 1;
    // The numbers also keep rising when the clock is set back: with 1000 given out last and a
    // clock at 990, the next one is 1001.
    last_ms_ = ms;
    return ms;
}

// Runs the play on this thread if its speaker set is idle; otherwise leaves it for the thread
// already busy with the set and returns. If A is running, B waits; when C arrives, B is answered
// with 409 and C runs after A, on A's thread.
void RadioStore::queue_direct_play(DirectPlay play) {
    std::optional<DirectPlay> superseded;
    bool run_now = false;
    {
        std::lock_guard lock(play_mu_);
        // Inserting the entry is the claim on the set: if it is new, this thread becomes the
        // runner, and if it exists, another thread is.
        const auto [it, idle] = play_keys_->running.try_emplace(play.key);
        if (idle) {
            run_now = true;
        } else {
            // Only the newest of the plays waiting for this set will run.
            superseded = std::move(it->second.waiting);
            // The play and its responder are given away here, so this thread must not touch them
            // afterwards.
            it->second.waiting = std::move(play);
        }
    }
    // Answered after the lock is released, so that sending an answer does not hold up the plays of
    // other sets.
    if (superseded)
        superseded->answer.complete(
            fail(409, {{"superseded", true}, {"error_key", "radio_play_superseded"}}));
    if (!run_now) return;  // answered by the thread that runs the set's plays
    // This thread runs the set's plays until none waits.
    while (true) {
        // Runs without the lock, as the arbitration can take time. run_direct_play turns standard
        // exceptions into an answer; one that escaped would leave the entry in place and the set
        // marked as running.
        Response r = run_direct_play(play);
        play.answer.complete(std::move(r));
        // Looking for a waiting play and erasing the entry happen under one lock. A newcomer
        // therefore either finds the entry and its play is picked up here, or finds none and runs
        // its play itself; none gets stranded between the two.
        std::lock_guard lock(play_mu_);
        // The entry is sure to be found, because only the thread running the set erases it, and
        // the play taken over below has the same key.
        auto it = play_keys_->running.find(play.key);
        if (!it->second.waiting) {
            play_keys_->running.erase(it);
            return;
        }
        play = std::move(*it->second.waiting);
        it->second.waiting.reset();
    }
}

// Takes one play through arbitration, stops and play command, and returns the answer rather than
// sending it. The queue calls it for one play of a set at a time, so the stops of one play cannot
// mix with the start of another on the same set.
Response RadioStore::run_direct_play(const DirectPlay& play) {
    try {
        try {
            const auto acquired = media_._rtp_acquire_for_web_play(play.client_id, play.speakers, nullptr,
                                                                   "web_radio_play", 1.0, 0.75);
            // A refusal returns before last_client_ is changed and before any stop, so the current
            // session plays on and stays known as the one to stop next time.
            if (!acquired.ok)
                return fail(409, {{"error", acquired.reason.value_or("پورت بلندگو / RTP اشغال است")},
                                  {"error_key", "rtp_port_busy"}});
        } catch (const std::exception& e) {
            // A breakdown of the arbitration, unlike a refusal, does not end the play.
            common::log(std::string("⚠️ radio play: port arbitration failed: ") + e.what());
        }
        std::string last;
        {
            std::lock_guard lock(play_mu_);
            // The first play of a set creates an empty entry, which means there is nothing to
            // stop. The lock is needed because runners of other sets use the same map.
            last = last_client_[play.key];
            last_client_[play.key] = play.client_id;
        }
        // A set, so that the client remembered here and the one named by the caller get a single
        // stop when they are the same.
        std::set<std::string> stops;
        if (!last.empty()) stops.insert(last);
        if (!play.current_client_id.empty()) stops.insert(play.current_client_id);
        // The new id is taken out so that the play cannot be told to stop itself.
        stops.erase(play.client_id);
        for (const auto& id : stops)
            publish(
                "music/command",
                audio::MusicRequest{
                    .command = "stop", .client_id = id, .server_id = play.console, .timestamp = now_sec()});
        // Published after the stops, so the old sessions are asked to end before the new one
        // begins on the same speakers.
        publish("music/command", {{"command", "play"},
                                  {"server_id", play.console},
                                  {"console_name", play.console},
                                  {"speakers", play.speakers},
                                  {"volume", play.volume},
                                  {"client_id", play.client_id},
                                  {"file", play.stream},
                                  {"play_mode", "single"},
                                  {"source", "radio"},
                                  {"station_name", play.station_name},
                                  {"timestamp", now_sec()}});
        return Response::json(ordered_json{{"success", true}, {"client_id", play.client_id}});
    } catch (const std::exception& e) {
        return music_detail::failure(500, e.what());
    }
}

// Without configured guards nobody counts as logged in, so the routes that change lists stay
// closed.
bool RadioStore::logged_in(Request& req) const {
    return ctx_.music_guards && ctx_.music_guards->require_login(req);
}

void RadioStore::register_routes(core::Router& router) {
    register_preset_routes(router);

    // online_radios
    router.get("/api/music/online-radios", bound(this, &RadioStore::handle_online_radios));
    // Adding a "nowplaying" radio resolves it outside first.
    router.slow("POST", "/api/music/online-radios", core::SlowRoute{.max_pending = 6},
                bound(this, &RadioStore::handle_add_online_radio));
    // online_radios_bulk_delete (before the single delete)
    router.post("/api/music/online-radios/bulk-delete", bound(this, &RadioStore::handle_bulk_delete_radios));
    // online_radio_delete
    router.add("DELETE", "/api/music/online-radios/<radio_id>",
               bound(this, &RadioStore::handle_delete_radio));
    // music_radio_bulk_import
    router.post("/api/music/radio/bulk-import", bound(this, &RadioStore::handle_bulk_import_radios));
    // radio_play_direct: plays of one speaker set run one at a time, each through the port
    // arbitration; a play that has to wait holds no thread, and the newest waiting one supersedes
    // the others.
    router.slow("POST", "/api/music/radio/play", core::SlowRoute{.max_pending = 16},
                core::SlowHandler([this](Request& req, core::Responder answer) {
                    // The responder is moved on instead of a response being returned, because a
                    // waiting play is answered later and by another thread.
                    handle_radio_play(req, std::move(answer));
                }));
    // radio_stop_direct
    router.post("/api/music/radio/stop", bound(this, &RadioStore::handle_radio_stop));
}

// Reading the list can also write it: stations found only in presets are added and saved first.
// The result of that save does not change the answer, and since the file is loaded anew next time,
// an import that was not stored is tried again.
Response RadioStore::handle_online_radios(Request&) {
    std::lock_guard lock(radios_mu_);
    ordered_json radios = _load_online_radios();
    if (_import_preset_radios_into_store(radios)) _save_online_radios(radios);
    return Response::json(ordered_json{{"success", true}, {"radios", radios}});
}

// Adds a radio, or replaces the one whose id the body gives. A "stream" address is stored as
// typed, while any other type is first resolved to its API and listen addresses.
Response RadioStore::handle_add_online_radio(Request& req) {
    if (!logged_in(req)) return music_detail::login_required();
    const ordered_json body = body_of(req);
    const std::string url = trimmed(body, "url");
    if (url.empty()) return fail(400, {{"error_key", "preset_radio_err_empty"}});
    std::string type = common::to_lower(trimmed(body, "type"));
    // Every type but "stream" is treated as "nowplaying", including a missing one.
    if (type != "stream") type = "nowplaying";
    const std::string name = trimmed(body, "name");
    std::string api, stream, station;
    if (type == "stream") {
        if (!starts_http(url)) return fail(400, {{"error_key", "preset_radio_err_scheme"}});
        stream = url;
        station = name.empty() ? url : name;
    } else {
        // Resolved before radios_mu_ is taken, so a slow outside server holds up this request but
        // not the others that need the list.
        const ordered_json r = media_.radio()._resolve_radio_from_any_url(url);
        if (!r.value("success", false)) {
            ordered_json out = {{"error_key", r.value("error_key", "preset_radio_err_fetch")}};
            if (r.contains("detail")) out["detail"] = r["detail"];
            return fail(400, out);
        }
        // The resolver may have found the API address from a station page, so its result is
        // preferred; the typed address is kept only when it reports none.
        api = common::field_text(r, "api_url");
        if (api.empty()) api = url;
        stream = common::field_text(r, "listen_url");
        // The name typed by the user wins over the station's own, and the address is the last
        // resort.
        station = name;
        if (station.empty()) station = common::field_text(r, "station_name");
        if (station.empty()) station = url;
    }
    std::string icon = trimmed(body, "icon_url");
    if (icon.empty()) icon = trimmed(body, "logo");
    std::string id = trimmed(body, "id");
    if (id.empty()) id = "radio_" + std::to_string(now_ms());
    ordered_json entry = {{"id", id},
                          {"type", type},
                          {"name", name.empty() ? station : name},
                          {"station_name", station},
                          {"nowplaying_api_url", text_or_null(api)},
                          {"stream_url", text_or_null(stream)},
                          {"icon_url", text_or_null(icon)},
                          {"created_at", now_sec()}};
    // Taken only now that the entry is complete; from here on the load, the change and the save
    // belong together.
    std::lock_guard lock(radios_mu_);
    ordered_json radios = _load_online_radios();
    bool replaced = false;
    // Goes through the whole list without stopping at the first match, so every entry with this id
    // is replaced. The creation time is carried over from the stored entry.
    for (auto& r : radios)
        if (r.is_object() && common::field_text(r, "id") == id) {
            if (r.contains("created_at")) entry["created_at"] = r["created_at"];
            r = entry;
            replaced = true;
        }
    if (!replaced) radios.push_back(entry);
    if (!_save_online_radios(radios)) return music_detail::failure(500, "Failed to save online radio");
    return Response::json(ordered_json{{"success", true}, {"radio", entry}, {"radios", radios}});
}

// Deletes either the listed ids or, with "all" true, the whole list; in that case ids may be
// missing. The count in the answer comes from the stored list and not from the request, so unknown
// ids add nothing to it.
Response RadioStore::handle_bulk_delete_radios(Request& req) {
    if (!logged_in(req)) return music_detail::login_required();
    const ordered_json body = body_of(req);
    const bool all = body.value("all", false) == true;
    const auto ids_it = body.find("ids");
    if (!all && (ids_it == body.end() || !ids_it->is_array()))
        return music_detail::failure(400, "No radios selected");
    // Ids are compared as trimmed text, so one sent as a number matches the same digits stored as
    // a string.
    std::set<std::string> ids;
    if (!all)
        for (const auto& v : *ids_it)
            if (auto s = common::trim(common::json_text(v)); !s.empty()) ids.insert(s);
    std::lock_guard lock(radios_mu_);
    ordered_json radios = _load_online_radios();
    ordered_json kept = ordered_json::array();
    // With "all", kept stays empty. Otherwise entries that are not objects are kept too, since
    // they have no id to match.
    if (!all)
        for (const auto& r : radios)
            if (!r.is_object() || !ids.count(common::trim(common::field_text(r, "id")))) kept.push_back(r);
    // The difference in length is the count: five radios of which two match leave three kept and
    // two deleted. With none deleted, no file is written and no reload notice is sent.
    const auto deleted = radios.size() - kept.size();
    if (deleted > 0 && !_save_online_radios(kept))
        return music_detail::failure(500, "Failed to save online radios");
    return Response::json(ordered_json{{"success", true}, {"deleted_count", deleted}, {"radios", kept}});
}

Response RadioStore::handle_delete_radio(Request& req) {
    if (!logged_in(req)) return music_detail::login_required();
    const std::string id = req.param("radio_id");
    std::lock_guard lock(radios_mu_);
    ordered_json radios = _load_online_radios();
    for (std::size_t i = 0; i < radios.size(); ++i) {
        // Only the first radio with this id is removed, as the handler returns right after it.
        if (!radios[i].is_object() || common::field_text(radios[i], "id") != id) continue;
        ordered_json deleted = radios[i];
        // Erasing shifts the later elements, which does no harm because the loop is left in this
        // same pass. The copy above is needed for the answer.
        radios.erase(i);
        if (!_save_online_radios(radios)) return music_detail::failure(500, "Failed to save online radios");
        return Response::json(ordered_json{{"success", true}, {"deleted", deleted}, {"radios", radios}});
    }
    return music_detail::failure(404, "Radio not found");
}

// Adds many stations in one save and reports which were added and which were already known.
// Nothing is resolved outside here; the addresses are stored as the request gives them.
Response RadioStore::handle_bulk_import_radios(Request& req) {
    if (!logged_in(req)) return music_detail::login_required();
    const ordered_json body = body_of(req);
    const auto st = body.find("stations");
    if (st == body.end() || !st->is_array() || st->empty())
        return music_detail::failure(400, "No stations provided");
    std::lock_guard lock(radios_mu_);
    ordered_json radios = _load_online_radios();
    // Collected once from the stored list, so each station is checked by lookup instead of by
    // another pass over all radios.
    std::set<std::string> apis, streams;
    for (const auto& r : radios) {
        if (!r.is_object()) continue;
        if (const auto a = trimmed(r, "nowplaying_api_url"); !a.empty()) apis.insert(a);
        if (const auto s = trimmed(r, "stream_url"); !s.empty()) streams.insert(s);
    }
    // One time stamp serves the whole request and the station's position makes the ids differ:
    // positions 0 and 2 give "radio_<base>_0" and "radio_<base>_2", with a gap where a station was
    // left out.
    const std::string base = std::to_string(now_ms());
    ordered_json added = ordered_json::array(), skipped = ordered_json::array();
    for (std::size_t i = 0; i < st->size(); ++i) {
        // An element that is not an object becomes an empty one, ends up without a name below and
        // is dropped, counted neither as added nor as skipped.
        const ordered_json s = (*st)[i].is_object() ? (*st)[i] : ordered_json::object();
        const std::string api = trimmed(s, "nowplaying_api_url");
        std::string stream = trimmed(s, "listen_url");
        // Both spellings are accepted, with listen_url first; the icon below likewise falls back
        // to logo.
        if (stream.empty()) stream = trimmed(s, "stream_url");
        std::string icon = trimmed(s, "icon_url");
        if (icon.empty()) icon = trimmed(s, "logo");
        std::string name = trimmed(s, "name");
        // The address stands in for a missing name, the API address before the stream.
        if (name.empty()) name = api.empty() ? stream : api;
        if (name.empty()) continue;
        // As with the import from presets, one known address is enough to skip the station.
        if ((!api.empty() && apis.count(api)) || (!stream.empty() && streams.count(stream))) {
            skipped.push_back(name);
            continue;
        }
        ordered_json entry = {{"id", "radio_" + base + "_" + std::to_string(i)},
                              {"type", api.empty() ? "stream" : "nowplaying"},
                              {"name", name},
                              {"station_name", name},
                              {"nowplaying_api_url", text_or_null(api)},
                              {"stream_url", text_or_null(stream)},
                              {"icon_url", text_or_null(icon)},
                              {"created_at", now_sec()}};
        // Remembering the new addresses makes a station listed twice in the same request count as
        // skipped the second time.
        if (!api.empty()) apis.insert(api);
        if (!stream.empty()) streams.insert(stream);
        radios.push_back(entry);
        added.push_back(entry);
    }
    // If every station was already known, the file is left as it is and the panels get no reload
    // notice.
    if (!added.empty() && !_save_online_radios(radios))
        return music_detail::failure(500, "Failed to save online radios");
    return Response::json(ordered_json{{"success", true},
                                       {"added", added},
                                       {"skipped", skipped},
                                       {"added_count", added.size()},
                                       {"skipped_count", skipped.size()},
                                       {"radios", radios}});
}

// Checks the request and packs it into a DirectPlay. Bad addresses and missing speakers are
// answered at once, before the request can take a place in the queue or supersede a waiting play.
void RadioStore::handle_radio_play(Request& req, core::Responder answer) {
    try {
        const ordered_json body = body_of(req);
        DirectPlay play;
        play.stream = trimmed(body, "stream_url");
        if (!_is_playable_stream_url(play.stream))
            return (void)answer.complete(fail(400, {{"error_key", "radio_play_bad_url"}}));
        ordered_json raw = body.value("speakers", ordered_json());
        // A single speaker may come without a list: 5 or "5" both end up as ["5"].
        if (raw.is_string() || raw.is_number()) raw = ordered_json::array({raw});
        play.speakers = ordered_json::array();
        std::vector<std::string> sorted;
        if (raw.is_array())
            for (const auto& v : raw)
                if (auto s = common::trim(common::json_text(v)); !s.empty()) {
                    play.speakers.push_back(s);
                    sorted.push_back(s);
                }
        if (sorted.empty()) return (void)answer.complete(fail(400, {{"error_key", "radio_play_no_speaker"}}));
        // Sorted as text so that the same speakers in another order give the same key and share
        // one queue. It only needs to be the same each time, so "10" before "9" is fine.
        std::sort(sorted.begin(), sorted.end());
        play.key = common::join(sorted, ",");
        play.volume = radio_play_volume(body.value("volume", ordered_json(70)));
        play.console = console_name_or(body, "Console");
        play.client_id = "radio_" + play.console + "_" + std::to_string(unique_ms());
        play.station_name = trimmed(body, "station_name");
        play.current_client_id = trimmed(body, "current_client_id");
        play.answer = std::move(answer);
        queue_direct_play(std::move(play));
    } catch (const std::exception& e) {
        answer.complete(music_detail::failure(500, e.what()));
    }
}

// Only publishes the stop and leaves the queue and last_client_ as they are. A play still waiting
// for the set will therefore run, and the next play of that set sends this client another stop.
Response RadioStore::handle_radio_stop(Request& req) {
    const ordered_json body = body_of(req);
    const std::string id = trimmed(body, "client_id");
    if (id.empty()) return fail(400, {{"error_key", "radio_stop_no_client"}});
    publish("music/command", audio::MusicRequest{.command = "stop",
                                                 .client_id = id,
                                                 .server_id = console_name_or(body, "Console"),
                                                 .timestamp = now_sec()});
    return Response::json(ordered_json{{"success", true}});
}

}  // namespace qiv::web::media
