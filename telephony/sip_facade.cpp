/*
 * Passes the facade's calls on to one SIPClient, which Lib and the accounts it creates share, so
 * registration and call state live in that client and not here. Lib catches standard exceptions
 * from account creation and from destroy and only logs them. create_account therefore returns an
 * Account even when the engine failed, and the caller learns the outcome from the account's info.
 */
#include "telephony/sip_facade.hpp"

#include <exception>

#include "common/clock.hpp"
#include "common/log.hpp"
#include "telephony/sip_user_agent.hpp"

namespace qiv::telephony {

AccountInfo Account::info() const {
    return client_->account_info();
}

void Account::set_callback(std::shared_ptr<AccountCallback> cb) {
    // A plain pointer that owns nothing: it is valid only as long as this Account lives.
    if (cb) cb->account = this;
    client_->set_account_callback(std::move(cb));
}

void Account::set_registration(bool active) {
    client_->set_registration(active);
}

void Account::delete_() {
    client_->_unregister();
}

std::shared_ptr<Call> Account::make_call(const std::string& uri, std::shared_ptr<CallCallback> cb) {
    return client_->_make_call(uri, std::move(cb));
}

Lib::Lib(std::shared_ptr<common::Clock> clock) : client_(std::make_shared<SipUserAgent>(std::move(clock))) {}

Lib::Lib(std::shared_ptr<SIPClient> client) : client_(std::move(client)) {}

// Accepted and ignored: log settings, codec priorities and conference links change nothing, and
// the codec list is empty.
void Lib::init(const LogConfig&) {}
void Lib::start() {}
void Lib::set_codec_priority(const std::string&, int) {}
void Lib::conf_connect(int, int) {}
std::vector<std::string> Lib::enum_codecs() const {
    return {};
}

std::shared_ptr<Transport> Lib::create_transport(TransportType, const TransportConfig& config) {
    client_->set_listen_port(config.port);
    // Address and port are read back from the client after the port was set, not copied from
    // config.
    return std::make_shared<Transport>(TransportInfo{client_->current_local_ip(), client_->listen_port()});
}

std::shared_ptr<Account> Lib::create_account(const AccountConfig& config) {
    if (client_->registered()) {
        common::log("🔄 Cleaning up previous account before creating new one...");
        try {
            client_->_unregister();
            // The wait goes through the client's clock. If _unregister throws, the wait is skipped
            // and the new account is still created.
            client_->clock()->sleep_for(std::chrono::milliseconds(200));
        } catch (const std::exception& e) {
            common::log(std::string("⚠️ Error cleaning up previous account: ") + e.what());
        }
    }
    try {
        client_->create_account(config);
    } catch (const std::exception& e) {
        common::log(std::string("❌ SIP error: ") + e.what());
    }
    return std::make_shared<Account>(client_);
}

void Lib::conf_set_tx_level(int, double level) {
    client_->conf_set_tx_level(level);
}
void Lib::conf_set_rx_level(int, double level) {
    client_->conf_set_rx_level(level);
}

void Lib::destroy() {
    try {
        client_->destroy();
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ SIP destroy failed: ") + e.what());
    }
}

}  // namespace qiv::telephony
