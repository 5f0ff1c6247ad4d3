/*
 * Loads the FFmpeg libraries once for the program and lets each test check the outcome. A static
 * initialiser calls RegisterFoundationEnvironment first, because gtest sets environments up in the
 * order they were added. The outcome stays in statics that AVLibsTest::SetUp reads before each
 * test.
 */
#include "QueueTestEnv.h"

#include "FFLoad.h"
#include "FFmpegLoad.h"
#include "FoundationEnvironment.h"
#include "TestSupport.h"

namespace qtest {

namespace {

// Loads the encoder libraries after the foundation has started.
class AVLibsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const ::testing::AssertionResult loaded = LoadFFmpeg();
    loaded_ = bool(loaded);
    error_ = loaded.message();
  }
  static bool loaded_;
  static std::string error_;
};

bool AVLibsEnvironment::loaded_ = false;
std::string AVLibsEnvironment::error_;

const bool kRegistered = [] {
  RegisterFoundationEnvironment();
  ::testing::AddGlobalTestEnvironment(new AVLibsEnvironment);  // gtest owns it
  return true;
}();

}  // namespace

void AVLibsTest::SetUp() {
  ASSERT_TRUE(AVLibsEnvironment::loaded_) << "FFmpeg libraries not loaded: " << AVLibsEnvironment::error_;
}

}  // namespace qtest
