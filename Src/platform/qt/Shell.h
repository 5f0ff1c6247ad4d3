// Opening a document or an address with the desktop's preferred program.
#pragma once

#include <string>

namespace quillon {
inline namespace Shell {

// Starts xdg-open with ATarget (a file or an address) in the folder
// ADirectory, without a shell and without waiting for it. False, with the
// reason in AError, when it cannot be started.
bool ShellOpen(const std::string &ATarget, const std::string &ADirectory, std::string &AError);

}  // namespace Shell
}  // namespace quillon
