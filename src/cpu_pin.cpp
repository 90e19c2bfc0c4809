/*
 * Lists the CPUs the calling thread may run on, picks one from a setting's text, and pins a thread
 * to it for as long as a ThreadPin lives. chooseMqttCpu yields an optional CPU number in the form
 * ThreadPin takes, where empty means leave the affinity alone. Affinity is read and set on the
 * calling thread only.
 */
#include "cpu_pin.h"

#include <pthread.h>

#include <algorithm>
#include <charconv>

std::vector<int> allowedCpuList() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (pthread_getaffinity_np(pthread_self(), sizeof(set), &set) != 0) return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    }
    return cpus;
}

std::string allowedCpus() {
    const std::vector<int> cpus = allowedCpuList();
    std::string list;
    // Joins consecutive numbers into ranges: 0, 1, 2, 5 becomes "0-2,5".
    for (std::size_t first = 0; first < cpus.size();) {
        std::size_t last = first;
        while (last + 1 < cpus.size() && cpus[last + 1] == cpus[last] + 1) ++last;
        if (!list.empty()) list += ',';
        list += std::to_string(cpus[first]);
        if (last > first) list += '-' + std::to_string(cpus[last]);
        first = last + 1;
    }
    return list;
}

bool chooseMqttCpu(const std::string& value, std::optional<int>& cpu, std::string& error) {
    cpu.reset();
    if (value == "none") return true;
    const std::vector<int> cpus = allowedCpuList();
    // Nothing to choose from: the service runs unpinned rather than not at all.
    if (cpus.empty()) return true;
    if (value.empty()) {
        cpu = cpus.back();
        return true;
    }
    int number = -1;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
    // from_chars stops at the first character it cannot use, so the end check is what rejects
    // "3x".
    if (ec != std::errc() || end != value.data() + value.size() || number < 0) {
        error = "\"" + value + "\" is neither a CPU number nor \"none\"";
        return false;
    }
    // The search needs the ascending order in which allowedCpuList fills its vector.
    if (!std::binary_search(cpus.begin(), cpus.end(), number)) {
        error = "CPU " + value + " is not one this process may run on (" + allowedCpus() + ")";
        return false;
    }
    cpu = number;
    return true;
}

ThreadPin::ThreadPin(std::optional<int> cpu) {
    if (!cpu || pthread_getaffinity_np(pthread_self(), sizeof(before_), &before_) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(*cpu, &one);
    pinned_ = pthread_setaffinity_np(pthread_self(), sizeof(one), &one) == 0;
}

// Restores the saved mask on the calling thread, so destroy the object on the thread that created
// it.
ThreadPin::~ThreadPin() {
    if (pinned_) pthread_setaffinity_np(pthread_self(), sizeof(before_), &before_);
}
