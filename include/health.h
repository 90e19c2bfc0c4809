// Whether the service is alive, as systemd's watchdog needs to know it: not merely running, but
// dispatching and taking commands. The dispatch task marks every tick and the MQTT controller
// marks how long the message being delivered has been in our hands; a deadlock in either (two
// were found and fixed in this service) stops the ticks or leaves a delivery running, and then
// the pings stop and systemd restarts the service.
//
// SystemdNotifier speaks sd_notify only when NOTIFY_SOCKET is set (under systemd with
// Type=notify); otherwise every call does nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

class Liveness {
public:
    using Clock = std::chrono::steady_clock;
    // Longer than any pause of a healthy dispatch (it marks a tick every 100 ms, and every 1,000
    // messages during a pass) and than any command (a store rewrite of 100,000 devices takes
    // under a second), far shorter than WatchdogSec.
    static constexpr std::chrono::seconds kDispatchStale{10};
    static constexpr std::chrono::seconds kDeliveryStuck{10};

    explicit Liveness(Clock::time_point now = Clock::now());

    void dispatchTicked(Clock::time_point now = Clock::now());
    // When the delivery under way began, or Clock::time_point{} when none is.
    void deliveryBusySince(Clock::time_point since);

    // Empty while alive; otherwise what is wrong, for the status line.
    std::string problem(Clock::time_point now = Clock::now()) const;

private:
    std::atomic<Clock::rep> last_tick_;
    std::atomic<Clock::rep> delivery_since_{0};
};

class SystemdNotifier {
public:
    using Clock = std::chrono::steady_clock;

    // Reads NOTIFY_SOCKET and WATCHDOG_USEC (for this process only) once.
    SystemdNotifier();

    bool active() const { return active_; }
    // The watchdog interval systemd asked for; zero when it asked for none.
    std::chrono::microseconds watchdogInterval() const { return watchdog_; }

    void ready(const std::string& status);
    void stopping();
    // Pings the watchdog when half its interval has passed since the last ping and `problem`
    // is empty; the status line goes along either way, when it changed. True when it pinged.
    bool watchdog(const std::string& problem, const std::string& status,
                  Clock::time_point now = Clock::now());

private:
    void send(const std::string& state);

    bool active_ = false;
    std::chrono::microseconds watchdog_{0};
    Clock::time_point last_ping_{};
    std::string last_status_;
};
