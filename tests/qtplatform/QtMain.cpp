// The test program runs the widget layer offscreen with one application
// object for all its tests, made on the main thread before the first test.
#include <gtest/gtest.h>

#include <cstdlib>

#include "Classes.h"
#include "Forms.h"

int main(int argc, char **argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ::testing::InitGoogleTest(&argc, argv);
  quillon::SetMainThread();
  quillon::TApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
