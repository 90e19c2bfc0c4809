// The real corvane-master against a real broker: start-up, the command channel and shutdown.
#include "support/service.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/broker.h"
#include "support/commands.h"
#include "support/files.h"
#include "support/mqtt_peer.h"
#include "support/stream_capture.h"
#include "support/text.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The first record of a command that parsed as JSON and was within the size limit. Lists of
// expected records below begin with it, which also shows that nothing was logged ahead of it.
const std::string kReceived = "收到来自指令主题 [ ser2ser/self-control ] 的消息。";
const std::string kRebootOrdered =
    "指令主题 [ ser2ser/self-control ] 下达了重启指令，正在执行 \"sudo reboot\" 重启主机";

TEST(ServiceStartup, ConnectsSubscribesThroughTheWorkerAndStartsTheDispatch) {
    Broker broker;
    Service service(broker);
    ASSERT_TRUE(service.waitUntilSubscribed(broker)) << service.process().err();
    ASSERT_TRUE(service.waitForRecord("[Task 1] Starting a long task..."));

    // The worker and the dispatch task run side by side: only each one's own order is fixed.
    const std::vector<std::string> expected = {
        "正在连接到 MQTT 代理...",
        "MQTT连接成功。",
        "工作线程：正在执行订阅主题: ser2ser/self-control",
        "正在订阅主题: ",
    };
    std::vector<std::string> got;
    // Set when the dispatch record comes up, from what had been logged by then. After "connecting"
    // and "connected", got holds two entries and the flag becomes true; had the dispatch started
    // before the connection stood, got would hold one entry and the flag would stay false.
    bool dispatch_after_connect = false;
    for (const std::string& text : service.texts()) {
        if (text == "[Task 1] Starting a long task...") {
            dispatch_after_connect = !got.empty() && got.size() >= 2 && got[1] == "MQTT连接成功。";
        } else if (text != "连接成功！") {
            // Records with a fixed order are collected here. The dispatch start and "连接成功！" may
            // fall between them at varying places, so they are left out and checked on their own.
            got.push_back(text);
        }
    }
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(dispatch_after_connect);
    EXPECT_EQ(service.count("连接成功！"), 1);
    EXPECT_NE(service.clientId(), "");
    EXPECT_TRUE(broker.waitForLog("New client connected from 127.0.0.1:"));
    // The search text stops before the closing bracket, so further fields in the broker's line do
    // no harm.
    EXPECT_NE(broker.log().find(" as " + service.clientId() + " (p2, c1, k60"), std::string::npos)
        << broker.log();
    EXPECT_NE(broker.log().find(service.clientId() + " 1 ser2ser/self-control"), std::string::npos)
        << "subscribed with QoS 1";

    const auto status = service.interrupt();
    EXPECT_TRUE(exitedWith(status, 0)) << describeStatus(status);
    EXPECT_EQ(service.count("捕获到中断信号2"), 1);
}

TEST(ServiceStartup, RefusedBrokerEndsWithStatusOneAndNoDispatch) {
    int port;
    {
        // Starting a broker and letting it go at the end of this block yields a port that was free
        // a moment ago and on which nobody listens now, so the connection is refused instead of
        // left waiting.
        Broker gone;
        port = gone.port();
    }
    Service service("tcp://127.0.0.1:" + std::to_string(port), {});
    const auto status = service.process().waitFor(40s);

    EXPECT_TRUE(exitedWith(status, 1)) << describeStatus(status);
    const auto records = service.records();
    // Guards the index records.size() - 2 below, which would wrap around with fewer than two
    // records.
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records.back().level, "error");
    EXPECT_EQ(records.back().text, "MQTT连接失败");
    // rfind with position 0 can match only at the start, so this is a prefix test. The exception
    // text that follows is left open.
    EXPECT_EQ(records[records.size() - 2].text.rfind("错误：连接时发生异常 - ", 0), 0u);
    EXPECT_EQ(service.count("[Task 1] Starting a long task..."), 0);
}

TEST(ServiceStartup, AddressTheLibraryRefusesEndsWithStatusOne) {
    Service service("bogus://127.0.0.1:1883", {});
    const auto status = service.process().waitFor(10s);

    EXPECT_TRUE(exitedWith(status, 1)) << describeStatus(status);
    const auto texts = service.texts();
    // Exactly two records means that the "connecting" record is absent: the address is refused
    // before a connection is tried. The first record quotes the address, so that a typing error
    // can be found from the log.
    ASSERT_EQ(texts.size(), 2u) << service.log();
    EXPECT_NE(texts[0].find("bogus://127.0.0.1:1883"), std::string::npos) << texts[0];
    EXPECT_EQ(texts[1], "MQTT连接失败");
}

TEST(ServiceStartup, CredentialsComeFromTheSettingsAndStayHidden) {
    const std::string secret = "pw-that-must-not-leak";
    Broker broker(BrokerOptions{{{"corvane", secret}}});
    TempDir dir;
    // The file ends in a carriage return and a line feed, while the broker is given the secret
    // without them. The service has to strip the line ending for the login to succeed.
    writeFile(dir / "password", secret + "\r\n");
    Service service(
        broker, {{{"CORVANE_USERNAME", "corvane"}, {"CORVANE_PASSWORD_FILE", dir / "password"}}});
    ASSERT_TRUE(service.waitUntilSubscribed(broker)) << service.process().err();

    const auto status = service.interrupt();
    EXPECT_TRUE(exitedWith(status, 0)) << describeStatus(status) << "\n"
                                       << service.process().err().substr(0, 6000);
    // The check runs after the process has ended, so messages written during the shutdown are
    // searched as well.
    for (const std::string& output :
         {service.log(), service.process().out(), service.process().err()}) {
        EXPECT_EQ(output.find(secret), std::string::npos);
    }
}

// Gives a test a broker, a subscribed service and a peer that sends commands. The service keeps
// its device list for the length of the test, so the order of handle calls matters: a device
// registered by one call is still there for the next. Broker is declared before service because
// the service is constructed from it, and is therefore also destroyed after it.
class RunningService : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(service.waitUntilSubscribed(broker)) << service.process().err();
        // Created only once the subscription stands, since the broker would not pass on an
        // ordinary command published before that.
        peer.emplace(broker.address(), "operator");
    }
    // Every test of this fixture also checks that the service survived its input and still stops
    // cleanly; a crash on a bad command shows here at the latest.
    void TearDown() override {
        const auto status = service.interrupt();
        EXPECT_TRUE(exitedWith(status, 0)) << describeStatus(status) << service.process().err();
    }

    // Sends `payload`, then a marker command, and returns the records that came between.
    std::vector<std::string> handle(const std::string& payload) {
        // The number of records so far marks where the answer begins. If 4 exist and a
        // registration adds 6, the marker brings the total to 4 + 6 + 5 = 15, and the entries 4 to
        // 9 are returned.
        const std::size_t before = service.texts().size();
        peer->publish(kCommandTopic, payload);
        // The counter makes each marker unique, so the records of an earlier one cannot end the
        // wait. Status 2 is used because it logs five records and changes no device.
        const std::string mark = "app2dev/mark-" + std::to_string(++marks_);
        // substr(8) cuts off "app2dev/", which the service puts in front of the id itself.
        peer->publish(kCommandTopic, deviceCommand(mark.substr(8), "1", "1", 2));
        const bool settled = eventually([&] {
            const auto texts = service.texts();
            // The marker's five records are the received line, dev_id, interval_t, run_t and
            // device_status, so its dev_id is fourth from the end. The size test comes first and
            // keeps that index in range.
            return texts.size() >= before + 5 && texts[texts.size() - 4] == "dev_id:" + mark &&
                   texts.back() == "device_status:2";
        });
        EXPECT_TRUE(settled) << service.log();
        const auto texts = service.texts();
        // After a timeout the full list is returned, so that the caller's comparison fails with
        // something to read. The size test also keeps the range below from running backwards.
        if (!settled || texts.size() < before + 5) return texts;
        return std::vector<std::string>(texts.begin() + before, texts.end() - 5);
    }

    Broker broker;
    Service service{broker};
    std::optional<MqttPeer> peer;

private:
    int marks_ = 0;
};

TEST_F(RunningService, RegistersDuplicatesAndRemovesDevices) {
    EXPECT_EQ(
        handle(deviceCommand("pump1", "30", "10", 1)),
        (std::vector<std::string>{kReceived, "dev_id:app2dev/pump1", "interval_t:30", "run_t:10",
                                  "device_status:1", "设备 app2dev/pump1 添加成功！"}));
    // The refused 99 and 99 must not overwrite the stored times; the removal that follows still
    // shows 30 and 10.
    EXPECT_EQ(handle(deviceCommand("pump1", "99", "99", 1)),
              (std::vector<std::string>{kReceived, "dev_id:app2dev/pump1", "interval_t:99",
                                        "run_t:99", "device_status:1",
                                        "错误: 设备 app2dev/pump1 已存在，无法重复添加。"}));
    EXPECT_EQ(
        handle(deviceCommand("pump1", "0", "0", 0)),
        (std::vector<std::string>{kReceived, "dev_id:app2dev/pump1", "interval_t:0", "run_t:0",
                                  "device_status:0", ">> 找到设备 app2dev/pump1 的信息：",
                                  "   设备号: app2dev/pump1\n   冷却时间: 30秒\n   使用时间: 10秒",
                                  "设备 app2dev/pump1 删除成功！"}));
    // The list is empty by now, so a removal logs both that the device was not found and that
    // there is nothing to delete.
    EXPECT_EQ(handle(deviceCommand("pump1", "0", "0", 0)),
              (std::vector<std::string>{kReceived, "dev_id:app2dev/pump1", "interval_t:0",
                                        "run_t:0", "device_status:0", "未找到设备 app2dev/pump1",
                                        "链表为空，无法删除！"}));
}

TEST_F(RunningService, StatusMayBeABooleanAndOtherValuesOnlyLog) {
    // A JSON true counts as 1 and registers; false further down counts as 0 and removes.
    EXPECT_EQ(handle(deviceCommand("b", "1", "2", true)).back(), "设备 app2dev/b 添加成功！");
    EXPECT_EQ(handle(deviceCommand("b", "1", "2", 2)),
              (std::vector<std::string>{kReceived, "dev_id:app2dev/b", "interval_t:1", "run_t:2",
                                        "device_status:2"}));
    // A fraction is cut toward zero; values beyond the int range never alias 0 or 1.
    EXPECT_EQ(handle(deviceCommand("b", "1", "2", 4294967296.0)).back(),
              "device_status:2147483647");
    // The device is still registered at this point: 4294967296 has 32 low bits of zero and, had it
    // been cut to them, would have acted as a removal.
    EXPECT_EQ(handle(deviceCommand("b", "1", "2", false)).back(), "设备 app2dev/b 删除成功！");
    // 1.9 is cut to 1 and registers. This works only because the line above removed the device;
    // otherwise it would be a duplicate.
    EXPECT_EQ(handle(deviceCommand("b", "1", "2", 1.9)).back(), "设备 app2dev/b 添加成功！");
}

TEST_F(RunningService, EmptyDevIdRegistersThePrefixAlone) {
    // An empty id is accepted, unlike empty times: the topic is then the bare prefix.
    EXPECT_EQ(handle(deviceCommand("", "1", "2", 1)).back(), "设备 app2dev/ 添加成功！");
}

TEST_F(RunningService, EmptyTimesEndTheCommandSilently) {
    for (int status : {1, 0}) {
        // Not even dev_id is logged, so the test for empty times has to come before the fields are
        // written out. It applies to registration and removal alike.
        EXPECT_EQ(handle(deviceCommand("e", "", "5", status)), std::vector<std::string>{kReceived});
        EXPECT_EQ(handle(deviceCommand("e", "5", "", status)), std::vector<std::string>{kReceived});
    }
}

// Each row registers a device, then removes it, which shows the times that were stored.
TEST_F(RunningService, TimesAreConvertedAsDecimalIntegers) {
    struct Case {
        std::string interval_t;
        std::string run_t;
        int cool;
        int usage;
    };
    // Leading blanks and a sign are accepted, and conversion stops at the first character that is
    // not a digit: "30s" gives 30. "00012x3" gives 12, not 10, so leading zeros do not switch to
    // octal. The third row holds both ends of the int range.
    const std::vector<Case> cases = {
        {"30s", " 42", 30, 42},
        {"-5", "+7", -5, 7},
        {"\t2147483647", "-2147483648", 2147483647, -2147483648},
        {"0", "00012x3", 0, 12},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A new id per row keeps the rows apart; a device left over from one row could not answer
        // for the next.
        const std::string id = "conv" + std::to_string(++n);
        handle(deviceCommand(id, c.interval_t, c.run_t, 1));
        // The times sent with the removal are both "1", which differs from the values in the
        // table, so the record below must come from what was stored at registration.
        const auto removal = handle(deviceCommand(id, "1", "1", 0));
        ASSERT_GE(removal.size(), 7u) << c.interval_t;
        // Index 6 follows from the order of records: the received line at 0, the four fields at 1
        // to 4, the "found" line at 5, then the stored times.
        EXPECT_EQ(removal[6], "   设备号: app2dev/" + id +
                                  "\n   冷却时间: " + std::to_string(c.cool) +
                                  "秒\n   使用时间: " + std::to_string(c.usage) + "秒")
            << "interval_t '" << c.interval_t << "' run_t '" << c.run_t << "'";
    }
}

TEST_F(RunningService, UnconvertibleTimesAddNoDevice) {
    struct Case {
        std::string interval_t;
        std::string run_t;
        std::string error;
    };
    // 2147483648 and -2147483649 lie one step outside the int range. In the row with " " and "x"
    // both times are bad, yet the error names interval_t, so that one is converted first. The "{}"
    // row checks that braces from a payload reach the log as typed.
    const std::vector<Case> cases = {
        {"abc", "1", "处理指令时时间参数无效: interval_t \"abc\" 不是 int 范围内的十进制整数"},
        {"2147483648", "1",
         "处理指令时时间参数无效: interval_t \"2147483648\" 不是 int 范围内的十进制整数"},
        {"1", "-2147483649",
         "处理指令时时间参数无效: run_t \"-2147483649\" 不是 int 范围内的十进制整数"},
        {" ", "x", "处理指令时时间参数无效: interval_t \" \" 不是 int 范围内的十进制整数"},
        {"1", "s30", "处理指令时时间参数无效: run_t \"s30\" 不是 int 范围内的十进制整数"},
        {"{}", "1", "处理指令时时间参数无效: interval_t \"{}\" 不是 int 范围内的十进制整数"},
    };
    for (const Case& c : cases) {
        const auto got = handle(deviceCommand("bad", c.interval_t, c.run_t, 1));
        // Unlike empty times, bad ones are found after the fields are logged: five ordinary
        // records, then the error at index 5.
        ASSERT_EQ(got.size(), 6u) << c.interval_t << " " << c.run_t;
        EXPECT_EQ(got[5], c.error);
        const auto records = service.records();
        // The marker sent by handle left five records at the end, so the sixth from the end is the
        // last one of the command under test. Later tests use the same index.
        EXPECT_EQ(records[records.size() - 6].level, "error");
    }
    // None of them was added: the first real registration succeeds.
    EXPECT_EQ(handle(deviceCommand("bad", "1", "1", 1)).back(), "设备 app2dev/bad 添加成功！");
}

TEST_F(RunningService, BadInputIsReportedAndChangesNothing) {
    struct Case {
        std::string what;
        std::string payload;
        std::vector<std::string> records;
    };
    // What follows this prefix is the message of the JSON library, compared word for word, so a
    // change of wording in the library would show up here.
    const std::string e = "处理指令时JSON解析出错:";
    // Rows that expect kReceived alone are commands without a usable type: a missing head, a head
    // that is a string or one without message_type is ignored quietly. The other rows reach a
    // conversion or a lookup that throws, and the exception becomes one error record. The body is
    // looked at only after the type, so no body error appears in rows without type 6000.
    const std::vector<Case> cases = {
        {"JSON, not an object",
         "5",
         {kReceived, e + "[json.exception.type_error.306] cannot use value() with number"}},
        {"a string",
         R"("6000")",
         {kReceived, e + "[json.exception.type_error.306] cannot use value() with string"}},
        {"an array",
         R"([{"head":{"message_type":2011}}])",
         {kReceived, e + "[json.exception.type_error.306] cannot use value() with array"}},
        {"no head", R"({"body":{}})", {kReceived}},
        {"head not an object", R"({"head":"x"})", {kReceived}},
        {"head without the type", R"({"head":{"type":2011}})", {kReceived}},
        {"head an array",
         R"({"head":[2011]})",
         {kReceived, e + "[json.exception.parse_error.109] parse error: array index "
                         "'message_type' is not a number"}},
        {"message_type a string",
         R"({"head":{"message_type":"2011"}})",
         {kReceived, e + "[json.exception.type_error.302] type must be number, but is string"}},
        {"message_type null",
         R"({"head":{"message_type":null}})",
         {kReceived, e + "[json.exception.type_error.302] type must be number, but is null"}},
        {"body missing",
         R"({"head":{"message_type":6000}})",
         {kReceived, e + "[json.exception.out_of_range.403] key 'body' not found"}},
        {"body not an object",
         R"({"head":{"message_type":6000},"body":[1]})",
         {kReceived, e + "[json.exception.type_error.304] cannot use at() with array"}},
        {"member missing",
         R"({"head":{"message_type":6000},"body":{"dev_id":"x","interval_t":"1","status":1}})",
         {kReceived, e + "[json.exception.out_of_range.403] key 'run_t' not found"}},
        {"interval_t a number",
         deviceCommand("x", 30, "1", 1),
         {kReceived, e + "[json.exception.type_error.302] type must be string, but is number"}},
        {"dev_id a number",
         R"({"head":{"message_type":6000},"body":{"dev_id":7,"interval_t":"1","run_t":"1","status":1}})",
         {kReceived, e + "[json.exception.type_error.302] type must be string, but is number"}},
        {"status a string",
         deviceCommand("x", "1", "1", "1"),
         {kReceived, e + "[json.exception.type_error.302] type must be number, but is string"}},
        {"huge message_type", R"({"head":{"message_type":4294969307}})", {kReceived}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(handle(c.payload), c.records) << c.what;
    }

    // Text that is not JSON is reported on stderr and leaves no record, not even the received
    // line. The earlier stderr output is cut off so that just the two payloads below are counted.
    const std::string before_err = service.process().err();
    EXPECT_EQ(handle("not json {"), std::vector<std::string>{});
    EXPECT_EQ(handle(""), std::vector<std::string>{});
    const std::string err = service.process().err().substr(before_err.size());
    EXPECT_EQ(countOf(err, "在主题 \"ser2ser/self-control\" 上发生JSON解析错误: "), 2) << err;

    // This matters most for the last row: 4294969307 is 4294967296 + 2011, so a type cut to 32
    // bits would become 2011 and order a reboot.
    EXPECT_EQ(service.sudoCalls(), "") << "nothing above is a reboot";
    // A registration that works afterwards shows that the errors left the command channel usable.
    EXPECT_EQ(handle(deviceCommand("still", "1", "1", 1)).back(), "设备 app2dev/still 添加成功！");
}

TEST_F(RunningService, DeeplyNestedCommandsAreTypeErrorsNotCrashes) {
    const std::string e = "处理指令时JSON解析出错:";
    // Both depths are chosen to stay under the size limit of 1,048,576 bytes: an object level
    // takes 6 bytes and an array level 2, so either nesting comes to about 600,000 bytes and does
    // reach the parser. Code that recursed once per level could exhaust the stack here.
    const int objects = 100000;
    const int arrays = 300000;
    std::string nested_objects = R"({"head":{"message_type":)";
    for (int i = 0; i < objects; ++i) nested_objects += R"({"a":)";
    // One brace closes each nested object, and the last two close head and the outer object. With
    // two levels the text would be {"head":{"message_type":{"a":{"a":1}}}}.
    nested_objects += "1" + std::string(objects, '}') + "}}";
    const std::string nested_arrays =
        R"({"head":{"message_type":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}}";
    // Here the nesting is the whole document, so the failure comes from looking up head, not from
    // converting message_type.
    const std::string top_level_arrays = std::string(arrays, '[') + std::string(arrays, ']');
    // With type 6000 the command gets as far as the body, so this nesting meets the conversion of
    // dev_id to a string.
    std::string nested_body = R"({"head":{"message_type":6000},"body":{"dev_id":)";
    nested_body += std::string(arrays, '[') + std::string(arrays, ']') +
                   R"(,"interval_t":"1","run_t":"1","status":1}})";

    EXPECT_EQ(
        handle(nested_objects),
        (std::vector<std::string>{
            kReceived, e + "[json.exception.type_error.302] type must be number, but is object"}));
    EXPECT_EQ(
        handle(nested_arrays),
        (std::vector<std::string>{
            kReceived, e + "[json.exception.type_error.302] type must be number, but is array"}));
    EXPECT_EQ(handle(top_level_arrays),
              (std::vector<std::string>{
                  kReceived, e + "[json.exception.type_error.306] cannot use value() with array"}));
    EXPECT_EQ(
        handle(nested_body),
        (std::vector<std::string>{
            kReceived, e + "[json.exception.type_error.302] type must be string, but is array"}));
}

// Payloads are measured before they are parsed; the limit is 1 MiB.
TEST_F(RunningService, OversizedCommandsAreRefusedBeforeParsing) {
    constexpr std::size_t kLimit = 1024 * 1024;
    // Status 2 only logs, so that no dispatch line of a registered device comes in between.
    const std::string registration = deviceCommand("at-limit", "1", "1", 2);
    // JSON permits blanks after the value, so padding sets the size to exactly 1,048,576 bytes
    // without changing the meaning. The limit itself is still accepted.
    const std::string at_limit = registration + std::string(kLimit - registration.size(), ' ');
    EXPECT_EQ(handle(at_limit).back(), "device_status:2");

    const std::string over = deviceCommand("over", "1", "1", 1);
    const std::string over_limit = over + std::string(kLimit + 1 - over.size(), ' ');
    // One byte more, and the single record is the refusal. The received line is missing and the
    // device is not added, although the JSON is valid.
    EXPECT_EQ(handle(over_limit),
              (std::vector<std::string>{
                  "在主题 \"ser2ser/self-control\" 上收到的消息过大 (1048577 字节，上限 1048576 "
                  "字节)，已丢弃"}));

    // 50 MB of numbers would take about 1 GB once parsed.
    std::string huge = "[1";
    // The text starts with 2 bytes and grows by 2, so the loop stops at exactly 50,000,000 and the
    // closing bracket makes 50,000,001. The reserved size covers that without another allocation.
    huge.reserve(50'000'002);
    while (huge.size() < 50'000'000) huge += ",1";
    huge += "]";
    const auto got = handle(huge);
    EXPECT_EQ(got, (std::vector<std::string>{"在主题 \"ser2ser/self-control\" 上收到的消息过大 (" +
                                             std::to_string(huge.size()) +
                                             " 字节，上限 1048576 字节)，已丢弃"}));
    const auto records = service.records();
    EXPECT_EQ(records[records.size() - 6].level, "error");
    // VmHWM is the highest resident size the process has reached, so a short peak counts even if
    // the memory has been given back. It has to be read while the process is still running.
    const long peak = procStatusKiB(service.process().pid(), "VmHWM");
#ifndef __SANITIZE_THREAD__
    // The thread sanitizer's shadow memory counts as resident too.
    EXPECT_LT(peak, 300 * 1024);
#endif
    std::cout << "peak resident memory after a 50 MB command: " << peak << " KiB\n";
    // The log may grow to 10 MiB at most, far less than the payload, so a record quoting the
    // payload in full would break this limit.
    EXPECT_LT(service.log().size(), 10u * kLimit) << "the payload never reaches the log";
    // Status 2 again: a registered device's dispatch lines could come in between, since the
    // 50 MB take seconds on a loaded machine.
    EXPECT_EQ(handle(deviceCommand("after", "1", "1", 2)).back(), "device_status:2");
}

// What a device id may hold is what an MQTT topic name may hold: no wildcard, no control
// character, at most 65,535 bytes of UTF-8 with the prefix. Anything else would break the broker
// link for every device at the next dispatch pass, or put forged lines into the log.
TEST_F(RunningService, DeviceIdsThatCannotBeTopicsAreRefusedWithOneLine) {
    struct Case {
        std::string id;
        std::string shown;  // the error line
    };
    const std::string p = "设备主题无效，已拒绝: ";
    // The NUL row passes its length of 7, since a plain literal would end at the NUL. The literal
    // with U+FFFF is split because the c of "char" would be read as another hex digit. In the last
    // row 8 + 65528 = 65536 bytes is one too many, and the log shows the first 64 bytes: the
    // prefix and 56 letters.
    const std::vector<Case> cases = {
        {"a+b", p + "\"app2dev/a+b\": 含有通配符 '+'"},
        {"#", p + "\"app2dev/#\": 含有通配符 '#'"},
        {"x/+/y", p + "\"app2dev/x/+/y\": 含有通配符 '+'"},
        {std::string("nul\0cut", 7), p + "\"app2dev/nul\\u0000cut\": 含有控制字符 U+0000"},
        {"two\nlines] [info] forged",
         p + "\"app2dev/two\\nlines] [info] forged\": 含有控制字符 U+000A"},
        {"tab\there", p + "\"app2dev/tab\\there\": 含有控制字符 U+0009"},
        {"del\x7f", p + "\"app2dev/del\\u007f\": 含有控制字符 U+007F"},
        {"c1\xc2\x85", p + "\"app2dev/c1\\u0085\": 含有控制字符 U+0085"},
        {"non\xef\xbf\xbf"
         "char",
         p + "\"app2dev/non\\uffffchar\": 含有非字符 U+FFFF"},
        {std::string(65528, 'x'), p + "\"app2dev/" + std::string(56, 'x') +
                                      "\"… (共 65536 字节): 超过 MQTT 主题上限 65535 字节"},
    };
    for (const Case& c : cases) {
        // Removal is refused in the same way as registration. The topic is checked before the
        // fields are logged, so the error comes directly after the received line.
        for (int status : {1, 0}) {
            EXPECT_EQ(handle(deviceCommand(c.id, "1", "1", status)),
                      (std::vector<std::string>{kReceived, c.shown}))
                << "id of " << c.id.size() << " bytes, status " << status;
        }
    }
    // Multi-byte letters count by their bytes: 8 + 3 * 21843 = 65,537.
    std::string wide;
    for (int i = 0; i < 21843; ++i) wide += "设";
    const auto refused = handle(deviceCommand(wide, "1", "1", 1));
    ASSERT_EQ(refused.size(), 2u);
    // Only the end of the line is compared. The 56 bytes left after the prefix are not a whole
    // number of three-byte letters, so the place of the cut is left open.
    EXPECT_NE(refused[1].find("\"… (共 65537 字节): 超过 MQTT 主题上限 65535 字节"),
              std::string::npos)
        << refused[1].substr(0, 300);
    EXPECT_EQ(service.records()[service.records().size() - 6].level, "error");

    // Nothing was added: every valid id below is the first entry of the list, and each is
    // served on its exact topic without the broker dropping the link.
    MqttPeer devices(broker.address(), "devices");
    // Subscribed before the first registration, so that no message of the early passes is missed.
    // The wildcard also matches the bare "app2dev/" of the empty id.
    devices.subscribe("app2dev/#", 1);
    // The last id is at the upper limit: 8 + 65527 = 65535 bytes. "{}" and "{braces}" have to
    // appear unchanged both in the log and in the topic.
    const std::vector<std::string> valid = {
        "", "/", "with space", "{}", "{braces}", "设备-π", "a/b/c", std::string(65527, 'y')};
    for (const std::string& id : valid) {
        EXPECT_EQ(handle(deviceCommand(id, "1", "1", 1)).back(),
                  "设备 app2dev/" + id + " 添加成功！");
    }
    ASSERT_TRUE(service.waitForRecord("已发送设备号：app2dev/" + valid.back(), 3, 25s));
    // Eight ids at three messages each make 24. The service logs a send before the message has
    // necessarily arrived here, hence the second wait.
    ASSERT_TRUE(devices.waitForCount(3 * valid.size()));
    std::map<std::string, int> per_topic;
    for (const auto& m : devices.received()) ++per_topic[m.topic];
    for (const std::string& id : valid) {
        EXPECT_EQ(per_topic["app2dev/" + id], 3) << "id of " << id.size() << " bytes";
    }
    // Any topic outside the list would make the map larger, so this also shows that none of the
    // refused ids was published.
    EXPECT_EQ(per_topic.size(), valid.size());
    EXPECT_EQ(service.count("连接成功！"), 1) << "the connection never dropped";
}

// Every case here runs the stub `sudo` that Service puts first on PATH, never the real one.
TEST(ServiceReboot, TypeTwentyElevenRunsSudoRebootWhateverTheBody) {
    Broker broker;
    Service service(broker);
    ASSERT_TRUE(service.waitUntilSubscribed(broker)) << service.process().err();
    MqttPeer peer(broker.address(), "operator");

    // The three commands differ in the body: none, a number, and a complete registration. The
    // second also shows that 2011.5 is cut to 2011, as status values are.
    peer.publish(kCommandTopic, R"({"head":{"message_type":2011}})");
    peer.publish(kCommandTopic, R"({"head":{"message_type":2011.5},"body":5})");
    peer.publish(
        kCommandTopic,
        R"({"head":{"message_type":2011},"body":{"dev_id":"x","interval_t":"1","run_t":"1","status":1}})");
    // The recorded calls hold one line of arguments each. Comparing the whole text makes sure that
    // sudo was given nothing but "reboot".
    ASSERT_TRUE(eventually([&] { return service.sudoCalls() == "reboot\nreboot\nreboot\n"; }))
        << service.sudoCalls();

    EXPECT_EQ(service.count(kReceived), 3);
    // Every reboot says so in the log, right after its received line, so that an operator who
    // finds the host rebooted can read why.
    const auto records = service.records();
    int ordered = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        if (records[i].text != kRebootOrdered) continue;
        ++ordered;
        EXPECT_EQ(records[i].level, "info");
        // Keeps records[i - 1] within range should the order be the very first record.
        ASSERT_GT(i, 0u);
        EXPECT_EQ(records[i - 1].text, kReceived);
    }
    EXPECT_EQ(ordered, 3) << service.log();
    EXPECT_EQ(service.count("dev_id:app2dev/x"), 0) << "a reboot never reads the device";
    EXPECT_EQ(service.process().err(), "");
    EXPECT_TRUE(exitedWith(service.interrupt(), 0));
}

TEST(ServiceReboot, SigintWhileTheRebootCommandRunsStillStopsTheService) {
    Broker broker;
    Service::Options slow;
    // Keeps the command running for 1.5 s, long enough for the signal to arrive while the service
    // is waiting for it.
    slow.sudo_seconds = 1.5;
    Service service(broker, slow);
    ASSERT_TRUE(service.waitUntilSubscribed(broker)) << service.process().err();
    MqttPeer peer(broker.address(), "operator");

    peer.publish(kCommandTopic, R"({"head":{"message_type":2011}})");
    // Waits until the call is recorded; an earlier SIGINT could stop the service before the
    // command had started.
    ASSERT_TRUE(eventually([&] { return service.sudoCalls() == "reboot\n"; }));
    const auto status = service.interrupt(10s);

    EXPECT_TRUE(exitedWith(status, 0)) << describeStatus(status);
    EXPECT_EQ(service.count("捕获到中断信号2"), 1);
}

// A reboot that the broker kept would run at every start and every reconnection.
TEST(ServiceReboot, RetainedRebootIsIgnoredWhileRetainedRegistrationsWork) {
    Broker broker;
    MqttPeer publisher(broker.address(), "retainer");
    // Published as retained before the service exists, so the broker hands it over as a stored
    // message as soon as the service subscribes.
    publisher.publish(kCommandTopic, R"({"head":{"message_type":2011}})", 1, true);
    const std::string ignored = "已忽略带保留标志的重启指令: 代理保存的旧指令不会触发重启";
    {
        Service service(broker);
        ASSERT_TRUE(service.waitUntilSubscribed(broker)) << service.process().err();
        ASSERT_TRUE(service.waitForRecord(ignored)) << service.log();
        EXPECT_EQ(service.records().back().level, "warning");
        EXPECT_EQ(service.count(kRebootOrdered), 0);

        // Without the retain flag this is a live command, which shows that the refusal depends on
        // the flag and not on the type.
        publisher.publish(kCommandTopic, R"({"head":{"message_type":2011}})");
        ASSERT_TRUE(eventually([&] { return service.sudoCalls() == "reboot\n"; }))
            << "a live reboot still runs: " << service.sudoCalls();
        EXPECT_EQ(service.count(kRebootOrdered), 1);
        // A topic holds one retained message at a time, so this registration replaces the stored
        // reboot. The running service receives it as a live message; the next one gets it from the
        // broker's store.
        publisher.publish(kCommandTopic, deviceCommand("kept", "5", "6", 1), 1, true);
        ASSERT_TRUE(service.waitForRecord("设备 app2dev/kept 添加成功！"));
        EXPECT_TRUE(exitedWith(service.interrupt(), 0));
    }
    // Starts with an empty device list, so the device can have come only from the retained
    // message.
    Service restarted(broker);
    EXPECT_TRUE(restarted.waitForRecord("设备 app2dev/kept 添加成功！")) << restarted.log();
    EXPECT_EQ(restarted.sudoCalls(), "");
    EXPECT_TRUE(exitedWith(restarted.interrupt(), 0));
}

TEST(ServiceReboot, FailingRebootCommandIsReportedAndTheServiceGoesOn) {
    Broker broker;
    // Makes the stub sudo exit with status 1, which the service has to report without stopping.
    Service service(broker, {{}, /*sudo_status=*/1});
    ASSERT_TRUE(service.waitUntilSubscribed(broker)) << service.process().err();
    MqttPeer peer(broker.address(), "operator");

    peer.publish(kCommandTopic, R"({"head":{"message_type":2011}})");
    ASSERT_TRUE(eventually([&] { return service.sudoCalls() == "reboot\n"; }));
    ASSERT_TRUE(eventually([&] {
        // The number is the raw wait status, where the exit code sits in the second byte: 1 * 256
        // = 256. It goes to stderr, so the log is not searched for it.
        return service.process().err().find("重启命令执行失败，错误码: 256\n") != std::string::npos;
    }));
    // Sent after the failure has been reported, so its success shows that the worker still takes
    // commands.
    peer.publish(kCommandTopic, deviceCommand("after", "1", "1", 1));
    EXPECT_TRUE(service.waitForRecord("设备 app2dev/after 添加成功！"));
    EXPECT_TRUE(exitedWith(service.interrupt(), 0));
}

}  // namespace
