// Synchronisation objects: events (manual or automatic reset, timed waits,
// and a main-thread wait that also ends when a call is queued for the main
// thread) and re-entrant critical sections.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "Classes.h"

namespace quillon {
inline namespace SyncObjs {

constexpr uint32_t INFINITE = 0xFFFFFFFFu;

enum TWaitResult { wrSignaled, wrTimeout, wrAbandoned, wrError, wrIOCompletion };

// What ended a main-thread wait for an event: the event, a call queued for
// the main thread (for the caller to serve, CheckSynchronize), or the time.
enum TMainWaitResult { mwSignaled, mwSynchronize, mwTimeout };

class TSynchroObject : public TObject {
 public:
  virtual void Acquire() {}
  virtual void Release() {}
  virtual TWaitResult WaitFor(uint32_t Timeout = INFINITE);
};

// An event: SetEvent signals it; a manual-reset event stays signalled until
// ResetEvent, an automatic one lets exactly one waiter through and resets.
class TEvent : public TSynchroObject {
 public:
  explicit TEvent(bool ManualReset = true, bool InitialState = false);
  TEvent(const TEvent &) = delete;
  TEvent &operator=(const TEvent &) = delete;

  void SetEvent();
  void ResetEvent();
  // Waits until the event is signalled or Timeout milliseconds have passed
  // (INFINITE: no limit; 0: just test).
  TWaitResult WaitFor(uint32_t Timeout = INFINITE) override;
  // On the main thread: waits as WaitFor does, but returns as soon as a call
  // is queued for the main thread, so that a main thread waiting for a
  // worker serves that worker's calls the moment they come. On another
  // thread: WaitFor (mwTimeout for any end but the event).
  TMainWaitResult MainThreadWaitFor(uint32_t Timeout);
  bool IsSet() const;
  bool ManualReset() const { return FManualReset; }

 private:
  // Takes the signal for a waiter that found the event set (FMutex held).
  TWaitResult TakeSignal();

  mutable std::mutex FMutex;
  std::condition_variable FCond;
  const bool FManualReset;
  bool FState;
  // The main thread waits in MainThreadWaitFor: SetEvent wakes it there.
  bool FMainWaiting = false;
};

// A manual-reset event that starts unsignalled.
class TSimpleEvent : public TEvent {
 public:
  TSimpleEvent() : TEvent(true, false) {}
};

// A critical section that the owning thread may enter again.
class TCriticalSection : public TSynchroObject {
 public:
  TCriticalSection() = default;
  TCriticalSection(const TCriticalSection &) = delete;
  TCriticalSection &operator=(const TCriticalSection &) = delete;

  void Acquire() override { FMutex.lock(); }
  void Release() override { FMutex.unlock(); }
  void Enter() { FMutex.lock(); }
  void Leave() { FMutex.unlock(); }
  bool TryEnter() { return FMutex.try_lock(); }
  // BasicLockable, so std::lock_guard / std::unique_lock work with it.
  void lock() { FMutex.lock(); }
  void unlock() { FMutex.unlock(); }
  bool try_lock() { return FMutex.try_lock(); }

 private:
  std::recursive_mutex FMutex;
};

}  // namespace SyncObjs
}  // namespace quillon
