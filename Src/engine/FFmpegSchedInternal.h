// The scheduler's own records: what FFmpegSched.cpp keeps per node, per
// queue and per task, and the two flow-control routines the data paths share.
//
// Only the scheduler and its tests and benchmark include this header. The
// stages see the opaque Scheduler of FFmpegSched.h and reach it only through
// the sch_* calls; FFmpegSched.h documents the rules these records carry out
// (which lock guards which field, who writes what, on which thread).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "FFmpegHeader.h"
#include "FFmpegSched.h"
#include "SyncQueue.h"
#include "ThreadQueue.h"
#include "w32pthreads.h"

struct AVClass;
struct AVFifo;
struct AVThreadMessageQueue;

namespace quillon {
inline namespace FFmpegSched {

enum SchedulerState : int32_t {
  SCH_STATE_UNINIT = 0,
  SCH_STATE_STARTED,
  SCH_STATE_STOPPED,
};

// Microseconds a muxer stream may run ahead of the trailing one before its
// source is held back.
constexpr int64_t SCHEDULE_TOLERANCE = 100 * 1000;

struct SchTask {
  Scheduler *parent;
  SchedulerNode node;  // a filter graph's task has the type SCH_NODE_TYPE_FILTER_IN
  SchThreadFunc func;
  void *func_arg;      // the stage's own record, also the parent log context
  pthread_t thread;
  int thread_running;  // 1 from a successful start until the join
};

// Where a source (demuxer or filter graph) waits while flow control holds it.
struct SchWaiter {
  pthread_mutex_t lock;
  pthread_cond_t cond;
  std::atomic<int> choked;  // 1: the source must wait
  // Scratch of the scheduling pass, under the schedule lock.
  int choked_prev;
  int choked_next;
};

struct SchDemuxStream {
  SchedulerNode *dst;
  uint8_t *dst_finished;  // one byte per destination, allocated at the start
  unsigned nb_dst;
};

struct SchDemux {
  const AVClass *class_;
  SchDemuxStream *streams;
  unsigned nb_streams;
  SchTask task;
  SchWaiter waiter;
  AVPacket *send_pkt;  // scratch: the references for every destination but the last
  int task_exited;     // under the schedule lock
};

// Packets of one muxer stream that arrive before its muxer has started.
struct PreMuxQueue {
  AVFifo *fifo;  // of AVPacket*; nullptr marks end of stream
  int max_packets;
  size_t data_size;       // bytes queued so far; only grows
  size_t data_threshold;  // bytes up to which the queue may double freely
};

struct SchMuxStream {
  SchedulerNode src;        // demuxer stream or encoder
  SchedulerNode src_sched;  // the source flow control holds for this stream: demuxer or filter graph output
  unsigned *sub_heartbeat_dst;  // decoder indexes
  unsigned nb_sub_heartbeat_dst;
  PreMuxQueue pre_mux_queue;    // under the mux-ready lock
  int init_eof;                 // the muxer queue ended this stream while the pre-mux queue was drained
  int64_t last_dts;             // microseconds, under the schedule lock
  int source_finished;          // under the schedule lock
};

struct SchMux {
  const AVClass *class_;
  SchMuxStream *streams;
  unsigned nb_streams;
  unsigned nb_streams_ready;  // under the mux-ready lock
  int (*init)(void *arg);
  SchTask task;
  std::atomic<int> mux_started;  // changes under the mux-ready lock
  TThreadQueue *queue;           // one stream per muxer stream, made at the start
  unsigned queue_size;
  AVPacket *sub_heartbeat_pkt;
};

struct SchDec {
  const AVClass *class_;
  SchedulerNode src;
  SchedulerNode *dst;
  uint8_t *dst_finished;
  unsigned nb_dst;
  SchTask task;
  TThreadQueue *queue;                // packets, one stream
  AVThreadMessageQueue *queue_end_ts; // one TTimestamp: the end of a flush; only when asked for
  int expect_end_ts;                  // the next receive hands back the end of a flush
  AVFrame *send_frame;                // scratch: the references for every destination but the last
};

struct SchSyncQueue {
  TSyncQueue *sq;
  AVFrame *frame;        // scratch: what the queue releases
  pthread_mutex_t lock;  // guards sq and frame
  unsigned *enc_idx;     // the encoders fed through the queue, by their stream in it
  unsigned nb_enc_idx;
};

struct SchEnc {
  const AVClass *class_;
  SchedulerNode src;
  SchedulerNode *dst;
  uint8_t *dst_finished;
  unsigned nb_dst;
  int sq_idx[2];  // sync queue and the encoder's stream in it; both -1 without one
  int (*open_cb)(void *arg, const AVFrame *frame);
  int opened;
  SchTask task;
  TThreadQueue *queue;  // frames, one stream
  int in_finished;
  AVPacket *send_pkt;   // scratch: the references for every destination but the last
  // Orders the open on a sender's thread against the encoder thread's end of
  // input: once input_ended is set (the thread has seen its input end and
  // decides from the open state whether it failed), the encoder is opened
  // no more.
  pthread_mutex_t open_lock;
  int input_ended;  // under open_lock
};

struct SchFilterIn {
  SchedulerNode src;        // a decoder
  SchedulerNode src_sched;  // the source flow control holds for this input
  int send_finished;
  int receive_finished;
};

struct SchFilterOut {
  SchedulerNode dst;  // an encoder
};

struct SchFilterGraph {
  const AVClass *class_;
  SchFilterIn *inputs;
  unsigned nb_inputs;
  std::atomic<unsigned> nb_inputs_finished_send;  // several decoders may end inputs at once
  unsigned nb_inputs_finished_receive;
  SchFilterOut *outputs;
  unsigned nb_outputs;
  SchTask task;
  TThreadQueue *queue;  // nb_inputs + 1 streams; the last is the control stream
  SchWaiter waiter;
  unsigned best_input;  // under the schedule lock; nb_inputs: the graph runs on its own sources
  int task_exited;      // under the schedule lock
};

struct Scheduler {
  const AVClass *class_;

  SchDemux *demux;
  unsigned nb_demux;

  SchMux *mux;
  unsigned nb_mux;

  unsigned nb_mux_ready;  // under the mux-ready lock
  pthread_mutex_t mux_ready_lock;

  unsigned nb_mux_done;  // under the mux-done lock
  pthread_mutex_t mux_done_lock;
  pthread_cond_t mux_done_cond;

  SchDec *dec;
  unsigned nb_dec;

  SchEnc *enc;
  unsigned nb_enc;

  SchSyncQueue *sq_enc;
  unsigned nb_sq_enc;

  SchFilterGraph *filters;
  unsigned nb_filters;

  char *sdp_filename;
  int sdp_auto;

  std::atomic<SchedulerState> state;  // written by the starting thread, read by the control thread too
  std::atomic<int> terminate;         // set once, under the schedule lock
  std::atomic<int> task_failed;

  pthread_mutex_t schedule_lock;

  std::atomic<int64_t> last_dts;  // trailing dts of the latest scheduling pass, microseconds

  // The pause switch.
  pthread_mutex_t pause_lock;
  pthread_cond_t pause_cond;
  std::atomic<int> paused;
  std::atomic<int> stop_requested;  // set by sch_request_stop, never cleared

  TBaseFFmpeg *owner;
};

// Waits while the source's waiter is choked or the task is paused. Nonzero
// when the scheduler terminates.
int waiter_wait(Scheduler *sch, SchWaiter *w);
// The scheduling pass: chokes and unchokes the sources after a change of a
// muxer stream's progress, a filter graph's wanted input or a task's end.
// The caller holds the schedule lock.
void schedule_update_locked(Scheduler *sch);

}  // namespace FFmpegSched
}  // namespace quillon
