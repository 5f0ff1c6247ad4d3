// Whole command lines run to the end: the streams a task writes carry the
// encoders and parameters FFmpeg's own tool chooses for the same line, and
// a two-pass encode writes its log in the first pass and reads it in the
// second.
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "OptFixture.h"
#include "TestSupport.h"

namespace quillon {
namespace {

using qeopt::Logs;
using qeopt::TTestFFmpeg;

// Splits on spaces (the test's paths have none).
std::vector<std::string> Words(const std::string &line) {
  std::vector<std::string> out;
  std::istringstream ss(line);
  for (std::string w; ss >> w;) out.push_back(w);
  return out;
}

// Runs the line as a task in the foreground: the task's error text, or ""
// when it finished.
std::string RunTask(const std::string &line) {
  TTestFFmpeg task;
  const int ret = task.ParseOptions(line);
  if (ret < 0) return "parse: " + task.LastErrMsg();
  task.Start(false);
  return task.Finished() ? "" : "run: " + task.LastErrMsg();
}

// The parameters of each stream that say which encoder made it and how.
std::vector<std::map<std::string, std::string>> Streams(const std::string &file) {
  static const char *const keys[] = {"codec_type", "codec_name", "profile",     "codec_tag_string",
                                     "width",      "height",     "pix_fmt",     "sample_fmt",
                                     "sample_rate", "channels",  "channel_layout", "time_base"};
  const std::string out = qtest::RunFFprobe({"-v", "error", "-show_streams", file});
  std::vector<std::map<std::string, std::string>> streams;
  std::istringstream ss(out);
  for (std::string l; std::getline(ss, l);) {
    if (l == "[STREAM]") streams.emplace_back();
    const size_t eq = l.find('=');
    if (eq == std::string::npos || streams.empty()) continue;
    const std::string key = l.substr(0, eq);
    for (const char *k : keys)
      if (key == k) streams.back()[key] = l.substr(eq + 1);
  }
  return streams;
}

std::string Text(const std::vector<std::map<std::string, std::string>> &streams) {
  std::string t;
  for (const auto &s : streams) {
    t += "{";
    for (const auto &[k, v] : s) t += k + "=" + v + " ";
    t += "}\n";
  }
  return t;
}

TEST(OstTool, EncodersAndParametersAsTheToolChooses) {
  const std::string in = qtest::Media::Mp4();
  qtest::TempDir dir;
  // Options placed before the output name; the output's extension picks the
  // format.
  struct Case {
    const char *options;
    const char *ext;
  };
  // The mpeg4 encoder at a fixed quantiser runs on one thread: libavcodec's
  // slice workers of that encoder write the same scratch memory in turn,
  // ordered through atomics inside the library that ThreadSanitizer does not
  // see. One thread changes none of the parameters compared.
  const Case cases[] = {
      {"", "mkv"},
      {"-c:v mpeg4 -q:v 4 -threads 1 -c:a pcm_s16le", "avi"},
      {"-c copy", "mov"},
      {"-an -c:v png -pix_fmt rgb48 -frames:v 2", "mov"},
      {"-an -s 160x120 -r 10 -c:v mpeg4 -pix_fmt rgb24", "mp4"},
      {"-an -c:v libx264 -preset ultrafast -pix_fmt yuv444p", "mkv"},
      {"-vn -ac 1 -ar 22050 -c:a aac", "m4a"},
      {"-vn -c:a pcm_s24le", "wav"},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.options);
    const std::string ours = dir.File("ours" + std::to_string(n) + "." + c.ext);
    const std::string tools = dir.File("tool" + std::to_string(n) + "." + c.ext);
    n++;
    Logs logs;
    const std::string err = RunTask("-i " + in + " " + c.options + " " + ours);
    ASSERT_EQ(err, "") << logs.Dump();
    std::vector<std::string> args = {"-i", in};
    for (const std::string &w : Words(c.options)) args.push_back(w);
    args.push_back(tools);
    ASSERT_TRUE(qtest::FFmpegSucceeds(args));
    const auto expected = Streams(tools);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(Text(Streams(ours)), Text(expected));
  }
}

TEST(OstTool, TwoPassEncodeWritesThenReadsItsLog) {
  const std::string in = qtest::Media::Mp4();
  qtest::TempDir dir;
  const std::string prefix = dir.File("p");
  const std::string out = dir.File("two-pass.avi");
  Logs logs;
  ASSERT_EQ(RunTask("-i " + in + " -an -c:v mpeg4 -b:v 500k -pass 1 -passlogfile " + prefix + " -f null -"), "")
      << logs.Dump();
  const std::string log = qtest::ReadFile(prefix + "-0.log");
  EXPECT_NE(log.find("in:"), std::string::npos) << log.substr(0, 200);
  ASSERT_EQ(RunTask("-i " + in + " -an -c:v mpeg4 -b:v 500k -pass 2 -passlogfile " + prefix + " " + out), "")
      << logs.Dump();
  const auto streams = Streams(out);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].at("codec_name"), "mpeg4");
}

}  // namespace
}  // namespace quillon
