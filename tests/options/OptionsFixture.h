// Shared by the option-machinery tests: the FFmpeg libraries loaded once per
// program, a capture of what reaches FFmpeg's log function, and a small
// option table with its options context.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstddef>
#include <string>
#include <vector>

#include "CmdUtils.h"

namespace quillon::qopt {

struct LogLine {
  void *ctx;
  int level;
  std::string fmt;
  std::string text;
};

// Loads the FFmpeg library set from the test build (once per program).
void LoadFFmpeg();

// Captures every av_log call of this process while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  const std::vector<LogLine> &Lines() const;
  // The texts logged at level or more urgent, in order.
  std::vector<std::string> Texts(int max_level = AV_LOG_INFO) const;
  // True when some line logged at level or more urgent is exactly text.
  bool Has(const std::string &text, int max_level = AV_LOG_INFO) const;
  void Clear();
};

// The options context of the test table: the head every context begins
// with, then the fields that offset rows write.
struct TestContext {
  quillon::TDefaultOptions head;
  int n_int;
  int64_t fs;
  int64_t t;
  float q;
  double ratio;
  char *title;
  int itsonly;
  quillon::TSpecifierOptList codec;
};

// Targets of the global rows.
struct Globals {
  int stats = -1;
  char *filter_complex = nullptr;
  int help_calls = 0;
  std::string help_arg = "<unset>";
  std::vector<std::string> func_args;
};
extern Globals g;

// The table: global rows, per-file rows (input, output or both), a canonical
// option with its alternative form, and function rows.
const quillon::TOptionDef *TestOptions();
// Group kinds as the engine has them: output files (closed by a file name),
// input files (closed by -i) and loopback decoders (closed by -dec).
const quillon::TOptionGroupDef *TestGroups();
constexpr int kNbTestGroups = 3;

// A context ready for a parse (head filled in), and its clean-up.
void InitContext(TestContext *o);
void FreeContext(TestContext *o);
void ResetGlobals();

// An argument vector that lives as long as the object.
class Argv {
 public:
  explicit Argv(std::vector<std::string> args);
  int argc() const { return static_cast<int>(ptrs_.size()) - 1; }
  char **argv() { return ptrs_.data(); }

 private:
  std::vector<std::string> args_;
  std::vector<char *> ptrs_;
};

// Load the libraries once and capture the log in every test.
class OptionsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { LoadFFmpeg(); }
  LogCapture log_;
};

}  // namespace quillon::qopt
