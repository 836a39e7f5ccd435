/*
 * Runs mark_silent_speakers_offline on a Speakers.txt in a temporary directory, then reads the
 * file back to see which rows changed. One test mixes rows on both sides of the 60-second limit
 * with rows of the wrong shape; the other uses files that hold no usable list. The current time is
 * passed in, so the results don't depend on the real clock.
 */
#include "audio/speakers_status.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "tests/support/test_paths.hpp"

namespace qiv::audio {
namespace {

using nlohmann::ordered_json;

constexpr double kNow = 1'800'000'000.0;

// The fixed cells fill indexes 0 to 13, so last_heard lands at 14 and the online flag at 15.
// Without a flag the row stays at 15 cells.
ordered_json row(ordered_json last_heard, std::optional<int> online) {
    ordered_json r = {"Hall", "192.168.1.5", 105, "80", 0, 0, 0, "idle", "3%", 0, "AA:BB", 0, "QIV", "1403"};
    r.push_back(std::move(last_heard));
    if (online) r.push_back(*online);
    return r;
}

TEST(SpeakerOfflineCheck, MarksSpeakersSilentForAMinute) {
    test::TempDir dir;
    const auto file = dir.path() / "Speakers.txt";
    const ordered_json rows = {
        row(kNow - 59, 1),                  // heard 59 s ago: stays online
        row(kNow - 60, 1),                  // 60 s: offline
        row(kNow - 61, std::nullopt),       // 15 cells: gains the 16th
        row("never", 1),                    // not a number: left alone
        row(std::to_string(kNow - 90), 1),  // a number as text counts
        ordered_json{"short", "row"},
        "not a row",
    };
    ASSERT_TRUE(common::write_file(file, rows.dump(2)));

    std::string error;
    ASSERT_TRUE(mark_silent_speakers_offline(file, kNow, &error)) << error;
    const auto after = ordered_json::parse(*common::read_file(file));
    ASSERT_EQ(after.size(), rows.size());
    EXPECT_EQ(after[0], rows[0]);
    EXPECT_EQ(after[1][15], 0);
    ASSERT_EQ(after[2].size(), 16u);
    EXPECT_EQ(after[2][15], 0);
    EXPECT_EQ(after[3], rows[3]);
    EXPECT_EQ(after[4][15], 0);
    EXPECT_EQ(after[5], rows[5]);
    EXPECT_EQ(after[0][0], "Hall");

    // Nothing left to change: the file is not rewritten.
    const auto written = common::mtime_seconds(file);
    // Backdating by an hour makes a rewrite visible however coarse the file times are: a write
    // would lift the time back to at least `written`.
    std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) - std::chrono::hours(1));
    ASSERT_TRUE(mark_silent_speakers_offline(file, kNow, &error));
    EXPECT_LT(common::mtime_seconds(file), written);
}

TEST(SpeakerOfflineCheck, LeavesMissingEmptyAndForeignFilesAlone) {
    test::TempDir dir;
    const auto file = dir.path() / "Speakers.txt";
    EXPECT_TRUE(mark_silent_speakers_offline(file, kNow));
    EXPECT_FALSE(std::filesystem::exists(file));
    for (const char* content : {"", "  []  ", "{\"a\": 1}", "[[1,2", "[]"}) {
        // The comparison is on raw text, so even "  []  " must keep its spaces.
        ASSERT_TRUE(common::write_file(file, content));
        EXPECT_TRUE(mark_silent_speakers_offline(file, kNow)) << content;
        EXPECT_EQ(*common::read_file(file), content);
    }
}

}  // namespace
}  // namespace qiv::audio
