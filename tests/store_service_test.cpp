// The real corvane-master with a device store (CORVANE_STATE_FILE): the fleet outlives the
// process, a change whose record was logged is on disk even after SIGKILL, a file the service
// cannot use stops it before anything is changed, and a store that fails while it runs costs
// nothing but an error line until it can be written again.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "device_store.h"
#include "support/broker.h"
#include "support/child_process.h"
#include "support/commands.h"
#include "support/files.h"
#include "support/mqtt_peer.h"
#include "support/service.h"
#include "support/temp_dir.h"
#include "support/text.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

constexpr double kSlack = CORVANE_TIME_SLACK;

Service::Options withStore(const std::string& path) {
    Service::Options options;
    options.env["CORVANE_STATE_FILE"] = path;
    return options;
}

std::vector<StoredDevice> stored(const std::string& path) {
    DeviceStore store(path, DeviceStore::Access::ReadOnly);
    return store.load();
}

// The topics of the first dispatch pass, in the order they were sent.
std::vector<std::string> firstPass(const Service& service, std::size_t devices) {
    std::vector<std::string> sent;
    for (const auto& r : service.records()) {
        if (r.text.rfind("已发送设备号：", 0) == 0) sent.push_back(r.text.substr(21));
        if (sent.size() == devices) break;
    }
    return sent;
}

// Registers a device and waits for the service's record of it.
testing::AssertionResult registered(MqttPeer& operator_, const Service& service,
                                    const std::string& id, const std::string& interval = "1",
                                    const std::string& run = "1") {
    operator_.publish(kCommandTopic, deviceCommand(id, interval, run, 1));
    if (service.waitForRecord("设备 app2dev/" + id + " 添加成功！")) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << id << " was not added";
}

std::string loadedLine(const std::string& path, std::size_t count) {
    return "已从设备存储 " + path + " 载入 " + std::to_string(count) + " 个设备";
}

// Each test's folder for its store, its broker and the operator who sends the commands.
class StoredFleet : public ::testing::Test {
protected:
    TempDir state;
    const std::string path = state / "devices.db";
    Broker broker;
    MqttPeer operator_{broker.address(), "operator"};
};

TEST_F(StoredFleet, DevicesAreServedAfterARestartInTheirOrderWithTheirTimes) {
    // In a folder that does not exist yet.
    const std::string nested = state / "state/devices.db";
    {
        Service service(broker, withStore(nested));
        ASSERT_TRUE(service.waitUntilSubscribed(broker)) << service.process().err();
        EXPECT_EQ(service.count(loadedLine(nested, 0)), 1) << service.log();
        operator_.publish(kCommandTopic, deviceCommand("a", "30", "10", 1));
        operator_.publish(kCommandTopic, deviceCommand("b", "5", "6", 1));
        operator_.publish(kCommandTopic, deviceCommand("c", "7", "8", 1));
        operator_.publish(kCommandTopic, deviceCommand("b", "0", "0", 0));
        // Back after its removal: at the end, with its new times.
        operator_.publish(kCommandTopic, deviceCommand("b", "50", "60", 1));
        // A second registration changes nothing, in the list or on disk.
        operator_.publish(kCommandTopic, deviceCommand("a", "99", "99", 1));
        ASSERT_TRUE(service.waitForRecord("错误: 设备 app2dev/a 已存在，无法重复添加。"));
        EXPECT_TRUE(exitedWith(service.interrupt(), 0));
    }
    const std::vector<StoredDevice> expected{
        {"app2dev/a", 30, 10}, {"app2dev/c", 7, 8}, {"app2dev/b", 50, 60}};
    EXPECT_EQ(stored(nested), expected);

    Service restarted(broker, withStore(nested));
    ASSERT_TRUE(restarted.waitUntilSubscribed(broker, 2)) << restarted.process().err();
    EXPECT_EQ(restarted.count(loadedLine(nested, 3)), 1) << restarted.log();
    EXPECT_EQ(countOf(restarted.log(), "添加成功"), 0) << "a restart replays no per-device records";
    ASSERT_TRUE(restarted.waitForRecord("已发送设备号：app2dev/b", 1,
                                        std::chrono::milliseconds(int(20000 * kSlack))))
        << restarted.log();
    EXPECT_EQ(firstPass(restarted, 3),
              (std::vector<std::string>{"app2dev/a", "app2dev/c", "app2dev/b"}));

    // The times came back too, and a removal after the restart is stored as well.
    operator_.publish(kCommandTopic, deviceCommand("b", "0", "0", 0));
    ASSERT_TRUE(restarted.waitForRecord("设备 app2dev/b 删除成功！"));
    EXPECT_EQ(restarted.count("   设备号: app2dev/b\n   冷却时间: 50秒\n   使用时间: 60秒"), 1);
    EXPECT_TRUE(exitedWith(restarted.interrupt(), 0));
    EXPECT_EQ(stored(nested),
              (std::vector<StoredDevice>{{"app2dev/a", 30, 10}, {"app2dev/c", 7, 8}}));
}

// Ids are data: what SQL or a format string would make of them must not matter.
TEST_F(StoredFleet, HostileIdsComeBackUnchanged) {
    const std::vector<std::string> ids{"a'); DROP TABLE devices;--", "\"double\" and 'single'",
                                       "100% _ %s %n {}", "设备-π", std::string(65535 - 8, 'L')};
    {
        Service service(broker, withStore(path));
        ASSERT_TRUE(service.waitUntilSubscribed(broker)) << service.process().err();
        for (const auto& id : ids) operator_.publish(kCommandTopic, deviceCommand(id, "1", "2", 1));
        ASSERT_TRUE(service.waitForRecord("设备 app2dev/" + ids.back() + " 添加成功！"))
            << service.log().substr(0, 4000);
        EXPECT_TRUE(exitedWith(service.interrupt(), 0));
    }
    std::vector<StoredDevice> expected;
    for (const auto& id : ids) expected.push_back({"app2dev/" + id, 1, 2});
    EXPECT_TRUE(stored(path) == expected);

    Service restarted(broker, withStore(path));
    ASSERT_TRUE(restarted.waitUntilSubscribed(broker, 2)) << restarted.process().err();
    EXPECT_EQ(restarted.count(loadedLine(path, ids.size())), 1);
    for (const auto& id : ids) operator_.publish(kCommandTopic, deviceCommand(id, "0", "0", 0));
    for (const auto& id : ids) {
        EXPECT_TRUE(restarted.waitForRecord("设备 app2dev/" + id + " 删除成功！"))
            << id.substr(0, 40);
    }
    EXPECT_TRUE(exitedWith(restarted.interrupt(), 0));
    EXPECT_TRUE(stored(path).empty());
}

// A registration whose record is in the log is in the store: the store is written first.
TEST_F(StoredFleet, SigkillDuringAFloodLosesNoRegistrationThatWasLogged) {
    Service service(broker, withStore(path));
    ASSERT_TRUE(service.waitUntilSubscribed(broker)) << service.process().err();
    constexpr int kFlood = 5000;
    std::thread flood([&] {
        for (int i = 0; i < kFlood; ++i) {
            operator_.publish(kCommandTopic,
                              deviceCommand("flood-" + std::to_string(i), "1", "1", 1));
        }
    });
    // Killed while registrations are still coming in.
    const bool started = eventually([&] { return countOf(service.log(), "添加成功") >= 500; }, 60s);
    service.process().signal(SIGKILL);
    flood.join();
    ASSERT_TRUE(started);
    ASSERT_TRUE(service.process().waitFor(10s).has_value());

    std::vector<std::string> logged;
    for (const auto& r : service.records()) {
        if (r.text.rfind("设备 app2dev/flood-", 0) == 0 &&
            r.text.find(" 添加成功！") != std::string::npos) {
            logged.push_back(
                r.text.substr(7, r.text.size() - 7 - std::string(" 添加成功！").size()));
        }
    }
    const std::vector<StoredDevice> kept = stored(path);
    std::cout << logged.size() << " registrations logged before SIGKILL, " << kept.size()
              << " stored\n";
    ASSERT_GE(kept.size(), logged.size());
    for (std::size_t i = 0; i < logged.size(); ++i) {
        ASSERT_EQ(kept[i].id, logged[i]) << "at " << i;
    }
    EXPECT_LT(logged.size(), static_cast<std::size_t>(kFlood)) << "the kill came too late";
}

// Nothing is ever started empty over a file the service cannot read as its store.
TEST_F(StoredFleet, AFileThatCannotBeUsedStopsTheServiceAndIsLeftAsItWas) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        const char* reason;
    };
    const std::vector<Case> cases{
        {"text", [](const std::string& p) { writeFile(p, "pump1 30 10\n"); }, "不是 SQLite 数据库"},
        {"newer",
         [](const std::string& p) {
             {
                 DeviceStore store(p, DeviceStore::Access::Service);
                 store.put("app2dev/x", 1, 1);
             }
             // What a later release would have written.
             std::string bytes = readFile(p);
             bytes[60] = 0, bytes[61] = 0, bytes[62] = 0, bytes[63] = 2;  // user_version
             writeFile(p, bytes);
         },
         "架构版本 2 比本程序支持的版本 1 新"},
        {"directory", [](const std::string& p) { std::filesystem::create_directories(p); },
         "无法打开"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = state / (std::string(c.name) + ".db");
        c.make(file);
        const std::string before =
            std::filesystem::is_regular_file(file) ? readFile(file) : std::string();
        Service service(broker, withStore(file));
        const auto status =
            service.process().waitFor(std::chrono::milliseconds(int(10000 * kSlack)));
        EXPECT_TRUE(exitedWith(status, 1)) << describeStatus(status);
        EXPECT_EQ(countOf(service.log(), "设备存储 " + file + " 无法使用: "), 1) << service.log();
        EXPECT_NE(service.log().find(c.reason), std::string::npos) << service.log();
        EXPECT_EQ(broker.log().find("Sending SUBACK to " + Service::clientId()), std::string::npos)
            << "it stopped before subscribing";
        if (std::filesystem::is_regular_file(file)) {
            EXPECT_TRUE(readFile(file) == before) << "the file was changed";
        }
    }
}

TEST_F(StoredFleet, ASecondServiceOnTheSameFileIsRefused) {
    Service first(broker, withStore(path));
    ASSERT_TRUE(first.waitUntilSubscribed(broker)) << first.process().err();
    ASSERT_TRUE(registered(operator_, first, "kept", "1", "2"));

    Service second(broker, withStore(path));
    const auto status = second.process().waitFor(std::chrono::milliseconds(int(10000 * kSlack)));
    EXPECT_TRUE(exitedWith(status, 1)) << describeStatus(status);
    EXPECT_EQ(second.count("设备存储 " + path +
                           " 无法使用: 文件已被另一个进程锁定 (另一个 corvane-master 正在使用它)"),
              1)
        << second.log();

    // The first goes on storing.
    ASSERT_TRUE(registered(operator_, first, "after", "3", "4"));
    EXPECT_TRUE(exitedWith(first.interrupt(), 0));
    EXPECT_EQ(stored(path),
              (std::vector<StoredDevice>{{"app2dev/kept", 1, 2}, {"app2dev/after", 3, 4}}));
}

// A small file system of the test's own, which it can fill up and make read-only.
class SmallFileSystem {
public:
    SmallFileSystem() {
        if (::geteuid() != 0) return;
        mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=512k") == 0;
    }
    ~SmallFileSystem() {
        if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    std::string operator/(const std::string& name) const { return dir_ / name; }
    bool remount(bool read_only) {
        return ::mount("tmpfs", dir_.path().c_str(), "tmpfs",
                       MS_REMOUNT | (read_only ? MS_RDONLY : 0), "size=512k") == 0;
    }
    // Writes a filler until the file system has no room left.
    void fill() {
        std::ofstream out(dir_ / "filler", std::ios::binary);
        const std::string block(4096, 'f');
        while (out.write(block.data(), block.size())) {
        }
    }
    void makeRoom() { std::filesystem::remove(dir_ / "filler"); }

private:
    TempDir dir_;
    bool mounted_ = false;
};

TEST_F(StoredFleet, AFullStoreKeepsTheServiceServingAndCatchesUpLater) {
    SmallFileSystem fs;
    if (!fs.mounted()) GTEST_SKIP() << "needs root to mount a small tmpfs";
    const std::string small = fs / "devices.db";
    Service service(broker, withStore(small));
    ASSERT_TRUE(service.waitUntilSubscribed(broker)) << service.process().err();
    ASSERT_TRUE(registered(operator_, service, "first", "1", "1"));

    // Full: SQLite may reuse room it already has, so register until a write fails.
    fs.fill();
    const std::string failed = "的变更未能写入设备存储 " + small + ": ";
    int added = 0;
    while (countOf(service.log(), failed) == 0 && added < 200) {
        const std::string id = "full-" + std::to_string(added++);
        operator_.publish(kCommandTopic, deviceCommand(id + std::string(200, 'x'), "2", "2", 1));
        ASSERT_TRUE(
            service.waitForRecord("设备 app2dev/" + id + std::string(200, 'x') + " 添加成功！"));
    }
    ASSERT_GE(countOf(service.log(), failed), 1) << "the store never filled up";
    EXPECT_NE(service.log().find("database or disk is full"), std::string::npos) << service.log();
    // The device of the failed write is served like the others.
    const std::string last = "app2dev/full-" + std::to_string(added - 1) + std::string(200, 'x');
    ASSERT_TRUE(service.waitForRecord("已发送设备号：" + last, 1,
                                      std::chrono::milliseconds(int(20000 * kSlack))));

    // Room again: the next change rewrites the store from the list.
    fs.makeRoom();
    operator_.publish(kCommandTopic, deviceCommand("room", "3", "3", 1));
    ASSERT_TRUE(service.waitForRecord("设备存储 " + small + " 已按内存中的设备列表重写 (" +
                                      std::to_string(added + 2) + " 个设备)"))
        << service.log().substr(service.log().size() > 3000 ? service.log().size() - 3000 : 0);

    EXPECT_TRUE(exitedWith(service.interrupt(), 0));

    const auto kept = stored(small);
    ASSERT_EQ(kept.size(), static_cast<std::size_t>(added + 2));
    EXPECT_EQ(kept.front(), (StoredDevice{"app2dev/first", 1, 1}));
    EXPECT_EQ(kept.back(), (StoredDevice{"app2dev/room", 3, 3}));

    // A store that cannot be written at start-up is refused, not used without saving. (While
    // the service runs the file system cannot be made read-only: it has the file open.)
    ASSERT_TRUE(fs.remount(true));
    const std::string before = readFile(small);
    Service refused(broker, withStore(small));
    const auto status = refused.process().waitFor(std::chrono::milliseconds(int(10000 * kSlack)));
    EXPECT_TRUE(exitedWith(status, 1)) << describeStatus(status);
    EXPECT_EQ(
        countOf(refused.log(), "设备存储 " + small + " 无法使用: 无法打开: Read-only file system"),
        1)
        << refused.log();
    EXPECT_TRUE(readFile(small) == before);
    fs.remount(false);
}

TEST_F(StoredFleet, AStoreFileRemovedWhileRunningIsMadeAgainFromTheList) {
    Service service(broker, withStore(path));
    ASSERT_TRUE(service.waitUntilSubscribed(broker)) << service.process().err();
    ASSERT_TRUE(registered(operator_, service, "a", "1", "1"));
    std::filesystem::remove(path);
    ASSERT_TRUE(registered(operator_, service, "b", "2", "2"));
    EXPECT_EQ(countOf(service.log(),
                      "设备 app2dev/b 的变更未能写入设备存储 " + path + ": 文件已被删除或替换"),
              1)
        << service.log();
    operator_.publish(kCommandTopic, deviceCommand("c", "3", "3", 1));
    ASSERT_TRUE(service.waitForRecord("设备存储 " + path + " 已按内存中的设备列表重写 (3 个设备)"))
        << service.log();
    EXPECT_TRUE(exitedWith(service.interrupt(), 0));
    EXPECT_EQ(stored(path), (std::vector<StoredDevice>{
                                {"app2dev/a", 1, 1}, {"app2dev/b", 2, 2}, {"app2dev/c", 3, 3}}));
}

}  // namespace
