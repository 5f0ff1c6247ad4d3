// The queue tests run with the FFmpeg libraries of the project's build
// loaded once for the whole program (frames, packets and FIFOs come from
// avutil and avcodec).
#pragma once

#include <gtest/gtest.h>

namespace qtest {

// Fails the test at once when the libraries could not be loaded.
class AVLibsTest : public ::testing::Test {
 protected:
  void SetUp() override;
};

}  // namespace qtest
