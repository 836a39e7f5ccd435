#include "runtime/stores.hpp"

#include <gtest/gtest.h>

#include <set>

#include "common/fs.hpp"
#include "tests/support/test_paths.hpp"

namespace qiv::runtime {
namespace {

namespace fs = std::filesystem;

TEST(Stores, OneRowPerStoreFoundByItsFileName) {
    std::set<std::string> names;
    for (const auto& row : store_table()) {
        EXPECT_TRUE(names.insert(std::string(row.name)).second) << row.name;
        EXPECT_FALSE(row.writers.empty()) << row.name;
    }
    EXPECT_EQ(find_store("Group.txt")->name, "Group.txt");
    EXPECT_EQ(find_store("qiv_key.pem")->name, "https/qiv_key.pem");
    EXPECT_EQ(find_store("sensors_relays_2026-01-02.json")->name, "sensors_relays_*.json");
    EXPECT_EQ(find_store("sensors_relays_2026-01-02.json.gz")->name, "sensors_relays_*.json.gz");
    EXPECT_EQ(find_store("alarms_2026-01-02.json")->name, "alarm_log/alarms_*.json");
    EXPECT_EQ(find_store("alarms_2026-01-02.jsonl"), nullptr);  // appended, not replaced
    EXPECT_EQ(find_store("unknown.json"), nullptr);
    EXPECT_EQ(find_store("Group.txt.lock"), nullptr);
}

// After a crash the start names every store it finds empty or cut short, by the row's format.
TEST(Stores, DamagedStoresAreFoundByTheirFormat) {
    test::TempDir dir;
    StoreFolders folders{(dir.path() / "Support/").string(), (dir.path() / "root/").string(),
                         (dir.path() / "music/").string(), (dir.path() / "log/").string()};
    const std::pair<fs::path, std::string> files[] = {
        {"Support/Group.txt", "[{\"G.No\": 601}]"},            // whole
        {"Support/smartpanel_home_modes.json", ""},            // emptied
        {"Support/Speakers.txt", "[[\"a\", 1], [\"b\""},       // cut short
        {"Support/thermostat_schedules.json", "[1, 2]"},       // not its kind
        {"music/playlists.json", "{\"playlists\": {}}"},       // whole
        {"log/sensors_relays_2026-01-02.json", "{\"x\": "},    // cut short, dated
        {"root/alarm_log/alarms_2026-01-02.json", "[{"},       // cut short, dated, in a subfolder
        {"root/alarm_log/alarms_2026-01-02.jsonl", "{\"a\""},  // appended lines: not judged
        {"Support/Group.txt.lock", ""},                        // a lock, not a store
        {"Support/https/qiv_key.pem", "-----BEGIN PRIVATE KEY-----"},
    };
    for (const auto& [name, text] : files) ASSERT_TRUE(common::write_file(dir.path() / name, text)) << name;
    std::set<std::string> damaged;
    for (const auto& f : damaged_stores(folders))
        damaged.insert(fs::path(f).lexically_relative(dir.path()).string());
    EXPECT_EQ(damaged, (std::set<std::string>{"Support/smartpanel_home_modes.json", "Support/Speakers.txt",
                                              "Support/thermostat_schedules.json",
                                              "log/sensors_relays_2026-01-02.json",
                                              "root/alarm_log/alarms_2026-01-02.json"}));
    // Readers get the defaults for a store they never saw whole.
    EXPECT_FALSE(read_store(dir.path() / "Support/Speakers.txt"));
    EXPECT_TRUE(read_store(dir.path() / "Support/Group.txt"));
}

}  // namespace
}  // namespace qiv::runtime
