// Interleaves the frames or packets of the streams of one output so that no
// stream runs ahead of the others by their time stamps; cuts audio into
// frames of a fixed number of samples; ends every stream when a limiting
// stream ends (-shortest) or reaches its frame limit; breaks a stall when a
// stream lags more than the allowed buffering behind. No lock of its own:
// the owner serialises every call.
#pragma once

#include <cstdint>

#include "AVHeaders.h"
#include "ObjPool.h"

namespace quillon {
inline namespace SyncQueue {

enum TSyncQueueType {
  SYNC_QUEUE_PACKETS = 0,
  SYNC_QUEUE_FRAMES = 1,
};

// A frame or a packet, by the queue's type; nullptr ends a stream.
union TSyncQueueFrame {
  AVFrame *f;
  AVPacket *p;
};

inline TSyncQueueFrame SQFRAME(AVFrame *frame) {
  TSyncQueueFrame r;
  r.f = frame;
  return r;
}

inline TSyncQueueFrame SQPKT(AVPacket *pkt) {
  TSyncQueueFrame r;
  r.p = pkt;
  return r;
}

struct TSyncQueueStream {
  AVFifo *fifo;             // of TSyncQueueFrame, grows as needed
  AVRational tb;            // time base of head_ts and of the queued items
  int64_t samples_queued;   // audio samples now in the FIFO
  int64_t head_ts;          // largest end time stamp seen, in tb
  int limiting;             // takes part in choosing the queue head
  int finished;             // nothing more is accepted
  int64_t frames_sent;
  int64_t samples_sent;
  int64_t frames_max;       // frame limit, INT64_MAX for none
  int frame_samples;        // fixed output frame size in samples, 0 for none
};

struct TSyncQueue {
  TSyncQueueType type_;
  void *logctx;
  int finished;              // every stream is finished
  int head_stream;           // limiting stream with the smallest head, or -1
  int head_finished_stream;  // finished limiting stream with the smallest head, or -1
  int64_t buf_size_us;       // buffering allowed before a stall is broken
  TSyncQueueStream *streams;
  unsigned int nb_streams;
  TObjPool *pool;            // frames or packets by type_
  int have_limiting;
  uintptr_t align_mask;      // largest platform alignment minus 1
};

TSyncQueue *sq_alloc(TSyncQueueType type, int64_t buf_size_us, void *logctx);
void sq_free(TSyncQueue **sq);

// Appends a stream; its index, or AVERROR(ENOMEM).
int sq_add_stream(TSyncQueue *sq, int limiting);
void sq_limit_frames(TSyncQueue *sq, unsigned int stream_idx, int64_t frames);
// Frame queues only: output frames of stream_idx carry exactly frame_samples
// samples (the last one the remainder).
void sq_frame_samples(TSyncQueue *sq, unsigned int stream_idx, int frame_samples);

// Takes over the frame's content (the caller's object is left blank), or
// with a nullptr frame ends the stream. 0; AVERROR_EOF when the stream is
// already finished (nothing is taken); another negative error code.
int sq_send(TSyncQueue *sq, unsigned int stream_idx, TSyncQueueFrame frame);
// Moves the next output of stream_idx (any stream with -1) into frame and
// returns its stream index; AVERROR(EAGAIN) when nothing may leave yet,
// AVERROR_EOF when the stream (with -1: every stream) is done.
int sq_receive(TSyncQueue *sq, int stream_idx, TSyncQueueFrame frame);

}  // namespace SyncQueue
}  // namespace quillon
