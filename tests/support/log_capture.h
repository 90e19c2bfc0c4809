// Captures what the real process-wide logger writes, record by record, by adding a sink to it for
// the lifetime of the capture. The logger is set up once per test process with its file in a
// temporary folder.
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "mylog.h"

struct LogRecord {
    spdlog::level::level_enum level;
    std::string text;
    // The writing thread's OS id; not part of the comparison.
    std::size_t thread = 0;

    bool operator==(const LogRecord& other) const {
        return level == other.level && text == other.text;
    }
};

inline std::ostream& operator<<(std::ostream& out, const LogRecord& record) {
    return out << "[" << spdlog::level::to_string_view(record.level).data() << "] " << record.text;
}

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<LogRecord> records() {
        std::lock_guard<std::mutex> lock(mutex_);
        return records_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        records_.clear();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        records_.push_back(
            {msg.level, std::string(msg.payload.data(), msg.payload.size()), msg.thread_id});
    }
    void flush_() override {}

private:
    std::vector<LogRecord> records_;
};

inline void initTestLogger() {
    static const std::string path = (std::filesystem::temp_directory_path() /
                                     ("corvane-test-" + std::to_string(::getpid()) + ".log"))
                                        .string();
    if (!MyLog::get()) {
        MyLog::init(path);
        std::atexit([] { std::filesystem::remove(path); });
    }
}

class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<CaptureSink>()) {
        initTestLogger();
        MyLog::get()->sinks().push_back(sink_);
    }
    ~LogCapture() {
        auto& sinks = MyLog::get()->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogRecord> records() const { return sink_->records(); }
    // The texts of the records at `level`, in order.
    std::vector<std::string> texts(spdlog::level::level_enum level) const {
        std::vector<std::string> found;
        for (const LogRecord& r : records()) {
            if (r.level == level) found.push_back(r.text);
        }
        return found;
    }
    bool has(spdlog::level::level_enum level, const std::string& text) const {
        const auto all = texts(level);
        return std::find(all.begin(), all.end(), text) != all.end();
    }
    void clear() { sink_->clear(); }

private:
    std::shared_ptr<CaptureSink> sink_;
};
