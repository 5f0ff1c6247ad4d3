/*
 * Makes the sample media and drives the task under test for the output tests. The suite set-up
 * loads FFmpeg first and then calls Clips, which builds the files once and hands the same ones to
 * later callers. Each test starts with a new task and scheduler; Parse fills them from a command
 * line, and Out and Layout read the outputs that came of it. A test that parses a second command
 * line calls Reset in between.
 */
#include "OutputFixture.h"

#include <fstream>

#include "AVFormatStubs.h"
#include "AVUtilStubs.h"
#include "FFLoad.h"
#include "FFmpegLoad.h"
#include "FoundationEnvironment.h"

namespace quillon::qof {
namespace {

const bool kFoundation = qtest::RegisterFoundationEnvironment();

}  // namespace

Media::Media() {
  const std::string srt = dir.File("sub.srt");
  // The temporary stream is closed at the end of this statement, so the text is complete on disk
  // before FFmpeg reads it.
  std::ofstream(srt) << "1\n00:00:00,000 --> 00:00:00,500\nhello\n\n2\n00:00:00,500 --> 00:00:01,000\nworld\n";
  multi = dir.File("multi.mkv");
  EXPECT_TRUE(qtest::FFmpegSucceeds({"-f", "lavfi", "-i", "testsrc2=size=640x480:rate=5:duration=1", "-f", "lavfi",
                                     "-i", "testsrc2=size=1920x1080:rate=5:duration=1", "-f", "lavfi", "-i",
                                     "sine=sample_rate=8000:duration=1", "-f", "lavfi", "-i",
                                     "sine=sample_rate=8000:duration=1", "-i", srt, "-map", "0", "-map", "1", "-map",
                                     "2", "-map", "3", "-map", "4", "-c:v", "mpeg4", "-c:a", "pcm_s16le", "-ac:a:0",
                                     "1", "-ac:a:1", "2", "-c:s", "srt", "-disposition:v:0", "0", "-disposition:v:1",
                                     "0", "-disposition:a:0", "0", "-disposition:a:1", "0", "-disposition:s:0", "0",
                                     multi}));
  twins = dir.File("twins.mkv");
  EXPECT_TRUE(qtest::FFmpegSucceeds({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=5:duration=1", "-f", "lavfi",
                                     "-i", "testsrc2=size=320x240:rate=5:duration=1", "-map", "0", "-map", "1", "-c:v",
                                     "mpeg4", "-disposition:v:0", "0", "-disposition:v:1", "0", twins}));
  mp4sub = dir.File("sub.mp4");
  EXPECT_TRUE(qtest::FFmpegSucceeds({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=5:duration=1", "-i", srt, "-c:v",
                                     "mpeg4", "-c:s", "mov_text", mp4sub}));
}

Media &Clips() {
  static Media media;  // made on first use, removed at the end of the run
  return media;
}

void OutputTest::SetUpTestSuite() {
  ASSERT_TRUE(qtest::LoadFFmpeg());
  Clips();
}

void OutputTest::SetUp() { Reset(); }

void OutputTest::TearDown() { ff.reset(); }

void OutputTest::Reset() {
  // The old task is destroyed before the new one is made, so two never exist side by side.
  ff.reset();
  ff = std::make_unique<TCustomFFmpeg>();
  ff->Fsch = sch_alloc(ff.get());
  ASSERT_NE(ff->Fsch, nullptr);
}

int OutputTest::Parse(const std::vector<std::string> &args) {
  // The argument pointers lead into these strings. A list does not move its elements when it
  // grows, so pointers from earlier parses stay valid.
  std::vector<std::string> &kept = argvs_.emplace_back(args);
  std::vector<char *> argv;
  for (std::string &a : kept) argv.push_back(a.data());
  argv.push_back(nullptr);
  return ffmpeg_parse_options(ff.get(), static_cast<int>(kept.size()), argv.data(), ff->Fsch);
}

Muxer *OutputTest::Out(int i) {
  EXPECT_LT(i, ff->Fnb_output_files);
  return mux_from_of(ff->Foutput_files[i]);
}

std::vector<std::string> OutputTest::Layout(int i) {
  std::vector<std::string> out;
  Muxer *mux = Out(i);
  for (int s = 0; s < mux->nb_streams; s++) {
    POutputStream ost = mux->streams[s];
    const char *type = av_get_media_type_string(ost->type_);
    std::string row(1, type ? type[0] : '?');
    // The first letter of "attachment" would be "a", the same as audio, so attachments get "t".
    if (ost->type_ == AVMEDIA_TYPE_ATTACHMENT) row = "t";
    row += ost->ist ? ":" + std::to_string(ost->ist->file_->index) + ":" + std::to_string(ost->ist->index) : ":-";
    out.push_back(row);
  }
  return out;
}

}  // namespace quillon::qof
