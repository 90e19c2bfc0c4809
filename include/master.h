// What the spine (src/main.cpp) shares with the harnesses that link it without its main():
// fuzzers and benchmarks drive the real command handler, device list and control message through
// these. Linking the spine starts no thread.
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "device_linked_list.h"

// Held for every use of deviceTree, the dispatch walk included: the command handler changes the
// list on the MQTT callback thread while the dispatch task walks it on the task runner's worker.
extern std::mutex deviceTreeMutex;
// The registered devices, keyed by their topic ("app2dev/" and the id), in registration order.
extern DeviceList deviceTree;

// Opens the device store at `path` for the command handler, which from then on writes every
// change of deviceTree to it, and appends the stored devices to deviceTree with one log line.
// False, with an error line naming the file, when the file cannot be used; it is left as it was.
bool openDeviceStore(const std::string& path);
// Closes the device store (its lock is released); the handler stores nothing after it.
void closeDeviceStore();

// Handles one parsed message of the command topic: 2011 reboots the host (unless it came
// retained), 6000 registers or removes a device. Logs every outcome and lets no exception of the
// JSON library escape. Runs on the MQTT library's delivery thread in the service.
void commandHandler(const std::string& topic, const nlohmann::json& message);
// The control message for a device, compact JSON with its members sorted by name.
std::string json_send_mqtt(int message_type, int pin, int pwm_mode, int val);
