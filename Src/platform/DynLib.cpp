/*
 * Wraps the system's dynamic loader and turns its text-only errors into errno-style numbers. When
 * a loader call fails, KeepError copies the dlerror text into thread-local storage and
 * ErrorNumberOf derives the number from it. A successful call leaves the earlier error standing,
 * so the getters tell something just after a failure.
 */
#include "DynLib.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstring>

namespace quillon {
inline namespace DynLib {

namespace {

thread_local int tLastError = 0;
thread_local std::string tLastErrorText;

bool EndsWith(const std::string &s, const char *tail) {
  size_t n = std::strlen(tail);
  return n > 0 && s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// dlerror gives text only: glibc ends a failed open with strerror's text and
// names an unusable file by what is wrong with its ELF data.
int ErrorNumberOf(const std::string &text) {
  static const char *const kBadImage[] = {"invalid ELF header", "wrong ELF class", "file too short",
                                          "ELF file", "not an ELF", "ELF load command"};
  for (const char *p : kBadImage)
    if (text.find(p) != std::string::npos) return ENOEXEC;
  for (int e : {ENOENT, EACCES, EISDIR, ENOTDIR, ENAMETOOLONG, ELOOP, ENOMEM, EMFILE, ENFILE, EIO, EPERM})
    if (EndsWith(text, std::strerror(e))) return e;
  return ELIBBAD;
}

void KeepError(const char *fallback) {
  // Reading dlerror also clears it, so the text is fetched once and copied before later loader
  // calls can replace it.
  const char *text = dlerror();
  tLastErrorText = text ? text : fallback;
  tLastError = ErrorNumberOf(tLastErrorText);
}

}  // namespace

HMODULE LoadLibrary(const std::string &FileName) {
  // Drops an error left by earlier loader calls, so that KeepError reports this one.
  dlerror();
  void *h = dlopen(FileName.c_str(), RTLD_NOW);
  if (!h) KeepError("cannot load library");
  return reinterpret_cast<HMODULE>(h);
}

void *GetProcAddress(HMODULE Handle, const char *ProcName) {
  if (Handle == 0) {
    tLastError = EINVAL;
    tLastErrorText = "invalid library handle";
    return nullptr;
  }
  dlerror();
  void *p = dlsym(reinterpret_cast<void *>(Handle), ProcName);
  if (!p) {
    KeepError("undefined symbol");
    // Replaces the number KeepError drew from the text, which describes a missing symbol and
    // carries no errno wording.
    tLastError = ENOENT;
  }
  return p;
}

bool FreeLibrary(HMODULE Handle) {
  if (Handle == 0) return false;
  dlerror();
  if (dlclose(reinterpret_cast<void *>(Handle)) != 0) {
    KeepError("cannot close library");
    return false;
  }
  return true;
}

int GetLastLoaderError() { return tLastError; }
std::string GetLastLoaderErrorText() { return tLastErrorText; }

}  // namespace DynLib
}  // namespace quillon
