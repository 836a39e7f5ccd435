#pragma once
// The SIP client over the native agent: the facade's call operations become baresip control
// commands, and baresip's events become the shared status record, the incoming-call notice and
// the account callbacks. One call is tracked at a time, by a marker in `current_call`.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "telephony/sip_client.hpp"

namespace qiv::common {
class Child;
}

namespace qiv::telephony {

class BaresipEngine;
class BaresipCallAudio;
class CallVideo;

// Caller and address of a peer URI ("sip:122@10.0.0.5:5060" -> "122", "10.0.0.5"; a bare
// "sip:10.0.0.5" gives the address as both).
std::pair<std::string, std::string> split_peer_uri(const std::string& uri);

class BaresipSIPClient final : public SIPClient {
public:
    BaresipSIPClient(std::string audio_device, std::string config_dir, int ctrl_port = 4444);
    ~BaresipSIPClient() override;

    void set_listen_port(int port) override;
    int listen_port() const override;
    void create_account(const AccountConfig& config) override;
    void conf_set_tx_level(double level) override { set_tx_volume(level); }
    void conf_set_rx_level(double level) override { set_rx_volume(level); }
    void destroy() override;

    std::shared_ptr<Call> _make_call(const std::string& uri,
                                     std::shared_ptr<CallCallback> cb = nullptr) override;
    void _answer_call(int code = 200) override;
    void _hangup() override;
    bool send_dtmf_info(const std::string& code = "#", int duration_ms = 160,
                        const std::string& transport = "both") override;

    // The console's video displays and overlay; none (the default) runs no video step.
    void set_call_video(std::shared_ptr<CallVideo> video);

    bool start_engine(const std::string& server, const std::string& username, const std::string& password,
                      int sip_port);
    bool call_established() const { return call_established_; }

    // Call levels 0..150 and music played into the call in place of the microphone.
    bool set_tx_volume(double level);
    bool set_rx_volume(double level);
    int current_volume(const std::string& direction) const;
    bool start_music_file(const std::string& path, bool mute_remote = true);
    bool stop_music_file();
    std::optional<double> music_prev_rx_volume() const;
    void set_music_prev_rx_volume(double level);

private:
    std::shared_ptr<BaresipEngine> engine() const;
    // Sends to the running engine; empty without one.
    std::function<bool(const std::string&, const std::string&)> engine_command() const;
    void start_redirect(const std::string& username, int sip_port);
    void stop_redirect();
    void set_marker(const std::string& uri, CallState state, bool keep_existing);
    std::string marker_uri() const;
    void on_raw(const nlohmann::ordered_json& msg);
    void on_incoming(const std::string& peer);
    void on_ringing(const std::string& peer);
    void on_established(const std::string& peer);
    void on_closed(const std::string& peer, const std::string& reason);
    void on_register(bool ok);
    std::shared_ptr<CallVideo> call_video() const;
    void place_video_window();
    void stop_video_thread();

    const std::string audio_device_;
    const std::string config_dir_;
    const int ctrl_port_;
    std::atomic<int> sip_port_{5062};
    std::atomic<bool> call_established_{false};
    std::atomic<bool> probe_pending_{false};

    mutable std::mutex engine_mu_;
    std::shared_ptr<BaresipEngine> engine_;

    std::mutex wait_mu_;
    std::condition_variable wait_cv_;
    bool ending_ = false;
    std::thread reginfo_thread_;

    const std::unique_ptr<BaresipCallAudio> audio_;

    mutable std::mutex video_mu_;
    std::shared_ptr<CallVideo> call_video_;
    std::jthread video_thread_;  // centres or parks the window of the current call

    std::mutex redirect_mu_;
    std::unique_ptr<common::Child> redirect_;  // only the one we started is ever ended
};

}  // namespace qiv::telephony
