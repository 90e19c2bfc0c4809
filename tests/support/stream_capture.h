// Captures the process's standard output and standard error at the descriptor level, so lines
// written by any thread (and by the logger's console sink) are seen. Ends the capture on scope
// exit even when an assertion failed.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"

class StreamCapture {
public:
    StreamCapture() {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
    }
    ~StreamCapture() { finish(); }
    StreamCapture(const StreamCapture&) = delete;
    StreamCapture& operator=(const StreamCapture&) = delete;

    // Stops capturing; later calls return what was captured.
    void finish() {
        if (done_) return;
        done_ = true;
        out_ = testing::internal::GetCapturedStdout();
        err_ = testing::internal::GetCapturedStderr();
    }
    const std::string& out() {
        finish();
        return out_;
    }
    const std::string& err() {
        finish();
        return err_;
    }

private:
    bool done_ = false;
    std::string out_;
    std::string err_;
};
