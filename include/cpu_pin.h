// Keeps the threads that carry the MQTT traffic (the dispatch and the MQTT library's send and
// receive threads) on one CPU. A pass hands every message from thread to thread under the
// library's global lock; between threads on different CPUs each hand-over is a cross-CPU wake-up,
// and that, not the work, was most of a pass's time. Affinities are Linux's, per thread; a thread
// started by a pinned thread starts pinned.
#pragma once

#include <sched.h>

#include <optional>
#include <string>
#include <vector>

// The CPUs the calling thread may run on, lowest first; empty when they cannot be read.
std::vector<int> allowedCpuList();
// The same as "0-3,6".
std::string allowedCpus();

// CORVANE_MQTT_CPU's value: empty picks the highest-numbered CPU that the calling thread may run
// on (on big.LITTLE boards the big cores come last), "none" pins nothing, and a number names
// the CPU, which must be one the calling thread may run on. True with the choice in `cpu` (nothing
// for no pinning); false with a one-line reason in `error` for anything else.
bool chooseMqttCpu(const std::string& value, std::optional<int>& cpu, std::string& error);

// Pins the calling thread to `cpu` for the object's lifetime, then gives it back the CPUs it had;
// with no CPU it does nothing. A pin the kernel refuses (the CPU went offline, say) is skipped:
// it costs speed, never work.
class ThreadPin {
public:
    explicit ThreadPin(std::optional<int> cpu);
    ~ThreadPin();
    ThreadPin(const ThreadPin&) = delete;
    ThreadPin& operator=(const ThreadPin&) = delete;

    // Whether the thread is pinned now.
    bool pinned() const { return pinned_; }

private:
    cpu_set_t before_{};
    bool pinned_ = false;
};
