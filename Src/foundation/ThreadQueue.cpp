/*
 * Passes objects between threads through one bounded FIFO that all streams share, under a single
 * mutex and condition variable. tq_send waits for room and moves the caller's content into a pool
 * object; tq_receive takes entries in order of arrival and moves the content out. The bits in
 * finished end a stream: after the send bit its queued entries still drain, after the receive bit
 * they are discarded.
 */
#include "ThreadQueue.h"

#include <new>

#include "AVUtilStubs.h"
#include "Assertions.h"
#include "AVHeaders.h"

namespace quillon {
inline namespace ThreadQueue {

TThreadQueue *tq_alloc(uint32_t nb_streams, size_t queue_size, TObjPool *obj_pool, Tobj_moveCall obj_move) {
  QUILLON_ASSERT(nb_streams >= 1, "ThreadQueue");
  TThreadQueue *tq = new (std::nothrow) TThreadQueue{};
  if (!tq)
    return nullptr;

  tq->finished = new (std::nothrow) int[nb_streams]();
  if (!tq->finished) {
    delete tq;
    return nullptr;
  }
  tq->nb_streams = nb_streams;

  // Without the auto-grow flag the FIFO stays bounded, which is what makes tq_send wait.
  tq->fifo = av_fifo_alloc2(queue_size, sizeof(TFifoElem), 0);
  if (!tq->fifo) {
    delete[] tq->finished;
    delete tq;
    return nullptr;
  }

  pthread_mutex_init(&tq->lock, nullptr);
  pthread_cond_init(&tq->cond, nullptr);
  tq->obj_pool = obj_pool;
  tq->obj_move = obj_move;
  return tq;
}

// Takes no lock and destroys it, so no other thread may still be using the queue.
void tq_free(TThreadQueue **ptq) {
  TThreadQueue *tq = *ptq;
  if (!tq)
    return;

  TFifoElem elem;
  while (av_fifo_read(tq->fifo, &elem, 1) >= 0)
    objpool_release(tq->obj_pool, &elem.obj);
  av_fifo_freep2(&tq->fifo);
  objpool_free(&tq->obj_pool);
  delete[] tq->finished;
  pthread_cond_destroy(&tq->cond);
  pthread_mutex_destroy(&tq->lock);
  delete tq;
  *ptq = nullptr;
}

int tq_send(TThreadQueue *tq, unsigned int stream_idx, void *data) {
  QUILLON_ASSERT(stream_idx < tq->nb_streams, "ThreadQueue");
  int *finished = &tq->finished[stream_idx];
  int ret;

  pthread_mutex_lock(&tq->lock);

  if (*finished & FINISHED_SEND) {
    ret = AVERROR(EINVAL);
    goto finish;
  }

  while (!(*finished & FINISHED_RECV) && !av_fifo_can_write(tq->fifo))
    pthread_cond_wait(&tq->cond, &tq->lock);

  if (*finished & FINISHED_RECV) {
    // With the send bit set as well, a further send on this stream gets AVERROR(EINVAL).
    ret = AVERROR_EOF;
    *finished |= FINISHED_SEND;
  } else {
    TFifoElem elem = {nullptr, stream_idx};
    ret = objpool_get(tq->obj_pool, &elem.obj);
    if (ret < 0)
      goto finish;

    tq->obj_move(elem.obj, data);

    // The lock has been held since room was seen, so the write has its place.
    ret = av_fifo_write(tq->fifo, &elem, 1);
    QUILLON_ASSERT(ret >= 0, "ThreadQueue");
    // Senders and receivers wait on the same condition, so waking just one thread could pick the
    // wrong side.
    pthread_cond_broadcast(&tq->cond);
  }

finish:
  pthread_mutex_unlock(&tq->lock);
  return ret;
}

namespace {

// One pass over what the queue holds; AVERROR(EAGAIN) when the caller has to
// wait. Called with the lock held.
int receive_locked(TThreadQueue *tq, int *stream_idx, void *data) {
  TFifoElem elem;
  unsigned int nb_finished = 0;

  while (av_fifo_read(tq->fifo, &elem, 1) >= 0) {
    if (tq->finished[elem.stream_idx] & FINISHED_RECV) {
      objpool_release(tq->obj_pool, &elem.obj);
      continue;
    }

    tq->obj_move(data, elem.obj);
    objpool_release(tq->obj_pool, &elem.obj);
    *stream_idx = static_cast<int>(elem.stream_idx);
    return 0;
  }

  // Ends are looked at only once the FIFO is empty, so none overtakes its data. With flags 3 and
  // 1, this call reports stream 1 and the next one finds both ended.
  for (unsigned int i = 0; i < tq->nb_streams; i++) {
    if (!tq->finished[i])
      continue;

    // Report each stream's end once: the receive bit marks it as reported.
    if (!(tq->finished[i] & FINISHED_RECV)) {
      tq->finished[i] |= FINISHED_RECV;
      *stream_idx = static_cast<int>(i);
      return AVERROR_EOF;
    }

    nb_finished++;
  }

  return nb_finished == tq->nb_streams ? AVERROR_EOF : AVERROR(EAGAIN);
}

}  // namespace

int tq_receive(TThreadQueue *tq, int *stream_idx, void *data) {
  int ret;

  *stream_idx = -1;

  pthread_mutex_lock(&tq->lock);

  while (true) {
    // Discarded entries make room even when the result is AVERROR(EAGAIN), so the fill level is
    // compared, not ret.
    size_t can_read = av_fifo_can_read(tq->fifo);

    ret = receive_locked(tq, stream_idx, data);

    // Wake the senders only when room was made.
    if (av_fifo_can_read(tq->fifo) != can_read)
      pthread_cond_broadcast(&tq->cond);

    if (ret == AVERROR(EAGAIN)) {
      pthread_cond_wait(&tq->cond, &tq->lock);
      continue;
    }

    break;
  }

  pthread_mutex_unlock(&tq->lock);

  return ret;
}

void tq_send_finish(TThreadQueue *tq, unsigned int stream_idx) {
  QUILLON_ASSERT(stream_idx < tq->nb_streams, "ThreadQueue");

  pthread_mutex_lock(&tq->lock);

  tq->finished[stream_idx] |= FINISHED_SEND;
  // Lets a waiting tq_receive notice the end.
  pthread_cond_broadcast(&tq->cond);

  pthread_mutex_unlock(&tq->lock);
}

void tq_receive_finish(TThreadQueue *tq, unsigned int stream_idx) {
  QUILLON_ASSERT(stream_idx < tq->nb_streams, "ThreadQueue");

  pthread_mutex_lock(&tq->lock);

  // A sender waiting for room on this stream wakes and returns AVERROR_EOF. tq_receive will not
  // report this end separately.
  tq->finished[stream_idx] |= FINISHED_RECV;
  pthread_cond_broadcast(&tq->cond);

  pthread_mutex_unlock(&tq->lock);
}

}  // namespace ThreadQueue
}  // namespace quillon
