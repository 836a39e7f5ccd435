// The engine choice and its fall-back rules, with a real GStreamer engine and a stand-in for
// the ffmpeg child.
#include "audio/encoder_factory.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace qiv::audio {
namespace {

// Gives fixed answers and starts no child. The pid belongs to nothing started here, and terminate
// and kill do nothing with it.
struct StandInEncoder final : EncoderProcess {
    std::optional<int> poll() override { return std::nullopt; }
    void terminate() override {}
    void kill() override {}
    std::optional<int> wait(std::optional<std::chrono::milliseconds>) override { return 0; }
    std::optional<int> returncode() const override { return std::nullopt; }
    std::optional<pid_t> pid() const override { return 4242; }
};

// What the session callback does: return no spec, return one that cannot play, or throw.
enum class Spec { none, unbuildable, throws };

// One row: the first five fields set up the call, the last two say what must come of it.
struct Case {
    const char* label;
    bool use_gstreamer;
    bool engine_loaded;
    Spec spec;
    bool allow_fall_back;
    // What happened: the reason ffmpeg was asked to stand in (empty: not asked) and whether it ran.
    std::vector<EncoderFallback> asked;
    bool ffmpeg_ran;
};

TEST(EncoderFactory, ChoosesTheEngineAndFallsBackOnlyWhereTheOwnerAllows) {
    // One engine serves all the rows, so the check at the end of each row also keeps the next one
    // from starting with a leftover session.
    GStreamerEngine engine;
    ASSERT_TRUE(engine.available());
    using F = EncoderFallback;
    // With GStreamer not selected the owner is not asked, even though fall-back is refused in that
    // row. A request without a spec ends with neither engine, although fall-back is allowed.
    const Case cases[] = {
        {"GStreamer not selected: ffmpeg, nobody asked", false, true, Spec::unbuildable, false, {}, true},
        {"engine missing, fall-back allowed", true, false, Spec::unbuildable, true, {F::unavailable}, true},
        {"engine missing, fall-back refused", true, false, Spec::unbuildable, false, {F::unavailable}, false},
        {"request unfit for GStreamer: nothing starts", true, true, Spec::none, true, {}, false},
        {"session did not play, fall-back allowed",
         true,
         true,
         Spec::unbuildable,
         true,
         {F::not_started},
         true},
        {"session did not play, fall-back refused",
         true,
         true,
         Spec::unbuildable,
         false,
         {F::not_started},
         false},
        {"starting threw", true, true, Spec::throws, true, {F::failed}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<EncoderFallback> asked;
        std::string error;
        bool ffmpeg_ran = false;
        EncoderRequest request;
        // Throwing here shows that make_encoder catches the exception and passes its text on to
        // fall_back.
        request.session = [&]() -> std::optional<GstSessionSpec> {
            if (c.spec == Spec::throws) throw std::runtime_error("no such port");
            if (c.spec == Spec::none) return std::nullopt;
            return GstSessionSpec{.stream_id = "factory", .port = 5004};  // a file session without a file
        };
        request.start_ffmpeg = [&] {
            ffmpeg_ran = true;
            return std::make_shared<StandInEncoder>();
        };
        // The reason is recorded before the answer is given, so refused rows leave a trace too.
        // Comparing the whole vector also proves that the owner is asked no more than once.
        request.fall_back = [&](EncoderFallback why, const std::string& e) {
            asked.push_back(why);
            error = e;
            return c.allow_fall_back;
        };
        // A null engine plays the part of one that is not loaded.
        const auto started = make_encoder(
            {.use_gstreamer = c.use_gstreamer, .engine = c.engine_loaded ? &engine : nullptr}, request);
        EXPECT_EQ(asked, c.asked);
        EXPECT_EQ(ffmpeg_ran, c.ffmpeg_ran);
        // GStreamer does not succeed in these rows, so a process can only come from the ffmpeg
        // callback.
        EXPECT_EQ(started.process != nullptr, c.ffmpeg_ran);
        if (c.ffmpeg_ran) {
            EXPECT_EQ(started.engine, EncoderEngine::ffmpeg);
        }
        const auto why = c.asked.empty() ? F::unavailable : c.asked[0];
        if (why == F::not_started) {
            EXPECT_EQ(error, "audio_path is required for file mode");
        } else if (why == F::failed) {
            EXPECT_EQ(error, "no such port");
        }
        // A session that did not start is not left with the engine.
        EXPECT_EQ(engine.get("factory"), nullptr);
    }
}

}  // namespace
}  // namespace qiv::audio
