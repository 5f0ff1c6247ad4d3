#include "MyUtils.h"

#include <algorithm>
#include <array>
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

// Names whose value is a credential, as an option, a query parameter or a
// header field, compared in lower case: by their ending ...
constexpr std::string_view kSecretSuffixes[] = {
    "password", "passwd",    "passphrase", "secret",     "token",       "key",           "cookie",
    "cookies",  "headers",   "signature",  "credential", "credentials", "authorization", "sessionid"};
// ... and whole ("code" is an authorisation code, "wmsauthsign" a streaming
// server's signed ticket).
constexpr std::string_view kSecretNames[] = {
    "pass",        "pwd",              "sig",            "auth",            "jwt",      "code",
    "wmsauthsign", "activation_bytes", "srtp_in_params", "srtp_out_params", "rtmp_conn"};
// Query parameters whose value is a ticket in '~'-joined parts
// ("exp=...~acl=...~hmac=..."), of which only the part named is secret.
struct TPartedName {
  std::string_view name, part;
};
constexpr TPartedName kPartedNames[] = {{"hdnts", "hmac"}};

// Character classes for the scans below.
enum : uint8_t {
  kWordEnd = 1,    // ends a URL or a query where it stands in a sentence
  kSeparator = 2,  // starts a parameter's name inside a query
  kValueEnd = 4,   // ends a parameter's value
  kNameChar = 8,   // may be part of a header field's name
  kScanStop = 16,  // what the quick scan looks at: '?', ':', a line break, a quote
};
constexpr auto kCharClass = [] {
  std::array<uint8_t, 256> t{};
  for (unsigned char c : std::string_view(" \t\r\n'\"|")) t[c] |= kWordEnd;
  for (unsigned char c : std::string_view("?&;#")) t[c] |= kSeparator;
  for (unsigned char c : std::string_view("&;#")) t[c] |= kValueEnd;
  for (int c = 0; c < 256; ++c)
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_')
      t[c] |= kNameChar;
  for (unsigned char c : std::string_view("?:\r\n'\"")) t[c] |= kScanStop;
  return t;
}();

bool in_class(char c, uint8_t cls) { return kCharClass[static_cast<unsigned char>(c)] & cls; }

size_t find_class(std::string_view s, size_t from, uint8_t cls) {
  for (size_t i = from; i < s.size(); ++i)
    if (in_class(s[i], cls)) return i;
  return std::string_view::npos;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A name as it compares: in lower case, its %XX escapes decoded ("%74oken"
// is "token"). A short name stays on the stack.
class TPlainName {
 public:
  explicit TPlainName(std::string_view raw) {
    char *out = buf_;
    if (raw.size() > sizeof(buf_)) {
      heap_.resize(raw.size());
      out = heap_.data();
    }
    size_t n = 0;
    for (size_t i = 0; i < raw.size(); ++i) {
      char c = raw[i];
      int hi, lo;
      if (c == '%' && i + 2 < raw.size() && (hi = hex_digit(raw[i + 1])) >= 0 &&
          (lo = hex_digit(raw[i + 2])) >= 0) {
        c = static_cast<char>(hi * 16 + lo);
        i += 2;
      }
      out[n++] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    name_ = std::string_view(out, n);
  }
  TPlainName(const TPlainName &) = delete;
  TPlainName &operator=(const TPlainName &) = delete;
  std::string_view view() const { return name_; }

 private:
  char buf_[64];
  std::string heap_;
  std::string_view name_;
};

bool is_secret_name(std::string_view raw) {
  const TPlainName plain(raw);
  const std::string_view name = plain.view();
  for (std::string_view suffix : kSecretSuffixes)
    if (name.ends_with(suffix)) return true;
  for (std::string_view n : kSecretNames)
    if (name == n) return true;
  return false;
}

// The part of a parted parameter's value that is secret, or nullptr.
const TPartedName *parted_name(std::string_view raw) {
  const TPlainName plain(raw);
  for (const TPartedName &p : kPartedNames)
    if (plain.view() == p.name) return &p;
  return nullptr;
}

using TSpans = std::vector<std::pair<size_t, size_t>>;

// The parameters of one URL or query (word, at offset base in the text),
// from its first separator at or after from: a secret one's value is
// masked, of a parted one the secret part's. A parameter of the path (";"
// before the first '?' or '#') ends where the query starts; inside the query
// or the fragment a '?' belongs to the value.
void find_secret_parameters(std::string_view word, size_t base, size_t from, TSpans &spans) {
  const size_t query = std::min(word.find_first_of("?#", from), word.size());
  for (size_t sep = find_class(word, from, kSeparator); sep != std::string_view::npos;) {
    const size_t name = sep + 1;
    const size_t next = find_class(word, name, kSeparator);
    const size_t stop = word.find('=', name);
    if (stop == std::string_view::npos || stop > next) {  // a name without a value
      sep = next;
      continue;
    }
    const size_t value = stop + 1;
    size_t end = std::min(find_class(word, value, kValueEnd), word.size());
    if (sep < query) end = std::min(end, query);
    // Punctuation that closes a URL in a sentence ("from '...':", "...: error",
    // "....") stays.
    if (end == word.size())
      while (end > value && std::string_view(".,:)]>").find(word[end - 1]) != std::string_view::npos) --end;
    const std::string_view key = word.substr(name, stop - name);
    if (is_secret_name(key)) {
      if (end > value) spans.emplace_back(base + value, base + end);
    } else if (const TPartedName *parted = parted_name(key)) {
      for (size_t part = value; part < end;) {
        const size_t part_end = std::min(word.find('~', part), end);
        const size_t part_eq = word.find('=', part);
        if (part_eq < part_end && TPlainName(word.substr(part, part_eq - part)).view() == parted->part &&
            part_end > part_eq + 1)
          spans.emplace_back(base + part_eq + 1, base + part_end);
        part = part_end + 1;
      }
    } else {
      // A value that is not secret may hold a URL of its own
      // ("?u=http://x/?token=..."): the scan goes on inside it.
      sep = find_class(word, value, kSeparator);
      continue;
    }
    sep = find_class(word, end, kSeparator);
  }
}

// Every URL (a word with a scheme) and every query (a word with a '?'): the
// password in each authority and the secret parameters. A word with neither
// is a file name, kept whole however its characters look ("clip&key=1.mkv").
void find_secrets_in_urls(std::string_view text, TSpans &spans) {
  for (size_t pos = 0; pos < text.size();) {
    while (pos < text.size() && in_class(text[pos], kWordEnd)) ++pos;
    const size_t start = pos;
    while (pos < text.size() && !in_class(text[pos], kWordEnd)) ++pos;
    const std::string_view word = text.substr(start, pos - start);
    size_t query = word.find("://");
    if (query != std::string_view::npos) {
      // The user part of each authority: up to its last '@'.
      for (size_t scheme = query; scheme != std::string_view::npos; scheme = word.find("://", scheme + 3)) {
        const size_t host = scheme + 3;
        const size_t end = std::min(word.find_first_of("/?#", host), word.size());
        const size_t at = end > host ? word.rfind('@', end - 1) : std::string_view::npos;
        if (at == std::string_view::npos || at < host) continue;
        const size_t colon = word.find(':', host);
        spans.emplace_back(start + (colon < at ? colon + 1 : host), start + at);
      }
      query += 3;
    } else if ((query = word.find('?')) == std::string_view::npos) {
      continue;
    }
    find_secret_parameters(word, start, query, spans);
  }
}

enum class TField { None, SecretHeader, Crypto };

// What starts at text[pos], the start of a line or just after an opening
// quote: a header field whose name is secret ("Cookie: ..."; value is set to
// where its value starts), a crypto attribute of a session description
// ("a=crypto:1 SUITE inline:KEY", or "crypto:..." as a quoted value), or
// neither.
TField field_at(std::string_view text, size_t pos, size_t &value) {
  const std::string_view rest = text.substr(std::min(pos, text.size()));
  if (rest.starts_with("a=crypto:") || rest.starts_with("crypto:")) return TField::Crypto;
  size_t colon = 0;
  while (colon < rest.size() && in_class(rest[colon], kNameChar)) ++colon;
  if (colon == 0 || colon == rest.size() || rest[colon] != ':' || !is_secret_name(rest.substr(0, colon)))
    return TField::None;
  value = pos + colon + 1;
  while (value < text.size() && (text[value] == ' ' || text[value] == '\t')) ++value;
  return TField::SecretHeader;
}

bool is_line_break(char c) { return c == '\r' || c == '\n'; }
bool is_quote(char c) { return c == '\'' || c == '"'; }

// Header fields and crypto attributes at the start of a line after a line
// break (the lines of a request or a session description) or just after an
// opening quote ("header='Set-Cookie: ...'"): a secret field's value, to the
// line's end or its last closing quote, and each key ("inline:KEY") of a
// crypto attribute.
void find_secrets_in_fields(std::string_view text, TSpans &spans) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (!is_line_break(text[i]) && !is_quote(text[i])) continue;
    size_t value = 0;
    const TField field = field_at(text, i + 1, value);
    if (field == TField::None) continue;
    const size_t line_end = std::min(text.find_first_of("\r\n", i + 1), text.size());
    if (field == TField::SecretHeader) {
      // A quoted field ends at the line's last closing quote.
      size_t end = line_end;
      if (is_quote(text[i]) && end > value) {
        const size_t quote = text.rfind(text[i], end - 1);
        if (quote != std::string_view::npos && quote >= value) end = quote;
      }
      if (end > value) spans.emplace_back(value, end);
      continue;
    }
    for (size_t key = text.find("inline:", i + 1); key < line_end; key = text.find("inline:", key)) {
      key += 7;
      size_t end = key;
      while (end < line_end && std::string_view("|;'\" \t").find(text[end]) == std::string_view::npos) ++end;
      if (end > key) spans.emplace_back(key, end);
    }
  }
}

}  // namespace

bool is_secret_option(const char *opt) {
  if (!opt) return false;
  std::string_view name = opt;
  if (!name.empty() && name[0] == '/') name.remove_prefix(1);
  name = name.substr(0, name.find(':'));
  // -pass selects an encoding pass; only as a query parameter is "pass" a
  // password.
  return TPlainName(name).view() != "pass" && is_secret_name(name);
}

bool may_hold_credentials(std::string_view text) {
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    const char c = text[i];
    if (!in_class(c, kScanStop)) continue;
    if (c == '?') return true;
    if (c == ':') {
      if (i + 2 < n && text[i + 1] == '/' && text[i + 2] == '/') return true;
      continue;
    }
    size_t value;
    if (field_at(text, i + 1, value) != TField::None) return true;
  }
  return false;
}

std::string mask_url_credentials(const std::string &text) {
  if (!may_hold_credentials(text)) return text;
  // The spans to mask, found in text as it is, then replaced in one pass.
  TSpans spans;
  find_secrets_in_urls(text, spans);
  find_secrets_in_fields(text, spans);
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
