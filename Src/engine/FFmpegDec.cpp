#include "FFmpegDec.h"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "AVCodecStubs.h"
#include "AVUtilStubs.h"
#include "Assertions.h"
#include "CmdUtils.h"
#include "FFLogWorker.h"
#include "FFUtils.h"
#include "FFmpegHW.h"
#include "FFmpegSched.h"

#define FFDEC_ASSERT(cond) QUILLON_ASSERT(cond, "FFmpegDec")

namespace quillon {
inline namespace FFmpegDec {

namespace {

// Frames a hardware decoder keeps beyond its own needs, for the frames held
// in the task's queues.
constexpr int kExtraHWFrames = 8;

// ---------------------------------------------------------------------------
// Logging class

const char *dec_item_name(void *obj) { return static_cast<DecoderPriv *>(obj)->log_name; }

const AVClass dec_class = {
    .class_name = "Decoder",
    .item_name = dec_item_name,
    .option = nullptr,
    .version = LIBAVUTIL_VERSION_INT,
    .log_level_offset_offset = 0,
    .parent_log_context_offset = static_cast<int>(offsetof(DecoderPriv, log_parent)),
};

static_assert(offsetof(DecoderPriv, dec) == 0, "the public part comes first");

// The decoder thread (below); dec_alloc registers it with the scheduler.
int decoder_thread(void *arg);

// ---------------------------------------------------------------------------
// Hardware acceleration

// The first device of the list whose type one of the codec's device-context
// configurations needs, walking the configurations in order; a reference of
// the caller's, or nil.
PHWDevice hw_device_match_by_codec(const AVCodec *codec) {
  for (int i = 0;; i++) {
    const AVCodecHWConfig *config = avcodec_get_hw_config(codec, i);
    if (!config) return nullptr;
    if (!(config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX)) continue;
    if (PHWDevice dev = hw_device_get_by_type(config->device_type)) return dev;
  }
}

const char *hw_type_name(AVHWDeviceType type) { return NotNull(av_hwdevice_get_type_name(type), "none"); }

int hw_device_setup_for_decode(DecoderPriv *dp, const AVCodec *codec, const char *hwaccel_device) {
  PHWDevice dev = nullptr;
  int err = 0;
  bool auto_device = false;

  if (hwaccel_device) {
    dev = hw_device_get_by_name(hwaccel_device);
    if (!dev) {
      if (dp->hwaccel_id == HWACCEL_AUTO) {
        auto_device = true;
      } else if (dp->hwaccel_id == HWACCEL_GENERIC) {
        err = hw_device_init_from_type(dp->hwaccel_device_type, hwaccel_device, &dev);
      } else {
        // The device name is for the codec's own set-up; nothing to do here.
        return 0;
      }
    } else if (dp->hwaccel_id == HWACCEL_AUTO) {
      dp->hwaccel_device_type = dev->type_;
    } else if (dp->hwaccel_device_type != dev->type_) {
      ff_log(dp, AV_LOG_ERROR,
             "Invalid hwaccel device specified for decoder: device %s of type %s is not usable with hwaccel %s.\n",
             NotNull(dev->name), hw_type_name(dev->type_), hw_type_name(dp->hwaccel_device_type));
      hw_device_unref(&dev);
      return AVERROR(EINVAL);
    }
  } else if (dp->hwaccel_id == HWACCEL_AUTO) {
    auto_device = true;
  } else if (dp->hwaccel_id == HWACCEL_GENERIC) {
    dev = hw_device_get_by_type(dp->hwaccel_device_type);
    // -qsv_device lists its device as "__qsv_device"; with another QSV
    // device beside it, the look-up by type finds none and this one is meant.
    if (!dev && dp->hwaccel_device_type == AV_HWDEVICE_TYPE_QSV) dev = hw_device_get_by_name("__qsv_device");
    if (!dev) err = hw_device_init_from_type(dp->hwaccel_device_type, nullptr, &dev);
  } else {
    dev = hw_device_match_by_codec(codec);
    // No device for this codec, and none asked for: the codec may well not
    // need one.
    if (!dev) return 0;
  }

  if (auto_device) {
    if (!avcodec_get_hw_config(codec, 0)) return 0;  // no hardware support at all
    AVHWDeviceType type = AV_HWDEVICE_TYPE_NONE;
    for (int i = 0; !dev; i++) {
      const AVCodecHWConfig *config = avcodec_get_hw_config(codec, i);
      if (!config) break;
      type = config->device_type;
      dev = hw_device_get_by_type(type);
      if (dev)
        ff_log(dp, AV_LOG_INFO, "Using auto hwaccel type %s with existing device %s.\n", hw_type_name(type),
               NotNull(dev->name));
    }
    for (int i = 0; !dev; i++) {
      const AVCodecHWConfig *config = avcodec_get_hw_config(codec, i);
      if (!config) break;
      type = config->device_type;
      err = hw_device_init_from_type(type, hwaccel_device, &dev);
      if (err < 0) {
        dev = nullptr;
        continue;  // no device of this type can be made
      }
      if (hwaccel_device)
        ff_log(dp, AV_LOG_INFO, "Using auto hwaccel type %s with new device created from %s.\n",
               hw_type_name(type), hwaccel_device);
      else
        ff_log(dp, AV_LOG_INFO, "Using auto hwaccel type %s with new default device.\n", hw_type_name(type));
    }
    if (!dev) {
      ff_log(dp, AV_LOG_INFO, "%s", "Auto hwaccel disabled: no device found.\n");
      dp->hwaccel_id = HWACCEL_NONE;
      return 0;
    }
    dp->hwaccel_device_type = type;
  }

  if (!dev) {
    ff_log(dp, AV_LOG_ERROR, "No device available for decoder: device type %s needed for codec %s.\n",
           hw_type_name(dp->hwaccel_device_type), codec->name);
    return err;
  }

  dp->dec_ctx->hw_device_ctx = av_buffer_ref(dev->device_ref);
  hw_device_unref(&dev);
  return dp->dec_ctx->hw_device_ctx ? 0 : AVERROR(ENOMEM);
}

// The codec context's format negotiation: the first offered format that is
// either software or the hardware format of the chosen device's type.
AVPixelFormat get_format(AVCodecContext *s, const AVPixelFormat *pix_fmts) noexcept {
  auto *dp = static_cast<DecoderPriv *>(s->opaque);
  const AVPixelFormat *p = pix_fmts;
  for (; *p != AV_PIX_FMT_NONE; p++) {
    const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(*p);
    if (!desc || !(desc->flags & AV_PIX_FMT_FLAG_HWACCEL)) break;

    const AVCodecHWConfig *config = nullptr;
    if (dp->hwaccel_id == HWACCEL_GENERIC || dp->hwaccel_id == HWACCEL_AUTO) {
      for (int i = 0;; i++) {
        config = avcodec_get_hw_config(s->codec, i);
        if (!config) break;
        if (!(config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX)) continue;
        if (config->pix_fmt == *p) break;
      }
    }
    if (config && config->device_type == dp->hwaccel_device_type) {
      dp->hwaccel_pix_fmt = *p;
      break;
    }
  }
  return *p;
}

// Moves a hardware frame's picture into memory in the requested output
// format; a frame already in that format stays as it is.
int hwaccel_retrieve_data(AVCodecContext *avctx, AVFrame *input) {
  auto *dp = static_cast<DecoderPriv *>(avctx->opaque);
  if (input->format == dp->hwaccel_output_format) return 0;

  AVFrame *output = av_frame_alloc();
  if (!output) return AVERROR(ENOMEM);
  output->format = dp->hwaccel_output_format;

  int err = av_hwframe_transfer_data(output, input, 0);
  if (err < 0) {
    ff_log(avctx, AV_LOG_ERROR, "Failed to transfer data to output frame: %d.\n", err);
    av_frame_free(&output);
    return err;
  }
  err = av_frame_copy_props(output, input);
  if (err < 0) {
    av_frame_free(&output);
    return err;
  }
  av_frame_unref(input);
  av_frame_move_ref(input, output);
  av_frame_free(&output);
  return 0;
}

// ---------------------------------------------------------------------------
// Creation and opening

int dec_alloc(TCustomFFmpeg *owner, DecoderPriv **pdec, Scheduler *sch, int send_end_ts) {
  *pdec = nullptr;
  auto *dp = static_cast<DecoderPriv *>(av_mallocz(sizeof(DecoderPriv)));
  if (!dp) return AVERROR(ENOMEM);
  dp->Owner = owner;

  int ret = 0;
  dp->frame = av_frame_alloc();
  dp->pkt = av_packet_alloc();
  if (!dp->frame || !dp->pkt) goto fail;

  dp->dec.class_ = &dec_class;
  dp->index = -1;
  dp->last_filter_in_rescale_delta = AV_NOPTS_VALUE;
  dp->last_frame_pts = AV_NOPTS_VALUE;
  dp->last_frame_tb = AVRational{1, 1};
  dp->hwaccel_pix_fmt = AV_PIX_FMT_NONE;

  ret = sch_add_dec(sch, decoder_thread, dp, send_end_ts);
  if (ret < 0) goto fail;
  dp->sch = sch;
  dp->sch_idx = ret;

  *pdec = dp;
  return 0;

fail : {
  PDecoder d = &dp->dec;
  dec_free(&d);
  return ret < 0 ? ret : AVERROR(ENOMEM);
}
}

int dec_open(DecoderPriv *dp, AVDictionary **dec_opts, const TDecoderOpts *o, AVFrame *param_out) {
  const AVCodec *codec = o->codec;

  dp->flags = o->flags;
  dp->log_parent = o->log_parent;
  dp->dec.type_ = codec->type;
  dp->framerate_in = o->framerate;
  dp->hwaccel_id = o->hwaccel_id;
  dp->hwaccel_device_type = o->hwaccel_device_type;
  dp->hwaccel_output_format = o->hwaccel_output_format;

  std::snprintf(dp->log_name, sizeof dp->log_name, "dec:%s", codec->name);

  av_freep(&dp->parent_name);
  dp->parent_name = av_strdup(o->name ? o->name : "");
  if (!dp->parent_name) return AVERROR(ENOMEM);

  if (codec->type == AVMEDIA_TYPE_SUBTITLE && (dp->flags & DECODER_FLAG_FIX_SUB_DURATION)) {
    for (AVFrame *&f : dp->sub_prev) {
      if (!f) f = av_frame_alloc();
      if (!f) return AVERROR(ENOMEM);
    }
    if (!dp->sub_heartbeat) dp->sub_heartbeat = av_frame_alloc();
    if (!dp->sub_heartbeat) return AVERROR(ENOMEM);
  }

  dp->sar_override = o->par->sample_aspect_ratio;

  dp->dec_ctx = avcodec_alloc_context3(codec);
  if (!dp->dec_ctx) return AVERROR(ENOMEM);

  int ret = avcodec_parameters_to_context(dp->dec_ctx, o->par);
  if (ret < 0) {
    ff_log(dp, AV_LOG_ERROR, "%s", "Error initializing the decoder context.\n");
    return ret;
  }

  dp->dec_ctx->opaque = dp;
  dp->dec_ctx->get_format = get_format;
  dp->dec_ctx->pkt_timebase = o->time_base;

  if (!av_dict_get(*dec_opts, "threads", nullptr, 0)) av_dict_set(dec_opts, "threads", "auto", 0);
  av_dict_set(dec_opts, "flags", "+copy_opaque", AV_DICT_MULTIKEY);

  ret = hw_device_setup_for_decode(dp, codec, o->hwaccel_device);
  if (ret < 0) {
    ff_log(dp, AV_LOG_ERROR, "Hardware device setup failed for decoder: %s\n", av_err2str(ret));
    return ret;
  }

  ret = avcodec_open2(dp->dec_ctx, codec, dec_opts);
  if (ret < 0) {
    ff_log(dp, AV_LOG_ERROR, "Error while opening decoder: %s\n", av_err2str(ret));
    return ret;
  }

  // The user's extra_hw_frames is known only now; the frames in the task's
  // queues come on top of it.
  if (dp->dec_ctx->hw_device_ctx) {
    if (dp->dec_ctx->extra_hw_frames >= 0)
      dp->dec_ctx->extra_hw_frames += kExtraHWFrames;
    else
      dp->dec_ctx->extra_hw_frames = kExtraHWFrames;
  }

  ret = TCustomFFmpeg::check_avoptions(*dec_opts);
  if (ret < 0) return ret;

  dp->dec.subtitle_header = dp->dec_ctx->subtitle_header;
  dp->dec.subtitle_header_size = dp->dec_ctx->subtitle_header_size;

  if (param_out) {
    if (dp->dec_ctx->codec_type == AVMEDIA_TYPE_AUDIO) {
      param_out->format = dp->dec_ctx->sample_fmt;
      param_out->sample_rate = dp->dec_ctx->sample_rate;
      ret = av_channel_layout_copy(&param_out->ch_layout, &dp->dec_ctx->ch_layout);
      if (ret < 0) return ret;
    } else if (dp->dec_ctx->codec_type == AVMEDIA_TYPE_VIDEO) {
      param_out->format = dp->dec_ctx->pix_fmt;
      param_out->width = dp->dec_ctx->width;
      param_out->height = dp->dec_ctx->height;
      param_out->sample_aspect_ratio = dp->dec_ctx->sample_aspect_ratio;
      param_out->colorspace = dp->dec_ctx->colorspace;
      param_out->color_range = dp->dec_ctx->color_range;
    }
    param_out->time_base = dp->dec_ctx->pkt_timebase;
  }
  return 0;
}

// Opens a loopback decoder from the encoder parameters its first packet
// carries.
int dec_standalone_open(DecoderPriv *dp, const AVPacket *pkt) {
  if (!pkt->opaque_ref || !pkt->opaque_ref->data) return AVERROR_BUG;
  const auto *fd = reinterpret_cast<const TFrameData *>(pkt->opaque_ref->data);
  if (!fd->par_enc) return AVERROR_BUG;

  TDecoderOpts o;
  std::memset(&o, 0, sizeof o);
  o.par = fd->par_enc;
  o.time_base = pkt->time_base;
  o.codec = dp->standalone_init.codec;
  if (!o.codec) o.codec = avcodec_find_decoder(o.par->codec_id);
  if (!o.codec) {
    const AVCodecDescriptor *desc = avcodec_descriptor_get(o.par->codec_id);
    ff_log(dp, AV_LOG_ERROR, "Cannot find a decoder for codec ID '%s'\n", desc ? NotNull(desc->name, "?") : "?");
    return AVERROR_DECODER_NOT_FOUND;
  }

  char name[16];
  std::snprintf(name, sizeof name, "dec%d", dp->index);
  o.name = name;
  return dec_open(dp, &dp->standalone_init.opts, &o, nullptr);
}

// ---------------------------------------------------------------------------
// Decoded video

// A decoded video frame's duration in its time base, from the best source
// there is. libavformat makes frame durations up where the container has
// none, so a frame's own duration counts first only where the time stamps
// can be trusted, and the codec's first where they cannot.
int64_t video_duration_estimate(const DecoderPriv *dp, const AVFrame *frame) {
  const bool ts_unreliable = dp->flags & DECODER_FLAG_TS_UNRELIABLE;
  const bool fr_forced = dp->flags & DECODER_FLAG_FRAMERATE_FORCED;

  if (frame->duration > 0 && (!ts_unreliable || fr_forced)) return frame->duration;

  // (repeat_pict + 2) fields at twice the codec's frame rate.
  int64_t codec_duration = 0;
  const AVRational fr = dp->dec_ctx->framerate;
  if (fr.num && fr.den) {
    const AVRational field_rate = av_mul_q(fr, AVRational{2, 1});
    codec_duration = av_rescale_q(static_cast<int64_t>(frame->repeat_pict) + 2, av_inv_q(field_rate), frame->time_base);
  }
  if (codec_duration > 0 && ts_unreliable) return codec_duration;

  // The previous frame's actual duration (when the difference fits).
  int64_t diff;
  if (frame->pts != AV_NOPTS_VALUE && dp->last_frame_pts != AV_NOPTS_VALUE && frame->pts > dp->last_frame_pts &&
      !__builtin_sub_overflow(frame->pts, dp->last_frame_pts, &diff))
    return diff;

  if (frame->duration > 0) return frame->duration;
  if (codec_duration > 0) return codec_duration;

  if (dp->framerate_in.num && dp->framerate_in.den) {
    const int64_t d = av_rescale_q(1, av_inv_q(dp->framerate_in), frame->time_base);
    if (d > 0) return d;
  }
  return std::max<int64_t>(dp->last_frame_duration_est, 1);
}

int video_frame_process(DecoderPriv *dp, AVFrame *frame) {
  if (dp->flags & DECODER_FLAG_TOP_FIELD_FIRST) {
    ff_log(dp, AV_LOG_WARNING, "%s", "-top is deprecated, use the setfield filter instead\n");
    frame->flags |= AV_FRAME_FLAG_TOP_FIELD_FIRST;
  }

  if (frame->format == dp->hwaccel_pix_fmt) {
    const int err = hwaccel_retrieve_data(dp->dec_ctx, frame);
    if (err < 0) return err;
  }

  frame->pts = frame->best_effort_timestamp;

  // A frame rate forced on the input numbers the frames one by one.
  if (dp->flags & DECODER_FLAG_FRAMERATE_FORCED) {
    frame->pts = AV_NOPTS_VALUE;
    frame->duration = 1;
    frame->time_base = av_inv_q(dp->framerate_in);
  }

  // Without a time stamp the frame follows the previous one.
  if (frame->pts == AV_NOPTS_VALUE)
    frame->pts = dp->last_frame_pts == AV_NOPTS_VALUE ? 0 : dp->last_frame_pts + dp->last_frame_duration_est;

  dp->last_frame_duration_est = video_duration_estimate(dp, frame);
  dp->last_frame_pts = frame->pts;
  dp->last_frame_tb = frame->time_base;

  if (dp->Owner && dp->Owner->Fdebug_ts)
    ff_log(dp, AV_LOG_INFO,
           "decoder -> pts:%s pts_time:%s pkt_dts:%s pkt_dts_time:%s duration:%s duration_time:%s keyframe:%d "
           "frame_type:%d time_base:%d/%d\n",
           av_ts2str(frame->pts), av_ts2timestr(frame->pts, frame->time_base), av_ts2str(frame->pkt_dts),
           av_ts2timestr(frame->pkt_dts, frame->time_base), av_ts2str(frame->duration),
           av_ts2timestr(frame->duration, frame->time_base), (frame->flags & AV_FRAME_FLAG_KEY) ? 1 : 0,
           static_cast<int>(frame->pict_type), frame->time_base.num, frame->time_base.den);

  if (dp->sar_override.num) frame->sample_aspect_ratio = dp->sar_override;
  return 0;
}

// The task's input hooks on one decoded video frame: the raw picture hook
// sees a copy of the picture, the bitmap hook a bitmap made from it, and
// what they leave in the copy goes back into the frame. The copy lives in
// the task's input hook buffer, which the task's decoder threads use one at
// a time. Everything is sized from the frame itself: its size and format
// may differ from the codec context's (uncropped frames, frames moved out
// of a hardware surface, a size change the context already shows).
int video_hook_process(DecoderPriv *dp, AVFrame *frame) {
  TCustomFFmpeg *owner = dp->Owner;
  if (!owner || (!owner->FOnFrameInputHook && !owner->FOnVideoInputHook)) return 0;

  const auto pix_fmt = static_cast<AVPixelFormat>(frame->format);
  const int width = frame->width;
  const int height = frame->height;
  const int size = av_image_get_buffer_size(pix_fmt, width, height, 1);
  if (size < 0) {
    if (FFLogger) FFLogger->Log(owner, llError, "avpicture_get_size() returns error.");
    return 0;
  }

  std::lock_guard<std::mutex> lk(owner->FInputHookLock);
  THookBuffer &hb = owner->FInputHookBuf;
  if (!hb.Buf || hb.Size < size) {
    av_freep(&hb.Buf);
    hb.Size = 0;
    hb.Buf = static_cast<uint8_t *>(av_malloc(static_cast<size_t>(size)));
    if (!hb.Buf) {
      if (FFLogger) FFLogger->Log(owner, llError, "memory malloc error in video_hook_process().");
      return 0;
    }
    hb.Size = size;
  }

  TAVPicture pic{};
  int ret = av_image_fill_arrays(pic.data, pic.linesize, hb.Buf, pix_fmt, width, height, 1);
  if (ret < 0) return 0;  // the size above was computed the same way
  av_image_copy(pic.data, pic.linesize, const_cast<const uint8_t *const *>(frame->data), frame->linesize, pix_fmt, width,
                height);

  const int frame_number = static_cast<int>(dp->dec.frames_decoded + 1);
  if (owner->FOnFrameInputHook)
    owner->FOnFrameInputHook(owner, &pic, pix_fmt, frame_number, width, height, frame->pts);

  // The bitmap hook converts with the codec context's format and size; it
  // runs only where those describe the copy (same format, not larger), so
  // that no conversion reads or writes past it.
  AVCodecContext *ctx = dp->dec_ctx;
  if (owner->FOnVideoInputHook) {
    if (ctx->pix_fmt == pix_fmt && ctx->width <= width && ctx->height <= height) {
      bool bitmap_valid = false;
      owner->DoVideoHook(true, owner->FHookConverter, bitmap_valid, frame_number, frame->pts, ctx, &pic);
    } else if (FFLogger) {
      FFLogger->Log(owner, llWarning,
                    "input video hook skipped: the frame's size or pixel format differs from the decoder's");
    }
  }

  // The frame leaves with the hooked picture, in buffers of its own.
  ret = av_frame_make_writable(frame);
  if (ret < 0) return ret;
  av_image_copy(frame->data, frame->linesize, const_cast<const uint8_t *const *>(pic.data), pic.linesize, pix_fmt, width,
                height);
  return 0;
}

// ---------------------------------------------------------------------------
// Decoded audio

// On a change of sample rate, a new internal time base in which the time
// stamps of every rate seen so far are exact; the internal time base.
AVRational audio_samplerate_update(DecoderPriv *dp, const AVFrame *frame) {
  const int prev = dp->last_frame_tb.den;
  const int sr = frame->sample_rate;
  if (sr == dp->last_frame_sample_rate) return dp->last_frame_tb;

  const int64_t gcd = av_gcd(prev, sr);
  AVRational tb_new;
  if (prev / gcd >= INT_MAX / sr) {
    ff_log(dp, AV_LOG_WARNING, "Audio timestamps cannot be represented exactly after sample rate change: %d -> %d\n",
           prev, sr);
    // The least common multiple of 192000 and 44100: every common rate.
    tb_new = AVRational{1, 28224000};
  } else {
    tb_new = AVRational{1, static_cast<int>(prev / gcd * sr)};
  }

  // A finer time base of the frame's own that the new one divides is kept.
  if (frame->time_base.num == 1 && frame->time_base.den > tb_new.den && !(frame->time_base.den % tb_new.den))
    tb_new = frame->time_base;

  if (dp->last_frame_pts != AV_NOPTS_VALUE) dp->last_frame_pts = av_rescale_q(dp->last_frame_pts, dp->last_frame_tb, tb_new);
  dp->last_frame_duration_est = av_rescale_q(dp->last_frame_duration_est, dp->last_frame_tb, tb_new);

  dp->last_frame_tb = tb_new;
  dp->last_frame_sample_rate = sr;
  return tb_new;
}

// Time stamps of a decoded audio frame: continued from the previous frame
// where they are missing, smoothed against rounding, and given in
// 1/sample rate with the frame's sample count as duration.
int audio_ts_process(DecoderPriv *dp, AVFrame *frame) {
  // A frame without a rate has no place on the time line (and would divide
  // by zero below).
  if (frame->sample_rate <= 0) return AVERROR_INVALIDDATA;

  const AVRational tb_filter{1, frame->sample_rate};
  const AVRational tb = audio_samplerate_update(dp, frame);
  const int64_t pts_pred = dp->last_frame_pts == AV_NOPTS_VALUE ? 0 : dp->last_frame_pts + dp->last_frame_duration_est;

  if (frame->pts == AV_NOPTS_VALUE) {
    frame->pts = pts_pred;
    frame->time_base = tb;
  } else if (dp->last_frame_pts != AV_NOPTS_VALUE &&
             frame->pts > av_rescale_q_rnd(pts_pred, tb, frame->time_base, AV_ROUND_UP)) {
    // A gap: the rounding state starts again.
    dp->last_filter_in_rescale_delta = AV_NOPTS_VALUE;
  }

  frame->pts = av_rescale_delta(frame->time_base, frame->pts, tb, frame->nb_samples, &dp->last_filter_in_rescale_delta, tb);

  dp->last_frame_pts = frame->pts;
  dp->last_frame_duration_est = av_rescale_q(frame->nb_samples, tb_filter, tb);

  frame->pts = av_rescale_q(frame->pts, tb, tb_filter);
  frame->duration = frame->nb_samples;
  frame->time_base = tb_filter;
  return 0;
}

// ---------------------------------------------------------------------------
// Subtitles

// A deep copy of a subtitle; -12 (and nothing allocated) when memory runs
// out. Planes the source does not have stay absent.
int copy_av_subtitle(AVSubtitle *dst, const AVSubtitle *src) {
  AVSubtitle tmp{};
  tmp.format = src->format;
  tmp.start_display_time = src->start_display_time;
  tmp.end_display_time = src->end_display_time;
  tmp.pts = src->pts;

  if (src->num_rects) {
    tmp.rects = static_cast<AVSubtitleRect **>(av_calloc(src->num_rects, sizeof(*tmp.rects)));
    if (!tmp.rects) return AVERROR(ENOMEM);

    for (unsigned i = 0; i < src->num_rects; i++) {
      const AVSubtitleRect *s = src->rects[i];
      AVSubtitleRect *d = tmp.rects[i] = static_cast<AVSubtitleRect *>(av_mallocz(sizeof(AVSubtitleRect)));
      if (!d) goto fail;
      tmp.num_rects++;

      d->type = s->type;
      d->flags = s->flags;
      d->x = s->x;
      d->y = s->y;
      d->w = s->w;
      d->h = s->h;
      d->nb_colors = s->nb_colors;

      if (s->text && !(d->text = av_strdup(s->text))) goto fail;
      if (s->ass && !(d->ass = av_strdup(s->ass))) goto fail;

      for (int j = 0; j < 4; j++) {
        if (!s->data[j]) continue;
        // A bitmap's second plane is its palette, like a PAL8 picture's.
        const int64_t size = s->type == SUBTITLE_BITMAP && j == 1
                                 ? AVPALETTE_SIZE
                                 : static_cast<int64_t>(s->h) * s->linesize[j];
        if (size <= 0) continue;
        d->data[j] = static_cast<uint8_t *>(av_memdup(s->data[j], static_cast<size_t>(size)));
        if (!d->data[j]) goto fail;
        d->linesize[j] = s->linesize[j];
      }
    }
  }
  *dst = tmp;
  return 0;

fail:
  avsubtitle_free(&tmp);
  return AVERROR(ENOMEM);
}

// The free callback of a frame's subtitle buffer.
void subtitle_free(void *, uint8_t *data) noexcept {
  auto *sub = reinterpret_cast<AVSubtitle *>(data);
  avsubtitle_free(sub);
  av_free(sub);
}

// Puts a subtitle into the frame's first buffer: a deep copy, or (without
// copy) the subtitle itself, whose record is then emptied.
int subtitle_wrap_frame(AVFrame *frame, AVSubtitle *subtitle, bool copy) {
  AVSubtitle *sub;
  if (copy) {
    sub = static_cast<AVSubtitle *>(av_malloc(sizeof(*sub)));
    const int ret = sub ? copy_av_subtitle(sub, subtitle) : AVERROR(ENOMEM);
    if (ret < 0) {
      av_freep(&sub);
      return ret;
    }
  } else {
    sub = static_cast<AVSubtitle *>(av_memdup(subtitle, sizeof(*subtitle)));
    if (!sub) return AVERROR(ENOMEM);
    std::memset(subtitle, 0, sizeof(*subtitle));
  }

  AVBufferRef *buf = av_buffer_create(reinterpret_cast<uint8_t *>(sub), sizeof(*sub), subtitle_free, nullptr, 0);
  if (!buf) {
    avsubtitle_free(sub);
    av_freep(&sub);
    return AVERROR(ENOMEM);
  }
  frame->buf[0] = buf;
  return 0;
}

AVSubtitle *frame_subtitle(const AVFrame *frame) {
  return frame->buf[0] ? reinterpret_cast<AVSubtitle *>(frame->buf[0]->data) : nullptr;
}

// Sends a decoded subtitle on. With duration fixing, each subtitle is held
// back until the next one (or a heartbeat) shows when it ends; the one held
// before goes on in its place, unless it ends up with no time at all.
int process_subtitle(DecoderPriv *dp, AVFrame *frame) {
  const AVSubtitle *subtitle = frame_subtitle(frame);

  if (dp->flags & DECODER_FLAG_FIX_SUB_DURATION) {
    AVSubtitle *sub_prev = frame_subtitle(dp->sub_prev[0]);
    int64_t end = 1;
    if (sub_prev && subtitle) {
      end = av_rescale(subtitle->pts - sub_prev->pts, 1000, AV_TIME_BASE);
      if (end < sub_prev->end_display_time) {
        ff_log(dp, AV_LOG_DEBUG, "Subtitle duration reduced from %u to %" PRId64 "%s\n", sub_prev->end_display_time,
               end, end <= 0 ? ", dropping it" : "");
        sub_prev->end_display_time = static_cast<uint32_t>(std::max<int64_t>(end, 0));
      }
    }

    av_frame_unref(dp->sub_prev[1]);
    av_frame_move_ref(dp->sub_prev[1], frame);

    frame = dp->sub_prev[0];
    subtitle = frame_subtitle(frame);
    std::swap(dp->sub_prev[0], dp->sub_prev[1]);

    if (end <= 0) return 0;
  }

  if (!subtitle) return 0;

  const int ret = sch_dec_send(dp->sch, static_cast<unsigned>(dp->sch_idx), frame);
  if (ret < 0) av_frame_unref(frame);
  return ret == AVERROR_EOF ? AVERROR_EXIT : ret;
}

// A heartbeat at signal_pts (microseconds): the held subtitle is cut there,
// and a copy of it goes on from there.
int fix_sub_duration_heartbeat(DecoderPriv *dp, int64_t signal_pts) {
  if (!(dp->flags & DECODER_FLAG_FIX_SUB_DURATION)) return 0;
  const AVSubtitle *prev = frame_subtitle(dp->sub_prev[0]);
  if (!prev || !prev->num_rects || signal_pts <= prev->pts) return 0;

  av_frame_unref(dp->sub_heartbeat);
  const int ret = subtitle_wrap_frame(dp->sub_heartbeat, const_cast<AVSubtitle *>(prev), true);
  if (ret < 0) return ret;
  frame_subtitle(dp->sub_heartbeat)->pts = signal_pts;
  return process_subtitle(dp, dp->sub_heartbeat);
}

int transcode_subtitles(DecoderPriv *dp, const AVPacket *pkt, AVFrame *frame) {
  if (pkt && reinterpret_cast<intptr_t>(pkt->opaque) == PKT_OPAQUE_SUB_HEARTBEAT) {
    frame->pts = pkt->pts;
    frame->time_base = pkt->time_base;
    frame->opaque = reinterpret_cast<void *>(FRAME_OPAQUE_SUB_HEARTBEAT);
    const int ret = sch_dec_send(dp->sch, static_cast<unsigned>(dp->sch_idx), frame);
    return ret == AVERROR_EOF ? AVERROR_EXIT : ret;
  }
  if (pkt && reinterpret_cast<intptr_t>(pkt->opaque) == PKT_OPAQUE_FIX_SUB_DURATION)
    return fix_sub_duration_heartbeat(dp, av_rescale_q(pkt->pts, pkt->time_base, AV_TIME_BASE_Q));

  AVPacket *flush_pkt = nullptr;
  if (!pkt) {
    flush_pkt = av_packet_alloc();
    if (!flush_pkt) return AVERROR(ENOMEM);
  }
  AVSubtitle subtitle{};
  int got_output = 0;
  int ret = avcodec_decode_subtitle2(dp->dec_ctx, &subtitle, &got_output, pkt ? pkt : flush_pkt);
  av_packet_free(&flush_pkt);

  if (ret < 0) {
    ff_log(dp, AV_LOG_ERROR, "Error decoding subtitles: %s\n", av_err2str(ret));
    dp->dec.decode_errors++;
    return dp->Owner->Fexit_on_error ? ret : 0;
  }
  if (!got_output) return pkt ? 0 : AVERROR_EOF;

  dp->dec.frames_decoded++;

  // The queues to the consumers know nothing of the codec context's
  // subtitle header: the subtitle travels as a record of its own.
  ret = subtitle_wrap_frame(frame, &subtitle, false);
  if (ret < 0) {
    avsubtitle_free(&subtitle);
    return ret;
  }
  frame->width = dp->dec_ctx->width;
  frame->height = dp->dec_ctx->height;
  return process_subtitle(dp, frame);
}

// ---------------------------------------------------------------------------
// Decoding

// Decodes one packet (nil: drain) and sends every frame it yields on. 0 when
// the decoder wants more input; AVERROR_EOF once it is drained; AVERROR_EXIT
// when no destination takes more; another error ends the decoder.
int packet_decode(DecoderPriv *dp, AVPacket *pkt, AVFrame *frame) {
  AVCodecContext *dec = dp->dec_ctx;
  const bool exit_on_error = dp->Owner->Fexit_on_error;

  if (dec->codec_type == AVMEDIA_TYPE_SUBTITLE) return transcode_subtitles(dp, pkt, frame);

  // Some demuxers hand out empty packets before the end: they are no end.
  if (pkt && pkt->size == 0) return 0;

  if (pkt && (dp->flags & DECODER_FLAG_TS_UNRELIABLE)) {
    pkt->pts = AV_NOPTS_VALUE;
    pkt->dts = AV_NOPTS_VALUE;
  }

  if (pkt) {
    PFrameData fd = TCustomFFmpeg::packet_data(pkt);
    if (!fd) return AVERROR(ENOMEM);
    fd->wallclock[LATENCY_PROBE_DEC_PRE] = av_gettime_relative();
  }

  int ret = avcodec_send_packet(dec, pkt);
  if (ret < 0 && !(ret == AVERROR_EOF && !pkt)) {
    // Every frame is received before the next packet goes in, so the
    // decoder cannot be full.
    if (ret == AVERROR(EAGAIN)) {
      ff_log(dp, AV_LOG_FATAL, "%s",
             "A decoder returned an unexpected error code. This is a bug, please report it.\n");
      return AVERROR_BUG;
    }
    ff_log(dp, AV_LOG_ERROR, "Error submitting %s to decoder: %s\n", pkt ? "packet" : "EOF", av_err2str(ret));
    if (ret != AVERROR_EOF) {
      dp->dec.decode_errors++;
      if (!exit_on_error) ret = 0;
    }
    return ret;
  }

  for (;;) {
    av_frame_unref(frame);
    ret = avcodec_receive_frame(dec, frame);
    if (ret == AVERROR(EAGAIN)) {
      FFDEC_ASSERT(pkt);  // a draining decoder ends with AVERROR_EOF
      return 0;
    }
    if (ret == AVERROR_EOF) return ret;
    if (ret < 0) {
      ff_log(dp, AV_LOG_ERROR, "Decoding error: %s\n", av_err2str(ret));
      dp->dec.decode_errors++;
      if (exit_on_error) return ret;
      continue;
    }

    if (frame->decode_error_flags || (frame->flags & AV_FRAME_FLAG_CORRUPT)) {
      ff_log(dp, exit_on_error ? AV_LOG_FATAL : AV_LOG_WARNING, "%s", "corrupt decoded frame\n");
      if (exit_on_error) return AVERROR_INVALIDDATA;
    }

    PFrameData fd = TCustomFFmpeg::frame_data(frame);
    if (!fd) {
      av_frame_unref(frame);
      return AVERROR(ENOMEM);
    }
    fd->dec.pts = frame->pts;
    fd->dec.tb = dec->pkt_timebase;
    fd->dec.frame_num = dec->frame_num - 1;
    fd->bits_per_raw_sample = dec->bits_per_raw_sample;
    fd->wallclock[LATENCY_PROBE_DEC_POST] = av_gettime_relative();

    frame->time_base = dec->pkt_timebase;

    if (dec->codec_type == AVMEDIA_TYPE_AUDIO) {
      dp->dec.samples_decoded += static_cast<uint64_t>(frame->nb_samples);
      TCustomFFmpeg *owner = dp->Owner;
      if (owner->FOnAudioInputHook)
        owner->FOnAudioInputHook(owner, frame, frame->pts, frame->linesize[0], dec->sample_rate,
                                 dec->ch_layout.nb_channels, dec->sample_fmt);
      ret = audio_ts_process(dp, frame);
      if (ret < 0) {
        ff_log(dp, AV_LOG_FATAL, "%s", "Error while processing the decoded data\n");
        return ret;
      }
    } else {
      ret = video_frame_process(dp, frame);
      if (ret < 0) {
        ff_log(dp, AV_LOG_FATAL, "%s", "Error while processing the decoded data\n");
        return ret;
      }
      ret = video_hook_process(dp, frame);
      if (ret < 0) return ret;
    }

    dp->dec.frames_decoded++;

    ret = sch_dec_send(dp->sch, static_cast<unsigned>(dp->sch_idx), frame);
    if (ret < 0) {
      av_frame_unref(frame);
      return ret == AVERROR_EOF ? AVERROR_EXIT : ret;
    }
  }
}

// The decoder thread's working packet and frame.
struct DecThreadContext {
  AVFrame *frame;
  AVPacket *pkt;
};

void dec_thread_uninit(DecThreadContext *dt) {
  av_packet_free(&dt->pkt);
  av_frame_free(&dt->frame);
}

int dec_thread_init(DecThreadContext *dt) {
  *dt = DecThreadContext{};
  dt->frame = av_frame_alloc();
  dt->pkt = av_packet_alloc();
  if (!dt->frame || !dt->pkt) {
    dec_thread_uninit(dt);
    return AVERROR(ENOMEM);
  }
  return 0;
}

// The end of the decoder's output: an empty frame whose time stamp is where
// the last frame ended, then the verdict on the decode error rate.
int dec_send_eof(DecoderPriv *dp, AVFrame *frame) {
  av_frame_unref(frame);
  frame->opaque = reinterpret_cast<void *>(FRAME_OPAQUE_EOF);
  frame->pts = dp->last_frame_pts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE
                                                     : dp->last_frame_pts + dp->last_frame_duration_est;
  frame->time_base = dp->last_frame_tb;

  int ret = sch_dec_send(dp->sch, static_cast<unsigned>(dp->sch_idx), frame);
  if (ret < 0 && ret != AVERROR_EOF) {
    ff_log(dp, AV_LOG_FATAL, "Error signalling EOF timestamp: %s\n", av_err2str(ret));
    return ret;
  }

  const uint64_t errors = dp->dec.decode_errors;
  const uint64_t total = dp->dec.frames_decoded + errors;
  const float err_rate = total ? static_cast<float>(static_cast<double>(errors) / static_cast<double>(total)) : 0.0f;
  const float max_rate = dp->Owner->Fmax_error_rate;
  if (err_rate > max_rate) {
    ff_log(dp, AV_LOG_FATAL, "Decode error rate %g exceeds maximum %g\n", static_cast<double>(err_rate),
           static_cast<double>(max_rate));
    return FFMPEG_ERROR_RATE_EXCEEDED;
  }
  if (err_rate != 0.0f) ff_log(dp, AV_LOG_VERBOSE, "Decode error rate %g\n", static_cast<double>(err_rate));
  return 0;
}

int decoder_thread(void *arg) {
  auto *dp = static_cast<DecoderPriv *>(arg);
  DecThreadContext dt;
  int ret = dec_thread_init(&dt);
  if (ret < 0) return ret;
  // Freed however the thread ends (a hook's exception included).
  struct Uninit {
    DecThreadContext *dt;
    ~Uninit() { dec_thread_uninit(dt); }
  } uninit{&dt};

  const unsigned sch_idx = static_cast<unsigned>(dp->sch_idx);
  int input_status = 0;
  while (!input_status) {
    input_status = sch_dec_receive(dp->sch, sch_idx, dt.pkt);
    const intptr_t marker = reinterpret_cast<intptr_t>(dt.pkt->opaque);
    const bool have_data = input_status >= 0 && (dt.pkt->buf || dt.pkt->side_data_elems ||
                                                 marker == PKT_OPAQUE_SUB_HEARTBEAT ||
                                                 marker == PKT_OPAQUE_FIX_SUB_DURATION);
    bool flush_buffers = input_status >= 0 && !have_data;
    if (!have_data)
      ff_log_async(dp, AV_LOG_VERBOSE, "Decoder thread received %s packet\n", flush_buffers ? "flush" : "EOF");

    // A loopback decoder opens with its first packet.
    if (!dp->dec_ctx) {
      if (flush_buffers) continue;
      if (input_status < 0) {
        ff_log(dp, AV_LOG_ERROR, "%s", "Cannot initialize a standalone decoder\n");
        return input_status;
      }
      ret = dec_standalone_open(dp, dt.pkt);
      if (ret < 0) return ret;
    }

    ret = packet_decode(dp, have_data ? dt.pkt : nullptr, dt.frame);
    av_packet_unref(dt.pkt);
    av_frame_unref(dt.frame);

    // AVERROR_EOF: the decoder is drained; AVERROR_EXIT: no one wants more,
    // which ends the decoder even in a flush.
    if (ret == AVERROR_EXIT) {
      ret = AVERROR_EOF;
      flush_buffers = false;
    }

    if (ret == AVERROR_EOF) {
      ff_log(dp, AV_LOG_VERBOSE, "Decoder returned EOF, %s\n", flush_buffers ? "resetting" : "finishing");
      if (!flush_buffers) break;

      // The scheduler hands this to the demuxer with the next receive: where
      // the audio ended, so that the next loop of the input follows on.
      if (dp->dec_ctx->codec_type == AVMEDIA_TYPE_AUDIO) {
        dt.pkt->pts = dp->last_frame_pts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE
                                                           : dp->last_frame_pts + dp->last_frame_duration_est;
        dt.pkt->time_base = dp->last_frame_tb;
      }
      avcodec_flush_buffers(dp->dec_ctx);
    } else if (ret < 0) {
      ff_log(dp, AV_LOG_ERROR, "Error processing packet in decoder: %s\n", av_err2str(ret));
      break;
    }
  }

  if (ret == AVERROR_EOF) ret = 0;
  if (ret >= 0) ret = dec_send_eof(dp, dt.frame);
  return ret;
}

const char *ost_log_name(POutputStream ost) {
  if (ost->class_ && ost->class_->item_name) return NotNull(ost->class_->item_name(ost));
  return "";
}

}  // namespace

}  // namespace FFmpegDec

// ---------------------------------------------------------------------------
// Interface

inline namespace FFmpeg {

int dec_init(TCustomFFmpeg *Self, PDecoder *pdec, Scheduler *sch, AVDictionary **dec_opts, const TDecoderOpts *o,
             AVFrame *param_out) {
  *pdec = nullptr;
  DecoderPriv *dp;
  int ret = dec_alloc(Self, &dp, sch, o->flags & DECODER_FLAG_SEND_END_TS);
  if (ret < 0) return ret;

  ret = dec_open(dp, dec_opts, o, param_out);
  if (ret < 0) {
    PDecoder d = &dp->dec;
    dec_free(&d);
    return ret;
  }
  *pdec = &dp->dec;
  return dp->sch_idx;
}

int dec_create(TCustomFFmpeg *Self, TOptionsContext *o, const char *arg, Scheduler *sch) {
  DecoderPriv *dp;
  int ret = dec_alloc(Self, &dp, sch, 0);
  if (ret < 0) return ret;

  dp->index = Self->Fnb_decoders;
  ret = grow_array(reinterpret_cast<void **>(&Self->Fdecoders), sizeof(PDecoder), &Self->Fnb_decoders,
                   Self->Fnb_decoders + 1);
  if (ret < 0) {
    PDecoder d = &dp->dec;
    dec_free(&d);
    return ret;
  }
  Self->Fdecoders[Self->Fnb_decoders - 1] = &dp->dec;

  // From here on the decoder belongs to the task, which frees it.
  const char *text = NotNull(arg);
  char *p = nullptr;
  const long of_index = std::strtol(text, &p, 0);
  if (of_index < 0 || of_index >= Self->Fnb_output_files) {
    ff_log(dp, AV_LOG_ERROR, "Invalid output file index '%ld' in %s\n", of_index, text);
    return AVERROR(EINVAL);
  }
  POutputFile of = Self->Foutput_files[of_index];

  // The stream index follows one separator character; a text that ends
  // with the file index names no stream.
  long ost_index = 0;
  if (*p) ost_index = std::strtol(p + 1, nullptr, 0);
  if (!*p || ost_index < 0 || ost_index >= of->nb_streams) {
    ff_log(dp, AV_LOG_ERROR, "Invalid output stream index '%ld' in %s\n", ost_index, text);
    return AVERROR(EINVAL);
  }
  POutputStream ost = of->streams[ost_index];

  if (!ost->enc) {
    ff_log(dp, AV_LOG_ERROR, "Output stream %s has no encoder\n", ost_log_name(ost));
    return AVERROR(EINVAL);
  }

  dp->dec.type_ = ost->type_;

  ret = enc_loopback(ost->enc);
  if (ret < 0) return ret;
  const unsigned enc_idx = static_cast<unsigned>(ret);

  ret = sch_connect(sch, SCH_ENC(enc_idx), SCH_DEC(static_cast<uint32_t>(dp->sch_idx)));
  if (ret < 0) return ret;

  ret = av_dict_copy(&dp->standalone_init.opts, o->g ? o->g->codec_opts : nullptr, 0);
  if (ret < 0) return ret;

  if (o->codec_names.nb_opt) {
    const char *name = NotNull(o->codec_names.opt[o->codec_names.nb_opt - 1].u.str);
    dp->standalone_init.codec = avcodec_find_decoder_by_name(name);
    if (!dp->standalone_init.codec) {
      ff_log(dp, AV_LOG_ERROR, "No such decoder: %s\n", name);
      return AVERROR_DECODER_NOT_FOUND;
    }
  }
  return 0;
}

int dec_filter_add(PDecoder d, PInputFilter ifilter, TInputFilterOptions *opts) {
  DecoderPriv *dp = dp_from_dec(d);
  char name[16];
  std::snprintf(name, sizeof name, "dec%d", dp->index);
  av_freep(&opts->name);
  opts->name = av_strdup(name);
  if (!opts->name) return AVERROR(ENOMEM);
  return dp->sch_idx;
}

void dec_free(PDecoder *pdec) {
  if (!pdec || !*pdec) return;
  DecoderPriv *dp = dp_from_dec(*pdec);

  avcodec_free_context(&dp->dec_ctx);
  av_frame_free(&dp->frame);
  av_packet_free(&dp->pkt);
  av_dict_free(&dp->standalone_init.opts);
  for (AVFrame *&f : dp->sub_prev) av_frame_free(&f);
  av_frame_free(&dp->sub_heartbeat);
  av_freep(&dp->parent_name);
  av_freep(pdec);
}

}  // namespace FFmpeg
}  // namespace quillon
