#include "taskrunner.h"

#include <utility>

TaskRunner::TaskRunner() {
    try {
        worker = std::thread(&TaskRunner::run, this);
    } catch (...) {
        stopFlag = true;
        throw;
    }
}

TaskRunner::~TaskRunner() {
    {
        std::lock_guard<std::mutex> lock(mtx);
        stopFlag = true;
    }
    cv.notify_all();
    if (worker.joinable()) {
        worker.join();
    }
}

void TaskRunner::addTask(const std::function<void()>& task) {
    {
        std::lock_guard<std::mutex> lock(mtx);
        tasks.push(task);
    }
    cv.notify_one();
}

void TaskRunner::run() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(mtx);
            cv.wait(lock, [this] { return stopFlag || !tasks.empty(); });
            // A stop request still lets every queued task run before the worker ends.
            if (stopFlag && tasks.empty()) {
                return;
            }
            task = std::move(tasks.front());
            tasks.pop();
        }
        if (task) {
            task();
        }
    }
}
