// A child process started by a test, with its own environment and its standard streams in files.
// The destructor kills and reaps a child that is still running, so a failed assertion never
// leaves one behind.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/temp_dir.h"

extern char** environ;

class ChildProcess {
public:
    // Runs `argv` with the test's own environment, less every CORVANE_* variable, plus `env`.
    // Standard output and error go to `stdout_path` and `stderr_path`.
    ChildProcess(const std::vector<std::string>& argv,
                 const std::map<std::string, std::string>& env, const std::string& stdout_path,
                 const std::string& stderr_path)
        : stdout_path_(stdout_path), stderr_path_(stderr_path) {
        std::vector<std::string> env_strings;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            std::string item = *entry;
            std::string name = item.substr(0, item.find('='));
            if (name.rfind("CORVANE_", 0) == 0 || env.count(name) != 0) {
                continue;
            }
            env_strings.push_back(item);
        }
        for (const auto& [name, value] : env) {
            env_strings.push_back(name + "=" + value);
        }
        // Built before the fork: the child only calls what is safe in a copy of a threaded process.
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<char*> envp;
        for (const auto& e : env_strings) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        start([&] { ::execve(args[0], args.data(), envp.data()); });
    }

    // Runs `body` in a forked copy of the test process; its exit status is 0 when `body` returns.
    ChildProcess(const std::function<void()>& body, const std::string& stdout_path,
                 const std::string& stderr_path)
        : stdout_path_(stdout_path), stderr_path_(stderr_path) {
        start([&] {
            body();
            std::fflush(nullptr);
            ::_exit(0);
        });
    }

    ~ChildProcess() {
        if (!status_) {
            ::kill(pid_, SIGKILL);
            int ignored = 0;
            ::waitpid(pid_, &ignored, 0);
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int signum) const { ::kill(pid_, signum); }

    // The wait status once the child has ended, or nothing if it is still running at the timeout.
    std::optional<int> waitFor(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!status_) {
            int status = 0;
            pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                status_ = status;
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return status_;
    }

    std::string out() const { return readFile(stdout_path_); }
    std::string err() const { return readFile(stderr_path_); }

private:
    template <typename Exec>
    void start(Exec exec) {
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ < 0) {
            throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
        }
        if (pid_ == 0) {
            redirect(stdout_path_, STDOUT_FILENO);
            redirect(stderr_path_, STDERR_FILENO);
            exec();
            ::_exit(127);
        }
    }

    static void redirect(const std::string& path, int target) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::dup2(fd, target);
            ::close(fd);
        }
    }

    std::string stdout_path_;
    std::string stderr_path_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// A memory figure of a running process from /proc/PID/status, in KiB ("VmRSS" for the resident
// size, "VmHWM" for its highest so far), or -1 when there is none.
inline long procStatusKiB(pid_t pid, const std::string& key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string name;
    while (status >> name) {
        if (name == key + ":") {
            long kib = 0;
            status >> kib;
            return kib;
        }
        status.ignore(4096, '\n');
    }
    return -1;
}

inline bool exitedWith(const std::optional<int>& status, int code) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

inline std::string describeStatus(const std::optional<int>& status) {
    if (!status) return "still running";
    if (WIFEXITED(*status)) return "exit status " + std::to_string(WEXITSTATUS(*status));
    if (WIFSIGNALED(*status)) return "killed by signal " + std::to_string(WTERMSIG(*status));
    return "wait status " + std::to_string(*status);
}
