// The watchdog's decision on its own (a dispatch task held still or a delivery that never ends
// means no ping) and the real service talking to a stand-in for systemd's notification socket.
#include "health.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/broker.h"
#include "support/child_process.h"
#include "support/notify_socket.h"
#include "support/service.h"
#include "support/text.h"

namespace {

using namespace std::chrono_literals;
using Clock = Liveness::Clock;

// Stretches the tests' waits on slow machines: slack() multiplies a limit by it, and the expected
// number of pings below is divided by it.
constexpr double kSlack = CORVANE_TIME_SLACK;

// Scales a limit in milliseconds and cuts the result to whole ones: with a factor of 2,
// slack(5000) is 10 s.
std::chrono::milliseconds slack(int ms) {
    return std::chrono::milliseconds(static_cast<int>(ms * kSlack));
}

TEST(Liveness, AStillDispatchOrAStuckDeliveryIsAProblemUntilItMovesAgain) {
    const Clock::time_point t0 = Clock::now();
    Liveness liveness(t0);
    // Time points are passed in, so 23 seconds of behaviour are checked without sleeping. Before
    // the first tick the age counts from construction: 9 s still passes, 11 s does not.
    EXPECT_EQ(liveness.problem(t0 + 9s), "");
    EXPECT_NE(liveness.problem(t0 + 11s).find("派发任务"), std::string::npos);
    liveness.dispatchTicked(t0 + 11s);
    EXPECT_EQ(liveness.problem(t0 + 12s), "");

    // The tick at 23 s keeps the dispatch side fresh, so the problem found at that instant can
    // come only from the delivery, by then 11 s old.
    liveness.deliveryBusySince(t0 + 12s);
    liveness.dispatchTicked(t0 + 23s);
    EXPECT_NE(liveness.problem(t0 + 23s).find("消息的处理"), std::string::npos);
    // A default time point means that no delivery is running, which clears the problem at the very
    // same instant.
    liveness.deliveryBusySince(Clock::time_point{});
    EXPECT_EQ(liveness.problem(t0 + 23s), "");
}

class Notifier : public ::testing::Test {
protected:
    // The socket member exists before SetUp runs, so its path can go into the environment. A test
    // must create its notifier after this point to find both variables.
    void SetUp() override {
        ::setenv("NOTIFY_SOCKET", socket.path().c_str(), 1);
        ::setenv("WATCHDOG_USEC", "1000000", 1);
    }
    void TearDown() override {
        ::unsetenv("NOTIFY_SOCKET");
        ::unsetenv("WATCHDOG_USEC");
    }
    NotifySocket socket;
};

TEST_F(Notifier, PingsAtHalfTheIntervalAndOnlyWhileAlive) {
    SystemdNotifier notifier;
    ASSERT_TRUE(notifier.active());
    EXPECT_EQ(notifier.watchdogInterval(), 1s);
    notifier.ready("已连接代理");
    EXPECT_EQ(socket.next(1s), "READY=1\nSTATUS=已连接代理");

    // The times handed in run ahead of the real clock. Half of the 1 s interval is 500 ms, so t0 +
    // 400 ms is too early and t0 + 600 ms is due.
    const Clock::time_point t0 = Clock::now();
    EXPECT_FALSE(notifier.watchdog("", "已连接代理", t0 + 400ms)) << "too early";
    EXPECT_EQ(socket.next(100ms), "");
    EXPECT_TRUE(notifier.watchdog("", "已连接代理", t0 + 600ms));
    EXPECT_EQ(socket.next(1s), "WATCHDOG=1");
    // Held still: the status says why, and no ping goes out however long it lasts.
    EXPECT_FALSE(notifier.watchdog("派发任务已 12 秒没有运行", "已连接代理", t0 + 1200ms));
    EXPECT_EQ(socket.next(1s), "STATUS=已连接代理；派发任务已 12 秒没有运行");
    // The reason now says 13 seconds instead of 12, so the status text has changed and is sent
    // again, still without a ping.
    EXPECT_FALSE(notifier.watchdog("派发任务已 13 秒没有运行", "已连接代理", t0 + 1800ms));
    EXPECT_EQ(socket.next(1s), "STATUS=已连接代理；派发任务已 13 秒没有运行");
    // The ping returns together with a status that drops the reason. The ping at 600 ms carried no
    // status, because the text was still the one ready() had sent.
    EXPECT_TRUE(notifier.watchdog("", "已连接代理", t0 + 2s));
    EXPECT_EQ(socket.next(1s), "WATCHDOG=1\nSTATUS=已连接代理");
    notifier.stopping();
    EXPECT_TRUE(NotifySocket::hasLine(socket.next(1s), "STOPPING=1"));
}

TEST(NotifierOutsideSystemd, DoesNothing) {
    ::unsetenv("NOTIFY_SOCKET");
    SystemdNotifier notifier;
    EXPECT_FALSE(notifier.active());
    // An hour ahead any ping would be overdue, so the false result comes from the missing socket
    // and not from the timing.
    EXPECT_FALSE(notifier.watchdog("", "x", Clock::now() + 1h));
}

Service::Options notifying(const NotifySocket& socket) {
    Service::Options options;
    options.env["NOTIFY_SOCKET"] = socket.path();
    options.env["WATCHDOG_USEC"] = "1000000";
    return options;
}

TEST(ServiceUnderSystemd, ReadyAfterTheSubscriptionThenWatchdogPingsThenStopping) {
    Broker broker;
    NotifySocket socket;
    Service service(broker, notifying(socket));
    // Collects whatever arrives ahead of READY=1; the test accepts nothing there.
    std::vector<std::string> before;
    ASSERT_TRUE(socket.waitFor("READY=1", slack(15000), &before)) << service.log();
    EXPECT_TRUE(before.empty()) << before.front();
    // READY goes out once the subscription has been asked for, after the connection.
    EXPECT_GE(countOf(service.log(), "MQTT连接成功。"), 1) << service.log();
    EXPECT_TRUE(broker.waitForLog("Received SUBSCRIBE from " + Service::clientId()));

    // A ping every half second while healthy.
    int pings = 0;
    for (const auto& message : socket.collect(3s)) {
        pings += NotifySocket::hasLine(message, "WATCHDOG=1");
    }
    // Three seconds at one ping per 500 ms make about 6. Asking for 4 leaves room for a late
    // start, and a slack factor of 2 lowers the demand to 2.
    EXPECT_GE(pings, static_cast<int>(4 / kSlack)) << service.log();

    service.process().signal(SIGINT);
    EXPECT_TRUE(socket.waitFor("STOPPING=1", slack(5000))) << service.log();
    EXPECT_TRUE(exitedWith(service.process().waitFor(slack(5000)), 0));
}

TEST(ServiceUnderSystemd, NeverReadyWithoutItsBroker) {
    // Started just to obtain an address, then stopped so that nothing answers there.
    Broker gone;
    const std::string address = gone.address();
    gone.stop();
    NotifySocket socket;
    Service service(address, notifying(socket));
    // Waiting for the exit first means that whatever the service had to send has been sent before
    // the messages are collected.
    EXPECT_TRUE(exitedWith(service.process().waitFor(slack(30000)), 1)) << service.log();
    for (const auto& message : socket.collect(200ms)) {
        EXPECT_FALSE(NotifySocket::hasLine(message, "READY=1")) << message;
    }
}

}  // namespace
