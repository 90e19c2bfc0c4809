// The service's messages as the tests and tools speak them: the command topic, the device
// command (registration and removal) and the control message every registered device receives.
// Plain C++ and nlohmann JSON, so that the load tool can use it without a test framework.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

inline const std::string kCommandTopic = "ser2ser/self-control";

// What json_send_mqtt(3, 26, 1, 80) gives, 110 bytes.
inline const std::string kControlMessage =
    R"({"body":{"pin_setctrl":{"pin":26,"val":80},"pwm_ctrl":{"mode":1,"type":1,"val":80}},"head":{"message_type":3}})";

// A type 6000 command. The times and the status are JSON values, so that a test can send them
// with the wrong types too.
inline std::string deviceCommand(const std::string& dev_id, const nlohmann::json& interval_t,
                                 const nlohmann::json& run_t, const nlohmann::json& status) {
    return nlohmann::json{
        {"head", {{"message_type", 6000}}},
        {"body",
         {{"dev_id", dev_id}, {"interval_t", interval_t}, {"run_t", run_t}, {"status", status}}}}
        .dump();
}

// A registration (status 1) or removal (status 0) with an interval of 30 and a run time of 10.
inline std::string deviceCommand(const std::string& dev_id, int status) {
    return deviceCommand(dev_id, "30", "10", status);
}
