#include "runtime/alarm_board.hpp"

#include <gtest/gtest.h>

using qiv::runtime::AlarmBoard;

TEST(AlarmBoard, ShowsANewActiveAlarmOnce) {
    AlarmBoard board;
    EXPECT_FALSE(board.dialog_pass());
    board.post({"red", true, "Hall", "fire"});
    EXPECT_EQ(board.dialog_pass(), "🚨 Alarm: red - fire - Hall");
    EXPECT_FALSE(board.dialog_pass());  // the flag was cleared
    board.post({"white", false, "Hall", "normal"});
    EXPECT_FALSE(board.dialog_pass());  // an inactive alarm is not shown
    EXPECT_EQ(board.last()->text, "normal");
}
