// File, time, string and process routines shared by the foundation; here the
// routines that load libraries and bind their entry points by name.
#pragma once

#include <cstdint>
#include <string>

#include "DynLib.h"

namespace quillon {
inline namespace MyUtils {

// A string that holds a path or a file name.
using TPathFileName = std::string;

// Loads FileName from the folder Path when Path is given and holds the file,
// otherwise by FileName alone through the system's search order. Returns 0 on
// failure and then sets ErrCode (left untouched on success).
HMODULE MyLoadLibrary(const std::string &Path, const std::string &FileName, std::uint32_t &ErrCode);
bool MyFreeLibrary(HMODULE Handle);

// Looks ProcName up in the library and stores its address, or nullptr, in
// Proc. A required entry point that is missing raises Exception with
// "Load function %s@%s error: %s".
void FixupStub(const std::string &LibName, HMODULE Handle, const std::string &ProcName, void *&Proc,
               bool Optional);

template <class F>
void FixupStub(const std::string &LibName, HMODULE Handle, const std::string &ProcName, F *&Proc,
               bool Optional) {
  void *p = nullptr;
  try {
    FixupStub(LibName, Handle, ProcName, p, Optional);
  } catch (...) {
    Proc = nullptr;
    throw;
  }
  Proc = reinterpret_cast<F *>(p);
}

// The same for an exported variable: its address goes to *Ptr; a required one
// that is missing raises "Load variable %s@%s error: %s".
void LoadVariable(const std::string &LibName, HMODULE Handle, const std::string &VarName, void **Ptr,
                  bool Optional);

}  // namespace MyUtils
}  // namespace quillon
