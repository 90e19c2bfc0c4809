#include "shell_runner.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <utility>

extern char** environ;

namespace {

// How often a running command is looked at; also how long stop() may take.
constexpr auto kPoll = std::chrono::milliseconds(20);

// Unlike std::system, this leaves SIGINT alone in the caller while the command runs: a Ctrl-C in
// that time must still stop the service.
pid_t spawnShell(const std::string& command) {
    const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv), environ) !=
        0) {
        return -1;
    }
    return pid;
}

}  // namespace

ShellRunner::ShellRunner(Finished finished) : finished_(std::move(finished)) {}

ShellRunner::~ShellRunner() { stop(); }

void ShellRunner::run(const std::string& command) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    queue_.push_back(command);
    if (!thread_.joinable()) {
        thread_ = std::thread(&ShellRunner::work, this);
    }
    wake_.notify_one();
}

bool ShellRunner::stop() {
    std::thread ending;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        queue_.clear();
        ending = std::move(thread_);
    }
    wake_.notify_all();
    if (ending.joinable()) ending.join();
    std::lock_guard<std::mutex> lock(mutex_);
    return busy_;
}

void ShellRunner::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        const std::string command = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
        lock.unlock();
        const pid_t pid = spawnShell(command);
        int status = -1;
        const bool ended = pid < 0 || waitFor(pid, status);
        if (ended && finished_) finished_(command, status);
        lock.lock();
        // A command left running keeps busy_ set, for stop() to report.
        if (ended) busy_ = false;
    }
}

bool ShellRunner::waitFor(pid_t pid, int& status) {
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return true;
        if (done < 0 && errno != EINTR) {
            status = -1;
            return true;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        if (wake_.wait_for(lock, kPoll, [this] { return stopping_; })) return false;
    }
}
