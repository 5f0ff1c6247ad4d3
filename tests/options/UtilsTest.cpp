// Stream specifiers with codec options, preset files, and the small routines
// of the option module.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include "AVCodecStubs.h"
#include "AVFormatStubs.h"
#include "AVUtilStubs.h"
#include "CmdUtils.h"
#include "OptionsFixture.h"
#include "TestSupport.h"

namespace quillon::qopt {
namespace {

// Entries come out in stored order, so a test can compare the whole dictionary at once. A null
// dictionary gives an empty text.
std::string DictText(const AVDictionary *d) {
  std::string s;
  const AVDictionaryEntry *e = nullptr;
  while ((e = av_dict_iterate(d, e))) s += std::string(e->key) + "=" + e->value + ";";
  return s;
}

// An output context for mp4 with a video (mpeg4) and an audio (aac) stream.
class SpecifierTest : public OptionsTest {
 protected:
  void SetUp() override {
    // The format is chosen by name and no file is opened. Being an output context also decides
    // that encoding options are the ones kept.
    ASSERT_GE(avformat_alloc_output_context2(&out_, nullptr, "mp4", nullptr), 0);
    video_ = avformat_new_stream(out_, nullptr);
    audio_ = avformat_new_stream(out_, nullptr);
    ASSERT_TRUE(video_ && audio_);
    // Type and codec id are all that the new streams carry: the type answers specifiers like "v",
    // and the id is what Filter passes on to find the codec's options.
    video_->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    video_->codecpar->codec_id = AV_CODEC_ID_MPEG4;
    audio_->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    audio_->codecpar->codec_id = AV_CODEC_ID_AAC;
  }
  void TearDown() override {
    av_dict_free(&opts_);
    avformat_free_context(out_);
  }

  // The filtered dictionary of a stream as text, or the error code.
  std::string Filter(AVStream *st, int *ret = nullptr) {
    // Starts as a non-null dummy so that a failing call must be seen to reset it. Left untouched,
    // it would not compare equal to null.
    AVDictionary *d = reinterpret_cast<AVDictionary *>(1);
    // No codec is passed, which leaves the codec id to identify it.
    int r = filter_codec_opts(opts_, st->codecpar->codec_id, out_, st, nullptr, &d);
    if (ret) *ret = r;
    std::string s = r < 0 ? "error" : DictText(d);
    if (r < 0) {
      EXPECT_EQ(d, nullptr);
    } else {
      // Each successful call hands over a new dictionary, which is freed once its text has been
      // taken.
      av_dict_free(&d);
    }
    return s;
  }

  AVFormatContext *out_ = nullptr;
  AVStream *video_ = nullptr;
  AVStream *audio_ = nullptr;
  AVDictionary *opts_ = nullptr;
};

TEST_F(SpecifierTest, StreamSpecifiersSelectStreams) {
  av_dict_set(&opts_, "b:a", "128k", 0);
  av_dict_set(&opts_, "g:v", "12", 0);
  av_dict_set(&opts_, "threads", "2", 0);
  // "b:a" matches the audio stream and loses its specifier, "g:v" does not match and is dropped,
  // and "threads" without a specifier applies to both streams.
  EXPECT_EQ(Filter(audio_), "b=128k;threads=2;");
  EXPECT_EQ(Filter(video_), "g=12;threads=2;");
  // The caller's dictionary keeps its keys.
  EXPECT_NE(av_dict_get(opts_, "b:a", nullptr, 0), nullptr);
}

TEST_F(SpecifierTest, MediaPrefixIsStrippedForItsOwnType) {
  av_dict_set(&opts_, "athreads", "2", 0);  // "threads" for audio streams
  av_dict_set(&opts_, "vthreads", "3", 0);  // "threads" for video streams
  // There is no option called athreads, so the leading letter is read as the media type. The video
  // letter does not fit this stream, which is why only one entry is left.
  EXPECT_EQ(Filter(audio_), "threads=2;");
  EXPECT_EQ(Filter(video_), "threads=3;");
}

TEST_F(SpecifierTest, OptionsOfOtherDirectionsAndUnknownNamesAreDropped) {
  av_dict_set(&opts_, "nosuchoption", "1", 0);
  av_dict_set(&opts_, "skip_frame", "nokey", 0);  // a decoding option
  // skip_frame exists, but only for decoding, and out_ is an output.
  // FindStreamInfoOptionsPerStream shows the same option accepted for an input.
  EXPECT_EQ(Filter(video_), "");
}

TEST_F(SpecifierTest, InvalidSpecifierFailsTheWholeCall) {
  // A valid entry goes in first, to show that one bad specifier discards what was already
  // collected.
  av_dict_set(&opts_, "threads", "2", 0);
  av_dict_set(&opts_, "b:x", "1", 0);
  int ret = 0;
  EXPECT_EQ(Filter(audio_, &ret), "error");
  EXPECT_LT(ret, 0);
  EXPECT_TRUE(log_.Has("Invalid stream specifier: x.\n"));
}

TEST_F(OptionsTest, FindStreamInfoOptionsPerStream) {
  AVFormatContext *in = nullptr;
  ASSERT_EQ(avformat_open_input(&in, qtest::Media::Mp4().c_str(), nullptr, nullptr), 0);
  // The expectations below need exactly one video stream and one other, which is taken to be
  // audio.
  ASSERT_EQ(in->nb_streams, 2u);
  AVDictionary *opts = nullptr;
  av_dict_set(&opts, "threads:a", "1", 0);
  av_dict_set(&opts, "skip_frame:v", "nokey", 0);
  AVDictionary **per_stream = nullptr;
  ASSERT_EQ(setup_find_stream_info_opts(in, opts, &per_stream), 0);
  ASSERT_NE(per_stream, nullptr);
  for (unsigned i = 0; i < in->nb_streams; i++) {
    const bool video = in->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
    EXPECT_EQ(DictText(per_stream[i]), video ? "skip_frame=nokey;" : "threads=1;");
    // The caller owns each stream's dictionary as well as the array. The dictionaries go first, as
    // the array holds the only pointers to them.
    av_dict_free(&per_stream[i]);
  }
  av_freep(&per_stream);

  av_dict_set(&opts, "threads:bogus", "1", 0);
  // Another non-null dummy, so the check for null proves that the failing call wrote the result.
  per_stream = reinterpret_cast<AVDictionary **>(1);
  EXPECT_LT(setup_find_stream_info_opts(in, opts, &per_stream), 0);
  EXPECT_EQ(per_stream, nullptr);
  av_dict_free(&opts);
  avformat_close_input(&in);
}

// ---------------------------------------------------------------------------
// Preset files

class PresetTest : public OptionsTest {
 protected:
  void SetUp() override {
    for (const char *name : {"FFMPEG_DATADIR", "HOME"}) {
      const char *v = std::getenv(name);
      // The value is copied because the pointer from getenv may not survive the setenv and
      // unsetenv calls that follow. An unset variable is remembered as nullopt, which is not the
      // same as an empty one.
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    datadir_ = tmp_.File("data");
    home_ = tmp_.File("home");
    std::filesystem::create_directories(datadir_);
    std::filesystem::create_directories(home_ + "/.ffmpeg");
    // Both variables start out unset, so each test names the folders it wants searched and the
    // user's own presets cannot interfere.
    unsetenv("FFMPEG_DATADIR");
    unsetenv("HOME");
  }
  void TearDown() override {
    // Puts the environment back for later tests in this process, removing variables that did not
    // exist before.
    for (auto &[name, value] : saved_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }
  void Put(const std::string &path, const std::string &text) {
    // The temporary stream is destroyed at the end of the statement, so the file is complete
    // before anything opens it.
    std::ofstream(path) << text;
  }
  // Opens the preset and returns its first line, or "" when none opened.
  std::string Open(const char *name, const char *codec, int is_path = 0) {
    // Emptied so that a path from an earlier search cannot pass for the result of this one.
    filename_[0] = '\0';
    FILE *f = get_preset_file(filename_, sizeof(filename_), name, is_path, codec);
    if (!f) return "";
    // Zeroed because fgets leaves the buffer alone at the end of an empty file.
    char line[256] = {0};
    std::fgets(line, sizeof(line), f);
    std::fclose(f);
    return line;
  }

  qtest::TempDir tmp_;
  std::string datadir_, home_;
  char filename_[1024];
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(PresetTest, SearchOrder) {
  setenv("FFMPEG_DATADIR", datadir_.c_str(), 1);
  setenv("HOME", home_.c_str(), 1);
  Put(home_ + "/.ffmpeg/fast.ffpreset", "home");
  // The data folder is set but holds no matching file, so the search moves on to HOME.
  EXPECT_EQ(Open("fast", nullptr), "home");
  EXPECT_EQ(std::string(filename_), home_ + "/.ffmpeg/fast.ffpreset");

  // The codec form in the data folder comes before anything in HOME.
  Put(datadir_ + "/libx264-fast.ffpreset", "data-codec");
  EXPECT_EQ(Open("fast", "libx264"), "data-codec");
  EXPECT_EQ(Open("fast", nullptr), "home");  // without a codec name it is not tried

  Put(datadir_ + "/fast.ffpreset", "data");
  // Both forms now exist in the data folder, and the plain name wins over the one with the codec.
  // The order seen here is data plain, data with codec, then HOME.
  EXPECT_EQ(Open("fast", "libx264"), "data");
}

TEST_F(PresetTest, HomeWithoutDataFolder) {
  setenv("HOME", home_.c_str(), 1);
  Put(home_ + "/.ffmpeg/libx264-slow.ffpreset", "home-codec");
  // With no plain slow.ffpreset in HOME, the codec form is found there.
  EXPECT_EQ(Open("slow", "libx264"), "home-codec");
  EXPECT_EQ(Open("slow", nullptr), "");
  // The last path tried is the program folder's ffpresets.
  EXPECT_NE(std::string(filename_).find("/ffpresets/slow.ffpreset"), std::string::npos)
      << filename_;
}

TEST_F(PresetTest, NothingSetAndNothingFound) {
  // A failed search leaves the last path tried in the buffer, here the codec form since a codec
  // name was given.
  EXPECT_EQ(Open("absent", "libx264"), "");
  EXPECT_NE(std::string(filename_).find("/ffpresets/libx264-absent.ffpreset"), std::string::npos)
      << filename_;
}

TEST_F(PresetTest, PathIsOpenedAsGiven) {
  const std::string path = tmp_.File("my.preset");
  Put(path, "given");
  EXPECT_EQ(Open(path.c_str(), nullptr, 1), "given");
  EXPECT_EQ(std::string(filename_), path);
  // Room for seven characters and the terminating zero. The shortened path names no existing file,
  // so nothing opens.
  char small[8];
  EXPECT_EQ(get_preset_file(small, sizeof(small), path.c_str(), 1, nullptr), nullptr);
  EXPECT_EQ(std::string(small), path.substr(0, 7));  // cut to the buffer
}

// ---------------------------------------------------------------------------
// Small routines

std::string Dumped(const char *arg) {
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  dump_argument(f, arg);
  // The stream must be closed before buf and len are read, as open_memstream only updates them on
  // a flush or close.
  std::fclose(f);
  std::string s(buf, len);
  // The buffer was allocated by the C library and belongs to the caller, so it needs free and not
  // av_free.
  std::free(buf);
  return s;
}

TEST_F(OptionsTest, DumpArgumentQuoting) {
  // Arguments made only of plain characters stay bare, and so does the empty one. Others are
  // quoted, with a backslash before quote, backslash, dollar and backtick. Control and non-ASCII
  // bytes are written one at a time, so the two-byte letter in "caf\xc3\xa9" becomes two escapes.
  struct {
    const char *arg;
    const char *out;
  } cases[] = {
      {"-c:v", "-c:v"},
      {"out_1.mp4", "out_1.mp4"},
      {"@Zaz+/09:", "@Zaz+/09:"},
      {"", ""},
      {"a b", "\"a b\""},
      {"a\tb", "\"a\\x09b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"$HOME\\x`", "\"\\$HOME\\\\x\\`\""},
      {"caf\xc3\xa9", "\"caf\\xc3\\xa9\""},
      {"a=b", "\"a=b\""},
      {"~", "\"~\""},
      {"\x7f", "\"\\x7f\""},
  };
  for (auto &c : cases) EXPECT_EQ(Dumped(c.arg), c.out) << c.arg;
}

TEST_F(OptionsTest, RotationOfDisplayMatrices) {
  // The angle is the negated report brought into 0 to 360: 90 gives -90 and then 270. A small
  // deviation from a quarter turn is tolerated, so 1 degree passes quietly while 3 degrees and 45
  // degrees warn.
  struct {
    double reported;  // what FFmpeg reports for the matrix
    double theta;
    bool odd;
  } cases[] = {{-90, 90, false}, {90, 270, false}, {0, 0, false}, {-180, 180, false},
               {45, 315, true},  {-1, 1, false},   {-3, 3, true}};
  for (auto &c : cases) {
    int32_t m[9];
    // The setter and the getter use opposite signs, hence the minus. The next line confirms the
    // matrix, with a tolerance because its entries are fixed-point numbers.
    av_display_rotation_set(m, -c.reported);
    ASSERT_NEAR(av_display_rotation_get(m), c.reported, 0.01);
    // Drops lines of the previous angle, whose warning would otherwise count for this one.
    log_.Clear();
    EXPECT_DOUBLE_EQ(get_rotation(m), c.theta) << c.reported;
    bool warned = false;
    for (auto &l : log_.Lines())
      warned |= l.level == AV_LOG_WARNING && l.text.rfind("Odd rotation angle.\n", 0) == 0;
    EXPECT_EQ(warned, c.odd) << c.reported;
  }
  // The cast picks the matrix overload, since a bare nullptr would fit the stream overload too.
  EXPECT_EQ(get_rotation(static_cast<const int32_t *>(nullptr)), 0);
  const int32_t zero[9] = {};
  EXPECT_EQ(get_rotation(zero), 0);  // FFmpeg gives NaN for it
}

TEST_F(OptionsTest, RotationOfAStream) {
  AVFormatContext *s = avformat_alloc_context();
  AVStream *st = avformat_new_stream(s, nullptr);
  // A stream without side data counts as not rotated.
  EXPECT_EQ(get_rotation(st), 0);
  AVPacketSideData *sd = av_packet_side_data_new(&st->codecpar->coded_side_data,
                                                 &st->codecpar->nb_coded_side_data,
                                                 AV_PKT_DATA_DISPLAYMATRIX, 9 * 4, 0);
  ASSERT_NE(sd, nullptr);
  av_display_rotation_set(reinterpret_cast<int32_t *>(sd->data), 90);  // reported as -90
  EXPECT_EQ(get_rotation(st), 90);
  // A matrix needs nine 32-bit values, 36 bytes. Only the recorded size changes, and the data must
  // then be ignored.
  sd->size = 8;  // too short to be a matrix
  EXPECT_EQ(get_rotation(st), 0);
  avformat_free_context(s);
}

TEST_F(OptionsTest, GrowArrayLimits) {
  uint8_t *arr = nullptr;
  int size = 0;
  ASSERT_EQ(grow_array(reinterpret_cast<void **>(&arr), 64, &size, 2), 0);
  ASSERT_EQ(size, 2);
  // Fills both elements, 2 * 64 = 128 bytes, so the next growth can show which bytes were kept and
  // which are new.
  std::memset(arr, 0xAB, 128);
  ASSERT_EQ(grow_array(reinterpret_cast<void **>(&arr), 64, &size, 5), 0);
  EXPECT_EQ(size, 5);
  EXPECT_EQ(arr[127], 0xAB);
  // Bytes 128 to 319 belong to the three added elements and must arrive zeroed.
  for (int i = 128; i < 5 * 64; i++) ASSERT_EQ(arr[i], 0) << i;

  uint8_t *before = arr;
  // Asking for fewer elements than there are is no error and changes neither block nor count: the
  // array does not shrink.
  EXPECT_EQ(grow_array(reinterpret_cast<void **>(&arr), 64, &size, 3), 0);
  EXPECT_EQ(size, 5);
  EXPECT_EQ(arr, before);

  log_.Clear();
  // 33554431 is INT_MAX / 64 rounded down, so a count equal to that quotient is already refused.
  EXPECT_EQ(grow_array(reinterpret_cast<void **>(&arr), 64, &size, 33554431), AVERROR(ERANGE));
  EXPECT_EQ(log_.Texts(), std::vector<std::string>{"Array too big.\n"});
  EXPECT_EQ(size, 5);
  // A refused growth must leave the old array valid, as the caller still owns it.
  EXPECT_EQ(arr, before);
  av_freep(&arr);
}

TEST_F(OptionsTest, AllocateArrayElem) {
  int **arr = nullptr;
  int nb = 0;
  for (int i = 0; i < 3; i++) {
    // Each element is a block of its own and arr holds only pointers, so an element keeps its
    // address when arr grows.
    int *e = static_cast<int *>(allocate_array_elem(&arr, sizeof(int) * 4, &nb));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e[3], 0);
    EXPECT_EQ(arr[i], e);
  }
  EXPECT_EQ(nb, 3);
  for (int i = 0; i < nb; i++) av_free(arr[i]);
  av_freep(&arr);
}

TEST_F(OptionsTest, FFmpegExceptionLogsItsTextVerbatim) {
  TestContext sentinel;
  InitContext(&sentinel);
  try {
    throw FFmpegException(&sentinel, AV_LOG_ERROR, "  100%s done, %d%% \r\n");
  } catch (const Exception &e) {
    EXPECT_EQ(e.Message(), "  100%s done, %d%% \r\n");
  }
  // Creating the exception is what logs. Throwing and catching it add no second line.
  ASSERT_EQ(log_.Lines().size(), 1u);
  EXPECT_EQ(log_.Lines()[0].fmt, "%s");
  // The message keeps its blanks and line ending, but the logged text is trimmed and given a
  // single newline. The percent signs survive because the format is "%s".
  EXPECT_EQ(log_.Lines()[0].text, "100%s done, %d%%\n");
  EXPECT_EQ(log_.Lines()[0].ctx, &sentinel);
  EXPECT_EQ(log_.Lines()[0].level, AV_LOG_ERROR);

  log_.Clear();
  // Here the text is formatted first, and returning the exception by value must not log it again.
  FFmpegException e = FFmpegException::CreateFmt(nullptr, AV_LOG_FATAL, "Stream #%d: %s", 3, "x");
  EXPECT_EQ(e.Message(), "Stream #3: x");
  ASSERT_EQ(log_.Lines().size(), 1u);
  EXPECT_EQ(log_.Lines()[0].text, "Stream #3: x\n");
}

TEST_F(OptionsTest, FfLogPassesTextAsAnArgument) {
  ff_log(nullptr, AV_LOG_INFO, std::string("50%d"));
  // Formatted before it reaches av_log, so a "%s" that arrives as an argument stays plain text.
  ff_log(nullptr, AV_LOG_INFO, "%d%s\n", 7, "%s");
  ff_log_async(nullptr, AV_LOG_WARNING, std::string("async %n\n"));
  // With the capture callback in place the lines are recorded inside the call itself, so even the
  // asynchronous one is present at once.
  ASSERT_EQ(log_.Lines().size(), 3u);
  for (auto &l : log_.Lines()) EXPECT_EQ(l.fmt, "%s");
  EXPECT_EQ(log_.Lines()[0].text, "50%d");
  EXPECT_EQ(log_.Lines()[1].text, "7%s\n");
  EXPECT_EQ(log_.Lines()[2].text, "async %n\n");
  EXPECT_EQ(log_.Lines()[2].level, AV_LOG_WARNING);
}

TEST_F(OptionsTest, PrintError) {
  EXPECT_EQ(print_error(-1), "Operation not permitted");  // from the table, not FFmpeg
  EXPECT_EQ(print_error(AVERROR(EINVAL)), "Invalid argument");
  EXPECT_EQ(print_error(AVERROR_EOF), "End of file");
  EXPECT_EQ(print_error("in.mp4", AVERROR(ENOENT)), "in.mp4: No such file or directory");
  // An empty prefix must not leave a lone colon in front of the text.
  EXPECT_EQ(print_error(std::string(), AVERROR(ENOENT)), "No such file or directory");
  // The decoders' code for too many failed packets (FFERRTAG 'E','R','E','D'):
  // FFmpeg has no text for it.
  EXPECT_EQ(print_error(-1145393733), "Decode error rate exceeds maximum");
  // A code neither FFmpeg nor the table knows.
  EXPECT_EQ(print_error(-123456789), "Error number -123456789 occurred");
}

// The names of these two classes are part of the expected texts below, so renaming either one
// changes the result.
class TNamed : public TObject {};
class TFFEncoder : public TComponent {};

TEST_F(OptionsTest, OptionsContextClassNamesTheOwner) {
  const AVClass *cls = get_options_context_class();
  EXPECT_STREQ(cls->class_name, "VeldaObject");
  EXPECT_EQ(cls->version, 0x3B0864);
  // The class serves naming only and offers no options to set through it.
  EXPECT_EQ(cls->option, nullptr);
  TestContext ctx;
  InitContext(&ctx);
  EXPECT_STREQ(cls->item_name(&ctx), "NULL");
  TNamed owner;
  // Owner points at a local object, which has to outlive each item_name call that reads it.
  ctx.head.Owner = &owner;
  EXPECT_STREQ(cls->item_name(&ctx), "TNamed");
  TFFEncoder encoder;
  encoder.SetName("Encoder1");
  ctx.head.Owner = &encoder;
  // A component adds its own name after the class name, while a plain object gives the class name
  // alone.
  EXPECT_STREQ(cls->item_name(&ctx), "TFFEncoder.Encoder1");
  FreeContext(&ctx);
}

TEST_F(OptionsTest, FetchSwsFlags) {
  TestContext ctx;
  InitContext(&ctx);
  EXPECT_EQ(FetchSwsFlags(&ctx.head), SWS_BICUBIC);  // no dictionary
  av_dict_set(&ctx.head.def_opts.sws_dict, "other", "1", 0);
  // The fallback of the previous call was not kept as a result, otherwise the entry added below
  // would go unread.
  EXPECT_EQ(FetchSwsFlags(&ctx.head), SWS_BICUBIC);  // no entry
  av_dict_set(&ctx.head.def_opts.sws_dict, "sws_flags", "lanczos+accurate_rnd", 0);
  EXPECT_EQ(FetchSwsFlags(&ctx.head), SWS_LANCZOS | SWS_ACCURATE_RND);
  EXPECT_EQ(ctx.head.def_opts.sws_flags, SWS_LANCZOS | SWS_ACCURATE_RND);
  // Once evaluated, the value is kept.
  av_dict_set(&ctx.head.def_opts.sws_dict, "sws_flags", "bogus", 0);
  EXPECT_EQ(FetchSwsFlags(&ctx.head), SWS_LANCZOS | SWS_ACCURATE_RND);
  // Zero means not yet evaluated, so the next call reads the dictionary again and meets the bad
  // value.
  ctx.head.def_opts.sws_flags = 0;
  EXPECT_LT(FetchSwsFlags(&ctx.head), 0);
  EXPECT_TRUE(log_.Has("av_opt_eval_flags() failed\n"));
  uninit_opts(&ctx.head);
  EXPECT_EQ(ctx.head.def_opts.sws_dict, nullptr);
  EXPECT_EQ(ctx.head.def_opts.sws_flags, 0);
  FreeContext(&ctx);
}

TEST_F(OptionsTest, LogCallbackHelpCollectsUnprefixedLines) {
  {
    // Held only for this block, so the mutex is free again before av_log runs the callback.
    std::lock_guard<std::mutex> lock(Gcatch_log_callback_help_lock);
    Gcatch_log_callback_help.clear();
  }
  TestContext ctx;
  InitContext(&ctx);
  // Replaces the capture callback for the rest of the test, so these lines do not reach log_.
  av_log_set_callback(log_callback_help);
  av_log(&ctx, AV_LOG_INFO, "Codec %s:\n", "mpeg4");
  av_log(nullptr, AV_LOG_TRACE, "  line %d\n", 2);
  av_log_set_callback(av_log_default_callback);
  std::lock_guard<std::mutex> lock(Gcatch_log_callback_help_lock);
  // No class or address prefix appears although the first line has a context, and the trace line
  // is collected as well: the callback does not filter by level.
  EXPECT_EQ(Gcatch_log_callback_help, "Codec mpeg4:\n  line 2\n");
  Gcatch_log_callback_help.clear();
  FreeContext(&ctx);
}

TEST(MkTag, FourCharacterCode) {
  // The first character lands in the lowest byte: 'a' is 0x61, the last two digits of the value.
  static_assert(MKTAG('a', 'b', 'c', 'd') == 0x64636261u);
  // The parentheses keep a function-like macro of the same name from expanding, so this calls the
  // function. A last byte of 0x80 sets the top bit, and the result must stay an unsigned value.
  EXPECT_EQ((MKTAG)(0xff, 0, 0, 0x80), 0x800000ffu);
}

}  // namespace
}  // namespace quillon::qopt
