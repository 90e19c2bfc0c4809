// The logger is set up once per process, so every case runs its own MyLog::init in a forked child
// and looks at what that child wrote.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "mylog.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

// A final newline adds no empty entry: "a\nb\n" gives two lines and an empty text gives none.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) result.push_back(line);
    return result;
}

// Returns the child's stderr; its stdout stays in the file "stdout" in dir for the caller to read.
// The exit status is checked with EXPECT because gtest's ASSERT macros cannot be used in a
// function that returns a value.
std::string runChild(const TempDir& dir, const std::function<void()>& body) {
    ChildProcess child(body, dir / "stdout", dir / "stderr");
    const auto status = child.waitFor(std::chrono::seconds(60));
    EXPECT_TRUE(exitedWith(status, 0)) << describeStatus(status) << "\n" << child.err();
    return child.err();
}

// Gives the time in the form of kLine's first group, without milliseconds, so that the two can be
// compared as text.
std::string localTime(std::time_t when) {
    char text[32];
    std::tm parts{};
    localtime_r(&when, &parts);
    std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

// The layout of one line: time stamp, level, the writing thread's OS id, message.
const std::regex kLine(
    R"(^\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\.\d{3}\] \[(\w+)\] \[thread (\d+)\] (.*)$)");

TEST(Logging, WritesTheSameLayoutToConsoleAndFileInMissingFolders) {
    TempDir dir;
    const std::string log_file = dir / "made/on/demand/log.log";
    // Together with the time taken after the run this frames the child's work: a stamp may equal
    // either one, so a second that changes while the child writes does no harm.
    const std::time_t before = std::time(nullptr);
    runChild(dir, [&] {
        MyLog::init(log_file);
        auto& log = MyLog::get();
        log->info("收到来自指令主题 [ {} ] 的消息。", "ser2ser/self-control");
        // Puts the thread id into the message as well, since the parent has no other way to learn
        // which id the layout should show.
        log->warn("tid {}", ::syscall(SYS_gettid));
        log->error("an error");
        log->debug("a debug line");
        // Trace lies below the logger's level, so five calls leave four lines.
        log->trace("a trace line");
    });
    const std::time_t after = std::time(nullptr);

    // The child's stdout is a file here, not a terminal, so console and log file must pass the
    // same checks, including the one for colour codes.
    for (const std::string& output : {readFile(log_file), readFile(dir / "stdout")}) {
        EXPECT_EQ(output.find('\x1b'), std::string::npos) << "colour codes in a non-terminal";
        const std::vector<std::string> got = lines(output);
        ASSERT_EQ(got.size(), 4u) << output;
        // The text for the warning is left empty because it holds the child's thread id; the loop
        // checks that line separately.
        const std::vector<std::pair<std::string, std::string>> expected = {
            {"info", "收到来自指令主题 [ ser2ser/self-control ] 的消息。"},
            {"warning", ""},
            {"error", "an error"},
            {"debug", "a debug line"},
        };
        std::string thread;
        for (std::size_t i = 0; i < got.size(); ++i) {
            // The match refers to the characters of got[i] instead of copying them, so the string
            // must stay alive and unchanged while m is read.
            std::smatch m;
            ASSERT_TRUE(std::regex_match(got[i], m, kLine)) << got[i];
            EXPECT_TRUE(m[1] == localTime(before) || m[1] == localTime(after)) << got[i];
            EXPECT_EQ(m[2], expected[i].first);
            // The first line supplies the id that the others must repeat; the second line's
            // message then proves that it is the id the kernel reports.
            if (i == 0) thread = m[3];
            EXPECT_EQ(m[3], thread) << "one thread wrote every line";
            if (i == 1) {
                EXPECT_EQ(m[4], "tid " + thread) << "the thread field is the OS thread id";
            } else {
                EXPECT_EQ(m[4], expected[i].second);
            }
        }
    }
}

TEST(Logging, ColoursTheLevelOnATerminal) {
    TempDir dir;
    int master = -1;
    // The child gets a pseudo-terminal as its standard streams, which is what makes the console
    // output coloured. runChild() cannot serve here, as it sends stdout to a file.
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::setenv("TERM", "xterm", 1);
        MyLog::init(dir / "log.log");
        MyLog::get()->info("coloured");
        // _exit() skips the flushing of stdio buffers, so text still held there would be lost
        // without this call.
        std::fflush(nullptr);
        ::_exit(0);
    }
    std::string output;
    char buffer[512];
    // Reading goes on until the child's side of the terminal is closed; Linux then reports an
    // error rather than end of file, and both end the loop. The child is reaped only afterwards,
    // so it cannot get stuck on a full terminal buffer while the parent waits for it.
    ssize_t n;
    while ((n = ::read(master, buffer, sizeof(buffer))) > 0) output.append(buffer, n);
    ::close(master);
    int status = 0;
    ::waitpid(pid, &status, 0);

    // Only the word "info" is wrapped in the colour sequence and its reset; the brackets around it
    // stay plain.
    EXPECT_NE(output.find("] [\x1b[32minfo\x1b[m] [thread "), std::string::npos) << output;
}

TEST(Logging, AppendsToAnExistingFile) {
    TempDir dir;
    const std::string log_file = dir / "log.log";
    writeFile(log_file, "an earlier line\n");

    runChild(dir, [&] {
        MyLog::init(log_file);
        MyLog::get()->info("new line");
    });

    // Two lines prove that the file was opened for appending: truncating it would have left just
    // the new one.
    const std::vector<std::string> got = lines(readFile(log_file));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "an earlier line");
    EXPECT_NE(got[1].find("[info]"), std::string::npos);
    // "new line" has 8 characters, so this compares the end of the line and leaves out the time
    // stamp and thread id, which vary.
    EXPECT_EQ(got[1].substr(got[1].size() - 8), "new line");
}

TEST(Logging, SecondInitKeepsTheFirstLogger) {
    TempDir dir;
    runChild(dir, [&] {
        MyLog::init(dir / "first.log");
        // Keeps the raw address of the logger, so the message logged after the second init tells
        // whether the object was exchanged.
        auto* first = MyLog::get().get();
        MyLog::init(dir / "second.log");
        MyLog::get()->info("still {}", first == MyLog::get().get() ? "first" : "replaced");
    });

    EXPECT_NE(readFile(dir / "first.log").find("still first"), std::string::npos);
    // The second path must not even be created, so the repeated init has to stop before it opens a
    // file.
    EXPECT_FALSE(std::filesystem::exists(dir / "second.log"));
}

TEST(Logging, FailedInitLeavesAWorkingConsoleLogger) {
    TempDir dir;
    writeFile(dir / "plainfile", "");
    const std::string err = runChild(dir, [&] {
        // A path below a regular file cannot be created, not even by root.
        MyLog::init(dir / "plainfile/log.log");
        MyLog::get()->info("after the failure");
        MyLog::get()->debug("debug passes too");
        MyLog::get()->trace("trace does not");
        // Looks the logger up in spdlog's registry by name: the fallback must be registered too,
        // not just be reachable through MyLog::get().
        MyLog::get()->info("registered as {}", spdlog::get("my_logger") ? "my_logger" : "nothing");
    });

    // rfind() with position 0 tests for a prefix, so the failure report must be the first thing on
    // stderr.
    EXPECT_EQ(err.rfind("Log initialization failed: ", 0), 0u) << err;
    EXPECT_NE(err.find("plainfile/log.log"), std::string::npos) << "the text names the file";
    const std::vector<std::string> got = lines(readFile(dir / "stdout"));
    // Four of the five calls are at info or debug level, but the trace call is dropped.
    ASSERT_EQ(got.size(), 3u) << readFile(dir / "stdout");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"info", "after the failure"},
        {"debug", "debug passes too"},
        {"info", "registered as my_logger"}};
    for (std::size_t i = 0; i < got.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(got[i], m, kLine)) << got[i];
        EXPECT_EQ(m[2], expected[i].first);
        EXPECT_EQ(m[4], expected[i].second);
    }
}

TEST(Logging, RotatesAtOneHundredMebibytes) {
    TempDir dir;
    const std::string log_file = dir / "log.log";
    const std::string mebibyte(1024 * 1024, 'x');
    runChild(dir, [&] {
        MyLog::init(log_file);
        // Keeps the 100 MiB off the console; the file sink still takes every line.
        MyLog::get()->sinks().front()->set_level(spdlog::level::off);
        for (int i = 0; i < 100; ++i) MyLog::get()->debug("{} {}", i, mebibyte);
        MyLog::get()->info("after rotation");
    });

    const auto rotated = dir.path() / "log.1.log";
    ASSERT_TRUE(std::filesystem::exists(rotated));
    EXPECT_LE(std::filesystem::file_size(rotated), 104857600u);
    EXPECT_GT(std::filesystem::file_size(rotated), 100u * 1024 * 1024 - 2 * 1024 * 1024);
    const std::vector<std::string> current = lines(readFile(log_file));
    ASSERT_FALSE(current.empty());
    EXPECT_NE(current.back().find("after rotation"), std::string::npos);
    // A second rotated file would mean that rotation came too early or happened twice.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "log.2.log"));
}

}  // namespace
