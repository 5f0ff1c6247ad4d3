// Run-time loading of shared libraries: dlopen (RTLD_NOW), dlsym and dlclose,
// with the loader's error of the last failed call kept per thread.
#pragma once

#include <cstdint>
#include <string>

namespace quillon {
inline namespace DynLib {

// A loaded library; 0 when nothing is loaded.
using HMODULE = std::uintptr_t;

// Loads a library by path (a name without '/' goes through the system's
// search order). 0 on failure; the error is then kept for this thread.
HMODULE LoadLibrary(const std::string &FileName);
// The address of an exported symbol, or nullptr (error kept for this thread).
void *GetProcAddress(HMODULE Handle, const char *ProcName);
// Releases a library; false on failure (error kept for this thread).
bool FreeLibrary(HMODULE Handle);

// The error of this thread's last failed call above: an errno-style number
// (ENOEXEC for a file that is not a loadable library of this machine) and the
// dynamic loader's own text.
int GetLastLoaderError();
std::string GetLastLoaderErrorText();

}  // namespace DynLib
}  // namespace quillon
