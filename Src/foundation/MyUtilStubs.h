// The C runtime's entry points, bound from libc into variables named my_ +
// the C name without a leading underscore. Texts are UTF-8 byte strings.
//
// Where the Windows C runtime behaved differently, the variable keeps what the
// callers expect of it:
// - my_snprintf and my_vsnprintf return -1 when the text did not fit (the log
//   callback grows its buffer on a negative result); glibc returns the length
//   it needed. On success both return the length written, as before.
// - my_wfopen and my_wgetenv take and give UTF-8 text: they are fopen and
//   getenv, which on this system work with UTF-8 names already.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

#include "StubSupport.h"

// X(C name in libc, variable, result, parameters...), in binding order.
#define QUILLON_MYUTIL_ENTRY_POINTS(X)                                              \
  X(atoi, my_atoi, int, const char *)                                               \
  X(fclose, my_fclose, int, FILE *)                                                 \
  X(ferror, my_ferror, int, FILE *)                                                 \
  X(fgets, my_fgets, char *, char *, int, FILE *)                                   \
  X(fflush, my_fflush, int, FILE *)                                                 \
  X(fopen, my_fopen, FILE *, const char *, const char *)                            \
  X(fprintf, my_fprintf, int, FILE *, const char *, ...)                            \
  X(fputc, my_fputc, int, int, FILE *)                                              \
  X(fputs, my_fputs, int, const char *, FILE *)                                     \
  X(fread, my_fread, size_t, void *, size_t, size_t, FILE *)                        \
  X(fseek, my_fseek, int, FILE *, long, int)                                        \
  X(ftell, my_ftell, long, FILE *)                                                  \
  X(fwrite, my_fwrite, size_t, const void *, size_t, size_t, FILE *)                \
  X(snprintf, my_snprintf, int, char *, size_t, const char *, ...)                  \
  X(sscanf, my_sscanf, int, const char *, const char *, ...)                        \
  X(strchr, my_strchr, char *, const char *, int)                                   \
  X(strcmp, my_strcmp, int, const char *, const char *)                             \
  X(strcspn, my_strcspn, size_t, const char *, const char *)                        \
  X(strncmp, my_strncmp, int, const char *, const char *, size_t)                   \
  X(strrchr, my_strrchr, char *, const char *, int)                                 \
  X(strstr, my_strstr, char *, const char *, const char *)                          \
  X(strtod, my_strtod, double, const char *, char **)                               \
  X(strtok, my_strtok, char *, char *, const char *)                                \
  X(strtol, my_strtol, long, const char *, char **, int)                            \
  X(vsprintf, my_vsprintf, int, char *, const char *, va_list)                      \
  X(vsnprintf, my_vsnprintf, int, char *, size_t, const char *, va_list)            \
  X(fopen, my_wfopen, FILE *, const char *, const char *)                           \
  X(getenv, my_wgetenv, char *, const char *)

namespace quillon {
inline namespace MyUtilStubs {

#define QUILLON_DECLARE_MY_ENTRY_POINT(cname, var, ret, ...) \
  using T##var##Proc = ret (*)(__VA_ARGS__);                  \
  inline T##var##Proc var = nullptr;
QUILLON_MYUTIL_ENTRY_POINTS(QUILLON_DECLARE_MY_ENTRY_POINT)
#undef QUILLON_DECLARE_MY_ENTRY_POINT

void MyUtilFixupStubs(const std::string &LibName, HMODULE Handle);
void MyUtilUnfixStubs();

// Compares Len bytes as unsigned values: 1 or -1 at the first difference
// (lhs greater or smaller), 0 when all are equal. Needs both pointers and a
// length above 0.
int my_memcmp(const void *lhs, const void *rhs, std::uint32_t len);

}  // namespace MyUtilStubs
}  // namespace quillon
