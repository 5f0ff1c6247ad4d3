// The logger component: the component face of the process-wide log worker
// FFLogger. Its properties read and write the worker's settings; only one
// logger component lives at a time.
#pragma once

#include "FFBaseComponent.h"
#include "FFLogWorker.h"
#include "SysUtils.h"

namespace quillon {
inline namespace FFLog {

// A failed run-time check that an application can catch: Message() is the
// check's text; Module() and Line() say where it is made.
class EAssertionFailed : public Exception {
 public:
  EAssertionFailed(const std::string &AMessage, const char *AModule, int ALine)
      : Exception(AMessage), FModule(AModule), FLine(ALine) {}
  const char *Module() const noexcept { return FModule; }
  int Line() const noexcept { return FLine; }

 private:
  const char *FModule;
  int FLine;
};

// Every property forwards to FFLogger, which must exist (the foundation is
// started) while a logger component lives.
class TFFLogger : public TFFBaseComponent {
 public:
  // Raises EAssertionFailed "Allow creating only one instance of TFFLogger."
  // while another logger component lives.
  explicit TFFLogger(TComponent *AOwner = nullptr);
  // Clears the worker's handler when it is still the one this logger set.
  ~TFFLogger() override;

  bool Active() const { return FFLogger->Active(); }
  void SetActive(bool Value) { FFLogger->SetActive(Value); }
  std::string LogFile() const { return FFLogger->LogFile(); }
  void SetLogFile(const std::string &Value) { FFLogger->SetLogFile(Value); }
  TLogLevel LogLevel() const { return FFLogger->LogLevel(); }
  void SetLogLevel(TLogLevel Value) { FFLogger->SetLogLevel(Value); }
  bool LogToFile() const { return FFLogger->LogToFile(); }
  void SetLogToFile(bool Value) { FFLogger->SetLogToFile(Value); }
  bool LogWithLevel() const { return FFLogger->LogWithLevel(); }
  void SetLogWithLevel(bool Value) { FFLogger->SetLogWithLevel(Value); }
  bool LogWithThreadID() const { return FFLogger->LogWithThreadID(); }
  void SetLogWithThreadID(bool Value) { FFLogger->SetLogWithThreadID(Value); }
  bool LogWithTime() const { return FFLogger->LogWithTime(); }
  void SetLogWithTime(bool Value) { FFLogger->SetLogWithTime(Value); }
  bool Synchronous() const { return FFLogger->Synchronous(); }
  void SetSynchronous(bool Value) { FFLogger->SetSynchronous(Value); }
  bool TriggerEventInMainThread() const { return FFLogger->TriggerEventInMainThread(); }
  void SetTriggerEventInMainThread(bool Value) { FFLogger->SetTriggerEventInMainThread(Value); }
  TLogEvent OnLog() const { return FFLogger->OnLog(); }
  void SetOnLog(TLogEvent AValue);

 private:
  TLogEvent FOnLog;
  // Tells this logger's handler apart from one set on the worker directly
  // (std::function has no equality): the worker gets a wrapper that carries
  // this logger's generation.
  uint64_t FHandlerId = 0;
};

// How many logger components live.
int LoggerCount();

}  // namespace FFLog
}  // namespace quillon
