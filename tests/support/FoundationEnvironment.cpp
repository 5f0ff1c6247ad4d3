/*
 * Ties the foundation's start and stop to GoogleTest's global environment; a function-local static
 * keeps repeated calls from registering a second one.
 */
#include "FoundationEnvironment.h"

#include "Startup.h"

namespace qtest {

void FoundationEnvironment::SetUp() { quillon::StartFoundation(); }
void FoundationEnvironment::TearDown() { quillon::StopFoundation(); }

bool RegisterFoundationEnvironment() {
  static const bool registered = [] {
    ::testing::AddGlobalTestEnvironment(new FoundationEnvironment);  // gtest owns it
    return true;
  }();
  return registered;
}

}  // namespace qtest
