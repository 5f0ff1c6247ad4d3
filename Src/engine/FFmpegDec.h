// The decoder stage of a transcoding task: decoders of input streams, which
// turn a demuxer's packets into frames for the filter graphs, and loopback
// decoders (-dec), which decode what an encoder of the same task produced.
// This file pair covers creating, opening and freeing decoders and their
// hardware acceleration (device choice and format negotiation), and the
// decoder thread: decoding, the time stamps of decoded audio and video,
// subtitles with duration fixing, the task's input hooks, the end-of-stream
// frame and the decode error rate.
//
// FFmpeg counterpart: fftools/ffmpeg_dec.c.
//
// Threads: dec_init, dec_create and dec_filter_add run on the thread that
// parses the task's command line, before any thread of the task exists; a
// loopback decoder opens on its own decoder thread when its first packet
// arrives; get_format runs on the decoder's thread (inside libavcodec);
// dec_free runs in the task's clean-up, after the scheduler has joined the
// decoder threads. Once its thread runs, a decoder's record, codec context
// and working objects are touched by that thread alone; the input hooks are
// called on it, and the task's decoder threads take the task's input hook
// buffer one at a time (FInputHookLock).
//
// Owns: each DecoderPriv owns its codec context, its working frame and
// packet, the options a loopback decoder opens with, the frames of subtitle
// duration fixing and its parent's name. A hardware device the decoder uses
// is held by the codec context's own reference; the device list's reference
// that the look-up handed out is given back at once.
#pragma once

#include <cstdint>

#include "FFmpeg.h"
#include "FFmpegHeader.h"
#include "AVHeaders.h"

namespace quillon {
inline namespace FFmpegDec {

// One decoder; the same object as its TDecoder (a PDecoder and the record's
// address are the same pointer).
struct DecoderPriv {
  TDecoder dec;

  AVCodecContext *dec_ctx;  // owned
  AVFrame *frame;           // working frame, owned
  AVPacket *pkt;            // working packet, owned

  AVRational sar_override;  // forced onto every video frame when its numerator is not 0
  AVRational framerate_in;  // frame rate from the input options
  int flags;                // DECODER_FLAG_* bits

  AVPixelFormat hwaccel_pix_fmt;  // chosen in format negotiation; AV_PIX_FMT_NONE until then
  THWAccelID hwaccel_id;
  AVHWDeviceType hwaccel_device_type;
  AVPixelFormat hwaccel_output_format;

  // Time-stamp state of the decoded frames.
  int64_t last_frame_pts;
  int64_t last_frame_duration_est;
  AVRational last_frame_tb;
  int64_t last_filter_in_rescale_delta;
  int last_frame_sample_rate;

  // Subtitle-duration fixing only.
  AVFrame *sub_prev[2];
  AVFrame *sub_heartbeat;

  Scheduler *sch;
  int sch_idx;

  int index;  // position in the task's loopback decoders; -1 for an input stream's decoder

  void *log_parent;    // the logging context named as this decoder's parent
  char log_name[32];   // "dec:" and the codec's name
  char *parent_name;   // owned; the name given in the options, or ""

  // What a loopback decoder opens with once its first packet arrives.
  struct {
    AVDictionary *opts;  // owned
    const AVCodec *codec;
  } standalone_init;

  TCustomFFmpeg *Owner;
};

inline DecoderPriv *dp_from_dec(PDecoder d) { return reinterpret_cast<DecoderPriv *>(d); }

}  // namespace FFmpegDec
}  // namespace quillon
