/*
 * Covers the alarm path from message to dialog, and the default SOS record. One test posts alarms
 * to an AlarmBoard and polls dialog_pass, which hands out text only for a new active alarm. A
 * table test feeds raw payloads to parse_alarm_message and passes the parsed colour on to
 * alarm_notification_type. The last test uses a temporary directory to see when
 * ensure_alarm_sos_settings writes its file and when it leaves it alone.
 */
#include "runtime/alarm_board.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "tests/support/test_paths.hpp"

using qiv::runtime::AlarmBoard;

TEST(AlarmBoard, ShowsANewActiveAlarmOnce) {
    AlarmBoard board;
    EXPECT_FALSE(board.dialog_pass());
    board.post({"red", true, "Hall", "fire"});
    EXPECT_EQ(board.dialog_pass(), "🚨 Alarm: red - fire - Hall");
    EXPECT_FALSE(board.dialog_pass());  // the flag was cleared
    board.post({"white", false, "Hall", "normal"});
    EXPECT_FALSE(board.dialog_pass());  // an inactive alarm is not shown
    // Posting an inactive alarm still replaces the stored one, so last() returns "normal" although
    // no dialog was due.
    EXPECT_EQ(board.last()->text, "normal");
}

TEST(AlarmBoard, ReadsReceivedAlarmMessages) {
    using qiv::runtime::parse_alarm_message;
    struct Case {
        const char* payload;
        bool state;
        const char* color;
        const char* type;
    };
    // State words are matched after trimming and lowercasing, so " On " counts as true, and a
    // missing state reads as false. A missing colour becomes "white", which maps to "info".
    const Case cases[] = {
        {R"({"state": "yes", "color": "RED"})", true, "red", "error"},
        {R"({"state": " On ", "color": "Orange"})", true, "orange", "warning"},
        {R"({"state": 1, "color": "yellow"})", true, "yellow", "warning"},
        {R"({"state": true})", true, "white", "info"},
        {R"({"state": "no", "color": "red"})", false, "red", "error"},
        {R"({"state": false})", false, "white", "info"},
        {R"({"color": "red"})", false, "red", "error"},
    };
    for (const auto& c : cases) {
        const auto msg = parse_alarm_message(c.payload);
        ASSERT_TRUE(msg) << c.payload;
        EXPECT_EQ(msg->state, c.state) << c.payload;
        EXPECT_EQ(msg->color, c.color) << c.payload;
        EXPECT_EQ(qiv::runtime::alarm_notification_type(msg->color), c.type) << c.payload;
    }
    EXPECT_FALSE(parse_alarm_message("not json"));
    // Valid JSON is not enough: an array is refused just like unparsable text.
    EXPECT_FALSE(parse_alarm_message("[1]"));
}

TEST(AlarmBoard, WritesTheDefaultSosRecordOnlyWhenMissingOrEmpty) {
    const qiv::test::TempDir dir{"qiv-alarm-sos"};
    const auto support = dir.path() / "Support";
    const auto file = support / "alarm_sos.txt";
    ASSERT_TRUE(qiv::runtime::ensure_alarm_sos_settings(support));
    const auto rec = nlohmann::json::parse(qiv::common::read_file(file).value());
    EXPECT_EQ(rec["sos7_active"], false);
    EXPECT_EQ(rec["alarm3_time"], 0);
    EXPECT_EQ(rec["alarm1_hoshdar"], "");
    EXPECT_EQ(rec["sosvol"], 5);
    EXPECT_EQ(rec["alarmvol7"], 5);

    qiv::common::write_file(file, R"({"sosvol": 9})");
    EXPECT_FALSE(qiv::runtime::ensure_alarm_sos_settings(support));
    // The return value tells whether the file was written. An existing record stays byte for byte
    // as it was, even with a single key in it.
    EXPECT_EQ(qiv::common::read_file(file), R"({"sosvol": 9})");
    qiv::common::write_file(file, "");
    EXPECT_TRUE(qiv::runtime::ensure_alarm_sos_settings(support));
    EXPECT_EQ(nlohmann::json::parse(qiv::common::read_file(file).value()).size(), 64u);
}
