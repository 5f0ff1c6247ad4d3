// Which output streams an output file gets: streams for the unlabeled
// outputs of complex filter graphs, then the -map streams or one automatic
// pick per media type, then one stream per -attach file; then the subtitle
// heartbeat links between the file's streams.
#include <cinttypes>
#include <climits>
#include <cstring>
#include <string>

#include "AVCodecStubs.h"
#include "AVFormatStubs.h"
#include "AVUtilStubs.h"
#include "Assertions.h"
#include "CmdUtils.h"
#include "FFUtils.h"
#include "FFmpegMuxInit.h"
#include "FFmpegSched.h"
#include "FFmpegUtil.h"

namespace quillon {
inline namespace FFmpegMuxInit {

namespace {

void *log_ctx(Muxer *mux) { return static_cast<TOutputFile *>(mux); }

std::string err_text(int err) { return print_error(err); }

const char *media_type_name(AVMediaType type) {
  const char *s = av_get_media_type_string(type);
  return s ? s : "unknown";
}

bool discarded(PInputStream ist) { return ist->user_set_discard == AVDISCARD_ALL; }

constexpr int kTagAPIC = MKTAG('A', 'P', 'I', 'C');
constexpr int64_t kNewPacketsBonus = 100000000;
constexpr int64_t kDefaultBonus = 5000000;

// The bonuses of a candidate stream: it is seen to carry packets, and the
// input marks it as a default stream.
int64_t stream_bonus(const AVStream *st) {
  return kNewPacketsBonus * !!(st->event_flags & AVSTREAM_EVENT_FLAG_NEW_PACKETS) +
         kDefaultBonus * !!(st->disposition & AV_DISPOSITION_DEFAULT);
}

// Video: the highest resolution, an input's default stream and a stream that
// carries packets first; attached pictures only for formats that store
// them as such. Scores are 64-bit: sizes come from the media.
int map_auto_video(Muxer *mux, TOptionsContext *o) {
  TCustomFFmpeg *Self = mux->Owner;
  AVFormatContext *oc = mux->fc;
  if (av_guess_codec(oc->oformat, nullptr, oc->url, nullptr, AVMEDIA_TYPE_VIDEO) == AV_CODEC_ID_NONE) return 0;

  const int qcr = avformat_query_codec(oc->oformat, oc->oformat->video_codec, 0);
  PInputStream best_ist = nullptr;
  int64_t best_score = 0;
  for (int j = 0; j < Self->Fnb_input_files; j++) {
    PInputFile ifile = Self->Finput_files[j];
    PInputStream file_best_ist = nullptr;
    int64_t file_best_score = 0;
    for (int i = 0; i < ifile->nb_streams; i++) {
      PInputStream ist = ifile->streams[i];
      const AVStream *st = ist->st;
      if (discarded(ist) || st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) continue;
      const bool attached_pic = st->disposition & AV_DISPOSITION_ATTACHED_PIC;
      int64_t score = int64_t(st->codecpar->width) * st->codecpar->height + stream_bonus(st);
      if (qcr != kTagAPIC && attached_pic) score = 1;
      if (score > file_best_score) {
        if (qcr == kTagAPIC && !attached_pic) continue;
        file_best_score = score;
        file_best_ist = ist;
      }
    }
    if (!file_best_ist) continue;
    const int disposition = file_best_ist->st->disposition;
    if (qcr == kTagAPIC || !(disposition & AV_DISPOSITION_ATTACHED_PIC))
      file_best_score -= kDefaultBonus * !!(disposition & AV_DISPOSITION_DEFAULT);
    if (file_best_score > best_score) {
      best_score = file_best_score;
      best_ist = file_best_ist;
    }
  }
  if (best_ist) return ost_add(mux, o, AVMEDIA_TYPE_VIDEO, best_ist, nullptr, nullptr);
  return 0;
}

// Audio: the most channels, an input's default stream and a stream that
// carries packets first.
int map_auto_audio(Muxer *mux, TOptionsContext *o) {
  TCustomFFmpeg *Self = mux->Owner;
  AVFormatContext *oc = mux->fc;
  if (av_guess_codec(oc->oformat, nullptr, oc->url, nullptr, AVMEDIA_TYPE_AUDIO) == AV_CODEC_ID_NONE) return 0;

  PInputStream best_ist = nullptr;
  int64_t best_score = 0;
  for (int j = 0; j < Self->Fnb_input_files; j++) {
    PInputFile ifile = Self->Finput_files[j];
    PInputStream file_best_ist = nullptr;
    int64_t file_best_score = 0;
    for (int i = 0; i < ifile->nb_streams; i++) {
      PInputStream ist = ifile->streams[i];
      const AVStream *st = ist->st;
      if (discarded(ist) || st->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
      const int64_t score = int64_t(st->codecpar->ch_layout.nb_channels) + stream_bonus(st);
      if (score > file_best_score) {
        file_best_score = score;
        file_best_ist = ist;
      }
    }
    if (!file_best_ist) continue;
    file_best_score -= kDefaultBonus * !!(file_best_ist->st->disposition & AV_DISPOSITION_DEFAULT);
    if (file_best_score > best_score) {
      best_score = file_best_score;
      best_ist = file_best_ist;
    }
  }
  if (best_ist) return ost_add(mux, o, AVMEDIA_TYPE_AUDIO, best_ist, nullptr, nullptr);
  return 0;
}

// Subtitles: the first stream the output can take, text to text or bitmap
// to bitmap, or any when a subtitle codec is named.
int map_auto_subtitle(Muxer *mux, TOptionsContext *o) {
  TCustomFFmpeg *Self = mux->Owner;
  AVFormatContext *oc = mux->fc;
  const char *subtitle_codec_name = opt_match_per_type_str(&o->codec_names, 's');
  const AVCodec *output_codec = avcodec_find_encoder(oc->oformat->subtitle_codec);
  if (!output_codec && !subtitle_codec_name) return 0;

  const int props_mask = AV_CODEC_PROP_TEXT_SUB | AV_CODEC_PROP_BITMAP_SUB;
  const AVCodecDescriptor *output_descriptor = output_codec ? avcodec_descriptor_get(output_codec->id) : nullptr;
  const int output_props = output_descriptor ? output_descriptor->props & props_mask : 0;
  for (PInputStream ist = Self->ist_iter(nullptr); ist; ist = Self->ist_iter(ist)) {
    if (ist->st->codecpar->codec_type != AVMEDIA_TYPE_SUBTITLE || discarded(ist)) continue;
    const AVCodecDescriptor *input_descriptor = avcodec_descriptor_get(ist->st->codecpar->codec_id);
    const int input_props = input_descriptor ? input_descriptor->props & props_mask : 0;
    // A stream with neither property (such as teletext) goes to any
    // subtitle encoder, and any stream to an encoder with neither.
    if (subtitle_codec_name || (input_props & output_props) ||
        (input_descriptor && output_descriptor && (!input_descriptor->props || !output_descriptor->props)))
      return ost_add(mux, o, AVMEDIA_TYPE_SUBTITLE, ist, nullptr, nullptr);
  }
  return 0;
}

// Data: every stream whose codec is the output format's data codec.
int map_auto_data(Muxer *mux, TOptionsContext *o) {
  TCustomFFmpeg *Self = mux->Owner;
  AVFormatContext *oc = mux->fc;
  const AVCodecID codec_id = av_guess_codec(oc->oformat, nullptr, oc->url, nullptr, AVMEDIA_TYPE_DATA);
  if (codec_id == AV_CODEC_ID_NONE) return 0;
  for (PInputStream ist = Self->ist_iter(nullptr); ist; ist = Self->ist_iter(ist)) {
    if (discarded(ist)) continue;
    if (ist->st->codecpar->codec_type == AVMEDIA_TYPE_DATA && ist->st->codecpar->codec_id == codec_id) {
      const int ret = ost_add(mux, o, AVMEDIA_TYPE_DATA, ist, nullptr, nullptr);
      if (ret < 0) return ret;
    }
  }
  return 0;
}

POutputFilter find_labeled_output(TCustomFFmpeg *Self, const char *label, PFilterGraph *pfg) {
  for (int j = 0; j < Self->Fnb_filtergraphs; j++) {
    PFilterGraph fg = Self->Ffiltergraphs[j];
    for (int k = 0; k < fg->nb_outputs; k++) {
      const char *linklabel = fg->outputs[k]->linklabel;
      if (linklabel && std::strcmp(linklabel, label) == 0) {
        *pfg = fg;
        return fg->outputs[k];
      }
    }
  }
  return nullptr;
}

bool type_disabled(const TOptionsContext *o, AVMediaType type) {
  switch (type) {
    case AVMEDIA_TYPE_VIDEO: return o->video_disable;
    case AVMEDIA_TYPE_AUDIO: return o->audio_disable;
    case AVMEDIA_TYPE_SUBTITLE: return o->subtitle_disable;
    case AVMEDIA_TYPE_DATA: return o->data_disable;
    default: return false;
  }
}

int map_manual(Muxer *mux, TOptionsContext *o, const TStreamMap *map) {
  TCustomFFmpeg *Self = mux->Owner;
  if (map->disabled) return 0;

  if (map->linklabel) {
    PFilterGraph fg = nullptr;
    POutputFilter ofilter = find_labeled_output(Self, map->linklabel, &fg);
    if (!ofilter) {
      ff_log(log_ctx(mux), AV_LOG_FATAL,
             "Output with label '%s' does not exist in any defined filter graph, or was already used "
             "elsewhere.\n",
             map->linklabel);
      return AVERROR(EINVAL);
    }
    ff_log(log_ctx(mux), AV_LOG_VERBOSE,
           "Creating output stream from an explicitly mapped complex filtergraph %d, output [%s]\n", fg->index,
           map->linklabel);
    return ost_add(mux, o, ofilter->type_, nullptr, ofilter, nullptr);
  }

  // The map option checked both indexes against the inputs opened before.
  QUILLON_ASSERT(map->file_index >= 0 && map->file_index < Self->Fnb_input_files, "FFmpegMuxInit");
  PInputFile ifile = Self->Finput_files[map->file_index];
  QUILLON_ASSERT(map->stream_index >= 0 && map->stream_index < ifile->nb_streams, "FFmpegMuxInit");
  PInputStream ist = ifile->streams[map->stream_index];
  if (discarded(ist)) {
    ff_log(log_ctx(mux), AV_LOG_FATAL, "Stream #%d:%d is disabled and cannot be mapped.\n", map->file_index,
           map->stream_index);
    return AVERROR(EINVAL);
  }
  const AVMediaType type = ist->st->codecpar->codec_type;
  if (type_disabled(o, type)) return 0;

  if (type == AVMEDIA_TYPE_UNKNOWN && !Self->Fcopy_unknown_streams) {
    ff_log(log_ctx(mux), Self->Fignore_unknown_streams ? AV_LOG_WARNING : AV_LOG_FATAL,
           "Cannot map stream #%d:%d - unsupported type.\n", map->file_index, map->stream_index);
    if (!Self->Fignore_unknown_streams) {
      ff_log(log_ctx(mux), AV_LOG_FATAL,
             "If you want unsupported types ignored instead of failing, please use the -ignore_unknown option\n"
             "If you want them copied, please use -copy_unknown\n");
      return AVERROR(EINVAL);
    }
    return 0;
  }
  return ost_add(mux, o, type, ist, nullptr, nullptr);
}

// The tag "filename" of an attachment: the name after its last '/', or after
// its last '\' when it has no '/', else the whole name.
const char *attachment_base_name(const char *name) {
  const char *p = std::strrchr(name, '/');
  if (!p) p = std::strrchr(name, '\\');
  return p ? p + 1 : name;
}

// The whole content of one attachment file, read through the task's read
// interrupt callback, with AV_INPUT_BUFFER_PADDING_SIZE zero bytes after it.
int read_attachment(Muxer *mux, const char *name, uint8_t **pdata, int64_t *plen) {
  TCustomFFmpeg *Self = mux->Owner;
  AVIOContext *pb = nullptr;
  Self->FLastRead = av_gettime_relative();
  int err = avio_open2(&pb, name, AVIO_FLAG_READ, &Self->FReadCallback, nullptr);
  if (err < 0) {
    ff_log(log_ctx(mux), AV_LOG_FATAL, "Could not open attachment file %s.\n", name);
    return err;
  }

  uint8_t *data = nullptr;
  const int64_t len = avio_size(pb);
  if (len <= 0) {
    ff_log(log_ctx(mux), AV_LOG_FATAL, "Could not get size of the attachment %s.\n", name);
    err = len ? static_cast<int>(len) : AVERROR_INVALIDDATA;
  } else if (len > INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE) {
    ff_log(log_ctx(mux), AV_LOG_FATAL, "Attachment %s too large.\n", name);
    err = AVERROR(ERANGE);
  } else if (!(data = static_cast<uint8_t *>(av_malloc(static_cast<size_t>(len) + AV_INPUT_BUFFER_PADDING_SIZE)))) {
    err = AVERROR(ENOMEM);
  } else {
    Self->FLastRead = av_gettime_relative();
    err = avio_read(pb, data, static_cast<int>(len));
    if (err < 0) {
      ff_log(log_ctx(mux), AV_LOG_FATAL, "Error reading attachment file %s: %s\n", name, err_text(err));
    } else if (err != len) {
      ff_log(log_ctx(mux), AV_LOG_FATAL, "Could not read all %" PRId64 " bytes for attachment file %s\n", len,
             name);
      err = AVERROR(EIO);
    }
  }
  avio_closep(&pb);
  if (err < 0) {
    av_free(data);
    return err;
  }
  std::memset(data + len, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  *pdata = data;
  *plen = len;
  return 0;
}

int of_add_attachments(Muxer *mux, TOptionsContext *o) {
  for (int i = 0; i < o->nb_attachments; i++) {
    const char *name = o->attachments[i];
    uint8_t *attachment = nullptr;
    int64_t len = 0;
    int err = read_attachment(mux, name, &attachment, &len);
    if (err < 0) return err;

    ff_log(log_ctx(mux), AV_LOG_VERBOSE, "Creating attachment stream from file %s\n", name);
    char *attachment_filename = av_strdup(name);
    if (!attachment_filename) {
      av_free(attachment);
      return AVERROR(ENOMEM);
    }

    POutputStream ost = nullptr;
    err = ost_add(mux, o, AVMEDIA_TYPE_ATTACHMENT, nullptr, nullptr, &ost);
    if (err < 0) {
      av_free(attachment_filename);
      av_free(attachment);
      return err;
    }

    ost->attachment_filename = attachment_filename;
    ost->par_in->extradata = attachment;
    ost->par_in->extradata_size = static_cast<int>(len);
    err = av_dict_set(&ost->st->metadata, "filename", attachment_base_name(name), AV_DICT_DONT_OVERWRITE);
    if (err < 0) return err;
  }
  return 0;
}

// Streams taken from complex filter graphs without a label; their types are
// then left out of the automatic picks.
int add_unlabeled_filter_outputs(Muxer *mux, TOptionsContext *o, int *auto_disable) {
  TCustomFFmpeg *Self = mux->Owner;
  for (int i = 0; i < Self->Fnb_filtergraphs; i++) {
    PFilterGraph fg = Self->Ffiltergraphs[i];
    for (int j = 0; j < fg->nb_outputs; j++) {
      POutputFilter ofilter = fg->outputs[j];
      if (ofilter->linklabel || ofilter->ost) continue;
      *auto_disable |= 1 << ofilter->type_;
      std::string line = Format("Creating output stream from unlabeled output of complex filtergraph %d.", fg->index);
      if (!o->nb_stream_maps)
        line += Format(" This overrides automatic %s mapping.", media_type_name(ofilter->type_));
      ff_log(log_ctx(mux), AV_LOG_VERBOSE, line + "\n");
      const int ret = ost_add(mux, o, ofilter->type_, nullptr, ofilter, nullptr);
      if (ret < 0) return ret;
    }
  }
  return 0;
}

// A stream that asks for heartbeats splits the subtitles of every encoded
// subtitle stream of the file whose input fixes subtitle durations.
int add_sub_heartbeats(Muxer *mux) {
  for (int i = 0; i < mux->nb_streams; i++) {
    MuxStream *src = ms_from_ost(mux->streams[i]);
    // An attachment carries no packets to give heartbeats: it is not a
    // stream of the scheduler's muxer.
    if (!src->fix_sub_duration_heartbeat || src->sch_idx < 0) continue;
    for (int j = 0; j < mux->nb_streams; j++) {
      MuxStream *dst = ms_from_ost(mux->streams[j]);
      if (src == dst || dst->type_ != AVMEDIA_TYPE_SUBTITLE || !dst->enc || !dst->ist ||
          !dst->ist->fix_sub_duration)
        continue;
      const int ret = sch_mux_sub_heartbeat_add(mux->sch, mux->sch_idx, static_cast<unsigned>(src->sch_idx),
                                                static_cast<unsigned>(dst->sch_idx_src));
      if (ret < 0) return ret;
    }
  }
  return 0;
}

using map_auto_func = int (*)(Muxer *, TOptionsContext *);

// The automatic picks in the order of their media types (video, audio, data,
// subtitle), as FFmpeg's tool makes them: the output stream indexes follow
// this order.
struct AutoPick {
  AVMediaType type;
  map_auto_func func;
};
constexpr AutoPick kAutoPicks[] = {
    {AVMEDIA_TYPE_VIDEO, map_auto_video},
    {AVMEDIA_TYPE_AUDIO, map_auto_audio},
    {AVMEDIA_TYPE_DATA, map_auto_data},
    {AVMEDIA_TYPE_SUBTITLE, map_auto_subtitle},
};

}  // namespace

int create_streams(Muxer *mux, TOptionsContext *o) {
  TCustomFFmpeg *Self = mux->Owner;
  int auto_disable = o->video_disable * (1 << AVMEDIA_TYPE_VIDEO) | o->audio_disable * (1 << AVMEDIA_TYPE_AUDIO) |
                     o->subtitle_disable * (1 << AVMEDIA_TYPE_SUBTITLE) |
                     o->data_disable * (1 << AVMEDIA_TYPE_DATA);

  int ret = add_unlabeled_filter_outputs(mux, o, &auto_disable);
  if (ret < 0) return ret;

  if (!o->nb_stream_maps) {
    ff_log(log_ctx(mux), AV_LOG_VERBOSE, "No explicit maps, mapping streams automatically...\n");
    for (const AutoPick &pick : kAutoPicks) {
      if (auto_disable & (1 << pick.type)) continue;
      ret = pick.func(mux, o);
      if (ret < 0) return ret;
    }
  } else {
    ff_log(log_ctx(mux), AV_LOG_VERBOSE, "Adding streams from explicit maps...\n");
    for (int i = 0; i < o->nb_stream_maps; i++) {
      ret = map_manual(mux, o, &o->stream_maps[i]);
      if (ret < 0) return ret;
    }
  }

  ret = of_add_attachments(mux, o);
  if (ret < 0) return ret;

  ret = add_sub_heartbeats(mux);
  if (ret < 0) return ret;

  AVFormatContext *oc = mux->fc;
  if (!oc->nb_streams && !(oc->oformat->flags & AVFMT_NOSTREAMS)) {
    av_dump_format(oc, Self->Fnb_output_files - 1, oc->url, 1);
    ff_log(log_ctx(mux), AV_LOG_ERROR, "Output file does not contain any stream\n");
    return AVERROR(EINVAL);
  }
  return 0;
}

}  // namespace FFmpegMuxInit
}  // namespace quillon
