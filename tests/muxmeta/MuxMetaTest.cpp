// What an output file carries besides its streams: metadata copied from the
// inputs and set on the command line, chapters, programs and dispositions,
// checked on a muxer set up here (an output format context without a file)
// over inputs made in memory.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "AVCodecStubs.h"
#include "AVFormatStubs.h"
#include "AVUtilStubs.h"
#include "CmdUtils.h"
#include "../dec/DecTestSupport.h"
#include "FFLoad.h"
#include "FFmpeg.h"
#include "FFmpegLoad.h"
#include "FFmpegMux.h"
#include "FFmpegMuxInit.h"
#include "FoundationEnvironment.h"
#include "TestSupport.h"

namespace quillon {
namespace {

// The initializer calls the registration during static initialization, before any test body
// starts.
const bool kFoundation = qtest::RegisterFoundationEnvironment();

using dectest::Lines;

const char *OutName(void *) { return "out#0/matroska"; }
// Passed as the muxer's log class, so messages logged with the muxer start with "[out#0/matroska]
// ". The name is a constant, which is why tests that set up mpegts or iamf outputs look for the
// same prefix.
const AVClass kOutClass = {.class_name = "out", .item_name = OutName, .version = LIBAVUTIL_VERSION_INT};

std::string Get(const AVDictionary *d, const char *key) {
  const AVDictionaryEntry *e = av_dict_get(d, key, nullptr, 0);
  return e ? e->value : "<none>";
}

// An option list of (specifier, text) entries, as the parser leaves them.
class OptList {
 public:
  // Fills the list in place, counting up from nb_opt, which therefore has to be 0 on entry; the
  // destructor leaves it so. The array has one zeroed element more than needed, so an empty entry
  // list still asks for a nonzero size.
  OptList(TSpecifierOptList *list, std::vector<std::pair<std::string, std::string>> entries) : list_(list) {
    list->opt = static_cast<TSpecifierOpt *>(av_calloc(entries.size() + 1, sizeof(TSpecifierOpt)));
    for (const auto &[spec, text] : entries) {
      TSpecifierOpt &o = list->opt[list->nb_opt++];
      o.specifier = av_strdup(spec.c_str());
      o.u.str = av_strdup(text.c_str());
    }
  }
  // Empties the option field again, so the next case or block can fill the same field of the
  // fixture's options. Without this, the entries of one case would still apply in the next.
  ~OptList() {
    for (int i = 0; i < list_->nb_opt; i++) {
      av_freep(&list_->opt[i].specifier);
      av_freep(&list_->opt[i].u.str);
    }
    av_freep(&list_->opt);
    list_->nb_opt = 0;
  }

 private:
  // Borrowed, not owned: the list must outlive this object, while the array and strings in it are
  // released here.
  TSpecifierOptList *list_;
};

// One input in memory: a video and an audio stream, global and stream
// metadata, three chapters in milliseconds.
struct Input {
  AVFormatContext *ctx = avformat_alloc_context();
  TInputFile file{};
  TInputStream ist[2]{};
  // These point into this same object, as do file.streams and each file_, so an Input must stay
  // where it was built; a copy would refer to the original's streams.
  PInputStream ists[2] = {&ist[0], &ist[1]};

  Input() {
    file.ctx = ctx;
    file.streams = ists;
    file.nb_streams = 2;
    const AVMediaType types[] = {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO};
    const char *langs[] = {"ger", "eng"};
    for (int i = 0; i < 2; i++) {
      AVStream *st = avformat_new_stream(ctx, nullptr);
      st->codecpar->codec_type = types[i];
      av_dict_set(&st->metadata, "language", langs[i], 0);
      // Present on both streams, so a test can tell an encoded output stream, which must lose this
      // tag, from a copied one, which keeps it.
      av_dict_set(&st->metadata, "encoder", "theirs", 0);
      ist[i].file_ = &file;
      ist[i].index = i;
      ist[i].st = st;
    }
    // Only the audio stream is marked default; the disposition test relies on this to see a
    // source's flag carried over.
    ctx->streams[1]->disposition = AV_DISPOSITION_DEFAULT;
    // Each key is its own value, so finding "title" under title proves the tag came from this
    // input. The list mixes tags that are copied with ones the copy has to leave out.
    for (const char *key : {"title", "artist", "duration", "creation_time", "company_name", "product_name",
                            "product_version"})
      av_dict_set(&ctx->metadata, key, key, 0);
    // The first two chapters overlap from 12 s to 15 s and nothing covers 25 s to 35 s, so an
    // output that ends at 30 s contains parts of two chapters and none of the third.
    AddChapter(1, 0, 15000, "first");
    AddChapter(2, 12000, 25000, "second");
    AddChapter(3, 35000, 40000, "third");
  }
  // Also frees the streams, chapters and dictionaries hanging from the context, so none of them is
  // freed separately.
  ~Input() { avformat_free_context(ctx); }
  // Times are in milliseconds. The array and the chapter come from FFmpeg's allocators because
  // avformat_free_context releases them with the matching free. The array starts as null, which
  // the realloc treats as a new allocation.
  void AddChapter(int64_t id, int64_t start, int64_t end, const char *title) {
    ctx->chapters = static_cast<AVChapter **>(av_realloc_array(ctx->chapters, ctx->nb_chapters + 1, sizeof(AVChapter *)));
    AVChapter *ch = static_cast<AVChapter *>(av_mallocz(sizeof(AVChapter)));
    ch->id = id;
    ch->time_base = {1, 1000};
    ch->start = start;
    ch->end = end;
    av_dict_set(&ch->metadata, "title", title, 0);
    ctx->chapters[ctx->nb_chapters++] = ch;
  }
};

class MuxMeta : public ::testing::Test {
 public:
  // Runs before gtest constructs the first fixture object. That order matters, since the Input
  // member already calls FFmpeg functions in its constructor.
  static void SetUpTestSuite() {
    ASSERT_TRUE(qtest::LoadFFmpeg());
  }
  // Stands for "no input chosen for chapters", so they come from the first input. The zeroed
  // options would otherwise hold 0, which is a real input index.
  void SetUp() override { o.chapters_input_file = INT_MAX; }
  // Tests also call this between cases, and before the first Make, so it has to work on an empty
  // fixture and twice in a row. It resets the muxer but neither the options nor the input: what a
  // test changes in o or in stays until the test ends, unless an OptList undoes it.
  void TearDown() override {
    // The owner only points at the fixture's own pin_, so it is detached before anything is torn
    // down.
    owner.Finput_files = nullptr;
    owner.Fnb_input_files = 0;
    for (MuxStream *ms : ms_) delete ms;
    ms_.clear();
    streams_.clear();
    // Sets enc_ctx to null as well, so a repeated call finds nothing to free.
    avcodec_free_context(&enc_ctx);
    avformat_free_context(mux.fc);
    // avformat_free_context does not clear the pointer it is given. Resetting the whole muxer
    // drops the stale fc, which the next TearDown would otherwise free again, along with the times
    // and any other state left from the last case.
    mux = Muxer{};
  }

  // An output in format with one stream per (type, input stream index or
  // -1, encoded) entry; the task has the given number of inputs.
  struct Out {
    AVMediaType type;
    int ist;  // -1: no source stream
    bool encoded;
  };
  // Needs an empty fixture, so tests that call it repeatedly call TearDown first. Times set on mux
  // must be set after this call, which resets them to an uncut output.
  void Make(const std::vector<Out> &outs, const char *format = "matroska", int nb_inputs = 1) {
    // pin_ serves as an input array of one element, so nb_inputs may only be 0 or 1.
    pin_ = &in.file;
    owner.Finput_files = nb_inputs ? &pin_ : nullptr;
    owner.Fnb_input_files = nb_inputs;
    ASSERT_GE(avformat_alloc_output_context2(&mux.fc, nullptr, format, nullptr), 0);
    mux.class_ = &kOutClass;
    mux.Owner = &owner;
    // No limit on the length and no start time: chapters are neither shifted nor cut unless a test
    // changes these two.
    mux.recording_time = INT64_MAX;
    mux.start_time = AV_NOPTS_VALUE;
    // One context shared by the encoded streams and freed once in TearDown. It is never set up or
    // opened; the tests only need the pointer to be there or not.
    enc_ctx = avcodec_alloc_context3(nullptr);
    for (const Out &out : outs) {
      auto *ms = new MuxStream{};
      ms->type_ = out.type;
      ms->st = avformat_new_stream(mux.fc, nullptr);
      // The type is set on the codec parameters too, since stream specifiers such as "s:a" are
      // matched against the AVStream.
      ms->st->codecpar->codec_type = out.type;
      ms->ist = out.ist >= 0 ? &in.ist[out.ist] : nullptr;
      ms->enc_ctx = out.encoded ? enc_ctx : nullptr;
      ms->file_ = &mux;
      // Taken before the push, so it equals the stream's position in both vectors and in mux.fc.
      ms->index = static_cast<int>(ms_.size());
      ms_.push_back(ms);
      streams_.push_back(ms);
    }
    // Read only after the loop, because a push_back may move the vector's storage and leave an
    // earlier pointer dangling.
    mux.streams = streams_.data();
    mux.nb_streams = static_cast<int>(streams_.size());
  }
  AVDictionary *StreamMeta(int i) { return mux.fc->streams[i]->metadata; }

  TCustomFFmpeg owner;
  Input in;
  PInputFile pin_ = nullptr;
  Muxer mux{};
  TOptionsContext o{};
  AVCodecContext *enc_ctx = nullptr;
  std::vector<MuxStream *> ms_;
  std::vector<POutputStream> streams_;
};

TEST_F(MuxMeta, WithoutMapsTheFirstInputsMetadataAndChaptersAreCopied) {
  for (bool limited : {false, true}) {
    SCOPED_TRACE(limited);
    // Drops the previous round's output; in the first round there is nothing to drop.
    TearDown();
    Make({{AVMEDIA_TYPE_VIDEO, 0, true}, {AVMEDIA_TYPE_AUDIO, 1, false}, {AVMEDIA_TYPE_SUBTITLE, -1, false}});
    // 60 s lies beyond the last chapter's end at 40 s, so all three chapters are still expected
    // and only the duration tag differs between the two rounds.
    if (limited) mux.recording_time = 60 * AV_TIME_BASE;
    av_dict_set(&mux.fc->metadata, "artist", "mine", 0);  // never overwritten
    ASSERT_EQ(copy_meta(&mux, &o), 0);

    const AVDictionary *g = mux.fc->metadata;
    EXPECT_EQ(Get(g, "title"), "title");
    EXPECT_EQ(Get(g, "artist"), "mine");
    // The input's duration stays only while the output is not cut.
    EXPECT_EQ(Get(g, "duration"), limited ? "<none>" : "duration");
    for (const char *gone : {"creation_time", "company_name", "product_name", "product_version"})
      EXPECT_EQ(Get(g, gone), "<none>") << gone;

    // Streams: their source's tags; an encoded stream drops the source's
    // encoder.
    EXPECT_EQ(Get(StreamMeta(0), "language"), "ger");
    EXPECT_EQ(Get(StreamMeta(0), "encoder"), "<none>");
    EXPECT_EQ(Get(StreamMeta(1), "language"), "eng");
    EXPECT_EQ(Get(StreamMeta(1), "encoder"), "theirs");
    // The subtitle stream has no source to copy from, so it must end up without tags.
    EXPECT_EQ(av_dict_count(StreamMeta(2)), 0);

    ASSERT_EQ(mux.fc->nb_chapters, 3u);
    EXPECT_EQ(Get(mux.fc->chapters[2]->metadata, "title"), "third");
  }
}

// Each case sets one map on a fresh output with a video and an audio stream, both copied. Indexes
// in maps count from 0: "0:c:1" is the second chapter of the first input, hence the title
// "second".
TEST_F(MuxMeta, MetadataMapsChooseWhatIsCopied) {
  struct Case {
    const char *name;
    std::string spec, value;  // -map_metadata[:spec] value
    int result;
    const char *text;
    // Left empty in the failing cases, where only the result and the message are compared.
    std::function<void(MuxMeta &)> check;
  } cases[] = {
      {"-1 copies nothing", "", "-1", 0, nullptr,
       [](MuxMeta &t) {
         EXPECT_EQ(av_dict_count(t.mux.fc->metadata), 0);
         // The value -1 given without a specifier turns off the automatic copy for streams too,
         // not just for the global tags.
         EXPECT_EQ(av_dict_count(t.StreamMeta(0)), 0);
         // Chapters still come, without their tags.
         ASSERT_EQ(t.mux.fc->nb_chapters, 3u);
         EXPECT_EQ(av_dict_count(t.mux.fc->chapters[0]->metadata), 0);
       }},
      {"audio stream to global", "g", "0:s:a", 0, nullptr,
       [](MuxMeta &t) {
         EXPECT_EQ(Get(t.mux.fc->metadata, "language"), "eng");
         // The map writes to the global metadata, so the automatic global copy is off and the
         // input's title does not arrive.
         EXPECT_EQ(Get(t.mux.fc->metadata, "title"), "<none>");
         // The map reads stream metadata, which is enough to turn off the automatic copy between
         // streams: the video stream loses its "ger".
         EXPECT_EQ(av_dict_count(t.StreamMeta(0)), 0);
       }},
      {"global to audio streams", "s:a", "0", 0, nullptr,
       [](MuxMeta &t) {
         EXPECT_EQ(Get(t.StreamMeta(1), "title"), "title");
         EXPECT_EQ(Get(t.StreamMeta(0), "title"), "<none>");
         // An input's global metadata named in a map switches its
         // automatic copy off.
         EXPECT_EQ(Get(t.mux.fc->metadata, "title"), "<none>");
       }},
      {"chapter to global", "", "0:c:1", 0, nullptr,
       [](MuxMeta &t) { EXPECT_EQ(Get(t.mux.fc->metadata, "title"), "second"); }},
      {"input out of range", "", "1", AVERROR(EINVAL), "Invalid input file index 1 while processing metadata maps\n",
       nullptr},
      {"no matching stream", "", "0:s:s", AVERROR(EINVAL), "Stream specifier s does not match any streams.\n",
       nullptr},
      {"chapter out of range", "", "0:c:5", AVERROR(EINVAL),
       "Invalid chapter index 5 while processing metadata maps.\n", nullptr},
      {"unknown type", "x", "0", AVERROR(EINVAL), "Invalid metadata type x.\n", nullptr},
      {"stream letter glued", "", "0:sa", AVERROR(EINVAL), "Invalid metadata specifier a.\n", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    Make({{AVMEDIA_TYPE_VIDEO, 0, false}, {AVMEDIA_TYPE_AUDIO, 1, false}});
    OptList maps(&o.metadata_map, {{c.spec, c.value}});
    // Created before the call, since the messages to be searched are logged during it.
    Lines lines;
    EXPECT_EQ(copy_meta(&mux, &o), c.result);
    if (c.text) {
      EXPECT_TRUE(lines.Has(std::string("[out#0/matroska] ") + c.text)) << lines.All();
    }
    if (c.check) c.check(*this);
  }
}

// Output from 10 s for 20 s: chapters are shifted by 10 s and cut at 20 s;
// one that starts after the output's end stops the copy.
TEST_F(MuxMeta, ChaptersAreShiftedAndCutToTheOutput) {
  Make({{AVMEDIA_TYPE_VIDEO, 0, false}});
  in.AddChapter(4, 50000, 60000, "fourth");
  mux.start_time = 10 * AV_TIME_BASE;
  mux.recording_time = 20 * AV_TIME_BASE;
  // The output covers 10 s to 30 s of the input. The first chapter becomes 0 to 15000 - 10000 =
  // 5000, its start held at 0 instead of -10000. The second becomes 12000 - 10000 = 2000 to 25000
  // - 10000 = 15000, inside the 20 s length. The third starts at 35 s, past the end, so two
  // remain.
  ASSERT_EQ(copy_meta(&mux, &o), 0);
  ASSERT_EQ(mux.fc->nb_chapters, 2u);
  const AVChapter *a = mux.fc->chapters[0], *b = mux.fc->chapters[1];
  EXPECT_EQ(a->id, 1);
  EXPECT_EQ(a->start, 0);
  EXPECT_EQ(a->end, 5000);
  EXPECT_EQ(b->start, 2000);
  EXPECT_EQ(b->end, 15000);
  // The times keep the input chapter's time base, so the expected numbers are milliseconds.
  EXPECT_EQ(av_cmp_q(b->time_base, AVRational{1, 1000}), 0);
  EXPECT_EQ(Get(b->metadata, "title"), "second");

  TearDown();
  Make({{AVMEDIA_TYPE_VIDEO, 0, false}});
  // Only input 0 exists, so an explicit chapter source of 3 has to be refused rather than replaced
  // by the first input.
  o.chapters_input_file = 3;
  Lines lines;
  EXPECT_EQ(copy_meta(&mux, &o), AVERROR(EINVAL));
  EXPECT_TRUE(lines.Has("Invalid input file index 3 in chapter mapping.\n")) << lines.All();
}

TEST_F(MuxMeta, MetadataOptionsSetAndRemoveKeys) {
  struct Case {
    const char *name;
    std::string spec, value;
    int result;
    const char *text;
    std::function<void(MuxMeta &)> check;
  } cases[] = {
      {"global", "", "title=New", 0, nullptr,
       [](MuxMeta &t) { EXPECT_EQ(Get(t.mux.fc->metadata, "title"), "New"); }},
      {"every audio stream", "s:a", "language=fre", 0, nullptr,
       [](MuxMeta &t) {
         // "s:a" selects both audio streams, 1 and 2, and leaves the video stream 0 alone.
         EXPECT_EQ(Get(t.StreamMeta(1), "language"), "fre");
         EXPECT_EQ(Get(t.StreamMeta(2), "language"), "fre");
         EXPECT_EQ(Get(t.StreamMeta(0), "language"), "<none>");
       }},
      {"an empty value removes", "g", "artist=", 0, nullptr,
       [](MuxMeta &t) { EXPECT_EQ(Get(t.mux.fc->metadata, "artist"), "<none>"); }},
      {"chapter", "c:0", "title=Intro", 0, nullptr,
       [](MuxMeta &t) { EXPECT_EQ(Get(t.mux.fc->chapters[0]->metadata, "title"), "Intro"); }},
      {"no '='", "", "title", AVERROR(EINVAL), "No '=' character in metadata string title.\n", nullptr},
      {"unknown type", "x", "k=v", AVERROR(EINVAL), "Invalid metadata type x.\n", nullptr},
      {"chapter out of range", "c:3", "k=v", AVERROR(EINVAL), "Invalid chapter index 3 in metadata specifier.\n",
       nullptr},
      {"program out of range", "p:0", "k=v", AVERROR(EINVAL), "Invalid program index 0 in metadata specifier.\n",
       nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    // No stream has a source, so any stream tag found afterwards was set by the option.
    Make({{AVMEDIA_TYPE_VIDEO, -1, false}, {AVMEDIA_TYPE_AUDIO, -1, false}, {AVMEDIA_TYPE_AUDIO, -1, false}});
    // Gives the "artist=" case something to remove. The copy below keeps it, as it does not
    // overwrite tags already set.
    av_dict_set(&mux.fc->metadata, "artist", "someone", 0);
    // Brings in three chapters, so "c:0" has a target and "c:3" is the first index out of range.
    // It also copies the input's title, which "title=New" then has to replace. No programs are
    // made, so even "p:0" is out of range.
    ASSERT_EQ(copy_meta(&mux, &o), 0);  // the chapters
    OptList meta(&o.metadata, {{c.spec, c.value}});
    Lines lines;
    EXPECT_EQ(of_add_metadata(&mux, mux.fc, &o), c.result);
    if (c.text) {
      EXPECT_TRUE(lines.Has(std::string("[out#0/matroska] ") + c.text)) << lines.All();
    }
    if (c.check) c.check(*this);
  }
}

TEST_F(MuxMeta, ProgramsTakeATitleAnIdAndStreams) {
  Make({{AVMEDIA_TYPE_VIDEO, -1, false}, {AVMEDIA_TYPE_AUDIO, -1, false}}, "mpegts");
  {
    // Stream 1 is named in both entries: a stream may belong to several programs. The enclosing
    // block ends the list's life, so the refused entries below are parsed on their own.
    OptList programs(&o.program_, {{"", "title=Main:st=0:st=1"}, {"", "program_num=5:st=1"}});
    ASSERT_EQ(of_add_programs(&mux, &o), 0);
  }
  ASSERT_EQ(mux.fc->nb_programs, 2u);
  const AVProgram *p = mux.fc->programs[0];
  // The first entry gives no program_num and is expected to get 1; the second asks for 5 and gets
  // it.
  EXPECT_EQ(p->id, 1);
  EXPECT_EQ(Get(p->metadata, "title"), "Main");
  ASSERT_EQ(p->nb_stream_indexes, 2u);
  // The order of the indexes is left open: two stream indexes adding up to 1 can only be 0 and 1.
  EXPECT_EQ(p->stream_index[0] + p->stream_index[1], 1u);  // 0 and 1
  EXPECT_EQ(mux.fc->programs[1]->id, 5);
  ASSERT_EQ(mux.fc->programs[1]->nb_stream_indexes, 1u);

  const std::pair<const char *, const char *> refused[] = {
      {"title=X:service=2", "Unknown program key service.\n"},
      {"title", "Error parsing program specification title\n"},
  };
  for (const auto &[value, text] : refused) {
    OptList bad(&o.program_, {{"", value}});
    Lines lines;
    EXPECT_EQ(of_add_programs(&mux, &o), AVERROR(EINVAL));
    EXPECT_TRUE(lines.Has(std::string("[out#0/matroska] ") + text)) << lines.All();
  }
}

// The automatic default goes to one stream of a type that has several, so a lone video stream
// stays at 0. A default flag from a source keeps the first stream from being picked, attached
// pictures are passed over, and a single option switches the choice off for all types: with "v"
// set, the two audio streams stay at 0.
TEST_F(MuxMeta, DispositionsFromTheSourcesOptionsOrTheAutomaticDefault) {
  struct Case {
    const char *name;
    std::vector<Out> outs;
    std::vector<std::pair<std::string, std::string>> options;  // -disposition:<spec> value
    std::vector<int> attached;                                  // streams that are attached pictures
    std::vector<int> want;                                      // dispositions after
  } cases[] = {
      {"two audio streams: the first", {{AVMEDIA_TYPE_AUDIO, -1, false}, {AVMEDIA_TYPE_AUDIO, -1, false}}, {}, {},
       {AV_DISPOSITION_DEFAULT, 0}},
      {"one video stream alone", {{AVMEDIA_TYPE_VIDEO, -1, false}}, {}, {}, {0}},
      {"never an attached picture",
       {{AVMEDIA_TYPE_VIDEO, -1, false}, {AVMEDIA_TYPE_VIDEO, -1, false}},
       {},
       {0},
       {AV_DISPOSITION_ATTACHED_PIC, AV_DISPOSITION_DEFAULT}},
      {"the source's default counts",
       {{AVMEDIA_TYPE_AUDIO, -1, false}, {AVMEDIA_TYPE_AUDIO, 1, false}},
       {},
       {},
       {0, AV_DISPOSITION_DEFAULT}},
      {"an option turns the choice off",
       {{AVMEDIA_TYPE_AUDIO, -1, false}, {AVMEDIA_TYPE_AUDIO, -1, false}, {AVMEDIA_TYPE_VIDEO, -1, false}},
       {{"v", "forced+comment"}},
       {},
       {0, 0, AV_DISPOSITION_FORCED | AV_DISPOSITION_COMMENT}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    Make(c.outs);
    // Set on the output stream before the call, since the choice of a default has to see which
    // streams are pictures.
    for (int i : c.attached) mux.fc->streams[i]->disposition = AV_DISPOSITION_ATTACHED_PIC;
    OptList disp(&o.disposition, c.options);
    ASSERT_EQ(set_dispositions(&mux, &o), 0);
    for (size_t i = 0; i < c.want.size(); i++) EXPECT_EQ(mux.fc->streams[i]->disposition, c.want[i]) << i;
  }

  TearDown();
  Make({{AVMEDIA_TYPE_AUDIO, -1, false}});
  OptList disp(&o.disposition, {{"a", "nonsense"}});
  // Only the sign is checked, as the exact error code for an unknown flag name is not part of what
  // is tested.
  EXPECT_LT(set_dispositions(&mux, &o), 0);
}

// A group's text is split at commas into the group's own part and its layers or submixes; colons
// separate keys, and inside a submix "|" separates elements and layouts. Each case breaks one rule
// at one of these levels, and all must fail with the same code, so the message tells them apart.
TEST_F(MuxMeta, StreamGroupsAreCheckedAndRefusedWithTheirText) {
  struct Case {
    const char *name;
    // Cases with two entries begin with a valid audio element, which becomes group 0, so the
    // failure comes from the mix in the second. There "stg=1" means the mix itself, and in the
    // single-entry mix case "stg=0" does.
    std::vector<std::string> groups;
    const char *text;
  } cases[] = {
      {"no type", {"id=1,layer=ch_layout=mono"}, "No type specified for Stream Group in \"id=1\"\n"},
      {"group text without '='", {"type,layer=ch_layout=mono"}, "Error parsing group specification type\n"},
      {"type 0", {"type=0,layer=ch_layout=mono"}, "Invalid group type \"0\"\n"},
      {"unknown type", {"type=bogus,layer=ch_layout=mono"}, "Invalid group type \"bogus\"\n"},
      {"stream out of range", {"type=iamf_audio_element:st=5,layer=ch_layout=mono"}, "Invalid stream index 5\n"},
      {"stream index with text", {"type=iamf_audio_element:st=0x,layer=ch_layout=mono"}, "Invalid stream index 0\n"},
      {"the group itself", {"type=iamf_mix_presentation:stg=0,submix=element=stg=0"},
       "Invalid stream group index 0\n"},
      {"no layer", {"type=iamf_audio_element:st=0"}, "No layer in audio element specification\n"},
      {"layer text without '='", {"type=iamf_audio_element:st=0,layer=mono"},
       "Error parsing audio element specification mono\n"},
      {"unknown layer key", {"type=iamf_audio_element:st=0,layer=ch_layout=mono:bogus=1"},
       "Unknown layer key bogus.\n"},
      {"unknown group key", {"type=iamf_audio_element:st=0:foo=1,layer=ch_layout=mono"}, "Unknown group key foo.\n"},
      {"no submix",
       {"type=iamf_audio_element:st=0,layer=ch_layout=mono", "type=iamf_mix_presentation:stg=0,layout=x"},
       "No submix in mix presentation specification \"layout=x\"\n"},
      {"no element",
       {"type=iamf_audio_element:st=0,layer=ch_layout=mono",
        "type=iamf_mix_presentation:stg=0,submix=layout=sound_system=stereo"},
       "No audio elements in submix specification \"layout=sound_system=stereo\"\n"},
      {"submix entry without '='",
       {"type=iamf_audio_element:st=0,layer=ch_layout=mono", "type=iamf_mix_presentation:stg=0,submix=element=stg"},
       "Error parsing submix specification \"stg\"\n"},
      {"element of no audio element",
       {"type=iamf_audio_element:st=0,layer=ch_layout=mono", "type=iamf_mix_presentation:stg=0,submix=element=stg=1"},
       "Invalid or missing stream group index in submix element specification \"stg=1\"\n"},
      {"unknown submix key",
       {"type=iamf_audio_element:st=0,layer=ch_layout=mono",
        "type=iamf_mix_presentation:stg=0,submix=element=stg=0|bogus=2"},
       "Unknown submix key bogus.\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    // One stream, so "st=0" is the only valid index. "0x" is refused for the text after the
    // number, and its message shows just the parsed 0.
    Make({{AVMEDIA_TYPE_AUDIO, -1, false}}, "iamf");
    std::vector<std::pair<std::string, std::string>> entries;
    for (const std::string &g : c.groups) entries.push_back({"", g});
    OptList groups(&o.stream_groups, entries);
    Lines lines;
    EXPECT_EQ(of_add_groups(&mux, &o), AVERROR(EINVAL));
    EXPECT_TRUE(lines.Has(std::string("[out#0/matroska] ") + c.text)) << lines.All();
  }
}

// An IAMF audio element with one layer and a mix presentation of it.
TEST_F(MuxMeta, StreamGroupsMakeIamfElementsAndMixes) {
  Make({{AVMEDIA_TYPE_AUDIO, -1, false}}, "iamf");
  // The newline and space before "demixing" are part of the test: white space after a comma must
  // not spoil the next key.
  OptList groups(&o.stream_groups,
                 {{"", "type=iamf_audio_element:id=1:st=0,layer=ch_layout=mono,\n demixing=dmixp_mode=2"},
                  {"", "type=iamf_mix_presentation:id=2:stg=0,submix=element=stg=0:headphones_rendering_mode=binaural|"
                       "layout=sound_system=stereo"}});
  ASSERT_EQ(of_add_groups(&mux, &o), 0);
  ASSERT_EQ(mux.fc->nb_stream_groups, 2u);

  const AVStreamGroup *element = mux.fc->stream_groups[0];
  EXPECT_EQ(element->type, AV_STREAM_GROUP_PARAMS_IAMF_AUDIO_ELEMENT);
  EXPECT_EQ(element->id, 1);
  ASSERT_EQ(element->nb_streams, 1u);
  // The group refers to the output's own AVStream, not to a copy of it.
  EXPECT_EQ(element->streams[0], mux.fc->streams[0]);
  const AVIAMFAudioElement *ae = element->params.iamf_audio_element;
  ASSERT_EQ(ae->nb_layers, 1u);
  EXPECT_EQ(ae->layers[0]->ch_layout.nb_channels, 1);
  ASSERT_NE(ae->demixing_info, nullptr);
  // The text names no recon gain, yet its parameter definition must be there beside the demixing
  // one.
  ASSERT_NE(ae->recon_gain_info, nullptr);
  // The demixing mode went to the definition's subblock.
  const auto *dm = reinterpret_cast<const AVIAMFDemixingInfo *>(
      reinterpret_cast<const uint8_t *>(ae->demixing_info) + ae->demixing_info->subblocks_offset);
  EXPECT_EQ(dm->dmixp_mode, 2u);

  const AVStreamGroup *mix = mux.fc->stream_groups[1];
  EXPECT_EQ(mix->type, AV_STREAM_GROUP_PARAMS_IAMF_MIX_PRESENTATION);
  EXPECT_EQ(mix->id, 2);
  // The mix names no stream itself, only "stg=0"; its one stream comes from the audio element's
  // group.
  EXPECT_EQ(mix->nb_streams, 1u);
  const AVIAMFMixPresentation *mp = mix->params.iamf_mix_presentation;
  ASSERT_EQ(mp->nb_submixes, 1u);
  const AVIAMFSubmix *sub = mp->submixes[0];
  // Not named in the text either: the submix and its element each need a mix configuration even
  // when no option sets one.
  ASSERT_NE(sub->output_mix_config, nullptr);
  ASSERT_EQ(sub->nb_elements, 1u);
  // This is the referenced group's id, 1, and not its index, which the text gives as "stg=0".
  EXPECT_EQ(sub->elements[0]->audio_element_id, 1u);
  EXPECT_EQ(sub->elements[0]->headphones_rendering_mode, AV_IAMF_HEADPHONES_MODE_BINAURAL);
  ASSERT_NE(sub->elements[0]->element_mix_config, nullptr);
  ASSERT_EQ(sub->nb_layouts, 1u);
  EXPECT_EQ(sub->layouts[0]->sound_system.nb_channels, 2);
}

}  // namespace
}  // namespace quillon
