// The stream-map listing a run starts with: how every input stream reaches
// the filter graphs and the output streams. Lines are FFmpeg's tool's, with
// the media type of each output stream added.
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

// Returns the info-level log lines from the "Stream mapping:" header on, header included. Info
// lines logged before it, such as those from parsing, are dropped. Without a header the result is
// empty, so the comparison with the expected listing fails.
std::vector<std::string> MappingLines(const Logs &logs) {
  std::vector<std::string> lines;
  bool on = false;
  for (const std::string &l : logs.AV(AV_LOG_INFO)) {
    // Once set, the flag stays set, so an unexpected info line after the listing also ends up in
    // the result and fails the comparison.
    on = on || l == "Stream mapping:\n";
    if (on) lines.push_back(l);
  }
  return lines;
}

// Output streams are numbered in the order of the -map options, and the attachment comes last as
// #0:5. The codec options count per media type instead: -c:v:2 means the third video output, which
// is #0:3, and -c:a:1 the second audio output, #0:4.
TEST(StreamMap, GraphsCopiesCodersAndAttachments) {
  qtest::TempDir dir;
  const std::string note = dir.File("note.txt");
  std::ofstream(note) << "hello";
  Logs logs;
  Task t;
  ASSERT_EQ(t.Parse({"-i", qtest::Media::Mp4(), "-filter_complex", "[0:v]split[a][b]", "-filter_complex",
                     "[0:a]anull[c]", "-map", "[a]", "-c:v:0", "mpeg4", "-map", "[b]", "-c:v:1", "libx264", "-map",
                     "[c]", "-c:a:0", "aac", "-map", "0:v", "-c:v:2", "copy", "-map", "0:a", "-c:a:1", "mp2",
                     "-attach", note, "-metadata:s:t", "mimetype=text/plain", dir.File("out.mkv")}),
            0)
      << logs.Dump();
  t.task->print_stream_maps();
  const std::vector<std::string> expected = {
      "Stream mapping:\n",
      "  Stream #0:0 (h264) -> split:default (graph 0)\n",
      "  Stream #0:1 (aac) -> anull:default (graph 1)\n",
      "  split (graph 0) -> Stream #0:0 (mpeg4) (Video)\n",
      "  split (graph 0) -> Stream #0:1 (libx264) (Video)\n",
      "  anull:default (graph 1) -> Stream #0:2 (aac) (Audio)\n",
      "  Stream #0:0 -> #0:3 (copy) (Video)\n",
      "  Stream #0:1 -> #0:4 (aac (native) -> mp2 (native)) (Audio)\n",
      "  File " + note + " -> Stream #0:5\n",
  };
  EXPECT_EQ(MappingLines(logs), expected) << logs.Dump();
}

// With a single filter graph the "(graph N)" suffix disappears from both ends of its lines. Here
// -c:v has no index, so mpeg4 applies to both outputs of split.
TEST(StreamMap, OneGraphIsNotNumbered) {
  Logs logs;
  Task t;
  ASSERT_EQ(t.Parse({"-i", qtest::Media::Mp4(), "-filter_complex", "[0:v]split[a][b]", "-map", "[a]", "-map", "[b]",
                     "-c:v", "mpeg4", "-map", "0:a", "-c:a", "copy", "-f", "null", "-"}),
            0)
      << logs.Dump();
  t.task->print_stream_maps();
  const std::vector<std::string> expected = {
      "Stream mapping:\n",
      "  Stream #0:0 (h264) -> split:default\n",
      "  split -> Stream #0:0 (mpeg4) (Video)\n",
      "  split -> Stream #0:1 (mpeg4) (Video)\n",
      "  Stream #0:1 -> #0:2 (copy) (Audio)\n",
  };
  EXPECT_EQ(MappingLines(logs), expected) << logs.Dump();
}

}  // namespace
}  // namespace quillon
