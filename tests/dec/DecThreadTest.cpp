// The decoder thread, run through the scheduler: a stand-in demuxer feeds a
// real decoder packets (read from files made at test time, or made here),
// and a stand-in encoder records every frame the decoder sends on. Decoded
// pictures and samples are compared with what FFmpeg's own tool decodes
// from the same files (its framecrc output), time stamps with the rules of
// the decoder stage.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "AVCodecStubs.h"
#include "AVFormatStubs.h"
#include "AVUtilStubs.h"
#include "CmdUtils.h"
#include "DecTestSupport.h"
#include "EngineSupport.h"
#include "FFLoad.h"
#include "FFmpeg.h"
#include "FFmpegDec.h"
#include "FFmpegLoad.h"
#include "FFmpegSched.h"
#include "FoundationEnvironment.h"
#include "TestSupport.h"

namespace quillon {
namespace {

const bool kFoundation = qtest::RegisterFoundationEnvironment();

using dectest::Lines;
using dectest::Parent;

// The checksum of framecrc: Adler-32 started from 0.
uint32_t Adler32(const uint8_t *p, size_t n) {
  uint32_t a = 0, b = 0;
  for (size_t i = 0; i < n; i++) {
    a = (a + p[i]) % 65521;
    b = (b + a) % 65521;
  }
  return b << 16 | a;
}

// One frame as the decoder's destination saw it.
struct Seen {
  bool data = false;
  intptr_t opaque = 0;
  int64_t pts = 0, duration = 0;
  AVRational tb{0, 1};
  int width = 0, height = 0, sample_rate = 0, nb_samples = 0;
  AVRational sar{0, 1};
  // The frame's pictures or samples as a raw output would hold them
  // (planes back to back, samples interleaved): their size and checksum.
  int size = 0;
  uint32_t crc = 0;
  uint8_t first_byte = 0;
  // A subtitle's.
  int64_t sub_pts = 0;
  uint32_t sub_end = 0;
  std::string text;
};

Seen Describe(const AVFrame *f, AVMediaType type) {
  Seen s;
  s.data = f->buf[0] != nullptr;
  s.opaque = reinterpret_cast<intptr_t>(f->opaque);
  s.pts = f->pts;
  s.duration = f->duration;
  s.tb = f->time_base;
  s.width = f->width;
  s.height = f->height;
  s.sample_rate = f->sample_rate;
  s.nb_samples = f->nb_samples;
  s.sar = f->sample_aspect_ratio;
  if (!s.data) return s;
  std::vector<uint8_t> raw;
  if (type == AVMEDIA_TYPE_VIDEO) {
    const auto fmt = static_cast<AVPixelFormat>(f->format);
    raw.resize(static_cast<size_t>(av_image_get_buffer_size(fmt, f->width, f->height, 1)));
    av_image_copy_to_buffer(raw.data(), static_cast<int>(raw.size()), f->data, f->linesize, fmt, f->width, f->height,
                            1);
  } else if (type == AVMEDIA_TYPE_AUDIO) {
    const auto fmt = static_cast<AVSampleFormat>(f->format);
    const int bps = av_get_bytes_per_sample(fmt);
    const int ch = f->ch_layout.nb_channels;
    raw.resize(static_cast<size_t>(bps) * ch * f->nb_samples);
    if (av_sample_fmt_is_planar(fmt)) {
      for (int i = 0; i < f->nb_samples; i++)
        for (int c = 0; c < ch; c++)
          std::memcpy(&raw[(static_cast<size_t>(i) * ch + c) * bps], f->extended_data[c] + i * bps, bps);
    } else {
      std::memcpy(raw.data(), f->extended_data[0], raw.size());
    }
  } else {
    const auto *sub = reinterpret_cast<const AVSubtitle *>(f->buf[0]->data);
    s.sub_pts = sub->pts;
    s.sub_end = sub->end_display_time;
    if (sub->num_rects && sub->rects[0]->ass) s.text = sub->rects[0]->ass;
    return s;
  }
  s.size = static_cast<int>(raw.size());
  s.crc = Adler32(raw.data(), raw.size());
  s.first_byte = raw.empty() ? 0 : raw[0];
  return s;
}

// One stream of a file: its decoder options and all its packets.
struct Input {
  AVFormatContext *ic = nullptr;
  AVStream *st = nullptr;
  AVCodecParameters *par = nullptr;  // of a stream made here
  Parent parent;
  TDecoderOpts o{};
  std::vector<AVPacket *> packets;

  ~Input() {
    for (AVPacket *&p : packets) av_packet_free(&p);
    if (ic) avformat_close_input(&ic);
    avcodec_parameters_free(&par);
  }
  // A rawvideo stream of 16x16 yuv420p pictures in time base tb, without
  // packets yet.
  void Raw(AVRational tb) {
    par = avcodec_parameters_alloc();
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = AV_CODEC_ID_RAWVIDEO;
    par->format = AV_PIX_FMT_YUV420P;
    par->width = par->height = 16;
    o.name = const_cast<char *>("0:0");
    o.log_parent = &parent;
    o.codec = avcodec_find_decoder(AV_CODEC_ID_RAWVIDEO);
    o.par = par;
    o.time_base = tb;
    o.hwaccel_output_format = AV_PIX_FMT_NONE;
  }
  // Adds a picture whose bytes are all value (size bytes; a whole picture
  // is 384), with time stamp pts and no duration.
  void AddPicture(uint8_t value, int64_t pts, int size = 16 * 16 * 3 / 2) {
    AVPacket *pkt = av_packet_alloc();
    av_new_packet(pkt, size);
    std::memset(pkt->data, value, static_cast<size_t>(size));
    pkt->pts = pkt->dts = pts;
    packets.push_back(pkt);
  }
  // Adds a packet without data carrying a marker.
  void AddMarker(intptr_t marker, int64_t pts) {
    AVPacket *pkt = av_packet_alloc();
    pkt->pts = pkt->dts = pts;
    pkt->opaque = reinterpret_cast<void *>(marker);
    packets.push_back(pkt);
  }
  bool Open(const std::string &file, AVMediaType type) {
    if (avformat_open_input(&ic, file.c_str(), nullptr, nullptr) < 0) return false;
    if (avformat_find_stream_info(ic, nullptr) < 0) return false;
    const int idx = av_find_best_stream(ic, type, -1, -1, nullptr, 0);
    if (idx < 0) return false;
    st = ic->streams[idx];
    o.name = const_cast<char *>("0:0");
    o.log_parent = &parent;
    o.codec = avcodec_find_decoder(st->codecpar->codec_id);
    o.par = st->codecpar;
    o.time_base = st->time_base;
    o.hwaccel_output_format = AV_PIX_FMT_NONE;
    AVPacket *pkt = av_packet_alloc();
    while (av_read_frame(ic, pkt) >= 0) {
      if (pkt->stream_index == idx) {
        packets.push_back(av_packet_alloc());
        av_packet_move_ref(packets.back(), pkt);
      }
      av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    return !packets.empty();
  }
};

// A task of four nodes: demuxer (stand-in) -> decoder (real) -> encoder
// (stand-in, records frames) -> muxer (drains).
class Task {
 public:
  // The stand-in stages log through this context.
  const AVClass *cls = &dectest::kParentClass;
  Scheduler *sch = sch_alloc(nullptr);
  AVMediaType type = AVMEDIA_TYPE_VIDEO;
  const std::vector<AVPacket *> *packets = nullptr;  // sent in order, in every pass
  AVRational tb{1, 1};                               // the packets' time base
  int passes = 1;  // more: a flush between passes, each pass following where the audio ended
  std::vector<Seen> seen;
  std::vector<TTimestamp> end_ts;  // what each flush handed back
  PDecoder dec = nullptr;

  ~Task() {
    sch_free(&sch);
    dec_free(&dec);
  }

  // Opens the decoder and connects the nodes; the decoder's dec_init result.
  int Init(TCustomFFmpeg *owner, Input &in, AVDictionary **opts = nullptr) {
    packets = &in.packets;
    tb = in.o.time_base;
    type = in.o.codec->type;
    // One decoding thread: libavcodec's own threads hand frames over
    // through atomics that ThreadSanitizer cannot see in the
    // uninstrumented libraries (the output is the same).
    AVDictionary *own = nullptr;
    av_dict_set(opts ? opts : &own, "threads", "1", 0);
    const int idx = dec_init(owner, &dec, sch, opts ? opts : &own, &in.o, nullptr);
    av_dict_free(&own);
    if (idx < 0) return idx;
    sch_add_demux(sch, Demux, this);
    sch_add_demux_stream(sch, 0);
    // The output is ready from the start (a stand-in encoder needs no
    // opening), so the task ends even when nothing is decoded.
    sch_add_enc(sch, Enc, this, nullptr);
    sch_add_mux(sch, Mux, MuxInit, this, 0, 0);
    sch_add_mux_stream(sch, 0);
    sch_mux_stream_ready(sch, 0, 0);
    EXPECT_EQ(sch_connect(sch, SCH_DSTREAM(0, 0), SCH_DEC(static_cast<uint32_t>(idx))), 0);
    EXPECT_EQ(sch_connect(sch, SCH_DEC(static_cast<uint32_t>(idx)), SCH_ENC(0)), 0);
    EXPECT_EQ(sch_connect(sch, SCH_ENC(0), SCH_MSTREAM(0, 0)), 0);
    return idx;
  }
  // Runs the task to its end; the scheduler's result (a failed task's).
  int Go() {
    const int ret = sch_start(sch);
    if (ret < 0) return ret;
    int64_t ts;
    while (!sch_wait(sch, 100000, &ts)) {
    }
    return sch_stop(sch, nullptr);
  }
  DecoderPriv *Priv() const { return dp_from_dec(dec); }
  // The frames with data.
  std::vector<Seen> Frames() const {
    std::vector<Seen> v;
    for (const Seen &s : seen)
      if (s.data) v.push_back(s);
    return v;
  }

 private:
  static int Demux(void *arg) {
    auto *r = static_cast<Task *>(arg);
    AVPacket *pkt = av_packet_alloc();
    int64_t offset = 0;
    int ret = 0;
    for (int pass = 0; pass < r->passes && ret >= 0; pass++) {
      if (pass) {
        pkt->stream_index = -1;
        ret = sch_demux_send(r->sch, 0, pkt, 0);
        if (ret < 0) break;
        r->end_ts.push_back({pkt->pts, pkt->time_base});
        offset = pkt->pts == AV_NOPTS_VALUE ? 0
                                            : av_rescale_q(pkt->pts, pkt->time_base, r->tb) - (*r->packets)[0]->pts;
        av_packet_unref(pkt);
      }
      for (const AVPacket *src : *r->packets) {
        if (src->buf)
          av_packet_ref(pkt, src);
        else
          av_packet_copy_props(pkt, src);
        if (pkt->pts != AV_NOPTS_VALUE) pkt->pts += offset;
        if (pkt->dts != AV_NOPTS_VALUE) pkt->dts += offset;
        pkt->stream_index = 0;
        pkt->time_base = r->tb;
        ret = sch_demux_send(r->sch, 0, pkt, 0);
        av_packet_unref(pkt);
        if (ret < 0) break;
      }
    }
    av_packet_free(&pkt);
    return ret == AVERROR_EOF || ret == AVERROR_EXIT ? 0 : ret;
  }
  static int Enc(void *arg) {
    auto *r = static_cast<Task *>(arg);
    AVFrame *frame = av_frame_alloc();
    AVPacket *pkt = av_packet_alloc();
    int ret;
    while ((ret = sch_enc_receive(r->sch, 0, frame)) >= 0) {
      r->seen.push_back(Describe(frame, r->type));
      if (frame->buf[0]) {
        av_new_packet(pkt, 16);
        pkt->pts = pkt->dts = frame->pts;
        pkt->time_base = frame->time_base;
        ret = sch_enc_send(r->sch, 0, pkt);
        av_packet_unref(pkt);
      }
      av_frame_unref(frame);
      if (ret < 0) break;
    }
    av_packet_free(&pkt);
    av_frame_free(&frame);
    return ret == AVERROR_EOF ? 0 : ret;
  }
  static int MuxInit(void *) { return 0; }
  static int Mux(void *arg) { return qtest::DrainMux(static_cast<Task *>(arg)->sch); }
};

// A framecrc line of FFmpeg's tool.
struct CrcLine {
  int64_t pts;
  int size;
  uint32_t crc;
};

// What FFmpeg's tool decodes from one stream of file, as framecrc lines
// (time stamps as the file has them).
std::vector<CrcLine> ToolFrames(const std::string &file, const std::string &map,
                                const std::vector<std::string> &codec) {
  std::vector<std::string> argv = {qtest::FFmpegBin("ffmpeg"), "-hide_banner", "-loglevel", "error", "-copyts",
                                   "-i", file, "-map", map};
  argv.insert(argv.end(), codec.begin(), codec.end());
  argv.insert(argv.end(), {"-f", "framecrc", "-"});
  std::string out, err;
  EXPECT_EQ(qtest::RunProgram(argv, &out, &err), 0) << err;
  std::vector<CrcLine> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    int idx, size;
    int64_t dts, pts, dur;
    unsigned crc;
    if (std::sscanf(line.c_str(), "%d, %" SCNd64 ", %" SCNd64 ", %" SCNd64 ", %d, 0x%x", &idx, &dts, &pts, &dur,
                    &size, &crc) == 6)
      lines.push_back({pts, size, crc});
  }
  return lines;
}

class DecThread : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(qtest::LoadFFmpeg());
    dir_ = new qtest::TempDir;
    // h264 with B-frames and mp2 in MPEG-TS (time base 1/90000, start
    // time not 0); mpeg4 with a non-square pixel aspect and mp2 in mkv.
    ASSERT_TRUE(qtest::FFmpegSucceeds({"-f", "lavfi", "-i", "testsrc2=size=176x144:rate=25:duration=1", "-f", "lavfi",
                                       "-i", "sine=sample_rate=44100:duration=1", "-c:v", "libx264", "-bf", "2", "-c:a",
                                       "mp2", Ts()}));
    ASSERT_TRUE(qtest::FFmpegSucceeds({"-f", "lavfi", "-i", "testsrc2=size=176x144:rate=10:duration=1", "-f", "lavfi",
                                       "-i", "sine=sample_rate=44100:duration=1", "-c:v", "mpeg4", "-aspect", "16:9",
                                       "-c:a", "mp2", "-ac", "2", Mkv()}));
    // mp2 at two rates, to be joined; h264 whose coded size is larger than
    // its picture (100x100 in 112x112).
    ASSERT_TRUE(qtest::FFmpegSucceeds({"-f", "lavfi", "-i", "sine=sample_rate=44100:duration=0.5", "-c:a", "mp2",
                                       File("44k.mp2")}));
    ASSERT_TRUE(qtest::FFmpegSucceeds({"-f", "lavfi", "-i", "sine=sample_rate=48000:duration=0.5", "-c:a", "mp2",
                                       File("48k.mp2")}));
    ASSERT_TRUE(qtest::FFmpegSucceeds({"-f", "lavfi", "-i", "testsrc2=size=100x100:rate=25:duration=0.4", "-c:v",
                                       "libx264", File("crop.mp4")}));
    FILE *f = std::fopen(File("subs.srt").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("1\n00:00:01,000 --> 00:00:04,000\none\n\n"
               "2\n00:00:02,000 --> 00:00:03,000\ntwo\n\n"
               "3\n00:00:05,000 --> 00:00:06,000\nthree\n\n",
               f);
    std::fclose(f);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string Ts() { return dir_->File("av.ts"); }
  static std::string Mkv() { return dir_->File("own.mkv"); }
  static std::string File(const std::string &name) { return dir_->File(name); }

  static qtest::TempDir *dir_;
  TCustomFFmpeg owner;
};
qtest::TempDir *DecThread::dir_ = nullptr;

// The frames a run decoded against the tool's: same count, time stamps,
// sizes and checksums.
void ExpectSameFrames(const std::vector<Seen> &got, const std::vector<CrcLine> &want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].pts, want[i].pts);
    EXPECT_EQ(got[i].size, want[i].size);
    EXPECT_EQ(got[i].crc, want[i].crc);
  }
}

TEST_F(DecThread, VideoFramesMatchTheTool) {
  const std::string files[] = {qtest::Media::Mp4(), qtest::Media::Mkv(), Ts(), Mkv()};
  for (const std::string &file : files) {
    SCOPED_TRACE(file);
    Input in;
    ASSERT_TRUE(in.Open(file, AVMEDIA_TYPE_VIDEO));
    Task run;
    ASSERT_GE(run.Init(&owner, in), 0);
    ASSERT_EQ(run.Go(), 0);
    const std::vector<Seen> frames = run.Frames();
    ExpectSameFrames(frames, ToolFrames(file, "0:v:0",
                                        {"-c:v", "rawvideo", "-fps_mode", "passthrough", "-enc_time_base", "demux"}));
    ASSERT_FALSE(frames.empty());

    // Every frame is in the stream's time base with the stream's aspect;
    // the last thing sent is the end of stream, where the last frame ends.
    for (const Seen &s : frames) {
      EXPECT_EQ(av_cmp_q(s.tb, in.st->time_base), 0);
      EXPECT_EQ(av_cmp_q(s.sar, in.st->codecpar->sample_aspect_ratio), 0);
    }
    const Seen &eof = run.seen.back();
    EXPECT_FALSE(eof.data);
    EXPECT_EQ(eof.opaque, FRAME_OPAQUE_EOF);
    EXPECT_EQ(eof.pts, frames.back().pts + run.Priv()->last_frame_duration_est);
    EXPECT_GT(run.Priv()->last_frame_duration_est, 0);
    EXPECT_EQ(av_cmp_q(eof.tb, in.st->time_base), 0);
    EXPECT_EQ(run.dec->frames_decoded, frames.size());
    EXPECT_EQ(run.dec->decode_errors, 0u);
  }
}

TEST_F(DecThread, AudioFramesMatchTheTool) {
  struct Case {
    std::string file;
    const char *pcm;  // the tool's raw output of the decoder's sample format
  } cases[] = {
      {qtest::Media::Mp4(), "pcm_f32le"},  // aac, planar float
      {Ts(), "pcm_s16le"},                 // mp2, planar 16 bits
      {Mkv(), "pcm_s16le"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    Input in;
    ASSERT_TRUE(in.Open(c.file, AVMEDIA_TYPE_AUDIO));
    Task run;
    ASSERT_GE(run.Init(&owner, in), 0);
    ASSERT_EQ(run.Go(), 0);
    const std::vector<Seen> frames = run.Frames();
    ExpectSameFrames(frames, ToolFrames(c.file, "0:a:0", {"-c:a", c.pcm}));
    ASSERT_FALSE(frames.empty());
    uint64_t samples = 0;
    for (const Seen &s : frames) {
      // Frames leave in 1/sample rate, lasting their sample count.
      EXPECT_EQ(av_cmp_q(s.tb, AVRational{1, s.sample_rate}), 0);
      EXPECT_EQ(s.duration, s.nb_samples);
      samples += static_cast<uint64_t>(s.nb_samples);
    }
    EXPECT_EQ(run.dec->samples_decoded, samples);
    const Seen &eof = run.seen.back();
    EXPECT_EQ(eof.opaque, FRAME_OPAQUE_EOF);
    EXPECT_EQ(av_compare_ts(eof.pts, eof.tb, frames.back().pts + frames.back().nb_samples, frames.back().tb), 0);
  }
}


// Where time stamps are missing, frames follow each other (0, 1, 2 ...,
// lasting 1 when nothing says otherwise); a rate forced on the input
// numbers the frames in its own time base.
TEST_F(DecThread, VideoTimeStampsWithoutStampsOrWithAForcedRate) {
  struct Case {
    const char *name;
    int flags;
    int64_t step;  // between the packets' stamps; 0: none
    AVRational tb_out;
  } cases[] = {
      {"no stamps", 0, 0, {1, 1000}},
      {"forced rate", DECODER_FLAG_FRAMERATE_FORCED, 40, {1, 5}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Input in;
    in.Raw({1, 1000});
    in.o.flags = c.flags;
    if (c.flags) in.o.framerate = {5, 1};
    for (int i = 0; i < 4; i++) in.AddPicture(static_cast<uint8_t>(i), c.step ? 1000 + i * c.step : AV_NOPTS_VALUE);
    Task run;
    ASSERT_GE(run.Init(&owner, in), 0);
    ASSERT_EQ(run.Go(), 0);
    const std::vector<Seen> frames = run.Frames();
    ASSERT_EQ(frames.size(), 4u);
    for (int i = 0; i < 4; i++) {
      EXPECT_EQ(frames[i].pts, i);
      EXPECT_EQ(av_cmp_q(frames[i].tb, c.tb_out), 0);
      EXPECT_EQ(frames[i].first_byte, i);
    }
    EXPECT_EQ(run.Priv()->last_frame_duration_est, 1);
    EXPECT_EQ(run.seen.back().pts, 4);
    EXPECT_EQ(run.seen.back().opaque, FRAME_OPAQUE_EOF);
  }
}

// Frames of audio at 44.1 kHz (packets in 1/90000, which 44100 does not
// divide: the internal time base is 1/44100), then at 48 kHz without time
// stamps: the internal time base becomes 1/7056000, where both rates are
// exact, and the time stamps run on without a jump. (The mp2 decoder still
// labels the first frame after the change with the old rate.)
TEST_F(DecThread, AudioTimeStampsContinueAcrossASampleRateChange) {
  Input a, b;
  ASSERT_TRUE(a.Open(File("44k.mp2"), AVMEDIA_TYPE_AUDIO));
  ASSERT_TRUE(b.Open(File("48k.mp2"), AVMEDIA_TYPE_AUDIO));
  for (size_t i = 0; i < a.packets.size(); i++) a.packets[i]->pts = a.packets[i]->dts = av_rescale(i * 1152, 90000, 44100);
  for (AVPacket *p : b.packets) {
    p->pts = p->dts = AV_NOPTS_VALUE;
    a.packets.push_back(p);
  }
  b.packets.clear();
  a.o.time_base = {1, 90000};

  Task run;
  ASSERT_GE(run.Init(&owner, a), 0);
  ASSERT_EQ(run.Go(), 0);
  const std::vector<Seen> frames = run.Frames();
  ASSERT_EQ(frames.size(), a.packets.size());
  EXPECT_EQ(av_cmp_q(run.Priv()->last_frame_tb, AVRational{1, 7056000}), 0);
  EXPECT_EQ(frames.front().sample_rate, 44100);
  EXPECT_EQ(frames.back().sample_rate, 48000);
  for (size_t i = 1; i < frames.size(); i++) {
    SCOPED_TRACE(i);
    const Seen &p = frames[i - 1], &f = frames[i];
    EXPECT_EQ(av_cmp_q(f.tb, AVRational{1, f.sample_rate}), 0);
    // Where the previous frame ended: to the sample at one rate, within
    // the rounding to the new rate at the change.
    const int64_t end = av_rescale_q(p.pts + p.nb_samples, p.tb, f.tb);
    if (p.sample_rate == f.sample_rate)
      EXPECT_EQ(f.pts, end);
    else
      EXPECT_LE(std::llabs(f.pts - end), 1);
  }
}

// A flush between two passes over the same audio (an input that loops):
// the decoder hands back where its audio ended, and the second pass
// follows on to the sample.
TEST_F(DecThread, AFlushResetsTheDecoderAndHandsBackTheAudioEnd) {
  Input in;
  ASSERT_TRUE(in.Open(Ts(), AVMEDIA_TYPE_AUDIO));
  in.o.flags = DECODER_FLAG_SEND_END_TS;
  Task run;
  run.passes = 2;
  ASSERT_GE(run.Init(&owner, in), 0);
  Lines lines;
  ASSERT_EQ(run.Go(), 0);
  const std::vector<Seen> frames = run.Frames();
  ASSERT_EQ(frames.size() % 2, 0u);
  ASSERT_EQ(run.end_ts.size(), 1u);
  const Seen &last = frames[frames.size() / 2 - 1];
  EXPECT_EQ(av_compare_ts(run.end_ts[0].ts, run.end_ts[0].tb, last.pts + last.nb_samples, last.tb), 0);
  for (size_t i = 1; i < frames.size(); i++) EXPECT_EQ(frames[i].pts, frames[i - 1].pts + frames[i - 1].nb_samples) << i;
  EXPECT_TRUE(lines.Has("Decoder thread received flush packet\n")) << lines.All();
  EXPECT_TRUE(lines.Has("Decoder returned EOF, resetting\n"));
  EXPECT_TRUE(lines.Has("Decoder returned EOF, finishing\n"));
}

// A loopback decoder opens with its first packet, from the encoder
// parameters the packet carries; an input that ends before any packet
// leaves it unopened.
TEST_F(DecThread, ALoopbackDecoderOpensWithItsFirstPacket) {
  struct Case {
    const char *name;
    int packets;
    bool par_enc;
    int result;
    const char *text;
  } cases[] = {
      {"no packet", 0, false, 0, "Cannot initialize a standalone decoder\n"},
      {"no encoder parameters", 1, false, AVERROR_BUG, nullptr},
      {"encoder parameters", 2, true, 0, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Input in;
    in.Raw({1, 25});
    for (int i = 0; i < c.packets; i++) {
      in.AddPicture(static_cast<uint8_t>(i), i);
      if (c.par_enc && i == 0) {
        PFrameData fd = TCustomFFmpeg::packet_data(in.packets[0]);
        ASSERT_NE(fd, nullptr);
        fd->par_enc = avcodec_parameters_alloc();
        ASSERT_GE(avcodec_parameters_copy(fd->par_enc, in.par), 0);
      }
    }
    Task run;
    ASSERT_GE(run.Init(&owner, in), 0);
    // As a loopback decoder is before its first packet.
    avcodec_free_context(&run.Priv()->dec_ctx);
    Lines lines;
    EXPECT_EQ(run.Go(), c.result);
    if (c.text) {
      EXPECT_TRUE(lines.Has(c.text)) << lines.All();
    }
    EXPECT_EQ(run.Frames().size(), c.par_enc ? 2u : 0u);
    EXPECT_EQ(run.Priv()->dec_ctx != nullptr, c.par_enc);
  }
}

// Packets that fail to decode (pictures cut short) against the task's
// maximum error rate (2/3 by default), and with -xerror.
TEST_F(DecThread, TheDecodeErrorRateDecidesTheResult) {
  struct Case {
    const char *name;
    int bad_per_good;
    bool exit_on_error;
    int result;
    const char *text;
  } cases[] = {
      {"rate 0.5", 1, false, 0, "Decode error rate 0.5\n"},
      {"rate 0.75", 3, false, -1145393733, "Decode error rate 0.75 exceeds maximum 0.666667\n"},
      {"exit on error", 1, true, AVERROR_INVALIDDATA,
       "Error processing packet in decoder: Invalid data found when processing input\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Input in;
    in.Raw({1, 25});
    for (int i = 0; i < 4; i++) {
      in.AddPicture(0, i * (c.bad_per_good + 1));
      for (int j = 1; j <= c.bad_per_good; j++) in.AddPicture(0, i * (c.bad_per_good + 1) + j, 10);
    }
    owner.Fexit_on_error = c.exit_on_error;
    Task run;
    ASSERT_GE(run.Init(&owner, in), 0);
    Lines lines;
    EXPECT_EQ(run.Go(), c.result);
    EXPECT_TRUE(lines.Has(c.text)) << lines.All();
    if (!c.exit_on_error) {
      EXPECT_EQ(run.dec->frames_decoded, 4u);
      EXPECT_EQ(run.dec->decode_errors, 4u * c.bad_per_good);
    }
  }
  owner.Fexit_on_error = 0;
}

// The raw picture hook sees a copy of each decoded picture; what it leaves
// there is what the frame carries on, in buffers of the frame's own.
TEST_F(DecThread, TheFrameInputHookChangesWhatLeavesTheDecoder) {
  Input in;
  in.Raw({1, 25});
  for (int i = 0; i < 3; i++) in.AddPicture(static_cast<uint8_t>(10 * i), i);
  struct Call {
    AVPixelFormat fmt;
    int number, width, height;
    int64_t pts;
  };
  std::vector<Call> calls;
  owner.FOnFrameInputHook = [&](TObject *sender, TAVPicture *pic, AVPixelFormat fmt, int number, int w, int h,
                                int64_t pts) {
    EXPECT_EQ(sender, &owner);
    calls.push_back({fmt, number, w, h, pts});
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++) pic->data[0][y * pic->linesize[0] + x] ^= 0xFF;
  };
  Task run;
  ASSERT_GE(run.Init(&owner, in), 0);
  ASSERT_EQ(run.Go(), 0);
  const std::vector<Seen> frames = run.Frames();
  ASSERT_EQ(frames.size(), 3u);
  ASSERT_EQ(calls.size(), 3u);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(frames[i].first_byte, 255 - 10 * i);
    EXPECT_EQ(calls[i].fmt, AV_PIX_FMT_YUV420P);
    EXPECT_EQ(calls[i].number, i + 1);
    EXPECT_EQ(calls[i].width, 16);
    EXPECT_EQ(calls[i].height, 16);
    EXPECT_EQ(calls[i].pts, i);
    // The packet the picture came from (which the raw decoder's frame
    // shared) is untouched.
    EXPECT_EQ(in.packets[i]->data[0], 10 * i);
  }
  EXPECT_GE(owner.FInputHookBuf.Size, 384);
  owner.FOnFrameInputHook = nullptr;
}

TEST_F(DecThread, WithoutHooksFramesAreUntouchedAndNoBufferIsMade) {
  Input in;
  in.Raw({1, 25});
  for (int i = 0; i < 3; i++) in.AddPicture(static_cast<uint8_t>(10 * i), i);
  Task run;
  ASSERT_GE(run.Init(&owner, in), 0);
  ASSERT_EQ(run.Go(), 0);
  const std::vector<Seen> frames = run.Frames();
  ASSERT_EQ(frames.size(), 3u);
  for (int i = 0; i < 3; i++) EXPECT_EQ(frames[i].first_byte, 10 * i);
  EXPECT_EQ(owner.FInputHookBuf.Buf, nullptr);
}

// Uncropped frames are larger than the codec context says: the hook's copy
// is made from the frame itself.
TEST_F(DecThread, AHookOnUncroppedFramesWorksOnTheWholeFrame) {
  Input in;
  ASSERT_TRUE(in.Open(File("crop.mp4"), AVMEDIA_TYPE_VIDEO));
  AVDictionary *opts = nullptr;
  av_dict_set(&opts, "apply_cropping", "0", 0);
  int width = 0, height = 0, calls = 0;
  owner.FOnFrameInputHook = [&](TObject *, TAVPicture *pic, AVPixelFormat, int, int w, int h, int64_t) {
    width = w;
    height = h;
    calls++;
    std::memset(pic->data[0], 0, static_cast<size_t>(pic->linesize[0]) * h);
  };
  Task run;
  ASSERT_GE(run.Init(&owner, in, &opts), 0);
  av_dict_free(&opts);
  ASSERT_EQ(run.Go(), 0);
  owner.FOnFrameInputHook = nullptr;
  EXPECT_EQ(run.Priv()->dec_ctx->width, 100);
  EXPECT_EQ(width, 112);
  EXPECT_EQ(height, 112);
  const std::vector<Seen> frames = run.Frames();
  EXPECT_EQ(calls, static_cast<int>(frames.size()));
  for (const Seen &s : frames) EXPECT_EQ(s.first_byte, 0);
}

// The audio hook sees each frame as decoded, before its time stamps are
// reworked.
TEST_F(DecThread, TheAudioInputHookSeesFramesAsDecoded) {
  Input in;
  ASSERT_TRUE(in.Open(Mkv(), AVMEDIA_TYPE_AUDIO));
  struct Call {
    int64_t pts;
    int size, rate, channels;
    AVSampleFormat fmt;
  };
  std::vector<Call> calls;
  owner.FOnAudioInputHook = [&](TObject *sender, AVFrame *frame, int64_t pts, int size, int rate, int channels,
                                AVSampleFormat fmt) {
    EXPECT_EQ(sender, &owner);
    EXPECT_EQ(size, frame->linesize[0]);
    calls.push_back({pts, size, rate, channels, fmt});
  };
  Task run;
  ASSERT_GE(run.Init(&owner, in), 0);
  ASSERT_EQ(run.Go(), 0);
  owner.FOnAudioInputHook = nullptr;
  ASSERT_EQ(calls.size(), in.packets.size());
  for (size_t i = 0; i < calls.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i].pts, in.packets[i]->pts);  // milliseconds, as the file has them
    EXPECT_GE(calls[i].size, 1152 * 2);
    EXPECT_EQ(calls[i].rate, 44100);
    EXPECT_EQ(calls[i].channels, 2);
    EXPECT_EQ(calls[i].fmt, AV_SAMPLE_FMT_S16P);
  }
}

// Subtitles pass as frames wrapping the decoded record. With duration
// fixing each is held until the next shows where it ends; a heartbeat cuts
// the one held and passes a copy on; a sub2video heartbeat passes as a
// frame without data.
TEST_F(DecThread, SubtitlesWithAndWithoutDurationFixing) {
  struct Want {
    std::string text;
    uint32_t end;
  };
  struct Case {
    const char *name;
    int flags;
    bool heartbeats;
    std::vector<Want> want;
  } cases[] = {
      {"as decoded", 0, false, {{"one", 3000}, {"two", 1000}, {"three", 1000}}},
      {"fixed", DECODER_FLAG_FIX_SUB_DURATION, false, {{"one", 1000}, {"two", 1000}}},
      {"fixed with heartbeats", DECODER_FLAG_FIX_SUB_DURATION, true, {{"one", 1000}, {"two", 1000}, {"three", 500}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Input in;
    ASSERT_TRUE(in.Open(File("subs.srt"), AVMEDIA_TYPE_SUBTITLE));
    in.o.flags = c.flags;
    if (c.heartbeats) {
      in.AddMarker(PKT_OPAQUE_FIX_SUB_DURATION, 5500);
      in.AddMarker(PKT_OPAQUE_SUB_HEARTBEAT, 5800);
    }
    Task run;
    ASSERT_GE(run.Init(&owner, in), 0);
    Lines lines;
    ASSERT_EQ(run.Go(), 0);
    const std::vector<Seen> frames = run.Frames();
    ASSERT_EQ(frames.size(), c.want.size());
    for (size_t i = 0; i < frames.size(); i++) {
      EXPECT_NE(frames[i].text.find(c.want[i].text), std::string::npos) << frames[i].text;
      EXPECT_EQ(frames[i].sub_end, c.want[i].end) << c.want[i].text;
    }
    EXPECT_EQ(frames[0].sub_pts, 1000000);
    if (c.flags) {
      EXPECT_TRUE(lines.Has("Subtitle duration reduced from 3000 to 1000\n")) << lines.All();
    }
    if (c.heartbeats) {
      EXPECT_TRUE(lines.Has("Subtitle duration reduced from 1000 to 500\n")) << lines.All();
      // The sub2video heartbeat, then the end of stream.
      ASSERT_GE(run.seen.size(), 2u);
      const Seen &hb = run.seen[run.seen.size() - 2];
      EXPECT_FALSE(hb.data);
      EXPECT_EQ(hb.opaque, FRAME_OPAQUE_SUB_HEARTBEAT);
      EXPECT_EQ(hb.pts, 5800);
      EXPECT_EQ(av_cmp_q(hb.tb, AVRational{1, 1000}), 0);
    }
    EXPECT_EQ(run.seen.back().opaque, FRAME_OPAQUE_EOF);
  }
}

}  // namespace
}  // namespace quillon
