// File, time, string and number routines shared by the foundation (several
// replace C library functions for the engine), the routines that load
// libraries and bind their entry points by name, the command-line splitter
// that turns a command line into a UTF-8 argument vector, and the
// main-thread routines.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "Classes.h"
#include "DynLib.h"
#include "SysUtils.h"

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

// Called by parse_cmdline with the argument vector (argv[argc] is nullptr).
using Tparse_cmdline_callback = std::function<int(int argc, char **argv)>;

// MySynchronize hands work to the main thread only while this is true.
// Nothing in the system changes it; applications may.
inline std::atomic<bool> GEnabledSynchronize{true};
// Becomes true when the application runs its terminate procedures
// (CallTerminateProcs) after MyUtilsStart.
inline std::atomic<bool> GAppTerminated{false};

// Module start: registers the terminate procedure that sets GAppTerminated.
void MyUtilsStart();

// The running program: full file name, its folder (with a trailing '/'),
// and its file name alone.
std::string ExeName();
std::string ExePath();
std::string ExeFile();

// Size of the file FileName names (made absolute first); -1 when there is
// none.
int64_t GetFileSize(const std::string &FileName);

// The part of S before the first Delimiter (all of S when there is none);
// with Remove, S keeps what follows the delimiter (nothing when none).
std::string Fetch(std::string &S, const std::string &Delimiter, bool Remove = true);

// "1.00 KB", "512 Byte" and the like.
std::string FileSizeToStr(int64_t Size);

// The local zone as "UTC", or "UTC+hh:mm" / "UTC-hh:mm" with the sign of
// local time minus UTC (so UTC+08:00 eight hours east). Daylight saving in
// effect now is included.
std::string GetTimeZoneAbbreviation();
// Local time minus UTC now, in days, daylight saving included.
TDateTime DateTimeOffset();
int64_t DateTimeToUnix(TDateTime T);
int64_t DateTimeToUnixEx(TDateTime LocalT);
TDateTime UnixToDateTime(int64_t U);
TDateTime UnixToDateTimeEx(int64_t U);
std::string LogDateTime(TDateTime T, const std::string &Fmt);
// Microseconds since the previous call (the first call measures from the
// counter's origin), in decimal.
std::string CountTimeTickEx();

// The C standard's strtoll (values beyond the range saturate); EndPtr, when
// given, receives the position after the number, or Str when there is none.
int64_t my_strtoll(const char *Str, char **EndPtr, int Base);
// The C standard's strspn and strlen (nullptr counts as empty).
int MyStrSpn(const char *Text, const char *Accept);
int MyStrLen(const char *Text);
// Arithmetic shift right: A / 2^(N and 31) for A >= 0 a plain shift, for
// A < 0 the quotient truncated toward zero.
int MySAR(int A, int N);
// True for 32..126.
bool isprint(uint8_t C);
int mid_pred(int A, int B, int C);
int64_t mid_pred(int64_t A, int64_t B, int64_t C);

// Secrets in text that goes to a log or a report.
//
// True for an option whose value is a secret (password, passphrase, key,
// token, signature, credentials, cookies, headers, -rtmp_conn and the like);
// opt is the name without its dash, with or without a leading '/' and a ':'
// specifier.
bool is_secret_option(const char *opt);
// False when text holds nothing that mask_url_credentials masks: no URL
// ("://"), no query ('?'), and no secret header field or crypto attribute
// after a line break or a quote. A scan and no more.
bool may_hold_credentials(std::string_view text);
// text with every credential in it masked as "***", the rest kept byte for
// byte:
// - in each URL (a word with a scheme) and each query (a word with a '?'):
//   the password ("scheme://user:password@" gives "scheme://user:***@", a
//   user alone gives "***@"), and the values of secret parameters after
//   '?', '&', ';' or '#' ("?token=", "&X-Amz-Signature=", ";jsessionid=",
//   "#access_token=", "?%74oken=" ...; of "hdnts=" its "hmac=" part), a
//   path parameter's value ending where the query starts, a value in the
//   query keeping any '?' it holds. A word with neither a scheme nor a '?'
//   is a file name and stays whole;
// - the values of secret header fields ("Authorization:", "Cookie:" ...) at
//   the start of a line after a line break, as a request dump shows them,
//   or just after an opening quote ("header='Set-Cookie: ...'");
// - the keys of crypto attributes in a session description
//   ("a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:KEY").
std::string mask_url_credentials(const std::string &text);

// Name and version of the compiler that built the library.
std::string GetCompiler();

// Splits CmdLine into arguments by the older Microsoft C runtime rules (see
// the implementation), builds one block holding the pointer array (argc + 1
// entries, the last nullptr) and the zero-terminated UTF-8 arguments, hands
// it back in Argv (the caller frees it with std::free), and returns
// Callback(argc, argv). Raises EOutOfMemory when the block cannot be had.
int parse_cmdline(const std::string &CmdLine, char **&Argv, const Tparse_cmdline_callback &Callback);

// A message-only window calling Method on the main thread (see
// PostMessage); nothing in the system calls it.
HWND AllocMsgHWnd(TWndMethod Method);
// On the main thread: runs the GUI's message pump (paint, posted and sent
// messages; SetMessagePump) and every call and message waiting for the main
// thread, until none is left. Elsewhere: nothing (other threads have no
// message queue).
void MyProcessMessages();
// Runs Method on the main thread and waits for it when GEnabledSynchronize
// is true and the caller is another thread; otherwise calls it directly.
void MySynchronize(const TThreadMethod &Method);

}  // namespace MyUtils
}  // namespace quillon
