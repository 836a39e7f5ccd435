// The web process's own MQTT subscriber: leases, release requests, microphone stops, the
// equalizer, and the paging and talkback topics of the cloud app.
#include <array>
#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/thread_name.hpp"
#include "common/log.hpp"
#include "common/mqtt.hpp"
#include "common/text.hpp"
#include "audio/rtp_session_registry.hpp"
#include "runtime/local_broker.hpp"
#include "web/media/web_media.hpp"

namespace qiv::web::media {

namespace {

struct BridgeTopic {
    const char* filter;
    int qos;
};

// Subscribed on connect in bridge_loop() and told apart in bridge_dispatch(); a new filter usually
// needs a change there too. "+" stands for exactly one topic level.
constexpr std::array<BridgeTopic, 10> kBridgeTopics{{
    {"paging/mic/+/start", 0},
    {"paging/mic/+/data", 0},
    {"paging/mic/+/stop", 0},
    {"paging/talkback/+/ready", 0},
    {"paging/talkback/+/reply", 0},
    {"paging/talkback/+/bye", 0},
    {"qiv/mc_stream/stop", 0},
    {"qiv/rtp/web_release", 1},
    {"smartpanel/equalizer", 0},
    {"qiv/rtp/lease/+", 0},
}};

}  // namespace

// A second call does nothing while bridge_ is joinable. The workers start before the bridge
// thread, because run_on_pool() runs a task inline when it finds no workers.
void WebMedia::start_paging_mqtt_bridge() {
    {
        std::lock_guard lk(mu_);
        if (stopping_ || bridge_.joinable()) return;
    }
    // Tasks are taken in the order queued, but two can run at once, so a task cannot count on the
    // one before it having finished.
    for (int i = 0; i < 2; ++i) {
        pool_workers_.emplace_back([this] {
            common::name_this_thread("paging-work");
            for (;;) {
                std::function<void()> task;
                {
                    std::unique_lock lk(pool_mu_);
                    pool_cv_.wait(lk, [this] { return pool_stopping_ || !pool_queue_.empty(); });
                    // Stopping wins over a filled queue: tasks still waiting are dropped, not run.
                    if (pool_stopping_) return;
                    task = std::move(pool_queue_.front());
                    pool_queue_.pop_front();
                }
                // The lock is already released here, so a task may queue another. An exception
                // leaving the thread function would end the process.
                try {
                    task();
                } catch (const std::exception& e) {
                    common::log(std::string("⚠️ paging bridge task failed: ") + e.what());
                }
            }
        });
    }
    bridge_ = std::jthread([this](std::stop_token st) {
        common::name_this_thread("paging-mqtt");
        bridge_loop(st);
    });
}

// The fallback runs the task on the caller's thread, after pool_mu_ is released, so the task can
// itself call run_on_pool() without a deadlock.
void WebMedia::run_on_pool(std::function<void()> task) {
    {
        std::lock_guard lk(pool_mu_);
        if (!pool_stopping_ && !pool_workers_.empty()) {
            pool_queue_.push_back(std::move(task));
            pool_cv_.notify_one();
            return;
        }
    }
    common::log("⚠️ bridge executor submit failed (pool stopped); running inline");
    task();
}

// The outer loop repeats only while no broker host is set, looking again every 5 seconds. Once a
// client is made, that client and its settings are kept until stop is requested.
void WebMedia::bridge_loop(std::stop_token st) {
    while (!st.stop_requested()) {
        const auto broker = ctx_.broker_settings ? ctx_.broker_settings->broker() : std::nullopt;
        if (!broker || broker->host.empty()) {
            sleep_sec(5, st);
            continue;
        }
        auto opts = runtime::local_broker_options(broker->host, broker->port,
                                                  broker->username.empty() ? "qiv" : broker->username,
                                                  broker->password);
        opts.keep_alive = std::chrono::seconds(45);
        opts.auto_reconnect = true;
        opts.reconnect_min = std::chrono::seconds(2);
        opts.reconnect_max = std::chrono::seconds(30);
        auto client = std::make_shared<common::MqttClient>(opts);
        client->set_message_callback([this](common::MqttClient&, const common::MqttMessage& m) {
            try {
                bridge_dispatch(m.topic, m.payload);
            } catch (const std::exception& e) {
                common::log("⚠️ paging bridge handler for " + m.topic + " failed: " + e.what());
            }
        });
        // Subscribing in this callback ties the topics to the connection itself, not to one pass
        // through the loop. A refused connection (rc not 0) subscribes to nothing and leaves
        // lease_ready_ as it was.
        client->set_connect_callback([this](common::MqttClient& c, int rc) {
            if (rc != 0) return;
            // Acknowledgements are not awaited on the network thread; the broker handles the
            // requests in order, so the flag is set once they are all out.
            for (const auto& t : kBridgeTopics) c.subscribe(t.filter, t.qos);
            lease_ready_ = true;
        });
        {
            // The client is shared before it is connected, so whoever takes it under bridge_mu_
            // may find it still offline.
            std::lock_guard lk(bridge_mu_);
            bridge_client_ = client;
        }
        // Waits in short slices, so a stop never waits for a broker that does not answer.
        const auto settled = [&st](const common::MqttResult& r) {
            while (!r.done() && !st.stop_requested()) r.wait(std::chrono::milliseconds(200));
            return r.ok();
        };
        bool connected = settled(client->connect_async());
        // Retries reuse the same client, which keeps the callbacks set above and the pointer
        // already shared through bridge_client_.
        while (!connected && !st.stop_requested()) {
            common::log("⚠️ Paging MQTT bridge connect error: connect failed or timed out");
            sleep_sec(5, st);
            if (st.stop_requested()) break;
            connected = settled(client->reconnect());
        }
        // Connected: the client reconnects by itself from here on.
        while (!st.stop_requested()) sleep_sec(1, st);
        client->disconnect(std::chrono::seconds(1));
        std::lock_guard lk(bridge_mu_);
        bridge_client_.reset();
    }
}

// Runs inside the client's message callback, so whatever is called directly here delays the next
// message. Exact topics are tested first, then the lease prefix, and what remains is treated as
// paging.
void WebMedia::bridge_dispatch(const std::string& topic, const std::string& payload) {
    if (topic == "qiv/mc_stream/stop") {
        _web_mc_stream_stop_from_mqtt(payload);
        return;
    }
    if (topic == "qiv/rtp/web_release") {
        // A release may wait for encoders: never on the network thread.
        run_on_pool([this, payload] { _handle_web_release(payload); });
        return;
    }
    if (topic == "smartpanel/equalizer") {
        _handle_equalizer_mqtt(payload);
        return;
    }
    if (topic.starts_with(audio::RTP_LEASE_TOPIC_PREFIX)) {
        _web_update_rtp_lease(topic, payload);
        return;
    }
    // "paging/mic/7/start" splits into four levels: family "paging/mic" and action "start".
    // Shorter topics are dropped, as is everything when ctx_.others is null.
    const auto levels = common::split(topic, '/');
    if (levels.size() < 4 || !ctx_.others) return;
    const std::string family = levels[0] + "/" + levels[1];
    const std::string& action = levels[3];
    // Starts and ends wait on ports and processes: never on the network thread.
    if ((family == "paging/mic" && (action == "start" || action == "stop")) ||
        (family == "paging/talkback" && (action == "ready" || action == "bye"))) {
        // Topic and payload are captured by copy, since the task can outlive the message they came
        // from.
        run_on_pool([this, topic, payload] { ctx_.others->paging_message(topic, payload); });
    } else {
        // Audio data stays on this thread, which keeps its packets in order; the two pool workers
        // could swap them.
        ctx_.others->paging_message(topic, payload);
    }
}

}  // namespace qiv::web::media
