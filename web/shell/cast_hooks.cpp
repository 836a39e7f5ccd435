/*
 * Joins the live audio senders to the console's settings, guards and page context. AirPlay and
 * DLNA send their events out through the Cast socket, so Cast has to exist before them and stop
 * after them. Settings are read through callbacks at the time of use.
 */
#include "web/shell/cast_hooks.hpp"

#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "web/shell/auth_http.hpp"
#include "web/shell/page_context.hpp"
#include "web/shell/route_guards.hpp"
#include "web/shell/set_console.hpp"

namespace qiv::web::shell {

namespace {

media::CastContext cast_context(media::WebMedia& media, const std::filesystem::path& support_dir) {
    media::CastContext ctx;
    ctx.media = &media;
    ctx.support_dir = support_dir;
    ctx.read_console_settings = [] { return read_set_console(); };
    // A token that is already in the record wins over `made`, so two callers that each made one
    // end up with the same. `stored` carries the winner out of the update callback.
    ctx.store_token = [](const std::string& made) -> std::optional<std::string> {
        std::string stored;
        const bool saved = update_set_console([&](ordered_json& record) {
            // The record went away or broke since it was read: no file of a token alone.
            if (!record.is_object()) return false;
            const auto& have = record.contains("Cast_WS_Token") ? record["Cast_WS_Token"] : ordered_json();
            if (have.is_string() && !common::trim(have.get<std::string>()).empty()) {
                stored = have.get<std::string>();
                return false;
            }
            record["Cast_WS_Token"] = made;
            stored = made;
            return true;
        });
        // `stored` stays empty if the record was no object, so that case gives no token whatever
        // the update reports.
        if (!saved || stored.empty()) return std::nullopt;
        return stored;
    };
    return ctx;
}

}  // namespace

// Members are built in the order of their declaration, with `cast` first and `airplay` before
// `dlna`, which takes its address. The callbacks capture `this`, so the object must stay where it
// was built.
LiveAudio::LiveAudio(media::WebMedia& media, const std::filesystem::path& support_dir)
    : cast(cast_context(media, support_dir)),
      paging(media),
      talkback(media),
      airplay(media, [this](const std::string& type, const ordered_json& data) {
          cast.broadcast_to_clients(type, data);
      }),
      dlna(
          media,
          [this](const std::string& type, const ordered_json& data) { cast.broadcast_to_clients(type, data); },
          &airplay) {
    airplay.console_settings = [] { return read_set_console(); };
    dlna.console_settings = [] { return read_set_console(); };
    dlna.update_console_settings = [](const std::function<bool(ordered_json&)>& change, std::string* error) {
        return update_set_console(change, error);
    };
}

LiveAudio::~LiveAudio() {
    stop();
}

// The destructor calls this again after an explicit stop, so each part's `stop()` has to bear a
// second call.
void LiveAudio::stop() {
    airplay.stop();
    dlna.stop();
    cast.stop();
    paging.stop();
    talkback.stop();
}

void add_cast_page_hooks(PageContextHooks& hooks, media::CastSocket& cast) {
    hooks.mic_ws_port_tls = [&cast] { return cast.tls_port(); };
    hooks.mic_ws_port_plain = [&cast] { return cast.plain_port(); };
    hooks.cast_ws_token = [&cast] { return cast._get_cast_ws_token(); };
}

// `tls` is called once, here, so the server starts with the context of that moment.
void start_cast(media::CastSocket& cast, const std::function<std::shared_ptr<core::TlsContext>()>& tls) {
    cast.start_websocket_server(tls());
    cast._start_ffmpeg_monitor();
}

media::LocalMirrorHooks local_mirror_hooks(RouteGuards& guards) {
    media::LocalMirrorHooks h;
    h.may_control = [&guards](core::Request& req) {
        auto g = guard_request(req);
        // The kiosk itself may control the mirror without a login; other callers need a session.
        return is_localhost(g) || guards.logged_in(g);
    };
    h.ensure_localhost_session = [&guards](core::Request& req) {
        auto g = guard_request(req);
        return guards.ensure_localhost_session(g);
    };
    h.read_settings = [] { return read_set_console(); };
    h.update_settings = [](const std::function<bool(ordered_json&)>& change) {
        return update_set_console(change);
    };
    return h;
}

void register_talkback_routes(core::Router& router, LiveAudio& live,
                              std::function<bool(core::Request&)> require_login) {
    media::register_talkback_routes(router, live.talkback, require_login);
}

}  // namespace qiv::web::shell
