// A bounded multi-stream queue between threads. A producer moves an object
// in under a stream index, a consumer moves the next object out; each stream
// can be finished from either side. Objects are moved, never copied: the
// queue keeps pooled objects that take over the content of the caller's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ObjPool.h"
#include "w32pthreads.h"

struct AVFifo;

namespace quillon {
inline namespace ThreadQueue {

// Moves the content of src into dst, leaving src blank.
using Tobj_moveCall = void (*)(void *dst, void *src);

// Bits of TThreadQueue::finished.
enum : int {
  FINISHED_SEND = 1,
  FINISHED_RECV = 2,
};

struct TFifoElem {
  void *obj;
  uint32_t stream_idx;
};

struct TThreadQueue {
  int *finished;
  uint32_t nb_streams;
  AVFifo *fifo;
  TObjPool *obj_pool;
  Tobj_moveCall obj_move;
  pthread_mutex_t lock;
  pthread_cond_t cond;
};

// A queue of nb_streams (at least 1) streams holding queue_size entries, or
// nullptr. The queue owns obj_pool once this succeeds; on nullptr the caller
// still does.
TThreadQueue *tq_alloc(uint32_t nb_streams, size_t queue_size, TObjPool *obj_pool, Tobj_moveCall obj_move);
// Releases what is still queued, frees the queue and its pool; *tq becomes
// nullptr.
void tq_free(TThreadQueue **tq);

// Moves data's content in (data is left blank), waiting while the queue is
// full. 0; AVERROR_EOF when the receiver finished the stream (data is not
// taken); AVERROR(EINVAL) when the sender had already finished it;
// AVERROR(ENOMEM) when no object can be had.
int tq_send(TThreadQueue *tq, unsigned int stream_idx, void *data);
// The sender sends nothing more on that stream.
void tq_send_finish(TThreadQueue *tq, unsigned int stream_idx);

// Moves the next object's content into data, waiting while nothing is
// there. 0 with *stream_idx set; AVERROR_EOF with the index of a stream that
// has just ended, or with -1 when every stream has ended.
int tq_receive(TThreadQueue *tq, int *stream_idx, void *data);
// The receiver wants nothing more from that stream.
void tq_receive_finish(TThreadQueue *tq, unsigned int stream_idx);

}  // namespace ThreadQueue
}  // namespace quillon
