/*
 * Sets the library up once before the first test and tears it down after the last, through a
 * GoogleTest global environment that test files register from their static initializers.
 */
#include "ComponentsEnvironment.h"

#include <gtest/gtest.h>

#include "FFBaseComponent.h"
#include "FFLoad.h"
#include "FFUtils.h"
#include "FrameOutput.h"
#include "Startup.h"
#include "TestSupport.h"

namespace qtest {
namespace {
class ComponentsEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    quillon::StartFoundation();
    quillon::FFLoader->SetLibraryPath(FFmpegLibDir());
    ASSERT_TRUE(quillon::FFLoader->Load(quillon::CEncoderLibraries)) << quillon::FFLoader->LastErrMsg();
    quillon::FFBaseComponentStart();
    quillon::RegisterFrameOutputFormats();
  }
  void TearDown() override {
    quillon::ClearFormatRegistry();
    quillon::StopFoundation();
  }
};
}  // namespace

bool RegisterComponentsEnvironment() {
  // The static initializer runs once, so further calls from other test files add no second
  // environment; GoogleTest owns and deletes the object.
  static const bool registered = [] {
    ::testing::AddGlobalTestEnvironment(new ComponentsEnv);
    return true;
  }();
  return registered;
}
}  // namespace qtest
