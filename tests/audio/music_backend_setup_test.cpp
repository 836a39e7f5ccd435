/*
 * Checks that prepare_sound_environment fills PULSE_SERVER and XDG_RUNTIME_DIR once the paths
 * behind them exist, and leaves a PULSE_SERVER that is already set alone.
 */
#include "audio/music_backend_setup.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include "common/fs.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_paths.hpp"

namespace qiv::audio {
namespace {

TEST(SoundEnvironment, FillsOnlyUnsetVariablesThatPointSomewhere) {
    test::TempDir dir;
    const std::string socket = (dir.path() / "pulse-socket").string();
    const std::string run_user = (dir.path() / "run-user").string();
    test::ScopedEnv pulse("PULSE_SERVER", std::nullopt);
    test::ScopedEnv xdg("XDG_RUNTIME_DIR", std::nullopt);

    prepare_sound_environment(socket, run_user);  // neither exists
    EXPECT_EQ(std::getenv("PULSE_SERVER"), nullptr);
    EXPECT_EQ(std::getenv("XDG_RUNTIME_DIR"), nullptr);

    // An ordinary empty file is enough here: the path has to exist, not to be a real socket.
    ASSERT_TRUE(common::write_file(socket, ""));
    // The runtime directory is per user: a user id of 1000 gives run-user/1000.
    const std::string own_dir = run_user + "/" + std::to_string(::getuid());
    ASSERT_TRUE(common::ensure_dir(own_dir));
    prepare_sound_environment(socket, run_user);
    EXPECT_STREQ(std::getenv("PULSE_SERVER"), ("unix:" + socket).c_str());
    EXPECT_STREQ(std::getenv("XDG_RUNTIME_DIR"), own_dir.c_str());

    ::setenv("PULSE_SERVER", "tcp:elsewhere", 1);
    prepare_sound_environment(socket, run_user);
    EXPECT_STREQ(std::getenv("PULSE_SERVER"), "tcp:elsewhere");
}

}  // namespace
}  // namespace qiv::audio
