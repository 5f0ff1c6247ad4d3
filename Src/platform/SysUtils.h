// Run-time basics shared by every module: the exception base, printf-style
// formatting, UTF-8/UTF-16 conversion, file-name and date-time helpers, and
// a few process queries (thread id, tick counts).
#pragma once

#include <cstdarg>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>

namespace quillon {
inline namespace SysUtils {

// ---------------------------------------------------------------------------
// Formatting

// printf-style formatting into a std::string. The C formatting rules apply
// (so an Int64 needs "%lld" or PRId64); a std::string argument is passed as
// its C string, so it may go to "%s" directly.
std::string FormatV(const char *Fmt, va_list Args);
std::string FormatC(const char *Fmt, ...) __attribute__((format(printf, 1, 2)));
// Format without arguments: the text with every "%%" made "%"; other
// directives are copied as they are (there is nothing to format them with).
std::string FormatNoArgs(const char *Fmt);

namespace detail {
template <typename T>
inline decltype(auto) FormatArg(const T &v) {
  if constexpr (std::is_same_v<T, std::string>)
    return v.c_str();
  else
    return (v);
}
}  // namespace detail

template <typename... Args>
inline std::string Format(const char *Fmt, const Args &...args) {
  if constexpr (sizeof...(Args) == 0) {
    return FormatNoArgs(Fmt);
  } else {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    return FormatC(Fmt, detail::FormatArg(args)...);
#pragma GCC diagnostic pop
  }
}

// ---------------------------------------------------------------------------
// Exceptions

// Base of every exception the system raises. Message() is the text shown to
// the user; a constructor with arguments formats them printf-style.
class Exception : public std::exception {
 public:
  explicit Exception(std::string Msg) : FMessage(std::move(Msg)) {}
  explicit Exception(const char *Msg) : FMessage(Msg ? Msg : "") {}
  template <typename A, typename... Rest>
  Exception(const char *Fmt, const A &a, const Rest &...rest)
      : FMessage(Format(Fmt, a, rest...)) {}

  const std::string &Message() const noexcept { return FMessage; }
  void SetMessage(std::string Msg) { FMessage = std::move(Msg); }
  const char *what() const noexcept override { return FMessage.c_str(); }

 protected:
  std::string FMessage;
};

// Silent exception: aborts an operation without an error to show.
class EAbort : public Exception {
 public:
  using Exception::Exception;
};

class EConvertError : public Exception {
 public:
  using Exception::Exception;
};

class EOSError : public Exception {
 public:
  using Exception::Exception;
  int ErrorCode = 0;
};

// Raises EAbort with "Operation aborted".
[[noreturn]] void Abort();

// The text of a system error number (errno).
std::string SysErrorMessage(int ErrorCode);
// Raises EOSError for errno (or the given code) with its text.
[[noreturn]] void RaiseLastOSError();
[[noreturn]] void RaiseLastOSError(int ErrorCode);

// ---------------------------------------------------------------------------
// Strings

std::string IntToStr(int64_t Value);
std::string IntToHex(uint64_t Value, int Digits);
// Decimal, or hexadecimal with a "$" or "0x" prefix; raises EConvertError
// "'%s' is not a valid integer value" on anything else or on overflow.
int64_t StrToInt64(const std::string &S);
int StrToInt(const std::string &S);
int64_t StrToInt64Def(const std::string &S, int64_t Default);
int StrToIntDef(const std::string &S, int Default);
bool TryStrToInt64(const std::string &S, int64_t &Value);

std::string Trim(std::string_view S);
std::string TrimLeft(std::string_view S);
std::string TrimRight(std::string_view S);
// ASCII case mapping (like the design's UpperCase/LowerCase).
std::string UpperCase(std::string_view S);
std::string LowerCase(std::string_view S);
int CompareText(std::string_view A, std::string_view B);
bool SameText(std::string_view A, std::string_view B);
std::string StringReplaceAll(std::string_view S, std::string_view From, std::string_view To);

// ---------------------------------------------------------------------------
// Unicode

// True when S is well-formed UTF-8 (no overlong forms, no surrogates, no code
// point above U+10FFFF).
bool IsValidUTF8(std::string_view S);
// Strict conversions: false (and Out untouched) on an invalid sequence.
bool UTF8ToUTF16(std::string_view S, std::u16string &Out);
bool UTF16ToUTF8(std::u16string_view S, std::string &Out);
// Lenient decoding: every invalid sequence becomes U+FFFD.
std::string UTF8Sanitize(std::string_view S);
// Bytes read as ISO-8859-1, converted to UTF-8.
std::string Latin1ToUTF8(std::string_view S);

// ---------------------------------------------------------------------------
// Files and paths

constexpr char PathDelim = '/';

std::string IncludeTrailingPathDelimiter(const std::string &S);
std::string ExcludeTrailingPathDelimiter(const std::string &S);
std::string ExtractFilePath(const std::string &FileName);  // with trailing '/'
std::string ExtractFileDir(const std::string &FileName);   // without it
std::string ExtractFileName(const std::string &FileName);
std::string ExtractFileExt(const std::string &FileName);   // with the '.'
std::string ChangeFileExt(const std::string &FileName, const std::string &Ext);
// Absolute form of FileName against the current folder, with "." and ".."
// resolved lexically (links are not followed).
std::string ExpandFileName(const std::string &FileName);
bool FileExists(const std::string &FileName);       // a regular file
bool DirectoryExists(const std::string &Dir);
// Deletes a regular file only; false for anything else or on failure.
bool DeleteFile(const std::string &FileName);
bool ForceDirectories(const std::string &Dir);
std::string GetCurrentDir();
bool SetCurrentDir(const std::string &Dir);
// Size of the file or folder FileName names (links followed); false when it
// does not exist. A folder has size 0.
bool FileGetSize(const std::string &FileName, int64_t &Size);
// True when both names are existing regular files that are one and the same
// file (same device and inode, links followed), however they are spelt.
bool SameRegularFile(const std::string &A, const std::string &B);

// ---------------------------------------------------------------------------
// Date and time: days since 1899-12-30 with the time of day as fraction.

using TDateTime = double;
constexpr TDateTime UnixDateDelta = 25569.0;  // 1970-01-01

TDateTime Now();
TDateTime EncodeDate(int Year, int Month, int Day);
TDateTime EncodeTime(int Hour, int Min, int Sec, int MSec);
void DecodeDate(TDateTime T, int &Year, int &Month, int &Day);
void DecodeTime(TDateTime T, int &Hour, int &Min, int &Sec, int &MSec);
// Formats with the design's date-time patterns: yyyy yy m mm mmm mmmm d dd
// ddd dddd h hh n nn s ss z zzz am/pm, text in '...' or "..." literal;
// "m"/"mm" right after an hour means minutes. Anything else is copied.
std::string FormatDateTime(const std::string &Fmt, TDateTime T);

// Seconds since 1970-01-01 UTC, now.
int64_t UnixTimeNow();
// Local time minus UTC in seconds at the given moment, daylight saving
// included (the time zone of the process, TZ honoured).
int32_t LocalUTCOffset(int64_t UnixTime);
// The zone's standard offset (local minus UTC in seconds, without daylight
// saving) at the given moment.
int32_t StandardUTCOffset(int64_t UnixTime);

// ---------------------------------------------------------------------------
// Process and threads

// Full file name of the running program.
std::string GetModuleFileName();

// A high-resolution monotonic counter and its ticks per second.
int64_t QueryPerformanceCounter();
int64_t QueryPerformanceFrequency();

// Kernel id of the calling thread (what log lines show).
uint32_t GetCurrentThreadId();
// Milliseconds of a monotonic clock.
uint64_t GetTickCount64();
uint32_t GetTickCount();
void Sleep(uint32_t Milliseconds);

}  // namespace SysUtils
}  // namespace quillon
