/*
 * Checks the topic matcher as a plain function and then drives a real controller against a broker
 * that the test starts itself. A second client, the peer, sends and receives on the other side, so
 * both directions are seen from outside the controller. Results are read from three places:
 * captured log records, captured standard streams and the broker's own log. Callbacks and
 * connection notices arrive on the library's threads, so the tests wait for a condition before
 * they compare. Where something must not happen, a short fixed pause gives it the chance to show
 * up.
 */
#include "mqtt_controller.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/broker.h"
#include "support/log_capture.h"
#include "support/mqtt_peer.h"
#include "support/stream_capture.h"
#include "support/text.h"
#include "support/wait.h"
#include "topic_names.h"

namespace {

using namespace std::chrono_literals;
using spdlog::level::err;
using spdlog::level::info;

TEST(TopicMatcher, FollowsTheControllersOwnRules) {
    struct Case {
        std::string filter;
        std::string topic;
        bool matches;
    };
    // Some rows differ from the matching a broker does: by the MQTT standard "a/+" and "a/#" match
    // "a/", and a leading wildcard does not match a topic that starts with '$'. The table fixes
    // what the controller does, so a change in the matcher shows up here.
    const std::vector<Case> cases = {
        {"a/+/c", "a/b/c", true},
        {"a/+/c", "a/b/c/d", false},
        {"a/+", "a/b", true},
        {"a/+", "a/b/c", false},
        {"a/+", "a/", false},
        {"+/b", "/b", true},
        {"a/#", "a", true},
        {"a/#", "a/", false},
        {"a/#", "a/b/c", true},
        {"#", "x", true},
        {"#", "a/b/c", true},
        {"#", "$SYS/x", true},
        {"#", "", false},
        {"a#", "ab/c", true},
        {"a/b", "a/b/c", false},
        {"a/b/c", "a/b", false},
        {"", "", true},
        {"", "a", false},
        // '+' matches an empty level in the middle of a topic.
        {"a/+/c", "a//c", true},
        {"+", "", false},
        // A wildcard facing the same character is consumed as that character.
        {"a/+", "a/+", true},
        {"a/#/c", "a/#/c", true},
        // '#' after other characters of its level ends the match, when it is the last.
        {"a/b#", "a/bcd/e", true},
        {"a/#/c", "a/b/c", false},
        // No special rule for '$' topics.
        {"+/x", "$SYS/x", true},
        {"$SYS/#", "$SYS/broker/uptime", true},
        {"a/b/#", "a/b", true},
        {"a/b/#", "a/bc", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(topic_matches_sub(c.filter, c.topic), c.matches)
            << "filter '" << c.filter << "' topic '" << c.topic << "'";
    }
}

// The kernel's id of the calling thread, in a type that can be compared with the thread field of a
// log record.
std::size_t threadId() { return static_cast<std::size_t>(::syscall(SYS_gettid)); }

// Gives each test a connected controller and a peer on the same broker. Members are destroyed in
// reverse order, so the peer and the controller go before the broker, and the log capture goes
// last and still sees what they write while closing.
class ConnectedController : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(controller.connect("", "", false));
        // The success line is written on another thread and may come after connect() has returned.
        // Waiting for it keeps it from landing among the records a test looks at later.
        ASSERT_TRUE(eventually([&] { return log.has(info, "连接成功！"); }));
        peer.emplace(broker.address(), "peer");
    }

    // Subscribes and waits until the broker has acknowledged the request.
    void subscribeAndWait(const std::string& filter, MqttController::MessageCallback callback) {
        // The broker's log keeps growing, so the wait is for a running total: the second call
        // waits for the second SUBACK. A test that calls controller.subscribe() directly is not
        // counted here, and a later use of this helper would then stop waiting too early.
        controller.subscribe(filter, 1, std::move(callback));
        ASSERT_TRUE(broker.waitForLog("Sending SUBACK to ctl", ++subacks_));
    }

    LogCapture log;
    Broker broker;
    MqttController controller{broker.address(), "ctl"};
    std::optional<MqttPeer> peer;

private:
    int subacks_ = 0;
};

TEST(MqttControllerConnect, SuccessSetsTheFlagAndTheNotificationLogs) {
    LogCapture log;
    Broker broker;
    MqttController controller(broker.address(), "ctl");
    EXPECT_FALSE(controller.isConnected());

    EXPECT_TRUE(controller.connect("", "", false));

    // Set when the connect wait completes, so a subscription right after connect goes through.
    EXPECT_TRUE(controller.isConnected());
    ASSERT_TRUE(eventually([&] { return log.has(info, "连接成功！"); }));
    const auto records = log.records();
    // This record comes from connect() itself, before the library has anything to report.
    EXPECT_EQ(records.front(), (LogRecord{info, "正在连接到 MQTT 代理..."}));
    for (const LogRecord& r : records) {
        if (r.text == "连接成功！") {
            EXPECT_NE(r.thread, threadId()) << "logged by the library's notification";
        }
    }
    EXPECT_TRUE(broker.waitForLog("as ctl (p2, c1, k60"));

    // Emptied so that the next check sees nothing but the records of the second connect().
    log.clear();
    EXPECT_TRUE(controller.connect("", "", false));
    EXPECT_TRUE(log.records().empty()) << "a second connect does nothing";
    EXPECT_EQ(countOf(broker.log(), "New client connected"), 1);
}

TEST(MqttControllerConnect, RefusedPortFails) {
    LogCapture log;
    // The broker lives just long enough to hand out a port. It is gone at the end of the inner
    // block, which leaves a port where nobody listens.
    int port;
    {
        Broker gone;
        port = gone.port();
    }
    MqttController controller("tcp://127.0.0.1:" + std::to_string(port), "ctl");

    // The last argument is true here, as in the restart test, yet a failed first attempt must
    // still return false instead of being retried in the background.
    EXPECT_FALSE(controller.connect("", "", true));

    EXPECT_FALSE(controller.isConnected());
    const auto errors = log.texts(err);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("错误：连接时发生异常 - ", 0), 0u) << errors[0];
}

TEST(MqttControllerConnect, CredentialsAreSentOnlyWithAUserName) {
    LogCapture log;
    // One account and no anonymous access, so a client that sends no user name is turned away.
    Broker broker(BrokerOptions{{{"corvane", "right-password"}}});
    struct Case {
        std::string user;
        std::string password;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"", "right-password", false},  // nothing sent: an anonymous client, refused
        {"corvane", "wrong-password", false},
        {"corvane", "right-password", true},
    };
    // Each case needs a fresh controller, because connect() does nothing on one that is already
    // connected.
    for (const Case& c : cases) {
        MqttController controller(broker.address(), "ctl");
        EXPECT_EQ(controller.connect(c.user, c.password, false), c.accepted)
            << "user '" << c.user << "' password '" << c.password << "'";
        EXPECT_EQ(controller.isConnected(), c.accepted);
    }
    // A user name shows as an extra field after k60; the anonymous line further down closes its
    // bracket right there, which proves that none was sent.
    EXPECT_TRUE(broker.waitForLog("as ctl (p2, c1, k60, u'corvane')."));

    // Where anonymous clients are welcome, an empty user name connects, and the broker saw no
    // user name at all (an empty one would be checked against the password file and refused).
    Broker open_broker(BrokerOptions{{{"corvane", "right-password"}}, true});
    MqttController controller(open_broker.address(), "anon");
    EXPECT_TRUE(controller.connect("", "right-password", false));
    EXPECT_TRUE(open_broker.waitForLog("as anon (p2, c1, k60)."));
}

TEST(MqttControllerConnect, DisconnectLogsOnlyWhenConnected) {
    LogCapture log;
    Broker broker;
    MqttController controller(broker.address(), "ctl");
    controller.disconnect();
    EXPECT_TRUE(log.records().empty());

    ASSERT_TRUE(controller.connect("", "", false));
    // Without this wait the late success line could arrive after log.clear() and break the exact
    // comparison below.
    ASSERT_TRUE(eventually([&] { return log.has(info, "连接成功！"); }));
    log.clear();
    controller.disconnect();

    EXPECT_FALSE(controller.isConnected());
    EXPECT_EQ(log.records(), (std::vector<LogRecord>{{info, "正在断开与 MQTT 代理的连接..."},
                                                     {info, "已断开连接。"}}));
    EXPECT_TRUE(broker.waitForLog("Received DISCONNECT from ctl"));
}

TEST(MqttControllerNotConnected, EveryOperationOnlyReports) {
    LogCapture log;
    MqttController controller("tcp://127.0.0.1:1", "ctl");
    // publish() reports to stderr while the other operations report to the log, so both are
    // captured. connect() is never called in this test.
    StreamCapture streams;
    std::atomic<int> calls{0};

    controller.subscribe("a/b", 1, [&](const std::string&, const std::string&) { ++calls; });
    controller.subscribe(std::vector<std::string>{"a/1", "a/2"}, 1,
                         [&](const std::string&, const std::string&) {});
    controller.unsubscribe("a/b");
    controller.publish("a/b", "payload", 1, false);

    EXPECT_EQ(log.texts(err), (std::vector<std::string>{"错误：未连接，无法订阅主题 a/b",
                                                        "未连接，无法订阅多个主题",
                                                        "错误：未连接，无法取消订阅主题 a/b "}));
    EXPECT_EQ(streams.err(), "错误：未连接，无法发布消息到主题 \"a/b\"\n");
}

TEST_F(ConnectedController, PublishChecksQos) {
    // A broker delivers with the lower of the publisher's and the subscriber's QoS, so a
    // subscription with 2 lets each message keep its own.
    peer->subscribe("q/#", 2);
    StreamCapture streams;
    // -1 and 3 lie just outside the valid range of 0 to 2. The exception must end inside
    // publish(): if it got out, the test would fail here.
    for (int qos : {-1, 3}) controller.publish("q/bad", "x", qos, false);
    // The topic names the QoS, so the check below holds for each message in whatever order they
    // arrive.
    for (int qos : {0, 1, 2}) controller.publish("q/" + std::to_string(qos), "x", qos, false);

    ASSERT_TRUE(peer->waitForCount(3));
    // Three messages are already there; the pause would let a wrongly sent "q/bad" turn up as a
    // fourth.
    std::this_thread::sleep_for(200ms);
    const auto got = peer->received();
    ASSERT_EQ(got.size(), 3u);
    for (const auto& m : got) {
        EXPECT_EQ(m.topic, "q/" + std::to_string(m.qos)) << "sent with its own QoS";
        EXPECT_FALSE(m.retained);
    }
    const std::string errors = streams.err();
    EXPECT_EQ(countOf(errors, "错误：发布消息时发生异常 - "), 2) << errors;
    EXPECT_EQ(countOf(errors, "Bad QoS"), 2) << errors;
}

// Records every call of the callbacks it makes.
class CallRecorder {
public:
    // The name tells apart callbacks that write to the same recorder. The returned function keeps
    // a pointer to the recorder, so the recorder must outlive each call.
    MqttController::MessageCallback callback(const std::string& name) {
        return [this, name](const std::string& topic, const std::string& payload) {
            std::lock_guard<std::mutex> lock(mutex_);
            calls_.push_back(name + " " + topic + " " + payload);
        };
    }
    // Returns a copy made under the lock, because a callback may add to the list on another thread
    // while the test is reading.
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

TEST_F(ConnectedController, RoutesToEveryMatchingFilterWithTheConcreteTopic) {
    CallRecorder recorder;
    subscribeAndWait("a/#", recorder.callback("hash"));
    subscribeAndWait("a/+", recorder.callback("plus"));
    EXPECT_EQ(log.texts(info).back(), "正在订阅主题: ");

    // The explicit length of 4 is needed: the third byte is zero and would otherwise end the
    // string after two bytes.
    const std::string binary("\xff\xfe\x00z", 4);
    peer->publish("a/b", binary);
    peer->publish("a/b/c", "deep");
    // "a/b" fits both filters and "a/b/c" only "a/#", which makes 3 calls. The pause that follows
    // lets a surplus call from the overlapping subscriptions appear before the exact count is
    // checked.
    ASSERT_TRUE(eventually([&] { return recorder.calls().size() >= 3; }));
    std::this_thread::sleep_for(200ms);

    auto calls = recorder.calls();
    ASSERT_EQ(calls.size(), 3u);
    // Sorts just the two calls for "a/b", whose order between the filters is left open. The call
    // for "a/b/c" must still come last.
    std::sort(calls.begin(), calls.begin() + 2);
    EXPECT_EQ(calls[0], "hash a/b " + binary);
    EXPECT_EQ(calls[1], "plus a/b " + binary);
    EXPECT_EQ(calls[2], "hash a/b/c deep");
}

TEST_F(ConnectedController, MessageMatchingNoCallbackIsReportedOnStandardOutput) {
    CallRecorder recorder;
    // The broker delivers "m/" to "m/+" (an empty last level), but the controller's own matcher
    // does not match it; an entry without a callback never counts as a match.
    subscribeAndWait("m/+", recorder.callback("plus"));
    subscribeAndWait("e/1", nullptr);
    StreamCapture streams;

    peer->publish("m/", "x");
    peer->publish("e/1", "x");
    // Sent last and the only one with a matching callback, so its arrival shows that the two
    // messages before it have been dealt with.
    peer->publish("m/end", "x");
    ASSERT_TRUE(eventually([&] { return recorder.calls().size() == 1; }));

    EXPECT_EQ(recorder.calls(), (std::vector<std::string>{"plus m/end x"}));
    const std::string out = streams.out();
    EXPECT_EQ(countOf(out, "收到消息，但未匹配任何已注册的回调: m/\n"), 1) << out;
    EXPECT_EQ(countOf(out, "收到消息，但未匹配任何已注册的回调: e/1\n"), 1) << out;
}

TEST_F(ConnectedController, SecondSubscribeOfAFilterReplacesItsCallback) {
    CallRecorder recorder;
    subscribeAndWait("r/t", recorder.callback("first"));
    subscribeAndWait("r/t", recorder.callback("second"));
    // Replacing the callback does not save a request: the filter is sent to the broker a second
    // time.
    EXPECT_EQ(countOf(broker.log(), "Received SUBSCRIBE from ctl"), 2);

    peer->publish("r/t", "x");
    ASSERT_TRUE(eventually([&] { return !recorder.calls().empty(); }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(recorder.calls(), (std::vector<std::string>{"second r/t x"}));
}

TEST_F(ConnectedController, BatchSubscribeSharesOneCallback) {
    CallRecorder recorder;
    controller.subscribe(std::vector<std::string>{"b/1", "b/2", "b/3"}, 1,
                         recorder.callback("batch"));
    // Three filters travel in one request, so a single SUBACK answers for all of them.
    ASSERT_TRUE(broker.waitForLog("Sending SUBACK to ctl"));
    EXPECT_TRUE(log.has(info, "正在批量订阅主题..."));
    EXPECT_EQ(countOf(broker.log(), "Received SUBSCRIBE from ctl"), 1) << "one request";

    for (const char* topic : {"b/1", "b/2", "b/3"}) peer->publish(topic, "x");
    ASSERT_TRUE(eventually([&] { return recorder.calls().size() == 3; }));
    EXPECT_EQ(recorder.calls(),
              (std::vector<std::string>{"batch b/1 x", "batch b/2 x", "batch b/3 x"}));
}

TEST_F(ConnectedController, UnsubscribeDropsTheFilterAndAsksTheBroker) {
    CallRecorder recorder;
    subscribeAndWait("u/t", recorder.callback("cb"));
    StreamCapture streams;

    controller.unsubscribe("u/t");
    controller.unsubscribe("never/recorded");
    // The filter that was never recorded is sent to the broker as well, hence two requests.
    // Publishing waits for both, so "u/t" is gone by then.
    ASSERT_TRUE(broker.waitForLog("Received UNSUBSCRIBE from ctl", 2));
    peer->publish("u/t", "x");
    // Nothing is expected to happen, so there is no condition to wait for.
    std::this_thread::sleep_for(200ms);

    EXPECT_TRUE(recorder.calls().empty());
    EXPECT_EQ(countOf(streams.out(), "正在取消订阅主题: u/t\n"), 1);
    EXPECT_EQ(countOf(streams.out(), "正在取消订阅主题: never/recorded\n"), 1);
}

TEST(MqttControllerReconnect, BrokerRestartDropsAndRestoresTheConnectionOnly) {
    LogCapture log;
    Broker broker;
    MqttController controller(broker.address(), "ctl");
    std::atomic<int> lost{0};
    std::atomic<int> restored{0};
    // Both callbacks are set before connect(), so the first connection already counts as 1 and the
    // one after the restart as 2.
    controller.setOnConnectionLostCallback([&](const std::string&) { ++lost; });
    controller.setOnConnectSuccessCallback([&] { ++restored; });
    StreamCapture streams;
    ASSERT_TRUE(controller.connect("", "", true));
    ASSERT_TRUE(eventually([&] { return restored == 1; }));
    CallRecorder recorder;
    controller.subscribe("r/#", 1, recorder.callback("before"));
    ASSERT_TRUE(broker.waitForLog("Sending SUBACK to ctl"));

    broker.stop();
    ASSERT_TRUE(eventually([&] { return !controller.isConnected() && lost == 1; }));
    // Nobody calls connect() again; the connection has to come back by itself, and the longer
    // limit below leaves time for the library's pauses between attempts.
    broker.start();
    ASSERT_TRUE(eventually([&] { return controller.isConnected() && restored == 2; }, 30s));

    // Clean session: the broker forgot "r/#" and the controller did not ask again.
    EXPECT_EQ(countOf(broker.log(), "Received SUBSCRIBE from ctl"), 1);
    MqttPeer peer(broker.address(), "peer");
    // Neither side reports this message: the broker has no subscription for it, although the
    // controller still has the callback on record.
    peer.publish("r/x", "lost");
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(recorder.calls().empty());

    // The old filter is still recorded: a message matched by a new filter reaches both.
    controller.subscribe("r/+", 1, recorder.callback("after"));
    // The broker's log spans the restart, so the SUBACK from before it is the first and this one
    // is the second.
    ASSERT_TRUE(broker.waitForLog("Sending SUBACK to ctl", 2));
    peer.publish("r/y", "both");
    ASSERT_TRUE(eventually([&] { return recorder.calls().size() == 2; }));
    auto calls = recorder.calls();
    // One message reaches both callbacks in an order the test leaves open.
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, (std::vector<std::string>{"after r/y both", "before r/y both"}));

    EXPECT_EQ(countOf(streams.err(), "错误：连接已丢失。原因: "), 1) << streams.err();
    int successes = 0;
    for (const auto& text : log.texts(info)) successes += text == "连接成功！";
    EXPECT_EQ(successes, 2);
}

}  // namespace
