// Shared by the transcoder-record tests: FFmpeg loaded once per program and a
// capture of what reaches FFmpeg's log function.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillon::qrec {

// Loads the encoder library set from the test build (once per program).
void LoadFFmpeg();

struct LogLine {
  int level;
  std::string text;
};

// Captures every av_log call of the process while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<LogLine> Lines() const;
  // The texts logged at exactly level.
  std::vector<std::string> Texts(int level) const;
};

}  // namespace quillon::qrec
