/*
 * Checks the GStreamer engine, its sessions and the process-like wrapper around a session, without
 * any audio being played. Some tests build their own engine with a fake clock or for ownership
 * checks, while the others share the one behind ENGINE(). Sessions made on the shared engine have
 * to be removed again, because one test expects its session count to be zero.
 */
#include "audio/stream_engine.hpp"

#include "common/clock.hpp"

#include <gtest/gtest.h>

#include <future>

namespace qiv::audio {
namespace {

using namespace std::chrono_literals;

TEST(GStreamerEngine, IsAvailableHere) {
    ASSERT_TRUE(ENGINE().available());
}

TEST(GStreamerSession, PollCountsAnUnplayedSessionAsStartingForFiveSeconds) {
    auto clock = std::make_shared<common::FakeClock>();
    GStreamerEngine engine(clock);
    auto s = engine.create_or_replace({.stream_id = "idle", .audio_path = "/nonexistent.mp3", .port = 5004});
    ASSERT_TRUE(s);
    GstPseudoProcess proc(s, clock);
    // Two seconds is inside the five-second start window, so there is no exit code yet. The next
    // step brings the total to six, and a session that was never played then reads as ended with
    // code 0.
    clock->advance(2s);
    EXPECT_EQ(proc.poll(), std::nullopt);
    EXPECT_EQ(proc.returncode(), std::nullopt);
    clock->advance(4s);
    EXPECT_EQ(proc.poll(), 0);
    EXPECT_EQ(proc.returncode(), 0);
}

TEST(GStreamerSession, GainIsClampedToZeroToTwo) {
    auto s =
        ENGINE().create_or_replace({.stream_id = "gain", .audio_path = "/x.mp3", .port = 5004, .volume = -1});
    ASSERT_TRUE(s);
    EXPECT_EQ(s->volume(), 0.0);
    s->set_volume(3);
    EXPECT_EQ(s->volume(), 2.0);
    ENGINE().remove("gain");
}

TEST(GStreamerSession, BuildErrorsNameWhatIsMissing) {
    const std::pair<GstSessionSpec, const char*> cases[] = {
        {{.stream_id = "e1", .port = 5004}, "audio_path is required for file mode"},
        {{.stream_id = "e2", .port = 5004, .source_mode = "airplay_fifo"},
         "airplay_fifo requires audio_path (FIFO location)"},
        {{.stream_id = "e3", .port = 5004, .source_mode = "bluetooth"},
         "bluetooth source_mode requires capture_device"},
    };
    for (const auto& [spec, error] : cases) {
        // Creating the session succeeds even with an incomplete spec. The missing field is
        // reported only by play(), which leaves the session unbuilt.
        auto s = ENGINE().create_or_replace(spec);
        ASSERT_TRUE(s);
        auto r = s->play();
        EXPECT_FALSE(r.ok) << spec.stream_id;
        EXPECT_EQ(r.error, error);
        EXPECT_FALSE(s->is_built());
        ENGINE().remove(spec.stream_id);
    }
    EXPECT_EQ(ENGINE().session_count(), 0u);
}

TEST(GStreamerEngine, RemoveOfUnknownIdDoesNothingAndCallRunsOnTheLoop) {
    ENGINE().remove("never-created");
    // The promise carries the loop's thread id back, which shows that the callback ran on a thread
    // other than the test's.
    std::promise<std::thread::id> ran;
    ASSERT_TRUE(ENGINE().call([&ran] { ran.set_value(std::this_thread::get_id()); }));
    auto f = ran.get_future();
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);  // a ceiling for a loaded machine
    EXPECT_NE(f.get(), std::this_thread::get_id());
}

TEST(GstPseudoProcess, ChangesGainAndSeeksInPlaceOnlyWhileItsEngineHoldsTheSession) {
    GStreamerEngine engine;
    auto s = engine.create_or_replace({.stream_id = "in-place", .audio_path = "/x.mp3", .port = 5004});
    ASSERT_TRUE(s);
    GstPseudoProcess held(s, nullptr, &engine);
    std::string error;
    EXPECT_TRUE(held.set_volume(1.5, &error));
    EXPECT_TRUE(held.seek(3, &error));
    std::promise<void> applied;
    // Waiting for a callback queued after the gain and seek requests gives the loop time to handle
    // them before the gain is read.
    ASSERT_TRUE(engine.call([&applied] { applied.set_value(); }));
    ASSERT_EQ(applied.get_future().wait_for(30s),
              std::future_status::ready);  // a ceiling for a loaded machine
    EXPECT_EQ(s->volume(), 1.5);
    // Without its engine, or once the engine let the session go, the owner restarts the encoder.
    EXPECT_FALSE(GstPseudoProcess(s).set_volume(0.5));
    engine.remove("in-place");
    // The wrapper still holds the session pointer, but the engine no longer lists the session.
    // Both requests are refused without an error text, and the gain stays at 1.5.
    EXPECT_FALSE(held.set_volume(0.5, &error));
    EXPECT_FALSE(held.seek(1, &error));
    EXPECT_EQ(error, "");
    EXPECT_EQ(s->volume(), 1.5);
}

}  // namespace
}  // namespace qiv::audio
