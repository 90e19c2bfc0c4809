// The process-wide logger "my_logger": every line goes to the console and to a size-rotated log
// file. MyLog::init builds it once; MyLog::get hands it out. A failed init still leaves a
// console-only logger behind, so no caller ever meets an empty slot after init has run.
#pragma once

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cstddef>
#include <iostream>
#include <memory>
#include <string>

inline const std::string self_device_mylog_path = "/home/fieldop/corvane/master/log/log.log";

class MyLog {
public:
    MyLog() = delete;

    static void init(const std::string& log_file) {
        if (logger_) {
            return;
        }
        try {
            auto console_sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(
                spdlog::color_mode::automatic);
            console_sink->set_pattern(kConsolePattern);
            auto file_sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
                log_file, kMaxFileSize, kRotatedFiles, false);
            file_sink->set_pattern(kFilePattern);
            logger_ = std::make_shared<spdlog::logger>(
                kName, spdlog::sinks_init_list{console_sink, file_sink});
            spdlog::register_logger(logger_);
            logger_->set_level(spdlog::level::debug);
            logger_->flush_on(spdlog::level::info);
        } catch (const spdlog::spdlog_ex& ex) {
            std::cerr << "Log initialization failed: " << ex.what() << std::endl;
            if (!logger_) {
                useConsoleOnly();
            }
        }
    }

    static std::shared_ptr<spdlog::logger>& get() { return logger_; }

private:
    static constexpr const char* kName = "my_logger";
    static constexpr const char* kConsolePattern = "[%Y-%m-%d %H:%M:%S.%e] [%^%l%$] [thread %t] %v";
    static constexpr const char* kFilePattern = "[%Y-%m-%d %H:%M:%S.%e] [%l] [thread %t] %v";
    static constexpr std::size_t kMaxFileSize = 104857600;
    static constexpr std::size_t kRotatedFiles = 3;

    // Without a file the service must still run and still be heard on the console.
    static void useConsoleOnly() {
        auto console_sink =
            std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::automatic);
        console_sink->set_pattern(kConsolePattern);
        logger_ = std::make_shared<spdlog::logger>(kName, console_sink);
        logger_->set_level(spdlog::level::debug);
        logger_->flush_on(spdlog::level::info);
        try {
            spdlog::register_logger(logger_);
        } catch (const spdlog::spdlog_ex&) {
            // The name is taken; the logger works unregistered, which is all callers need.
        }
    }

    inline static std::shared_ptr<spdlog::logger> logger_;
};
