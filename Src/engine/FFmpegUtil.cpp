/*
 * Settles what a command line asks for, such as a codec, an output that may be written, a sync
 * method or the value of an encoder option, and does the interruptible writes to side files. The
 * routines that return int give 0 or a negative FFmpeg code and hand their result back through a
 * pointer or the instance. They keep no state of their own: the file flags, the list of inputs and
 * the clocks of the last read and write belong to the instance. The side file calls form a
 * sequence: open sets the handle, write may run many times, and close flushes and reports.
 */
#include "FFmpegUtil.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "AVCodecStubs.h"
#include "AVFormatStubs.h"
#include "AVUtilStubs.h"
#include "Assertions.h"
#include "CmdUtils.h"
#include "FFLogWorker.h"
#include "SysUtils.h"

namespace quillon {
inline namespace FFmpegUtil {

namespace {

// The name the file protocol opens: a "file:" prefix is the protocol's own.
const char *file_protocol_path(const char *url) {
  // "file:out.mp4" gives "out.mp4", and a plain path comes back as it is. The result points into
  // url, so it lives only as long as url does.
  return std::strncmp(url, "file:", 5) == 0 ? url + 5 : url;
}

// An output that names an input: the same text, or (both being existing
// regular files) the same file under another spelling or through a link.
bool names_same_file(const char *output, const char *input) {
  if (std::strcmp(output, input) == 0) return true;
  return SameRegularFile(file_protocol_path(output), file_protocol_path(input));
}

}  // namespace

void use_custom_format_class(AVFormatContext *ctx) {
  // The old options must go while av_class still names the old class, since av_opt_free finds the
  // memory to free through that class's option table. After the swap it could no longer be reached
  // and would leak.
  av_opt_free(ctx);
  ctx->av_class = GetCustomFormatContextClass();
  av_opt_set_defaults(ctx);
  // The default lives in libavformat's option table, which stays loaded.
  const AVClass *fmt_class = avformat_get_class();
  // With AV_OPT_SEARCH_FAKE_OBJ the search needs only a pointer to a class pointer, so no real
  // format context has to be built to read the default.
  const AVOption *sep = av_opt_find(&fmt_class, "dump_separator", nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ);
  ctx->dump_separator = sep ? reinterpret_cast<uint8_t *>(const_cast<char *>(sep->default_val.str)) : nullptr;
}

int find_codec(TBaseFFmpeg *FFmpeg, void *logctx, const char *name, const AVCodec **codec,
               bool encoder, AVMediaType type) {
  const char *codec_string = encoder ? "encoder" : "decoder";
  const AVCodec *c = encoder ? avcodec_find_encoder_by_name(name) : avcodec_find_decoder_by_name(name);
  if (!c) {
    // An exact coder name wins; only then is the name taken as that of a codec. No encoder need be
    // called "hevc", for instance, yet its descriptor leads to the codec id and so to the encoder
    // libavcodec prefers for it.
    const AVCodecDescriptor *desc = avcodec_descriptor_get_by_name(name);
    if (desc) {
      c = encoder ? avcodec_find_encoder(desc->id) : avcodec_find_decoder(desc->id);
      if (c)
        av_log(logctx, AV_LOG_VERBOSE, "Matched %s '%s' for codec '%s'.\n", codec_string, c->name,
               desc->name);
    }
  }
  if (!c) {
    av_log(logctx, AV_LOG_FATAL, "Unknown %s '%s'\n", codec_string, name);
    return encoder ? AVERROR_ENCODER_NOT_FOUND : AVERROR_DECODER_NOT_FOUND;
  }
  // *codec is written only after this check, so on each failure the caller's pointer keeps its old
  // value.
  if (c->type != type && !FFmpeg->Frecast_media) {
    av_log(logctx, AV_LOG_FATAL, "Invalid %s type '%s'\n", codec_string, name);
    return AVERROR(EINVAL);
  }
  *codec = c;
  return 0;
}

int assert_file_overwrite(TBaseFFmpeg *FFmpeg, const char *filename, bool named_by_input) {
  // A name without a known protocol gives null here and counts as no file, which skips both the
  // existence test and the comparison with the inputs.
  const char *proto_name = avio_find_protocol_name(filename);
  const bool is_file = proto_name && std::strcmp(proto_name, "file") == 0;

  if (FFmpeg->Ffile_overwrite && FFmpeg->Fno_file_overwrite) {
    av_log(nullptr, AV_LOG_ERROR, "Error, both -y and -n supplied. Exiting.\n");
    return AVERROR(EINVAL);
  }

  // Nobody is asked: an existing file is overwritten unless -n is given, or
  // the name came from an input and -y is not given.
  if (!FFmpeg->Ffile_overwrite && is_file && avio_check(filename, 0) == 0 &&
      (FFmpeg->Fno_file_overwrite || named_by_input)) {
    av_log(nullptr, AV_LOG_FATAL, "File '%s' already exists. Exiting.\n", filename);
    return AVERROR(EEXIST);
  }

  // This runs even under -y, because opening the output would truncate an input that is still to
  // be read.
  if (is_file) {
    for (int i = 0; i < FFmpeg->Fnb_input_files; i++) {
      const AVFormatContext *ctx = PPtrIdx(FFmpeg->Finput_files, i)->ctx;
      // An input without a context or url, or whose format opens no file itself, has no path to
      // compare.
      if (!ctx || !ctx->url || (ctx->iformat && (ctx->iformat->flags & AVFMT_NOFILE))) continue;
      if (names_same_file(filename, ctx->url)) {
        av_log(nullptr, AV_LOG_FATAL, "Output %s same as Input #%d - exiting\n", filename, i);
        av_log(nullptr, AV_LOG_WARNING, "Cannot edit existing files in-place.\n");
        return AVERROR(EINVAL);
      }
    }
  }
  return 0;
}

const char *opt_match_per_type_str(const TSpecifierOptList *sol, char mediatype) {
  QUILLON_ASSERT(!sol->nb_opt || sol->type_ == OPT_TYPE_STRING, "FFmpegOpt");
  for (int i = 0; i < sol->nb_opt; i++) {
    const char *spec = sol->opt[i].specifier;
    // For the letter 'a', "a" matches but "a:0" does not. An empty specifier already fails the
    // first test, so nothing is read past its end.
    if (spec[0] == mediatype && !spec[1]) return sol->opt[i].u.str;
  }
  return nullptr;
}

AVDictionary *strip_specifiers(const AVDictionary *dict) {
  AVDictionary *ret = nullptr;
  const AVDictionaryEntry *e = nullptr;
  // The empty key with AV_DICT_IGNORE_SUFFIX matches every entry, and handing the last e back in
  // moves on to the next one.
  while ((e = av_dict_get(dict, "", e, AV_DICT_IGNORE_SUFFIX))) {
    const char *colon = std::strchr(e->key, ':');
    if (!colon) {
      av_dict_set(&ret, e->key, e->value, 0);
      continue;
    }
    // With b:v=2M followed by b:a=128k both keys become b, and the second set replaces the first,
    // leaving b=128k. av_dict_set copies the key, so the temporary string may go.
    std::string key(e->key, colon - e->key);
    av_dict_set(&ret, key.c_str(), e->value, 0);
  }
  return ret;
}

int parse_and_set_vsync(TBaseFFmpeg *FFmpeg, const char *arg, TVideoSyncMethod *vsync_var,
                        int file_idx, int st_idx, int is_global) {
  if (!av_strcasecmp(arg, "cfr"))
    *vsync_var = VSYNC_CFR;
  else if (!av_strcasecmp(arg, "vfr"))
    *vsync_var = VSYNC_VFR;
  else if (!av_strcasecmp(arg, "passthrough"))
    *vsync_var = VSYNC_PASSTHROUGH;
  else if (!av_strcasecmp(arg, "drop"))
    *vsync_var = VSYNC_DROP;
  else if (!is_global && !av_strcasecmp(arg, "auto"))
    *vsync_var = VSYNC_AUTO;
  else if (!is_global) {
    FFLogger->Log(FFmpeg, llFatal, "Invalid value %s specified for fps_mode of #%d:%d.", arg,
                  file_idx, st_idx);
    return AVERROR(EINVAL);
  }

  // A recognised word has already moved *vsync_var off VSYNC_AUTO, so a global value that is still
  // automatic here means that arg was none of the words and is tried as a number.
  if (is_global && *vsync_var == VSYNC_AUTO) {
    double num;
    int ret = parse_number(nullptr, "vsync", arg, OPT_TYPE_INT, VSYNC_AUTO, VSYNC_VFR, &num);
    if (ret < 0) return ret;
    FFmpeg->Fvideo_sync_method = static_cast<TVideoSyncMethod>(static_cast<int>(num));
    FFLogger->Log(FFmpeg, llWarning,
                  "Passing a number to -vsync is deprecated, use a string argument as described "
                  "in the manual.");
  }
  return 0;
}

const void *enc_supported_config(const AVCodecContext *avctx, const AVCodec *codec, AVCodecConfig config) {
  if (!avctx && !codec) return nullptr;
  const void *list = nullptr;
  if (avcodec_get_supported_config(avctx, codec, config, 0, &list, nullptr) < 0) return nullptr;
  return list;
}

int encoder_option_value(POutputStream ost, const char *name, int *value) {
  AVCodecContext *enc_ctx = ost->enc_ctx;
  const AVOption *o = av_opt_find(enc_ctx, name, nullptr, 0, 0);
  // The evaluators below write an int, so an option that is missing or of another type is a
  // programming error and not bad user input.
  QUILLON_ASSERT(o && (o->type == AV_OPT_TYPE_INT || o->type == AV_OPT_TYPE_FLAGS), "FFmpegUtil");
  const AVDictionaryEntry *e = nullptr;
  while ((e = av_dict_get(ost->encoder_opts, name, e, 0))) {
    const int ret = o->type == AV_OPT_TYPE_FLAGS ? av_opt_eval_flags(enc_ctx, o, e->value, value)
                                                 : av_opt_eval_int(enc_ctx, o, e->value, value);
    if (ret < 0) return ret;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Side files

TReadIO task_read_io(TBaseFFmpeg *FFmpeg) {
  // The two pointers lead into the instance, so the returned record must not outlive it.
  TReadIO io;
  if (FFmpeg) {
    io.int_cb = &FFmpeg->FReadCallback;
    io.last_read = &FFmpeg->FLastRead;
  }
  return io;
}

namespace {

void stamp_write(TBaseFFmpeg *FFmpeg) {
  if (FFmpeg) FFmpeg->FLastWrite.store(av_gettime_relative());
}

}  // namespace

int side_file_open(TBaseFFmpeg *FFmpeg, AVIOContext **pb, const char *filename) {
  *pb = nullptr;
  // The file protocol's own prefix: the name is a path as the C runtime
  // would open it, whatever it looks like.
  const std::string url = std::string("file:") + filename;
  stamp_write(FFmpeg);
  // *pb was cleared beforehand, so after a failed open side_file_close finds null and does
  // nothing.
  return avio_open2(pb, url.c_str(), AVIO_FLAG_WRITE, FFmpeg ? &FFmpeg->FWriteCallback : nullptr, nullptr);
}

void side_file_write(TBaseFFmpeg *FFmpeg, AVIOContext *pb, const char *text, size_t size) {
  while (size > 0) {
    // avio_write takes an int length, so larger texts go out in pieces: 3221225472 bytes become
    // one write of 2147483647 and one of 1073741825. Each piece stamps the clock anew.
    const int n = static_cast<int>(std::min<size_t>(size, INT_MAX));
    stamp_write(FFmpeg);
    avio_write(pb, reinterpret_cast<const unsigned char *>(text), n);
    text += n;
    size -= static_cast<size_t>(n);
  }
}

int side_file_close(TBaseFFmpeg *FFmpeg, AVIOContext **pb) {
  if (!*pb) return 0;
  stamp_write(FFmpeg);  // the close writes what is buffered
  return avio_closep(pb);
}

}  // namespace FFmpegUtil
}  // namespace quillon
