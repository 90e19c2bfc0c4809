// The process itself: signals, exit status and settings errors, on the real binary.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/broker.h"
#include "support/commands.h"
#include "support/files.h"
#include "support/mqtt_peer.h"
#include "support/service.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// Matches a complete record, from the time stamp to the line break, so a message that was cut or
// run into another one does not count. The 2 at the end is the number of SIGINT.
const std::regex kSignalLine(
    R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[info\] \[thread \d+\] 捕获到中断信号2\n)");

// Counts matches that do not overlap by walking from the first match to the default-constructed
// iterator, which marks the end. No match gives 0.
int countMatches(const std::string& text, const std::regex& pattern) {
    return static_cast<int>(std::distance(std::sregex_iterator(text.begin(), text.end(), pattern),
                                          std::sregex_iterator()));
}

// Registers `count` devices f0, f1, ... with `suffix` after the number, each acknowledged.
void registerDevices(const Broker& broker, int count, const std::string& suffix = "") {
    // One connection serves the whole loop, which keeps the commands in order: once the service
    // has logged the last device, it has handled those before it.
    MqttPeer operator_(broker.address(), "operator");
    for (int i = 0; i < count; ++i) {
        operator_.publish(kCommandTopic,
                          deviceCommand("f" + std::to_string(i) + suffix, "1", "1", 1));
    }
}

TEST(Process, SigintIsLoggedAndEndsWithStatusZero) {
    Broker broker;
    Service service(broker);
    ASSERT_TRUE(service.waitUntilSubscribed(broker)) << service.process().err();

    const auto status = service.interrupt();

    EXPECT_TRUE(exitedWith(status, 0)) << describeStatus(status);
    // The same record is expected once on standard output and once in the log file.
    EXPECT_EQ(countMatches(service.process().out(), kSignalLine), 1) << service.process().out();
    EXPECT_EQ(countMatches(service.log(), kSignalLine), 1) << service.log();
    // The orderly shutdown closes the connection.
    EXPECT_TRUE(broker.waitForLog("Received DISCONNECT from " + Service::clientId()));
}

TEST(Process, EverySigintIsLogged) {
    Broker broker;
    Service service(broker);
    ASSERT_TRUE(service.waitUntilSubscribed(broker)) << service.process().err();

    service.process().signal(SIGINT);
    // Pending signals of the same number merge into one. The pause gives the service time to take
    // the first SIGINT before the second is sent.
    std::this_thread::sleep_for(20ms);
    const auto status = service.interrupt();

    EXPECT_TRUE(exitedWith(status, 0)) << describeStatus(status);
    EXPECT_EQ(countMatches(service.log(), kSignalLine), 2) << service.log();
}

TEST(Process, SigtermKeepsItsDefaultAction) {
    Broker broker;
    Service service(broker);
    ASSERT_TRUE(service.waitUntilSubscribed(broker)) << service.process().err();

    service.process().signal(SIGTERM);
    const auto status = service.process().waitFor(5s);

    // The status is tested for a value first, since there is none to decode if the process has not
    // ended. WIFSIGNALED tells death by the signal from an ordinary exit, and the missing log
    // record below shows that no handler reported it.
    ASSERT_TRUE(status && WIFSIGNALED(*status)) << describeStatus(status);
    EXPECT_EQ(WTERMSIG(*status), SIGTERM);
    EXPECT_EQ(service.log().find("捕获到中断信号"), std::string::npos);
}

// A listener that completes the TCP handshake and then never says a word, like a broker host
// whose process hangs.
class SilentListener {
public:
    // The port is left at 0, so the kernel picks a free one and getsockname then reads it back
    // into address. With a backlog of 8 the kernel completes handshakes by itself, although accept
    // is not called anywhere.
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("no silent listener");
        }
        port_ = ntohs(address.sin_port);
    }
    ~SilentListener() { ::close(fd_); }
    // The object owns the descriptor; a copy would close it a second time.
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    std::string address() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST(Process, SigintDuringTheConnectWaitEndsTheServiceAtOnce) {
    SilentListener silent;
    Service service(silent.address(), {});
    ASSERT_TRUE(service.waitForRecord("正在连接到 MQTT 代理..."));
    // The record is written before the wait for an answer begins. Half a second lets the service
    // get into that wait, so that the signal has to break it off.
    std::this_thread::sleep_for(500ms);

    const auto started = std::chrono::steady_clock::now();
    const auto status = service.interrupt(10s);
    const auto took = std::chrono::steady_clock::now() - started;

    EXPECT_TRUE(exitedWith(status, 0)) << describeStatus(status);
    // The limit is one second times CORVANE_TIME_SLACK, so a factor of 3 allows 3000 ms. The 10 s
    // given to interrupt are larger, so a slow stop shows up as a measured time.
    EXPECT_LT(took, std::chrono::milliseconds(static_cast<int>(1000 * CORVANE_TIME_SLACK)));
    EXPECT_EQ(countMatches(service.log(), kSignalLine), 1) << service.log();
    EXPECT_EQ(service.count("连接 MQTT 代理时收到中断信号，放弃连接"), 1) << service.log();
    // Giving up because of a signal is not a connection failure: it has its own record, leaves
    // status 0 and does not start the dispatch.
    EXPECT_EQ(service.count("MQTT连接失败"), 0);
    EXPECT_EQ(service.count("[Task 1] Starting a long task..."), 0);
}

TEST(Process, SigintWithTheBrokerFrozenEndsWithinSeconds) {
    // With 4000 bytes of padding in each id, the topics of one pass over 2000 devices add up to
    // more than 8,000,000 bytes.
    constexpr int kDevices = 2000;
    // Long ids make long topics, so that a pass fills the socket buffers of the frozen broker.
    const std::string pad(4000, 'p');
    Broker broker;
    Service service(broker);
    ASSERT_TRUE(service.waitUntilSubscribed(broker)) << service.process().err();
    registerDevices(broker, kDevices, pad);
    // Acknowledged publishes have reached the broker, not necessarily the service, so the test
    // waits for the record of the last device, f1999. Freezing earlier would hold back
    // registrations still on their way.
    ASSERT_TRUE(service.waitForRecord(
        "设备 app2dev/f" + std::to_string(kDevices - 1) + pad + " 添加成功！", 1, 60s));
    broker.freeze();
    // A pass is under way, its publishes unanswered.
    ASSERT_TRUE(service.waitForRecord("已发送设备号：app2dev/f0" + pad, 1, 30s));

    const auto started = std::chrono::steady_clock::now();
    const auto status = service.interrupt(30s);
    const auto took = std::chrono::steady_clock::now() - started;
    // Thawed only after interrupt has returned, so that the broker cannot help along the shutdown
    // being timed.
    broker.thaw();

    // What could not be finished is logged: the disconnect, when the frozen broker's socket
    // buffers are too full to take it, or, should the dispatch task not end in time, the
    // dispatch, which ends the process with status 1. With the dispatch window the buffers
    // usually have room, and the stop is clean.
    EXPECT_LT(took, std::chrono::milliseconds(static_cast<int>(8000 * CORVANE_TIME_SLACK)));
    EXPECT_EQ(countMatches(service.log(), kSignalLine), 1);
    const int disconnect_given_up = service.count("错误：断开连接超时 (2 秒)，不再等待代理应答");
    const int dispatch_given_up = service.count("派发任务未能在 5 秒内结束，不再等待，直接退出");
    EXPECT_LE(disconnect_given_up + dispatch_given_up, 1) << service.log().substr(0, 4000);
    EXPECT_EQ(dispatch_given_up, 0) << "the dispatch waits for room in steps of 100 ms";
    // With dispatch_given_up at 0 the status has to be 0. At 1 the check above has already failed,
    // and this one still tells whether the exit status agrees with the log.
    EXPECT_TRUE(exitedWith(status, dispatch_given_up == 1 ? 1 : 0))
        << describeStatus(status) << "\n"
        << service.process().err().substr(0, 4000);
}

TEST(Process, SettingsErrorsEndWithStatusOne) {
    // The secret is placed both in the environment and in the file, so that the search of stderr
    // further down covers both ways it could leak.
    const std::string secret = "s3cr3t-Pw0rd";
    TempDir dir;
    writeFile(dir / "password", secret + "\n");
    std::filesystem::create_directory(dir / "a-directory");
    struct Case {
        std::string what;
        std::map<std::string, std::string> env;
    };
    const std::vector<Case> cases = {
        {"both password settings",
         {{"CORVANE_PASSWORD", secret}, {"CORVANE_PASSWORD_FILE", dir / "password"}}},
        {"missing password file", {{"CORVANE_PASSWORD_FILE", dir / "no-such-file"}}},
        {"password file is a directory", {{"CORVANE_PASSWORD_FILE", dir / "a-directory"}}},
    };
    for (const Case& c : cases) {
        // No broker is needed: a settings error has to end the process before it connects. If the
        // service got as far as connecting, its log would not be empty and the last check would
        // fail.
        Service service("tcp://127.0.0.1:1", {c.env});
        const auto status = service.process().waitFor(5s);

        EXPECT_TRUE(exitedWith(status, 1)) << c.what << ": " << describeStatus(status);
        const std::string err = service.process().err();
        // The message has to name the setting at fault, so that an operator knows what to correct,
        // but must not quote the password.
        EXPECT_NE(err.find("CORVANE_PASSWORD_FILE"), std::string::npos) << c.what << ": " << err;
        EXPECT_EQ(err.find(secret), std::string::npos) << c.what << ": " << err;
        EXPECT_EQ(service.process().out(), "") << c.what;
        EXPECT_EQ(service.log(), "") << c.what << ": nothing starts";
    }
}

}  // namespace
