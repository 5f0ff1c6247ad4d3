// Output stream helpers that need no pipeline: the statistics line format
// and its files, the preset file search and the bitexact flag check.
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
using qeopt::TTestFFmpeg;

// A stream record as the statistics parser sees it: its log name and
// whether it has an input stream.
struct Stream {
  explicit Stream(bool with_input) {
    ms.class_ = nullptr;
    if (with_input) ms.ist = &ist;
  }
  ~Stream() {
    for (TEncStats *es : {&ms.enc_stats_pre, &ms.enc_stats_post}) {
      for (int i = 0; i < es->nb_components; i++) av_freep(&es->components[i].str);
      av_freep(&es->components);
      es->nb_components = 0;
    }
  }
  MuxStream ms{};
  TInputStream ist{};
};

// One component as text: a literal in quotes, a directive by its kind.
std::string Describe(const TEncStats &es) {
  std::string out;
  for (int i = 0; i < es.nb_components; i++) {
    const TEncStatsComponent &c = es.components[i];
    if (!out.empty()) out += ",";
    if (c.type_ == ENC_STATS_LITERAL)
      out += "'" + std::string(reinterpret_cast<const char *>(c.str), c.str_len) + "'";
    else
      out += std::to_string(c.type_);
  }
  return out;
}

class EncStatsTest : public ::testing::Test {
 protected:
  ~EncStatsTest() override { of_enc_stats_close(&task_); }
  std::string Path(const std::string &name) const { return dir_.File(name); }
  Logs logs_;
  TTestFFmpeg task_;
  qtest::TempDir dir_;
};

TEST_F(EncStatsTest, FormatBecomesLiteralsAndDirectives) {
  struct Case {
    const char *fmt;
    int pre;
    const char *components;
  };
  const Case cases[] = {
      {"{fidx} {sidx} {n} {t}", 1, "1,' ',2,' ',3,' ',8"},
      {"{ni}{tb}{tbi}{pts}{ptsi}{ti}{sn}{samp}", 1, "4,5,6,7,9,10,13,14"},
      {"{dts} {dt} {size} {br} {abr} {key}", 0, "11,' ',12,' ',15,' ',16,' ',17,' ',18"},
      // A backslash takes the next character as it is, braces included; one
      // at the very end stays.
      {"a\\{b\\}c{n}\\\\x\\", 1, "'a{b}c',3,'\\x\\'"},
      {"pts=\\{{pts}\\}", 0, "'pts={',7,'}'"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fmt);
    Stream s(true);
    ASSERT_EQ(enc_stats_init(&task_, &s.ms, &s.ms.enc_stats_pre, c.fmt, Path("stats.log").c_str(), c.pre), 0)
        << logs_.Dump();
    EXPECT_EQ(Describe(s.ms.enc_stats_pre), c.components);
    EXPECT_EQ(s.ms.enc_stats_pre.lock_initialized, 1);
    EXPECT_NE(s.ms.enc_stats_pre.io, nullptr);
    EXPECT_NE(s.ms.enc_stats_pre.lock, nullptr);
  }
}

TEST_F(EncStatsTest, FormatErrors) {
  struct Case {
    const char *fmt;
    int pre;
    bool with_input;
    int ret;
    const char *line;
    int level;
  };
  const Case cases[] = {
      {"{dts}", 1, true, AVERROR(EINVAL), "Format directive \"dts\" may only be used post-encoding\n", AV_LOG_ERROR},
      {"{n} {key}", 1, true, AVERROR(EINVAL), "Format directive \"key\" may only be used post-encoding\n",
       AV_LOG_ERROR},
      {"{samp}", 0, true, AVERROR(EINVAL), "Format directive \"samp\" may only be used pre-encoding\n", AV_LOG_ERROR},
      {"x{}y", 1, true, AVERROR(EINVAL), "Empty formatting directive in: x{}y\n", AV_LOG_ERROR},
      {"{n} {t", 1, true, AVERROR(EINVAL), "Missing closing brace in: {n} {t\n", AV_LOG_ERROR},
      {"{n} {frame}", 1, true, AVERROR(EINVAL), "Invalid format directive: frame\n", AV_LOG_ERROR},
      // Input-side values of a stream without input stream only warn.
      {"{ni} {tbi}", 1, false, 0,
       "Format directive \"ni\" is unavailable, because this output stream has no associated input stream\n",
       AV_LOG_WARNING},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fmt);
    Logs logs;
    Stream s(c.with_input);
    EXPECT_EQ(enc_stats_init(&task_, &s.ms, &s.ms.enc_stats_post, c.fmt, Path("e.log").c_str(), c.pre), c.ret);
    EXPECT_TRUE(logs.HasAV(c.line, c.level)) << logs.Dump();
    if (c.ret < 0) {
      EXPECT_EQ(s.ms.enc_stats_post.io, nullptr);
    }
  }
  // Nothing opened for the refused formats but the file of the last one.
  EXPECT_EQ(task_.Fnb_enc_stats_files, 1);
}

TEST_F(EncStatsTest, OneFileAndOneLockPerPath) {
  Stream a(true), b(true);
  const std::string p1 = Path("one.log"), p2 = Path("two.log");
  ASSERT_EQ(enc_stats_init(&task_, &a.ms, &a.ms.enc_stats_pre, "{n}", p1.c_str(), 1), 0);
  ASSERT_EQ(enc_stats_init(&task_, &a.ms, &a.ms.enc_stats_post, "{n}", p2.c_str(), 0), 0);
  ASSERT_EQ(enc_stats_init(&task_, &b.ms, &b.ms.enc_stats_pre, "{t}", p1.c_str(), 1), 0);
  EXPECT_EQ(task_.Fnb_enc_stats_files, 2);
  EXPECT_EQ(a.ms.enc_stats_pre.io, b.ms.enc_stats_pre.io);
  EXPECT_EQ(a.ms.enc_stats_pre.lock, b.ms.enc_stats_pre.lock);
  EXPECT_NE(a.ms.enc_stats_pre.io, a.ms.enc_stats_post.io);
  EXPECT_NE(a.ms.enc_stats_pre.lock, a.ms.enc_stats_post.lock);
  EXPECT_TRUE(std::filesystem::exists(p1));
  EXPECT_TRUE(std::filesystem::exists(p2));

  // A file that cannot be opened is named, and leaves the list as it was.
  Stream c(true);
  const std::string bad = Path("no-such-folder/x.log");
  EXPECT_LT(enc_stats_init(&task_, &c.ms, &c.ms.enc_stats_pre, "{n}", bad.c_str(), 1), 0);
  EXPECT_TRUE(logs_.HasAV("Error opening stats file '" + bad + "': No such file or directory\n", AV_LOG_ERROR))
      << logs_.Dump();
  EXPECT_EQ(task_.Fnb_enc_stats_files, 2);

  of_enc_stats_close(&task_);
  EXPECT_EQ(task_.Fnb_enc_stats_files, 0);
  EXPECT_EQ(task_.Fenc_stats_files, nullptr);
}

// The preset search with its environment set for the test, and restored.
class AvPresetTest : public ::testing::Test {
 protected:
  AvPresetTest() {
    for (const char *name : {"AVCONV_DATADIR", "HOME"}) {
      const char *v = std::getenv(name);
      saved_.push_back({name, v ? std::string(v) : std::string(), v != nullptr});
    }
  }
  ~AvPresetTest() override {
    for (const Saved &s : saved_)
      if (s.set)
        setenv(s.name, s.value.c_str(), 1);
      else
        unsetenv(s.name);
  }
  static void Write(const std::filesystem::path &p, const std::string &text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  // The first line of the preset found, or "" when none opens.
  static std::string Find(const char *preset, const char *codec, int *ret = nullptr) {
    AVIOContext *s = nullptr;
    const int r = get_avpreset_file(preset, codec, &s);
    if (ret) *ret = r;
    if (r < 0) return "";
    char buf[256] = {0};
    const int n = avio_read(s, reinterpret_cast<unsigned char *>(buf), sizeof buf - 1);
    avio_closep(&s);
    return std::string(buf, n > 0 ? n : 0);
  }
  struct Saved {
    const char *name;
    std::string value;
    bool set;
  };
  std::vector<Saved> saved_;
  Logs logs_;
  qtest::TempDir dir_;
};

TEST_F(AvPresetTest, FoldersInOrderCodecNameFirst) {
  const auto data = dir_.Path() / "data", home = dir_.Path() / "home";
  Write(data / "fast.avpreset", "data-generic");
  Write(home / ".avconv" / "mpeg4-fast.avpreset", "home-mpeg4");
  Write(home / ".avconv" / "slow.avpreset", "home-generic");
  setenv("AVCONV_DATADIR", data.c_str(), 1);
  setenv("HOME", home.c_str(), 1);
  // Within a folder the codec's own file comes first; a folder found
  // earlier wins even with the generic name.
  EXPECT_EQ(Find("fast", "mpeg4"), "data-generic");
  EXPECT_EQ(Find("slow", "mpeg4"), "home-generic");
  unsetenv("AVCONV_DATADIR");
  EXPECT_EQ(Find("fast", "mpeg4"), "home-mpeg4");
  EXPECT_EQ(Find("fast", nullptr), "");
  int ret = 0;
  EXPECT_EQ(Find("none", "mpeg4", &ret), "");
  EXPECT_LT(ret, 0);
}

TEST(CheckOptBitexact, FlagsOptionOfTheObject) {
  Logs logs;
  AVCodecContext *ctx = avcodec_alloc_context3(nullptr);
  AVFormatContext *fc = avformat_alloc_context();
  ASSERT_TRUE(ctx && fc);
  struct Case {
    void *obj;
    const char *key;
    const char *value;
    const char *opt;
    int flag;
    int expected;
  };
  const Case cases[] = {
      {ctx, "flags", "+bitexact", "flags", AV_CODEC_FLAG_BITEXACT, 1},
      {ctx, "flags", "+pass1+bitexact", "flags", AV_CODEC_FLAG_BITEXACT, 1},
      {ctx, "flags", "+pass1", "flags", AV_CODEC_FLAG_BITEXACT, 0},
      {ctx, "other", "+bitexact", "flags", AV_CODEC_FLAG_BITEXACT, 0},   // no entry for the option
      {ctx, "fflags", "+bitexact", "fflags", AVFMT_FLAG_BITEXACT, 0},    // no such option on a codec
      {fc, "fflags", "+bitexact", "fflags", AVFMT_FLAG_BITEXACT, 1},
      {fc, "fflags", "+genpts", "fflags", AVFMT_FLAG_BITEXACT, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    AVDictionary *d = nullptr;
    av_dict_set(&d, c.key, c.value, 0);
    EXPECT_EQ(check_opt_bitexact(c.obj, d, c.opt, c.flag), c.expected);
    av_dict_free(&d);
  }
  avformat_free_context(fc);
  avcodec_free_context(&ctx);
}

}  // namespace
}  // namespace quillon
