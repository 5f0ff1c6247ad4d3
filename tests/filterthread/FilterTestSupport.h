// Shared by the filter-thread tests: FFmpeg loaded once per program, a
// capture of FFmpeg's log lines and of the log worker's lines.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "AVUtilStubs.h"
#include "FFLoad.h"
#include "FFLogWorker.h"
#include "FFmpegLoad.h"
#include "FoundationEnvironment.h"
#include "TestSupport.h"

namespace quillon::fttest {

inline void LoadFFmpeg() {
  ASSERT_TRUE(qtest::LoadFFmpegOnce());
}

struct LogLine {
  int level;
  std::string text;
};

// Every av_log line of the process while it lives, and the log worker's
// lines (delivered synchronously).
class LogCapture {
 public:
  LogCapture() {
    LoadFFmpeg();
    {
      std::lock_guard<std::mutex> g(Mutex());
      Lines_().clear();
    }
    av_log_set_callback(Callback);
    synchronous_ = FFLogger->Synchronous();
    flags_ = FFLogger->LogFlags();
    level_ = FFLogger->LogLevel();
    FFLogger->SetSynchronous(true);
    FFLogger->SetLogFlags(flags_ & ~AV_LOG_SKIP_REPEATED);
    FFLogger->SetLogLevel(llTrace);
    FFLogger->SetOnLog([](TObject *, int, TLogLevel level, const std::string &msg) {
      std::lock_guard<std::mutex> g(Mutex());
      Lines_().push_back({LogLevelToInt(level) | kWorker, msg});
    });
  }
  ~LogCapture() {
    av_log_set_callback(av_log_default_callback);
    FFLogger->SetOnLog(nullptr);
    FFLogger->SetLogFlags(flags_);
    FFLogger->SetLogLevel(level_);
    FFLogger->SetSynchronous(synchronous_);
  }
  // Lines of the log worker carry this bit in their level.
  static constexpr int kWorker = 1 << 20;

  std::vector<LogLine> Lines() const {
    std::lock_guard<std::mutex> g(Mutex());
    return Lines_();
  }
  // How many lines at level contain text.
  int Count(int level, const std::string &text) const {
    int n = 0;
    for (const LogLine &l : Lines())
      if (l.level == level && l.text.find(text) != std::string::npos) n++;
    return n;
  }
  bool Has(const std::string &text) const {
    for (const LogLine &l : Lines())
      if (l.text.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  static std::mutex &Mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<LogLine> &Lines_() {
    static std::vector<LogLine> l;
    return l;
  }
  static void Callback(void *, int level, const char *fmt, va_list vl) {
    char buf[4096];
    std::vsnprintf(buf, sizeof buf, fmt, vl);
    std::lock_guard<std::mutex> g(Mutex());
    Lines_().push_back({level, buf});
  }
  bool synchronous_ = false;
  int flags_ = 0;
  TLogLevel level_ = llInfo;
};

}  // namespace quillon::fttest
