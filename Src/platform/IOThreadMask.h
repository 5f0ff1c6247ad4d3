// SIGPIPE in the threads that do a task's I/O.
//
// A write to a pipe or FIFO whose reader has gone raises SIGPIPE, whose
// default action ends the whole process. The library changes no signal's
// disposition: it blocks SIGPIPE in the writing thread instead, for as long
// as that thread does a task's I/O, so that the write fails with EPIPE and
// the task ends with that error.
#pragma once

#include <csignal>

namespace quillon {
inline namespace IOThreadMask {

// For the lifetime of the object the calling thread has SIGPIPE blocked. A
// SIGPIPE raised meanwhile on this thread is taken when the object ends,
// unless one was pending already (that one is the host's and stays). Not for
// use across threads; nests.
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

}  // namespace IOThreadMask
}  // namespace quillon
