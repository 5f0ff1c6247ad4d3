#include "SyncObjs.h"

#include <chrono>

namespace quillon {
inline namespace SyncObjs {

TWaitResult TSynchroObject::WaitFor(uint32_t) { return wrError; }

TEvent::TEvent(bool ManualReset, bool InitialState) : FManualReset(ManualReset), FState(InitialState) {}

void TEvent::SetEvent() {
  // Notify under the lock: a waiter that wakes may free the event at once.
  std::lock_guard<std::mutex> lk(FMutex);
  FState = true;
  if (FManualReset)
    FCond.notify_all();
  else
    FCond.notify_one();
}

void TEvent::ResetEvent() {
  std::lock_guard<std::mutex> lk(FMutex);
  FState = false;
}

bool TEvent::IsSet() const {
  std::lock_guard<std::mutex> lk(FMutex);
  return FState;
}

TWaitResult TEvent::WaitFor(uint32_t Timeout) {
  std::unique_lock<std::mutex> lk(FMutex);
  if (Timeout == INFINITE) {
    FCond.wait(lk, [this] { return FState; });
  } else if (!FCond.wait_for(lk, std::chrono::milliseconds(Timeout), [this] { return FState; })) {
    return wrTimeout;
  }
  if (!FManualReset) FState = false;
  return wrSignaled;
}

}  // namespace SyncObjs
}  // namespace quillon
