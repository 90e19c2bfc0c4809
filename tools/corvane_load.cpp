// corvane-load: measures the real corvane-master binary end to end against a mosquitto of its own
// on loopback, and prints one table of medians over repeated runs:
//   - command throughput: N registration commands at QoS 1 until the service has logged every
//     addition, with and without the device store (CORVANE_STATE_FILE), beside the broker's own
//     rate for the same messages to a plain counting subscriber;
//   - fan-out: the time of one dispatch pass inside the service for large fleets, and whether
//     every device received all three messages of the cycle;
//   - footprint: resident memory and CPU time over an idle stretch with 100 devices;
//   - start-up: from exec until the broker acknowledges the command subscription, without a
//     store and with a store that already holds a large fleet.
//
// Usage: corvane-load [--master PATH] [--runs N] [--commands N] [--fleets N,N] [--idle-seconds N]
//                     [--stored-devices N] [--parts throughput,fanout,footprint,startup]
// The service never receives a reboot command here; a stub sudo is first on its PATH all the same.
#include <mosquitto.h>
#include <mqtt/async_client.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "device_store.h"
#include "networkInfo.h"
#include "support/broker.h"
#include "support/child_process.h"
#include "support/commands.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/text.h"
#include "support/wait.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

struct Settings {
    std::string master;
    int runs = 3;
    int commands = 20000;
    std::vector<int> fleets = {1000, 10000, 50000};
    int idle_seconds = 30;
    int stored_devices = 100000;  // the fleet in the store of the second start-up figure
    std::vector<std::string> parts = {"throughput", "fanout", "footprint", "startup"};
    bool wants(const std::string& part) const {
        return std::find(parts.begin(), parts.end(), part) != parts.end();
    }
};

double millisecondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

double median(std::vector<double> values) {
    values.erase(
        std::remove_if(values.begin(), values.end(), [](double v) { return std::isnan(v); }),
        values.end());
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    const auto middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::string format(double value, int decimals) {
    if (std::isnan(value)) return "n/a";
    std::ostringstream out;
    out << std::fixed << std::setprecision(decimals) << value;
    return out.str();
}

// A broker that logs only what the tool needs, so that its own logging does not load it.
BrokerOptions quietBroker() {
    BrokerOptions options;
    options.max_queued_messages = 10'000'000;
    options.log_types = "error warning notice information subscribe";
    return options;
}

// One MQTT client of the tool's own, able to queue a whole batch of publishes at once.
class Client {
public:
    using OnMessage = std::function<void(const mqtt::const_message_ptr&)>;

    Client(const std::string& address, const std::string& id, OnMessage on_message = nullptr)
        : client_(address, id, createOptions(), nullptr) {
        if (on_message) client_.set_message_callback(std::move(on_message));
        mqtt::connect_options options;
        options.set_clean_session(true);
        client_.connect(options)->wait();
    }
    ~Client() {
        try {
            if (client_.is_connected()) client_.disconnect()->wait_for(seconds(5));
        } catch (const mqtt::exception&) {
        }
    }

    void subscribe(const std::string& filter, int qos = 1) {
        client_.subscribe(filter, qos)->wait();
    }

    // Publishes every payload at QoS 1 with up to a window of them unacknowledged, then waits
    // for every PUBACK. The window keeps the library's own queue short: it counts that queue by
    // walking it on every publish, which would make the publisher the slowest part.
    void publishAll(const std::string& topic, const std::vector<std::string>& payloads) {
        constexpr std::size_t kWindow = 500;
        std::deque<mqtt::delivery_token_ptr> tokens;
        for (const auto& payload : payloads) {
            tokens.push_back(client_.publish(topic, payload.data(), payload.size(), 1, false));
            if (tokens.size() > kWindow) {
                tokens.front()->wait();
                tokens.pop_front();
            }
        }
        for (auto& token : tokens) token->wait();
    }

private:
    static mqtt::create_options createOptions() {
        mqtt::create_options options;
        options.set_max_buffered_messages(10'000'000);
        return options;
    }

    mqtt::async_client client_;
};

// Records of the service's log file, read incrementally from where the last read stopped.
class LogFollower {
public:
    struct Record {
        std::chrono::system_clock::time_point at;
        std::string text;
    };

    explicit LogFollower(std::string path) : path_(std::move(path)) {}

    // Reads what was appended since the last call and hands each complete record that
    // `wanted(text)` accepts to `found`.
    void poll(const std::function<bool(const std::string&)>& wanted,
              const std::function<void(const Record&)>& found) {
        std::ifstream in(path_, std::ios::binary);
        if (!in) return;
        in.seekg(static_cast<std::streamoff>(offset_));
        std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        offset_ += chunk.size();
        partial_ += chunk;
        std::size_t start = 0;
        for (std::size_t end; (end = partial_.find('\n', start)) != std::string::npos;
             start = end + 1) {
            const std::string_view line(partial_.data() + start, end - start);
            // "[YYYY-mm-dd HH:MM:SS.mmm] [level] [thread N] text"
            const auto text_at = line.find("] ", line.find("[thread "));
            if (line.size() < 25 || line[0] != '[' || text_at == std::string_view::npos) continue;
            std::string text(line.substr(text_at + 2));
            if (wanted(text)) found({timeOf(line), std::move(text)});
        }
        partial_.erase(0, start);
    }

private:
    static std::chrono::system_clock::time_point timeOf(std::string_view line) {
        std::tm parts{};
        std::istringstream(std::string(line.substr(1, 19))) >>
            std::get_time(&parts, "%Y-%m-%d %H:%M:%S");
        parts.tm_isdst = -1;
        return std::chrono::system_clock::from_time_t(std::mktime(&parts)) +
               milliseconds(std::atoi(std::string(line.substr(21, 3)).c_str()));
    }

    std::string path_;
    std::size_t offset_ = 0;
    std::string partial_;
};

// The real service with its log in a folder of its own and a stub sudo first on PATH; with a
// device store at `state_file` when that is not empty.
class Master {
public:
    Master(const Settings& settings, const Broker& broker, const std::string& state_file = "")
        : log_file_(dir_ / "log.log") {
        const std::string stub = dir_ / "sudo";
        writeFile(stub, "#!/bin/sh\nexit 1\n");
        ::chmod(stub.c_str(), 0755);
        const char* path = std::getenv("PATH");
        std::map<std::string, std::string> env{
            {"CORVANE_BROKER_ADDRESS", broker.address()},
            {"CORVANE_LOG_FILE", log_file_},
            {"PATH", dir_.path().string() + ":" + (path ? path : "/usr/bin:/bin")}};
        if (!state_file.empty()) env["CORVANE_STATE_FILE"] = state_file;
        // A broker that served an earlier service of the same client id already logged its
        // subscription; only one more than those counts as this service's.
        subscriptions_before_ = countOf(broker.log(), subscriptionLine());
        started_ = Clock::now();
        process_.emplace(std::vector<std::string>{settings.master}, env, dir_ / "stdout",
                         dir_ / "stderr");
    }
    ~Master() {
        process_->signal(SIGINT);
        if (!process_->waitFor(seconds(10))) {
            std::cerr << "corvane-load: the service did not stop on SIGINT; killed it\n";
        }
    }

    Clock::time_point started() const { return started_; }
    pid_t pid() const { return process_->pid(); }
    const std::string& logFile() const { return log_file_; }
    bool running() { return !process_->waitFor(milliseconds(0)).has_value(); }
    int countInStderr(const std::string& text) const { return countOf(process_->err(), text); }

    // With a quiet broker: its "subscribe" log line names the client and the filter.
    bool waitUntilSubscribed(const Broker& broker) const {
        return broker.waitForLog(subscriptionLine(), subscriptions_before_ + 1, seconds(15));
    }

private:
    static std::string subscriptionLine() { return NetworkInfo::getip() + " 1 " + kCommandTopic; }

    TempDir dir_;
    std::string log_file_;
    int subscriptions_before_ = 0;
    Clock::time_point started_;
    std::optional<ChildProcess> process_;
};

std::string mosquittoSubPath() {
    for (const char* candidate : {"/usr/bin/mosquitto_sub", "/usr/local/bin/mosquitto_sub"}) {
        if (::access(candidate, X_OK) == 0) return candidate;
    }
    return "mosquitto_sub";
}

std::vector<std::string> registrations(int count, int status = 1) {
    std::vector<std::string> payloads;
    payloads.reserve(count);
    for (int i = 0; i < count; ++i)
        payloads.push_back(deviceCommand("d" + std::to_string(i), status));
    return payloads;
}

// Waits until the log holds `count` additions and returns the time of the last one.
std::optional<std::chrono::system_clock::time_point> waitForAdditions(
    LogFollower& follower, int count, std::chrono::milliseconds timeout) {
    int seen = 0;
    std::chrono::system_clock::time_point last{};
    const auto deadline = Clock::now() + timeout;
    while (seen < count && Clock::now() < deadline) {
        follower.poll(
            [](const std::string& text) {
                static const std::string added = " 添加成功！";
                return text.rfind("设备 ", 0) == 0 && text.size() > added.size() &&
                       text.compare(text.size() - added.size(), added.size(), added) == 0;
            },
            [&](const LogFollower::Record& record) {
                ++seen;
                last = record.at;
            });
        if (seen < count) std::this_thread::sleep_for(milliseconds(20));
    }
    if (seen < count) return std::nullopt;
    return last;
}

struct Throughput {
    double broker_per_second = NAN;
    double service_per_second = NAN;
    double stored_per_second = NAN;  // the service with its device store on
};

// Publishes every payload to a fresh service on `broker` and returns the commands per second
// until the service has logged the last addition.
double serviceRate(const Settings& settings, const Broker& broker,
                   const std::vector<std::string>& payloads, const std::string& state_file) {
    Master master(settings, broker, state_file);
    if (!master.waitUntilSubscribed(broker)) {
        std::cerr << "corvane-load: the service did not subscribe\n" << readFile(master.logFile());
        return NAN;
    }
    LogFollower follower(master.logFile());
    Client publisher(broker.address(), "publisher");
    const auto started = std::chrono::system_clock::now();
    publisher.publishAll(kCommandTopic, payloads);
    const int count = static_cast<int>(payloads.size());
    const auto last = waitForAdditions(follower, count, seconds(300));
    if (!last) {
        std::cerr << "corvane-load: the service did not log every addition\n";
        return NAN;
    }
    // A write the store refused is logged and the list goes on; such a run measured something
    // else than the store's cost.
    const int store_errors = countOf(readFile(master.logFile()), "未能写入设备存储");
    if (store_errors > 0) {
        std::cerr << "corvane-load: the service logged " << store_errors
                  << " failed writes to its device store\n";
        return NAN;
    }
    const double ms = std::chrono::duration<double, std::milli>(*last - started).count();
    return count / (std::max(ms, 1.0) / 1000);
}

// How many devices the store at `path` holds, read after the service has closed it; nothing when
// the file cannot be read.
std::optional<std::size_t> storedDeviceCount(const std::string& path) {
    try {
        return DeviceStore(path, DeviceStore::Access::ReadOnly).load().size();
    } catch (const StoreError& error) {
        std::cerr << "corvane-load: the device store cannot be read: " << error.what() << "\n";
        return std::nullopt;
    }
}

Throughput measureThroughput(const Settings& settings) {
    Throughput result;
    const auto payloads = registrations(settings.commands);
    Broker broker(quietBroker());
    {
        // The plain subscriber runs in a process of its own, as the service does: the MQTT
        // library shares its threads and locks among all clients of one process.
        TempDir dir;
        ChildProcess counter(
            {mosquittoSubPath(), "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-i",
             "counter", "-q", "1", "-t", kCommandTopic, "-C", std::to_string(settings.commands)},
            {}, "/dev/null", dir / "stderr");
        if (!broker.waitForLog("counter 1 " + kCommandTopic, 1, seconds(15))) {
            std::cerr << "corvane-load: the counting subscriber did not subscribe\n";
            return result;
        }
        Client publisher(broker.address(), "publisher");
        const auto started = Clock::now();
        publisher.publishAll(kCommandTopic, payloads);
        const auto status = counter.waitFor(seconds(120));
        if (exitedWith(status, 0)) {
            result.broker_per_second =
                settings.commands / (millisecondsBetween(started, Clock::now()) / 1000);
        } else {
            std::cerr << "corvane-load: the counting subscriber did not get every message ("
                      << describeStatus(status) << ")\n"
                      << counter.err();
        }
    }
    result.service_per_second = serviceRate(settings, broker, payloads, "");
    // A fresh store, as on a first start with CORVANE_STATE_FILE set. The figure counts only when
    // the file holds every registration once the service has stopped.
    TempDir store_dir;
    const std::string store = store_dir / "devices.db";
    const double stored = serviceRate(settings, broker, payloads, store);
    const auto held = storedDeviceCount(store);
    if (held && *held == payloads.size()) {
        result.stored_per_second = stored;
    } else if (held) {
        std::cerr << "corvane-load: the device store holds " << *held << " devices, not "
                  << payloads.size() << "\n";
    }
    return result;
}

// Control messages to app2dev/d0 .. d<N-1> as the fleet's subscriber receives them, cut into
// bursts, one a cycle: the three passes of a cycle follow each other about 100 ms apart, and a
// burst ends at a silence (cycles are seconds of silence apart when their passes are short) or
// where d0, the first device of the list, gets its fourth message (the next cycle's first pass
// has begun: passes too long for any silence between cycles). Within a burst, a device's first
// message belongs to the first pass, its second to the second and its third to the third, so
// each pass is timed from its first arrival to its last whatever else the subscriber is doing.
class Arrivals {
public:
    // Far above the tick between a cycle's passes, and below the pause between cycles as long as
    // their passes take less than 3 s each.
    static constexpr seconds kSilence{1};

    struct Pass {
        Clock::time_point first{};
        Clock::time_point last{};
        long messages = 0;
    };
    struct Burst {
        std::chrono::system_clock::time_point began{};  // to set beside the service's log records
        Clock::time_point first{};
        Clock::time_point last{};
        std::array<Pass, 3> passes{};
        std::vector<std::uint8_t> per_device{};
        long surplus = 0;  // beyond three to one device

        double passMs(int pass) const {
            return passes[pass].messages > 0
                       ? millisecondsBetween(passes[pass].first, passes[pass].last)
                       : NAN;
        }
        // The slowest of the three passes; NaN when one of them never came.
        double slowestPassMs() const {
            double slowest = 0;
            for (int pass = 0; pass < 3; ++pass) slowest = std::max(slowest, passMs(pass));
            return passes[0].messages > 0 && passes[1].messages > 0 && passes[2].messages > 0
                       ? slowest
                       : NAN;
        }
        // Messages of the burst's three passes that did not arrive.
        long missing() const {
            long count = 0;
            for (std::uint8_t got : per_device) count += std::max(0, 3 - static_cast<int>(got));
            return count;
        }
    };

    explicit Arrivals(int devices) : devices_(devices) {}

    void add(const mqtt::const_message_ptr& message) {
        const auto at = Clock::now();
        const int device = deviceOf(message->get_topic());
        std::lock_guard<std::mutex> lock(mutex_);
        if (device < 0) {
            ++stray_;
            return;
        }
        if (message->get_payload() != kControlMessage) ++wrong_payloads_;
        if (bursts_.empty() || at - bursts_.back().last > kSilence ||
            (device == 0 && bursts_.back().per_device[0] >= 3)) {
            bursts_.emplace_back();
            bursts_.back().began = std::chrono::system_clock::now();
            bursts_.back().first = at;
            bursts_.back().per_device.assign(devices_, 0);
        }
        Burst& burst = bursts_.back();
        burst.last = at;
        std::uint8_t& got = burst.per_device[device];
        if (got < 3) {
            Pass& pass = burst.passes[got];
            if (pass.messages++ == 0) pass.first = at;
            pass.last = at;
            ++got;
        } else {
            ++burst.surplus;
        }
    }

    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        bursts_.clear();
        stray_ = 0;
        wrong_payloads_ = 0;
    }

    // The bursts that began after `after`, oldest first.
    std::vector<Burst> since(std::chrono::system_clock::time_point after) const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Burst> found;
        for (const Burst& burst : bursts_)
            if (burst.began > after) found.push_back(burst);
        return found;
    }

    // Waits until `count` bursts have begun after `after` and the last of them is complete (its
    // pass number `passes` reached every device) or has gone quiet. False when the time ran out
    // first.
    bool waitFor(std::size_t count, std::chrono::system_clock::time_point after,
                 std::chrono::milliseconds timeout, int passes = 3) const {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                std::size_t begun = 0;
                for (const Burst& burst : bursts_) {
                    if (burst.began > after && ++begun == count) {
                        if (burst.passes[passes - 1].messages >= devices_ ||
                            Clock::now() - burst.last > kSilence)
                            return true;
                    }
                }
            }
            std::this_thread::sleep_for(milliseconds(50));
        }
        return false;
    }

    long stray() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return stray_;
    }
    long wrongPayloads() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return wrong_payloads_;
    }

private:
    // The index of a topic "app2dev/d<index>" of this fleet, or -1.
    int deviceOf(const std::string& topic) const {
        static const std::string prefix = "app2dev/d";
        if (topic.compare(0, prefix.size(), prefix) != 0) return -1;
        int index = -1;
        const char* end = topic.data() + topic.size();
        const auto [at, error] = std::from_chars(topic.data() + prefix.size(), end, index);
        if (error != std::errc() || at != end || index < 0 || index >= devices_) return -1;
        return index;
    }

    const int devices_;
    mutable std::mutex mutex_;
    std::vector<Burst> bursts_;
    long stray_ = 0;
    long wrong_payloads_ = 0;
};

// The reference for a dispatch pass: libmosquitto, with up to 1,000 QoS 1 messages in flight,
// publishing the service's control message once to each topic as fast as it can. Its network
// thread (mosquitto_loop_start) takes the acknowledgements while this thread publishes, as the
// service's MQTT library does. A library of its own, not the service's, so that the figure shows
// what a pass can cost on this broker and host rather than what paho makes of it.
class ReferencePublisher {
public:
    static constexpr int kInFlight = 1000;

    explicit ReferencePublisher(int port) : mosq_(mosquitto_new("reference", true, this)) {
        if (!mosq_) return;
        mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        mosquitto_int_option(mosq_, MOSQ_OPT_SEND_MAXIMUM, kInFlight);
        mosquitto_connect_callback_set(mosq_, &ReferencePublisher::onConnect);
        mosquitto_publish_callback_set(mosq_, &ReferencePublisher::onPublish);
        if (mosquitto_connect(mosq_, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) return;
        looping_ = mosquitto_loop_start(mosq_) == MOSQ_ERR_SUCCESS;
        if (!looping_) return;
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, seconds(10), [&] { return connack_ >= 0; });
    }
    ~ReferencePublisher() {
        if (!mosq_) return;
        const bool connected = this->connected();
        if (connected) mosquitto_disconnect(mosq_);
        // Without a connection to end, the network thread would go on trying to make one.
        if (looping_) mosquitto_loop_stop(mosq_, !connected);
        mosquitto_destroy(mosq_);
    }
    ReferencePublisher(const ReferencePublisher&) = delete;
    ReferencePublisher& operator=(const ReferencePublisher&) = delete;

    bool connected() {
        std::lock_guard<std::mutex> lock(mutex_);
        return connack_ == 0;
    }

    // Milliseconds from the first publish to the last PUBACK; NaN when the library refused a
    // publish or an acknowledgement did not come within `timeout`.
    double publishAll(const std::vector<std::string>& topics, const std::string& payload,
                      std::chrono::milliseconds timeout) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            acknowledged_ = 0;
        }
        const auto started = Clock::now();
        for (const std::string& topic : topics) {
            const int rc =
                mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                  payload.data(), 1, false);
            if (rc != MOSQ_ERR_SUCCESS) {
                std::cerr << "corvane-load: the reference publish to " << topic
                          << " failed: " << mosquitto_strerror(rc) << "\n";
                return NAN;
            }
        }
        std::unique_lock<std::mutex> lock(mutex_);
        const auto all = static_cast<long>(topics.size());
        if (!changed_.wait_for(lock, timeout, [&] { return acknowledged_ >= all; })) {
            std::cerr << "corvane-load: the reference got " << acknowledged_ << " of " << all
                      << " PUBACKs\n";
            return NAN;
        }
        return millisecondsBetween(started, last_acknowledged_);
    }

private:
    static void onConnect(mosquitto*, void* self, int rc) {
        auto* me = static_cast<ReferencePublisher*>(self);
        std::lock_guard<std::mutex> lock(me->mutex_);
        me->connack_ = rc;
        me->changed_.notify_all();
    }
    static void onPublish(mosquitto*, void* self, int) {
        const auto at = Clock::now();
        auto* me = static_cast<ReferencePublisher*>(self);
        std::lock_guard<std::mutex> lock(me->mutex_);
        ++me->acknowledged_;
        me->last_acknowledged_ = at;
        me->changed_.notify_all();
    }

    mosquitto* mosq_;
    bool looping_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    int connack_ = -1;  // the CONNACK's return code once it came
    long acknowledged_ = 0;
    Clock::time_point last_acknowledged_{};
};

struct FanOut {
    // The slowest of a cycle's three passes: from the service's log records of the first and the
    // last device, and from the first to the last arrival at the fleet's subscriber.
    double log_pass_ms = NAN;
    double pass_ms = NAN;
    // The reference's one pass to the same topics: at the subscriber, and from its first publish
    // to its last PUBACK.
    double reference_ms = NAN;
    double reference_acked_ms = NAN;
    long lost = -1;        // control messages of two cycles that did not reach their device
    double cycle_s = NAN;  // first message of the first cycle to the first of the second
    int publish_errors = 0;
};

// Slowest of the three passes of the first cycle that begins at or after `from` in the
// service's log: each from the first device's record to the last one's.
double slowestLoggedPass(LogFollower& follower, int devices,
                         std::chrono::system_clock::time_point from) {
    const std::string first = "已发送设备号：app2dev/d0";
    const std::string last = "已发送设备号：app2dev/d" + std::to_string(devices - 1);
    std::vector<std::chrono::system_clock::time_point> firsts, lasts;
    follower.poll([&](const std::string& text) { return text == first || text == last; },
                  [&](const LogFollower::Record& record) {
                      if (record.at < from) return;
                      // With one device the same record opens and closes the pass.
                      if (record.text == first) firsts.push_back(record.at);
                      if (record.text == last && !firsts.empty()) lasts.push_back(record.at);
                  });
    if (firsts.size() < 3 || lasts.size() < 3) return NAN;
    double slowest = 0;
    for (int pass = 0; pass < 3; ++pass)
        slowest = std::max(
            slowest, std::chrono::duration<double, std::milli>(lasts[pass] - firsts[pass]).count());
    return slowest;
}

FanOut measureFanOut(const Settings& settings, int devices) {
    FanOut result;
    Broker broker(quietBroker());
    std::optional<Master> master;
    master.emplace(settings, broker);
    if (!master->waitUntilSubscribed(broker)) {
        std::cerr << "corvane-load: the service did not subscribe\n";
        return result;
    }
    // QoS 0, so that the subscriber acknowledges nothing and paces neither publisher; the
    // broker's queue limit is far above two cycles, so it drops nothing on the way.
    Arrivals arrivals(devices);
    Client fleet(broker.address(), "fleet",
                 [&](const mqtt::const_message_ptr& message) { arrivals.add(message); });
    fleet.subscribe("app2dev/#", 0);

    LogFollower follower(master->logFile());
    {
        Client operator_(broker.address(), "operator");
        operator_.publishAll(kCommandTopic, registrations(devices));
    }
    const auto added = waitForAdditions(follower, devices, seconds(60 + devices / 1000));
    if (!added) {
        std::cerr << "corvane-load: the service did not register every device\n";
        return result;
    }

    // Two whole cycles after the last registration; a cycle that began before it, with part of
    // the fleet, does not count. The bound leaves room for passes of several seconds each, which
    // lengthen the cycle by three times their time.
    const auto after = *added + milliseconds(1);
    if (!arrivals.waitFor(2, after, seconds(60 + devices / 250))) {
        std::cerr << "corvane-load: two cycles did not reach the subscriber\n";
        return result;
    }
    result.publish_errors = master->countInStderr("错误：发布消息时发生异常");
    const auto cycles = arrivals.since(after);
    const Arrivals::Burst& cycle = cycles[0];
    result.pass_ms = cycle.slowestPassMs();
    result.lost = cycles[0].missing() + cycles[1].missing();
    result.cycle_s = millisecondsBetween(cycles[0].first, cycles[1].first) / 1000;
    // A log record follows its publish, which the subscriber can see first; the previous cycle
    // ended 10 s before.
    result.log_pass_ms = slowestLoggedPass(follower, devices, cycle.began - milliseconds(500));
    std::cerr << "corvane-load: " << devices << " devices: passes at the subscriber "
              << format(cycle.passMs(0), 0) << ", " << format(cycle.passMs(1), 0) << ", "
              << format(cycle.passMs(2), 0) << " ms; then " << format(cycles[1].passMs(0), 0)
              << ", " << format(cycles[1].passMs(1), 0) << ", " << format(cycles[1].passMs(2), 0)
              << " ms; cycle " << format(result.cycle_s, 2) << " s; missing " << cycles[0].missing()
              << " + " << cycles[1].missing() << ", surplus "
              << cycles[0].surplus + cycles[1].surplus << "\n";
    if (const long wrong = arrivals.wrongPayloads(); wrong > 0)
        std::cerr << "corvane-load: " << wrong << " control messages differ from the expected "
                  << kControlMessage.size() << " bytes\n";
    if (const long stray = arrivals.stray(); stray > 0)
        std::cerr << "corvane-load: " << stray << " messages went to topics of no device\n";

    // The reference on the same broker and subscriber, with the service gone so that its next
    // cycle cannot run into it.
    master.reset();
    std::this_thread::sleep_for(milliseconds(200));
    arrivals.clear();
    const auto reference_from = std::chrono::system_clock::now();
    std::vector<std::string> topics;
    topics.reserve(devices);
    for (int i = 0; i < devices; ++i) topics.push_back("app2dev/d" + std::to_string(i));
    ReferencePublisher reference(broker.port());
    if (!reference.connected()) {
        std::cerr << "corvane-load: the reference publisher did not connect\n";
        return result;
    }
    result.reference_acked_ms =
        reference.publishAll(topics, kControlMessage, seconds(60 + devices / 250));
    if (std::isnan(result.reference_acked_ms)) return result;
    if (!arrivals.waitFor(1, reference_from, seconds(60), 1)) {
        std::cerr << "corvane-load: the reference pass did not reach the subscriber\n";
        return result;
    }
    const Arrivals::Burst pass = arrivals.since(reference_from)[0];
    if (pass.passes[0].messages < devices) {
        std::cerr << "corvane-load: " << devices - pass.passes[0].messages
                  << " messages of the reference did not reach the subscriber\n";
        return result;
    }
    result.reference_ms = pass.passMs(0);
    return result;
}

struct Footprint {
    double rss_mib = NAN;  // the largest resident size seen over the idle stretch
    double cpu_percent = NAN;
};

// CPU time of every thread of the process, in nanoseconds from the scheduler's own accounting:
// the clock ticks of /proc/PID/stat are too coarse to tell 0.2% of 30 s from 0.23%.
std::optional<double> cpuSeconds(pid_t pid) {
    std::error_code error;
    double total = 0;
    bool any = false;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream in(task.path() / "schedstat");
        unsigned long long on_cpu_ns = 0;
        if (in >> on_cpu_ns) {
            total += static_cast<double>(on_cpu_ns) / 1e9;
            any = true;
        }
    }
    if (error || !any) return std::nullopt;
    return total;
}

std::optional<double> residentMiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return std::nullopt;
}

Footprint measureFootprint(const Settings& settings) {
    Footprint result;
    Broker broker(quietBroker());
    Master master(settings, broker);
    if (!master.waitUntilSubscribed(broker)) return result;
    LogFollower follower(master.logFile());
    {
        Client operator_(broker.address(), "operator");
        operator_.publishAll(kCommandTopic, registrations(100));
    }
    if (!waitForAdditions(follower, 100, seconds(20))) return result;
    const auto cpu_before = cpuSeconds(master.pid());
    const auto started = Clock::now();
    double largest = 0;
    while (Clock::now() - started < seconds(settings.idle_seconds)) {
        if (auto rss = residentMiB(master.pid())) largest = std::max(largest, *rss);
        std::this_thread::sleep_for(milliseconds(250));
    }
    const auto cpu_after = cpuSeconds(master.pid());
    const double wall = millisecondsBetween(started, Clock::now()) / 1000;
    if (cpu_before && cpu_after && master.running()) {
        result.cpu_percent = 100 * (*cpu_after - *cpu_before) / wall;
        result.rss_mib = largest;
    }
    return result;
}

// From just before the fork to the broker's SUBACK for the command subscription, which a broker
// logging everything reports.
double measureStartUp(const Settings& settings) {
    Broker broker;
    const std::string suback = "Sending SUBACK to " + NetworkInfo::getip();
    std::optional<Master> master;
    master.emplace(settings, broker);
    const auto started = master->started();
    if (!eventually([&] { return broker.log().find(suback) != std::string::npos; }, seconds(15))) {
        return NAN;
    }
    return millisecondsBetween(started, Clock::now());
}

// The same, with a store that holds `devices` devices already, as after a restart of a service
// with a large fleet. The file is made before the broker starts and fresh for each run, so it is
// in the page cache, as it is on a restart. The figure counts only when the service logged that
// it loaded every stored device.
double measureStartUpWithStore(const Settings& settings, int devices) {
    TempDir store_dir;
    const std::string store = store_dir / "devices.db";
    try {
        std::vector<StoredDevice> fleet;
        fleet.reserve(devices);
        for (int i = 0; i < devices; ++i)
            fleet.push_back({"app2dev/d" + std::to_string(i), 30, 10});
        DeviceStore(store, DeviceStore::Access::Service).replaceAll(fleet);
    } catch (const StoreError& error) {
        std::cerr << "corvane-load: the device store cannot be made: " << error.what() << "\n";
        return NAN;
    }
    Broker broker;
    const std::string suback = "Sending SUBACK to " + NetworkInfo::getip();
    std::optional<Master> master;
    master.emplace(settings, broker, store);
    const auto started = master->started();
    if (!eventually([&] { return broker.log().find(suback) != std::string::npos; }, seconds(15))) {
        std::cerr << "corvane-load: the service with a stored fleet did not subscribe\n"
                  << readFile(master->logFile());
        return NAN;
    }
    const double ms = millisecondsBetween(started, Clock::now());
    const std::string loaded =
        "已从设备存储 " + store + " 载入 " + std::to_string(devices) + " 个设备";
    if (readFile(master->logFile()).find(loaded) == std::string::npos) {
        std::cerr << "corvane-load: the service did not log that it loaded " << devices
                  << " stored devices\n";
        return NAN;
    }
    return ms;
}

struct Row {
    std::string figure;
    std::string target;
    std::vector<double> values;
    int decimals;
    std::function<bool(double)> meets;  // null: no target of its own
};

void printTable(const std::vector<Row>& rows, int runs) {
    std::cout << "| figure | target |";
    for (int run = 1; run <= runs; ++run) std::cout << " run " << run << " |";
    std::cout << " median | met |\n|---|---|";
    for (int run = 0; run < runs; ++run) std::cout << "---:|";
    std::cout << "---:|:---:|\n";
    for (const Row& row : rows) {
        std::cout << "| " << row.figure << " | " << row.target << " |";
        for (double value : row.values) std::cout << " " << format(value, row.decimals) << " |";
        const double middle = median(row.values);
        std::cout << " " << format(middle, row.decimals) << " | "
                  << (row.meets ? (!std::isnan(middle) && row.meets(middle) ? "yes" : "NO") : "")
                  << " |\n";
    }
}

std::string besideMe(const std::string& name) {
    std::error_code error;
    const auto me = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? name : (me.parent_path() / name).string();
}

std::optional<Settings> parse(int argc, char** argv) {
    Settings settings;
    settings.master = besideMe("corvane-master");
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc) return std::nullopt;
        const std::string value = argv[++i];
        try {
            if (option == "--master") {
                settings.master = value;
            } else if (option == "--runs") {
                settings.runs = std::stoi(value);
            } else if (option == "--commands") {
                settings.commands = std::stoi(value);
            } else if (option == "--idle-seconds") {
                settings.idle_seconds = std::stoi(value);
            } else if (option == "--stored-devices") {
                settings.stored_devices = std::stoi(value);
            } else if (option == "--parts") {
                settings.parts.clear();
                std::istringstream list(value);
                for (std::string item; std::getline(list, item, ',');) {
                    if (item != "throughput" && item != "fanout" && item != "footprint" &&
                        item != "startup")
                        return std::nullopt;
                    settings.parts.push_back(item);
                }
            } else if (option == "--fleets") {
                settings.fleets.clear();
                std::istringstream list(value);
                for (std::string item; std::getline(list, item, ',');)
                    settings.fleets.push_back(std::stoi(item));
            } else {
                return std::nullopt;
            }
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    if (settings.runs < 1 || settings.commands < 1 || settings.idle_seconds < 1 ||
        settings.stored_devices < 1)
        return std::nullopt;
    for (int fleet : settings.fleets)
        if (fleet < 1) return std::nullopt;
    return settings;
}

}  // namespace

int main(int argc, char** argv) {
    const char* usage =
        "usage: corvane-load [--master PATH] [--runs N] [--commands N] [--fleets N,N] "
        "[--idle-seconds N]\n"
        "                    [--stored-devices N] [--parts throughput,fanout,footprint,startup]\n"
        "Defaults: the corvane-master beside this program, 3 runs, 20000 commands, fleets of\n"
        "1000, 10000 and 50000 devices, 30 s idle, 100000 devices in the store of the start-up\n"
        "with a stored fleet, every part. Prints medians over the runs.\n";
    if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        std::cout << usage;
        return 0;
    }
    const auto settings = parse(argc, argv);
    if (!settings) {
        std::cerr << usage;
        return 2;
    }
    if (::access(settings->master.c_str(), X_OK) != 0) {
        std::cerr << "corvane-load: no executable service at " << settings->master << "\n";
        return 2;
    }
    std::cout << "service: " << settings->master
              << "\ncores: " << std::thread::hardware_concurrency() << " online ("
              << ::sysconf(_SC_NPROCESSORS_CONF) << " configured)\nruns: " << settings->runs
              << ", commands: " << settings->commands << ", idle: " << settings->idle_seconds
              << " s, stored devices: " << settings->stored_devices << "\n\n";

    std::vector<double> broker_rate, service_rate, ratio, stored_rate, stored_ratio, rss, cpu,
        startup, stored_startup;
    std::map<int, std::vector<double>> log_pass_ms, pass_ms, reference_ms, reference_acked_ms,
        pass_ratio, lost, errors, cycle_s;
    for (int run = 1; run <= settings->runs; ++run) {
        std::cerr << "corvane-load: run " << run << " of " << settings->runs << "\n";
        const Throughput throughput =
            settings->wants("throughput") ? measureThroughput(*settings) : Throughput{};
        broker_rate.push_back(throughput.broker_per_second);
        service_rate.push_back(throughput.service_per_second);
        ratio.push_back(100 * throughput.service_per_second / throughput.broker_per_second);
        stored_rate.push_back(throughput.stored_per_second);
        stored_ratio.push_back(100 * throughput.stored_per_second / throughput.broker_per_second);
        for (int devices : settings->fleets) {
            const FanOut fan_out =
                settings->wants("fanout") ? measureFanOut(*settings, devices) : FanOut{};
            log_pass_ms[devices].push_back(fan_out.log_pass_ms);
            pass_ms[devices].push_back(fan_out.pass_ms);
            reference_ms[devices].push_back(fan_out.reference_ms);
            reference_acked_ms[devices].push_back(fan_out.reference_acked_ms);
            pass_ratio[devices].push_back(fan_out.pass_ms / fan_out.reference_ms);
            lost[devices].push_back(fan_out.lost < 0 ? NAN : static_cast<double>(fan_out.lost));
            errors[devices].push_back(fan_out.lost < 0 ? NAN : fan_out.publish_errors);
            cycle_s[devices].push_back(fan_out.cycle_s);
        }
        const Footprint footprint =
            settings->wants("footprint") ? measureFootprint(*settings) : Footprint{};
        rss.push_back(footprint.rss_mib);
        cpu.push_back(footprint.cpu_percent);
        startup.push_back(settings->wants("startup") ? measureStartUp(*settings) : NAN);
        stored_startup.push_back(settings->wants("startup")
                                     ? measureStartUpWithStore(*settings, settings->stored_devices)
                                     : NAN);
    }

    const std::string n = std::to_string(settings->commands);
    std::vector<Row> rows;
    if (settings->wants("throughput")) {
        rows.push_back({"broker path, " + n + " commands (msg/s)", "", broker_rate, 0, nullptr});
        rows.push_back({"service, " + n + " commands (cmd/s)", "", service_rate, 0, nullptr});
        rows.push_back(
            {"service / broker path (%)", ">= 80", ratio, 1, [](double v) { return v >= 80; }});
        rows.push_back(
            {"service with store, " + n + " commands (cmd/s)", "", stored_rate, 0, nullptr});
        rows.push_back({"service with store / broker path (%)", ">= 80", stored_ratio, 1,
                        [](double v) { return v >= 80; }});
    }
    for (int devices : settings->wants("fanout") ? settings->fleets : std::vector<int>{}) {
        const std::string fleet = std::to_string(devices) + " devices";
        const bool target = devices == 10000;
        rows.push_back(
            {"dispatch pass, " + fleet + ", service log (ms)", target ? "< 50" : "",
             log_pass_ms[devices], 0,
             target ? std::function<bool(double)>([](double v) { return v < 50; }) : nullptr});
        rows.push_back({"dispatch pass, " + fleet + ", at the subscriber (ms)", "",
                        pass_ms[devices], 0, nullptr});
        rows.push_back({"reference pass, " + fleet + ", at the subscriber (ms)", "",
                        reference_ms[devices], 0, nullptr});
        rows.push_back({"reference pass, " + fleet + ", first publish to last PUBACK (ms)", "",
                        reference_acked_ms[devices], 0, nullptr});
        rows.push_back({"dispatch / reference pass at the subscriber, " + fleet, "",
                        pass_ratio[devices], 2, nullptr});
        rows.push_back({"messages lost of two cycles, " + fleet, "0", lost[devices], 0,
                        [](double v) { return v == 0; }});
        rows.push_back(
            {"publish errors, " + fleet, "0", errors[devices], 0, [](double v) { return v == 0; }});
        rows.push_back({"cycle at the subscriber, " + fleet + " (s)", "10.3 ± 0.5",
                        cycle_s[devices], 2, [](double v) { return std::abs(v - 10.3) <= 0.5; }});
    }
    if (settings->wants("footprint")) {
        rows.push_back({"idle CPU, 100 devices (% of one core)", "< 0.2", cpu, 3,
                        [](double v) { return v < 0.2; }});
        rows.push_back({"resident memory, 100 devices (MiB)", "< 12", rss, 1,
                        [](double v) { return v < 12; }});
    }
    if (settings->wants("startup")) {
        rows.push_back(
            {"start-up to subscribed (ms)", "< 100", startup, 0, [](double v) { return v < 100; }});
        const bool target = settings->stored_devices == 100000;
        rows.push_back(
            {"start-up to subscribed, " + std::to_string(settings->stored_devices) +
                 " stored devices (ms)",
             target ? "< 1000" : "", stored_startup, 0,
             target ? std::function<bool(double)>([](double v) { return v < 1000; }) : nullptr});
    }
    printTable(rows, settings->runs);
    return 0;
}
