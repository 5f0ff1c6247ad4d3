/*
 * Binds the avformat entry points, required ones first and optional ones after, then starts
 * FFmpeg's networking; unbinding reverses this. It also offers a printf-style writer built on the
 * bound avio_write.
 */
#include "AVFormatStubs.h"

#include <cstdarg>

#include "Assertions.h"
#include "MyUtils.h"
#include "SysUtils.h"

namespace quillon {
inline namespace AVFormatStubs {

namespace {
// Network start-up runs only after a complete binding; its shut-down pairs
// with it, not with a binding that failed part-way.
bool gNetworkStarted = false;
}  // namespace

void AVFormatFixupStubs(const std::string &LibName, HMODULE Handle) {
#define QUILLON_BIND(name) FixupStub(LibName, Handle, #name, name, false);
  QUILLON_AVFORMAT_ENTRY_POINTS(QUILLON_BIND)
#undef QUILLON_BIND
#define QUILLON_BIND_OPTIONAL(name) FixupStub(LibName, Handle, #name, name, true);
  QUILLON_AVFORMAT_OPTIONAL_ENTRY_POINTS(QUILLON_BIND_OPTIONAL)
#undef QUILLON_BIND_OPTIONAL
  avformat_network_init();
  gNetworkStarted = true;
}

void AVFormatUnfixStubs() {
  // This has to come before the clearing below, which nulls avformat_network_deinit too.
  if (gNetworkStarted && avformat_network_deinit) avformat_network_deinit();
  // A second unfix without a new binding then skips the shut-down.
  gNetworkStarted = false;
#define QUILLON_CLEAR(name) name = nullptr;
  QUILLON_AVFORMAT_ENTRY_POINTS(QUILLON_CLEAR)
  QUILLON_AVFORMAT_OPTIONAL_ENTRY_POINTS(QUILLON_CLEAR)
#undef QUILLON_CLEAR
}

void avio_printf_velda(AVIOContext *s, const char *Fmt, ...) {
  QUILLON_ASSERT(avio_write, "AVFormatStubs");
  va_list args;
  va_start(args, Fmt);
  // Formatting into a string first gives avio_write the exact byte count.
  const std::string text = FormatV(Fmt, args);
  va_end(args);
  avio_write(s, reinterpret_cast<const unsigned char *>(text.data()), static_cast<int>(text.size()));
}

}  // namespace AVFormatStubs
}  // namespace quillon
