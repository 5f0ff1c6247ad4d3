// A capture of the log worker's lines, for tests that check what a component's
// user receives through OnLog.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "FFLogWorker.h"

namespace qtest {

// The lines the log worker delivers while it lives, as OnLog hands them over
// (prefixes included, no line end added). Delivery is synchronous on the
// logging thread meanwhile, and repeated lines are not suppressed: a line an
// earlier test logged last would otherwise be held back as its repeat. The
// worker's settings are put back when it ends.
class LogWorkerCapture {
 public:
  LogWorkerCapture();
  ~LogWorkerCapture();
  LogWorkerCapture(const LogWorkerCapture &) = delete;
  LogWorkerCapture &operator=(const LogWorkerCapture &) = delete;

  std::vector<std::string> Lines() const;
  // Every line followed by a line feed, as one string.
  std::string Text() const;

 private:
  bool synchronous_;
  int flags_;
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
};

}  // namespace qtest
