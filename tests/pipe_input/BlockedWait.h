// Waits until a thread of this process waits on a pipe or FIFO: in poll()
// or ppoll() on such a descriptor, the state in which the engine's I/O waits
// on its peer, seen from outside as a debugger would see it (the thread's
// current system call under /proc, x86_64 numbering).
#pragma once

#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include <gtest/gtest.h>

#include <memory>

#include "FFLogWorker.h"
#include "FFmpeg.h"
#include "FFmpegLoad.h"
#include "SyncObjs.h"

namespace qtest {

constexpr long kSysPoll = 7;
constexpr long kSysPpoll = 271;
constexpr long kSysNanosleep = 35;
constexpr long kSysClockNanosleep = 230;

// The system call thread tid is in now, with its first two arguments; false
// when it runs or is gone.
inline bool ThreadSyscall(pid_t tid, long *nr, unsigned long long *a0, unsigned long long *a1) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/syscall", static_cast<int>(tid));
  std::FILE *f = std::fopen(path, "r");
  if (!f) return false;
  const int got = std::fscanf(f, "%ld %llx %llx", nr, a0, a1);
  std::fclose(f);
  return got == 3 && *nr >= 0;
}

// Whether thread tid waits in poll()/ppoll() for `events` on a pipe or FIFO.
// The descriptor set lies in this process (on that thread's stack): it is
// copied with process_vm_readv, which fails instead of faulting when the
// thread has moved on meanwhile.
inline bool ThreadPollsAPipe(pid_t tid, short events) {
  long nr;
  unsigned long long fds, nfds;
  if (!ThreadSyscall(tid, &nr, &fds, &nfds) || (nr != kSysPoll && nr != kSysPpoll)) return false;
  if (nfds == 0 || nfds > 16) return false;
  pollfd set[16];
  iovec local{set, sizeof(pollfd) * nfds};
  iovec remote{reinterpret_cast<void *>(fds), sizeof(pollfd) * nfds};
  if (::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) != static_cast<ssize_t>(local.iov_len)) return false;
  for (unsigned long long i = 0; i < nfds; ++i) {
    // Through its /proc name: the descriptor belongs to another thread,
    // which may close it meanwhile.
    char fd_path[64];
    std::snprintf(fd_path, sizeof fd_path, "/proc/self/fd/%d", set[i].fd);
    struct stat st {};
    if ((set[i].events & events) && ::stat(fd_path, &st) == 0 && S_ISFIFO(st.st_mode)) return true;
  }
  return false;
}

// Whether thread tid is in one of the system calls `nrs`.
inline bool ThreadIn(pid_t tid, std::initializer_list<long> nrs) {
  long nr;
  unsigned long long a0, a1;
  if (!ThreadSyscall(tid, &nr, &a0, &a1)) return false;
  for (long n : nrs)
    if (n == nr) return true;
  return false;
}

template <class Pred>
bool SomeThread(Pred pred) {
  DIR *dir = ::opendir("/proc/self/task");
  if (!dir) return false;
  bool found = false;
  while (dirent *e = ::readdir(dir)) {
    const pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
    if (tid > 0 && pred(tid)) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// True once pred holds (serving the main thread's queue meanwhile, as the
// log lines of a run come through it); false when it has not after `limit`.
template <class Pred>
bool WaitFor(Pred pred, std::chrono::steady_clock::duration limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    quillon::CheckSynchronize(5);
  }
  return false;
}

// Some thread waits on a pipe or FIFO to read (POLLIN) or to write (POLLOUT).
inline bool WaitPolling(short events, std::chrono::steady_clock::duration limit = std::chrono::seconds(10)) {
  return WaitFor([&] { return SomeThread([&](pid_t tid) { return ThreadPollsAPipe(tid, events); }); }, limit);
}

// The fixture of the I/O tests: FFmpeg loaded, the log at the level of the
// interrupt callbacks' texts, tasks with time-outs of their own (ms, 0: off).
class IOTaskTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(LoadFFmpeg()); }
  void SetUp() override { quillon::FFLogger->SetLogLevel(quillon::llInfo); }
  static std::unique_ptr<quillon::TCustomFFmpeg> Task(int read_ms, int write_ms) {
    auto t = std::make_unique<quillon::TCustomFFmpeg>();
    t->FReadTimeout = read_ms;
    t->FWriteTimeout = write_ms;
    return t;
  }
};

}  // namespace qtest
