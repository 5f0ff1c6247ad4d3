// The C locale for one thread, for a while: text that FFmpeg parses back
// (filter arguments, option values with decimals) is written and read with
// a decimal point whatever locale the application has set for the process.
#pragma once

#include <locale.h>

namespace quillon {
inline namespace NumericLocale {

// While it lives, the constructing thread uses the C locale; the thread's
// previous locale comes back when it is destroyed (on the same thread).
class TCLocaleScope {
 public:
  TCLocaleScope() noexcept;
  ~TCLocaleScope();
  TCLocaleScope(const TCLocaleScope &) = delete;
  TCLocaleScope &operator=(const TCLocaleScope &) = delete;

 private:
  locale_t FCLocale = nullptr;
  locale_t FPrevious = nullptr;
};

}  // namespace NumericLocale
}  // namespace quillon
