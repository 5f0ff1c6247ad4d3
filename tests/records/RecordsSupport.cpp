#include "RecordsSupport.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "AVUtilStubs.h"
#include "FFLoad.h"
#include "FFmpegLoad.h"
#include "FoundationEnvironment.h"
#include "TestSupport.h"

namespace quillon::qrec {
namespace {

const bool kFoundation = qtest::RegisterFoundationEnvironment();

std::mutex g_lock;
std::vector<LogLine> g_lines;
std::vector<LoggerCapture::Entry> g_logger_lines;

void CaptureCallback(void *, int level, const char *fmt, va_list vl) {
  char buf[4096];
  std::vsnprintf(buf, sizeof buf, fmt, vl);
  std::lock_guard<std::mutex> guard(g_lock);
  g_lines.push_back({level, buf});
}

}  // namespace

void LoadFFmpeg() {
  ASSERT_TRUE(qtest::LoadFFmpegOnce());
}

LogCapture::LogCapture() {
  LoadFFmpeg();
  {
    std::lock_guard<std::mutex> guard(g_lock);
    g_lines.clear();
  }
  av_log_set_level(AV_LOG_TRACE);
  av_log_set_callback(CaptureCallback);
}

LogCapture::~LogCapture() {
  av_log_set_callback(av_log_default_callback);
  av_log_set_level(AV_LOG_INFO);
}

std::vector<LogLine> LogCapture::Lines() const {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_lines;
}

std::vector<std::string> LogCapture::Texts(int level) const {
  std::vector<std::string> out;
  for (const LogLine &l : Lines())
    if (l.level == level) out.push_back(l.text);
  return out;
}

LoggerCapture::LoggerCapture() {
  LoadFFmpeg();
  {
    std::lock_guard<std::mutex> guard(g_lock);
    g_logger_lines.clear();
  }
  FFLogger->SetTriggerEventInMainThread(false);
  FFLogger->SetSynchronous(true);
  FFLogger->SetLogLevel(llInfo);
  FFLogger->SetOnLog([](TObject *sender, int, TLogLevel level, const std::string &msg) {
    std::string text = msg;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    size_t end = text.rfind("] ");
    if (end != std::string::npos) text.erase(0, end + 2);
    std::lock_guard<std::mutex> guard(g_lock);
    g_logger_lines.push_back({sender, level, text});
  });
}

LoggerCapture::~LoggerCapture() {
  FFLogger->FlushRepeats();
  FFLogger->SetOnLog(nullptr);
  FFLogger->SetSynchronous(false);
  FFLogger->SetTriggerEventInMainThread(true);
}

std::vector<LoggerCapture::Entry> LoggerCapture::Entries() {
  FFLogger->FlushRepeats();
  std::lock_guard<std::mutex> guard(g_lock);
  return g_logger_lines;
}

std::vector<std::string> LoggerCapture::Texts() {
  std::vector<std::string> out;
  for (const Entry &e : Entries()) out.push_back(e.text);
  return out;
}

}  // namespace quillon::qrec
