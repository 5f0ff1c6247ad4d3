#include "MyUtils.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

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

void MyUtilsStart() {
  static std::once_flag once;
  std::call_once(once, [] {
    AddTerminateProc([] {
      GAppTerminated = true;
      return true;
    });
  });
}

// ---------------------------------------------------------------------------
// Program, files

std::string ExeName() { return GetModuleFileName(); }
std::string ExePath() { return IncludeTrailingPathDelimiter(ExtractFileDir(ExeName())); }
std::string ExeFile() { return ExtractFileName(ExeName()); }

int64_t GetFileSize(const std::string &FileName) {
  int64_t size;
  if (FileName.empty() || !FileGetSize(ExpandFileName(FileName), size)) return -1;
  return size;
}

std::string Fetch(std::string &S, const std::string &Delimiter, bool Remove) {
  const size_t p = Delimiter.empty() ? std::string::npos : S.find(Delimiter);
  std::string result;
  if (p != std::string::npos) {
    result = S.substr(0, p);
    if (Remove) S.erase(0, p + Delimiter.size());
  } else {
    result = S;
    if (Remove) S.clear();
  }
  return result;
}

std::string FileSizeToStr(int64_t Size) {
  if (Size > 1073741824) return Format("%.2f GB", Size / 1073741824.0);
  if (Size > 1048576) return Format("%.2f MB", Size / 1048576.0);
  if (Size > 1024) return Format("%.2f KB", Size / 1024.0);
  return Format("%lld Byte", static_cast<long long>(Size));
}

// ---------------------------------------------------------------------------
// Time

std::string GetTimeZoneAbbreviation() {
  const int s = LocalUTCOffset(UnixTimeNow());  // local minus UTC, seconds
  if (s == 0) return "UTC";
  const int a = std::abs(s);
  return Format("%s%s%.2d:%.2d", "UTC", s < 0 ? "-" : "+", a / 3600, (a % 3600) / 60);
}

TDateTime DateTimeOffset() { return LocalUTCOffset(UnixTimeNow()) / 86400.0; }

int64_t DateTimeToUnix(TDateTime T) { return std::llround((T - UnixDateDelta) * 86400.0); }

int64_t DateTimeToUnixEx(TDateTime LocalT) {
  return std::llround((LocalT - DateTimeOffset() - UnixDateDelta) * 86400.0);
}

TDateTime UnixToDateTime(int64_t U) { return U / 86400.0 + UnixDateDelta; }

TDateTime UnixToDateTimeEx(int64_t U) { return U / 86400.0 + DateTimeOffset() + UnixDateDelta; }

std::string LogDateTime(TDateTime T, const std::string &Fmt) { return FormatDateTime(Fmt, T); }

std::string CountTimeTickEx() {
  static std::mutex lock;
  static int64_t previous = 0;
  const int64_t now = QueryPerformanceCounter();
  int64_t elapsed;
  {
    std::lock_guard<std::mutex> lk(lock);
    elapsed = now - previous;
    previous = now;
  }
  // Split so that the product cannot overflow.
  const int64_t freq = QueryPerformanceFrequency();
  const int64_t us = elapsed / freq * 1000000 + elapsed % freq * 1000000 / freq;
  return IntToStr(us);
}

// ---------------------------------------------------------------------------
// C library replacements

int64_t my_strtoll(const char *Str, char **EndPtr, int Base) {
  const char *p = Str;
  if (EndPtr) *EndPtr = const_cast<char *>(Str);
  if (!Str || Base < 0 || Base == 1 || Base > 36) return 0;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool neg = false;
  if (*p == '+' || *p == '-') neg = *p++ == '-';
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
  };
  if ((Base == 0 || Base == 16) && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digit(p[2]) < 16) {
    p += 2;
    Base = 16;
  } else if (Base == 0) {
    Base = p[0] == '0' ? 8 : 10;
  }
  const uint64_t limit = neg ? static_cast<uint64_t>(INT64_MAX) + 1 : static_cast<uint64_t>(INT64_MAX);
  uint64_t v = 0;
  bool any = false, overflow = false;
  for (int d; (d = digit(*p)) < Base; ++p) {
    any = true;
    if (overflow) continue;
    if (v > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(Base)) {
      overflow = true;
      v = limit;
    } else {
      v = v * static_cast<uint64_t>(Base) + static_cast<uint64_t>(d);
    }
  }
  if (!any) return 0;
  if (EndPtr) *EndPtr = const_cast<char *>(p);
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

int MyStrSpn(const char *Text, const char *Accept) {
  if (!Text || !Accept) return 0;
  int n = 0;
  while (Text[n] && std::strchr(Accept, Text[n])) ++n;
  return n;
}

int MyStrLen(const char *Text) { return Text ? static_cast<int>(std::strlen(Text)) : 0; }

int MySAR(int A, int N) {
  N &= 31;
  if (A >= 0) return A >> N;
  return static_cast<int>(static_cast<int64_t>(A) / (int64_t{1} << N));
}

bool isprint(uint8_t C) { return C >= 32 && C <= 126; }

int mid_pred(int A, int B, int C) {
  if (A > B) std::swap(A, B);
  return C <= A ? A : (C >= B ? B : C);
}

int64_t mid_pred(int64_t A, int64_t B, int64_t C) {
  if (A > B) std::swap(A, B);
  return C <= A ? A : (C >= B ? B : C);
}

std::string GetCompiler() {
#if defined(__clang__)
  return "Clang " __clang_version__ " (Linux64)";
#elif defined(__GNUC__)
  return "GCC " __VERSION__ " (Linux64)";
#else
  return "C++ (Linux64)";
#endif
}

// ---------------------------------------------------------------------------
// Command line

namespace {

// One pass of the splitter. With Argv null it only counts arguments and
// bytes (terminators included); otherwise it writes the arguments to Out
// and their starts to Argv.
void SplitCmdLine(const std::string &Line, char **Argv, char *Out, size_t &Argc, size_t &Bytes) {
  const char *p = Line.c_str();
  Argc = 0;
  Bytes = 0;
  for (;;) {
    while (*p == ' ' || *p == '\t') ++p;
    if (!*p) break;
    if (Argv) Argv[Argc] = Out + Bytes;
    ++Argc;
    bool inQuotes = false;
    auto put = [&](char c) {
      if (Out) Out[Bytes] = c;
      ++Bytes;
    };
    for (;;) {
      if (*p == '\\') {
        size_t n = 0;
        while (*p == '\\') ++p, ++n;
        if (*p == '"') {
          for (size_t i = 0; i < n / 2; ++i) put('\\');
          if (n % 2) {
            put('"');  // an escaped, literal quote
            ++p;
            continue;
          }
          // an even run: the quote is a quote mark, handled below
        } else {
          for (size_t i = 0; i < n; ++i) put('\\');
          continue;
        }
      }
      if (*p == '"') {
        ++p;
        if (!inQuotes) {
          inQuotes = true;
        } else {
          inQuotes = false;
          if (*p == '"') {  // a doubled quote inside quotes: one literal quote
            put('"');
            ++p;
          }
        }
        continue;
      }
      if (!*p || (!inQuotes && (*p == ' ' || *p == '\t'))) break;
      put(*p++);
    }
    put('\0');
  }
}

}  // namespace

int parse_cmdline(const std::string &CmdLine, char **&Argv, const Tparse_cmdline_callback &Callback) {
  // Application text is UTF-8 already; no byte of a multi-byte character is
  // a blank, tab, quote or backslash, so the rules apply byte by byte.
  const std::string line = CmdLine;
  size_t argc, bytes;
  SplitCmdLine(line, nullptr, nullptr, argc, bytes);
  const size_t table = (argc + 1) * sizeof(char *);
  char *block = static_cast<char *>(std::malloc(table + bytes));
  if (!block) throw EOutOfMemory("Out of memory");
  char **argv = reinterpret_cast<char **>(block);
  size_t argc2, bytes2;
  SplitCmdLine(line, argv, block + table, argc2, bytes2);
  argv[argc] = nullptr;
  Argv = argv;
  return Callback ? Callback(static_cast<int>(argc), argv) : 0;
}

// ---------------------------------------------------------------------------
// Main thread

HWND AllocMsgHWnd(TWndMethod Method) { return AllocateHWnd(std::move(Method)); }

void MyProcessMessages() { ProcessMessages(); }

// ---------------------------------------------------------------------------
// Secrets in log text

namespace {

constexpr char kSecretMask[] = "***";

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A name whose value is a credential, as an option, a query parameter or a
// header field; name is lower case.
bool is_secret_name(std::string_view name) {
  static constexpr std::string_view kSuffixes[] = {
      "password", "passwd",    "passphrase", "secret",     "token",       "key",          "cookie",
      "cookies",  "headers",   "signature",  "credential", "credentials", "authorization"};
  static constexpr std::string_view kNames[] = {
      "pass", "pwd", "sig", "auth", "activation_bytes", "srtp_in_params", "srtp_out_params", "rtmp_conn"};
  for (std::string_view suffix : kSuffixes)
    if (ends_with(name, suffix)) return true;
  for (std::string_view n : kNames)
    if (name == n) return true;
  return false;
}

std::string lower_case(std::string_view s) {
  std::string out(s);
  for (char &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_secret_parameter(std::string_view name) { return is_secret_name(lower_case(name)); }

bool is_header_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
}

}  // namespace

bool is_secret_option(const char *opt) {
  if (!opt) return false;
  std::string_view name = opt;
  if (!name.empty() && name[0] == '/') name.remove_prefix(1);
  name = name.substr(0, name.find(':'));
  const std::string lower = lower_case(name);
  // -pass selects an encoding pass; only as a query parameter is "pass" a
  // password.
  return lower != "pass" && is_secret_name(lower);
}

bool may_hold_credentials(std::string_view text) {
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    const char c = text[i];
    if (c == '?') return true;
    if (c == ':' && i + 2 < n && text[i + 1] == '/' && text[i + 2] == '/') return true;
    if ((c == '\n' || c == '\r') && text.find_first_not_of("\r\n", i) != std::string_view::npos) return true;
  }
  return false;
}

std::string mask_url_credentials(const std::string &text) {
  if (!may_hold_credentials(text)) return text;
  // The spans to mask, found in text as it is, then replaced in one pass.
  std::vector<std::pair<size_t, size_t>> spans;

  // The user part of each URL's authority: up to its last '@'.
  static const char kAuthorityEnds[] = "/?#| \t\r\n";
  for (size_t pos = 0; (pos = text.find("://", pos)) != std::string::npos;) {
    const size_t start = pos + 3;
    const size_t end = std::min(text.find_first_of(kAuthorityEnds, start), text.size());
    const size_t at = end > start ? text.rfind('@', end - 1) : std::string::npos;
    if (at != std::string::npos && at >= start) {
      const size_t colon = text.find(':', start);
      spans.emplace_back(colon < at ? colon + 1 : start, at);
    }
    pos = start;
  }

  // Values of secret query parameters. A value runs to the next separator
  // or blank; punctuation that closes it in a sentence ("from '...':",
  // "...: error", "....") stays.
  for (size_t pos = 0; (pos = text.find_first_of("?&", pos)) != std::string::npos;) {
    const size_t key = pos + 1;
    pos = key;
    const size_t stop = text.find_first_of("=&#?| \t\r\n", key);
    if (stop == std::string::npos || text[stop] != '=' ||
        !is_secret_parameter(std::string_view(text).substr(key, stop - key)))
      continue;
    size_t end = std::min(text.find_first_of("&#| \t\r\n", stop + 1), text.size());
    while (end > stop + 1 && text[end - 1] && std::strchr("'\".,:;)]>", text[end - 1])) --end;
    if (end > stop + 1) spans.emplace_back(stop + 1, end);
    pos = end;
  }

  // Secret header fields, each on a line of its own after a line break.
  for (size_t pos = 0; (pos = text.find_first_of("\r\n", pos)) != std::string::npos;) {
    size_t name = text.find_first_not_of("\r\n", pos);
    if (name == std::string::npos) break;
    pos = name;
    size_t colon = name;
    while (colon < text.size() && is_header_name_char(text[colon])) ++colon;
    if (colon == name || colon >= text.size() || text[colon] != ':' ||
        !is_secret_parameter(std::string_view(text).substr(name, colon - name)))
      continue;
    const size_t value = std::min(text.find_first_not_of(" \t", colon + 1), text.size());
    const size_t end = std::min(text.find_first_of("\r\n", value), text.size());
    if (end > value) spans.emplace_back(value, end);
    pos = end;
  }

  if (spans.empty()) return text;
  std::sort(spans.begin(), spans.end());
  std::string out;
  out.reserve(text.size());
  size_t done = 0;
  for (const auto &[from, to] : spans) {
    if (from < done) {  // overlaps the span masked last
      done = std::max(done, to);
      continue;
    }
    out.append(text, done, from - done);
    out += kSecretMask;
    done = to;
  }
  out.append(text, done, std::string::npos);
  return out;
}

// ---------------------------------------------------------------------------

void MySynchronize(const TThreadMethod &Method) {
  if (GEnabledSynchronize && !IsMainThread())
    TThread::Synchronize(nullptr, Method);
  else
    Method();
}

}  // namespace MyUtils
}  // namespace quillon
