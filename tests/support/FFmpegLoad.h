// Loading the FFmpeg build the tests run against.
#pragma once

#include <gtest/gtest.h>

#include "FFLoad.h"

namespace qtest {

// Points the loader at the test build's lib folder and loads libs; a failure
// carries the loader's message: ASSERT_TRUE(qtest::LoadFFmpeg());
::testing::AssertionResult LoadFFmpeg(quillon::TLibraries libs = quillon::CEncoderLibraries);

// The same, done once per program; later calls give the first call's result.
::testing::AssertionResult LoadFFmpegOnce();

}  // namespace qtest
