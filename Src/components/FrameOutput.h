// The frame output adapter and the five in-process raw muxers that feed it.
// A task whose output is one of "rawh263", "rawh264", "rawmjpeg", "rawyuv" or
// "rawrgb", with the decimal address of a live TFrameOutputAdapter as its
// output name, hands the header, every packet and the end of the stream to
// the adapter's events instead of writing a file.
//
// Threads: the header event runs on the thread that readies the output's last
// stream, frame events on the muxer thread, the close event on the thread
// that writes the trailer; none is marshalled to the main thread.
//
// The address in the output name is never trusted: it must be plain decimal
// digits naming an adapter that is registered (live) at every write. An
// adapter being destroyed waits for an event of it that is running on another
// thread; it must not be destroyed from inside one of its own events.
// An event's exception never unwinds through libavformat: the write routine
// logs it, keeps its message for the calling thread (TakeFrameOutputError)
// and returns AVERROR_EXTERNAL.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "AVHeaders.h"
#include "Classes.h"
#include "FFBaseComponent.h"

namespace quillon {
inline namespace FrameOutput {

class TFrameOutputAdapter;

// The muxers' private data, zero-filled by libavformat with the context.
struct TOutputFrameInfo {
  AVFormatContext *FormatContext;
  int PixFmt;   // AVPixelFormat of stream 0
  int Width;
  int Height;
  int FrameNumber;  // packets written so far; 1 during the first OnWriteFrame
  AVPacket *Packet;  // valid only during OnWriteFrame
  TFrameOutputAdapter *Adapter;
  // Private to the write routines: the registration the header found.
  uint64_t AdapterSerial;
};
using POutputFrameInfo = TOutputFrameInfo *;

using TWriteFrameEvent = std::function<void(TObject *Sender, POutputFrameInfo AFrameInfo)>;

class TFrameOutputAdapter : public TFFBaseComponent {
 public:
  explicit TFrameOutputAdapter(TComponent *AOwner = nullptr);
  ~TFrameOutputAdapter() override;

  // The record of the output the adapter served last (set by each header).
  // With several outputs it names only the latest one, and it is valid only
  // while that output's context lives.
  POutputFrameInfo FrameInfo() const { return FFrameInfo.load(std::memory_order_acquire); }

  const TNotifyEvent &OnWriteHeader() const { return FOnWriteHeader; }
  void SetOnWriteHeader(TNotifyEvent Value) { FOnWriteHeader = std::move(Value); }
  const TWriteFrameEvent &OnWriteFrame() const { return FOnWriteFrame; }
  void SetOnWriteFrame(TWriteFrameEvent Value) { FOnWriteFrame = std::move(Value); }
  const TNotifyEvent &OnWriteClose() const { return FOnWriteClose; }
  void SetOnWriteClose(TNotifyEvent Value) { FOnWriteClose = std::move(Value); }

 private:
  friend struct TAdapterAccess;
  std::atomic<POutputFrameInfo> FFrameInfo{nullptr};
  TNotifyEvent FOnWriteHeader;
  TWriteFrameEvent FOnWriteFrame;
  TNotifyEvent FOnWriteClose;
  uint64_t FSerial = 0;  // set by the registry
  int FBusy = 0;         // events running; guarded by the registry's lock
};

// Registers the five muxers with RegisterOutputFormat, in the order
// "rawh263", "rawh264", "rawmjpeg", "rawyuv", "rawrgb". Call once after the
// FFmpeg libraries are loaded and before the first task that uses them.
void RegisterFrameOutputFormats();

// The muxers' write routines (libavformat calls them; they never throw).
int rawframe_write_header(AVFormatContext *s);
int rawframe_write_packet(AVFormatContext *s, AVPacket *pkt);
int rawframe_write_trailer(AVFormatContext *s);

// The message of the last exception that an adapter's event raised on the
// calling thread (its write routine then returned AVERROR_EXTERNAL), and
// forgets it; empty when none did. The caller of av_write_frame or
// av_write_trailer that got AVERROR_EXTERNAL takes it on the same thread
// (libavformat frees the muxer's data with the trailer).
std::string TakeFrameOutputError();

// Whether s's format is one of the five muxers.
bool IsFrameOutputFormat(const AVOutputFormat *fmt);

}  // namespace FrameOutput
}  // namespace quillon
