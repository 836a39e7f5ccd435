/*
 * Exercises the daily log of relay changes and sensor samples, from writing entries through
 * compressing and deleting old files to answering JSON requests. Entries go in through the logger
 * and are read back through it or straight from the day's file, which shows what reached the disk.
 * A fake clock makes file names, timestamps and file ages exact. Old files are dealt with when a
 * logger is constructed, so the tests of that lay out the directory first.
 */
#include "automation/device_logger.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "automation/log_queries.hpp"
#include "common/fs.hpp"
#include "tests/automation/automation_test_util.hpp"
#include "tests/support/test_paths.hpp"

namespace qiv::automation {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// GoogleTest builds a new fixture for each test, so directory and clock start afresh. The loggers
// share the clock, and moving it here moves their time too.
struct LoggerFixture : ::testing::Test {
    test::TempDir dir{"qiv-devlog"};
    std::shared_ptr<common::FakeClock> clock =
        std::make_shared<common::FakeClock>(test::local_time(2026, 3, 10, 12, 0, 0));
    std::string log_dir() const { return dir.path().string(); }
    // A missing file gives a null value of size 0, so size checks fail plainly, while text that is
    // not JSON makes the parse throw.
    ordered_json read_day(const std::string& date) const {
        auto text = common::read_file(dir.path() / ("sensors_relays_" + date + ".json"));
        return text ? ordered_json::parse(*text) : ordered_json();
    }
    void write_day(const std::string& name, const std::string& content) const {
        ASSERT_TRUE(common::write_file(dir.path() / name, content));
    }
};

TEST_F(LoggerFixture, WritesEntriesAndRoundsSensorValues) {
    DeviceLogger log(log_dir(), 1.0, clock);
    // Without write_in_background an entry is on disk when the call returns, so the file can be
    // read straight away.
    log.log_relay_change("9", 3, "on");
    clock->advance(1500ms);
    log.log_sensor_data("77", ordered_json::parse(R"({"temperature": 23.46, "humidity": "#", "pm25": "21.04",
                                                      "smoke": true, "co2": null, "noise": "", "hv": 0.25})"));
    const ordered_json day = read_day("2026-03-10");
    EXPECT_EQ(day["date"], "2026-03-10");
    ASSERT_EQ(day["relays"].size(), 1u);
    EXPECT_EQ(day["relays"][0], ordered_json::parse(R"({"timestamp": "2026-03-10T12:00:00", "serial": "9",
                                                         "number": 3, "state": "ON"})"));
    // Numeric text is stored as a number, and fields that are not numeric are dropped. Rounding
    // sends a tie to the even digit, 0.25 to 0.2. Objects in ordered_json compare in sequence, so
    // the field order is checked too.
    const ordered_json expected_sample = ordered_json::parse(
        R"({"timestamp": "2026-03-10T12:00:01.500000", "serial": "77", "temperature": 23.5, "pm25": 21.0, "hv": 0.2})");
    EXPECT_EQ(day["sensors"], ordered_json::array({expected_sample}));
}

TEST_F(LoggerFixture, DayChangeStartsANewFile) {
    clock->set_wall(test::local_time(2026, 3, 10, 23, 59, 58));
    DeviceLogger log(log_dir(), 1.0, clock);
    log.log_relay_change("9", 1, "ON");
    // The logger is kept across midnight: the file is chosen by the clock at each entry, not once
    // at construction.
    clock->set_wall(test::local_time(2026, 3, 11, 0, 0, 1));
    log.log_relay_change("9", 1, "OFF");
    EXPECT_EQ(read_day("2026-03-10")["relays"].size(), 1u);
    EXPECT_EQ(read_day("2026-03-11")["relays"].size(), 1u);
    EXPECT_EQ(read_day("2026-03-11")["relays"][0]["state"], "OFF");
}

// The scenario engine's logger writes in the background: a burst of changes is queued, a read
// through the logger sees all of them in order, entries queued on both sides of midnight go to
// their own day's file, and what is still queued at the end is written.
TEST_F(LoggerFixture, BackgroundWriterKeepsEveryEntryInOrder) {
    clock->set_wall(test::local_time(2026, 3, 10, 23, 59, 58));
    {
        // The inner scope destroys the logger, which writes out its queue, before the files are
        // read directly. Reading them earlier could miss entries.
        DeviceLogger log(log_dir(), 1.0, clock);
        log.write_in_background();
        for (int i = 0; i < 500; ++i) log.log_relay_change("9", 1 + i % 8, i % 2 ? "OFF" : "ON");
        const auto seen = log.get_logs("2026-03-10", "relay")["relays"];
        ASSERT_EQ(seen.size(), 500u);
        for (int i = 0; i < 500; ++i) ASSERT_EQ(seen[i]["number"], 1 + i % 8) << i;
        log.log_relay_change("9", 1, "ON");
        // The clock may move while the last entry is still queued. An entry's day must be fixed
        // when it is logged, not when it is written, or the 501st would land in the next day's
        // file.
        clock->set_wall(test::local_time(2026, 3, 11, 0, 0, 1));
        log.log_relay_change("9", 2, "ON");
        log.log_sensor_data("77", ordered_json::parse(R"({"temperature": 20})"));
    }
    EXPECT_EQ(read_day("2026-03-10")["relays"].size(), 501u);
    const ordered_json next = read_day("2026-03-11");
    ASSERT_EQ(next["relays"].size(), 1u);
    EXPECT_EQ(next["relays"][0]["number"], 2);
    EXPECT_EQ(next["sensors"].size(), 1u);
}

TEST_F(LoggerFixture, AnotherWritersChangeIsNotUndone) {
    DeviceLogger log(log_dir(), 1.0, clock);
    log.log_relay_change("9", 1, "ON");
    log.log_relay_change("9", 2, "ON");
    // The web console deletes relay 1's entry, then the whole day.
    ordered_json edited = read_day("2026-03-10");
    // The logger has to start from the file's current content when it adds an entry. Writing from
    // memory would bring relay 1 back and leave three entries instead of two.
    edited["relays"].erase(0);
    write_day("sensors_relays_2026-03-10.json", edited.dump(2) + "\n\n");
    log.log_relay_change("9", 3, "ON");
    ordered_json day = read_day("2026-03-10");
    ASSERT_EQ(day["relays"].size(), 2u);
    EXPECT_EQ(day["relays"][0]["number"], 2);
    EXPECT_EQ(day["relays"][1]["number"], 3);

    fs::remove(dir.path() / "sensors_relays_2026-03-10.json");
    log.log_relay_change("9", 4, "OFF");
    day = read_day("2026-03-10");
    ASSERT_EQ(day["relays"].size(), 1u);
    EXPECT_EQ(day["relays"][0]["number"], 4);
}

TEST_F(LoggerFixture, DamagedDayFileIsReplaced) {
    write_day("sensors_relays_2026-03-10.json", "{not json");
    DeviceLogger log(log_dir(), 1.0, clock);
    // A damaged file reads as empty lists instead of raising an error. The next entry then
    // replaces it with a valid document, which read_day can parse.
    EXPECT_EQ(log.get_logs()["relays"].size(), 0u);
    log.log_relay_change("9", 1, "ON");
    EXPECT_EQ(read_day("2026-03-10")["relays"].size(), 1u);
}

TEST_F(LoggerFixture, CompressesFilesTwoDaysOldAndReadsThem) {
    const std::string old_day =
        R"({"date": "2026-03-08", "relays": [{"serial": "9", "number": 1}], "sensors": []})";
    write_day("sensors_relays_2026-03-09.json", R"({"date": "2026-03-09", "relays": [], "sensors": []})");
    write_day("sensors_relays_2026-03-08.json", old_day);
    write_day("sensors_relays_2026-03-07.json", "{}");
    write_day("sensors_relays_2026-03-07.json.gz", *gzip_compress("{}"));
    write_day("sensors_relays_2026-03-08.json.lock", "");  // the day's store lock goes with it
    // The files must exist before this line, because the constructor does the compressing. By the
    // fake clock the file of the 8th is exactly two days old, the youngest age that qualifies.
    DeviceLogger log(log_dir(), 1.0, clock);
    EXPECT_TRUE(fs::exists(dir.path() / "sensors_relays_2026-03-09.json"));  // yesterday stays plain
    EXPECT_FALSE(fs::exists(dir.path() / "sensors_relays_2026-03-08.json"));
    EXPECT_FALSE(fs::exists(dir.path() / "sensors_relays_2026-03-08.json.lock"));
    EXPECT_TRUE(fs::exists(dir.path() / "sensors_relays_2026-03-08.json.gz"));
    EXPECT_TRUE(fs::exists(dir.path() / "sensors_relays_2026-03-07.json"));  // its .gz exists already
    EXPECT_EQ(*gzip_decompress(*common::read_file(dir.path() / "sensors_relays_2026-03-08.json.gz")),
              old_day);
    EXPECT_EQ(log.get_logs("2026-03-08", "relay")["relays"].size(), 1u);
}

TEST_F(LoggerFixture, SizeCapDeletesOldestDatedFiles) {
    const std::string kb(1024, ' ');
    write_day("sensors_relays_2026-03-05.json.gz", kb);
    write_day("sensors_relays_2026-03-06.json.gz", kb);
    write_day("sensors_relays_2026-03-09.json", kb);
    write_day("sensors_relays_backup.json", kb);  // no date: counted, never deleted
    // The cap is given in units of 1024 cubed bytes, here 2560 bytes. Four files make 4096;
    // deleting the oldest leaves 3072, still too much, and the next leaves 2048. Without counting
    // the undated file, one deletion would have been enough.
    DeviceLogger log(log_dir(), 2.5 * 1024 / (1024.0 * 1024 * 1024), clock);
    EXPECT_FALSE(fs::exists(dir.path() / "sensors_relays_2026-03-05.json.gz"));
    EXPECT_FALSE(fs::exists(dir.path() / "sensors_relays_2026-03-06.json.gz"));
    EXPECT_TRUE(fs::exists(dir.path() / "sensors_relays_2026-03-09.json"));
    EXPECT_TRUE(fs::exists(dir.path() / "sensors_relays_backup.json"));
}

TEST_F(LoggerFixture, QueriesByTypeAndSerial) {
    DeviceLogger log(log_dir(), 1.0, clock);
    log.log_relay_change("9", 1, "ON");
    log.log_relay_change("10", 1, "ON");
    log.log_sensor_data("77", ordered_json::parse(R"({"temperature": 20})"));
    struct Case {
        std::string date;
        std::optional<std::string> type;
        std::string serial;
        const char* keys;  // lists present with their sizes
    };
    // An unknown type gives an object without lists. A day with no file, or a date that is not
    // one, gives both lists empty, even if a single type was asked for.
    const Case cases[] = {
        {"", std::nullopt, "", "relays=2 sensors=1"},
        {"", "sensor", "", "sensors=1"},
        {"", "relay", "9", "relays=1"},
        {"", "other", "", ""},
        {"2026-03-01", "sensor", "", "relays=0 sensors=0"},  // a day without a file
        {"../../etc", std::nullopt, "", "relays=0 sensors=0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        const ordered_json out = log.get_logs(c.date, c.type, c.serial);
        std::string got;
        // Flattening the answer to text lets one comparison cover which lists are present, their
        // order and their sizes.
        for (auto it = out.begin(); it != out.end(); ++it)
            got += (got.empty() ? "" : " ") + it.key() + "=" + std::to_string(it.value().size());
        EXPECT_EQ(got, c.keys);
    }
}

TEST(LogDate, OnlyRealCalendarDates) {
    // 29 February passes for 2024, a leap year, but not for 2025. Month and day need two digits,
    // and a trailing character is refused.
    for (const char* ok : {"2026-03-10", "2024-02-29"}) EXPECT_TRUE(valid_log_date(ok)) << ok;
    for (const char* bad :
         {"2026-3-10", "2025-02-29", "2026-13-01", "../2026-03", "2026-03-10x", "2026/03/10", ""})
        EXPECT_FALSE(valid_log_date(bad)) << bad;
}

TEST_F(LoggerFixture, LogQueryAnswers) {
    auto logger = std::make_shared<DeviceLogger>(log_dir(), 1.0, clock);
    logger->log_relay_change("9", 1, "ON");
    logger->log_relay_change("9", 1, "OFF");
    logger->log_relay_change("9", 2, "ON");
    logger->log_sensor_data("77", ordered_json::parse(R"({"temperature": 20})"));
    LogQueries q([&] { return logger; }, log_dir(), clock);

    auto a = ordered_json::parse(q.answer_logs_request(R"({"requestId": "r1", "type": "sensor"})"));
    EXPECT_EQ(a["requestId"], "r1");
    EXPECT_EQ(a["success"], true);
    EXPECT_EQ(a["date"], "2026-03-10");
    EXPECT_EQ(a["logs"].size(), 1u);
    EXPECT_EQ(a["logs"]["sensors"].size(), 1u);

    auto s = ordered_json::parse(q.answer_logs_stats_request(R"({"requestId": "s1"})"));
    // Relays are told apart by serial and number: relay 1 of board 9 changed twice and relay 2
    // once, giving 3 changes but 2 relays.
    EXPECT_EQ(s["stats"],
              ordered_json::parse(R"({"date": "2026-03-10", "relay_changes": 3, "sensor_readings": 1,
                                                  "unique_relays": 2, "unique_sensors": 1})"));

    const std::pair<const char*, const char*> bad[] = {
        {"{not json", ""},
        {"[1]", ""},
        {R"({"requestId": "r2", "date": "../../secret"})", "r2"},
        {R"({"requestId": "r3", "date": "2026-02-30"})", "r3"},
    };
    for (const auto& [payload, id] : bad) {
        SCOPED_TRACE(payload);
        // Both kinds of request must refuse in the same form. The id is returned when the payload
        // is a readable object, even if its date is refused, so the caller can match the answer.
        for (const auto& text : {q.answer_logs_request(payload), q.answer_logs_stats_request(payload)}) {
            auto e = ordered_json::parse(text);
            EXPECT_EQ(e["requestId"], id);
            EXPECT_EQ(e["success"], false);
            EXPECT_TRUE(e["error"].is_string() && !e["error"].get<std::string>().empty());
        }
    }
    // Without the engine's logger a fresh one reads the same directory.
    LogQueries standalone(nullptr, log_dir(), clock);
    // The three entries were written by the other logger, so they can only come from the
    // directory. A missing list makes at() throw.
    EXPECT_EQ(ordered_json::parse(standalone.answer_logs_request("")).at("logs").at("relays").size(), 3u);
}

}  // namespace
}  // namespace qiv::automation
