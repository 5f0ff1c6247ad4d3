// The engine against the FFmpeg build's own ffmpeg: each row's command line
// runs once through quillon-run and once through the tool, in two folders,
// and every output the row names must come out the same. Rows write
// deterministic outputs (framecrc/framemd5 of encoded or decoded streams,
// -bitexact containers, pictures) that are compared byte for byte: both
// folders must hold the same files with the same bytes. The driver's copies
// side by side must each write what one run of the tool writes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

// In a row's arguments "$mkv" and "$mp4" stand for the shared inputs (a 2 s
// 320x240 25 fps H.264 video with an AAC sine track), "$srt" for a two-cue
// subtitle file, "$chapters" for an FFmetadata file with a title and two
// chapters, "$images" for a pattern of five PNG pictures, and "@name" for an
// output "name" in the run's own folder.
struct Row {
  const char *name;
  std::vector<std::string> args;
};

std::ostream &operator<<(std::ostream &os, const Row &row) { return os << row.name; }

const char kVideo[] = "testsrc2=size=160x120:rate=25:duration=1";
// The same picture in full range (the JPEG formats always are).
const char kVideoFull[] = "testsrc2=size=160x120:rate=25:duration=1,format=yuvj420p";
const char kAudio[] = "sine=frequency=440:sample_rate=44100:duration=1";
const char kAudio48[] = "sine=frequency=440:sample_rate=48000:duration=1";

// The text and picture inputs, made once per run of the program.
std::string MadeInput(const std::string &name) {
  static const qtest::TempDir dir;
  const std::string file = dir.File(name);
  if (name == "img%03d.png") {
    if (!std::filesystem::exists(dir.File("img001.png"))) {
      EXPECT_EQ(qtest::RunFFmpeg({"-f", "lavfi", "-i", kVideo, "-frames:v", "5", file}), 0);
    }
  } else if (!std::filesystem::exists(file)) {
    std::ofstream out(file);
    if (name == "s.srt")
      out << "1\n00:00:00,200 --> 00:00:00,900\nHello\n\n2\n00:00:01,000 --> 00:00:01,800\nWorld\n";
    else
      out << ";FFMETADATA1\ntitle=Chaptered\n"
             "[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1000\ntitle=One\n"
             "[CHAPTER]\nTIMEBASE=1/1000\nSTART=1000\nEND=2000\ntitle=Two\n";
  }
  return file;
}

const std::vector<Row> &Rows() {
  static const std::vector<Row> rows = {
      // stream copy remux
      {"RemuxMp4", {"-i", "$mkv", "-c", "copy", "-bitexact", "@o.mp4"}},
      {"RemuxMkv", {"-i", "$mp4", "-c", "copy", "-bitexact", "@o.mkv"}},
      {"RemuxTs", {"-i", "$mp4", "-c", "copy", "-bitexact", "@o.ts"}},
      {"RemuxMov", {"-i", "$mkv", "-c", "copy", "-bitexact", "@o.mov"}},
      {"RemuxFlv", {"-i", "$mp4", "-c", "copy", "-bitexact", "@o.flv"}},
      // native encoders and libx264, their packets
      {"Mpeg4", {"-f", "lavfi", "-i", kVideo, "-c:v", "mpeg4", "-bitexact", "-f", "framecrc", "@o.crc"}},
      {"Mjpeg", {"-f", "lavfi", "-i", kVideo, "-c:v", "mjpeg", "-bitexact", "-f", "framecrc", "@o.crc"}},
      {"Ffv1", {"-f", "lavfi", "-i", kVideo, "-c:v", "ffv1", "-bitexact", "-f", "framecrc", "@o.crc"}},
      {"Aac", {"-f", "lavfi", "-i", kAudio, "-c:a", "aac", "-bitexact", "-f", "framecrc", "@o.crc"}},
      {"Flac", {"-f", "lavfi", "-i", kAudio, "-c:a", "flac", "-bitexact", "-f", "framecrc", "@o.crc"}},
      {"Pcm", {"-f", "lavfi", "-i", kAudio, "-c:a", "pcm_s24le", "-bitexact", "@o.wav"}},
      {"X264",
       {"-f", "lavfi", "-i", kVideo, "-c:v", "libx264", "-threads", "1", "-bitexact", "-f", "framecrc", "@o.crc"}},
      {"Vp9",
       {"-f", "lavfi", "-i", kVideo, "-c:v", "libvpx-vp9", "-threads", "1", "-deadline", "realtime", "-cpu-used", "8",
        "-bitexact", "-f", "framecrc", "@o.crc"}},
      {"Opus", {"-f", "lavfi", "-i", kAudio48, "-c:a", "libopus", "-bitexact", "-f", "framecrc", "@o.crc"}},
      {"Mp3", {"-f", "lavfi", "-i", kAudio48, "-c:a", "libmp3lame", "-bitexact", "-f", "framecrc", "@o.crc"}},
      // colour range and space: what the encoder takes and what -color_range
      // and -colorspace ask for are negotiated in the graph, so the pixels are
      // converted where needed and the tags follow the pixels
      {"RangeOfEncoder", {"-f", "lavfi", "-i", "testsrc=d=1", "-c:v", "mpeg4", "-bitexact", "@o.mkv"}},
      {"FullRangeToLimitedEncoder", {"-f", "lavfi", "-i", kVideoFull, "-c:v", "mpeg4", "-bitexact", "@o.mkv"}},
      {"PngToLimitedEncoder", {"-i", "$images", "-c:v", "mpeg4", "-bitexact", "@o.mkv"}},
      {"RangeAsked",
       {"-f", "lavfi", "-i", kVideoFull, "-pix_fmt", "yuv444p", "-color_range", "mpeg", "-f", "framemd5", "@o.md5"}},
      {"RangeAskedOfFullRangeFormat",
       {"-f", "lavfi", "-i", kVideoFull, "-c:v", "rawvideo", "-color_range", "mpeg", "-bitexact", "@o.mkv"}},
      {"SpaceAsked", {"-f", "lavfi", "-i", kVideo, "-colorspace", "bt709", "-c:v", "rawvideo", "-bitexact", "@o.mkv"}},
      {"MjpegUnofficialRange", {"-f", "lavfi", "-i", kVideo, "-c:v", "mjpeg", "-strict", "-1", "-bitexact", "@o.mkv"}},
      {"MjpegRangeAskedUnofficial",
       {"-f", "lavfi", "-i", kVideo, "-c:v", "mjpeg", "-color_range", "mpeg", "-strict", "unofficial", "-bitexact",
        "@o.mkv"}},
      // field order of an interlaced encode
      {"InterlacedProres",
       {"-f", "lavfi", "-i", kVideo, "-c:v", "prores_ks", "-flags", "+ildct", "-bitexact", "@o.mov"}},
      // decoded and filtered pictures
      {"Scale", {"-i", "$mkv", "-vf", "scale=160:90", "-an", "-f", "framemd5", "@o.md5"}},
      {"VfChain", {"-i", "$mkv", "-vf", "crop=200:100:10:20,hflip,format=gray", "-an", "-f", "framemd5", "@o.md5"}},
      {"SplitOverlay",
       {"-i", "$mkv", "-filter_complex", "[0:v]split[a][b];[b]scale=80:60[s];[a][s]overlay=10:10[v]", "-map", "[v]",
        "-f", "framemd5", "@o.md5"}},
      {"AmixLabels",
       {"-i", "$mkv", "-f", "lavfi", "-i", kAudio48, "-filter_complex", "[0:a][1:a]amix=inputs=2[mix]", "-map",
        "[mix]", "-f", "framemd5", "@o.md5"}},
      {"Aresample", {"-i", "$mkv", "-af", "aresample=22050", "-vn", "-f", "framemd5", "@o.md5"}},
      {"Gif",
       {"-i", "$mkv", "-t", "1", "-filter_complex", "[0:v]scale=80:60,split[a][b];[a]palettegen[p];[b][p]paletteuse",
        "-bitexact", "@o.gif"}},
      // stream selection
      {"MapAcrossInputs", {"-i", "$mkv", "-i", "$mp4", "-map", "1:v", "-map", "0:a", "-c", "copy", "-f", "framecrc",
                           "@o.crc"}},
      {"MapNegative", {"-i", "$mkv", "-map", "0", "-map", "-0:a", "-c", "copy", "-f", "framecrc", "@o.crc"}},
      // cuts and rates
      {"InputSeekDuration", {"-ss", "0.5", "-t", "1", "-i", "$mkv", "-f", "framemd5", "@o.md5"}},
      {"OutputSeekDuration", {"-i", "$mkv", "-ss", "0.5", "-t", "1", "-f", "framemd5", "@o.md5"}},
      {"InputTo", {"-to", "1.2", "-i", "$mkv", "-f", "framemd5", "@o.md5"}},
      {"OutputTo", {"-i", "$mkv", "-to", "1.2", "-f", "framemd5", "@o.md5"}},
      {"StreamLoop", {"-stream_loop", "2", "-i", "$mkv", "-c", "copy", "-f", "framecrc", "@o.crc"}},
      {"FpsModeCfr", {"-i", "$mkv", "-r", "30", "-fps_mode", "cfr", "-an", "-f", "framemd5", "@o.md5"}},
      {"Rate", {"-i", "$mkv", "-r", "10", "-an", "-f", "framemd5", "@o.md5"}},
      {"Shortest",
       {"-i", "$mkv", "-f", "lavfi", "-i", "sine=duration=5", "-map", "0:v", "-map", "1:a", "-shortest", "-f",
        "framemd5", "@o.md5"}},
      // metadata, chapters, dispositions and subtitles
      {"Metadata",
       {"-i", "$mkv", "-c", "copy", "-metadata", "title=Hello", "-metadata:s:a:0", "language=fra", "-disposition:a:0",
        "default", "-bitexact", "@o.mkv"}},
      {"Chapters",
       {"-i", "$mkv", "-i", "$chapters", "-map_metadata", "1", "-map_chapters", "1", "-c", "copy", "-bitexact",
        "@o.mkv"}},
      {"SrtToMovText",
       {"-i", "$mkv", "-i", "$srt", "-map", "0", "-map", "1", "-c", "copy", "-c:s", "mov_text", "-bitexact",
        "@o.mp4"}},
      {"SrtToAss", {"-i", "$srt", "-c:s", "ass", "-bitexact", "@o.ass"}},
      // image sequences out and in
      {"ImagesOut", {"-i", "$mkv", "-frames:v", "5", "-bitexact", "@img%03d.png"}},
      {"ImagesIn", {"-framerate", "10", "-i", "$images", "-c:v", "ffv1", "-f", "framecrc", "@o.crc"}},
      // two outputs from one input, and an output that writes nothing
      {"TwoOutputs",
       {"-i", "$mkv", "-map", "0:v", "-c:v", "mpeg4", "-bitexact", "-f", "framecrc", "@v.crc", "-map", "0:a", "-f",
        "framemd5", "@a.md5"}},
      {"Null", {"-i", "$mkv", "-f", "null", "-"}},
      // formats that take no streams (the metadata text alone), from an
      // input without streams too, a file of attachments alone (no stream
      // the scheduler feeds), and outputs that get nothing
      {"FFMetadataOfChapters", {"-i", "$chapters", "-f", "ffmetadata", "@meta.txt"}},
      {"FFMetadataMapped",
       {"-i", "$mkv", "-i", "$chapters", "-map_metadata", "1", "-map_chapters", "1", "-c", "copy", "-f", "ffmetadata",
        "@meta.txt"}},
      {"FFMetadataOfLavfi", {"-f", "lavfi", "-i", kVideo, "-f", "ffmetadata", "@meta.txt"}},
      {"FFMetadataBesideCopy", {"-i", "$mkv", "-f", "ffmetadata", "@meta.txt", "-c", "copy", "-bitexact", "@o.mkv"}},
      {"AttachmentOnly",
       {"-i", "$mkv", "-vn", "-an", "-attach", "$srt", "-metadata:s:0", "mimetype=text/plain", "-bitexact", "@o.mkv"}},
      {"MapOptionalNothing", {"-i", "$mkv", "-map", "0:s?", "-c", "copy", "-bitexact", "@o.mkv"}},
      {"EmptyFilterOutput",
       {"-f", "lavfi", "-i", kVideo, "-vf", "trim=start=5", "-c:v", "mpeg4", "-bitexact", "@o.mkv"}},
  };
  return rows;
}

// Odd but valid command lines, some of which the tool itself refuses.
const std::vector<Row> &OddRows() {
  static const std::vector<Row> rows = {
      {"StreamlessOutput", {"-i", "$mkv", "-f", "ffmetadata", "@meta.txt"}},
      {"TwoStreamlessOutputs", {"-i", "$mkv", "-f", "ffmetadata", "@a.txt", "-f", "ffmetadata", "@b.txt"}},
      {"StreamsForAStreamlessFormat", {"-i", "$mkv", "-map", "0", "-f", "ffmetadata", "@meta.txt"}},
      {"InputWithoutStreams", {"-i", "$chapters", "-c", "copy", "@o.mkv"}},
      {"InputWithoutStreamsMapOptional", {"-i", "$chapters", "-map", "0?", "-f", "ffmetadata", "@meta.txt"}},
      {"MapOptionalNothing", {"-i", "$mkv", "-map", "0:s?", "-c", "copy", "@o.mkv"}},
      {"MapOptionalNothingAllDisabled", {"-i", "$mkv", "-map", "0:s?", "-vn", "-an", "@o.mkv"}},
      {"EmptyFilterOutput", {"-f", "lavfi", "-i", kVideo, "-vf", "trim=start=5", "-c:v", "mpeg4", "@o.mkv"}},
      {"EmptyComplexOutputs",
       {"-i", "$mkv", "-filter_complex", "[0:v]trim=start=5[v];[0:a]atrim=start=5[a]", "-map", "[v]", "-map", "[a]",
        "@o.mkv"}},
      {"NoFrames", {"-i", "$mkv", "-frames:v", "0", "@o.mkv"}},
      {"SeekPastTheEnd", {"-ss", "10", "-i", "$mkv", "@o.mkv"}},
      {"ZeroDuration", {"-i", "$mkv", "-t", "0", "@o.mkv"}},
      // Heartbeats asked of every stream, an attachment among them (the
      // tool itself aborts on this line).
      {"HeartbeatOfAnAttachment",
       {"-fix_sub_duration", "-i", "$srt", "-f", "lavfi", "-i", kVideo, "-map", "1:v", "-map", "0:s", "-c:v", "mpeg4",
        "-c:s", "ass", "-attach", "$chapters", "-metadata:s:2", "mimetype=text/plain", "-fix_sub_duration_heartbeat",
        "@o.mkv"}},
  };
  return rows;
}

// The row's arguments for one run whose outputs go to dir.
std::vector<std::string> Expand(const Row &row, const std::filesystem::path &dir) {
  std::vector<std::string> args;
  for (const std::string &a : row.args) {
    if (a == "$mkv") {
      args.push_back(qtest::Media::Mkv());
    } else if (a == "$mp4") {
      args.push_back(qtest::Media::Mp4());
    } else if (a == "$srt") {
      args.push_back(MadeInput("s.srt"));
    } else if (a == "$chapters") {
      args.push_back(MadeInput("chapters.txt"));
    } else if (a == "$images") {
      args.push_back(MadeInput("img%03d.png"));
    } else if (!a.empty() && a[0] == '@') {
      args.push_back((dir / a.substr(1)).string());
    } else {
      args.push_back(a);
    }
  }
  return args;
}

// The stream properties a reader of a container sees besides the packets,
// as ffprobe lists them.
std::string StreamTags(const std::string &file) {
  return qtest::RunFFprobe({"-show_entries",
                            "stream=codec_name,pix_fmt,color_range,color_space,color_primaries,color_transfer,"
                            "field_order,sample_fmt,channel_layout",
                            "-of", "compact", file});
}

void ExpectSameFile(const std::string &ours, const std::string &tools) {
  // Containers: their tags first, so that a difference names the property.
  const std::string ext = std::filesystem::path(tools).extension().string();
  if (ext == ".mkv" || ext == ".mov" || ext == ".mp4") {
    EXPECT_EQ(StreamTags(ours), StreamTags(tools)) << ours;
  }
  const std::string a = qtest::ReadFile(ours), b = qtest::ReadFile(tools);
  EXPECT_FALSE(b.empty()) << tools;
  if (a.size() < 65536 && a != b)
    EXPECT_EQ(a, b) << ours;  // text outputs: show the lines that differ
  else
    EXPECT_TRUE(a == b) << ours << ": " << a.size() << " bytes against " << b.size();
}

std::set<std::string> Files(const std::filesystem::path &dir) {
  std::set<std::string> names;
  for (const auto &e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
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
  std::vector<std::string> engine = {QUILLON_RUN, "-y", "-loglevel", "error"};
  for (auto &a : Expand(row, mine)) {
#if defined(__SANITIZE_THREAD__)
    // libavcodec's frame threads hand pictures and their progress over
    // through atomics ThreadSanitizer cannot see (the libraries are not
    // instrumented), so its own teardown reads as racy: under the tool the
    // engine decodes on one thread. Decoding is deterministic, so the
    // outputs still match the tool's threaded run byte for byte.
    if (a == "-i") {
      engine.push_back("-threads");
      engine.push_back("1");
    }
#endif
    engine.push_back(std::move(a));
  }
  std::string engineErr, toolErr;
  const int engineRc = qtest::RunProgram(engine, nullptr, &engineErr);
  const int toolRc = qtest::RunFFmpeg(Expand(row, theirs), &toolErr);
  ASSERT_EQ(toolRc, 0) << toolErr;
  ASSERT_EQ(engineRc, 0) << engineErr;

  // The same files in both folders (image patterns write several), each
  // with the same content.
  EXPECT_EQ(Files(mine), Files(theirs));
  for (const std::string &out : Files(theirs)) {
    const std::string a = (mine / out).string(), b = (theirs / out).string();
    if (!std::filesystem::exists(a)) continue;
    ExpectSameFile(a, b);
  }
}

TEST(ParityCopies, ThreeCopiesSideBySideWriteWhatTheToolWrites) {
  qtest::TempDir tmp;
  const std::string enc = "testsrc2=size=320x240:rate=25:duration=2";
  ASSERT_EQ(qtest::RunProgram({QUILLON_RUN, "-copies", "3", "-y", "-loglevel", "error", "-f", "lavfi", "-i", enc,
                               "-c:v", "libx264", "-threads", "1", "-bitexact", "-f", "framecrc",
                               tmp.File("o{n}.crc")}),
            0);
  ASSERT_EQ(qtest::RunFFmpeg({"-f", "lavfi", "-i", enc, "-c:v", "libx264", "-threads", "1", "-bitexact", "-f",
                              "framecrc", tmp.File("tool.crc")}),
            0);
  for (const char *copy : {"o0.crc", "o1.crc", "o2.crc"}) ExpectSameFile(tmp.File(copy), tmp.File("tool.crc"));
}

// Command lines whose trailer or empty-output check fails: the tool exits
// with an error, and so does the driver.
TEST(ParityFailures, AFailedTrailerFailsTheRunAsTheToolFails) {
  qtest::TempDir tmp;
  const std::vector<std::vector<std::string>> lines = {
      {"-f", "lavfi", "-i", kVideo, "-frames:v", "0", "-abort_on", "empty_output", "-c:v", "mpeg4", "@o.mkv"},
      {"-f", "lavfi", "-i", "testsrc2=size=32x24:rate=10:duration=0.3", "-c:v", "mpeg4", "-flush_packets", "0", "-f",
       "matroska", "/dev/full"},
  };
  for (const auto &line : lines) {
    const Row row{"failure", line};
    SCOPED_TRACE(line.back());
    std::vector<std::string> engine = {QUILLON_RUN, "-loglevel", "error"};
    for (auto &a : Expand(row, tmp.Path())) engine.push_back(std::move(a));
    EXPECT_NE(qtest::RunFFmpeg(Expand(row, tmp.Path())), 0);
    EXPECT_EQ(qtest::RunProgram(engine), 1);
  }
}

// A request the encoder refuses (mjpeg asked for limited range under normal
// compliance): the tool fails with the encoder's own text, and so does the
// driver; nothing is written as if the request had been met.
TEST(ParityFailures, ARequestTheEncoderRefusesFailsTheRunWithItsText) {
  qtest::TempDir tmp;
  const Row row{"refused", {"-f", "lavfi", "-i", kVideo, "-c:v", "mjpeg", "-color_range", "mpeg", "@o.mkv"}};
  const char text[] =
      "Non full-range YUV is non-standard, set strict_std_compliance to at most unofficial to use it.\n";
  std::string engineErr, toolErr;
  EXPECT_NE(qtest::RunFFmpeg(Expand(row, tmp.Path()), &toolErr), 0);
  EXPECT_NE(toolErr.find(text), std::string::npos) << toolErr;
  std::vector<std::string> engine = {QUILLON_RUN, "-y", "-loglevel", "error"};
  for (auto &a : Expand(row, tmp.Path())) engine.push_back(std::move(a));
  EXPECT_EQ(qtest::RunProgram(engine, nullptr, &engineErr), 1);
  EXPECT_NE(engineErr.find(text), std::string::npos) << engineErr;
}

// A command line that only asks for something to be shown (-version, help,
// a listing, a handler that asks for an exit) ends the program with success
// as the tool's does; an option neither knows still fails both.
TEST(ParityExits, AnOptionThatAsksForAnExitSucceedsAsInTheTool) {
  const std::vector<std::pair<std::vector<std::string>, bool>> lines = {
      {{"-version"}, true},
      {{"-h"}, true},
      {{"-formats"}, true},
      {{"-init_hw_device", "list"}, true},
      {{"-nosuchoption"}, false},
  };
  for (const auto &[line, succeeds] : lines) {
    SCOPED_TRACE(line.front());
    std::vector<std::string> engine = {QUILLON_RUN, "-quiet"};
    engine.insert(engine.end(), line.begin(), line.end());
    EXPECT_EQ(qtest::RunFFmpeg(line) == 0, succeeds);
    const int rc = qtest::RunProgram(engine);
    if (succeeds)
      EXPECT_EQ(rc, 0);
    else
      EXPECT_EQ(rc, 2);
  }
}

// The same exit (AVERROR_EXIT from the parse) from an open that the read
// time-out ended is a failed parse: an input FIFO that nobody writes fails
// the driver once the task's default time-out (30 s) has run out.
TEST(ParityExits, AnOpenThatATimeOutEndedFails) {
  qtest::TempDir tmp;
  const std::string fifo = tmp.File("in.ts");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(qtest::RunProgram({QUILLON_RUN, "-quiet", "-i", fifo, "-f", "null", "-"}), 2);
}

// The driver's process ends with the task's result, never by a signal,
// and the task succeeds exactly where the tool does (where the tool ends by
// an abort, the line is valid and the task succeeds).
class OddLines : public ::testing::TestWithParam<Row> {
 protected:
  qtest::TempDir tmp_;
};

TEST_P(OddLines, EndTheTaskNotTheProcess) {
  const Row &row = GetParam();
  const std::filesystem::path mine = tmp_.Path() / "engine", theirs = tmp_.Path() / "tool";
  std::filesystem::create_directory(mine);
  std::filesystem::create_directory(theirs);
  std::vector<std::string> engine = {QUILLON_RUN, "-y", "-loglevel", "error"};
  for (auto &a : Expand(row, mine)) engine.push_back(std::move(a));
  std::string engineErr, toolErr;
  const int engineRc = qtest::RunProgram(engine, nullptr, &engineErr);
  const int toolRc = qtest::RunFFmpeg(Expand(row, theirs), &toolErr);
  EXPECT_TRUE(engineRc == 0 || engineRc == 1 || engineRc == 2) << "exit status " << engineRc << "\n" << engineErr;
  const bool toolAborted = toolRc == 128 + SIGABRT;  // no error of the tool's exits with 134 on these lines
  EXPECT_EQ(engineRc == 0, toolRc == 0 || toolAborted) << "engine: " << engineErr << "\ntool: " << toolErr;
}

const auto kRowName = [](const ::testing::TestParamInfo<Row> &info) { return std::string(info.param.name); };
INSTANTIATE_TEST_SUITE_P(Rows, Parity, ::testing::ValuesIn(Rows()), kRowName);
INSTANTIATE_TEST_SUITE_P(Rows, OddLines, ::testing::ValuesIn(OddRows()), kRowName);

}  // namespace
