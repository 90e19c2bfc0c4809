// The control messages that the real corvane-master sends to registered devices, and their
// schedule. Timing bounds are generous: they prove the schedule, not the machine's speed.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/broker.h"
#include "support/child_process.h"
#include "support/commands.h"
#include "support/mqtt_peer.h"
#include "support/service.h"
#include "support/stream_capture.h"
#include "support/text.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Upper time bounds widen under emulation and the thread sanitizer.
constexpr double kSlack = CORVANE_TIME_SLACK;

double secondsBetween(std::chrono::system_clock::time_point from,
                      std::chrono::system_clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// The dispatch lines of the log, in order, with their times.
std::vector<ServiceRecord> dispatchRecords(const Service& service) {
    std::vector<ServiceRecord> found;
    for (const auto& r : service.records()) {
        if (r.text.rfind("已发送设备号：", 0) == 0) found.push_back(r);
    }
    return found;
}

TEST(Dispatch, EveryDeviceGetsThreeMessagesPerCycleInListOrder) {
    ASSERT_EQ(kControlMessage.size(), 110u);
    Broker broker;
    Service service(broker);
    ASSERT_TRUE(service.waitUntilSubscribed(broker)) << service.process().err();
    MqttPeer devices(broker.address(), "devices");
    // QoS 2, so that a message sent at QoS 2 would arrive as such.
    devices.subscribe("app2dev/#", 2);
    MqttPeer operator_(broker.address(), "operator");
    operator_.publish(kCommandTopic, deviceCommand("d1", 1));
    operator_.publish(kCommandTopic, deviceCommand("d2", 1));
    ASSERT_TRUE(service.waitForRecord("设备 app2dev/d2 添加成功！"));

    // First cycle: d1, d2 in each of three passes. Then d1 goes and d3 comes.
    ASSERT_TRUE(devices.waitForCount(6, 20s)) << service.log();
    operator_.publish(kCommandTopic, deviceCommand("d1", 0));
    operator_.publish(kCommandTopic, deviceCommand("d3", 1));
    ASSERT_TRUE(service.waitForRecord("设备 app2dev/d3 添加成功！"));
    ASSERT_TRUE(devices.waitForCount(12, 20s)) << service.log();
    std::this_thread::sleep_for(300ms);

    const auto got = devices.received();
    ASSERT_EQ(got.size(), 12u);
    std::vector<std::string> topics;
    for (const auto& m : got) {
        topics.push_back(m.topic);
        EXPECT_EQ(m.payload, kControlMessage);
        EXPECT_EQ(m.qos, 1);
    }
    // The broker clears the retain flag on live delivery; its log shows what the service sent.
    const std::regex sent_line("Received PUBLISH from " + Service::clientId() +
                               R"( \(d0, q1, r0, m\d+, 'app2dev/d[123]', \.\.\. \(110 bytes\)\))");
    const std::string broker_log = broker.log();
    EXPECT_EQ(std::distance(std::sregex_iterator(broker_log.begin(), broker_log.end(), sent_line),
                            std::sregex_iterator()),
              12)
        << broker_log;

    // The schedule, read off the service's own log: first pass 101 ticks after the task starts,
    // passes one tick apart, cycles 103 ticks apart.
    std::optional<ServiceRecord> start;
    for (const auto& r : service.records()) {
        if (r.text == "[Task 1] Starting a long task...") start = r;
    }
    ASSERT_TRUE(start);
    const auto sent = dispatchRecords(service);
    ASSERT_EQ(sent.size(), 12u);
    // Sleeps never end early, so 101 ticks take at least 10.1 s (less a millisecond of log
    // time-stamp truncation); one tick fewer would rarely reach that.
    const double first = secondsBetween(start->at, sent[0].at);
    EXPECT_GE(first, 10.099);
    EXPECT_LT(first, 10.1 + 1.9 * kSlack);
    for (int pass : {1, 2}) {
        const double gap = secondsBetween(sent[2 * (pass - 1)].at, sent[2 * pass].at);
        EXPECT_GE(gap, 0.099) << "pass " << pass;
        EXPECT_LT(gap, 0.6 * kSlack) << "pass " << pass;
    }
    const double cycle = secondsBetween(sent[0].at, sent[6].at);
    EXPECT_GE(cycle, 10.299);
    EXPECT_LT(cycle, 10.3 + 1.7 * kSlack);
    // Received about as they were sent: the first burst well before the second.
    EXPECT_GT(std::chrono::duration<double>(got[6].at - got[5].at).count(), 9.0);

    EXPECT_TRUE(exitedWith(service.interrupt(), 0)) << service.process().err();
}

// A fleet of hundreds, more than the dispatch window and the MQTT library's default queue of
// messages not yet sent, loses none of a cycle's messages.
TEST(Dispatch, FiveHundredDevicesEachGetAllThreeMessagesOfACycle) {
    constexpr int kDevices = 500;
    Broker broker;
    Service service(broker);
    ASSERT_TRUE(service.waitUntilSubscribed(broker)) << service.process().err();
    MqttPeer devices(broker.address(), "devices");
    devices.subscribe("app2dev/#", 1);
    {
        MqttPeer operator_(broker.address(), "operator");
        for (int i = 0; i < kDevices; ++i)
            operator_.publish(kCommandTopic, deviceCommand("d" + std::to_string(i), 1));
    }
    ASSERT_TRUE(service.waitForRecord("设备 app2dev/d499 添加成功！"));

    ASSERT_TRUE(service.waitForRecord("已发送设备号：app2dev/d499", 3, 30s));
    EXPECT_TRUE(devices.waitForCount(3 * kDevices, 20s)) << devices.received().size();
    std::map<std::string, int> per_device;
    for (const auto& m : devices.received()) ++per_device[m.topic];
    EXPECT_EQ(per_device.size(), static_cast<std::size_t>(kDevices));
    for (const auto& [topic, got] : per_device) EXPECT_EQ(got, 3) << topic;
    EXPECT_EQ(countOf(service.process().err(), "错误：发布消息时发生异常"), 0)
        << service.process().err().substr(0, 2000);
    EXPECT_TRUE(exitedWith(service.interrupt(), 0)) << service.process().err();
}

// A message the library refused is not recorded as sent; the log file gets one line a pass with
// the count instead, so an outage does not flood it.
TEST(Dispatch, WithTheBrokerGoneEachPassLogsItsRefusalsOnce) {
    Broker broker;
    Service service(broker);
    ASSERT_TRUE(service.waitUntilSubscribed(broker)) << service.process().err();
    {
        MqttPeer operator_(broker.address(), "operator");
        operator_.publish(kCommandTopic, deviceCommand("d1", 1));
        operator_.publish(kCommandTopic, deviceCommand("d2", 1));
        ASSERT_TRUE(service.waitForRecord("设备 app2dev/d2 添加成功！"));
    }
    broker.stop();

    const std::string refused = "本轮有 2 条控制消息未能发送（共 2 个设备）";
    ASSERT_TRUE(service.waitForRecord(refused, 3, 20s)) << service.log();
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(dispatchRecords(service).empty()) << service.log();
    for (const auto& r : service.records()) {
        if (r.text == refused) {
            EXPECT_EQ(r.level, "error");
        }
    }
    EXPECT_EQ(countOf(service.process().err(), "错误：未连接，无法发布消息到主题 \"app2dev/d1\"\n"),
              3)
        << service.process().err();
    EXPECT_TRUE(exitedWith(service.interrupt(), 0)) << service.process().err();
}

// Registers `count` devices fleet-0 ... and waits for the last one's record.
void registerFleet(const Broker& broker, const Service& service, int count) {
    MqttPeer operator_(broker.address(), "fleet-operator");
    for (int i = 0; i < count; ++i) {
        operator_.publish(kCommandTopic, deviceCommand("fleet-" + std::to_string(i), 1));
    }
    ASSERT_TRUE(
        service.waitForRecord("设备 app2dev/fleet-" + std::to_string(count - 1) + " 添加成功！", 1,
                              std::chrono::milliseconds(int(60000 * kSlack))));
}

// A pass stops within a tick of SIGINT, however large the fleet.
TEST(Dispatch, SigintStopsALargePassAtOnce) {
    constexpr int kFleet = 10000;
    Broker broker;
    Service service(broker);
    ASSERT_TRUE(service.waitUntilSubscribed(broker)) << service.process().err();
    // The pass's records reach the log at its end; the devices see it begin.
    MqttPeer devices(broker.address(), "devices");
    devices.subscribe("app2dev/#", 0);
    registerFleet(broker, service, kFleet);
    ASSERT_TRUE(devices.waitForCount(1, std::chrono::milliseconds(int(20000 * kSlack))));
    const auto status = service.interrupt(std::chrono::milliseconds(int(3000 * kSlack)));
    EXPECT_TRUE(exitedWith(status, 0)) << describeStatus(status);
    // On a slow machine the first pass may have begun while the fleet was still registering;
    // either way the pass under way when SIGINT came was cut short.
    EXPECT_NE(countOf(service.log(), "已发送设备号：") % kFleet, 0) << "the pass ran to its end";
}

// A broker that takes the connection but answers nothing (a hung host) must not make the service
// pile control messages up for it: what is outstanding stays within the dispatch window, a pass
// that cannot get room gives up its rest with one line, and after the thaw only that little
// arrives, and commands are handled again.
TEST(Dispatch, AFrozenBrokerGetsABoundedWindowNotAPileUp) {
    constexpr int kFleet = 2000;
    Broker broker;
    Service service(broker);
    ASSERT_TRUE(service.waitUntilSubscribed(broker)) << service.process().err();
    registerFleet(broker, service, kFleet);
    MqttPeer devices(broker.address(), "devices");
    devices.subscribe("app2dev/#", 0);
    ASSERT_TRUE(devices.waitForCount(3 * kFleet, std::chrono::milliseconds(int(25000 * kSlack))));

    const std::size_t before_freeze = devices.received().size();
    broker.freeze();
    const std::string gave_up = "代理在 5 秒内没有确认已发出的控制消息，放弃本轮剩余的";
    ASSERT_TRUE(eventually([&] { return countOf(service.log(), gave_up) >= 3; },
                           std::chrono::milliseconds(int(40000 * kSlack))))
        << service.log().substr(service.log().size() > 4000 ? service.log().size() - 4000 : 0);
    const long resident = procStatusKiB(service.process().pid(), "VmRSS");
    std::cout << "resident with the broker frozen: " << resident << " KiB\n";
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(resident, 64 * 1024);
#endif
    broker.thaw();
    std::this_thread::sleep_for(3s);
    const std::size_t burst = devices.received().size() - before_freeze;
    std::cout << "control messages that arrived after the thaw: " << burst << "\n";
    // The window (200) of the pass under way, and whatever the broker had taken in before.
    EXPECT_LT(burst, 2u * kFleet) << "a pile-up reached the broker";

    MqttPeer operator_(broker.address(), "operator");
    operator_.publish(kCommandTopic, deviceCommand("after-thaw", 1));
    EXPECT_TRUE(service.waitForRecord("设备 app2dev/after-thaw 添加成功！", 1,
                                      std::chrono::milliseconds(int(20000 * kSlack))))
        << service.log().substr(service.log().size() > 4000 ? service.log().size() - 4000 : 0);
    EXPECT_TRUE(exitedWith(service.interrupt(std::chrono::milliseconds(int(8000 * kSlack))), 0));
}

TEST(Dispatch, EmptyListSendsNothing) {
    Broker broker;
    Service service(broker);
    ASSERT_TRUE(service.waitUntilSubscribed(broker)) << service.process().err();
    MqttPeer devices(broker.address(), "devices");
    devices.subscribe("#", 1);

    std::this_thread::sleep_for(11500ms);

    EXPECT_TRUE(devices.received().empty());
    EXPECT_TRUE(dispatchRecords(service).empty());
    EXPECT_TRUE(exitedWith(service.interrupt(), 0)) << service.process().err();
}

TEST(Resilience, CommandsAreHandledAgainAfterABrokerRestart) {
    Broker broker;
    Service service(broker);
    ASSERT_TRUE(service.waitUntilSubscribed(broker)) << service.process().err();

    broker.restart();
    ASSERT_TRUE(service.waitForRecord("连接成功！", 2, 30s)) << service.log();
    ASSERT_TRUE(service.waitUntilSubscribed(broker, 2)) << "subscribed again after reconnecting";
    MqttPeer operator_(broker.address(), "operator");
    operator_.publish(kCommandTopic, deviceCommand("after-restart", 1));
    EXPECT_TRUE(service.waitForRecord("设备 app2dev/after-restart 添加成功！"));

    const auto records = service.records();
    int losses = 0;
    for (const auto& r : records) {
        losses += r.level == "error" && r.text.rfind("严重错误: MQTT连接已丢失！原因:", 0) == 0 &&
                  r.text.back() == ' ';
    }
    EXPECT_EQ(losses, 1) << service.log();
    EXPECT_EQ(countOf(service.process().err(), "错误：连接已丢失。原因: "), 1);
    EXPECT_EQ(service.count("工作线程：正在执行订阅主题: ser2ser/self-control"), 2);
    EXPECT_EQ(countOf(service.process().err(), "警告：主题"), 0) << "no overwrite warning";
    EXPECT_TRUE(exitedWith(service.interrupt(), 0)) << service.process().err();
}

// A command that arrives while a dispatch pass is publishing must neither wait for the pass nor
// make the pass wait for it: the library delivers commands while holding its own lock.
TEST(Resilience, CommandsDuringDispatchPassesDoNotStallTheService) {
    Broker broker;
    Service service(broker);
    ASSERT_TRUE(service.waitUntilSubscribed(broker)) << service.process().err();
    MqttPeer operator_(broker.address(), "operator");
    for (int i = 0; i < 90; ++i)
        operator_.publish(kCommandTopic, deviceCommand("d" + std::to_string(i), 1));
    ASSERT_TRUE(service.waitForRecord("设备 app2dev/d89 添加成功！"));

    std::atomic<bool> stop{false};
    std::thread flood([&] {
        MqttPeer flooder(broker.address(), "flooder");
        for (int i = 0; i < 200000 && !stop; ++i) {
            flooder.publish(kCommandTopic, deviceCommand("x" + std::to_string(i % 7), i % 2), 0);
            std::this_thread::sleep_for(1ms);
        }
    });
    struct Join {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~Join() {
            stop = true;
            thread.join();
        }
    } join{stop, flood};

    // Two whole cycles, every pass reaching its last device, while commands keep coming.
    EXPECT_TRUE(service.waitForRecord("已发送设备号：app2dev/d89", 6, 40s)) << service.log().size();
    const int handled = service.count("收到来自指令主题 [ ser2ser/self-control ] 的消息。");
    EXPECT_TRUE(eventually([&] {
        return service.count("收到来自指令主题 [ ser2ser/self-control ] 的消息。") > handled;
    })) << "commands are still handled";
    stop = true;
    EXPECT_TRUE(exitedWith(service.interrupt(10s), 0)) << service.process().err();
}

TEST(Resilience, SigintWhileCommandsArriveFast) {
    Broker broker;
    Service service(broker);
    ASSERT_TRUE(service.waitUntilSubscribed(broker)) << service.process().err();
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        MqttPeer operator_(broker.address(), "operator");
        for (int i = 0; i < 20000 && !stop; ++i) {
            operator_.publish(kCommandTopic, deviceCommand("f" + std::to_string(i % 50), i % 2), 0);
        }
    });
    struct Join {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~Join() {
            stop = true;
            thread.join();
        }
    } join{stop, flood};

    ASSERT_TRUE(service.waitForRecord("设备 app2dev/f1 添加成功！"));
    const auto status = service.interrupt(10s);

    EXPECT_TRUE(exitedWith(status, 0)) << describeStatus(status) << service.process().err();
}

}  // namespace
