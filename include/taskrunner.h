// Runs queued tasks one after another on a single background thread of its own. The destructor
// asks the worker to stop, lets it drain every task still queued, and joins it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <queue>
#include <thread>

class TaskRunner {
public:
    TaskRunner();
    ~TaskRunner();
    TaskRunner(const TaskRunner&) = delete;
    TaskRunner& operator=(const TaskRunner&) = delete;

    void addTask(const std::function<void()>& task);

private:
    void run();

    std::thread worker_;
    std::queue<std::function<void()>> tasks_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::atomic<bool> stop_flag_{false};
};
