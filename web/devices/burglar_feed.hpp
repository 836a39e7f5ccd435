#pragma once
// Burglar panels in the web console: its own listener on the local broker, the panel table it
// builds from the panels' topics, hydration from the cache file the backend shares, the merged
// list with the backend's own table, the event streams of the burglar page and the command route.
//
// The listener's network thread only merges messages into the table; writing the cache file and
// pushing the streams' event run on one worker, so a slow disk never holds up the client and a
// burst of retained messages is written once.
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/mqtt_oneshot.hpp"
#include "web/devices/burglar_cache.hpp"
#include "web/devices/topic_listener.hpp"

namespace qiv::common {
class Clock;
}  // namespace qiv::common
namespace qiv::web::core {
class Request;
class Response;
class Router;
class SseStream;
}  // namespace qiv::web::core

namespace qiv::web::devices {

// What the web application lends the burglar feed.
struct BurglarContext {
    std::filesystem::path support_dir;
    // The local broker of the settings; nullopt when no address is set.
    std::function<std::optional<common::BrokerAddress>()> broker;
    // The web's shared publisher, waiting at most `wait` for the broker's acknowledgement:
    // nullopt when it came, else why not.
    std::function<std::optional<std::string>(const std::string& topic, const std::string& payload,
                                             std::chrono::milliseconds wait)>
        publish_confirmed;
    // The backend's table and its client's state, when the backend runs in this process; empty
    // functions (or nullopt) otherwise.
    std::function<ordered_json()> backend_panels;
    std::function<std::optional<bool>()> backend_connected;
    // `_burglar_api_allowed`: the page's permission, after the local auto-login.
    std::function<bool(core::Request&)> allowed;
    std::shared_ptr<common::Clock> clock;  // null: the system clock
};

class BurglarFeed {
public:
    explicit BurglarFeed(BurglarContext ctx);
    ~BurglarFeed();  // stop()
    BurglarFeed(const BurglarFeed&) = delete;
    BurglarFeed& operator=(const BurglarFeed&) = delete;

    // /api/burglar/panels, /api/burglar/stream, /api/burglar/command
    void register_routes(core::Router& router);

    // The listener with its own client (reconnects by itself). Logs and returns without a
    // broker address.
    void start_burglar_discovery_listener();
    // Connected, with its subscriptions granted.
    bool listening();
    // Ends the listener, the worker and the open event streams.
    void stop();

    // Merges the cache file into the table, at most once per 2 s; the panels read (0 when it
    // did not run).
    int _hydrate_burglar_cache_from_file();
    // One message of the listener.
    void _ingest_burglar_mqtt_web(const std::string& topic, const std::string& payload);
    // The table, the backend's panels and the file's, merged and sorted by base.
    ordered_json _get_burglar_panels_merged();
    bool _burglar_mqtt_any_connected();

private:
    double now_ms() const;
    ordered_json table_list() const;
    ordered_json event_payload();
    void _push_burglar_sse();
    void add_stream(const std::shared_ptr<core::SseStream>& stream);
    void request_flush();
    void flush_loop(std::stop_token st);
    void flush();
    bool publish(const std::string& topic, const std::string& payload);
    core::Response command(core::Request& req);

    BurglarContext ctx_;
    std::shared_ptr<common::Clock> clock_;
    BurglarCacheFile file_;

    mutable std::mutex mu_;                // `_burglar_panels_lock`: the table
    std::unique_ptr<ordered_json> cache_;  // `_burglar_panels_cache`: base -> snapshot

    std::mutex hydrate_mu_;
    std::optional<double> last_hydrate_;  // monotonic seconds

    TopicListener listener_;  // `_burglar_mqtt_client`, `_burglar_mqtt_connected`

    // `_burglar_sse_subscribers`; a stream that closes late (server stop) finds it through a weak
    // reference.
    struct Streams {
        std::mutex mu;
        std::vector<std::shared_ptr<core::SseStream>> open;
    };
    std::shared_ptr<Streams> streams_ = std::make_shared<Streams>();

    std::mutex flush_mu_;
    std::condition_variable_any flush_cv_;
    bool flush_pending_ = false;
    std::jthread flusher_;
};

}  // namespace qiv::web::devices
