// A bounded soak of the real service: commands at a steady rate, the broker restarted every 30 s,
// resident memory sampled once per cycle. Every command published while the service was
// subscribed must be handled, the service must survive, and once warmed up its memory must stay
// flat while the device count is steady.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/broker.h"
#include "support/commands.h"
#include "support/mqtt_peer.h"
#include "support/service.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

constexpr int kCycles = 6;
constexpr auto kCycle = 30s;
constexpr auto kCommandEvery = 50ms;

// The interval_t values the service has logged; each command carries its own number there.
std::set<int> handledCommands(const std::string& log) {
    std::set<int> seen;
    const std::string key = "] interval_t:";
    for (auto at = log.find(key); at != std::string::npos; at = log.find(key, at + key.size())) {
        seen.insert(std::atoi(log.c_str() + at + key.size()));
    }
    return seen;
}

// Twenty devices are registered, then the same twenty removed, over and over: a steady fleet.
std::string command(int n) {
    const int status = (n / 20) % 2 == 0 ? 1 : 0;
    return deviceCommand("s" + std::to_string(n % 20), std::to_string(n), "5", status);
}

TEST(Soak, CommandsThroughBrokerRestartsWithFlatMemory) {
    Broker broker;
    Service service(broker);
    std::vector<int> sent;
    std::vector<long> resident;
    int n = 0;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        ASSERT_TRUE(service.waitUntilSubscribed(broker, cycle + 1)) << "cycle " << cycle << "\n"
                                                                    << service.process().err();
        {
            MqttPeer operator_(broker.address(), "operator");
            const auto until = std::chrono::steady_clock::now() + kCycle;
            while (std::chrono::steady_clock::now() < until) {
                operator_.publish(kCommandTopic, command(n));
                sent.push_back(n++);
                std::this_thread::sleep_for(kCommandEvery);
            }
        }
        ASSERT_TRUE(
            eventually([&] { return handledCommands(service.log()).size() >= sent.size(); }, 20s))
            << "cycle " << cycle << ": " << handledCommands(service.log()).size() << " of "
            << sent.size() << " handled";
        resident.push_back(procStatusKiB(service.process().pid(), "VmRSS"));
        broker.restart();
    }

    const std::set<int> handled = handledCommands(service.log());
    for (int c : sent) ASSERT_EQ(handled.count(c), 1u) << "command " << c << " was not handled";
    EXPECT_FALSE(service.process().waitFor(0ms)) << "the service is still running";
    // The first two cycles are the warm-up: buffers, the log file, the library's pools.
    for (std::size_t i = 2; i < resident.size(); ++i) {
        EXPECT_LE(resident[i] - resident[1], 1024) << "resident KiB per cycle: cycle " << i;
    }
    std::string figures;
    for (long kib : resident) figures += std::to_string(kib) + " ";
    std::cout << "resident KiB after each cycle: " << figures << "\n"
              << sent.size() << " commands, all handled\n";

    const auto status = service.interrupt(10s);
    EXPECT_TRUE(exitedWith(status, 0)) << describeStatus(status);
}

}  // namespace
