#pragma once
// The console's own SIP user agent: one UDP socket, one account, registration with MD5
// digest, answers outside calls. Timers (re-registration, retries, unanswered requests) run
// from the receive loop against the client's clock, so tests drive them with a FakeClock.
#include <chrono>
#include <condition_variable>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runtime/job_queue.hpp"
#include "telephony/sip_client.hpp"
#include "telephony/rtp_handler.hpp"
#include "telephony/sip_message.hpp"
#include "telephony/sip_transport.hpp"

namespace qiv::telephony {

class SipUserAgent : public SIPClient {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    static constexpr int kRegisterExpires = 3600;
    // Re-registration at 80 % of the requested time, earlier when the registrar grants less.
    static constexpr std::chrono::seconds kRefreshInterval{2880};
    // A REGISTER with no final answer within this time counts as failed.
    static constexpr std::chrono::seconds kAnswerTimeout{5};
    // Retries after failures wait 5 s, 10 s, 20 s ... at most 5 min.
    static constexpr std::chrono::seconds kRetryFirst{5};
    static constexpr std::chrono::seconds kRetryMax{300};
    // Challenges answered within one registration attempt (each nonce only once).
    static constexpr int kMaxChallenges = 2;

    explicit SipUserAgent(std::shared_ptr<common::Clock> clock = nullptr);
    ~SipUserAgent() override;

    void set_listen_port(int port) override;
    int listen_port() const override;
    std::string current_local_ip() const override;
    void create_account(const AccountConfig& config) override;
    void set_registration(bool active) override;
    void _unregister() override;
    void destroy() override;

    // Calls: one at a time.
    std::shared_ptr<Call> _make_call(const std::string& uri,
                                     std::shared_ptr<CallCallback> cb = nullptr) override;
    void _answer_call(int code = 200) override;
    void _hangup() override;
    bool send_dtmf_info(const std::string& code = "#", int duration_ms = 160,
                        const std::string& transport = "both") override;
    // Local RTP port of every call (10000).
    void set_rtp_port(int port);
    // Whether the current call's answer or offer may use G.722.
    bool hd_audio_enabled() const;

    // A fresh registration: new Call-ID, tag and branch, CSeq 1.
    void _register();
    // Runs what is due: unanswered REGISTERs, retries, re-registration, binding expiry.
    // The receive loop calls it after every datagram and time-out.
    void poll_timers();

    std::string local_ip() const;
    // A REGISTER awaits its final answer.
    bool register_pending() const;
    // CSeq of the last REGISTER sent in the registration dialog.
    long register_cseq() const;

protected:
    // Call half of the agent: requests and responses that belong to calls.
    virtual void handle_call_request(const std::string& method, const std::string& msg,
                                     const sip::Endpoint& src);
    virtual void handle_call_response(int code, const sip::CSeq& cseq, const std::string& msg,
                                      const sip::Endpoint& src);

    // With the state mutex held.
    bool send_to_locked(const std::string& text, const std::string& ip, int port);
    bool send_locked(const std::string& text);  // to the registrar at port 5060
    std::string ensure_local_tag_locked();
    std::string compute_local_ip(const std::string& server, const std::string& override_ip) const;

    // Guarded by the state mutex (see SIPClient).
    std::string local_ip_;
    int local_port_ = 5062;
    std::string tag_;  // local tag of every dialog: the first registration tag
    std::optional<sip::Endpoint> incoming_peer_;
    std::optional<sip::Endpoint> last_response_src_;
    SipSocket socket_;  // fd and thread; opened and closed with the state mutex held

private:
    // The call half (sip_calls.cpp); all with the state mutex held unless said otherwise.
    std::string call_address_locked(const std::optional<sip::Endpoint>& peer);
    std::string sdp_locked(bool offer, const std::string& codec) const;
    void send_invite_locked(bool with_credentials);
    void send_ack_locked();
    void send_bye_locked();
    bool send_info_locked(char digit, int duration_ms);
    std::string dialog_from_locked(bool with_port) const;
    std::string dialog_to_locked() const;
    // A request of the current call (CSeq as it stands) toward the remote URI.
    sip::Request dialog_request_locked(const std::string& method, const std::string& branch,
                                       bool from_with_port) const;
    bool in_dialog_locked(const std::string& msg) const;
    void send_incoming_response_locked(const std::string& status, const std::vector<std::string>& headers,
                                       const std::string& body = {});
    void reply_locked(const std::string& msg, const std::string& status, const sip::Endpoint& to,
                      const std::vector<std::string>& headers = {"Content-Length: 0"},
                      const std::string& body = {});
    bool hd_enabled_locked() const;
    std::string contact_locked() const;
    void on_invite(const std::string& msg, const sip::Endpoint& src);
    void on_bye(const std::string& msg, const sip::Endpoint& src);
    void on_cancel(const std::string& msg, const sip::Endpoint& src);
    void on_info(const std::string& msg, const sip::Endpoint& src);
    void on_invite_response(int code, const std::string& msg);
    // Without the state mutex: drop the call, stop its media, write the status.
    void clear_call(int code = 0, const std::string& reason = {});
    std::shared_ptr<RTPHandler> new_media_locked();
    // Codec, media-silence alarm (clears the call) and start toward remote_rtp_.
    void start_media_locked(const std::string& codec);
    void start_ringing();
    void stop_ringing();  // without the state mutex
    void ring_loop(std::stop_token st);
    void notify_call(bool media);  // call callback, without the state mutex

    // Call state, guarded by the state mutex.
    std::string call_id_, call_branch_, peer_tag_;
    long call_cseq_ = 1;
    int rtp_port_ = 10000;
    std::shared_ptr<RTPHandler> media_;  // the same engine as rtp_
    std::string invite_;                 // the incoming INVITE, copied into its responses
    std::optional<sip::Endpoint> outgoing_peer_, remote_rtp_, ok_contact_;
    std::string call_ip_;
    std::string remote_uri_;
    std::vector<int> offered_pts_;
    std::shared_ptr<CallCallback> call_cb_;
    std::string call_auth_nonce_;
    std::mutex ring_mu_;  // the repeater thread; taken before the state mutex
    std::jthread ringing_;

    struct Pending {  // the REGISTER awaiting its final answer
        long cseq = 0;
        bool unregister = false;
        TimePoint deadline{};
    };

    void on_datagram(std::optional<std::string_view> data, const sip::Endpoint& src);
    void handle_response(const std::string& msg, const sip::Endpoint& src);
    void handle_register_response(int code, const sip::CSeq& cseq, const std::string& msg,
                                  const sip::Endpoint& src);
    void answer_options(const std::string& msg, const sip::Endpoint& src);
    void send_register_locked(bool unregister, bool with_credentials);
    void next_register_locked();  // same dialog, CSeq + 1
    void schedule_retry_locked();
    void stop_socket();

    // Registration dialog and digest state, guarded by the state mutex.
    std::string reg_call_id_, reg_branch_, reg_tag_;
    long reg_cseq_ = 1;
    std::string realm_, nonce_;
    std::string auth_header_ = "Authorization";
    std::string answered_nonce_;
    int challenges_ = 0;
    int failures_ = 0;
    std::optional<std::string> server_ip_;
    std::optional<Pending> pending_;
    std::optional<TimePoint> refresh_at_, retry_at_, binding_expires_at_;
    bool unreg_pending_ = false;
    bool unreg_done_ = false;
    std::optional<long> unreg_expected_cseq_;
    std::condition_variable unreg_cv_;
    int timeouts_in_row_ = 0;
    // Serialises account creation, destroy and teardown (socket and receive thread); never
    // taken by the receive thread, and taken before the state mutex.
    std::mutex lifecycle_mu_;
    // The call cleared by the media-silence alarm, off the media's own receive thread (which
    // the clearing stops and joins).
    runtime::JobQueue silence_jobs_{"sip-no-rtp", 1, runtime::JobQueue::WhenFull::refuse};
};

}  // namespace qiv::telephony
