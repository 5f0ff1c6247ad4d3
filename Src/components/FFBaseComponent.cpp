#include "FFBaseComponent.h"

#include <atomic>
#include <cstdint>

#include "Environment.h"
#include "FFLoad.h"

namespace quillon {
inline namespace FFBaseComponent {

namespace {
std::atomic<int> gFPUMaskCount{0};

constexpr const char *CCopyrightMaker = "Copyright (c) Kelvara Software. All rights reserved.";
constexpr const char *CCopyrightSecond = "Copyright (c) Kelvara Software (Asia Pacific). All rights reserved.";
}  // namespace

TFFBaseComponent::TFFBaseComponent(TComponent *AOwner)
    : FOwner(AOwner), FVersion(CComponentVersion), FEdition(CComponentEdition) {}

void TFFBaseComponent::SetReadTimeout(int AValue) { FReadTimeout = AValue; }
void TFFBaseComponent::SetWriteTimeout(int AValue) { FWriteTimeout = AValue; }

void MaskFPUExceptions() {
  if (gFPUMaskCount.fetch_add(1) != 0) return;
#if defined(__x86_64__) || defined(__i386__)
  uint16_t cw = 0x133F;
  __asm__ __volatile__("fldcw %0" : : "m"(cw));
  uint32_t mxcsr = 0;
  __asm__ __volatile__("stmxcsr %0" : "=m"(mxcsr));
  // The six exception masks set, rounding to nearest; flush modes kept.
  mxcsr = (mxcsr & ~uint32_t{0x6000}) | 0x1F80;
  __asm__ __volatile__("ldmxcsr %0" : : "m"(mxcsr));
#endif
}

int MaskFPUExceptionsCount() { return gFPUMaskCount.load(); }

std::string CopyrightNoticeForLocale(const std::string &ALocale) {
  // The language is the part before '_', '.' or '@'.
  std::string lang = ALocale.substr(0, ALocale.find_first_of("_.@"));
  for (auto &c : lang)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return lang == "zh" ? CCopyrightSecond : CCopyrightMaker;
}

void FFBaseComponentStart() {
  ORVANE_COMPONENT = std::string(CComponentEdition) + " " + CComponentVersion;
  // The module starts before any library is loaded: the locale comes from
  // the environment directly.
  ORVANE_COPYRIGHT = CopyrightNoticeForLocale(SystemLocale());
}

}  // namespace FFBaseComponent
}  // namespace quillon
