#include "common/store_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "common/fs.hpp"
#include "tests/support/test_paths.hpp"

namespace qiv {
namespace {

namespace fs = std::filesystem;
using common::read_file;

// Read, change and save from many threads at once: every change lands (the store's lock spans
// the read and the save; a lost update shows as a smaller count).
TEST(StoreFile, UpdatesFromManyThreadsAllLand) {
    test::TempDir dir;
    const auto store = dir.path() / "counter.txt";
    constexpr int kThreads = 8;
    constexpr int kEach = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i)
                EXPECT_TRUE(common::update_store(store, [](const std::optional<std::string>& now) {
                    return std::optional<std::string>(std::to_string(now ? std::stoi(*now) + 1 : 1));
                }));
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(read_file(store), std::to_string(kThreads * kEach));
    // Nothing but the store and its lock is left in the folder.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"counter.txt", "counter.txt.lock"}));
    // A change that gives nothing leaves the store alone.
    EXPECT_TRUE(common::update_store(store, [](const auto&) { return std::nullopt; }));
    EXPECT_EQ(read_file(store), std::to_string(kThreads * kEach));
}

TEST(StoreFile, SecretsAreOwnerOnlyFromTheStart) {
    test::TempDir dir;
    const auto store = dir.path() / "keys.json";
    ASSERT_TRUE(common::write_store(store, "{}", nullptr, 0600));
    EXPECT_EQ(fs::status(store).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // Without a mode the store keeps the one it has.
    ASSERT_TRUE(common::write_store(store, "{\"a\":1}"));
    EXPECT_EQ(fs::status(store).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

// A store found empty or cut short gives its readers the last whole copy this process read or
// saved, not "nothing".
TEST(StoreFile, ReadersKeepTheLastGoodCopy) {
    test::TempDir dir;
    const auto store = dir.path() / "modes.json";
    const auto whole = [](std::string_view t) { return t.size() > 1 && t.front() == '{' && t.back() == '}'; };

    EXPECT_FALSE(common::read_store(store, whole));  // missing
    ASSERT_TRUE(common::write_file(store, "{\"half\": "));
    EXPECT_FALSE(common::read_store(store, whole));  // damaged, nothing good seen yet

    ASSERT_TRUE(common::write_file(store, "{\"v\":1}"));
    EXPECT_EQ(common::read_store(store, whole), "{\"v\":1}");
    for (const char* damage : {"", "{\"v\":", "   "}) {
        ASSERT_TRUE(common::write_file(store, damage));
        EXPECT_EQ(common::read_store(store, whole), "{\"v\":1}") << damage;
    }
    // A save of this process is the new last good copy.
    ASSERT_TRUE(common::write_store(store, "{\"v\":2}"));
    ASSERT_TRUE(common::write_file(store, ""));
    EXPECT_EQ(common::read_store(store, whole), "{\"v\":2}");
    // A deleted store is gone, not damaged.
    fs::remove(store);
    EXPECT_FALSE(common::read_store(store, whole));
}

}  // namespace
}  // namespace qiv
