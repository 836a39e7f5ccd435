#pragma once
// One broker for a whole test suite (a new Paho connect costs ~2 s), a long-lived client that
// hands every message to the music backend under test, and an observer that records what is
// published.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/music_backend.hpp"
#include "common/mqtt.hpp"
#include "tests/audio/music_topics.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/mosquitto_broker.hpp"

namespace qiv::test {

class MusicBrokerSuite {
public:
    // Starts the broker and connects both clients; the backend's client subscribes
    // `backend_filters` itself, the observer `observed_filter`. Empty on success, else the error.
    std::string start(const std::vector<std::string>& backend_filters, const std::string& observed_filter) {
        using namespace std::chrono_literals;
        BrokerOptions opts;
        opts.websocket = false;
        broker = std::make_unique<MosquittoBroker>(opts);
        if (!broker->start()) return "broker: " + broker->error();
        backend_client = std::make_shared<common::MqttClient>(broker->client_options());
        backend_client->set_message_callback([this](common::MqttClient&, const common::MqttMessage& m) {
            std::lock_guard lk(mu_);
            if (backend_) route_to_music(*backend_, m.topic, m.payload);
        });
        if (!backend_client->connect(10s).ok()) return "backend client did not connect";
        for (const auto& f : backend_filters)
            if (!backend_client->subscribe(f, 0).wait(5s)) return "backend client did not subscribe " + f;
        observer = std::make_unique<common::MqttClient>(broker->client_options());
        observer->set_message_callback([this](common::MqttClient&, const common::MqttMessage& m) {
            std::lock_guard lk(mu_);
            if (log_) log_->add(m);
        });
        if (!observer->connect(10s).ok()) return "observer did not connect";
        if (!observer->subscribe(observed_filter, 1).wait(5s)) return "observer did not subscribe";
        return {};
    }

    // Where the backend client's messages go (null: dropped).
    void route_to(audio::MusicBackend* backend) {
        std::lock_guard lk(mu_);
        backend_ = backend;
    }
    // Where the observer records (null: dropped).
    void record_into(MessageLog* log) {
        std::lock_guard lk(mu_);
        log_ = log;
    }

    std::unique_ptr<MosquittoBroker> broker;
    std::shared_ptr<common::MqttClient> backend_client;
    std::unique_ptr<common::MqttClient> observer;

private:
    std::mutex mu_;  // guards backend_ and log_ against the clients' callback threads
    audio::MusicBackend* backend_ = nullptr;
    MessageLog* log_ = nullptr;
};

}  // namespace qiv::test
