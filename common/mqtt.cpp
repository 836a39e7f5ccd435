/*
 * Wraps the Paho C++ asynchronous client behind callbacks, per-filter routing and results that can
 * be polled or waited on. Starting an operation gives an MqttResult holding either the library's
 * token or a failure fixed on the spot. Incoming messages pass from the library's thread through
 * the in-flight guard and the payload gate to the matching filter callbacks, or else to the
 * general one. One mutex covers the callback slots and filters, another the count of running
 * callbacks, and neither is held while a callback runs. The connection state is a single atomic
 * word shared by the handlers, connect(), disconnect() and the destructor.
 */
#include "common/mqtt.hpp"
#include "common/mqtt_probe.hpp"

#include <mqtt/async_client.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

namespace qiv::common {

namespace {

// Set while this thread runs one of our callbacks, so a client destroyed from inside its own
// callback does not wait for itself.
thread_local const MqttClient::Impl* t_in_callback = nullptr;

// Brokers drop an older connection when a new one uses the same id, so each client without a
// configured id gets its own. The text is 4 characters plus 16 zero-padded hex digits, 20 in all,
// which fits the buffer with its terminator.
std::string random_client_id() {
    std::random_device rd;
    std::mt19937_64 gen(rd());
    char buf[32];
    std::snprintf(buf, sizeof buf, "qiv-%016llx", static_cast<unsigned long long>(gen()));
    return buf;
}

constexpr int kMaxQueuedPublishes = 100000;

// MQTT defines only levels 0 to 2; anything else is moved to the nearest one, so -1 becomes 0 and
// 7 becomes 2.
int clamp_qos(int qos) {
    return qos < 0 ? 0 : (qos > 2 ? 2 : qos);
}

// A publish must name one exact topic: wildcards belong to filters only, and MQTT forbids NUL in
// both.
bool topic_name_valid(std::string_view topic) {
    return !topic.empty() && topic.find_first_of("+#") == std::string_view::npos &&
           topic.find('\0') == std::string_view::npos;
}

}  // namespace

// ---- results ---------------------------------------------------------------------------------

struct MqttResult::State {
    mqtt::token_ptr token;  // null when the operation failed before it started
    // rc and error count only while token is null; with a token, both are worked out from it on
    // each call.
    int rc = -1;
    std::string error;
};

// A default result reads as finished and failed: done() is true, ok() false, rc() -1 and error()
// empty.
MqttResult::MqttResult() : state_(std::make_shared<State>()) {}
MqttResult::MqttResult(std::shared_ptr<State> state) : state_(std::move(state)) {}

namespace {

MqttResult failed_result(int rc, std::string error) {
    auto st = std::make_shared<MqttResult::State>();
    st->rc = rc;
    st->error = std::move(error);
    return MqttResult(std::move(st));
}

MqttResult token_result(mqtt::token_ptr tok) {
    auto st = std::make_shared<MqttResult::State>();
    st->token = std::move(tok);
    return MqttResult(std::move(st));
}

// Starts a client-library operation; its failures become a failed result, never an exception.
template <class Fn>
MqttResult start_op(Fn&& fn) {
    try {
        return token_result(fn());
    } catch (const mqtt::exception& e) {
        // The library's own code is kept for rc(); other exceptions carry none and are reported as
        // -1.
        return failed_result(e.get_return_code(), e.what());
    } catch (const std::exception& e) {
        return failed_result(-1, e.what());
    }
}

}  // namespace

// True only for success within the timeout. False covers a timeout, a failure and an operation
// that never started; done() tells the timeout apart, since a timed-out operation keeps running.
bool MqttResult::wait(std::chrono::milliseconds timeout) const {
    if (!state_->token) return false;
    try {
        if (!state_->token->wait_for(timeout)) return false;
    } catch (...) {
        // Paho's wait_for throws when the operation completed with an error, so a failure lands
        // here rather than at ok().
        return false;
    }
    return ok();
}

bool MqttResult::done() const {
    if (!state_->token) return true;
    try {
        return state_->token->is_complete();
    } catch (...) {
        return true;
    }
}

bool MqttResult::ok() const {
    if (!state_->token) return false;
    try {
        return state_->token->is_complete() && state_->token->get_return_code() == 0;
    } catch (...) {
        return false;
    }
}

// -1 also stands for an operation still running, so check done() before reading it as a failure.
int MqttResult::rc() const {
    if (!state_->token) return state_->rc;
    try {
        if (!state_->token->is_complete()) return -1;
        return state_->token->get_return_code();
    } catch (...) {
        return -1;
    }
}

// Gives "pending" while the operation runs and an empty text on success, so a non-empty text alone
// does not mean failure.
std::string MqttResult::error() const {
    if (!state_->token) return state_->error;
    try {
        if (!state_->token->is_complete()) return "pending";
        const int code = state_->token->get_return_code();
        if (code == 0) return {};
        return mqtt::exception::error_str(code) + " (" + std::to_string(code) + ")";
    } catch (const std::exception& e) {
        return e.what();
    }
}

// ---- topic filters ---------------------------------------------------------------------------

bool mqtt_topic_matches(std::string_view filter, std::string_view topic) {
    // Both texts are walked one "/" level at a time, with fi and ti at the start of the current
    // level. "a/+/c" against "a/b/c" passes "a", lets "+" take "b", matches "c" and ends with both
    // on their last level.
    if (filter.empty() || topic.empty()) return false;
    // MQTT keeps "$" topics out of leading wildcards: "#" does not match "$SYS/uptime", while
    // "$SYS/#" does.
    if (topic.front() == '$' && (filter.front() == '+' || filter.front() == '#')) return false;
    std::size_t fi = 0, ti = 0;
    while (true) {
        const std::size_t fe = filter.find('/', fi);
        const std::string_view flevel =
            filter.substr(fi, fe == std::string_view::npos ? std::string_view::npos : fe - fi);
        // "#" takes all remaining levels, but only as the last level of the filter; "a/#/b"
        // matches nothing below "a".
        if (flevel == "#") return fe == std::string_view::npos;
        const std::size_t te = topic.find('/', ti);
        const std::string_view tlevel =
            topic.substr(ti, te == std::string_view::npos ? std::string_view::npos : te - ti);
        // "+" takes exactly one level, an empty one included, so "a/+" matches "a/" but not "a".
        if (flevel != "+" && flevel != tlevel) return false;
        const bool f_last = fe == std::string_view::npos;
        const bool t_last = te == std::string_view::npos;
        if (f_last && t_last) return true;
        if (f_last) return false;
        if (t_last) {
            // "a/#" matches "a": the only filter remainder allowed is a lone "#".
            return filter.substr(fe + 1) == "#";
        }
        fi = fe + 1;
        ti = te + 1;
    }
}

// A wildcard must fill its whole level and "#" must be the last one: "a/+/b" and "a/#" pass,
// "a/b+" and "a/#/b" do not. Empty levels, as in "a//b", are allowed.
bool mqtt_filter_valid(std::string_view filter) {
    if (filter.empty() || filter.find('\0') != std::string_view::npos) return false;
    std::size_t i = 0;
    while (true) {
        const std::size_t e = filter.find('/', i);
        const std::string_view level =
            filter.substr(i, e == std::string_view::npos ? std::string_view::npos : e - i);
        if (level.find_first_of("+#") != std::string_view::npos && level.size() != 1) return false;
        if (level == "#" && e != std::string_view::npos) return false;
        if (e == std::string_view::npos) return true;
        i = e + 1;
    }
}

std::string mqtt_server_uri(const MqttOptions& opts) {
    std::string path = opts.ws_path.empty() ? "/" : opts.ws_path;
    if (path.front() != '/') path.insert(path.begin(), '/');
    const std::string hostport = opts.host + ":" + std::to_string(opts.port);
    switch (opts.transport) {
        case MqttTransport::WebSocket:
            return "ws://" + hostport + path;
        case MqttTransport::WebSocketTls:
            return "wss://" + hostport + path;
        case MqttTransport::Tcp:
            break;
    }
    return "tcp://" + hostport;
}

// ---- client ----------------------------------------------------------------------------------

struct MqttClient::Impl {
    // Callbacks receive the client through this pointer, so the owning object must stay at the
    // address it was constructed at.
    MqttClient* self = nullptr;
    MqttOptions opts;
    std::string client_id;
    mqtt::connect_options conn_opts;
    std::unique_ptr<mqtt::async_client> cli;  // null when the URI was refused
    std::string create_error;

    // Guards the callback slots and the filter list below. It is held only to copy or change them,
    // so a callback may itself set, add or remove callbacks without deadlocking.
    mutable std::mutex cb_mu;
    MessageCallback on_message;
    ConnectCallback on_connect;
    DisconnectCallback on_disconnect;
    PublishHook hook;
    PayloadGate gate;
    // Shared pointers let deliver() keep a callback alive after releasing the lock. One that is
    // removed or replaced meanwhile may therefore still run for the message in progress.
    std::vector<std::pair<std::string, std::shared_ptr<MessageCallback>>> filters;

    template <class T>
    void set(T& field, T value) {
        std::lock_guard lk(cb_mu);
        field = std::move(value);
    }
    template <class T>
    T get(const T& field) const {
        std::lock_guard lk(cb_mu);
        return field;
    }

    // False after disconnect(): the library's own reconnect may still bring the connection back
    // (it keeps retrying while the link is down), and such a connection is closed at once.
    std::atomic<bool> want_connected{false};
    // The connection as our callbacks saw it: asking the library instead takes its process-wide
    // lock, which a callback already holds (and the library then releases under it). One word,
    // so that connect() can set the flag only while no end came in between: bit 0 is the flag,
    // the rest counts the connections ended (lost or closed) so far.
    static constexpr std::uint64_t kUp = 1;
    // Traced: 0 at first, 1 once up, 2 after the first end, 3 when up again, 4 after the second
    // end.
    std::atomic<std::uint64_t> link{0};

    bool connected() const { return link.load() & kUp; }
    void mark_up() { link.fetch_or(kUp); }
    // Clears the flag and counts an end, in one step; whether the flag was set.
    bool mark_down() {
        std::uint64_t cur = link.load();
        // A failed exchange reloads cur, so the result describes the very value that was replaced:
        // of two callers racing to end one connection, only one gets true. An end is counted even
        // when the flag was clear, which also voids a connect() still waiting.
        while (!link.compare_exchange_weak(cur, (cur & ~kUp) + 2)) {
        }
        return cur & kUp;
    }
    // Sets the flag unless a connection ended since `seen` was read.
    void mark_up_unless_ended_since(std::uint64_t seen) {
        // With seen at 2, a link still at 2 becomes 3. If a connection came and went it is at 4,
        // the counts 2 and 1 differ, and the flag stays clear.
        std::uint64_t cur = link.load();
        while ((cur >> 1) == (seen >> 1) && !link.compare_exchange_weak(cur, cur | kUp)) {
        }
    }

    // Guards in_flight and closing together, so no callback can slip in between the destructor
    // setting closing and reading the count.
    std::mutex flight_mu;
    std::condition_variable flight_cv;
    int in_flight = 0;
    bool closing = false;

    // Runs fn unless the client is being destroyed; counts it so the destructor can wait.
    template <class Fn>
    void guarded(Fn&& fn) {
        {
            std::lock_guard lk(flight_mu);
            if (closing) return;
            ++in_flight;
        }
        // The previous value is restored afterwards because calls nest: a callback that calls
        // disconnect() runs the disconnect callback inside itself.
        const Impl* prev = t_in_callback;
        t_in_callback = this;
        try {
            fn();
        } catch (...) {
            // A callback's own failure must never reach the network thread.
        }
        t_in_callback = prev;
        {
            std::lock_guard lk(flight_mu);
            --in_flight;
        }
        flight_cv.notify_all();
    }

    // Every matching filter callback runs, in the order the filters were added, and the general
    // callback gets only messages that no filter matched. A gate that returns false drops the
    // message for all of them.
    void deliver(const mqtt::const_message_ptr& m) {
        MqttMessage msg;
        msg.topic = m->get_topic();
        msg.payload = m->get_payload_str();
        msg.qos = m->get_qos();
        msg.retained = m->is_retained();
        std::vector<std::shared_ptr<MessageCallback>> matched;
        MessageCallback general;
        if (const auto g = get(gate); g && !g(msg.topic, msg.payload.size())) return;
        {
            std::lock_guard lk(cb_mu);
            for (const auto& [filter, cb] : filters) {
                if (mqtt_topic_matches(filter, msg.topic)) matched.push_back(cb);
            }
            if (matched.empty()) general = on_message;
        }
        if (!matched.empty()) {
            // Each callback has its own try, so one that throws does not keep the later ones from
            // the message.
            for (const auto& cb : matched) {
                try {
                    (*cb)(*self, msg);
                } catch (...) {
                }
            }
        } else if (general) {
            general(*self, msg);
        }
    }

    // Shared end of publish() and publish_raw(). The payload goes out by its size, so it may
    // contain zero bytes.
    MqttResult send(const std::string& topic, std::string_view payload, int qos, bool retain) {
        if (!cli) return failed_result(-1, create_error);
        if (!topic_name_valid(topic)) return failed_result(-1, "invalid topic: " + topic);
        return start_op([&] {
            return cli->publish(
                mqtt::make_message(topic, payload.data(), payload.size(), clamp_qos(qos), retain));
        });
    }
};

// A URI the library refuses does not throw here: the reason stays in create_error, cli stays null,
// and connecting, subscribing or publishing then returns that reason as a failed result.
MqttClient::MqttClient(MqttOptions opts) : impl_(std::make_unique<Impl>()) {
    Impl& im = *impl_;
    im.self = this;
    im.opts = std::move(opts);
    im.client_id = im.opts.client_id.empty() ? random_client_id() : im.opts.client_id;

    auto& co = im.conn_opts;
    co.set_mqtt_version(MQTTVERSION_3_1_1);
    co.set_keep_alive_interval(im.opts.keep_alive);
    co.set_connect_timeout(im.opts.connect_timeout);
    co.set_clean_session(im.opts.clean_session);
    // MQTT 3.1.1 does not allow a password without a user name, so a password set alone is not
    // sent.
    if (!im.opts.username.empty()) {
        co.set_user_name(im.opts.username);
        co.set_password(im.opts.password);
    }
    if (im.opts.auto_reconnect) {
        co.set_automatic_reconnect(im.opts.reconnect_min, im.opts.reconnect_max);
    }
    if (im.opts.transport == MqttTransport::WebSocketTls) {
        mqtt::ssl_options ssl;
        if (!im.opts.tls.ca_file.empty()) ssl.set_trust_store(im.opts.tls.ca_file);
        // verify_peer switches two checks together: the certificate chain, and the match between
        // the certificate and the host name.
        ssl.set_enable_server_cert_auth(im.opts.tls.verify_peer);
        ssl.set_verify(im.opts.tls.verify_peer);
        co.set_ssl(std::move(ssl));
    }

    try {
        // The library refuses publishes past this many queued ones, connected or not; bursts
        // (a playlist, a speaker list) must not fail for that. Nothing is kept while disconnected.
        mqtt::create_options create(MQTTVERSION_3_1_1, kMaxQueuedPublishes);
        create.set_send_while_disconnected(false);
        im.cli =
            std::make_unique<mqtt::async_client>(mqtt_server_uri(im.opts), im.client_id, create, nullptr);
    } catch (const std::exception& e) {
        im.create_error = e.what();
        return;
    }
    // The handlers hold the bare Impl pointer, which is valid only because the destructor turns
    // callbacks off before the Impl goes.
    Impl* p = impl_.get();
    im.cli->set_message_callback([p](mqtt::const_message_ptr m) {
        // Messages still arriving after disconnect() was called are dropped here.
        if (p->want_connected) p->guarded([&] { p->deliver(m); });
    });
    // Counted like every callback, so the destructor never frees the client under this one.
    im.cli->set_connected_handler([p](const std::string&) {
        p->guarded([&] {
            // Set before want_connected is read: a disconnect() in between clears it again.
            p->mark_up();
            if (!p->want_connected) {
                p->mark_down();
                p->cli->disconnect(0);  // not waited on: we are on the network thread
                return;
            }
            // Runs after every connection, automatic reconnects included, which makes it the place
            // to renew the subscriptions a clean session loses.
            if (auto cb = p->get(p->on_connect)) cb(*p->self, 0);
        });
    });
    im.cli->set_connection_lost_handler([p](const std::string& cause) {
        // Done before the callback, so that is_connected() no longer reports the lost connection
        // inside it, and outside the guard, so the end is counted even while closing.
        p->mark_down();
        p->guarded([&] {
            if (auto cb = p->get(p->on_disconnect))
                cb(*p->self, kMqttDisconnectConnectionLost, cause.empty() ? "connection lost" : cause);
        });
    });
}

// The order matters: first refuse new messages and connections, then disconnect, then let running
// callbacks finish, and only then free the library client. Both waits are bounded, at 2 and 5
// seconds. Unlike disconnect(), this does not call the disconnect callback itself.
MqttClient::~MqttClient() {
    Impl& im = *impl_;
    im.want_connected = false;
    if (im.cli) {
        try {
            if (im.mark_down()) {
                im.cli->disconnect(0)->wait_for(std::chrono::seconds(2));
            }
        } catch (...) {
        }
    }
    {
        std::unique_lock lk(im.flight_mu);
        im.closing = true;
        const int own = (t_in_callback == &im) ? 1 : 0;
        im.flight_cv.wait_for(lk, std::chrono::seconds(5), [&] { return im.in_flight <= own; });
    }
    if (im.cli) {
        try {
            im.cli->disable_callbacks();
        } catch (...) {
        }
    }
    im.cli.reset();
}

const MqttOptions& MqttClient::options() const {
    return impl_->opts;
}
const std::string& MqttClient::client_id() const {
    return impl_->client_id;
}
std::string mqtt_library_version() {
    // One byte per part, the lowest byte left out: 0x01020300 reads "1.2.3".
    const std::uint32_t v = mqtt::VERSION;
    return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 0xff) + "." +
           std::to_string((v >> 8) & 0xff);
}

bool mqtt_transport_available(MqttTransport transport) {
    MqttOptions opts;
    opts.host = "localhost";
    opts.port = 443;
    opts.transport = transport;
    try {
        mqtt::create_options create(MQTTVERSION_3_1_1);
        mqtt::async_client probe(mqtt_server_uri(opts), "qiv_probe", create, nullptr);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// This and the setters below may be called at any time; a callback already copied for a running
// delivery still finishes with the old one.
void MqttClient::set_message_callback(MessageCallback cb) {
    impl_->set(impl_->on_message, std::move(cb));
}
void MqttClient::set_payload_gate(PayloadGate gate) {
    impl_->set(impl_->gate, std::move(gate));
}
void MqttClient::set_connect_callback(ConnectCallback cb) {
    impl_->set(impl_->on_connect, std::move(cb));
}
void MqttClient::set_disconnect_callback(DisconnectCallback cb) {
    impl_->set(impl_->on_disconnect, std::move(cb));
}
void MqttClient::set_publish_hook(PublishHook hook) {
    impl_->set(impl_->hook, std::move(hook));
}

// Only routes messages on this side; the broker sends nothing until subscribe() is called as well.
// Filters are compared as plain text, so adding the same one again replaces its callback in place,
// while "a/+" and "a/#" are separate entries.
void MqttClient::add_filter_callback(const std::string& filter, MessageCallback cb) {
    auto shared = std::make_shared<MessageCallback>(std::move(cb));
    std::lock_guard lk(impl_->cb_mu);
    for (auto& [f, existing] : impl_->filters) {
        if (f == filter) {
            existing = std::move(shared);
            return;
        }
    }
    impl_->filters.emplace_back(filter, std::move(shared));
}

// Leaves the broker's subscription in place: later messages for the filter go to other matching
// filters or the general callback until unsubscribe().
bool MqttClient::remove_filter_callback(const std::string& filter) {
    std::lock_guard lk(impl_->cb_mu);
    auto& v = impl_->filters;
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (it->first == filter) {
            v.erase(it);
            return true;
        }
    }
    return false;
}

bool MqttClient::has_filter_callback(const std::string& filter) const {
    std::lock_guard lk(impl_->cb_mu);
    for (const auto& entry : impl_->filters) {
        if (entry.first == filter) return true;
    }
    return false;
}

MqttResult MqttClient::connect_async() {
    Impl& im = *impl_;
    if (!im.cli) return failed_result(-1, im.create_error);
    // Must be set before the attempt starts, or the connected handler could see it false and close
    // the new connection.
    im.want_connected = true;
    return start_op([&] { return im.cli->connect(im.conn_opts); });
}

MqttResult MqttClient::connect(std::chrono::milliseconds timeout) {
    // Read before the attempt starts. If the connection comes up and is lost before wait()
    // returns, link goes from 0 through 1 to 2, and the flag is not set again for a dead
    // connection.
    const std::uint64_t seen = impl_->link.load();
    MqttResult r = connect_async();
    // The library completes the connect before it runs the connected callback: the caller may
    // ask is_connected() at once (unless the connection was lost or closed again meanwhile).
    if (r.wait(timeout) && impl_->want_connected) impl_->mark_up_unless_ended_since(seen);
    // After a timeout the attempt is not cancelled and may still bring the connection up later.
    return r;
}

// A live connection is closed first, which reports a normal disconnect to the callback; the new
// attempt is started but not waited for.
MqttResult MqttClient::reconnect() {
    if (is_connected()) disconnect();
    return connect_async();
}

void MqttClient::disconnect(std::chrono::milliseconds timeout) {
    Impl& im = *impl_;
    if (!im.cli) return;
    bool was_connected = false;
    try {
        // Cleared before mark_down(). A connected handler running at the same moment marks up
        // first and reads this second, so either it sees false and closes the connection, or its
        // mark is cleared by the next line.
        im.want_connected = false;
        was_connected = im.mark_down();
        auto tok = im.cli->disconnect(0);
        tok->wait_for(timeout);
    } catch (...) {
        // Not connected, or already going away: nothing left to do.
    }
    // Only a connection that was up is reported, so disconnecting twice does not call the callback
    // twice. It runs on the calling thread.
    if (was_connected) {
        if (auto cb = im.get(im.on_disconnect))
            im.guarded([&] { cb(*this, kMqttDisconnectNormal, "disconnect requested"); });
    }
}

bool MqttClient::is_connected() const {
    // want_connected also hides the short moment when a late reconnect has set the flag and its
    // handler has not yet closed it.
    return impl_->cli && impl_->want_connected && impl_->connected();
}

MqttResult MqttClient::subscribe(const std::string& filter, int qos) {
    Impl& im = *impl_;
    if (!im.cli) return failed_result(-1, im.create_error);
    // Checked here so that a malformed filter fails at once with a readable reason instead of
    // going to the broker.
    if (!mqtt_filter_valid(filter)) return failed_result(-1, "invalid topic filter: " + filter);
    return start_op([&] { return im.cli->subscribe(filter, clamp_qos(qos)); });
}

MqttResult MqttClient::unsubscribe(const std::string& filter) {
    Impl& im = *impl_;
    if (!im.cli) return failed_result(-1, im.create_error);
    return start_op([&] { return im.cli->unsubscribe(filter); });
}

MqttResult MqttClient::publish(const std::string& topic, std::string_view payload, int qos, bool retain) {
    // The hook sees each message before it is sent, even one that is then refused for its topic or
    // for lack of a connection. What it throws is dropped and the publish goes on.
    if (auto hook = impl_->get(impl_->hook)) {
        try {
            hook(MqttMessage{topic, std::string(payload), clamp_qos(qos), retain});
        } catch (...) {
        }
    }
    return impl_->send(topic, payload, qos, retain);
}

// Skips the hook, so a hook can publish through this without calling itself again.
MqttResult MqttClient::publish_raw(const std::string& topic, std::string_view payload, int qos, bool retain) {
    return impl_->send(topic, payload, qos, retain);
}

}  // namespace qiv::common
