// Set-up helpers that the option handlers and the input and output stages
// share: codec look-up by name, the output overwrite rules, the per-type
// option look-up of the codec lists, specifier stripping of option
// dictionaries, the video sync method parser, the class of in-process
// format contexts, what an encoder accepts, the value an encoder option
// will give the encoder's context, and the task's side of the files it reads
// and writes beside its inputs and outputs (option files, presets, two-pass
// logs, -vstats).
//
// FFmpeg counterpart: the shared routines of fftools/ffmpeg_opt.c
// (find_codec, assert_file_overwrite, opt_match_per_type_str,
// strip_specifiers, parse_and_set_vsync).
// Threads: the thread that parses a task's command line; the encoder option
// value also the thread that opens the encoder (the filter and encoder
// stages both ask it).
// Owns: nothing; every routine works on its arguments and the instance it is
// given. This file sits below the stages and includes none of them.
#pragma once

#include "FFmpegHeader.h"

namespace quillon {
inline namespace FFmpegUtil {

// The encoder or decoder named name (or the one of the codec descriptor of
// that name) into *codec. AVERROR_ENCODER_NOT_FOUND or
// AVERROR_DECODER_NOT_FOUND when there is none, AVERROR(EINVAL) when its
// media type is not type and the instance does not allow recasting.
int find_codec(TBaseFFmpeg *FFmpeg, void *logctx, const char *name, const AVCodec **codec,
               bool encoder, AVMediaType type);

// The overwrite rules for an output named filename: -y with -n is refused; an
// existing file is overwritten unless -n is given (AVERROR(EEXIST)); a file
// that one of the instance's inputs reads is never an output
// (AVERROR(EINVAL)), whether named alike or by another spelling or link.
// A name that an input file chose (named_by_input) rather than the user is
// treated as under -n unless -y is given: an existing file is kept.
int assert_file_overwrite(TBaseFFmpeg *FFmpeg, const char *filename, bool named_by_input = false);

// The value of the first entry of a string list whose specifier is exactly
// the media-type letter (as -c:a gives "a"), nil when none.
const char *opt_match_per_type_str(const TSpecifierOptList *sol, char mediatype);

// A new dictionary with every entry of dict under its key cut at the first
// ':' (later entries replace earlier ones); nil when empty. dict is unchanged.
AVDictionary *strip_specifiers(const AVDictionary *dict);

// "cfr", "vfr", "passthrough" and "drop" (any case) into *vsync_var. Per
// stream (is_global 0) also "auto"; anything else fails with AVERROR(EINVAL)
// naming file_idx:st_idx. Globally, a number from -1 to 2 is taken while
// *vsync_var is automatic, with a deprecation warning.
int parse_and_set_vsync(TBaseFFmpeg *FFmpeg, const char *arg, TVideoSyncMethod *vsync_var,
                        int file_idx, int st_idx, int is_global);

// Gives a format context of an in-process format the in-process class: the
// context's options are freed and set to the new class's defaults. That class
// has no options, so the stream dump's field separator is set to FFmpeg's
// own default here, which nothing frees.
void use_custom_format_class(AVFormatContext *ctx);

// What an encoder accepts of one kind (AV_CODEC_CONFIG_*), as libavcodec
// reports it for the codec context (avctx may be nil when codec is given):
// the list ended the way FFmpeg ends it (AV_PIX_FMT_NONE, AV_SAMPLE_FMT_NONE,
// 0, a zeroed layout, 0/0), or nil when the encoder takes any value or the
// question fails. The lists are the codec's own and live as long as it does.
// Wrappers such as libvpx leave the old AVCodec lists empty: ask here.
const void *enc_supported_config(const AVCodecContext *avctx, const AVCodec *codec, AVCodecConfig config);

// The value an integer or flags option of a stream's encoder context will
// have once the stream's encoder options are applied at the open: every
// entry of that name evaluated in turn against the value so far, starting
// from *value (a later "color_range" replaces an earlier one, "+ildct" adds
// to the flags), and *value as it is without an entry. The stage that must
// know the value before the open (the filter asking for colours, the
// encoder's field order) asks here. A value the option does not take is an
// error, logged by FFmpeg; *value then holds what the entries before it gave.
int encoder_option_value(POutputStream ost, const char *name, int *value);

inline const AVPixelFormat *enc_pix_fmts(const AVCodecContext *avctx, const AVCodec *codec = nullptr) {
  return static_cast<const AVPixelFormat *>(enc_supported_config(avctx, codec, AV_CODEC_CONFIG_PIX_FORMAT));
}
inline const AVSampleFormat *enc_sample_fmts(const AVCodecContext *avctx, const AVCodec *codec = nullptr) {
  return static_cast<const AVSampleFormat *>(enc_supported_config(avctx, codec, AV_CODEC_CONFIG_SAMPLE_FORMAT));
}
inline const int *enc_sample_rates(const AVCodecContext *avctx, const AVCodec *codec = nullptr) {
  return static_cast<const int *>(enc_supported_config(avctx, codec, AV_CODEC_CONFIG_SAMPLE_RATE));
}
inline const AVChannelLayout *enc_ch_layouts(const AVCodecContext *avctx, const AVCodec *codec = nullptr) {
  return static_cast<const AVChannelLayout *>(enc_supported_config(avctx, codec, AV_CODEC_CONFIG_CHANNEL_LAYOUT));
}
inline const AVRational *enc_frame_rates(const AVCodecContext *avctx, const AVCodec *codec = nullptr) {
  return static_cast<const AVRational *>(enc_supported_config(avctx, codec, AV_CODEC_CONFIG_FRAME_RATE));
}

// ---------------------------------------------------------------------------
// Side files: what a task reads and writes by a name from its command line.
// FFmpeg asks the task's interrupt callback while such an open, read or
// write waits on a peer (a FIFO, a pipe), so that a stop or the task's
// time-out ends it; the task's clock for the direction is stamped before
// the open and before each transfer, so that the time-out counts from there.
// FFmpeg may be nil: no callback, no clock.

// The task's read side, for file_read and the other readers of CmdUtils.
TReadIO task_read_io(TBaseFFmpeg *FFmpeg);
// Creates or truncates the file named filename (a plain file name, never a
// protocol) for writing: 0 or a negative FFmpeg error code.
int side_file_open(TBaseFFmpeg *FFmpeg, AVIOContext **pb, const char *filename);
// Writes text to the file; an error stays in pb and comes out at the close.
void side_file_write(TBaseFFmpeg *FFmpeg, AVIOContext *pb, const char *text, size_t size);
// Flushes and closes *pb (nil afterwards; nothing when nil): 0, or a negative
// error of the close or of an earlier write.
int side_file_close(TBaseFFmpeg *FFmpeg, AVIOContext **pb);

}  // namespace FFmpegUtil
}  // namespace quillon
