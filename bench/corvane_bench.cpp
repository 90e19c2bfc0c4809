// Micro-benchmarks of the service's hot paths: the topic matcher, the control message, one
// registration command through the real handler and file logger (with and without the device
// store), the device list at fleet sizes from 10 to 10,000, and, for comparison, the MQTT
// library's own publish path against a local mosquitto: a burst, and a windowed pass with and
// without its threads on one CPU. Run: build/corvane_bench (after configuring
// with -DCORVANE_BUILD_BENCHMARKS=ON).
#include <benchmark/benchmark.h>
#include <mqtt/async_client.h>
#include <spdlog/sinks/ostream_sink.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cpu_pin.h"
#include "device_linked_list.h"
#include "device_store.h"
#include "master.h"
#include "mqtt_controller.h"
#include "mylog.h"
#include "support/broker.h"
#include "topic_names.h"

namespace {

struct MatcherRow {
    const char* filter;
    const char* topic;
    bool matches;
};

// The matcher's reference examples. Each row is checked once before timing, so a benchmark of a
// broken matcher does not pass for a fast one.
const std::vector<MatcherRow> kMatcherRows = {
    {"a/+/c", "a/b/c", true}, {"a/+/c", "a/b/c/d", false},
    {"a/+", "a/b", true},     {"a/+", "a/b/c", false},
    {"a/+", "a/", false},     {"+/b", "/b", true},
    {"a/#", "a", true},       {"a/#", "a/", false},
    {"a/#", "a/b/c", true},   {"#", "$SYS/x", true},
    {"#", "", false},         {"a#", "ab/c", true},
    {"a/b", "a/b/c", false},  {"a/b/c", "a/b", false},
    {"", "", true},           {"", "a", false},
};

void BM_TopicMatcherExampleRows(benchmark::State& state) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& row : kMatcherRows) {
        if (topic_matches_sub(row.filter, row.topic) != row.matches) {
            state.SkipWithError("the matcher disagrees with an example row");
            return;
        }
        rows.emplace_back(row.filter, row.topic);
    }
    for (auto _ : state) {
        for (const auto& [filter, topic] : rows) {
            benchmark::DoNotOptimize(topic_matches_sub(filter, topic));
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(rows.size()));
}
BENCHMARK(BM_TopicMatcherExampleRows);

void BM_ControlMessage(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(json_send_mqtt(3, 26, 1, 80));
    }
}
BENCHMARK(BM_ControlMessage);

// A log file of its own in a scratch folder, through the real logger with its console sink
// removed: the records are formatted and written (and flushed, as every info record is) exactly
// as in the service, without flooding the terminal.
void useFileLogger() {
    static std::once_flag once;
    std::call_once(once, [] {
        char folder[] = "/tmp/corvane-bench-XXXXXX";
        if (::mkdtemp(folder) == nullptr) std::abort();
        MyLog::init(std::string(folder) + "/log.log");
        auto& sinks = MyLog::get()->sinks();
        if (sinks.size() == 2) sinks.erase(sinks.begin());
        std::cerr << "corvane_bench: log records go to " << folder << "/log.log\n";
    });
}

// The registration (1) or removal (0) of the benchmarks' one device.
nlohmann::json pumpCommand(int status) {
    return nlohmann::json{
        {"head", {{"message_type", 6000}}},
        {"body", {{"dev_id", "pump1"}, {"interval_t", "30"}, {"run_t", "10"}, {"status", status}}}};
}

// One registration command from parsed-message to added device, then its removal so that the
// list stays at one device. Both halves are timed: they are the same path.
void BM_RegistrationCommand(benchmark::State& state) {
    useFileLogger();
    const std::string topic = "ser2ser/self-control";
    const auto add = pumpCommand(1);
    const auto remove = pumpCommand(0);
    for (auto _ : state) {
        commandHandler(topic, add);
        commandHandler(topic, remove);
    }
    std::lock_guard<std::mutex> lock(deviceTreeMutex);
    if (deviceTree.getHead() != nullptr) state.SkipWithError("the device list was left non-empty");
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_RegistrationCommand);

// The same registration and removal with the device store on: each half also commits its change
// to an SQLite file (WAL, synchronous=NORMAL) before the list changes, as the service does with
// CORVANE_STATE_FILE set. The file lives in a scratch folder of its own and is closed and removed
// after each run of the case, so the store-off case above never sees it.
void BM_RegistrationCommandStored(benchmark::State& state) {
    useFileLogger();
    std::string folder = (std::filesystem::temp_directory_path() / "corvane-bench-store-XXXXXX");
    if (::mkdtemp(folder.data()) == nullptr) {
        state.SkipWithError("no scratch folder for the store");
        return;
    }
    const std::string path = folder + "/devices.db";
    if (!openDeviceStore(path)) {
        std::filesystem::remove_all(folder);
        state.SkipWithError("the device store did not open");
        return;
    }
    const std::string topic = "ser2ser/self-control";
    const auto add = pumpCommand(1);
    const auto remove = pumpCommand(0);
    // The handler logs a failed write and goes on, so a store that took nothing would pass for a
    // fast one. Error records are caught beside the file; the sink looks at nothing below error,
    // which costs a level comparison per record.
    std::ostringstream errors;
    auto error_sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(errors);
    error_sink->set_level(spdlog::level::err);
    MyLog::get()->sinks().push_back(error_sink);
    for (auto _ : state) {
        commandHandler(topic, add);
        commandHandler(topic, remove);
    }
    // One more registration, left in while the store is open, must be in the file.
    commandHandler(topic, add);
    closeDeviceStore();
    commandHandler(topic, remove);
    auto& sinks = MyLog::get()->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), error_sink), sinks.end());
    std::vector<StoredDevice> stored;
    try {
        stored = DeviceStore(path, DeviceStore::Access::ReadOnly).load();
    } catch (const StoreError& error) {
        state.SkipWithError(
            (std::string("the store cannot be read back: ") + error.what()).c_str());
    }
    bool list_empty = false;
    {
        std::lock_guard<std::mutex> lock(deviceTreeMutex);
        list_empty = deviceTree.getHead() == nullptr;
    }
    if (!errors.str().empty()) {
        state.SkipWithError(("the handler logged an error: " + errors.str()).c_str());
    } else if (!list_empty) {
        state.SkipWithError("the device list was left non-empty");
    } else if (stored != std::vector<StoredDevice>{{"app2dev/pump1", 30, 10}}) {
        state.SkipWithError("the store does not hold the one registration left in");
    }
    std::filesystem::remove_all(folder);
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_RegistrationCommandStored);

// The list operations at a given fleet size, with logging switched off so the list's own cost is
// what is measured.
class DeviceListAtSize : public benchmark::Fixture {
public:
    void SetUp(const benchmark::State& state) override {
        useFileLogger();
        MyLog::get()->set_level(spdlog::level::off);
        list = std::make_unique<DeviceList>();
        for (int64_t i = 0; i < state.range(0); ++i) {
            ids.push_back("app2dev/d" + std::to_string(i));
            list->addDevice(ids.back(), 30, 10);
        }
    }
    void TearDown(const benchmark::State&) override {
        list.reset();
        ids.clear();
        MyLog::get()->set_level(spdlog::level::debug);
    }

protected:
    std::unique_ptr<DeviceList> list;
    std::vector<std::string> ids;
};

BENCHMARK_DEFINE_F(DeviceListAtSize, FindLast)(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(list->findDevice(ids.back()));
}
BENCHMARK_REGISTER_F(DeviceListAtSize, FindLast)->Arg(10)->Arg(1000)->Arg(10000);

// A new device appended (the duplicate check looks at every id) and deleted again.
BENCHMARK_DEFINE_F(DeviceListAtSize, AddThenDelete)(benchmark::State& state) {
    const std::string id = "app2dev/new";
    for (auto _ : state) {
        list->addDevice(id, 1, 2);
        benchmark::DoNotOptimize(list->deleteDevice(id));
    }
}
BENCHMARK_REGISTER_F(DeviceListAtSize, AddThenDelete)->Arg(10)->Arg(1000)->Arg(10000);

// The first device deleted and added again at the end, so the list keeps its size and every
// deletion hits a different position.
BENCHMARK_DEFINE_F(DeviceListAtSize, DeleteFirstAddAgain)(benchmark::State& state) {
    for (auto _ : state) {
        const std::string id = list->getHead()->deviceId;
        list->deleteDevice(id);
        list->addDevice(id, 1, 2);
    }
}
BENCHMARK_REGISTER_F(DeviceListAtSize, DeleteFirstAddAgain)->Arg(10)->Arg(1000)->Arg(10000);

// The MQTT library on its own: a burst of QoS 1 publishes, as one dispatch pass hands over, from a
// bare client to a real mosquitto on loopback, until every one is acknowledged. "loop_ms" is the
// time until the last publish call returned, which is what a pass spends in the library.
void BM_LibraryPublishBurst(benchmark::State& state) {
    BrokerOptions quiet;
    quiet.max_queued_messages = 10'000'000;
    quiet.log_types = "error warning";
    // On the heap: GCC 12 inlines the fixture's std::optional members here and then warns, wrongly,
    // that they may be used uninitialised.
    auto broker = std::make_unique<Broker>(quiet);
    mqtt::create_options options;
    options.set_max_buffered_messages(10'000'000);
    mqtt::async_client client(broker->address(), "bench", options, nullptr);
    client.connect()->wait();
    const std::string payload = json_send_mqtt(3, 26, 1, 80);
    std::vector<std::string> topics;
    for (int64_t i = 0; i < state.range(0); ++i) topics.push_back("app2dev/d" + std::to_string(i));
    double loop_ms = 0;
    for (auto _ : state) {
        std::vector<mqtt::delivery_token_ptr> tokens;
        tokens.reserve(topics.size());
        const auto started = std::chrono::steady_clock::now();
        for (const auto& topic : topics) {
            tokens.push_back(client.publish(topic, payload.data(), payload.size(), 1, false));
        }
        loop_ms +=
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                .count();
        for (auto& token : tokens) token->wait();
    }
    client.disconnect()->wait();
    state.counters["loop_ms"] = loop_ms / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LibraryPublishBurst)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A pass as the dispatch makes it: through MqttController, at most 200 publishes outstanding,
// counted down by the library's delivery notifications; with the library's threads and this one
// on one CPU or not (range 1). Ends when the broker has acknowledged the whole pass.
class BenchWindow : public mqtt::iaction_listener {
public:
    void sent() {
        std::unique_lock<std::mutex> lock(mutex_);
        room_.wait(lock, [this] { return outstanding_ < 200; });
        ++outstanding_;
    }
    void drain() {
        std::unique_lock<std::mutex> lock(mutex_);
        room_.wait(lock, [this] { return outstanding_ == 0; });
    }

private:
    void on_success(const mqtt::token&) override { settle(); }
    void on_failure(const mqtt::token&) override { settle(); }
    void settle() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            --outstanding_;
        }
        room_.notify_all();
    }
    std::size_t outstanding_ = 0;
    std::mutex mutex_;
    std::condition_variable room_;
};

void BM_LibraryWindowedPass(benchmark::State& state) {
    BrokerOptions quiet;
    quiet.max_queued_messages = 10'000'000;
    quiet.log_types = "error warning";
    auto broker = std::make_unique<Broker>(quiet);
    useFileLogger();
    std::optional<int> cpu;
    std::string error;
    if (state.range(1) != 0 && !chooseMqttCpu("", cpu, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    const ThreadPin pin(cpu);
    BenchWindow window;
    {
        MqttController controller(broker->address(), "bench");
        if (!controller.connect("", "", false)) {
            state.SkipWithError("no connection");
            return;
        }
        const std::string payload = json_send_mqtt(3, 26, 1, 80);
        std::vector<std::string> topics;
        for (int64_t i = 0; i < state.range(0); ++i) {
            topics.push_back("app2dev/d" + std::to_string(i));
        }
        for (auto _ : state) {
            for (const auto& topic : topics) {
                window.sent();
                if (!controller.publish(topic, payload, 1, false, window)) {
                    state.SkipWithError("publish refused");
                    return;
                }
            }
            window.drain();
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LibraryWindowedPass)
    ->ArgNames({"devices", "one_cpu"})
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Args({50000, 0})
    ->Args({50000, 1})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
