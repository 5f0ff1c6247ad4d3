/*
 * Reads from /proc which system call a thread of this process is in, sorts it into read, write or
 * open, and can break it with a signal whose handler does nothing. The signal number is picked
 * once and shared: BreakBlockedCall sends it, and TIOThreadMask unblocks it in the thread that
 * does the I/O, so that it can be delivered there.
 */
#include "BlockedCalls.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace quillon {
inline namespace BlockedCalls {

namespace {

void IgnoreSignal(int) {}

// The breaking signal: the highest real-time signal that nobody handles,
// taken once; 0 when there is none.
int BreakSignal() {
  static int sig = 0;
  static std::once_flag once;
  std::call_once(once, [] {
    for (int s = SIGRTMAX; s >= SIGRTMIN; --s) {
      struct sigaction old {};
      if (sigaction(s, nullptr, &old) != 0) continue;
      // With SA_SIGINFO the handler is not in sa_handler, so the flag is tested first. An ignored
      // signal (SIG_IGN) counts as taken too.
      if ((old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL) continue;
      struct sigaction act {};
      act.sa_handler = IgnoreSignal;
      sigfillset(&act.sa_mask);
      act.sa_flags = 0;  // no SA_RESTART: the call fails with EINTR
      if (sigaction(s, &act, nullptr) == 0) {
        sig = s;
        break;
      }
    }
  });
  return sig;
}

// Reads /proc's line for the thread's current system call into nr and args;
// false when the thread runs, is gone, or the system does not say.
enum TSyscallState { ssRunning, ssInCall, ssUnknown };

TSyscallState ReadSyscall(pid_t tid, long *nr, unsigned long long args[6]) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/syscall", static_cast<int>(tid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  // ENOENT means that the thread has ended, which is reported as being in no call; other failures
  // leave the answer unknown.
  if (fd < 0) return errno == ENOENT ? ssRunning : ssUnknown;
  char line[256];
  const ssize_t n = ::read(fd, line, sizeof line - 1);
  ::close(fd);
  if (n <= 0) return ssUnknown;
  line[n] = '\0';
  // "running", "-1 sp pc" (not in a call), or "nr a0 a1 a2 a3 a4 a5 sp pc".
  if (std::sscanf(line, "%ld %llx %llx %llx %llx %llx %llx", nr, &args[0], &args[1], &args[2], &args[3], &args[4],
                  &args[5]) != 7)
    return ssRunning;
  return *nr < 0 ? ssRunning : ssInCall;
}

TBlockedCallInfo OnDescriptor(TBlockedCall kind, unsigned long long fd) {
  TBlockedCallInfo info;
  info.Kind = kind;
  struct stat st {};
  // The range test comes before the cast, so that a register value such as 0xffffffff is not
  // turned into descriptor -1. If fstat fails, RegularFile stays false.
  info.RegularFile = fd <= 0x7fffffffULL && ::fstat(static_cast<int>(fd), &st) == 0 && S_ISREG(st.st_mode);
  return info;
}

TBlockedCallInfo OnOpen(unsigned long long flags) {
  TBlockedCallInfo info;
  // Only an access mode of exactly O_RDONLY is a read; O_RDWR is reported as bcWrite.
  info.Kind = (flags & O_ACCMODE) == O_RDONLY ? bcRead : bcWrite;
  info.Open = true;
  return info;
}

}  // namespace

pid_t CurrentThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

TBlockedCallInfo ThreadBlockedCall(pid_t ATid) {
  long nr = -1;
  unsigned long long a[6] = {};
  switch (ReadSyscall(ATid, &nr, a)) {
    case ssRunning:
      return {};
    case ssUnknown: {
      TBlockedCallInfo info;
      info.Kind = bcUnknown;
      return info;
    }
    case ssInCall:
      break;
  }
  switch (nr) {
#ifdef SYS_read
    case SYS_read:
#endif
    case SYS_readv:
    case SYS_pread64:
    case SYS_preadv:
      return OnDescriptor(bcRead, a[0]);
#ifdef SYS_write
    case SYS_write:
#endif
    case SYS_writev:
    case SYS_pwrite64:
    case SYS_pwritev:
      return OnDescriptor(bcWrite, a[0]);
#ifdef SYS_open
    case SYS_open:
      return OnOpen(a[1]);
#endif
    case SYS_openat:
      // The flags are the third argument here, after the directory descriptor and the path; in
      // open they are the second.
      return OnOpen(a[2]);
    default:
      return {};
  }
}

bool BreakBlockedCall(pid_t ATid) {
  const int sig = BreakSignal();
  // True means that the signal was sent, not that a call was broken.
  return sig != 0 && ::syscall(SYS_tgkill, static_cast<pid_t>(::getpid()), ATid, sig) == 0;
}

TIOThreadMask::TIOThreadMask() {
  sigset_t pending;
  // Noted before SIGPIPE is blocked, so that the destructor can leave a signal that was already
  // pending where it is.
  if (sigpending(&pending) == 0) FPipePending = sigismember(&pending, SIGPIPE) == 1;
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &block, &FOld);
  if (const int sig = BreakSignal()) {
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, sig);
    pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
  }
}

TIOThreadMask::~TIOThreadMask() {
  if (!FPipePending) {
    sigset_t pending;
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      // The zero timeout takes a pending SIGPIPE or returns at once. This must happen before the
      // old mask comes back: an unblocked SIGPIPE would be delivered and by default end the
      // process.
      const timespec now{0, 0};
      while (sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
  }
  pthread_sigmask(SIG_SETMASK, &FOld, nullptr);
}

}  // namespace BlockedCalls
}  // namespace quillon
