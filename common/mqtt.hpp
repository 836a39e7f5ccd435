#pragma once
// The one MQTT 3.1.1 client of the program (local hub, cloud bridge, one-shot publishers),
// over plain TCP, WebSocket or WebSocket with TLS.
//
// Threading: the client runs its own network threads. Every callback (connect, disconnect,
// message, filter callbacks) runs on one of them and MUST NOT block: no sleeping, no waiting on
// a result or an acknowledgement, no long file or network work. Hand slow work to its owner's
// queue or worker. Methods never throw.
//
// Locks: the library holds one process-wide lock while it runs every callback of every client,
// and publish, subscribe, unsubscribe, connect and disconnect may take that lock when called
// from any other thread. So:
// - Never call into a client (publish, subscribe, unsubscribe, connect, disconnect, reconnect)
//   while holding a lock of ours: a callback that waits for that lock closes a cycle. Make the
//   message under the lock, send it after (common/outbox.hpp keeps the order).
// - A callback may take a lock of ours only when no thread holds that lock across a call into a
//   client, or across a wait on anything that does.
// - From a callback, call only: publish, publish_raw, subscribe, unsubscribe (never waiting on
//   the result), is_connected, the filter and callback setters, options and client_id. Never
//   connect, reconnect or disconnect there, and never destroy a client (drop its last
//   shared_ptr) inside any client's callback: the library shares its network threads between
//   the clients of a process.
// is_connected() reads the client's own state (set by its connect and connection-lost
// callbacks and by connect/disconnect) and never enters the library.
//
// Debian 12's Paho C polls its sockets with a 1 s time-out, so while another client of the
// process is connected a new connect takes about 2 s. Keep one long-lived client where you can.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qiv::common {

enum class MqttTransport { Tcp, WebSocket, WebSocketTls };

struct MqttTls {
    std::string ca_file;      // trusted CA (PEM); empty: the system's store
    bool verify_peer = true;  // certificate chain and host name
};

struct MqttOptions {
    std::string host = "localhost";
    int port = 1883;
    MqttTransport transport = MqttTransport::Tcp;
    std::string ws_path = "/mqtt";  // WebSocket transports only
    std::string client_id;          // empty: a random one
    std::string username;           // empty: no credentials
    std::string password;
    std::chrono::seconds keep_alive{60};
    std::chrono::seconds connect_timeout{10};
    bool clean_session = true;
    // The client's own reconnect with back-off; off unless asked for.
    bool auto_reconnect = false;
    std::chrono::seconds reconnect_min{2};
    std::chrono::seconds reconnect_max{60};
    MqttTls tls;  // WebSocketTls only
};

// The URI the client connects to ("tcp://h:p", "ws://h:p/path", "wss://h:p/path").
std::string mqtt_server_uri(const MqttOptions& opts);

struct MqttMessage {
    std::string topic;
    std::string payload;  // raw bytes
    int qos = 0;
    bool retained = false;
};

// Outcome of an operation that completes later (publish, subscribe, connect). Copyable; waiting
// never throws. A result that failed at once (not connected, bad topic) is already done.
class MqttResult {
public:
    struct State;
    MqttResult();  // a failed result with an empty error
    explicit MqttResult(std::shared_ptr<State> state);

    // Waits up to `timeout` for completion; true when it completed and succeeded.
    bool wait(std::chrono::milliseconds timeout) const;
    bool done() const;
    bool ok() const;  // completed and succeeded
    int rc() const;   // 0 on success, the client library's code otherwise
    std::string error() const;

private:
    std::shared_ptr<State> state_;
};

// Disconnect reasons handed to the disconnect callback.
inline constexpr int kMqttDisconnectNormal = 0;          // we asked for it
inline constexpr int kMqttDisconnectConnectionLost = 7;  // the connection went away

class MqttClient {
public:
    using MessageCallback = std::function<void(MqttClient&, const MqttMessage&)>;
    // rc 0: accepted. Runs after every successful connect (first, explicit and automatic).
    using ConnectCallback = std::function<void(MqttClient&, int rc)>;
    using DisconnectCallback = std::function<void(MqttClient&, int rc, const std::string& cause)>;
    // Sees every message sent through publish() (not publish_raw()), on the publishing thread,
    // before it is handed to the connection. Must not block. Failures inside are swallowed.
    using PublishHook = std::function<void(const MqttMessage&)>;
    // Asked first for every message that arrives; false drops it before any callback sees it.
    using PayloadGate = std::function<bool(const std::string& topic, std::size_t size)>;

    explicit MqttClient(MqttOptions opts);
    ~MqttClient();  // disconnects (bounded) and waits for callbacks in flight to end
    MqttClient(const MqttClient&) = delete;
    MqttClient& operator=(const MqttClient&) = delete;

    const MqttOptions& options() const;
    const std::string& client_id() const;

    // Set before connect(); changing later is safe but racy by nature.
    void set_message_callback(MessageCallback cb);
    void set_connect_callback(ConnectCallback cb);
    void set_disconnect_callback(DisconnectCallback cb);
    void set_publish_hook(PublishHook hook);  // empty function removes it
    // The size limits of every callback of this client, own filter callbacks included.
    void set_payload_gate(PayloadGate gate);

    // Per-filter callbacks: a message whose topic matches one or more of them goes to each of
    // them in registration order and not to the general callback. Adding a filter that is
    // already registered replaces its callback in place.
    void add_filter_callback(const std::string& filter, MessageCallback cb);
    bool remove_filter_callback(const std::string& filter);
    bool has_filter_callback(const std::string& filter) const;

    // Blocks up to `timeout` (never past the connect time-out by much). ok() tells the outcome.
    MqttResult connect(std::chrono::milliseconds timeout);
    // Starts connecting and returns at once.
    MqttResult connect_async();
    // Connects again with the same options (after a loss or a disconnect).
    MqttResult reconnect();
    // Bounded disconnect; no disconnect callback with a lost cause follows.
    void disconnect(std::chrono::milliseconds timeout = std::chrono::seconds(2));
    // Never enters the library: safe from callbacks and with locks held.
    bool is_connected() const;

    MqttResult subscribe(const std::string& filter, int qos);
    MqttResult unsubscribe(const std::string& filter);
    MqttResult publish(const std::string& topic, std::string_view payload, int qos = 0, bool retain = false);
    // Bypasses the publish hook.
    MqttResult publish_raw(const std::string& topic, std::string_view payload, int qos = 0,
                           bool retain = false);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// MQTT filter match: "+" one level, "#" the rest (also the parent level); a topic that begins
// with "$" is not matched by a wildcard in the first level.
bool mqtt_topic_matches(std::string_view filter, std::string_view topic);
// A filter a broker accepts: non-empty, "+" and "#" only as whole levels, "#" only last.
bool mqtt_filter_valid(std::string_view filter);

}  // namespace qiv::common
