/*
 * Turns the loader's success flag and message into a GoogleTest result, setting the library path
 * before each load so that Load can use it.
 */
#include "FFmpegLoad.h"

#include "TestSupport.h"

namespace qtest {

::testing::AssertionResult LoadFFmpeg(quillon::TLibraries libs) {
  quillon::FFLoader->SetLibraryPath(FFmpegLibDir());
  if (quillon::FFLoader->Load(libs)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << quillon::FFLoader->LastErrMsg();
}

::testing::AssertionResult LoadFFmpegOnce() {
  static const ::testing::AssertionResult loaded = LoadFFmpeg();
  return loaded;
}

}  // namespace qtest
