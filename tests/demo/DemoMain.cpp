// The demo's tests run its window offscreen, with one application object and
// the foundation started once for all of them, on the main thread.
#include <gtest/gtest.h>

#include <cstdlib>

#include "FFBaseComponent.h"
#include "Forms.h"
#include "Startup.h"

int main(int argc, char **argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ::testing::InitGoogleTest(&argc, argv);
  quillon::StartFoundation();
  quillon::FFBaseComponentStart();
  int rc;
  {
    quillon::TApplication app(argc, argv);
    rc = RUN_ALL_TESTS();
  }
  quillon::StopFoundation();
  return rc;
}
