// Output stream options that cannot be honoured: each command line is
// refused at parse time with its own code and the exact line that says why.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "AVUtilStubs.h"
#include "OptFixture.h"
#include "TestSupport.h"

namespace quillon {
namespace {

using qeopt::Logs;
using qeopt::Task;

// A single table drives the test: each row joins a base command line, the offending options and a
// null output, parses the result with a new task, and expects a return code together with a log
// line at a given level. Files are prepared first because some refusals depend on the kind of
// input stream or on a readable script: a filter script, a subtitle file and a Matroska file with
// an attachment. Parsing is as far as any row goes.
TEST(OstRefusal, OptionsThatCannotBeHonoured) {
  qtest::TempDir dir;
  const std::string script = dir.File("graph.txt");
  // The script holds a valid graph, so the rows using it are refused for the combination of
  // options and not for the filter's syntax.
  std::ofstream(script) << "null";
  const std::string srt = dir.File("sub.srt"), attached = dir.File("attached.mkv");
  std::ofstream(srt) << "1\n00:00:00,000 --> 00:00:01,000\nhello\n";
  // Matroska needs a MIME type for an attachment, and it cannot be derived from this one's codec,
  // hence the metadata option. The attachment row has no input unless this command succeeds.
  ASSERT_EQ(qtest::RunFFmpeg({"-f", "lavfi", "-i", "testsrc2=d=0.2", "-c:v", "mpeg4", "-attach", script,
                              "-metadata:s:t", "mimetype=text/plain", attached}),
            0);
  const std::string in = qtest::Media::Mp4();
  // Input, mapping and encoder are valid in these bases, which leaves the added options as the
  // only reason for a refusal.
  const std::vector<std::string> video = {"-i", in, "-map", "0:v", "-c:v", "mpeg4"};
  const std::vector<std::string> audio = {"-i", in, "-map", "0:a", "-c:a", "aac"};

  struct Case {
    std::vector<std::string> base;
    std::vector<std::string> extra;
    int ret;
    int level;
    // Owned strings are needed because one expected line is put together at run time from the
    // script's path.
    std::string line;
  };
  // Some values fail as text, such as "12x" without a height; others parse but are unusable, such
  // as the aspect 0:1 or the time base 1:0 with its zero denominator. Pairs such as -r 25 with
  // -fpsmax 30 are fine alone and clash only together. Filtering a copied stream and encoding an
  // attachment return ENOSYS, the remaining rows EINVAL.
  const Case cases[] = {
      {video, {"-s", "12x"}, AVERROR(EINVAL), AV_LOG_FATAL, "Invalid frame size: 12x.\n"},
      {video, {"-r", "fast"}, AVERROR(EINVAL), AV_LOG_FATAL, "Invalid framerate value: fast\n"},
      {video, {"-fpsmax", "fast"}, AVERROR(EINVAL), AV_LOG_FATAL, "Invalid maximum framerate value: fast\n"},
      {video, {"-r", "25", "-fpsmax", "30"}, AVERROR(EINVAL), AV_LOG_ERROR,
       "Only one of -fpsmax and -r can be set for a stream.\n"},
      {video, {"-r", "25", "-fps_mode", "vfr"}, AVERROR(EINVAL), AV_LOG_FATAL,
       "One of -r/-fpsmax was specified together a non-CFR -vsync/-fps_mode. This is contradictory.\n"},
      {video, {"-aspect", "0:1"}, AVERROR(EINVAL), AV_LOG_FATAL, "Invalid aspect ratio: 0:1\n"},
      {video, {"-time_base", "0:1"}, AVERROR(EINVAL), AV_LOG_FATAL, "Invalid time base: 0:1\n"},
      {video, {"-enc_time_base", "1:0"}, AVERROR(EINVAL), AV_LOG_FATAL, "Invalid time base: 1:0\n"},
      {video, {"-streamid", "0:12x"}, AVERROR(EINVAL), AV_LOG_FATAL, "Invalid stream id: 12x\n"},
      {audio, {"-ch_layout", "sideways"}, AVERROR(EINVAL), AV_LOG_FATAL, "Unknown channel layout: sideways\n"},
      {audio, {"-sample_fmt", "s13"}, AVERROR(EINVAL), AV_LOG_FATAL, "Invalid sample format 's13'\n"},
      {{"-i", in, "-map", "0:v", "-c:v", "copy"}, {"-vf", "null"}, AVERROR(ENOSYS), AV_LOG_ERROR,
       "Filtergraph 'null' was specified, but codec copy was selected. Filtering and streamcopy cannot be used "
       "together.\n"},
      {{"-i", in, "-map", "0:v", "-c:v", "copy"}, {"-filter_script:v", script}, AVERROR(ENOSYS), AV_LOG_ERROR,
       "Filtergraph script '" + script +
           "' was specified, but codec copy was selected. Filtering and streamcopy cannot be used together.\n"},
      {{"-i", in, "-filter_complex", "[0:v]null[o]", "-map", "[o]", "-c:v", "mpeg4"}, {"-vf", "null"},
       AVERROR(EINVAL), AV_LOG_ERROR,
       "Filtergraph 'null' was specified for a stream fed from a complex filtergraph. Simple and complex filtering "
       "cannot be used together for the same stream.\n"},
      {video, {"-vf", "null", "-filter_script:v", script}, AVERROR(EINVAL), AV_LOG_ERROR,
       "Both -filter and -filter_script set\n"},
      // A decoding option given to an output.
      {video, {"-lowres", "1"}, AVERROR(EINVAL), AV_LOG_ERROR,
       "Codec AVOption lowres (Lower the decoding resolution by a power of two) is not an encoding option.\n"},
      {{"-i", srt, "-map", "0"}, {"-c:s", "dvdsub"}, AVERROR(EINVAL), AV_LOG_ERROR,
       "Subtitle encoding currently only possible from text to text or bitmap to bitmap\n"},
      {{"-i", attached, "-map", "0:t"}, {"-c:t", "mpeg4"}, AVERROR(ENOSYS), AV_LOG_FATAL,
       "Encoder 'mpeg4' specified, but only '-codec copy' supported for attachment streams\n"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = c.base;
    // Options apply to the next file named, so the extra ones go after the input and before the
    // output to count as output options. The -lowres row depends on this, as it is a decoding
    // option.
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.insert(args.end(), {"-f", "null", "-"});
    SCOPED_TRACE(c.line);
    Logs logs;
    Task t;
    EXPECT_EQ(t.Parse(args), c.ret) << logs.Dump();
    EXPECT_TRUE(logs.HasAV(c.line, c.level)) << logs.Dump();
  }
}

}  // namespace
}  // namespace quillon
