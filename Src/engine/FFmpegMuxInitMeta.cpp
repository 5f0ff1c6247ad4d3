// What an output file carries besides its streams: metadata and chapters
// copied from the inputs (-map_metadata, -map_chapters and the automatic
// copies), programs (-program), metadata set on the command line
// (-metadata) and the streams' dispositions (-disposition, or the automatic
// default streams). of_open runs these steps once every stream of the file
// exists, in the order copy_meta, of_add_groups, of_add_programs,
// of_add_metadata, set_dispositions.
//
// FFmpeg counterpart: the metadata part of fftools/ffmpeg_mux_init.c.
//
// Threads: the thread that parses the task's command line.
//
// Owns: nothing; what it makes belongs to the muxer's format context.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "AVFormatStubs.h"
#include "AVUtilStubs.h"
#include "CmdUtils.h"
#include "FFUtils.h"
#include "FFmpegMuxInit.h"

namespace quillon {
inline namespace FFmpegMuxInit {

namespace {

void *log_ctx(Muxer *mux) { return static_cast<TOutputFile *>(mux); }

// The leading number of text (decimal, hexadecimal after 0x, octal after a
// leading 0), held to the range of an int; *end, when given, where it ends.
int leading_int(const char *text, char **end = nullptr) {
  const long long v = std::strtoll(text, end, 0);
  return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

// A metadata specifier: "" or "g" global, "s[:stream spec]" streams,
// "c:<n>" chapter n, "p:<n>" program n. The index keeps the caller's value
// when none is given.
int parse_meta_type(void *logctx, const char *spec, char *type, int *index, const char **stream_spec) {
  if (!*spec) {
    *type = 'g';
    return 0;
  }
  *type = *spec;
  switch (*spec) {
    case 'g':
      break;
    case 's':
      if (spec[1] && spec[1] != ':') {
        ff_log(logctx, AV_LOG_FATAL, "Invalid metadata specifier %s.\n", spec + 1);
        return AVERROR(EINVAL);
      }
      *stream_spec = spec[1] == ':' ? spec + 2 : "";
      break;
    case 'c':
    case 'p':
      if (spec[1] == ':') *index = leading_int(spec + 2);
      break;
    default: {
      const char letter[2] = {*spec, 0};
      ff_log(logctx, AV_LOG_FATAL, "Invalid metadata type %s.\n", letter);
      return AVERROR(EINVAL);
    }
  }
  return 0;
}

// The dictionary of chapter or program index of s, for metadata type
// ('g', 'c' or 'p'); 's' leaves *meta alone.
int meta_dict(Muxer *mux, AVFormatContext *s, char type, int index, AVDictionary ***meta) {
  switch (type) {
    case 'g':
      *meta = &s->metadata;
      return 0;
    case 'c':
      if (index < 0 || static_cast<unsigned>(index) >= s->nb_chapters) {
        ff_log(log_ctx(mux), AV_LOG_FATAL, "Invalid %s index %d while processing metadata maps.\n", "chapter",
               index);
        return AVERROR(EINVAL);
      }
      *meta = &s->chapters[index]->metadata;
      return 0;
    case 'p':
      if (index < 0 || static_cast<unsigned>(index) >= s->nb_programs) {
        ff_log(log_ctx(mux), AV_LOG_FATAL, "Invalid %s index %d while processing metadata maps.\n", "program",
               index);
        return AVERROR(EINVAL);
      }
      *meta = &s->programs[index]->metadata;
      return 0;
    case 's':
      return 0;
    default:
      throw FFmpegException("Never occur");
  }
}

// One -map_metadata entry. ic nil (a negative input index) only switches
// the automatic copies off.
int copy_metadata(Muxer *mux, AVFormatContext *ic, const char *outspec, const char *inspec, int *global_manual,
                  int *streams_manual, int *chapters_manual) {
  AVFormatContext *oc = mux->fc;
  char type_in, type_out;
  const char *istream_spec = nullptr, *ostream_spec = nullptr;
  int idx_in = 0, idx_out = 0;

  int ret = parse_meta_type(log_ctx(mux), inspec, &type_in, &idx_in, &istream_spec);
  if (ret < 0) return ret;
  ret = parse_meta_type(log_ctx(mux), outspec, &type_out, &idx_out, &ostream_spec);
  if (ret < 0) return ret;

  const bool none = !*outspec && !ic;
  if (type_in == 'g' || type_out == 'g' || none) *global_manual = 1;
  if (type_in == 's' || type_out == 's' || none) *streams_manual = 1;
  if (type_in == 'c' || type_out == 'c' || none) *chapters_manual = 1;

  if (!ic) return 0;

  AVDictionary **meta_in = nullptr, **meta_out = nullptr;
  ret = meta_dict(mux, ic, type_in, idx_in, &meta_in);
  if (ret < 0) return ret;
  ret = meta_dict(mux, oc, type_out, idx_out, &meta_out);
  if (ret < 0) return ret;

  if (type_in == 's') {
    for (unsigned i = 0; i < ic->nb_streams; i++) {
      ret = check_stream_specifier(ic, ic->streams[i], istream_spec);
      if (ret < 0) return ret;
      if (ret > 0) {
        meta_in = &ic->streams[i]->metadata;
        break;
      }
    }
    if (!meta_in) {
      ff_log(log_ctx(mux), AV_LOG_FATAL, "Stream specifier %s does not match any streams.\n", istream_spec);
      return AVERROR(EINVAL);
    }
  }

  if (type_out == 's') {
    for (unsigned i = 0; i < oc->nb_streams; i++) {
      ret = check_stream_specifier(oc, oc->streams[i], ostream_spec);
      if (ret < 0) return ret;
      if (ret > 0) {
        ret = av_dict_copy(&oc->streams[i]->metadata, *meta_in, AV_DICT_DONT_OVERWRITE);
        if (ret < 0) return ret;
      }
    }
    return 0;
  }
  ret = av_dict_copy(meta_out, *meta_in, AV_DICT_DONT_OVERWRITE);
  return ret < 0 ? ret : 0;
}

// The input's chapters that fall inside the output's time span, shifted to
// its start and cut at its end.
int copy_chapters(PInputFile ifile, POutputFile ofile, AVFormatContext *os, bool copy_meta) {
  AVFormatContext *is = ifile->ctx;
  const size_t total = static_cast<size_t>(is->nb_chapters) + os->nb_chapters;
  auto *chapters = static_cast<AVChapter **>(av_realloc_array(os->chapters, total ? total : 1, sizeof(AVChapter *)));
  if (!chapters) return AVERROR(ENOMEM);
  os->chapters = chapters;

  for (unsigned i = 0; i < is->nb_chapters; i++) {
    const AVChapter *in_ch = is->chapters[i];
    const int64_t start_time = ofile->start_time == AV_NOPTS_VALUE ? 0 : ofile->start_time;
    const int64_t ts_off = av_rescale_q(start_time - ifile->ts_offset, AV_TIME_BASE_Q, in_ch->time_base);
    const int64_t rt = ofile->recording_time == INT64_MAX
                           ? INT64_MAX
                           : av_rescale_q(ofile->recording_time, AV_TIME_BASE_Q, in_ch->time_base);

    if (in_ch->end < ts_off) continue;
    if (rt != INT64_MAX && in_ch->start > rt + ts_off) break;

    auto *out_ch = static_cast<AVChapter *>(av_mallocz(sizeof(AVChapter)));
    if (!out_ch) return AVERROR(ENOMEM);
    out_ch->id = in_ch->id;
    out_ch->time_base = in_ch->time_base;
    out_ch->start = std::max<int64_t>(0, in_ch->start - ts_off);
    out_ch->end = std::min<int64_t>(rt, in_ch->end - ts_off);
    if (copy_meta) av_dict_copy(&out_ch->metadata, in_ch->metadata, 0);
    os->chapters[os->nb_chapters++] = out_ch;
  }
  return 0;
}

}  // namespace

int copy_meta(Muxer *mux, TOptionsContext *o) {
  TCustomFFmpeg *owner = mux->Owner;
  AVFormatContext *oc = mux->fc;
  int global_manual = 0, streams_manual = 0, chapters_manual = 0;

  // -map_metadata: "<input>[<sep><input spec>]" for the entry's output spec.
  for (int i = 0; i < o->metadata_map.nb_opt; i++) {
    const TSpecifierOpt &entry = o->metadata_map.opt[i];
    const char *value = NotNull(entry.u.str);
    char *p = nullptr;
    const int in_file_index = leading_int(value, &p);
    if (in_file_index >= owner->Fnb_input_files) {
      ff_log(log_ctx(mux), AV_LOG_FATAL, "Invalid input file index %d while processing metadata maps\n",
             in_file_index);
      return AVERROR(EINVAL);
    }
    AVFormatContext *ic = in_file_index >= 0 ? owner->Finput_files[in_file_index]->ctx : nullptr;
    const int ret = copy_metadata(mux, ic, NotNull(entry.specifier), *p ? p + 1 : p, &global_manual,
                                  &streams_manual, &chapters_manual);
    if (ret < 0) return ret;
  }

  // Chapters: from the input -map_chapters names, or from the first input
  // that has any.
  int chapters_input = o->chapters_input_file;
  if (chapters_input >= owner->Fnb_input_files) {
    if (chapters_input != INT_MAX) {
      ff_log(log_ctx(mux), AV_LOG_FATAL, "Invalid input file index %d in chapter mapping.\n", chapters_input);
      return AVERROR(EINVAL);
    }
    chapters_input = -1;
    for (int i = 0; i < owner->Fnb_input_files; i++) {
      if (owner->Finput_files[i]->ctx->nb_chapters) {
        chapters_input = i;
        break;
      }
    }
  }
  if (chapters_input >= 0)
    copy_chapters(owner->Finput_files[chapters_input], mux, oc, !chapters_manual);

  // The first input's global metadata, less what describes that file alone.
  if (!global_manual && owner->Fnb_input_files) {
    av_dict_copy(&oc->metadata, owner->Finput_files[0]->ctx->metadata, AV_DICT_DONT_OVERWRITE);
    if (mux->recording_time != INT64_MAX) av_dict_set(&oc->metadata, "duration", nullptr, 0);
    av_dict_set(&oc->metadata, "creation_time", nullptr, 0);
    av_dict_set(&oc->metadata, "company_name", nullptr, 0);
    av_dict_set(&oc->metadata, "product_name", nullptr, 0);
    av_dict_set(&oc->metadata, "product_version", nullptr, 0);
  }

  // Each stream's source metadata; an encoded stream names its own encoder.
  if (!streams_manual) {
    for (int i = 0; i < mux->nb_streams; i++) {
      POutputStream ost = mux->streams[i];
      if (!ost->ist) continue;
      av_dict_copy(&ost->st->metadata, ost->ist->st->metadata, AV_DICT_DONT_OVERWRITE);
      if (ost->enc_ctx) av_dict_set(&ost->st->metadata, "encoder", nullptr, 0);
    }
  }
  return 0;
}

int of_add_programs(Muxer *mux, TOptionsContext *o) {
  AVFormatContext *oc = mux->fc;
  for (int i = 0; i < o->program_.nb_opt; i++) {
    const char *spec = NotNull(o->program_.opt[i].u.str);
    AVDictionary *dict = nullptr;
    int ret = av_dict_parse_string(&dict, spec, "=", ":", AV_DICT_MULTIKEY);
    if (ret < 0) {
      ff_log(log_ctx(mux), AV_LOG_ERROR, "Error parsing program specification %s\n", spec);
      av_dict_free(&dict);
      return ret;
    }

    int progid = i + 1;
    const AVDictionaryEntry *e = av_dict_get(dict, "program_num", nullptr, 0);
    if (e) {
      progid = leading_int(e->value);
      av_dict_set(&dict, "program_num", nullptr, 0);
    }

    AVProgram *program = av_new_program(oc, progid);
    if (!program) {
      av_dict_free(&dict);
      return AVERROR(ENOMEM);
    }

    e = av_dict_get(dict, "title", nullptr, 0);
    if (e) {
      ret = av_dict_set(&program->metadata, "title", e->value, 0);
      av_dict_set(&dict, "title", nullptr, 0);
      if (ret < 0) {
        av_dict_free(&dict);
        return ret;
      }
    }

    for (e = nullptr; (e = av_dict_get(dict, "st", e, 0));)
      av_program_add_stream_index(oc, progid, static_cast<unsigned>(leading_int(e->value)));

    // Nothing but stream entries may be left.
    for (e = nullptr; (e = av_dict_iterate(dict, e));) {
      if (!std::strcmp(e->key, "st")) continue;
      ff_log(log_ctx(mux), AV_LOG_FATAL, "Unknown program key %s.\n", e->key);
      av_dict_free(&dict);
      return AVERROR(EINVAL);
    }
    av_dict_free(&dict);
  }
  return 0;
}

int of_add_metadata(POutputFile of, AVFormatContext *oc, TOptionsContext *o) {
  for (int i = 0; i < o->metadata.nb_opt; i++) {
    TSpecifierOpt &entry = o->metadata.opt[i];
    char *key = entry.u.str;
    char *val = key ? std::strchr(key, '=') : nullptr;
    if (!val) {
      ff_log(of, AV_LOG_FATAL, "No '=' character in metadata string %s.\n", NotNull(key));
      return AVERROR(EINVAL);
    }
    *val++ = 0;
    // An empty value removes the key.
    const char *value = *val ? val : nullptr;

    char type;
    int index = 0;
    const char *stream_spec = nullptr;
    const char *spec = NotNull(entry.specifier);
    int ret = parse_meta_type(of, spec, &type, &index, &stream_spec);
    if (ret < 0) return ret;

    if (type == 's') {
      for (unsigned j = 0; j < oc->nb_streams; j++) {
        ret = check_stream_specifier(oc, oc->streams[j], stream_spec);
        if (ret < 0) return ret;
        if (ret > 0) {
          ret = av_dict_set(&oc->streams[j]->metadata, key, value, 0);
          if (ret < 0) return ret;
        }
      }
      continue;
    }

    AVDictionary **m;
    switch (type) {
      case 'g':
        m = &oc->metadata;
        break;
      case 'c':
        if (index < 0 || static_cast<unsigned>(index) >= oc->nb_chapters) {
          ff_log(of, AV_LOG_FATAL, "Invalid chapter index %d in metadata specifier.\n", index);
          return AVERROR(EINVAL);
        }
        m = &oc->chapters[index]->metadata;
        break;
      case 'p':
        if (index < 0 || static_cast<unsigned>(index) >= oc->nb_programs) {
          ff_log(of, AV_LOG_FATAL, "Invalid program index %d in metadata specifier.\n", index);
          return AVERROR(EINVAL);
        }
        m = &oc->programs[index]->metadata;
        break;
      default:
        ff_log(of, AV_LOG_FATAL, "Invalid metadata specifier %s.\n", spec);
        return AVERROR(EINVAL);
    }
    ret = av_dict_set(m, key, value, 0);
    if (ret < 0) return ret;
  }
  return 0;
}

int set_dispositions(Muxer *mux, TOptionsContext *o) {
  AVFormatContext *ctx = mux->fc;
  // Per media type, offset by one so that an unknown type counts too.
  int nb_streams[AVMEDIA_TYPE_NB + 1] = {};
  bool have_default[AVMEDIA_TYPE_NB + 1] = {};
  auto slot = [](AVMediaType type) {
    return type >= AVMEDIA_TYPE_UNKNOWN && type < AVMEDIA_TYPE_NB ? static_cast<int>(type) + 1 : 0;
  };

  const int n = mux->nb_streams;
  auto **dispositions = static_cast<const char **>(av_calloc(n ? static_cast<size_t>(n) : 1, sizeof(char *)));
  if (!dispositions) return AVERROR(ENOMEM);

  // The sources' dispositions first.
  bool have_manual = false;
  int ret = 0;
  for (int i = 0; i < n && ret >= 0; i++) {
    POutputStream ost = mux->streams[i];
    nb_streams[slot(ost->type_)]++;
    ret = MATCH_PER_STREAM_OPT("disposition_str", &dispositions[i], ctx, ost->st, o);
    have_manual |= dispositions[i] != nullptr;
    if (ost->ist) {
      ost->st->disposition = ost->ist->st->disposition;
      if (ost->st->disposition & AV_DISPOSITION_DEFAULT) have_default[slot(ost->type_)] = true;
    }
  }

  if (ret >= 0 && have_manual) {
    // Given dispositions replace the copies, and nothing is chosen.
    for (int i = 0; i < n && ret >= 0; i++) {
      if (dispositions[i]) ret = av_opt_set(mux->streams[i]->st, "disposition", dispositions[i], 0);
    }
  } else if (ret >= 0) {
    // For each media type with several streams and none marked default,
    // the first that is not an attached picture.
    for (int i = 0; i < n; i++) {
      POutputStream ost = mux->streams[i];
      const int t = slot(ost->type_);
      if (nb_streams[t] < 2 || have_default[t] || (ost->st->disposition & AV_DISPOSITION_ATTACHED_PIC)) continue;
      ost->st->disposition |= AV_DISPOSITION_DEFAULT;
      have_default[t] = true;
    }
  }
  av_freep(&dispositions);
  return ret < 0 ? ret : 0;
}

}  // namespace FFmpegMuxInit
}  // namespace quillon
