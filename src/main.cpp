// corvane-master: the master node of a set of field devices reached through an MQTT broker.
// This file is the spine of the process: the process-wide objects in their creation order, the
// MQTT bootstrap, the command handler, the dispatch task, and main(), which reads the settings,
// starts everything, waits for SIGINT and writes the shutdown out step by step. Built with
// CORVANE_NO_MAIN it leaves out main() so that fuzzers and benchmarks can drive the real handler
// and control message (master.h); nothing here starts a thread before main() runs.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cpu_pin.h"
#include "device_linked_list.h"
#include "device_store.h"
#include "health.h"
#include "master.h"
#include "mqtt_used.h"
#include "mylog.h"
#include "networkInfo.h"
#include "settings.h"
#include "shell_runner.h"
#include "taskrunner.h"
#include "topic_names.h"

namespace {

const std::string g_base_topic_prefix = "ser2ser/self-control";
const std::string publish_topic_prefix = "app2dev/";

// The handler may only touch lock-free atomics; the log line for each caught signal is written
// later, by the main thread's wait loop or, for a signal that comes during shutdown, by
// signalLog's destructor, which runs after every object below has been torn down.
static_assert(std::atomic<int>::is_always_lock_free, "signal bookkeeping needs lock-free ints");
std::atomic<int> g_signals_caught{0};
std::atomic<int> g_last_signal{0};

void logCaughtSignals() {
    static int logged = 0;
    const int caught = g_signals_caught.load();
    auto& log = MyLog::get();
    for (; log && logged < caught; ++logged) {
        log->info("捕获到中断信号{}", g_last_signal.load());
    }
}

struct CaughtSignalLog {
    ~CaughtSignalLog() { logCaughtSignals(); }
} signalLog;

// The process-wide objects, in their creation order; main() tears them down in its shutdown
// steps, and what is left goes in the reverse order after it returns. None starts a thread here.
// g_quit is the only stop signal: the SIGINT handler sets it, nothing sets it back.
std::atomic<bool> g_quit{false};
// Runs the reboot command beside command delivery, so that neither later commands nor SIGINT
// wait for it. Its thread starts with the first reboot.
ShellRunner g_reboot_runner([](const std::string&, int status) {
    if (status != 0) {
        std::cerr << "重启命令执行失败，错误码: " << status << std::endl;
    }
});
// Set once by main before the dispatch task is queued, released by main's shutdown.
std::shared_ptr<MqttTopicsHandler> g_mqtt_handler;

}  // namespace

std::mutex deviceTreeMutex;
DeviceList deviceTree;

namespace {

// The device store, when one is configured. Only the command handler writes it, under
// deviceTreeMutex.
std::unique_ptr<DeviceStore> g_store;
// Set when a write failed: the store no longer holds what the list does, so the next change
// rewrites it whole from the list instead of making one change.
bool g_store_out_of_step = false;

// Brings the store to what deviceTree will hold once the caller has made its change, before the
// change is made, so that a change whose record is in the log is on disk already. `write` makes
// the one change; after a failed write, the list with `change` made to it replaces the store.
// A failure is logged, and the list goes on as if nothing had happened: it is what is served.
void storeAhead(const std::string& device, const std::function<void(DeviceStore&)>& write,
                const std::function<void(std::vector<StoredDevice>&)>& change) {
    if (!g_store) {
        return;
    }
    try {
        if (!g_store_out_of_step) {
            write(*g_store);
            return;
        }
        std::vector<StoredDevice> devices;
        for (const DeviceNode* node = deviceTree.getHead(); node != nullptr;
             node = node->next.get()) {
            devices.push_back({node->deviceId, node->coolDownTime, node->usageTime});
        }
        change(devices);
        g_store->replaceAll(devices);
        g_store_out_of_step = false;
        MyLog::get()->info("设备存储 {} 已按内存中的设备列表重写 ({} 个设备)", g_store->path(),
                           devices.size());
    } catch (const StoreError& ex) {
        g_store_out_of_step = true;
        MyLog::get()->error(
            "设备 {} 的变更未能写入设备存储 {}: {}；内存中的设备列表照常使用，下次变更时重写存储",
            device, g_store->path(), ex.what());
    }
}

// The dispatch task's tick counter; the task alone reads and writes it.
int g_mqtt_send_count = 0;

// What the watchdog asks before each ping: the dispatch task marks its ticks here.
Liveness g_liveness;

// The figures of the status topic and of systemd's status line.
std::atomic<std::uint64_t> g_sent{0};
std::atomic<std::uint64_t> g_publish_errors{0};
std::atomic<std::uint64_t> g_reconnections{0};
std::atomic<std::int64_t> g_last_pass{0};  // seconds since the epoch; 0 before the first pass
// The retained status topic, "{client_id}" already replaced; empty when no status is kept. Set by
// main before the connection, read-only afterwards.
std::string g_status_topic;
std::string g_client_id;
std::string g_started;

std::string utcTime(std::time_t when) {
    std::tm parts{};
    ::gmtime_r(&when, &parts);
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

std::size_t deviceCount() {
    std::lock_guard<std::mutex> lock(deviceTreeMutex);
    return deviceTree.size();
}

// The status document: "online" with its figures, or "offline", as the will and an orderly stop
// leave it.
std::string statusPayload(bool online) {
    json status;
    status["state"] = online ? "online" : "offline";
    status["client_id"] = g_client_id;
    status["version"] = CORVANE_VERSION;
    status["started"] = g_started;
    if (online) {
        status["updated"] = utcTime(std::time(nullptr));
        status["devices"] = deviceCount();
        status["sent"] = g_sent.load();
        status["publish_errors"] = g_publish_errors.load();
        status["reconnections"] = g_reconnections.load();
    }
    return status.dump();
}

// Retained, QoS 1, and never waited for: a broker that refuses the topic (access control) costs
// the status, not the service.
void publishStatus() {
    if (!g_status_topic.empty() && g_mqtt_handler) {
        g_mqtt_handler->publish(g_status_topic, statusPayload(true), 1, true);
    }
}

// systemd's one-line status.
[[maybe_unused]] std::string statusLine() {
    std::string line =
        g_mqtt_handler && g_mqtt_handler->isConnected() ? "已连接代理" : "未连接代理";
    line += "，设备 " + std::to_string(deviceCount()) + " 个";
    const std::int64_t last = g_last_pass.load();
    if (last != 0) {
        std::tm parts{};
        const std::time_t when = static_cast<std::time_t>(last);
        ::localtime_r(&when, &parts);
        char text[16];
        std::strftime(text, sizeof(text), "%H:%M:%S", &parts);
        line += "，上次派发 " + std::string(text);
    }
    return line;
}

// Message types and statuses are JSON numbers (or booleans) converted to int, a fraction cut toward
// zero. Values outside the int range are clamped rather than wrapped, so that no huge number can
// alias a real command such as 2011. Anything else raises the JSON library's own type error.
int commandInt(const json& value) {
    if (value.is_boolean()) {
        return value.get<bool>() ? 1 : 0;
    }
    if (value.is_number_unsigned()) {
        return static_cast<int>(std::min<std::uint64_t>(value.get<std::uint64_t>(), INT_MAX));
    }
    if (value.is_number_integer()) {
        return static_cast<int>(
            std::clamp<std::int64_t>(value.get<std::int64_t>(), INT_MIN, INT_MAX));
    }
    if (value.is_number_float()) {
        return static_cast<int>(
            std::clamp(std::trunc(value.get<double>()), double{INT_MIN}, double{INT_MAX}));
    }
    return value.get<int>();
}

// Base-10 conversion of a time field: leading white space, an optional sign, at least one digit;
// the rest after the digits is ignored ("30s" gives 30). Empty when there is no digit or the value
// is outside the int range.
std::optional<int> decimalInt(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(begin, &end, 10);
    if (end == begin || errno == ERANGE || value < INT_MIN || value > INT_MAX) {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

std::optional<int> timeField(const char* field, const std::string& text) {
    std::optional<int> value = decimalInt(text);
    if (!value) {
        MyLog::get()->error("处理指令时时间参数无效: {} \"{}\" 不是 int 范围内的十进制整数", field,
                            text);
    }
    return value;
}

void onConnectionLost(const std::string& cause) {
    MyLog::get()->error("严重错误: MQTT连接已丢失！原因:{} ", cause);
}

// The value at `pointer`, or null where it leads nowhere, read in place: json::value() would copy
// the subtree found there, and the JSON library's copy recurses once per level of nesting, which a
// hostile command can make deep enough to overflow the stack. Raises what value() raises: a type
// error for a message that is not an object, a parse error for an array index that is no number.
const json* lookup(const json& message, const json::json_pointer& pointer) {
    if (!message.is_object()) {
        throw json::type_error::create(
            306, std::string("cannot use value() with ") + message.type_name(), &message);
    }
    try {
        return &message.at(pointer);
    } catch (const json::out_of_range&) {
        return nullptr;
    }
}

}  // namespace

void commandHandler(const std::string& topic, const json& message) {
    auto& log = MyLog::get();
    log->info("收到来自指令主题 [ {} ] 的消息。", topic);
    try {
        const json* type_value = lookup(message, "/head/message_type"_json_pointer);
        const int message_type = type_value != nullptr ? commandInt(*type_value) : 0;
        if (message_type == 2011) {
            // The broker sends a retained command again at every subscription, so a reboot kept
            // there would reboot the host at every start and every reconnection.
            if (MqttController::deliveringRetained()) {
                log->warn("已忽略带保留标志的重启指令: 代理保存的旧指令不会触发重启");
                return;
            }
            // The log file is what an operator has after the host comes back up; it must say why.
            log->info("指令主题 [ {} ] 下达了重启指令，正在执行 \"sudo reboot\" 重启主机", topic);
            g_reboot_runner.run("sudo reboot");
            return;
        }
        if (message_type != 6000) {
            return;
        }
        const std::string dev_id = message.at("body").at("dev_id").get<std::string>();
        const std::string interval_t = message.at("body").at("interval_t").get<std::string>();
        const std::string run_t = message.at("body").at("run_t").get<std::string>();
        const int device_status = commandInt(message.at("body").at("status"));
        if (interval_t.empty() || run_t.empty()) {
            return;
        }
        const std::string msg_device = publish_topic_prefix + dev_id;
        // Checked before the id is logged at all: a line break in it would forge log lines.
        if (const std::optional<std::string> fault = topicNameFault(msg_device)) {
            log->error("设备主题无效，已拒绝: {}: {}", quotedForLog(msg_device), *fault);
            return;
        }
        log->info("dev_id:{}", msg_device);
        log->info("interval_t:{}", interval_t);
        log->info("run_t:{}", run_t);
        log->info("device_status:{}", device_status);
        if (device_status == 1) {
            const std::optional<int> interval_t_num = timeField("interval_t", interval_t);
            if (!interval_t_num) {
                return;
            }
            const std::optional<int> run_t_num = timeField("run_t", run_t);
            if (!run_t_num) {
                return;
            }
            std::lock_guard<std::mutex> lock(deviceTreeMutex);
            if (!deviceTree.contains(msg_device)) {
                const StoredDevice added{msg_device, *interval_t_num, *run_t_num};
                storeAhead(
                    msg_device,
                    [&](DeviceStore& store) { store.put(added.id, added.interval, added.run); },
                    [&](std::vector<StoredDevice>& devices) { devices.push_back(added); });
            }
            deviceTree.addDevice(msg_device, *interval_t_num, *run_t_num);
        } else if (device_status == 0) {
            std::lock_guard<std::mutex> lock(deviceTreeMutex);
            deviceTree.findDevice(msg_device);
            if (deviceTree.contains(msg_device)) {
                storeAhead(
                    msg_device, [&](DeviceStore& store) { store.remove(msg_device); },
                    [&](std::vector<StoredDevice>& devices) {
                        devices.erase(std::remove_if(devices.begin(), devices.end(),
                                                     [&](const StoredDevice& device) {
                                                         return device.id == msg_device;
                                                     }),
                                      devices.end());
                    });
            }
            deviceTree.deleteDevice(msg_device);
        }
    } catch (const json::exception& ex) {
        log->error("处理指令时JSON解析出错:{}", ex.what());
    }
}

bool openDeviceStore(const std::string& path) {
    auto& log = MyLog::get();
    try {
        auto store = std::make_unique<DeviceStore>(path, DeviceStore::Access::Service);
        const std::vector<StoredDevice> devices = store->load();
        std::lock_guard<std::mutex> lock(deviceTreeMutex);
        for (const StoredDevice& device : devices) {
            deviceTree.restoreDevice(device.id, device.interval, device.run);
        }
        g_store = std::move(store);
        g_store_out_of_step = false;
        log->info("已从设备存储 {} 载入 {} 个设备", path, devices.size());
        return true;
    } catch (const StoreError& ex) {
        log->error("设备存储 {} 无法使用: {}", path, ex.what());
        return false;
    }
}

void closeDeviceStore() {
    std::lock_guard<std::mutex> lock(deviceTreeMutex);
    g_store.reset();
}

namespace {

// Creates the JSON topic handler for the broker of `settings` under `client_id`, connects with
// the settings' credentials and queues the command subscription. Empty when the address is
// refused, the connection fails, or SIGINT came during the connect wait (each logged).
[[maybe_unused]] std::shared_ptr<MqttTopicsHandler> mqtt_init_and_connect(
    const Settings& settings, const std::string& client_id) {
    auto& log = MyLog::get();
    std::shared_ptr<MqttTopicsHandler> handler;
    try {
        handler = std::make_shared<MqttTopicsHandler>(settings.broker_address, client_id);
    } catch (const mqtt::exception& ex) {
        log->error("MQTT代理地址无效: {} ({})", settings.broker_address, ex.what());
        log->error("MQTT连接失败");
        return nullptr;
    }
    handler->setOnConnectionLostCallback(onConnectionLost);
    handler->setTls(settings.tls);
    // A clean-session broker forgets the command subscription whenever the connection drops;
    // without renewing it after each automatic reconnection the service would go deaf for good.
    // The first notification is the initial connection, whose subscription comes below. The
    // callback holds only a weak reference: the handler must not keep itself alive.
    auto initial = std::make_shared<std::atomic<bool>>(true);
    std::weak_ptr<MqttTopicsHandler> weak_handler = handler;
    handler->setOnConnectSuccessCallback([initial, weak_handler] {
        if (initial->exchange(false) || g_quit) {
            return;
        }
        if (auto alive = weak_handler.lock()) {
            alive->RenewSubscriptions();
            ++g_reconnections;
            if (!g_status_topic.empty()) {
                alive->publish(g_status_topic, statusPayload(true), 1, true);
            }
        }
    });
    if (!g_status_topic.empty()) {
        handler->setWill(g_status_topic, statusPayload(false));
    }
    // A broker that takes the TCP connection and never answers would hold SIGINT up for the
    // library's whole connect timeout, twice (it retries with MQTT 3.1).
    bool gave_up = false;
    if (!handler->connect(settings.username, settings.password, true,
                          [&gave_up] { return gave_up = g_quit; })) {
        if (gave_up) {
            log->info("连接 MQTT 代理时收到中断信号，放弃连接");
        } else {
            log->error("MQTT连接失败");
        }
        return nullptr;
    }
    log->info("MQTT连接成功。");
    handler->AddSubscription(g_base_topic_prefix, MqttTopicsHandler::JsonCallback(commandHandler));
    return handler;
}

}  // namespace

std::string json_send_mqtt(int message_type, int pin, int pwm_mode, int val) {
    json message;
    message["head"]["message_type"] = message_type;
    message["body"]["pin_setctrl"]["pin"] = pin;
    message["body"]["pin_setctrl"]["val"] = val;
    message["body"]["pwm_ctrl"]["mode"] = pwm_mode;
    message["body"]["pwm_ctrl"]["type"] = 1;
    message["body"]["pwm_ctrl"]["val"] = val;
    return message.dump();
}

namespace {

// At most this many control messages of the dispatch are outstanding at a time. The MQTT
// library's cost per publish grows with what it holds (it walks its lists for every message id),
// and a broker that stops answering would otherwise collect a whole pass, and the next ones,
// in the library's memory. Measured with corvane-load (README, "Performance").
constexpr std::size_t kDispatchWindow = 200;
// How long a full window may wait for one acknowledgement before the rest of the pass is given
// up: a half-open connection does not hold the task (and its ticks) for longer.
constexpr std::chrono::seconds kWindowWait{5};

// The dispatch's outstanding control messages: counted up for every publish the library takes,
// down when the broker acknowledges one or it fails.
class DispatchWindow : public mqtt::iaction_listener {
public:
    void sent() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++outstanding_;
    }
    // A publish that the library refused after sent().
    void settled() { settle(); }
    // Waits while the window is full. False when kWindowWait went by without room, or on
    // SIGINT, which is looked at every 100 ms.
    bool makeRoom() {
        std::unique_lock<std::mutex> lock(mutex_);
        const auto deadline = std::chrono::steady_clock::now() + kWindowWait;
        while (outstanding_ >= kDispatchWindow) {
            if (g_quit || std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            room_.wait_for(lock, std::chrono::milliseconds(100));
        }
        return true;
    }

private:
    void on_success(const mqtt::token&) override { settle(); }
    void on_failure(const mqtt::token&) override { settle(); }
    void settle() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (outstanding_ > 0) --outstanding_;
        }
        room_.notify_one();
    }

    std::size_t outstanding_ = 0;
    std::mutex mutex_;
    std::condition_variable room_;
};

// Ticks of 100 ms: from the counter's 101st tick on, three passes 100 ms apart, then the counter
// starts over, so every device gets three messages once every 103 ticks.
[[maybe_unused]] void longRunningTask1(std::optional<int> mqtt_cpu) {
    auto& log = MyLog::get();
    // Named for top -H and the like; on the CPU of the MQTT library's threads, which every
    // publish is handed to.
    pthread_setname_np(pthread_self(), "dispatch");
    const ThreadPin pin(mqtt_cpu);
    log->info("[Task 1] Starting a long task...");
    // The pass's "已发送设备号" records go through a logger of their own over the very same sinks
    // (so the same layout, the same file and console, in the same order as every other record),
    // which flushes once at the end of each pass instead of after every record: flushing both
    // sinks per device cost about a third of a pass. Every other record is flushed as it is
    // written.
    static const std::shared_ptr<spdlog::logger> pass_log = [&log] {
        auto logger = std::make_shared<spdlog::logger>("my_logger_pass", log->sinks().begin(),
                                                       log->sinks().end());
        logger->set_level(log->level());
        logger->flush_on(spdlog::level::off);
        return logger;
    }();
    // Kept from pass to pass, so that what is outstanding stays bounded whatever the broker does.
    // Never freed: the library may still report a delivery after the client was left behind at
    // a stop whose disconnect the broker never answered.
    static DispatchWindow& window = *new DispatchWindow;
    // The ticks keep to a schedule of their own, so that the passes' own time does not stretch
    // the cycle (a 50,000-device pass takes seconds, which once made the cycle twice as long).
    constexpr auto kTick = std::chrono::milliseconds(100);
    auto next_tick = std::chrono::steady_clock::now();
    // The passes keep the old spacing, a tick after the one before ends (so every device's
    // messages stay at least 100 ms apart), and a cycle starts 103 ticks after the last one's
    // first message went out, however long its passes took; the idle ticks in between keep to
    // the schedule, so long passes do not stretch the cycle.
    std::optional<std::chrono::steady_clock::time_point> last_pass_end;
    std::optional<std::chrono::steady_clock::time_point> cycle_anchor;
    while (!g_quit) {
        if (g_mqtt_send_count > 100) {
            const bool first_of_cycle = g_mqtt_send_count == 101;
            auto earliest = std::chrono::steady_clock::time_point::min();
            if (last_pass_end) {
                earliest = *last_pass_end + kTick;
            }
            if (first_of_cycle && cycle_anchor) {
                earliest = std::max(earliest, *cycle_anchor + 103 * kTick);
            }
            // In slices, so that SIGINT is seen within a tick.
            while (!g_quit && std::chrono::steady_clock::now() < earliest) {
                std::this_thread::sleep_until(
                    std::min(earliest, std::chrono::steady_clock::now() + kTick));
                g_liveness.dispatchTicked();
            }
            if (g_quit) {
                break;
            }
            if (first_of_cycle) {
                cycle_anchor = std::chrono::steady_clock::now();
            }
            // The topics are taken in list order under the lock, and published after it is
            // released: paho delivers commands while holding its own lock, and the command handler
            // then waits for deviceTreeMutex, so publishing under deviceTreeMutex can deadlock.
            std::vector<std::string> topics;
            {
                std::lock_guard<std::mutex> lock(deviceTreeMutex);
                for (const DeviceNode* node = deviceTree.getHead(); node != nullptr;
                     node = node->next.get()) {
                    topics.push_back(node->deviceId);
                }
            }
            // The message is the same for every device and json_send_mqtt has no side effects:
            // built once per pass, not once per device.
            const std::string payload = json_send_mqtt(3, 26, 1, 80);
            // Only what the library took counts as sent; refusals (during an outage, every
            // device's) make one line a pass, not one a device.
            std::size_t refused = 0;
            std::size_t published = 0;
            bool gave_up = false;
            for (std::size_t i = 0; i < topics.size() && !g_quit; ++i) {
                if (!window.makeRoom()) {
                    gave_up = true;
                    if (!g_quit) {
                        log->error(
                            "代理在 {} 秒内没有确认已发出的控制消息，放弃本轮剩余的 {} "
                            "个设备",
                            kWindowWait.count(), topics.size() - i);
                    }
                    break;
                }
                // Counted before the publish, which may be acknowledged before it returns.
                window.sent();
                if (g_mqtt_handler->publish(topics[i], payload, 1, false, window)) {
                    if (first_of_cycle && published == 0) {
                        cycle_anchor = std::chrono::steady_clock::now();
                    }
                    pass_log->info("已发送设备号：{}", topics[i]);
                    // A long pass is progress too, for the watchdog.
                    if (++published % 1000 == 0) {
                        g_liveness.dispatchTicked();
                    }
                } else {
                    window.settled();
                    ++refused;
                }
            }
            pass_log->flush();
            last_pass_end = std::chrono::steady_clock::now();
            // A pass that waited out a broker that acknowledges nothing starts the schedule
            // again from now: the ticks it missed are not made up with passes at once when the
            // broker comes back.
            if (gave_up) {
                next_tick = *last_pass_end;
            }
            if (refused > 0) {
                log->error("本轮有 {} 条控制消息未能发送（共 {} 个设备）", refused, topics.size());
            }
            g_sent += published;
            g_publish_errors += refused;
            g_last_pass = static_cast<std::int64_t>(std::time(nullptr));
            if (g_mqtt_send_count > 102) {
                g_mqtt_send_count = 0;
                // Once a cycle.
                publishStatus();
            }
        }
        // Behind the schedule (after a long pass, or a stopped process) the idle ticks catch up
        // without sleeping; the passes cannot bunch up, since each keeps its distance above.
        next_tick += kTick;
        std::this_thread::sleep_until(next_tick);
        ++g_mqtt_send_count;
        g_liveness.dispatchTicked();
    }
}

[[maybe_unused]] void signalHandler(int signum) {
    g_last_signal.store(signum);
    g_signals_caught.fetch_add(1);
    g_quit.store(true);
}

}  // namespace

#ifndef CORVANE_NO_MAIN
int main() {
    // The dispatch task's worker, idle until the task is queued: created first and torn down
    // last of main's objects, as the process has always had it.
    std::optional<TaskRunner> runner;
    runner.emplace();

    const std::optional<Settings> settings = readSettings("corvane-master", std::cerr);
    if (!settings) {
        return 1;
    }

    struct sigaction action {};
    action.sa_handler = signalHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);

    spdlog::drop("my_logger");
    MyLog::init(settings->log_file.value_or(self_device_mylog_path));

    // The stored fleet is in the list before the first command or dispatch pass can see it.
    if (!settings->state_file.empty() && !openDeviceStore(settings->state_file)) {
        return 1;
    }

    const std::string client_id = NetworkInfo::getip();
    g_client_id = client_id;
    g_started = utcTime(std::time(nullptr));
    g_status_topic = settings->status_topic;
    for (auto at = g_status_topic.find("{client_id}"); at != std::string::npos;
         at = g_status_topic.find("{client_id}", at + client_id.size())) {
        g_status_topic.replace(at, std::string("{client_id}").size(), client_id);
    }

    SystemdNotifier notifier;
    {
        // The MQTT library starts its send and receive threads at the first connect, from this
        // thread, so they start on the MQTT CPU; this thread gets its own CPUs back afterwards.
        const ThreadPin pin(settings->mqtt_cpu);
        g_mqtt_handler = mqtt_init_and_connect(*settings, client_id);
    }
    if (!g_mqtt_handler) {
        logCaughtSignals();
        // A connection given up for SIGINT is an orderly stop.
        return g_quit ? 0 : 1;
    }
    publishStatus();
    // The command subscription has been asked for: from here on the service does its work.
    g_liveness.dispatchTicked();
    notifier.ready(statusLine());

    auto dispatch_ended = std::make_shared<std::promise<void>>();
    std::future<void> dispatch_done = dispatch_ended->get_future();
    runner->addTask([dispatch_ended, cpu = settings->mqtt_cpu] {
        longRunningTask1(cpu);
        dispatch_ended->set_value();
    });

    while (!g_quit.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        logCaughtSignals();
        if (notifier.active()) {
            g_liveness.deliveryBusySince(g_mqtt_handler->deliveringSince());
            notifier.watchdog(g_liveness.problem(), statusLine());
        }
    }
    notifier.stopping();

    // Shutdown, step by step; every wait is bounded, so that SIGINT always ends the process.
    // 1. The dispatch task ends within a tick of g_quit, or within the pass under way. Past the
    //    bound the process ends without the rest of the orderly stop.
    constexpr auto kDispatchStopWait = std::chrono::seconds(5);
    if (dispatch_done.wait_for(kDispatchStopWait) != std::future_status::ready) {
        logCaughtSignals();
        MyLog::get()->error("派发任务未能在 {} 秒内结束，不再等待，直接退出",
                            kDispatchStopWait.count());
        MyLog::get()->flush();
        std::_Exit(1);
    }
    // 2. The status topic says "offline" before we leave, as the will would for a crash; a
    //    broker that does not acknowledge within a second is not waited for.
    if (!g_status_topic.empty()) {
        g_mqtt_handler->publishAndWait(g_status_topic, statusPayload(false), 1, true,
                                       std::chrono::seconds(1));
    }
    // 3. The reboot runner: a reboot command still running is left to itself.
    if (g_reboot_runner.stop()) {
        MyLog::get()->warn("重启命令仍在运行，不再等待其结束");
    }
    // 4. The MQTT handler: its worker stops, then it disconnects (a bounded wait). Command
    //    delivery ends with it, so nothing touches deviceTree any more.
    g_mqtt_handler.reset();
    // 5. The task runner, whose worker is idle by now.
    runner.reset();
    // 6. The device store: every change is committed already; closing releases its lock.
    closeDeviceStore();
    logCaughtSignals();
    // deviceTree and the logger go after main returns, in that order.
    return 0;
}
#endif
