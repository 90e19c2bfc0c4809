/*
 * Tests a linked list of devices through two outputs: the nodes reachable from its head and the
 * log records its calls write. Most tests share a fixture that pairs a log capture with an empty
 * list. They clear the log after setup so that exact comparisons see just the call under test.
 * Node contents are copied into plain structs, so a whole list compares with a literal vector in
 * one step. The last two tests go further: one replays random operations against a vector model,
 * the other destroys a very long list on a small stack.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "device_linked_list.h"
#include "support/log_capture.h"

namespace {

using spdlog::level::info;
using spdlog::level::warn;

// Filled by brace initialisation in the order id, cool, usage. The two times are both int, so
// swapping them would still compile and would show up as failed comparisons.
struct Device {
    std::string id;
    int cool;
    int usage;
    bool operator==(const Device& o) const {
        return id == o.id && cool == o.cool && usage == o.usage;
    }
};

// GoogleTest finds this operator by its namespace and uses it to print readable values, such as
// app2dev/a(30,10), when a comparison fails.
std::ostream& operator<<(std::ostream& out, const Device& d) {
    return out << d.id << "(" << d.cool << "," << d.usage << ")";
}

// Walks the list the way the dispatch does.
std::vector<Device> contents(const DeviceList& list) {
    std::vector<Device> seen;
    // The raw pointers are borrowed and the list keeps its nodes, so the list must not change
    // during the walk. The copied snapshot stays valid after later deletes.
    for (const DeviceNode* node = list.getHead(); node != nullptr; node = node->next.get()) {
        seen.push_back({node->deviceId, node->coolDownTime, node->usageTime});
    }
    return seen;
}

std::vector<std::string> ids(const DeviceList& list) {
    std::vector<std::string> seen;
    for (const Device& d : contents(list)) seen.push_back(d.id);
    return seen;
}

class DeviceListTest : public ::testing::Test {
protected:
    // Members are built in declaration order and destroyed in reverse, so the capture exists
    // before the list and outlives it.
    LogCapture log;
    DeviceList list;
};

TEST_F(DeviceListTest, AddingToEmptyListMakesTheNodeHeadAndTail) {
    list.addDevice("app2dev/pump1", 30, 10);

    const DeviceNode* head = list.getHead();
    // ASSERT rather than EXPECT, because the next lines dereference head.
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->deviceId, "app2dev/pump1");
    EXPECT_EQ(head->next, nullptr);
    EXPECT_EQ(log.records(), (std::vector<LogRecord>{{info, "设备 app2dev/pump1 添加成功！"}}));

    // The tail is that node: the next device is linked right after it.
    list.addDevice("app2dev/pump2", 1, 2);
    EXPECT_EQ(contents(list),
              (std::vector<Device>{{"app2dev/pump1", 30, 10}, {"app2dev/pump2", 1, 2}}));
}

TEST_F(DeviceListTest, DuplicateIsRefusedAndKeepsTheFirstTimes) {
    list.addDevice("app2dev/a", 30, 10);
    log.clear();

    list.addDevice("app2dev/a", 99, 98);

    EXPECT_EQ(contents(list), (std::vector<Device>{{"app2dev/a", 30, 10}}));
    EXPECT_EQ(log.records(),
              (std::vector<LogRecord>{{warn, "错误: 设备 app2dev/a 已存在，无法重复添加。"}}));
}

TEST_F(DeviceListTest, IdsCompareExactly) {
    // The first id is a prefix of the second, and the other two differ from it only in case or a
    // trailing space. Matching by prefix, ignoring case or trimming would refuse one of these adds
    // as a duplicate.
    list.addDevice("app2dev/1", 1, 1);
    list.addDevice("app2dev/10", 10, 10);
    list.addDevice("APP2DEV/1", 2, 2);
    list.addDevice("app2dev/1 ", 3, 3);
    EXPECT_EQ(ids(list),
              (std::vector<std::string>{"app2dev/1", "app2dev/10", "APP2DEV/1", "app2dev/1 "}));

    EXPECT_TRUE(list.deleteDevice("app2dev/1"));
    EXPECT_EQ(ids(list), (std::vector<std::string>{"app2dev/10", "APP2DEV/1", "app2dev/1 "}));
    log.clear();
    EXPECT_FALSE(list.findDevice("app2dev/1"));
    EXPECT_EQ(log.records(), (std::vector<LogRecord>{{warn, "未找到设备 app2dev/1"}}));
}

// Each row deletes one id from a list of a, b, c, then appends d, which shows where the tail was
// left.
TEST_F(DeviceListTest, DeleteKeepsOrderHeadAndTail) {
    struct Case {
        std::vector<std::string> initial;
        std::string removed;
        std::vector<std::string> afterAppend;
    };
    // Removing c must move the tail back to b, or d would not be reachable after it. Removing the
    // sole a must reset head and tail together, so that d becomes the head.
    const std::vector<Case> cases = {
        {{"a", "b", "c"}, "a", {"b", "c", "d"}},
        {{"a", "b", "c"}, "b", {"a", "c", "d"}},
        {{"a", "b", "c"}, "c", {"a", "b", "d"}},
        {{"a"}, "a", {"d"}},
    };
    for (const Case& c : cases) {
        DeviceList fresh;
        for (const auto& id : c.initial) fresh.addDevice(id, 0, 0);
        // The capture is shared by all rows although each has its own list, so the records of the
        // adds are dropped here.
        log.clear();

        EXPECT_TRUE(fresh.deleteDevice(c.removed)) << "removing " << c.removed;
        EXPECT_EQ(log.records(),
                  (std::vector<LogRecord>{{info, "设备 " + c.removed + " 删除成功！"}}))
            << "removing " << c.removed;

        fresh.addDevice("d", 0, 0);
        EXPECT_EQ(ids(fresh), c.afterAppend) << "removing " << c.removed;
    }
}

TEST_F(DeviceListTest, DeletingTheOnlyDeviceEmptiesTheList) {
    list.addDevice("app2dev/x", 1, 2);
    ASSERT_TRUE(list.deleteDevice("app2dev/x"));
    EXPECT_EQ(list.getHead(), nullptr);
    log.clear();

    list.displayAllDevices();
    EXPECT_EQ(log.records(), (std::vector<LogRecord>{{info, "链表中没有设备信息！"}}));
}

TEST_F(DeviceListTest, DeleteOfTheNodesOwnIdIsSafe) {
    list.addDevice("app2dev/self", 1, 2);
    // The argument is a reference into the node being destroyed.
    EXPECT_TRUE(list.deleteDevice(list.getHead()->deviceId));
    // The record still names the id, so the text has to be taken before the node's string is
    // freed.
    EXPECT_EQ(log.records().back(), (LogRecord{info, "设备 app2dev/self 删除成功！"}));
}

TEST_F(DeviceListTest, MissesAreReportedByEachOperation) {
    EXPECT_FALSE(list.deleteDevice("app2dev/none"));
    EXPECT_FALSE(list.modifyDevice("app2dev/none", 1, 1));
    EXPECT_FALSE(list.findDevice("app2dev/none"));
    list.displayAllDevices();
    EXPECT_EQ(log.records(), (std::vector<LogRecord>{
                                 {warn, "链表为空，无法删除！"},
                                 {warn, "未找到设备 app2dev/none，修改失败。"},
                                 {warn, "未找到设备 app2dev/none"},
                                 {info, "链表中没有设备信息！"},
                             }));

    // With one device present, a failed delete reports the missing id instead of an empty list.
    // The modify message is the same in both states.
    list.addDevice("app2dev/some", 1, 1);
    log.clear();
    EXPECT_FALSE(list.deleteDevice("app2dev/none"));
    EXPECT_FALSE(list.modifyDevice("app2dev/none", 1, 1));
    EXPECT_EQ(log.records(), (std::vector<LogRecord>{
                                 {warn, "未找到设备 app2dev/none"},
                                 {warn, "未找到设备 app2dev/none，修改失败。"},
                             }));
    EXPECT_EQ(contents(list), (std::vector<Device>{{"app2dev/some", 1, 1}}));
}

TEST_F(DeviceListTest, ModifyChangesBothTimes) {
    list.addDevice("app2dev/a", 1, 2);
    list.addDevice("app2dev/b", 3, 4);
    log.clear();

    // Negative and zero times are stored as given, with no range check. The target is the second
    // node, so a change applied to the head by mistake would show in a.
    EXPECT_TRUE(list.modifyDevice("app2dev/b", -7, 0));

    EXPECT_EQ(contents(list), (std::vector<Device>{{"app2dev/a", 1, 2}, {"app2dev/b", -7, 0}}));
    EXPECT_EQ(log.records(), (std::vector<LogRecord>{{info, "设备 app2dev/b 修改成功！"}}));
}

TEST_F(DeviceListTest, FindLogsTwoRecordsTheSecondOfThreeLines) {
    list.addDevice("app2dev/pump1", 30, -10);
    log.clear();

    EXPECT_TRUE(list.findDevice("app2dev/pump1"));

    EXPECT_EQ(log.records(), (std::vector<LogRecord>{
                                 {info, ">> 找到设备 app2dev/pump1 的信息："},
                                 {info,
                                  "   设备号: app2dev/pump1\n"
                                  "   冷却时间: 30秒\n"
                                  "   使用时间: -10秒"},
                             }));
}

TEST_F(DeviceListTest, DisplayWritesSevenRecordsForThreeDevices) {
    list.addDevice("app2dev/a", 30, 10);
    list.addDevice("app2dev/b", -5, 0);
    // The extremes of a 32-bit int must be printed in full.
    list.addDevice("app2dev/c", 2147483647, -2147483648);
    log.clear();

    list.displayAllDevices();

    // Three heading records, one per device and one closing rule: 3 + 3 + 1 = 7.
    EXPECT_EQ(log.records(),
              (std::vector<LogRecord>{
                  {info, "\n========== 所有设备信息 =========="},
                  {info, "设备号\t\t\t冷却时间(秒)\t使用时间(秒)"},
                  {info, "-----------------------------------------------------------"},
                  {info, "app2dev/a\t30\t\t10"},
                  {info, "app2dev/b\t-5\t\t0"},
                  {info, "app2dev/c\t2147483647\t\t-2147483648"},
                  {info, "==========================================================="},
              }));
}

TEST_F(DeviceListTest, BracesInAnIdAreNotPlaceholders) {
    // The id has to reach the logger as an argument, not as part of the format string. As a
    // format, {}{0} mixes automatic and numbered placeholders, which the formatting library
    // rejects.
    list.addDevice("app2dev/{}{0}", 1, 1);
    list.findDevice("app2dev/{}{0}");

    EXPECT_EQ(log.records().front(), (LogRecord{info, "设备 app2dev/{}{0} 添加成功！"}));
    EXPECT_EQ(log.records().at(1), (LogRecord{info, ">> 找到设备 app2dev/{}{0} 的信息："}));
}

// Lookups do not walk the list, so what they find must stay in step with the links through every
// mix of adds, deletes and modifies: the same operations on a plain vector give the expected
// order, times and outcomes. A deletion next to an earlier one is where a stale link shows.
TEST_F(DeviceListTest, LookupsStayInStepWithTheListThroughLongMixedUse) {
    std::vector<Device> expected;
    auto position = [&](const std::string& id) {
        for (std::size_t i = 0; i < expected.size(); ++i)
            if (expected[i].id == id) return static_cast<int>(i);
        return -1;
    };
    // The fixed seed and the standard's exact definition of mt19937 repeat the same operations on
    // each run, so a failing step number can be reproduced.
    std::mt19937 random(20261220);
    for (int step = 0; step < 4000; ++step) {
        const std::string id = "app2dev/" + std::to_string(random() % 40);
        const int cool = static_cast<int>(random() % 100);
        // Taken before the operation, since the expected outcome depends on whether the id was
        // present beforehand. The lookup check at the end of the step computes it afresh.
        const int at = position(id);
        // Adds get two of the four outcomes and deletes one, so an id tends to be present about
        // two thirds of the time, roughly 27 of the 40. Hits and misses both stay frequent.
        switch (random() % 4) {
            case 0:
            case 1:
                list.addDevice(id, cool, step);
                // A duplicate add leaves the model untouched, because the list keeps the first
                // times.
                if (at < 0) expected.push_back({id, cool, step});
                break;
            case 2:
                ASSERT_EQ(list.deleteDevice(id), at >= 0) << "step " << step << " " << id;
                if (at >= 0) expected.erase(expected.begin() + at);
                break;
            default:
                ASSERT_EQ(list.modifyDevice(id, cool, -step), at >= 0) << "step " << step;
                if (at >= 0) expected[at] = {id, cool, -step};
        }
        ASSERT_EQ(contents(list), expected) << "step " << step << " " << id;
        ASSERT_EQ(list.findDevice(id), position(id) >= 0) << "step " << step;
    }
}

// A destructor that let the node chain unwind by itself would recurse once per node; on a thread
// with a 64 KiB stack that overflows long before 10,000 nodes.
TEST(DeviceListDestruction, LongListIsDestroyedWithoutDeepRecursion) {
    initTestLogger();
    const auto level = MyLog::get()->level();
    // Silences 10,000 add records. The logger is shared, so its previous level is put back once
    // the list is filled.
    MyLog::get()->set_level(spdlog::level::off);
    auto list = std::make_unique<DeviceList>();
    for (int i = 0; i < 10000; ++i) {
        list->addDevice("app2dev/" + std::to_string(i), i, i);
    }
    MyLog::get()->set_level(level);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // 65,536 bytes over 10,000 nodes leaves under 7 bytes per node, far less than one call frame.
    // Recursion would therefore crash the process instead of failing an assertion.
    pthread_attr_setstacksize(&attr, 64 * 1024);
    pthread_t thread;
    auto destroy = [](void* arg) -> void* {
        std::unique_ptr<DeviceList> owned(static_cast<DeviceList*>(arg));
        owned.reset();
        return nullptr;
    };
    // release() hands sole ownership to the thread, which wraps the pointer again and deletes the
    // list on its own small stack.
    ASSERT_EQ(pthread_create(&thread, &attr, destroy, list.release()), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

}  // namespace
