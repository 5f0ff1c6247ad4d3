// The statistics an input logs when it closes after a run: packets and bytes
// read per used stream (the counts ffprobe finds in the file), frames and
// samples decoded where the stream was decoded, and the input's total.
#include <gtest/gtest.h>

#include <mutex>
#include <sstream>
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

// The log worker's lines while it lives, with the level restored after.
struct WorkerLines : qtest::LogWorkerCapture {
  ~WorkerLines() {
    FFLogger->SetLogLevel(llInfo);
    av_log_set_level(AV_LOG_INFO);
  }
  bool Has(const std::string &s) const { return Text().find(s) != std::string::npos; }
};

// Packets and bytes (or decoded frames and samples) of one stream as
// ffprobe counts them.
struct Counts {
  uint64_t count = 0, sum = 0;
};

Counts Probe(const std::string &file, const char *stream, const char *entries) {
  std::string out;
  Counts c;
  EXPECT_EQ(qtest::RunProgram({qtest::FFmpegBin("ffprobe"), "-v", "error", "-select_streams", stream, "-show_entries",
                               entries, "-of", "csv=p=0", file},
                              &out),
            0);
  // One value a line (a packet with side data gets a trailing comma).
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    ++c.count;
    c.sum += std::stoull(line);
  }
  return c;
}

Counts Packets(const std::string &file, const char *stream) { return Probe(file, stream, "packet=size"); }
Counts Frames(const std::string &file, const char *stream) { return Probe(file, stream, "frame=nb_samples"); }

class FinalStats : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(qtest::LoadFFmpeg());
  }
};

TEST_F(FinalStats, CopiedAndDecodedStreamsOfAnInput) {
  const std::string in = qtest::Media::Mp4();
  const Counts video = Packets(in, "v:0"), audio = Packets(in, "a:0"), decoded = Frames(in, "a:0");
  ASSERT_EQ(video.count, 50u);
  ASSERT_GT(decoded.sum, 0u);
  WorkerLines lines;
  TCustomFFmpeg task;
  ASSERT_GE(task.ParseOptions("-loglevel verbose -i \"" + in + "\" -map 0:v -c:v copy -map 0:a -c:a pcm_s16le -f null -"),
            0)
      << task.LastErrMsg();
  task.Start(false);
  ASSERT_TRUE(task.Finished()) << lines.Text();

  const auto read = [](const Counts &c) {
    return std::to_string(c.count) + " packets read (" + std::to_string(c.sum) + " bytes); ";
  };
  EXPECT_TRUE(lines.Has("Input file #0 (" + in + "):\n")) << lines.Text();
  // A copied stream reads packets only; a decoded one also counts frames,
  // and for audio its samples.
  EXPECT_TRUE(lines.Has("  Input stream #0:0 (video): " + read(video) + "\n")) << lines.Text();
  EXPECT_TRUE(lines.Has("  Input stream #0:1 (audio): " + read(audio) + std::to_string(decoded.count) +
                        " frames decoded; 0 decode errors (" + std::to_string(decoded.sum) + " samples); \n"))
      << lines.Text();
  EXPECT_TRUE(lines.Has("  Total: " + std::to_string(video.count + audio.count) + " packets (" +
                        std::to_string(video.sum + audio.sum) + " bytes) demuxed\n"))
      << lines.Text();
}

TEST_F(FinalStats, AnUnusedStreamIsNotListed) {
  const std::string in = qtest::Media::Mp4();
  const Counts audio = Packets(in, "a:0");
  WorkerLines lines;
  TCustomFFmpeg task;
  ASSERT_GE(task.ParseOptions("-loglevel verbose -i \"" + in + "\" -map 0:a -c copy -f null -"), 0) << task.LastErrMsg();
  task.Start(false);
  ASSERT_TRUE(task.Finished()) << lines.Text();
  EXPECT_FALSE(lines.Has("  Input stream #0:0 (video)")) << lines.Text();
  EXPECT_TRUE(
      lines.Has("  Total: " + std::to_string(audio.count) + " packets (" + std::to_string(audio.sum) + " bytes) demuxed\n"))
      << lines.Text();
}

}  // namespace
}  // namespace quillon
