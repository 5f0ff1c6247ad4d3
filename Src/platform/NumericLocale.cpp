/*
 * Switches one thread to its own C locale and back, doing nothing when newlocale fails.
 */
#include "NumericLocale.h"

namespace quillon {
inline namespace NumericLocale {

TCLocaleScope::TCLocaleScope() noexcept {
  FCLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  if (FCLocale) FPrevious = uselocale(FCLocale);
}

TCLocaleScope::~TCLocaleScope() {
  if (!FCLocale) return;
  // Goes before freelocale, since a locale still in use must not be freed.
  uselocale(FPrevious);
  freelocale(FCLocale);
}

}  // namespace NumericLocale
}  // namespace quillon
