// Output file open: the muxer record, the format context, the scheduler
// registration, the codec option check, the file itself, forced key frames
// and the sync queues. The streams are chosen in FFmpegMuxInitSelect.cpp.
#include "FFmpegMuxInit.h"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "AVCodecStubs.h"
#include "AVFormatStubs.h"
#include "AVUtilStubs.h"
#include "Assertions.h"
#include "CmdUtils.h"
#include "FFUtils.h"
#include "FFmpegSched.h"
#include "FFmpegUtil.h"
#include "SyncQueue.h"

namespace quillon {
// Each step records its result on one Muxer, and the first negative error ends the sequence.
// of_open drives it: mux_alloc puts the record into the task's array, then the time limit, format
// context and scheduler entry are filled in before create_streams. The codec options can be
// checked only once the streams exist, and the file is opened only after those checks pass.
// finish_streams then adds what needs the complete stream list, ending with the sync queues.
// Streams without an encoder are initialised last.
inline namespace FFmpegMuxInit {

namespace {

// ---------------------------------------------------------------------------
// Logging class

const char *output_file_item_name(void *obj) { return mux_from_of(static_cast<TOutputFile *>(obj))->log_name; }

// Serves logging only: item_name gives the prefix of each message and no options are declared. A
// zero parent_log_context_offset means that messages name no parent context.
const AVClass output_file_class = {
    .class_name = "OutputFile",
    .item_name = output_file_item_name,
    .option = nullptr,
    .version = AV_VERSION_INT(59, 8, 100),
    .log_level_offset_offset = 0,
    .parent_log_context_offset = 0,
    .category = AV_CLASS_CATEGORY_MUXER,
};

// The logging context of a record is its own address, whose first field is
// the class.
void *log_ctx(Muxer *mux) { return static_cast<TOutputFile *>(mux); }
void *log_ctx(POutputStream ost) { return ost; }

std::string err_text(int err) { return print_error(err); }

// The sign of b tells the direction of an overflow: taking away a negative number can only
// overflow upward. So sat_sub(INT64_MAX, -1) gives INT64_MAX and sat_sub(INT64_MIN, 1) gives
// INT64_MIN.
int64_t sat_sub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? INT64_MAX : INT64_MIN;
  return r;
}

// Here the sign rule is the reverse of sat_sub: only a positive b can overflow upward, so
// sat_add(INT64_MAX, 1) stays INT64_MAX.
int64_t sat_add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

// Seconds given as a float option, in microseconds, truncated like the C
// conversion (the product is a float, as in FFmpeg's tool); held within
// [lo, hi], NaN as 0.
int64_t float_seconds_to_us(float seconds, int64_t lo, int64_t hi) {
  // Rounding in float matters for the last microsecond. 0.7f lies slightly below 0.7, yet the
  // float product rounds to 700000; a double product would be about 699999.99 and truncate to
  // 699999.
  const float us = seconds * static_cast<float>(AV_TIME_BASE);
  if (std::isnan(us)) return 0;
  // INT64_MAX turns into 2^63 as a float, which no int64_t can hold. Comparing with <= and >=
  // returns the bound itself there, so the final cast never sees a value out of range, which would
  // be undefined behaviour.
  if (us <= static_cast<float>(lo)) return lo;
  if (us >= static_cast<float>(hi)) return hi;
  return static_cast<int64_t>(us);
}

// Names of the variables of a -force_key_frames "expr:" expression, in the
// order of Tforced_keyframes_const.
const char *const forced_keyframes_const_names[] = {"n", "n_forced", "prev_forced_n", "prev_forced_t", "t",
                                                    nullptr};

// ---------------------------------------------------------------------------
// of_open, step by step

// -t and -to: the output's duration limit, from -ss when only -to is given.
int resolve_recording_time(Muxer *mux, TOptionsContext *o, int64_t *recording_time) {
  int64_t stop_time = o->stop_time;
  if (stop_time != INT64_MAX && *recording_time != INT64_MAX) {
    stop_time = INT64_MAX;
    ff_log(log_ctx(mux), AV_LOG_WARNING, "-t and -to cannot be used together; using -t.\n");
  } else if (stop_time != INT64_MAX && *recording_time == INT64_MAX) {
    // Both times are in microseconds. With -ss 10 and -to 25 the limit is 25000000 - 10000000 =
    // 15000000, so -to is a position and not a length. A missing -ss counts as 0.
    const int64_t start_time = o->start_time == AV_NOPTS_VALUE ? 0 : o->start_time;
    if (stop_time <= start_time) {
      ff_log(log_ctx(mux), AV_LOG_ERROR, "-to value smaller than -ss; aborting.\n");
      return AVERROR(EINVAL);
    }
    *recording_time = sat_sub(stop_time, start_time);
    // INT64_MAX stands for "no limit" in this field. A huge stop time with a negative start time
    // saturates to exactly that value, so it is lowered by one to stay a limit.
    if (*recording_time == INT64_MAX) *recording_time = INT64_MAX - 1;  // still a limit
  }
  return 0;
}

// The format context: an in-process muxer named by -f first, else FFmpeg's
// choice by name or by file name. On success it belongs to the muxer.
int alloc_format_context(Muxer *mux, TOptionsContext *o, const char *filename) {
  // Stays null without -f or when the name is not an in-process one; the next call then picks a
  // format from o->format, or from the file name if that is null too.
  const AVOutputFormat *in_process = o->format ? FindOutputFormat(o->format) : nullptr;
  AVFormatContext *oc = nullptr;
  int err = avformat_alloc_output_context2(&oc, in_process, o->format, filename);
  // Success is judged by the context and not by the code. A null context with a non-negative code
  // becomes ENOMEM, because the caller tests for err < 0 and would otherwise go on to use a null
  // fc.
  if (!oc) {
    if (err >= 0) err = AVERROR(ENOMEM);
    ff_log(log_ctx(mux), AV_LOG_FATAL, "Error initializing the muxer for %s: %s\n", filename, err_text(err));
    return err;
  }
  if (in_process) use_custom_format_class(oc);

  mux->fc = oc;
  // The format name is appended behind the text from mux_alloc, so "out#0" becomes "out#0/mp4".
  // The remaining size is passed on, so a long name is cut and not written past the buffer.
  const size_t used = std::strlen(mux->log_name);
  std::snprintf(mux->log_name + used, sizeof mux->log_name - used, "/%s", oc->oformat->name);
  mux->format = oc->oformat;
  return 0;
}

// The file itself (or, for formats without one, the overwrite rule where a
// single image is written).
int open_output(TCustomFFmpeg *Self, Muxer *mux, const char *filename) {
  AVFormatContext *oc = mux->fc;
  if (!(oc->oformat->flags & AVFMT_NOFILE)) {
    int err = assert_file_overwrite(Self, filename);
    if (err < 0) return err;
    // The write clock has to be current before the next call, as opening may block for a while on
    // a network target.
    Self->FLastWrite = av_gettime_relative();
    // avio_open2 takes the protocol options it knows out of mux->opts and leaves the rest there
    // for the muxer.
    err = avio_open2(&oc->pb, filename, AVIO_FLAG_WRITE, &oc->interrupt_callback, &mux->opts);
    if (err < 0) {
      ff_log(log_ctx(mux), AV_LOG_FATAL, "Error opening output %s: %s\n", filename, err_text(err));
      return err;
    }
  } else if (std::strcmp(oc->oformat->name, "image2") == 0 && !av_filename_number_test(filename)) {
    // Without a pattern such as %03d, image2 writes to this one name, so the question of
    // overwriting has a definite answer. With a pattern there is no single file to ask about.
    int err = assert_file_overwrite(Self, filename);
    if (err < 0) return err;
  }
  return 0;
}

// Metadata, chapters, programs, stream groups, dispositions, forced key
// frames and sync queues, once every stream exists.
int finish_streams(Muxer *mux, TOptionsContext *o) {
  AVFormatContext *oc = mux->fc;
  // The order of these steps counts. The copies come first so that -metadata can replace copied
  // values, and chapters must be in place before process_forced_keyframes, which reads them for
  // the word "chapters".
  int err = copy_meta(mux, o);
  if (err < 0) return err;
  err = of_add_groups(mux, o);
  if (err < 0) return err;
  err = of_add_programs(mux, o);
  if (err < 0) return err;
  err = of_add_metadata(mux, oc, o);
  if (err < 0) return err;

  err = set_dispositions(mux, o);
  if (err < 0) {
    ff_log(log_ctx(mux), AV_LOG_FATAL, "Error setting output stream dispositions\n");
    return err;
  }
  err = process_forced_keyframes(mux, o);
  if (err < 0) {
    ff_log(log_ctx(mux), AV_LOG_FATAL, "Error processing forced keyframes\n");
    return err;
  }
  // The lower bound of 0 matters because setup_sync_queues casts the size to unsigned, where a
  // negative duration would turn into an enormous one.
  err = setup_sync_queues(mux, oc, float_seconds_to_us(o->shortest_buf_duration, 0, INT64_MAX));
  if (err < 0) {
    ff_log(log_ctx(mux), AV_LOG_FATAL, "Error setting up output sync queues\n");
    return err;
  }
  return 0;
}

// True for streams that can wait in the scheduler's queue as frames. Encoded subtitles and copied
// streams fail the test and can only be held back as packets.
bool is_av_enc(POutputStream ost) {
  return ost->enc_ctx && (ost->type_ == AVMEDIA_TYPE_VIDEO || ost->type_ == AVMEDIA_TYPE_AUDIO);
}

bool is_interleaved(AVMediaType type) { return type != AVMEDIA_TYPE_ATTACHMENT; }

int compare_int64(int64_t a, int64_t b) { return a < b ? -1 : a > b ? 1 : 0; }

}  // namespace

// ---------------------------------------------------------------------------

Muxer *mux_alloc(TCustomFFmpeg *Self) {
  // The array stores pointers to the TOutputFile part of the record, hence the cast down to Muxer.
  // The call also raises Fnb_output_files, which the index below relies on.
  auto *mux = static_cast<Muxer *>(static_cast<TOutputFile *>(
      allocate_array_elem(&Self->Foutput_files, sizeof(Muxer), &Self->Fnb_output_files)));
  if (!mux) return nullptr;
  // The output array and the logging functions see the record through its
  // first part.
  QUILLON_ASSERT(static_cast<void *>(static_cast<TOutputFile *>(mux)) == static_cast<void *>(mux), "FFmpegMuxInit");
  mux->Owner = Self;
  mux->class_ = &output_file_class;
  // The count already includes this record, so the first output gets index 0 and the log name
  // "out#0".
  mux->index = Self->Fnb_output_files - 1;
  std::snprintf(mux->log_name, sizeof mux->log_name, "out#%d", mux->index);
  return mux;
}

// Counts the kinds of streams first, then decides on each queue separately. For example, -shortest
// with one encoded video and one copied audio stream gives nb_interleaved 2 and nb_av_enc 1: no
// scheduler queue, but a packet queue holding both.
int setup_sync_queues(Muxer *mux, AVFormatContext *oc, int64_t buf_size_us) {
  const int shortest = mux->shortest;
  int nb_interleaved = 0, nb_av_enc = 0, nb_audio_fs = 0;
  bool limit_frames = false, limit_frames_av_enc = false;

  for (int i = 0; i < mux->nb_streams; i++) {
    POutputStream ost = mux->streams[i];
    MuxStream *ms = ms_from_ost(ost);
    // -1 means that the stream bypasses the muxer's packet queue. It is set before the early
    // return below, so it also holds for files that need no queue.
    ms->sq_idx_mux = -1;
    nb_interleaved += is_interleaved(ost->type_);
    nb_av_enc += is_av_enc(ost);
    // Counts audio encoders that demand a fixed number of samples per frame. One of them is enough
    // to require the scheduler's queue, even without -shortest or a frame limit.
    nb_audio_fs += ost->enc_ctx && ost->type_ == AVMEDIA_TYPE_AUDIO && ost->enc_ctx->codec &&
                   !(ost->enc_ctx->codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE);
    limit_frames |= ms->max_frames < INT64_MAX;
    limit_frames_av_enc |= ms->max_frames < INT64_MAX && is_av_enc(ost);
  }
  (void)oc;

  // -shortest means something only between two or more interleaved streams, while a frame limit or
  // a fixed audio frame size matters for a single stream.
  if (!((nb_interleaved > 1 && shortest) || (nb_interleaved > 0 && limit_frames) || nb_audio_fs)) return 0;

  // Encoded audio and video meet in a sync queue before their encoders,
  // which run on threads of their own: the scheduler holds it.
  if ((shortest && nb_av_enc > 1) || limit_frames_av_enc || nb_audio_fs) {
    const int sq_idx = sch_add_sq_enc(mux->sch, static_cast<uint64_t>(buf_size_us), log_ctx(mux));
    if (sq_idx < 0) return sq_idx;
    for (int i = 0; i < mux->nb_streams; i++) {
      POutputStream ost = mux->streams[i];
      MuxStream *ms = ms_from_ost(ost);
      if (!is_av_enc(ost)) continue;
      // The fourth argument marks a stream that may end the others: each one under -shortest,
      // otherwise just those with a frame limit of their own.
      const int ret = sch_sq_add_enc(mux->sch, static_cast<unsigned>(sq_idx), static_cast<unsigned>(ms->sch_idx_enc),
                                     shortest || ms->max_frames < INT64_MAX, static_cast<uint64_t>(ms->max_frames));
      if (ret < 0) return ret;
    }
  }

  // Any other interleaved stream: then every interleaved stream goes through
  // the muxer's own packet sync queue.
  if (nb_interleaved > nb_av_enc) {
    // Encoded streams join this queue as well, so their packets are held against those of the
    // copied ones. One stream can thus pass through both queues.
    mux->sq_mux = sq_alloc(SYNC_QUEUE_PACKETS, buf_size_us, log_ctx(mux));
    // On failure, what was made so far stays attached to mux and goes with the record; nothing is
    // released here.
    if (!mux->sq_mux) return AVERROR(ENOMEM);
    mux->sq_pkt = av_packet_alloc();
    if (!mux->sq_pkt) return AVERROR(ENOMEM);
    for (int i = 0; i < mux->nb_streams; i++) {
      POutputStream ost = mux->streams[i];
      MuxStream *ms = ms_from_ost(ost);
      if (!is_interleaved(ost->type_)) continue;
      ms->sq_idx_mux = sq_add_stream(mux->sq_mux, shortest || ms->max_frames < INT64_MAX);
      if (ms->sq_idx_mux < 0) return ms->sq_idx_mux;
      if (ms->max_frames != INT64_MAX)
        sq_limit_frames(mux->sq_mux, static_cast<unsigned>(ms->sq_idx_mux), ms->max_frames);
    }
  }
  return 0;
}

// Works in two passes: the commas give the array size, then each item fills its slots. With three
// chapters, "5,chapters-0.1" starts at size 2 and grows to 4, one slot for the time and three for
// the chapters. kf is written only on success, and then owns the array.
int parse_forced_key_frames(POutputStream ost, TKeyframeForceCtx *kf, Muxer *mux, const char *spec) {
  // The option's text is shared by every stream it matches: it is split in a
  // copy.
  char *buf = av_strdup(spec);
  if (!buf) return AVERROR(ENOMEM);

  int size = 1;
  for (const char *p = buf; *p; p++)
    if (*p == ',') size++;
  auto *pts = static_cast<int64_t *>(av_malloc_array(static_cast<size_t>(size), sizeof(int64_t)));
  int index = 0, ret = 0;
  if (!pts) {
    av_free(buf);
    return AVERROR(ENOMEM);
  }

  char *p = buf;
  while (p) {
    char *next = std::strchr(p, ',');
    if (next) *next++ = 0;

    int64_t t = 0;
    if (std::strncmp(p, "chapters", 8) == 0) {
      AVChapter *const *ch = mux->fc->chapters;
      const unsigned nb_ch = mux->fc->nb_chapters;
      // Checked before adding, since size is an int and the sum must not overflow.
      if (nb_ch > static_cast<unsigned>(INT_MAX - size)) {
        ret = AVERROR(ENOMEM);
        break;
      }
      // The word "chapters" already has one slot from the comma count, hence the minus one.
      // Without chapters the size shrinks and may reach 0, so the allocation asks for at least one
      // element.
      size += static_cast<int>(nb_ch) - 1;
      auto *grown = static_cast<int64_t *>(av_realloc_array(pts, static_cast<size_t>(std::max(size, 1)), sizeof(int64_t)));
      // A failed reallocation leaves the old block valid. pts still points to it and is released
      // after the loop.
      if (!grown) {
        ret = AVERROR(ENOMEM);
        break;
      }
      pts = grown;
      if (p[8]) {
        ret = av_parse_time(&t, p + 8, 1);
        if (ret < 0) {
          ff_log(log_ctx(ost), AV_LOG_ERROR, "Invalid chapter time offset: %s\n", p + 8);
          break;
        }
      }
      for (unsigned j = 0; j < nb_ch; j++) {
        QUILLON_ASSERT(index < size, "FFmpegMuxInit");
        const AVChapter *c = ch[j];
        // A chapter starting at 1500 in a 1/1000 time base becomes 1500000; with the offset -0.1
        // it ends up as 1400000. The addition saturates, so extreme values cannot wrap round.
        pts[index++] = sat_add(av_rescale_q(c->start, c->time_base, AV_TIME_BASE_Q), t);
      }
    } else {
      QUILLON_ASSERT(index < size, "FFmpegMuxInit");
      ret = av_parse_time(&t, p, 1);
      if (ret < 0) {
        ff_log(log_ctx(mux), AV_LOG_ERROR, "Invalid keyframe time: %s\n", p);
        break;
      }
      pts[index++] = t;
    }
    p = next;
  }
  // p points into this copy, so the error messages above have to be logged before it is freed.
  av_free(buf);
  if (ret < 0) {
    av_free(pts);
    return ret;
  }

  // Each slot must be filled by now, because the sort reads all of them and the array came
  // uninitialised.
  QUILLON_ASSERT(index == size, "FFmpegMuxInit");
  std::sort(pts, pts + size, [](int64_t a, int64_t b) { return compare_int64(a, b) < 0; });
  kf->nb_pts = size;
  kf->pts = pts;
  return 0;
}

int process_forced_keyframes(Muxer *mux, TOptionsContext *o) {
  for (int i = 0; i < mux->nb_streams; i++) {
    POutputStream ost = mux->streams[i];
    const char *forced_keyframes = nullptr;
    int ret = MATCH_PER_STREAM_OPT("forced_key_frames_str", &forced_keyframes, mux->fc, ost->st, o);
    if (ret < 0) return ret;
    // The option may match streams that cannot use it, such as audio or copied video; those are
    // passed over silently.
    if (!(ost->type_ == AVMEDIA_TYPE_VIDEO && ost->enc_ctx && forced_keyframes)) continue;

    if (std::strncmp(forced_keyframes, "expr:", 5) == 0) {
      ret = av_expr_parse(&ost->kf.pexpr, forced_keyframes + 5, forced_keyframes_const_names, nullptr, nullptr,
                          nullptr, nullptr, 0, nullptr);
      if (ret < 0) {
        ff_log(log_ctx(mux), AV_LOG_ERROR, "Invalid force_key_frames expression \"%s\"\n", forced_keyframes + 5);
        return ret;
      }
      ost->kf.expr_const_values[FKF_N] = 0;
      ost->kf.expr_const_values[FKF_N_FORCED] = 0;
      // NAN tells the expression that no key frame has been forced yet, which it can test with
      // isnan().
      ost->kf.expr_const_values[FKF_PREV_FORCED_N] = NAN;
      ost->kf.expr_const_values[FKF_PREV_FORCED_T] = NAN;
    } else if (std::strcmp(forced_keyframes, "source") == 0) {
      ost->kf.type_ = KF_FORCE_SOURCE;
    } else if (std::strcmp(forced_keyframes, "source_no_drop") == 0) {
      ff_log(log_ctx(ost), AV_LOG_WARNING,
             "The 'source_no_drop' value for -force_key_frames is deprecated, use just 'source'\n");
      ost->kf.type_ = KF_FORCE_SOURCE;
    } else {
      ret = parse_forced_key_frames(ost, &ost->kf, mux, forced_keyframes);
      if (ret < 0) return ret;
    }
  }
  return 0;
}

int validate_enc_avopt(Muxer *mux, const AVDictionary *codec_opts) {
  // Keys are crossed off a private dictionary: setting a null value deletes an entry, so whatever
  // remains was in no stream's encoder_opts.
  AVDictionary *unused_opts = strip_specifiers(codec_opts);
  for (int i = 0; i < mux->nb_streams; i++) {
    const AVDictionaryEntry *e = nullptr;
    while ((e = av_dict_iterate(mux->streams[i]->encoder_opts, e))) av_dict_set(&unused_opts, e->key, nullptr, 0);
  }

  const AVClass *cclass = avcodec_get_class();
  const AVClass *fclass = avformat_get_class();
  // The class pointers stand in for real objects, as AV_OPT_SEARCH_FAKE_OBJ permits. Searching the
  // children also reaches the private options of individual encoders.
  const int flags = AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ;
  int ret = 0;
  const AVDictionaryEntry *e = nullptr;
  while ((e = av_dict_iterate(unused_opts, e))) {
    const AVOption *option = av_opt_find(&cclass, e->key, nullptr, 0, flags);
    const AVOption *foption = av_opt_find(&fclass, e->key, nullptr, 0, flags);
    // A name that no codec knows is not judged here, nor is one that the format layer shares,
    // since the muxer may still use it.
    if (!option || foption) continue;
    // Leaves the loop instead of returning, so that the dictionary is freed on this path too.
    if (!(option->flags & AV_OPT_FLAG_ENCODING_PARAM)) {
      ff_log(log_ctx(mux), AV_LOG_ERROR, "Codec AVOption %s (%s) is not an encoding option.\n", e->key,
             option->help ? option->help : "");
      ret = AVERROR(EINVAL);
      break;
    }
    // Set by generic code on every codec, used only by some.
    if (std::strcmp(e->key, "gop_timecode") == 0) continue;
    ff_log(log_ctx(mux), AV_LOG_WARNING,
           "Codec AVOption %s (%s) has not been used for any stream. The most likely reason is either wrong "
           "type (e.g. a video option with no video streams) or that it is a private option of some encoder "
           "which was not actually used for any stream.\n",
           e->key, option->help ? option->help : "");
  }
  av_dict_free(&unused_opts);
  return ret;
}

}  // namespace FFmpegMuxInit

inline namespace FFmpeg {

// An error return frees nothing here: once mux_alloc has succeeded, the record is in the task's
// array and everything hung on it is released from there.
int of_open(TCustomFFmpeg *Self, TOptionsContext *o, const char *filename, Scheduler *sch) {
  int64_t recording_time = o->recording_time;

  Muxer *mux = mux_alloc(Self);
  if (!mux) return AVERROR(ENOMEM);

  int err = resolve_recording_time(mux, o, &recording_time);
  if (err < 0) return err;

  mux->recording_time = recording_time;
  mux->start_time = o->start_time;
  mux->shortest = o->shortest;
  mux->limit_filesize = o->limit_filesize;
  err = av_dict_copy(&mux->opts, o->g->format_opts, 0);
  if (err < 0) return err;

  err = alloc_format_context(mux, o, filename);
  if (err < 0) return err;
  AVFormatContext *oc = mux->fc;

  if (recording_time != INT64_MAX) {
    oc->duration = recording_time;
    // Keeps the longest limit among the outputs: after limits of 10 and 25 seconds it holds
    // 25000000. An output without a limit does not change it.
    Self->FOutputDuration = std::max(Self->FOutputDuration, recording_time);
  }

  // Must be set before open_output, which hands this callback to avio_open2.
  oc->interrupt_callback = Self->FWriteCallback;

  if (o->bitexact) {
    oc->flags |= AVFMT_FLAG_BITEXACT;
    mux->bitexact = 1;
  } else {
    // The flags given as fflags are still only text in mux->opts at this point, so oc->flags
    // cannot be asked directly.
    mux->bitexact = check_opt_bitexact(oc, mux->opts, "fflags", AVFMT_FLAG_BITEXACT);
  }

  // The queue size is raised to 0 first because a negative int would become a huge unsigned value.
  err = sch_add_mux(sch, muxer_thread, mux_check_init, mux, std::strcmp(oc->oformat->name, "rtp") == 0,
                    static_cast<unsigned>(std::max(o->thread_queue_size, 0)));
  if (err < 0) return err;
  // A non-negative result is the muxer's index in the scheduler and not just a sign of success.
  mux->sch_idx = static_cast<unsigned>(err);
  mux->sch = sch;

  err = create_streams(mux, o);
  if (err < 0) return err;

  err = validate_enc_avopt(mux, o->g->codec_opts);
  if (err < 0) return err;

  // Tested before open_output, so an unsuitable name fails without creating or overwriting
  // anything.
  if ((oc->oformat->flags & AVFMT_NEEDNUMBER) && !av_filename_number_test(oc->url)) {
    ff_log(log_ctx(mux), AV_LOG_FATAL,
           "Output filename '%s' does not contain a numeric pattern like '%%d', which is required by output "
           "format '%s'.\n",
           oc->url, oc->oformat->name);
    return AVERROR(EINVAL);
  }

  err = open_output(Self, mux, filename);
  if (err < 0) return err;

  if (o->mux_preload) {
    // Added after the file is open, so the entry stays in mux->opts for the muxer. A preload of
    // 0.5 is stored as 500000.
    err = av_dict_set_int(&mux->opts, "preload", float_seconds_to_us(o->mux_preload, INT64_MIN, INT64_MAX), 0);
    if (err < 0) return err;
  }
  // max_delay is an int, so the range is narrowed here: 3000 seconds would be 3000000000
  // microseconds and is held at INT_MAX.
  oc->max_delay = static_cast<int>(float_seconds_to_us(o->mux_max_delay, INT_MIN, INT_MAX));

  err = finish_streams(mux, o);
  if (err < 0) return err;

  // The text belongs to the parsed command line, which the task keeps.
  mux->url = const_cast<char *>(filename);

  // Streams without an encoder have their final parameters now.
  for (int i = 0; i < mux->nb_streams; i++) {
    POutputStream ost = mux->streams[i];
    if (ost->enc) continue;
    err = of_stream_init(mux, ost);
    if (err < 0) return err;
  }
  return 0;
}

}  // namespace FFmpeg
}  // namespace quillon
