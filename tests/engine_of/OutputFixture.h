// Shared by the output tests: FFmpeg loaded once, a capture of FFmpeg's log
// with the item name of each line's context, media made once per run with
// FFmpeg's own tool, and a task whose command lines go through the parse
// driver with their argument texts kept alive (an output file keeps its name
// as the command line gave it).
#pragma once

#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "AVLogCapture.h"
#include "FFmpeg.h"
#include "FFmpegHeader.h"
#include "FFmpegMux.h"
#include "FFmpegOpt.h"
#include "FFmpegSched.h"
#include "TestSupport.h"

namespace quillon::qof {

using Line = qtest::AVLogLine;

// What reaches FFmpeg's log while it lives, at the debug level.
class LogCapture : public qtest::AVLogCapture {
 public:
  LogCapture() : qtest::AVLogCapture({.level = AV_LOG_DEBUG}) {}
};

// Media made once per program run.
struct Media {
  qtest::TempDir dir;
  // Matroska: 640x480 video, 1920x1080 video, mono audio, stereo audio, a
  // text subtitle; no stream is marked default.
  std::string multi;
  // Two 320x240 videos, no default stream.
  std::string twins;
  // Video with a text subtitle (MP4: mov_text).
  std::string mp4sub;
  Media();
};
Media &Clips();

class OutputTest : public qtest::TempDirTest {
 protected:
  static void SetUpTestSuite();
  void SetUp() override;
  void TearDown() override;
  // A new task in place of the current one.
  void Reset();
  // Parses args as a command line of the task (inputs and outputs opened).
  int Parse(const std::vector<std::string> &args);
  Muxer *Out(int i);
  // "type:source" for each stream of output i: "v:0:1" for a video stream
  // fed by input stream 0:1, "t:-" for an attachment.
  std::vector<std::string> Layout(int i);

  std::unique_ptr<TCustomFFmpeg> ff;

 private:
  std::list<std::vector<std::string>> argvs_;  // the texts of every parse, alive as long as the test
};

}  // namespace quillon::qof
