// FFmpegSched: the scheduler of one transcoding task. It owns the task's
// graph of stages, one thread per stage, the queues between them, the flow
// control that keeps the outputs in step, the muxers' start-up and the pause
// switch. Counterpart of FFmpeg's fftools/ffmpeg_sched.c; every scheduler
// belongs to one transcoder instance (its owner), so several tasks run side
// by side in one process.
//
// Threads: the graph is built on the thread that parses the task's command
// line; sch_start, sch_wait and sch_stop run on the task's transcoding
// thread; sch_pause and sch_request_stop on the owner's control thread; each
// stage's sch_* data calls on that stage's own thread (one per node).
// Owns: the node records, the queues, the scratch packets and frames, the
// sync queues and the stage threads (joined by sch_stop). It does not own
// the stages' records (the func_arg given to the builders).
//
// ===========================================================================
// A running task
// ===========================================================================
//
// Nodes. Five kinds of stage run as tasks, each on a thread of its own:
//   demuxer      reads packets from one input; it has streams, and each
//                demuxer stream is a node of its own (SCH_DSTREAM);
//   decoder      packets in, frames out (SCH_DEC);
//   filter graph frames in on its inputs, frames out on its outputs
//                (SCH_FILTER_IN, SCH_FILTER_OUT); a graph may have no input
//                and run on its own sources;
//   encoder      frames in, packets out (SCH_ENC);
//   muxer        writes one output file; each muxer stream is a node of its
//                own (SCH_MSTREAM).
// The builders number each kind 0, 1, 2 ... in call order. A task is a
// thread function func(func_arg); func_arg is the stage's own record, a
// logging context (it begins with an AVClass), and lines the scheduler logs
// about a node carry that record's prefix.
//
// What connects to what (sch_connect). Legal edges, source -> destination:
//   demuxer stream     -> decoder, muxer stream (stream copy)
//   decoder            -> filter graph input, encoder
//   filter graph output-> encoder (exactly one)
//   encoder            -> muxer stream, decoder (loopback decoding)
// A source may feed several destinations (demuxer streams, decoders,
// encoders); every input (decoder, encoder, muxer stream, filter graph
// input) has exactly one source. A second source for one input, or a filter
// graph output connected to anything but an encoder, fails an assertion
// naming FFmpegSched; any other illegal pairing raises FFmpegException
// "Never occur.". sch_start refuses a graph with a node left unconnected or
// a cycle through filter graphs (see sch_start).
//
// Queues. Every decoder, encoder and filter graph has an input queue of 8
// entries (a filter graph's has one stream per input plus a control
// stream); every muxer has one packet queue with a stream per muxer stream
// (its thread_queue_size, 8 when 0 or less), except a muxer without
// streams (a format that takes none), which has no queue: its header is
// written at the start and its thread ends at once. A send blocks while the
// destination's queue is full; a receive blocks while its queue is empty.
// Encoders may share a frame sync queue (sch_add_sq_enc), which hands
// their frames on in time-stamp order, ends them together and cuts audio
// to the frame size an encoder needs.
//
// Start order (sch_start): the muxers whose streams are all ready are
// initialised first (header written on the starting thread); then the
// threads of every encoder, every filter graph, every decoder, and every
// demuxer that has at least one stream (a demuxer without streams never
// runs). Muxer threads start when their muxer is initialised.
//
// Muxer start-up and the pre-mux queue. A muxer collects its streams' ready
// calls (sch_mux_stream_ready): stream copies are ready at setup, encoded
// streams when their encoder opens. The call that readies a muxer's last
// stream runs its init callback (which writes the header) on the calling
// thread: the starting thread when every stream was ready before
// sch_start, otherwise the thread that handed the last encoder of the file
// its first frame (a filter graph's thread, or a decoder's thread for an
// encoder fed straight by a decoder). With an SDP wanted (sch_sdp_filename,
// or every muxer an "rtp" muxer), no muxer starts before all are
// initialised; then the owner prints the SDP (TBaseFFmpeg::PrintSdp) and
// every muxer starts. Until its muxer thread runs, a stream's packets wait
// in its pre-mux queue: 8 packets at first, doubling while the queued bytes
// stay within the stream's data_threshold, and beyond it growing only up to
// max_packets (sch_mux_stream_buffering); a packet that finds no room fails
// with AVERROR(ENOSPC) and "Too many packets buffered for output stream.".
// A stream's end always finds room, whatever the limits: refused, the
// stream would never end and the muxer thread would wait for it forever.
// The queue is drained into the muxer's queue when the muxer thread starts.
//
// Flow control by time stamp. For every muxer stream the scheduler keeps
// the end (dts + duration, in microseconds) of the latest packet sent to it.
// After every change (a packet with a known dts, a stream finished, a
// filter graph asking for another input, a source's task ending) a
// scheduling pass lets run only the sources of unfinished streams that are
// less than 100000 us ahead of the slowest unfinished stream; while some
// stream has no packet yet, only the sources of streams without one run.
// The source of a stream is its demuxer, or for an encoded stream the
// demuxer or filter graph feeding the chain: through a filter graph the
// pass follows the input the graph asks for (or holds the graph itself when
// it asks for none). At least one live source always runs. A held source
// waits in sch_demux_send (demuxer) or sch_filter_receive (graph asking
// for no input); while nothing holds it the check takes no lock, only
// atomic reads.
//
// End of stream. AVERROR_EOF travels downstream: a send answered with it
// means that destination takes nothing more; the scheduler then sends that
// destination end of stream and never sends it anything again. A fan-out
// answers AVERROR_EOF only once every destination is finished. When a task
// ends, for any reason, the scheduler ends it on its behalf: a demuxer's
// streams, a decoder's, graph's or encoder's destinations all get end of
// stream; a muxer's streams are finished on the receiving side, so that
// their senders get AVERROR_EOF. A task whose function returns AVERROR_EOF
// has succeeded; any other negative result marks the task failed (sch_wait
// then returns nonzero) and becomes sch_stop's result.
//
// Pause and stop. sch_pause(1) holds, before their next step, the demuxers
// (before sending their next packet), the filter graphs that run on their
// own sources, and sch_wait; decoders, encoders, muxers and graphs that read
// inputs drain their queues and then wait for input. sch_pause(0) wakes
// them all. sch_request_stop ends every pause wait for good, so the task's
// loop always reaches sch_stop. sch_stop sets the scheduler terminating:
// every pause wait ends, every waiting source wakes (a demuxer's next send
// answers AVERROR_EXIT, a graph asking for no input gets AVERROR_EOF) and
// no scheduling pass lets a source run again. It then joins the demuxers, decoders, filter graphs,
// encoders and muxers, in that order; a task that never started is ended
// on the stopping thread.
//
// Moving packets and frames. A send moves the content of the caller's
// packet or frame into the destination's queue and leaves the caller's
// object blank. Where one output feeds several destinations, every
// destination but the last gets a new reference (a frame without buffers,
// which only carries properties, gets a copy of them), and the last gets
// the caller's content; these fan-out sends (sch_demux_send, sch_dec_send,
// sch_enc_send) unreference whatever a finished destination did not take.
// After a failed send the caller's object may still hold data (after
// AVERROR_EOF too, for sch_filter_send): unreferencing it is always safe. A
// receive moves the next object's content into the caller's blank packet or
// frame.
//
// Locks, and what each guards:
//   schedule lock     every muxer stream's last dts and finished flag, each
//                     source task's exited flag, each graph's wanted input
//                     and the scratch of the scheduling pass; it also orders
//                     the terminate flag against scheduling passes;
//   waiter lock       one per demuxer and filter graph: its choked flag and
//                     the condition its task waits on; taken inside the
//                     schedule lock, never the other way round;
//   mux-ready lock    ready-stream counts, the count of initialised muxers,
//                     the pre-mux queues and the change of a muxer to
//                     started; held while a muxer's init callback, the SDP
//                     and the muxer's start run when reached through
//                     sch_mux_stream_ready; never held together with the
//                     schedule lock;
//   mux-done lock     the count of ended muxers (sch_wait waits on it);
//   pause lock        the pause switch (every waiter woken on each change);
//   sync-queue lock   one sync queue; taken before the encoder queues' own
//                     locks while frames pass from it into them;
//   thread-queue lock inside each queue (ThreadQueue).
// The terminate flag, the failed flag, each choked flag, each muxer's
// started flag, the state, the pause switch and the trailing dts are
// atomics, read without a lock.
// The callbacks the scheduler calls (open_cb, a muxer's init, the owner's
// PrintSdp) run with no scheduler lock held, except that a muxer's init and
// the SDP hold the mux-ready lock when reached through sch_mux_stream_ready:
// they must not send packets to a muxer of the same scheduler. A C++ exception from a task function or a
// callback never leaves the scheduler: it is logged against the node and
// becomes an error code (AVERROR(ENOMEM) for a failed allocation, else
// AVERROR_BUG).
//
// Results in general: 0 or a node index on success, a negative FFmpeg error
// code on failure (AVERROR(ENOMEM) when an allocation fails). Index
// arguments out of range fail an assertion.
#pragma once

#include <cstddef>
#include <cstdint>

struct AVFrame;
struct AVPacket;

namespace quillon {

inline namespace FFmpegHeader {
class TBaseFFmpeg;
}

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

// One end of an edge: idx is the demuxer, muxer, decoder, encoder or filter
// graph; idx_stream the stream of a demuxer or muxer, or the input or output
// of a filter graph (unused for decoders and encoders).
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

// Demuxer send flag: stream-copy destinations get end of stream instead of
// the packet (decoders still get it).
enum : unsigned { DEMUX_SEND_STREAMCOPY_EOF = 1 << 0 };

// A task's body, run on its own thread: 0 or AVERROR_EOF for success, another
// negative code for failure.
using SchThreadFunc = int (*)(void *arg);

// The scheduler, opaque to the stages.
struct Scheduler;

// ---------------------------------------------------------------------------
// Building the graph: on one thread, before sch_start.

// A new scheduler belonging to owner, the transcoder whose output files an
// SDP describes; nullptr when the allocation fails. owner may be nullptr only
// for a scheduler that never prints an SDP.
Scheduler *sch_alloc(TBaseFFmpeg *owner);
// The transcoder the scheduler belongs to (global option handlers receive the
// scheduler and act on its owner).
TBaseFFmpeg *sch_owner(const Scheduler *sch);
// Stops a started scheduler (sch_stop), frees everything it owns and sets
// *psch to nullptr. Nothing happens for nullptr.
void sch_free(Scheduler **psch);

// Writes the SDP to this file (instead of the log) once every muxer is
// initialised; also makes the muxers wait for each other. 0 or
// AVERROR(ENOMEM).
int sch_sdp_filename(Scheduler *sch, const char *sdp_filename);

// A demuxer running func(ctx); its index.
int sch_add_demux(Scheduler *sch, SchThreadFunc func, void *ctx);
// A stream of that demuxer; its index inside the demuxer.
int sch_add_demux_stream(Scheduler *sch, unsigned demux_idx);
// A decoder running func(ctx); its index. With send_end_ts the decoder hands
// its end time stamp back after every flush packet (see sch_demux_send).
int sch_add_dec(Scheduler *sch, SchThreadFunc func, void *ctx, int send_end_ts);
// An encoder running func(ctx); its index. open_cb(ctx, frame), when given,
// opens the encoder from its first frame, on the thread that sends that
// frame and before it is queued: 0 when opened, above 0 the fixed number of
// audio samples per frame the encoder needs (it must then be in a sync
// queue, which cuts its frames to that size), negative an error that the
// sending stage gets back from its send. Without open_cb the encoder's own
// task opens it.
int sch_add_enc(Scheduler *sch, SchThreadFunc func, void *ctx, int (*open_cb)(void *opaque, const AVFrame *frame));
// A filter graph with nb_inputs inputs and nb_outputs outputs running
// func(ctx); its index.
int sch_add_filtergraph(Scheduler *sch, unsigned nb_inputs, unsigned nb_outputs, SchThreadFunc func, void *ctx);
// A muxer running func(ctx); its index. init(ctx) runs once when every
// stream is ready, before the muxer's thread starts (it writes the header);
// a negative result fails the call that readied the last stream. sdp_auto: 1
// for an "rtp" muxer; an SDP is printed automatically only when every muxer
// says 1. thread_queue_size: packets the muxer's queue holds (8 when 0 or
// less).
int sch_add_mux(Scheduler *sch, SchThreadFunc func, int (*init)(void *), void *ctx, int sdp_auto,
                unsigned thread_queue_size);
// A stream of that muxer; its index inside the muxer.
int sch_add_mux_stream(Scheduler *sch, unsigned mux_idx);
// Limits of that stream's pre-mux queue (see "Muxer start-up" above).
void sch_mux_stream_buffering(Scheduler *sch, unsigned mux_idx, unsigned stream_idx, size_t data_threshold,
                              int max_packets);
// A frame sync queue holding buf_size_us microseconds; its index. logctx
// names it in log lines.
int sch_add_sq_enc(Scheduler *sch, uint64_t buf_size_us, void *logctx);
// Feeds that encoder through that sync queue; limiting: the stream limits
// the queue's output; max_frames: frames it lets through (INT64_MAX: no
// limit). 0 or an error.
int sch_sq_add_enc(Scheduler *sch, unsigned sq_idx, unsigned enc_idx, int limiting, uint64_t max_frames);
// That decoder (a subtitle decoder) gets a heartbeat packet whenever the
// muxer calls sch_mux_sub_heartbeat for that stream. 0 or an error
// (AVERROR_BUG, logged, for a stream the muxer does not have).
int sch_mux_sub_heartbeat_add(Scheduler *sch, unsigned mux_idx, unsigned stream_idx, unsigned dec_idx);
// Records the edge src -> dst (see "What connects to what"). 0 or an error;
// an illegal edge fails an assertion or raises FFmpegException.
int sch_connect(Scheduler *sch, SchedulerNode src, SchedulerNode dst);

// ---------------------------------------------------------------------------
// Running: on the task's transcoding thread, except sch_pause and
// sch_request_stop (control thread) and sch_mux_stream_ready (setup or the
// thread that opens an encoder).

// Checks the graph, initialises the muxers that are ready and starts every
// task; called once. 0 when running. A graph with a node left unconnected
// or a cycle through filter graphs is refused with AVERROR(EINVAL) and one
// of the texts "Demuxer stream %u not connected to any sink", "Decoder not
// connected to a source", "Decoder not connected to any sink", "Encoder not
// connected to a source", "Encoder not connected to any sink", "Muxer stream
// #%u not connected to a source", "Filtergraph input %u not connected to a
// source", "Filtergraph %u output %u not connected to a sink", "Transcoding
// graph has a cycle", with nothing started. Any later failure (a muxer's
// init or the SDP, a thread that cannot be created, AVERROR(ENOMEM)) stops
// the graph again (started tasks joined, the others ended) and returns that
// code. Either way sch_stop and sch_free can always follow.
int sch_start(Scheduler *sch);
// Waits up to timeout_us for every muxer to end, and first for as long as
// the task is paused. Nonzero when the transcoding is over (every muxer has
// ended) or a task has failed: stop looping and call sch_stop; 0 when the
// time ran out. A time-out of 2^32 - 1 milliseconds or more waits without
// limit. *transcode_ts receives the trailing dts of the unfinished muxer
// streams (microseconds; AV_NOPTS_VALUE while unknown).
int sch_wait(Scheduler *sch, uint64_t timeout_us, int64_t *transcode_ts);
// Terminates and joins every task (see "Pause and stop"). The first error
// of any task (AVERROR_EOF counts as success), or 0; 0 as well for a
// scheduler that is not running (never started, or stopped already).
// finish_ts, when given, receives the trailing dts of all muxer streams,
// finished ones included.
int sch_stop(Scheduler *sch, int64_t *finish_ts);
// Sets (1) or clears (0) the pause switch. No effect unless the scheduler is
// running and not stopping, and no pausing after sch_request_stop.
void sch_pause(Scheduler *sch, int paused);
// The owner wants the task stopped: every pause wait ends and later pause
// requests are ignored, so the transcode loop always reaches sch_stop.
void sch_request_stop(Scheduler *sch);
// That muxer stream's parameters are final. When this readies the muxer's
// last stream after sch_start, the muxer is initialised on the calling
// thread (see "Muxer start-up"): 0, or the error of its init callback, of
// the SDP or of starting its thread. Before sch_start it only counts: 0.
int sch_mux_stream_ready(Scheduler *sch, unsigned mux_idx, unsigned stream_idx);

// ---------------------------------------------------------------------------
// Data paths, each called on its own stage's thread.

// Demuxer: sends pkt to every destination of its stream (pkt->stream_index),
// waiting first while flow control or the pause switch holds the demuxer.
// flags: DEMUX_SEND_STREAMCOPY_EOF. 0; AVERROR_EOF when every destination
// of that stream is finished (send it nothing more); AVERROR_EXIT when the
// scheduler is terminating (stop reading); another error (AVERROR(ENOSPC)
// from a full pre-mux queue, AVERROR(ENOMEM)). A flush packet (stream index
// -1, no data) goes to every unfinished decoder of the demuxer; decoders
// made with send_end_ts hand back their end time stamp, and pkt returns with
// pts and time_base set to the latest of them (pts AV_NOPTS_VALUE when none
// is known).
int sch_demux_send(Scheduler *sch, unsigned demux_idx, AVPacket *pkt, unsigned flags);
// Demuxer: sleeps for up to timeout_us microseconds (read-rate pacing, the
// pause after a source answered AVERROR(EAGAIN)); a stop request or the
// scheduler terminating ends the sleep at once. 1 when the task is stopping
// (at once, without sleeping, once it is), else 0. A pause neither ends nor
// lengthens the sleep.
int sch_demux_sleep(Scheduler *sch, int64_t timeout_us);

// Decoder: the next packet; 0, or AVERROR_EOF once the source has finished
// (decode what is left, then end). After a flush packet (no data, no side
// data) a decoder made with send_end_ts puts its end time stamp into pkt's
// pts and time_base before its next call, which hands it to the demuxer.
int sch_dec_receive(Scheduler *sch, unsigned dec_idx, AVPacket *pkt);
// Decoder: sends frame to every destination. A frame without buffers carries
// properties only (an end-of-stream time stamp). 0; AVERROR_EOF when every
// destination is finished (decode nothing more); another error, such as the
// error of an encoder's open_cb.
int sch_dec_send(Scheduler *sch, unsigned dec_idx, AVFrame *frame);

// Filter graph: *in_idx on entry names the input the graph wants next
// (nb_inputs: none, the graph may run on its own sources); on success it
// names the input the frame came from. 0 with a frame; AVERROR(EAGAIN) when
// the graph asked for no input and may run a step (after any wait for flow
// control or pause); AVERROR_EOF when every input is finished or the
// scheduler is terminating.
int sch_filter_receive(Scheduler *sch, unsigned fg_idx, unsigned *in_idx, AVFrame *frame);
// Filter graph: it reads nothing more from that input; its source's sends
// are then answered with AVERROR_EOF.
void sch_filter_receive_finish(Scheduler *sch, unsigned fg_idx, unsigned in_idx);
// Filter graph: sends frame to the encoder of that output; nullptr ends the
// output. 0; AVERROR_EOF when the encoder takes nothing more; another error,
// such as the error of the encoder's open_cb.
int sch_filter_send(Scheduler *sch, unsigned fg_idx, unsigned out_idx, AVFrame *frame);

// Encoder: the next frame; 0, or AVERROR_EOF once its source has finished
// (flush the encoder, then end).
int sch_enc_receive(Scheduler *sch, unsigned enc_idx, AVFrame *frame);
// Encoder: sends pkt to every destination; a finished destination is
// skipped. 0, or an error (AVERROR(ENOSPC) from a full pre-mux queue,
// AVERROR(ENOMEM)).
int sch_enc_send(Scheduler *sch, unsigned enc_idx, AVPacket *pkt);

// Muxer: the next packet, its stream_index set to the muxer stream. 0 with a
// packet; AVERROR_EOF with stream_index naming a stream that has just ended,
// or -1 once every stream has ended (end the task; a muxer without streams
// gets that at once).
int sch_mux_receive(Scheduler *sch, unsigned mux_idx, AVPacket *pkt);
// Muxer: it accepts nothing more for that stream; its senders get
// AVERROR_EOF and the stream no longer holds back the others.
void sch_mux_receive_finish(Scheduler *sch, unsigned mux_idx, unsigned stream_idx);
// Muxer: copies pkt's properties into a heartbeat packet for every decoder
// added with sch_mux_sub_heartbeat_add for that stream. 0, or the error of
// the copy.
int sch_mux_sub_heartbeat(Scheduler *sch, unsigned mux_idx, unsigned stream_idx, const AVPacket *pkt);

}  // namespace FFmpegSched
}  // namespace quillon
