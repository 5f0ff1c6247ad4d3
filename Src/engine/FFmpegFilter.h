// The filter-graph stage of a transcoding task: simple graphs (one per
// encoded output stream, from -filter/-vf/-af or the default "null"/"anull")
// and complex graphs (-filter_complex/-lavfi). This module creates a graph's
// records from its description and binds its inputs to input streams or
// loopback decoders and its outputs to encoders (FFmpegFilter.cpp), builds
// the FFmpeg filter graph from the description whenever the inputs'
// parameters become known or change (FFmpegFilterConfig.cpp), and runs the
// graph on its own thread, handing the filtered frames to the encoders with
// frame-rate conversion on the way (FFmpegFilterThread.cpp).
//
// FFmpeg counterpart: fftools/ffmpeg_filter.c.
//
// Threads: creation and binding run on the thread that parses the task's
// command line, before any thread of the task exists; configuration, the
// filter thread and the outputs run on the graph's filter thread; graph_parse
// runs on both; fg_free runs in the task's clean-up, after the scheduler has
// joined the filter threads.
//
// Owns: each FilterGraphPriv (an element of the task's graph array) owns its
// description, its encoder frame, its inputs and outputs. An input owns its
// label, its queued frames, its fallback frame, its hardware frames context
// and its sub2video canvas; an output owns its label, its name, its channel
// layout and the last frame of frame-rate conversion. The format lists of an
// output point into the encoder's own (static) lists. The configured FFmpeg
// graph belongs to the filter thread (FilterGraphThread).
#pragma once

#include <cstdint>

#include "FFmpeg.h"
#include "FFmpegHeader.h"
#include "AVHeaders.h"

namespace quillon {
inline namespace FFmpegFilter {

// One filter graph; the same object as its TFilterGraph (the task's graph
// array holds it through that part).
struct FilterGraphPriv : TFilterGraph {
  char log_name[32];         // "fc#N" for a complex graph, "%cf#F:S" for a simple one
  int is_simple;
  int is_meta;               // the configured graph only passes metadata through
  int have_sources;          // the description holds a source filter (no inputs)
  int disable_conversions;   // no automatic format conversion filters
  unsigned nb_outputs_done;  // outputs that have ended (filter thread)
  char *graph_desc;          // owned (av_malloc)
  AVFrame *frame_enc;        // the frame handed to an encoder (filter thread)
  Scheduler *sch;
  int sch_idx;               // the graph's scheduler node
};

// The state of sub2video on a subtitle-fed input.
struct Sub2VideoState {
  AVFrame *frame;     // the canvas, owned
  int64_t last_pts;   // pts of the canvas last pushed
  int64_t end_pts;    // when the current subtitle ends
  unsigned initialize;  // the canvas has not been drawn yet
};

// One input of a graph; the same object as its TInputFilter.
struct InputFilterPriv : TInputFilter {
  TInputFilterOptions opts;  // what the feeding stream or decoder asks; name and fallback owned
  int index;                 // position among the graph's inputs
  AVFilterContext *filter;   // the buffer source of the configured graph; nil while unconfigured
  char *linklabel;           // label in the description; nil when unlabelled; owned
  AVMediaType type;          // media type of the pad (video or audio)
  AVMediaType type_src;      // media type of the source (subtitle for sub2video)
  int bound;

  // Parameters as configured or last seen; format -1 while unknown.
  int format;
  int width, height;
  AVRational sample_aspect_ratio;
  AVColorSpace color_space;
  AVColorRange color_range;
  int sample_rate;
  AVChannelLayout ch_layout;  // owned
  AVRational time_base;

  AVFifo *frame_queue;          // frames that arrived before the graph could be configured; owned
  AVBufferRef *hw_frames_ctx;   // owned reference
  int displaymatrix_present;
  int32_t displaymatrix[9];

  Sub2VideoState sub2video;
};

// Frame-rate conversion of a video output.
struct FPSConvContext {
  AVFrame *last_frame;          // owned
  int64_t frame_number;         // frames emitted
  int64_t frames_prev_hist[3];  // copies of the previous frame in the last three steps, newest first
  uint64_t dup_warning;         // duplications above which the next warning comes
  int last_dropped;
  int dropped_keyframe;
  AVRational framerate;
  AVRational framerate_max;
  const AVRational *framerate_supported;  // the encoder's list, ended by 0/0; nil: any
  int framerate_clip;                     // numerator and denominator limit; 0: none
};

// One output of a graph; the same object as its TOutputFilter.
struct OutputFilterPriv : TOutputFilter {
  int index;
  AVFilterContext *filter;  // the buffer sink of the configured graph; nil while unconfigured

  // Desired output properties; format -1: any.
  int format;
  int width, height;
  int sample_rate;
  AVChannelLayout ch_layout;  // owned
  AVColorSpace color_space;   // unspecified: any
  AVColorRange color_range;   // unspecified: any

  AVRational tb_out;  // time base of the frames sent to the encoder
  int tb_out_locked;  // chosen from the first frame and fixed
  AVRational sample_aspect_ratio;

  // Allowed values when no single one is set; they point into the encoder's
  // lists (or a static list of this module).
  const int *formats;                  // ended by -1
  const AVChannelLayout *ch_layouts;   // ended by a layout of 0 channels
  const int *sample_rates;             // ended by 0
  const AVColorSpace *color_spaces;    // ended by unspecified
  const AVColorRange *color_ranges;    // ended by unspecified

  AVRational enc_timebase;  // -enc_time_base; num -1: demuxer's, -2: filter's, 0: none
  int64_t ts_offset;        // µs: the output file's start time, 0 when none
  int64_t next_pts;         // next output pts in tb_out

  FPSConvContext fps;  // video only
};

// The filter thread's own state of its graph.
struct FilterGraphThread {
  AVFilterGraph *graph;  // the configured graph; nil while unconfigured
  AVFrame *frame;        // the frame being received
  unsigned next_in;      // the input to ask for next
  int got_frame;         // a frame has passed through an output
  uint8_t *eof_in;       // one flag per input: end of stream received
  uint8_t *eof_out;      // one flag per output: end of stream sent
};

inline FilterGraphPriv *fgp_from_fg(PFilterGraph fg) { return static_cast<FilterGraphPriv *>(fg); }
inline const FilterGraphPriv *cfgp_from_cfg(const TFilterGraph *fg) {
  return static_cast<const FilterGraphPriv *>(fg);
}
inline InputFilterPriv *ifp_from_ifilter(PInputFilter ifilter) { return static_cast<InputFilterPriv *>(ifilter); }
inline OutputFilterPriv *ofp_from_ofilter(POutputFilter ofilter) {
  return static_cast<OutputFilterPriv *>(ofilter);
}

// --- creation and binding (FFmpegFilter.cpp); fg_create,
// init_simple_filtergraph, fg_finalise_bindings, ofilter_bind_ost, fg_free
// and filtergraph_is_simple are declared in FFmpeg.h.

// 1 when every input's format is known.
int ifilter_has_all_input_formats(PFilterGraph fg);

// Parses desc into graph, creates its filters, gives those that take a
// hardware device a reference to hw_device (may be nil), applies their
// options (a '/' before an option name loads its value from a file, read
// through owner's read callback and clock; owner may be nil) and hands back
// the unconnected inputs and outputs.
int graph_parse(AVFilterGraph *graph, const char *desc, AVFilterInOut **inputs, AVFilterInOut **outputs,
                AVBufferRef *hw_device, TBaseFFmpeg *owner = nullptr);

// --- configuration (FFmpegFilterConfig.cpp)

// Builds fgt->graph from the description with the inputs' parameters and the
// outputs' requirements, then reads back what the sinks produce and feeds the
// queued frames. On failure the graph is cleaned up.
int configure_filtergraph(TCustomFFmpeg *Self, PFilterGraph fg, FilterGraphThread *fgt);
// Forgets every filter context and frees the configured graph.
void cleanup_filtergraph(PFilterGraph fg, FilterGraphThread *fgt);
// Takes an input's parameters (and display matrix) from a frame.
int ifilter_parameters_from_frame(PInputFilter ifilter, const AVFrame *frame);

// --- the filter thread and the outputs (FFmpegFilterThread.cpp)

// The scheduler's thread function of a graph; arg is the FilterGraphPriv.
int filter_thread(void *arg);
int fg_thread_init(FilterGraphThread *fgt, const TFilterGraph *fg);
void fg_thread_uninit(FilterGraphThread *fgt);
// Handles a subtitle frame, a heartbeat or the end (frame nil) of a
// sub2video input; with buffer set (graph unconfigured) the frame is queued.
int sub2video_frame(PInputFilter ifilter, AVFrame *frame, bool buffer);
// 0: a frame was handled, try again; 1: none available now (or the output
// has ended); negative: an error.
int fg_output_step(TCustomFFmpeg *Self, OutputFilterPriv *ofp, FilterGraphThread *fgt, AVFrame *frame);
// Sends frame (with frame-rate conversion) to the output's encoder; nil
// flushes and closes the output.
int fg_output_frame(TCustomFFmpeg *Self, OutputFilterPriv *ofp, FilterGraphThread *fgt, AVFrame *frame);

}  // namespace FFmpegFilter
}  // namespace quillon
