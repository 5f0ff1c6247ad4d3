// Threads stuck in a system call, and how to get them out.
//
// A read of a pipe, FIFO or descriptor whose writer has gone quiet, a write
// to one whose reader has, and the open of a FIFO that nobody opens from the
// other side all wait in the kernel, where no callback of the library that
// made the call is ever reached. Another thread can tell what a thread of
// this process waits in (Linux shows it under /proc), and can break the wait
// with a signal of our own: the call then fails with EINTR and its caller
// looks again at why it was made.
//
// The signal is a real-time signal that nobody in the process handles yet,
// taken on first use with a handler that does nothing (without SA_RESTART,
// so that the call is not silently resumed). No other signal's disposition
// is touched: a write to a pipe whose reader is gone is kept from raising
// SIGPIPE by blocking it in the writing thread only (TIOThreadMask).
#pragma once

#include <sys/types.h>

#include <csignal>

namespace quillon {
inline namespace BlockedCalls {

enum TBlockedCall {
  bcNone,     // running, or waiting on something that is no I/O
  bcRead,     // in a read, or an open for reading
  bcWrite,    // in a write, or an open for writing
  bcUnknown,  // the system does not say
};

struct TBlockedCallInfo {
  TBlockedCall Kind = bcNone;
  bool Open = false;         // the call is an open (no descriptor yet)
  bool RegularFile = false;  // a read or write of a regular file (never waits on a peer)
};

// The calling thread's id as the kernel knows it.
pid_t CurrentThreadId();

// What thread ATid of this process is in at this moment.
TBlockedCallInfo ThreadBlockedCall(pid_t ATid);

// Breaks the system call that thread ATid of this process waits in (it
// fails with EINTR; a thread that waits in none just runs the empty handler).
// False when no signal could be taken for it or the thread is gone.
bool BreakBlockedCall(pid_t ATid);

// For the lifetime of the object, the calling thread has SIGPIPE blocked and
// the breaking signal unblocked. A SIGPIPE raised meanwhile (a write to a
// pipe without a reader, which then fails with EPIPE) is taken when the
// object ends, unless one was pending already. Not for use across threads.
class TIOThreadMask {
 public:
  TIOThreadMask();
  ~TIOThreadMask();
  TIOThreadMask(const TIOThreadMask &) = delete;
  TIOThreadMask &operator=(const TIOThreadMask &) = delete;

 private:
  sigset_t FOld;
  bool FPipePending = false;
};

}  // namespace BlockedCalls
}  // namespace quillon
