/*
 * Runs the demuxers, decoders, filter graphs, encoders and muxers of a transcoding graph as
 * threads and carries packets and frames between them through thread queues. The graph is built
 * with the sch_add calls and sch_connect, then sch_start checks it and starts the threads,
 * sch_wait watches progress, and sch_stop and sch_free end it. End of stream travels downstream as
 * a null packet or frame; a finished receiver answers AVERROR_EOF upstream. Muxer timestamps, kept
 * under schedule_lock, decide which sources may run, so that no output runs far ahead of the
 * others.
 */
#include "FFmpegSched.h"

#include <cinttypes>
#include <cstddef>
#include <cstring>
#include <exception>
#include <new>
#include <optional>

#include "AVCodecStubs.h"
#include "AVUtilStubs.h"
#include "Assertions.h"
#include "CmdUtils.h"
#include "FFUtils.h"
#include "FFmpegSchedInternal.h"

namespace quillon {
inline namespace FFmpegSched {

#define SCH_ASSERT(cond) QUILLON_ASSERT(cond, "FFmpegSched")
// A consistency check of a value the setup derives from a command line: a
// failure fails the call (and so the task) with AVERROR_BUG and a line
// naming the check, instead of ending the process.
#define SCH_CHECK(cond, logctx)                                                \
  do {                                                                         \
    if (!(cond)) [[unlikely]]                                                  \
      return check_failed((logctx), __LINE__, #cond);                          \
  } while (0)

namespace {

constexpr int DEFAULT_QUEUE_SIZE = 8;
// Starting capacity of the queue that holds a stream's packets until its muxer runs.
// mux_queue_packet doubles it when full: 8, 16, 32 and so on, up to the stream's limits.
constexpr size_t PRE_MUX_FIFO_START = 8;

// Selects the object pool and the move function in queue_alloc; the two must match the kind of
// item that is sent.
enum QueueType { QUEUE_PACKETS, QUEUE_FRAMES };

// ---------------------------------------------------------------------------
// Small helpers

[[noreturn]] void NeverOccur() { throw FFmpegException("Never occur."); }

// Returns the error instead of throwing, and SCH_CHECK returns it in turn, so that macro fits only
// functions whose result is an int error code.
int check_failed(void *logctx, int line, const char *condition) {
  av_log(logctx, AV_LOG_ERROR, "Internal error: %s (FFmpegSched, line %d)\n", condition, line);
  return AVERROR_BUG;
}

// Called inside a catch block: logs the exception being handled against
// logctx and gives the error code it stands for. No exception from a stage's
// function or callback travels on through the scheduler.
int caught_error(void *logctx) noexcept {
  // The bare throw raises the current exception again so that its type can be sorted out here. It
  // needs an exception in flight: called outside a catch block it would terminate the process.
  try {
    throw;
  } catch (const std::bad_alloc &e) {
    // bad_alloc derives from std::exception and therefore has to be caught first, or running out
    // of memory would be reported as AVERROR_BUG.
    av_log(logctx, AV_LOG_ERROR, "%s\n", e.what());
    return AVERROR(ENOMEM);
  } catch (const std::exception &e) {
    av_log(logctx, AV_LOG_ERROR, "%s\n", e.what());
    return AVERROR_BUG;
  } catch (...) {
    av_log(logctx, AV_LOG_ERROR, "%s\n", "Unknown exception");
    return AVERROR_BUG;
  }
}

// Reads the object's first bytes as an AVClass pointer, so any record given to av_log with one of
// these classes must have that pointer as its first member.
const char *sch_item_name(void *obj) { return (*static_cast<const AVClass **>(obj))->class_name; }

// The parent offset points at the func_arg inside the record's task. av_log follows it to print
// the component's own context in front of the node's, so a non-null func_arg must itself begin
// with an AVClass pointer.
#define SCH_CLASS(var, name, record)                                                               \
  const AVClass var = {                                                                            \
      .class_name = name,                                                                          \
      .item_name = sch_item_name,                                                                  \
      .option = nullptr,                                                                           \
      .version = LIBAVUTIL_VERSION_INT,                                                            \
      .log_level_offset_offset = 0,                                                                \
      .parent_log_context_offset = static_cast<int>(offsetof(record, task) + offsetof(SchTask, func_arg)), \
  }

const AVClass scheduler_class = {
    .class_name = "Scheduler",
    .item_name = sch_item_name,
    .option = nullptr,
    .version = LIBAVUTIL_VERSION_INT,
};
SCH_CLASS(sch_demux_class, "SchDemux", SchDemux);
SCH_CLASS(sch_mux_class, "SchMux", SchMux);
SCH_CLASS(sch_dec_class, "SchDec", SchDec);
SCH_CLASS(sch_enc_class, "SchEnc", SchEnc);
SCH_CLASS(sch_fg_class, "SchFilterGraph", SchFilterGraph);

// Grows a node array by one zeroed element.
template <class T>
int sch_grow(T *&array, unsigned &nb) {
  // The count changes only on success, so the count read before the call is the index of the new
  // element. Growing may move the array: take element pointers after the call, and refer to nodes
  // by index. For the same reason no node may be added once threads hold pointers to their tasks.
  int size = static_cast<int>(nb);
  const int ret = grow_array(reinterpret_cast<void **>(&array), sizeof(T), &size, size + 1);
  if (ret < 0) return ret;
  nb = static_cast<unsigned>(size);
  return 0;
}

// Fills in what the thread needs to find its way back: parent leads to the scheduler, and node
// tells task_cleanup which kind of end to perform. A filter graph is registered under its
// FILTER_IN type.
void task_init(Scheduler *sch, SchTask *task, SchedulerNodeType type, unsigned idx, SchThreadFunc func,
               void *func_arg) {
  task->parent = sch;
  task->node.type = type;
  task->node.idx = idx;
  task->func = func;
  task->func_arg = func_arg;
}

// Builds a queue together with the pool its items come from. The pool is freed here only when
// tq_alloc fails; otherwise it stays with the queue. A size of zero or less selects the default of
// 8, which is the only size accepted for frames.
int queue_alloc(TThreadQueue **ptq, unsigned nb_streams, int queue_size, QueueType type) {
  if (queue_size <= 0) queue_size = DEFAULT_QUEUE_SIZE;
  // Frame queues stay short: frames can be large.
  SCH_ASSERT(type != QUEUE_FRAMES || queue_size == DEFAULT_QUEUE_SIZE);
  TObjPool *op = type == QUEUE_PACKETS ? objpool_alloc_packets() : objpool_alloc_frames();
  if (!op) return AVERROR(ENOMEM);
  TThreadQueue *tq = tq_alloc(nb_streams, static_cast<size_t>(queue_size), op,
                              type == QUEUE_PACKETS ? pkt_move : frame_move);
  if (!tq) {
    objpool_free(&op);
    return AVERROR(ENOMEM);
  }
  *ptq = tq;
  return 0;
}

// Waiters start unchoked, so a source may already run between its thread's start and the first
// scheduling pass at the end of sch_start.
void waiter_init(SchWaiter *w) {
  w->choked.store(0);
  pthread_mutex_init(&w->lock, nullptr);
  pthread_cond_init(&w->cond, nullptr);
}

void waiter_uninit(SchWaiter *w) {
  pthread_mutex_destroy(&w->lock);
  pthread_cond_destroy(&w->cond);
}

// The flag changes under the lock that waiter_wait holds while it tests the flag. Without it the
// signal could fall between that test and the wait, and the source would sleep on.
void waiter_set(SchWaiter *w, int choked) {
  pthread_mutex_lock(&w->lock);
  w->choked.store(choked);
  pthread_cond_signal(&w->cond);
  pthread_mutex_unlock(&w->lock);
}

// Holds the calling thread while the task is paused; returns at once when
// the scheduler terminates.
void pause_wait(Scheduler *sch) {
  // The unlocked test keeps the usual case, a task that is not paused, free of locking on every
  // packet.
  if (!sch->paused.load()) return;
  pthread_mutex_lock(&sch->pause_lock);
  // The condition is tested again after each wake-up, since the same condition variable also
  // announces stops and spurious wake-ups can occur.
  while (sch->paused.load() && !sch->terminate.load() && !sch->stop_requested.load())
    pthread_cond_wait(&sch->pause_cond, &sch->pause_lock);
  pthread_mutex_unlock(&sch->pause_lock);
}

// ---------------------------------------------------------------------------
// Flow control

int64_t trailing_dts(const Scheduler *sch, bool count_finished) {
  // Finds how far the slowest muxer stream has come. With streams at 40000 and 120000 and a
  // finished one at 10000, the result is 40000, or 10000 when finished streams count too. Callers
  // need schedule_lock, or all threads ended as in sch_stop, because last_dts and source_finished
  // are plain fields.
  int64_t min_dts = INT64_MAX;
  for (unsigned i = 0; i < sch->nb_mux; i++) {
    const SchMux *mux = &sch->mux[i];
    for (unsigned j = 0; j < mux->nb_streams; j++) {
      const SchMuxStream *ms = &mux->streams[j];
      if (ms->source_finished && !count_finished) continue;
      // One stream without a timestamp makes the whole result unknown, which
      // schedule_update_locked takes as the sign to run only the streams still lacking one.
      if (ms->last_dts == AV_NOPTS_VALUE) return AV_NOPTS_VALUE;
      if (ms->last_dts < min_dts) min_dts = ms->last_dts;
    }
  }
  return min_dts == INT64_MAX ? AV_NOPTS_VALUE : min_dts;
}

// Walks upstream from a muxer stream's source to the node that has to produce data for it, and
// marks that node. Each graph is passed through the input it last asked for. The walk ends because
// check_acyclic has refused graphs with cycles. Only choked_next is written;
// schedule_update_locked applies it.
void unchoke_for_stream(Scheduler *sch, SchedulerNode src) {
  for (;;) {
    if (src.type == SCH_NODE_TYPE_DEMUX) {
      sch->demux[src.idx].waiter.choked_next = 0;
      return;
    }
    SCH_ASSERT(src.type == SCH_NODE_TYPE_FILTER_OUT);
    SchFilterGraph *fg = &sch->filters[src.idx];
    // The graph runs on its own sources.
    if (fg->best_input == fg->nb_inputs) {
      fg->waiter.choked_next = 0;
      return;
    }
    src = fg->inputs[fg->best_input].src_sched;
  }
}

}  // namespace

// Decides anew which demuxers and filter graphs may run. The caller holds schedule_lock. All
// sources are first marked choked, then those feeding a lagging stream are released, and at last
// only the differences are applied. It has to be called after each change of last_dts,
// source_finished, best_input or task_exited, since these are its inputs.
void schedule_update_locked(Scheduler *sch) {
  // On termination every waiter stays choked.
  if (sch->terminate.load()) return;

  const int64_t dts = trailing_dts(sch, false);
  // Published as an atomic so that sch_wait can read the progress without schedule_lock.
  sch->last_dts.store(dts);

  for (unsigned i = 0; i < sch->nb_demux; i++) {
    SchWaiter *w = &sch->demux[i].waiter;
    w->choked_prev = w->choked.load();
    w->choked_next = 1;
  }
  for (unsigned i = 0; i < sch->nb_filters; i++) {
    SchWaiter *w = &sch->filters[i].waiter;
    w->choked_prev = w->choked.load();
    w->choked_next = 1;
  }

  bool have_unchoked = false;
  for (unsigned i = 0; i < sch->nb_mux; i++) {
    SchMux *mux = &sch->mux[i];
    for (unsigned j = 0; j < mux->nb_streams; j++) {
      SchMuxStream *ms = &mux->streams[j];
      if (ms->source_finished) continue;
      // Before every stream has a packet, only the ones without run.
      if (dts == AV_NOPTS_VALUE && ms->last_dts != AV_NOPTS_VALUE) continue;
      // A stream is served while it is less than the tolerance ahead of the slowest one: with the
      // slowest at 1000000, a stream at 1000000 + SCHEDULE_TOLERANCE is passed over and one a
      // microsecond earlier is served. The slowest has a difference of 0 and always qualifies.
      if (dts != AV_NOPTS_VALUE && ms->last_dts - dts >= SCHEDULE_TOLERANCE) continue;
      unchoke_for_stream(sch, ms->src_sched);
      have_unchoked = true;
    }
  }

  // Keep at least one live source running.
  if (!have_unchoked) {
    // Reached when no stream asked for a source, for instance when all muxer streams are finished.
    // The first demuxer still alive is taken, and a filter graph only if there is none, so that
    // the remaining tasks can run to their end.
    bool done = false;
    for (unsigned i = 0; i < sch->nb_demux && !done; i++) {
      SchDemux *d = &sch->demux[i];
      if (!d->task_exited) {
        d->waiter.choked_next = 0;
        done = true;
      }
    }
    for (unsigned i = 0; i < sch->nb_filters && !done; i++) {
      SchFilterGraph *fg = &sch->filters[i];
      if (!fg->task_exited) {
        fg->waiter.choked_next = 0;
        done = true;
      }
    }
  }

  for (unsigned i = 0; i < sch->nb_demux; i++) {
    SchWaiter *w = &sch->demux[i].waiter;
    // Unchanged waiters are left alone, which saves a lock and a needless wake-up for each of
    // them.
    if (w->choked_prev != w->choked_next) waiter_set(w, w->choked_next);
  }
  for (unsigned i = 0; i < sch->nb_filters; i++) {
    SchWaiter *w = &sch->filters[i].waiter;
    if (w->choked_prev != w->choked_next) waiter_set(w, w->choked_next);
  }
}

// Holds a source until it may produce more. Returns 0 when it may go on and nonzero when the
// scheduler is terminating, which the caller must treat as an order to finish.
int waiter_wait(Scheduler *sch, SchWaiter *w) {
  pause_wait(sch);
  // A stop sets terminate before it chokes the sources: a source that the
  // stop woke from a sleep may get here in between and is still turned back.
  if (sch->terminate.load()) return 1;
  if (!w->choked.load()) return 0;

  // sch_stop leaves the waiters choked, so a sleeping source is freed by terminate and not by the
  // choke flag. Terminate is therefore read again for the result.
  pthread_mutex_lock(&w->lock);
  while (w->choked.load() && !sch->terminate.load()) pthread_cond_wait(&w->cond, &w->lock);
  const int terminate = sch->terminate.load();
  pthread_mutex_unlock(&w->lock);
  return terminate;
}

// ---------------------------------------------------------------------------
// Graph building

Scheduler *sch_alloc(TBaseFFmpeg *owner) {
  auto *sch = static_cast<Scheduler *>(av_mallocz(sizeof(Scheduler)));
  if (!sch) return nullptr;
  sch->class_ = &scheduler_class;
  // Starts at 1 because sch_add_mux combines it with & : a single muxer that passes 0 turns the
  // automatic SDP off for all.
  sch->sdp_auto = 1;
  sch->owner = owner;
  sch->last_dts.store(AV_NOPTS_VALUE);
  pthread_mutex_init(&sch->schedule_lock, nullptr);
  pthread_mutex_init(&sch->mux_ready_lock, nullptr);
  pthread_mutex_init(&sch->mux_done_lock, nullptr);
  pthread_cond_init(&sch->mux_done_cond, nullptr);
  pthread_mutex_init(&sch->pause_lock, nullptr);
  pthread_cond_init(&sch->pause_cond, nullptr);
  return sch;
}

// Releases the graph in any state, also a partly built one, as long as no other thread still uses
// the scheduler. The caller's pointer is cleared, and a null scheduler is accepted.
void sch_free(Scheduler **psch) {
  Scheduler *sch = *psch;
  if (!sch) return;

  // Joins the threads before anything is freed, since they work on the queues and records below.
  // For a scheduler that never started or has already stopped, this does nothing.
  sch_stop(sch, nullptr);

  for (unsigned i = 0; i < sch->nb_demux; i++) {
    SchDemux *d = &sch->demux[i];
    for (unsigned j = 0; j < d->nb_streams; j++) {
      av_freep(&d->streams[j].dst);
      av_freep(&d->streams[j].dst_finished);
    }
    av_freep(&d->streams);
    av_packet_free(&d->send_pkt);
    waiter_uninit(&d->waiter);
  }
  av_freep(&sch->demux);

  for (unsigned i = 0; i < sch->nb_mux; i++) {
    SchMux *mux = &sch->mux[i];
    for (unsigned j = 0; j < mux->nb_streams; j++) {
      SchMuxStream *ms = &mux->streams[j];
      // Packets remain here when the muxer never started. Null entries, the marks for end of
      // stream, are read out the same way and free nothing.
      if (ms->pre_mux_queue.fifo) {
        AVPacket *pkt;
        while (av_fifo_read(ms->pre_mux_queue.fifo, &pkt, 1) >= 0) av_packet_free(&pkt);
        av_fifo_freep2(&ms->pre_mux_queue.fifo);
      }
      av_freep(&ms->sub_heartbeat_dst);
    }
    av_freep(&mux->streams);
    av_packet_free(&mux->sub_heartbeat_pkt);
    tq_free(&mux->queue);
  }
  av_freep(&sch->mux);

  for (unsigned i = 0; i < sch->nb_dec; i++) {
    SchDec *dec = &sch->dec[i];
    tq_free(&dec->queue);
    av_thread_message_queue_free(&dec->queue_end_ts);
    av_freep(&dec->dst);
    av_freep(&dec->dst_finished);
    av_frame_free(&dec->send_frame);
  }
  av_freep(&sch->dec);

  for (unsigned i = 0; i < sch->nb_enc; i++) {
    SchEnc *enc = &sch->enc[i];
    tq_free(&enc->queue);
    pthread_mutex_destroy(&enc->open_lock);
    av_packet_free(&enc->send_pkt);
    av_freep(&enc->dst);
    av_freep(&enc->dst_finished);
  }
  av_freep(&sch->enc);

  for (unsigned i = 0; i < sch->nb_sq_enc; i++) {
    SchSyncQueue *sq = &sch->sq_enc[i];
    sq_free(&sq->sq);
    av_frame_free(&sq->frame);
    pthread_mutex_destroy(&sq->lock);
    av_freep(&sq->enc_idx);
  }
  av_freep(&sch->sq_enc);

  for (unsigned i = 0; i < sch->nb_filters; i++) {
    SchFilterGraph *fg = &sch->filters[i];
    tq_free(&fg->queue);
    av_freep(&fg->inputs);
    av_freep(&fg->outputs);
    waiter_uninit(&fg->waiter);
  }
  av_freep(&sch->filters);

  av_freep(&sch->sdp_filename);

  pthread_mutex_destroy(&sch->schedule_lock);
  pthread_mutex_destroy(&sch->mux_ready_lock);
  pthread_mutex_destroy(&sch->mux_done_lock);
  pthread_cond_destroy(&sch->mux_done_cond);
  pthread_mutex_destroy(&sch->pause_lock);
  pthread_cond_destroy(&sch->pause_cond);

  av_freep(psch);
}

TBaseFFmpeg *sch_owner(const Scheduler *sch) { return sch->owner; }

// Keeps a private copy of the name and drops an earlier one. A name set here makes mux_init hold
// back all muxers until the last is ready, because the SDP describes them together.
int sch_sdp_filename(Scheduler *sch, const char *sdp_filename) {
  av_freep(&sch->sdp_filename);
  sch->sdp_filename = av_strdup(sdp_filename);
  return sch->sdp_filename ? 0 : AVERROR(ENOMEM);
}

// Returns the new node's index, which is how callers name it in later calls, or a negative error.
// The node is already counted when a later allocation fails, so sch_free still visits it.
int sch_add_demux(Scheduler *sch, SchThreadFunc func, void *ctx) {
  const unsigned idx = sch->nb_demux;
  int ret = sch_grow(sch->demux, sch->nb_demux);
  if (ret < 0) return ret;
  SchDemux *d = &sch->demux[idx];
  task_init(sch, &d->task, SCH_NODE_TYPE_DEMUX, idx, func, ctx);
  d->class_ = &sch_demux_class;
  d->send_pkt = av_packet_alloc();
  if (!d->send_pkt) return AVERROR(ENOMEM);
  waiter_init(&d->waiter);
  return static_cast<int>(idx);
}

int sch_add_demux_stream(Scheduler *sch, unsigned demux_idx) {
  SCH_ASSERT(demux_idx < sch->nb_demux);
  SchDemux *d = &sch->demux[demux_idx];
  const unsigned idx = d->nb_streams;
  const int ret = sch_grow(d->streams, d->nb_streams);
  return ret < 0 ? ret : static_cast<int>(idx);
}

// With send_end_ts set, the decoder answers each flush with its end timestamp, which demux_flush
// waits for. Without it no reply queue exists and a flush does not wait.
int sch_add_dec(Scheduler *sch, SchThreadFunc func, void *ctx, int send_end_ts) {
  const unsigned idx = sch->nb_dec;
  int ret = sch_grow(sch->dec, sch->nb_dec);
  if (ret < 0) return ret;
  SchDec *dec = &sch->dec[idx];
  task_init(sch, &dec->task, SCH_NODE_TYPE_DEC, idx, func, ctx);
  dec->class_ = &sch_dec_class;
  dec->send_frame = av_frame_alloc();
  if (!dec->send_frame) return AVERROR(ENOMEM);
  ret = queue_alloc(&dec->queue, 1, 0, QUEUE_PACKETS);
  if (ret < 0) return ret;
  if (send_end_ts) {
    // One slot is enough, since demux_flush collects a decoder's reply before it moves on.
    ret = av_thread_message_queue_alloc(&dec->queue_end_ts, 1, sizeof(TTimestamp));
    if (ret < 0) return ret;
  }
  return static_cast<int>(idx);
}

// open_cb may be null. If given, it is called on the sender's thread with the first frame, because
// only then are the real frame parameters known; see send_to_enc.
int sch_add_enc(Scheduler *sch, SchThreadFunc func, void *ctx, int (*open_cb)(void *opaque, const AVFrame *frame)) {
  const unsigned idx = sch->nb_enc;
  int ret = sch_grow(sch->enc, sch->nb_enc);
  if (ret < 0) return ret;
  SchEnc *enc = &sch->enc[idx];
  enc->class_ = &sch_enc_class;
  enc->open_cb = open_cb;
  // Initialised before the allocations that can fail, because sch_free destroys this lock for
  // every encoder counted.
  pthread_mutex_init(&enc->open_lock, nullptr);
  // -1 means that the encoder belongs to no sync queue; send_to_enc tests the first entry to
  // choose the path. Zero would name a real queue.
  enc->sq_idx[0] = -1;
  enc->sq_idx[1] = -1;
  task_init(sch, &enc->task, SCH_NODE_TYPE_ENC, idx, func, ctx);
  enc->send_pkt = av_packet_alloc();
  if (!enc->send_pkt) return AVERROR(ENOMEM);
  ret = queue_alloc(&enc->queue, 1, 0, QUEUE_FRAMES);
  if (ret < 0) return ret;
  return static_cast<int>(idx);
}

// A graph may have no inputs at all. Its best_input then equals nb_inputs from the start, so the
// scheduler treats the graph itself as a source and controls it through its own waiter.
int sch_add_filtergraph(Scheduler *sch, unsigned nb_inputs, unsigned nb_outputs, SchThreadFunc func, void *ctx) {
  const unsigned idx = sch->nb_filters;
  int ret = sch_grow(sch->filters, sch->nb_filters);
  if (ret < 0) return ret;
  SchFilterGraph *fg = &sch->filters[idx];
  fg->class_ = &sch_fg_class;
  task_init(sch, &fg->task, SCH_NODE_TYPE_FILTER_IN, idx, func, ctx);
  if (nb_inputs) {
    fg->inputs = static_cast<SchFilterIn *>(av_calloc(nb_inputs, sizeof(*fg->inputs)));
    if (!fg->inputs) return AVERROR(ENOMEM);
    fg->nb_inputs = nb_inputs;
  }
  if (nb_outputs) {
    fg->outputs = static_cast<SchFilterOut *>(av_calloc(nb_outputs, sizeof(*fg->outputs)));
    if (!fg->outputs) return AVERROR(ENOMEM);
    fg->nb_outputs = nb_outputs;
  }
  waiter_init(&fg->waiter);
  // The extra stream is a control stream that carries no frames. A graph with inputs 0 and 1 gets
  // three streams, and stream 2 is closed once both inputs have finished.
  ret = queue_alloc(&fg->queue, fg->nb_inputs + 1, 0, QUEUE_FRAMES);
  if (ret < 0) return ret;
  return static_cast<int>(idx);
}

// The packet queue is not made here, because its number of streams is known only after all
// sch_add_mux_stream calls; start_prepare creates it from the size kept in queue_size.
int sch_add_mux(Scheduler *sch, SchThreadFunc func, int (*init)(void *), void *ctx, int sdp_auto,
                unsigned thread_queue_size) {
  const unsigned idx = sch->nb_mux;
  const int ret = sch_grow(sch->mux, sch->nb_mux);
  if (ret < 0) return ret;
  SchMux *mux = &sch->mux[idx];
  mux->class_ = &sch_mux_class;
  mux->init = init;
  mux->queue_size = thread_queue_size;
  task_init(sch, &mux->task, SCH_NODE_TYPE_MUX, idx, func, ctx);
  sch->sdp_auto &= sdp_auto;
  return static_cast<int>(idx);
}

int sch_add_mux_stream(Scheduler *sch, unsigned mux_idx) {
  SCH_ASSERT(mux_idx < sch->nb_mux);
  SchMux *mux = &sch->mux[mux_idx];
  const unsigned idx = mux->nb_streams;
  const int ret = sch_grow(mux->streams, mux->nb_streams);
  if (ret < 0) return ret;
  SchMuxStream *ms = &mux->streams[idx];
  // The queue stores packet pointers and not packets, so that a null pointer can stand for the end
  // of the stream.
  ms->pre_mux_queue.fifo = av_fifo_alloc2(PRE_MUX_FIFO_START, sizeof(AVPacket *), 0);
  if (!ms->pre_mux_queue.fifo) return AVERROR(ENOMEM);
  // Unknown until the first packet with a dts arrives. Zero would look like a real position and
  // make the scheduler believe that the stream had started.
  ms->last_dts = AV_NOPTS_VALUE;
  return static_cast<int>(idx);
}

// The limits apply only while the muxer has not started, and are looked at only when the queue is
// full. max_packets takes effect once the queued bytes would exceed data_threshold.
void sch_mux_stream_buffering(Scheduler *sch, unsigned mux_idx, unsigned stream_idx, size_t data_threshold,
                              int max_packets) {
  SCH_ASSERT(mux_idx < sch->nb_mux);
  SchMux *mux = &sch->mux[mux_idx];
  SCH_ASSERT(stream_idx < mux->nb_streams);
  SchMuxStream *ms = &mux->streams[stream_idx];
  ms->pre_mux_queue.max_packets = max_packets;
  ms->pre_mux_queue.data_threshold = data_threshold;
}

int sch_add_sq_enc(Scheduler *sch, uint64_t buf_size_us, void *logctx) {
  const unsigned idx = sch->nb_sq_enc;
  const int ret = sch_grow(sch->sq_enc, sch->nb_sq_enc);
  if (ret < 0) return ret;
  SchSyncQueue *sq = &sch->sq_enc[idx];
  sq->sq = sq_alloc(SYNC_QUEUE_FRAMES, static_cast<int64_t>(buf_size_us), logctx);
  if (!sq->sq) return AVERROR(ENOMEM);
  sq->frame = av_frame_alloc();
  if (!sq->frame) return AVERROR(ENOMEM);
  pthread_mutex_init(&sq->lock, nullptr);
  return static_cast<int>(idx);
}

// Puts an encoder into a sync queue, which keeps several streams in step. An encoder can be in one
// such queue, since its record has room for a single pair of indices.
int sch_sq_add_enc(Scheduler *sch, unsigned sq_idx, unsigned enc_idx, int limiting, uint64_t max_frames) {
  SCH_ASSERT(sq_idx < sch->nb_sq_enc);
  SchSyncQueue *sq = &sch->sq_enc[sq_idx];
  SCH_ASSERT(enc_idx < sch->nb_enc);
  SchEnc *enc = &sch->enc[enc_idx];

  const unsigned pos = sq->nb_enc_idx;
  int ret = sch_grow(sq->enc_idx, sq->nb_enc_idx);
  if (ret < 0) return ret;
  // The position in enc_idx must equal the stream index that sq_add_stream returns: send_to_enc_sq
  // uses the index of a received frame to look up the encoder here. Both lists must therefore grow
  // together and in the same order.
  sq->enc_idx[pos] = enc_idx;

  ret = sq_add_stream(sq->sq, limiting);
  if (ret < 0) return ret;
  enc->sq_idx[0] = static_cast<int>(sq_idx);
  enc->sq_idx[1] = ret;

  // INT64_MAX stands for "no limit", and then no limit is set on the stream.
  if (max_frames != static_cast<uint64_t>(INT64_MAX)) sq_limit_frames(sq->sq, enc->sq_idx[1], max_frames);
  return 0;
}

// Registers a decoder that shall receive heartbeat packets whenever this muxer stream reports one
// through sch_mux_sub_heartbeat. The same stream may serve several decoders.
int sch_mux_sub_heartbeat_add(Scheduler *sch, unsigned mux_idx, unsigned stream_idx, unsigned dec_idx) {
  SCH_ASSERT(mux_idx < sch->nb_mux);
  SchMux *mux = &sch->mux[mux_idx];
  SCH_CHECK(stream_idx < mux->nb_streams, mux);
  SchMuxStream *ms = &mux->streams[stream_idx];
  SCH_ASSERT(dec_idx < sch->nb_dec);

  const unsigned pos = ms->nb_sub_heartbeat_dst;
  const int ret = sch_grow(ms->sub_heartbeat_dst, ms->nb_sub_heartbeat_dst);
  if (ret < 0) return ret;
  ms->sub_heartbeat_dst[pos] = dec_idx;

  // One packet is shared by all streams of the muxer and is created with the first registration.
  if (!mux->sub_heartbeat_pkt) {
    mux->sub_heartbeat_pkt = av_packet_alloc();
    if (!mux->sub_heartbeat_pkt) return AVERROR(ENOMEM);
  }
  return 0;
}

namespace {

// Works for any producer record with dst and nb_dst members: demuxer streams, decoders and
// encoders. Filter outputs have a single destination and do not use it.
template <class T>
int append_dst(T *node, SchedulerNode dst) {
  const unsigned pos = node->nb_dst;
  const int ret = sch_grow(node->dst, node->nb_dst);
  if (ret < 0) return ret;
  node->dst[pos] = dst;
  return 0;
}

}  // namespace

// Records a connection at both ends: the producer lists the destination, and the consumer
// remembers its source. A consumer accepts one source, and an unset source is recognised by node
// type 0. A producer may have many destinations, except a filter output, which feeds exactly one
// encoder. Pairs not named here throw. An encoder may feed a decoder, so data can loop back into
// filter graphs.
int sch_connect(Scheduler *sch, SchedulerNode src, SchedulerNode dst) {
  int ret;
  switch (src.type) {
    case SCH_NODE_TYPE_DEMUX: {
      SCH_ASSERT(src.idx < sch->nb_demux && src.idx_stream < sch->demux[src.idx].nb_streams);
      SchDemuxStream *ds = &sch->demux[src.idx].streams[src.idx_stream];
      ret = append_dst(ds, dst);
      if (ret < 0) return ret;
      if (dst.type == SCH_NODE_TYPE_DEC) {
        SCH_ASSERT(dst.idx < sch->nb_dec);
        SchDec *dec = &sch->dec[dst.idx];
        // A second source would mix two streams in one queue, and the first sender to finish would
        // end the stream for both.
        SCH_ASSERT(!dec->src.type);
        dec->src = src;
      } else if (dst.type == SCH_NODE_TYPE_MUX) {
        SCH_ASSERT(dst.idx < sch->nb_mux && dst.idx_stream < sch->mux[dst.idx].nb_streams);
        SchMuxStream *ms = &sch->mux[dst.idx].streams[dst.idx_stream];
        SCH_ASSERT(!ms->src.type);
        ms->src = src;
      } else {
        NeverOccur();
      }
      break;
    }
    case SCH_NODE_TYPE_DEC: {
      SCH_ASSERT(src.idx < sch->nb_dec);
      SchDec *dec = &sch->dec[src.idx];
      ret = append_dst(dec, dst);
      if (ret < 0) return ret;
      if (dst.type == SCH_NODE_TYPE_FILTER_IN) {
        SCH_ASSERT(dst.idx < sch->nb_filters && dst.idx_stream < sch->filters[dst.idx].nb_inputs);
        SchFilterIn *fi = &sch->filters[dst.idx].inputs[dst.idx_stream];
        SCH_ASSERT(!fi->src.type);
        fi->src = src;
      } else if (dst.type == SCH_NODE_TYPE_ENC) {
        SCH_ASSERT(dst.idx < sch->nb_enc);
        SchEnc *enc = &sch->enc[dst.idx];
        SCH_ASSERT(!enc->src.type);
        enc->src = src;
      } else {
        NeverOccur();
      }
      break;
    }
    case SCH_NODE_TYPE_FILTER_OUT: {
      SCH_ASSERT(src.idx < sch->nb_filters && src.idx_stream < sch->filters[src.idx].nb_outputs);
      SchFilterOut *fo = &sch->filters[src.idx].outputs[src.idx_stream];
      SCH_ASSERT(dst.type == SCH_NODE_TYPE_ENC);
      SCH_ASSERT(dst.idx < sch->nb_enc);
      SchEnc *enc = &sch->enc[dst.idx];
      SCH_ASSERT(!fo->dst.type && !enc->src.type);
      fo->dst = dst;
      enc->src = src;
      break;
    }
    case SCH_NODE_TYPE_ENC: {
      SCH_ASSERT(src.idx < sch->nb_enc);
      SchEnc *enc = &sch->enc[src.idx];
      ret = append_dst(enc, dst);
      if (ret < 0) return ret;
      if (dst.type == SCH_NODE_TYPE_MUX) {
        SCH_ASSERT(dst.idx < sch->nb_mux && dst.idx_stream < sch->mux[dst.idx].nb_streams);
        SchMuxStream *ms = &sch->mux[dst.idx].streams[dst.idx_stream];
        SCH_ASSERT(!ms->src.type);
        ms->src = src;
      } else if (dst.type == SCH_NODE_TYPE_DEC) {
        SCH_ASSERT(dst.idx < sch->nb_dec);
        SchDec *dec = &sch->dec[dst.idx];
        SCH_ASSERT(!dec->src.type);
        dec->src = src;
      } else {
        NeverOccur();
      }
      break;
    }
    default:
      NeverOccur();
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Threads

namespace {

int task_cleanup(Scheduler *sch, SchedulerNode node);

// Body of each node's thread. It runs the component's function and then task_cleanup, whatever the
// outcome, so that neighbours waiting for this node's data or for room in its queue learn that it
// has ended. Exceptions of either step become error codes and do not leave the thread.
int task_wrapper(void *arg) {
  SchTask *task = static_cast<SchTask *>(arg);
  Scheduler *sch = task->parent;
  // The task's I/O: SIGPIPE held back. The threads that run filters lend
  // the owner's callbacks to those that open files by name: a filter
  // graph's, and a demuxer's (a lavfi input runs its graph there).
  std::optional<TIOThreadScope> io;
  if (sch->owner)
    io.emplace(*sch->owner,
               task->node.type == SCH_NODE_TYPE_FILTER_IN || task->node.type == SCH_NODE_TYPE_DEMUX);
  int ret;
  try {
    ret = task->func(task->func_arg);
  } catch (...) {
    ret = caught_error(task->func_arg);
  }
  if (ret < 0)
    av_log(task->func_arg, AV_LOG_ERROR, "Task finished with error code: %d (%s)\n", ret, av_err2str(ret));

  int err;
  try {
    err = task_cleanup(sch, task->node);
  } catch (...) {
    err = caught_error(task->func_arg);
  }
  ret = err_merge(ret, err);

  // EOF is considered normal termination.
  if (ret == AVERROR_EOF) ret = 0;
  // sch_wait reads this flag and reports it to its caller, which is how a failed thread brings the
  // whole run to an end.
  if (ret < 0) sch->task_failed.store(1);

  av_log(task->func_arg, ret < 0 ? AV_LOG_ERROR : AV_LOG_VERBOSE, "Terminating thread with return code %d (%s)\n",
         ret, ret < 0 ? av_err2str(ret) : "success");
  return ret;
}

// May be called once per task until the thread is joined. The task record is handed to the thread
// by address and so must stay where it is.
int task_start(SchTask *task) {
  av_log(task->func_arg, AV_LOG_VERBOSE, "Starting thread...\n");
  SCH_ASSERT(!task->thread_running);
  int ret = pthread_create(&task->thread, nullptr, task_wrapper, task);
  if (ret) {
    // pthread_create returns a positive errno value, not a negative error code, so it is converted
    // before it is reported.
    ret = ret > 0 ? AVERROR(ret) : ret;
    av_log(task->func_arg, AV_LOG_ERROR, "pthread_create() failed: %s\n", av_err2str(ret));
    return ret;
  }
  task->thread_running = 1;
  return 0;
}

int task_stop(Scheduler *sch, SchTask *task) {
  // A node whose thread never ran, as after a failed start or for a demuxer without streams, still
  // has to end its streams. The cleanup is done here on the caller's thread; otherwise the nodes
  // after it would wait for input that never ends.
  if (!task->thread_running) return task_cleanup(sch, task->node);
  void *thread_ret = nullptr;
  const int ret = pthread_join(task->thread, &thread_ret);
  SCH_ASSERT(ret == 0);
  task->thread_running = 0;
  // The int that task_wrapper returned comes back through the pointer-sized result of the join.
  return static_cast<int>(reinterpret_cast<intptr_t>(thread_ret));
}

// Starts the muxer's thread and hands it what arrived early. The thread comes first so that
// someone empties the queue while it is being filled; a long backlog would otherwise have no
// reader.
int mux_task_start(SchMux *mux) {
  int ret = task_start(&mux->task);
  if (ret < 0) return ret;

  // Flush the packets that arrived before the muxer was ready.
  for (unsigned i = 0; i < mux->nb_streams; i++) {
    SchMuxStream *ms = &mux->streams[i];
    AVPacket *pkt;
    while (av_fifo_read(ms->pre_mux_queue.fifo, &pkt, 1) >= 0) {
      if (pkt) {
        // Once the muxer has refused a packet of this stream, the rest of its backlog is only
        // freed. init_eof also makes send_to_mux return AVERROR_EOF for later packets.
        if (!ms->init_eof) ret = tq_send(mux->queue, i, pkt);
        av_packet_free(&pkt);
        if (ret == AVERROR_EOF)
          ms->init_eof = 1;
        else if (ret < 0)
          return ret;
      } else {
        tq_send_finish(mux->queue, i);
      }
    }
  }
  // Set after the backlog has been passed on. Senders that see 0 still go to the early queue under
  // mux_ready_lock; setting it sooner would let new packets overtake old ones.
  mux->mux_started.store(1);
  return 0;
}

// The owner prints the SDP of its outputs.
int owner_print_sdp(Scheduler *sch) {
  // Without an owner there is nobody to write the SDP, so the start fails.
  if (!sch->owner) return AVERROR(EINVAL);
  try {
    return sch->owner->PrintSdp(sch->sdp_filename);
  } catch (...) {
    return caught_error(sch);
  }
}

// Runs the muxer's init callback once all its streams are ready, then starts the muxer.
// sch_mux_stream_ready calls it with mux_ready_lock held, which keeps nb_mux_ready correct when
// encoders on several threads become ready together.
int mux_init(Scheduler *sch, SchMux *mux) {
  int ret;
  try {
    ret = mux->init(mux->task.func_arg);
  } catch (...) {
    ret = caught_error(mux);
  }
  if (ret < 0) return ret;

  sch->nb_mux_ready++;

  if (sch->sdp_filename || sch->sdp_auto) {
    // With three muxers, the first two calls return here after the init; the third prints the SDP
    // and starts all three. Until then packets for the waiting muxers collect in their early
    // queues.
    if (sch->nb_mux_ready < sch->nb_mux) return 0;
    ret = owner_print_sdp(sch);
    if (ret < 0) {
      av_log(sch, AV_LOG_ERROR, "Error writing the SDP.\n");
      return ret;
    }
    // Every muxer is ready: start them all.
    for (unsigned i = 0; i < sch->nb_mux; i++) {
      ret = mux_task_start(&sch->mux[i]);
      if (ret < 0) return ret;
    }
  } else {
    ret = mux_task_start(mux);
    if (ret < 0) return ret;
  }
  return 0;
}

// Depth-first walk up the sources of one filter graph, with an explicit stack. A mark of 0 means
// not seen, 1 on the current path, and 2 completely walked. Meeting a 1 means that the path has
// come back to itself: if A takes its input from B and B from A, the walk marks A, then B, and
// then finds A marked.
int check_acyclic_for_output(const Scheduler *sch, SchedulerNode src, uint8_t *filters_visited,
                             SchedulerNode *filters_stack) {
  unsigned nb_filters_stack = 0;
  std::memset(filters_visited, 0, sch->nb_filters * sizeof(*filters_visited));
  for (;;) {
    const SchFilterGraph *fg = &sch->filters[src.idx];
    filters_visited[src.idx] = 1;

    // Descend into every input of this graph.
    if (src.idx_stream < fg->nb_inputs) {
      // idx_stream serves as the cursor over the inputs. It is advanced before the node is pushed,
      // so a node taken off the stack goes on with its next input and not the same one.
      const SchFilterIn *fi = &fg->inputs[src.idx_stream++];
      // Inputs governed by demuxers end the walk.
      if (fi->src_sched.type == SCH_NODE_TYPE_DEMUX) continue;
      SCH_ASSERT(fi->src_sched.type == SCH_NODE_TYPE_FILTER_OUT);
      if (filters_visited[fi->src_sched.idx] == 1) return AVERROR(EINVAL);
      // A path holds each graph at most once, so nb_filters entries are enough for the stack.
      SCH_ASSERT(nb_filters_stack < sch->nb_filters);
      filters_stack[nb_filters_stack++] = src;
      src = {SCH_NODE_TYPE_FILTER_IN, fi->src_sched.idx, 0};
      continue;
    }

    filters_visited[src.idx] = 2;
    if (!nb_filters_stack) return 0;
    src = filters_stack[--nb_filters_stack];
  }
}

int check_acyclic(Scheduler *sch) {
  // Without filter graphs there is nothing that could form a cycle, and the zero-sized allocations
  // below are avoided.
  if (!sch->nb_filters) return 0;

  // The two buffers are shared by all walks; each walk clears the marks at its start.
  auto *filters_visited = static_cast<uint8_t *>(av_malloc_array(sch->nb_filters, sizeof(uint8_t)));
  auto *filters_stack = static_cast<SchedulerNode *>(av_malloc_array(sch->nb_filters, sizeof(SchedulerNode)));
  int ret = 0;
  if (!filters_visited || !filters_stack) {
    ret = AVERROR(ENOMEM);
    goto fail;
  }

  // Walk from every filter graph, so that a cycle that never reaches a
  // muxer stream is found too.
  for (unsigned i = 0; i < sch->nb_filters; i++) {
    ret = check_acyclic_for_output(sch, {SCH_NODE_TYPE_FILTER_IN, i, 0}, filters_visited, filters_stack);
    if (ret < 0) {
      av_log(&sch->filters[i], AV_LOG_ERROR, "Transcoding graph has a cycle\n");
      goto fail;
    }
  }

fail:
  av_freep(&filters_visited);
  av_freep(&filters_stack);
  return ret;
}

// At least one byte is requested, so that a null result always means a failed allocation and not
// an empty list.
int alloc_finished(uint8_t **dst_finished, unsigned nb_dst) {
  *dst_finished = static_cast<uint8_t *>(av_mallocz(nb_dst ? nb_dst : 1));
  return *dst_finished ? 0 : AVERROR(ENOMEM);
}

// Checks that every node is connected, finds the scheduling source of each muxer stream and filter
// input, and allocates what depends on the final counts. It runs before the state changes and
// before any thread exists. What it allocated before a failure is left for sch_free.
int start_prepare(Scheduler *sch) {
  int ret;

  for (unsigned i = 0; i < sch->nb_demux; i++) {
    SchDemux *d = &sch->demux[i];
    for (unsigned j = 0; j < d->nb_streams; j++) {
      SchDemuxStream *ds = &d->streams[j];
      if (!ds->nb_dst) {
        av_log(d, AV_LOG_ERROR, "Demuxer stream %u not connected to any sink\n", j);
        return AVERROR(EINVAL);
      }
      ret = alloc_finished(&ds->dst_finished, ds->nb_dst);
      if (ret < 0) return ret;
    }
  }

  for (unsigned i = 0; i < sch->nb_dec; i++) {
    SchDec *dec = &sch->dec[i];
    if (!dec->src.type) {
      av_log(dec, AV_LOG_ERROR, "Decoder not connected to a source\n");
      return AVERROR(EINVAL);
    }
    if (!dec->nb_dst) {
      av_log(dec, AV_LOG_ERROR, "Decoder not connected to any sink\n");
      return AVERROR(EINVAL);
    }
    ret = alloc_finished(&dec->dst_finished, dec->nb_dst);
    if (ret < 0) return ret;
  }

  for (unsigned i = 0; i < sch->nb_enc; i++) {
    SchEnc *enc = &sch->enc[i];
    if (!enc->src.type) {
      av_log(enc, AV_LOG_ERROR, "Encoder not connected to a source\n");
      return AVERROR(EINVAL);
    }
    if (!enc->nb_dst) {
      av_log(enc, AV_LOG_ERROR, "Encoder not connected to any sink\n");
      return AVERROR(EINVAL);
    }
    ret = alloc_finished(&enc->dst_finished, enc->nb_dst);
    if (ret < 0) return ret;
  }

  for (unsigned i = 0; i < sch->nb_mux; i++) {
    SchMux *mux = &sch->mux[i];
    for (unsigned j = 0; j < mux->nb_streams; j++) {
      SchMuxStream *ms = &mux->streams[j];
      // src_sched names the node to release when this stream lags, and that can only be a demuxer
      // or a filter graph. For the chain demuxer, decoder, encoder, muxer the two middle nodes are
      // skipped and the demuxer is recorded; with a filter graph in between it is the graph's
      // output.
      switch (ms->src.type) {
        case SCH_NODE_TYPE_ENC: {
          SchEnc *enc = &sch->enc[ms->src.idx];
          if (enc->src.type == SCH_NODE_TYPE_DEC) {
            ms->src_sched = sch->dec[enc->src.idx].src;
            SCH_ASSERT(ms->src_sched.type == SCH_NODE_TYPE_DEMUX);
          } else {
            ms->src_sched = enc->src;
            SCH_ASSERT(ms->src_sched.type == SCH_NODE_TYPE_FILTER_OUT);
          }
          break;
        }
        case SCH_NODE_TYPE_DEMUX:
          ms->src_sched = ms->src;
          break;
        default:
          av_log(mux, AV_LOG_ERROR, "Muxer stream #%u not connected to a source\n", j);
          return AVERROR(EINVAL);
      }
    }
    // A muxer without streams (a format that takes none) has nothing to
    // queue: its task receives the end of every stream at once.
    if (!mux->nb_streams) continue;
    ret = queue_alloc(&mux->queue, mux->nb_streams, static_cast<int>(mux->queue_size), QUEUE_PACKETS);
    if (ret < 0) return ret;
  }

  for (unsigned i = 0; i < sch->nb_filters; i++) {
    SchFilterGraph *fg = &sch->filters[i];
    for (unsigned j = 0; j < fg->nb_inputs; j++) {
      SchFilterIn *fi = &fg->inputs[j];
      if (!fi->src.type) {
        av_log(fg, AV_LOG_ERROR, "Filtergraph input %u not connected to a source\n", j);
        return AVERROR(EINVAL);
      }
      SCH_ASSERT(fi->src.type == SCH_NODE_TYPE_DEC);
      const SchDec *dec = &sch->dec[fi->src.idx];
      // A filter input comes from a decoder, so the search goes one step further. A decoder fed by
      // an encoder leads on to that encoder's own source, which may be another filter graph; this
      // is the case in which a cycle can arise.
      switch (dec->src.type) {
        case SCH_NODE_TYPE_DEMUX:
          fi->src_sched = dec->src;
          break;
        case SCH_NODE_TYPE_ENC:
          fi->src_sched = sch->enc[dec->src.idx].src;
          break;
        default:
          NeverOccur();
      }
    }
    for (unsigned j = 0; j < fg->nb_outputs; j++) {
      if (!fg->outputs[j].dst.type) {
        av_log(fg, AV_LOG_ERROR, "Filtergraph %u output %u not connected to a sink\n", i, j);
        return AVERROR(EINVAL);
      }
    }
  }

  // Comes last because the walk follows the src_sched links set above.
  return check_acyclic(sch);
}

}  // namespace

// Checks the graph and starts the threads from the muxers back to the demuxers, so receivers exist
// before their senders. If a start fails, sch_stop ends the threads already running and the error
// is returned. A scheduler can be started only once.
int sch_start(Scheduler *sch) {
  int ret = start_prepare(sch);
  if (ret < 0) return ret;

  SCH_ASSERT(sch->state.load() == SCH_STATE_UNINIT);
  // Set before any thread runs: from here sch_mux_stream_ready initialises muxers itself, and
  // sch_stop does its work instead of returning at once.
  sch->state.store(SCH_STATE_STARTED);

  for (unsigned i = 0; i < sch->nb_mux; i++) {
    SchMux *mux = &sch->mux[i];
    // True for muxers whose streams all became ready during the setup, and for one without
    // streams, where 0 equals 0. The others are started later by the last sch_mux_stream_ready
    // call.
    if (mux->nb_streams_ready == mux->nb_streams) {
      ret = mux_init(sch, mux);
      if (ret < 0) goto fail;
    }
  }
  for (unsigned i = 0; i < sch->nb_enc; i++) {
    ret = task_start(&sch->enc[i].task);
    if (ret < 0) goto fail;
  }
  for (unsigned i = 0; i < sch->nb_filters; i++) {
    ret = task_start(&sch->filters[i].task);
    if (ret < 0) goto fail;
  }
  for (unsigned i = 0; i < sch->nb_dec; i++) {
    ret = task_start(&sch->dec[i].task);
    if (ret < 0) goto fail;
  }
  for (unsigned i = 0; i < sch->nb_demux; i++) {
    SchDemux *d = &sch->demux[i];
    // A demuxer without streams has nothing to read for; task_stop performs its cleanup without a
    // thread.
    if (!d->nb_streams) continue;
    ret = task_start(&d->task);
    if (ret < 0) goto fail;
  }

  // The first pass chokes the sources that are not needed yet. Later passes are set off by the
  // data itself.
  pthread_mutex_lock(&sch->schedule_lock);
  schedule_update_locked(sch);
  pthread_mutex_unlock(&sch->schedule_lock);
  return 0;

fail:
  sch_stop(sch, nullptr);
  return ret;
}

// Waits until all muxers are done or the time is up, and stores the current trailing timestamp. A
// nonzero result means finished or failed, so the caller should stop; 0 means call again. A task
// failure does not wake the wait by itself and is seen when the wait ends, so the timeout bounds
// the delay.
int sch_wait(Scheduler *sch, uint64_t timeout_us, int64_t *transcode_ts) {
  // The deadline is fixed first, so the first wait after a pause returns at
  // once. It saturates instead of wrapping round.
  const int64_t now = av_gettime();
  // With now at 1000000 and a timeout of 500000 the deadline is 1500000; the largest timeout gives
  // INT64_MAX, where a plain addition would overflow.
  const int64_t deadline =
      timeout_us >= static_cast<uint64_t>(INT64_MAX - now) ? INT64_MAX : now + static_cast<int64_t>(timeout_us);

  pause_wait(sch);

  pthread_mutex_lock(&sch->mux_done_lock);
  while (sch->nb_mux_done < sch->nb_mux) {
    // Milliseconds left; the top value of a 32-bit count waits without limit.
    const int64_t left_ms = deadline / 1000 - av_gettime() / 1000;
    if (left_ms <= 0) break;
    if (left_ms >= int64_t{UINT32_MAX}) {
      pthread_cond_wait(&sch->mux_done_cond, &sch->mux_done_lock);
      continue;
    }
    // The condition variable takes an absolute time in seconds and nanoseconds: a deadline of
    // 5250000 µs becomes 5 s and 250000000 ns.
    const timespec abstime = {deadline / 1000000, static_cast<int32_t>((deadline % 1000000) * 1000)};
    if (pthread_cond_timedwait(&sch->mux_done_cond, &sch->mux_done_lock, &abstime) != 0) break;
  }
  const int finished = sch->nb_mux_done == sch->nb_mux;
  pthread_mutex_unlock(&sch->mux_done_lock);

  *transcode_ts = sch->last_dts.load();
  return finished || sch->task_failed.load();
}

// Ends a started run: sets terminate, wakes everything that may sleep, joins the threads and
// merges their results. Calls in any other state return 0 without effect, so sch_free can call it
// after an explicit stop.
int sch_stop(Scheduler *sch, int64_t *finish_ts) {
  if (sch->state.load() != SCH_STATE_STARTED) return 0;

  // Under the schedule lock: a scheduling pass either ends before (and the
  // chokes below come after it) or sees terminate and changes nothing.
  pthread_mutex_lock(&sch->schedule_lock);
  sch->terminate.store(1);
  pthread_mutex_unlock(&sch->schedule_lock);

  // A stop always ends a pause: the pause switch would otherwise keep the
  // sources (and the transcode loop) waiting for ever.
  pthread_mutex_lock(&sch->pause_lock);
  pthread_cond_broadcast(&sch->pause_cond);
  pthread_mutex_unlock(&sch->pause_lock);

  // The first round takes the filter graphs, the second the demuxers. Choking here is the way to
  // signal each waiter; the woken source finds terminate set and leaves waiter_wait.
  for (unsigned type = 0; type < 2; type++) {
    for (unsigned i = 0; i < (type ? sch->nb_demux : sch->nb_filters); i++) {
      SchWaiter *w = type ? &sch->demux[i].waiter : &sch->filters[i].waiter;
      waiter_set(w, 1);
    }
  }

  int ret = 0, err;
  // Joined in the direction of the data. Each ending task closes the streams of the next one, so
  // by the time a node is joined its input has ended and it can drain what is left. Joining a
  // muxer first would wait for sources that have not been dealt with yet.
  for (unsigned i = 0; i < sch->nb_demux; i++) {
    err = task_stop(sch, &sch->demux[i].task);
    ret = err_merge(ret, err);
  }
  for (unsigned i = 0; i < sch->nb_dec; i++) {
    err = task_stop(sch, &sch->dec[i].task);
    ret = err_merge(ret, err);
  }
  for (unsigned i = 0; i < sch->nb_filters; i++) {
    err = task_stop(sch, &sch->filters[i].task);
    ret = err_merge(ret, err);
  }
  for (unsigned i = 0; i < sch->nb_enc; i++) {
    err = task_stop(sch, &sch->enc[i].task);
    ret = err_merge(ret, err);
  }
  for (unsigned i = 0; i < sch->nb_mux; i++) {
    err = task_stop(sch, &sch->mux[i].task);
    ret = err_merge(ret, err);
  }

  // Finished streams count here, as at this point most or all of them are finished. The threads
  // have been joined, so no lock is needed.
  if (finish_ts) *finish_ts = trailing_dts(sch, true);

  sch->state.store(SCH_STATE_STOPPED);
  return ret;
}

void sch_pause(Scheduler *sch, int paused) {
  SCH_ASSERT(sch);
  // A pause before the start or during a stop is ignored.
  if (sch->state.load() != SCH_STATE_STARTED || sch->terminate.load()) return;
  pthread_mutex_lock(&sch->pause_lock);
  // Once a stop is requested nothing pauses the task again.
  if (!sch->stop_requested.load() || !paused) {
    // Changed under pause_lock so that no waiter misses it between test and wait. It is a
    // broadcast because several demuxers, filter graphs and the caller of sch_wait may all be
    // waiting.
    sch->paused.store(paused);
    pthread_cond_broadcast(&sch->pause_cond);
  }
  pthread_mutex_unlock(&sch->pause_lock);
}

// Ends a pause, interrupts sch_demux_sleep and blocks later pauses, but neither sets terminate nor
// joins threads; that remains the task of sch_stop. The flag is never reset here.
void sch_request_stop(Scheduler *sch) {
  SCH_ASSERT(sch);
  pthread_mutex_lock(&sch->pause_lock);
  sch->stop_requested.store(1);
  sch->paused.store(0);
  pthread_cond_broadcast(&sch->pause_cond);
  pthread_mutex_unlock(&sch->pause_lock);
}

// Reports that one muxer stream has its parameters. Must be called exactly once per stream, since
// only a count is kept. The call for the last stream initialises the muxer on the calling thread,
// so its result can be an error of the muxer's init.
int sch_mux_stream_ready(Scheduler *sch, unsigned mux_idx, unsigned stream_idx) {
  SCH_ASSERT(mux_idx < sch->nb_mux);
  SchMux *mux = &sch->mux[mux_idx];
  SCH_ASSERT(stream_idx < mux->nb_streams);
  int ret = 0;

  // The same lock guards the early packet queues, so no packet can be added to them while mux_init
  // passes them on.
  pthread_mutex_lock(&sch->mux_ready_lock);
  SCH_ASSERT(mux->nb_streams_ready < mux->nb_streams);
  // Before the start the muxer is initialised by sch_start instead.
  if (++mux->nb_streams_ready == mux->nb_streams && sch->state.load() != SCH_STATE_UNINIT) ret = mux_init(sch, mux);
  pthread_mutex_unlock(&sch->mux_ready_lock);
  return ret;
}

// ---------------------------------------------------------------------------
// Data paths

namespace {

// Keeps a packet, or a null for the end of stream, until the muxer starts. The caller holds
// mux_ready_lock. On success the packet's content has moved into the queue and the caller's packet
// is blank.
int mux_queue_packet(SchMux *mux, SchMuxStream *ms, AVPacket *pkt) {
  PreMuxQueue *q = &ms->pre_mux_queue;
  AVPacket *tmp_pkt = nullptr;

  if (!av_fifo_can_write(q->fifo)) {
    const size_t packets = av_fifo_can_read(q->fifo);
    const size_t pkt_size = pkt ? static_cast<size_t>(pkt->size) : 0;
    const int thresh_reached = (q->data_size + pkt_size) > q->data_threshold;
    // The limits hold packets back, never the end of stream: refused, the
    // stream would never end once the muxer runs, nor would the muxer.
    const size_t max_packets = (pkt && thresh_reached) ? static_cast<size_t>(q->max_packets) : SIZE_MAX;
    // A full queue of 8 grows to 16 while the bytes are under the threshold. Above it, a
    // max_packets of 12 allows growth to 12 only, and one of 8 gives 8 <= 8 and the error.
    const size_t new_size = FFMIN(2 * packets, max_packets);
    if (new_size <= packets) {
      av_log(mux, AV_LOG_ERROR, "Too many packets buffered for output stream.\n");
      return AVERROR(ENOSPC);
    }
    const int ret = av_fifo_grow2(q->fifo, new_size - packets);
    if (ret < 0) return ret;
  }

  if (pkt) {
    tmp_pkt = av_packet_alloc();
    if (!tmp_pkt) return AVERROR(ENOMEM);
    // The caller reuses its packet for the next one, so the content has to move into a packet that
    // the queue owns.
    av_packet_move_ref(tmp_pkt, pkt);
    q->data_size += static_cast<size_t>(tmp_pkt->size);
  }
  av_fifo_write(q->fifo, &tmp_pkt, 1);
  return 0;
}

// Delivers a packet, or with null the end of stream, to one muxer stream and then updates the
// schedule. Before the muxer has started, the packet goes to the early queue instead. AVERROR_EOF
// tells the sender that the muxer wants nothing more from this stream.
int send_to_mux(Scheduler *sch, SchMux *mux, unsigned stream_idx, AVPacket *pkt) {
  SchMuxStream *ms = &mux->streams[stream_idx];
  // Taken before sending, because sending moves the packet's content away. The end of the packet
  // counts: dts 90000 plus duration 3000 at 1/90000 is 1033333 µs.
  const int64_t dts = (pkt && pkt->dts != AV_NOPTS_VALUE)
                          ? av_rescale_q(pkt->dts + pkt->duration, pkt->time_base, AV_TIME_BASE_Q)
                          : AV_NOPTS_VALUE;

  // Queue the packet while the muxer is not started yet.
  if (!mux->mux_started.load()) {
    int queued = 0, ret = 0;
    pthread_mutex_lock(&sch->mux_ready_lock);
    // Tested a second time under the lock, since the muxer may have started between the first test
    // and the lock. In that case the packet goes the normal way below.
    if (!mux->mux_started.load()) {
      ret = mux_queue_packet(mux, ms, pkt);
      queued = ret < 0 ? ret : 1;
    }
    pthread_mutex_unlock(&sch->mux_ready_lock);
    if (queued < 0) return queued;
    if (queued) goto update_schedule;
  }

  if (pkt) {
    if (ms->init_eof) return AVERROR_EOF;
    const int ret = tq_send(mux->queue, stream_idx, pkt);
    if (ret < 0) return ret;
  } else {
    tq_send_finish(mux->queue, stream_idx);
  }

update_schedule:
  // A packet without a known dts changes nothing in the schedule.
  if (dts != AV_NOPTS_VALUE || !pkt) {
    pthread_mutex_lock(&sch->schedule_lock);
    // The pointer only tells a packet from an end of stream here; the content is already gone.
    if (pkt)
      ms->last_dts = dts;
    else
      ms->source_finished = 1;
    schedule_update_locked(sch);
    pthread_mutex_unlock(&sch->schedule_lock);
  }
  return 0;
}

// Sends to one destination, a muxer stream or a decoder, and remembers when it is finished. The
// first AVERROR_EOF, or a null packet, closes the destination exactly once; after that each call
// returns AVERROR_EOF without touching it.
int demux_stream_send_to_dst(Scheduler *sch, SchedulerNode dst, uint8_t *dst_finished, AVPacket *pkt,
                             unsigned flags) {
  int ret;
  if (*dst_finished) return AVERROR_EOF;

  // The flag ends only stream copies. Decoders that read the same demuxer stream still get the
  // packet.
  if (pkt && dst.type == SCH_NODE_TYPE_MUX && (flags & DEMUX_SEND_STREAMCOPY_EOF)) {
    av_packet_unref(pkt);
    pkt = nullptr;
  }
  if (!pkt) goto finish;

  ret = dst.type == SCH_NODE_TYPE_MUX ? send_to_mux(sch, &sch->mux[dst.idx], dst.idx_stream, pkt)
                                      : tq_send(sch->dec[dst.idx].queue, 0, pkt);
  if (ret == AVERROR_EOF) goto finish;
  return ret;

finish:
  if (dst.type == SCH_NODE_TYPE_MUX)
    send_to_mux(sch, &sch->mux[dst.idx], dst.idx_stream, nullptr);
  else
    tq_send_finish(sch->dec[dst.idx].queue, 0);
  *dst_finished = 1;
  return AVERROR_EOF;
}

// Hands one packet to all destinations of a demuxer stream. Finished ones are only counted, and
// AVERROR_EOF is returned when all are finished, so one output that ends early does not stop the
// others. A null packet closes them all.
int demux_send_for_stream(Scheduler *sch, SchDemux *d, SchDemuxStream *ds, AVPacket *pkt, unsigned flags) {
  unsigned nb_done = 0;
  for (unsigned i = 0; i < ds->nb_dst; i++) {
    AVPacket *to_send = pkt;
    // Every destination but the last gets a new reference.
    if (i < ds->nb_dst - 1 && pkt) {
      to_send = d->send_pkt;
      const int ret = av_packet_ref(to_send, pkt);
      if (ret < 0) return ret;
    }
    const int ret = demux_stream_send_to_dst(sch, ds->dst[i], &ds->dst_finished[i], to_send, flags);
    // After a successful send the packet is blank and this does nothing; after a refusal it
    // releases the reference, so send_pkt is empty for the next destination.
    if (to_send) av_packet_unref(to_send);
    if (ret == AVERROR_EOF)
      nb_done++;
    else if (ret < 0)
      return ret;
  }
  return nb_done == ds->nb_dst ? AVERROR_EOF : 0;
}

// Sends a blank packet to each live decoder as a sign to flush, and gathers the end timestamps
// from those that report one. The latest is returned in the packet's pts and time_base: from ends
// at 4.9 and 5.0 seconds the caller gets 5.0. With no reply it gets AV_NOPTS_VALUE.
int demux_flush(Scheduler *sch, SchDemux *d, AVPacket *pkt) {
  TTimestamp max_end_ts = {AV_NOPTS_VALUE, {0, 0}};
  SCH_ASSERT(!pkt->buf && !pkt->data && !pkt->side_data_elems);

  for (unsigned i = 0; i < d->nb_streams; i++) {
    SchDemuxStream *ds = &d->streams[i];
    for (unsigned j = 0; j < ds->nb_dst; j++) {
      const SchedulerNode &dst = ds->dst[j];
      if (ds->dst_finished[j] || dst.type != SCH_NODE_TYPE_DEC) continue;
      SchDec *dec = &sch->dec[dst.idx];

      int ret = tq_send(dec->queue, 0, pkt);
      if (ret < 0) return ret;

      if (dec->queue_end_ts) {
        TTimestamp ts;
        // Blocks until the decoder has finished its flush and calls sch_dec_receive again. If the
        // decoder ends instead, dec_done makes this call return AVERROR_EOF.
        ret = av_thread_message_queue_recv(dec->queue_end_ts, &ts, 0);
        if (ret < 0) return ret;
        if (max_end_ts.ts == AV_NOPTS_VALUE ||
            (ts.ts != AV_NOPTS_VALUE && av_compare_ts(max_end_ts.ts, max_end_ts.tb, ts.ts, ts.tb) < 0))
          max_end_ts = ts;
      }
    }
  }

  pkt->pts = max_end_ts.ts;
  pkt->time_base = max_end_ts.tb;
  return 0;
}

// Marks a source as ended and reschedules under one lock, so that the next pass no longer picks it
// as the source to keep running and can release another.
void unchoke_exited(Scheduler *sch, int *task_exited) {
  pthread_mutex_lock(&sch->schedule_lock);
  *task_exited = 1;
  schedule_update_locked(sch);
  pthread_mutex_unlock(&sch->schedule_lock);
}

// Closes all destinations of all streams. AVERROR_EOF is the expected answer to a null packet, so
// only other errors count.
int demux_done(Scheduler *sch, unsigned demux_idx) {
  SchDemux *d = &sch->demux[demux_idx];
  int ret = 0;
  for (unsigned i = 0; i < d->nb_streams; i++) {
    const int err = demux_send_for_stream(sch, d, &d->streams[i], nullptr, 0);
    if (err != AVERROR_EOF) ret = err_merge(ret, err);
  }
  unchoke_exited(sch, &d->task_exited);
  return ret;
}

}  // namespace

// A demuxer's thread calls this for each packet, and flow control takes hold here: the call blocks
// while the demuxer is choked or the task paused. AVERROR_EXIT means that the scheduler is
// stopping. A stream index of -1 asks for a flush, and the packet then returns the end timestamp.
int sch_demux_send(Scheduler *sch, unsigned demux_idx, AVPacket *pkt, unsigned flags) {
  SCH_ASSERT(demux_idx < sch->nb_demux);
  SchDemux *d = &sch->demux[demux_idx];

  if (waiter_wait(sch, &d->waiter)) return AVERROR_EXIT;

  // A flush after a seek.
  if (pkt->stream_index == -1) return demux_flush(sch, d, pkt);

  SCH_ASSERT(pkt->stream_index >= 0 && static_cast<unsigned>(pkt->stream_index) < d->nb_streams);
  return demux_send_for_stream(sch, d, &d->streams[pkt->stream_index], pkt, flags);
}

// Sleep for a demuxer that a stop can interrupt; returns nonzero if a stop ended it. Zero or
// negative times do not wait and only report the stop state.
int sch_demux_sleep(Scheduler *sch, int64_t timeout_us) {
  SCH_ASSERT(sch);
  const int64_t deadline = av_gettime_relative() + (timeout_us > 0 ? timeout_us : 0);
  pthread_mutex_lock(&sch->pause_lock);
  int stopping;
  for (;;) {
    // A stop and a pause change are both broadcast on the pause condition.
    stopping = sch->stop_requested.load() || sch->terminate.load();
    if (stopping) break;
    const int64_t left = deadline - av_gettime_relative();
    if (left <= 0) break;
    // The remaining time is measured on the monotonic clock, but the condition variable wants
    // wall-clock time, so it is converted anew in each round. A clock change then cannot stretch
    // the total sleep beyond the current round.
    const int64_t wake = av_gettime() + left;
    timespec abstime;
    abstime.tv_sec = wake / 1000000;
    abstime.tv_nsec = static_cast<int32_t>(wake % 1000000) * 1000;
    pthread_cond_timedwait(&sch->pause_cond, &sch->pause_lock, &abstime);
  }
  pthread_mutex_unlock(&sch->pause_lock);
  return stopping;
}

// A result of AVERROR_EOF with a stream index of 0 or more ends that stream only; with -1 all
// streams have ended. A muxer without streams has no queue and gets the latter at once.
int sch_mux_receive(Scheduler *sch, unsigned mux_idx, AVPacket *pkt) {
  SCH_ASSERT(mux_idx < sch->nb_mux);
  SchMux *mux = &sch->mux[mux_idx];
  int stream_idx = -1;
  const int ret = mux->queue ? tq_receive(mux->queue, &stream_idx, pkt) : AVERROR_EOF;
  pkt->stream_index = stream_idx;
  return ret;
}

// For a muxer that wants no more packets of one stream. Senders then get AVERROR_EOF, and the
// stream is marked finished so that its old timestamp no longer holds back the others.
void sch_mux_receive_finish(Scheduler *sch, unsigned mux_idx, unsigned stream_idx) {
  SCH_ASSERT(mux_idx < sch->nb_mux);
  SchMux *mux = &sch->mux[mux_idx];
  SCH_ASSERT(stream_idx < mux->nb_streams);
  tq_receive_finish(mux->queue, stream_idx);

  pthread_mutex_lock(&sch->schedule_lock);
  mux->streams[stream_idx].source_finished = 1;
  schedule_update_locked(sch);
  pthread_mutex_unlock(&sch->schedule_lock);
}

// Sends the properties of a packet, without its data, to the decoders registered for this stream,
// to tell them how far the time has come.
int sch_mux_sub_heartbeat(Scheduler *sch, unsigned mux_idx, unsigned stream_idx, const AVPacket *pkt) {
  SCH_ASSERT(mux_idx < sch->nb_mux);
  SchMux *mux = &sch->mux[mux_idx];
  SCH_ASSERT(stream_idx < mux->nb_streams);
  SchMuxStream *ms = &mux->streams[stream_idx];

  for (unsigned i = 0; i < ms->nb_sub_heartbeat_dst; i++) {
    SchDec *dst = &sch->dec[ms->sub_heartbeat_dst[i]];
    const int ret = av_packet_copy_props(mux->sub_heartbeat_pkt, pkt);
    if (ret < 0) return ret;
    // The result is ignored: a decoder that has already ended must not make the muxer fail.
    tq_send(dst->queue, 0, mux->sub_heartbeat_pkt);
  }
  return 0;
}

namespace {

// Closes the muxer's input, which makes its senders see AVERROR_EOF, takes its streams out of the
// schedule and counts it as done.
int mux_done(Scheduler *sch, unsigned mux_idx) {
  SchMux *mux = &sch->mux[mux_idx];

  pthread_mutex_lock(&sch->schedule_lock);
  for (unsigned i = 0; i < mux->nb_streams; i++) {
    tq_receive_finish(mux->queue, i);
    mux->streams[i].source_finished = 1;
  }
  schedule_update_locked(sch);
  pthread_mutex_unlock(&sch->schedule_lock);

  pthread_mutex_lock(&sch->mux_done_lock);
  SCH_ASSERT(sch->nb_mux_done < sch->nb_mux);
  sch->nb_mux_done++;
  // Wakes sch_wait, which compares nb_mux_done with nb_mux under this lock.
  pthread_cond_signal(&sch->mux_done_cond);
  pthread_mutex_unlock(&sch->mux_done_lock);
  return 0;
}

}  // namespace

// Gives the decoder its next packet. After a flush packet the decoder must store its end timestamp
// in the packet's pts and time_base before it calls again, since that next call passes them to the
// demuxer waiting in demux_flush.
int sch_dec_receive(Scheduler *sch, unsigned dec_idx, AVPacket *pkt) {
  SCH_ASSERT(dec_idx < sch->nb_dec);
  SchDec *dec = &sch->dec[dec_idx];

  // The decoder hands back its end time stamp after a flush.
  if (dec->expect_end_ts) {
    TTimestamp ts = {pkt->pts, pkt->time_base};
    const int ret = av_thread_message_queue_send(dec->queue_end_ts, &ts, 0);
    if (ret < 0) return ret;
    dec->expect_end_ts = 0;
  }

  int stream_idx = -1;
  const int ret = tq_receive(dec->queue, &stream_idx, pkt);
  // A decoder's queue has a single stream, so the index is 0, or -1 when nothing came from a
  // stream.
  SCH_ASSERT(stream_idx <= 0);

  // A flush packet: no data, no side data.
  if (ret >= 0 && !pkt->data && !pkt->side_data_elems && dec->queue_end_ts) dec->expect_end_ts = 1;
  return ret;
}

namespace {

// Puts a frame into the encoder's queue; null closes it. After the first failed send in_finished
// makes later frames return AVERROR_EOF without trying the queue again.
int send_to_enc_thread(Scheduler *sch, SchEnc *enc, AVFrame *frame) {
  if (!frame) {
    tq_send_finish(enc->queue, 0);
    return 0;
  }
  if (enc->in_finished) return AVERROR_EOF;
  const int ret = tq_send(enc->queue, 0, frame);
  if (ret < 0) enc->in_finished = 1;
  return ret;
}

// Passes a frame through the sync queue that the encoder shares with others. One frame sent may
// release several, also for other encoders, so everything available is forwarded before returning.
// The result therefore describes the whole group and not only the given encoder.
int send_to_enc_sq(Scheduler *sch, SchEnc *enc, AVFrame *frame) {
  SchSyncQueue *sq = &sch->sq_enc[enc->sq_idx[0]];
  int ret = 0;

  // Mark the muxer streams of a finished encoder, so that the other streams
  // are not held back by it.
  if (!frame) {
    for (unsigned i = 0; i < enc->nb_dst; i++) {
      if (enc->dst[i].type != SCH_NODE_TYPE_MUX) continue;
      SchMuxStream *ms = &sch->mux[enc->dst[i].idx].streams[enc->dst[i].idx_stream];
      pthread_mutex_lock(&sch->schedule_lock);
      ms->source_finished = 1;
      schedule_update_locked(sch);
      pthread_mutex_unlock(&sch->schedule_lock);
    }
  }

  // Encoders of the group can be fed from different threads, and the sync queue and its frame are
  // shared by them. schedule_lock has been released by now, so the two locks are never held
  // together here.
  pthread_mutex_lock(&sq->lock);

  ret = sq_send(sq->sq, static_cast<unsigned>(enc->sq_idx[1]), SQFRAME(frame));
  if (ret < 0) goto finish;

  for (;;) {
    ret = sq_receive(sq->sq, -1, SQFRAME(sq->frame));
    if (ret < 0) {
      // No more frames available for now.
      if (ret == AVERROR(EAGAIN)) ret = 0;
      break;
    }
    SchEnc *enc_sq = &sch->enc[sq->enc_idx[ret]];
    ret = send_to_enc_thread(sch, enc_sq, sq->frame);
    if (ret < 0) {
      av_frame_unref(sq->frame);
      if (ret != AVERROR_EOF) break;
      // The refusing encoder's stream is ended inside the sync queue too, so that the others no
      // longer wait for its frames. The loop goes on with them.
      sq_send(sq->sq, static_cast<unsigned>(enc_sq->sq_idx[1]), SQFRAME(nullptr));
      continue;
    }
  }

  if (ret < 0) {
    // Close every encoder of this queue: none of them can get frames now.
    for (unsigned i = 0; i < sq->nb_enc_idx; i++) {
      const int err = send_to_enc_thread(sch, &sch->enc[sq->enc_idx[i]], nullptr);
      if (ret == AVERROR_EOF && err < 0) ret = err;
    }
  }

finish:
  pthread_mutex_unlock(&sq->lock);
  return ret;
}

// Calls the encoder's open callback; the caller holds open_lock. A positive result is the number
// of samples per frame the encoder needs, and the encoder must then belong to a sync queue.
int sch_enc_open(Scheduler *sch, SchEnc *enc, const AVFrame *frame) {
  int ret;
  try {
    ret = enc->open_cb(enc->task.func_arg, frame);
  } catch (...) {
    ret = caught_error(enc);
  }
  if (ret < 0) return ret;
  // A fixed audio frame size: the sync queue cuts frames to it.
  if (ret > 0) {
    SCH_ASSERT(enc->sq_idx[0] >= 0);
    SchSyncQueue *sq = &sch->sq_enc[enc->sq_idx[0]];
    pthread_mutex_lock(&sq->lock);
    sq_frame_samples(sq->sq, static_cast<unsigned>(enc->sq_idx[1]), ret);
    pthread_mutex_unlock(&sq->lock);
  }
  return 0;
}

// Entry for all frames to an encoder, from filter graphs and from decoders. The first frame opens
// the encoder here, on the sender's thread. Null ends the input, and an encoder that never got a
// frame is then never opened.
int send_to_enc(Scheduler *sch, SchEnc *enc, AVFrame *frame) {
  if (enc->open_cb && frame && !enc->opened) {
    // An encoder whose thread has already seen its input end (a sync queue
    // closed it) is not opened behind that thread's back.
    pthread_mutex_lock(&enc->open_lock);
    const int ret = enc->input_ended ? AVERROR_EOF : sch_enc_open(sch, enc, frame);
    pthread_mutex_unlock(&enc->open_lock);
    if (ret < 0) return ret;
    // Read and written on the sending side only; the encoder's thread learns of the opening
    // through its queue and open_lock.
    enc->opened = 1;
    // A frame without data only carried the stream's parameters.
    if (!frame->buf[0]) {
      av_frame_unref(frame);
      return 0;
    }
  }
  return enc->sq_idx[0] >= 0 ? send_to_enc_sq(sch, enc, frame) : send_to_enc_thread(sch, enc, frame);
}

// Sends a frame to one input of a filter graph, or closes that input when the frame is null.
int send_to_filter(Scheduler *sch, SchFilterGraph *fg, unsigned in_idx, AVFrame *frame) {
  if (frame) return tq_send(fg->queue, in_idx, frame);

  // Counts each input once, even if its end is sent twice. With three inputs, the last to finish
  // gets 2 from fetch_add, and 2 + 1 == 3 closes stream 3, the control stream. The counter is
  // atomic because the inputs may be fed by different decoder threads.
  if (!fg->inputs[in_idx].send_finished) {
    fg->inputs[in_idx].send_finished = 1;
    tq_send_finish(fg->queue, in_idx);
    // Close the control stream once every input is finished.
    if (fg->nb_inputs_finished_send.fetch_add(1) + 1 == fg->nb_inputs) tq_send_finish(fg->queue, fg->nb_inputs);
  }
  return 0;
}

// The counterpart of demux_stream_send_to_dst for frames: the destination is a filter input or an
// encoder, it is closed once, and from then on the answer is AVERROR_EOF.
int dec_send_to_dst(Scheduler *sch, SchedulerNode dst, uint8_t *dst_finished, AVFrame *frame) {
  int ret;
  if (*dst_finished) return AVERROR_EOF;
  if (!frame) goto finish;

  ret = dst.type == SCH_NODE_TYPE_FILTER_IN ? send_to_filter(sch, &sch->filters[dst.idx], dst.idx_stream, frame)
                                            : send_to_enc(sch, &sch->enc[dst.idx], frame);
  if (ret == AVERROR_EOF) goto finish;
  return ret;

finish:
  if (dst.type == SCH_NODE_TYPE_FILTER_IN)
    send_to_filter(sch, &sch->filters[dst.idx], dst.idx_stream, nullptr);
  else
    send_to_enc(sch, &sch->enc[dst.idx], nullptr);
  *dst_finished = 1;
  return AVERROR_EOF;
}

// Closes the decoder's input first, so that a demuxer sending to it is turned away, and then ends
// all its destinations.
int dec_done(Scheduler *sch, unsigned dec_idx) {
  SchDec *dec = &sch->dec[dec_idx];
  int ret = 0;

  tq_receive_finish(dec->queue, 0);
  // A demuxer waiting for the end time stamp in a flush wakes up.
  if (dec->queue_end_ts) av_thread_message_queue_set_err_recv(dec->queue_end_ts, AVERROR_EOF);

  for (unsigned i = 0; i < dec->nb_dst; i++) {
    const int err = dec_send_to_dst(sch, dec->dst[i], &dec->dst_finished[i], nullptr);
    if (err < 0 && err != AVERROR_EOF) ret = err_merge(ret, err);
  }
  return ret;
}

}  // namespace

// Sends one frame to all destinations of a decoder. AVERROR_EOF comes back only when all of them
// are finished, which tells the decoder that it can stop.
int sch_dec_send(Scheduler *sch, unsigned dec_idx, AVFrame *frame) {
  SCH_ASSERT(dec_idx < sch->nb_dec);
  SchDec *dec = &sch->dec[dec_idx];
  unsigned nb_done = 0;

  for (unsigned i = 0; i < dec->nb_dst; i++) {
    uint8_t *finished = &dec->dst_finished[i];
    AVFrame *to_send = frame;

    // Every destination but the last gets a new reference; a frame without
    // a buffer only carries properties (an end-of-stream time stamp).
    if (i < dec->nb_dst - 1) {
      to_send = dec->send_frame;
      // av_frame_ref is meant for frames that own a buffer; for a frame with properties alone,
      // copying these is all there is to share.
      const int ret = frame->buf[0] ? av_frame_ref(to_send, frame) : av_frame_copy_props(to_send, frame);
      if (ret < 0) return ret;
    }

    const int ret = dec_send_to_dst(sch, dec->dst[i], finished, to_send);
    if (ret < 0) {
      av_frame_unref(to_send);
      if (ret == AVERROR_EOF) {
        nb_done++;
        continue;
      }
      return ret;
    }
  }
  return nb_done == dec->nb_dst ? AVERROR_EOF : 0;
}

// Gives the encoder its next frame. AVERROR_EOF ends the input, and after it the encoder's thread
// may rely on whether the encoder has been opened.
int sch_enc_receive(Scheduler *sch, unsigned enc_idx, AVFrame *frame) {
  SCH_ASSERT(enc_idx < sch->nb_enc);
  SchEnc *enc = &sch->enc[enc_idx];
  int stream_idx = -1;
  const int ret = tq_receive(enc->queue, &stream_idx, frame);
  SCH_ASSERT(stream_idx <= 0);
  if (ret == AVERROR_EOF && enc->open_cb) {
    // From here the open either has happened (and is seen whole) or never
    // will: the caller may judge by it.
    pthread_mutex_lock(&enc->open_lock);
    enc->input_ended = 1;
    pthread_mutex_unlock(&enc->open_lock);
  }
  return ret;
}

namespace {

// An encoder's packets take the same road as a demuxer's, without flags.
int enc_send_to_dst(Scheduler *sch, SchedulerNode dst, uint8_t *dst_finished, AVPacket *pkt) {
  return demux_stream_send_to_dst(sch, dst, dst_finished, pkt, 0);
}

// Refuses further frames and then sends the end of stream to every muxer stream and decoder that
// this encoder feeds.
int enc_done(Scheduler *sch, unsigned enc_idx) {
  SchEnc *enc = &sch->enc[enc_idx];
  int ret = 0;
  tq_receive_finish(enc->queue, 0);
  for (unsigned i = 0; i < enc->nb_dst; i++) {
    const int err = enc_send_to_dst(sch, enc->dst[i], &enc->dst_finished[i], nullptr);
    if (err < 0 && err != AVERROR_EOF) ret = err_merge(ret, err);
  }
  return ret;
}

// Closes the inputs, then ends the encoders behind the outputs, and finally leaves the schedule so
// that another source can take over.
int filter_done(Scheduler *sch, unsigned fg_idx) {
  SchFilterGraph *fg = &sch->filters[fg_idx];
  int ret = 0;

  for (unsigned i = 0; i < fg->nb_inputs; i++) tq_receive_finish(fg->queue, i);

  for (unsigned i = 0; i < fg->nb_outputs; i++) {
    SchEnc *enc = &sch->enc[fg->outputs[i].dst.idx];
    const int err = send_to_enc(sch, enc, nullptr);
    if (err < 0 && err != AVERROR_EOF) ret = err_merge(ret, err);
  }

  unchoke_exited(sch, &fg->task_exited);
  return ret;
}

// Chooses the closing routine by node type. It is called once per node, either at the end of its
// thread or by task_stop if the thread never ran.
int task_cleanup(Scheduler *sch, SchedulerNode node) {
  switch (node.type) {
    case SCH_NODE_TYPE_DEMUX:
      return demux_done(sch, node.idx);
    case SCH_NODE_TYPE_MUX:
      return mux_done(sch, node.idx);
    case SCH_NODE_TYPE_DEC:
      return dec_done(sch, node.idx);
    case SCH_NODE_TYPE_ENC:
      return enc_done(sch, node.idx);
    case SCH_NODE_TYPE_FILTER_IN:
      return filter_done(sch, node.idx);
    default:
      NeverOccur();
  }
}

}  // namespace

// Sends one packet to all destinations of an encoder. Unlike sch_dec_send it does not report that
// all are finished: AVERROR_EOF of a destination is skipped, and the result is 0 unless another
// error occurs.
int sch_enc_send(Scheduler *sch, unsigned enc_idx, AVPacket *pkt) {
  SCH_ASSERT(enc_idx < sch->nb_enc);
  SchEnc *enc = &sch->enc[enc_idx];

  for (unsigned i = 0; i < enc->nb_dst; i++) {
    uint8_t *finished = &enc->dst_finished[i];
    AVPacket *to_send = pkt;
    if (i < enc->nb_dst - 1) {
      to_send = enc->send_pkt;
      const int ret = av_packet_ref(to_send, pkt);
      if (ret < 0) return ret;
    }
    const int ret = enc_send_to_dst(sch, enc->dst[i], finished, to_send);
    if (ret < 0) {
      av_packet_unref(to_send);
      if (ret == AVERROR_EOF) continue;
      return ret;
    }
  }
  return 0;
}

// On entry *in_idx names the input the graph wants most, or nb_inputs if it can run on its own
// sources; on success it names the input the frame came from, which may be a different one.
// AVERROR(EAGAIN) means run the graph without input, and AVERROR_EOF that nothing more will come.
int sch_filter_receive(Scheduler *sch, unsigned fg_idx, unsigned *in_idx, AVFrame *frame) {
  SCH_ASSERT(fg_idx < sch->nb_filters);
  SchFilterGraph *fg = &sch->filters[fg_idx];
  SCH_ASSERT(*in_idx <= fg->nb_inputs);

  // Only the graph's own thread writes best_input.
  if (*in_idx != fg->best_input) {
    // best_input steers unchoke_for_stream, so a change is made under schedule_lock and followed
    // by a new pass, which can release the source of the input now wanted.
    pthread_mutex_lock(&sch->schedule_lock);
    fg->best_input = *in_idx;
    schedule_update_locked(sch);
    pthread_mutex_unlock(&sch->schedule_lock);
  }

  // The graph acts as a source in this case and waits for its turn like a demuxer; no frame is
  // read.
  if (*in_idx == fg->nb_inputs) {
    const int terminate = waiter_wait(sch, &fg->waiter);
    return terminate ? AVERROR_EOF : AVERROR(EAGAIN);
  }

  for (;;) {
    int idx = -1;
    const int ret = tq_receive(fg->queue, &idx, frame);
    // A negative index means that all streams of the queue have ended, the control stream among
    // them.
    if (idx < 0) return AVERROR_EOF;
    if (ret >= 0) {
      *in_idx = static_cast<unsigned>(idx);
      return 0;
    }
    // The end of one input: go on with the others.
  }
}

// For a graph that needs no more frames from one input. Repeated calls for the same input have no
// effect, so the count stays right and the control stream is closed after the last one.
void sch_filter_receive_finish(Scheduler *sch, unsigned fg_idx, unsigned in_idx) {
  SCH_ASSERT(fg_idx < sch->nb_filters);
  SchFilterGraph *fg = &sch->filters[fg_idx];
  SCH_ASSERT(in_idx < fg->nb_inputs);
  SchFilterIn *fi = &fg->inputs[in_idx];
  if (!fi->receive_finished) {
    fi->receive_finished = 1;
    tq_receive_finish(fg->queue, in_idx);
    // Close the control stream once every input is done.
    if (++fg->nb_inputs_finished_receive == fg->nb_inputs) tq_receive_finish(fg->queue, fg->nb_inputs);
  }
}

// Each output has exactly one encoder, so no reference is made. A null frame ends that encoder's
// input, and AVERROR_EOF means that the encoder takes no more.
int sch_filter_send(Scheduler *sch, unsigned fg_idx, unsigned out_idx, AVFrame *frame) {
  SCH_ASSERT(fg_idx < sch->nb_filters);
  SchFilterGraph *fg = &sch->filters[fg_idx];
  SCH_ASSERT(out_idx < fg->nb_outputs);
  return send_to_enc(sch, &sch->enc[fg->outputs[out_idx].dst.idx], frame);
}

}  // namespace FFmpegSched
}  // namespace quillon
