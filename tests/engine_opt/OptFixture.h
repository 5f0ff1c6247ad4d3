// Shared by the tests of the engine's option table, handlers and parse
// driver: FFmpeg loaded once, captures of FFmpeg's log and of the log
// worker's lines, a task whose hook bit depth is checked like the
// converters check it, and inputs made from real media files that stand in
// for opened input files.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AVLogCapture.h"
#include "FFmpeg.h"
#include "FFmpegHeader.h"
#include "FFmpegOpt.h"
#include "FFmpegSched.h"

namespace quillon::qeopt {

void LoadFFmpeg();

// What reached FFmpeg's log function and the log worker while it lives.
// Lines of the log worker come without prefixes or line ends.
class Logs {
 public:
  Logs();
  ~Logs();
  // Installs the FFmpeg capture again (a help listing gives FFmpeg's log
  // back to the log worker when it ends).
  void Reinstall();
  // FFmpeg's lines at level or more urgent, and the log worker's lines.
  std::vector<std::string> AV(int max_level = AV_LOG_INFO) const;
  std::vector<std::string> Worker() const;
  bool HasAV(const std::string &text, int max_level = AV_LOG_INFO) const;
  bool HasWorker(const std::string &text) const;
  // Everything, for failure messages.
  std::string Dump() const;

 private:
  std::optional<qtest::AVLogCapture> av_;
};

// A task whose hook bit depth accepts what the converters accept.
class TTestFFmpeg : public TCustomFFmpeg {
 public:
  int GetVideoHookBitsPixel() override { return FBits; }
  void SetVideoHookBitsPixel(int Value) override;
  int FBits = 32;
};

// A task with its scheduler, and a parse of an argument vector for it.
struct Task {
  Task();
  ~Task();
  int Parse(std::initializer_list<std::string> args);
  int Parse(const std::vector<std::string> &args);
  // An options context of the task for handler calls; freed with the task.
  TOptionsContext *Context();
  // Adds an input file made from a media file opened with FFmpeg (streams
  // probed); its records are the test's and are taken off before the task
  // goes. discard_all: streams whose user discard is "all".
  TInputFile *AddInput(const std::string &path, std::vector<int> discard_all = {});
  std::unique_ptr<TTestFFmpeg> task;
  Scheduler *sch = nullptr;

 private:
  std::vector<std::unique_ptr<TOptionsContext>> contexts_;
  std::vector<TInputFile *> inputs_;
};

// Stream stream of the task's output file file; nil where there is none.
POutputStream Ost(Task &t, int file, int stream);

// The engine's table, looked up by name.
const TOptionDef *Row(const char *name);

}  // namespace quillon::qeopt
