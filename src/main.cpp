// corvane-master: the master node of a set of field devices reached through an MQTT broker.
// This file is the spine of the process: settings, the process-wide objects in their creation
// order, start-up, the wait for SIGINT and, through the objects' destructors, the shutdown.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "device_linked_list.h"
#include "mylog.h"
#include "networkInfo.h"
#include "taskrunner.h"

// Settings, filled from the environment at the very start of main, before any other thread reads
// them, and never changed afterwards.
std::string BROKER_ADDRESS;
std::string USERNAME;
std::string PASSWORD;
std::string LOG_FILE;

const std::string g_base_topic_prefix = "ser2ser/self-control";
const std::string publish_topic_prefix = "app2dev/";

namespace {

// The handler may only touch lock-free atomics; the log line for each caught signal is written
// later, by the main thread's wait loop or, for a signal that comes during shutdown, by
// signalLog's destructor, which runs after every object below has been torn down.
static_assert(std::atomic<int>::is_always_lock_free, "signal bookkeeping needs lock-free ints");
std::atomic<int> g_signals_caught{0};
std::atomic<int> g_last_signal{0};

void logCaughtSignals() {
    static int logged = 0;
    const int caught = g_signals_caught.load();
    auto& log = MyLog::get();
    for (; log && logged < caught; ++logged) {
        log->info("捕获到中断信号{}", g_last_signal.load());
    }
}

struct CaughtSignalLog {
    ~CaughtSignalLog() { logCaughtSignals(); }
} signalLog;

}  // namespace

std::string g_client_id;
std::atomic<bool> g_quit{false};
DeviceList deviceTree;
TaskRunner runner;

namespace {

std::string envOr(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : fallback;
}

// Reads the first line of the password file. Errors name the variable and the file, never the
// content.
bool readPasswordFile(const std::string& path, std::string& password) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::cerr << "corvane-master: CORVANE_PASSWORD_FILE: cannot read " << path << ": "
                  << std::strerror(errno) << std::endl;
        return false;
    }
    std::string content;
    char buffer[512];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            std::cerr << "corvane-master: CORVANE_PASSWORD_FILE: cannot read " << path << ": "
                      << std::strerror(errno) << std::endl;
            ::close(fd);
            return false;
        }
        if (n == 0) {
            break;
        }
        content.append(buffer, static_cast<std::size_t>(n));
        if (content.find('\n') != std::string::npos) {
            break;
        }
    }
    ::close(fd);
    std::string::size_type end = content.find('\n');
    if (end != std::string::npos) {
        content.resize(end);
    }
    if (!content.empty() && content.back() == '\r') {
        content.pop_back();
    }
    password = std::move(content);
    return true;
}

bool loadSettings() {
    BROKER_ADDRESS = envOr("CORVANE_BROKER_ADDRESS", "tcp://localhost:1883");
    USERNAME = envOr("CORVANE_USERNAME", "");
    LOG_FILE = envOr("CORVANE_LOG_FILE", self_device_mylog_path);
    const char* password = std::getenv("CORVANE_PASSWORD");
    const char* password_file = std::getenv("CORVANE_PASSWORD_FILE");
    if (password != nullptr && password_file != nullptr) {
        std::cerr << "corvane-master: CORVANE_PASSWORD and CORVANE_PASSWORD_FILE are both set; "
                     "set only one of them"
                  << std::endl;
        return false;
    }
    if (password_file != nullptr) {
        return readPasswordFile(password_file, PASSWORD);
    }
    PASSWORD = password != nullptr ? password : "";
    return true;
}

}  // namespace

void signalHandler(int signum) {
    g_last_signal.store(signum);
    g_signals_caught.fetch_add(1);
    g_quit.store(true);
}

int main() {
    if (!loadSettings()) {
        return 1;
    }

    struct sigaction action {};
    action.sa_handler = signalHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);

    spdlog::drop("my_logger");
    MyLog::init(LOG_FILE);

    g_client_id = NetworkInfo::getip();

    while (!g_quit.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        logCaughtSignals();
    }
    logCaughtSignals();
    return 0;
}
