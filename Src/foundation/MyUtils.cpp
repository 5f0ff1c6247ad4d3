#include "MyUtils.h"

#include <filesystem>
#include <system_error>

#include "SysUtils.h"

namespace quillon {
inline namespace MyUtils {

namespace {

bool IsRegularFile(const std::string &Path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(Path, ec);
}

std::string JoinPath(const std::string &Path, const std::string &FileName) {
  if (!Path.empty() && Path.back() == '/') return Path + FileName;
  return Path + "/" + FileName;
}

// Fmt is the message frame: "Load function %s@%s error: %s" or its variable form.
void *LookUp(const std::string &LibName, HMODULE Handle, const std::string &Name, bool Optional,
             const char *Fmt) {
  void *p = GetProcAddress(Handle, Name.c_str());
  if (!p && !Optional)
    throw Exception(Fmt, Name, LibName, GetLastLoaderErrorText());
  return p;
}

}  // namespace

HMODULE MyLoadLibrary(const std::string &Path, const std::string &FileName, std::uint32_t &ErrCode) {
  // The library's own dependencies are found by their sonames: the loader
  // loads them first, from the same folder, so neither the current folder nor
  // PATH takes part in the search here.
  HMODULE h;
  if (!Path.empty() && IsRegularFile(JoinPath(Path, FileName)))
    h = LoadLibrary(JoinPath(Path, FileName));
  else
    h = LoadLibrary(FileName);
  if (h == 0) ErrCode = static_cast<std::uint32_t>(GetLastLoaderError());
  return h;
}

bool MyFreeLibrary(HMODULE Handle) { return FreeLibrary(Handle); }

void FixupStub(const std::string &LibName, HMODULE Handle, const std::string &ProcName, void *&Proc,
               bool Optional) {
  Proc = nullptr;
  Proc = LookUp(LibName, Handle, ProcName, Optional, "Load function %s@%s error: %s");
}

void LoadVariable(const std::string &LibName, HMODULE Handle, const std::string &VarName, void **Ptr,
                  bool Optional) {
  *Ptr = nullptr;
  *Ptr = LookUp(LibName, Handle, VarName, Optional, "Load variable %s@%s error: %s");
}

}  // namespace MyUtils
}  // namespace quillon
