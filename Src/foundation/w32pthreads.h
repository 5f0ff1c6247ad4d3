// A small pthread-style layer for the transcoding engine: threads started
// and joined by record, non-recursive mutexes and condition variables, and a
// condition wait bounded by an absolute wall-clock time. Results are 0 or a
// negative FFmpeg error code, except pthread_create, which returns the
// system's (positive) error number.
#pragma once

#include <cstdint>

#include "OSThreads.h"

namespace quillon {
inline namespace w32pthreads {

using TPThreadFunc = int (*)(void *arg);

// One started thread. The record must stay where it is from pthread_create
// until pthread_join: the thread writes its result into it.
struct pthread_t {
  TOSThreadHandle handle = nullptr;
  TPThreadFunc func = nullptr;
  void *arg = nullptr;
  intptr_t ret = 0;
};

// Both are plain records embedded in their owner; neither needs freeing.
using pthread_mutex_t = TOSLock;
using pthread_cond_t = TOSCondition;

// An absolute time: seconds and nanoseconds since the Unix epoch.
struct timespec {
  int64_t tv_sec = 0;
  int32_t tv_nsec = 0;
};

int pthread_create(pthread_t *thread, const void *attr, TPThreadFunc func, void *arg);
// Waits for the thread, stores its function's result (sign-extended) into
// *value_ptr when given, and releases the handle. AVERROR(EINVAL) for a record
// without a thread, AVERROR(EDEADLK) when the wait fails otherwise.
int pthread_join(pthread_t &thread, void **value_ptr);

int pthread_mutex_init(pthread_mutex_t *m, const void *attr);
int pthread_mutex_destroy(pthread_mutex_t *m);
int pthread_mutex_lock(pthread_mutex_t *m);
int pthread_mutex_unlock(pthread_mutex_t *m);

int pthread_cond_init(pthread_cond_t *cond, const void *attr);
int pthread_cond_destroy(pthread_cond_t *cond);
int pthread_cond_signal(pthread_cond_t *cond);
int pthread_cond_broadcast(pthread_cond_t *cond);
int pthread_cond_wait(pthread_cond_t *cond, pthread_mutex_t *mutex);
// 0 when woken, AVERROR(ETIMEDOUT) once abstime has passed, AVERROR(EINVAL)
// on any other failure (a nanosecond field outside 0..999999999 included).
int pthread_cond_timedwait(pthread_cond_t *cond, pthread_mutex_t *mutex, const timespec *abstime);

}  // namespace w32pthreads
}  // namespace quillon
