/*
 * Collects the log worker's messages through its OnLog hook, with synchronous logging on and the
 * skipping of repeated lines off. FFLogger must exist for the capture's whole life.
 */
#include "LogWorkerCapture.h"

#include "AVUtilStubs.h"

namespace qtest {

using namespace quillon;

LogWorkerCapture::LogWorkerCapture() : synchronous_(FFLogger->Synchronous()), flags_(FFLogger->LogFlags()) {
  FFLogger->SetSynchronous(true);
  FFLogger->SetLogFlags(flags_ & ~AV_LOG_SKIP_REPEATED);
  FFLogger->SetOnLog([this](TObject *, int, TLogLevel, const std::string &msg) {
    std::lock_guard<std::mutex> g(lock_);
    lines_.push_back(msg);
  });
}

LogWorkerCapture::~LogWorkerCapture() {
  // The hook goes first because it holds this; then the saved flags and mode return.
  FFLogger->SetOnLog(nullptr);
  FFLogger->SetLogFlags(flags_);
  FFLogger->SetSynchronous(synchronous_);
}

std::vector<std::string> LogWorkerCapture::Lines() const {
  std::lock_guard<std::mutex> g(lock_);
  return lines_;
}

std::string LogWorkerCapture::Text() const {
  std::lock_guard<std::mutex> g(lock_);
  std::string out;
  for (const std::string &l : lines_) out += l + "\n";
  return out;
}

}  // namespace qtest
