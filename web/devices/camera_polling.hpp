#pragma once
// Event polling: one worker per camera subscribes to the camera's event queue over its JSON CGI
// and fetches new events every 3 s, re-subscribing after more than three failed polls. Events of
// the picture types bring a snapshot. The state is keyed by camera id and never removed; a
// worker that was told to stop reports as not running.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include <nlohmann/json_fwd.hpp>

namespace qiv::common {
class Clock;
}

namespace qiv::web::devices {

struct CameraLogin;

struct CameraPollingHooks {
    std::filesystem::path alarm_dir;  // where snapshots are saved
    // Each polled record (to the log and the day file).
    std::function<void(const nlohmann::ordered_json& record)> on_record;
    std::shared_ptr<common::Clock> clock;  // null: the system clock
};

class CameraPolling {
public:
    static constexpr std::chrono::seconds POLLING_INTERVAL{3};

    explicit CameraPolling(CameraPollingHooks hooks);
    ~CameraPolling();  // stop_all()
    CameraPolling(const CameraPolling&) = delete;
    CameraPolling& operator=(const CameraPolling&) = delete;

    enum class Start { Started, AlreadyRunning, ShutDown };
    // A worker for the registry entry `camera`; one that was told to stop is waited for first.
    Start start(const std::string& id, const nlohmann::ordered_json& camera);
    bool running(const std::string& id) const;
    // Sets the worker's stop flag; false when no worker is known.
    bool request_stop(const std::string& id);
    // {camera id: {running, session_id}}
    nlohmann::ordered_json status() const;
    // Ends every worker (within about a second) and starts no more.
    void stop_all();

private:
    struct Entry {
        std::jthread thread;  // `_camera_polling_threads`; its stop flag is `_camera_polling_stop`
        std::shared_ptr<std::atomic<bool>> ended;
    };
    void _camera_poll_worker(std::stop_token st, const std::string& id, const nlohmann::ordered_json& camera);
    void handle_message(std::stop_token st, const CameraLogin& login, const std::string& name,
                        const nlohmann::ordered_json& message);
    void set_session(const std::string& id, const nlohmann::ordered_json& session, const std::stop_token& st);

    CameraPollingHooks hooks_;
    mutable std::mutex mu_;
    std::map<std::string, Entry> workers_;
    std::map<std::string, std::string> sessions_;  // `_camera_polling_sessions`, as JSON text
    bool shut_down_ = false;
};

// The snapshot of a polled event: three paths, each Digest then Basic, 5 s each; the first answer
// 200 longer than 1000 bytes.
std::optional<std::string> fetch_event_snapshot(const CameraLogin& login, std::stop_token st);

}  // namespace qiv::web::devices
