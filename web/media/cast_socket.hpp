#pragma once
// Cast: browser pages send live audio over a WebSocket and the console plays it on a speaker or
// group as RTP multicast. Standard quality is 8 kHz A-law packetised as it comes; high quality
// is 16-bit PCM that an ffmpeg per connection encodes to MP3 over RTP. Also the monitor that
// reaps dead or overlong encoders, the broadcast of stream events to the pages, and the
// optional notification WebSocket.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qiv::common {
class Clock;
}
namespace qiv::web::core {
class TlsContext;
class WebSocketConnection;
class WebSocketServer;
}  // namespace qiv::web::core

namespace qiv::web::media {

class WebMedia;
struct CastEncoder;
using ordered_json = nlohmann::ordered_json;

inline constexpr int kCastWsPort = 8765;
inline constexpr int kCastWsPlainPort = 8766;
inline constexpr int kNotificationWsPort = 9001;
inline constexpr std::size_t kCastQueueFrames = 64;
inline constexpr double kCastMaxSessionSec = 7200;

struct CastContext {
    WebMedia* media = nullptr;
    std::filesystem::path support_dir;
    // Set_Console.txt as a record ({"error": ...} when unreadable).
    std::function<ordered_json()> read_console_settings;
    // Adds a newly made token to the stored record, leaving the rest as it is on disk: the token
    // stored afterwards (one saved meanwhile by someone else wins), nullopt when not saved.
    std::function<std::optional<std::string>(const std::string& made)> store_token;
    std::shared_ptr<common::Clock> clock;  // null: the system clock
    int tls_port = kCastWsPort;
    int plain_port = kCastWsPlainPort;
};

class CastSocket {
public:
    explicit CastSocket(CastContext ctx);
    ~CastSocket();  // stop()
    CastSocket(const CastSocket&) = delete;
    CastSocket& operator=(const CastSocket&) = delete;

    // `start_websocket_server()`: the listeners (TLS with `tls`, then a plain one beside it),
    // restarted with growing pauses when they fail.
    void start_websocket_server(std::shared_ptr<core::TlsContext> tls);
    void _start_ffmpeg_monitor();
    void start_notification_websocket_server(int port = kNotificationWsPort);
    void stop();

    // `mic_ws_ports`.
    int tls_port() const;
    int plain_port() const;

    std::string _get_cast_ws_token();
    bool _cast_ws_token_ok(const std::string& supplied);

    void broadcast_to_clients(const std::string& type, const ordered_json& data);

    // What the web's port release and the bridge ask of Cast.
    void stop_on_port(int port, const std::string& except_web_client_id, bool publish_stops);
    void stop_cast_on_port(int port, const std::string& web_client_id);
    std::vector<std::pair<int, std::string>> active_ports() const;

    // One pass of the encoder monitor; the number of dead entries removed.
    int monitor_pass();
    std::size_t encoder_count() const;

private:
    using Connection = std::shared_ptr<core::WebSocketConnection>;

    void run_servers(std::stop_token st, const std::shared_ptr<core::TlsContext>& tls);
    bool open_servers(const std::shared_ptr<core::TlsContext>& tls);
    void websocket_handler(const Connection& c, const std::string& data, bool binary);
    void on_close(const Connection& c);
    void handle_start(const Connection& c, const ordered_json& msg);
    void handle_stop(const Connection& c);
    void handle_audio(const Connection& c, std::string frame);
    // Ends the connection's session; its (port, web client id) when it had one.
    std::optional<std::pair<int, std::string>> end_session(const std::string& key);
    void publish_stops(int port, const std::string& web_client_id, bool to_pages);
    bool start_encoder(const Connection& c, const std::string& key, const std::string& ip, int port,
                       const ordered_json& msg, const std::string& web_client_id);
    void close_encoder(CastEncoder& e);
    void _cast_cleanup_old_logs();
    void load_token();
    static void answer(const Connection& c, const ordered_json& msg);

    CastContext ctx_;
    std::shared_ptr<common::Clock> clock_;

    mutable std::mutex mu_;  // the tables below
    std::map<std::string, Connection> websocket_clients_;
    std::map<std::string, std::shared_ptr<CastEncoder>> ffmpeg_mc_streams_;
    std::map<std::string, std::pair<int, std::string>> sessions_;  // key -> (port, web client id)
    int plain_port_used_ = 0;
    bool stopping_ = false;

    std::mutex token_mu_;
    std::optional<std::string> token_;
    bool auth_ = true;

    std::mutex server_mu_;  // guards the servers
    std::unique_ptr<core::WebSocketServer> server_;
    std::unique_ptr<core::WebSocketServer> plain_server_;
    std::unique_ptr<core::WebSocketServer> notification_server_;
    std::jthread runner_;
    std::jthread monitor_;
};

}  // namespace qiv::web::media
