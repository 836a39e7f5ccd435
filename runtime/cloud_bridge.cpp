/*
 * Keeps one MQTT client connected to the cloud broker and carries messages both ways between it
 * and the local broker. _start_cloud_mqtt_bridge checks the host and builds the client,
 * connect_attempt connects it, and on_connected subscribes and starts the claims that decide which
 * console leads. Cloud messages pass a chain of tests in on_cloud_message before they are
 * published locally; local ones arrive through the publish hook and leave through mirror and
 * cloud_publish. The echo guard recognises the bridge's own messages when the cloud returns them.
 * Repeated connect failures set blocked_, which no method here clears.
 */
#include "runtime/cloud_bridge.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <arpa/inet.h>

#include <condition_variable>
#include <ctime>
#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/env.hpp"
#include "common/exception_text.hpp"
#include "common/excerpt.hpp"
#include "common/fs.hpp"
#include "common/store_file.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/scheduler.hpp"
#include "common/tcp_probe.hpp"
#include "common/text.hpp"
#include "common/time_util.hpp"
#include "runtime/build_settings.hpp"
#include "runtime/cloud_identity.hpp"
#include "runtime/cloud_topics.hpp"
#include "runtime/console_settings.hpp"
#include "runtime/mqtt_disconnect.hpp"
#include "runtime/runtime_capabilities.hpp"

namespace qiv::runtime {

using common::log;
using namespace std::chrono_literals;

namespace {

// A cloud user counts as present for this long after the last activity. While one is, mirror also
// lets through unretained topics that a quiet site would drop.
constexpr double kUserActiveWindowSec = 25.0;
// Retained messages delivered right after subscribing are stored state, not fresh commands, so
// on_cloud_message ignores those that arrive this soon after the connect.
constexpr double kRetainedReplaySec = 6.0;
constexpr double kShortConnectionSec = 25.0;
constexpr double kInjectedSkipSec = 8.0;
constexpr double kFullPushEverySec = 8.0;
constexpr double kRelayPushEverySec = 5.0;
constexpr auto kClaimEvery = 20s;
constexpr auto kCoalesce = 40ms;
// Failures add up across restarts of the bridge until on_connected clears the count.
constexpr int kBlockAfterFailures = 3;

std::string cut96(std::string_view topic) {
    return common::utf8_cut(topic, 96);
}

// Last six hex digits of the node id, without leading zeros. The address 00:1a:2b:3c:4d:5e becomes
// 001a2b3c4d5e, then 1a2b3c4d5e, then 3c4d5e. A value that is empty, all zeros or not plain hex
// gives "local0", which is six characters too, so the client id keeps its shape.
std::string node_hex_tail() {
    std::string node = common::to_lower(common::trim(common::env_str("QIV_CLOUD_NODE_ID", "")));
    if (node.empty()) {
        const std::string mac = cloud_node_mac();
        for (char c : mac)
            if (c != ':') node.push_back(c);
    }
    node.erase(0, std::min(node.find_first_not_of('0'), node.size()));
    if (node.empty() || node.find_first_not_of("0123456789abcdef") != std::string::npos) return "local0";
    return node.size() > 6 ? node.substr(node.size() - 6) : node;
}

// IPv4 address of `host`, resolved on a thread of `tasks` that is no longer waited for after
// `wait` (the bridge's stop joins it).
struct Resolution {
    // Either timed_out is set, or error holds a text, or address holds a dotted IPv4 address; the
    // caller tests them in that order.
    bool done = false, timed_out = false;
    std::string address, error;
};
// getaddrinfo takes no timeout, so it runs on another thread and the caller waits on a condition
// variable. After a timeout the lookup goes on and writes its late result into the shared block,
// which the shared_ptr keeps alive. Host and port are captured by value for the same reason. A
// refused spawn reports "stopping".
Resolution resolve_ipv4(TaskThreads& tasks, const std::string& host, int port,
                        std::chrono::milliseconds wait) {
    struct Shared {
        std::mutex mu;
        std::condition_variable cv;
        Resolution r;
    };
    auto shared = std::make_shared<Shared>();
    const bool started = tasks.spawn("cloud-dns", [shared, host, port] {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        Resolution r;
        const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
        if (rc != 0) {
            r.error = ::gai_strerror(rc);
        } else if (!res) {
            r.error = "no address";
        } else {
            char buf[INET_ADDRSTRLEN] = {};
            const auto* in = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
            if (::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf)) r.address = buf;
            ::freeaddrinfo(res);
            if (r.address.empty()) r.error = "no address";
        }
        std::lock_guard lk(shared->mu);
        shared->r = std::move(r);
        shared->r.done = true;
        shared->cv.notify_all();
    });
    if (!started) {
        Resolution r;
        r.error = "stopping";
        return r;
    }
    std::unique_lock lk(shared->mu);
    if (!shared->cv.wait_for(lk, wait, [&] { return shared->r.done; })) {
        Resolution r;
        r.timed_out = true;
        return r;
    }
    return shared->r;
}

}  // namespace

// Characters other than letters, digits, '_' and '-' become '_', and the whole is cut to 23, a
// length MQTT brokers have to accept. The prefix takes 10 characters, a full tail 6 and the
// separator 1, so just the first 6 characters of the UUID remain. With tail 3c4d5e and UUID
// ab.12345 the id is qiv_cloud_3c4d5e_ab_123.
std::string cloud_client_id(std::string_view device_uuid) {
    std::string safe;
    for (unsigned char c : device_uuid)
        safe.push_back(std::isalnum(c) || c == '_' || c == '-' ? char(c) : '_');
    std::string id = "qiv_cloud_" + node_hex_tail() + "_" + safe;
    return id.substr(0, 23);
}

CloudBridge::CloudBridge(CloudBridgeContext ctx)
    : ctx_(std::move(ctx)),
      claims_(ctx_.clock),
      force_cloud_(common::env_flag("QIV_FORCE_CLOUD", false)),
      settings_(ctx_.settings) {
    enabled_ = settings_.enabled;
    // Until the capability probe has run, the cloud is allowed only when forced by the
    // environment. enabled_ repeats settings_.enabled for readers that do not take mu_, so the two
    // have to change together.
    supported_ = force_cloud_;
    apply_credentials();
}

CloudBridge::~CloudBridge() {
    // The flags come first so that timers and tasks still running back out. The tasks are stopped
    // before the clients are taken down, and the hook and callbacks are cleared before the
    // disconnect because they hold a bare pointer to this object.
    reconnect_cancelled_ = true;
    blocked_ = true;  // nothing starts again
    for (const char* key : {"cloud.claim", "cloud.retry", "cloud.reconnect"}) ctx_.scheduler->cancel(key);
    tasks_.stop();
    if (auto local = wrapped_local_.exchange(nullptr)) local->set_publish_hook({});
    if (auto c = client_.exchange(nullptr)) {
        c->set_message_callback({});
        c->set_connect_callback({});
        c->set_disconnect_callback({});
        c->disconnect(1s);
    }
}

double CloudBridge::now() const {
    return ctx_.clock->wall_seconds();
}
double CloudBridge::mono() const {
    return ctx_.clock->monotonic_seconds();
}

std::string CloudBridge::host() const {
    return cloud_mqtt_host();
}

std::string CloudBridge::device_uuid() const {
    std::lock_guard lk(mu_);
    return device_uuid_;
}

void CloudBridge::set_full_state_push(std::function<void()> push) {
    std::lock_guard lk(mu_);
    full_push_ = std::move(push);
}
void CloudBridge::set_relay_states_push(std::function<void()> push) {
    std::lock_guard lk(mu_);
    relay_push_ = std::move(push);
}

bool CloudBridge::apply_credentials() {
    auto [id, password] = cloud_credentials_from_hardware();
    std::lock_guard lk(mu_);
    device_uuid_ = id;
    password_ = password;
    return !id.empty();
}

// True when the caller may act. A refused call does not move the stamp: with 30 s, calls at 100,
// 120 and 131 give true, false, true. The first call for a key passes.
bool CloudBridge::throttle(const std::string& key, double seconds) {
    const double t = mono();
    std::lock_guard lk(throttle_mu_);
    auto [it, added] = throttle_at_.try_emplace(key, t);
    if (!added && t - it->second < seconds) return false;
    it->second = t;
    return true;
}

// ---- capabilities and blocking ---------------------------------------------------------------

void CloudBridge::_probe_and_store_runtime_capabilities(const std::string& runtime_version,
                                                        bool touch_key_bridge) {
    CapabilityProbeInput in;
    in.install_root = ctx_.install_root;
    in.support_dir = ctx_.support_dir;
    in.runtime_version = runtime_version;
    in.touch_key_bridge = touch_key_bridge;
    in.now = now();
    const auto caps = probe_runtime_capabilities(in);
    const auto flag = [&](const char* key) {
        // A missing or non-boolean capability counts as false.
        return caps.contains(key) && caps[key].is_boolean() && caps[key].get<bool>();
    };
    const std::string reason = caps.value("reason", std::string());
    bool enabled = false;
    {
        std::lock_guard lk(mu_);
        cloud_supported_ = flag("cloud_supported");
        supported_ = cloud_supported_ || force_cloud_;
        gilsa_supported_ = flag("gilsa_supported");
        runtime_ok_ = flag("runtime_ok");
        packaged_ = flag("has_internal") || flag("frozen_build");
        probe_reason_ = reason;
        enabled = settings_.enabled;
    }
    write_runtime_capabilities_file(ctx_.support_dir, caps);
    if (enabled && !flag("cloud_supported")) _notify_cloud_legacy_blocked(reason);
    log("🧪 Runtime capabilities: runtime=" + caps.value("runtime_version", std::string()) +
        " cloud_supported=" + (flag("cloud_supported") ? "true" : "false") + " gilsa_supported=" +
        (flag("gilsa_supported") ? "true" : "false") + " reason=" + (reason.empty() ? "ok" : reason));
}

bool CloudBridge::_cloud_runtime_allowed() const {
    return !blocked_ && enabled_ && supported_;
}

bool CloudBridge::_gilsa_runtime_allowed() const {
    std::lock_guard lk(mu_);
    return gilsa_supported_;
}

bool CloudBridge::_cloud_ota_runtime_allowed() const {
    if (!_cloud_runtime_allowed()) return false;
    std::lock_guard lk(mu_);
    // The legacy runtime takes updates only through its own updater.
    if (!runtime_ok_) {
        std::error_code ec;
        return std::filesystem::exists(std::filesystem::path(ctx_.install_root) / "legacy_updater", ec);
    }
    return packaged_;
}

void CloudBridge::_notify_cloud_legacy_blocked(std::string reason) {
    if (reason.empty()) {
        std::lock_guard lk(mu_);
        reason = probe_reason_.empty() ? "cloud_unavailable" : probe_reason_;
    }
    // The exchange lets the notice through once, and blocked_ is set before status_mu_ is taken. A
    // thread that holds that lock with a normal status finishes first and is then overwritten; a
    // later writer sees the flag and gives up. A settings reload does not lift the block.
    if (blocked_.exchange(true)) return;
    log("Legacy ARMHF: cloud features disabled (" + reason + "). Local mode continues.");
    const auto c = client_.load();
    std::lock_guard lk(status_mu_);
    nlohmann::ordered_json st;
    st["connected"] = false;
    st["connected_at"] = 0;
    st["is_leader"] = false;
    st["local_mqtt_host"] = ctx_.local_mqtt_host ? ctx_.local_mqtt_host() : "";
    st["device_uuid"] = device_uuid();
    st["legacy_blocked"] = true;
    st["reason"] = reason;
    std::string error;
    if (!common::write_store(ctx_.support_dir / "cloud_status.json",
                             common::dumps(st, common::JsonStyle::Indent2), &error))
        log("cloud legacy status write: " + error);
}

void CloudBridge::write_status(bool connected) {
    if (blocked_) return;  // the blocked form stays
    nlohmann::ordered_json st;
    st["connected"] = connected;
    st["connected_at"] = connected ? static_cast<long long>(connected_at_.load()) : 0;
    st["is_leader"] = connected && _is_cloud_bridge_leader();
    st["local_mqtt_host"] = ctx_.local_mqtt_host ? ctx_.local_mqtt_host() : "";
    st["device_uuid"] = device_uuid();
    std::lock_guard lk(status_mu_);
    if (blocked_) return;
    std::string error;
    if (!common::write_store(ctx_.support_dir / "cloud_status.json",
                             common::dumps(st, common::JsonStyle::Indent2), &error))
        log("Cloud status file write: " + error);
}

// ---- start, stop, reload ---------------------------------------------------------------------

void CloudBridge::_start_cloud_mqtt_bridge() {
    const std::string h = host();
    // Refused starts end here. When the cloud is enabled but the runtime does not support it, the
    // status file is switched to the blocked form; otherwise nothing is written.
    if (!_cloud_runtime_allowed() || h.empty()) {
        bool enabled = false, supported = false;
        {
            std::lock_guard lk(mu_);
            enabled = settings_.enabled;
            supported = cloud_supported_ || force_cloud_;
        }
        if (enabled && !supported) _notify_cloud_legacy_blocked();
        return;
    }
    {
        std::unique_lock lk(start_lock_, std::try_to_lock);
        if (!lk.owns_lock() || starting_) return;
        // start_lock_ is held just long enough to set starting_; the flag then covers the whole
        // start, which can wait seconds for DNS and TCP. A second caller returns at once rather
        // than queueing, and Done clears the flag on every way out, exceptions included.
        starting_ = true;
    }
    struct Done {
        std::atomic<bool>& flag;
        ~Done() { flag = false; }
    } done{starting_};
    try {
        if (auto c = client_.load()) {
            if (c->is_connected()) return;
            _stop_cloud_mqtt_bridge();
        }
        int port = 443;
        {
            std::lock_guard lk(mu_);
            port = settings_.port;
        }
        apply_credentials();
        const std::string uuid = device_uuid();
        if (uuid.empty()) {
            log("⚠️ Cloud MQTT: Cloud MQTT Username (device UUID) is empty, bridge disabled");
            return;
        }
        common::MqttOptions opts;
        opts.host = h;
        opts.port = port;
        // Always WebSocket with TLS and normal verification, whatever the port.
        opts.transport = common::MqttTransport::WebSocketTls;
        opts.ws_path = kCloudMqttWsPath;
        opts.client_id = cloud_client_id(uuid);
        opts.username = uuid;
        {
            std::lock_guard lk(mu_);
            opts.password = password_;
        }
        opts.keep_alive = 45s;
        opts.connect_timeout = 10s;
        opts.auto_reconnect = true;
        opts.reconnect_min = 5s;
        opts.reconnect_max = 120s;
        auto c = std::make_shared<common::MqttClient>(opts);
        log("Cloud MQTT: WSS " + h + ":" + std::to_string(port) + kCloudMqttWsPath);
        c->set_connect_callback([this](common::MqttClient& cl, int rc) {
            if (rc == 0) on_connected(cl);
        });
        c->set_disconnect_callback(
            [this](common::MqttClient& cl, int rc, const std::string&) { on_disconnected(cl, rc); });
        c->set_message_callback(
            [this](common::MqttClient& cl, const common::MqttMessage& m) { on_cloud_message(cl, m); });
        // Has to follow the stop above, which sets the flag; left set, connect_attempt would
        // return without connecting.
        reconnect_cancelled_ = false;
        write_status(false);

        // DNS and a plain TCP connect are tried first, bounded to 5 s and 3 s. If either fails,
        // the new client is dropped, client_ stays empty, no retry is scheduled and the failure
        // count does not change.
        const auto res = resolve_ipv4(tasks_, h, port, 5s);
        const std::string where = h + ":" + std::to_string(port);
        if (res.timed_out) {
            log("⚠️ Cloud MQTT DNS timeout for " + where + " — cloud unreachable, skipping connect");
            return;
        }
        if (!res.error.empty()) {
            log("⚠️ Cloud MQTT DNS error for " + where + ": " + res.error + " — skipping connect");
            return;
        }
        if (!common::tcp_probe(res.address, port, 3s)) {
            log("⚠️ Cloud MQTT TCP pre-check: " + where + " (" + res.address +
                ") unreachable (err=111), skipping connect");
            return;
        }
        // Stored before the connect starts, because connect_attempt and the callbacks ignore a
        // client that is not the one in client_.
        client_.store(c);
        record_local_client(ctx_.local_client ? ctx_.local_client() : nullptr);
        if (!tasks_.spawn("cloud-connect", [this, c] { connect_attempt(c, 1); })) connect_attempt(c, 1);
    } catch (const std::exception& e) {
        log(std::string("⚠️ Cloud MQTT bridge error: ") + e.what());
        if (++failures_ >= kBlockAfterFailures)
            _notify_cloud_legacy_blocked("cloud_connect_failed_" + std::to_string(failures_.load()));
    }
}

// One connect of `c`; a refusal is counted and retried with the client's back-off (5 s doubling
// to 120 s) until the third failure blocks the cloud.
void CloudBridge::connect_attempt(const ClientPtr& c, int attempt) {
    // The same test runs before and after the connect, which may block for 12 s. A stop or restart
    // in that time replaces client_, and the old client's failure must then neither count nor
    // schedule a retry.
    if (reconnect_cancelled_ || client_.load() != c) return;
    const auto r = c->connect(12s);
    if (r.ok() || reconnect_cancelled_ || client_.load() != c) return;
    connect_failed(c, r.rc(), attempt);
}

void CloudBridge::connect_failed(const ClientPtr& c, int rc, int attempt) {
    write_status(false);
    const int failures = ++failures_;
    if (rc == 4 || rc == 5)
        log("⚠️ اتصال کلاد رد شد (نام کاربری یا رمز عبور اشتباه): "
            "rc=" +
            std::to_string(rc));
    else
        log("⚠️ Cloud MQTT bridge connect failed: " + std::to_string(rc));
    if (failures >= kBlockAfterFailures) {
        _notify_cloud_legacy_blocked("cloud_connect_failed_" + std::to_string(failures));
        return;
    }
    // Attempt 1 waits 5 s, attempt 2 waits 10 s. The shift stops at 5, where 5 s times 32 gives
    // 160 s and is cut to 120 s, so a large attempt number cannot overflow it.
    const auto delay = std::min<std::chrono::milliseconds>(5s * (1 << std::min(attempt - 1, 5)), 120s);
    std::weak_ptr<common::MqttClient> weak = c;
    // The timer holds the client weakly, so a pending retry does not keep a stopped one alive, and
    // it hands the blocking connect to a task to keep the scheduler free.
    ctx_.scheduler->run_after("cloud.retry", delay, [this, weak, attempt] {
        auto c = weak.lock();
        if (!c || blocked_ || reconnect_cancelled_ || client_.load() != c) return;
        tasks_.spawn("cloud-connect", [this, c, attempt] { connect_attempt(c, attempt + 1); });
    });
}

void CloudBridge::_stop_cloud_mqtt_bridge() {
    // Set first so that a connect in progress gives up on its result. The callbacks are cleared
    // before the disconnect, so a deliberate stop does not count as a lost link and starts no
    // reconnect. Moving the claim generation on turns away a claim pass that is already queued
    // when its timer is cancelled.
    reconnect_cancelled_ = true;
    ctx_.scheduler->cancel("cloud.retry");
    auto c = client_.exchange(nullptr);
    if (!c) return;
    if (auto local = wrapped_local_.exchange(nullptr)) local->set_publish_hook({});
    try {
        c->set_connect_callback({});
        c->set_disconnect_callback({});
        c->set_message_callback({});
        c->disconnect(2s);
    } catch (const std::exception& e) {
        log(std::string("Cloud bridge stop: ") + e.what());
    }
    claims_.next_generation();
    ctx_.scheduler->cancel("cloud.claim");
    // The client just stopped is kept until the next stop. Those kept before are let go when gone
    // leaves scope, after mu_ has been released.
    std::vector<ClientPtr> gone;
    {
        std::lock_guard lk(mu_);
        gone.swap(retired_);
        retired_.push_back(std::move(c));
    }
}

void CloudBridge::_restart_cloud_mqtt_bridge() {
    // Checked before the stop, so a restart that could not start again leaves the current client
    // in place.
    if (!_cloud_runtime_allowed() || host().empty() || device_uuid().empty()) return;
    _stop_cloud_mqtt_bridge();
    _start_cloud_mqtt_bridge();
}

void CloudBridge::reload_cloud_settings_and_apply() {
    try {
        if (!settings_file_exists(ctx_.support_dir)) return;
        const auto set = ReadFile(ctx_.install_root.string());
        CloudSettings s;
        if (auto ca = set.find("console_account"); ca != set.end() && ca->is_object()) {
            auto member = [&](const char* key) -> const nlohmann::ordered_json* {
                auto it = ca->find(key);
                return it == ca->end() ? nullptr : &*it;
            };
            const auto* on = member("Cloud MQTT Enabled");
            const auto* upd = member("Cloud Auto Update Enabled");
            const auto* port = member("Cloud MQTT Port");
            s.enabled = on && setting_truth(*on);
            s.auto_update = s.enabled && upd && setting_truth(*upd);
            s.port = _normalize_cloud_mqtt_port(host(), port ? *port : nlohmann::ordered_json(443));
        }
        {
            std::lock_guard lk(mu_);
            settings_ = s;
            enabled_ = s.enabled;
        }
        if (ctx_.store_settings) ctx_.store_settings(s);
        apply_credentials();
        // Stopped in every case: switching the cloud off must end the link, and new settings reach
        // a client only when it is built.
        _stop_cloud_mqtt_bridge();
        if (_cloud_runtime_allowed() && !device_uuid().empty()) _start_cloud_mqtt_bridge();
        log("✅ تنظیمات کلاد از فایل خوانده شد و پل کلاد بدون ریستارت اعمال شد.");
    } catch (const std::exception& e) {
        log(std::string("⚠️ خطا در بارگذاری مجدد تنظیمات کلاد: ") + e.what());
    }
}

CloudHealth CloudBridge::health() const {
    CloudHealth h;
    h.allowed = _cloud_runtime_allowed() && !host().empty();
    const auto c = client_.load();
    h.has_client = c != nullptr;
    h.connected = c && c->is_connected();
    const double lost = last_disconnect_.load();
    // Left at its default while no client exists or no disconnect has happened since the last
    // connect, which clears last_disconnect_.
    if (c && lost > 0) h.seconds_since_disconnect = now() - lost;
    return h;
}

// ---- connection callbacks --------------------------------------------------------------------

void CloudBridge::on_connected(common::MqttClient& c) {
    const auto current = client_.load();
    // A replaced client may still report; only the one in client_ may change state.
    if (current.get() != &c) return;
    last_user_activity_ = 0;
    last_disconnect_ = 0;
    connected_at_ = now();
    // Wall time goes into the status file; the monotonic stamp serves the 6 s and 25 s windows,
    // which a clock change must not bend.
    connected_at_mono_ = mono();
    failures_ = 0;
    const std::string uuid = device_uuid();
    write_status(true);
    // The subscription covers everything under the UUID, so the broker also returns what this
    // bridge publishes there itself. _is_cloud_mirror_echo filters that out.
    c.subscribe(uuid + "/#", 1);
    _publish_brand();
    record_local_client(ctx_.local_client ? ctx_.local_client() : nullptr);
    // Each connect gets its own number, and a claim pass left from an earlier link sees the
    // difference and returns.
    const std::uint64_t gen = claims_.next_generation();
    ctx_.scheduler->run_every(
        "cloud.claim", kClaimEvery, [this, gen] { claim_pass(gen); }, 0ms);
    log("✅ Cloud MQTT bridge connected to " + c.options().host + ":" + std::to_string(c.options().port) +
        ", subscribed to " + uuid +
        "/#, mirror_wrapper_on_local=" + (wrapped_local_.load() ? "true" : "false"));
}

void CloudBridge::claim_pass(std::uint64_t gen) {
    const auto c = client_.load();
    const auto local = ctx_.local_client ? ctx_.local_client() : nullptr;
    if (!c || !local || gen != claims_.generation()) return;
    const std::string uuid = device_uuid();
    const std::string stamp = std::to_string(now());
    const std::string server = cloud_claim_server_id(ctx_.server_id ? ctx_.server_id() : "");
    // Claims go over the local broker, once with the server id in the topic and once without,
    // unretained. Each carries the sender's wall time. The same 20 s pass rewrites the status
    // file, so a change of leader shows up there without a new connect.
    local->publish_raw("qiv/cloud_bridge/claim/" + uuid + "/" + server, stamp, 0, false);
    local->publish_raw("qiv/cloud_bridge/claim/" + uuid, stamp, 0, false);
    write_status(c->is_connected());
}

void CloudBridge::on_disconnected(common::MqttClient& c, int rc) {
    const auto current = client_.load();
    if (current.get() != &c) return;
    write_status(false);
    last_disconnect_ = now();
    const std::string line = "🔌 Cloud MQTT قطع شد — rc=" + std::to_string(rc) + " (" +
                             mqtt_disconnect_reason(rc) +
                             "), زمان: " + common::format_local(ctx_.clock->system_now(), "%H:%M:%S");
    if (rc == 0 || rc == 7) {
        if (throttle("disconnect-log", 30)) log(line);
    } else {
        log(line);
    }
    // Connected at 100 and lost at 110, the link lasted 10 s and is left to the client's own
    // reconnect. Lost at 130, a restart is due at 133; if the client came back at 131 by itself,
    // the second test finds 2 s and does nothing.
    if (blocked_ || mono() - connected_at_mono_.load() < kShortConnectionSec) return;
    ctx_.scheduler->run_after("cloud.reconnect", 3s, [this] {
        // Runs on a task because a restart waits for DNS and the TCP check, which would hold up
        // the scheduler.
        tasks_.spawn("cloud-reconnect", [this] {
            if (reconnect_cancelled_ || blocked_ ||
                mono() - connected_at_mono_.load() < kShortConnectionSec || !_cloud_runtime_allowed() ||
                host().empty())
                return;
            if (auto c = client_.load(); c && c->is_connected()) return;
            log("🔄 Cloud MQTT: reconnection attempt after disconnect");
            try {
                _restart_cloud_mqtt_bridge();
            } catch (const std::exception& e) {
                log(std::string("Cloud reconnect: ") + e.what());
            }
        });
    });
}

// ---- cloud to local --------------------------------------------------------------------------

void CloudBridge::skipped(const std::string& reason, const std::string& topic) {
    if (throttle("skip:" + reason + ":" + topic, 12))
        log("[CloudBridge] cloud→local skipped (" + reason + "): " + cut96(topic));
}

void CloudBridge::count_drop(const std::string& reason, const std::string& topic) {
    // Groups drops by reason in windows of about 4 s. The summary of a window is written by the
    // first drop after it, not by a timer. Echoes at 10, 11 and 12 share a window, and one at 15
    // logs "3 echoes" and opens a new window with count 1. A window with a single drop gets no
    // summary.
    const double t = mono();
    std::string line;
    {
        std::lock_guard lk(throttle_mu_);
        auto& w = drop_windows_[reason];
        if (t - w.start < 4.0) {
            ++w.count;
            w.last = topic;
            return;
        }
        const bool echo = reason == "mirror_echo";
        if (w.count > 1)
            line = "[CloudBridge] cloud→local skipped (" +
                   std::string(echo ? "mirror_echo" : "status_topic") + "): " + std::to_string(w.count) +
                   (echo ? " echoes" : "") + " in ~4s (last: " + cut96(w.last) + ")";
        else if (echo)
            line = "[CloudBridge] cloud→local skipped (mirror_echo): " + cut96(topic);
        w = {t, 1, topic};
    }
    if (!line.empty()) log(line);
}

void CloudBridge::on_cloud_message(common::MqttClient& c, const common::MqttMessage& msg) {
    // The order of the tests matters. Echoes are dropped before activity is noted, so the bridge's
    // own messages do not keep a user present. Activity is noted before the leader test, so a
    // console that does not lead still knows that a user is there.
    try {
        const std::string uuid = device_uuid();
        const auto mapped = local_topic_for(uuid, msg.topic);
        if (!mapped) return;
        const std::string& local_topic = *mapped;
        if (is_legacy_relay_topic(local_topic)) {
            if (msg.retained) c.publish_raw(msg.topic, "", 0, true);  // erase it on the cloud broker
            return;
        }
        if (!is_cloud_inject_allowed_topic(local_topic)) return count_drop("not_inject_topic", local_topic);
        if (_is_cloud_mirror_echo(local_topic, msg.payload)) return count_drop("mirror_echo", local_topic);
        if (local_topic == "call_topic") return;
        if (msg.retained && mono() - connected_at_mono_.load() < kRetainedReplaySec) return;
        if (!msg.retained && is_cloud_user_activity_topic(local_topic)) _mark_cloud_user_activity();
        if (!_is_cloud_bridge_leader()) return skipped("not_leader", local_topic);
        const auto local = ctx_.local_client ? ctx_.local_client() : nullptr;
        if (!local) return skipped("no_local_client", local_topic);
        if (throttle("inject:" + local_topic, 3))
            log("[CloudBridge] cloud→local inject: " + cut96(local_topic));
        _mark_cloud_user_activity();
        if (local_topic == "smartpanel/cloud_presence") {
            _push_relay_states_if_due();
            _schedule_cloud_full_state_push("presence");
        }
        int qos = std::clamp(msg.qos, 0, 2);
        if (common::to_lower(local_topic).find("/in/string") != std::string::npos) qos = std::max(qos, 1);
        if (local_topic.starts_with("smartpanel/"))
            _note_local_publish_skip_mirror(local_topic, kInjectedSkipSec);
        local->publish_raw("qiv/cloud_bridge/injected", local_topic, 0, false);
        local->publish_raw(local_topic, msg.payload, qos, msg.retained);
    } catch (const std::exception& e) {
        log(std::string("Cloud bridge publish error: ") + e.what());
    }
}

// ---- leader, activity, full push, brand ------------------------------------------------------

void CloudBridge::note_claim(const std::string& key, double sender_time) {
    claims_.note(key, sender_time);
}

bool CloudBridge::_is_cloud_bridge_leader() const {
    try {
        return claims_.is_leader(device_uuid(),
                                 cloud_claim_server_id(ctx_.server_id ? ctx_.server_id() : ""));
    } catch (...) {
        // A failure counts as leading, so that it does not silence the bridge.
        return true;
    }
}

void CloudBridge::_mark_cloud_user_activity() {
    last_user_activity_ = mono();
}

bool CloudBridge::_is_cloud_user_active() const {
    const double last = last_user_activity_.load();
    return last > 0 && mono() - last < kUserActiveWindowSec;
}

void CloudBridge::_push_relay_states_if_due() {
    const double t = mono();
    double last = last_relay_push_.load();
    do {
        // A failed exchange reloads last, and the age test runs again. Of several threads arriving
        // together one wins the 5 s window and the rest return.
        if (t - last < kRelayPushEverySec) return;
    } while (!last_relay_push_.compare_exchange_weak(last, t));
    std::function<void()> push;
    {
        std::lock_guard lk(mu_);
        push = relay_push_;
    }
    if (push) tasks_.spawn("cloud_relay_push", push);
}

void CloudBridge::_schedule_cloud_full_state_push(const std::string& reason) {
    if (!client_.load()) return;
    const double t = mono();
    if (t - last_full_push_.load() < kFullPushEverySec) return;
    last_full_push_ = t;
    tasks_.spawn("cloud_full_push", [this, reason] {
        const auto c = client_.load();
        if (!c || !c->is_connected()) return;
        std::function<void()> push;
        {
            std::lock_guard lk(mu_);
            push = full_push_;
        }
        try {
            if (push) push();
        } catch (const std::exception& e) {
            log("Cloud full-state push (" + reason + "): " + e.what());
        }
    });
}

void CloudBridge::_publish_brand() {
    const std::string brand = ctx_.brand ? ctx_.brand() : "qiv";
    if (auto local = ctx_.local_client ? ctx_.local_client() : nullptr) {
        const auto r = local->publish_raw("smartpanel/brand", brand, 1, true);
        if (r.done() && !r.ok()) log("brand local publish failed: " + r.error());
    }
    const auto c = client_.load();
    const std::string uuid = device_uuid();
    if (c && !uuid.empty() && _cloud_runtime_allowed()) {
        const auto r = c->publish_raw(cloud_topic_for(uuid, "smartpanel/brand"), brand, 1, true);
        if (r.done() && !r.ok()) log("brand cloud publish failed: " + r.error());
    }
}

// ---- local to cloud --------------------------------------------------------------------------

void CloudBridge::record_local_client(const ClientPtr& client) {
    if (!client) return;
    // A client already wrapped keeps its hook. Both a start and a connect come through here, so a
    // local client that was replaced in between is picked up at the next of them.
    const auto old = wrapped_local_.exchange(client);
    if (old == client) return;
    if (old) old->set_publish_hook({});  // a replaced client keeps no pointer to us
    client->set_publish_hook([this](const common::MqttMessage& m) {
        if (!_cloud_runtime_allowed()) return;
        // The hook mirrors the message itself; the 2.5 s note makes skip_mirror answer true for
        // the topic, so that a copy coming back by subscription can be left out.
        _note_local_publish_skip_mirror(m.topic, 2.5);
        mirror(m.topic, m.payload, m.qos, m.retained, false);
    });
}

void CloudBridge::note_injected_topic(const std::string& topic) {
    const double t = mono();
    std::lock_guard lk(skip_mu_);
    std::erase_if(skip_until_, [&](const auto& e) { return e.second <= t; });
    skip_until_[topic] = t + kInjectedSkipSec;
}

void CloudBridge::_note_local_publish_skip_mirror(const std::string& topic, double seconds) {
    const double until = mono() + std::max(0.5, seconds);
    std::lock_guard lk(skip_mu_);
    // Expired entries are cleared only past 256, to keep a frequent call cheap. The later end
    // wins: a topic injected at 100 is skipped until 108, and the hook's 2.5 s note at 100 does
    // not shorten that to 102.5.
    if (skip_until_.size() > 256) {
        const double t = mono();
        std::erase_if(skip_until_, [&](const auto& e) { return e.second <= t; });
    }
    auto& v = skip_until_[topic];
    v = std::max(v, until);
}

bool CloudBridge::skip_mirror(const std::string& topic) {
    std::lock_guard lk(skip_mu_);
    auto it = skip_until_.find(topic);
    if (it == skip_until_.end()) return false;
    if (it->second > mono()) return true;
    skip_until_.erase(it);
    return false;
}

void CloudBridge::_register_cloud_mirror_echo(const std::string& topic, const std::string& payload,
                                              double ttl) {
    const double t = mono();
    std::lock_guard lk(echo_mu_);
    if (echo_guard_.size() > 256) std::erase_if(echo_guard_, [&](const auto& e) { return e.second <= t; });
    // Topic and payload together form the key, so a cloud command with another value on the same
    // topic still gets through. The guard lasts at least 1 s.
    echo_guard_[{normalize_local_mqtt_topic(topic), payload}] = t + std::max(1.0, ttl);
}

bool CloudBridge::_is_cloud_mirror_echo(const std::string& topic, const std::string& payload) {
    std::lock_guard lk(echo_mu_);
    auto it = echo_guard_.find({normalize_local_mqtt_topic(topic), payload});
    // A match does not use up the entry, since a message published twice comes back twice.
    return it != echo_guard_.end() && it->second > mono();
}

void CloudBridge::_cloud_mirror_publish(const std::string& topic, const std::string& payload, int qos,
                                        bool retain) {
    mirror(topic, payload, qos, retain, false);
}

void CloudBridge::mirror(const std::string& topic, const std::string& payload, int qos, bool retain,
                         bool from_coalescer) {
    if (!_cloud_runtime_allowed()) return;
    // Most traffic of a quiet site stops here.
    if (!retain && !_is_cloud_user_active() && !may_mirror_without_user(topic)) return;
    const auto c = client_.load();
    const std::string uuid = device_uuid();
    if (!c || uuid.empty()) {
        if (throttle("mirror-skip", 30))
            log(std::string("Cloud mirror skip (") +
                (!c ? "no cloud_client" : "no UUID (cloud_mqtt_username empty)") +
                ") — تاپیک به سرور میرور نمیشه. prefix=" + uuid);
        return;
    }
    try {
        const bool leader = !is_global_mirror_topic(topic) || _is_cloud_bridge_leader();
        const MirrorPlan plan =
            plan_cloud_mirror(topic, qos, retain, leader, _is_cloud_user_active(), from_coalescer);
        switch (plan.action) {
            case MirrorPlan::Drop:
                return;
            case MirrorPlan::NotLeader: {
                const std::string server = cloud_claim_server_id(ctx_.server_id ? ctx_.server_id() : "");
                const std::string leader_key = claims_.leader_key(uuid).value_or("?");
                if (throttle("not-leader:" + topic + ":" + leader_key, 15))
                    log("[CloudBridge] local→cloud skipped (not_leader): " + cut96(topic) + " (me=" + uuid +
                        "/" + server + ", leader=" + leader_key + ")");
                return;
            }
            case MirrorPlan::Coalesce:
                return coalesce(topic, payload, plan.qos);
            case MirrorPlan::PublishTwice:
                cloud_publish(c, topic, payload, plan.qos, false);
                [[fallthrough]];
            case MirrorPlan::Publish:
                cloud_publish(c, topic, payload, plan.qos, plan.retain);
                return;
        }
    } catch (const std::exception& e) {
        log("Cloud mirror publish error (topic=" + common::utf8_cut(topic, 50) + "): " + e.what());
    }
}

void CloudBridge::cloud_publish(const ClientPtr& c, const std::string& topic, const std::string& payload,
                                int qos, bool retain) {
    // Noted first: the broker may hand our own message back before publish returns.
    _register_cloud_mirror_echo(topic, payload);
    const auto r = c->publish_raw(cloud_topic_for(device_uuid(), topic), payload, qos, retain);
    if (r.done() && !r.ok())
        log("Cloud mirror publish error (topic=" + common::utf8_cut(topic, 50) + "): " + r.error());
}

// Of a burst of bitmap changes only the last goes out, 40 ms after it.
void CloudBridge::coalesce(const std::string& topic, const std::string& payload, int qos) {
    // "/Panel/Map" and "panel/map" share one slot and one timer; the last topic spelling and
    // payload are kept.
    std::string key = common::to_lower(topic);
    if (key.starts_with('/')) key.erase(0, 1);
    {
        std::lock_guard lk(coalesce_mu_);
        // Entries are stored as retained, so the delayed mirror call passes the quiet-site filter
        // even if the user has gone since. from_coalescer tells the planner that the message has
        // already waited.
        coalesce_pending_[key] = {topic, payload, qos, true};
    }
    ctx_.scheduler->run_after("cloud.coalesce:" + key, kCoalesce, [this, key] {
        Coalesced entry;
        {
            std::lock_guard lk(coalesce_mu_);
            auto it = coalesce_pending_.find(key);
            // An earlier timer may have taken the entry. It is removed under the lock and mirrored
            // after the release, so a new change can be queued during the publish.
            if (it == coalesce_pending_.end()) return;
            entry = std::move(it->second);
            coalesce_pending_.erase(it);
        }
        try {
            mirror(entry.topic, entry.payload, entry.qos, entry.retain, true);
        } catch (...) {
            common::log_throttled(
                "cloud-coalesced-mirror",
                "⚠️ Cloud mirror of " + entry.topic + " failed: " + common::current_exception_text());
        }
    });
}

}  // namespace qiv::runtime
