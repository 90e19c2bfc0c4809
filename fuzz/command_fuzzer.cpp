// Arbitrary payload bytes through the JSON topic handler's delivery path into the real command
// handler, the real deviceTree and a real device store in a temporary file, which must hold
// exactly what the list holds. Message type 2011 runs "sudo reboot": before the first input a
// stub sudo is put first on PATH, and the fuzzer aborts unless the shell would run that stub.
#include <spdlog/sinks/null_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "device_store.h"
#include "master.h"
#include "mqtt_used.h"
#include "mylog.h"

namespace {

std::string shellFinds(const char* command) {
    std::string found;
    FILE* pipe = ::popen(command, "r");
    if (pipe == nullptr) return found;
    char buffer[512];
    while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) found += buffer;
    ::pclose(pipe);
    return found;
}

void installStubSudo() {
    char folder[] = "/tmp/corvane-fuzz-XXXXXX";
    if (::mkdtemp(folder) == nullptr) std::abort();
    const std::string stub = std::string(folder) + "/sudo";
    std::ofstream(stub) << "#!/bin/sh\nexit 0\n";
    ::chmod(stub.c_str(), 0755);
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (std::string(folder) + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    if (shellFinds("/bin/sh -c 'command -v sudo'") != stub + "\n") {
        std::fprintf(stderr, "command_fuzzer: the shell would not run the stub sudo; stopping\n");
        std::abort();
    }
}

std::string g_store_path;

// The store mirrors the list, in its order, with its times.
void checkStoreMatchesList() {
    std::vector<StoredDevice> listed;
    {
        std::lock_guard<std::mutex> lock(deviceTreeMutex);
        for (const DeviceNode* node = deviceTree.getHead(); node != nullptr;
             node = node->next.get()) {
            listed.push_back({node->deviceId, node->coolDownTime, node->usageTime});
        }
    }
    DeviceStore reader(g_store_path, DeviceStore::Access::ReadOnly);
    if (reader.load() != listed) {
        std::fprintf(stderr, "command_fuzzer: the store does not hold what the list holds\n");
        std::abort();
    }
}

// Through the handler, so that the store sees the removals too.
void emptyDeviceTree() {
    std::vector<std::string> ids;
    {
        std::lock_guard<std::mutex> lock(deviceTreeMutex);
        for (const DeviceNode* node = deviceTree.getHead(); node != nullptr;
             node = node->next.get()) {
            ids.push_back(node->deviceId.substr(std::string("app2dev/").size()));
        }
    }
    for (const std::string& id : ids) {
        commandHandler(
            "ser2ser/self-control",
            {{"head", {{"message_type", 6000}}},
             {"body", {{"dev_id", id}, {"interval_t", "0"}, {"run_t", "0"}, {"status", 0}}}});
    }
    if (deviceTree.getHead() != nullptr) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    installStubSudo();
    // The real logger formats every record; a null sink keeps the disk and the console out of it.
    MyLog::init("/dev/null");
    MyLog::get()->sinks().clear();
    MyLog::get()->sinks().push_back(std::make_shared<spdlog::sinks::null_sink_mt>());
    char folder[] = "/tmp/corvane-fuzz-store-XXXXXX";
    if (::mkdtemp(folder) == nullptr) std::abort();
    g_store_path = std::string(folder) + "/devices.db";
    if (!openDeviceStore(g_store_path)) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const MqttController::MessageCallback deliver =
        JsonDelivery::wrap(MqttTopicsHandler::JsonCallback(commandHandler));
    static unsigned runs = 0;
    deliver("ser2ser/self-control", std::string(reinterpret_cast<const char*>(data), size));
    // Bounded, so that a long run does not slow down on an ever longer list.
    if (++runs % 4096 == 0) {
        checkStoreMatchesList();
        emptyDeviceTree();
        checkStoreMatchesList();
    }
    return 0;
}
