#pragma once
// Shared Asio pieces of the HTTP and WebSocket servers. Included only by web/core .cpp files.
#include "web/core/http_server.hpp"
#include "web/core/tls_context.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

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

// Binds a listener of a server whose Impl holds `ioc`, `mu`, `acceptors`, `listeners`,
// `started` and `accept(listener)`; accepting starts at once when the server runs.
template <class Impl>
ListenResult add_listener(Impl& impl, const ListenerConfig& config) {
    auto l = std::make_shared<typename Impl::Listener>();
    l->config = config;
    auto acceptor = std::make_unique<tcp::acceptor>(impl.ioc);
    l->acceptor = acceptor.get();
    ListenResult result = open_acceptor(*acceptor, config.host, config.port);
    if (!result.ok) return result;
    if (config.tls && !config.tls->loaded())
        return ListenResult{false, 0, false, "TLS context has no certificate"};
    l->info = ListenerInfo{config.name, config.host, result.port, config.tls != nullptr, config.legacy};
    std::lock_guard lock(impl.mu);
    // After stop() the acceptors were already freed: one kept now would outlive the loop it
    // belongs to (the members go in reverse order), and its port would stay bound meanwhile.
    if (impl.stopped) return ListenResult{false, 0, false, "server stopped"};
    impl.acceptors.push_back(std::move(acceptor));
    impl.listeners.push_back(l);
    if (impl.started) asio::post(impl.ioc, [p = &impl, l] { p->accept(l); });
    return result;
}

// The console itself: a loopback peer, IPv4-mapped ones included.
inline bool is_loopback_peer(const asio::ip::address& address) {
    return address.is_loopback() ||
           (address.is_v6() && address.to_v6().is_v4_mapped() &&
            asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback());
}

// Open connections per peer address. The console's own loopback clients (the kiosk) always get
// in; another peer gets at most `limit`.
class PeerCounts {
public:
    bool admit(const std::string& peer, bool loopback, std::size_t limit) {
        std::lock_guard lock(mu_);
        auto& n = open_[peer];
        if (!loopback && n >= limit) {
            if (n == 0) open_.erase(peer);
            return false;
        }
        ++n;
        return true;
    }
    void release(const std::string& peer) {
        std::lock_guard lock(mu_);
        auto it = open_.find(peer);
        if (it != open_.end() && --it->second == 0) open_.erase(it);
    }

private:
    std::mutex mu_;
    std::unordered_map<std::string, std::size_t> open_;
};

inline std::shared_ptr<asio::ssl::context> ssl_context_of(const std::shared_ptr<void>& p) {
    return std::static_pointer_cast<asio::ssl::context>(p);
}

}  // namespace qiv::web::core::detail
