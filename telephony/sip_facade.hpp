#pragma once
// The facade through which the backend drives SIP, shaped like a classic SIP library: a root
// (`Lib`) that gets a transport and an account, the account, and the call objects and
// callbacks of sip_client.hpp. The root owns one client; which engine it is decides who does
// the work. Nothing here throws to the backend.
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "telephony/sip_client.hpp"
#include "telephony/sip_types.hpp"

namespace qiv::common {
class Clock;
}

namespace qiv::telephony {

// The facade's error type; failures are logged, nothing raises it.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Transport {
public:
    explicit Transport(TransportInfo info) : info_(std::move(info)) {}
    TransportInfo info() const { return info_; }

private:
    TransportInfo info_;
};

class Account {
public:
    explicit Account(std::shared_ptr<SIPClient> client) : client_(std::move(client)) {}
    AccountInfo info() const;
    void set_callback(std::shared_ptr<AccountCallback> cb);
    // true: a fresh registration; false: nothing.
    void set_registration(bool active);
    // Unregisters (`delete` in the classic library).
    void delete_();
    std::shared_ptr<Call> make_call(const std::string& uri, std::shared_ptr<CallCallback> cb = nullptr);

private:
    std::shared_ptr<SIPClient> client_;
};

class Lib {
public:
    // A root with the console's own user agent.
    explicit Lib(std::shared_ptr<common::Clock> clock = nullptr);
    // A root over another engine's client.
    explicit Lib(std::shared_ptr<SIPClient> client);

    void init(const LogConfig& log_cfg = {});
    void start();
    std::shared_ptr<Transport> create_transport(TransportType type, const TransportConfig& config);
    std::shared_ptr<Account> create_account(const AccountConfig& config);
    // Levels 0..1 or 0..100 (a level above 1 is divided by 100).
    void conf_set_tx_level(int slot, double level);
    void conf_set_rx_level(int slot, double level);
    void set_codec_priority(const std::string& codec, int priority);
    void conf_connect(int src, int dst);
    std::vector<std::string> enum_codecs() const;
    // A scope object whose entry and exit do nothing.
    struct AutoLock {};
    AutoLock auto_lock() const { return {}; }
    void destroy();

    const std::shared_ptr<SIPClient>& _client() const { return client_; }

private:
    std::shared_ptr<SIPClient> client_;
};

}  // namespace qiv::telephony
