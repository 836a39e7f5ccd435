/*
 * Holds the state of a SIP client and reports it outward: settings, registration, the current call
 * and its media sit behind one mutex, and each change is turned into a JSON status file and an
 * MQTT message. Registration changes pass through report_registration(), which leads to
 * _save_call_status() and then to the account callback. The recurring pattern is to copy what is
 * needed under the lock, release it, and only then log, write files or run callbacks. Call objects
 * are thin handles that forward to the client while it still exists; placing a call yields no Call
 * here.
 */
#include "telephony/sip_client.hpp"

#include <unistd.h>

#include <exception>

#include "common/clock.hpp"
#include "common/exception_text.hpp"
#include "common/fs.hpp"
#include "common/store_file.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace qiv::telephony {

const char* call_state_text(CallState state) {
    switch (state) {
        case CallState::NULL_:
            return "NULL";
        case CallState::CALLING:
            return "CALLING";
        case CallState::INCOMING:
            return "INCOMING";
        case CallState::EARLY:
            return "RINGING";
        case CallState::CONNECTING:
            return "CONNECTING";
        case CallState::CONFIRMED:
            return "CONFIRMED";
        case CallState::DISCONNECTED:
            return "DISCONNECTED";
    }
    // Reached only when the value matches no enumerator, for example after a cast from an integer,
    // so callers get a printable string in that case too.
    return "NULL";
}

// ---- Call ----

Call::Call(std::weak_ptr<SIPClient> client, std::shared_ptr<std::mutex> state_mu, std::string remote_uri,
           CallState state)
    : client_(std::move(client)), state_mu_(std::move(state_mu)) {
    _info.remote_uri = std::move(remote_uri);
    // No lock is taken although the name asks for one: the object is still being constructed, so
    // no other thread can reach it yet.
    set_state_locked(state);
}

// Returns a copy made under the mutex, so state and state_text in the result belong to the same
// moment and stay valid after later changes.
CallInfo Call::info() const {
    std::lock_guard lk(*state_mu_);
    return _info;
}

void Call::set_callback(std::shared_ptr<CallCallback> cb) {
    std::lock_guard lk(*state_mu_);
    callback_ = std::move(cb);
}

// The caller must already hold *state_mu_. It is a plain std::mutex, so locking it again here
// would deadlock. Changing the state only through this method keeps state_text in step with it.
void Call::set_state_locked(CallState state) {
    _info.state = state;
    _info.state_text = call_state_text(state);
}

void Call::answer(int code, const std::string&) {
    // The call holds its client weakly, so a Call that outlives the client turns this into a
    // no-op. While the request runs, the temporary shared_ptr keeps the client alive.
    if (auto c = client_.lock()) c->_answer_call(code);
}

void Call::hangup() {
    if (auto c = client_.lock()) c->_hangup();
}

// ---- SIPClient ----

SIPClient::SIPClient(std::shared_ptr<common::Clock> clock)
    : clock_(clock ? std::move(clock) : common::system_clock()),
      state_mu_(std::make_shared<std::mutex>()),
      doors_(clock_) {}

SIPClient::~SIPClient() = default;

void SIPClient::set_listen_port(int) {}
int SIPClient::listen_port() const {
    return 0;
}
std::string SIPClient::current_local_ip() const {
    return {};
}
void SIPClient::set_registration(bool) {}

// The flag is cleared in its own scope because report_registration() takes the lock itself.
// Calling this while already unregistered reports nothing, as that method reacts only to a change.
void SIPClient::_unregister() {
    {
        auto lk = lock();
        registered_ = false;
    }
    report_registration();
}

namespace {
// Accepts either a fraction or a percentage: 0.8 stays 0.8 and 80 becomes 0.8. The border is 1.0,
// which means full level and not one percent; a value just above it, such as 1.5, is read as a
// percentage and becomes 0.015.
double facade_level(double level) {
    return level > 1.0 ? level / 100.0 : level;
}
}  // namespace

void SIPClient::conf_set_tx_level(double level) {
    // The local shared_ptr keeps the media object alive even if the client drops rtp_ meanwhile;
    // with no media the level is discarded, not stored for later.
    auto media = rtp();
    if (media) media->set_tx_level(facade_level(level));
}

void SIPClient::conf_set_rx_level(double level) {
    auto media = rtp();
    if (media) media->set_rx_level(facade_level(level));
}

void SIPClient::destroy() {}

// The result is always nullptr, so callers must test it before use; the callback is never invoked.
std::shared_ptr<Call> SIPClient::_make_call(const std::string& uri, std::shared_ptr<CallCallback>) {
    common::log("⚠️ SIP calls are not available in this engine: " + uri);
    return nullptr;
}
void SIPClient::_answer_call(int) {}
void SIPClient::_hangup() {}
bool SIPClient::send_dtmf_info(const std::string&, int, const std::string&) {
    return false;
}

void SIPClient::set_mqtt_client(PublishFn publish) {
    auto lk = lock();
    publish_ = std::move(publish);
}

// Only an absolute path is kept: " /data/app// " becomes "/data/app", and "/" survives because the
// loop stops at one character. A relative or blank path clears the setting, which makes
// get_status_file_path() use its fallback.
void SIPClient::set_status_file_base_path(const std::string& path) {
    std::string p = common::trim(path);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    auto lk = lock();
    status_base_ = (!p.empty() && p.front() == '/') ? std::filesystem::path(p) : std::filesystem::path();
}

std::filesystem::path SIPClient::get_status_file_path() const {
    std::filesystem::path base;
    {
        auto lk = lock();
        base = status_base_;
    }
    if (base.empty()) {
        std::error_code ec;
        const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        // Without a configured base, the directory of the running executable is used:
        // /opt/app/bin/server gives /opt/app/bin/Support/sip_status.json. If the link cannot be
        // read, the working directory takes its place; the error_code overloads keep both lookups
        // from throwing filesystem errors.
        base = ec ? std::filesystem::current_path(ec) : exe.parent_path();
    }
    return base / "Support" / "sip_status.json";
}

void SIPClient::set_stop_ring_callback(std::function<void()> callback) {
    auto lk = lock();
    stop_ring_cb_ = std::move(callback);
}

void SIPClient::set_account_callback(std::shared_ptr<AccountCallback> callback) {
    auto lk = lock();
    account_cb_ = std::move(callback);
}

void SIPClient::set_console_name(const std::string& name) {
    auto lk = lock();
    console_name_ = name;
}
std::string SIPClient::console_name() const {
    auto lk = lock();
    return console_name_;
}
void SIPClient::set_enabled_codecs(std::vector<std::string> codecs) {
    // Normalising happens on the caller's own copy before locking, so " pcmu " is stored as "PCMU"
    // and the lock covers just the move.
    for (auto& c : codecs) c = common::to_upper(common::trim(c));
    auto lk = lock();
    enabled_codecs_ = std::move(codecs);
}
std::vector<std::string> SIPClient::enabled_codecs() const {
    auto lk = lock();
    return enabled_codecs_;
}
void SIPClient::set_echo_cancel(bool on) {
    auto lk = lock();
    echo_cancel_ = on;
}
bool SIPClient::echo_cancel() const {
    auto lk = lock();
    return echo_cancel_;
}
void SIPClient::set_noise_cancel(bool on) {
    auto lk = lock();
    noise_cancel_ = on;
}
bool SIPClient::noise_cancel() const {
    auto lk = lock();
    return noise_cancel_;
}
void SIPClient::set_local_ip_override(const std::string& ip) {
    auto lk = lock();
    local_ip_override_ = common::trim(ip);
}
std::string SIPClient::local_ip_override() const {
    auto lk = lock();
    return local_ip_override_;
}
void SIPClient::set_video(const SipVideoSettings& video, std::function<void()> on_start,
                          std::function<void()> on_end) {
    auto lk = lock();
    video_ = video;
    on_call_video_start_ = std::move(on_start);
    on_call_video_end_ = std::move(on_end);
}

std::string SIPClient::server() const {
    auto lk = lock();
    return server_;
}
std::string SIPClient::username() const {
    auto lk = lock();
    return username_;
}
bool SIPClient::registered() const {
    auto lk = lock();
    return registered_;
}
std::shared_ptr<Call> SIPClient::current_call() const {
    auto lk = lock();
    return current_call_;
}
std::shared_ptr<CallMedia> SIPClient::rtp() const {
    auto lk = lock();
    return rtp_;
}
std::string SIPClient::current_codec() const {
    auto lk = lock();
    return current_codec_;
}
bool SIPClient::music_broadcast_active() const {
    auto lk = lock();
    return music_broadcast_active_;
}
void SIPClient::set_music_broadcast_active(bool on) {
    auto lk = lock();
    music_broadcast_active_ = on;
}

AccountInfo SIPClient::account_info() const {
    auto lk = lock();
    AccountInfo info;
    // The status, reason and expiry below are fixed values derived from the registered_ flag, not
    // taken from a server reply. When unregistered, those fields keep the defaults of AccountInfo.
    info.uri = "sip:" + username_ + "@" + server_;
    info.reg_active = registered_;
    if (registered_) {
        info.reg_status = 200;
        info.reg_reason = "OK";
        info.reg_expires = 3600;
    }
    return info;
}

void SIPClient::_save_call_status(bool in_call, const std::string& call_info, const std::string& codec) {
    // The file is written in the order of the states; the publish follows in the same order once
    // the lock is released (a hang-up runs here on the broker client's network thread).
    auto order = status_outbox_.hold(status_write_mu_);
    SipStatus s;
    PublishFn publish;
    bool call_exists = false;
    std::shared_ptr<CallMedia> media;
    {
        // One lock scope gathers all fields, so the snapshot cannot mix values from before and
        // after a change. It must end before get_status_file_path() below, which locks again.
        auto lk = lock();
        s.console_name = console_name_.empty() ? username_ : console_name_;
        s.sip_ext = username_;
        s.registered = registered_;
        s.in_call = in_call;
        s.call_info = call_info;
        // The peer address is reported only during a call that came in; for outgoing calls and
        // when idle it stays empty.
        s.peer_ip = in_call && !is_outgoing_call_ ? call_peer_ip_ : std::string();
        s.codec = codec.empty() ? current_codec_ : codec;
        publish = publish_;
        call_exists = current_call_ != nullptr;
        media = rtp_;
    }
    if (!in_call && call_exists)
        common::log("⚠️ SIP status written as not in call while a call object exists");
    if (media) s.music_playing = media->music_playing();
    const auto path = get_status_file_path();
    if (in_call) {
        try {
            // The device list is looked up beside the status file, in the same Support directory.
            // A failed match only leaves the id empty, so the status is still written.
            s.fanvil_id = doors_.match(path.parent_path() / "fanvil_devices.json", s.call_info, s.peer_ip);
        } catch (const std::exception&) {
            s.fanvil_id.clear();
        }
    }
    const std::string text = sip_status_json(s);
    std::string error;
    // A failed write is logged but does not stop the publish, so MQTT listeners can still receive
    // a state that never reached the disk.
    if (common::write_store(path, text, &error)) {
        common::log("📞 SIP status saved: registered=" + std::string(s.registered ? "True" : "False") +
                    ", in_call=" + (s.in_call ? "True" : "False") +
                    ", call_info=" + common::utf8_substr(s.call_info, 0, 50) + ", console=" + s.console_name);
    } else {
        common::log("⚠️ Could not write sip_status.json to " + path.string() + ": " + error);
    }
    if (!publish) return;
    // The task owns its copies of the publish function and the text, so it sends exactly the JSON
    // prepared above even if the state or the publisher has changed by the time it runs.
    status_outbox_.add([publish = std::move(publish), text] {
        try {
            if (publish(kSipStatusTopic, text, 0, true))
                common::log("📡 SIP status published to MQTT");
            else
                common::log("⚠️ SIP status MQTT publish failed: not sent");
        } catch (const std::exception& e) {
            common::log(std::string("⚠️ SIP status MQTT publish failed: ") + e.what());
        }
    });
}

// Unlike the status, this notice skips the outbox and is sent directly on the calling thread, so
// the caller learns the outcome. False covers a missing publisher, a refused send and a
// std::exception alike.
bool SIPClient::publish_incoming_call(const std::string& caller) {
    IncomingCallNotice n;
    PublishFn publish;
    {
        auto lk = lock();
        n.console_name = console_name_.empty() ? username_ : console_name_;
        n.sip_ext = username_;
        n.caller = caller;
        n.peer_ip = call_peer_ip_;
        n.registrar = server_;
        publish = publish_;
    }
    if (!publish) {
        common::log("⚠️ Cannot publish incoming call: _mqtt_client not set");
        return false;
    }
    try {
        return publish(kSipIncomingTopic, incoming_call_notice_json(n), 0, false);
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ Incoming call MQTT publish failed: ") + e.what());
        return false;
    }
}

void SIPClient::report_registration() {
    bool now_registered = false;
    bool no_call = false;
    std::shared_ptr<AccountCallback> cb;
    {
        auto lk = lock();
        // Comparing and updating was_registered_ under the same lock means two threads cannot both
        // report one change. Going from false to true passes once; a second call with true returns
        // here.
        if (registered_ == was_registered_) return;
        was_registered_ = registered_;
        now_registered = registered_;
        no_call = current_call_ == nullptr;
        cb = account_cb_;
    }
    common::log(std::string("📞 SIP registration status changed: registered=") +
                (now_registered ? "True" : "False"));
    // Skipped while a call exists, because writing in_call=false would overwrite the status of
    // that call.
    if (no_call) _save_call_status(false);
    if (!cb) return;
    try {
        // Runs with the state lock released, so the callback may use the client's getters.
        // Exceptions stop here and do not reach whoever triggered the report.
        cb->on_reg_state();
    } catch (const std::exception& e) {
        common::log(std::string("Error in on_reg_state callback: ") + e.what());
    } catch (...) {
        common::log("Error in on_reg_state callback: unknown error");
    }
}

void SIPClient::stop_ring() {
    std::function<void()> cb;
    {
        auto lk = lock();
        // The callback is copied and run outside the lock, so it may replace itself through
        // set_stop_ring_callback() without destroying the function being executed.
        cb = stop_ring_cb_;
    }
    if (!cb) return;
    try {
        cb();
    } catch (...) {
        common::log("⚠️ Stopping the ring failed: " + common::current_exception_text());
    }
}

}  // namespace qiv::telephony
