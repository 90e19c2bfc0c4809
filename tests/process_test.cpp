// The process itself: signals, exit status and settings errors, on the real binary.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>

#include "support/broker.h"
#include "support/service.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

const std::regex kSignalLine(
    R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[info\] \[thread \d+\] 捕获到中断信号2\n)");

int countMatches(const std::string& text, const std::regex& pattern) {
    return static_cast<int>(std::distance(std::sregex_iterator(text.begin(), text.end(), pattern),
                                          std::sregex_iterator()));
}

TEST(Process, SigintIsLoggedAndEndsWithStatusZero) {
    Broker broker;
    Service service(broker);
    ASSERT_TRUE(service.waitUntilSubscribed(broker)) << service.process().err();

    const auto status = service.interrupt();

    ASSERT_TRUE(status && WIFEXITED(*status)) << describeStatus(status);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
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
    std::this_thread::sleep_for(20ms);
    const auto status = service.interrupt();

    ASSERT_TRUE(status && WIFEXITED(*status)) << describeStatus(status);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_EQ(countMatches(service.log(), kSignalLine), 2) << service.log();
}

TEST(Process, SigtermKeepsItsDefaultAction) {
    Broker broker;
    Service service(broker);
    ASSERT_TRUE(service.waitUntilSubscribed(broker)) << service.process().err();

    service.process().signal(SIGTERM);
    const auto status = service.process().waitFor(5s);

    ASSERT_TRUE(status && WIFSIGNALED(*status)) << describeStatus(status);
    EXPECT_EQ(WTERMSIG(*status), SIGTERM);
    EXPECT_EQ(service.log().find("捕获到中断信号"), std::string::npos);
}

TEST(Process, SettingsErrorsEndWithStatusOne) {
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
        Service service("tcp://127.0.0.1:1", {c.env});
        const auto status = service.process().waitFor(5s);

        ASSERT_TRUE(status && WIFEXITED(*status)) << c.what << ": " << describeStatus(status);
        EXPECT_EQ(WEXITSTATUS(*status), 1) << c.what;
        const std::string err = service.process().err();
        EXPECT_NE(err.find("CORVANE_PASSWORD_FILE"), std::string::npos) << c.what << ": " << err;
        EXPECT_EQ(err.find(secret), std::string::npos) << c.what << ": " << err;
        EXPECT_EQ(service.process().out(), "") << c.what;
        EXPECT_EQ(service.log(), "") << c.what << ": nothing starts";
    }
}

}  // namespace
