#pragma once
// The Wi-Fi client and access-point routes over the Wi-Fi manager:
//
//   GET /api/network/wifi/status, GET /api/network/wifi/scan
//   POST /api/network/wifi/connect, disconnect (in the background), forget, radio, confirm
//   GET, POST /api/network/ap (start or stop in the background)
//   POST /api/network/internet_priority
//
// One change runs at a time: the lock is taken by the request and released by the worker that
// runs the change after the answer has left. A change that may cut the caller's own link (the
// request came over the Wi-Fi device) needs `force`; a forced access-point start is stopped again
// unless confirmed within 90 s.
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace qiv::common {
class Clock;
}
namespace qiv::maintenance {
class WifiManager;
}
namespace qiv::web::core {
class Request;
class Response;
class Router;
}  // namespace qiv::web::core

namespace qiv::web::shell {

class RouteGuards;

class WifiRoutes {
public:
    // The refusal of a request that may not use these routes; nullopt lets it through.
    using Guard = std::function<std::optional<core::Response>(core::Request&)>;

    struct Options {
        std::shared_ptr<common::Clock> clock;  // the system clock when empty
        std::chrono::milliseconds answer_first{600};
        std::chrono::seconds roll_back_after{90};
    };
    WifiRoutes(Guard guard, Options opts);
    ~WifiRoutes();
    WifiRoutes(const WifiRoutes&) = delete;
    WifiRoutes& operator=(const WifiRoutes&) = delete;

    void register_routes(core::Router& router);
    // Ends the workers and dead-man timers (a pending roll-back is dropped).
    void stop();

    // The outgoing interface toward the request's socket peer; empty for a local caller.
    static std::string caller_interface(const std::string& peer_address);
    // The Wi-Fi guard: local auto-login, then the login and the Wi-Fi card's permission.
    static Guard wifi_guard(RouteGuards& guards);

private:
    maintenance::WifiManager& wifi();
    bool try_lock();
    void release();
    void record(const std::string& op, const nlohmann::ordered_json& result);
    nlohmann::ordered_json last_result() const;
    // Runs `op` on a worker after the answer has left; releases the lock when done.
    void in_background(const std::string& name, std::function<nlohmann::ordered_json()> op);
    void arm_roll_back(const std::string& token);
    std::optional<nlohmann::ordered_json> self_disconnect(const core::Request& req, bool force);

    Guard guard_;
    Options opts_;
    mutable std::mutex mu_;
    std::unique_ptr<maintenance::WifiManager> wifi_;
    std::atomic<bool> busy_{false};
    std::unique_ptr<nlohmann::ordered_json> last_;
    std::optional<std::string> pending_;
    struct Worker {
        std::shared_ptr<std::atomic<bool>> done;
        std::jthread thread;
    };
    // Starts `work` on a worker of its own; finished workers are joined first.
    void add_worker(std::function<void(std::stop_token)> work);
    std::list<Worker> threads_;
    bool stopped_ = false;
};

}  // namespace qiv::web::shell
