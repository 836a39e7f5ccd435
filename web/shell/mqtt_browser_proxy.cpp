/*
 * Relays MQTT between browser WebSockets and plain TCP connections to the broker. The same
 * handlers serve a listener with a port of its own and an endpoint mounted on the console's
 * router. Opening a connection creates a Session and a relay thread, which connects to the broker
 * and starts a second thread for the other direction. Browser messages pass through the Session's
 * queue, while broker bytes are gathered until whole packets can be sent. Either side's end marks
 * the Session closed, and shutdown waits on the count of running relays in State.
 */
#include "web/shell/mqtt_browser_proxy.hpp"

#include "common/env.hpp"
#include "common/log.hpp"
#include "common/tcp_probe.hpp"
#include "common/text.hpp"
#include "common/thread_name.hpp"
#include "web/core/router.hpp"
#include "web/core/websocket_server.hpp"
#include "web/shell/auth_http.hpp"
#include "web/shell/cross_origin.hpp"
#include "web/shell/route_guards.hpp"
#include "web/shell/set_console.hpp"
#include "web/shell/shell_context.hpp"

#include <nlohmann/json.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <thread>

namespace qiv::web::shell {

namespace {

constexpr int kFallbackPorts[] = {18091, 18092, 18093, 18094, 18095};
constexpr std::size_t kReadSize = 8192;
// Browser messages waiting for a broker that does not take them; past this the browser is closed.
constexpr std::size_t kMaxQueuedBytes = 4u << 20;
// Also sets how long stopping waits: end_relays() allows twice this, since a relay may still be
// inside its connect.
constexpr auto kBrokerConnectTimeout = std::chrono::seconds(5);
constexpr auto kWriteStall = std::chrono::seconds(30);

// nullopt when the setting does not force either way.
std::optional<bool> forced_setting() {
    // Trimmed and lowercased first, so " ON " counts as on. An unset or unrecognised value forces
    // nothing.
    const std::string v = common::to_lower(common::trim(common::env_str("QIV_MQTT_BROWSER_PROXY")));
    if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
    if (v == "0" || v == "false" || v == "no" || v == "off") return false;
    return std::nullopt;
}

// Gives the ports in the order start() tries them. The preferred port comes first and is left out
// of the fallbacks, so a busy port is not tried twice: 18092 gives 18092, 18091, 18093, 18094,
// 18095.
std::vector<int> port_list(std::optional<int> given) {
    int first = kMqttProxyDefaultPort;
    if (given) {
        first = *given;
    } else {
        const std::string env = common::trim(common::env_str("QIV_MQTT_BROWSER_PROXY_PORT"));
        if (!env.empty()) {
            const bool whole =
                std::all_of(env.begin(), env.end(), [](unsigned char c) { return std::isdigit(c); });
            // The five-digit limit keeps std::stoi within int range, so it cannot throw here.
            // "123456" or "80a" falls back to the default port.
            first = whole && env.size() <= 5 ? std::stoi(env) : kMqttProxyDefaultPort;
        }
    }
    std::vector<int> ports{first};
    for (int p : kFallbackPorts)
        if (std::find(ports.begin(), ports.end(), p) == ports.end()) ports.push_back(p);
    return ports;
}

// One browser connection and its broker connection.
struct Session {
    core::WebSocketPtr ws;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> queue;  // browser messages not yet written to the broker
    std::size_t queued = 0;
    bool closed = false;  // either side ended
    int fd = -1;          // the broker socket while the relay runs

    // Can be called from either side and more than once. It shuts the socket down without closing
    // it, because the reader may still be using the descriptor, whose number could be reused after
    // a close.
    void end() {
        std::lock_guard lk(mu);
        closed = true;
        // Wakes the reader; the relay closes the socket itself.
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        cv.notify_all();
    }
};

// Sends the whole of data, continuing after partial writes, or returns false with the reason in
// error.
bool write_all(int fd, std::string_view data, std::string* error) {
    auto last_progress = std::chrono::steady_clock::now();
    while (!data.empty()) {
        // MSG_NOSIGNAL makes a connection the broker has dropped return EPIPE here instead of
        // raising SIGPIPE, which would by default end the process.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            last_progress = std::chrono::steady_clock::now();
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            *error = std::strerror(errno);
            return false;
        }
        // Measured from the last byte accepted, not from the start, so a slow broker that keeps
        // reading can take longer than 30 s over one message.
        if (std::chrono::steady_clock::now() - last_progress > kWriteStall) {
            *error = "broker does not read";
            return false;
        }
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 1000);
    }
    return true;
}

// Runs on the relay thread until the session is closed and the queue is empty, or a write fails.
// The lock covers only taking a message, so on_message can go on queueing while a write waits.
void browser_to_broker(Session& s, int fd) {
    for (;;) {
        std::string message;
        {
            std::unique_lock lk(s.mu);
            s.cv.wait(lk, [&] { return s.closed || !s.queue.empty(); });
            // What the browser sent before it closed (its DISCONNECT) still goes out.
            if (s.queue.empty()) return;
            message = std::move(s.queue.front());
            s.queue.pop_front();
            // The message being written no longer counts towards kMaxQueuedBytes.
            s.queued -= message.size();
        }
        std::string error;
        if (!write_all(fd, message, &error)) {
            common::log("MQTT browser proxy: WS->TCP ended: " + error);
            s.end();
            return;
        }
    }
}

// Runs on the reader thread. buffer keeps an incomplete packet from one read to the next, since
// TCP may split or join packets anywhere.
void broker_to_browser(Session& s, int fd) {
    std::string buffer;
    char chunk[kReadSize];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, 1000);
        // The one-second timeout lets the loop notice a closed session even when the broker sends
        // nothing.
        if (ready == 0) {
            std::lock_guard lk(s.mu);
            if (s.closed) break;
            continue;
        }
        const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            common::log(std::string("MQTT browser proxy: TCP->WS ended: ") + std::strerror(errno));
            break;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
        bool malformed = false;
        bool sent = true;
        // After one failed send the remaining packets are skipped. Whole packets ahead of a
        // malformed one are still sent before the loop ends.
        for (auto& packet : cut_mqtt_packets(buffer, &malformed))
            sent = sent && s.ws->send_binary(std::move(packet));
        if (malformed) common::log("MQTT browser proxy: TCP->WS ended: malformed packet length");
        if (!sent || malformed) break;
    }
    // Wakes browser_to_broker(), which may be waiting on the queue with nothing to write.
    s.end();
}

void relay_session(const BrokerTargetFn& get_broker, const std::shared_ptr<Session>& s) {
    std::pair<std::string, int> target;
    try {
        // Asked here, on the relay thread, so a slow settings lookup does not hold up the server's
        // callbacks.
        target = get_broker();
    } catch (const std::exception& e) {
        common::log(std::string("MQTT browser proxy: broker config error: ") + e.what());
        s->ws->close(1011, "broker config");
        return;
    }
    const std::string where = target.first + ":" + std::to_string(target.second);
    common::log("MQTT browser proxy: client " + s->ws->peer_address() + " -> " + where);
    std::string error;
    const int fd = common::tcp_connect(target.first, target.second, kBrokerConnectTimeout, &error);
    if (fd < 0) {
        common::log("MQTT browser proxy: broker unreachable " + where + " (" + error + ")");
        s->ws->close(1011, "broker unreachable");
        return;
    }
    {
        std::lock_guard lk(s->mu);
        s->fd = fd;
        // The browser may have left during the connect. end() then found no descriptor to shut
        // down, so it is done here, and both loops see the end.
        if (s->closed) ::shutdown(fd, SHUT_RDWR);
    }
    std::thread reader([s, fd] {
        common::name_this_thread("mqtt-proxy-rd");
        broker_to_browser(*s, fd);
    });
    browser_to_broker(*s, fd);
    // Shuts the socket down so that the reader leaves poll or recv; without it the join could wait
    // on a silent broker.
    s->end();
    reader.join();
    {
        // Cleared before the close, so a late end() from a callback cannot shut down an unrelated
        // descriptor that got the same number.
        std::lock_guard lk(s->mu);
        s->fd = -1;
    }
    ::close(fd);
    s->ws->close(1000);
}

}  // namespace

namespace {
// Browser connections relayed at once, each with its threads and broker connection.
constexpr int kMaxRelays = 32;
}  // namespace

// Held by shared_ptr in the handlers and in each detached relay thread, so it outlives the proxy
// object if a relay is slow. mu guards sessions and relays. The two are counted apart because
// on_close removes a session while its thread may still be finishing.
struct MqttBrowserProxy::State {
    BrokerTargetFn get_broker;
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::uint64_t, std::shared_ptr<Session>> sessions;
    int relays = 0;  // relay threads running

    std::shared_ptr<Session> find(std::uint64_t id) {
        std::lock_guard lk(mu);
        const auto it = sessions.find(id);
        return it == sessions.end() ? nullptr : it->second;
    }
};

namespace {

// Each browser connection gets its broker connection on a relay thread of its own.
core::WebSocketHandlers relay_handlers(const std::shared_ptr<MqttBrowserProxy::State>& state) {
    core::WebSocketHandlers h;
    h.on_open = [state](const core::WebSocketPtr& ws) {
        auto s = std::make_shared<Session>();
        s->ws = ws;
        bool full = false;
        {
            std::lock_guard lk(state->mu);
            // Checked and incremented under one lock, so two connections opening together cannot
            // both take the last place.
            full = state->relays >= kMaxRelays;
            if (!full) {
                state->sessions[ws->id()] = s;
                ++state->relays;
            }
        }
        if (full) {
            common::log_throttled("mqtt-proxy-full", "MQTT browser proxy: " + std::to_string(kMaxRelays) +
                                                         " connections open, one more refused");
            ws->close(1013, "too many connections");
            return;
        }
        // The relay waits on the broker: never on the server's threads.
        std::thread([state, s]() mutable {
            common::name_this_thread("mqtt-proxy");
            relay_session(state->get_broker, s);
            // A connection must not outlive its server, which stop() lets go once this is 0.
            s.reset();
            std::lock_guard lk(state->mu);
            --state->relays;
            state->cv.notify_all();
        }).detach();
    };
    h.on_message = [state](const core::WebSocketPtr& ws, std::string data, bool) {
        const auto s = state->find(ws->id());
        if (!s) return;
        std::unique_lock lk(s->mu);
        if (s->closed) return;
        // Example: with 4,000,000 bytes waiting, a 300,000-byte message would make 4,300,000, over
        // the limit of 4,194,304, so the connection is closed instead.
        if (s->queued + data.size() > kMaxQueuedBytes) {
            // end() takes the same mutex, which is not recursive; calling it with the lock held
            // would deadlock.
            lk.unlock();
            s->end();
            ws->close(1011, "broker too slow");
            return;
        }
        s->queued += data.size();
        s->queue.push_back(std::move(data));
        s->cv.notify_all();
    };
    h.on_close = [state](const core::WebSocketPtr& ws) {
        std::shared_ptr<Session> s;
        {
            std::lock_guard lk(state->mu);
            const auto it = state->sessions.find(ws->id());
            // A refused connection was never stored, and end_relays() empties the map, so finding
            // nothing here is normal.
            if (it == state->sessions.end()) return;
            s = it->second;
            state->sessions.erase(it);
        }
        s->end();
    };
    return h;
}

core::WebSocketOptions relay_options() {
    core::WebSocketOptions options;
    options.subprotocols = {"mqtt", "mqttv3.1"};
    options.ping_interval = std::chrono::seconds(30);
    // 1 MiB, a quarter of kMaxQueuedBytes, so a message of this size still fits an empty queue.
    options.max_message_bytes = 1u << 20;
    // A phone's few tabs, each page with its own link (loopback clients are never refused).
    options.max_connections_per_peer = 16;
    return options;
}

// Ends every browser connection's relay and waits, bounded, for their threads.
void end_relays(MqttBrowserProxy::State& state) {
    // The sessions are copied out so that end() runs without State::mu, which finishing relays
    // need to lower the count.
    std::vector<std::shared_ptr<Session>> open;
    {
        std::lock_guard lk(state.mu);
        for (auto& [id, s] : state.sessions) open.push_back(s);
        state.sessions.clear();
    }
    for (auto& s : open) s->end();
    std::unique_lock lk(state.mu);
    // Up to 10 s: a relay still connecting cannot be interrupted by end() and notices the closed
    // session once its connect returns.
    state.cv.wait_for(lk, kBrokerConnectTimeout * 2, [&] { return state.relays == 0; });
}

}  // namespace

bool default_proxy_enabled() {
    // Tests whether a value is present, not whether it is true, so a forced "off" returns false
    // here instead of reaching the platform default.
    if (const auto forced = forced_setting()) return *forced;
#ifdef _WIN32
    return true;
#else
    return false;
#endif
}

std::optional<std::size_t> mqtt_packet_length(std::string_view buffer, bool* malformed) {
    if (malformed) *malformed = false;
    if (buffer.size() < 2) return std::nullopt;
    std::size_t remaining = 0;
    for (std::size_t i = 1; i <= 4; ++i) {
        if (i >= buffer.size()) return std::nullopt;
        const auto byte = static_cast<unsigned char>(buffer[i]);
        // Each byte carries seven bits, lowest group first. For 30 85 01 the remaining length is 5
        // + (1 << 7) = 133, and with the type byte and two length bytes the packet is 136 bytes.
        remaining |= static_cast<std::size_t>(byte & 0x7f) << (7 * (i - 1));
        if (!(byte & 0x80)) {
            const std::size_t total = 1 + i + remaining;
            return buffer.size() >= total ? std::optional(total) : std::nullopt;
        }
    }
    if (malformed) *malformed = true;
    return std::nullopt;
}

std::vector<std::string> cut_mqtt_packets(std::string& buffer, bool* malformed) {
    std::vector<std::string> packets;
    std::size_t used = 0;
    // Each call resets malformed, so the flag reflects the bytes left at the front after the last
    // whole packet. From D0 00 30, the two-byte packet is cut and 30 stays in the buffer.
    while (const auto n = mqtt_packet_length(std::string_view(buffer).substr(used), malformed)) {
        packets.push_back(buffer.substr(used, *n));
        used += *n;
    }
    buffer.erase(0, used);
    return packets;
}

std::pair<std::string, int> _mqtt_proxy_broker_target() {
    static std::mutex mu;
    static std::optional<std::pair<std::string, int>> cached;
    static std::chrono::steady_clock::time_point at;
    // Held during the lookup too, so relays that start together share one read of the settings. If
    // the read throws, the cache is left as it was and the next call tries again.
    std::lock_guard lk(mu);
    const auto now = std::chrono::steady_clock::now();
    if (cached && now - at < std::chrono::seconds(30)) return *cached;
    const auto cfg = get_mqtt_config();
    std::string host = cfg.contains("mqtt_ip") && cfg["mqtt_ip"].is_string()
                           ? common::trim(cfg["mqtt_ip"].get<std::string>())
                           : "";
    if (host.empty()) host = "127.0.0.1";
    cached = std::pair(host, normalize_local_mqtt_port(cfg.value("mqtt_port", nlohmann::ordered_json())));
    at = now;
    return *cached;
}

MqttBrowserProxy::MqttBrowserProxy() = default;

MqttBrowserProxy::~MqttBrowserProxy() {
    stop();
}

bool MqttBrowserProxy::start(BrokerTargetFn get_broker, const std::string& host, std::optional<int> port) {
    // True only for a forced "off"; an unset value does not equal false and goes on.
    if (forced_setting() == false) return false;
    std::lock_guard lk(mu_);
    // Already bound: the new arguments are ignored.
    if (port_) return true;
    auto state = std::make_shared<State>();
    state->get_broker = std::move(get_broker);
    auto server = std::make_unique<core::WebSocketServer>(relay_options(), relay_handlers(state));

    std::string last_error = "no port";
    for (const int p : port_list(port)) {
        core::ListenerConfig listener;
        listener.name = "mqtt-browser-proxy";
        listener.host = host;
        listener.port = static_cast<std::uint16_t>(p);
        const auto r = server->listen(listener);
        if (r.ok) {
            port_ = r.port;
            url_ = "ws://" + host + ":" + std::to_string(r.port);
            common::log("MQTT browser WebSocket proxy on " + *url_);
            server->start();
            server_ = std::move(server);
            state_ = std::move(state);
            return true;
        }
        last_error = r.error;
        // Another port is tried only when this one is taken; any other error ends the search.
        if (!r.address_in_use) break;
        common::log("MQTT browser proxy: port " + std::to_string(p) + " busy (" + r.error + "), trying next");
    }
    // Not started: a later start may try again.
    common::log("MQTT browser proxy stopped: " + last_error);
    return true;
}

void MqttBrowserProxy::stop() {
    std::unique_ptr<core::WebSocketServer> server;
    std::shared_ptr<State> state;
    {
        std::lock_guard lk(mu_);
        // Moved out under the lock, so ws_url() and port() report nothing at once and the slow
        // shutdown runs unlocked. A second stop() finds no server and returns.
        server = std::move(server_);
        state = std::move(state_);
        port_.reset();
        url_.reset();
    }
    if (!server) return;
    server->stop();
    // The relays use their connections: the server goes only once they have ended.
    end_relays(*state);
}

std::optional<std::string> MqttBrowserProxy::ws_url() const {
    std::lock_guard lk(mu_);
    return url_;
}

std::optional<int> MqttBrowserProxy::port() const {
    std::lock_guard lk(mu_);
    return port_;
}

MqttPageRelay::MqttPageRelay(BrokerTargetFn get_broker)
    : state_(std::make_shared<MqttBrowserProxy::State>()) {
    // Set before the endpoint exists, because relay threads read get_broker without a lock.
    state_->get_broker = std::move(get_broker);
    endpoint_ =
        std::make_shared<core::WebSocketEndpoint>(relay_options(), relay_handlers(state_), kMqttPageRelayMax);
}

MqttPageRelay::~MqttPageRelay() {
    stop();
}

void MqttPageRelay::stop() {
    endpoint_->stop();
    end_relays(*state_);
}

std::shared_ptr<MqttPageRelay> register_mqtt_page_relay(core::Router& router, RouteGuards& guards) {
    auto relay = std::make_shared<MqttPageRelay>(_mqtt_proxy_broker_target);
    core::RouteOptions options;
    // Runs before the upgrade; nullopt lets it through. guards is captured by reference and must
    // outlive the route.
    options.guard = [&guards](core::Request& req) -> std::optional<core::Response> {
        GuardRequest g = guard_request(req);
        if (!guards.require_login(g)) return to_response(not_logged_in());
        // The browser sends the session cookie along with another site's page's upgrade too.
        if (!same_origin_request(req)) return to_response(abort_forbidden());
        if (auto locked = guards.change_refusal(g)) return to_response(*locked);
        return std::nullopt;
    };
    router.websocket(kMqttPageRelayPath, relay->endpoint(), std::move(options));
    // The route is given the endpoint, not the relay, so the caller has to keep this pointer:
    // dropping the last one stops the relays.
    return relay;
}

std::shared_ptr<MqttBrowserProxy> start_console_browser_proxy() {
    if (!default_proxy_enabled()) return nullptr;
    auto proxy = std::make_shared<MqttBrowserProxy>();
    try {
        if (!proxy->start(_mqtt_proxy_broker_target)) return nullptr;
        common::log("MQTT browser WebSocket proxy: " +
                    proxy->ws_url().value_or("ws://127.0.0.1:18091 (starting)") + " -> broker TCP");
    } catch (const std::exception& e) {
        common::log(std::string("MQTT browser WebSocket proxy not started: ") + e.what());
        return nullptr;
    }
    // Starts from the current hooks and replaces two of them, so those set elsewhere are kept.
    ShellHooks hooks = shell_hooks();
    hooks.browser_proxy_enabled = default_proxy_enabled;
    // A weak pointer keeps the hook from holding the proxy alive; once it is gone, or has no port,
    // pages get no URL.
    hooks.browser_proxy_ws_url = [weak = std::weak_ptr(proxy)]() -> std::optional<std::string> {
        const auto p = weak.lock();
        return p ? p->ws_url() : std::nullopt;
    };
    set_shell_hooks(std::move(hooks));
    return proxy;
}

}  // namespace qiv::web::shell
