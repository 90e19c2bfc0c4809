// The spine's process-wide objects and operations (src/main.cpp), declared for the harnesses that
// link that file without its main(): fuzzers and benchmarks drive the real command handler,
// device list and control message through them.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "device_linked_list.h"
#include "mqtt_used.h"
#include "taskrunner.h"

extern std::string g_client_id;
extern std::atomic<bool> g_quit;
extern std::shared_ptr<MqttTopicsHandler> g_mqtt_handler;
// Held for every use of deviceTree, the dispatch walk included.
extern std::mutex deviceTreeMutex;
extern DeviceList deviceTree;
extern TaskRunner runner;
extern int g_mqtt_send_count;

std::shared_ptr<MqttTopicsHandler> mqtt_init_and_connect();
// Handles one parsed message of the command topic: 2011 reboots the host, 6000 registers or
// removes a device. Lets no exception of the JSON library escape.
void commandHandler(const std::string& topic, const json& message);
std::string json_send_mqtt(int message_type, int pin, int pwm_mode, int val);
void longRunningTask1();
void signalHandler(int signum);
