#include "web/shell/cast_hooks.hpp"

#include <nlohmann/json.hpp>
#include <chrono>
#include <thread>

#include "common/log.hpp"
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
    ctx.save_console_settings = [](const ordered_json& record) { return save_set_console(record); };
    return ctx;
}

}  // namespace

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
    dlna.save_console_settings = [](const ordered_json& record, std::string* error) {
        return save_set_console(record, error);
    };
}

LiveAudio::~LiveAudio() {
    stop();
}

void LiveAudio::stop() {
    airplay.stop();
    dlna.stop();
    cast.stop();
    paging.stop();
    talkback.stop();
}

media::OtherSenders live_audio_senders(std::function<LiveAudio*()> live) {
    media::OtherSenders o;
    o.stop_on_port = [live](int port, const std::string& except, bool publish_stops) {
        if (auto* l = live()) {
            l->cast.stop_on_port(port, except, publish_stops);
            l->paging.stop_on_port(port, except, publish_stops);
        }
    };
    o.stop_receivers_on_port = [live](int port) {
        auto* l = live();
        if (!l) return;
        for (media::AirPlayManager* r : {static_cast<media::AirPlayManager*>(&l->airplay),
                                         static_cast<media::AirPlayManager*>(&l->dlna)}) {
            if (r->active_port() != port) continue;
            r->stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    };
    o.stop_cast_on_port = [live](int port, const std::string& web_client_id) {
        if (auto* l = live()) l->cast.stop_cast_on_port(port, web_client_id);
    };
    o.active_ports = [live] {
        std::vector<std::pair<int, std::string>> ports;
        if (auto* l = live()) {
            ports = l->cast.active_ports();
            for (auto& p : l->paging.active_ports()) ports.push_back(std::move(p));
            if (const auto port = l->airplay.active_port()) ports.emplace_back(*port, "airplay");
            if (const auto port = l->dlna.active_port()) ports.emplace_back(*port, "dlna");
        }
        return ports;
    };
    o.paging_message = [live](const std::string& topic, const std::string& payload) {
        auto* l = live();
        const auto levels = common::split(topic, '/');
        if (!l || levels.size() != 4) return;
        const std::string& wcid = levels[2];
        const std::string& action = levels[3];
        if (levels[1] == "mic") {
            if (action == "start")
                l->paging._paging_mic_start(wcid, payload);
            else if (action == "data")
                l->paging._paging_mic_data(wcid, payload);
        } else if (levels[1] == "talkback") {
            l->talkback.on_message(wcid, action, payload);
        }
    };
    o.broadcast = [live](const std::string& type, const ordered_json& data) {
        if (auto* l = live()) l->cast.broadcast_to_clients(type, data);
    };
    return o;
}

void add_cast_page_hooks(PageContextHooks& hooks, media::CastSocket& cast) {
    hooks.mic_ws_port_tls = [&cast] { return cast.tls_port(); };
    hooks.mic_ws_port_plain = [&cast] { return cast.plain_port(); };
    hooks.cast_ws_token = [&cast] { return cast._get_cast_ws_token(); };
}

void start_cast(media::CastSocket& cast, const std::function<std::shared_ptr<core::TlsContext>()>& tls) {
    cast.start_websocket_server(tls());
    cast._start_ffmpeg_monitor();
}

void add_receiver_music_hooks(media::MusicWebHooks& hooks, std::function<LiveAudio*()> live) {
    hooks.airplay_status = [live]() -> ordered_json {
        auto* l = live();
        return l ? l->airplay.get_status() : ordered_json{{"active", false}};
    };
    hooks.stop_airplay = [live]() -> ordered_json {
        auto* l = live();
        return l ? l->airplay.stop() : ordered_json{{"success", true}, {"message", "AirPlay was not active"}};
    };
    hooks.stop_dlna = [live]() -> ordered_json {
        auto* l = live();
        return l ? l->dlna.stop() : ordered_json{{"success", true}, {"message", "DLNA was not active"}};
    };
}

media::LocalMirrorHooks local_mirror_hooks(RouteGuards& guards) {
    media::LocalMirrorHooks h;
    h.may_control = [&guards](core::Request& req) {
        auto g = guard_request(req);
        return is_localhost(g) || guards.logged_in(g);
    };
    h.ensure_localhost_session = [&guards](core::Request& req) {
        auto g = guard_request(req);
        return guards.ensure_localhost_session(g);
    };
    h.read_settings = [] { return read_set_console(); };
    h.save_settings = [](const ordered_json& record) { return save_set_console(record); };
    return h;
}

void register_talkback_routes(core::Router& router, LiveAudio& live,
                              std::function<bool(core::Request&)> require_login) {
    media::register_talkback_routes(router, live.talkback, require_login);
}

}  // namespace qiv::web::shell
