/*
 * Holds back the items of several streams until the slowest limiting stream has caught up. sq_send
 * moves an item into its stream's FIFO and raises that stream's head_ts; the smallest head among
 * the limiting streams is the queue head, and sq_receive normally lets out only what ends no later
 * than it. finish_stream closes a stream and, if it limits, those already at or past its end. A
 * FIFO entry is just a pointer to a pool object, which goes back to the pool once its content has
 * left.
 */
#include "SyncQueue.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <new>

#include "AVCodecStubs.h"
#include "AVUtilStubs.h"
#include "Assertions.h"
#include "FFUtils.h"

namespace quillon {
inline namespace SyncQueue {

namespace {

bool frame_null(const TSyncQueue *sq, TSyncQueueFrame frame) {
  return sq->type_ == SYNC_QUEUE_PACKETS ? frame.p == nullptr : frame.f == nullptr;
}

// Both move calls overwrite dst without freeing what it holds, so dst must be blank. src ends up
// blank but allocated, and its object stays with its owner.
void frame_move(const TSyncQueue *sq, TSyncQueueFrame dst, TSyncQueueFrame src) {
  if (sq->type_ == SYNC_QUEUE_PACKETS)
    av_packet_move_ref(dst.p, src.p);
  else
    av_frame_move_ref(dst.f, src.f);
}

// The pool gets a local copy of the pointer, so the caller's union is cleared separately and
// cannot go on naming a released object.
void frame_release(TSyncQueue *sq, TSyncQueueFrame *frame) {
  void *obj = sq->type_ == SYNC_QUEUE_PACKETS ? static_cast<void *>(frame->p) : static_cast<void *>(frame->f);
  objpool_release(sq->pool, &obj);
  frame->p = nullptr;
  frame->f = nullptr;
}

// Packets count as 0 samples, and so do video frames, whose nb_samples is 0. A nonzero result
// therefore marks audio.
int frame_samples(const TSyncQueue *sq, TSyncQueueFrame frame) {
  return sq->type_ == SYNC_QUEUE_PACKETS ? 0 : frame.f->nb_samples;
}

// End time of a queued item in its own time base; with nb_samples > 0 a
// frame is taken to hold that many samples. An item without pts has no
// known end.
int64_t frame_end(const TSyncQueue *sq, TSyncQueueFrame frame, int nb_samples) {
  if (sq->type_ == SYNC_QUEUE_PACKETS) {
    if (frame.p->pts == AV_NOPTS_VALUE)
      return AV_NOPTS_VALUE;
    return frame.p->pts + frame.p->duration;
  }
  if (frame.f->pts == AV_NOPTS_VALUE)
    return AV_NOPTS_VALUE;
  if (nb_samples) {
    // For example, 1024 samples at 48000 Hz in a time base of 1/1000 last 21.33 units, rounded to
    // 21.
    int64_t d = av_rescale_q(nb_samples, AVRational{1, frame.f->sample_rate}, frame.f->time_base);
    return frame.f->pts + d;
  }
  return frame.f->pts + frame.f->duration;
}

// Switches the stream to the time base of an arriving item. It has to run before the item is
// written to the FIFO, or the emptiness check would trip over the item itself.
void tb_update(const TSyncQueue *sq, TSyncQueueStream *st, TSyncQueueFrame frame) {
  AVRational tb = sq->type_ == SYNC_QUEUE_PACKETS ? frame.p->time_base : frame.f->time_base;

  QUILLON_ASSERT(tb.num > 0 && tb.den > 0, "SyncQueue");

  if (tb.num == st->tb.num && tb.den == st->tb.den)
    return;

  // Queued items carry the old time base: it may only change while none are.
  QUILLON_ASSERT(av_fifo_can_read(st->fifo) == 0, "SyncQueue");

  // The head keeps its instant and only changes units: 500 in 1/1000 becomes 45000 in 1/90000.
  if (st->head_ts != AV_NOPTS_VALUE)
    st->head_ts = av_rescale_q(st->head_ts, st->tb, tb);

  st->tb = tb;
}

// Closes a stream for input; entries already queued stay in its FIFO. A limiting stream that ends
// without a head_ts sets no bound for the others.
void finish_stream(TSyncQueue *sq, unsigned int stream_idx) {
  TSyncQueueStream *st = &sq->streams[stream_idx];

  if (!st->finished)
    av_log(sq->logctx, AV_LOG_DEBUG, "sq: finish %u; head ts %s\n", stream_idx,
           av_ts2timestr(st->head_ts, st->tb));

  st->finished = 1;

  if (st->limiting && st->head_ts != AV_NOPTS_VALUE) {
    // The finished limiting stream that ends first bounds every other one.
    if (sq->head_finished_stream < 0 ||
        av_compare_ts(st->head_ts, st->tb, sq->streams[sq->head_finished_stream].head_ts,
                      sq->streams[sq->head_finished_stream].tb) < 0)
      sq->head_finished_stream = static_cast<int>(stream_idx);

    // Streams already at or past it take nothing more.
    st = &sq->streams[sq->head_finished_stream];
    // With a bound at 5 s, a stream whose head is at 5.2 s is finished here, while one at 4.9 s
    // goes on until stream_update_ts sees it reach 5 s. Setting the flag directly is enough: these
    // heads are not smaller than the bound, so they cannot replace it.
    for (unsigned int i = 0; i < sq->nb_streams; i++) {
      TSyncQueueStream *st1 = &sq->streams[i];
      if (st != st1 && st1->head_ts != AV_NOPTS_VALUE &&
          av_compare_ts(st->head_ts, st->tb, st1->head_ts, st1->tb) <= 0) {
        if (!st1->finished)
          av_log(sq->logctx, AV_LOG_DEBUG, "sq: finish secondary %u; head ts %s\n", i,
                 av_ts2timestr(st1->head_ts, st1->tb));
        st1->finished = 1;
      }
    }
  }

  for (unsigned int i = 0; i < sq->nb_streams; i++)
    if (!sq->streams[i].finished)
      return;

  sq->finished = 1;
  av_log(sq->logctx, AV_LOG_DEBUG, "sq: finish queue\n");
}

// Keeps head_stream on the limiting stream with the smallest head_ts: with heads at 3 s, 1 s and 2
// s it is the second one.
void queue_head_update(TSyncQueue *sq) {
  QUILLON_ASSERT(sq->have_limiting, "SyncQueue");

  if (sq->head_stream < 0) {
    // Nothing to choose from until every limiting stream has a head.
    for (unsigned int i = 0; i < sq->nb_streams; i++) {
      const TSyncQueueStream *st = &sq->streams[i];
      if (st->limiting && st->head_ts == AV_NOPTS_VALUE)
        return;
    }

    // The first limiting stream is only a starting point for the search below.
    for (unsigned int i = 0; i < sq->nb_streams; i++) {
      if (sq->streams[i].limiting) {
        sq->head_stream = static_cast<int>(i);
        break;
      }
    }
    QUILLON_ASSERT(sq->head_stream >= 0, "SyncQueue");
  }

  // The comparison needs a head_ts in each limiting stream. The check above establishes that once,
  // when the head is first chosen, so limiting streams have to be added before items are sent. On
  // a tie the current head stays.
  for (unsigned int i = 0; i < sq->nb_streams; i++) {
    const TSyncQueueStream *st_head = &sq->streams[sq->head_stream];
    const TSyncQueueStream *st = &sq->streams[i];
    if (st->limiting && av_compare_ts(st->head_ts, st->tb, st_head->head_ts, st_head->tb) < 0)
      sq->head_stream = static_cast<int>(i);
  }
}

// Raises the head of a stream and never lowers it: an item that ends earlier than a previous one
// changes nothing here.
void stream_update_ts(TSyncQueue *sq, unsigned int stream_idx, int64_t ts) {
  TSyncQueueStream *st = &sq->streams[stream_idx];

  if (ts == AV_NOPTS_VALUE || (st->head_ts != AV_NOPTS_VALUE && st->head_ts >= ts))
    return;

  st->head_ts = ts;

  // Past the end of a finished limiting stream: this one is done too.
  if (sq->head_finished_stream >= 0) {
    const TSyncQueueStream *st_fin = &sq->streams[sq->head_finished_stream];
    if (av_compare_ts(st_fin->head_ts, st_fin->tb, ts, st->tb) <= 0)
      finish_stream(sq, stream_idx);
  }

  // Only the head stream moving on can change which stream is the head.
  if (st->limiting && (sq->head_stream < 0 || sq->head_stream == static_cast<int>(stream_idx)))
    queue_head_update(sq);
}

// Overflow heartbeat: when the chosen stream (with -1, the one whose head is
// furthest on) holds more than buf_size_us between its oldest queued item and
// its head, move the heads of the streams that hold it back just past its
// oldest item. True when it did so.
bool overflow_heartbeat(TSyncQueue *sq, int stream_idx) {
  if (stream_idx < 0) {
    int64_t tmp_ts = AV_NOPTS_VALUE;
    AVRational tmp_tb = {0, 1};

    for (unsigned int i = 0; i < sq->nb_streams; i++) {
      const TSyncQueueStream *st = &sq->streams[i];
      if (st->head_ts != AV_NOPTS_VALUE &&
          (tmp_ts == AV_NOPTS_VALUE || av_compare_ts(tmp_ts, tmp_tb, st->head_ts, st->tb) < 0)) {
        tmp_ts = st->head_ts;
        tmp_tb = st->tb;
        stream_idx = static_cast<int>(i);
      }
    }

    if (stream_idx < 0)
      return false;
  }

  const TSyncQueueStream *st = &sq->streams[stream_idx];

  int64_t tail_ts = AV_NOPTS_VALUE;
  TSyncQueueFrame frame;
  // Entries without a pts are passed over until one has a known end or av_fifo_peek runs past the
  // last entry.
  for (size_t i = 0; tail_ts == AV_NOPTS_VALUE && av_fifo_peek(st->fifo, &frame, 1, i) >= 0; i++)
    tail_ts = frame_end(sq, frame, 0);

  // With a buf_size_us of 10000000 and a time base of 1/1000, a tail at 1000 and a head at 12000
  // are 11 s apart, so the heartbeat goes ahead.
  if (tail_ts == AV_NOPTS_VALUE || tail_ts >= st->head_ts ||
      av_rescale_q(st->head_ts - tail_ts, st->tb, AV_TIME_BASE_Q) < sq->buf_size_us)
    return false;

  // A time stamp just past the tail lets the tail leave.
  tail_ts++;

  for (unsigned int i = 0; i < sq->nb_streams; i++) {
    const TSyncQueueStream *st1 = &sq->streams[i];

    if (st1 == st || st1->finished ||
        (st1->head_ts != AV_NOPTS_VALUE && av_compare_ts(tail_ts, st->tb, st1->head_ts, st1->tb) <= 0))
      continue;

    // Rescaling to a coarser time base can round down: 1001 in 1/1000 gives 25 in 1/25. If the
    // head is already 25, stream_update_ts would ignore that value, so at least head_ts + 1 is
    // used.
    int64_t ts = av_rescale_q(tail_ts, st->tb, st1->tb);
    if (st1->head_ts != AV_NOPTS_VALUE)
      ts = std::max(st1->head_ts + 1, ts);

    av_log(sq->logctx, AV_LOG_DEBUG, "sq: %u overflow heardbeat %s -> %s\n", i,
           av_ts2timestr(st1->head_ts, st1->tb), av_ts2timestr(ts, st1->tb));

    // The made-up time stamp is handled like a real one, so it can also move the queue head or
    // finish the stream.
    stream_update_ts(sq, i, ts);
  }

  return true;
}

// Meant for audio, where linesize[0] is the size of every plane. offset_audio shifts all planes by
// the same amount, so only data[0] is tested. With a mask of 63, address and size must be
// multiples of 64 and the size at least 64.
bool frame_aligned(const TSyncQueue *sq, const AVFrame *frame) {
  return !(reinterpret_cast<uintptr_t>(frame->data[0]) & sq->align_mask) &&
         !(static_cast<uintptr_t>(frame->linesize[0]) & sq->align_mask) &&
         static_cast<uintptr_t>(frame->linesize[0]) > sq->align_mask;
}

// Drops the first nb_samples samples of a queued audio frame.
void offset_audio(AVFrame *f, int nb_samples) {
  const int planar = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(f->format));
  const int planes = planar ? f->ch_layout.nb_channels : 1;
  const int bps = av_get_bytes_per_sample(static_cast<AVSampleFormat>(f->format));
  // Planar data has one plane per channel, interleaved data a single plane with all channels.
  // Dropping 1000 samples of 16-bit stereo skips 2000 bytes in each of two planes, or 4000 bytes
  // in the single one.
  const size_t offset = static_cast<size_t>(nb_samples) * bps * (planar ? 1 : f->ch_layout.nb_channels);

  // At least one sample must remain; a frame that is used up whole is released by the caller
  // instead.
  QUILLON_ASSERT(nb_samples < f->nb_samples, "SyncQueue");
  QUILLON_ASSERT(bps > 0, "SyncQueue");

  // data mirrors only the first AV_NUM_DATA_POINTERS planes, the rest being reachable through
  // extended_data alone. Where extended_data points at data itself, the assignment changes
  // nothing, so the offset is not added twice.
  for (int i = 0; i < planes; i++) {
    f->extended_data[i] += offset;
    if (i < AV_NUM_DATA_POINTERS)
      f->data[i] = f->extended_data[i];
  }
  f->linesize[0] -= static_cast<int>(offset);
  f->nb_samples -= nb_samples;
  f->duration = av_rescale_q(f->nb_samples, AVRational{1, f->sample_rate}, f->time_base);
  // The start moves on by the time that was cut off: at 48000 Hz in 1/48000, cutting 1000 of 1024
  // samples at pts 0 leaves pts 1000 and duration 24.
  f->pts += av_rescale_q(nb_samples, AVRational{1, f->sample_rate}, f->time_base);
}

// Builds an output of exactly nb_samples samples from the head of the
// stream's FIFO.
int receive_samples(TSyncQueue *sq, TSyncQueueStream *st, AVFrame *dst, int nb_samples) {
  TSyncQueueFrame src;
  int ret;

  QUILLON_ASSERT(st->samples_queued >= nb_samples, "SyncQueue");

  ret = av_fifo_peek(st->fifo, &src, 1, 0);
  QUILLON_ASSERT(ret >= 0, "SyncQueue");

  // The first frame alone is enough and its data suits the encoder: hand out
  // a reference to its start and keep the rest queued.
  if (src.f->nb_samples > nb_samples && frame_aligned(sq, src.f)) {
    // The reference has to be taken first: it copies the pointers to the current start, which
    // offset_audio then moves forward in the queued frame. Both frames share the buffers and no
    // sample is copied.
    ret = av_frame_ref(dst, src.f);
    if (ret < 0)
      return ret;

    dst->nb_samples = nb_samples;
    offset_audio(src.f, nb_samples);
    st->samples_queued -= nb_samples;

    dst->duration = av_rescale_q(nb_samples, AVRational{1, dst->sample_rate}, dst->time_base);
    return 0;
  }

  // Otherwise gather the samples into a new frame.
  ret = av_channel_layout_copy(&dst->ch_layout, &src.f->ch_layout);
  if (ret < 0)
    goto fail;

  dst->format = src.f->format;
  dst->nb_samples = nb_samples;

  // The format, sample count and channel layout set above decide the size of the planes, so they
  // must be in place before this call.
  ret = av_frame_get_buffer(dst, 0);
  if (ret < 0)
    goto fail;

  // Brings over the pts, time base and sample rate of the oldest frame, so the output starts where
  // its first sample does.
  ret = av_frame_copy_props(dst, src.f);
  if (ret < 0)
    goto fail;

  // From here nb_samples counts what has been filled and serves as the write position. For 1024
  // samples out of two queued frames of 600, the loop copies 600 and then 424, leaving 176 in the
  // second frame.
  dst->nb_samples = 0;
  while (dst->nb_samples < nb_samples) {
    ret = av_fifo_peek(st->fifo, &src, 1, 0);
    QUILLON_ASSERT(ret >= 0, "SyncQueue");
    // Every frame of a stream has the output's layout: a sample copy across
    // formats would read out of bounds.
    QUILLON_ASSERT(src.f->format == dst->format &&
                       src.f->ch_layout.nb_channels == dst->ch_layout.nb_channels,
                   "SyncQueue");

    const int to_copy = std::min(nb_samples - dst->nb_samples, src.f->nb_samples);

    av_samples_copy(dst->extended_data, src.f->extended_data, dst->nb_samples, 0, to_copy,
                    dst->ch_layout.nb_channels, static_cast<AVSampleFormat>(dst->format));

    if (to_copy < src.f->nb_samples) {
      offset_audio(src.f, to_copy);
    } else {
      // The entry was only peeked, so the object must go back to the pool and the entry must leave
      // the FIFO; otherwise the next peek would return a released object.
      av_frame_unref(src.f);
      frame_release(sq, &src);
      av_fifo_drain2(st->fifo, 1);
    }
    st->samples_queued -= to_copy;

    dst->nb_samples += to_copy;
  }

  dst->duration = av_rescale_q(nb_samples, AVRational{1, dst->sample_rate}, dst->time_base);
  return 0;

// The jumps here all come before the copy loop, so on failure no queued sample has been consumed.
fail:
  av_frame_unref(dst);
  return ret;
}

int receive_for_stream(TSyncQueue *sq, unsigned int stream_idx, TSyncQueueFrame frame) {
  TSyncQueueStream *st_head = sq->head_stream >= 0 ? &sq->streams[sq->head_stream] : nullptr;
  TSyncQueueStream *st = &sq->streams[stream_idx];

  // With frame_samples 0 any queued entry will do. A fixed frame size waits for enough samples, or
  // for the end of the stream.
  if (av_fifo_can_read(st->fifo) && (st->samples_queued >= st->frame_samples || st->finished)) {
    int nb_samples = st->frame_samples;
    TSyncQueueFrame peek;
    int64_t ts;
    // Starts as "too late", so an item with a time stamp is held while no queue head exists,
    // unless no stream limits.
    int cmp = 1;

    // The last output takes what is left: with a frame size of 1024 and 300 samples queued it
    // carries 300.
    if (st->finished)
      nb_samples = static_cast<int>(std::min<int64_t>(nb_samples, st->samples_queued));

    av_fifo_peek(st->fifo, &peek, 1, 0);
    // The end of the output is what counts, not that of the first entry, which may hold more or
    // fewer samples than nb_samples.
    ts = frame_end(sq, peek, nb_samples);

    // Nothing may end after the queue head.
    if (ts != AV_NOPTS_VALUE && st_head)
      cmp = av_compare_ts(ts, st->tb, st_head->head_ts, st_head->tb);

    // Items without time stamps pass, and everything passes when no
    // stream limits.
    if (cmp <= 0 || ts == AV_NOPTS_VALUE || !sq->have_limiting) {
      if (nb_samples && (nb_samples != peek.f->nb_samples || !frame_aligned(sq, peek.f))) {
        int ret = receive_samples(sq, st, frame.f, nb_samples);
        if (ret < 0)
          return ret;
      } else {
        // Read before the move, which blanks the queued object together with its sample count.
        const int samples = frame_samples(sq, peek);
        frame_move(sq, frame, peek);
        frame_release(sq, &peek);
        av_fifo_drain2(st->fifo, 1);
        QUILLON_ASSERT(st->samples_queued >= samples, "SyncQueue");
        st->samples_queued -= samples;
      }

      av_log(sq->logctx, AV_LOG_DEBUG, "sq: receive %u ts %s queue head %d ts %s\n", stream_idx,
             av_ts2timestr(frame_end(sq, frame, 0), st->tb), sq->head_stream,
             st_head ? av_ts2timestr(st_head->head_ts, st_head->tb) : "N/A");

      return 0;
    }
  }

  // Once the whole queue is finished, entries still held back by the head test are no longer
  // handed out: the answer is AVERROR_EOF although the FIFO is not empty.
  return (sq->finished || (st->finished && !av_fifo_can_read(st->fifo))) ? AVERROR_EOF : AVERROR(EAGAIN);
}

int receive_internal(TSyncQueue *sq, int stream_idx, TSyncQueueFrame frame) {
  unsigned int nb_eof = 0;
  int ret;

  QUILLON_ASSERT(stream_idx < 0 || static_cast<unsigned int>(stream_idx) < sq->nb_streams, "SyncQueue");

  // Output for one stream.
  if (stream_idx >= 0) {
    ret = receive_for_stream(sq, static_cast<unsigned int>(stream_idx), frame);
    return ret < 0 ? ret : stream_idx;
  }

  // Output for any stream, first come in index order.
  for (unsigned int i = 0; i < sq->nb_streams; i++) {
    ret = receive_for_stream(sq, i, frame);
    // One stream that is done or has to wait does not stop the search, while any other error goes
    // straight to the caller.
    if (ret == AVERROR_EOF || ret == AVERROR(EAGAIN)) {
      nb_eof += (ret == AVERROR_EOF);
      continue;
    }
    return ret < 0 ? ret : static_cast<int>(i);
  }

  // A queue without streams also answers AVERROR_EOF, as 0 equals 0.
  return nb_eof == sq->nb_streams ? AVERROR_EOF : AVERROR(EAGAIN);
}

}  // namespace

int sq_send(TSyncQueue *sq, unsigned int stream_idx, TSyncQueueFrame frame) {
  QUILLON_ASSERT(stream_idx < sq->nb_streams, "SyncQueue");
  TSyncQueueStream *st = &sq->streams[stream_idx];

  if (frame_null(sq, frame)) {
    av_log(sq->logctx, AV_LOG_DEBUG, "sq: %u EOF\n", stream_idx);
    finish_stream(sq, stream_idx);
    return 0;
  }
  // An item sent after the end stays with the caller, whereas a repeated nullptr is taken above
  // and returns 0.
  if (st->finished)
    return AVERROR_EOF;

  tb_update(sq, st, frame);

  void *obj = nullptr;
  int ret = objpool_get(sq->pool, &obj);
  if (ret < 0)
    return ret;
  TSyncQueueFrame dst;
  if (sq->type_ == SYNC_QUEUE_PACKETS)
    dst.p = static_cast<AVPacket *>(obj);
  else
    dst.f = static_cast<AVFrame *>(obj);

  frame_move(sq, dst, frame);

  const int nb_samples = frame_samples(sq, dst);
  // Audio frame durations follow from their sample count.
  if (nb_samples) {
    QUILLON_ASSERT(dst.f->sample_rate > 0, "SyncQueue");
    dst.f->duration = av_rescale_q(nb_samples, AVRational{1, dst.f->sample_rate}, dst.f->time_base);
  }

  const int64_t ts = frame_end(sq, dst, 0);

  av_log(sq->logctx, AV_LOG_DEBUG, "sq: send %u ts %s\n", stream_idx, av_ts2timestr(ts, st->tb));

  ret = av_fifo_write(st->fifo, &dst, 1);
  if (ret < 0) {
    // Gives the content back before the pool object goes, so after a failed write the caller still
    // has its item.
    frame_move(sq, frame, dst);
    frame_release(sq, &dst);
    return ret;
  }

  // The head is raised only after the write has succeeded, so a failed send does not let other
  // streams advance.
  stream_update_ts(sq, stream_idx, ts);

  st->samples_queued += nb_samples;
  st->samples_sent += nb_samples;

  // With a fixed frame size the limit counts output frames, and only full ones: 2548 samples sent
  // at 1024 per frame make 2.
  if (st->frame_samples)
    st->frames_sent = st->samples_sent / st->frame_samples;
  else
    st->frames_sent++;

  if (st->frames_sent >= st->frames_max) {
    av_log(sq->logctx, AV_LOG_DEBUG, "sq: %u frames_max %" PRId64 " reached\n", stream_idx, st->frames_max);
    finish_stream(sq, stream_idx);
  }

  return 0;
}

// The heartbeat is tried once per call. If the retry yields nothing either, the caller gets
// AVERROR(EAGAIN) and has to send more first.
int sq_receive(TSyncQueue *sq, int stream_idx, TSyncQueueFrame frame) {
  int ret = receive_internal(sq, stream_idx, frame);

  // A stall with a stream far behind: let the laggards' heads move on and try
  // once more.
  if (ret == AVERROR(EAGAIN) && overflow_heartbeat(sq, stream_idx))
    ret = receive_internal(sq, stream_idx, frame);

  return ret;
}

// Moves all streams into a larger array, so pointers to a TSyncQueueStream do not survive this
// call. The old array is deleted only when nothing can fail any more, which leaves the queue
// unchanged on ENOMEM.
int sq_add_stream(TSyncQueue *sq, int limiting) {
  auto *streams = new (std::nothrow) TSyncQueueStream[sq->nb_streams + 1];
  if (!streams)
    return AVERROR(ENOMEM);
  if (sq->nb_streams)
    std::memcpy(streams, sq->streams, sizeof(*streams) * sq->nb_streams);

  TSyncQueueStream *st = &streams[sq->nb_streams];
  std::memset(st, 0, sizeof(*st));

  st->fifo = av_fifo_alloc2(1, sizeof(TSyncQueueFrame), AV_FIFO_FLAG_AUTO_GROW);
  if (!st->fifo) {
    delete[] streams;
    return AVERROR(ENOMEM);
  }

  // Time stamps start in 1/1 until the first item says otherwise.
  st->tb = AVRational{1, 1};
  st->head_ts = AV_NOPTS_VALUE;
  st->frames_max = INT64_MAX;
  st->limiting = limiting;

  delete[] sq->streams;
  sq->streams = streams;
  sq->have_limiting |= limiting;

  return static_cast<int>(sq->nb_streams++);
}

// The limit also applies to what was sent before: a value at or below frames_sent, such as 0 on a
// new stream, finishes the stream at once.
void sq_limit_frames(TSyncQueue *sq, unsigned int stream_idx, int64_t frames) {
  QUILLON_ASSERT(stream_idx < sq->nb_streams, "SyncQueue");
  TSyncQueueStream *st = &sq->streams[stream_idx];

  st->frames_max = frames;
  if (st->frames_sent >= st->frames_max)
    finish_stream(sq, stream_idx);
}

void sq_frame_samples(TSyncQueue *sq, unsigned int stream_idx, int frame_samples) {
  QUILLON_ASSERT(sq->type_ == SYNC_QUEUE_FRAMES, "SyncQueue");
  QUILLON_ASSERT(stream_idx < sq->nb_streams, "SyncQueue");

  sq->streams[stream_idx].frame_samples = frame_samples;
  // An alignment of 64 gives the mask 63, whose bits frame_aligned tests. The mask is shared by
  // all streams of the queue.
  sq->align_mask = static_cast<uintptr_t>(av_cpu_max_align()) - 1;
}

TSyncQueue *sq_alloc(TSyncQueueType type, int64_t buf_size_us, void *logctx) {
  TSyncQueue *sq = new (std::nothrow) TSyncQueue{};
  if (!sq)
    return nullptr;

  sq->type_ = type;
  sq->buf_size_us = buf_size_us;
  sq->logctx = logctx;

  // 0 would name the first stream, so "none" has to be set explicitly after the zero
  // initialisation.
  sq->head_stream = -1;
  sq->head_finished_stream = -1;

  sq->pool = type == SYNC_QUEUE_PACKETS ? objpool_alloc_packets() : objpool_alloc_frames();
  if (!sq->pool) {
    delete sq;
    return nullptr;
  }

  return sq;
}

void sq_free(TSyncQueue **psq) {
  TSyncQueue *sq = *psq;
  if (!sq)
    return;

  // The entries have to go back before the pool is freed, since frame_release needs sq->pool.
  for (unsigned int i = 0; i < sq->nb_streams; i++) {
    TSyncQueueFrame frame;
    while (av_fifo_read(sq->streams[i].fifo, &frame, 1) >= 0)
      frame_release(sq, &frame);

    av_fifo_freep2(&sq->streams[i].fifo);
  }

  delete[] sq->streams;
  objpool_free(&sq->pool);

  delete sq;
  *psq = nullptr;
}

}  // namespace SyncQueue
}  // namespace quillon
