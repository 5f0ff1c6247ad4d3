#include "IOThreadMask.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>

namespace quillon {
inline namespace IOThreadMask {

namespace {

bool PipePending() {
  sigset_t pending;
  return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

}  // namespace

TIOThreadMask::TIOThreadMask() : FPipePending(PipePending()) {
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &block, &FOld);
}

TIOThreadMask::~TIOThreadMask() {
  // A SIGPIPE that our writes raised is consumed here; it would otherwise be
  // delivered (and end the process) as soon as the old mask comes back.
  if (!FPipePending && PipePending()) {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    const timespec now{0, 0};
    while (sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &FOld, nullptr);
}

}  // namespace IOThreadMask
}  // namespace quillon
