#include "Startup.h"

#include "Classes.h"
#include "FFLoad.h"
#include "MyUtils.h"
#include "OptCommon.h"
#include "SDLLoad.h"

namespace quillon {
inline namespace Startup {

namespace {
bool gStarted = false;
}

void StartFoundation() {
  if (gStarted) return;
  // The thread that starts the foundation is its main thread.
  SetMainThread();
  // In this order: MyUtils, SDL2Stubs, the option modules, FFLoad.
  MyUtilsStart();
  SDLLoadStart();
  OptCommonStart();
  FFLoadStart();
  gStarted = true;
}

void StopFoundation() {
  if (!gStarted) return;
  // The reverse of StartFoundation.
  FFLoadEnd();
  OptCommonEnd();
  SDLLoadEnd();
  gStarted = false;
}

}  // namespace Startup
}  // namespace quillon
