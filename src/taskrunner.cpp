#include "taskrunner.h"

#include <utility>

TaskRunner::TaskRunner() {
    try {
        worker_ = std::thread(&TaskRunner::run, this);
    } catch (...) {
        stop_flag_ = true;
        throw;
    }
}

TaskRunner::~TaskRunner() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_flag_ = true;
    }
    cv_.notify_all();
    if (worker_.joinable()) {
        worker_.join();
    }
}

void TaskRunner::addTask(const std::function<void()>& task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_.push(task);
    }
    cv_.notify_one();
}

void TaskRunner::run() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            cv_.wait(lock, [this] { return stop_flag_ || !tasks_.empty(); });
            // A stop request still lets every queued task run before the worker ends.
            if (stop_flag_ && tasks_.empty()) {
                return;
            }
            task = std::move(tasks_.front());
            tasks_.pop();
        }
        if (task) {
            task();
        }
    }
}
