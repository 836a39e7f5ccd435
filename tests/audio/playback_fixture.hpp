#pragma once
// The fixture of the playback suites: a broker, the music service of console "Hall" on it, and
// an observer of what the service publishes. Named (not anonymous) so that several test files
// share one fixture type.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/music_backend.hpp"
#include "audio/music_service.hpp"
#include "common/clock.hpp"
#include "common/fs.hpp"
#include "common/mqtt.hpp"
#include "tests/audio/music_topics.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/mosquitto_broker.hpp"
#include "tests/support/rtp_receiver.hpp"
#include "tests/support/test_paths.hpp"
#include "tests/support/tone.hpp"

namespace qiv::audio::playback_test {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

// Only a failure waits this long; encoders start slowly on a loaded machine.
inline constexpr auto kCeiling = 20s;

// Real time whose steady reading a test moves on: the status reports' merge windows pass at
// once, while encoders and sleeps keep real time.
class SteppedClock final : public common::Clock {
public:
    steady_point now() const override { return std::chrono::steady_clock::now() + step_.load(); }
    system_point system_now() const override { return std::chrono::system_clock::now(); }
    bool sleep_for(std::chrono::nanoseconds d, std::stop_token st = {}) override {
        return common::system_clock()->sleep_for(d, st);
    }
    void advance(std::chrono::nanoseconds d) { step_ = step_.load() + d; }

private:
    std::atomic<std::chrono::nanoseconds> step_{std::chrono::nanoseconds(0)};
};

// Fixture: a broker, the music service of console "Hall", an observer of what it publishes.

class PlaybackRtp : public ::testing::Test {
protected:
    void SetUp() override {
        QIV_REQUIRE_MULTICAST_ON_LO();
        test::BrokerOptions opts;
        opts.websocket = false;
        broker_ = std::make_unique<test::MosquittoBroker>(opts);
        ASSERT_TRUE(broker_->start()) << broker_->error();
        std::filesystem::create_directories(music());
        std::filesystem::create_directories(root_.path() / "Support");
        ASSERT_TRUE(common::atomic_write(root_.path() / "Support" / "Group.txt",
                                         R"([{"G.No": "601", "Extension.List": ["101", "102"]}])"));
        observer_ = std::make_unique<common::MqttClient>(broker_->client_options());
        observer_->set_message_callback(log_.recorder());
        ASSERT_TRUE(observer_->connect(10s).ok());
        for (const char* t : {"music/status", "call_topic", "qiv/rtp/lease/#", "music/onlinemusic",
                              "qiv/mc_stream/stop", test::kBarrierTopic})
            ASSERT_TRUE(observer_->subscribe(t, 1).wait(5s));
    }
    void TearDown() override {
        if (service_) service_->cleanup_all_streams();
        {
            std::lock_guard lk(route_mu_);
            ready_ = nullptr;
        }
        service_.reset();
        client_.reset();
    }

    std::filesystem::path music() const { return root_.path() / "music"; }

    void tone(const std::string& name, double hz, double seconds) {
        std::string error;
        ASSERT_TRUE(test::make_tone_file(music() / name, {.frequency_hz = hz, .seconds = seconds}, &error))
            << error;
    }

    // `configure` may fill in what the application lends the service (its hooks).
    MusicService& start_service(const std::function<void(MusicServiceConfig&)>& configure = {}) {
        client_ = std::make_shared<common::MqttClient>(broker_->client_options());
        client_->set_message_callback([this](common::MqttClient&, const common::MqttMessage& m) {
            std::lock_guard lk(route_mu_);
            if (ready_) test::route_to_music(ready_->backend(), m.topic, m.payload);
        });
        EXPECT_TRUE(client_->connect(10s).ok());
        MusicServiceConfig cfg;
        cfg.backend.console_name = "Hall";
        cfg.backend.s_path = root_.path().string();
        cfg.backend.music_path = music().string();
        cfg.support_dir = root_.path() / "Support";
        cfg.group_file = root_.path() / "Support" / "Group.txt";
        cfg.broker = {"127.0.0.1", broker_->tcp_port(), "", ""};
        if (configure) configure(cfg);
        service_ = std::make_unique<MusicService>(client_, cfg);
        {
            std::lock_guard lk(route_mu_);
            ready_ = service_.get();
        }
        service_->backend().setup_subscriptions();
        return *service_;
    }

    // The status reports of one client, as (status, message).
    std::vector<std::pair<std::string, std::string>> statuses(const std::string& client_id) {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& m : log_.all()) {
            if (m.topic != "music/status") continue;
            auto j = ordered_json::parse(m.payload, nullptr, false);
            if (j.is_object() && j.value("client_id", "") == client_id)
                out.emplace_back(j.value("status", ""), j.value("message", ""));
        }
        return out;
    }
    bool wait_status(const std::string& client_id, const std::string& status, const std::string& message,
                     std::chrono::milliseconds timeout = kCeiling) {
        return test::wait_until(
            [&] {
                for (const auto& s : statuses(client_id))
                    if (s.first == status && s.second == message) return true;
                return false;
            },
            timeout);
    }
    std::vector<std::string> payloads(const std::string& topic) {
        std::vector<std::string> out;
        for (const auto& m : log_.all())
            if (m.topic == topic) out.push_back(m.payload);
        return out;
    }
    // Waits until the session has played for `seconds` since its encoder started.
    bool wait_position(const StreamInfo& info, double seconds) {
        return test::wait_until(
            [&] {
                auto s = info.state();
                return s.playback_start_time &&
                       service_->backend().clock().wall_seconds() - *s.playback_start_time > seconds;
            },
            kCeiling);
    }
    void play(const ordered_json& command) { service_->playback().handle_play_command(command); }
    std::shared_ptr<StreamInfo> session(const std::string& client_id) {
        auto e = service_->backend().active_streams().get(client_id);
        if (!e) return nullptr;
        auto* p = std::get_if<std::shared_ptr<StreamInfo>>(&*e);
        return p ? *p : nullptr;
    }

    test::TempDir root_;
    std::unique_ptr<test::MosquittoBroker> broker_;
    test::MessageLog log_;  // outlives the client that records into it
    std::unique_ptr<common::MqttClient> observer_;
    std::shared_ptr<common::MqttClient> client_;
    std::unique_ptr<MusicService> service_;
    std::mutex route_mu_;  // guards ready_
    MusicService* ready_ = nullptr;
};

inline double frequency_of(const std::vector<test::RtpPacket>& packets) {
    std::string error;
    auto pcm = test::decode_mp3_to_pcm(test::analyse_mpa_stream(packets).mp3, 44100, &error);
    EXPECT_TRUE(pcm) << error;
    return pcm ? test::estimate_frequency_hz(*pcm) : 0;
}

}  // namespace qiv::audio::playback_test
