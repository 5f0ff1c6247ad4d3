// A GoogleTest environment that starts the foundation's modules once before
// the first test of a program and ends them after the last.
#pragma once

#include <gtest/gtest.h>

namespace qtest {

class FoundationEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;
};

// Registers the environment once per program; call it from a namespace-scope
// initialiser: static const bool kFoundation = qtest::RegisterFoundationEnvironment();
bool RegisterFoundationEnvironment();

}  // namespace qtest
