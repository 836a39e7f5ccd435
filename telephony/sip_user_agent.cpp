/*
 * Owns the agent's UDP socket and the first half of its message handling. create_account ends the
 * previous registration, replaces the socket, tests that receiving works and then registers. From
 * then on the receive thread passes each datagram or time-out to on_datagram, which hands
 * responses, OPTIONS and call requests to their handlers and runs the timers. Shared state is
 * guarded by the state mutex, with lifecycle_mu_ taken before it. The receive thread locks the
 * state mutex itself, so it must be stopped while that mutex is free.
 */
#include "telephony/sip_user_agent.hpp"

#include <exception>

#include "common/clock.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace qiv::telephony {

namespace {

// on_datagram knows the self-test packet by this text, so it has to stay a part of kSelfTest.
constexpr std::string_view kSelfTestMarker = "CSeq: 0 TEST";
const std::string kSelfTest = "SIP/2.0 100 TEST\r\nCSeq: 0 TEST\r\n\r\n";

bool loopback(const std::string& ip) {
    return ip.rfind("127.", 0) == 0;
}

}  // namespace

SipUserAgent::SipUserAgent(std::shared_ptr<common::Clock> clock) : SIPClient(std::move(clock)) {}

SipUserAgent::~SipUserAgent() {
    // Stopped first, because its job clears a call and would otherwise work on an agent that is
    // being torn down.
    silence_jobs_.stop();
    stop_ringing();
    std::lock_guard life(lifecycle_mu_);
    stop_socket();
}

// The socket is bound to this port only in create_account; one that is already open stays where it
// is.
void SipUserAgent::set_listen_port(int port) {
    auto lk = lock();
    local_port_ = port;
}

int SipUserAgent::listen_port() const {
    auto lk = lock();
    return local_port_;
}

std::string SipUserAgent::current_local_ip() const {
    return local_ip();
}

std::string SipUserAgent::local_ip() const {
    auto lk = lock();
    return local_ip_;
}

std::string SipUserAgent::compute_local_ip(const std::string& server, const std::string& override_ip) const {
    if (!override_ip.empty() && !loopback(override_ip)) {
        common::log("📞 SIP local_ip override: " + override_ip);
        return override_ip;
    }
    if (server.empty()) {
        common::log("⚠️ SIP server not set, using 127.0.0.1");
        return "127.0.0.1";
    }
    if (auto ip = resolve_ipv4(server)) {
        // The second port is tried only when the first yields no usable address.
        for (int port : {5060, 80}) {
            auto local = local_address_toward(*ip, port);
            if (local && *local != "127.0.0.1" && *local != "0.0.0.0") return *local;
        }
    }
    common::log("⚠️ Could not determine local IP, using 127.0.0.1 - SIP registration will likely fail!");
    return "127.0.0.1";
}

// The caller holds lifecycle_mu_ but not the state mutex: stop() joins the receive thread, which
// may be waiting for that mutex in on_datagram.
void SipUserAgent::stop_socket() {
    // The receive thread takes the state mutex; stop it before closing under the mutex.
    socket_.stop();
    auto lk = lock();
    socket_.close();
}

// Blocks the caller through its pauses and waits, and reports failure only in the log. It must not
// run on the receive thread, which it stops and joins.
void SipUserAgent::create_account(const AccountConfig& config) {
    std::lock_guard life(lifecycle_mu_);
    // 1. End the previous registration.
    bool was_registered = false, pending = false;
    {
        auto lk = lock();
        was_registered = registered_;
        pending = unreg_pending_;
    }
    // A live registration is ended here with a short pause for the answer; the receive loop is
    // still running to take it. If an UNREGISTER is already under way, the other branch waits for
    // that one instead of sending a second.
    if (was_registered && !pending) {
        common::log("🔄 Unregistering previous account before creating new one...");
        _unregister();
        if (socket_.is_open()) clock_->sleep_for(std::chrono::milliseconds(300));
    } else if (pending) {
        auto lk = lock();
        // The wait releases the state mutex, so the receive thread can process the answer and
        // clear unreg_pending_. The predicate also covers an answer that came before the wait
        // began.
        const bool done = unreg_cv_.wait_for(lk, std::chrono::seconds(5), [&] { return !unreg_pending_; });
        common::log(done ? "✅ Previous UNREGISTER completed"
                         : "⚠️ UNREGISTER timeout, proceeding anyway");
    }
    // 2. Close the old socket.
    if (socket_.is_open()) {
        socket_.stop();
        clock_->sleep_for(std::chrono::milliseconds(100));
        auto lk = lock();
        socket_.close();
    }
    // 3. Forget the old state; 4. take the new account.
    std::shared_ptr<CallMedia> old_media;
    std::string override_ip;
    {
        auto lk = lock();
        registered_ = false;
        was_registered_ = false;
        current_call_.reset();
        // Only moved out here; it is stopped below once the mutex is free, since stopping media
        // may have to join a thread.
        old_media = std::move(rtp_);
        server_ = common::trim(config.domain);
        username_ = config.username;
        password_ = config.password;
        override_ip = local_ip_override_;
    }
    if (old_media) old_media->stop();
    const std::string server = common::trim(config.domain);
    // Both lookups run without the state mutex, because a slow DNS answer would otherwise hold up
    // everyone who needs it.
    const std::string ip = compute_local_ip(server, override_ip);
    const auto server_ip = resolve_ipv4(server);
    int port = 0;
    {
        auto lk = lock();
        local_ip_ = ip;
        server_ip_ = server_ip;
        reg_call_id_ = sip::new_call_id(ip);
        reg_branch_ = sip::new_branch();
        reg_cseq_ = 1;
        reg_tag_.clear();
        realm_.clear();
        nonce_.clear();
        answered_nonce_.clear();
        challenges_ = failures_ = 0;
        // Cleared before the new receive loop starts, so that poll_timers finds no deadline left
        // from the previous account.
        pending_.reset();
        refresh_at_.reset();
        retry_at_.reset();
        binding_expires_at_.reset();
        port = local_port_;
    }
    try {
        // 5. Bind.
        std::string error;
        bool bound = false;
        {
            auto lk = lock();
            if (!override_ip.empty() && !loopback(override_ip)) {
                // When the override cannot be bound, the socket takes all addresses instead, while
                // local_ip_ keeps the override.
                bound = socket_.open(override_ip, port, &error);
                if (!bound)
                    common::log("⚠️ SIP bind to " + override_ip + " failed (" + error +
                                "); falling back to 0.0.0.0");
            }
            if (!bound) bound = socket_.open("0.0.0.0", port, &error);
        }
        // The new account data stays stored, but there is no socket, so sends fail until a later
        // create_account succeeds in binding.
        if (!bound) {
            common::log("❌ SIP error: cannot bind UDP port " + std::to_string(port) + ": " + error);
            return;
        }
        // 6. Diagnostic: is the port really ours?
        std::string probe_error;
        // Failure is the wanted result here: our own socket should already hold the port.
        if (udp_port_free("127.0.0.1", port, &probe_error))
            common::log("⚠️ SIP port " + std::to_string(port) + " on 127.0.0.1 is still free to bind");
        else
            common::log("ℹ️ SIP port " + std::to_string(port) + " check: " + probe_error + " (expected)");
        // 7. Receive loop and self-test.
        socket_.start([this](std::optional<std::string_view> data,
                             const sip::Endpoint& src) { on_datagram(data, src); },
                      "SIP-Receive");
        // The pauses are taken without the state mutex, as on_datagram needs it before it can log
        // the self-test packet.
        clock_->sleep_for(std::chrono::milliseconds(200));
        {
            auto lk = lock();
            send_to_locked(kSelfTest, "127.0.0.1", port);
        }
        clock_->sleep_for(std::chrono::milliseconds(300));
        if (ip != "127.0.0.1") {
            {
                auto lk = lock();
                send_to_locked(kSelfTest, ip, port);
            }
            clock_->sleep_for(std::chrono::milliseconds(300));
        }
        // 8. Network check (a connected UDP socket sends nothing).
        if (!server.empty()) {
            // This shows only that the system has a route to the server; whether a registrar
            // answers is learned from the REGISTER.
            if (server_ip && local_address_toward(*server_ip, 5060))
                common::log("✅ SIP server " + server + ":5060 is reachable");
            else
                common::log("⚠️ SIP server " + server + ":5060 is not reachable");
        }
        // 9. Register.
        common::log("📞 Registering new SIP account: " + config.username + "@" + server);
        _register();
    } catch (const std::exception& e) {
        common::log(std::string("❌ SIP error: ") + e.what());
    }
}

// Passing false changes nothing; _unregister() is the call that ends a registration.
void SipUserAgent::set_registration(bool active) {
    if (active) _register();
}

// Sends no UNREGISTER. The receive thread is gone before the timers are cleared, so it cannot set
// them again, and the media is stopped after the state mutex is released.
void SipUserAgent::destroy() {
    stop_ringing();
    std::lock_guard life(lifecycle_mu_);
    stop_socket();
    std::shared_ptr<CallMedia> media;
    {
        auto lk = lock();
        media = rtp_;
        pending_.reset();
        refresh_at_.reset();
        retry_at_.reset();
    }
    if (media) media->stop();
}

// True means the datagram was handed to the system, not that it arrived. Failures are logged here,
// so callers need not do so.
bool SipUserAgent::send_to_locked(const std::string& text, const std::string& ip, int port) {
    if (!socket_.is_open()) {
        common::log("❌ SIP send: no socket, cannot send to " + ip + ":" + std::to_string(port));
        return false;
    }
    std::string error;
    if (!socket_.send_to(text, ip, port, &error)) {
        common::log("❌ SIP send OSError to " + ip + ":" + std::to_string(port) + ": " + error);
        return false;
    }
    return true;
}

bool SipUserAgent::send_locked(const std::string& text) {
    if (server_.empty()) {
        common::log("⚠️ SIP _send: no server set, cannot send");
        return false;
    }
    // A lookup that failed in create_account is tried again here, and its result is kept for later
    // sends.
    if (!server_ip_) server_ip_ = resolve_ipv4(server_);
    if (!server_ip_) {
        common::log("❌ SIP send error to " + server_ + ":5060: cannot resolve host");
        return false;
    }
    return send_to_locked(text, *server_ip_, 5060);
}

// The tag is made on first need and then reused; create_account clears reg_tag_ but leaves this
// one.
std::string SipUserAgent::ensure_local_tag_locked() {
    if (tag_.empty()) tag_ = sip::new_tag();
    return tag_;
}

void SipUserAgent::on_datagram(std::optional<std::string_view> data, const sip::Endpoint& src) {
    if (!data) {
        int n = 0;
        std::string server;
        {
            auto lk = lock();
            // Counts time-outs in a row, and any datagram sets it back to 0. With reads of about 1
            // s, the log gets a line after some 10 s of silence, then at 20 s and so on.
            n = ++timeouts_in_row_;
            server = server_;
        }
        if (n % 10 == 0)
            common::log("⏳ SIP receive timeout #" + std::to_string(n) + " (waiting for response from " +
                        server + ")...");
        poll_timers();
        return;
    }
    {
        auto lk = lock();
        timeouts_in_row_ = 0;
    }
    const std::string msg = common::utf8_sanitize(*data);
    // The self-test text begins with "SIP/2.0", so it has to be caught before the response branch
    // below.
    if (msg.find(kSelfTestMarker) != std::string::npos) {
        common::log("✅ Self-test packet received successfully! UDP receive is working.");
        return;
    }
    common::log("📥 SIP received " + std::to_string(data->size()) + " bytes from " + src.ip + ":" +
                std::to_string(src.port) + ": " + common::utf8_substr(msg, 0, 200));
    try {
        const std::string line = sip::first_line(msg);
        if (line.rfind("SIP/2.0", 0) == 0) {
            handle_response(msg, src);
        } else {
            // The method is the request line's first token; a URI or header naming another
            // method must not decide it.
            const std::string method = line.substr(0, line.find_first_of(" \t"));
            if (method == "OPTIONS")
                answer_options(msg, src);
            else if (method == "INVITE" || method == "BYE" || method == "CANCEL" || method == "ACK" ||
                     method == "INFO")
                handle_call_request(method, msg, src);
        }
    } catch (const std::exception& e) {
        // An exception that left the receive thread would end the whole process. Here one bad
        // message costs only itself, and the timers below still run.
        common::log(std::string("❌ SIP receive error: ") + e.what());
    }
    poll_timers();
}

// A status line does not name the request it answers, so the CSeq method decides: "2 REGISTER"
// goes to the registration, "2 BYE" to the call half. Responses to other methods are dropped.
void SipUserAgent::handle_response(const std::string& msg, const sip::Endpoint& src) {
    const auto code = sip::status_code(msg);
    if (!code) {
        common::log("❌ SIP receive error: malformed response from " + src.ip + ":" +
                    std::to_string(src.port));
        return;
    }
    {
        auto lk = lock();
        // Recorded for every response with a readable status code, including those dropped below.
        last_response_src_ = src;
    }
    const auto cs = sip::cseq(msg);
    if (!cs) return;
    if (cs->method == "REGISTER")
        handle_register_response(*code, *cs, msg, src);
    else if (cs->method == "INVITE" || cs->method == "BYE" || cs->method == "INFO")
        handle_call_response(*code, *cs, msg, src);
}

void SipUserAgent::answer_options(const std::string& msg, const sip::Endpoint& /*src*/) {
    auto lk = lock();
    std::optional<sip::Endpoint> dest;
    // The reply goes to the address in the Via header, else to the incoming call's peer, else to
    // the registrar at port 5060.
    if (auto via = sip::header(msg, "Via")) dest = sip::via_address(*via);
    if (!dest) dest = incoming_peer_;
    if (!dest && server_ip_) dest = sip::Endpoint{*server_ip_, 5060};
    if (!dest) {
        common::log("⚠️ SIP OPTIONS: no address to answer");
        return;
    }
    // Without a registrar, as in peer-to-peer use, the local address serves as the host of the
    // URI.
    const std::string host = server_.empty() ? local_ip_ : server_;
    const sip::ResponseFallbacks fb{"SIP/2.0/UDP " + local_ip_ + ":" + std::to_string(local_port_) +
                                        ";branch=" + sip::new_branch() + ";rport",
                                    "<sip:" + username_ + "@" + host + ">", reg_call_id_, "1 OPTIONS"};
    const std::string contact =
        "Contact: <sip:" + username_ + "@" + local_ip_ + ":" + std::to_string(local_port_) + ">";
    const std::string response =
        sip::build_response(msg, "SIP/2.0 200 OK", ensure_local_tag_locked(), true, fb,
                            {contact, "Allow: INVITE, ACK, BYE, CANCEL, OPTIONS", "Accept: application/sdp",
                             sip::kUserAgentHeader, "Content-Length: 0"});
    send_to_locked(response, dest->ip, dest->port);
}

}  // namespace qiv::telephony
