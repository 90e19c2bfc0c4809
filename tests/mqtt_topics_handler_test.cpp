/*
 * Tests the JSON layer on top of the MQTT controller, again with a real broker and a peer as the
 * other client. Registering a topic queues a task; a worker thread carries it out and sends the
 * subscription, so tests wait for the broker's SUBACK before they publish. Incoming payloads are
 * parsed and handed to the callback as JSON values, while a payload that fails to parse ends as a
 * line on stderr. The last test works without a broker: it stops the worker in the middle of a
 * task to see what destruction does with the queue.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mqtt_used.h"
#include "support/broker.h"
#include "support/log_capture.h"
#include "support/mqtt_peer.h"
#include "support/stream_capture.h"
#include "support/text.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;

// Records the values a JSON callback receives.
class JsonRecorder {
public:
    // dump() writes the value in compact form, so the payload 5 on "cmd/t" is recorded as "cb
    // cmd/t 5". The function points back to the recorder, which must outlive the calls.
    MqttTopicsHandler::JsonCallback callback(const std::string& name) {
        return [this, name](const std::string& topic, const json& value) {
            std::lock_guard<std::mutex> lock(mutex_);
            calls_.push_back(name + " " + topic + " " + value.dump());
        };
    }
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    // Satisfied by count or more, so tests compare the whole list afterwards to catch surplus
    // calls.
    bool waitFor(std::size_t count) {
        return eventually([&] { return calls().size() >= count; });
    }

private:
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

class ConnectedHandler : public ::testing::Test {
protected:
    // Just connects; each test makes its own registrations, and subscribed() must be called once
    // for each of them because it counts up by one SUBACK every time.
    void SetUp() override {
        ASSERT_TRUE(handler.connect("", "", false));
        peer.emplace(broker.address(), "peer");
    }

    // Waits for the broker to acknowledge the handler's next subscription.
    bool subscribed() { return broker.waitForLog("Sending SUBACK to handler", ++subacks_); }

    LogCapture log;
    Broker broker;
    MqttTopicsHandler handler{broker.address(), "handler"};
    std::optional<MqttPeer> peer;

private:
    int subacks_ = 0;
};

TEST_F(ConnectedHandler, PayloadsThatAreNotJsonAreReportedAndDropped) {
    JsonRecorder recorder;
    handler.AddSubscription("cmd/t", recorder.callback("cb"));
    ASSERT_TRUE(subscribed());
    StreamCapture streams;

    const std::vector<std::string> refused = {
        "",                          // empty
        "{} x",                      // text after the value
        "{/* note */}",              // a comment
        "1e400",                     // too large for a double
        std::string("\"\xff\"", 3),  // not UTF-8
    };
    for (const std::string& payload : refused) peer->publish("cmd/t", payload);
    // Valid messages sent after the refused ones from the same peer: once both are recorded, the
    // five before them have been handled.
    peer->publish("cmd/t", "5");
    peer->publish("cmd/t", R"({"end":true})");
    ASSERT_TRUE(recorder.waitFor(2));

    // A bare number is delivered: the handler does not look at the value's structure.
    EXPECT_EQ(recorder.calls(),
              (std::vector<std::string>{"cb cmd/t 5", R"(cb cmd/t {"end":true})"}));
    const std::string errors = streams.err();
    // Four of the five payloads are syntax errors: the empty one, the trailing text, the comment
    // and the invalid byte. 1e400 is well formed but out of range, so it has its own error number
    // below.
    EXPECT_EQ(countOf(errors, "在主题 \"cmd/t\" 上发生JSON解析错误: [json.exception.parse_error."),
              4)
        << errors;
    EXPECT_EQ(
        countOf(errors, "在主题 \"cmd/t\" 上发生JSON解析错误: [json.exception.out_of_range.406]"),
        1)
        << errors;
    // 4 + 1 reports on one line each, and nothing else on stderr.
    EXPECT_EQ(countOf(errors, "\n"), 5) << errors;
}

TEST_F(ConnectedHandler, ParseErrorInsideTheCallbackIsReportedTheSameWay) {
    std::atomic<int> calls{0};
    handler.AddSubscription("cmd/t", [&](const std::string&, const json&) {
        // Counted before parse() throws, as nothing after the throw runs. The payload "{}" is
        // valid, so the error can come only from this callback.
        ++calls;
        const json broken = json::parse("{");
    });
    ASSERT_TRUE(subscribed());
    StreamCapture streams;

    peer->publish("cmd/t", "{}");
    ASSERT_TRUE(eventually([&] { return calls == 1; }));
    streams.finish();

    EXPECT_EQ(
        countOf(streams.err(), "在主题 \"cmd/t\" 上发生JSON解析错误: [json.exception.parse_error."),
        1)
        << streams.err();
}

TEST_F(ConnectedHandler, SecondRegistrationWarnsAndReplacesTheCallback) {
    JsonRecorder recorder;
    handler.AddSubscription("cmd/t", recorder.callback("first"));
    ASSERT_TRUE(subscribed());
    StreamCapture streams;

    handler.AddSubscription("cmd/t", recorder.callback("second"));
    ASSERT_TRUE(subscribed());
    peer->publish("cmd/t", "1");
    ASSERT_TRUE(recorder.waitFor(1));
    // Leaves time for a call of the first callback to appear, should it still be registered.
    std::this_thread::sleep_for(200ms);

    EXPECT_EQ(recorder.calls(), (std::vector<std::string>{"second cmd/t 1"}));
    // The comparison is exact, so the first registration must not have warned, and the second must
    // warn once.
    EXPECT_EQ(streams.err(), "警告：主题 \"cmd/t\" 的订阅已存在，将被覆盖。\n");
}

TEST_F(ConnectedHandler, RemovalThenRegistrationRunInThatOrderWithoutWarning) {
    JsonRecorder recorder;
    handler.AddSubscription("cmd/t", recorder.callback("first"));
    ASSERT_TRUE(subscribed());
    StreamCapture streams;
    log.clear();

    // Both calls are made without waiting in between. The removal must already count when the
    // topic is registered again, or the warning about an existing subscription would appear on
    // stderr.
    handler.RemoveSubscription("cmd/t");
    handler.AddSubscription("cmd/t", recorder.callback("again"));
    ASSERT_TRUE(subscribed());
    peer->publish("cmd/t", "2");
    ASSERT_TRUE(recorder.waitFor(1));

    EXPECT_EQ(recorder.calls(), (std::vector<std::string>{"again cmd/t 2"}));
    // The exact list fixes the order of the work: the unsubscribe finishes first, then the worker
    // announces the new task, and the last line comes from the controller's own subscribe.
    EXPECT_EQ(log.texts(info),
              (std::vector<std::string>{"工作线程：已取消订阅主题: cmd/t",
                                        "工作线程：正在执行订阅主题: cmd/t", "正在订阅主题: "}));
    EXPECT_EQ(streams.err(), "");
    EXPECT_EQ(countOf(streams.out(), "正在取消订阅主题: cmd/t\n"), 1);
}

TEST_F(ConnectedHandler, RemovingAnUnknownTopicOnlyWarns) {
    handler.RemoveSubscription("not/registered");
    // Gives a task queued by mistake the time to run and leave its line in the log.
    std::this_thread::sleep_for(100ms);

    EXPECT_EQ(log.texts(warn),
              (std::vector<std::string>{"无法移除订阅：主题 not/registered 未被订阅。"}));
    for (const std::string& text : log.texts(info)) {
        EXPECT_EQ(text.find("工作线程"), std::string::npos) << "nothing was queued: " << text;
    }
    EXPECT_EQ(countOf(broker.log(), "UNSUBSCRIBE"), 0);
}

TEST_F(ConnectedHandler, PublishJsonSendsCompactUtf8OrWarns) {
    peer->subscribe("p/#");

    // A json value accepts any bytes as a string; the invalid one is noticed when the value is
    // turned into text. PublishJson() must turn that exception into a warning and send nothing.
    handler.PublishJson("p/bad", json(std::string("\xff", 1)), 1, false);
    handler.PublishJson("p/good", json::parse(R"({"b":1,"a":"温度","c":[1,{"z":null}]})"), 1,
                        false);
    // The bad value went first, so with the good one received and a short pause, a message on
    // "p/bad" would be here too.
    ASSERT_TRUE(peer->waitForCount(1));
    std::this_thread::sleep_for(200ms);

    const auto got = peer->received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].topic, "p/good");
    // Members come out sorted by name, "a" before "b", although the source text had them the other
    // way round; array order and null stay as they are.
    EXPECT_EQ(got[0].payload, R"({"a":"温度","b":1,"c":[1,{"z":null}]})");
    EXPECT_EQ(got[0].qos, 1);
    EXPECT_EQ(log.texts(warn), (std::vector<std::string>{
                                   "向主题 p/bad 发布 JSON 失败: [json.exception.type_error.316] "
                                   "invalid UTF-8 byte at index 0: 0xFF"}));
}

TEST_F(ConnectedHandler, SystemStatusIsLoggedIndentedWithSortedMembers) {
    handler.InitBaseSubscription();
    ASSERT_TRUE(subscribed());

    peer->publish("ser/dev", R"({"b":1,"a":{"c":[1,"二"]}})");
    peer->publish("ser/dev", "{}");
    // The log also holds info lines about connecting and subscribing, so only those with the
    // status prefix are picked out.
    auto statusLines = [&] {
        std::vector<std::string> found;
        for (const std::string& text : log.texts(info)) {
            if (text.rfind("[收到系统状态]", 0) == 0) found.push_back(text);
        }
        return found;
    };
    ASSERT_TRUE(eventually([&] { return statusLines().size() == 2; }));

    const std::vector<std::string> status = statusLines();
    // Nested levels are indented by two spaces each, while an empty object stays on one line.
    EXPECT_EQ(status, (std::vector<std::string>{"[收到系统状态] {\n"
                                                "  \"a\": {\n"
                                                "    \"c\": [\n"
                                                "      1,\n"
                                                "      \"二\"\n"
                                                "    ]\n"
                                                "  },\n"
                                                "  \"b\": 1\n"
                                                "}",
                                                "[收到系统状态] {}"}));
}

TEST_F(ConnectedHandler, SimpleCallbacksGetTheValueForEveryTopicOfTheList) {
    std::mutex mutex;
    std::vector<std::string> values;
    // This kind of callback is not told the topic, so the payloads differ to show which message a
    // value came from.
    handler.AddSubscriptions({"s/1", "s/2"}, [&](const json& value) {
        std::lock_guard<std::mutex> lock(mutex);
        values.push_back(value.dump());
    });
    // Each topic of the list becomes a subscription of its own, so there are two SUBACKs to wait
    // for.
    ASSERT_TRUE(subscribed());
    ASSERT_TRUE(subscribed());

    peer->publish("s/1", "[1]");
    peer->publish("s/2", "[2]");
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return values.size() == 2;
    }));
    EXPECT_EQ(values, (std::vector<std::string>{"[1]", "[2]"}));
    EXPECT_EQ(countOf(broker.log(), "Received SUBSCRIBE from handler"), 2) << "one per topic";
}

// Holds the first matching log record on its writer's thread until released, so the worker can
// be caught inside a task.
class GateSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit GateSink(std::string text) : text_(std::move(text)) {}
    // The flag stays set, so a record that arrives after the release passes without being held.
    void release() {
        std::lock_guard<std::mutex> lock(gate_);
        open_ = true;
        opened_.notify_all();
    }
    // Gives up after 10 s instead of hanging the test. held_ is never reset, so a call that comes
    // after the record has arrived returns at once.
    bool waitUntilHeld() {
        std::unique_lock<std::mutex> lock(gate_);
        return opened_.wait_for(lock, 10s, [this] { return held_; });
    }

protected:
    // spdlog runs this with the sink's own mutex held, so another thread that logs through this
    // sink waits too while the gate is shut. gate_ is a separate mutex, and wait() gives it up, so
    // release() can still get in.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // The payload is a view without a closing zero, so the string is built from pointer and
        // length.
        if (std::string(msg.payload.data(), msg.payload.size()) != text_) return;
        std::unique_lock<std::mutex> lock(gate_);
        held_ = true;
        opened_.notify_all();
        opened_.wait(lock, [this] { return open_; });
    }
    void flush_() override {}

private:
    std::string text_;
    std::mutex gate_;
    std::condition_variable opened_;
    bool held_ = false;
    bool open_ = false;
};

TEST(MqttTopicsHandlerShutdown, DestructionFinishesTheRunningTaskAndDropsTheQueue) {
    LogCapture log;
    auto gate = std::make_shared<GateSink>("工作线程：正在执行订阅主题: first");
    // The list of sinks has no lock of its own. It is changed only while no worker exists: here
    // before the handler is created, and in removeGate() after it has been destroyed.
    MyLog::get()->sinks().push_back(gate);
    auto removeGate = [&] {
        auto& sinks = MyLog::get()->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), gate), sinks.end());
    };
    auto handler = std::make_unique<MqttTopicsHandler>("tcp://127.0.0.1:1", "handler");
    auto noop = [](const std::string&, const json&) {};
    handler->AddSubscription("first", noop);
    handler->AddSubscription("second", noop);
    handler->AddSubscription("third", noop);
    // From here on the worker is held inside the task for "first", with "second" and "third"
    // waiting behind it.
    ASSERT_TRUE(gate->waitUntilHeld());

    // Destruction waits for the running task, and that task waits for the gate. On this thread
    // reset() would never return, because release() comes after it.
    std::thread destroyer([&] { handler.reset(); });
    // Lets the destructor begin and tell the worker to stop. If the gate opened earlier, the
    // worker could go on to "second" as usual.
    std::this_thread::sleep_for(100ms);
    gate->release();
    destroyer.join();
    removeGate();

    EXPECT_EQ(handler, nullptr);
    std::vector<std::string> worker;
    // Keeps the lines that name one of the three topics, so a trace of a queued task would show up
    // in the comparison.
    for (const LogRecord& r : log.records()) {
        if (r.text.find("first") != std::string::npos ||
            r.text.find("second") != std::string::npos ||
            r.text.find("third") != std::string::npos) {
            worker.push_back(r.text);
        }
    }
    // The running task ends normally (its subscribe is refused: never connected); the two queued
    // behind it never run.
    EXPECT_EQ(worker, (std::vector<std::string>{"工作线程：正在执行订阅主题: first",
                                                "错误：未连接，无法订阅主题 first"}));
}

}  // namespace
