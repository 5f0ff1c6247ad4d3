#include "FFmpegDec.h"

#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "AVCodecStubs.h"
#include "AVUtilStubs.h"
#include "CmdUtils.h"
#include "FFUtils.h"
#include "FFmpegHW.h"
#include "FFmpegSched.h"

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

// The decoder thread. Decoding itself is not part of the engine yet: a
// decoder that is started ends at once with AVERROR(ENOSYS).
int decoder_thread(void *) { return AVERROR(ENOSYS); }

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
[[maybe_unused]] int hwaccel_retrieve_data(AVCodecContext *avctx, AVFrame *input) {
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
[[maybe_unused]] int dec_standalone_open(DecoderPriv *dp, const AVPacket *pkt) {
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
