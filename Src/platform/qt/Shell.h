// Opening a document or an address with the desktop's preferred program.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace quillon {
inline namespace Shell {

// Called on the main thread with the reason when a program ShellOpen started
// ends with a failure.
using TShellFailedEvent = std::function<void(const std::string &AReason)>;

// Starts xdg-open with ATarget (a file or an address) in the folder
// ADirectory, without a shell, in a session of its own, and without waiting
// for it. False, with the reason in AError, when it cannot be started. Its
// end is watched on the main thread's event loop (the application object
// must exist), or by a thread that waits for it where the kernel gives no
// process descriptor: a non-zero exit status or a signal calls AOnFailed,
// when set, on the main thread with the reason, such as "xdg-open exited
// with status 3" when no program can open the target. A child still running
// when the application object goes is left to run.
bool ShellOpen(const std::string &ATarget, const std::string &ADirectory, std::string &AError,
               TShellFailedEvent AOnFailed = nullptr);

// How ShellOpen opens a process descriptor for the child it watches: the
// kernel's pidfd_open, giving a descriptor, or -1 with errno set. Tests put
// one in its place that refuses, as kernels before 5.3 and some seccomp
// filters do.
using TPidfdOpen = int (*)(pid_t APid);
extern TPidfdOpen ShellPidfdOpen;

}  // namespace Shell
}  // namespace quillon
