#include <gtest/gtest.h>

#include <string>

#include "master.h"

namespace {

TEST(ControlMessage, IsTheFixedCompactTextWithSortedMembers) {
    const std::string expected =
        R"({"body":{"pin_setctrl":{"pin":26,"val":80},"pwm_ctrl":{"mode":1,"type":1,"val":80}},"head":{"message_type":3}})";
    EXPECT_EQ(json_send_mqtt(3, 26, 1, 80), expected);
    EXPECT_EQ(expected.size(), 110u);
}

TEST(ControlMessage, WritesNegativeAndExtremeValuesInDecimal) {
    EXPECT_EQ(
        json_send_mqtt(-1, -2147483648, 0, 2147483647),
        R"({"body":{"pin_setctrl":{"pin":-2147483648,"val":2147483647},"pwm_ctrl":{"mode":0,"type":1,"val":2147483647}},"head":{"message_type":-1}})");
}

}  // namespace
