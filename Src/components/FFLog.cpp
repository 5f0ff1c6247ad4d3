#include "FFLog.h"

#include <atomic>
#include <mutex>

namespace quillon {
inline namespace FFLog {

namespace {
std::mutex gLoggerLock;
int gLoggerCount = 0;  // guarded by gLoggerLock
std::atomic<uint64_t> gNextHandlerId{1};

// The handler a logger gives the worker: the application's handler, marked
// with the logger's generation so that the logger later recognises it.
struct TLoggerHandler {
  uint64_t Id;
  TLogEvent Inner;
  void operator()(TObject *Sender, int AThreadID, TLogLevel ALogLevel, const std::string &ALogMsg) const {
    Inner(Sender, AThreadID, ALogLevel, ALogMsg);
  }
};
}  // namespace

TFFLogger::TFFLogger(TComponent *AOwner) : TFFBaseComponent(AOwner) {
  std::lock_guard<std::mutex> g(gLoggerLock);
  if (gLoggerCount > 0)
    throw EAssertionFailed("Allow creating only one instance of TFFLogger.", "FFLog", 92);
  ++gLoggerCount;
}

TFFLogger::~TFFLogger() {
  {
    std::lock_guard<std::mutex> g(gLoggerLock);
    --gLoggerCount;
  }
  if (FOnLog && FFLogger) {
    TLogEvent cur = FFLogger->OnLog();
    const TLoggerHandler *h = cur.target<TLoggerHandler>();
    if (h && h->Id == FHandlerId) FFLogger->SetOnLog(nullptr);
  }
}

void TFFLogger::SetOnLog(TLogEvent AValue) {
  FOnLog = AValue;
  if (!AValue) {
    FHandlerId = 0;
    FFLogger->SetOnLog(nullptr);
    return;
  }
  FHandlerId = gNextHandlerId.fetch_add(1);
  FFLogger->SetOnLog(TLoggerHandler{FHandlerId, std::move(AValue)});
}

int LoggerCount() {
  std::lock_guard<std::mutex> g(gLoggerLock);
  return gLoggerCount;
}

}  // namespace FFLog
}  // namespace quillon
