// Opening a document or an address with the desktop's preferred program.
#pragma once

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
// must exist): a non-zero exit status or a signal calls AOnFailed, when set,
// with the reason, such as "xdg-open exited with status 3" when no program
// can open the target. A child still running when the application object
// goes is left to run.
bool ShellOpen(const std::string &ATarget, const std::string &ADirectory, std::string &AError,
               TShellFailedEvent AOnFailed = nullptr);

}  // namespace Shell
}  // namespace quillon
