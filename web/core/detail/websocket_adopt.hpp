#pragma once
// How an HTTP connection hands its upgrade request over to a WebSocket endpoint. Included only
// by web/core .cpp files.
#include "web/core/http_server_internal.hpp"
#include "web/core/websocket_server.hpp"

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <memory>

namespace qiv::web::core::detail {

using UpgradeRequest = boost::beast::http::request<boost::beast::http::string_body>;

// Takes `stream` (left moved-from) and answers the upgrade: the connection then runs on the
// stream's own loop, its callbacks on `http`'s workers, and `http` tracks it until it ends.
// False, with `stream` untouched, when the endpoint is stopped or full: the caller answers 503.
bool adopt_websocket(WebSocketEndpoint& endpoint, HttpServer::Impl& http, boost::beast::tcp_stream& stream,
                     UpgradeRequest&& upgrade, const ListenerInfo& listener, std::shared_ptr<void> tls_ctx);
bool adopt_websocket(WebSocketEndpoint& endpoint, HttpServer::Impl& http,
                     boost::beast::ssl_stream<boost::beast::tcp_stream>& stream, UpgradeRequest&& upgrade,
                     const ListenerInfo& listener, std::shared_ptr<void> tls_ctx);

}  // namespace qiv::web::core::detail
