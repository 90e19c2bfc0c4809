// The MQTT threads' CPU: how CORVANE_MQTT_CPU is read, and which threads of the real binary end
// up on it.
#include "cpu_pin.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/broker.h"
#include "support/files.h"
#include "support/service.h"

namespace {

using namespace std::chrono_literals;

// The scan goes upward, so the result is sorted: front() is the lowest allowed CPU and back() the
// highest, which the tests below rely on.
std::vector<int> cpusOf(const cpu_set_t& set) {
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    }
    return cpus;
}

std::vector<int> myCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    EXPECT_EQ(pthread_getaffinity_np(pthread_self(), sizeof(set), &set), 0);
    return cpusOf(set);
}

// Runs `body` on a thread of its own that may run on `cpus` only, so that the test's own threads
// keep theirs.
template <typename Body>
void onCpus(const std::vector<int>& cpus, Body body) {
    // The captures by reference hold because join waits for the thread. A failed ASSERT leaves
    // only this lambda, so body is then skipped and the test itself goes on with the failure
    // recorded.
    std::thread([&] {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int cpu : cpus) CPU_SET(cpu, &set);
        ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof(set), &set), 0);
        body();
    }).join();
}

TEST(MqttCpu, SettingChoosesACpuOfTheProcess) {
    const std::vector<int> mine = myCpus();
    ASSERT_FALSE(mine.empty());
    struct Case {
        std::string value;
        bool accepted;
        std::optional<int> cpu;
    };
    // An empty value means the highest CPU allowed, and "none" means no pinning. CPU_SETSIZE is
    // one past the last index a cpu_set_t can hold, and the twenty nines do not fit into 64 bits.
    const std::vector<Case> cases = {
        {"", true, mine.back()},
        {"none", true, std::nullopt},
        {std::to_string(mine.front()), true, mine.front()},
        {"abc", false, std::nullopt},
        {"-1", false, std::nullopt},
        {"1x", false, std::nullopt},
        {" 1", false, std::nullopt},
        {"NONE", false, std::nullopt},
        {std::to_string(CPU_SETSIZE), false, std::nullopt},
        {"99999999999999999999", false, std::nullopt},
    };
    for (const Case& c : cases) {
        // No accepted case expects 12345, so a call that returns true without setting cpu is
        // caught.
        std::optional<int> cpu = 12345;
        std::string error;
        EXPECT_EQ(chooseMqttCpu(c.value, cpu, error), c.accepted) << "\"" << c.value << "\"";
        if (c.accepted) {
            EXPECT_EQ(cpu, c.cpu) << "\"" << c.value << "\"";
            EXPECT_EQ(error, "") << "\"" << c.value << "\"";
        } else {
            // No refused value is empty, so this search cannot succeed by default: the message has
            // to quote the setting.
            EXPECT_NE(error.find(c.value), std::string::npos) << "\"" << c.value << "\": " << error;
        }
    }
}

TEST(MqttCpu, ACpuOutsideTheAllowedOnesIsRefusedAndTheDefaultStaysInside) {
    const std::vector<int> mine = myCpus();
    if (mine.size() < 2) GTEST_SKIP() << "needs two CPUs, this process may run on one";
    // The new thread may use only the lowest CPU, which puts back() outside its mask though the
    // process started with it. The refusal, and a default that falls to front(), show that the
    // choice follows the calling thread's mask.
    onCpus({mine.front()}, [&] {
        std::optional<int> cpu;
        std::string error;
        EXPECT_FALSE(chooseMqttCpu(std::to_string(mine.back()), cpu, error));
        EXPECT_NE(
            error.find("not one this process may run on (" + std::to_string(mine.front()) + ")"),
            std::string::npos)
            << error;
        EXPECT_TRUE(chooseMqttCpu("", cpu, error));
        EXPECT_EQ(cpu, mine.front());
    });
}

TEST(MqttCpu, ThreadPinHoldsForItsScopeAndGivesTheCpusBack) {
    const std::vector<int> mine = myCpus();
    onCpus(mine, [&] {
        {
            // The inner block ends the pin's life, so the check after it sees what the destructor
            // restored.
            const ThreadPin pin(mine.back());
            EXPECT_TRUE(pin.pinned());
            EXPECT_EQ(myCpus(), std::vector<int>{mine.back()});
        }
        EXPECT_EQ(myCpus(), mine);
        // Without a CPU the object must leave the mask alone.
        const ThreadPin none(std::nullopt);
        EXPECT_FALSE(none.pinned());
        EXPECT_EQ(myCpus(), mine);
    });
}

// The threads of a running process by name, each with the CPUs it may run on, as /proc says.
std::multimap<std::string, std::string> threadCpus(pid_t pid) {
    // A multimap, since several threads may share a name. It stays empty if the process has
    // already gone.
    std::multimap<std::string, std::string> threads;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (dir == nullptr) return threads;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const std::string task = tasks + "/" + entry->d_name;
        std::string name = readFile(task + "/comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        std::ifstream status(task + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("Cpus_allowed_list:", 0) == 0) {
                // The main thread has the process id as its thread id; it gets a fixed label,
                // whatever its name is. 18 is the length of "Cpus_allowed_list:", so the value
                // starts after the blanks that follow it.
                threads.emplace(std::string(entry->d_name) == std::to_string(pid) ? "(main)" : name,
                                line.substr(line.find_first_not_of(" \t", 18)));
            }
        }
    }
    ::closedir(dir);
    return threads;
}

std::string describe(const std::multimap<std::string, std::string>& threads) {
    std::string text;
    for (const auto& [name, cpus] : threads) text += name + ": " + cpus + "\n";
    return text;
}

TEST(MqttCpu, TheDispatchAndTheLibraryThreadsShareOneCpuAndTheRestKeepTheirs) {
    // A child process inherits the CPU mask across fork and exec, so what this test may use is
    // what the service starts with.
    const std::string all = allowedCpus();
    const std::string highest = std::to_string(myCpus().back());
    struct Case {
        std::string what;
        std::map<std::string, std::string> env;
        std::string pinned;  // what the dispatch and library threads may run on
    };
    const std::vector<Case> cases = {
        // Empty reads as unset; the test fixture would otherwise give the service a CPU of its own.
        {"by default", {{"CORVANE_MQTT_CPU", ""}}, highest},
        {"CORVANE_MQTT_CPU=none", {{"CORVANE_MQTT_CPU", "none"}}, all},
        {"CORVANE_MQTT_CPU=" + std::to_string(myCpus().front()),
         {{"CORVANE_MQTT_CPU", std::to_string(myCpus().front())}},
         std::to_string(myCpus().front())},
    };
    for (const Case& c : cases) {
        Broker broker;
        Service service(broker, {c.env});
        ASSERT_TRUE(service.waitUntilSubscribed(broker)) << c.what << service.process().err();
        std::multimap<std::string, std::string> threads;
        // The dispatch thread may not have its name yet when the subscription is there, so look up
        // to 50 times, 100 ms apart, about 5 s in all.
        for (int i = 0; i < 50 && threads.count("dispatch") == 0; ++i) {
            std::this_thread::sleep_for(100ms);
            threads = threadCpus(service.process().pid());
        }
        for (const char* name : {"dispatch", "MQTTAsync_send", "MQTTAsync_rcv"}) {
            const auto found = threads.equal_range(name);
            // With an empty range the loop below would check nothing and pass.
            ASSERT_NE(found.first, found.second) << c.what << ": no thread " << name << "\n"
                                                 << describe(threads);
            for (auto it = found.first; it != found.second; ++it) {
                EXPECT_EQ(it->second, c.pinned) << c.what << ": " << name;
            }
        }
        // The main thread (which watches the process and talks to systemd) is not held to it.
        ASSERT_EQ(threads.count("(main)"), 1u) << describe(threads);
        EXPECT_EQ(threads.find("(main)")->second, all) << c.what;
    }
}

TEST(MqttCpu, AnUnusableSettingStopsTheServiceWithOneLine) {
    for (const std::string& value : std::vector<std::string>{"two", std::to_string(CPU_SETSIZE)}) {
        // No broker is started: the setting has to be refused before one is needed, with status 1
        // and an empty log.
        Service service("tcp://127.0.0.1:1", {{{"CORVANE_MQTT_CPU", value}}});
        const auto status = service.process().waitFor(5s);
        EXPECT_TRUE(exitedWith(status, 1)) << value << ": " << describeStatus(status);
        EXPECT_EQ(service.process().err().rfind("corvane-master: CORVANE_MQTT_CPU: ", 0), 0u)
            << value << ": " << service.process().err();
        EXPECT_EQ(service.log(), "") << value << ": nothing starts";
    }
}

}  // namespace
