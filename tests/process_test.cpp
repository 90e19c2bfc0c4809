// The real corvane-master binary, run with its settings in the environment.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

const std::regex kSignalLine(
    R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[info\] \[thread \d+\] 捕获到中断信号2\n)");

int countMatches(const std::string& text, const std::regex& pattern) {
    return static_cast<int>(std::distance(std::sregex_iterator(text.begin(), text.end(), pattern),
                                          std::sregex_iterator()));
}

class Service {
public:
    explicit Service(const TempDir& dir, std::map<std::string, std::string> env = {})
        : log_file_(dir / "nested/log/log.log") {
        env.emplace("CORVANE_LOG_FILE", log_file_);
        child_.emplace(std::vector<std::string>{CORVANE_MASTER_BIN}, env, dir / "stdout",
                       dir / "stderr");
    }

    // The log file appears once logging is set up, which comes after the SIGINT handler.
    bool waitUntilLogging() {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (std::filesystem::exists(log_file_)) return true;
            if (child_->waitFor(0ms)) return false;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    ChildProcess& process() { return *child_; }
    std::string logFile() const { return readFile(log_file_); }

private:
    std::string log_file_;
    std::optional<ChildProcess> child_;
};

TEST(Process, SigintIsLoggedAndEndsWithStatusZero) {
    TempDir dir;
    Service service(dir);
    ASSERT_TRUE(service.waitUntilLogging()) << service.process().err();

    service.process().signal(SIGINT);
    const auto status = service.process().waitFor(5s);

    ASSERT_TRUE(status && WIFEXITED(*status)) << describeStatus(status);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_EQ(countMatches(service.process().out(), kSignalLine), 1) << service.process().out();
    EXPECT_EQ(countMatches(service.logFile(), kSignalLine), 1) << service.logFile();
}

TEST(Process, EverySigintIsLogged) {
    TempDir dir;
    Service service(dir);
    ASSERT_TRUE(service.waitUntilLogging()) << service.process().err();

    service.process().signal(SIGINT);
    std::this_thread::sleep_for(20ms);
    service.process().signal(SIGINT);
    const auto status = service.process().waitFor(5s);

    ASSERT_TRUE(status && WIFEXITED(*status)) << describeStatus(status);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_EQ(countMatches(service.logFile(), kSignalLine), 2) << service.logFile();
}

TEST(Process, SigtermKeepsItsDefaultAction) {
    TempDir dir;
    Service service(dir);
    ASSERT_TRUE(service.waitUntilLogging()) << service.process().err();

    service.process().signal(SIGTERM);
    const auto status = service.process().waitFor(5s);

    ASSERT_TRUE(status && WIFSIGNALED(*status)) << describeStatus(status);
    EXPECT_EQ(WTERMSIG(*status), SIGTERM);
    EXPECT_EQ(service.logFile(), "");
}

TEST(Process, SettingsErrorsEndWithStatusOne) {
    const std::string secret = "s3cr3t-Pw0rd";
    TempDir dir;
    writeFile(dir / "password", secret + "\n");
    std::filesystem::create_directory(dir / "a-directory");
    struct Case {
        std::string what;
        std::map<std::string, std::string> env;
        std::string named;
    };
    const std::vector<Case> cases = {
        {"both password settings",
         {{"CORVANE_PASSWORD", secret}, {"CORVANE_PASSWORD_FILE", dir / "password"}},
         "CORVANE_PASSWORD_FILE"},
        {"missing password file",
         {{"CORVANE_PASSWORD_FILE", dir / "no-such-file"}},
         "CORVANE_PASSWORD_FILE"},
        {"password file is a directory",
         {{"CORVANE_PASSWORD_FILE", dir / "a-directory"}},
         "CORVANE_PASSWORD_FILE"},
    };
    for (const Case& c : cases) {
        Service service(dir, c.env);
        const auto status = service.process().waitFor(5s);

        ASSERT_TRUE(status && WIFEXITED(*status)) << c.what << ": " << describeStatus(status);
        EXPECT_EQ(WEXITSTATUS(*status), 1) << c.what;
        const std::string err = service.process().err();
        EXPECT_NE(err.find(c.named), std::string::npos) << c.what << ": " << err;
        EXPECT_EQ(err.find(secret), std::string::npos) << c.what << ": " << err;
        EXPECT_EQ(service.process().out(), "") << c.what;
    }
}

}  // namespace
