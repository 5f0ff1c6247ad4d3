/*
 * Supplies the general runtime helpers of the platform layer: formatting, error raising, number
 * and text conversion, UTF-8 and UTF-16, paths and files, dates, and process, clock and thread
 * services. The pieces build on each other: number parsing trims first, the UTF conversions share
 * one strict decoder and one encoder, and date formatting goes through the same day and
 * millisecond split as date decoding. Failures are reported in two styles, by a false, empty or
 * default result or by an exception, so callers must know which one a function uses. Text is
 * handled as bytes, and case changes touch ASCII letters only.
 */
#include "SysUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sched.h>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

namespace quillon {
inline namespace SysUtils {

// ---------------------------------------------------------------------------
// Formatting

std::string FormatV(const char *Fmt, va_list Args) {
  // A null format gives an empty string, as does a formatting error below.
  if (!Fmt) return std::string();
  char stackbuf[512];
  va_list copy;
  // The first pass consumes a copy, because Args may be needed again for a second pass and a
  // va_list cannot be read twice.
  va_copy(copy, Args);
  int n = vsnprintf(stackbuf, sizeof stackbuf, Fmt, copy);
  va_end(copy);
  if (n < 0) return std::string();
  // vsnprintf returns the full length without the terminator, so 511 characters still fit in the
  // 512 bytes while 512 need the heap pass.
  if (static_cast<size_t>(n) < sizeof stackbuf) return std::string(stackbuf, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n), '\0');
  // The size passed includes the terminator, which lands in the slot the string keeps after its
  // last character.
  vsnprintf(out.data(), out.size() + 1, Fmt, Args);
  return out;
}

std::string FormatC(const char *Fmt, ...) {
  va_list ap;
  va_start(ap, Fmt);
  std::string s = FormatV(Fmt, ap);
  va_end(ap);
  return s;
}

// Treats a format without arguments as printf would for "%%", which becomes "%", but copies a lone
// percent sign unchanged: "50%% of 10%" gives "50% of 10%".
std::string FormatNoArgs(const char *Fmt) {
  std::string s;
  if (!Fmt) return s;
  for (const char *p = Fmt; *p; ++p) {
    s += *p;
    if (p[0] == '%' && p[1] == '%') ++p;
  }
  return s;
}

// ---------------------------------------------------------------------------
// Exceptions

void Abort() { throw EAbort("Operation aborted"); }

std::string SysErrorMessage(int ErrorCode) {
  char buf[256];
  // GNU strerror_r returns the text (possibly not in buf).
  const char *s = strerror_r(ErrorCode, buf, sizeof buf);
  return s ? std::string(s) : Format("Unknown error %d", ErrorCode);
}

// Reads errno on entry, so call it directly after the failing call, before anything else can
// overwrite the code.
void RaiseLastOSError() { RaiseLastOSError(errno); }

void RaiseLastOSError(int ErrorCode) {
  // Code 0 means no system error was recorded, so the text is then a general one without a number.
  EOSError e(ErrorCode ? Format("System Error.  Code: %d.\n%s", ErrorCode, SysErrorMessage(ErrorCode))
                       : std::string("A call to an OS function failed"));
  e.ErrorCode = ErrorCode;
  throw e;
}

// ---------------------------------------------------------------------------
// Strings

std::string IntToStr(int64_t Value) { return Format("%lld", static_cast<long long>(Value)); }

// Digits is a minimum width, not a limit: 255 with 4 gives "00FF", while 0x12345 with 2 gives
// "12345". Clamping at 0 matters because printf takes a negative width as a request for left
// alignment.
std::string IntToHex(uint64_t Value, int Digits) {
  if (Digits < 0) Digits = 0;
  if (Digits > 32) Digits = 32;
  return Format("%0*llX", Digits, static_cast<unsigned long long>(Value));
}

// Accepts surrounding blanks, one sign, and a "$" or "0x" prefix for hexadecimal after the sign,
// so "-$10" gives -16. Value is written only on success.
bool TryStrToInt64(const std::string &S, int64_t &Value) {
  std::string t = Trim(S);
  size_t i = 0;
  bool neg = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
  int base = 10;
  if (i < t.size() && t[i] == '$') {
    base = 16;
    ++i;
  } else if (i + 1 < t.size() && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  // Rejects an empty string, a lone sign and a prefix without digits.
  if (i >= t.size()) return false;
  uint64_t v = 0;
  // The negative range reaches one further than the positive, so the magnitude is collected
  // unsigned against a limit that depends on the sign.
  const uint64_t limit = neg ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  for (; i < t.size(); ++i) {
    char c = t[i];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    // Tests before multiplying, so v cannot overflow. With v at 922337203685477580 in base 10, a
    // next digit 7 passes, while 8 passes only for a negative number.
    if (v > (limit - d) / base) return false;
    v = v * base + d;
  }
  // Negating in unsigned arithmetic also yields INT64_MIN, whose magnitude has no positive
  // int64_t.
  Value = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

int64_t StrToInt64(const std::string &S) {
  int64_t v;
  if (!TryStrToInt64(S, v)) throw EConvertError("'%s' is not a valid integer value", S);
  return v;
}

int StrToInt(const std::string &S) {
  int64_t v = StrToInt64(S);
  // A number that parses but does not fit an int gets the same error as text that is no number.
  if (v < INT_MIN || v > INT_MAX) throw EConvertError("'%s' is not a valid integer value", S);
  return static_cast<int>(v);
}

int64_t StrToInt64Def(const std::string &S, int64_t Default) {
  int64_t v;
  return TryStrToInt64(S, v) ? v : Default;
}

int StrToIntDef(const std::string &S, int Default) {
  int64_t v;
  // Out-of-range values fall back to Default just like malformed text; nothing is clamped.
  if (!TryStrToInt64(S, v) || v < INT_MIN || v > INT_MAX) return Default;
  return static_cast<int>(v);
}

// Covers the space and the control characters below it, including NUL. Without the unsigned cast,
// bytes from 0x80 up would be negative where char is signed, and UTF-8 text would be eaten at its
// ends.
static bool IsTrimmed(char c) { return static_cast<unsigned char>(c) <= ' '; }

std::string Trim(std::string_view S) { return TrimRight(TrimLeft(S)); }

std::string TrimLeft(std::string_view S) {
  size_t i = 0;
  while (i < S.size() && IsTrimmed(S[i])) ++i;
  return std::string(S.substr(i));
}

std::string TrimRight(std::string_view S) {
  size_t n = S.size();
  while (n > 0 && IsTrimmed(S[n - 1])) --n;
  return std::string(S.substr(0, n));
}

// Changes only a to z, independent of the locale, so the bytes of multi-byte UTF-8 characters pass
// through intact.
std::string UpperCase(std::string_view S) {
  std::string r(S);
  for (char &c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return r;
}

std::string LowerCase(std::string_view S) {
  std::string r(S);
  for (char &c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return r;
}

// Orders by byte value after lowering ASCII letters, so "_" (0x5F) sorts before "A", compared as
// 0x61. When one string is a prefix of the other, the shorter comes first.
int CompareText(std::string_view A, std::string_view B) {
  size_t n = std::min(A.size(), B.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char a = static_cast<unsigned char>(A[i]), b = static_cast<unsigned char>(B[i]);
    if (a >= 'A' && a <= 'Z') a += 32;
    if (b >= 'A' && b <= 'Z') b += 32;
    if (a != b) return a < b ? -1 : 1;
  }
  return A.size() == B.size() ? 0 : (A.size() < B.size() ? -1 : 1);
}

bool SameText(std::string_view A, std::string_view B) { return CompareText(A, B) == 0; }

std::string StringReplaceAll(std::string_view S, std::string_view From, std::string_view To) {
  // An empty From would match at each position without advancing, and the loop would not end.
  if (From.empty()) return std::string(S);
  std::string r;
  size_t pos = 0;
  for (;;) {
    size_t p = S.find(From, pos);
    if (p == std::string_view::npos) break;
    r.append(S.substr(pos, p - pos));
    r.append(To);
    // Continues behind the match in the source, so inserted text is not searched again: replacing
    // "aa" by "b" in "aaa" gives "ba".
    pos = p + From.size();
  }
  r.append(S.substr(pos));
  return r;
}

// ---------------------------------------------------------------------------
// Unicode

// Decodes one UTF-8 sequence at S[i]; returns its length, or 0 when it is
// invalid (truncated, overlong, surrogate, beyond U+10FFFF).
static size_t DecodeUTF8(std::string_view S, size_t i, char32_t &cp) {
  const unsigned char c = static_cast<unsigned char>(S[i]);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t len;
  // The smallest code point that needs this length; a lower result is an overlong form.
  char32_t min;
  if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F, min = 0x80;
  else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F, min = 0x800;
  else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07, min = 0x10000;
  else return 0;
  // Checked before the continuation bytes are read, so the loop stays inside S. Callers must pass
  // i below S.size().
  if (S.size() - i < len) return 0;
  for (size_t k = 1; k < len; ++k) {
    const unsigned char d = static_cast<unsigned char>(S[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  // For example, C0 80 decodes to 0, below the minimum 0x80 for two bytes, and is refused.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Picks the shortest form and does no checks of its own; callers must pass a valid code point.
static void AppendUTF8(std::string &out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool IsValidUTF8(std::string_view S) {
  char32_t cp;
  for (size_t i = 0; i < S.size();) {
    // Shortcut for ASCII, which needs no decoding.
    if (static_cast<unsigned char>(S[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n = DecodeUTF8(S, i, cp);
    if (!n) return false;
    i += n;
  }
  return true;
}

bool UTF8ToUTF16(std::string_view S, std::u16string &Out) {
  std::u16string r;
  // A UTF-8 sequence yields no more UTF-16 units than it has bytes, so this is enough room for the
  // whole result.
  r.reserve(S.size());
  char32_t cp;
  for (size_t i = 0; i < S.size();) {
    size_t n = DecodeUTF8(S, i, cp);
    if (!n) return false;
    i += n;
    if (cp >= 0x10000) {
      // Splits the 20 bits left after the subtraction into two halves: U+1F600 becomes 0xF600,
      // giving D83D and DE00.
      cp -= 0x10000;
      r += static_cast<char16_t>(0xD800 + (cp >> 10));
      r += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      r += static_cast<char16_t>(cp);
    }
  }
  // Out is assigned only here, so invalid input leaves it unchanged.
  Out = std::move(r);
  return true;
}

bool UTF16ToUTF8(std::u16string_view S, std::string &Out) {
  std::string r;
  r.reserve(S.size());
  for (size_t i = 0; i < S.size(); ++i) {
    char32_t cp = S[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A high surrogate must be followed directly by a low one; a low one met on its own is
      // refused below.
      if (i + 1 >= S.size() || S[i + 1] < 0xDC00 || S[i + 1] > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (S[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return false;
    }
    AppendUTF8(r, cp);
  }
  Out = std::move(r);
  return true;
}

std::string UTF8Sanitize(std::string_view S) {
  std::string r;
  r.reserve(S.size());
  char32_t cp;
  for (size_t i = 0; i < S.size();) {
    size_t n = DecodeUTF8(S, i, cp);
    if (n) {
      r.append(S.substr(i, n));
      i += n;
    } else {
      // Puts U+FFFD in place of one byte and resumes at the next, so a sequence cut short after
      // two bytes, E2 82, yields two replacement characters.
      r += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return r;
}

std::string Latin1ToUTF8(std::string_view S) {
  std::string r;
  r.reserve(S.size());
  // A Latin-1 byte equals its code point, so E9 becomes C3 A9. The unsigned cast keeps high bytes
  // from being sign-extended.
  for (char c : S) AppendUTF8(r, static_cast<unsigned char>(c));
  return r;
}

// ---------------------------------------------------------------------------
// Files and paths

std::string IncludeTrailingPathDelimiter(const std::string &S) {
  if (!S.empty() && S.back() == PathDelim) return S;
  return S + PathDelim;
}

std::string ExcludeTrailingPathDelimiter(const std::string &S) {
  // The length test keeps the root directory, a lone delimiter, as it is.
  if (S.size() > 1 && S.back() == PathDelim) return S.substr(0, S.size() - 1);
  return S;
}

std::string ExtractFilePath(const std::string &FileName) {
  size_t p = FileName.rfind(PathDelim);
  return p == std::string::npos ? std::string() : FileName.substr(0, p + 1);
}

std::string ExtractFileDir(const std::string &FileName) {
  size_t p = FileName.rfind(PathDelim);
  if (p == std::string::npos) return std::string();
  // A file directly under the root gives the root itself, not an empty string.
  return p == 0 ? std::string(1, PathDelim) : FileName.substr(0, p);
}

std::string ExtractFileName(const std::string &FileName) {
  size_t p = FileName.rfind(PathDelim);
  return p == std::string::npos ? FileName : FileName.substr(p + 1);
}

std::string ExtractFileExt(const std::string &FileName) {
  // Searching for either character shows which comes last: in "dir.d/file" it is the slash, so
  // there is no extension. The result includes the dot, and for ".profile" it is the whole name.
  size_t p = FileName.find_last_of("./");
  if (p == std::string::npos || FileName[p] != '.') return std::string();
  return FileName.substr(p);
}

std::string ChangeFileExt(const std::string &FileName, const std::string &Ext) {
  size_t p = FileName.find_last_of("./");
  if (p == std::string::npos || FileName[p] != '.') return FileName + Ext;
  return FileName.substr(0, p) + Ext;
}

std::string ExpandFileName(const std::string &FileName) {
  if (FileName.empty()) return std::string();
  std::filesystem::path p(FileName);
  if (p.is_relative()) p = std::filesystem::path(GetCurrentDir()) / p;
  // Resolves "." and ".." by text alone: symbolic links are not followed and the path need not
  // exist.
  std::string r = p.lexically_normal().string();
  // Normalising "/x/a/.." leaves "/x/"; the delimiter is dropped unless the caller wrote one.
  if (r.size() > 1 && r.back() == PathDelim && FileName.back() != PathDelim) r.pop_back();
  return r;
}

bool FileExists(const std::string &FileName) {
  struct stat st;
  return !FileName.empty() && ::stat(FileName.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DirectoryExists(const std::string &Dir) {
  struct stat st;
  return !Dir.empty() && ::stat(Dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool DeleteFile(const std::string &FileName) {
  struct stat st;
  // lstat looks at the name itself, so a symbolic link is refused, as are directories and devices.
  if (FileName.empty() || ::lstat(FileName.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::unlink(FileName.c_str()) == 0;
}

bool ForceDirectories(const std::string &Dir) {
  if (Dir.empty()) return false;
  std::error_code ec;
  std::filesystem::create_directories(Dir, ec);
  // The outcome is judged by whether the directory exists, since create_directories also returns
  // false when there was nothing to create.
  return DirectoryExists(Dir);
}

std::string GetCurrentDir() {
  std::string buf(256, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) return std::string(buf.c_str());
    // ERANGE means the buffer was too small; it doubles from 256 bytes, and any other error, or a
    // buffer already above 1 MiB, gives an empty string.
    if (errno != ERANGE || buf.size() > (1u << 20)) return std::string();
    buf.resize(buf.size() * 2);
  }
}

bool SetCurrentDir(const std::string &Dir) { return !Dir.empty() && ::chdir(Dir.c_str()) == 0; }

bool FileGetSize(const std::string &FileName, int64_t &Size) {
  struct stat st;
  if (FileName.empty() || ::stat(FileName.c_str(), &st) != 0) return false;
  // A directory reports size 0 and still succeeds.
  Size = S_ISDIR(st.st_mode) ? 0 : static_cast<int64_t>(st.st_size);
  return true;
}

bool SameRegularFile(const std::string &A, const std::string &B) {
  struct stat a, b;
  if (A.empty() || B.empty() || ::stat(A.c_str(), &a) != 0 || ::stat(B.c_str(), &b) != 0) return false;
  // Device and inode together identify a file, so two hard links, or a link and its target, count
  // as the same.
  return S_ISREG(a.st_mode) && S_ISREG(b.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// ---------------------------------------------------------------------------
// Date and time

// Days from 1970-01-01 of a proleptic Gregorian date, and back.
static int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so that a leap day falls at the end of the year; January and February
  // belong to the year before.
  y -= m <= 2;
  // An era is 400 years, or 146097 days. The adjustment makes the division round down for negative
  // years.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Gives the day of the March-based year. For 1970-01-01 the year is 1969, this is 306, and the
  // sum below is 719468, so the result is 0.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

static void CivilFromDays(int64_t z, int &y, int &m, int &d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Removes the leap days from the day of the era before dividing by 365, which gives the year 0
  // to 399 within it.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Inverts the month formula, with March as 0: day 306 gives 10, which the next lines turn into
  // January 1.
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (m <= 2));
}

TDateTime EncodeDate(int Year, int Month, int Day) {
  if (Month < 1 || Month > 12 || Day < 1 || Day > 31)
    throw EConvertError("Invalid argument to date encode");
  return static_cast<double>(DaysFromCivil(Year, static_cast<unsigned>(Month), static_cast<unsigned>(Day))) +
         UnixDateDelta;
}

TDateTime EncodeTime(int Hour, int Min, int Sec, int MSec) {
  if (Hour < 0 || Hour > 23 || Min < 0 || Min > 59 || Sec < 0 || Sec > 59 || MSec < 0 || MSec > 999)
    throw EConvertError("Invalid argument to time encode");
  // The result is a fraction of a day: 12:00 is 43200000 of 86400000 milliseconds, or 0.5.
  return (((Hour * 60.0 + Min) * 60.0 + Sec) * 1000.0 + MSec) / 86400000.0;
}

// Splits T into whole days and milliseconds of the day.
static void SplitDateTime(TDateTime T, int64_t &Days, int64_t &MSecs) {
  // Rounding down keeps the time of day positive for dates before day 0: -0.25 is day -1 at 18:00.
  double day = std::floor(T);
  int64_t ms = std::llround((T - day) * 86400000.0);
  // Rounding to milliseconds can reach a full day, which must carry into the date, or the hour
  // would decode as 24.
  if (ms >= 86400000) {
    day += 1;
    ms -= 86400000;
  }
  Days = static_cast<int64_t>(day);
  MSecs = ms;
}

void DecodeDate(TDateTime T, int &Year, int &Month, int &Day) {
  int64_t days, ms;
  SplitDateTime(T, days, ms);
  CivilFromDays(days - static_cast<int64_t>(UnixDateDelta), Year, Month, Day);
}

void DecodeTime(TDateTime T, int &Hour, int &Min, int &Sec, int &MSec) {
  int64_t days, ms;
  SplitDateTime(T, days, ms);
  Hour = static_cast<int>(ms / 3600000);
  Min = static_cast<int>(ms / 60000 % 60);
  Sec = static_cast<int>(ms / 1000 % 60);
  MSec = static_cast<int>(ms % 1000);
}

TDateTime Now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  time_t t = ts.tv_sec;
  localtime_r(&t, &tm);
  return EncodeDate(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday) +
         EncodeTime(tm.tm_hour, tm.tm_min, tm.tm_sec > 59 ? 59 : tm.tm_sec, static_cast<int>(ts.tv_nsec / 1000000));
}

std::string FormatDateTime(const std::string &Fmt, TDateTime T) {
  static const char *const kMonthShort[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  static const char *const kMonthLong[] = {"January", "February", "March",     "April",   "May",      "June",
                                           "July",    "August",   "September", "October", "November", "December"};
  static const char *const kDayShort[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char *const kDayLong[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  int y, mo, d, h, mi, s, ms;
  DecodeDate(T, y, mo, d);
  DecodeTime(T, h, mi, s, ms);
  int64_t days, msday;
  SplitDateTime(T, days, msday);
  // The second addition and modulo keep the result in 0 to 6 for days before day 1; day 0 gives 6,
  // a Saturday.
  const int dow = static_cast<int>(((days - 1) % 7 + 7) % 7);  // day 1 (1899-12-31) was a Sunday
  // Searched for ahead of the main loop because the hour usually stands before the marker that
  // switches it to the 12-hour clock.
  bool ampm = false;
  for (size_t i = 0; i + 1 < Fmt.size(); ++i)
    if ((Fmt[i] == 'a' || Fmt[i] == 'A') && (Fmt.compare(i, 5, "am/pm") == 0 || Fmt.compare(i, 5, "AM/PM") == 0))
      ampm = true;

  std::string out;
  // Decides whether a following "m" or "mm" means minutes. Literal characters leave it set, so
  // "hh:mm" prints minutes, while "mm:ss" prints the month.
  bool lastWasHour = false;
  size_t i = 0;
  // Counts how often the letter c repeats from i on, in either case; the bit 0x20 lowers an ASCII
  // letter.
  auto run = [&](char c) {
    size_t n = 0;
    while (i + n < Fmt.size() && (Fmt[i + n] | 0x20) == c) ++n;
    return n;
  };
  while (i < Fmt.size()) {
    const char c = Fmt[i];
    const char lc = static_cast<char>(c | 0x20);
    if (c == '\'' || c == '"') {
      size_t e = Fmt.find(c, i + 1);
      // An unclosed quote makes the rest of the format literal.
      if (e == std::string::npos) e = Fmt.size();
      out.append(Fmt, i + 1, e - i - 1);
      i = e + 1;
      continue;
    }
    if ((c == 'a' || c == 'A') && (Fmt.compare(i, 5, "am/pm") == 0 || Fmt.compare(i, 5, "AM/PM") == 0)) {
      const bool upper = c == 'A';
      out += h < 12 ? (upper ? "AM" : "am") : (upper ? "PM" : "pm");
      i += 5;
      continue;
    }
    size_t n;
    switch (lc) {
      case 'y':
        n = run('y');
        // One or two letters give the last two digits of the year, three or more the year padded
        // to four.
        out += n <= 2 ? Format("%02d", y % 100) : Format("%04d", y);
        lastWasHour = false;
        break;
      case 'm':
        n = run('m');
        // Three or more letters name the month even after an hour.
        if (lastWasHour && n <= 2)
          out += n == 1 ? Format("%d", mi) : Format("%02d", mi);
        else if (n == 1) out += Format("%d", mo);
        else if (n == 2) out += Format("%02d", mo);
        else if (n == 3) out += kMonthShort[mo - 1];
        else out += kMonthLong[mo - 1];
        lastWasHour = false;
        break;
      case 'd':
        n = run('d');
        if (n == 1) out += Format("%d", d);
        else if (n == 2) out += Format("%02d", d);
        else if (n == 3) out += kDayShort[dow];
        else out += kDayLong[dow];
        lastWasHour = false;
        break;
      case 'h': {
        n = run('h');
        // Hours 0 and 12 both show as 12, and 13 shows as 1.
        int hh = ampm ? (h % 12 == 0 ? 12 : h % 12) : h;
        out += n == 1 ? Format("%d", hh) : Format("%02d", hh);
        lastWasHour = true;
        break;
      }
      case 'n':
        n = run('n');
        out += n == 1 ? Format("%d", mi) : Format("%02d", mi);
        lastWasHour = false;
        break;
      case 's':
        n = run('s');
        out += n == 1 ? Format("%d", s) : Format("%02d", s);
        lastWasHour = false;
        break;
      case 'z':
        n = run('z');
        out += n == 1 ? Format("%d", ms) : Format("%03d", ms);
        lastWasHour = false;
        break;
      default:
        // Characters without a meaning here are copied one at a time.
        n = 1;
        out += c;
        break;
    }
    i += n;
  }
  return out;
}

int64_t UnixTimeNow() { return static_cast<int64_t>(::time(nullptr)); }

// The result is in seconds, positive east of UTC, and applies to the given moment, daylight saving
// included; it is 0 when the time cannot be converted.
int32_t LocalUTCOffset(int64_t UnixTime) {
  tzset();  // follow changes of TZ
  time_t t = static_cast<time_t>(UnixTime);
  struct tm tm;
  if (!localtime_r(&t, &tm)) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

int32_t StandardUTCOffset(int64_t UnixTime) {
  tzset();
  time_t t = static_cast<time_t>(UnixTime);
  struct tm tm;
  if (!localtime_r(&t, &tm)) return 0;
  if (tm.tm_isdst <= 0) return static_cast<int32_t>(tm.tm_gmtoff);
  // In daylight saving: look for a moment of standard time within a year.
  for (int days = 30; days <= 366; days += 30) {
    // Steps back 30 days at a time, up to 360. For mid-July in Central Europe the fourth step
    // reaches March before the clock change and gives 3600 instead of 7200. If no step finds
    // standard time, the offset in force is returned.
    time_t u = t - static_cast<time_t>(days) * 86400;
    struct tm tu;
    if (localtime_r(&u, &tu) && tu.tm_isdst == 0) return static_cast<int32_t>(tu.tm_gmtoff);
  }
  return static_cast<int32_t>(tm.tm_gmtoff);
}

// ---------------------------------------------------------------------------
// Process and threads

std::string GetModuleFileName() {
  std::string buf(512, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::string();
    // readlink adds no terminator and cuts silently, so a result that fills the buffer may be
    // incomplete and is read again with twice the room.
    if (static_cast<size_t>(n) < buf.size()) return buf.substr(0, static_cast<size_t>(n));
    if (buf.size() > (1u << 16)) return std::string();
    buf.resize(buf.size() * 2);
  }
}

// Counts nanoseconds on the monotonic clock, which setting the wall clock does not move.
// QueryPerformanceFrequency must stay in step with this unit.
int64_t QueryPerformanceCounter() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t QueryPerformanceFrequency() { return 1000000000; }

uint32_t GetCurrentThreadId() {
  // Kept per thread, so the system call is made once in each thread that asks.
  static thread_local uint32_t tid = static_cast<uint32_t>(::syscall(SYS_gettid));
  return tid;
}

uint64_t GetTickCount64() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Keeps the low 32 bits, which wrap after about 49.7 days; take differences in uint32_t so that
// they stay right across one wrap.
uint32_t GetTickCount() { return static_cast<uint32_t>(GetTickCount64()); }

void Sleep(uint32_t Milliseconds) {
  if (Milliseconds == 0) {
    // Zero gives up the processor without a timed wait.
    sched_yield();
    return;
  }
  struct timespec ts;
  ts.tv_sec = Milliseconds / 1000;
  ts.tv_nsec = static_cast<long>(Milliseconds % 1000) * 1000000L;
  // nanosleep writes the time left back into ts, so after a signal the loop sleeps only the
  // remainder.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace SysUtils
}  // namespace quillon
