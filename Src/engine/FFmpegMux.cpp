/*
 * Takes one output file from its header to its release. mux_check_init writes the header;
 * muxer_thread then receives packets in a loop and hands them to mux_packet_filter, which leads
 * through sync_queue_process to write_packet, where mux_fixup_ts adjusts the time stamps just
 * before libavformat gets the data. A null packet flushes a stream, and AVERROR_EOF ends either
 * one stream or the whole file, told apart by the stream_eof flag. header_written links the
 * stages: of_write_trailer refuses to run without it, and fc_close consults it before deleting an
 * empty file. of_free comes last, since it releases the Muxer itself.
 */
#include "FFmpegMux.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "AVCodecStubs.h"
#include "AVFormatStubs.h"
#include "AVUtilStubs.h"
#include "CmdUtils.h"
#include "FFLogWorker.h"
#include "FFUtils.h"
#include "FFmpegReport.h"
#include "FFmpegSched.h"
#include "FFmpegUtil.h"
#include "MyUtilStubs.h"
#include "SysUtils.h"

namespace quillon {
inline namespace FFmpegMux {

namespace {

// Bits of the task's -abort_on flags.
constexpr int ABORT_ON_FLAG_EMPTY_OUTPUT = 1 << 0;
constexpr int ABORT_ON_FLAG_EMPTY_OUTPUT_STREAM = 1 << 1;

// Records, on the monotonic microsecond clock, when the task last began to write. It is called
// right before the header, packet and trailer calls, so the stamp marks the start of a call that
// may block, not its end.
void stamp_write(Muxer *mux) {
  if (mux->Owner) mux->Owner->FLastWrite.store(av_gettime_relative());
}

// An in-process muxer whose application event raised answers
// AVERROR_EXTERNAL; the event's message is kept for this thread and becomes
// the exception that ended the task's run.
void take_format_error(Muxer *mux, int ret) {
  if (ret != AVERROR_EXTERNAL) return;
  const std::string msg = TakeFormatError();
  if (!msg.empty() && mux->Owner) mux->Owner->RecordException(msg);
}

// The size of an output so far: its I/O context's size, or its position when
// the size is not known; -1 without an I/O context.
int64_t filesize(AVIOContext *pb) {
  if (!pb) return -1;
  int64_t ret = avio_size(pb);
  // Seeking by 0 from the current position moves nothing and returns the position, which serves
  // for outputs that cannot report a size.
  if (ret <= 0) ret = avio_seek(pb, 0, SEEK_CUR);
  return ret;
}

// a + b, held at the ends of the 64-bit range.
int64_t add_sat(int64_t a, int64_t b) {
  int64_t r;
  // Two numbers overflow only when they have the same sign, so the sign of b alone tells which end
  // was passed.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

// The middle one of three values.
int64_t median3(int64_t a, int64_t b, int64_t c) {
  if (a > b) std::swap(a, b);  // a <= b
  // After the swap a is the smaller of the first two, so c can only lie below, above or between
  // them: for 105, 100, 102 the pair becomes 100, 105 and the answer is 102.
  if (c <= a) return a;
  if (c >= b) return b;
  return c;
}

void mux_log_debug_ts(POutputStream ost, const AVPacket *pkt) {
  // One label per probe plus a last one, "mux", for the moment of logging; that extra entry is why
  // next may reach LATENCY_PROBE_NB below without leaving the table.
  static const char *const desc[LATENCY_PROBE_NB + 1] = {
      "demux", "decode", "decode", "filter", "filter", "encode", "encode", "mux",
  };

  std::string latency;
  if (pkt->opaque_ref) {
    const TFrameData *fd = reinterpret_cast<const TFrameData *>(pkt->opaque_ref->data);
    const int64_t now = av_gettime_relative();
    int64_t total = INT64_MIN;

    int next;
    // Walks from one set probe to the next: the inner loop leaves next at the probe that closed
    // the interval, and the outer loop goes on from there. Probes holding INT64_MIN were not
    // passed and are skipped, so an interval may span several stages.
    for (int i = 0; i < LATENCY_PROBE_NB; i = next) {
      const int64_t val = fd->wallclock[i];
      next = i + 1;
      if (val == INT64_MIN) continue;
      // The first set probe fixes the total, from that probe until now; the later percentages are
      // shares of it.
      if (total == INT64_MIN) {
        total = now - val;
        latency = "total:" + fmt_general(static_cast<double>(total) / 1e3, 0, 6) + "ms";
      }
      // The next probe that was passed, or the moment of muxing.
      for (; next <= LATENCY_PROBE_NB; next++) {
        // The slot past the last probe yields now, which is not INT64_MIN, so the inner loop
        // always ends through its break.
        const int64_t val_next = next == LATENCY_PROBE_NB ? now : fd->wallclock[next];
        if (val_next == INT64_MIN) continue;
        const int64_t diff = val_next - val;
        // Stages that took at least 5% of the whole.
        if (100. * static_cast<double>(diff) > 5. * static_cast<double>(total)) {
          latency += ", ";
          // An interval between two probes with the same label gets that label once; otherwise
          // both ends are named, as in "decode-filter:". With a total of 40 ms, a 10 ms interval
          // is listed as 25%, while one of 1 ms (2.5%) is left out.
          if (!std::strcmp(desc[i], desc[next]))
            latency += desc[i];
          else
            latency += std::string(desc[i]) + "-" + desc[next] + ":";
          latency += " " + fmt_general(static_cast<double>(diff) / 1e3, 0, 6) + "ms/" +
                     fmt_int(static_cast<int64_t>(100. * static_cast<double>(diff) / static_cast<double>(total))) +
                     "%";
        }
        break;
      }
    }
    if (latency.size() > 511) latency.resize(511);
  }

  // The stream's time base fits these values because mux_fixup_ts calls this after it has rescaled
  // the packet.
  const AVRational *tb = &ost->st->time_base;
  ff_log(ost, AV_LOG_INFO,
         "muxer <- pts:%s pts_time:%s dts:%s dts_time:%s duration:%s duration_time:%s size:%d latency(%s)\n",
         av_ts2str(pkt->pts), av_ts2timestr(pkt->pts, tb), av_ts2str(pkt->dts), av_ts2timestr(pkt->dts, tb),
         av_ts2str(pkt->duration), av_ts2timestr(pkt->duration, tb), pkt->size,
         latency.empty() ? "N/A" : latency.c_str());
}

// Leaves pkt empty on both outcomes: av_interleaved_write_frame takes over the reference, and the
// fail path drops it. The callers rely on this to reuse the same packet for the next one.
int write_packet(Muxer *mux, POutputStream ost, AVPacket *pkt) {
  MuxStream *ms = ms_from_ost(ost);
  AVFormatContext *s = mux->fc;
  int ret;

  const int64_t fs = filesize(s->pb);
  atomic_store(mux->last_filesize, fs);
  // The limit is checked before the write, so the file can end up larger than limit_filesize by
  // what was written after the last check. Without an I/O context fs is -1, which stays below any
  // limit of 0 or more. The AVERROR_EOF reaches muxer_thread as a normal end of the file.
  if (fs >= mux->limit_filesize) {
    ret = AVERROR_EOF;
    goto fail;
  }

  ret = mux_fixup_ts(mux, ms, pkt);
  if (ret < 0) goto fail;

  {
    // The inner scope is needed for frame_num: a goto fail from above may not jump past an
    // initialised variable that is still in scope at the label.
    ms->data_size_mux += static_cast<uint64_t>(pkt->size);
    // atomic_fetch_add returns the old count, so the first packet of a stream is number 0. The
    // count and data_size_mux go up before the write and therefore include a packet whose write
    // then fails.
    const uint64_t frame_num = static_cast<uint64_t>(atomic_fetch_add(ost->packets_written, 1));

    pkt->stream_index = ost->index;

    if (ms->stats.io) enc_stats_write(ost, &ms->stats, nullptr, pkt, frame_num);
  }

  stamp_write(mux);
  ret = av_interleaved_write_frame(s, pkt);
  if (ret < 0) {
    // Must run on the thread that made the failing call, as the event's message is kept per
    // thread.
    take_format_error(mux, ret);
    ff_log(ost, AV_LOG_ERROR,
           "Error submitting a packet to the muxer: %s\n"
           "Please check error log message(reported by FFLogger) to find out more detail information.\n",
           av_err2str(ret));
    goto fail;
  }
  return 0;

fail:
  av_packet_unref(pkt);
  return ret;
}

// Sends pkt, or a null packet that marks the stream's end, through the muxing queue if the stream
// has one, then writes everything the queue is ready to release, which may belong to other
// streams. Without a queue the packet is written at once and a null packet does nothing.
int sync_queue_process(Muxer *mux, MuxStream *ms, AVPacket *pkt, int *stream_eof) {
  if (ms->sq_idx_mux >= 0) {
    int ret = sq_send(mux->sq_mux, static_cast<unsigned>(ms->sq_idx_mux), SQPKT(pkt));
    if (ret < 0) {
      // The queue takes no more of this stream. Setting the flag makes the caller end this stream
      // alone and keep the file going.
      if (ret == AVERROR_EOF) *stream_eof = 1;
      return ret;
    }
    for (;;) {
      // A result of 0 or more is the index of the stream the packet belongs to, used directly on
      // mux->streams; the queue's numbering therefore has to match the file's stream order.
      // AVERROR(EAGAIN) only means that more input is needed, hence success.
      ret = sq_receive(mux->sq_mux, -1, SQPKT(mux->sq_pkt));
      // The end of the queue ends the whole file: every stream of a file
      // with a muxing queue goes through it.
      if (ret < 0) return ret == AVERROR(EAGAIN) ? 0 : ret;
      ret = write_packet(mux, mux->streams[ret], mux->sq_pkt);
      if (ret < 0) return ret;
    }
  } else if (pkt) {
    return write_packet(mux, ms, pkt);
  }
  return 0;
}

// Returns 0 to go on, AVERROR_EOF with *stream_eof set when this stream is done, AVERROR_EOF
// without it when the whole file is done, or another negative error. The caller keeps ownership of
// pkt and unreferences it after each call.
int mux_packet_filter(Muxer *mux, MuxThreadContext *mt, POutputStream ost, AVPacket *pkt, int *stream_eof) {
  MuxStream *ms = ms_from_ost(ost);
  const char *err_msg = "";
  int ret = 0;

  if (pkt && !ost->enc_ctx) {
    ret = of_streamcopy(ost, pkt);
    // The packet is dropped, not retried: muxer_thread unreferences it and receives the next one.
    if (ret == AVERROR(EAGAIN)) return 0;
    if (ret == AVERROR_EOF) {
      // The packet past the recording time is discarded and replaced by null, so that the code
      // below still flushes the bitstream filters and tells the sync queue about the end.
      // Returning here would lose the packets they hold.
      av_packet_unref(pkt);
      pkt = nullptr;
      ret = 0;
      *stream_eof = 1;
    } else if (ret < 0) {
      goto fail;
    }
  }

  // Heartbeats for -fix_sub_duration, at random access points only.
  if (pkt && (pkt->flags & AV_PKT_FLAG_KEY)) {
    // The opaque value marks the packet as a heartbeat; it carries only a time and its time base,
    // no data.
    mt->fix_sub_duration_pkt->opaque = reinterpret_cast<void *>(PKT_OPAQUE_FIX_SUB_DURATION);
    mt->fix_sub_duration_pkt->pts = pkt->pts;
    mt->fix_sub_duration_pkt->time_base = pkt->time_base;
    ret = sch_mux_sub_heartbeat(mux->sch, mux->sch_idx, static_cast<unsigned>(ms->sch_idx),
                                mt->fix_sub_duration_pkt);
    if (ret < 0) goto fail;
  }

  if (ms->bsf_ctx) {
    int bsf_eof = 0;
    // The filters work in time_base_in, set by bsf_init, so the time stamps are converted before
    // sending. Sending a null packet instead puts the chain into draining.
    if (pkt) av_packet_rescale_ts(pkt, pkt->time_base, ms->bsf_ctx->time_base_in);
    ret = av_bsf_send_packet(ms->bsf_ctx, pkt);
    if (ret < 0) {
      err_msg = "submitting a packet for bitstream filtering";
      goto fail;
    }
    while (!bsf_eof) {
      ret = av_bsf_receive_packet(ms->bsf_ctx, ms->bsf_pkt);
      // The chain wants more input before it can give anything, which is the usual way out of this
      // loop while the stream is running.
      if (ret == AVERROR(EAGAIN)) return 0;
      if (ret == AVERROR_EOF) {
        bsf_eof = 1;
      } else if (ret < 0) {
        ff_log(ost, AV_LOG_ERROR, "Error applying bitstream filters to a packet: %s\n", av_err2str(ret));
        // Without exit_on_error a failed packet is only logged and the chain is asked for its next
        // one.
        if (mux->Owner && mux->Owner->Fexit_on_error) return ret;
        continue;
      }
      // The time base is set on each filtered packet because mux_fixup_ts rescales from
      // pkt->time_base.
      if (!bsf_eof) ms->bsf_pkt->time_base = ms->bsf_ctx->time_base_out;
      // The end of the chain is passed on as a null packet, so a sync queue learns that the stream
      // is over.
      ret = sync_queue_process(mux, ms, bsf_eof ? nullptr : ms->bsf_pkt, stream_eof);
      if (ret < 0) goto mux_fail;
    }
    *stream_eof = 1;
  } else {
    ret = sync_queue_process(mux, ms, pkt, stream_eof);
    if (ret < 0) goto mux_fail;
  }
  return *stream_eof ? AVERROR_EOF : 0;

mux_fail:
  err_msg = "submitting a packet to the muxer";
fail:
  // AVERROR_EOF is an ordinary end here and is not logged as an error.
  if (ret != AVERROR_EOF) ff_log(ost, AV_LOG_ERROR, "Error %s: %s\n", err_msg, av_err2str(ret));
  return ret;
}

int mux_thread_init(MuxThreadContext *mt) {
  // Clearing first lets mux_thread_uninit run after a failed allocation, because av_packet_free
  // accepts null pointers.
  std::memset(mt, 0, sizeof(*mt));
  mt->pkt = av_packet_alloc();
  mt->fix_sub_duration_pkt = av_packet_alloc();
  return mt->pkt && mt->fix_sub_duration_pkt ? 0 : AVERROR(ENOMEM);
}

void mux_thread_uninit(MuxThreadContext *mt) {
  av_packet_free(&mt->pkt);
  av_packet_free(&mt->fix_sub_duration_pkt);
}

// Settles the parameters and time base the stream brings to the muxer. Without filters they are
// those of par_in; with filters the chain has the last word, and its par_out and time_base_out
// hold results only after av_bsf_init, so the copy to the stream has to follow it.
int bsf_init(MuxStream *ms) {
  POutputStream ost = ms;
  AVBSFContext *ctx = ms->bsf_ctx;

  if (!ctx) return avcodec_parameters_copy(ost->st->codecpar, ost->par_in);

  int ret = avcodec_parameters_copy(ctx->par_in, ost->par_in);
  if (ret < 0) return ret;
  ctx->time_base_in = ost->st->time_base;

  ret = av_bsf_init(ctx);
  if (ret < 0) {
    ff_log(ms, AV_LOG_ERROR, "Error initializing bitstream filter: %s\n", ctx->filter->name);
    return ret;
  }

  ret = avcodec_parameters_copy(ost->st->codecpar, ctx->par_out);
  if (ret < 0) return ret;
  ost->st->time_base = ctx->time_base_out;

  ms->bsf_pkt = av_packet_alloc();
  return ms->bsf_pkt ? 0 : AVERROR(ENOMEM);
}

std::string kib(double bytes) { return fmt_fixed(bytes / 1024.0, 1, 0); }

void mux_final_stats(Muxer *mux) {
  POutputFile of = mux;
  uint64_t total_packets = 0, total_size = 0;
  uint64_t video_size = 0, audio_size = 0, subtitle_size = 0, extra_size = 0, other_size = 0;

  ff_log(mux, AV_LOG_VERBOSE, "Output file #%d (%s):\n", of->index, NotNull(of->url));

  for (int j = 0; j < of->nb_streams; j++) {
    POutputStream ost = of->streams[j];
    MuxStream *ms = ms_from_ost(ost);
    const AVCodecParameters *par = ost->st->codecpar;
    const AVMediaType type = par->codec_type;
    const uint64_t s = ms->data_size_mux;

    switch (type) {
      case AVMEDIA_TYPE_VIDEO: video_size += s; break;
      case AVMEDIA_TYPE_AUDIO: audio_size += s; break;
      case AVMEDIA_TYPE_SUBTITLE: subtitle_size += s; break;
      default: other_size += s; break;
    }
    // Extradata is summed apart and is not part of total_size, so it shows up in the muxing
    // overhead.
    extra_size += static_cast<uint64_t>(par->extradata_size);
    total_size += s;
    const uint64_t packets = static_cast<uint64_t>(atomic_load(ost->packets_written));
    total_packets += packets;

    std::string line = Format("  Output stream #%d:%d (%s): ", of->index, j,
                              NotNull(av_get_media_type_string(type), "unknown"));
    if (ost->enc_ctx) {
      line += std::to_string(static_cast<uint64_t>(ost->frames_encoded)) + " frames encoded";
      if (type == AVMEDIA_TYPE_AUDIO)
        line += " (" + std::to_string(static_cast<uint64_t>(ost->samples_encoded)) + " samples)";
      line += "; ";
    }
    line += std::to_string(packets) + " packets muxed (" + std::to_string(s) + " bytes); \n";
    ff_log(mux, AV_LOG_VERBOSE, line);
  }

  ff_log(mux, AV_LOG_VERBOSE,
         "  Total: " + std::to_string(total_packets) + " packets (" + std::to_string(total_size) + " bytes) muxed\n");

  // of_write_trailer stored this size after the trailer and before closing the I/O context, which
  // is why the stored value is read here instead of asking the context.
  const int64_t file_size = atomic_load(mux->last_filesize);
  std::string overhead = "unknown";
  // A total of 0 would divide by zero, and a file smaller than its packets would wrap the unsigned
  // subtraction; both print "unknown". A file of 1,050,000 bytes holding 1,000,000 bytes of
  // packets gives 5%.
  if (total_size && file_size > 0 && static_cast<uint64_t>(file_size) >= total_size)
    overhead = fmt_fixed(100.0 * static_cast<double>(static_cast<uint64_t>(file_size) - total_size) /
                             static_cast<double>(total_size),
                         0, 6) +
               "%";

  ff_log(mux, AV_LOG_INFO,
         "video:" + kib(static_cast<double>(video_size)) + "KiB audio:" + kib(static_cast<double>(audio_size)) +
             "KiB subtitle:" + kib(static_cast<double>(subtitle_size)) +
             "KiB other streams:" + kib(static_cast<double>(other_size)) +
             "KiB global headers:" + kib(static_cast<double>(extra_size)) + "KiB muxing overhead: " + overhead +
             "\n");
}

// Returns 0 or an error for empty output. Emptiness is an error only when the matching abort_on
// bit is set; otherwise an empty file gets a warning and an empty stream gets nothing.
int check_written(POutputFile of) {
  Muxer *mux = mux_from_of(of);
  const int abort_on = mux->Owner ? mux->Owner->Fabort_on_flags : 0;
  uint64_t total_packets_written = 0;
  bool pass1_used = true;
  int ret = 0;

  for (int i = 0; i < of->nb_streams; i++) {
    POutputStream ost = of->streams[i];
    const uint64_t packets_written = static_cast<uint64_t>(atomic_load(ost->packets_written));
    total_packets_written += packets_written;

    // True remains only if each encoder in the file has the first-pass flag without the
    // second-pass flag. Such a run is expected to write nothing, so the hint about -ss, -t and
    // -frames is left out. Streams without an encoder do not change the value.
    if (ost->enc_ctx && (ost->enc_ctx->flags & (AV_CODEC_FLAG_PASS1 | AV_CODEC_FLAG_PASS2)) != AV_CODEC_FLAG_PASS1)
      pass1_used = false;

    if (!packets_written && (abort_on & ABORT_ON_FLAG_EMPTY_OUTPUT_STREAM)) {
      ff_log(ost, AV_LOG_FATAL, std::string("Empty output stream\n"));
      ret = err_merge(ret, AVERROR(EINVAL));
    }
  }

  if (!total_packets_written) {
    int level = AV_LOG_WARNING;
    if (abort_on & ABORT_ON_FLAG_EMPTY_OUTPUT) {
      ret = err_merge(ret, AVERROR(EINVAL));
      level = AV_LOG_FATAL;
    }
    ff_log(of, level,
           std::string(pass1_used ? "Output file is empty, nothing was encoded\n"
                                  : "Output file is empty, nothing was encoded(check -ss / -t / -frames "
                                    "parameters if used)\n"));
  }
  return ret;
}

void enc_stats_uninit(TEncStats *es) {
  // The strings hang off the component array, so they go before it.
  for (int i = 0; i < es->nb_components; i++) av_freep(&es->components[i].str);
  av_freep(&es->components);
  es->nb_components = 0;
  // The lock belongs to the task's statistics file.
  es->lock = nullptr;
  es->lock_initialized = 0;
}

// Releases everything a stream owns, then the stream, and clears the caller's pointer, so a second
// call returns at once. The memory is released with av_freep, which runs no destructors: a new
// owning field in MuxStream needs its own line here.
void ost_free(POutputStream *post) {
  POutputStream ost = *post;
  if (!ost) return;
  MuxStream *ms = ms_from_ost(ost);

  enc_free(&ost->enc);

  if (ost->logfile2pass && side_file_close(ost_owner(ost), &ost->logfile2pass) < 0)
    ff_log(ms, AV_LOG_ERROR, std::string("Error closing logfile, loss of information possible\n"));

  avcodec_parameters_free(&ost->par_in);
  av_bsf_free(&ms->bsf_ctx);
  av_packet_free(&ms->bsf_pkt);
  av_packet_free(&ms->pkt);
  av_dict_free(&ost->encoder_opts);

  av_freep(&ost->kf.pts);
  av_expr_free(ost->kf.pexpr);
  ost->kf.pexpr = nullptr;

  av_freep(&ost->logfile_prefix);
  av_freep(&ost->apad);
  av_freep(&ost->attachment_filename);
  av_dict_free(&ost->sws_dict);
  av_dict_free(&ost->swr_opts);

  // stats_in is not released by avcodec_free_context and can be reached only through the context,
  // so it goes first.
  if (ost->enc_ctx) av_freep(&ost->enc_ctx->stats_in);
  avcodec_free_context(&ost->enc_ctx);

  enc_stats_uninit(&ost->enc_stats_pre);
  enc_stats_uninit(&ost->enc_stats_post);
  enc_stats_uninit(&ms->stats);

  av_freep(post);
}

// The file an output URL names when it goes through the file protocol; empty
// for every other protocol.
std::string local_file_of(const char *url) {
  if (!url || !*url) return {};
  const char *proto = avio_find_protocol_name(url);
  if (!proto || std::strcmp(proto, "file")) return {};
  // Both "file:out.mkv" and plain "out.mkv" give "out.mkv", a name the file system calls can use.
  if (!std::strncmp(url, "file:", 5)) return url + 5;
  return url;
}

// Closes the output and frees its context. An output that this task opened
// for writing (its I/O context is still open, or a header went through it)
// and that is left empty is deleted, so that a failed run leaves no empty
// file behind; only a regular file is ever deleted, never a device, a pipe,
// a link or anything reached through another protocol, and never a file the
// task refused to open.
void fc_close(Muxer *mux) {
  AVFormatContext *fc = mux->fc;
  if (!fc) return;
  if (fc->oformat && !(fc->oformat->flags & AVFMT_NOFILE)) {
    // Taken before avio_closep, which sets pb to null. After a normal trailer pb is already null,
    // and header_written alone shows that the output had been opened.
    const bool opened = fc->pb != nullptr || mux->header_written;
    avio_closep(&fc->pb);
    const std::string path = opened ? local_file_of(fc->url) : std::string();
    // The size is read only after closing, when buffered data has been flushed; the path was
    // copied because the url is freed with the context.
    int64_t size = -1;
    if (!path.empty() && FileGetSize(path, size) && size == 0) DeleteFile(path);
  }
  avformat_free_context(fc);
  mux->fc = nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// The muxer task

int muxer_thread(void *arg) {
  Muxer *mux = static_cast<Muxer *>(arg);
  POutputFile of = mux;
  MuxThreadContext mt;

  int ret = mux_thread_init(&mt);
  if (ret < 0) goto finish;

  for (;;) {
    int stream_eof = 0;
    // A negative result with a valid stream index means that one stream has ended, and it is
    // passed on as a null packet below. A negative index means that no stream is left.
    ret = sch_mux_receive(mux->sch, mux->sch_idx, mt.pkt);
    const int stream_idx = mt.pkt->stream_index;
    if (stream_idx < 0) {
      ff_log_async(mux, AV_LOG_VERBOSE, std::string("All streams finished\n"));
      ret = 0;
      break;
    }

    // The scheduler counts only its own streams, so its index is translated to the file's.
    // stream_idx is kept as received because sch_mux_receive_finish expects the scheduler's index.
    POutputStream ost = of->streams[mux->sch_stream_idx[stream_idx]];
    mt.pkt->stream_index = ost->index;
    mt.pkt->flags &= ~AV_PKT_FLAG_TRUSTED;

    ret = mux_packet_filter(mux, &mt, ost, ret < 0 ? nullptr : mt.pkt, &stream_eof);
    av_packet_unref(mt.pkt);
    if (ret == AVERROR_EOF) {
      if (stream_eof) {
        sch_mux_receive_finish(mux->sch, mux->sch_idx, static_cast<unsigned>(stream_idx));
      } else {
        ff_log(mux, AV_LOG_VERBOSE, std::string("Muxer returned EOF\n"));
        // The file was ended early, by the size limit or by the sync queue, and that counts as
        // success.
        ret = 0;
        break;
      }
    } else if (ret < 0) {
      ff_log_async(mux, AV_LOG_ERROR, std::string("Error muxing a packet\n"));
      break;
    }
  }

finish:
  // Reached after a failed mux_thread_init as well, where it frees whichever packet was allocated.
  mux_thread_uninit(&mt);
  return ret;
}

int of_streamcopy(POutputStream ost, AVPacket *pkt) {
  POutputFile of = ost->file_;
  MuxStream *ms = ms_from_ost(ost);
  const TFrameData *fd = pkt->opaque_ref ? reinterpret_cast<const TFrameData *>(pkt->opaque_ref->data) : nullptr;
  // The estimate is in AV_TIME_BASE units (microseconds), like start_time and recording_time,
  // whereas pkt->pts and pkt->dts are in the packet's own time base.
  const int64_t dts = fd ? fd->dts_est : AV_NOPTS_VALUE;
  const int64_t start_time = of->start_time == AV_NOPTS_VALUE ? 0 : of->start_time;

  // With a start of 5 s and a recording time of 10 s, copying stops at the first estimate of
  // 15,000,000 or more. The saturating sum keeps a very long recording time from wrapping to a
  // negative limit.
  if (of->recording_time != INT64_MAX && dts != AV_NOPTS_VALUE && dts >= add_sat(of->recording_time, start_time))
    return AVERROR_EOF;

  // These tests only choose the first packet. Once one has passed, later packets are not held back
  // for lacking the key flag or for an early time.
  if (!ms->streamcopy_started) {
    if (!(pkt->flags & AV_PKT_FLAG_KEY) && !ms->copy_initial_nonkeyframes) return AVERROR(EAGAIN);

    // The pts is compared in the packet's time base, the estimate in microseconds. An unknown
    // estimate is the lowest 64-bit value, so it counts as too early here and in the start_time
    // test below. A nonzero copy_prior_start skips this test.
    if (!ms->copy_prior_start &&
        (pkt->pts == AV_NOPTS_VALUE ? dts < ms->ts_copy_start
                                    : pkt->pts < av_rescale_q(ms->ts_copy_start, AV_TIME_BASE_Q, pkt->time_base)))
      return AVERROR(EAGAIN);

    if (of->start_time != AV_NOPTS_VALUE && dts < of->start_time) return AVERROR(EAGAIN);
  }

  const int64_t ts_offset = av_rescale_q(start_time, AV_TIME_BASE_Q, pkt->time_base);

  if (pkt->pts != AV_NOPTS_VALUE) pkt->pts -= ts_offset;

  if (pkt->dts == AV_NOPTS_VALUE) {
    // An unknown estimate leaves the dts unknown.
    if (dts != AV_NOPTS_VALUE) pkt->dts = av_rescale_q(dts, AV_TIME_BASE_Q, pkt->time_base);
  } else if (ost->st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
    // Copied audio takes its pts from the dts. The offset is subtracted here because the dts
    // itself is shifted only afterwards; both end up equal. With a 1/1000 time base and a start of
    // 2 s the offset is 2000, so a dts of 5000 makes both 3000.
    pkt->pts = pkt->dts - ts_offset;
  }
  if (pkt->dts != AV_NOPTS_VALUE) pkt->dts -= ts_offset;

  ms->streamcopy_started = 1;
  return 0;
}

int mux_fixup_ts(Muxer *mux, MuxStream *ms, AVPacket *pkt) {
  POutputStream ost = ms;
  TCustomFFmpeg *owner = mux->Owner;
  const bool exit_on_error = owner && owner->Fexit_on_error;

  // Clearing both time stamps drops the input timing; the rescaling and the checks below pass over
  // unknown values.
  if (ost->type_ == AVMEDIA_TYPE_VIDEO && ost->vsync_method == VSYNC_DROP) pkt->pts = pkt->dts = AV_NOPTS_VALUE;

  // Rescaled to the stream's time base; a copied audio stream keeps its
  // accuracy under a coarse input time base through the delta rescaler
  // (which stops the process on an unknown dts or a negative duration).
  if (ost->type_ == AVMEDIA_TYPE_AUDIO && !ost->enc_ctx && pkt->dts != AV_NOPTS_VALUE) {
    // The duration is in samples, from the packet size or else from the codec's frame size. 1024
    // samples at 48 kHz last 21.33 ms, which a 1/1000 time base can only round, so
    // ts_rescale_delta_last carries the sample position from packet to packet and the rounding
    // errors do not add up.
    const AVCodecParameters *par = ost->st->codecpar;
    int duration = av_get_audio_frame_duration2(const_cast<AVCodecParameters *>(par), pkt->size);
    if (!duration) duration = par->frame_size;
    if (duration < 0) duration = 0;
    pkt->dts = av_rescale_delta(pkt->time_base, pkt->dts, AVRational{1, par->sample_rate}, duration,
                                &ms->ts_rescale_delta_last, ost->st->time_base);
    pkt->pts = pkt->dts;
    pkt->duration = av_rescale_q(pkt->duration, pkt->time_base, ost->st->time_base);
  } else {
    av_packet_rescale_ts(pkt, pkt->time_base, ost->st->time_base);
  }
  // Set only now, since the conversions above still needed the old time base.
  pkt->time_base = ost->st->time_base;

  if (!(mux->fc->oformat->flags & AVFMT_NOTIMESTAMPS)) {
    if (pkt->dts != AV_NOPTS_VALUE && pkt->pts != AV_NOPTS_VALUE && pkt->dts > pkt->pts) {
      ff_log(ost, AV_LOG_WARNING, "Invalid DTS: %" PRId64 " PTS: %" PRId64 ", replacing by guess\n", pkt->dts,
             pkt->pts);
      // Takes the middle of pts, dts and the previous dts plus one: pts 100, dts 105 and previous
      // 101 give 102 for both. Before the first packet the previous dts is the lowest 64-bit
      // value, so the smaller of the two, the pts, is chosen.
      pkt->pts = pkt->dts = median3(pkt->pts, pkt->dts, add_sat(ms->last_mux_dts, 1));
    }
    if ((ost->type_ == AVMEDIA_TYPE_AUDIO || ost->type_ == AVMEDIA_TYPE_VIDEO ||
         ost->type_ == AVMEDIA_TYPE_SUBTITLE) &&
        pkt->dts != AV_NOPTS_VALUE && ms->last_mux_dts != AV_NOPTS_VALUE) {
      // Despite its name this is the lowest dts allowed: the previous one for formats with
      // AVFMT_TS_NONSTRICT, one more for all others.
      const int64_t max = add_sat(ms->last_mux_dts, !(mux->fc->oformat->flags & AVFMT_TS_NONSTRICT));
      if (pkt->dts < max) {
        // dts < max, so the unsigned difference is the true one.
        const uint64_t behind = static_cast<uint64_t>(max) - static_cast<uint64_t>(pkt->dts);
        int loglevel = behind > 2 || ost->type_ == AVMEDIA_TYPE_VIDEO ? AV_LOG_WARNING : AV_LOG_DEBUG;
        if (exit_on_error) loglevel = AV_LOG_ERROR;
        ff_log(ost, loglevel, "Non-monotonic DTS; previous: %" PRId64 ", current: %" PRId64 "; ", ms->last_mux_dts,
               pkt->dts);
        if (exit_on_error) {
          ff_log(ost, loglevel, std::string("\n"));
          return AVERROR(EINVAL);
        }
        ff_log(ost, loglevel,
               "changing to %" PRId64 ". This may result in incorrect timestamps in the output file.\n", max);
        // With a previous dts of 200, a strict format and dts 198, pts 199, max is 201 and both
        // become 201. The pts is raised only if it was not below the dts, so an unknown pts stays
        // unknown.
        if (pkt->pts >= pkt->dts) pkt->pts = std::max(pkt->pts, max);
        pkt->dts = max;
      }
    }
  }
  // Stored even when unknown, in which case the next packet is not compared with anything.
  ms->last_mux_dts = pkt->dts;

  if (owner && owner->Fdebug_ts) mux_log_debug_ts(ost, pkt);
  return 0;
}

// ---------------------------------------------------------------------------
// Start-up and the end

int mux_check_init(void *arg) {
  Muxer *mux = static_cast<Muxer *>(arg);
  POutputFile of = mux;
  AVFormatContext *fc = mux->fc;

  stamp_write(mux);
  const int ret = avformat_write_header(fc, &mux->opts);
  if (ret < 0) {
    take_format_error(mux, ret);
    ff_log(mux, AV_LOG_ERROR, "Could not write header (incorrect codec parameters ?): %s\n", av_err2str(ret));
    return ret;
  }
  // Set only after success; it allows of_write_trailer to run, as av_write_trailer must not be
  // called without a written header.
  mux->header_written = 1;

  av_dump_format(fc, of->index, fc->url, 1);
  if (mux->Owner) atomic_fetch_add(mux->Owner->Fnb_output_dumped, 1);
  return 0;
}

}  // namespace FFmpegMux

inline namespace FFmpeg {

// The order matters: bsf_init may change the stream's time base, which the duration is rescaled
// to, and reporting the stream as ready comes last because the file's last ready stream lets the
// header be written.
int of_stream_init(POutputFile of, POutputStream ost) {
  Muxer *mux = mux_from_of(of);
  MuxStream *ms = ms_from_ost(ost);

  // The bitstream filters start here: a copied stream's codec is known only
  // now.
  int ret = bsf_init(ms);
  if (ret < 0) return ret;

  if (ms->stream_duration)
    ost->st->duration = av_rescale_q(ms->stream_duration, ms->stream_duration_tb, ost->st->time_base);

  if (ms->sch_idx >= 0) return sch_mux_stream_ready(mux->sch, mux->sch_idx, static_cast<unsigned>(ms->sch_idx));
  return 0;
}

int print_sdp(TCustomFFmpeg *owner, const char *filename) {
  std::vector<AVFormatContext *> avc;
  for (int i = 0; owner && i < owner->Fnb_output_files; i++) {
    Muxer *mux = mux_from_of(owner->Foutput_files[i]);
    if (mux && mux->fc && mux->fc->oformat && !std::strcmp(mux->fc->oformat->name, "rtp")) {
      avc.push_back(mux->fc);
    }
  }
  // A null owner skips the loop and ends here too, so owner can be used freely below.
  if (avc.empty()) {
    ff_log(nullptr, AV_LOG_ERROR, std::string("No output streams in the SDP.\n"));
    return AVERROR(EINVAL);
  }

  char sdp[16384] = {};
  int ret = av_sdp_create(avc.data(), static_cast<int>(avc.size()), sdp, sizeof(sdp));
  if (ret < 0) return ret;

  // Without a file name the description goes to the log.
  if (!filename) {
    ff_log(nullptr, AV_LOG_INFO, "SDP:\n%s\n", sdp);
    return 0;
  }

  AVIOContext *sdp_pb = nullptr;
  owner->FLastWrite.store(av_gettime_relative());
  ret = avio_open2(&sdp_pb, filename, AVIO_FLAG_WRITE, &owner->FWriteCallback, nullptr);
  if (ret < 0) {
    ff_log(nullptr, AV_LOG_ERROR, "Failed to open sdp file '%s'\n", filename);
    return ret;
  }
  owner->FLastWrite.store(av_gettime_relative());
  avio_write(sdp_pb, reinterpret_cast<const unsigned char *>(sdp), static_cast<int>(std::strlen(sdp)));
  // A text that could not be written all is no success.
  return avio_closep(&sdp_pb);
}

// Needs a written header. Later failures do not stop it: the file is still closed, the statistics
// are still printed, and the errors are merged into the result.
int of_write_trailer(POutputFile of) {
  if (!of) return AVERROR(EINVAL);
  Muxer *mux = mux_from_of(of);
  AVFormatContext *fc = mux->fc;
  int mux_result = 0;

  if (!mux->header_written) {
    ff_log(mux, AV_LOG_ERROR,
           std::string("Nothing was written into output file, because at least one of its streams received no "
                       "packets.\n"));
    return AVERROR(EINVAL);
  }

  stamp_write(mux);
  int ret = av_write_trailer(fc);
  if (ret < 0) {
    take_format_error(mux, ret);
    ff_log(mux, AV_LOG_ERROR, "Error writing trailer: %s\n", av_err2str(ret));
    mux_result = err_merge(mux_result, ret);
  }

  // Has to come before the close, since the size is asked of the I/O context; the stored value
  // then serves the statistics and of_filesize.
  atomic_store(mux->last_filesize, filesize(fc->pb));

  if (!(fc->oformat->flags & AVFMT_NOFILE)) {
    ret = avio_closep(&fc->pb);
    if (ret < 0) {
      ff_log(mux, AV_LOG_ERROR, "Error closing file: %s\n", av_err2str(ret));
      mux_result = err_merge(mux_result, ret);
    }
  }

  mux_final_stats(mux);

  // Was anything written at all?
  mux_result = err_merge(mux_result, check_written(of));
  return mux_result;
}

// Frees the file with all it owns and clears the caller's pointer; null is accepted. An exception
// while freeing the streams is logged and does not keep the format context from being closed.
void of_free(POutputFile *pof) {
  POutputFile of = *pof;
  if (!of) return;
  Muxer *mux = mux_from_of(of);

  sq_free(&mux->sq_mux);

  try {
    for (int i = 0; i < of->nb_streams; i++) ost_free(&of->streams[i]);
  } catch (...) {
    // What is left of the streams stays as it is.
    std::string msg;
    try {
      // Rethrows the exception being handled, so that one place can turn its different types into
      // a message.
      throw;
    } catch (const Exception &e) {
      msg = e.Message();
    } catch (const std::exception &e) {
      msg = e.what();
    } catch (...) {
      msg = "Unknown exception";
    }
    if (FFLogger) FFLogger->Log(mux->Owner, llError, "ost_free() exception: " + msg);
  }
  av_freep(&of->streams);
  of->nb_streams = 0;
  av_freep(&mux->sch_stream_idx);
  mux->nb_sch_stream_idx = 0;
  av_dict_free(&mux->opts);
  av_packet_free(&mux->sq_pkt);

  fc_close(mux);

  // TOutputFile is the base part of the Muxer, the same object, so this releases the whole Muxer;
  // mux is invalid from here on.
  av_freep(pof);
}

// The size as of the last packet write or the trailer, not asked anew from the output; -1 for a
// null file.
int64_t of_filesize(POutputFile of) { return of ? atomic_load(mux_from_of(of)->last_filesize) : -1; }

// Null when the stream is null or not attached to a file, so callers must expect a missing owner.
TCustomFFmpeg *ost_owner(POutputStream ost) {
  return ost && ost->file_ ? mux_from_of(ost->file_)->Owner : nullptr;
}

}  // namespace FFmpeg
}  // namespace quillon
