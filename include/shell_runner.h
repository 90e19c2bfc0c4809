// Runs shell commands one after another on a thread of its own, so that whoever asks for one
// never waits for it. The thread starts with the first command. stop() (and the destructor) ends
// the thread within a fraction of a second: commands not yet started are dropped, and one under
// way is left running on its own rather than waited for.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class ShellRunner {
public:
    // Called on the runner's thread when a command has ended, with the raw wait status of the
    // shell (an exit code of 1 gives 256), or -1 when the shell could not be started.
    using Finished = std::function<void(const std::string& command, int status)>;

    explicit ShellRunner(Finished finished);
    ~ShellRunner();
    ShellRunner(const ShellRunner&) = delete;
    ShellRunner& operator=(const ShellRunner&) = delete;

    // Queues `command` for /bin/sh -c. Returns at once; nothing runs after stop().
    void run(const std::string& command);
    // Ends the thread as described above; safe to call more than once. True when a command was
    // still running and has been left to itself.
    bool stop();

private:
    void work();
    // The shell's wait status once it has ended, or nothing when stop() came first.
    bool waitFor(pid_t pid, int& status);

    Finished finished_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::string> queue_;
    bool stopping_ = false;
    bool busy_ = false;
    std::thread thread_;
};
