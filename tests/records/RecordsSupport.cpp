#include "RecordsSupport.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "AVUtilStubs.h"
#include "FFLoad.h"
#include "FoundationEnvironment.h"
#include "TestSupport.h"

namespace quillon::qrec {
namespace {

const bool kFoundation = qtest::RegisterFoundationEnvironment();

std::mutex g_lock;
std::vector<LogLine> g_lines;

void CaptureCallback(void *, int level, const char *fmt, va_list vl) {
  char buf[4096];
  std::vsnprintf(buf, sizeof buf, fmt, vl);
  std::lock_guard<std::mutex> guard(g_lock);
  g_lines.push_back({level, buf});
}

}  // namespace

void LoadFFmpeg() {
  static const bool loaded = [] {
    FFLoader->SetLibraryPath(qtest::FFmpegLibDir());
    return FFLoader->Load(CEncoderLibraries);
  }();
  ASSERT_TRUE(loaded) << FFLoader->LastErrMsg();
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

}  // namespace quillon::qrec
