#pragma once
// The console's live voice senders beside the media part's own: Cast, cloud paging and
// talkback, and how the web application wires them (the page context's WebSocket ports and
// token, the start).
#include <functional>
#include <memory>

#include "web/media/airplay_receiver.hpp"
#include "web/media/cast_socket.hpp"
#include "web/media/cloud_paging.hpp"
#include "web/media/dlna_renderer.hpp"
#include "web/media/talkback.hpp"
#include "web/media/web_media.hpp"

namespace qiv::web::core {
class TlsContext;
class Router;
class Request;
}  // namespace qiv::web::core

namespace qiv::web::shell {

struct PageContextHooks;
class RouteGuards;

struct LiveAudio {
    LiveAudio(media::WebMedia& media, const std::filesystem::path& support_dir);
    ~LiveAudio();  // stop()
    void stop();

    media::CastSocket cast;
    media::CloudPaging paging;
    media::Talkback talkback;
    media::AirPlayManager airplay;
    media::DLNAManager dlna;
};

void add_cast_page_hooks(PageContextHooks& hooks, media::CastSocket& cast);
// The Cast servers (TLS from `tls`, null for none) and the encoder monitor.
void start_cast(media::CastSocket& cast, const std::function<std::shared_ptr<core::TlsContext>()>& tls);
media::LocalMirrorHooks local_mirror_hooks(RouteGuards& guards);
void register_talkback_routes(core::Router& router, LiveAudio& live,
                              std::function<bool(core::Request&)> require_login);

}  // namespace qiv::web::shell
