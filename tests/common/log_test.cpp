#include "common/log.hpp"

#include "common/clock.hpp"
#include "tests/support/test_paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

using namespace qiv::common;
using namespace std::chrono_literals;

namespace {

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// 2026-03-05 07:08:09 UTC
constexpr std::chrono::seconds kStart{1772694489};

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        clock = std::make_shared<FakeClock>(FakeClock::system_point{kStart});
        log_set_clock(clock);
        path = dir.path() / "log" / "terminal_logs.txt";  // the folder does not exist yet
        ASSERT_TRUE(log_open(path, false));
    }
    void TearDown() override {
        log_close();
        log_set_clock(nullptr);
    }

    qiv::test::TempDir dir;
    std::shared_ptr<FakeClock> clock;
    std::filesystem::path path;
};

const std::string kStarted = "=== Log started at 2026-03-05 07:08:09 ===\n";
const std::string kRotated = "=== Log rotated at 2026-03-05 07:08:09 ===\n";

}  // namespace

TEST_F(LogTest, StartLineEntriesAndBlankTexts) {
    EXPECT_EQ(slurp(path), kStarted);
    log("  hello  ");
    log("first\nsecond\n");  // several lines stay one entry
    log("");
    log(" \n\t ");
    clock->advance(61s);
    log("later");
    EXPECT_EQ(slurp(path), kStarted + "[07:08:09] hello\n[07:08:09] first\nsecond\n[07:09:10] later\n");

    // Opening again empties the file.
    ASSERT_TRUE(log_open(path, false));
    EXPECT_EQ(slurp(path), "=== Log started at 2026-03-05 07:09:10 ===\n");
}

TEST_F(LogTest, RotatesToSecondHalfByCharacters) {
    // 200000 two-byte letters, one undecodable byte, 200000 ASCII letters: 600001 bytes, 400000
    // characters once the bad byte is dropped. The middle character starts the ASCII run, while
    // the middle byte sits inside the Persian run.
    std::string persian;
    for (int i = 0; i < 200000; ++i) persian += "\xd8\xa8";
    const std::string ascii(200000, 'a');
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << persian << '\xff' << ascii;
    }
    log("next");
    EXPECT_TRUE(slurp(path) == kRotated + ascii + "[07:08:09] next\n");

    // An entry that just fits is appended; one that would pass the limit cuts first.
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << std::string(kLogRotateBytes - 13, 'x');
    }
    log("x");  // "[07:08:09] x\n" is 13 bytes: exactly the limit
    auto content = slurp(path);
    EXPECT_EQ(content.size(), kLogRotateBytes);
    EXPECT_EQ(content.rfind("===", 0), std::string::npos);
    log("y");
    content = slurp(path);
    EXPECT_EQ(content.rfind(kRotated, 0), 0u);
    EXPECT_EQ(content.size(), kRotated.size() + (kLogRotateBytes - kLogRotateBytes / 2) + 13);
}

TEST_F(LogTest, HugeEntriesAreCutAndTheFileNeverPassesItsRotationSize) {
    const std::string huge = "rejected: " + std::string(10 * 1024 * 1024, 'z');
    for (int i = 0; i < 50; ++i) {
        log(huge);
        ASSERT_LE(std::filesystem::file_size(path), kLogRotateBytes) << "after entry " << i;
    }
    const auto content = slurp(path);
    const auto last = content.rfind("[07:08:09] rejected: ");
    ASSERT_NE(last, std::string::npos);
    const std::string entry = content.substr(last);
    EXPECT_LE(entry.size(), 64u * 1024 + 64);  // one entry is cut at 64 KiB
    EXPECT_NE(entry.find(" … (" + std::to_string(huge.size()) + " bytes)\n"), std::string::npos);
}

TEST_F(LogTest, ConcurrentWritersKeepEntriesWhole) {
    const std::string pad(300, 'p');
    std::vector<std::jthread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([t, &pad] {
            for (int i = 0; i < 600; ++i) log("t" + std::to_string(t) + "-" + std::to_string(i) + " " + pad);
        });
    }
    writers.clear();
    std::istringstream lines(slurp(path));
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line + "\n", kRotated);  // 4 * 600 * ~320 bytes is past the limit
    std::getline(lines, line);         // the cut may start mid-entry
    const std::regex entry(R"(\[07:08:09\] t[0-3]-\d+ p{300})");
    int entries = 0;
    while (std::getline(lines, line)) {
        ASSERT_TRUE(std::regex_match(line, entry)) << line.substr(0, 80);
        ++entries;
    }
    EXPECT_GT(entries, 500);
}

TEST_F(LogTest, ThrottledPerKey) {
    struct Step {
        std::chrono::seconds advance;
        const char* key;
        bool logged;
    };
    const Step steps[] = {
        {0s, "disk", true},   {0s, "disk", false}, {0s, "net", true},
        {59s, "disk", false}, {1s, "disk", true},  {30s, "net", true},
    };
    // Throttle memory is process-wide: fresh keys on every run of this test.
    static int run = 0;
    const std::string suffix = "#" + std::to_string(run++);
    for (const auto& s : steps) {
        clock->advance(s.advance);
        EXPECT_EQ(log_throttled(s.key + suffix, std::string("warn ") + s.key), s.logged) << s.key;
    }
    EXPECT_EQ(slurp(path), kStarted +
                               "[07:08:09] warn disk\n[07:08:09] warn net\n"
                               "[07:09:09] warn disk\n[07:09:39] warn net\n");
    EXPECT_TRUE(log_throttled("fast" + suffix, "a", 0s));
    EXPECT_TRUE(log_throttled("fast" + suffix, "b", 0s));

    // Keys made of outside text: a long one throttles like any other, and a flood of distinct keys
    // (each spent after its second) neither lifts a live throttle nor keeps the spent ones.
    const std::string long_key = std::string(200000, 'k') + suffix;
    EXPECT_TRUE(log_throttled(long_key, "long"));
    EXPECT_FALSE(log_throttled(long_key, "long"));
    for (int i = 0; i < 3000; ++i) log_throttled("flood" + std::to_string(i) + suffix, "f", 1s);
    clock->advance(2s);
    for (int i = 0; i < 3000; ++i) log_throttled("flood" + std::to_string(i) + suffix, "f", 1s);
    EXPECT_FALSE(log_throttled(long_key, "long"));
    EXPECT_FALSE(log_throttled("disk" + suffix, "warn disk"));
}

TEST_F(LogTest, EchoGoesToStdoutAsItWasAtOpen) {
    auto captured = dir.path() / "stdout.txt";
    int saved = ::dup(STDOUT_FILENO);
    int cap = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(cap, 0);
    ::dup2(cap, STDOUT_FILENO);
    ::close(cap);
    bool opened = log_open(path, true);
    ::dup2(saved, STDOUT_FILENO);  // later changes of fd 1 must not matter
    ::close(saved);
    ASSERT_TRUE(opened);

    log("  shown as given ");
    log("");
    log_set_echo(false);
    log("file only");
    EXPECT_EQ(slurp(captured), "  shown as given \n\n");
    EXPECT_EQ(slurp(path), kStarted + "[07:08:09] shown as given\n[07:08:09] file only\n");
}

TEST_F(LogTest, ClosedTerminalPipeDoesNotEndTheProgram) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ::close(p[0]);
    int saved = ::dup(STDOUT_FILENO);
    ::dup2(p[1], STDOUT_FILENO);
    ::close(p[1]);
    bool opened = log_open(path, true);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ASSERT_TRUE(opened);
    log("still here");
    EXPECT_EQ(slurp(path), kStarted + "[07:08:09] still here\n");
}

TEST_F(LogTest, UnwritablePathTurnsFileLoggingOff) {
    std::ofstream(dir.path() / "plain") << "x";
    EXPECT_FALSE(log_open(dir.path() / "plain" / "terminal_logs.txt", false));
    log("nowhere to go");  // must not throw or crash
    EXPECT_EQ(slurp(path), kStarted);
}
