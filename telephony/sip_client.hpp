#pragma once
// The SIP client shared by both engines (the own user agent and the baresip adapter): the
// facade's call object and callbacks, the fields the backend reads and sets, and the
// publication of the call-status record. All call and registration state is guarded by one
// mutex that the engine threads and the call objects share.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/outbox.hpp"
#include "telephony/call_media.hpp"
#include "telephony/sip_status.hpp"
#include "telephony/sip_types.hpp"

namespace qiv::common {
class Clock;
}

namespace qiv::telephony {

class Account;
class Call;
class SIPClient;

class AccountCallback {
public:
    virtual ~AccountCallback() = default;
    virtual void on_incoming_call(std::shared_ptr<Call> /*call*/) {}
    virtual void on_reg_state() {}
    Account* account = nullptr;
};

class CallCallback {
public:
    virtual ~CallCallback() = default;
    virtual void on_state() {}
    virtual void on_media_state() {}
    std::shared_ptr<Call> call;
};

// The facade's call: its info record lives under the client's state mutex.
class Call {
public:
    Call(std::weak_ptr<SIPClient> client, std::shared_ptr<std::mutex> state_mu, std::string remote_uri,
         CallState state);
    CallInfo info() const;
    void set_callback(std::shared_ptr<CallCallback> cb);  // stored, never called
    void answer(int code = 200, const std::string& reason = "OK");
    void hangup();

    // Engine side; only with the client's state mutex held.
    CallInfo _info;
    void set_state_locked(CallState state);

private:
    std::weak_ptr<SIPClient> client_;
    std::shared_ptr<std::mutex> state_mu_;
    std::shared_ptr<CallCallback> callback_;
};

class SIPClient : public std::enable_shared_from_this<SIPClient> {
public:
    // Publishes one MQTT message (the shared hub); returns false when it could not be sent.
    using PublishFn =
        std::function<bool(const std::string& topic, const std::string& payload, int qos, bool retain)>;

    explicit SIPClient(std::shared_ptr<common::Clock> clock = nullptr);
    virtual ~SIPClient();
    SIPClient(const SIPClient&) = delete;
    SIPClient& operator=(const SIPClient&) = delete;

    // Facade entry points that each engine fills.
    virtual void set_listen_port(int port);
    virtual int listen_port() const;
    virtual std::string current_local_ip() const;
    virtual void create_account(const AccountConfig& config) = 0;
    virtual void set_registration(bool active);
    virtual void _unregister();
    // Levels of the facade (0..1, or 0..100 when above 1) to the current call's media.
    virtual void conf_set_tx_level(double level);
    virtual void conf_set_rx_level(double level);
    virtual void destroy();

    // Call operations; the engines' call halves override them.
    virtual std::shared_ptr<Call> _make_call(const std::string& uri,
                                             std::shared_ptr<CallCallback> cb = nullptr);
    virtual void _answer_call(int code = 200);
    virtual void _hangup();
    virtual bool send_dtmf_info(const std::string& code = "#", int duration_ms = 160,
                                const std::string& transport = "both");

    // Client surface used by the backend.
    void set_mqtt_client(PublishFn publish);
    void set_status_file_base_path(const std::string& path);
    std::filesystem::path get_status_file_path() const;
    void set_stop_ring_callback(std::function<void()> callback);
    void set_account_callback(std::shared_ptr<AccountCallback> callback);

    void set_console_name(const std::string& name);
    std::string console_name() const;
    void set_enabled_codecs(std::vector<std::string> codecs);  // stored upper-case
    std::vector<std::string> enabled_codecs() const;
    void set_echo_cancel(bool on);
    bool echo_cancel() const;
    void set_noise_cancel(bool on);
    bool noise_cancel() const;
    void set_local_ip_override(const std::string& ip);
    std::string local_ip_override() const;
    void set_video(const SipVideoSettings& video, std::function<void()> on_start = nullptr,
                   std::function<void()> on_end = nullptr);

    std::string server() const;
    std::string username() const;
    bool registered() const;
    std::shared_ptr<Call> current_call() const;
    std::shared_ptr<CallMedia> rtp() const;
    std::string current_codec() const;
    bool music_broadcast_active() const;
    void set_music_broadcast_active(bool on);
    AccountInfo account_info() const;
    const std::shared_ptr<common::Clock>& clock() const { return clock_; }

    // Writes `sip_status.json` and publishes it retained; codec empty: the current codec.
    // Call without the state mutex held.
    void _save_call_status(bool in_call, const std::string& call_info = "", const std::string& codec = "");
    // Publishes the incoming-call notice for `caller`; false without an MQTT client.
    bool publish_incoming_call(const std::string& caller);

protected:
    using Lock = std::unique_lock<std::mutex>;
    Lock lock() const { return Lock(*state_mu_); }
    // Logs and reports a registration change (status record, on_reg_state) when the state
    // differs from the last one reported. Call without the state mutex held.
    void report_registration();
    // Stop-ring callback, errors ignored. Call without the state mutex held.
    void stop_ring();

    std::shared_ptr<common::Clock> clock_;
    std::shared_ptr<std::mutex> state_mu_;

    // Guarded by *state_mu_.
    std::string server_, username_, password_;
    std::string console_name_;
    bool registered_ = false;
    bool was_registered_ = false;
    std::shared_ptr<Call> current_call_;
    std::vector<std::string> enabled_codecs_{"PCMU", "PCMA"};
    bool echo_cancel_ = false;
    bool noise_cancel_ = false;
    std::string local_ip_override_;
    std::string current_codec_ = "PCMU";
    bool music_broadcast_active_ = false;
    std::shared_ptr<CallMedia> rtp_;
    std::string call_peer_ip_;  // where the current incoming call came from
    bool is_outgoing_call_ = false;
    SipVideoSettings video_;
    std::function<void()> on_call_video_start_, on_call_video_end_;
    PublishFn publish_;
    std::shared_ptr<AccountCallback> account_cb_;
    std::function<void()> stop_ring_cb_;
    std::filesystem::path status_base_;

private:
    std::mutex status_write_mu_;    // keeps writes in order; taken before the state mutex
    common::Outbox status_outbox_;  // the status publishes, in the order of the writes
    DoorListCache doors_;
};

}  // namespace qiv::telephony
