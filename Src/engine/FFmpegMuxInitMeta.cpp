// What an output file carries besides its streams: metadata and chapters
// copied from the inputs (-map_metadata, -map_chapters and the automatic
// copies), stream groups (-stream_group: IAMF audio elements and mix
// presentations), programs (-program), metadata set on the command line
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
#include <cinttypes>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "AVFormatStubs.h"
#include "AVUtilStubs.h"
#include "CmdUtils.h"
#include "FFUtils.h"
#include "FFmpegMuxInit.h"

namespace quillon {
// Turns command-line text into entries of the output's format context. Most steps parse an option
// string into a temporary dictionary, let the target take the keys it knows and reject what is
// left over. copy_meta notes which kinds of metadata were mapped by hand, and these flags switch
// off its automatic copies. Mapped values do not replace existing keys, while -metadata runs later
// and does. Groups may refer only to groups created before them, so the order of the options
// matters.
inline namespace FFmpegMuxInit {

namespace {

void *log_ctx(Muxer *mux) { return static_cast<TOutputFile *>(mux); }

// The leading number of text (decimal, hexadecimal after 0x, octal after a
// leading 0), held to the range of an int; *end, when given, where it ends.
int leading_int(const char *text, char **end = nullptr) {
  // Text without a number gives 0 with *end at its start, so "c:" and "c:abc" both mean chapter 0.
  // "0x10" gives 16, and 99999999999 is held at INT_MAX instead of being cut to its low bits.
  const long long v = std::strtoll(text, end, 0);
  return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

// A metadata specifier: "" or "g" global, "s[:stream spec]" streams,
// "c:<n>" chapter n, "p:<n>" program n. The index keeps the caller's value
// when none is given.
int parse_meta_type(void *logctx, const char *spec, char *type, int *index, const char **stream_spec) {
  // *stream_spec is set only for 's' and points into spec, so spec has to outlive its use. The
  // callers start with index 0, which makes a bare "c" mean the first chapter.
  if (!*spec) {
    *type = 'g';
    return 0;
  }
  *type = *spec;
  switch (*spec) {
    case 'g':
      break;
    case 's':
      // Only "s" alone or "s:" with a specifier is accepted: "s:a:0" yields "a:0", "s" yields "",
      // and "sub" is an error.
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
      // Makes a string of the single letter, so that the message does not print the rest of the
      // specifier.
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
  // Hands back the address of the dictionary pointer and not the dictionary, because av_dict_copy
  // may have to create it or replace the pointer.
  switch (type) {
    case 'g':
      *meta = &s->metadata;
      return 0;
    case 'c':
      // The sign is tested before the cast, as a negative index would otherwise turn into a large
      // unsigned number.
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
      // A stream is found by its specifier and not by an index, so copy_metadata looks it up
      // itself.
      return 0;
    default:
      // parse_meta_type lets through only the four letters handled above, so arriving here means a
      // broken call.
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

  // Both specifiers are parsed before anything is changed, and also when ic is null, so a
  // malformed one is reported even in an entry that copies nothing.
  int ret = parse_meta_type(log_ctx(mux), inspec, &type_in, &idx_in, &istream_spec);
  if (ret < 0) return ret;
  ret = parse_meta_type(log_ctx(mux), outspec, &type_out, &idx_out, &ostream_spec);
  if (ret < 0) return ret;

  // "-map_metadata -1" without an output specifier sets all three flags. With the output specifier
  // "s:a" it sets the stream flag, and the global one too, because an empty input specifier counts
  // as 'g'.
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

  // Only the first matching input stream is the source. meta_in is still null for 's' at this
  // point, so it also tells whether one was found.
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

  // Unlike the input side, each matching output stream receives the copy, and having no match is
  // not an error.
  if (type_out == 's') {
    for (unsigned i = 0; i < oc->nb_streams; i++) {
      ret = check_stream_specifier(oc, oc->streams[i], ostream_spec);
      if (ret < 0) return ret;
      if (ret > 0) {
        // Existing keys win, so of two entries mapping the same key to one stream the earlier one
        // counts.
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
  // Room for all the input's chapters besides those already present. This is an upper limit:
  // nb_chapters grows only as chapters are added, so skipped ones leave spare slots at the end.
  const size_t total = static_cast<size_t>(is->nb_chapters) + os->nb_chapters;
  auto *chapters = static_cast<AVChapter **>(av_realloc_array(os->chapters, total ? total : 1, sizeof(AVChapter *)));
  if (!chapters) return AVERROR(ENOMEM);
  os->chapters = chapters;

  for (unsigned i = 0; i < is->nb_chapters; i++) {
    const AVChapter *in_ch = is->chapters[i];
    // Everything is converted to the chapter's own time base. With -ss 10, -t 20, no input offset
    // and a base of 1/1000, ts_off is 10000 and rt 20000. A chapter from 5000 to 15000 becomes 0
    // to 5000, and one from 25000 to 40000 becomes 15000 to 20000.
    const int64_t start_time = ofile->start_time == AV_NOPTS_VALUE ? 0 : ofile->start_time;
    const int64_t ts_off = av_rescale_q(start_time - ifile->ts_offset, AV_TIME_BASE_Q, in_ch->time_base);
    const int64_t rt = ofile->recording_time == INT64_MAX
                           ? INT64_MAX
                           : av_rescale_q(ofile->recording_time, AV_TIME_BASE_Q, in_ch->time_base);

    // A chapter ending exactly at the start of the output is still kept, with a length of zero.
    if (in_ch->end < ts_off) continue;
    // Stopping here, where the test above only skips, relies on chapters sorted by start time. The
    // explicit test for INT64_MAX keeps rt + ts_off from overflowing when there is no limit.
    if (rt != INT64_MAX && in_ch->start > rt + ts_off) break;

    auto *out_ch = static_cast<AVChapter *>(av_mallocz(sizeof(AVChapter)));
    if (!out_ch) return AVERROR(ENOMEM);
    out_ch->id = in_ch->id;
    out_ch->time_base = in_ch->time_base;
    out_ch->start = std::max<int64_t>(0, in_ch->start - ts_off);
    // Without a limit rt is INT64_MAX, so the minimum leaves the shifted end as it is.
    out_ch->end = std::min<int64_t>(rt, in_ch->end - ts_off);
    if (copy_meta) av_dict_copy(&out_ch->metadata, in_ch->metadata, 0);
    // Counted only once it is filled in; from here on the format context owns the chapter.
    os->chapters[os->nb_chapters++] = out_ch;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Stream groups

// Subblock idx of an IAMF parameter definition (the subblocks follow the
// record at subblocks_offset, subblock_size bytes each); nil past the last.
void *iamf_param_subblock(AVIAMFParamDefinition *par, unsigned idx) {
  // Offsets are in bytes, hence the cast before the addition. With an offset of 64 and a size of
  // 24, subblock 2 begins at byte 112 of the record.
  if (idx >= par->nb_subblocks) return nullptr;
  return reinterpret_cast<uint8_t *>(par) + par->subblocks_offset + static_cast<size_t>(idx) * par->subblock_size;
}

// Skips the white space after a separator.
void skip_space(char **ptr) {
  // av_strtok sets its saved pointer to null after the last token, so null is normal here and
  // means that nothing follows.
  if (*ptr) *ptr += std::strspn(*ptr, " \n\t\r");
}

// The text after prefix when text starts with it, else nil.
const char *after_prefix(const char *text, const char *prefix) {
  // An exact prefix gives a pointer to the empty string at its end and not null, so the caller can
  // tell "layer=" from a token without it.
  const size_t n = std::strlen(prefix);
  return std::strncmp(text, prefix, n) ? nullptr : text + n;
}

// An index written as a whole number from 0 to count - 1, else -1; *value
// (when given) the number as read.
int64_t whole_index(const char *text, int64_t count, int64_t *value = nullptr) {
  // With a count of 3, "2" gives 2, while "3", "-1" and "2x" give -1. *value is stored before the
  // checks, so that the callers can print the rejected number.
  char *end = nullptr;
  const long long idx = std::strtoll(text, &end, 0);
  if (value) *value = idx;
  return *end || idx < 0 || idx >= count ? -1 : idx;
}

// The layers of an IAMF audio element and its demixing and recon gain
// parameters: "layer=<opts>", "demixing=<opts>", "recon_gain=<opts>", each
// separated by ",".
int of_parse_iamf_audio_element_layers(Muxer *mux, AVStreamGroup *stg, char *ptr) {
  // ptr is used as the saved position of av_strtok, which is why the first call already passes a
  // null string. A null ptr, when nothing follows the group's own description, yields no tokens
  // and ends in the "No layer" error.
  AVIAMFAudioElement *audio_element = stg->params.iamf_audio_element;
  // Both parameters are made up front with one subblock each, whether or not the text mentions
  // them. They belong to the audio element, so no error path here frees them.
  audio_element->demixing_info = av_iamf_param_definition_alloc(AV_IAMF_PARAMETER_DEFINITION_DEMIXING, 1, nullptr);
  audio_element->recon_gain_info =
      av_iamf_param_definition_alloc(AV_IAMF_PARAMETER_DEFINITION_RECON_GAIN, 1, nullptr);
  if (!audio_element->demixing_info || !audio_element->recon_gain_info) return AVERROR(ENOMEM);

  AVDictionary *dict = nullptr;
  int ret = 0;
  for (const char *token = av_strtok(nullptr, ",", &ptr); token; token = av_strtok(nullptr, ",", &ptr)) {
    skip_space(&ptr);
    // A token with none of the three prefixes is still parsed, but nothing takes its keys. "foo=1"
    // therefore ends at the leftover check as unknown key "foo".
    bool layer = false, demixing = false, recon_gain = false;
    if (const char *rest = after_prefix(token, "layer=")) {
      layer = true;
      token = rest;
    } else if (const char *rest2 = after_prefix(token, "demixing=")) {
      demixing = true;
      token = rest2;
    } else if (const char *rest3 = after_prefix(token, "recon_gain=")) {
      recon_gain = true;
      token = rest3;
    }

    // dict is reused from token to token and has to be emptied, or keys from the previous one
    // would mix with the new ones.
    av_dict_free(&dict);
    ret = av_dict_parse_string(&dict, token, "=", ":", 0);
    if (ret < 0) {
      ff_log(log_ctx(mux), AV_LOG_ERROR, "Error parsing audio element specification %s\n", token);
      break;
    }

    if (layer) {
      AVIAMFLayer *audio_layer = av_iamf_audio_element_add_layer(audio_element);
      if (!audio_layer) {
        ff_log(log_ctx(mux), AV_LOG_ERROR, "Error adding layer to stream group %d\n", static_cast<int>(stg->index));
        ret = AVERROR(ENOMEM);
        break;
      }
      // Options that the layer recognises are removed from dict; the others stay and are reported
      // below.
      av_opt_set_dict(audio_layer, &dict);
    } else if (demixing || recon_gain) {
      AVIAMFParamDefinition *param = demixing ? audio_element->demixing_info : audio_element->recon_gain_info;
      // The definition takes its own options first, and what remains is offered to its only
      // subblock. One token can thus set both, with no mark for which key belongs where.
      av_opt_set_dict(param, &dict);
      if (void *subblock = iamf_param_subblock(param, 0)) av_opt_set_dict(subblock, &dict);
    }

    if (const AVDictionaryEntry *e = av_dict_iterate(dict, nullptr)) {
      ff_log(log_ctx(mux), AV_LOG_FATAL, "Unknown layer key %s.\n", e->key);
      ret = AVERROR(EINVAL);
      break;
    }
  }
  av_dict_free(&dict);

  // Checked only if parsing went well, so that an earlier error keeps its own code.
  if (!ret && !audio_element->nb_layers) {
    ff_log(log_ctx(mux), AV_LOG_ERROR, "No layer in audio element specification\n");
    ret = AVERROR(EINVAL);
  }
  return ret;
}

// One submix entry ("element=<opts>", "layout=<opts>" or the submix's own
// options) applied to submix.
int of_parse_iamf_submix_entry(Muxer *mux, AVIAMFSubmix *submix, const char *subtoken, AVDictionary **dict) {
  // The caller lends dict and frees it at the end, so the early returns here may leave entries in
  // it.
  AVFormatContext *oc = mux->fc;
  bool element = false, layout = false;
  if (const char *rest = after_prefix(subtoken, "element=")) {
    element = true;
    subtoken = rest;
  } else if (const char *rest2 = after_prefix(subtoken, "layout=")) {
    layout = true;
    subtoken = rest2;
  }

  av_dict_free(dict);
  int ret = av_dict_parse_string(dict, subtoken, "=", ":", 0);
  if (ret < 0) {
    ff_log(log_ctx(mux), AV_LOG_ERROR, "Error parsing submix specification \"%s\"\n", subtoken);
    return ret;
  }

  if (element) {
    // An audio element group made before this one.
    const AVDictionaryEntry *e = av_dict_get(*dict, "stg", nullptr, 0);
    // The group being built is already the last in oc->stream_groups, so the count is one less.
    // With three groups present, only 0 and 1 are valid and a presentation cannot name itself.
    const int64_t idx = e ? whole_index(e->value, static_cast<int64_t>(oc->nb_stream_groups) - 1) : -1;
    // The order of the test matters: a negative idx must stop it before the array is read.
    if (idx < 0 || oc->stream_groups[idx]->type != AV_STREAM_GROUP_PARAMS_IAMF_AUDIO_ELEMENT) {
      ff_log(log_ctx(mux), AV_LOG_ERROR,
             "Invalid or missing stream group index in submix element specification \"%s\"\n", subtoken);
      return AVERROR(EINVAL);
    }
    AVIAMFSubmixElement *submix_element = av_iamf_submix_add_element(submix);
    if (!submix_element) {
      ff_log(log_ctx(mux), AV_LOG_ERROR, "Error adding element to submix\n");
      return AVERROR(ENOMEM);
    }
    // "stg" gives a position in the list, but the element stores the group's id, which may differ
    // from it.
    submix_element->audio_element_id = static_cast<unsigned>(oc->stream_groups[idx]->id);
    submix_element->element_mix_config =
        av_iamf_param_definition_alloc(AV_IAMF_PARAMETER_DEFINITION_MIX_GAIN, 0, nullptr);
    if (!submix_element->element_mix_config) ret = AVERROR(ENOMEM);
    // "stg" has been used and is no option of the submix element, so it would be rejected as
    // unknown below if it stayed.
    av_dict_set(dict, "stg", nullptr, 0);
    av_opt_set_dict2(submix_element, dict, AV_OPT_SEARCH_CHILDREN);
  } else if (layout) {
    AVIAMFSubmixLayout *submix_layout = av_iamf_submix_add_layout(submix);
    if (!submix_layout) {
      ff_log(log_ctx(mux), AV_LOG_ERROR, "Error adding layout to submix\n");
      return AVERROR(ENOMEM);
    }
    av_opt_set_dict(submix_layout, dict);
  } else {
    // Searching the children lets the same entry also set options of output_mix_config, which the
    // caller allocates before it parses any entry.
    av_opt_set_dict2(submix, dict, AV_OPT_SEARCH_CHILDREN);
  }
  // Covers a failed allocation of the mix configuration above as well as any error left in ret,
  // before the leftover keys are judged.
  if (ret < 0) return ret;

  if (const AVDictionaryEntry *e = av_dict_iterate(*dict, nullptr)) {
    ff_log(log_ctx(mux), AV_LOG_FATAL, "Unknown submix key %s.\n", e->key);
    return AVERROR(EINVAL);
  }
  return 0;
}

// The submixes of an IAMF mix presentation: "submix=<entries>" separated
// by ",", the entries of one submix separated by "|".
int of_parse_iamf_submixes(Muxer *mux, AVStreamGroup *stg, char *ptr) {
  // Two tokenizers are nested here, so each needs its own saved position: ptr for the commas and
  // subptr for the bars. "submix=parameter_id=100|element=stg=0" is one outer token with two
  // entries, the first for the submix itself.
  AVIAMFMixPresentation *mix = stg->params.iamf_mix_presentation;
  AVDictionary *dict = nullptr;
  char *submix_str = nullptr;
  int ret = 0;

  for (const char *token = av_strtok(nullptr, ",", &ptr); token && ret >= 0; token = av_strtok(nullptr, ",", &ptr)) {
    skip_space(&ptr);
    const char *entries = after_prefix(token, "submix=");
    if (!entries) {
      ff_log(log_ctx(mux), AV_LOG_ERROR, "No submix in mix presentation specification \"%s\"\n", token);
      ret = AVERROR(EINVAL);
      break;
    }
    // The inner tokenizer writes zeros into its text. Splitting a copy keeps entries whole for the
    // message about missing elements.
    submix_str = av_strdup(entries);
    if (!submix_str) {
      ret = AVERROR(ENOMEM);
      break;
    }
    AVIAMFSubmix *submix = av_iamf_mix_presentation_add_submix(mix);
    if (!submix) {
      ff_log(log_ctx(mux), AV_LOG_ERROR, "Error adding submix to stream group %d\n", static_cast<int>(stg->index));
      ret = AVERROR(ENOMEM);
      break;
    }
    // Has to exist before the entries are read, since their options may be meant for it.
    submix->output_mix_config = av_iamf_param_definition_alloc(AV_IAMF_PARAMETER_DEFINITION_MIX_GAIN, 0, nullptr);
    if (!submix->output_mix_config) {
      ret = AVERROR(ENOMEM);
      break;
    }

    char *subptr = nullptr;
    for (const char *subtoken = av_strtok(submix_str, "|", &subptr); subtoken && ret >= 0;
         subtoken = av_strtok(nullptr, "|", &subptr)) {
      skip_space(&subptr);
      ret = of_parse_iamf_submix_entry(mux, submix, subtoken, &dict);
    }
    // Resets the pointer as well, so the av_free after the loop is harmless after a normal round
    // and still releases the copy when a round broke off early.
    av_freep(&submix_str);
    if (ret < 0) break;

    // Layouts and options alone do not make a submix; at least one audio element has to be mixed.
    if (!submix->nb_elements) {
      ff_log(log_ctx(mux), AV_LOG_ERROR, "No audio elements in submix specification \"%s\"\n", entries);
      ret = AVERROR(EINVAL);
    }
  }
  av_dict_free(&dict);
  av_free(submix_str);
  return ret;
}

// The "type" of a group, read as FFmpeg reads an option with named
// constants.
const AVOption kGroupTypeOptions[] = {
    {.name = "type",
     .help = "Set group type",
     .offset = static_cast<int>(offsetof(AVStreamGroup, type)),
     .type = AV_OPT_TYPE_INT,
     .default_val = {.i64 = 0},
     .min = 0,
     .max = INT_MAX,
     .flags = AV_OPT_FLAG_ENCODING_PARAM,
     .unit = "type"},
    {.name = "iamf_audio_element",
     .help = nullptr,
     .offset = 0,
     .type = AV_OPT_TYPE_CONST,
     .default_val = {.i64 = AV_STREAM_GROUP_PARAMS_IAMF_AUDIO_ELEMENT},
     .min = 0,
     .max = 0,
     .flags = 0,
     .unit = "type"},
    {.name = "iamf_mix_presentation",
     .help = nullptr,
     .offset = 0,
     .type = AV_OPT_TYPE_CONST,
     .default_val = {.i64 = AV_STREAM_GROUP_PARAMS_IAMF_MIX_PRESENTATION},
     .min = 0,
     .max = 0,
     .flags = 0,
     .unit = "type"},
    {},
};

// The object passed in is only a pointer to a class with no data behind it, so the name is fixed
// and the argument ignored.
const char *group_type_item_name(void *) { return "StreamGroupType"; }

// Exists so that av_opt_eval_int can look up the names above. No AVStreamGroup carries this class.
const AVClass kGroupTypeClass = {
    .class_name = "StreamGroupType",
    .item_name = group_type_item_name,
    .option = kGroupTypeOptions,
    .version = LIBAVUTIL_VERSION_INT,
};

// One -stream_group: token is the group's own description, ptr the text
// of its layers or submixes.
int of_parse_group_token(Muxer *mux, const char *token, char *ptr) {
  // Two dictionaries are used: dict keeps all entries for lookups, while tmp loses those the new
  // group accepts. A typical token is "type=iamf_audio_element:id=1:st=0:st=1", whose repeated
  // "st" is why AV_DICT_MULTIKEY is needed.
  AVFormatContext *oc = mux->fc;
  AVDictionary *dict = nullptr, *tmp = nullptr;
  int ret = av_dict_parse_string(&dict, token, "=", ":", AV_DICT_MULTIKEY);
  if (ret < 0) {
    ff_log(log_ctx(mux), AV_LOG_ERROR, "Error parsing group specification %s\n", token);
    av_dict_free(&dict);
    return ret;
  }

  int type = 0;
  AVStreamGroup *stg = nullptr;
  const AVDictionaryEntry *e = av_dict_get(dict, "type", nullptr, 0);
  if (!e) {
    ff_log(log_ctx(mux), AV_LOG_ERROR, "No type specified for Stream Group in \"%s\"\n", token);
    ret = AVERROR(EINVAL);
    goto end;
  }
  {
    // Sits in a block of its own because C++ forbids the earlier goto to jump over an initialised
    // variable that is still in scope at the label.
    const AVClass *pclass = &kGroupTypeClass;
    // Accepts a constant's name or a number. The value for "no type" can be evaluated but
    // describes no group, so it is turned into an error.
    ret = av_opt_eval_int(&pclass, kGroupTypeOptions, e->value, &type);
    if (!ret && type == AV_STREAM_GROUP_PARAMS_NONE) ret = AVERROR(EINVAL);
    if (ret < 0) {
      ff_log(log_ctx(mux), AV_LOG_ERROR, "Invalid group type \"%s\"\n", e->value);
      goto end;
    }
  }

  // The group takes the options it knows from its own copy.
  ret = av_dict_copy(&tmp, dict, 0);
  if (ret < 0) goto end;
  // The new group is appended to oc->stream_groups at once. Later errors leave it there to be
  // freed with the context, and later index checks have to allow for it.
  stg = avformat_stream_group_create(oc, static_cast<AVStreamGroupParamsType>(type), &tmp);
  if (!stg) {
    ret = AVERROR(ENOMEM);
    goto end;
  }

  // Passing the previous entry back makes av_dict_get continue behind it, so each "st" is visited
  // once.
  for (e = nullptr; (e = av_dict_get(dict, "st", e, 0));) {
    int64_t value;
    const int64_t idx = whole_index(e->value, oc->nb_streams, &value);
    if (idx < 0) {
      ff_log(log_ctx(mux), AV_LOG_ERROR, "Invalid stream index %" PRId64 "\n", value);
      ret = AVERROR(EINVAL);
      goto end;
    }
    // FFmpeg refuses a stream that the group already has, so naming one twice, or once by "st" and
    // again through "stg", ends with an error.
    ret = avformat_stream_group_add_stream(stg, oc->streams[idx]);
    if (ret < 0) goto end;
  }
  for (e = nullptr; (e = av_dict_get(dict, "stg", e, 0));) {
    // Groups made before this one.
    int64_t value;
    // The group itself is last in the list and is left out by the minus one: with two groups
    // present, only index 0 is accepted.
    const int64_t idx = whole_index(e->value, static_cast<int64_t>(oc->nb_stream_groups) - 1, &value);
    if (idx < 0) {
      ff_log(log_ctx(mux), AV_LOG_ERROR, "Invalid stream group index %" PRId64 "\n", value);
      ret = AVERROR(EINVAL);
      goto end;
    }
    // Takes over the other group's streams one by one; the group as such is not nested.
    for (unsigned i = 0; i < oc->stream_groups[idx]->nb_streams; i++) {
      ret = avformat_stream_group_add_stream(stg, oc->stream_groups[idx]->streams[i]);
      if (ret < 0) goto end;
    }
  }

  // The type chose which member of params was filled when the group was created, so each parser
  // may only run for its own type.
  switch (type) {
    case AV_STREAM_GROUP_PARAMS_IAMF_AUDIO_ELEMENT:
      ret = of_parse_iamf_audio_element_layers(mux, stg, ptr);
      break;
    case AV_STREAM_GROUP_PARAMS_IAMF_MIX_PRESENTATION:
      ret = of_parse_iamf_submixes(mux, stg, ptr);
      break;
    default:
      ff_log(log_ctx(mux), AV_LOG_FATAL, "Unknown group type %d.\n", type);
      ret = AVERROR(EINVAL);
      break;
  }
  if (ret < 0) goto end;

  // Nothing but stream and group entries may be left.
  av_dict_set(&tmp, "type", nullptr, 0);
  // The loop looks at tmp and not at dict, so keys that the group accepted, such as "id", no
  // longer appear. "type" was read separately and is removed first.
  for (e = nullptr; (e = av_dict_iterate(tmp, e));) {
    if (!std::strcmp(e->key, "st") || !std::strcmp(e->key, "stg")) continue;
    ff_log(log_ctx(mux), AV_LOG_FATAL, "Unknown group key %s.\n", e->key);
    ret = AVERROR(EINVAL);
    goto end;
  }
  // Success is reported as plain 0, whatever the last call returned.
  ret = 0;

end:
  av_dict_free(&dict);
  av_dict_free(&tmp);
  return ret;
}

}  // namespace

// Splits off the text before the first comma as the group's description; the rest goes on unsplit
// through ptr. An empty option gives no token and is passed over without an error.
int of_add_groups(Muxer *mux, TOptionsContext *o) {
  for (int i = 0; i < o->stream_groups.nb_opt; i++) {
    // "<group spec>,<layers or submixes>"
    char *str = av_strdup(NotNull(o->stream_groups.opt[i].u.str));
    if (!str) return AVERROR(ENOMEM);
    char *ptr = nullptr;
    int ret = 0;
    if (const char *token = av_strtok(str, ",", &ptr)) {
      skip_space(&ptr);
      ret = of_parse_group_token(mux, token, ptr);
    }
    // token and ptr both point into str, so it may be freed only after the parser has returned.
    av_free(str);
    if (ret < 0) return ret;
  }
  return 0;
}

// Manual mappings run first because they set the flags that decide about the automatic copies
// further down.
int copy_meta(Muxer *mux, TOptionsContext *o) {
  TCustomFFmpeg *owner = mux->Owner;
  AVFormatContext *oc = mux->fc;
  int global_manual = 0, streams_manual = 0, chapters_manual = 0;

  // -map_metadata: "<input>[<sep><input spec>]" for the entry's output spec.
  for (int i = 0; i < o->metadata_map.nb_opt; i++) {
    const TSpecifierOpt &entry = o->metadata_map.opt[i];
    const char *value = NotNull(entry.u.str);
    char *p = nullptr;
    // p stops behind the number. "0:s:a" gives input 0 and, after skipping one separator, the
    // specifier "s:a"; "-1" leaves p at the end, so the input specifier is empty.
    const int in_file_index = leading_int(value, &p);
    if (in_file_index >= owner->Fnb_input_files) {
      ff_log(log_ctx(mux), AV_LOG_FATAL, "Invalid input file index %d while processing metadata maps\n",
             in_file_index);
      return AVERROR(EINVAL);
    }
    // A negative index is allowed and gives a null context, which copy_metadata takes as "copy
    // nothing, but count as mapped".
    AVFormatContext *ic = in_file_index >= 0 ? owner->Finput_files[in_file_index]->ctx : nullptr;
    const int ret = copy_metadata(mux, ic, NotNull(entry.specifier), *p ? p + 1 : p, &global_manual,
                                  &streams_manual, &chapters_manual);
    if (ret < 0) return ret;
  }

  // Chapters: from the input -map_chapters names, or from the first input
  // that has any.
  int chapters_input = o->chapters_input_file;
  // INT_MAX asks for the automatic choice, while any other index that is too large is an error. A
  // negative one skips this block and copies no chapters.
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
    // Keys placed by a mapping stay, since existing entries are not overwritten.
    av_dict_copy(&oc->metadata, owner->Finput_files[0]->ctx->metadata, AV_DICT_DONT_OVERWRITE);
    // With a time limit the input's duration would no longer be true for the output. These
    // removals come before of_add_metadata, so a creation_time given with -metadata survives.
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
      // Streams without a direct input stream, such as filter graph outputs and attachments, have
      // no source to copy from.
      if (!ost->ist) continue;
      av_dict_copy(&ost->st->metadata, ost->ist->st->metadata, AV_DICT_DONT_OVERWRITE);
      if (ost->enc_ctx) av_dict_set(&ost->st->metadata, "encoder", nullptr, 0);
    }
  }
  return 0;
}

// Each known key is read and then deleted from dict, so the check at the end finds only "st"
// entries and mistakes. An example is "program_num=5:title=News:st=0:st=1".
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

    // Without program_num the number follows the option's position: the second -program gets 2.
    int progid = i + 1;
    const AVDictionaryEntry *e = av_dict_get(dict, "program_num", nullptr, 0);
    if (e) {
      // Read before the next line deletes the entry, as that also frees the text behind e->value.
      progid = leading_int(e->value);
      av_dict_set(&dict, "program_num", nullptr, 0);
    }

    // av_new_program returns the existing program if the number is already in use, so two options
    // with the same number fill one program.
    AVProgram *program = av_new_program(oc, progid);
    if (!program) {
      av_dict_free(&dict);
      return AVERROR(ENOMEM);
    }

    e = av_dict_get(dict, "title", nullptr, 0);
    if (e) {
      // av_dict_set makes its own copy of the value, so deleting the source entry right after is
      // fine. The result is checked only then, as both paths need the entry gone.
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

// Cuts the option text in two at the '=' in place, so afterwards it holds only the key. The list
// can therefore be gone through just once.
int of_add_metadata(POutputFile of, AVFormatContext *oc, TOptionsContext *o) {
  for (int i = 0; i < o->metadata.nb_opt; i++) {
    TSpecifierOpt &entry = o->metadata.opt[i];
    char *key = entry.u.str;
    // The first '=' separates, so "comment=a=b" sets the key "comment" to "a=b".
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
          // Flags of 0 let this value replace one copied from an input or set by an earlier entry;
          // a null value deletes the key.
          ret = av_dict_set(&oc->streams[j]->metadata, key, value, 0);
          if (ret < 0) return ret;
        }
      }
      // A specifier that matches no stream passes without a message.
      continue;
    }

    AVDictionary **m;
    switch (type) {
      case 'g':
        m = &oc->metadata;
        break;
      case 'c':
        // Counts the chapters of the output as they stand after copy_meta. If the output starts
        // late, chapter 0 here may be a later one of the input.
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

// Gathers the options and the sources' flags in one pass before choosing, because both the use of
// any manual option and the number of streams per type must be known first.
int set_dispositions(Muxer *mux, TOptionsContext *o) {
  AVFormatContext *ctx = mux->fc;
  // Per media type, offset by one so that an unknown type counts too.
  int nb_streams[AVMEDIA_TYPE_NB + 1] = {};
  bool have_default[AVMEDIA_TYPE_NB + 1] = {};
  auto slot = [](AVMediaType type) {
    // AVMEDIA_TYPE_UNKNOWN is -1, so it gets slot 0, video gets 1 and audio 2. A value outside the
    // range falls into slot 0 too and cannot index past the arrays.
    return type >= AVMEDIA_TYPE_UNKNOWN && type < AVMEDIA_TYPE_NB ? static_cast<int>(type) + 1 : 0;
  };

  const int n = mux->nb_streams;
  // Zeroed memory makes null mean "no option for this stream". One element is allocated even
  // without streams, so that a null result can only mean lack of memory.
  auto **dispositions = static_cast<const char **>(av_calloc(n ? static_cast<size_t>(n) : 1, sizeof(char *)));
  if (!dispositions) return AVERROR(ENOMEM);

  // The sources' dispositions first.
  bool have_manual = false;
  int ret = 0;
  for (int i = 0; i < n && ret >= 0; i++) {
    POutputStream ost = mux->streams[i];
    nb_streams[slot(ost->type_)]++;
    ret = MATCH_PER_STREAM_OPT("disposition_str", &dispositions[i], ctx, ost->st, o);
    // A single match on any stream turns off the automatic choice for the whole file.
    have_manual |= dispositions[i] != nullptr;
    if (ost->ist) {
      ost->st->disposition = ost->ist->st->disposition;
      if (ost->st->disposition & AV_DISPOSITION_DEFAULT) have_default[slot(ost->type_)] = true;
    }
  }

  if (ret >= 0 && have_manual) {
    // Given dispositions replace the copies, and nothing is chosen.
    for (int i = 0; i < n && ret >= 0; i++) {
      // Streams without an option of their own keep the disposition copied from their source.
      if (dispositions[i]) ret = av_opt_set(mux->streams[i]->st, "disposition", dispositions[i], 0);
    }
  } else if (ret >= 0) {
    // For each media type with several streams and none marked default,
    // the first that is not an attached picture.
    for (int i = 0; i < n; i++) {
      POutputStream ost = mux->streams[i];
      const int t = slot(ost->type_);
      // Two audio streams without a default get the first one marked, while a lone video stream
      // stays unmarked. An attached picture counts towards the number but is never chosen, so a
      // cover and one real video make the video the default.
      if (nb_streams[t] < 2 || have_default[t] || (ost->st->disposition & AV_DISPOSITION_ATTACHED_PIC)) continue;
      ost->st->disposition |= AV_DISPOSITION_DEFAULT;
      // Ends the search for this type, so the streams after it stay unmarked.
      have_default[t] = true;
    }
  }
  // Frees only the array; the strings belong to the options.
  av_freep(&dispositions);
  return ret < 0 ? ret : 0;
}

}  // namespace FFmpegMuxInit
}  // namespace quillon
