/*
 * Forwards locks, conditions and threads to pthreads. Lock and condition calls work on the pthread
 * object embedded in the caller's record, while a thread travels as a pthread_t packed into a
 * pointer-sized handle, which OSThreadStart fills and OSThreadJoin unpacks. Only the timed sleep,
 * start and join return error numbers; the other calls discard them.
 */
#include "OSThreads.h"

#include <cerrno>
#include <cstring>
#include <ctime>

namespace quillon {
inline namespace OSThreads {

static_assert(sizeof(::pthread_t) <= sizeof(TOSThreadHandle), "pthread_t must fit a handle");

namespace {

TOSThreadHandle ToHandle(::pthread_t t) {
  // Cleared first, so that bytes a smaller pthread_t leaves uncopied are still defined.
  TOSThreadHandle h = nullptr;
  std::memcpy(&h, &t, sizeof t);
  return h;
}

::pthread_t FromHandle(TOSThreadHandle h) {
  ::pthread_t t;
  std::memcpy(&t, &h, sizeof t);
  return t;
}

}  // namespace

void OSLockInit(TOSLock *lock) noexcept { ::pthread_mutex_init(&lock->m, nullptr); }
void OSLockDone(TOSLock *lock) noexcept { ::pthread_mutex_destroy(&lock->m); }
void OSLockAcquire(TOSLock *lock) noexcept { ::pthread_mutex_lock(&lock->m); }
void OSLockRelease(TOSLock *lock) noexcept { ::pthread_mutex_unlock(&lock->m); }

// The default condition clock is CLOCK_REALTIME, the clock of absolute waits.
void OSConditionInit(TOSCondition *cond) noexcept { ::pthread_cond_init(&cond->c, nullptr); }
void OSConditionDone(TOSCondition *cond) noexcept { ::pthread_cond_destroy(&cond->c); }
void OSConditionWake(TOSCondition *cond) noexcept { ::pthread_cond_signal(&cond->c); }
void OSConditionWakeAll(TOSCondition *cond) noexcept { ::pthread_cond_broadcast(&cond->c); }

void OSConditionSleep(TOSCondition *cond, TOSLock *lock) noexcept {
  ::pthread_cond_wait(&cond->c, &lock->m);
}

int OSConditionSleepUntil(TOSCondition *cond, TOSLock *lock, int64_t sec, int32_t nsec) noexcept {
  // 999999999 passes; 1000000000 returns EINVAL at once, without releasing the lock.
  if (nsec < 0 || nsec >= 1000000000)
    return EINVAL;
  struct ::timespec ts;
  ts.tv_sec = static_cast<time_t>(sec);
  ts.tv_nsec = nsec;
  return ::pthread_cond_timedwait(&cond->c, &lock->m, &ts);
}

int OSThreadStart(TOSThreadProc proc, void *param, TOSThreadHandle *handle) noexcept {
  ::pthread_t t;
  *handle = nullptr;
  // The new thread may run before *handle is filled in below, so proc must not count on finding it
  // there.
  int err = ::pthread_create(&t, nullptr, proc, param);
  if (err != 0)
    return err;
  *handle = ToHandle(t);
  return 0;
}

int OSThreadJoin(TOSThreadHandle handle) noexcept {
  // Null means no thread, so it is turned away before being unpacked into a pthread_t.
  if (!handle)
    return EINVAL;
  return ::pthread_join(FromHandle(handle), nullptr);
}

}  // namespace OSThreads
}  // namespace quillon
