// Set-up helpers that the option handlers and the input and output stages
// share: codec look-up by name, the output overwrite rules, the per-type
// option look-up of the codec lists, specifier stripping of option
// dictionaries and the video sync method parser.
//
// FFmpeg counterpart: the shared routines of fftools/ffmpeg_opt.c
// (find_codec, assert_file_overwrite, opt_match_per_type_str,
// strip_specifiers, parse_and_set_vsync).
// Threads: the thread that parses a task's command line.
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
int assert_file_overwrite(TBaseFFmpeg *FFmpeg, const char *filename);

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

}  // namespace FFmpegUtil
}  // namespace quillon
