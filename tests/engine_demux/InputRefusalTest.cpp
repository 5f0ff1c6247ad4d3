// Input options that cannot be honoured, through whole command lines: a
// rate or canvas size that does not parse ends the parse with the input
// stream's own line, a start from the end of an input whose duration is
// unknown is only a warning of the input.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <string>

#include "AVUtilStubs.h"
#include "FFLoad.h"
#include "FFLogWorker.h"
#include "FFmpeg.h"
#include "FFmpegLoad.h"
#include "FoundationEnvironment.h"
#include "LogWorkerCapture.h"
#include "TestSupport.h"

namespace quillon {
namespace {

const bool kFoundation = qtest::RegisterFoundationEnvironment();

struct WorkerLines : qtest::LogWorkerCapture {
  // The whole line that holds s, or an empty string.
  std::string LineWith(const std::string &s) const {
    const std::string text = Text();
    const size_t at = text.find(s);
    if (at == std::string::npos) return "";
    const size_t begin = text.rfind('\n', at);
    return text.substr(begin == std::string::npos ? 0 : begin + 1, text.find('\n', at) - begin - 1);
  }
};

class InputRefusal : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(qtest::LoadFFmpeg());
  }
  qtest::TempDir tmp_;
};

TEST_F(InputRefusal, LinesOfTheInputAndItsStreams) {
  const std::string srt = tmp_.File("sub.srt");
  std::ofstream(srt) << "1\n00:00:00,000 --> 00:00:01,000\nhello\n";
  struct Case {
    std::string args;
    bool refused;
    const char *source;  // the input or stream that logs the line
    const char *text;    // the level and the line
  };
  const Case cases[] = {
      {"-r fast -i \"" + qtest::Media::Mp4() + "\"", true, "[vist#0:0/h264 @ ", "[Error] Error parsing framerate fast."},
      {"-canvas_size 12x -i \"" + srt + "\"", true, "[sist#0:0/subrip @ ", "[Fatal] Invalid canvas size: 12x."},
      {"-sseof -1 -f lavfi -i testsrc2=d=1", false, "[in#0/lavfi @ ",
       "[Warning] Cannot use -sseof, file duration not known"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    WorkerLines lines;
    TCustomFFmpeg task;
    const int ret = task.ParseOptions(c.args + " -f null -");
    if (c.refused)
      EXPECT_EQ(ret, AVERROR(EINVAL)) << lines.Text();
    else
      EXPECT_GE(ret, 0) << lines.Text();
    const std::string line = lines.LineWith(c.text);
    EXPECT_NE(line.find(c.source), std::string::npos) << lines.Text();
  }
}

}  // namespace
}  // namespace quillon
