// The SDL loader with SDL's dummy drivers: driver checks, client counting,
// and what unbinding SDL2 does. One program: SDL is process-wide.
#include <gtest/gtest.h>

#include "FFLoad.h"
#include "FoundationEnvironment.h"
#include "SDLLoad.h"
#include "SoundTouchStubs.h"
#include "TestSupport.h"

using namespace quillon;

namespace {

const bool kFoundation = qtest::RegisterFoundationEnvironment();

bool Running() { return !SDLLoader->CurrentAudioDriver().empty(); }

TEST(SDLLoader, WholeLife) {
  int a = 0, b = 0;

  // Before SDL2 is bound.
  EXPECT_FALSE(SDLLoader->Init(&a, "", "", false));
  EXPECT_EQ(SDLLoader->LastErrMsg(), "SDL2 not loaded.");
  EXPECT_EQ(SDLLoader->AudioDrivers().Count(), 0);

  FFLoader->SetLibraryPath(qtest::FFmpegLibDir());  // SDL2 is found by the system's search
  ASSERT_TRUE(FFLoader->Load(SDL2)) << FFLoader->LastErrMsg();
  EXPECT_EQ(SDLLoader->SDLVersion().major, 2);
  ASSERT_GE(SDLLoader->AudioDrivers().IndexOf("dummy"), 0);

  // Unknown drivers are refused and SDL stays stopped.
  EXPECT_FALSE(SDLLoader->Init(&a, "no-such-driver", "", false));
  EXPECT_EQ(SDLLoader->LastErrMsg(), "Audio driver \"no-such-driver\" not available");
  EXPECT_FALSE(SDLLoader->Init(&a, "dummy", "no-such-driver", true));
  EXPECT_EQ(SDLLoader->LastErrMsg(), "Video driver \"no-such-driver\" not available");
  EXPECT_FALSE(Running());

  // Any letter case; a second client shares SDL; the last one stops it.
  ASSERT_TRUE(SDLLoader->Init(&a, "DUMMY", "Dummy", true)) << SDLLoader->LastErrMsg();
  EXPECT_EQ(SDLLoader->CurrentAudioDriver(), "dummy");
  EXPECT_EQ(SDLLoader->CurrentVideoDriver(), "dummy");
  EXPECT_TRUE(SDLLoader->Init(&b, "no-such-driver", "", false));  // not checked: SDL runs
  SDLLoader->Quit(&a);
  EXPECT_TRUE(Running());
  SDLLoader->Quit(&b);
  EXPECT_FALSE(Running());

  // The same client twice is recorded once.
  ASSERT_TRUE(SDLLoader->Init(&a, "dummy", "", false));
  ASSERT_TRUE(SDLLoader->Init(&a, "dummy", "", false));
  SDLLoader->Quit(&a);
  EXPECT_FALSE(Running());

  // Quit(nil) stops SDL for everyone.
  ASSERT_TRUE(SDLLoader->Init(&a, "dummy", "", false));
  ASSERT_TRUE(SDLLoader->WasInit(&b));
  SDLLoader->Quit(nullptr);
  EXPECT_FALSE(Running());
  EXPECT_FALSE(SDLLoader->WasInit(&b));

  // Unbinding SDL2 quits SDL and empties the lists.
  ASSERT_TRUE(SDLLoader->Init(&a, "dummy", "", false));
  FFLoader->Unload(SDL2);
  EXPECT_FALSE(Running());
  EXPECT_EQ(SDLLoader->AudioDrivers().Count(), 0);
  EXPECT_EQ(SDLLoader->VideoDrivers().Count(), 0);
  EXPECT_EQ(SDLLoader->SDLVersion().major, 0);
  EXPECT_FALSE(SDLLoader->WasInit(&a));
}

TEST(SoundTouch, VersionFollowsTheBinding) {
  EXPECT_EQ(SoundTouchVersion, 0);
  ASSERT_TRUE(FFLoader->Load(libSoundTouch)) << FFLoader->LastErrMsg();
  EXPECT_GT(SoundTouchVersion, 20000);  // 2.x
  FFLoader->Unload(libSoundTouch);
  EXPECT_EQ(SoundTouchVersion, 0);
}

}  // namespace
