#pragma once
// The console's own SIP user agent: one UDP socket, one account, registration with MD5
// digest, answers outside calls. Timers (re-registration, retries, unanswered requests) run
// from the receive loop against the client's clock, so tests drive them with a FakeClock.
#include <chrono>
#include <condition_variable>
#include <optional>
#include <string>
#include <string_view>

#include "telephony/sip_client.hpp"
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

    // A fresh registration: new Call-ID, tag and branch, CSeq 1.
    void _register();
    // Runs what is due: unanswered REGISTERs, retries, re-registration, binding expiry.
    // The receive loop calls it after every datagram and time-out.
    void poll_timers();

    std::string local_ip() const;
    // A REGISTER awaits its final answer.
    bool register_pending() const;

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
};

}  // namespace qiv::telephony
