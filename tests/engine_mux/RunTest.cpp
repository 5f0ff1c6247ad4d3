// Whole command lines through the muxer stage: a run's -progress output
// ends with its last block, an -fs limit ends the file without an error,
// the stream map names a copy and an encode, and a failed trailer ends the
// run unfinished.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>

#include "AVUtilStubs.h"
#include "CmdUtils.h"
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

using Lines = qtest::LogWorkerCapture;

class RunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(qtest::LoadFFmpeg());
  }
  qtest::TempDir tmp_;
};

TEST_F(RunTest, ProgressEndsWithProgressEnd) {
  const std::string progress = tmp_.File("p.txt"), out = tmp_.File("o.mkv");
  Lines lines;
  TCustomFFmpeg task;
  ASSERT_GE(task.ParseOptions("-f lavfi -i testsrc2=size=64x48:rate=10:duration=1 -progress \"" + progress +
                              "\" -c:v mpeg4 \"" + out + "\""),
            0)
      << task.LastErrMsg();
  task.Start(false);
  EXPECT_TRUE(task.Finished()) << lines.Text();
  const std::string text = qtest::ReadFile(progress);
  ASSERT_GE(text.size(), 13u) << lines.Text();
  EXPECT_EQ(text.substr(text.size() - 13), "progress=end\n");
  EXPECT_NE(lines.Text().find("Stream #0:0 -> #0:0 (wrapped_avframe (native) -> mpeg4 (native)) (Video)"),
            std::string::npos)
      << lines.Text();
}

TEST_F(RunTest, ACopyUnderAFileSizeLimit) {
  const std::string in = tmp_.File("in.mkv"), out = tmp_.File("out.mkv");
  ASSERT_EQ(qtest::RunFFmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=4", "-c:v", "mpeg4",
                              "-b:v", "1M", in}),
            0);
  Lines lines;
  TCustomFFmpeg task;
  ASSERT_GE(task.ParseOptions("-i \"" + in + "\" -c copy -fs 20000 \"" + out + "\""), 0) << task.LastErrMsg();
  task.Start(false);
  EXPECT_TRUE(task.Finished()) << lines.Text();
  EXPECT_NE(lines.Text().find("  Stream #0:0 -> #0:0 (copy) (Video)\n"), std::string::npos) << lines.Text();
  // The limit ended the file well before the input's end.
  EXPECT_GT(std::filesystem::file_size(out), 0u);
  EXPECT_LT(std::filesystem::file_size(out), std::filesystem::file_size(in) / 2);
}

// A run whose trailer or empty-output check fails has not finished: the task
// ends with the error in its text, whatever the scheduler said.
TEST_F(RunTest, AFailedTrailerIsNoNormalEnd) {
  const struct {
    const char *name;
    std::string line;
    const char *logged;
    int error;
  } cases[] = {
      {"nothing encoded, -abort_on empty_output",
       "-f lavfi -i testsrc2=size=64x48:rate=10:duration=1 -frames:v 0 -abort_on empty_output -c:v mpeg4 \"" +
           tmp_.File("empty.mkv") + "\"",
       "Output file is empty, nothing was encoded", AVERROR(EINVAL)},
      // Everything up to the trailer stays in the output's buffer; the
      // trailer's flush meets the full device.
      {"the disk fills at the trailer",
       "-f lavfi -i testsrc2=size=32x24:rate=10:duration=0.3 -c:v mpeg4 -flush_packets 0 -f matroska /dev/full",
       "Error writing trailer: No space left on device", AVERROR(ENOSPC)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Lines lines;
    TCustomFFmpeg task;
    ASSERT_GE(task.ParseOptions(c.line), 0) << task.LastErrMsg();
    task.Start(false);
    EXPECT_FALSE(task.Finished()) << lines.Text();
    EXPECT_FALSE(task.ExceptionOccurred());
    EXPECT_EQ(task.LastErrMsg(), print_error(c.error));
    EXPECT_NE(lines.Text().find(c.logged), std::string::npos) << lines.Text();
  }
}

}  // namespace
}  // namespace quillon
