#include "cpu_pin.h"

#include <pthread.h>

#include <charconv>

namespace {

bool allowedSet(cpu_set_t& set) {
    CPU_ZERO(&set);
    return pthread_getaffinity_np(pthread_self(), sizeof(set), &set) == 0;
}

}  // namespace

std::string allowedCpus() {
    cpu_set_t set;
    if (!allowedSet(set)) return {};
    std::string list;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &set)) continue;
        int last = cpu;
        while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) ++last;
        if (!list.empty()) list += ',';
        list += std::to_string(cpu);
        if (last > cpu) list += '-' + std::to_string(last);
        cpu = last;
    }
    return list;
}

bool chooseMqttCpu(const std::string& value, std::optional<int>& cpu, std::string& error) {
    cpu.reset();
    if (value == "none") return true;
    cpu_set_t set;
    // Nothing to choose from: the service runs unpinned rather than not at all.
    if (!allowedSet(set)) return true;
    if (value.empty()) {
        for (int highest = CPU_SETSIZE - 1; highest >= 0; --highest) {
            if (CPU_ISSET(highest, &set)) {
                cpu = highest;
                break;
            }
        }
        return true;
    }
    int number = -1;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (ec != std::errc() || end != value.data() + value.size() || number < 0) {
        error = "\"" + value + "\" is neither a CPU number nor \"none\"";
        return false;
    }
    if (number >= CPU_SETSIZE || !CPU_ISSET(number, &set)) {
        error = "CPU " + value + " is not one this process may run on (" + allowedCpus() + ")";
        return false;
    }
    cpu = number;
    return true;
}

ThreadPin::ThreadPin(std::optional<int> cpu) {
    if (!cpu || !allowedSet(before_)) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(*cpu, &one);
    pinned_ = pthread_setaffinity_np(pthread_self(), sizeof(one), &one) == 0;
}

ThreadPin::~ThreadPin() {
    if (pinned_) pthread_setaffinity_np(pthread_self(), sizeof(before_), &before_);
}
