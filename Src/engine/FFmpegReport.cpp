/*
 * Turns a transcoding run's counters into progress text and numbers, and logs which input feeds
 * which output. print_report decides whether a report is due, copies the per-stream counters into
 * a TReportInput, lets format_report work out the text and the values, and passes the result to
 * the log, the progress event and the progress output. The number helpers are built on
 * std::to_chars, so the process's locale has no effect on them. The pacing state lives in the task
 * between calls, and the last report also closes the progress output.
 */
#include "FFmpegReport.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "AVCodecStubs.h"
#include "AVFormatStubs.h"
#include "AVUtilStubs.h"
#include "CmdUtils.h"
#include "FFLogWorker.h"
#include "FFmpeg.h"

namespace quillon {
inline namespace FFmpegReport {

namespace {

// The encoder's quality is in lambda units; the line shows quantiser values.
constexpr float kQP2Lambda = 118.0f;

// The width is a minimum: a longer string comes back whole, so a large number widens its column
// and loses no digits.
std::string pad_left(std::string s, int width, char fill = ' ') {
  if (width > 0 && s.size() < static_cast<size_t>(width)) s.insert(0, static_cast<size_t>(width) - s.size(), fill);
  return s;
}

// A conversion that does not fit the buffer shows as a padded "?", so a report is still produced.
std::string fmt_float(double v, int width, int prec, std::chars_format f) {
  char buf[400];  // the longest fixed form of a double with a small precision fits
  const auto r = std::to_chars(buf, buf + sizeof buf, v, f, prec);
  if (r.ec != std::errc()) return pad_left("?", width);
  return pad_left(std::string(buf, r.ptr), width);
}

}  // namespace

std::string fmt_fixed(double v, int width, int prec) { return fmt_float(v, width, prec, std::chars_format::fixed); }

std::string fmt_general(double v, int width, int prec) {
  return fmt_float(v, width, prec, std::chars_format::general);
}

// Zero padding goes between the sign and the digits: -5 at width 4 becomes "-" plus "5" padded to
// 3, which is "-005". Space padding treats the sign as part of the text and gives "  -5".
std::string fmt_int(int64_t v, int width, bool zero_pad) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, r.ptr);
  if (!zero_pad || v >= 0) return pad_left(std::move(s), width, zero_pad ? '0' : ' ');
  return "-" + pad_left(s.substr(1), width - 1, '0');
}

// Works on floor and remainder, so the rounding mode plays no part: 2.5 has the even floor 2 and
// stays 2, 3.5 has the odd floor 3 and becomes 4. NaN and infinities give 0, and values beyond the
// int range are clamped before the cast, which would otherwise be undefined.
int round_half_even(double v) {
  if (!std::isfinite(v)) return 0;
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  const double f = std::floor(v);
  const double diff = v - f;
  double r = f;
  if (diff > 0.5 || (diff == 0.5 && std::fmod(f, 2.0) != 0.0)) r = f + 1.0;
  return static_cast<int>(r);
}

// Pure function of its argument. The first filtered video stream that has written a packet
// supplies frame number, fps and quality; later video streams add only their own q= entry. The
// sizes, times and rates after the loop do not depend on such a stream being found.
TReportOutput format_report(const TReportInput &in) {
  TReportOutput out{};
  out.frame_number = -1;
  out.fps = -1.0;
  out.q = -1.0f;
  std::string &line = out.line;
  std::string &block = out.block;

  bool vid = false;
  for (const TReportStream &s : in.streams) {
    // A quality of 236 shows as 236 / 118 = 2.0; a stream without an encoder shows -1.0.
    const float q = s.encoded ? static_cast<float>(s.quality) / kQP2Lambda : -1.0f;
    const std::string q_key = "stream_" + fmt_int(s.file_index) + "_" + fmt_int(s.index) + "_q=";

    if (vid && s.video) {
      line += "q=" + fmt_fixed(q, 2, 1) + " ";
      block += q_key + fmt_fixed(q, 0, 1) + "\n";
    }
    if (!vid && s.video && s.filtered) {
      out.frame_number = s.packets_written;
      if (out.frame_number < 1) {
        // Nothing written yet: another video stream may be the reported one.
        out.frame_number = 0;
        continue;
      }
      // During the first second the rate is reported as 0, since dividing by a tiny elapsed time
      // would give a meaningless figure. 300 frames in 12 seconds give 25.
      const float fps = in.t > 1 ? static_cast<float>(out.frame_number) / in.t : 0.0f;
      out.fps = fps;
      // The 9.95 limit keeps the field three characters wide: 9.94 prints as "9.9", while 9.96
      // would round to "10.0" and is printed as " 10" instead.
      line += "frame=" + fmt_int(out.frame_number, 5) + " fps=" + fmt_fixed(fps, 3, fps < 9.95 ? 1 : 0) +
              " q=" + fmt_fixed(q, 3, 1) + " ";
      block += "frame=" + fmt_int(out.frame_number) + "\n";
      block += "fps=" + fmt_fixed(fps, 0, 2) + "\n";
      block += q_key + fmt_fixed(q, 0, 1) + "\n";
      if (in.is_last) line += "L";
      out.nb_frames_dup = s.frames_dup;
      out.nb_frames_drop = s.frames_drop;
      out.q = q;
      vid = true;
    }
  }

  const int64_t pts = in.pts;
  const bool known = pts != AV_NOPTS_VALUE;
  // |pts| of the smallest known value still fits once made unsigned.
  const uint64_t abs_pts = !known ? 0 : pts < 0 ? 0 - static_cast<uint64_t>(pts) : static_cast<uint64_t>(pts);
  // For 3723456789 µs this gives us 456789, secs 3, mins 2, hours 1 and ms 456, so the line shows
  // 01:02:03.456 and the block 01:02:03.456789. Hours are not wrapped at 24.
  const uint64_t us = abs_pts % 1000000;
  const uint64_t secs = abs_pts / 1000000 % 60;
  const uint64_t mins = abs_pts / 1000000 / 60 % 60;
  const uint64_t hours = abs_pts / 1000000 / 3600;
  const uint64_t ms = us * 1000 / 1000000;
  const char *sign = known && pts < 0 ? "-" : "";

  // Bits divided by milliseconds are kbit/s: 1000000 bytes over 8 seconds are 8000000 / 8000 =
  // 1000. A pts of zero is excluded because it is the divisor; a negative one gives a negative
  // rate, which prints as N/A below.
  out.bitrate = known && pts && in.total_size >= 0
                    ? static_cast<double>(in.total_size) * 8 / (static_cast<double>(pts) / 1000.0)
                    : -1;
  out.speed = known && in.t != 0.0f ? static_cast<double>(pts) / 1000000 / in.t : -1;

  if (in.total_size < 0)
    line += "size=N/A time=";
  else
    line += "size=" + fmt_fixed(static_cast<double>(in.total_size) / 1024.0, 8, 0) + "KiB time=";
  const auto two = [](uint64_t v) { return fmt_int(static_cast<int64_t>(v), 2, true); };
  if (!known)
    line += "N/A ";
  else
    line += sign + two(hours) + ":" + two(mins) + ":" + two(secs) + "." +
            fmt_int(static_cast<int64_t>(ms), 3, true) + " ";

  if (out.bitrate < 0) {
    line += "bitrate=N/A";
    block += "bitrate=N/A\n";
  } else {
    line += "bitrate=" + fmt_fixed(out.bitrate, 6, 1) + "kbits/s";
    block += "bitrate=" + fmt_fixed(out.bitrate, 6, 1) + "kbits/s\n";
  }

  if (in.total_size < 0)
    block += "total_size=N/A\n";
  else
    block += "total_size=" + fmt_int(in.total_size) + "\n";

  if (!known) {
    block += "out_time_us=N/A\n";
    block += "out_time_ms=N/A\n";
    block += "out_time=N/A\n";
  } else {
    block += "out_time_us=" + fmt_int(pts) + "\n";
    block += "out_time_ms=" + fmt_int(pts) + "\n";
    block += std::string("out_time=") + sign + two(hours) + ":" + two(mins) + ":" + two(secs) + "." +
             fmt_int(static_cast<int64_t>(us), 6, true) + "\n";
  }

  if (out.nb_frames_dup || out.nb_frames_drop)
    line += " dup=" + fmt_int(out.nb_frames_dup) + " drop=" + fmt_int(out.nb_frames_drop);
  block += "dup_frames=" + fmt_int(out.nb_frames_dup) + "\n";
  block += "drop_frames=" + fmt_int(out.nb_frames_drop) + "\n";

  if (out.speed < 0) {
    line += " speed=N/A";
    block += "speed=N/A\n";
  } else {
    line += " speed=" + fmt_general(out.speed, 4, 3) + "x";
    block += "speed=" + fmt_general(out.speed, 4, 3) + "x\n";
  }
  return out;
}

}  // namespace FFmpegReport

// ---------------------------------------------------------------------------
// The task's side

void TCustomFFmpeg::print_report(bool is_last, int64_t timer_start, int64_t cur_time, int64_t pts) {
  // With no statistics, progress output or event handler wanted, only the last report has a
  // reader.
  if (!Fprint_stats && !is_last && !Fprogress_avio && !FOnProgress) return;

  if (!is_last) {
    if (Flast_time == -1) Flast_time = cur_time;
    // The first report waits until every output has been dumped and ignores the period; later ones
    // wait for the period. Returning here leaves Flast_time alone, so the period runs from the
    // last report made. The last report skips this pacing.
    if ((cur_time - Flast_time < atomic_load(Fstats_period) && !Ffirst_report) ||
        (Ffirst_report && atomic_load(Fnb_output_dumped) < Fnb_output_files))
      return;
    Flast_time = cur_time;
  }

  TReportInput in;
  in.is_last = is_last;
  in.total_size = Fnb_output_files > 0 && Foutput_files && Foutput_files[0] ? of_filesize(Foutput_files[0]) : -1;
  in.t = static_cast<float>(static_cast<double>(cur_time - timer_start) / 1000000.0);
  for (POutputStream ost = ost_iter(nullptr); ost; ost = ost_iter(ost)) {
    TReportStream s{};
    s.file_index = ost->file_->index;
    s.index = ost->index;
    s.video = ost->type_ == AVMEDIA_TYPE_VIDEO;
    s.filtered = ost->filter != nullptr;
    s.encoded = ost->enc != nullptr || ost->enc_ctx != nullptr;
    s.quality = s.encoded ? atomic_load(ost->quality) : 0;
    s.packets_written = atomic_load(ost->packets_written);
    if (ost->filter) {
      s.frames_dup = atomic_load(ost->filter->nb_frames_dup);
      s.frames_drop = atomic_load(ost->filter->nb_frames_drop);
    }
    in.streams.push_back(s);
  }

  if (Fcopy_ts) {
    // The first pts above 1 becomes the origin: if it is 5000000, a later 7500000 is reported as
    // 2500000. An unknown pts is never shifted, or it would stop being recognised as unknown.
    if (Fcopy_ts_first_pts == AV_NOPTS_VALUE && pts > 1) Fcopy_ts_first_pts = pts;
    if (Fcopy_ts_first_pts != AV_NOPTS_VALUE && pts != AV_NOPTS_VALUE) pts -= Fcopy_ts_first_pts;
  }
  in.pts = pts;

  const TReportOutput out = format_report(in);

  // With an event handler the periodic line is not logged, except once when duplicated or dropped
  // frames appear; the flag is cleared so that this happens a single time.
  bool log_line = (Fprint_stats && !FOnProgress) || is_last;
  if ((out.nb_frames_dup || out.nb_frames_drop) && FShowDupOrDrop.load() && FOnProgress) {
    FShowDupOrDrop.store(false);
    log_line = true;
  }

  // The event has no "unknown" for size and time, so both are sent as 0.
  if (FOnProgress)
    FOnProgress(this, -1, static_cast<int>(static_cast<uint32_t>(out.frame_number)), round_half_even(out.fps), out.q,
                static_cast<float>(out.bitrate), in.total_size < 0 ? 0 : in.total_size,
                pts == AV_NOPTS_VALUE ? 0 : pts, FOutputDuration);

  // The cut comes before the line feed is added, so even a shortened line still ends properly.
  if (log_line) ff_log(nullptr, AV_LOG_INFO, out.line.substr(0, 255) + "\n");

  if (Fprogress_avio) {
    const std::string block = out.block + "progress=" + (is_last ? "end" : "continue") + "\n";
    avio_write(Fprogress_avio, reinterpret_cast<const unsigned char *>(block.data()), static_cast<int>(block.size()));
    avio_flush(Fprogress_avio);
    // avio_closep also clears the pointer, so a later call finds no progress output and skips this
    // part.
    if (is_last) {
      const int ret = avio_closep(&Fprogress_avio);
      if (ret < 0 && FFLogger)
        FFLogger->Log(this, llError, print_error("Error closing progress log, loss of information possible", ret));
    }
  }

  Ffirst_report = 0;
}

void TCustomFFmpeg::print_stream_maps() {
  ff_log(nullptr, AV_LOG_INFO, std::string("Stream mapping:\n"));

  // Inputs of complex graphs are listed first. Simple graphs are skipped because the second loop
  // shows them as a direct stream-to-stream mapping.
  for (PInputStream ist = ist_iter(nullptr); ist; ist = ist_iter(ist)) {
    for (int j = 0; j < ist->nb_filters; j++) {
      PInputFilter ifilter = ist->filters[j];
      if (!ifilter || filtergraph_is_simple(ifilter->graph)) continue;
      std::string line = "  Stream #" + fmt_int(ist->file_->index) + ":" + fmt_int(ist->index) + " (" +
                         (ist->avdec ? ist->avdec->name : "?") + ") -> " + NotNull(ifilter->name);
      if (Fnb_filtergraphs > 1) line += " (graph " + fmt_int(ifilter->graph->index) + ")";
      ff_log(nullptr, AV_LOG_INFO, line + "\n");
    }
  }

  for (POutputStream ost = ost_iter(nullptr); ost; ost = ost_iter(ost)) {
    std::string line;
    if (ost->attachment_filename) {
      // An attached file has no source stream.
      line = std::string("  File ") + ost->attachment_filename + " -> Stream #" + fmt_int(ost->file_->index) + ":" +
             fmt_int(ost->index) + "\n";
      ff_log(nullptr, AV_LOG_INFO, line);
      continue;
    }

    const AVCodec *out_codec = ost->enc_ctx ? ost->enc_ctx->codec : nullptr;
    const std::string enc_caption = AVMediaTypeCaption(ost->enc_ctx ? ost->enc_ctx->codec_type : AVMEDIA_TYPE_UNKNOWN);

    if (ost->filter && !filtergraph_is_simple(ost->filter->graph)) {
      // Output of a complex filter graph.
      line = std::string("  ") + NotNull(ost->filter->name);
      if (Fnb_filtergraphs > 1) line += " (graph " + fmt_int(ost->filter->graph->index) + ")";
      line += " -> Stream #" + fmt_int(ost->file_->index) + ":" + fmt_int(ost->index) + " (" +
              (out_codec ? out_codec->name : "?") + ")";
      line += " (" + enc_caption + ")\n";
      ff_log(nullptr, AV_LOG_INFO, line);
      continue;
    }

    PInputStream ist = ost->ist;
    if (!ist) continue;
    line = "  Stream #" + fmt_int(ist->file_->index) + ":" + fmt_int(ist->index) + " -> #" +
           fmt_int(ost->file_->index) + ":" + fmt_int(ost->index);
    if (ost->enc_ctx) {
      // A coder named like its codec is the codec's native one.
      const auto names = [](const AVCodec *c, const char *&codec_name, const char *&coder_name) {
        // The placeholders stay when the codec or its descriptor is missing. A decoder h264 for
        // codec h264 prints as "h264 (native)", an encoder libx264 as "h264 (libx264)".
        codec_name = "?";
        coder_name = "?";
        if (!c) return;
        coder_name = c->name;
        if (const AVCodecDescriptor *desc = avcodec_descriptor_get(c->id)) codec_name = desc->name;
        if (!std::strcmp(coder_name, codec_name)) coder_name = "native";
      };
      const char *in_codec_name, *decoder_name, *out_codec_name, *encoder_name;
      names(ist->avdec, in_codec_name, decoder_name);
      names(out_codec, out_codec_name, encoder_name);
      line += std::string(" (") + in_codec_name + " (" + decoder_name + ") -> " + out_codec_name + " (" +
              encoder_name + "))";
      line += " (" + enc_caption + ")\n";
    } else {
      line += " (copy)";
      line += " (" + AVMediaTypeCaption(ist->st && ist->st->codecpar ? ist->st->codecpar->codec_type
                                                                      : AVMEDIA_TYPE_UNKNOWN) +
              ")\n";
    }
    ff_log(nullptr, AV_LOG_INFO, line);
  }
}

}  // namespace quillon
