/*
 * Gives OS threads, locks and condition variables a pthread-shaped interface. A start puts the
 * function and its argument into the caller's record and passes that record to the trampoline,
 * which writes the result back into it; a join waits for the thread and then reads the result. The
 * mutex calls and the untimed condition calls return 0 whatever happens, so only start, join and
 * the timed wait can report a failure.
 */
#include "w32pthreads.h"

#include <cerrno>

#include "AVHeaders.h"

namespace quillon {
inline namespace w32pthreads {

namespace {

// The thread procedure: runs the function and keeps its result in the
// record. No exception may leave a thread; one that tries ends the thread
// with AVERROR_BUG as its result.
void *pthread_trampoline(void *param) {
  auto *thread = static_cast<pthread_t *>(param);
  int r;
  try {
    r = thread->func(thread->arg);
  } catch (...) {
    r = AVERROR_BUG;
  }
  thread->ret = static_cast<intptr_t>(r);
  return nullptr;
}

}  // namespace

int pthread_create(pthread_t *thread, const void *, TPThreadFunc func, void *arg) {
  thread->func = func;
  thread->arg = arg;
  thread->ret = 0;
  // The record is filled before the start, because the new thread may read it, and even write ret,
  // before this call returns.
  int err = OSThreadStart(pthread_trampoline, thread, &thread->handle);
  if (err != 0) {
    thread->handle = nullptr;
    return err;
  }
  return 0;
}

int pthread_join(pthread_t &thread, void **value_ptr) {
  if (!thread.handle)
    return AVERROR(EINVAL);
  int err = OSThreadJoin(thread.handle);
  if (err == EINVAL)
    return AVERROR(EINVAL);
  if (err != 0)
    return AVERROR(EDEADLK);
  // Without a handle, a second join of the same record gives AVERROR(EINVAL) instead of waiting
  // again. A failed join leaves the handle in place.
  thread.handle = nullptr;
  if (value_ptr)
    *value_ptr = reinterpret_cast<void *>(thread.ret);
  return 0;
}

int pthread_mutex_init(pthread_mutex_t *m, const void *) {
  OSLockInit(m);
  return 0;
}

int pthread_mutex_destroy(pthread_mutex_t *m) {
  OSLockDone(m);
  return 0;
}

int pthread_mutex_lock(pthread_mutex_t *m) {
  OSLockAcquire(m);
  return 0;
}

int pthread_mutex_unlock(pthread_mutex_t *m) {
  OSLockRelease(m);
  return 0;
}

int pthread_cond_init(pthread_cond_t *cond, const void *) {
  OSConditionInit(cond);
  return 0;
}

int pthread_cond_destroy(pthread_cond_t *cond) {
  OSConditionDone(cond);
  return 0;
}

int pthread_cond_signal(pthread_cond_t *cond) {
  OSConditionWake(cond);
  return 0;
}

int pthread_cond_broadcast(pthread_cond_t *cond) {
  OSConditionWakeAll(cond);
  return 0;
}

int pthread_cond_wait(pthread_cond_t *cond, pthread_mutex_t *mutex) {
  OSConditionSleep(cond, mutex);
  return 0;
}

int pthread_cond_timedwait(pthread_cond_t *cond, pthread_mutex_t *mutex, const timespec *abstime) {
  int err = OSConditionSleepUntil(cond, mutex, abstime->tv_sec, abstime->tv_nsec);
  if (err == 0)
    return 0;
  return err == ETIMEDOUT ? AVERROR(ETIMEDOUT) : AVERROR(EINVAL);
}

}  // namespace w32pthreads
}  // namespace quillon
