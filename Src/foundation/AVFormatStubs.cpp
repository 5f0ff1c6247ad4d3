#include "AVFormatStubs.h"

#include <cassert>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "MyUtils.h"

namespace quillon {
inline namespace AVFormatStubs {

void AVFormatFixupStubs(const std::string &LibName, HMODULE Handle) {
#define QUILLON_BIND(name) FixupStub(LibName, Handle, #name, name, false);
  QUILLON_AVFORMAT_ENTRY_POINTS(QUILLON_BIND)
#undef QUILLON_BIND
#define QUILLON_BIND_OPTIONAL(name) FixupStub(LibName, Handle, #name, name, true);
  QUILLON_AVFORMAT_OPTIONAL_ENTRY_POINTS(QUILLON_BIND_OPTIONAL)
#undef QUILLON_BIND_OPTIONAL
  avformat_network_init();
}

void AVFormatUnfixStubs() {
  if (avformat_network_deinit) avformat_network_deinit();
#define QUILLON_CLEAR(name) name = nullptr;
  QUILLON_AVFORMAT_ENTRY_POINTS(QUILLON_CLEAR)
  QUILLON_AVFORMAT_OPTIONAL_ENTRY_POINTS(QUILLON_CLEAR)
#undef QUILLON_CLEAR
}

void avio_printf_velda(AVIOContext *s, const char *Fmt, ...) {
  assert(avio_write);
  char small[512];
  va_list args;
  va_start(args, Fmt);
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(small, sizeof small, Fmt, args);
  va_end(args);
  if (n < 0) {
    va_end(again);
    return;
  }
  if (static_cast<size_t>(n) < sizeof small) {
    va_end(again);
    avio_write(s, reinterpret_cast<const unsigned char *>(small), n);
    return;
  }
  std::vector<char> text(static_cast<size_t>(n) + 1);
  std::vsnprintf(text.data(), text.size(), Fmt, again);
  va_end(again);
  avio_write(s, reinterpret_cast<const unsigned char *>(text.data()), n);
}

}  // namespace AVFormatStubs
}  // namespace quillon
