// Shared by the transcoder-record tests: FFmpeg loaded once per program and a
// capture of what reaches FFmpeg's log function.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AVLogCapture.h"
#include "FFLoad.h"

namespace quillon::qrec {

// Loads the encoder library set from the test build (once per program).
void LoadFFmpeg();

using LogLine = qtest::AVLogLine;

// Captures every av_log call of the process while it lives, at the trace
// level (FFmpeg loaded first).
class LogCapture : public qtest::AVLogCapture {
 public:
  LogCapture() : qtest::AVLogCapture(Loaded()) {}

 private:
  static Setup Loaded() {
    LoadFFmpeg();
    return {.level = AV_LOG_TRACE};
  }
};

// Captures the lines that reach the log worker's OnLog while it lives
// (delivered synchronously on the logging thread).
class LoggerCapture {
 public:
  LoggerCapture();
  ~LoggerCapture();
  struct Entry {
    TObject *sender;
    TLogLevel level;
    std::string text;  // without the line's prefixes and line end
  };
  std::vector<Entry> Entries();
  std::vector<std::string> Texts();
};

}  // namespace quillon::qrec
