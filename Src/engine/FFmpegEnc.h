// The encoder stage of a transcoding task: one encoder per encoded output
// stream, which opens its codec from the first frame it is given, applies
// forced key frames, encodes, writes the encoder statistics (-stats_enc_pre,
// -stats_enc_post, -vstats) and hands the packets to the scheduler, which
// takes them to the stream's muxer or to a loopback decoder.
//
// FFmpeg counterpart: fftools/ffmpeg_enc.c.
//
// Threads: enc_alloc and enc_loopback run on the thread that parses the
// task's command line; enc_open runs on the thread that sends the encoder
// its first frame (a filter graph's or a decoder's thread), before the frame
// is queued, or for subtitle encoders on the encoder's own thread;
// encoder_thread and everything it calls on the encoder's own thread, which
// touches the codec context only after its first frame has arrived;
// enc_stats_write also on the muxer's thread (-stats_mux_pre); enc_free in
// the task's clean-up, after the scheduler has joined every stage.
//
// Owns: nothing beyond the Encoder record itself; the codec context and the
// statistics files belong to the output stream and the task. A hardware
// device context the codec uses is held by the codec context's own
// reference; the device list's reference that a look-up hands out is given
// back at once.
#pragma once

#include <cstdint>

#include "FFmpeg.h"
#include "FFmpegHeader.h"
#include "AVHeaders.h"

namespace quillon {
inline namespace FFmpegEnc {

// One encoder, held in its output stream's enc field.
struct Encoder {
  uint64_t data_size;        // bytes of every packet received from the codec
  uint64_t packets_encoded;  // packets received from the codec
  int opened;                // the codec is open
  int attach_par;            // the first packet carries the codec parameters (loopback decoding)
  Scheduler *sch;
  unsigned sch_idx;  // the encoder's index in the scheduler
};

// The hooks and previews that watch (and may change) what is encoded, called
// on the encoder's thread just before a frame goes to the codec: every video
// frame once its key-frame decision is made, every audio frame that passed
// the channel-count check. Both do nothing while the task has no hook or
// preview set.
void video_frame_hooks(POutputStream ost, AVFrame *frame);
void audio_output_hook(POutputStream ost, AVFrame *frame);

// The fill callback the audio preview gives its wave player (userdata: the
// task); runs on the player's refill thread. It waits for queued audio
// until the preview or the task ends, then writes silence.
extern "C" void wave_fill_callback(void *userdata, uint8_t *stream, int len);

}  // namespace FFmpegEnc
}  // namespace quillon
