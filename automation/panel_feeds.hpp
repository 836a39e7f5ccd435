#pragma once
// What the server console feeds the smart panels on its own: the clock, the hourly timestamp,
// the weather (PanelWeather), the full-screen background picture, and the register of panel
// chip ids.
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qiv::common {
class Clock;
class MqttClient;
}  // namespace qiv::common

namespace qiv::automation {

class PanelWeather;

struct PanelFeedsHooks {
    std::function<std::shared_ptr<common::MqttClient>()> client;
    std::function<bool()> is_server_mode;
    // The client's own publish: pictures never pass the cloud mirror.
    std::function<bool(const std::string& topic, const std::string& payload, int qos, bool retain)>
        publish_original;
};

struct PanelFeedsOptions {
    std::filesystem::path support_dir;
    std::shared_ptr<common::Clock> clock;
};

class PanelFeeds {
public:
    PanelFeeds(PanelFeedsHooks hooks, PanelFeedsOptions opts);
    ~PanelFeeds();
    PanelFeeds(const PanelFeeds&) = delete;
    PanelFeeds& operator=(const PanelFeeds&) = delete;

    // The weather service the tick drives; owned from here on.
    void attach_weather(std::unique_ptr<PanelWeather> weather);
    PanelWeather* weather() const { return weather_.get(); }

    // Every second from the timer thread.
    void handle_time_weather_updates();
    bool publish_panel_time();
    bool publish_panel_timestamp();

    // Runs on the "BackgroundIX" thread; a request while one runs makes exactly one more follow.
    void _schedule_smartpanel_background_publish();

    void _on_smartpanel_chipids_message(const std::string& payload);
    void _load_smartpanel_chipids_cache();
    // Known panels whose cached configuration does not name another console as their server.
    std::vector<std::string> _smartpanel_target_chipids(
        const std::string& server_id, const std::map<std::string, std::string>& config_cache);
    std::map<std::string, double> known_chipids() const;

    void stop();

private:
    void background_loop(std::stop_token st);
    void background_run();
    void persist_chipids(bool force);
    // QoS 1 through the client (the cloud mirror sees it); logs failures as "{what}".
    bool publish_feed(const char* what, const std::string& topic, const std::string& payload, bool retain);

    PanelFeedsHooks hooks_;
    PanelFeedsOptions opts_;
    std::unique_ptr<PanelWeather> weather_;

    double last_time_pub_;
    double last_timestamp_pub_;
    double last_time_log_ = -1e18;
    std::optional<std::string> last_time_text_;

    std::mutex bg_mu_;
    std::condition_variable_any bg_cv_;
    bool bg_pending_ = false;
    std::optional<std::string> bg_digest_;  // worker thread only
    std::jthread bg_thread_;

    mutable std::mutex chip_mu_;
    std::map<std::string, double> chipids_;
    std::optional<double> chip_last_write_;
};

}  // namespace qiv::automation
