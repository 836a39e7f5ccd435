#pragma once
// Shared Asio pieces of the HTTP and WebSocket servers. Included only by web/core .cpp files.
#include "web/core/http_server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>

namespace qiv::web::core::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Opens, binds and listens; fills `result` (the bound port, address-in-use flag, error).
inline ListenResult open_acceptor(tcp::acceptor& acceptor, const std::string& host, std::uint16_t port) {
    ListenResult result;
    boost::system::error_code ec;
    std::string h = host.empty() ? "0.0.0.0" : host;
    if (h == "localhost") h = "127.0.0.1";
    auto address = asio::ip::make_address(h, ec);
    if (ec) {
        result.error = "bad listen address " + h + ": " + ec.message();
        return result;
    }
    tcp::endpoint endpoint(address, port);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        result.address_in_use = ec == asio::error::address_in_use;
        result.error = ec.message();
        boost::system::error_code ignored;
        acceptor.close(ignored);
        return result;
    }
    result.ok = true;
    result.port = acceptor.local_endpoint(ec).port();
    return result;
}

inline std::shared_ptr<asio::ssl::context> ssl_context_of(const std::shared_ptr<void>& p) {
    return std::static_pointer_cast<asio::ssl::context>(p);
}

}  // namespace qiv::web::core::detail
