// The scheduler of one transcoding task: the graph of demuxers, decoders,
// filter graphs, encoders and muxers, one thread per node, the queues that
// connect them, flow control by time stamp, muxer start-up, and pause.
//
// Every builder and operation keeps the C names and manner of FFmpeg's
// command-line tool: integer results, negative FFmpeg error codes.
#pragma once

#include <atomic>
#include <cstdint>

#include "FFmpegHeader.h"
#include "AVHeaders.h"
#include "SyncQueue.h"
#include "ThreadQueue.h"
#include "w32pthreads.h"

struct AVThreadMessageQueue;

namespace quillon {

class TCustomFFmpeg;

inline namespace FFmpegSched {

enum SchedulerNodeType : int32_t {
  SCH_NODE_TYPE_NONE = 0,
  SCH_NODE_TYPE_DEMUX,
  SCH_NODE_TYPE_MUX,
  SCH_NODE_TYPE_DEC,
  SCH_NODE_TYPE_ENC,
  SCH_NODE_TYPE_FILTER_IN,
  SCH_NODE_TYPE_FILTER_OUT,
};

struct SchedulerNode {
  SchedulerNodeType type;
  uint32_t idx;
  uint32_t idx_stream;
};

inline SchedulerNode SCH_DSTREAM(uint32_t file, uint32_t stream) { return {SCH_NODE_TYPE_DEMUX, file, stream}; }
inline SchedulerNode SCH_MSTREAM(uint32_t file, uint32_t stream) { return {SCH_NODE_TYPE_MUX, file, stream}; }
inline SchedulerNode SCH_DEC(uint32_t decoder) { return {SCH_NODE_TYPE_DEC, decoder, 0}; }
inline SchedulerNode SCH_ENC(uint32_t encoder) { return {SCH_NODE_TYPE_ENC, encoder, 0}; }
inline SchedulerNode SCH_FILTER_IN(uint32_t graph, uint32_t input) { return {SCH_NODE_TYPE_FILTER_IN, graph, input}; }
inline SchedulerNode SCH_FILTER_OUT(uint32_t graph, uint32_t output) { return {SCH_NODE_TYPE_FILTER_OUT, graph, output}; }

enum SchedulerState : int32_t {
  SCH_STATE_UNINIT = 0,
  SCH_STATE_STARTED,
  SCH_STATE_STOPPED,
};

// Microseconds a muxer stream may run ahead of the trailing one before its
// source is held back.
constexpr int64_t SCHEDULE_TOLERANCE = 100 * 1000;

// Demuxer send flag: stream-copy destinations get end of stream instead of
// the packet (decoders still get it).
enum : unsigned { DEMUX_SEND_STREAMCOPY_EOF = 1 << 0 };

using SchThreadFunc = int (*)(void *arg);

struct Scheduler;

struct SchTask {
  Scheduler *parent;
  SchedulerNode node;
  SchThreadFunc func;
  void *func_arg;
  pthread_t thread;
  int thread_running;
};

struct SchWaiter {
  pthread_mutex_t lock;
  pthread_cond_t cond;
  std::atomic<int> choked;
  // Scratch of the scheduling pass, under the schedule lock.
  int choked_prev;
  int choked_next;
};

struct SchDemuxStream {
  SchedulerNode *dst;
  uint8_t *dst_finished;
  unsigned nb_dst;
};

struct SchDemux {
  const AVClass *class_;
  SchDemuxStream *streams;
  unsigned nb_streams;
  SchTask task;
  SchWaiter waiter;
  AVPacket *send_pkt;
  int task_exited;  // under the schedule lock
};

struct PreMuxQueue {
  AVFifo *fifo;  // of AVPacket*; nullptr marks end of stream
  int max_packets;
  size_t data_size;
  size_t data_threshold;
};

struct SchMuxStream {
  SchedulerNode src;
  SchedulerNode src_sched;
  unsigned *sub_heartbeat_dst;
  unsigned nb_sub_heartbeat_dst;
  PreMuxQueue pre_mux_queue;
  int init_eof;
  int64_t last_dts;     // under the schedule lock
  int source_finished;  // under the schedule lock
};

struct SchMux {
  const AVClass *class_;
  SchMuxStream *streams;
  unsigned nb_streams;
  unsigned nb_streams_ready;
  int (*init)(void *arg);
  SchTask task;
  std::atomic<int> mux_started;
  TThreadQueue *queue;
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
  TThreadQueue *queue;
  AVThreadMessageQueue *queue_end_ts;
  int expect_end_ts;
  AVFrame *send_frame;
};

struct SchSyncQueue {
  TSyncQueue *sq;
  AVFrame *frame;
  pthread_mutex_t lock;
  unsigned *enc_idx;
  unsigned nb_enc_idx;
};

struct SchEnc {
  const AVClass *class_;
  SchedulerNode src;
  SchedulerNode *dst;
  uint8_t *dst_finished;
  unsigned nb_dst;
  int sq_idx[2];
  int (*open_cb)(void *arg, const AVFrame *frame);
  int opened;
  SchTask task;
  TThreadQueue *queue;
  int in_finished;
  AVPacket *send_pkt;
};

struct SchFilterIn {
  SchedulerNode src;
  SchedulerNode src_sched;
  int send_finished;
  int receive_finished;
};

struct SchFilterOut {
  SchedulerNode dst;
};

struct SchFilterGraph {
  const AVClass *class_;
  SchFilterIn *inputs;
  unsigned nb_inputs;
  std::atomic<unsigned> nb_inputs_finished_send;
  unsigned nb_inputs_finished_receive;
  SchFilterOut *outputs;
  unsigned nb_outputs;
  SchTask task;
  TThreadQueue *queue;  // nb_inputs + 1 streams; the last is the control stream
  SchWaiter waiter;
  unsigned best_input;  // under the schedule lock
  int task_exited;      // under the schedule lock
};

struct Scheduler {
  const AVClass *class_;

  SchDemux *demux;
  unsigned nb_demux;

  SchMux *mux;
  unsigned nb_mux;

  unsigned nb_mux_ready;
  pthread_mutex_t mux_ready_lock;

  unsigned nb_mux_done;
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

  SchedulerState state;
  std::atomic<int> terminate;
  std::atomic<int> task_failed;

  pthread_mutex_t schedule_lock;

  std::atomic<int64_t> last_dts;

  // The pause switch.
  pthread_mutex_t pause_lock;
  pthread_cond_t pause_cond;
  std::atomic<int> paused;
  std::atomic<int> stop_requested;  // set by sch_request_stop, never cleared

  TCustomFFmpeg *owner;
};

// Writes the SDP of the owner's outputs; set by the output side. Nothing is
// printed while it is unset.
using TPrintSdpProc = int (*)(TCustomFFmpeg *owner, const char *filename);
extern TPrintSdpProc sch_print_sdp;

// Graph building (on the parsing thread, before sch_start).
Scheduler *sch_alloc(TCustomFFmpeg *owner);
void sch_free(Scheduler **psch);

int sch_sdp_filename(Scheduler *sch, const char *sdp_filename);

int sch_add_demux(Scheduler *sch, SchThreadFunc func, void *ctx);
int sch_add_demux_stream(Scheduler *sch, unsigned demux_idx);
int sch_add_dec(Scheduler *sch, SchThreadFunc func, void *ctx, int send_end_ts);
int sch_add_enc(Scheduler *sch, SchThreadFunc func, void *ctx, int (*open_cb)(void *opaque, const AVFrame *frame));
int sch_add_filtergraph(Scheduler *sch, unsigned nb_inputs, unsigned nb_outputs, SchThreadFunc func, void *ctx);
int sch_add_mux(Scheduler *sch, SchThreadFunc func, int (*init)(void *), void *ctx, int sdp_auto,
                unsigned thread_queue_size);
int sch_add_mux_stream(Scheduler *sch, unsigned mux_idx);
void sch_mux_stream_buffering(Scheduler *sch, unsigned mux_idx, unsigned stream_idx, size_t data_threshold,
                              int max_packets);
int sch_add_sq_enc(Scheduler *sch, uint64_t buf_size_us, void *logctx);
int sch_sq_add_enc(Scheduler *sch, unsigned sq_idx, unsigned enc_idx, int limiting, uint64_t max_frames);
int sch_mux_sub_heartbeat_add(Scheduler *sch, unsigned mux_idx, unsigned stream_idx, unsigned dec_idx);
int sch_connect(Scheduler *sch, SchedulerNode src, SchedulerNode dst);

// Running.
int sch_start(Scheduler *sch);
int sch_wait(Scheduler *sch, uint64_t timeout_us, int64_t *transcode_ts);
int sch_stop(Scheduler *sch, int64_t *finish_ts);
void sch_pause(Scheduler *sch, int paused);
// The owner wants the task stopped: every pause wait ends and later pause
// requests are ignored, so the transcode loop always reaches sch_stop.
void sch_request_stop(Scheduler *sch);
int sch_mux_stream_ready(Scheduler *sch, unsigned mux_idx, unsigned stream_idx);

// Data paths, each called on its node's own thread.
int sch_demux_send(Scheduler *sch, unsigned demux_idx, AVPacket *pkt, unsigned flags);
int sch_dec_receive(Scheduler *sch, unsigned dec_idx, AVPacket *pkt);
int sch_dec_send(Scheduler *sch, unsigned dec_idx, AVFrame *frame);
int sch_filter_receive(Scheduler *sch, unsigned fg_idx, unsigned *in_idx, AVFrame *frame);
void sch_filter_receive_finish(Scheduler *sch, unsigned fg_idx, unsigned in_idx);
int sch_filter_send(Scheduler *sch, unsigned fg_idx, unsigned out_idx, AVFrame *frame);
int sch_enc_receive(Scheduler *sch, unsigned enc_idx, AVFrame *frame);
int sch_enc_send(Scheduler *sch, unsigned enc_idx, AVPacket *pkt);
int sch_mux_receive(Scheduler *sch, unsigned mux_idx, AVPacket *pkt);
void sch_mux_receive_finish(Scheduler *sch, unsigned mux_idx, unsigned stream_idx);
int sch_mux_sub_heartbeat(Scheduler *sch, unsigned mux_idx, unsigned stream_idx, const AVPacket *pkt);

// Used by the data paths and exposed for them.
int waiter_wait(Scheduler *sch, SchWaiter *w);
void schedule_update_locked(Scheduler *sch);

}  // namespace FFmpegSched
}  // namespace quillon
