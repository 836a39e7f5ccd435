#pragma once
// The application's speaker commands: the confirmed publisher with its one-shot fallback
// client, speaker connect for one speaker or a group, and the watchdog that repeats the play
// commands of live captures.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/rtp_session_registry.hpp"
#include "common/mqtt_oneshot.hpp"

namespace qiv::common {
class Clock;
class MqttClient;
}  // namespace qiv::common

namespace qiv::audio {

// What the watchdog reads of the application's capture and of the session table.
struct CaptureState {
    std::string current_port;  // vsync_NO as stored
    bool capture_running = false;
    bool streaming = false;
};

struct CallTopicPublisherDeps {
    std::function<std::shared_ptr<common::MqttClient>()> client;  // the application's current client
    std::function<bool()> hub_connected;                          // empty: the client's own state
    std::function<common::BrokerAddress()> fallback_broker;       // settings host, 1883, broker account
    std::function<std::string()> console_name;                    // Sp_Name
    std::filesystem::path group_file;
    std::shared_ptr<common::Clock> clock;
    std::function<CaptureState()> capture_state;
    std::function<std::vector<SessionView>()> list_sessions;
    bool run_watchdog_thread = true;  // off: the owner calls watchdog_pass() itself
};

class CallTopicPublisher {
public:
    explicit CallTopicPublisher(CallTopicPublisherDeps deps);
    ~CallTopicPublisher();  // stops the watchdog thread (bounded)

    bool _publish_call_topic_robust(const std::string& message, bool retain = true, int attempts = 3,
                                    double wait_sec = 1.5);
    void _publish_call_topic_clear_retained();
    // The slot, tag and recall arguments are accepted and do not change the command.
    void speaker_connect(int slot, const std::string& url, const std::string& verb,
                         const std::string& speaker, const std::string& tag = "", bool recall = false);
    void G_speaker_connect(int slot, const std::string& url, const std::string& verb,
                           const std::string& group, const std::string& tag = "", bool recall = false);
    void _update_call_topic_watchdog(const std::string& message, const std::string& port,
                                     const std::string& verb);

    // One watchdog pass (the thread runs it every QIV_CALL_TOPIC_WATCHDOG_SEC seconds).
    void watchdog_pass();
    struct WatchdogEntry {
        std::string message;
        double last_pub_ts = 0;
    };
    std::map<std::string, WatchdogEntry> watchdog_state() const;

private:
    void publish_connect(const std::string& url, const std::string& verb, const std::string& port,
                         const std::string& targets);
    bool main_connected(const std::shared_ptr<common::MqttClient>& client) const;

    CallTopicPublisherDeps deps_;
    mutable std::mutex _call_topic_watchdog_lock;  // guards the state and the thread's start
    std::map<std::string, WatchdogEntry> _call_topic_watchdog_state;
    std::jthread watchdog_thread_;
};

// QIV_CALL_TOPIC_WATCHDOG_SEC: default 7, unreadable 7, never below 2.
double call_topic_watchdog_interval_sec();

}  // namespace qiv::audio
