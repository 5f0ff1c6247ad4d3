// Inside the filter thread: the routines of the thread (FFmpegFilterThread.cpp)
// and of the graph outputs (FFmpegFilterOutput.cpp) that other stages never
// call. Only the filter stage and its tests include this header; the thread
// function and the entry points the configuration calls are declared in
// FFmpegFilter.h.
//
// Threads: everything here runs on the graph's filter thread.
#pragma once

#include <cstdint>
#include <string>

#include "FFmpegFilter.h"

namespace quillon {
inline namespace FFmpegFilter {

// --- frame-rate conversion and the outputs (FFmpegFilterOutput.cpp)

// Chooses the output's time base (and for video its frame rate) from the
// first frame that reaches it, and locks both.
int choose_out_timebase(TCustomFFmpeg *Self, OutputFilterPriv *ofp, AVFrame *frame);
// Moves frame's pts to tb_dst minus start_time (µs) and gives back the same
// value with more precision (AV_NOPTS_VALUE as a double when unknown).
double adjust_frame_pts_to_encoder_tb(TCustomFFmpeg *Self, AVFrame *frame, AVRational tb_dst,
                                      int64_t start_time);
// How many times frame goes out (nb_frames) and how many of those are copies
// of the previous frame (nb_frames_prev); frame nil flushes. Counts the
// output's duplicated and dropped frames.
void video_sync_process(TCustomFFmpeg *Self, OutputFilterPriv *ofp, AVFrame *frame, int64_t &nb_frames,
                        int64_t &nb_frames_prev);
// Ends the output; an output that never sent a frame first opens its encoder
// with a frame that carries only the output's parameters.
int close_output(TCustomFFmpeg *Self, OutputFilterPriv *ofp, FilterGraphThread *fgt);
// v with six decimals and the decimal separator of the user's locale (as the
// environment names it; the process's own locale is left alone).
std::string LocaleFixed6(double v);

// --- the filter thread (FFmpegFilterThread.cpp)

// Paints one palettised subtitle rectangle onto a 32-bit canvas plane of
// w x h pixels; a rectangle that is not a bitmap or not inside the canvas is
// skipped with a warning.
void sub2video_copy_rect(uint8_t *dst, int dst_linesize, int w, int h, const AVSubtitleRect *r);

}  // namespace FFmpegFilter
}  // namespace quillon
