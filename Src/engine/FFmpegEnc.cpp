/*
 * Opens an output stream's encoder, feeds it frames or subtitles and hands the resulting packets
 * to the scheduler. encoder_thread receives frames in a loop and passes each through frame_encode,
 * which applies the recording limit and per-frame settings before encode_frame or do_subtitle_out
 * talks to the codec. Audio and video are opened by enc_open from their first frame, subtitles at
 * the start of the thread, and a final nil frame drains the codec. The counters in Encoder and the
 * output stream feed the statistics lines, and lines for files shared between streams are written
 * under a mutex.
 */
#include "FFmpegEnc.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "AVCodecStubs.h"
#include "AVFormatStubs.h"
#include "AVUtilStubs.h"
#include "Assertions.h"
#include "CmdUtils.h"
#include "FFUTF8.h"
#include "FFUtils.h"
#include "FFmpegHW.h"
#include "FFmpegSched.h"
#include "FFmpegUtil.h"
#include "MyUtilStubs.h"

namespace quillon {
inline namespace FFmpegEnc {

namespace {

constexpr const char *kModule = "FFmpegEnc";

// Room for one encoded subtitle.
constexpr int kSubtitleOutMaxSize = 1024 * 1024;

// Forcing mode of TKeyframeForceCtx.type_: every key frame of the source.
constexpr int KF_FORCE_SOURCE = 1;

// A pthread-style mutex held for a scope.
class TMutexGuard {
 public:
  explicit TMutexGuard(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
  ~TMutexGuard() { pthread_mutex_unlock(m_); }
  // Copying is ruled out because two guards on one mutex would unlock it twice.
  TMutexGuard(const TMutexGuard &) = delete;
  TMutexGuard &operator=(const TMutexGuard &) = delete;

 private:
  pthread_mutex_t *m_;
};

// What the encoder's task works with.
struct EncoderThread {
  // Both are allocated once by enc_thread_init and reused: encoder_thread unreferences their
  // contents after each round but keeps the structures until enc_thread_uninit.
  AVFrame *frame;
  AVPacket *pkt;
};

const char *media_type_name(AVMediaType type) { return NotNull(av_get_media_type_string(type), "unknown"); }

// Appends printf-style text to a line being built.
__attribute__((format(printf, 2, 3))) void append_fmt(std::string &s, const char *fmt, ...) {
  char buf[256];
  va_list vl;
  va_start(vl, fmt);
  const int n = std::vsnprintf(buf, sizeof buf, fmt, vl);
  va_end(vl);
  if (n < 0) return;
  // vsnprintf returns the length without the terminating zero, so 255 characters still fit in buf,
  // while 256 take the second, exact pass below.
  if (static_cast<size_t>(n) < sizeof buf) {
    s.append(buf, static_cast<size_t>(n));
    return;
  }
  const size_t at = s.size();
  // One byte more than the text makes room for the zero vsnprintf writes; the last resize cuts it
  // off again. The argument list must be started anew because the first pass has used it up.
  s.resize(at + static_cast<size_t>(n) + 1);
  va_start(vl, fmt);
  std::vsnprintf(s.data() + at, static_cast<size_t>(n) + 1, fmt, vl);
  va_end(vl);
  s.resize(at + static_cast<size_t>(n));
}

// ---------------------------------------------------------------------------
// Opening

// The "encoder" tag of the stream: the loaded libavcodec's identity and the
// codec's name, or "Lavc" and the name alone when the output is bit-exact.
int set_encoder_id(POutputFile of, POutputStream ost) {
  // An encoder tag that is already there wins, and nothing is built.
  if (av_dict_get(ost->st->metadata, "encoder", nullptr, 0)) return 0;

  const char *cname = ost->enc_ctx->codec->name;
  char *encoder_string;
  if (!of->bitexact && !ost->bitexact) {
    // The version packs major, minor and micro into one integer: 0x010203 is printed as
    // "Lavc1.2.3" followed by the codec's name.
    const unsigned v = avcodec_version();
    encoder_string = av_asprintf("Lavc%u.%u.%u %s", v >> 16, (v >> 8) & 0xff, v & 0xff, cname);
  } else {
    encoder_string = av_asprintf("Lavc %s", cname);
  }
  if (!encoder_string) return AVERROR(ENOMEM);
  // The dictionary takes over encoder_string instead of copying it, so it must not be freed here.
  return av_dict_set(&ost->st->metadata, "encoder", encoder_string,
                     AV_DICT_DONT_STRDUP_VAL | AV_DICT_DONT_OVERWRITE);
}

// Gives the codec the frames context it is fed with, when the codec takes
// it, or else a listed device of a type the codec can use; none is fine.
int hw_device_setup_for_encode(POutputStream ost, AVBufferRef *frames_ref) {
  AVCodecContext *enc_ctx = ost->enc_ctx;
  const AVCodec *codec = enc_ctx->codec;

  // A frames context of another pixel format than the one the encoder is opened with is of no use
  // to it, so only the device search remains. enc_ctx->pix_fmt must therefore be set before this
  // call, which open_video does.
  if (frames_ref && reinterpret_cast<AVHWFramesContext *>(frames_ref->data)->format != enc_ctx->pix_fmt)
    frames_ref = nullptr;

  PHWDevice dev = nullptr;
  for (int i = 0;; i++) {
    const AVCodecHWConfig *config = avcodec_get_hw_config(codec, i);
    if (!config) break;

    // A configuration that takes the frames context ends the search at once, wherever it stands in
    // the list. A device found earlier is only a fallback, and its reference is given back here.
    if (frames_ref && (config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_FRAMES_CTX) &&
        (config->pix_fmt == AV_PIX_FMT_NONE || config->pix_fmt == enc_ctx->pix_fmt)) {
      hw_device_unref(&dev);
      av_log(ost, AV_LOG_VERBOSE, "Using input frames context (format %s) with %s encoder.\n",
             NotNull(av_get_pix_fmt_name(enc_ctx->pix_fmt), "none"), codec->name);
      enc_ctx->hw_frames_ctx = av_buffer_ref(frames_ref);
      return enc_ctx->hw_frames_ctx ? 0 : AVERROR(ENOMEM);
    }

    // The first device that matches is kept; later configurations no longer replace it, but the
    // loop goes on in case one takes the frames context.
    if (!dev && (config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX))
      dev = hw_device_get_by_type(config->device_type);
  }

  if (!dev) return 0;
  av_log(ost, AV_LOG_VERBOSE, "Using device %s (type %s) with %s encoder.\n", NotNull(dev->name),
         NotNull(av_hwdevice_get_type_name(dev->type_), "none"), codec->name);
  // The codec context gets a reference of its own, so the one held through dev can be dropped
  // whether or not this succeeds.
  enc_ctx->hw_device_ctx = av_buffer_ref(dev->device_ref);
  hw_device_unref(&dev);
  return enc_ctx->hw_device_ctx ? 0 : AVERROR(ENOMEM);
}

int open_audio(POutputStream ost, const AVFrame *frame, const TFrameData *fd) {
  AVCodecContext *enc_ctx = ost->enc_ctx;
  QUILLON_ASSERT(frame->format != AV_SAMPLE_FMT_NONE && frame->sample_rate > 0 &&
                     frame->ch_layout.nb_channels > 0,
                 kModule);
  enc_ctx->sample_fmt = static_cast<AVSampleFormat>(frame->format);
  enc_ctx->sample_rate = frame->sample_rate;
  const int ret = av_channel_layout_copy(&enc_ctx->ch_layout, &frame->ch_layout);
  if (ret < 0) return ret;
  // A depth set on the stream wins. Otherwise the source's depth is capped by what the sample
  // format can hold: 24-bit material in a 16-bit format gives min(24, 2 << 3) = 16.
  enc_ctx->bits_per_raw_sample =
      ost->bits_per_raw_sample ? ost->bits_per_raw_sample
                               : std::min(fd->bits_per_raw_sample, av_get_bytes_per_sample(enc_ctx->sample_fmt) << 3);
  return 0;
}

int open_video(POutputStream ost, const AVFrame *frame, const TFrameData *fd) {
  AVCodecContext *enc_ctx = ost->enc_ctx;
  QUILLON_ASSERT(frame->format != AV_PIX_FMT_NONE && frame->width > 0 && frame->height > 0, kModule);
  enc_ctx->width = frame->width;
  enc_ctx->height = frame->height;

  // The frame's own sample aspect ratio applies unless a display ratio was asked for. That one is
  // converted with the picture size: 16:9 at 720x576 gives 16*576 : 9*720 = 9216:6480, reduced to
  // 64:45.
  AVRational sar = frame->sample_aspect_ratio;
  if (ost->frame_aspect_ratio.num) {
    // The display aspect ratio asked for, over the picture's own shape.
    av_reduce(&sar.num, &sar.den, int64_t{ost->frame_aspect_ratio.num} * enc_ctx->height,
              int64_t{ost->frame_aspect_ratio.den} * enc_ctx->width, INT_MAX);
  }
  // Codec and stream get the same ratio.
  enc_ctx->sample_aspect_ratio = ost->st->sample_aspect_ratio = sar;

  enc_ctx->pix_fmt = static_cast<AVPixelFormat>(frame->format);
  if (ost->bits_per_raw_sample) {
    enc_ctx->bits_per_raw_sample = ost->bits_per_raw_sample;
  } else {
    const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(enc_ctx->pix_fmt);
    // The source's depth is capped by that of the first component: 10-bit material converted to an
    // 8-bit format counts as 8. A format without a descriptor gives 0.
    enc_ctx->bits_per_raw_sample = std::min(fd->bits_per_raw_sample, desc ? desc->comp[0].depth : 0);
  }

  enc_ctx->color_range = frame->color_range;
  enc_ctx->color_primaries = frame->color_primaries;
  enc_ctx->color_trc = frame->color_trc;
  enc_ctx->colorspace = frame->colorspace;
  enc_ctx->chroma_sample_location = frame->chroma_location;
  // -color_range and -colorspace were asked of the filter graph: the frames
  // carry what it made of them, and the encoder judges that (mjpeg refuses
  // limited range under normal compliance). No option overrides the frame's
  // values at the open: where the graph could not meet a request (a JPEG
  // format stays full range), the frame's values are the pixels' own.
  av_dict_set(&ost->encoder_opts, "color_range", nullptr, 0);
  // A null value removes the entry, so avcodec_open2 finds no such option to apply over the fields
  // set above.
  av_dict_set(&ost->encoder_opts, "colorspace", nullptr, 0);

  for (int i = 0; i < frame->nb_side_data; i++) {
    // The codec context receives its own references, and the unique flag makes a new entry replace
    // earlier ones of the same type. On failure the whole list is released, so no half-filled one
    // stays behind.
    const int ret = av_frame_side_data_clone(&enc_ctx->decoded_side_data, &enc_ctx->nb_decoded_side_data,
                                   frame->side_data[i], AV_FRAME_SIDE_DATA_FLAG_UNIQUE);
    if (ret < 0) {
      av_frame_side_data_free(&enc_ctx->decoded_side_data, &enc_ctx->nb_decoded_side_data);
      av_log(nullptr, AV_LOG_ERROR, "failed to configure video encoder: %s!\n", av_err2str(ret));
      return ret;
    }
  }

  // The codec flags the encoder will run with: "-flags +ildct" asks for
  // interlaced coding before the open applies it (a value the option does
  // not take fails the open).
  int flags = enc_ctx->flags;
  encoder_option_value(ost, "flags", &flags);
  // Any one of three signs selects interlaced coding: the codec flags, the frame's own flag, or a
  // field order set on the stream.
  if ((flags & (AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME)) ||
      (frame->flags & AV_FRAME_FLAG_INTERLACED) || ost->top_field_first >= 0) {
    // A negative ost->top_field_first leaves the order to the frame; 0 forces bottom field first
    // and a positive value top field first.
    const bool top_field_first =
        ost->top_field_first >= 0 ? ost->top_field_first != 0 : (frame->flags & AV_FRAME_FLAG_TOP_FIELD_FIRST) != 0;
    if (enc_ctx->codec->id == AV_CODEC_ID_MJPEG)
      enc_ctx->field_order = top_field_first ? AV_FIELD_TT : AV_FIELD_BB;
    else
      enc_ctx->field_order = top_field_first ? AV_FIELD_TB : AV_FIELD_BT;
  } else {
    enc_ctx->field_order = AV_FIELD_PROGRESSIVE;
  }
  return 0;
}

int open_subtitle(POutputStream ost) {
  AVCodecContext *enc_ctx = ost->enc_ctx;
  if (ost->enc_timebase.num)
    av_log(ost, AV_LOG_WARNING, "-enc_time_base not supported for subtitles, ignoring\n");
  // Subtitles are timed in microseconds whatever time base was asked for; do_subtitle_out relies
  // on this when it fills in its packets.
  enc_ctx->time_base = AV_TIME_BASE_Q;

  QUILLON_ASSERT(ost->ist, kModule);
  // Without a size of its own the encoder takes that of the input stream. This is why a subtitle
  // output needs an input stream, and for the header below also its decoder.
  if (!enc_ctx->width) {
    enc_ctx->width = ost->ist->par->width;
    enc_ctx->height = ost->ist->par->height;
  }

  const TDecoder *dec = ost->ist->decoder;
  QUILLON_ASSERT(dec, kModule);
  // The extra byte is not counted in subtitle_header_size: a 10-byte header gets 11 zeroed bytes,
  // of which the last stays zero. A decoder without a header leaves the encoder's unset.
  if (dec->subtitle_header) {
    // The codec expects the header to end with a zero byte.
    enc_ctx->subtitle_header = static_cast<uint8_t *>(av_mallocz(int64_t{dec->subtitle_header_size} + 1));
    if (!enc_ctx->subtitle_header) return AVERROR(ENOMEM);
    std::memcpy(enc_ctx->subtitle_header, dec->subtitle_header, dec->subtitle_header_size);
    enc_ctx->subtitle_header_size = dec->subtitle_header_size;
  }
  return 0;
}

// The input stream's coded side data (but its buffering properties) go with
// the encoded stream; a display matrix the filters already applied is reset.
int copy_input_side_data(POutputStream ost) {
  if (!ost->ist) return 0;
  const AVCodecParameters *par = ost->ist->st->codecpar;
  for (int i = 0; i < par->nb_coded_side_data; i++) {
    const AVPacketSideData *sd_src = &par->coded_side_data[i];
    if (sd_src->type == AV_PKT_DATA_CPB_PROPERTIES) continue;
    // An entry of the same type that the encoder itself supplied is replaced by the input's.
    AVPacketSideData *sd_dst = av_packet_side_data_new(&ost->par_in->coded_side_data, &ost->par_in->nb_coded_side_data,
                                                       sd_src->type, sd_src->size, 0);
    if (!sd_dst) return AVERROR(ENOMEM);
    std::memcpy(sd_dst->data, sd_src->data, sd_src->size);
    // Only the copy is reset, the input's matrix stays as it is. The size test makes sure that the
    // nine 32-bit values, 36 bytes, are really there before they are overwritten.
    if (ost->ist->autorotate && sd_src->type == AV_PKT_DATA_DISPLAYMATRIX && sd_src->size >= 9 * sizeof(int32_t))
      av_display_rotation_set(reinterpret_cast<int32_t *>(sd_dst->data), 0);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Encoding

bool check_recording_time(POutputStream ost, int64_t ts, AVRational tb) {
  const POutputFile of = ost->file_;
  // True while ts lies before the limit; INT64_MAX means there is none. With a limit of 2 s
  // (2000000) and a 1/25 time base, ts 49 (1.96 s) passes and ts 50 (2.00 s) does not.
  return !(of->recording_time != INT64_MAX && av_compare_ts(ts, tb, of->recording_time, AV_TIME_BASE_Q) >= 0);
}

// Whether this frame must be a key frame (-force_key_frames).
bool forced_kf_apply(void *logctx, TKeyframeForceCtx *kf, const AVFrame *frame) {
  // The first frame seen sets the origin for the expression's t and the logged time. The list of
  // times below is compared with the unshifted pts instead.
  if (kf->ref_pts == AV_NOPTS_VALUE) kf->ref_pts = frame->pts;

  const double pts_time = static_cast<double>(frame->pts - kf->ref_pts) * av_q2d(frame->time_base);
  bool forced = false;
  if (kf->index < kf->nb_pts &&
      av_compare_ts(frame->pts, frame->time_base, kf->pts[kf->index], AV_TIME_BASE_Q) >= 0) {
    // One frame uses up one list entry, so the list has to ascend. With times 1.00 s and 1.01 s at
    // 25 fps, the frame at 1.00 s takes the first entry and the frame at 1.04 s the second, and
    // both are forced.
    kf->index++;
    forced = true;
  } else if (kf->pexpr) {
    double *v = kf->expr_const_values;
    v[FKF_T] = pts_time;
    const double res = av_expr_eval(kf->pexpr, v, nullptr);
    char line[256];
    std::snprintf(line, sizeof line,
                  "force_key_frame: n:%.2f n_forced:%.2f prev_forced_n:%.2f t:%.2f prev_forced_t:%.2f -> res:%.2f\n",
                  v[FKF_N], v[FKF_N_FORCED], v[FKF_PREV_FORCED_N], v[FKF_T], v[FKF_PREV_FORCED_T], res);
    av_log(logctx, AV_LOG_TRACE, "%s", line);
    // The count moves on after the evaluation, so the expression sees 0 for the first frame. That
    // is also why the number of the frame just judged is stored as FKF_N - 1 below.
    v[FKF_N] += 1;
    // The explicit test is needed because NaN compares unequal to 0 and would otherwise force a
    // key frame.
    if (res != 0 && !std::isnan(res)) {
      v[FKF_PREV_FORCED_N] = v[FKF_N] - 1;
      v[FKF_PREV_FORCED_T] = v[FKF_T];
      v[FKF_N_FORCED] += 1;
      forced = true;
    }
  } else if (kf->type_ == KF_FORCE_SOURCE && (frame->flags & AV_FRAME_FLAG_KEY)) {
    forced = true;
  }

  if (forced) av_log(logctx, AV_LOG_DEBUG, "Forced keyframe at time %.15g\n", pts_time);
  return forced;
}

// Quality and PSNR of an encoded picture; with write_vstats one line of the
// task's vstats file, opened by the first writer.
int update_video_stats(POutputStream ost, const AVPacket *pkt, bool write_vstats) {
  Encoder *e = ost->enc;
  const AVCodecContext *enc = ost->enc_ctx;

  size_t sd_size = 0;
  const uint8_t *sd = av_packet_get_side_data(pkt, AV_PKT_DATA_QUALITY_STATS, &sd_size);
  // The fields read here are a 32-bit little-endian quality followed by one byte of picture type,
  // so anything under 5 bytes counts as absent. Quality is then stored as -1 and the type as none.
  if (sd && sd_size < 5) sd = nullptr;
  const int quality = sd ? static_cast<int>(AV_RL32(sd)) : -1;
  const AVPictureType pict_type = sd ? static_cast<AVPictureType>(sd[4]) : AV_PICTURE_TYPE_NONE;
  atomic_store(ost->quality, quality);

  double psnr = -1;
  if ((enc->flags & AV_CODEC_FLAG_PSNR) && sd && sd_size >= 16 && sd[5]) {
    // The summed squared error of the first plane is divided by the largest possible one, width *
    // height * 255². For 100x100 and a sum of 650250 this gives 0.001, which is 30 dB. Results
    // outside 0 to 1 leave psnr at -1, and the line omits it.
    const double error = static_cast<double>(AV_RL64(sd + 8)) / (enc->width * (double)enc->height * 255.0 * 255.0);
    if (error >= 0 && error <= 1) psnr = -10.0 * std::log10(error);
  }

  if (!write_vstats) return 0;

  TCustomFFmpeg *owner = ost_owner(ost);
  std::string line;
  if (owner->Fvstats_version > 1)
    append_fmt(line, "out= %2d st= %2d frame= %5" PRIu64 " q= %2.1f ", ost->file_->index, ost->index,
               e->packets_encoded, quality / static_cast<float>(FF_QP2LAMBDA));
  else
    append_fmt(line, "frame= %5" PRIu64 " q= %2.1f ", e->packets_encoded, quality / static_cast<float>(FF_QP2LAMBDA));
  if (psnr >= 0) append_fmt(line, "PSNR= %6.2f ", psnr);
  append_fmt(line, "f_size= %6d ", pkt->size);
  double t = static_cast<double>(pkt->dts) * av_q2d(pkt->time_base);
  // The lower bound keeps the average bit rate from dividing by zero or a negative time on the
  // first packets.
  if (t < 0.01) t = 0.01;
  // One tick of the codec's time base is taken as the picture's duration: 5000 bytes at 1/25 are
  // 40000 bits in 0.04 s, or 1000 kbits/s.
  const double bitrate = (pkt->size * 8.0) / av_q2d(enc->time_base) / 1000.0;
  const double avg_bitrate = static_cast<double>(e->data_size) * 8.0 / t / 1000.0;
  append_fmt(line, "s_size= %8.0fKiB time= %0.3f br= %7.1fkbits/s avg_br= %7.1fkbits/s ",
             static_cast<double>(e->data_size) / 1024, t, bitrate, avg_bitrate);
  append_fmt(line, "type= %c\n", av_get_picture_type_char(pict_type));

  // Every video encoder of the task writes here: the file is opened once,
  // and each line goes out whole.
  TMutexGuard guard(&owner->Fvstats_lock);
  // The test and the opening both happen under the lock, so two encoders cannot each open the
  // file. A failed opening returns -1, which encode_frame passes on as an error.
  if (!owner->Fvstats_file && side_file_open(owner, &owner->Fvstats_file, owner->Fvstats_filename) < 0) {
    av_log(nullptr, AV_LOG_ERROR, "fopen() failed with %s\n", NotNull(owner->Fvstats_filename));
    return -1;
  }
  side_file_write(owner, owner->Fvstats_file, line.data(), line.size());
  return 0;
}

// Sends one frame, or nil to start draining, and then passes on packets until the codec has none
// ready. Returns 0 when the codec wants more input, AVERROR_EOF once it is drained or a consumer
// reports the end, and other negative values on errors.
int encode_frame(POutputFile /*of*/, POutputStream ost, AVFrame *frame, AVPacket *pkt) {
  Encoder *e = ost->enc;
  AVCodecContext *enc = ost->enc_ctx;
  TCustomFFmpeg *owner = ost_owner(ost);
  const char *type_desc = media_type_name(enc->codec_type);

  if (frame) {
    PFrameData fd = TCustomFFmpeg::frame_data(frame);
    if (!fd) return AVERROR(ENOMEM);
    fd->wallclock[LATENCY_PROBE_ENC_PRE] = av_gettime_relative();

    // Written before the counters move, so the first frame has number 0 and the sample count
    // covers only what came before it.
    if (ost->enc_stats_pre.io)
      enc_stats_write(ost, &ost->enc_stats_pre, frame, nullptr, static_cast<uint64_t>(ost->frames_encoded));

    ost->frames_encoded++;
    ost->samples_encoded += frame->nb_samples;

    if (owner->Fdebug_ts) {
      std::string line;
      append_fmt(line, "encoder <- type:%s frame_pts:%s frame_pts_time:%s time_base:%d/%d\n", type_desc,
                 av_ts2str(frame->pts), av_ts2timestr(frame->pts, &enc->time_base), enc->time_base.num,
                 enc->time_base.den);
      av_log(ost, AV_LOG_INFO, "%s", line.c_str());
    }

    // A changed sample aspect ratio follows the frames, unless a display ratio was fixed for the
    // stream, in which case the value computed by open_video stays.
    if (frame->sample_aspect_ratio.num && !ost->frame_aspect_ratio.num)
      enc->sample_aspect_ratio = frame->sample_aspect_ratio;
  }

  int ret = avcodec_send_frame(enc, frame);
  // AVERROR_EOF for a nil frame means the codec was already told to finish. The loop below still
  // runs and collects whatever is left.
  if (ret < 0 && !(ret == AVERROR_EOF && !frame)) {
    av_log(ost, AV_LOG_ERROR, "Error submitting %s frame to the encoder %s\n", type_desc, av_err2str(ret));
    return ret;
  }

  for (;;) {
    av_packet_unref(pkt);
    ret = avcodec_receive_packet(enc, pkt);
    pkt->time_base = enc->time_base;

    // Two-pass statistics, also on the last call.
    if ((ret >= 0 || ret == AVERROR_EOF) && ost->logfile2pass && enc->stats_out)
      side_file_write(owner, ost->logfile2pass, enc->stats_out, std::strlen(enc->stats_out));

    if (ret == AVERROR(EAGAIN)) {
      QUILLON_ASSERT(frame, kModule);  // a flushing codec never asks for more input
      return 0;
    }
    if (ret < 0) {
      if (ret != AVERROR_EOF) av_log(ost, AV_LOG_ERROR, "%s encoding failed\n", type_desc);
      return ret;
    }

    PFrameData fd = TCustomFFmpeg::packet_data(pkt);
    if (!fd) return AVERROR(ENOMEM);
    fd->wallclock[LATENCY_PROBE_ENC_POST] = av_gettime_relative();

    // A loopback decoder opens from the parameters on the first packet.
    avcodec_parameters_free(&fd->par_enc);
    // attach_par is set by enc_loopback, and the counter is still 0 only for the first packet, so
    // later packets carry no parameters.
    if (e->attach_par && !e->packets_encoded) {
      fd->par_enc = avcodec_parameters_alloc();
      if (!fd->par_enc) return AVERROR(ENOMEM);
      ret = avcodec_parameters_from_context(fd->par_enc, enc);
      if (ret < 0) return ret;
    }

    pkt->flags |= AV_PKT_FLAG_TRUSTED;

    if (enc->codec_type == AVMEDIA_TYPE_VIDEO) {
      // The statistics run before the totals below are raised: the vstats line counts frames from
      // 0, and its total size leaves out the current packet. enc_stats_write sees the same state.
      ret = update_video_stats(ost, pkt, owner->Fvstats_filename != nullptr);
      if (ret < 0) return ret;
    }

    if (ost->enc_stats_post.io) enc_stats_write(ost, &ost->enc_stats_post, nullptr, pkt, e->packets_encoded);

    if (owner->Fdebug_ts) {
      // The line has no line feed of its own.
      std::string line;
      append_fmt(line, "encoder -> type:%s pkt_pts:%s pkt_pts_time:%s pkt_dts:%s pkt_dts_time:%s", type_desc,
                 av_ts2str(pkt->pts), av_ts2timestr(pkt->pts, &enc->time_base), av_ts2str(pkt->dts),
                 av_ts2timestr(pkt->dts, &enc->time_base));
      append_fmt(line, "duration:%s duration_time:%s", av_ts2str(pkt->duration),
                 av_ts2timestr(pkt->duration, &enc->time_base));
      av_log(ost, AV_LOG_INFO, "%s", line.c_str());
    }

    e->data_size += pkt->size;
    e->packets_encoded++;

    ret = sch_enc_send(e->sch, e->sch_idx, pkt);
    if (ret < 0) {
      av_packet_unref(pkt);
      return ret;
    }
  }
}

int do_subtitle_out(POutputFile of, POutputStream ost, const AVSubtitle *sub, AVPacket *pkt) {
  Encoder *e = ost->enc;
  AVCodecContext *enc = ost->enc_ctx;

  if (sub->pts == AV_NOPTS_VALUE) {
    av_log(ost, AV_LOG_ERROR, "Subtitle packets must have a pts\n");
    // A subtitle without a time is skipped with an error message; only -xerror turns it into a
    // failure that ends the encoder.
    return ost_owner(ost)->Fexit_on_error ? AVERROR(EINVAL) : 0;
  }
  if (of->start_time != AV_NOPTS_VALUE && sub->pts < of->start_time) return 0;

  // A DVB subtitle takes one packet to draw it and one to clear it.
  int nb;
  if (enc->codec_id == AV_CODEC_ID_DVB_SUBTITLE)
    nb = 2;
  else if (enc->codec_id == AV_CODEC_ID_ASS)
    nb = std::max<int>(static_cast<int>(sub->num_rects), 1);
  else
    nb = 1;

  // Shifted by the output's start, so that the recording time counts from it.
  int64_t pts = sub->pts;
  if (of->start_time != AV_NOPTS_VALUE) pts -= of->start_time;

  const AVRational ms = {1, 1000};
  for (int i = 0; i < nb; i++) {
    // Reaching the limit is reported as the end of the stream, which makes encoder_thread leave
    // its loop.
    if (!check_recording_time(ost, pts, AV_TIME_BASE_Q)) return AVERROR_EOF;

    // The packet gets the full 1 MiB because the encoded size is known only afterwards;
    // av_shrink_packet then cuts it down to the bytes written.
    int ret = av_new_packet(pkt, kSubtitleOutMaxSize);
    if (ret < 0) return AVERROR(ENOMEM);

    // A shallow copy: the rectangles still belong to sub, and only the copy's pointer, count and
    // times are changed below.
    AVSubtitle local_sub = *sub;
    // The display delay moves into pts so that the copy starts at 0. With pts 10 s, start 500 ms
    // and end 2500 ms, the codec sees 10.5 s and a display time of 0 to 2000 ms.
    local_sub.pts = pts + av_rescale_q(sub->start_display_time, ms, AV_TIME_BASE_Q);
    local_sub.end_display_time -= sub->start_display_time;
    local_sub.start_display_time = 0;
    if (enc->codec_id == AV_CODEC_ID_DVB_SUBTITLE && i == 1) {
      // No rectangles in the second DVB packet is what clears the screen. For ASS the branch below
      // picks one rectangle per packet, so three rectangles make three packets.
      local_sub.num_rects = 0;
    } else if (enc->codec_id == AV_CODEC_ID_ASS && sub->num_rects > 0) {
      local_sub.num_rects = 1;
      local_sub.rects += i;
    }

    ost->frames_encoded++;

    const int size = avcodec_encode_subtitle(enc, pkt->data, pkt->size, &local_sub);
    if (size < 0) {
      av_log(ost, AV_LOG_FATAL, "Subtitle encoding failed\n");
      return size;
    }

    av_shrink_packet(pkt, size);
    pkt->time_base = AV_TIME_BASE_Q;
    // The packet keeps the unshifted time; the shifted one served only the limit and the codec.
    // For DVB the display time is added: with pts 10 s, start 500 ms and end 2500 ms, the packets
    // are stamped 10.5 s and 12.5 s.
    pkt->pts = sub->pts;
    pkt->duration = av_rescale_q(sub->end_display_time, ms, pkt->time_base);
    if (enc->codec_id == AV_CODEC_ID_DVB_SUBTITLE)
      pkt->pts += av_rescale_q(i == 0 ? sub->start_display_time : sub->end_display_time, ms, pkt->time_base);
    pkt->dts = pkt->pts;

    ret = sch_enc_send(e->sch, e->sch_idx, pkt);
    if (ret < 0) {
      av_packet_unref(pkt);
      return ret;
    }
  }
  return 0;
}

// One frame (nil: the end) through the codec.
int frame_encode(POutputStream ost, AVFrame *frame, AVPacket *pkt) {
  POutputFile of = ost->file_;
  const AVMediaType type = ost->type_;

  if (type == AVMEDIA_TYPE_SUBTITLE) {
    // A subtitle travels as an AVSubtitle inside the frame's first buffer. A nil frame, a frame
    // without that buffer and a subtitle without rectangles all return 0 without encoding.
    const AVSubtitle *subtitle =
        frame && frame->buf[0] ? reinterpret_cast<const AVSubtitle *>(frame->buf[0]->data) : nullptr;
    // Subtitle codecs are not flushed.
    return subtitle && subtitle->num_rects ? do_subtitle_out(of, ost, subtitle, pkt) : 0;
  }

  if (frame) {
    // The limit is checked before the frame reaches the codec. The AVERROR_EOF makes
    // encoder_thread flush, so frames the codec already holds still come out.
    if (!check_recording_time(ost, frame->pts, frame->time_base)) return AVERROR_EOF;

    if (type == AVMEDIA_TYPE_VIDEO) {
      frame->quality = ost->enc_ctx->global_quality;
      // The type is overwritten in both cases: one left over from decoding would otherwise
      // influence the encoder's choice, while NONE leaves that choice to it.
      frame->pict_type = forced_kf_apply(ost, &ost->kf, frame) ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
      if (ost->top_field_first >= 0) {
        frame->flags &= ~AV_FRAME_FLAG_TOP_FIELD_FIRST;
        if (ost->top_field_first) frame->flags |= AV_FRAME_FLAG_TOP_FIELD_FIRST;
      }
      video_frame_hooks(ost, frame);
    } else {
      if (!(ost->enc_ctx->codec->capabilities & AV_CODEC_CAP_PARAM_CHANGE) &&
          ost->enc_ctx->ch_layout.nb_channels != frame->ch_layout.nb_channels) {
        av_log(ost, AV_LOG_ERROR, "Audio channel count changed and encoder does not support parameter changes\n");
        // The frame is dropped and 0 returned, so encoding goes on with the next one.
        return 0;
      }
      audio_output_hook(ost, frame);
    }
  }

  return encode_frame(of, ost, frame, pkt);
}

void enc_thread_uninit(EncoderThread *et) {
  av_frame_free(&et->frame);
  av_packet_free(&et->pkt);
}

int enc_thread_init(EncoderThread *et) {
  *et = {};
  et->frame = av_frame_alloc();
  et->pkt = av_packet_alloc();
  if (!et->frame || !et->pkt) {
    // Either allocation may have succeeded; the free functions accept null pointers, so one call
    // cleans up both cases.
    enc_thread_uninit(et);
    return AVERROR(ENOMEM);
  }
  return 0;
}

}  // namespace
}  // namespace FFmpegEnc

// ---------------------------------------------------------------------------
// The stage's entry points, declared with the other stages' in FFmpeg.h.

inline namespace FFmpeg {

int enc_alloc(Encoder **penc, const AVCodec *, Scheduler *sch, unsigned sch_idx) {
  *penc = nullptr;
  // Zeroed memory is the starting state the other functions count on: not opened, no packets or
  // bytes counted, no parameters to attach.
  Encoder *enc = static_cast<Encoder *>(av_mallocz(sizeof(Encoder)));
  if (!enc) return AVERROR(ENOMEM);
  enc->sch = sch;
  enc->sch_idx = sch_idx;
  *penc = enc;
  return 0;
}

void enc_free(Encoder **penc) {
  if (!penc || !*penc) return;
  // Also clears the caller's pointer, which makes a second enc_free do nothing.
  av_freep(penc);
}

// Opens the codec on the first call and returns its frame size, or a negative error; a repeated
// call returns 0. Settings taken from the frame and the options come before avcodec_open2, while
// the stream parameters for the muxer are derived from the opened codec.
int enc_open(void *opaque, const AVFrame *frame) {
  POutputStream ost = static_cast<POutputStream>(opaque);
  POutputFile of = ost->file_;
  Encoder *e = ost->enc;
  AVCodecContext *enc_ctx = ost->enc_ctx;
  const AVCodec *codec = enc_ctx->codec;

  if (e->opened) return 0;

  // Audio and video open from their first frame, which carries its frame data.
  QUILLON_ASSERT(frame || (ost->type_ != AVMEDIA_TYPE_VIDEO && ost->type_ != AVMEDIA_TYPE_AUDIO), kModule);
  const TFrameData *fd = nullptr;
  if (frame) {
    QUILLON_ASSERT(frame->opaque_ref, kModule);
    fd = reinterpret_cast<const TFrameData *>(frame->opaque_ref->data);
  }

  int ret = set_encoder_id(of, ost);
  if (ret < 0) return ret;

  if (ost->type_ == AVMEDIA_TYPE_AUDIO || ost->type_ == AVMEDIA_TYPE_VIDEO) {
    // Time base and frame rate come from the first frame, since they are known only after
    // filtering. encode_frame later stamps its packets with this time base.
    enc_ctx->time_base = frame->time_base;
    enc_ctx->framerate = fd->frame_rate_filter;
    ost->st->avg_frame_rate = fd->frame_rate_filter;
  }

  switch (enc_ctx->codec_type) {
    case AVMEDIA_TYPE_AUDIO: ret = open_audio(ost, frame, fd); break;
    case AVMEDIA_TYPE_VIDEO: ret = open_video(ost, frame, fd); break;
    case AVMEDIA_TYPE_SUBTITLE: ret = open_subtitle(ost); break;
    default:
      throw FFmpegException("invalid codec_type of output stream");
  }
  if (ret < 0) return ret;

  // The MJPEG encoder runs with one thread: its slice threading changes the
  // output.
  if (!std::strcmp(codec->name, "mjpeg")) av_dict_set(&ost->encoder_opts, "threads", "1", 0);
  // Automatic threading is only a default: a count given by the user, or the one set for MJPEG
  // just above, is already in the dictionary and stays.
  if (!av_dict_get(ost->encoder_opts, "threads", nullptr, 0)) av_dict_set(&ost->encoder_opts, "threads", "auto", 0);

  // A bit-exact stream (-bitexact, or the flag among its own options) is
  // encoded bit-exact: no version strings, reproducible arithmetic.
  if (ost->bitexact) av_dict_set(&ost->encoder_opts, "flags", "+bitexact", AV_DICT_MULTIKEY);
  // The multikey flag adds an entry beside the user's own "flags" instead of replacing it, and the
  // plus sign adds a bit to those already set. copy_opaque carries a frame's attached data over to
  // its packet, where enc_stats_write looks for it.
  if (codec->capabilities & AV_CODEC_CAP_ENCODER_REORDERED_OPAQUE)
    av_dict_set(&ost->encoder_opts, "flags", "+copy_opaque", AV_DICT_MULTIKEY);
  av_dict_set(&ost->encoder_opts, "flags", "+frame_duration", AV_DICT_MULTIKEY);

  // The hardware context has to be in place before avcodec_open2, as the codec reads it while
  // opening.
  ret = hw_device_setup_for_encode(ost, frame ? frame->hw_frames_ctx : nullptr);
  if (ret < 0) {
    av_log(ost, AV_LOG_ERROR, "Encoding hardware device setup failed: %s\n", av_err2str(ret));
    return ret;
  }

  ret = avcodec_open2(enc_ctx, codec, &ost->encoder_opts);
  if (ret < 0) {
    if (ret != AVERROR_EXPERIMENTAL)
      av_log(ost, AV_LOG_ERROR,
             "Error while opening encoder - maybe incorrect parameters such as bit_rate, rate, width or height.\n");
    return ret;
  }

  e->opened = 1;
  const int frame_size = enc_ctx->frame_size;

  // avcodec_open2 removes the options it recognised, so what remains in the dictionary was
  // understood by nobody and is checked here.
  ret = TCustomFFmpeg::check_avoptions(ost->encoder_opts);
  if (ret < 0) return ret;

  if (enc_ctx->bit_rate && enc_ctx->bit_rate < 1000 && enc_ctx->codec_id != AV_CODEC_ID_CODEC2)
    av_log(ost, AV_LOG_WARNING,
           "The bitrate parameter is set too low. It takes bits/s as argument, not kbits/s\n");

  ret = avcodec_parameters_from_context(ost->par_in, enc_ctx);
  if (ret < 0) {
    av_log(ost, AV_LOG_FATAL, "Error initializing the output stream codec context.\n");
    return ret;
  }

  // This must follow avcodec_parameters_from_context, which resets par_in and would discard side
  // data added earlier.
  ret = copy_input_side_data(ost);
  if (ret < 0) return ret;

  // The muxer may change a time base it is given; one it lacks is the codec's.
  if (ost->st->time_base.num <= 0 || ost->st->time_base.den <= 0) {
    AVRational tb = enc_ctx->time_base;
    av_reduce(&tb.num, &tb.den, tb.num, tb.den, INT_MAX);
    ost->st->time_base = tb;
  }

  // Comes last because the output file needs the finished parameters and the stream's time base.
  ret = of_stream_init(of, ost);
  if (ret < 0) return ret;

  return frame_size;
}

// Takes either a frame, before encoding, or a packet, after it, and pkt is read only when frame is
// nil. Components common to both are handled first; one that does not suit the kind given throws.
void enc_stats_write(POutputStream ost, TEncStats *es, const AVFrame *frame, const AVPacket *pkt,
                     uint64_t frame_num) {
  Encoder *e = ost->enc;
  AVIOContext *io = es->io;
  const AVRational tb = frame ? frame->time_base : pkt->time_base;
  const int64_t pts = frame ? frame->pts : pkt->pts;

  const AVBufferRef *opaque_ref = frame ? frame->opaque_ref : pkt->opaque_ref;
  const TFrameData *fd = opaque_ref ? reinterpret_cast<const TFrameData *>(opaque_ref->data) : nullptr;
  // Without attached frame data the input side prints placeholders: time base 0/1, frame number -1
  // and time INF.
  const AVRational tbi = fd ? fd->dec.tb : AVRational{0, 1};
  const int64_t ptsi = fd ? fd->dec.pts : INT64_MAX;

  // The whole line is built first, then written under the file's lock, which
  // every stream writing this file shares.
  std::string line;
  for (int i = 0; i < es->nb_components; i++) {
    const TEncStatsComponent *c = &es->components[i];
    switch (c->type_) {
      case ENC_STATS_LITERAL: line.append(reinterpret_cast<const char *>(c->str), c->str_len); continue;
      case ENC_STATS_FILE_IDX: append_fmt(line, "%d", ost->file_->index); continue;
      case ENC_STATS_STREAM_IDX: append_fmt(line, "%d", ost->index); continue;
      case ENC_STATS_FRAME_NUM: append_fmt(line, "%" PRIu64, frame_num); continue;
      case ENC_STATS_FRAME_NUM_IN:
        if (fd)
          append_fmt(line, "%" PRIu64, fd->dec.frame_num);
        else
          line += "-1";
        continue;
      case ENC_STATS_TIMEBASE: append_fmt(line, "%d/%d", tb.num, tb.den); continue;
      case ENC_STATS_TIMEBASE_IN: append_fmt(line, "%d/%d", tbi.num, tbi.den); continue;
      case ENC_STATS_PTS: append_fmt(line, "%" PRId64, pts); continue;
      case ENC_STATS_PTS_TIME: append_fmt(line, "%g", static_cast<double>(pts) * av_q2d(tb)); continue;
      case ENC_STATS_PTS_IN: append_fmt(line, "%" PRId64, ptsi); continue;
      case ENC_STATS_PTS_TIME_IN:
        if (ptsi == INT64_MAX)
          line += "INF";
        else
          append_fmt(line, "%g", static_cast<double>(ptsi) * av_q2d(tbi));
        continue;
      default: break;
    }

    if (frame) {
      switch (c->type_) {
        case ENC_STATS_SAMPLE_NUM: append_fmt(line, "%" PRId64, ost->samples_encoded); continue;
        case ENC_STATS_NB_SAMPLES: append_fmt(line, "%d", frame->nb_samples); continue;
        default: throw FFmpegException("should never occur.");
      }
    }
    switch (c->type_) {
      case ENC_STATS_DTS: append_fmt(line, "%" PRId64, pkt->dts); continue;
      case ENC_STATS_DTS_TIME: append_fmt(line, "%.15g", static_cast<double>(pkt->dts) * av_q2d(tb)); continue;
      case ENC_STATS_PKT_SIZE: append_fmt(line, "%d", pkt->size); continue;
      case ENC_STATS_KEYFRAME: line += (pkt->flags & AV_PKT_FLAG_KEY) ? 'K' : 'N'; continue;
      case ENC_STATS_BITRATE: {
        // A duration of 0 counts as one tick, which avoids a division by zero: 5000 bytes at a
        // 1/25 time base then give 1000000 bits/s.
        const double duration = static_cast<double>(std::max<int64_t>(pkt->duration, 1)) * av_q2d(tb);
        append_fmt(line, "%.15g", 8.0 * pkt->size / duration);
        continue;
      }
      case ENC_STATS_AVG_BITRATE: {
        const double duration = static_cast<double>(pkt->dts) * av_q2d(tb);
        // A dts of zero or below allows no average, so -1 is printed. The byte total does not yet
        // include this packet when encode_frame makes the call.
        append_fmt(line, "%.15g", duration > 0 ? 8.0 * static_cast<double>(e->data_size) / duration : -1.0);
        continue;
      }
      default: throw FFmpegException("should never occur.");
    }
  }
  line += '\n';

  QUILLON_ASSERT(es->lock, kModule);
  TMutexGuard guard(es->lock);
  avio_write(io, reinterpret_cast<const unsigned char *>(line.data()), static_cast<int>(line.size()));
  avio_flush(io);
}

int encoder_thread(void *arg) {
  POutputStream ost = static_cast<POutputStream>(arg);
  Encoder *e = ost->enc;
  EncoderThread et;

  int ret = enc_thread_init(&et);
  if (ret < 0) return ret;

  // Subtitle encoders open here and now; audio and video encoders are
  // opened by the scheduler from their first frame, on the sender's thread,
  // so the codec context is not touched before the first receive returns.
  if (ost->type_ != AVMEDIA_TYPE_VIDEO && ost->type_ != AVMEDIA_TYPE_AUDIO) {
    ret = enc_open(ost, nullptr);
    if (ret < 0) {
      enc_thread_uninit(&et);
      return ret;
    }
    // enc_open may return a positive frame size. Left in ret, it would make the test after the
    // loop skip the flush if the input ended at once.
    ret = 0;
  }

  for (;;) {
    const int r = sch_enc_receive(e->sch, e->sch_idx, et.frame);
    if (r == AVERROR_EOF) {
      av_log(ost, AV_LOG_VERBOSE, "Encoder thread received EOF\n");
      // The input may end before a first frame came to open the codec. With nothing to flush and
      // no stream parameters made, that is an error.
      if (e->opened) break;
      av_log(ost, AV_LOG_ERROR, "Could not open encoder before EOF\n");
      enc_thread_uninit(&et);
      return AVERROR(EINVAL);
    }
    if (r < 0) {
      av_log(ost, AV_LOG_ERROR, "Error receiving a frame for encoding: %s\n", av_err2str(r));
      enc_thread_uninit(&et);
      return r;
    }

    ret = frame_encode(ost, et.frame, et.pkt);
    // Both are cleared before the result is judged, so an error leaves no references behind and
    // the next receive gets an empty frame.
    av_packet_unref(et.pkt);
    av_frame_unref(et.frame);
    if (ret < 0) {
      if (ret == AVERROR_EOF)
        av_log(ost, AV_LOG_VERBOSE, "Encoder returned EOF, finishing\n");
      else
        av_log(ost, AV_LOG_ERROR, "Error encoding a frame: %s\n", av_err2str(ret));
      break;
    }
  }

  // Draining follows a normal end, the recording limit and consumers that are done. After a real
  // error it is skipped, and that error is the thread's result.
  if (ret == 0 || ret == AVERROR_EOF) {
    ret = frame_encode(ost, nullptr, et.pkt);
    if (ret < 0 && ret != AVERROR_EOF) av_log(ost, AV_LOG_ERROR, "Error flushing encoder: %s\n", av_err2str(ret));
  }

  // The end of the stream is this task's normal end.
  if (ret == AVERROR_EOF) ret = 0;
  enc_thread_uninit(&et);
  return ret;
}

int enc_loopback(Encoder *enc) {
  // Must be set before the first packet is encoded, since encode_frame attaches the parameters to
  // that packet alone. The returned index identifies this encoder to the scheduler.
  enc->attach_par = 1;
  return static_cast<int>(enc->sch_idx);
}

}  // namespace FFmpeg
}  // namespace quillon
