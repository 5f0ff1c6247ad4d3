// Encoded output streams as whole command lines create them: two-pass log
// files, -pix_fmt, the matrices, presets and the statistics options,
// checked on the records the parse leaves in the task.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "AVCodecStubs.h"
#include "AVFormatStubs.h"
#include "AVUtilStubs.h"
#include "FFmpegMuxInit.h"
#include "OptFixture.h"
#include "TestSupport.h"

namespace quillon {
namespace {

using qeopt::Logs;
using qeopt::Ost;
using qeopt::Task;

std::string DictValue(const AVDictionary *d, const char *key) {
  const AVDictionaryEntry *e = av_dict_get(d, key, nullptr, 0);
  return e ? e->value : "<none>";
}

// Runs the test in a folder of its own (the two-pass log files land in the
// current folder by default).
class InTempDir : public ::testing::Test {
 protected:
  // Members are built in declaration order, so dir_ exists and saved_ holds the old folder before
  // the body switches over.
  InTempDir() : saved_(std::filesystem::current_path()) { std::filesystem::current_path(dir_.Path()); }
  // The destructor body runs before the members are destroyed, so the process has left the
  // temporary folder by the time dir_ goes away.
  ~InTempDir() override { std::filesystem::current_path(saved_); }
  qtest::TempDir dir_;
  std::filesystem::path saved_;
};

using OstTwoPass = InTempDir;

TEST_F(OstTwoPass, LogFileNamedAfterTheStreamPositionOverAllOutputs) {
  const std::string in = qtest::Media::Mp4();
  {
    Logs logs;
    Task t;
    ASSERT_EQ(t.Parse({"-i", in, "-map", "0:v", "-c:v", "mpeg4", "-pass", "1", "-f", "null", "-"}), 0)
        << logs.Dump();
    POutputStream ost = Ost(t, 0, 0);
    ASSERT_NE(ost, nullptr);
    // For mpeg4 the first-pass log is opened during the parse and kept on the stream, so the file
    // exists before anything is encoded.
    EXPECT_NE(ost->logfile2pass, nullptr);
    EXPECT_TRUE(ost->enc_ctx->flags & AV_CODEC_FLAG_PASS1);
    EXPECT_EQ(DictValue(ost->encoder_opts, "flags"), "+pass1");
    EXPECT_TRUE(std::filesystem::exists("ffmpeg2pass-0.log"));
  }
  {
    // The second file's video stream is the third output stream.
    Logs logs;
    Task t;
    ASSERT_EQ(t.Parse({"-i", in, "-map", "0:v", "-map", "0:a", "-c:v", "mpeg4", "-c:a", "aac", "-f", "null", "-",
                       "-map", "0:v", "-c:v", "mpeg4", "-pass", "1", "-passlogfile", "x", "-f", "null", "-"}),
              0)
        << logs.Dump();
    // The first output takes positions 0 and 1 for its video and audio, which leaves 2 for this
    // stream. Numbering that restarted with each output would have made x-0.log instead.
    EXPECT_TRUE(std::filesystem::exists("x-2.log"));
    EXPECT_FALSE(std::filesystem::exists("x-0.log"));
  }
  {
    // libx264 keeps its own statistics file under that name.
    Logs logs;
    Task t;
    ASSERT_EQ(t.Parse({"-i", in, "-map", "0:v", "-c:v", "libx264", "-pass", "1", "-passlogfile", "h", "-f", "null",
                       "-"}),
              0)
        << logs.Dump();
    EXPECT_EQ(DictValue(Ost(t, 0, 0)->encoder_opts, "stats"), "h-0.log");
    EXPECT_EQ(Ost(t, 0, 0)->logfile2pass, nullptr);
  }
  {
    Logs logs;
    Task t;
    // A second pass reads its log while the stream is created, so a missing file already fails the
    // parse, and with EIO rather than ENOENT.
    EXPECT_EQ(t.Parse({"-i", in, "-map", "0:v", "-c:v", "mpeg4", "-pass", "2", "-passlogfile", "missing", "-f",
                       "null", "-"}),
              AVERROR(EIO));
    EXPECT_TRUE(logs.HasAV("Error reading log file 'missing-0.log' for pass-2 encoding\n", AV_LOG_FATAL))
        << logs.Dump();
  }
}

TEST(OstParse, PixelFormats) {
  const std::string in = qtest::Media::Mp4();
  struct Case {
    const char *codec;
    const char *pix_fmt;
    int ret;
    AVPixelFormat fmt;
    int keep;
    const char *line;
    int level;
  };
  // A leading '+' sets keep_pix_fmt and is not part of the name, so "+" alone leaves no format to
  // set. "rgb48" gives no byte order and is mapped to the big-endian variant for png. A known
  // format the encoder lacks is replaced with a warning, whereas an unknown name is an error.
  const Case cases[] = {
      {"mpeg4", "+yuv420p", 0, AV_PIX_FMT_YUV420P, 1, nullptr, 0},
      {"mpeg4", "+", 0, AV_PIX_FMT_NONE, 1, nullptr, 0},
      {"png", "rgb48", 0, AV_PIX_FMT_RGB48BE, 0, "Mapping pixel format rgb48.rgb48be\n", AV_LOG_VERBOSE},
      {"mpeg4", "rgb24", 0, AV_PIX_FMT_YUV420P, 0,
       "Incompatible pixel format 'rgb24' for codec 'mpeg4', auto-selecting format 'yuv420p'\n", AV_LOG_WARNING},
      {"mpeg4", "nosuch", AVERROR(EINVAL), AV_PIX_FMT_NONE, 0, "Unknown pixel format requested: nosuch.\n",
       AV_LOG_FATAL},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.codec) + " " + c.pix_fmt);
    Logs logs;
    Task t;
    EXPECT_EQ(t.Parse({"-i", in, "-map", "0:v", "-c:v", c.codec, "-pix_fmt", c.pix_fmt, "-f", "null", "-"}), c.ret)
        << logs.Dump();
    if (c.line) {
      EXPECT_TRUE(logs.HasAV(c.line, c.level)) << logs.Dump();
    }
    POutputStream ost = Ost(t, 0, 0);
    // The stream record must be there even after the refused "nosuch" line, because keep_pix_fmt
    // is checked for that case too; pix_fmt is compared only on success.
    ASSERT_NE(ost, nullptr);
    if (c.ret == 0) {
      EXPECT_EQ(ost->enc_ctx->pix_fmt, c.fmt);
    }
    EXPECT_EQ(ost->keep_pix_fmt, c.keep);
  }
}

// Matrix(3, 8) gives "8,9,10". Rising values make a coefficient stored at the wrong index visible.
std::string Matrix(int n, int first) {
  std::string s;
  for (int i = 0; i < n; i++) s += (i ? "," : "") + std::to_string(first + i);
  return s;
}

TEST(OstParse, QuantiserMatrices) {
  const std::string in = qtest::Media::Mp4();
  {
    Logs logs;
    Task t;
    // The three matrices start at 8, 100 and 16, so at any index their values differ and a mix-up
    // between them would be caught.
    ASSERT_EQ(t.Parse({"-i", in, "-map", "0:v", "-c:v", "mpeg4", "-intra_matrix", Matrix(64, 8),
                       "-chroma_intra_matrix", Matrix(64, 100), "-inter_matrix", Matrix(64, 16), "-fps_mode", "vfr",
                       "-f", "null", "-"}),
              0)
        << logs.Dump();
    AVCodecContext *enc = Ost(t, 0, 0)->enc_ctx;
    ASSERT_TRUE(enc->intra_matrix && enc->chroma_intra_matrix && enc->inter_matrix);
    for (int i = 0; i < 64; i++) {
      EXPECT_EQ(enc->intra_matrix[i], 8 + i);
      EXPECT_EQ(enc->chroma_intra_matrix[i], 100 + i);
      EXPECT_EQ(enc->inter_matrix[i], 16 + i);
    }
    EXPECT_EQ(Ost(t, 0, 0)->vsync_method, VSYNC_VFR);
  }
  {
    Logs logs;
    Task t;
    // With 63 values the last index is 62. The parser still expects a separator after it to reach
    // a 64th value, so that is the position it reports.
    const std::string short_matrix = Matrix(63, 1);
    EXPECT_EQ(t.Parse({"-i", in, "-map", "0:v", "-c:v", "mpeg4", "-inter_matrix", short_matrix, "-f", "null", "-"}),
              AVERROR(EINVAL));
    EXPECT_TRUE(logs.HasAV("Syntax error in matrix \"" + short_matrix + "\" at coeff 62", AV_LOG_FATAL))
        << logs.Dump();
  }
}

// Points HOME at a temporary folder with an .avconv subfolder, one of the places searched for
// presets, so the user's own files there play no part.
class OstPreset : public ::testing::Test {
 protected:
  OstPreset() {
    const char *home = std::getenv("HOME");
    had_home_ = home != nullptr;
    if (home) home_ = home;
    setenv("HOME", dir_.Path().c_str(), 1);
    std::filesystem::create_directories(dir_.Path() / ".avconv");
  }
  ~OstPreset() override {
    // An unset HOME is kept apart from an empty one, since restoring it as "" would leave the
    // variable defined.
    if (had_home_)
      setenv("HOME", home_.c_str(), 1);
    else
      unsetenv("HOME");
  }
  void Write(const std::string &name, const std::string &text) {
    // The temporary stream closes at the end of the statement, so the text is on disk before a
    // parse looks for it.
    std::ofstream(dir_.Path() / ".avconv" / name) << text;
  }
  qtest::TempDir dir_;
  std::string home_;
  bool had_home_ = false;
};

TEST_F(OstPreset, LinesBecomeEncoderOptionsThatDoNotOverride) {
  // The file name joins the encoder and the preset name given to -pre:v. The comment and the blank
  // line are skipped; qmin=3 yields to the 5 on the command line, while qmax=9 is added because
  // nothing else set it.
  Write("mpeg4-good.avpreset", "# comment\n\nqmin=3\nqmax=9\n");
  Logs logs;
  Task t;
  ASSERT_EQ(t.Parse({"-i", qtest::Media::Mp4(), "-map", "0:v", "-c:v", "mpeg4", "-qmin", "5", "-pre:v", "good", "-f",
                     "null", "-"}),
            0)
      << logs.Dump();
  EXPECT_EQ(DictValue(Ost(t, 0, 0)->encoder_opts, "qmin"), "5");
  EXPECT_EQ(DictValue(Ost(t, 0, 0)->encoder_opts, "qmax"), "9");
}

TEST_F(OstPreset, Refusals) {
  Write("mpeg4-bad.avpreset", "qmin=3\nno equals sign\n");
  struct Case {
    const char *preset;
    int ret;
    const char *line;
  };
  const Case cases[] = {
      {"bad", AVERROR(EINVAL), "Invalid line found in the preset file.\n"},
      {"missing", AVERROR(ENOENT), nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.preset);
    Logs logs;
    Task t;
    EXPECT_EQ(t.Parse({"-i", qtest::Media::Mp4(), "-map", "0:v", "-c:v", "mpeg4", "-pre:v", c.preset, "-f", "null",
                       "-"}),
              c.ret);
    if (c.line) {
      EXPECT_TRUE(logs.HasAV(c.line, AV_LOG_FATAL)) << logs.Dump();
    }
    // This general message follows both failures, even for "bad", whose file does open but has a
    // line without '='.
    EXPECT_TRUE(logs.HasAV(std::string("Preset ") + c.preset + " specified, but could not be opened.\n",
                           AV_LOG_FATAL))
        << logs.Dump();
  }
}

using OstStats = InTempDir;

// The log names are relative, so the fixture's folder receives them.
TEST_F(OstStats, StatisticsOptionsOfEncodedStreams) {
  Logs logs;
  Task t;
  ASSERT_EQ(t.Parse({"-i", qtest::Media::Mp4(), "-map", "0:v", "-map", "0:a", "-c:v", "mpeg4", "-c:a", "aac",
                     "-stats_enc_pre", "s.log", "-stats_enc_post:v", "s.log", "-stats_enc_post_fmt:v", "{n} {key}",
                     "-stats_mux_pre:a", "m.log", "-f", "null", "-"}),
            0)
      << logs.Dump();
  POutputStream v = Ost(t, 0, 0), a = Ost(t, 0, 1);
  // No format is given for -stats_enc_pre, so 7 counts the pieces of the default one. "{n} {key}"
  // makes three: a directive, the space as a literal and another directive.
  EXPECT_EQ(v->enc_stats_pre.nb_components, 7);
  EXPECT_EQ(v->enc_stats_post.nb_components, 3);
  EXPECT_EQ(v->enc_stats_pre.io, a->enc_stats_pre.io);
  EXPECT_EQ(v->enc_stats_post.lock, a->enc_stats_pre.lock);
  EXPECT_NE(ms_from_ost(a)->stats.io, nullptr);
  EXPECT_EQ(ms_from_ost(v)->stats.io, nullptr);
  // Four uses name only two paths: s.log for both pre-encoding statistics and the video's
  // post-encoding ones, m.log for the audio's muxing statistics. Uses of one path share its handle
  // and lock.
  EXPECT_EQ(t.task->Fnb_enc_stats_files, 2);

  Logs logs2;
  Task t2;
  EXPECT_EQ(t2.Parse({"-i", qtest::Media::Mp4(), "-map", "0:v", "-c:v", "mpeg4", "-stats_enc_pre", "s.log",
                      "-stats_enc_pre_fmt", "{dts}", "-f", "null", "-"}),
            AVERROR(EINVAL));
  EXPECT_TRUE(logs2.HasAV("Format directive \"dts\" may only be used post-encoding\n", AV_LOG_ERROR)) << logs2.Dump();
}

}  // namespace
}  // namespace quillon
