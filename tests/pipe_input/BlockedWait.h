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

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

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

// Copies count bytes at address of this process (another thread's stack,
// say) into to; false, instead of a fault, when that memory has gone.
inline bool ReadOwnMemory(unsigned long long address, void *to, size_t count) {
  iovec local{to, count};
  iovec remote{reinterpret_cast<void *>(address), count};
  return ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(count);
}

// What descriptor fd of this process is, through its /proc name: the
// descriptor belongs to another thread, which may close it meanwhile.
inline bool FdStat(int fd, struct stat *st) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  return fd >= 0 && ::stat(path, st) == 0;
}

// The descriptor set (at most 16) of a thread in poll()/ppoll(), from the
// call's first two arguments; its count, 0 when it cannot be read.
inline size_t PolledFds(unsigned long long fds, unsigned long long nfds, pollfd (&set)[16]) {
  if (nfds == 0 || nfds > 16 || !ReadOwnMemory(fds, set, sizeof(pollfd) * nfds)) return 0;
  return static_cast<size_t>(nfds);
}

// Whether thread tid waits in poll()/ppoll() for `events` on a descriptor
// whose stat `is` accepts.
template <class Is>
bool ThreadPollsOn(pid_t tid, short events, Is is) {
  long nr;
  unsigned long long fds, nfds;
  if (!ThreadSyscall(tid, &nr, &fds, &nfds) || (nr != kSysPoll && nr != kSysPpoll)) return false;
  pollfd set[16];
  const size_t n = PolledFds(fds, nfds, set);
  for (size_t i = 0; i < n; ++i) {
    struct stat st {};
    if ((set[i].events & events) && FdStat(set[i].fd, &st) && is(st)) return true;
  }
  return false;
}

// Whether thread tid waits in poll()/ppoll() for `events` on a pipe or FIFO.
inline bool ThreadPollsAPipe(pid_t tid, short events) {
  return ThreadPollsOn(tid, events, [](const struct stat &st) { return S_ISFIFO(st.st_mode); });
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

// Runs ParseOptions on a thread of its own, serving this (the main) thread's
// queue meanwhile, as the parse logs through it.
class BackgroundParse {
 public:
  BackgroundParse(quillon::TCustomFFmpeg &task, const std::string &line)
      : thread_([this, &task, line] {
          tid_.store(static_cast<pid_t>(::syscall(SYS_gettid)));
          result_ = task.ParseOptions(line);
          done_.store(true);
        }) {}
  ~BackgroundParse() { Join(); }
  // The parsing thread's id (waits until it has one).
  pid_t Tid() const {
    while (!tid_.load()) std::this_thread::yield();
    return tid_.load();
  }
  int Join() {
    while (!done_.load()) quillon::CheckSynchronize(10);
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  std::atomic<pid_t> tid_{0};
  std::atomic<bool> done_{false};
  int result_ = 0;
  std::thread thread_;
};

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

// Whether text holds part.
inline bool Has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// The arguments of a followed by those of b.
inline std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace qtest
