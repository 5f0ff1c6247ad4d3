#include "Startup.h"

#include "FFLoad.h"

namespace quillon {
inline namespace Startup {

namespace {
bool gStarted = false;
}

void StartFoundation() {
  if (gStarted) return;
  // In this order: MyUtils, SDL2Stubs, the option modules, FFLoad.
  FFLoadStart();
  gStarted = true;
}

void StopFoundation() {
  if (!gStarted) return;
  // The reverse of StartFoundation.
  FFLoadEnd();
  gStarted = false;
}

}  // namespace Startup
}  // namespace quillon
