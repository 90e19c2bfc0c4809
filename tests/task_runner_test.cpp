/*
 * Checks that a TaskRunner runs its tasks one at a time, in queue order, on a worker thread of its
 * own, and that its destructor drains the queue. The tests queue tasks on a runner in an inner
 * scope and look at the results after that scope has ended, so the destructor is the only point of
 * synchronisation. What the tasks write to is therefore declared outside the scope and outlives
 * the runner.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "taskrunner.h"

namespace {

// Records what ran, in order, and how many tasks were ever inside at the same moment.
class Journal {
public:
    // The task captures this journal by pointer, so the journal must outlive the runner. The name
    // is recorded after the busy time, so the journal holds the order in which tasks finished.
    std::function<void()> task(const std::string& name, std::chrono::milliseconds busy = {}) {
        return [this, name, busy] {
            int inside = ++inside_;
            int seen = maxInside_.load();
            // Raises the maximum without losing a higher one from another thread: a failed
            // exchange reloads `seen`, so a task that counted 2 stops once another has stored 3.
            while (inside > seen && !maxInside_.compare_exchange_weak(seen, inside)) {
            }
            std::this_thread::sleep_for(busy);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ran_.push_back(name);
            }
            --inside_;
        };
    }
    std::vector<std::string> ran() {
        std::lock_guard<std::mutex> lock(mutex_);
        return ran_;
    }
    int maxInside() const { return maxInside_; }

private:
    std::mutex mutex_;
    std::vector<std::string> ran_;
    std::atomic<int> inside_{0};
    std::atomic<int> maxInside_{0};
};

TEST(TaskRunner, RunsTasksOnceEachInQueueOrderWithoutOverlap) {
    Journal journal;
    {
        TaskRunner runner;
        // Queued at once after construction, possibly before the worker first waits.
        runner.addTask(journal.task("A", std::chrono::milliseconds(30)));
        runner.addTask(journal.task("B", std::chrono::milliseconds(10)));
        runner.addTask(journal.task("C"));
    }
    EXPECT_EQ(journal.ran(), (std::vector<std::string>{"A", "B", "C"}));
    // The sleeps in A and B keep each inside long enough for an overlap to show as 2.
    EXPECT_EQ(journal.maxInside(), 1);
}

TEST(TaskRunner, SkipsAnEmptyTask) {
    Journal journal;
    {
        TaskRunner runner;
        runner.addTask(std::function<void()>());
        runner.addTask(journal.task("after empty"));
    }
    EXPECT_EQ(journal.ran(), (std::vector<std::string>{"after empty"}));
}

TEST(TaskRunner, DestructionDrainsTheQueueBeforeReturning) {
    Journal journal;
    std::atomic<bool> release{false};
    // Declared outside the scope, because it has to run while the runner's destructor is already
    // waiting.
    std::thread releaser;
    {
        TaskRunner runner;
        runner.addTask([&] {
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        for (int i = 0; i < 5; ++i) runner.addTask(journal.task(std::to_string(i)));
        // The destructor must wait for the blocked task and then for all five behind it.
        releaser = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            release = true;
        });
    }
    releaser.join();
    EXPECT_EQ(journal.ran(), (std::vector<std::string>{"0", "1", "2", "3", "4"}));
}

TEST(TaskRunner, TaskMayQueueAnotherOnItsOwnRunner) {
    Journal journal;
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    {
        TaskRunner runner;
        // Both tasks are queued while the worker waits at the gate, so their order is fixed.
        runner.addTask([opened] { opened.wait(); });
        runner.addTask([&] {
            // Queued before "outer" is recorded, so a runner that ran it on the spot would put it
            // first. "queued second" is already waiting by then, so the new task lands behind it.
            runner.addTask(journal.task("added from a task"));
            journal.task("outer")();
        });
        runner.addTask(journal.task("queued second"));
        gate.set_value();
    }
    EXPECT_EQ(journal.ran(),
              (std::vector<std::string>{"outer", "queued second", "added from a task"}));
}

TEST(TaskRunner, TasksRunOnOneWorkerThatIsNotTheCaller) {
    // Has no lock: it relies on the single worker under test and is read only after the runner is
    // gone.
    std::vector<std::thread::id> seen;
    {
        TaskRunner runner;
        for (int i = 0; i < 3; ++i) {
            runner.addTask([&] { seen.push_back(std::this_thread::get_id()); });
        }
    }
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_NE(seen[0], std::this_thread::get_id());
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(seen[1], seen[2]);
}

}  // namespace
