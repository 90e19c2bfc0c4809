// A stand-in for systemd's notification socket: a datagram socket in a temporary folder that
// collects what a process sends with sd_notify, for tests to read.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.h"

class NotifySocket {
public:
    NotifySocket() : path_(dir_ / "notify") {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (fd_ < 0 || path_.size() >= sizeof(address.sun_path)) {
            throw std::runtime_error("no notification socket");
        }
        std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            throw std::runtime_error(std::string("cannot bind the notification socket: ") +
                                     std::strerror(errno));
        }
    }
    ~NotifySocket() { ::close(fd_); }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    // The value for NOTIFY_SOCKET.
    const std::string& path() const { return path_; }

    // The next datagram, or an empty string when none came within `timeout`.
    std::string next(std::chrono::milliseconds timeout) {
        pollfd waiting{fd_, POLLIN, 0};
        if (::poll(&waiting, 1, static_cast<int>(timeout.count())) != 1) return {};
        char buffer[4096];
        const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }

    // Every datagram that comes within `span`.
    std::vector<std::string> collect(std::chrono::milliseconds span) {
        std::vector<std::string> got;
        const auto end = std::chrono::steady_clock::now() + span;
        for (auto now = std::chrono::steady_clock::now(); now < end;
             now = std::chrono::steady_clock::now()) {
            std::string message =
                next(std::chrono::duration_cast<std::chrono::milliseconds>(end - now));
            if (!message.empty()) got.push_back(std::move(message));
        }
        return got;
    }

    // Waits up to `timeout` for a datagram holding the line `line` ("READY=1"); the ones before
    // it go to `before`.
    bool waitFor(const std::string& line, std::chrono::milliseconds timeout,
                 std::vector<std::string>* before = nullptr) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (auto now = std::chrono::steady_clock::now(); now < end;
             now = std::chrono::steady_clock::now()) {
            const std::string message =
                next(std::chrono::duration_cast<std::chrono::milliseconds>(end - now));
            if (hasLine(message, line)) return true;
            if (before != nullptr && !message.empty()) before->push_back(message);
        }
        return false;
    }

    static bool hasLine(const std::string& message, const std::string& line) {
        return ("\n" + message + "\n").find("\n" + line + "\n") != std::string::npos;
    }

private:
    TempDir dir_;
    std::string path_;
    int fd_ = -1;
};
