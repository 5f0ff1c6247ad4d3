#include "SyncObjs.h"

#include <chrono>

namespace quillon {
inline namespace SyncObjs {

TWaitResult TSynchroObject::WaitFor(uint32_t) { return wrError; }

TEvent::TEvent(bool ManualReset, bool InitialState) : FManualReset(ManualReset), FState(InitialState) {}

void TEvent::SetEvent() {
  bool wakeMain;
  {
    // Notify under the lock: a waiter that wakes may free the event at once
    // (so nothing of the event is touched after the lock is released).
    std::lock_guard<std::mutex> lk(FMutex);
    FState = true;
    if (FManualReset)
      FCond.notify_all();
    else
      FCond.notify_one();
    wakeMain = FMainWaiting;
  }
  if (wakeMain) WakeMainThreadWaits();
}

void TEvent::ResetEvent() {
  std::lock_guard<std::mutex> lk(FMutex);
  FState = false;
}

bool TEvent::IsSet() const {
  std::lock_guard<std::mutex> lk(FMutex);
  return FState;
}

TWaitResult TEvent::TakeSignal() {
  if (!FManualReset) FState = false;
  return wrSignaled;
}

TWaitResult TEvent::WaitFor(uint32_t Timeout) {
  std::unique_lock<std::mutex> lk(FMutex);
  if (Timeout == INFINITE) {
    FCond.wait(lk, [this] { return FState; });
  } else if (!FCond.wait_for(lk, std::chrono::milliseconds(Timeout), [this] { return FState; })) {
    return wrTimeout;
  }
  return TakeSignal();
}

TMainWaitResult TEvent::MainThreadWaitFor(uint32_t Timeout) {
  if (!IsMainThread()) return WaitFor(Timeout) == wrSignaled ? mwSignaled : mwTimeout;
  {
    std::lock_guard<std::mutex> lk(FMutex);
    if (FState) {
      TakeSignal();
      return mwSignaled;
    }
    // Only the main thread waits here, so a flag is enough; from now on
    // SetEvent wakes the main thread's wait.
    FMainWaiting = true;
  }
  // The event's lock is taken inside the queue's lock here, and SetEvent
  // wakes the queue's waits only after it has released the event's lock.
  const bool queued = WaitForMainThreadWork(Timeout, [this] {
    std::lock_guard<std::mutex> lk(FMutex);
    return FState;
  });
  std::lock_guard<std::mutex> lk(FMutex);
  FMainWaiting = false;
  if (FState) {
    TakeSignal();
    return mwSignaled;
  }
  return queued ? mwSynchronize : mwTimeout;
}

}  // namespace SyncObjs
}  // namespace quillon
