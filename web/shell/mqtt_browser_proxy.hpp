#pragma once
// Browser MQTT proxy: a WebSocket server on the loopback interface for pages where the broker
// offers only plain TCP. Each browser connection gets one TCP connection to the broker; browser
// messages are written to it as they are, and the broker's byte stream is cut back into whole
// MQTT packets, one binary WebSocket message each.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qiv::web::core {
class WebSocketServer;
}
namespace qiv::runtime {
class TaskThreads;
}

namespace qiv::web::shell {

inline constexpr int kMqttProxyDefaultPort = 18091;

// QIV_MQTT_BROWSER_PROXY forces it on ("1", "true", "yes", "on") or off ("0", "false", "no",
// "off"); otherwise the proxy runs only where the broker has no WebSocket listener (Windows).
bool default_proxy_enabled();

// The length of the whole MQTT packet at the start of `buffer`: nullopt while it is incomplete.
// `malformed` is set when the remaining length runs over four bytes.
std::optional<std::size_t> mqtt_packet_length(std::string_view buffer, bool* malformed = nullptr);
// Takes every whole packet off the front of `buffer`, in order; what remains is incomplete.
std::vector<std::string> cut_mqtt_packets(std::string& buffer, bool* malformed = nullptr);

// (host, port) of the broker.
using BrokerTargetFn = std::function<std::pair<std::string, int>()>;

// The web console's broker target: `mqtt_ip` of the settings (else 127.0.0.1) and its local
// port, looked up at most once every 30 s.
std::pair<std::string, int> _mqtt_proxy_broker_target();

class MqttBrowserProxy {
public:
    MqttBrowserProxy();
    ~MqttBrowserProxy();  // stops
    MqttBrowserProxy(const MqttBrowserProxy&) = delete;
    MqttBrowserProxy& operator=(const MqttBrowserProxy&) = delete;

    // Binds the first free port of: `port`, else QIV_MQTT_BROWSER_PROXY_PORT, else 18091; then
    // 18091..18095. False at once when QIV_MQTT_BROWSER_PROXY forces it off; otherwise true, also
    // when every port is busy (logged). `get_broker` is asked once per browser connection.
    bool start(BrokerTargetFn get_broker, const std::string& host = "127.0.0.1",
               std::optional<int> port = std::nullopt);
    // Closes every browser connection and its broker connection; bounded.
    void stop();

    std::optional<std::string> ws_url() const;  // "ws://host:port" once bound
    std::optional<int> port() const;

    struct State;  // internal

private:
    mutable std::mutex mu_;
    std::optional<int> port_;
    std::optional<std::string> url_;
    std::shared_ptr<State> state_;
    std::unique_ptr<core::WebSocketServer> server_;
    std::unique_ptr<runtime::TaskThreads> relays_;  // one per browser connection
};

// The web console's proxy when it is enabled (started, announced to pages through the shell
// hooks); null when it is off.
std::shared_ptr<MqttBrowserProxy> start_console_browser_proxy();

}  // namespace qiv::web::shell
