/*
 * Detects stalled work and reports the service's state to systemd. Liveness stores the latest
 * dispatch tick and the start of a delivery, and problem() turns their age into text, empty when
 * nothing is overdue. SystemdNotifier::watchdog takes text of that form and withholds the ping
 * while it is non-empty.
 */
#include "health.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>

Liveness::Liveness(Clock::time_point now) : last_tick_(now.time_since_epoch().count()) {}

void Liveness::dispatchTicked(Clock::time_point now) {
    last_tick_.store(now.time_since_epoch().count());
}

void Liveness::deliveryBusySince(Clock::time_point since) {
    delivery_since_.store(since.time_since_epoch().count());
}

std::string Liveness::problem(Clock::time_point now) const {
    const Clock::time_point tick{Clock::duration(last_tick_.load())};
    if (now - tick > kDispatchStale) {
        return "派发任务已 " +
               std::to_string(
                   std::chrono::duration_cast<std::chrono::seconds>(now - tick).count()) +
               " 秒没有运行";
    }
    const Clock::rep since = delivery_since_.load();
    // Zero stands for no delivery in progress, so storing an epoch time_point ends the check.
    if (since != 0 && now - Clock::time_point{Clock::duration(since)} > kDeliveryStuck) {
        return "一条消息的处理已超过 " + std::to_string(kDeliveryStuck.count()) + " 秒未结束";
    }
    return {};
}

SystemdNotifier::SystemdNotifier() {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    active_ = socket != nullptr && *socket != '\0';
    uint64_t usec = 0;
    if (active_ && sd_watchdog_enabled(0, &usec) > 0) {
        watchdog_ = std::chrono::microseconds(usec);
    }
}

void SystemdNotifier::send(const std::string& state) {
    if (active_) sd_notify(0, state.c_str());
}

void SystemdNotifier::ready(const std::string& status) {
    last_status_ = status;
    last_ping_ = Clock::now();
    send("READY=1\nSTATUS=" + status);
}

void SystemdNotifier::stopping() { send("STOPPING=1\nSTATUS=正在停止"); }

bool SystemdNotifier::watchdog(const std::string& problem, const std::string& status,
                               Clock::time_point now) {
    const std::string shown = problem.empty() ? status : status + "；" + problem;
    std::string state;
    if (shown != last_status_) {
        state = "STATUS=" + shown;
        last_status_ = shown;
    }
    // Pinging at half the timeout leaves slack for a late call: with 30 s, a ping is due 15 s
    // after the last.
    const bool due = watchdog_.count() > 0 && now - last_ping_ >= watchdog_ / 2;
    const bool ping = due && problem.empty();
    if (ping) {
        state = state.empty() ? "WATCHDOG=1" : "WATCHDOG=1\n" + state;
        // Left untouched while a problem holds back the ping, so the first call after it clears
        // pings at once.
        last_ping_ = now;
    }
    if (!state.empty()) send(state);
    return ping;
}
