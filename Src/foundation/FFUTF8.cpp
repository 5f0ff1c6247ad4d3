/*
 * Moves text, file names and environment values between the application and FFmpeg. Display text
 * is sanitised to UTF-8, while file names pass through byte for byte. The functions that return a
 * buffer take it from FFmpeg's allocator, so it must go back through av_free. Library calls are
 * reached through pointers that may be null, hence the tests before use.
 */
#include "FFUTF8.h"

#include <cstring>

#include "AVUtilStubs.h"
#include "MyUtilStubs.h"
#include "SysUtils.h"

namespace quillon {
inline namespace FFUTF8 {

std::string velda2ffmpeg(const std::string &S) { return UTF8Sanitize(S); }

std::string ffmpeg2velda(const char *S) { return S ? UTF8Sanitize(S) : std::string(); }

std::string ffmpeg2velda(const std::string &S) { return UTF8Sanitize(S); }

// Not sanitised: a replaced byte would make the name point to a different file.
std::string velda_filename(const char *S) { return S ? std::string(S) : std::string(); }

std::string ffmpeg_filename(const std::string &S) { return S; }

std::string my_utf8_decode(const char *S) {
  if (!S) return std::string();
  const size_t len = std::strlen(S);
  auto decode = av_utf8_decode;
  // At most 255 bytes go on; a code point takes at least one byte, so buf cannot overflow.
  if (!decode || len + 1 > 256) return UTF8Sanitize(std::string_view(S, len));
  // One byte per code point; all must be below U+0100.
  unsigned char buf[256] = {};
  const uint8_t *p = reinterpret_cast<const uint8_t *>(S);
  const uint8_t *end = p + len;
  size_t n = 0;
  while (p < end) {
    int32_t code = 0;
    // One bad or too large code point drops buf and sanitises the whole input instead. Bytes C3 A9
    // decode to E9 and pass.
    if (decode(&code, &p, end, 0) < 0 || code < 0 || code > 255) return UTF8Sanitize(std::string_view(S, len));
    buf[n++] = static_cast<unsigned char>(code);
  }
  // The bytes are Latin-1 text: back to UTF-8 for the application.
  return Latin1ToUTF8(std::string_view(reinterpret_cast<const char *>(buf), n));
}

int wchartoutf8(const char16_t *FilenameW, char **Filename) {
  *Filename = nullptr;
  size_t n = 0;
  if (FilenameW)
    while (FilenameW[n]) ++n;
  std::string utf8;
  // Failed conversion also returns 0, with *Filename left null, so callers must test the pointer
  // too; -1 means no memory was obtained.
  if (!UTF16ToUTF8(std::u16string_view(FilenameW ? FilenameW : u"", n), utf8)) return 0;
  auto alloc = av_malloc_array;
  if (!alloc) return -1;
  char *buf = static_cast<char *>(alloc(utf8.size() + 1, 1));
  if (!buf) return -1;
  std::memcpy(buf, utf8.c_str(), utf8.size() + 1);
  *Filename = buf;
  return 0;
}

int utf8towchar(const char *FilenameUTF8, char16_t **FilenameW) {
  *FilenameW = nullptr;
  std::u16string w;
  if (!UTF8ToUTF16(FilenameUTF8 ? FilenameUTF8 : "", w)) return 0;
  auto alloc = av_calloc;
  if (!alloc) return -1;
  auto *buf = static_cast<char16_t *>(alloc(w.size() + 1, sizeof(char16_t)));
  if (!buf) return -1;
  // Sizes count the terminator: three units copy (3 + 1) * 2 = 8 bytes.
  std::memcpy(buf, w.c_str(), (w.size() + 1) * sizeof(char16_t));
  *FilenameW = buf;
  return 0;
}

char *getenv_utf8(const char *Name) {
  // Null covers an unset variable, invalid text and failed allocation alike.
  if (!Name || !IsValidUTF8(Name)) return nullptr;
  auto get = my_wgetenv;
  auto alloc = av_malloc_array;
  if (!get || !alloc) return nullptr;
  const char *value = get(Name);
  if (!value || !IsValidUTF8(value)) return nullptr;
  const size_t len = std::strlen(value);
  char *buf = static_cast<char *>(alloc(len + 1, 1));
  if (!buf) return nullptr;
  std::memcpy(buf, value, len + 1);
  return buf;
}

void freeenv_utf8(char *Var) {
  if (Var && av_free) av_free(Var);
}

FILE *fopen_utf8(const char *Path, const char *Mode) {
  if (!Path || !Mode) return nullptr;
  // A path that is not UTF-8 is opened as the bytes it is.
  if (!IsValidUTF8(Path)) return my_fopen ? my_fopen(Path, Mode) : nullptr;
  // Only this branch checks Mode; the byte-wise open above passes it on unchecked.
  if (!IsValidUTF8(Mode)) return nullptr;
  return my_wfopen ? my_wfopen(Path, Mode) : nullptr;
}

}  // namespace FFUTF8
}  // namespace quillon
