// The real corvane-master binary for a black-box test: its settings in the environment, its log
// file in a temporary folder, and a stub `sudo` first on PATH that records its arguments and exits
// with a chosen status, so the real reboot can never run.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <iomanip>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cpu_pin.h"
#include "networkInfo.h"
#include "support/broker.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/wait.h"

// One record of the service's log file: its time, level and message (which may span lines).
struct ServiceRecord {
    std::chrono::system_clock::time_point at;
    std::string level;
    std::string text;
};

inline std::vector<ServiceRecord> parseLog(const std::string& content) {
    // Only the head is matched with the pattern: libstdc++'s regex recurses once per character
    // and would overflow the stack on the long lines that long device ids make.
    static const std::regex head(
        R"(^\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\.(\d{3})\] \[(\w+)\] \[thread \d+\] )");
    std::vector<ServiceRecord> records;
    std::istringstream lines(content);
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch m;
        const std::string start = line.substr(0, 96);
        if (std::regex_search(start, m, head)) {
            std::tm parts{};
            std::istringstream(m[1].str()) >> std::get_time(&parts, "%Y-%m-%d %H:%M:%S");
            parts.tm_isdst = -1;
            auto at = std::chrono::system_clock::from_time_t(std::mktime(&parts)) +
                      std::chrono::milliseconds(std::stoi(m[2].str()));
            records.push_back({at, m[3].str(), line.substr(m.length(0))});
        } else if (!records.empty()) {
            records.back().text += "\n" + line;
        }
    }
    return records;
}

class Service {
public:
    struct Options {
        std::map<std::string, std::string> env;
        int sudo_status = 0;
        bool with_broker_address = true;
        // Seconds the stub takes before it exits, as a real reboot command would.
        double sudo_seconds = 0;
    };

    Service(const Broker& broker, Options options)
        : Service(broker.address(), std::move(options)) {}
    explicit Service(const Broker& broker) : Service(broker.address(), Options{}) {}

    Service(const std::string& broker_address, Options options)
        : log_file_(dir_ / "log/log.log"), sudo_calls_(dir_ / "sudo.calls") {
        std::filesystem::create_directories(dir_ / "bin");
        const std::string stub = dir_ / "bin/sudo";
        writeFile(stub, "#!/bin/sh\necho \"$@\" >> '" + sudo_calls_ + "'\nsleep " +
                            std::to_string(options.sudo_seconds) + "\nexit " +
                            std::to_string(options.sudo_status) + "\n");
        ::chmod(stub.c_str(), 0755);
        const char* path = std::getenv("PATH");
        options.env["PATH"] = (dir_ / "bin") + ":" + (path != nullptr ? path : "/usr/bin:/bin");
        options.env.emplace("CORVANE_LOG_FILE", log_file_);
        // The tests run many services at once on one host, where each needs a CPU of its own for
        // its MQTT threads, as the settings file says; unset, they would all take the same one.
        options.env.emplace("CORVANE_MQTT_CPU", spreadCpu());
        if (options.with_broker_address) {
            options.env.emplace("CORVANE_BROKER_ADDRESS", broker_address);
        }
        std::vector<std::string> argv{masterBinary()};
        if (!std::string(CORVANE_EMULATOR).empty()) argv.insert(argv.begin(), CORVANE_EMULATOR);
        child_.emplace(argv, options.env, dir_ / "stdout", dir_ / "stderr");
    }

    // The binary under test: the one just built, or, for checking an installed package, the one
    // that CORVANE_TEST_MASTER_BIN names.
    static std::string masterBinary() {
        const char* installed = std::getenv("CORVANE_TEST_MASTER_BIN");
        return installed != nullptr && *installed != '\0' ? installed : CORVANE_MASTER_BIN;
    }

    // One of the CPUs this process may run on, taken in turn from a start that differs from test
    // process to test process.
    static std::string spreadCpu() {
        const std::vector<int> cpus = allowedCpuList();
        static std::atomic<unsigned> next{static_cast<unsigned>(::getpid())};
        return cpus.empty() ? "none" : std::to_string(cpus[next++ % cpus.size()]);
    }

    // The broker names the service by its client id, the host's IPv4 address.
    static std::string clientId() { return NetworkInfo::getip(); }

    // Waits until the broker has acknowledged the service's command subscription.
    bool waitUntilSubscribed(const Broker& broker, int times = 1) {
        return broker.waitForLog("Sending SUBACK to " + clientId(), times);
    }

    ChildProcess& process() { return *child_; }
    std::string log() const { return readFile(log_file_); }
    std::vector<ServiceRecord> records() const { return parseLog(log()); }
    std::vector<std::string> texts() const {
        std::vector<std::string> found;
        for (const auto& r : records()) found.push_back(r.text);
        return found;
    }
    std::string sudoCalls() const { return readFile(sudo_calls_); }

    // Records whose whole message is `text`; a plain search, so that polling a large log stays
    // cheap.
    int count(const std::string& text) const {
        const std::string content = log();
        const std::string needle = "] " + text + "\n";
        int seen = 0;
        for (auto at = content.find(needle); at != std::string::npos;
             at = content.find(needle, at + needle.size())) {
            const auto line = content.rfind('\n', at);
            const auto head = content.find("] [thread ", line == std::string::npos ? 0 : line);
            seen += head != std::string::npos && head + 10 <= at &&
                    content.find_first_not_of("0123456789", head + 10) == at;
        }
        return seen;
    }
    bool waitForRecord(const std::string& text, int times = 1,
                       std::chrono::milliseconds timeout = std::chrono::seconds(15)) const {
        return eventually([&] { return count(text) >= times; }, timeout);
    }

    // SIGINT, then the exit status (nothing if it did not end within the timeout).
    std::optional<int> interrupt(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        child_->signal(SIGINT);
        return child_->waitFor(timeout);
    }

private:
    TempDir dir_;
    std::string log_file_;
    std::string sudo_calls_;
    std::optional<ChildProcess> child_;
};
