// The transport's command queue behind a busy worker: a flood of commands with long fields is
// held to its byte bound, the rest are told the console is busy, and the queue still runs.
#include "audio/playback_transport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include <nlohmann/json.hpp>

#include "tests/audio/playback_fixture.hpp"

namespace qiv::audio {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;
using playback_test::kCeiling;

const std::string kBusy = "سیستم مشغول است، لطفاً دوباره تلاش کنید";

class TransportQueue : public playback_test::PlaybackRtp {};

TEST_F(TransportQueue, LongCommandsBehindABusyWorkerStayWithinTheBound) {
    // The stop of a call to prayer runs the application's hook: held here, it holds the worker.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> entered{false};
    struct Release {
        std::promise<void>& p;
        ~Release() {
            try {
                p.set_value();
            } catch (...) {
            }
        }
    } guard{release};
    auto& svc = start_service([&](MusicServiceConfig& cfg) {
        cfg.transport.stop_azan_playback = [&entered, released](const std::string&) {
            entered = true;
            released.wait();
        };
    });
    svc.backend().active_streams().set(
        "azan_hall", std::make_shared<DictStreamEntry>(ordered_json{{"is_azan", true}, {"rtp_port", 101}}));
    svc.transport().submit("stop", {{"command", "stop"}, {"client_id", "azan_hall"}});
    ASSERT_TRUE(test::wait_until([&] { return entered.load(); }, kCeiling));

    const std::string long_id(200000, 'x');
    for (int i = 0; i < 20; ++i) {
        svc.transport().submit("pause", {{"command", "pause"}, {"client_id", long_id + std::to_string(i)}});
        EXPECT_LE(svc.transport().queued_bytes(), PlaybackTransport::kMaxQueuedBytes);
    }
    EXPECT_TRUE(wait_status(long_id + "19", "error", kBusy));
    // A small command still fits, and runs once the worker is free.
    svc.transport().submit("stop", {{"command", "stop"}, {"client_id", "music_after"}});
    release.set_value();
    EXPECT_TRUE(wait_status("music_after", "stopped", "پخش متوقف شد"));
    EXPECT_TRUE(test::wait_until([&] { return svc.transport().queued_bytes() == 0; }, kCeiling));
    for (const auto& s : statuses("music_after")) EXPECT_NE(s.second, kBusy);
}

}  // namespace
}  // namespace qiv::audio
