// The frame output adapter and its raw muxers, driven straight through
// libavformat (no engine): events, their order and records, refused
// addresses, the one-video-stream rule, and exceptions of events.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "AVCodecStubs.h"
#include "AVFormatStubs.h"
#include "AVUtilStubs.h"
#include "ComponentsEnvironment.h"
#include "FFLogWorker.h"
#include "FFUtils.h"
#include "FrameOutput.h"

namespace quillon {
namespace {

const bool gEnv = qtest::RegisterComponentsEnvironment();

std::string AddressOf(const void *p) { return std::to_string(reinterpret_cast<uintptr_t>(p)); }

// Error lines that FFmpeg logs, delivered on the logging thread.
// Repeated lines are not suppressed meanwhile: two refusals in a row can log
// the same text (a new context may take the freed one's address), and the
// second would be held back as a repeat.
class ErrorLines {
 public:
  ErrorLines() : flags_(FFLogger->LogFlags()) {
    FFLogger->SetTriggerEventInMainThread(false);
    FFLogger->SetSynchronous(true);
    FFLogger->SetLogFlags(flags_ & ~AV_LOG_SKIP_REPEATED);
    FFLogger->SetOnLog([this](TObject *, int, TLogLevel level, const std::string &msg) {
      std::lock_guard<std::mutex> g(mu_);
      if (level <= llError) lines_.push_back(msg);
    });
  }
  ~ErrorLines() {
    FFLogger->SetOnLog(nullptr);
    FFLogger->SetLogFlags(flags_);
    FFLogger->SetSynchronous(false);
    FFLogger->SetTriggerEventInMainThread(true);
  }
  bool Has(const std::string &text) {
    std::lock_guard<std::mutex> g(mu_);
    for (auto &l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  int flags_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// One output context of a raw frame muxer with the given output name.
struct Output {
  explicit Output(const std::string &url, const char *format = "rawrgb") {
    EXPECT_GE(avformat_alloc_output_context2(&oc, FindOutputFormat(format), nullptr, url.c_str()), 0);
  }
  ~Output() {
    if (oc) avformat_free_context(oc);
  }
  AVStream *Add(AVMediaType type, int w = 320, int h = 240, int fmt = AV_PIX_FMT_BGR24) {
    AVStream *st = avformat_new_stream(oc, nullptr);
    st->codecpar->codec_type = type;
    st->time_base = AVRational{1, 25};
    if (type == AVMEDIA_TYPE_VIDEO) {
      st->codecpar->codec_id = AV_CODEC_ID_RAWVIDEO;
      st->codecpar->width = w;
      st->codecpar->height = h;
      st->codecpar->format = fmt;
    } else {
      st->codecpar->codec_id = AV_CODEC_ID_PCM_S16LE;
      st->codecpar->sample_rate = 44100;
      av_channel_layout_default(&st->codecpar->ch_layout, 1);
      st->codecpar->format = AV_SAMPLE_FMT_S16;
    }
    return st;
  }
  int WriteFrame(int64_t pts, int size = 320 * 240 * 3) {
    AVPacket *pkt = av_packet_alloc();
    int ret = av_new_packet(pkt, size);
    if (ret >= 0) {
      pkt->stream_index = 0;
      pkt->pts = pkt->dts = pts;
      pkt->flags = AV_PKT_FLAG_KEY;
      ret = av_write_frame(oc, pkt);
    }
    av_packet_free(&pkt);
    return ret;
  }
  AVFormatContext *oc = nullptr;
};

struct Event {
  std::string kind;
  TObject *sender;
  TOutputFrameInfo info;  // a copy, for frames
  int64_t packetSize;
};

void Record(TFrameOutputAdapter &a, std::vector<Event> &events) {
  a.SetOnWriteHeader([&](TObject *s) { events.push_back({"header", s, {}, -1}); });
  a.SetOnWriteFrame([&](TObject *s, POutputFrameInfo info) {
    events.push_back({"frame", s, *info, info->Packet ? info->Packet->size : -1});
  });
  a.SetOnWriteClose([&](TObject *s) { events.push_back({"close", s, {}, -1}); });
}

TEST(FrameOutput, MuxersAreRegisteredAsTheirTableSays) {
  const struct {
    const char *name, *long_name, *mime, *ext;
    AVCodecID codec;
  } rows[] = {
      {"rawh263", "raw H.263 video format", nullptr, "h263", AV_CODEC_ID_H263},
      {"rawh264", "raw H.264 video format", nullptr, "h264", AV_CODEC_ID_H264},
      {"rawmjpeg", "raw MJPEG video", "video/x-mjpeg", "mjpg,mjpeg", AV_CODEC_ID_MJPEG},
      {"rawyuv", "raw YUV video format", nullptr, "yuv", AV_CODEC_ID_RAWVIDEO},
      {"rawrgb", "raw RGB video format", nullptr, "rgb", AV_CODEC_ID_RAWVIDEO},
  };
  for (const auto &r : rows) {
    const AVOutputFormat *f = FindOutputFormat(r.name);
    ASSERT_NE(f, nullptr) << r.name;
    EXPECT_TRUE(IsFrameOutputFormat(f));
    EXPECT_STREQ(f->long_name, r.long_name);
    EXPECT_STREQ(NotNull(f->mime_type, "(none)"), NotNull(r.mime, "(none)"));
    EXPECT_STREQ(f->extensions, r.ext);
    EXPECT_EQ(f->video_codec, r.codec);
    EXPECT_EQ(f->audio_codec, AV_CODEC_ID_NONE);
    EXPECT_EQ(f->flags, AVFMT_NOFILE | AVFMT_NOTIMESTAMPS);
    const auto *ff = reinterpret_cast<const FFOutputFormat *>(f);
    EXPECT_EQ(ff->flags_internal, FF_OFMT_FLAG_MAX_ONE_OF_EACH);
    EXPECT_EQ(ff->priv_data_size, int(sizeof(TOutputFrameInfo)));
  }
}

TEST(FrameOutput, HeaderFramesAndCloseReachTheAdapter) {
  TFrameOutputAdapter adapter;
  std::vector<Event> events;
  Record(adapter, events);
  Output out(AddressOf(&adapter));
  out.Add(AVMEDIA_TYPE_VIDEO);
  ASSERT_GE(avformat_write_header(out.oc, nullptr), 0);
  auto *info = static_cast<TOutputFrameInfo *>(out.oc->priv_data);
  EXPECT_EQ(adapter.FrameInfo(), info);
  ASSERT_GE(out.WriteFrame(0), 0);
  ASSERT_GE(out.WriteFrame(1, 1000), 0);
  // The packet is only lent to the event. (The record itself goes with the
  // trailer, which frees the muxer's private data.)
  EXPECT_EQ(info->Packet, nullptr);
  ASSERT_GE(av_write_trailer(out.oc), 0);

  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].kind, "header");
  EXPECT_EQ(events[3].kind, "close");
  for (int i = 0; i < 2; ++i) {
    const Event &e = events[1 + i];
    EXPECT_EQ(e.kind, "frame");
    EXPECT_EQ(e.info.FrameNumber, i + 1);
    EXPECT_EQ(e.info.Width, 320);
    EXPECT_EQ(e.info.Height, 240);
    EXPECT_EQ(e.info.PixFmt, AV_PIX_FMT_BGR24);
    EXPECT_EQ(e.info.FormatContext, out.oc);
    EXPECT_EQ(e.info.Adapter, &adapter);
  }
  EXPECT_EQ(events[1].packetSize, 230400);
  EXPECT_EQ(events[2].packetSize, 1000);
  for (const Event &e : events) EXPECT_EQ(e.sender, &adapter);
  EXPECT_EQ(TakeFrameOutputError(), "");
}

// Output names that are no live adapter are refused with FFmpeg's EINVAL and
// never read: plain garbage, 0, a number too long for a pointer, an adapter
// already destroyed, another object, signs and blanks.
TEST(FrameOutput, ForgedAddressesAreRefused) {
  const char *kParse = "Could not parse FrameOutputAdapter: \"%s\", it should be address of FrameOutputAdapter";
  const char *kInvalid = "Invalid FrameOutputAdapter";
  std::string freed;
  {
    TFrameOutputAdapter gone;
    freed = AddressOf(&gone);
  }
  int notAnAdapter = 0;
  const struct {
    std::string url;
    bool parses;
  } cases[] = {
      {"abc", false},
      {"0", true},
      {"123456789012345678901234567890", false},
      {"18446744073709551616", false},  // 2^64
      {freed, true},
      {AddressOf(&notAnAdapter), true},
      {"+" + AddressOf(&notAnAdapter), false},
      {" 12", false},
      {"12 ", false},
      {"", false},
  };
  bool called = false;
  TFrameOutputAdapter other;  // a live adapter that none of the names is
  other.SetOnWriteHeader([&](TObject *) { called = true; });
  for (const auto &c : cases) {
    ErrorLines lines;
    Output out(c.url);
    out.Add(AVMEDIA_TYPE_VIDEO);
    EXPECT_EQ(avformat_write_header(out.oc, nullptr), AVERROR(EINVAL)) << c.url;
    const std::string parse = Format(kParse, c.url.c_str());
    if (c.parses)
      EXPECT_TRUE(lines.Has(kInvalid)) << c.url;
    else
      EXPECT_TRUE(lines.Has(parse)) << c.url;
    EXPECT_EQ(static_cast<TOutputFrameInfo *>(out.oc->priv_data)->Adapter, nullptr);
  }
  EXPECT_FALSE(called);
}

TEST(FrameOutput, OnlyOneVideoStream) {
  TFrameOutputAdapter adapter;
  std::vector<Event> events;
  Record(adapter, events);
  for (AVMediaType second : {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO}) {
    Output out(AddressOf(&adapter));
    out.Add(AVMEDIA_TYPE_VIDEO);
    out.Add(second);
    EXPECT_LT(avformat_write_header(out.oc, nullptr), 0);
  }
  {
    Output out(AddressOf(&adapter));
    out.Add(AVMEDIA_TYPE_AUDIO);
    EXPECT_LT(avformat_write_header(out.oc, nullptr), 0);
  }
  EXPECT_TRUE(events.empty());
}

// An event's exception ends at the write routine: AVERROR_EXTERNAL, the
// message kept for the calling thread. A failed header lets no later event through;
// a failed frame still lets the close event come.
TEST(FrameOutput, EventExceptionsStopAtTheMuxer) {
  TFrameOutputAdapter adapter;
  std::vector<Event> events;
  Record(adapter, events);
  {
    adapter.SetOnWriteFrame([](TObject *, POutputFrameInfo) { throw Exception("frame refused"); });
    Output out(AddressOf(&adapter));
    out.Add(AVMEDIA_TYPE_VIDEO);
    ASSERT_GE(avformat_write_header(out.oc, nullptr), 0);
    EXPECT_EQ(out.WriteFrame(0), AVERROR_EXTERNAL);
    EXPECT_EQ(TakeFrameOutputError(), "frame refused");
    EXPECT_EQ(TakeFrameOutputError(), "");
    EXPECT_GE(av_write_trailer(out.oc), 0);
  }
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].kind, "close");

  events.clear();
  Record(adapter, events);
  adapter.SetOnWriteHeader([](TObject *) { throw std::runtime_error("no header"); });
  {
    Output out(AddressOf(&adapter));
    out.Add(AVMEDIA_TYPE_VIDEO);
    EXPECT_EQ(avformat_write_header(out.oc, nullptr), AVERROR_EXTERNAL);
    EXPECT_EQ(TakeFrameOutputError(), "no header");
    // Even a caller that goes on anyway reaches no event.
    AVPacket *pkt = av_packet_alloc();
    EXPECT_EQ(rawframe_write_packet(out.oc, pkt), AVERROR(EINVAL));
    EXPECT_EQ(rawframe_write_trailer(out.oc), AVERROR(EINVAL));
    av_packet_free(&pkt);
  }
  EXPECT_TRUE(events.empty());

  Record(adapter, events);
  adapter.SetOnWriteClose([](TObject *) { throw 42; });
  {
    Output out(AddressOf(&adapter));
    out.Add(AVMEDIA_TYPE_VIDEO);
    ASSERT_GE(avformat_write_header(out.oc, nullptr), 0);
    EXPECT_EQ(av_write_trailer(out.oc), AVERROR_EXTERNAL);
    EXPECT_EQ(TakeFrameOutputError(), "Unknown exception");
  }
}

// An adapter destroyed while an output still names it: the output's later
// writes are refused, never delivered to freed memory.
TEST(FrameOutput, WritesAfterTheAdapterIsGoneAreRefused) {
  auto *adapter = new TFrameOutputAdapter;
  std::vector<Event> events;
  Record(*adapter, events);
  Output out(AddressOf(adapter));
  out.Add(AVMEDIA_TYPE_VIDEO);
  ASSERT_GE(avformat_write_header(out.oc, nullptr), 0);
  delete adapter;
  TFrameOutputAdapter successor;  // may well take the same address
  bool called = false;
  successor.SetOnWriteFrame([&](TObject *, POutputFrameInfo) { called = true; });
  EXPECT_EQ(out.WriteFrame(0), AVERROR(EINVAL));
  EXPECT_EQ(av_write_trailer(out.oc), AVERROR(EINVAL));
  EXPECT_FALSE(called);
  EXPECT_EQ(events.size(), 1u);
}

// One adapter serving outputs on several threads at once.
TEST(FrameOutput, OneAdapterSeveralOutputs) {
  auto *adapter = new TFrameOutputAdapter;
  std::atomic<int> frames{0};
  adapter->SetOnWriteFrame([&](TObject *, POutputFrameInfo info) {
    EXPECT_EQ(info->Adapter, adapter);
    frames.fetch_add(1);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      Output out(AddressOf(adapter));
      out.Add(AVMEDIA_TYPE_VIDEO, 16, 16);
      ASSERT_GE(avformat_write_header(out.oc, nullptr), 0);
      for (int i = 0; i < 50; ++i) ASSERT_GE(out.WriteFrame(i, 16), 0);
      ASSERT_GE(av_write_trailer(out.oc), 0);
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(frames.load(), 200);
  EXPECT_NE(adapter->FrameInfo(), nullptr);
  delete adapter;
}

// Destroying an adapter waits for its event that runs on another thread.
TEST(FrameOutput, DestructionWaitsForARunningEvent) {
  auto *adapter = new TFrameOutputAdapter;
  std::atomic<bool> inEvent{false}, release{false}, deleted{false}, deletedInEvent{false};
  adapter->SetOnWriteFrame([&](TObject *, POutputFrameInfo) {
    inEvent = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    deletedInEvent = deleted.load();
  });
  Output out(AddressOf(adapter));
  out.Add(AVMEDIA_TYPE_VIDEO, 16, 16);
  ASSERT_GE(avformat_write_header(out.oc, nullptr), 0);
  std::thread writer([&] { EXPECT_GE(out.WriteFrame(0, 16), 0); });
  while (!inEvent) std::this_thread::yield();
  std::thread destroyer([&] {
    delete adapter;
    deleted = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(deleted.load());
  release = true;
  writer.join();
  destroyer.join();
  EXPECT_FALSE(deletedInEvent.load());
  EXPECT_EQ(av_write_trailer(out.oc), AVERROR(EINVAL));
}

}  // namespace
}  // namespace quillon
