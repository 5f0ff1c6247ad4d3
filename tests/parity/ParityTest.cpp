// The engine against the FFmpeg build's own ffmpeg: each row's command line
// runs once through quillon-run and once through the tool, in two folders,
// and every output the row names must come out the same. Rows write
// deterministic outputs (framecrc/framemd5 of encoded or decoded streams,
// -bitexact containers) that are compared byte for byte; a row marked
// kProbe compares what ffprobe reports of its outputs instead.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

enum Compare { kBytes, kProbe };

// In a row's arguments "$mkv" and "$mp4" stand for the shared inputs (a 2 s
// 320x240 25 fps H.264 video with an AAC sine track) and "@name" for an
// output file "name" in the run's own folder.
struct Row {
  const char *name;
  std::vector<std::string> args;
  Compare compare = kBytes;
};

std::ostream &operator<<(std::ostream &os, const Row &row) { return os << row.name; }

const char kVideo[] = "testsrc2=size=160x120:rate=25:duration=1";
const char kAudio[] = "sine=frequency=440:sample_rate=44100:duration=1";

const std::vector<Row> &Rows() {
  static const std::vector<Row> rows = {
      // stream copy remux
      {"RemuxMp4", {"-i", "$mkv", "-c", "copy", "-bitexact", "@o.mp4"}},
      {"RemuxMkv", {"-i", "$mp4", "-c", "copy", "-bitexact", "@o.mkv"}},
      {"RemuxTs", {"-i", "$mp4", "-c", "copy", "-bitexact", "@o.ts"}},
      // native encoders and libx264, their packets
      {"Mpeg4", {"-f", "lavfi", "-i", kVideo, "-c:v", "mpeg4", "-bitexact", "-f", "framecrc", "@o.crc"}},
      {"Mjpeg", {"-f", "lavfi", "-i", kVideo, "-c:v", "mjpeg", "-bitexact", "-f", "framecrc", "@o.crc"}},
      {"Ffv1", {"-f", "lavfi", "-i", kVideo, "-c:v", "ffv1", "-bitexact", "-f", "framecrc", "@o.crc"}},
      {"Aac", {"-f", "lavfi", "-i", kAudio, "-c:a", "aac", "-bitexact", "-f", "framecrc", "@o.crc"}},
      {"Flac", {"-f", "lavfi", "-i", kAudio, "-c:a", "flac", "-bitexact", "-f", "framecrc", "@o.crc"}},
      {"Pcm", {"-f", "lavfi", "-i", kAudio, "-c:a", "pcm_s24le", "-bitexact", "@o.wav"}},
      {"X264",
       {"-f", "lavfi", "-i", kVideo, "-c:v", "libx264", "-threads", "1", "-bitexact", "-f", "framecrc", "@o.crc"}},
      // decoded and filtered pictures
      {"Scale", {"-i", "$mkv", "-vf", "scale=160:90", "-an", "-f", "framemd5", "@o.md5"}},
      {"VfChain", {"-i", "$mkv", "-vf", "crop=200:100:10:20,hflip,format=gray", "-an", "-f", "framemd5", "@o.md5"}},
      {"SplitOverlay",
       {"-i", "$mkv", "-filter_complex", "[0:v]split[a][b];[b]scale=80:60[s];[a][s]overlay=10:10[v]", "-map", "[v]",
        "-f", "framemd5", "@o.md5"}},
      // stream selection
      {"MapAcrossInputs", {"-i", "$mkv", "-i", "$mp4", "-map", "1:v", "-map", "0:a", "-c", "copy", "-f", "framecrc",
                           "@o.crc"}},
      {"MapNegative", {"-i", "$mkv", "-map", "0", "-map", "-0:a", "-c", "copy", "-f", "framecrc", "@o.crc"}},
      // cuts and rates
      {"InputSeekDuration", {"-ss", "0.5", "-t", "1", "-i", "$mkv", "-f", "framemd5", "@o.md5"}},
      {"OutputSeekDuration", {"-i", "$mkv", "-ss", "0.5", "-t", "1", "-f", "framemd5", "@o.md5"}},
      {"Rate", {"-i", "$mkv", "-r", "10", "-an", "-f", "framemd5", "@o.md5"}},
      {"Shortest",
       {"-i", "$mkv", "-f", "lavfi", "-i", "sine=duration=5", "-map", "0:v", "-map", "1:a", "-shortest", "-f",
        "framemd5", "@o.md5"}},
      // two outputs from one input, and an output that writes nothing
      {"TwoOutputs",
       {"-i", "$mkv", "-map", "0:v", "-c:v", "mpeg4", "-bitexact", "-f", "framecrc", "@v.crc", "-map", "0:a", "-f",
        "framemd5", "@a.md5"}},
      {"Null", {"-i", "$mkv", "-f", "null", "-"}},
  };
  return rows;
}

// The row's arguments for one run, with the names of its outputs.
std::vector<std::string> Expand(const Row &row, const std::filesystem::path &dir, std::vector<std::string> *outs) {
  std::vector<std::string> args;
  for (const std::string &a : row.args) {
    if (a == "$mkv") {
      args.push_back(qtest::Media::Mkv());
    } else if (a == "$mp4") {
      args.push_back(qtest::Media::Mp4());
    } else if (!a.empty() && a[0] == '@') {
      args.push_back((dir / a.substr(1)).string());
      outs->push_back(a.substr(1));
    } else {
      args.push_back(a);
    }
  }
  return args;
}

// What ffprobe says of a file's streams and format, less its name.
std::string Probe(const std::string &file) {
  std::istringstream in(qtest::RunFFprobe({"-show_streams", "-show_format", file}));
  std::string text, line;
  while (std::getline(in, line))
    if (line.rfind("filename=", 0) != 0) text += line + "\n";
  return text;
}

class Parity : public ::testing::TestWithParam<Row> {
 protected:
  qtest::TempDir tmp_;
};

TEST_P(Parity, SameOutputsAsTheTool) {
  const Row &row = GetParam();
  const std::filesystem::path mine = tmp_.Path() / "engine", theirs = tmp_.Path() / "tool";
  std::filesystem::create_directory(mine);
  std::filesystem::create_directory(theirs);
  std::vector<std::string> outs, unused;

  std::vector<std::string> engine = {QUILLON_RUN, "-y", "-loglevel", "error"};
  for (auto &a : Expand(row, mine, &outs)) engine.push_back(std::move(a));
  std::string engineErr, toolErr;
  const int engineRc = qtest::RunProgram(engine, nullptr, &engineErr);
  const int toolRc = qtest::RunFFmpeg(Expand(row, theirs, &unused), &toolErr);
  ASSERT_EQ(toolRc, 0) << toolErr;
  ASSERT_EQ(engineRc, 0) << engineErr;

  for (const std::string &out : outs) {
    const std::string a = (mine / out).string(), b = (theirs / out).string();
    ASSERT_TRUE(std::filesystem::exists(a)) << out;
    if (row.compare == kProbe) {
      EXPECT_EQ(Probe(a), Probe(b)) << out;
    } else {
      const std::string ours = qtest::ReadFile(a), tool = qtest::ReadFile(b);
      EXPECT_FALSE(tool.empty()) << out;
      if (ours.size() < 65536 && ours != tool)
        EXPECT_EQ(ours, tool) << out;  // text outputs: show the lines that differ
      else
        EXPECT_TRUE(ours == tool) << out << ": " << ours.size() << " bytes against " << tool.size();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, Parity, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row> &info) { return std::string(info.param.name); });

}  // namespace
