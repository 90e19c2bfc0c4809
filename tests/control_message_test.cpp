/*
 * Pins the exact text that json_send_mqtt builds from its four integers; the second case shows the
 * last one landing in both val members and the extremes of int surviving.
 */
#include <gtest/gtest.h>

#include <string>

#include "master.h"
#include "support/commands.h"

namespace {

TEST(ControlMessage, IsTheFixedCompactTextWithSortedMembers) {
    EXPECT_EQ(json_send_mqtt(3, 26, 1, 80), kControlMessage);
    EXPECT_EQ(kControlMessage.size(), 110u);
}

TEST(ControlMessage, WritesNegativeAndExtremeValuesInDecimal) {
    EXPECT_EQ(
        json_send_mqtt(-1, -2147483648, 0, 2147483647),
        R"({"body":{"pin_setctrl":{"pin":-2147483648,"val":2147483647},"pwm_ctrl":{"mode":0,"type":1,"val":2147483647}},"head":{"message_type":-1}})");
}

}  // namespace
