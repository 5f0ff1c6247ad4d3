// The encoder stage driven through a real scheduler: fake decoders make the
// frames, the stage's own encoder tasks encode them, and a small test muxer
// writes what arrives with libavformat (or only records it), so that the
// output can be checked with ffprobe. The output file's and stream's records
// are built here as the output setup would build them.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "AVCodecStubs.h"
#include "AVFormatStubs.h"
#include "AVLogCapture.h"
#include "AVUtilStubs.h"
#include "CmdUtils.h"
#include "FFLoad.h"
#include "FFmpeg.h"
#include "FFmpegEnc.h"
#include "FFmpegLoad.h"
#include "FFmpegMux.h"
#include "FFmpegSched.h"
#include "FoundationEnvironment.h"
#include "MyUtilStubs.h"
#include "TestSupport.h"

namespace quillon {
namespace {

// The bool only gives the call something to initialise: it runs during static initialisation, so
// the environment is registered before the first test starts.
static const bool kFoundation = qtest::RegisterFoundationEnvironment();

// FFmpeg's log lines while it lives, each as "[item] text".
class Lines : public qtest::AVLogCapture {
 public:
  std::string All() const { return Tagged(); }
  bool Has(const std::string &s) const { return All().find(s) != std::string::npos; }
};

// libavutil passes the logged object itself to an item_name callback, so the tag comes from the
// log_name that AddStream fills, such as "vost#0:0/mpeg4". The tests search the log for exactly
// that tag.
const char *OstItemName(void *p) { return static_cast<MuxStream *>(p)->log_name; }
const AVClass kOstClass = {.class_name = "OutputStream", .item_name = OstItemName, .version = LIBAVUTIL_VERSION_INT};
const char *OfItemName(void *p) { return static_cast<Muxer *>(p)->log_name; }
const AVClass kOfClass = {.class_name = "OutputFile", .item_name = OfItemName, .version = LIBAVUTIL_VERSION_INT};
const char *SrcItemName(void *) { return "src"; }
const AVClass kSrcClass = {.class_name = "Source", .item_name = SrcItemName, .version = LIBAVUTIL_VERSION_INT};

// MuxThread fills this before it rescales the packet, so times are in the packet's own time base
// (1/25 for a default video frame), not in that of the container.
struct PacketInfo {
  int64_t pts, dts, duration;
  int size;
  bool key;
};

class EncGraph;

// A decoder stand-in: its demuxer sends nothing, and once its input has
// ended it produces frames of its own.
struct Source {
  // Has to stay the first member: libavutil's logging reads an AVClass pointer from the start of
  // whatever object it is given.
  const AVClass *class_ = &kSrcClass;
  Scheduler *sch = nullptr;
  unsigned dec_idx = 0;
  // Runs on the decoder's thread with the scheduler and the decoder index. A negative result fails
  // the task, except AVERROR_EOF, which DecThread turns into success.
  std::function<int(Scheduler *, unsigned)> produce;
};

// The scheduler calls MuxThread as a plain function with one pointer, so the muxer carries a way
// back to the graph that collects its packets.
struct TestMux : Muxer {
  EncGraph *graph;
};

// Frames with the data a filter graph's output gives them.
AVFrame *VideoFrame(int64_t i, int w = 64, int h = 48, AVRational tb = {1, 25}) {
  AVFrame *f = av_frame_alloc();
  f->format = AV_PIX_FMT_YUV420P;
  f->width = w;
  f->height = h;
  av_frame_get_buffer(f, 0);
  for (int p = 0; p < 3; p++) {
    // 4:2:0 chroma planes have half the luma height, so a 48-row picture has 24 rows in planes 1
    // and 2.
    const int ph = p ? h / 2 : h;
    // The loop fills the full linesize, padding included. The i * 7 term shifts the pattern from
    // one frame to the next, so successive pictures differ.
    for (int y = 0; y < ph; y++)
      for (int x = 0; x < f->linesize[p]; x++) f->data[p][y * f->linesize[p] + x] = uint8_t(x * 3 + y * 5 + i * 7 + p * 50);
  }
  f->pts = i;
  f->duration = 1;
  f->time_base = tb;
  PFrameData fd = TCustomFFmpeg::frame_data(f);
  // One frame lasts one tick of tb, so the rate is the inverse of the time base: 1/25 gives 25/1.
  fd->frame_rate_filter = {tb.den, tb.num};
  fd->bits_per_raw_sample = 0;
  fd->dec.frame_num = uint64_t(i);
  // The decoder-side time is in milliseconds at a fixed 25 frames per second: frame 3 gets 120 in
  // 1/1000, the same 0.12 s as pts 3 in 1/25. With another tb the two no longer agree.
  fd->dec.pts = i * 40;
  fd->dec.tb = {1, 1000};
  return f;
}

AVFrame *AudioFrame(int64_t i, int channels, int nb_samples = 1024, int rate = 8000,
                   AVSampleFormat format = AV_SAMPLE_FMT_S16) {
  AVFrame *f = av_frame_alloc();
  f->format = format;
  f->sample_rate = rate;
  f->nb_samples = nb_samples;
  av_channel_layout_default(&f->ch_layout, channels);
  av_frame_get_buffer(f, 0);
  // A planar format such as FLTP has one buffer per channel, interleaved S16 has a single one, so
  // the loop stops at the first empty slot. Zero bytes are silence in both.
  for (int p = 0; p < AV_NUM_DATA_POINTERS && f->buf[p]; p++) std::memset(f->buf[p]->data, 0, f->buf[p]->size);
  // The time base is one sample, so timestamps count samples: frame 2 of 1024 samples starts at
  // 2048.
  f->pts = i * nb_samples;
  f->duration = nb_samples;
  f->time_base = {1, rate};
  PFrameData fd = TCustomFFmpeg::frame_data(f);
  fd->bits_per_raw_sample = 0;
  return f;
}

// Sends frames made by make(i) for i in [0, n); returns the first error.
std::function<int(Scheduler *, unsigned)> Frames(int n, std::function<AVFrame *(int)> make) {
  // n and make are captured by value because the function runs later, on a decoder thread. The
  // result can be copied, so one set of frames can feed several sources.
  return [n, make](Scheduler *sch, unsigned dec) {
    for (int i = 0; i < n; i++) {
      AVFrame *f = make(i);
      // make hands over ownership, and the frame is freed after the send whether that worked or
      // not.
      const int ret = sch_dec_send(sch, dec, f);
      av_frame_free(&f);
      if (ret < 0) return ret;
    }
    return 0;
  };
}

// One output file with encoded streams, fed by fake decoders, muxed by a
// test muxer into path (or into the "null" muxer when path is empty).
class EncGraph {
 public:
  explicit EncGraph(const std::string &path = "", const char *format = "matroska") : write_file_(!path.empty()) {
    sch_ = sch_alloc(&task);
    // The braces zero the fields that are not set below; nb_streams in particular has to start at
    // 0, because AddStream numbers the first stream from it.
    mux_ = new TestMux{};
    mux_->graph = this;
    mux_->class_ = &kOfClass;
    std::snprintf(mux_->log_name, sizeof mux_->log_name, "out#0");
    mux_->recording_time = INT64_MAX;
    mux_->start_time = AV_NOPTS_VALUE;
    mux_->Owner = &task;
    mux_->sch = sch_;
    avformat_alloc_output_context2(&mux_->fc, nullptr, write_file_ ? format : "null",
                                   write_file_ ? path.c_str() : nullptr);
    // avformat_alloc_output_context2 does not open the file, so the I/O context is opened here and
    // closed in the destructor. The null muxer writes no file and needs none.
    if (write_file_) avio_open(&mux_->fc->pb, path.c_str(), AVIO_FLAG_WRITE);
    // Only registers the two callbacks; nothing runs until Run starts the scheduler, so sources
    // and streams can still be added after construction.
    mux_->sch_idx = unsigned(sch_add_mux(sch_, MuxThread, MuxInit, mux_, 0, 0));
  }

  ~EncGraph() {
    // The scheduler goes first because its tasks hold pointers to the encoders, streams and
    // sources released below.
    sch_free(&sch_);
    for (int i = 0; i < mux_->nb_streams; i++) {
      // The muxer's list holds base-class pointers, while the fields freed here belong partly to
      // MuxStream. The structure came from av_mallocz and ends with av_free, so no destructor runs
      // and each owned field is released by hand. The ist pointer and the statistics files are
      // borrowed and left alone.
      MuxStream *ms = ms_from_ost(mux_->streams[i]);
      enc_free(&ms->enc);
      avcodec_free_context(&ms->enc_ctx);
      avcodec_parameters_free(&ms->par_in);
      av_dict_free(&ms->encoder_opts);
      av_freep(&ms->kf.pts);
      av_expr_free(ms->kf.pexpr);
      av_freep(&ms->enc_stats_pre.components);
      av_freep(&ms->enc_stats_post.components);
      av_free(ms);
    }
    // avformat_free_context does not close pb, so the file is closed while the context can still
    // be reached.
    if (write_file_) avio_closep(&mux_->fc->pb);
    avformat_free_context(mux_->fc);
    for (Source *s : sources_) delete s;
    delete mux_;
  }

  // A decoder needs an input, so each source gets a demuxer of its own with a single stream,
  // number 0. The returned decoder index is what AddStream expects as its source.
  int AddSource(std::function<int(Scheduler *, unsigned)> produce) {
    const int demux = sch_add_demux(sch_, DemuxThread, &src_ctx_);
    sch_add_demux_stream(sch_, unsigned(demux));
    Source *s = new Source;
    s->sch = sch_;
    s->produce = std::move(produce);
    // The task keeps the raw pointer; sources_ owns the object until the destructor has freed the
    // scheduler.
    s->dec_idx = unsigned(sch_add_dec(sch_, DecThread, s, 0));
    sch_connect(sch_, SCH_DSTREAM(unsigned(demux), 0), SCH_DEC(s->dec_idx));
    sources_.push_back(s);
    return int(s->dec_idx);
  }

  // Builds one output stream with its encoder and wires source, encoder and muxer together. Call
  // it after AddSource and before Run; encoder settings may be changed on the returned stream
  // until then, since the encoder is opened while the task runs.
  MuxStream *AddStream(AVMediaType type, const char *encoder, int source) {
    MuxStream *ms = static_cast<MuxStream *>(av_mallocz(sizeof(MuxStream)));
    ms->class_ = &kOstClass;
    ms->type_ = type;
    ms->file_ = mux_;
    ms->index = mux_->nb_streams;
    ms->st = avformat_new_stream(mux_->fc, nullptr);
    ms->par_in = avcodec_parameters_alloc();
    ms->par_in->codec_type = type;
    // Zeroed memory is not a neutral start for the fields set from here on: 0 would read as a real
    // timestamp or queue index, so the unset state is written out.
    ms->top_field_first = -1;
    ms->kf.ref_pts = AV_NOPTS_VALUE;
    ms->sq_idx_mux = -1;
    ms->max_frames = INT64_MAX;
    ms->last_mux_dts = AV_NOPTS_VALUE;
    const AVCodec *codec = avcodec_find_encoder_by_name(encoder);
    // A fatal ASSERT needs a function returning void, so a missing encoder is only recorded here.
    EXPECT_NE(codec, nullptr) << encoder;
    ms->enc_ctx = avcodec_alloc_context3(codec);
    // Containers with this flag, Matroska among them, keep the codec headers in the file header
    // rather than in the packets. The encoder has to know before it is opened.
    if (mux_->fc->oformat->flags & AVFMT_GLOBALHEADER) ms->enc_ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // %c takes just the first letter of the media type, which makes "vost" for video and "aost"
    // for audio.
    std::snprintf(ms->log_name, sizeof ms->log_name, "%cost#0:%d/%s", *av_get_media_type_string(type), ms->index,
                  encoder);

    streams_.push_back(ms);
    // push_back may move the array, so the muxer's pointer is set again for each stream. This must
    // be finished before Run, when other threads start to read it.
    mux_->streams = streams_.data();
    mux_->nb_streams = int(streams_.size());
    // MuxThread indexes this list by stream number and never grows it, so each stream needs its
    // entry before the task starts.
    packets_.emplace_back();

    ms->sch_idx = sch_add_mux_stream(sch_, mux_->sch_idx);
    // The output setup's defaults: packets wait while the muxer is not ready.
    sch_mux_stream_buffering(sch_, mux_->sch_idx, unsigned(ms->sch_idx), 50 * 1024 * 1024, 128);
    // Subtitle encoders get no open callback, as they do not wait for a first frame to learn their
    // parameters; the DVB test expects one to be open even with no frames at all.
    ms->sch_idx_enc = sch_add_enc(sch_, encoder_thread, static_cast<TOutputStream *>(ms),
                                  type == AVMEDIA_TYPE_SUBTITLE ? nullptr : enc_open);
    ms->sch_idx_src = source;
    // Needs the index that sch_add_enc has just returned, so it cannot move above that call.
    enc_alloc(&ms->enc, codec, sch_, unsigned(ms->sch_idx_enc));
    sch_connect(sch_, SCH_DEC(unsigned(source)), SCH_ENC(unsigned(ms->sch_idx_enc)));
    sch_connect(sch_, SCH_ENC(unsigned(ms->sch_idx_enc)), SCH_MSTREAM(mux_->sch_idx, unsigned(ms->sch_idx)));
    return ms;
  }

  // Feeds the stream's encoder through a sync queue of its own, which cuts
  // audio to the frame size the encoder asks for when it opens.
  void SyncQueue(MuxStream *ms) {
    // Call after AddStream, which sets sch_idx_enc, and before Run. The ASSERT macros work here
    // because the function returns void.
    const int sq = sch_add_sq_enc(sch_, 1000000, mux_);
    ASSERT_GE(sq, 0);
    ASSERT_EQ(sch_sq_add_enc(sch_, unsigned(sq), unsigned(ms->sch_idx_enc), 1, INT64_MAX), 0);
  }

  // Runs the task to its end; the scheduler's result.
  int Run() {
    int ret = sch_start(sch_);
    if (ret < 0) return ret;
    int64_t ts;
    // sch_wait returns 0 when its timeout, here 0.1 s, passes with the task still running, so the
    // empty loop just keeps waiting for the end.
    while (!sch_wait(sch_, 100000, &ts)) {
    }
    ret = sch_stop(sch_, nullptr);
    // A trailer is valid only after a header, and MuxInit may never have run or may have failed,
    // as when an encoder did not open. sch_stop comes first so that the muxer thread no longer
    // writes.
    if (mux_->header_written) av_write_trailer(mux_->fc);
    if (write_file_) avio_flush(mux_->fc->pb);
    return ret;
  }

  // Returns a copy made under the lock that MuxThread appends with, in the order in which the
  // muxer received the packets.
  std::vector<PacketInfo> Packets(int stream) {
    std::lock_guard<std::mutex> g(lock_);
    return packets_[size_t(stream)];
  }

  // The scheduler and the muxer hold its address. Tests set options such as Fvstats_filename or
  // Fdebug_ts on it between building the graph and calling Run.
  TCustomFFmpeg task;

 private:
  // Returning at once ends the decoder's input, which is what lets DecThread move on to producing
  // its frames.
  static int DemuxThread(void *) { return 0; }

  static int DecThread(void *arg) {
    // Input is drained until receiving fails, normally with end of stream, before any frame is
    // made. AVERROR_EOF from produce means that the receivers want no more frames, which is a
    // normal end and not a failed task.
    Source *s = static_cast<Source *>(arg);
    AVPacket *pkt = av_packet_alloc();
    while (sch_dec_receive(s->sch, s->dec_idx, pkt) >= 0) av_packet_unref(pkt);
    av_packet_free(&pkt);
    const int ret = s->produce(s->sch, s->dec_idx);
    return ret == AVERROR_EOF ? 0 : ret;
  }

  static int MuxInit(void *arg) {
    TestMux *m = static_cast<TestMux *>(arg);
    const int ret = avformat_write_header(m->fc, nullptr);
    if (ret >= 0) m->header_written = 1;
    // avformat_write_header can return a positive success code, so success is reduced to 0.
    return ret < 0 ? ret : 0;
  }

  static int MuxThread(void *arg) {
    TestMux *m = static_cast<TestMux *>(arg);
    EncGraph *g = m->graph;
    AVPacket *pkt = av_packet_alloc();
    int ret = 0;
    for (;;) {
      ret = sch_mux_receive(m->sch, m->sch_idx, pkt);
      // End of stream comes in two forms: with a stream index it means that this one stream has
      // ended and the others go on, with a negative index that all have.
      if (ret == AVERROR_EOF) {
        if (pkt->stream_index < 0) break;
        continue;
      }
      if (ret < 0) break;
      {
        // Recorded before the write, because av_interleaved_write_frame takes over the packet's
        // reference and leaves the packet blank. The lock covers only the list, not the write.
        std::lock_guard<std::mutex> lk(g->lock_);
        g->packets_[size_t(pkt->stream_index)].push_back(
            {pkt->pts, pkt->dts, pkt->duration, pkt->size, (pkt->flags & AV_PKT_FLAG_KEY) != 0});
      }
      AVStream *st = m->fc->streams[pkt->stream_index];
      // The container chooses its own time base when the header is written. Matroska uses 1/1000,
      // so pts 3 in 1/25 becomes 120.
      av_packet_rescale_ts(pkt, pkt->time_base, st->time_base);
      ret = av_interleaved_write_frame(m->fc, pkt);
      if (ret < 0) break;
    }
    av_packet_free(&pkt);
    return ret == AVERROR_EOF ? 0 : ret;
  }

  bool write_file_;
  Scheduler *sch_ = nullptr;
  TestMux *mux_ = nullptr;
  // The least that can serve as a logging context: an object that starts with an AVClass pointer.
  // All demuxers share it, since DemuxThread ignores its argument.
  struct {
    const AVClass *class_ = &kSrcClass;
  } src_ctx_;
  std::vector<Source *> sources_;
  // Holds base pointers because mux_->streams points straight into this array.
  std::vector<TOutputStream *> streams_;
  std::mutex lock_;
  std::vector<std::vector<PacketInfo>> packets_;
};

// A statistics file as the output setup opens it: the I/O context and the
// lock that every stream writing it shares.
struct StatsFile {
  // Declare it before the EncGraph that uses it: the graph is then destroyed first, and no encoder
  // can still write when the file is closed. Closing also flushes, so the file is read back only
  // after this object is gone.
  explicit StatsFile(const std::string &path) {
    EXPECT_GE(avio_open(&io, path.c_str(), AVIO_FLAG_WRITE), 0);
    pthread_mutex_init(&lock, nullptr);
  }
  ~StatsFile() {
    avio_closep(&io);
    pthread_mutex_destroy(&lock);
  }
  AVIOContext *io = nullptr;
  pthread_mutex_t lock;
};

// Statistics components: a literal is any text, a directive its type.
struct Part {
  TEncStatsType type;
  const char *text;
};
void SetStats(TEncStats *es, StatsFile &file, const std::vector<Part> &parts) {
  // Allocated with FFmpeg's allocator because the array is released with av_freep, by the graph's
  // destructor or by the test itself. The texts are only borrowed, so they must outlive the
  // statistics; string literals do.
  es->components = static_cast<PEncStatsComponent>(av_calloc(parts.size(), sizeof(TEncStatsComponent)));
  es->nb_components = int(parts.size());
  for (size_t i = 0; i < parts.size(); i++) {
    es->components[i].type_ = parts[i].type;
    es->components[i].str = reinterpret_cast<uint8_t *>(const_cast<char *>(parts[i].text));
    es->components[i].str_len = parts[i].text ? std::strlen(parts[i].text) : 0;
  }
  es->io = file.io;
  es->lock = &file.lock;
}
Part L(const char *text) { return {ENC_STATS_LITERAL, text}; }
Part D(TEncStatsType type) { return {type, nullptr}; }

// A final line feed adds no empty entry: "a\nb\n" gives two lines, so the size can be compared
// with a number of records.
std::vector<std::string> SplitLines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Asks about the first stream only. csv=p=0 leaves out the section name, so the answer is the bare
// values and a line feed, as in "mpeg4,64,48\n".
std::string Probe(const std::string &file, const std::string &entries) {
  return qtest::RunFFprobe({"-v", "error", "-select_streams", "0", "-show_entries", entries, "-of", "csv=p=0", file});
}

// Runs the task and checks its result.
#define RUN_TASK(g, expected) ASSERT_EQ((g).Run(), (expected))

class EncTest : public qtest::TempDirTest {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(qtest::LoadFFmpeg());
  }
};

// ---------------------------------------------------------------------------

TEST_F(EncTest, VideoIsEncodedAndMuxedWithTheToolsEncoderTag) {
  for (bool bitexact : {false, true}) {
    SCOPED_TRACE(bitexact);
    const std::string out = tmp_.File(bitexact ? "b.mkv" : "a.mkv");
    {
      // The graph has a scope of its own so that its destructor closes the file before ffprobe
      // opens it.
      EncGraph g(out);
      const int src = g.AddSource(Frames(10, [](int i) { return VideoFrame(i); }));
      MuxStream *ms = g.AddStream(AVMEDIA_TYPE_VIDEO, "mpeg4", src);
      ms->bitexact = bitexact;
      RUN_TASK(g, 0);
      EXPECT_EQ(ms->frames_encoded, 10);
      EXPECT_EQ(ms->enc->packets_encoded, 10u);
      EXPECT_EQ(ms->enc_ctx->time_base.num, 1);
      EXPECT_EQ(ms->enc_ctx->time_base.den, 25);
      EXPECT_EQ(ms->st->avg_frame_rate.num, 25);
      uint64_t bytes = 0;
      for (const PacketInfo &p : g.Packets(0)) bytes += uint64_t(p.size);
      EXPECT_EQ(ms->enc->data_size, bytes);
    }
    EXPECT_EQ(Probe(out, "stream=codec_name,width,height"), "mpeg4,64,48\n");
    EXPECT_EQ(qtest::RunFFprobe({"-v", "error", "-count_packets", "-show_entries", "stream=nb_read_packets", "-of",
                                 "csv=p=0", out}),
              "10\n");

    // The ffmpeg tool makes a reference file with the same encoder: 0.4 s of testsrc2 at its
    // default 25 frames per second is also 10 frames. Comparing the tags checks the text without
    // spelling out the full version.
    const std::string ref = tmp_.File(bitexact ? "ref_b.mkv" : "ref_a.mkv");
    std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc2=s=64x48:d=0.4", "-c:v", "mpeg4"};
    if (bitexact) args.push_back("-bitexact");
    args.push_back(ref);
    ASSERT_EQ(qtest::RunFFmpeg(args), 0);
    const std::string tag = Probe(out, "stream_tags=encoder");
    EXPECT_EQ(tag, Probe(ref, "stream_tags=encoder"));
    // rfind with position 0 is a starts-with test. The normal tag carries the library version, the
    // bitexact one only the encoder's name.
    EXPECT_EQ(tag.rfind(bitexact ? "Lavc mpeg4" : "Lavc61.", 0), 0u) << tag;
  }
}

TEST_F(EncTest, ForcedKeyFramesLandWhereFfprobeFindsThem) {
  // A forced time takes the first frame at or after it: 0.5 s is 12.5 frames, so frame 13 at 0.52
  // s, and 1.5 s gives frame 38. The expression is true at frame 0 (0 >= 0) and, with one key
  // frame forced, at t = 1, frame 25; t = 2 would be frame 50, past the last one.
  struct Case {
    const char *name;
    std::vector<int64_t> times_us;
    const char *expr;
    const char *keys;  // packet flags as ffprobe lists them, in order
  } cases[] = {
      {"times", {500000, 1500000}, nullptr, "0,13,38"},
      {"expr", {}, "gte(t,n_forced*1)", "0,25"},
  };
  // av_expr_eval finds constants by position, so the order has to match the FKF_ indexes into
  // expr_const_values; the null ends the list.
  static const char *const names[] = {"n", "n_forced", "prev_forced_n", "prev_forced_t", "t", nullptr};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = tmp_.File(std::string(c.name) + ".mkv");
    Lines lines;
    {
      EncGraph g(out);
      const int src = g.AddSource(Frames(50, [](int i) { return VideoFrame(i); }));
      MuxStream *ms = g.AddStream(AVMEDIA_TYPE_VIDEO, "mpeg4", src);
      // Longer than the 50 frames sent, so apart from the first frame no key frame comes from the
      // regular interval.
      ms->enc_ctx->gop_size = 1000;
      if (!c.times_us.empty()) {
        // A copy from FFmpeg's allocator, since the graph's destructor releases it with av_freep.
        ms->kf.pts = static_cast<int64_t *>(av_memdup(c.times_us.data(), c.times_us.size() * sizeof(int64_t)));
        ms->kf.nb_pts = int(c.times_us.size());
      }
      if (c.expr) {
        ASSERT_GE(av_expr_parse(&ms->kf.pexpr, c.expr, names, nullptr, nullptr, nullptr, nullptr, 0, nullptr), 0);
        // NAN stands for "nothing forced yet"; the zeroed memory would claim a forced key frame at
        // frame 0, time 0.
        ms->kf.expr_const_values[FKF_PREV_FORCED_N] = NAN;
        ms->kf.expr_const_values[FKF_PREV_FORCED_T] = NAN;
      }
      RUN_TASK(g, 0);
      std::string keys;
      const std::vector<PacketInfo> pkts = g.Packets(0);
      for (size_t i = 0; i < pkts.size(); i++)
        if (pkts[i].key) keys += (keys.empty() ? "" : ",") + std::to_string(i);
      EXPECT_EQ(keys, c.keys);
    }
    // The same check on the finished file: ffprobe prints K as the first flag of a key packet, so
    // this shows that the flags survived muxing.
    const std::vector<std::string> flags = SplitLines(
        qtest::RunFFprobe({"-v", "error", "-show_entries", "packet=flags", "-of", "csv=p=0", out}));
    std::string keys;
    for (size_t i = 0; i < flags.size(); i++)
      if (!flags[i].empty() && flags[i][0] == 'K') keys += (keys.empty() ? "" : ",") + std::to_string(i);
    EXPECT_EQ(keys, c.keys);
    if (c.expr) {
      EXPECT_TRUE(lines.Has("force_key_frame: n:25.00 n_forced:1.00 prev_forced_n:0.00 t:1.00 prev_forced_t:0.00 -> res:1.00\n"))
          << lines.All();
      EXPECT_TRUE(lines.Has("Forced keyframe at time 1\n"));
    } else {
      EXPECT_TRUE(lines.Has("Forced keyframe at time 0.52\n"));
    }
  }
}

TEST_F(EncTest, OpenOptionsThreadsAndTheLowBitrateWarning) {
  // mjpeg is expected to end with one thread even when the user asks for 4, while mpeg4 keeps the
  // requested 2. A bit rate of 500 warns, 1000 does not, and 0 counts as not set.
  struct Case {
    const char *encoder;
    const char *threads;  // the user's option, or nil
    int64_t bit_rate;
    int thread_count;  // after opening; 0: any
    bool warns;
  } cases[] = {
      {"mjpeg", nullptr, 0, 1, false},
      {"mjpeg", "4", 0, 1, false},
      {"mpeg4", "2", 0, 2, false},
      {"mpeg4", nullptr, 500, 0, true},
      {"mpeg4", nullptr, 1000, 0, false},
  };
  const char *warning = "The bitrate parameter is set too low. It takes bits/s as argument, not kbits/s\n";
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.encoder) + " " + (c.threads ? c.threads : "-") + " " + std::to_string(c.bit_rate));
    Lines lines;
    EncGraph g;
    const int src = g.AddSource(Frames(3, [](int i) {
      AVFrame *f = VideoFrame(i);
      f->color_range = AVCOL_RANGE_JPEG;  // what MJPEG takes
      return f;
    }));
    MuxStream *ms = g.AddStream(AVMEDIA_TYPE_VIDEO, c.encoder, src);
    if (c.threads) av_dict_set(&ms->encoder_opts, "threads", c.threads, 0);
    ms->enc_ctx->bit_rate = c.bit_rate;
    RUN_TASK(g, 0);
    if (c.thread_count) {
      EXPECT_EQ(ms->enc_ctx->thread_count, c.thread_count);
    }
    EXPECT_EQ(lines.Has(std::string("[vost#0:0/") + c.encoder + "] " + warning), c.warns);
    EXPECT_EQ(g.Packets(0).size(), 3u);
  }
}

TEST_F(EncTest, StatisticsLinesBeforeAndAfterEncoding) {
  const std::string pre_path = tmp_.File("pre.log"), post_path = tmp_.File("post.log");
  {
    StatsFile pre(pre_path), post(post_path);
    EncGraph g;
    const int src = g.AddSource(Frames(5, [](int i) { return VideoFrame(i); }));
    MuxStream *ms = g.AddStream(AVMEDIA_TYPE_VIDEO, "mpeg4", src);
    // With a key frame every 3 frames and no B-frames, packets leave in frame order and the keys
    // fall on frames 0 and 3: KNNKN.
    ms->enc_ctx->gop_size = 3;
    ms->enc_ctx->max_b_frames = 0;
    SetStats(&ms->enc_stats_pre, pre,
             {D(ENC_STATS_FILE_IDX), L(" "), D(ENC_STATS_STREAM_IDX), L(" "), D(ENC_STATS_FRAME_NUM), L(" "),
              D(ENC_STATS_FRAME_NUM_IN), L(" "), D(ENC_STATS_TIMEBASE), L(" "), D(ENC_STATS_TIMEBASE_IN), L(" "),
              D(ENC_STATS_PTS), L(" "), D(ENC_STATS_PTS_TIME), L(" "), D(ENC_STATS_PTS_IN), L(" "),
              D(ENC_STATS_PTS_TIME_IN), L(" "), D(ENC_STATS_SAMPLE_NUM), L(" "), D(ENC_STATS_NB_SAMPLES)});
    SetStats(&ms->enc_stats_post, post,
             {D(ENC_STATS_FRAME_NUM), L(" "), D(ENC_STATS_PTS), L(" "), D(ENC_STATS_DTS), L(" "),
              D(ENC_STATS_DTS_TIME), L(" "), D(ENC_STATS_PKT_SIZE), L(" "), D(ENC_STATS_KEYFRAME), L(" "),
              D(ENC_STATS_BITRATE), L(" "), D(ENC_STATS_AVG_BITRATE)});
    RUN_TASK(g, 0);
  }
  const std::vector<std::string> pre = SplitLines(qtest::ReadFile(pre_path));
  ASSERT_EQ(pre.size(), 5u);
  EXPECT_EQ(pre[0], "0 0 0 0 1/25 1/1000 0 0 0 0 0 0");
  // Frame 3 has pts 3 in 1/25 and, from the decoder, 120 in 1/1000; both are 0.12 s. The two zeros
  // at the end are the sample counts, which stay 0 for video.
  EXPECT_EQ(pre[3], "0 0 3 3 1/25 1/1000 3 0.12 120 0.12 0 0");

  const std::vector<std::string> post = SplitLines(qtest::ReadFile(post_path));
  ASSERT_EQ(post.size(), 5u);
  const std::regex shape(R"((\d) (\d) (-?\d+) (-?[0-9.e-]+) (\d+) ([KN]) ([0-9.e+]+) (-?[0-9.e+]+))");
  std::string keys;
  for (size_t i = 0; i < post.size(); i++) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(post[i], m, shape)) << post[i];
    EXPECT_EQ(m[1].str(), std::to_string(i));
    keys += m[6].str();
    const double size = std::stod(m[5].str());
    // One frame per 1/25 s: 8 * size * 25 bits per second.
    EXPECT_DOUBLE_EQ(std::stod(m[7].str()), 8 * size * 25);
  }
  EXPECT_EQ(keys, "KNNKN");
}

TEST_F(EncTest, StatisticsWithoutFrameDataAndPacketsWithoutDuration) {
  const std::string path = tmp_.File("s.log");
  {
    StatsFile file(path);
    // enc_stats_write is called directly here, without a scheduler, so the few records it reads
    // are built on the stack.
    TOutputFile of{};
    of.index = 2;
    Encoder enc{};
    enc.data_size = 1000;
    TOutputStream ost{};
    ost.file_ = &of;
    ost.index = 1;
    ost.enc = &enc;
    ost.samples_encoded = 4096;

    TEncStats pre{}, post{};
    SetStats(&pre, file,
             {D(ENC_STATS_FILE_IDX), L(":"), D(ENC_STATS_STREAM_IDX), L(" "), D(ENC_STATS_FRAME_NUM_IN), L(" "),
              D(ENC_STATS_TIMEBASE_IN), L(" "), D(ENC_STATS_PTS_IN), L(" "), D(ENC_STATS_PTS_TIME_IN), L(" "),
              D(ENC_STATS_SAMPLE_NUM), L(" "), D(ENC_STATS_NB_SAMPLES)});
    SetStats(&post, file,
             {D(ENC_STATS_FRAME_NUM_IN), L(" "), D(ENC_STATS_TIMEBASE), L(" "), D(ENC_STATS_KEYFRAME), L(" "),
              D(ENC_STATS_BITRATE), L(" "), D(ENC_STATS_AVG_BITRATE), L(" "), D(ENC_STATS_DTS_TIME)});

    // This frame has no frame data attached, so the input-side fields fall back to -1, 0/1 and the
    // largest int64, whose time prints as INF.
    AVFrame *frame = av_frame_alloc();
    frame->nb_samples = 512;
    frame->time_base = {1, 48000};
    enc_stats_write(&ost, &pre, frame, nullptr, 7);
    av_frame_free(&frame);

    AVPacket *pkt = av_packet_alloc();
    av_new_packet(pkt, 100);
    pkt->time_base = {1, 25};
    // A duration of 0 counts as one tick: 100 bytes * 8 * 25 gives 20000 bits/s. At dts 0 no time
    // has passed, so the average is -1.
    pkt->duration = 0;
    pkt->dts = 0;
    enc_stats_write(&ost, &post, nullptr, pkt, 0);
    pkt->flags |= AV_PKT_FLAG_KEY;
    // Two ticks are 0.08 s, so 800 bits give 10000 bits/s. dts 50 is 2 s, and 1000 bytes of
    // data_size over 2 s average 4000 bits/s.
    pkt->duration = 2;
    pkt->dts = 50;
    enc_stats_write(&ost, &post, nullptr, pkt, 1);
    av_packet_free(&pkt);

    // A directive that only packets have, given a frame, is a programming error.
    TEncStats bad{};
    SetStats(&bad, file, {D(ENC_STATS_DTS)});
    AVFrame *f2 = av_frame_alloc();
    EXPECT_THROW(enc_stats_write(&ost, &bad, f2, nullptr, 0), FFmpegException);
    av_frame_free(&f2);
    av_freep(&bad.components);
    av_freep(&pre.components);
    av_freep(&post.components);
  }
  EXPECT_EQ(qtest::ReadFile(path),
            "2:1 -1 0/1 9223372036854775807 INF 4096 512\n"
            "-1 1/25 N 20000 -1 0\n"
            "-1 1/25 K 10000 4000 2\n");
}

TEST_F(EncTest, OneStatisticsFileWrittenByAVideoAndAnAudioEncoderHasWholeLines) {
  const std::string path = tmp_.File("shared.log");
  constexpr int kFrames = 300;
  {
    StatsFile file(path);
    EncGraph g;
    const int vsrc = g.AddSource(Frames(kFrames, [](int i) { return VideoFrame(i, 16, 16); }));
    const int asrc = g.AddSource(Frames(kFrames, [](int i) { return AudioFrame(i, 1, 64); }));
    MuxStream *v = g.AddStream(AVMEDIA_TYPE_VIDEO, "mpeg4", vsrc);
    MuxStream *a = g.AddStream(AVMEDIA_TYPE_AUDIO, "pcm_s16le", asrc);
    // The long tail makes each line take longer to write, so two encoders that did not hold the
    // shared lock for a whole line would more likely mix their text and fail the match.
    const std::vector<Part> parts = {L("stream "), D(ENC_STATS_STREAM_IDX), L(" frame "), D(ENC_STATS_FRAME_NUM),
                                     L(" pts "), D(ENC_STATS_PTS), L(" tb "), D(ENC_STATS_TIMEBASE),
                                     L(" --------------------------------------------------------------- end")};
    SetStats(&v->enc_stats_pre, file, parts);
    SetStats(&a->enc_stats_pre, file, parts);
    RUN_TASK(g, 0);
  }
  const std::vector<std::string> lines = SplitLines(qtest::ReadFile(path));
  ASSERT_EQ(lines.size(), size_t(2 * kFrames));
  const std::regex shape(R"(stream ([01]) frame (\d+) pts (\d+) tb 1/(25|8000) -+ end)");
  // The streams may interleave in any order, but within one stream the frame numbers have to run
  // from 0 without a gap or a repeat.
  int next[2] = {0, 0};
  for (const std::string &line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    const int s = std::stoi(m[1].str());
    EXPECT_EQ(std::stoi(m[2].str()), next[s]++);
  }
  EXPECT_EQ(next[0], kFrames);
  EXPECT_EQ(next[1], kFrames);
}

TEST_F(EncTest, TwoVideoEncodersShareTheVstatsFileLineByLine) {
  constexpr int kFrames = 200;
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    const std::string path = tmp_.File("vstats" + std::to_string(version) + ".log");
    {
      EncGraph g;
      g.task.Fvstats_filename = av_strdup(path.c_str());
      g.task.Fvstats_version = version;
      // One source per encoder: frames fanned out to two encoders share their
      // frame data, whose reference count ThreadSanitizer cannot follow into
      // libavutil.
      auto frames = Frames(kFrames, [](int i) {
        AVFrame *f = VideoFrame(i, 16, 16);
        f->color_range = AVCOL_RANGE_JPEG;
        return f;
      });
      g.AddStream(AVMEDIA_TYPE_VIDEO, "mpeg4", g.AddSource(frames));
      g.AddStream(AVMEDIA_TYPE_VIDEO, "mjpeg", g.AddSource(frames));
      RUN_TASK(g, 0);
      ASSERT_NE(g.task.Fvstats_file, nullptr);
      // The encoders open this file through the task and leave it open. Closing it here writes out
      // what is still buffered before the test reads it.
      avio_closep(&g.task.Fvstats_file);
    }
    const std::vector<std::string> lines = SplitLines(qtest::ReadFile(path));
    ASSERT_EQ(lines.size(), size_t(2 * kFrames));
    // Version 1 lines name no file or stream. The empty group keeps the frame number in group 2
    // for both versions, and the per-stream count is made only for version 2.
    const std::string head = version > 1 ? R"(out=  0 st=  ([01]) frame= +(\d+) )" : R"(()frame= +(\d+) )";
    const std::regex shape(head + R"(q= +-?[0-9.]+ f_size= +\d+ s_size= +\d+KiB time= \d+\.\d{3} )"
                                  R"(br= +[0-9.]+kbits/s avg_br= +[0-9.]+kbits/s type= [IPB?])");
    int per_stream[2] = {0, 0};
    for (const std::string &line : lines) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
      if (version > 1) per_stream[std::stoi(m[1].str())]++;
    }
    if (version > 1) {
      EXPECT_EQ(per_stream[0], kFrames);
      EXPECT_EQ(per_stream[1], kFrames);
    }
  }
}

TEST_F(EncTest, TheVstatsFileThatCannotBeOpenedEndsTheEncoder) {
  Lines lines;
  EncGraph g;
  // The folders in this path are not created, so opening the file has to fail.
  const std::string path = tmp_.File("no/such/folder/vstats.log");
  g.task.Fvstats_filename = av_strdup(path.c_str());
  const int src = g.AddSource(Frames(3, [](int i) { return VideoFrame(i); }));
  g.AddStream(AVMEDIA_TYPE_VIDEO, "mpeg4", src);
  RUN_TASK(g, -1);
  EXPECT_TRUE(lines.Has("fopen() failed with " + path + "\n"));
}

// A bitmap subtitle of one 8x8 rectangle shown from start_ms to end_ms after pts.
AVFrame *SubtitleFrame(int64_t pts, uint32_t start_ms, uint32_t end_ms) {
  // Everything inside comes from FFmpeg's allocator because avsubtitle_free releases the
  // rectangles and their data with the matching functions.
  AVSubtitle *sub = static_cast<AVSubtitle *>(av_mallocz(sizeof(AVSubtitle)));
  sub->pts = pts;
  sub->start_display_time = start_ms;
  sub->end_display_time = end_ms;
  sub->num_rects = 1;
  sub->rects = static_cast<AVSubtitleRect **>(av_mallocz(sizeof(AVSubtitleRect *)));
  AVSubtitleRect *r = sub->rects[0] = static_cast<AVSubtitleRect *>(av_mallocz(sizeof(AVSubtitleRect)));
  r->type = SUBTITLE_BITMAP;
  r->x = r->y = 10;
  r->w = r->h = 8;
  r->nb_colors = 4;
  r->data[0] = static_cast<uint8_t *>(av_mallocz(64));
  r->linesize[0] = 8;
  for (int i = 0; i < 64; i++) r->data[0][i] = uint8_t(i % 4);
  r->data[1] = static_cast<uint8_t *>(av_mallocz(AVPALETTE_SIZE));
  // Entries are 32-bit ARGB. Entry 0 stays zero and so fully transparent; the others are opaque
  // white, black and red, and the pixels cycle through all four.
  uint32_t *pal = reinterpret_cast<uint32_t *>(r->data[1]);
  pal[1] = 0xffffffff;
  pal[2] = 0xff000000;
  pal[3] = 0xffff0000;
  AVFrame *f = av_frame_alloc();
  // The subtitle travels inside the frame as its first buffer and is released with the last
  // reference. avsubtitle_free clears only the contents, so the callback frees the structure as
  // well.
  f->buf[0] = av_buffer_create(
      reinterpret_cast<uint8_t *>(sub), sizeof(*sub),
      [](void *, uint8_t *data) {
        avsubtitle_free(reinterpret_cast<AVSubtitle *>(data));
        av_free(data);
      },
      nullptr, 0);
  f->format = AV_PIX_FMT_NONE;
  f->pts = pts;
  // Microseconds, the unit of AVSubtitle's own pts, so both fields take the same number.
  f->time_base = AV_TIME_BASE_Q;
  return f;
}

TEST_F(EncTest, DvbSubtitlesGiveADrawingAndAClearingPacket) {
  // With no frames the encoder must still open and the task succeed, unlike a video encoder, which
  // fails in that case.
  for (int count : {0, 1}) {
    SCOPED_TRACE(count);
    AVFormatContext *in = avformat_alloc_context();
    AVStream *in_st = avformat_new_stream(in, nullptr);
    TDecoder dec{};
    dec.type_ = AVMEDIA_TYPE_SUBTITLE;
    TInputStream ist{};
    ist.st = in_st;
    ist.par = in_st->codecpar;
    // The encoder takes its canvas size from the input stream, since the subtitle frame carries
    // none. These records are declared outside the graph's scope because the stream only borrows
    // them.
    ist.par->width = 720;
    ist.par->height = 576;
    ist.decoder = &dec;
    {
      EncGraph g;
      const int src = g.AddSource(Frames(count, [](int) { return SubtitleFrame(2000000, 500, 1500); }));
      MuxStream *ms = g.AddStream(AVMEDIA_TYPE_SUBTITLE, "dvbsub", src);
      ms->ist = &ist;
      RUN_TASK(g, 0);
      EXPECT_TRUE(ms->enc->opened);
      EXPECT_EQ(ms->enc_ctx->width, 720);
      const std::vector<PacketInfo> pkts = g.Packets(0);
      ASSERT_EQ(pkts.size(), size_t(2 * count));
      if (count) {
        // The drawing packet comes at 2 s + 500 ms and the clearing one at 2 s + 1500 ms, in
        // microseconds. Both durations are the 1500 ms end time, not the 1000 ms between start and
        // end.
        EXPECT_EQ(pkts[0].pts, 2500000);
        EXPECT_EQ(pkts[1].pts, 3500000);
        for (const PacketInfo &p : pkts) {
          EXPECT_EQ(p.dts, p.pts);
          EXPECT_EQ(p.duration, 1500000);
        }
        EXPECT_GT(pkts[0].size, pkts[1].size);  // the second one draws nothing
        EXPECT_EQ(ms->frames_encoded, 2);
      }
    }
    avformat_free_context(in);
  }
}

TEST_F(EncTest, AnAudioFrameWithAnotherChannelCountIsDropped) {
  Lines lines;
  EncGraph g;
  // Only the middle frame is stereo. It is dropped without failing the task, and the two mono
  // frames around it add up to 2 * 1024 = 2048 samples.
  const int src = g.AddSource(Frames(3, [](int i) { return AudioFrame(i, i == 1 ? 2 : 1); }));
  MuxStream *ms = g.AddStream(AVMEDIA_TYPE_AUDIO, "pcm_s16le", src);
  RUN_TASK(g, 0);
  EXPECT_EQ(g.Packets(0).size(), 2u);
  EXPECT_EQ(ms->frames_encoded, 2);
  EXPECT_EQ(ms->samples_encoded, 2048);
  EXPECT_TRUE(lines.Has("[aost#0:0/pcm_s16le] Audio channel count changed and encoder does not support parameter "
                        "changes\n"));
}

TEST_F(EncTest, AnEncoderWithAFixedFrameSizeGetsFramesOfThatSize) {
#if defined(__SANITIZE_THREAD__)
  // The cut frames share their source's buffer between the sending thread and
  // the encoder's; its reference count lives in libavutil, which
  // ThreadSanitizer does not see, so the buffer's release reads as a race.
  GTEST_SKIP() << "buffers shared through libavutil's reference count";
#endif
  EncGraph g;
  const int src = g.AddSource(Frames(5, [](int i) { return AudioFrame(i, 1, 2000, 48000, AV_SAMPLE_FMT_FLTP); }));
  MuxStream *ms = g.AddStream(AVMEDIA_TYPE_AUDIO, "aac", src);
  g.SyncQueue(ms);
  RUN_TASK(g, 0);
  EXPECT_EQ(ms->enc_ctx->frame_size, 1024);
  EXPECT_EQ(ms->frames_encoded, 10);  // 9 x 1024 samples and the 784 left over
  EXPECT_EQ(ms->samples_encoded, 10000);
  // An AAC encoder holds samples back and releases them when flushed, so there may be more packets
  // than frames.
  EXPECT_GE(g.Packets(0).size(), 10u);
}

TEST_F(EncTest, AnEncoderThatNeverGotAFrameFails) {
  Lines lines;
  EncGraph g;
  // The encoder opens on its first frame, which tells it size and format; with none sent it
  // reaches the end of its input unopened.
  const int src = g.AddSource(Frames(0, [](int i) { return VideoFrame(i); }));
  g.AddStream(AVMEDIA_TYPE_VIDEO, "mpeg4", src);
  EXPECT_EQ(g.Run(), AVERROR(EINVAL));
  EXPECT_TRUE(lines.Has("[vost#0:0/mpeg4] Could not open encoder before EOF\n"));
}

TEST_F(EncTest, DebugTsLinesAreWholeAndThePacketLineHasNoLineFeed) {
  Lines lines;
  EncGraph g;
  g.task.Fdebug_ts = 1;
  const int src = g.AddSource(Frames(1, [](int i) { return VideoFrame(i); }));
  g.AddStream(AVMEDIA_TYPE_VIDEO, "mpeg4", src);
  RUN_TASK(g, 0);
  EXPECT_TRUE(lines.Has("[vost#0:0/mpeg4] encoder <- type:video frame_pts:0 frame_pts_time:0 time_base:1/25\n"))
      << lines.All();
  // The bracket at the end is the start of the next message's tag: it follows directly because
  // this line has no line feed. The missing space before "duration" is part of the expected text,
  // and one tick of 1/25 gives 0.04.
  const std::string post =
      "[vost#0:0/mpeg4] encoder -> type:video pkt_pts:0 pkt_pts_time:0 pkt_dts:0 pkt_dts_time:0duration:1 "
      "duration_time:0.04[";
  EXPECT_TRUE(lines.Has(post)) << lines.All();
}

}  // namespace
}  // namespace quillon
