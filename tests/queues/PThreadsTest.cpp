// The pthread-style layer: thread results, joins and timed condition waits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

#include <sys/resource.h>

#include <fstream>

#include "AVHeaders.h"
#include "w32pthreads.h"

namespace {

namespace q = quillon;

// Gives the absolute wall-clock time d from now, since the timed wait takes a deadline and not a
// duration. The count since the epoch is split into whole seconds and a remainder: 1500000000 ns
// becomes 1 s and 500000000 ns. The remainder stays below 1000000000, so it fits in 32 bits.
q::timespec AbsTimeIn(std::chrono::milliseconds d) {
  auto t = std::chrono::system_clock::now() + d;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  q::timespec ts;
  ts.tv_sec = ns / 1000000000;
  ts.tv_nsec = static_cast<int32_t>(ns % 1000000000);
  return ts;
}

TEST(PThreads, JoinStoresTheSignExtendedResult) {
  struct Case {
    q::TPThreadFunc func;
    intptr_t expected;
  };
  // The thread functions return a 32-bit int, but join stores a pointer-sized value. A negative
  // code such as -11 must come back as -11 and not as 4294967285, which zero extension would give.
  // The last case shows that an exception leaving the function becomes AVERROR_BUG.
  const Case cases[] = {
      {[](void *) { return AVERROR(EAGAIN); }, AVERROR(EAGAIN)},
      {[](void *) { return 0; }, 0},
      {[](void *) { return 7; }, 7},
      {[](void *) -> int { throw std::runtime_error("boom"); }, AVERROR_BUG},
  };
  for (const Case &c : cases) {
    q::pthread_t t;
    ASSERT_EQ(q::pthread_create(&t, nullptr, c.func, nullptr), 0);
    EXPECT_NE(t.handle, nullptr);
    // The filler has bits set above the low 32, so a join that wrote only half of the pointer
    // would fail the comparison.
    void *result = reinterpret_cast<void *>(intptr_t(0x5a5a5a5a5a5a));
    ASSERT_EQ(q::pthread_join(t, &result), 0);
    EXPECT_EQ(reinterpret_cast<intptr_t>(result), c.expected);
    EXPECT_EQ(t.handle, nullptr);
    // A record whose thread was joined has nothing left to join.
    EXPECT_EQ(q::pthread_join(t, &result), AVERROR(EINVAL));
  }
}

TEST(PThreads, ThreadSeesItsArgumentAndJoinPublishesItsWrites) {
  struct Shared {
    int in = 41;
    int out = 0;
  } s;
  q::pthread_t t;
  ASSERT_EQ(q::pthread_create(&t, nullptr,
                              [](void *p) {
                                auto *sh = static_cast<Shared *>(p);
                                sh->out = sh->in + 1;
                                return 0;
                              },
                              &s),
            0);
  // Passing null discards the result. The join also orders the thread's write before the read of
  // s.out, which therefore needs no lock.
  ASSERT_EQ(q::pthread_join(t, nullptr), 0);
  EXPECT_EQ(s.out, 42);
}

TEST(PThreads, TimedWaitInThePastTimesOut) {
  q::pthread_mutex_t m;
  q::pthread_cond_t c;
  q::pthread_mutex_init(&m, nullptr);
  q::pthread_cond_init(&c, nullptr);
  q::timespec past = AbsTimeIn(std::chrono::milliseconds(-1000));
  q::timespec epoch;  // 1970
  // The mutex is held again after each wait, whether it timed out or was refused, so one unlock
  // serves all three calls.
  q::pthread_mutex_lock(&m);
  EXPECT_EQ(q::pthread_cond_timedwait(&c, &m, &past), AVERROR(ETIMEDOUT));
  EXPECT_EQ(q::pthread_cond_timedwait(&c, &m, &epoch), AVERROR(ETIMEDOUT));
  // The deadline lies a second ahead, so it cannot be the cause of an early return: only tv_nsec,
  // one above its largest valid value of 999999999, is wrong.
  q::timespec bad = AbsTimeIn(std::chrono::milliseconds(1000));
  bad.tv_nsec = 1000000000;
  EXPECT_EQ(q::pthread_cond_timedwait(&c, &m, &bad), AVERROR(EINVAL));
  q::pthread_mutex_unlock(&m);
  q::pthread_cond_destroy(&c);
  q::pthread_mutex_destroy(&m);
}

TEST(PThreads, TimedWaitWokenBySignalReturnsZero) {
  struct Shared {
    q::pthread_mutex_t m;
    q::pthread_cond_t c;
    bool ready = false;
  } s;
  q::pthread_mutex_init(&s.m, nullptr);
  q::pthread_cond_init(&s.c, nullptr);
  q::pthread_t t;
  ASSERT_EQ(q::pthread_create(&t, nullptr,
                              [](void *p) {
                                auto *sh = static_cast<Shared *>(p);
                                q::pthread_mutex_lock(&sh->m);
                                // The flag changes under the mutex, so the main thread either sees
                                // it before waiting or is already waiting when the signal comes.
                                // No wakeup can be lost between its check and its wait.
                                sh->ready = true;
                                q::pthread_cond_signal(&sh->c);
                                q::pthread_mutex_unlock(&sh->m);
                                return 0;
                              },
                              &s),
            0);
  // A generous deadline: the wait must end by the signal, long before it.
  q::timespec deadline = AbsTimeIn(std::chrono::seconds(60));
  int r = 0;
  q::pthread_mutex_lock(&s.m);
  // Looping on the flag absorbs spurious wakeups. If the thread ran first, no wait happens and r
  // stays 0; a timeout or error ends the loop and shows in r.
  while (!s.ready && r == 0)
    r = q::pthread_cond_timedwait(&s.c, &s.m, &deadline);
  q::pthread_mutex_unlock(&s.m);
  EXPECT_EQ(r, 0);
  EXPECT_TRUE(s.ready);
  ASSERT_EQ(q::pthread_join(t, nullptr), 0);
}

TEST(PThreads, BroadcastWakesEveryWaiter) {
  struct Shared {
    q::pthread_mutex_t m;
    q::pthread_cond_t c;
    bool go = false;
    int woken = 0;
  } s;
  q::pthread_mutex_init(&s.m, nullptr);
  q::pthread_cond_init(&s.c, nullptr);
  q::pthread_t threads[4];
  for (auto &t : threads)
    ASSERT_EQ(q::pthread_create(&t, nullptr,
                                [](void *p) {
                                  auto *sh = static_cast<Shared *>(p);
                                  q::pthread_mutex_lock(&sh->m);
                                  // A thread that gets the mutex only after the broadcast finds go
                                  // set and skips the wait, so the count reaches 4 whatever order
                                  // the threads start in.
                                  while (!sh->go)
                                    q::pthread_cond_wait(&sh->c, &sh->m);
                                  sh->woken++;
                                  q::pthread_mutex_unlock(&sh->m);
                                  return 0;
                                },
                                &s),
              0);
  q::pthread_mutex_lock(&s.m);
  s.go = true;
  q::pthread_cond_broadcast(&s.c);
  q::pthread_mutex_unlock(&s.m);
  for (auto &t : threads)
    ASSERT_EQ(q::pthread_join(t, nullptr), 0);
  EXPECT_EQ(s.woken, 4);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// With no address space left for a stack, creation fails with the system's
// positive error number and leaves no handle. Run in a child process: the
// limit must not outlive the test.
// Leaves 1 MiB of address space beyond what the process uses, then tries to
// start a thread; exits with 0 when that failed as it should.
[[noreturn]] void CreateWithoutAddressSpace() {
  // The first field of statm is the total program size in pages, taken here as 4096 bytes each.
  // With 5000 pages the limit is 20480000 + 1048576 = 21528576 bytes.
  long pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  const rlim_t limit = static_cast<rlim_t>(pages) * 4096 + (1u << 20);
  struct rlimit lim;
  // The remaining 1 MiB is less than the usual 8 MiB default stack on Linux. The hard limit drops
  // too, and an unprivileged process cannot raise it again.
  lim.rlim_cur = lim.rlim_max = limit;
  if (setrlimit(RLIMIT_AS, &lim) != 0)
    std::_Exit(2);
  q::pthread_t t;
  // A non-null start value proves that the failing create clears the handle itself.
  t.handle = reinterpret_cast<void *>(1);
  int r = q::pthread_create(&t, nullptr, [](void *) { return 0; }, nullptr);
  // Exit code 1 means creation did not fail as expected, while 2 above means the limit could not
  // be set. _Exit skips destructors and exit handlers.
  std::_Exit(r > 0 && t.handle == nullptr ? 0 : 1);
}

TEST(PThreads, CreationFailureGivesThePositiveSystemError) {
  // In this style gtest runs the test binary afresh for the child instead of continuing from a
  // plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(CreateWithoutAddressSpace(), ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
