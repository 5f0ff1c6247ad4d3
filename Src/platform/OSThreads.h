// Threads, locks and condition variables of the operating system, in the
// shape the pthread-style layer of the foundation expects: a lock that is
// only ever taken exclusively, a condition variable bound to the wall clock
// (absolute waits are in seconds and nanoseconds since the Unix epoch), and
// threads that are started at once and joined once.
#pragma once

#include <pthread.h>

#include <cstdint>

namespace quillon {
inline namespace OSThreads {

// A plain record embedded in its owner; statically initialised records need
// no init call, and none needs freeing beyond OSLockDone.
struct TOSLock {
  ::pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
};

struct TOSCondition {
  ::pthread_cond_t c = PTHREAD_COND_INITIALIZER;
};

// An opaque thread handle; nullptr while no thread is attached.
using TOSThreadHandle = void *;
using TOSThreadProc = void *(*)(void *);

void OSLockInit(TOSLock *lock) noexcept;
void OSLockDone(TOSLock *lock) noexcept;
void OSLockAcquire(TOSLock *lock) noexcept;
void OSLockRelease(TOSLock *lock) noexcept;

void OSConditionInit(TOSCondition *cond) noexcept;
void OSConditionDone(TOSCondition *cond) noexcept;
void OSConditionWake(TOSCondition *cond) noexcept;
void OSConditionWakeAll(TOSCondition *cond) noexcept;
// Releases the lock, sleeps until woken (spurious wake-ups happen), takes the
// lock again.
void OSConditionSleep(TOSCondition *cond, TOSLock *lock) noexcept;
// As OSConditionSleep, but at most until the absolute wall-clock time
// sec:nsec. Returns 0 when woken, ETIMEDOUT when the time passed, another
// errno value (EINVAL for a bad time) otherwise.
int OSConditionSleepUntil(TOSCondition *cond, TOSLock *lock, int64_t sec, int32_t nsec) noexcept;

// Starts proc(param) on a new thread with the default stack. Returns 0 and
// the handle, or the system's (positive) error number with *handle nullptr.
int OSThreadStart(TOSThreadProc proc, void *param, TOSThreadHandle *handle) noexcept;
// Waits without limit for the thread to end and releases its handle.
// Returns 0, or the system's error number (the handle stays valid).
int OSThreadJoin(TOSThreadHandle handle) noexcept;

}  // namespace OSThreads
}  // namespace quillon
