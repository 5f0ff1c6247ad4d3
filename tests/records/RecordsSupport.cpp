#include "RecordsSupport.h"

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
std::vector<LoggerCapture::Entry> g_logger_lines;

}  // namespace

void LoadFFmpeg() {
  ASSERT_TRUE(qtest::LoadFFmpegOnce());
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
