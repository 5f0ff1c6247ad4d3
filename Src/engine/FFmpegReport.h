// Progress reports of a transcoding task: the statistics line, the key=value
// block of -progress and the values of the progress event, built by a pure
// formatter from what the task's streams report, and the stream-map listing
// of a run's start. The task's side (pacing, reading the shared counters,
// logging, writing the block, raising the event) is
// TCustomFFmpeg::print_report and print_stream_maps.
//
// FFmpeg counterpart: print_report and print_stream_maps of fftools/ffmpeg.c.
//
// Threads: the task's conversion thread (or the caller of a foreground
// Start); the formatter runs on any thread, it touches nothing but its
// arguments.
//
// Numbers are written in the C locale whatever the process's locale is.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quillon {
inline namespace FFmpegReport {

// What one output stream contributes to a report.
struct TReportStream {
  int file_index;
  int index;
  bool video;
  bool filtered;           // fed by a filter graph (so it has a frame count)
  bool encoded;            // has an encoder (so it has a quality)
  int quality;             // the encoder's last quality (lambda units)
  int64_t packets_written;
  int64_t frames_dup;      // of the stream's filter output
  int64_t frames_drop;
};

struct TReportInput {
  bool is_last;
  float t;             // seconds since the run began
  int64_t total_size;  // bytes of the first output; negative when unknown
  int64_t pts;         // µs (after the -copyts shift); AV_NOPTS_VALUE when unknown
  std::vector<TReportStream> streams;
};

struct TReportOutput {
  std::string line;   // the statistics line, without a line feed
  std::string block;  // the -progress block, without its "progress=" line
  // The event's values: -1 for frame number, fps and quality without a
  // reported video stream (frame number 0 when video streams exist but none
  // has written a packet yet).
  int64_t frame_number;
  double fps;
  float q;
  double bitrate;  // kbit/s; -1 when unknown
  double speed;    // -1 when unknown
  int64_t nb_frames_dup;
  int64_t nb_frames_drop;
};

TReportOutput format_report(const TReportInput &in);

// The rounding of the event's frame rate: to the nearest integer, halves to
// even, whatever the floating-point rounding mode is.
int round_half_even(double v);

// printf's "%<width>.<prec>f", "%<width>.<prec>g" and "%<width>d" in the C
// locale.
std::string fmt_fixed(double v, int width, int prec);
std::string fmt_general(double v, int width, int prec);
std::string fmt_int(int64_t v, int width = 0, bool zero_pad = false);

}  // namespace FFmpegReport
}  // namespace quillon
