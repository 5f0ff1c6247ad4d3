// Waits until a thread of this process waits in the kernel on a pipe, a
// FIFO or a descriptor (not a regular file): the state in which a run is
// stuck on its peer, seen from outside as a debugger would see it.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "BlockedCalls.h"
#include "SyncObjs.h"

namespace qtest {

inline bool SomeThreadBlockedIn(quillon::TBlockedCall kind) {
  DIR *dir = ::opendir("/proc/self/task");
  if (!dir) return false;
  bool found = false;
  while (dirent *e = ::readdir(dir)) {
    const pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
    if (tid <= 0) continue;
    const quillon::TBlockedCallInfo info = quillon::ThreadBlockedCall(tid);
    if (info.Kind == kind && !info.RegularFile) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// True once some thread waits in a call of that kind (serving the main
// thread's queue meanwhile, as the log lines of a run come through it);
// false when none has after `limit`.
inline bool WaitBlockedIn(quillon::TBlockedCall kind,
                          std::chrono::steady_clock::duration limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (SomeThreadBlockedIn(kind)) return true;
    quillon::CheckSynchronize(5);
  }
  return false;
}

}  // namespace qtest
