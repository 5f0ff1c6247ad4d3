// The per-file option handlers (maps, targets, presets, time stamps and the
// small ones) and the shared set-up helpers: overwrite rules, codec look-up,
// specifier stripping, the video sync method, start times and sync offsets.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "AVCodecStubs.h"
#include "AVFormatStubs.h"
#include "AVUtilStubs.h"
#include "FFmpegOpt.h"
#include "FFUtils.h"
#include "FFmpegUtil.h"
#include "OptFixture.h"
#include "TestSupport.h"

namespace quillon {
namespace {

using qeopt::Logs;
using qeopt::Task;

// Runs a single option through the engine's table, without the parse driver. The option is named
// without its dash; a negative result is a failure.
int Apply(TOptionsContext *o, const char *opt, const char *arg) {
  return parse_option(o, opt, arg, ffmpeg_options());
}

// The option group a handler stores codec and format options into.
struct Group {
  TOptionGroup g = {};
  // The handlers allocate these dictionaries through a pointer the test lends them, so the test
  // frees them. Freeing an empty one does nothing.
  ~Group() {
    av_dict_free(&g.codec_opts);
    av_dict_free(&g.format_opts);
    av_dict_free(&g.sws_dict);
    av_dict_free(&g.swr_opts);
  }
};

// A dictionary's entries, sorted by key.
std::string DictText(const AVDictionary *d) {
  std::map<std::string, std::string> sorted;
  // The empty key with AV_DICT_IGNORE_SUFFIX matches every entry, and passing the last one found
  // moves on to the next. Sorting makes the text independent of the order in which a handler
  // stored its options.
  const AVDictionaryEntry *e = nullptr;
  while ((e = av_dict_get(d, "", e, AV_DICT_IGNORE_SUFFIX))) sorted[e->key] = e->value;
  std::string s;
  for (const auto &[k, v] : sorted) s += std::string(s.empty() ? "" : " ") + k + "=" + v;
  return s;
}

// Writes the maps in order as "file:stream", or as "[label]" for a graph output, which has no
// stream to name. A map that was turned off is still listed, marked "(off)".
std::string Maps(const TOptionsContext *o) {
  std::string s;
  for (int i = 0; i < o->nb_stream_maps; i++) {
    const TStreamMap &m = o->stream_maps[i];
    if (!s.empty()) s += " ";
    if (m.linklabel)
      s += std::string("[") + m.linklabel + "]";
    else
      s += std::to_string(m.file_index) + ":" + std::to_string(m.stream_index);
    if (m.disabled) s += "(off)";
  }
  return s;
}

// A video-only file and the shared test media (video stream 0, audio 1).
const std::string &VideoOnly() {
  // Made on first use and shared by later tests. The folder object is static too, so the file
  // outlives the test that asked for it. At 25 frames a second, 0.2 s make 5 frames.
  static const std::string path = [] {
    static qtest::TempDir dir;
    std::string p = dir.File("video.avi");
    EXPECT_EQ(qtest::RunFFmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25:duration=0.2", "-c:v",
                                "ffv1", p}),
              0);
    return p;
  }();
  return path;
}

// Input 0 has video and audio, input 1 only video. All steps work on one context and the maps add
// up, so each expected text depends on the steps before it.
TEST(OptMap, Forms) {
  Logs logs;
  Task t;
  t.AddInput(qtest::Media::Mkv());
  t.AddInput(VideoOnly());
  TOptionsContext *o = t.Context();
  EXPECT_EQ(Apply(o, "map", "0"), 1);
  EXPECT_EQ(Maps(o), "0:0 0:1");
  // A negative map adds nothing: it marks the matching earlier map as off and leaves it in its
  // place.
  EXPECT_EQ(Apply(o, "map", "-0:a"), 1);
  EXPECT_EQ(Maps(o), "0:0 0:1(off)");
  EXPECT_EQ(Apply(o, "map", "1:v:0"), 1);
  EXPECT_EQ(Apply(o, "map", "[out]"), 1);
  EXPECT_EQ(Apply(o, "map", "0x1"), 1);  // C's base rules: hexadecimal
  // The same stream may be mapped twice, so 1:0 appears again after the label.
  EXPECT_EQ(Maps(o), "0:0 0:1(off) 1:0 [out] 1:0");
  // A negative map that matches none of the earlier maps changes nothing.
  EXPECT_EQ(Apply(o, "map", "-1:a"), 1);
  EXPECT_EQ(Maps(o), "0:0 0:1(off) 1:0 [out] 1:0");

  // '?': a map that matches nothing is dropped quietly.
  logs.Worker();
  // The result is the same as for a map that matched, so only the log line and the unchanged list
  // tell them apart. Without the '?' the same specifier is an error.
  EXPECT_EQ(Apply(o, "map", "1:a?"), 1);
  EXPECT_TRUE(logs.HasWorker("Stream map '1:a?' matches no streams; ignoring.")) << logs.Dump();
  EXPECT_EQ(Apply(o, "map", "1:a"), AVERROR(EINVAL));
  EXPECT_TRUE(logs.HasAV("Stream map '1:a' matches no streams.\nTo ignore this, add a trailing '?' to the map.\n",
                         AV_LOG_FATAL))
      << logs.Dump();
  // Only inputs 0 and 1 exist. 4294967296 is 2 to the power 32 and would turn into a valid 0 if it
  // were cut to 32 bits; "x" is no number at all.
  for (const char *bad : {"5", "2", "4294967296", "x"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Apply(o, "map", bad), AVERROR(EINVAL));
  }
  EXPECT_TRUE(logs.HasAV("Invalid input file index: 5.\n", AV_LOG_ERROR));
  EXPECT_TRUE(logs.HasAV("Invalid input file index: 4294967296.\n", AV_LOG_ERROR));
  // None of the refused maps left a partial entry behind.
  EXPECT_EQ(Maps(o), "0:0 0:1(off) 1:0 [out] 1:0");
}

TEST(OptMap, DisabledStreams) {
  Logs logs;
  Task t;
  // Marks stream 1, the audio, as discarded by the user.
  t.AddInput(qtest::Media::Mkv(), {1});
  TOptionsContext *o = t.Context();
  EXPECT_EQ(Apply(o, "map", "0:a"), AVERROR(EINVAL));
  EXPECT_TRUE(logs.HasAV("Stream map '0:a' matches disabled streams.\nTo ignore this, add a trailing '?' to the "
                         "map.\n",
                         AV_LOG_FATAL))
      << logs.Dump();
  // A map of the whole file skips the disabled audio without complaint. It fails only when nothing
  // else is left, as with 0:a above.
  EXPECT_EQ(Apply(o, "map", "0"), 1);
  EXPECT_EQ(Maps(o), "0:0");
  // A negative map beside a graph output's map: the label names no stream.
  EXPECT_EQ(Apply(o, "map", "[lbl]"), 1);
  EXPECT_EQ(Apply(o, "map", "-0"), 1);
  EXPECT_EQ(Maps(o), "0:0(off) [lbl]");
}

TEST(OptTarget, Norms) {
  Logs logs;
  {
    Task t;
    TOptionsContext *o = t.Context();
    // With no prefix, no input and no frame rate there is nothing to take the norm from.
    EXPECT_EQ(Apply(o, "target", "vcd"), AVERROR(EINVAL));
    std::vector<std::string> fatal = logs.AV(AV_LOG_FATAL);
    const std::vector<std::string> lines = {"Could not determine norm (PAL/NTSC/NTSC-Film) for target.\n",
                                            "Please prefix target with 'pal-', 'ntsc-' or 'film-',\n",
                                            "or set a framerate with '-r xxx'.\n"};
    // Must hold before the first three lines are copied below, or the range would run past the
    // end.
    ASSERT_GE(fatal.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(fatal.begin(), fatal.begin() + 3), lines);
  }
  {
    Task t;
    Group g;
    TOptionsContext *o = t.Context();
    // The context only points at the group, and the test keeps it.
    o->g = &g.g;
    // The prefix settles size and rate, here 720x576 at 25. The "50" asks for yuv422p, where
    // ntsc-dv below gets yuv411p.
    EXPECT_EQ(Apply(o, "target", "pal-dv50"), 1);
    EXPECT_STREQ(o->format, "dv");
    ASSERT_EQ(o->frame_sizes.nb_opt, 1);
    EXPECT_STREQ(o->frame_sizes.opt[0].u.str, "720x576");
    EXPECT_STREQ(o->frame_pix_fmts.opt[0].u.str, "yuv422p");
    EXPECT_STREQ(o->frame_rates.opt[0].u.str, "25");
    EXPECT_EQ(o->audio_sample_rate.opt[0].u.i, 48000);
    EXPECT_EQ(o->audio_channels.opt[0].u.i, 2);
  }
  {
    Task t;
    Group g;
    TOptionsContext *o = t.Context();
    o->g = &g.g;
    // The same target family with the other norm: 480 lines at 30000/1001, which is about 29.97
    // frames a second.
    EXPECT_EQ(Apply(o, "target", "ntsc-dv"), 1);
    EXPECT_STREQ(o->frame_sizes.opt[0].u.str, "720x480");
    EXPECT_STREQ(o->frame_pix_fmts.opt[0].u.str, "yuv411p");
    EXPECT_STREQ(o->frame_rates.opt[0].u.str, "30000/1001");
  }
}

TEST(OptTarget, VcdFromTheInputsNorm) {
  Logs logs;
  Task t;
  t.AddInput(VideoOnly());  // 25 frames a second in a time base of 1/25
  Group g;
  av_dict_set(&g.g.codec_opts, "b:v", "1", 0);  // the group's own entries stay
  TOptionsContext *o = t.Context();
  o->g = &g.g;
  // No prefix this time, so the norm comes from the input: its 25 frames a second mean PAL, and
  // that leads to 352x288 below.
  EXPECT_EQ(Apply(o, "target", "vcd"), 1);
  EXPECT_TRUE(logs.HasWorker("Assuming PAL for target.")) << logs.Dump();
  EXPECT_STREQ(o->format, "vcd");
  EXPECT_STREQ(o->codec_names.opt[0].specifier, "v");
  EXPECT_STREQ(o->codec_names.opt[0].u.str, "mpeg1video");
  // The video codec was stored first, so the audio codec is the second entry.
  EXPECT_STREQ(o->codec_names.opt[1].u.str, "mp2");
  EXPECT_STREQ(o->frame_sizes.opt[0].u.str, "352x288");
  EXPECT_FLOAT_EQ(o->mux_preload, 0.44f);
  // b:v still has the 1 set before the call, while maxrate, minrate and the others, which the
  // group did not have, were filled in by the target.
  EXPECT_EQ(DictText(g.g.codec_opts), "b:a=224000 b:v=1 bufsize:v=327680 g=15 maxrate:v=1150000 minrate:v=1150000");
  EXPECT_EQ(DictText(g.g.format_opts), "muxrate=1411200 packetsize=2324");
  // The input still supplies a norm, so this failure can only come from the unknown name.
  EXPECT_EQ(Apply(o, "target", "xvcd"), AVERROR(EINVAL));
  EXPECT_TRUE(logs.HasAV("Unknown target: xvcd\n", AV_LOG_ERROR));
}

TEST(OptHandlers, SmallPerFileHandlers) {
  Logs logs;
  Task t;
  Group g;
  TOptionsContext *o = t.Context();
  o->g = &g.g;
  // Without a stream type the value is stored for video, with a warning. The dictionary below
  // shows "b" as b:v, "ab" as b:a and "b:v:1" under its own key.
  EXPECT_GE(Apply(o, "b", "1M"), 0);
  EXPECT_TRUE(logs.HasWorker("Please use -b:a or -b:v, -b is ambiguous"));
  EXPECT_GE(Apply(o, "ab", "64k"), 0);
  EXPECT_GE(Apply(o, "b:v:1", "2M"), 0);
  EXPECT_GE(Apply(o, "profile", "main"), 0);
  EXPECT_TRUE(logs.HasWorker("Please use -profile:a or -profile:v, -profile is ambiguous"));
  EXPECT_GE(Apply(o, "profile:a", "aac_low"), 0);
  EXPECT_GE(Apply(o, "timecode", "01:00:00:00"), 0);
  EXPECT_EQ(DictText(g.g.codec_opts),
            "b:a=64k b:v=1M b:v:1=2M gop_timecode=01:00:00:00 profile:a=aac_low profile:v=main");
  // The time code goes to two places: the codec option gop_timecode, seen above, and a metadata
  // entry with the specifier "g".
  ASSERT_EQ(o->metadata.nb_opt, 1);
  EXPECT_STREQ(o->metadata.opt[0].specifier, "g");
  EXPECT_STREQ(o->metadata.opt[0].u.str, "timecode=01:00:00:00");

  EXPECT_GE(Apply(o, "qscale", "3"), 0);
  EXPECT_TRUE(logs.HasWorker("Please use -q:a or -q:v, -qscale is ambiguous"));
  // As with -b and -profile, the ambiguous form counts as video.
  EXPECT_STREQ(o->qscale.opt[0].specifier, "v");

  EXPECT_GE(Apply(o, "attach", "cover.png"), 0);
  EXPECT_GE(Apply(o, "attach", "font.ttf"), 0);
  // Each -attach adds to the list, in the order given.
  ASSERT_EQ(o->nb_attachments, 2);
  EXPECT_STREQ(o->attachments[1], "font.ttf");

  EXPECT_GE(Apply(o, "streamid", "0:33"), 0);
  // The cut counts the whole argument: "1:" takes 2 of the 15 characters, which leaves 13 digits,
  // 1234567890123.
  EXPECT_GE(Apply(o, "streamid", "1:12345678901234567890"), 0);  // cut at 15 characters
  EXPECT_EQ(DictText(o->streamid), "0=33 1=1234567890123");
  // Without a colon there is no index to store the value under.
  EXPECT_EQ(Apply(o, "streamid", "33"), AVERROR(EINVAL));
  EXPECT_TRUE(logs.HasAV("Invalid value '33' for option 'streamid', required syntax is 'index:value'\n",
                         AV_LOG_FATAL));
}

TEST(OptHandlers, RecordingTimestamp) {
  Logs logs;
  Task t;
  TOptionsContext *o = t.Context();
  // Copied at once, because setenv may invalidate the pointer from getenv. Afterwards tz only
  // tells whether the variable was set.
  const char *tz = std::getenv("TZ");
  const std::string saved = tz ? tz : "";
  // A fixed zone makes the expected texts independent of the machine: one hour ahead of UTC, two
  // between the last Sundays of March and October. tzset makes the C library read the new value.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  // 12:00:00.6 rounds to 12:00:01, and two hours of summer offset give 14:00:01.
  EXPECT_GE(Apply(o, "timestamp", "2024-07-01T12:00:00.6Z"), 0);  // summer: UTC+02:00, rounded up
  EXPECT_GE(Apply(o, "timestamp", "2024-01-01 00:00:00Z"), 0);     // winter: UTC+01:00
  // The zone is put back before "now" is tried, so that entry uses the machine's own zone. For the
  // same reason only its form is checked, and the offset may be absent.
  if (tz)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  EXPECT_GE(Apply(o, "timestamp", "now"), 0);
  ASSERT_EQ(o->metadata.nb_opt, 3);
  EXPECT_STREQ(o->metadata.opt[0].u.str, "creation_time=2024-07-01 14:00:01 UTC+02:00");
  EXPECT_STREQ(o->metadata.opt[1].u.str, "creation_time=2024-01-01 01:00:00 UTC+01:00");
  EXPECT_TRUE(std::regex_match(o->metadata.opt[2].u.str,
                               std::regex("creation_time=\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d "
                                          "UTC([+-]\\d\\d:\\d\\d)?")))
      << o->metadata.opt[2].u.str;
  EXPECT_TRUE(logs.HasWorker("timestamp is deprecated, set the 'creation_time' metadata tag instead."));
  // Text that is not a date must fail, not be stored as it stands.
  EXPECT_LT(Apply(o, "timestamp", "yesterday"), 0);
}

// Makes a temporary folder the place where presets are looked for, and puts the environment back
// after each test.
class OptPreset : public qtest::TempDirTest {
 protected:
  void SetUp() override {
    const char *d = std::getenv("FFMPEG_DATADIR");
    // Kept apart from saved_, because a variable set to "" and one not set at all would both leave
    // that string empty.
    had_ = d != nullptr;
    if (d) saved_ = d;
    setenv("FFMPEG_DATADIR", tmp_.Path().c_str(), 1);
  }
  void TearDown() override {
    if (had_)
      setenv("FFMPEG_DATADIR", saved_.c_str(), 1);
    else
      unsetenv("FFMPEG_DATADIR");
  }
  // The stream is a temporary and closes at the end of the statement, so the file is complete
  // before a handler reads it.
  void Write(const std::string &name, const std::string &text) { std::ofstream(tmp_.File(name)) << text; }
  bool had_ = false;
  std::string saved_;
};

TEST_F(OptPreset, ByNameOrCodecForm) {
  Logs logs;
  Task t;
  Group g;
  TOptionsContext *o = t.Context();
  o->g = &g.g;
  // Covers what the reader has to cope with: a comment, a blank line, a Windows line end and a
  // codec line among the options.
  Write("libmp3lame-hq.ffpreset", "# comment\n\nb=192k\r\nvcodec=mpeg4\ncompression_level=2\n");
  // Has to come first: only with the audio codec known can "hq" lead to libmp3lame-hq.ffpreset.
  EXPECT_GE(Apply(o, "c:a", "libmp3lame"), 0);
  EXPECT_GE(Apply(o, "apre", "hq"), 0) << logs.Dump();  // found under the codec's name
  // The '\r' is gone from the value, and vcodec is not an option here: it became a codec name for
  // video.
  EXPECT_EQ(DictText(g.g.codec_opts), "b=192k compression_level=2");
  // Entry 0 is the c:a given above, so the preset's codec is entry 1.
  EXPECT_STREQ(o->codec_names.opt[1].specifier, "v");
  EXPECT_STREQ(o->codec_names.opt[1].u.str, "mpeg4");
  EXPECT_TRUE(logs.HasAV("ffpreset[" + tmp_.File("libmp3lame-hq.ffpreset") + "]: set 'b' = '192k'\n", AV_LOG_DEBUG));
  // The plain name comes first.
  Write("hq.ffpreset", "b=1k\n");
  // The first preset made mpeg4 the video codec, so this file would also match "hq". Getting b=1k
  // and not 2k shows which of the two was read.
  Write("mpeg4-hq.ffpreset", "b=2k\n");
  EXPECT_GE(Apply(o, "vpre", "hq"), 0);
  // The new b replaces 192k, while compression_level, which the second preset does not name,
  // stays.
  EXPECT_EQ(DictText(g.g.codec_opts), "b=1k compression_level=2");
}

TEST_F(OptPreset, Failures) {
  Logs logs;
  Task t;
  Group g;
  TOptionsContext *o = t.Context();
  o->g = &g.g;
  EXPECT_EQ(Apply(o, "vpre", "missing"), AVERROR(ENOENT));
  EXPECT_TRUE(logs.HasAV("File for preset 'missing' not found\n", AV_LOG_FATAL));
  // This name fails like any missing preset, but the log also names the options to use instead.
  EXPECT_EQ(Apply(o, "vpre", "libx264-lossless_fast"), AVERROR(ENOENT));
  EXPECT_TRUE(logs.HasAV("Please use -preset <speed> -qp 0\n", AV_LOG_FATAL));
  Write("bad.ffpreset", "b=1k\nnovalue\n");
  EXPECT_EQ(Apply(o, "vpre", "bad"), AVERROR(EINVAL));
  // The line is quoted as it was read, with its line end, so the closing quote falls on the next
  // line.
  EXPECT_TRUE(logs.HasAV(tmp_.File("bad.ffpreset") + ": Invalid syntax: 'novalue\n'\n", AV_LOG_FATAL))
      << logs.Dump();
  Write("unknown.ffpreset", "no_such_option=1\n");
  // fpre takes the path of a file, where vpre and apre take a name to search for.
  EXPECT_EQ(Apply(o, "fpre", tmp_.File("unknown.ffpreset").c_str()), AVERROR(EINVAL));
  EXPECT_TRUE(logs.HasAV(tmp_.File("unknown.ffpreset") +
                             ": Invalid option or argument: 'no_such_option=1\n', parsed as 'no_such_option' = '1'\n",
                         AV_LOG_FATAL));
}

TEST(OptUtil, OverwriteRules) {
  qtest::TempDir tmp;
  const std::string out = tmp.File("out.mkv");
  std::ofstream(out) << "old";
  Logs logs;
  struct Case {
    int y, n;
    const char *file;
    int ret;
  };
  // Each row gives the -y and -n flags, the output name and the result. Only out.mkv exists.
  const Case cases[] = {
      {0, 0, "out.mkv", 0},                   // overwritten without asking
      {1, 0, "out.mkv", 0},                   // -y
      {0, 1, "out.mkv", AVERROR(EEXIST)},     // -n
      {1, 1, "out.mkv", AVERROR(EINVAL)},     // both
      {0, 1, "new.mkv", 0},                   // -n and a new file
      {0, 1, "pipe:1", 0},                    // not a file
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.file) + " y=" + std::to_string(c.y) + " n=" + std::to_string(c.n));
    Task t;
    t.task->Ffile_overwrite = c.y;
    t.task->Fno_file_overwrite = c.n;
    // A name with a colon is a protocol address and is passed on unchanged; the others are placed
    // in the test's folder.
    const std::string name = std::strchr(c.file, ':') ? c.file : tmp.File(c.file);
    EXPECT_EQ(assert_file_overwrite(t.task.get(), name.c_str()), c.ret);
  }
  EXPECT_TRUE(logs.HasAV("File '" + out + "' already exists. Exiting.\n", AV_LOG_FATAL));
  EXPECT_TRUE(logs.HasAV("Error, both -y and -n supplied. Exiting.\n", AV_LOG_ERROR));
  // The function only decides. Even where overwriting is allowed, it does not touch the file.
  EXPECT_EQ(qtest::ReadFile(out), "old");
}

TEST(OptUtil, AnInputIsNeverAnOutput) {
  qtest::TempDir tmp;
  const std::string in = tmp.File("in.mkv");
  std::filesystem::copy_file(qtest::Media::Mkv(), in);
  std::filesystem::create_symlink(in, tmp.File("link.mkv"));
  // The working folder belongs to the whole process. It is changed so that relative names reach
  // the copy, and must be put back for later tests.
  const std::string cwd = std::filesystem::current_path().string();
  std::filesystem::current_path(tmp.Path());
  Logs logs;
  Task t;
  // With -y set, an existing file alone is no reason to refuse, so each refusal below comes from
  // the comparison with the inputs.
  t.task->Ffile_overwrite = 1;
  t.AddInput("./in.mkv");
  // Six spellings of one file: relative with and without "./", absolute, with the file: protocol,
  // through a link and through a subfolder.
  for (const std::string &name : {std::string("./in.mkv"), std::string("in.mkv"), tmp.File("in.mkv"),
                                  std::string("file:in.mkv"), std::string("link.mkv"), std::string("sub/../in.mkv")}) {
    SCOPED_TRACE(name);
    // "sub/../in.mkv" can only be resolved if sub exists. Creating it again in later rounds does
    // nothing.
    std::filesystem::create_directory(tmp.File("sub"));
    EXPECT_EQ(assert_file_overwrite(t.task.get(), name.c_str()), AVERROR(EINVAL));
    EXPECT_TRUE(logs.HasAV("Output " + name + " same as Input #0 - exiting\n", AV_LOG_FATAL)) << logs.Dump();
  }
  EXPECT_TRUE(logs.HasAV("Cannot edit existing files in-place.\n", AV_LOG_WARNING));
  EXPECT_EQ(assert_file_overwrite(t.task.get(), "other.mkv"), 0);
  // The checks above are all EXPECTs, so a failed one still reaches this line; an ASSERT would
  // leave the process in the test's folder.
  std::filesystem::current_path(cwd);
}

TEST(OptUtil, FindCodec) {
  Logs logs;
  Task t;
  const AVCodec *c = nullptr;
  EXPECT_EQ(find_codec(t.task.get(), nullptr, "mpeg4", &c, true, AVMEDIA_TYPE_VIDEO), 0);
  EXPECT_STREQ(c->name, "mpeg4");
  // Cleared so that the mpeg4 found above cannot pass for a result of the next call.
  c = nullptr;
  // A descriptor name leads to its codec.
  EXPECT_EQ(find_codec(t.task.get(), nullptr, "h264", &c, true, AVMEDIA_TYPE_VIDEO), 0);
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(c->name, "libx264");
  EXPECT_TRUE(logs.HasAV("Matched encoder 'libx264' for codec 'h264'.\n", AV_LOG_VERBOSE)) << logs.Dump();
  EXPECT_EQ(find_codec(t.task.get(), nullptr, "pcm_s16le", &c, true, AVMEDIA_TYPE_AUDIO), 0);
  EXPECT_EQ(find_codec(t.task.get(), nullptr, "nonsense", &c, true, AVMEDIA_TYPE_VIDEO), AVERROR_ENCODER_NOT_FOUND);
  EXPECT_TRUE(logs.HasAV("Unknown encoder 'nonsense'\n", AV_LOG_FATAL));
  // The flag chooses between encoders and decoders, and the error code follows it.
  EXPECT_EQ(find_codec(t.task.get(), nullptr, "nonsense", &c, false, AVMEDIA_TYPE_VIDEO), AVERROR_DECODER_NOT_FOUND);
  EXPECT_EQ(find_codec(t.task.get(), nullptr, "mp2", &c, true, AVMEDIA_TYPE_VIDEO), AVERROR(EINVAL));
  EXPECT_TRUE(logs.HasAV("Invalid encoder type 'mp2'\n", AV_LOG_FATAL));
  // mp2 is an audio codec and was just refused for video; with this set, the media type no longer
  // has to agree.
  t.task->Frecast_media = 1;
  EXPECT_EQ(find_codec(t.task.get(), nullptr, "mp2", &c, true, AVMEDIA_TYPE_VIDEO), 0);
}

TEST(OptUtil, StripSpecifiers) {
  // There is no Logs or Task in this test to load FFmpeg.
  qeopt::LoadFFmpeg();
  AVDictionary *d = nullptr;
  av_dict_set(&d, "b:v", "1M", 0);
  av_dict_set(&d, "crf", "23", 0);
  av_dict_set(&d, "b:a:0", "64k", 0);
  // The result is a new dictionary that the caller frees; the source keeps its specifiers, as the
  // second check shows.
  AVDictionary *s = strip_specifiers(d);
  EXPECT_EQ(DictText(s), "b=64k crf=23");  // the later b wins
  EXPECT_EQ(DictText(d), "b:a:0=64k b:v=1M crf=23");
  av_dict_free(&s);
  av_dict_free(&d);
  EXPECT_EQ(strip_specifiers(nullptr), nullptr);
}

TEST(OptUtil, VideoSyncMethod) {
  Logs logs;
  Task t;
  TVideoSyncMethod v = VSYNC_AUTO;
  struct Case {
    const char *arg;
    TVideoSyncMethod expect;
  };
  // The mixed spellings show that case does not matter. v carries over from one round to the next,
  // and each expected value differs from the one before.
  for (const Case &c : {Case{"cfr", VSYNC_CFR}, Case{"VFR", VSYNC_VFR}, Case{"passthrough", VSYNC_PASSTHROUGH},
                        Case{"Drop", VSYNC_DROP}, Case{"auto", VSYNC_AUTO}}) {
    EXPECT_EQ(parse_and_set_vsync(t.task.get(), c.arg, &v, 0, 0, 0), 0) << c.arg;
    EXPECT_EQ(v, c.expect) << c.arg;
  }
  // The numbers 1 and 2 only appear in the message, as file and stream, "#1:2".
  EXPECT_EQ(parse_and_set_vsync(t.task.get(), "foo", &v, 1, 2, 0), AVERROR(EINVAL));
  EXPECT_TRUE(logs.HasWorker("Invalid value foo specified for fps_mode of #1:2.")) << logs.Dump();

  // Globally: names, and numbers while the method is automatic.
  EXPECT_EQ(t.Parse({"-vsync", "1"}), 0);
  EXPECT_EQ(t.task->Fvideo_sync_method, VSYNC_CFR);
  EXPECT_TRUE(logs.HasWorker(
      "Passing a number to -vsync is deprecated, use a string argument as described in the manual."));
  // A method set by one parse would change how the next treats a number, so each case gets its own
  // task.
  Task t2;
  EXPECT_EQ(t2.Parse({"-vsync", "3"}), AVERROR(EINVAL));
  EXPECT_EQ(t2.task->Fvideo_sync_method, VSYNC_AUTO);
  Task t3;
  EXPECT_EQ(t3.Parse({"-vsync", "auto"}), AVERROR(EINVAL));  // not a name globally, not a number
  Task t4;
  EXPECT_EQ(t4.Parse({"-vsync", "drop", "-vsync", "2"}), 0);  // a number only replaces automatic
  EXPECT_EQ(t4.task->Fvideo_sync_method, VSYNC_DROP);
}

TEST(OptSync, StartTimesAndOffsets) {
  Logs logs;
  Task t;
  TInputFile *a = t.AddInput(qtest::Media::Mkv());
  TInputFile *b = t.AddInput(VideoOnly());
  correct_input_start_times(t.task.get());
  EXPECT_EQ(a->start_time_effective, a->ctx->start_time);
  EXPECT_EQ(b->start_time_effective, b->ctx->start_time);

  // Input 1 synchronised to input 0.
  a->ctx->start_time_realtime = 5000000;
  // Input 1 started 2 seconds later in real time, 7000000 - 5000000.
  b->ctx->start_time_realtime = 7000000;
  b->input_sync_ref = 0;
  b->start_time = 1000000;
  a->input_ts_offset = 300;
  EXPECT_EQ(apply_sync_offsets(t.task.get()), 0);
  // The difference of the real-time starts, plus input 1's own start time, plus the offset the
  // user gave input 0: 3000300 in all.
  EXPECT_EQ(b->ts_offset, 2000000 + 1000000 + 300);
  EXPECT_TRUE(logs.HasWorker("Adjusted ts offset for Input #1 by 3000300 us to sync with Input #0.")) << logs.Dump();

  // Start times unknown on one side.
  b->ts_offset = 0;
  a->ctx->start_time_realtime = AV_NOPTS_VALUE;
  a->start_time_effective = AV_NOPTS_VALUE;
  // The offset was set back to 0 beforehand, so a 0 now shows that nothing was added. Missing
  // start times are no error.
  EXPECT_EQ(apply_sync_offsets(t.task.get()), 0);
  EXPECT_EQ(b->ts_offset, 0);
  EXPECT_TRUE(logs.HasWorker("Unable to identify start times for Inputs #1 and 0 both. No sync adjustment made."));

  // A reference that is itself synchronised elsewhere.
  a->input_sync_ref = 1;
  EXPECT_EQ(apply_sync_offsets(t.task.get()), 0);
  EXPECT_TRUE(logs.HasWorker("-isync for input 1 references a resynced input 0. Sync not set."));
  // Undone so that the next checks fail for their own reason only.
  a->input_sync_ref = -1;

  t.task->Fcopy_ts = 1;
  EXPECT_EQ(apply_sync_offsets(t.task.get()), AVERROR(EINVAL));
  EXPECT_TRUE(logs.HasWorker("Use of -isync requires that start_at_zero be set if copyts is set."));
  t.task->Fcopy_ts = 0;

  // Inputs 0 and 1 exist, so 2 is the first index past the end.
  b->input_sync_ref = 2;
  EXPECT_EQ(apply_sync_offsets(t.task.get()), AVERROR(EINVAL));
  EXPECT_TRUE(logs.HasWorker("-isync for input 1 references non-existent input 2."));
  // Extreme values from a command line wrap, never trap.
  b->input_sync_ref = 0;
  // One above INT64_MIN, because INT64_MIN itself is AV_NOPTS_VALUE and would count as unknown.
  // INT64_MAX minus this value does not fit in 64 bits. Only the result code is checked, not the
  // wrapped offset.
  a->start_time_effective = INT64_MIN + 1;
  b->start_time_effective = INT64_MAX;
  b->start_time = INT64_MIN + 1;
  EXPECT_EQ(apply_sync_offsets(t.task.get()), 0);
}

TEST(OptSync, DiscontinuousStartTimes) {
  Logs logs;
  qtest::TempDir tmp;
  const std::string ts = tmp.File("late.ts");
  // The sound is moved back by 0.5 s, so the two streams start at different times, and the whole
  // file starts well after zero.
  ASSERT_EQ(qtest::RunFFmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25:duration=0.4", "-itsoffset", "0.5",
                              "-f", "lavfi", "-i", "sine=duration=0.4", "-map", "0", "-map", "1", "-c:v",
                              "mpeg2video", "-c:a", "mp2", "-output_ts_offset", "10", ts}),
            0);
  Task t;
  TInputFile *f = t.AddInput(ts);
  // The correction is made for formats whose time stamps may jump, so the test file must be one of
  // them.
  ASSERT_TRUE(f->ctx->iformat->flags & AVFMT_TS_DISCONT);
  // Discard the stream that starts first: the start time moves to the other.
  int first = 0;
  // Start times are compared in microseconds, as each stream counts in its own time base.
  for (unsigned i = 1; i < f->ctx->nb_streams; i++)
    if (av_rescale_q(f->ctx->streams[i]->start_time, f->ctx->streams[i]->time_base, AV_TIME_BASE_Q) <
        av_rescale_q(f->ctx->streams[first]->start_time, f->ctx->streams[first]->time_base,
                     AV_TIME_BASE_Q))
      first = static_cast<int>(i);
  f->ctx->streams[first]->discard = AVDISCARD_ALL;
  // The file has two streams, so 1 - first is the other one.
  const int other = 1 - first;
  const int64_t expected =
      av_rescale_q(f->ctx->streams[other]->start_time, f->ctx->streams[other]->time_base, AV_TIME_BASE_Q);
  // If both streams started together, discarding one would change nothing and the test would prove
  // nothing.
  ASSERT_NE(expected, f->ctx->start_time);
  f->input_ts_offset = 7;
  correct_input_start_times(t.task.get());
  EXPECT_EQ(f->start_time_effective, expected);
  // The offset takes the new start back to zero and then adds the user's 7: a start of 10500000
  // would give -10499993.
  EXPECT_EQ(f->ts_offset, -expected + 7);
  EXPECT_TRUE(logs.HasAV("Correcting start time of Input #0 by " + std::to_string(expected - f->ctx->start_time) +
                             " us.\n",
                         AV_LOG_VERBOSE))
      << logs.Dump();
  // Every stream discarded: nothing to correct by.
  f->ctx->streams[other]->discard = AVDISCARD_ALL;
  f->ts_offset = 0;
  correct_input_start_times(t.task.get());
  EXPECT_EQ(f->start_time_effective, f->ctx->start_time);
  // input_ts_offset is still 7, so a 0 here shows that the whole correction was skipped, not
  // computed from a zero start.
  EXPECT_EQ(f->ts_offset, 0);
}

}  // namespace
}  // namespace quillon
