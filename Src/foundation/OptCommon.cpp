#include "OptCommon.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "AVCodecStubs.h"
#include "AVDeviceStubs.h"
#include "AVFilterStubs.h"
#include "AVFormatStubs.h"
#include "AVUtilStubs.h"
#include "FFLoad.h"
#include "FFmpegHeaders.h"
#include "MyUtils.h"
#include "SwScaleStubs.h"
#include "SysUtils.h"

namespace quillon {
inline namespace OptCommon {

namespace {

// Appends to a list between BeginUpdate and EndUpdate, the latter also when
// an exception passes.
class TListUpdate {
 public:
  explicit TListUpdate(TStrings &list) : FList(list) { FList.BeginUpdate(); }
  ~TListUpdate() { FList.EndUpdate(); }
  TListUpdate(const TListUpdate &) = delete;
  TListUpdate &operator=(const TListUpdate &) = delete;

 private:
  TStrings &FList;
};

const char *NotNull(const char *s) { return s ? s : ""; }

// FFmpeg's text for an error code.
std::string ErrorText(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
  if (!av_strerror || av_strerror(err, buf, sizeof(buf)) < 0) return Format("Error number %d occurred", err);
  return buf;
}

char get_media_type_char(AVMediaType type) {
  switch (type) {
    case AVMEDIA_TYPE_VIDEO:
      return 'V';
    case AVMEDIA_TYPE_AUDIO:
      return 'A';
    case AVMEDIA_TYPE_DATA:
      return 'D';
    case AVMEDIA_TYPE_SUBTITLE:
      return 'S';
    case AVMEDIA_TYPE_ATTACHMENT:
      return 'T';
    default:
      return '?';
  }
}

// The codecs of one id and kind, walking FFmpeg's codec iteration from where
// iter stands.
const AVCodec *next_codec_for_id(AVCodecID id, void **iter, bool encoder) {
  while (const AVCodec *c = av_codec_iterate(iter)) {
    if (c->id == id && (encoder ? av_codec_is_encoder(c) : av_codec_is_decoder(c))) return c;
  }
  return nullptr;
}

// The codec descriptors ordered by media type, then by name.
std::vector<const AVCodecDescriptor *> get_codecs_sorted() {
  std::vector<const AVCodecDescriptor *> codecs;
  for (const AVCodecDescriptor *desc = nullptr; (desc = avcodec_descriptor_next(desc));) codecs.push_back(desc);
  std::stable_sort(codecs.begin(), codecs.end(), [](const AVCodecDescriptor *a, const AVCodecDescriptor *b) {
    if (a->type != b->type) return a->type < b->type;
    return std::strcmp(a->name, b->name) < 0;
  });
  return codecs;
}

std::string print_codecs_for_id(AVCodecID id, bool encoder) {
  std::string s = encoder ? " (encoders:" : " (decoders:";
  void *iter = nullptr;
  while (const AVCodec *codec = next_codec_for_id(id, &iter, encoder)) {
    s += ' ';
    s += codec->name;
  }
  return s + ")";
}

// True when some codec of the id and kind is named differently from the
// descriptor.
bool has_other_name(const AVCodecDescriptor *desc, bool encoder) {
  void *iter = nullptr;
  while (const AVCodec *codec = next_codec_for_id(desc->id, &iter, encoder))
    if (std::strcmp(codec->name, desc->name) != 0) return true;
  return false;
}

int print_codecs(TStrings &list, bool encoder) {
  TListUpdate update(list);
  std::vector<const AVCodecDescriptor *> codecs = get_codecs_sorted();
  if (codecs.empty()) return 0;
  list.Add(encoder ? "Encoders:" : "Decoders:");
  for (const char *line : {" V..... = Video", " A..... = Audio", " S..... = Subtitle",
                           " .F.... = Frame-level multithreading", " ..S... = Slice-level multithreading",
                           " ...X.. = Codec is experimental", " ....B. = Supports draw_horiz_band",
                           " .....D = Supports direct rendering method 1", " ------"})
    list.Add(line);
  for (const AVCodecDescriptor *desc : codecs) {
    void *iter = nullptr;
    while (const AVCodec *codec = next_codec_for_id(desc->id, &iter, encoder)) {
      int caps = codec->capabilities;
      std::string s = Format(" %c%c%c%c%c%c %-20s", get_media_type_char(desc->type),
                             (caps & AV_CODEC_CAP_FRAME_THREADS) ? 'F' : '.',
                             (caps & AV_CODEC_CAP_SLICE_THREADS) ? 'S' : '.',
                             (caps & AV_CODEC_CAP_EXPERIMENTAL) ? 'X' : '.',
                             (caps & AV_CODEC_CAP_DRAW_HORIZ_BAND) ? 'B' : '.', (caps & AV_CODEC_CAP_DR1) ? 'D' : '.',
                             codec->name);
      if (codec->long_name) s += Format(" %s", codec->long_name);
      if (std::strcmp(codec->name, desc->name) != 0) s += Format(" (codec %s)", desc->name);
      list.Add(s);
    }
  }
  return static_cast<int>(codecs.size());
}

bool is_device(const AVClass *avclass) {
  if (!avclass) return false;
  return avclass->category >= AV_CLASS_CATEGORY_DEVICE_VIDEO_OUTPUT &&
         avclass->category <= AV_CLASS_CATEGORY_DEVICE_INPUT;
}

enum TShowFormats { SHOW_DEFAULT, SHOW_DEMUXERS, SHOW_MUXERS };

// Names in ascending byte order without repeats: each pass looks for the
// smallest name above the last one among the muxers, then the demuxers.
int show_formats_devices(TStrings &list, bool device_only, TShowFormats muxdemuxers) {
  TListUpdate update(list);
  const char *placeholder = device_only ? "" : ".";
  list.Add(device_only ? "Devices:" : "Formats:");
  list.Add(Format(" D.%s = Demuxing supported", placeholder));
  list.Add(Format(" .E%s = Muxing supported", placeholder));
  if (!device_only) list.Add(" ..d = Is a device");
  list.Add(" ---");

  int count = 0;
  std::string last_name = "000";
  for (;;) {
    bool decode = false, encode = false, device = false;
    const char *name = nullptr;
    const char *long_name = nullptr;
    if (muxdemuxers != SHOW_DEMUXERS) {
      void *opaque = nullptr;
      while (const AVOutputFormat *ofmt = av_muxer_iterate(&opaque)) {
        bool is_dev = is_device(ofmt->priv_class);
        if (!is_dev && device_only) continue;
        if ((!name || std::strcmp(ofmt->name, name) < 0) && std::strcmp(ofmt->name, last_name.c_str()) > 0) {
          name = ofmt->name;
          long_name = ofmt->long_name;
          encode = true;
          device = is_dev;
        }
      }
    }
    if (muxdemuxers != SHOW_MUXERS) {
      void *opaque = nullptr;
      while (const AVInputFormat *ifmt = av_demuxer_iterate(&opaque)) {
        bool is_dev = is_device(ifmt->priv_class);
        if (!is_dev && device_only) continue;
        if ((!name || std::strcmp(ifmt->name, name) < 0) && std::strcmp(ifmt->name, last_name.c_str()) > 0) {
          name = ifmt->name;
          long_name = ifmt->long_name;
          encode = false;
          device = is_dev;
        }
        if (name && std::strcmp(ifmt->name, name) == 0) {
          decode = true;
          device = is_dev;
        }
      }
    }
    if (!name) break;
    last_name = name;
    std::string s = Format(" %c%c%s %-15s", decode ? 'D' : ' ', encode ? 'E' : ' ',
                           device_only ? "" : (device ? "d" : " "), name);
    if (long_name) s += Format(" %s", long_name);
    list.Add(s);
    ++count;
  }
  return count;
}

// The pad description of a filter: one media-type letter per pad, or 'N'
// (dynamic) or '|' (source or sink) when there is none.
std::string filter_pads(const AVFilter *filter, bool output) {
  std::string s;
  const AVFilterPad *pads = output ? filter->outputs : filter->inputs;
  unsigned nb_pads = avfilter_filter_pad_count(filter, output ? 1 : 0);
  for (unsigned j = 0; j < nb_pads; j++) s += get_media_type_char(avfilter_pad_get_type(pads, static_cast<int>(j)));
  if (nb_pads == 0) {
    int dynamic = output ? AVFILTER_FLAG_DYNAMIC_OUTPUTS : AVFILTER_FLAG_DYNAMIC_INPUTS;
    s += (filter->flags & dynamic) ? 'N' : '|';
  }
  return s;
}

void print_device_list(TStrings &list, const AVDeviceInfoList *device_list) {
  for (int i = 0; i < device_list->nb_devices; i++) {
    const AVDeviceInfo *device = device_list->devices[i];
    std::string s = Format("%s %s [%s] (", device_list->default_device == i ? "*" : " ",
                           NotNull(device->device_name), NotNull(device->device_description));
    if (device->nb_media_types > 0) {
      for (int j = 0; j < device->nb_media_types; ++j) {
        const char *media_type = av_get_media_type_string(device->media_types[j]);
        if (j > 0) s += ", ";
        s += media_type ? media_type : "unknown";
      }
    } else {
      s += "none";
    }
    list.Add(s + ")");
  }
}

// Splits "name[,options]" into the device name and its options.
int show_sinks_sources_parse_arg(const std::string &device, std::string &dev, AVDictionary **opts) {
  size_t comma = device.find(',');
  dev = device.substr(0, comma);
  if (comma != std::string::npos) {
    std::string opts_str = device.substr(comma + 1);
    if (!opts_str.empty()) {
      int ret = av_dict_parse_string(opts, opts_str.c_str(), "=", ":", 0);
      if (ret < 0) {
        dev.clear();
        return ret;
      }
    }
  }
  return 0;
}

void add_device_explanation(TStrings &list, const std::string &device) {
  if (!device.empty()) return;
  list.Add("");
  list.Add("Device name is not provided.");
  list.Add("You can pass devicename[,opt1=val1[,opt2=val2...]] as an argument.");
  list.Add("");
}

void print_device_sources(TStrings &list, const AVInputFormat *fmt, AVDictionary *opts) {
  if (!fmt || !fmt->priv_class || !AV_IS_INPUT_DEVICE(fmt->priv_class->category)) return;
  list.Add(Format("Auto-detected sources for %s:", fmt->name));
  AVDeviceInfoList *device_list = nullptr;
  int ret = avdevice_list_input_sources(fmt, nullptr, opts, &device_list);
  if (ret < 0)
    list.Add(Format("Cannot list sources: %s", ErrorText(ret)));
  else
    print_device_list(list, device_list);
  avdevice_free_list_devices(&device_list);
}

void print_device_sinks(TStrings &list, const AVOutputFormat *fmt, AVDictionary *opts) {
  if (!fmt || !fmt->priv_class || !AV_IS_OUTPUT_DEVICE(fmt->priv_class->category)) return;
  list.Add(Format("Auto-detected sinks for %s:", fmt->name));
  AVDeviceInfoList *device_list = nullptr;
  int ret = avdevice_list_output_sinks(fmt, nullptr, opts, &device_list);
  if (ret < 0)
    list.Add(Format("Cannot list sinks: %s", ErrorText(ret)));
  else
    print_device_list(list, device_list);
  avdevice_free_list_devices(&device_list);
}

// Frees an option dictionary when it goes out of scope.
struct TDictHolder {
  AVDictionary *d = nullptr;
  ~TDictHolder() {
    if (d && av_dict_free) av_dict_free(&d);
  }
};

// Restores FFmpeg's log level when it goes out of scope.
class TLogLevelScope {
 public:
  explicit TLogLevelScope(int level) : FSaved(av_log_get_level()) { av_log_set_level(level); }
  ~TLogLevelScope() { av_log_set_level(FSaved); }
  TLogLevelScope(const TLogLevelScope &) = delete;
  TLogLevelScope &operator=(const TLogLevelScope &) = delete;

 private:
  int FSaved;
};

void print_lib_info(TStrings &list, TLibrary lib, const char *name, int flags) {
  const char *indent = (flags & INDENT) ? "  " : "";
  if (flags & SHOW_VERSION) {
    unsigned build = static_cast<unsigned>(FFLoader->GetLibBuildVer(lib));
    unsigned file = static_cast<unsigned>(FFLoader->GetLibFileVer(lib));
    list.Add(Format("%slib%-11s %2d.%3d.%3d / %2d.%3d.%3d", indent, name, build >> 16, (build >> 8) & 0xFF,
                    build & 0xFF, file >> 16, (file >> 8) & 0xFF, file & 0xFF));
  }
  if (flags & SHOW_CONFIG)
    list.Add(Format("%s%-11s configuration: %s", indent, name, FFLoader->GetLibConfiguration(lib)));
}

}  // namespace

// ---------------------------------------------------------------------------
// Listings

int show_codecs(TStrings &list) {
  TListUpdate update(list);
  std::vector<const AVCodecDescriptor *> codecs = get_codecs_sorted();
  if (codecs.empty()) return 0;
  for (const char *line :
       {"Codecs:", " D..... = Decoding supported", " .E.... = Encoding supported", " ..V... = Video codec",
        " ..A... = Audio codec", " ..S... = Subtitle codec", " ..D... = Data codec", " ..T... = Attachment codec",
        " ...I.. = Intra frame-only codec", " ....L. = Lossy compression", " .....S = Lossless compression",
        " -------"})
    list.Add(line);
  for (const AVCodecDescriptor *desc : codecs) {
    void *iter = nullptr;
    bool has_decoder = next_codec_for_id(desc->id, &iter, false) != nullptr;
    iter = nullptr;
    bool has_encoder = next_codec_for_id(desc->id, &iter, true) != nullptr;
    std::string s = Format(" %c%c%c%c%c%c %-20s", has_decoder ? 'D' : '.', has_encoder ? 'E' : '.',
                           get_media_type_char(desc->type), (desc->props & AV_CODEC_PROP_INTRA_ONLY) ? 'I' : '.',
                           (desc->props & AV_CODEC_PROP_LOSSY) ? 'L' : '.',
                           (desc->props & AV_CODEC_PROP_LOSSLESS) ? 'S' : '.', desc->name);
    if (desc->long_name) s += Format(" %s", desc->long_name);
    if (has_other_name(desc, false)) s += print_codecs_for_id(desc->id, false);
    if (has_other_name(desc, true)) s += print_codecs_for_id(desc->id, true);
    list.Add(s);
  }
  return static_cast<int>(codecs.size());
}

int show_decoders(TStrings &list) { return print_codecs(list, false); }
int show_encoders(TStrings &list) { return print_codecs(list, true); }

int show_bsfs(TStrings &list) {
  TListUpdate update(list);
  list.Add("Bitstream filters:");
  int count = 0;
  void *opaque = nullptr;
  while (const AVBitStreamFilter *bsf = av_bsf_iterate(&opaque)) {
    list.Add(bsf->name);
    ++count;
  }
  return count;
}

int show_protocols(TStrings &list) {
  TListUpdate update(list);
  int count = 0;
  list.Add("Supported file protocols:");
  for (int output = 0; output <= 1; ++output) {
    list.Add(output ? "Output:" : "Input:");
    void *opaque = nullptr;
    while (const char *name = avio_enum_protocols(&opaque, output)) {
      list.Add(Format("  %s", name));
      ++count;
    }
  }
  return count;
}

int show_filters(TStrings &list) {
  TListUpdate update(list);
  for (const char *line : {"Filters:", "  T.. = Timeline support", "  .S. = Slice threading", "  ..C = Command support",
                           "  A = Audio input/output", "  V = Video input/output",
                           "  N = Dynamic number and/or type of input/output", "  | = Source or sink filter"})
    list.Add(line);
  int count = 0;
  void *opaque = nullptr;
  while (const AVFilter *filter = av_filter_iterate(&opaque)) {
    std::string descr = filter_pads(filter, false) + "->" + filter_pads(filter, true);
    bool timeline = filter->flags & (AVFILTER_FLAG_SUPPORT_TIMELINE_GENERIC | AVFILTER_FLAG_SUPPORT_TIMELINE_INTERNAL);
    list.Add(Format(" %c%c%c %-18s%-10s %s", timeline ? 'T' : '.',
                    (filter->flags & AVFILTER_FLAG_SLICE_THREADS) ? 'S' : '.', filter->process_command ? 'C' : '.',
                    filter->name, descr, NotNull(filter->description)));
    ++count;
  }
  return count;
}

int show_formats(TStrings &list) { return show_formats_devices(list, false, SHOW_DEFAULT); }
int show_muxers(TStrings &list) { return show_formats_devices(list, false, SHOW_MUXERS); }
int show_demuxers(TStrings &list) { return show_formats_devices(list, false, SHOW_DEMUXERS); }
int show_devices(TStrings &list) { return show_formats_devices(list, true, SHOW_DEFAULT); }

int show_pix_fmts(TStrings &list) {
  TListUpdate update(list);
  for (const char *line :
       {"Pixel formats:", "I.... = Supported Input  format for conversion",
        ".O... = Supported Output format for conversion", "..H.. = Hardware accelerated format",
        "...P. = Paletted format", "....B = Bitstream format",
        "FLAGS NAME            NB_COMPONENTS BITS_PER_PIXEL BIT_DEPTHS", "-----"})
    list.Add(line);
  int count = 0;
  for (const AVPixFmtDescriptor *desc = nullptr; (desc = av_pix_fmt_desc_next(desc));) {
    AVPixelFormat pix_fmt = av_pix_fmt_desc_get_id(desc);
    std::string s = Format("%c%c%c%c%c %-16s       %d            %3d      %d",
                           sws_isSupportedInput(pix_fmt) ? 'I' : '.', sws_isSupportedOutput(pix_fmt) ? 'O' : '.',
                           (desc->flags & AV_PIX_FMT_FLAG_HWACCEL) ? 'H' : '.',
                           (desc->flags & AV_PIX_FMT_FLAG_PAL) ? 'P' : '.',
                           (desc->flags & AV_PIX_FMT_FLAG_BITSTREAM) ? 'B' : '.', desc->name,
                           static_cast<int>(desc->nb_components), av_get_bits_per_pixel(desc), desc->comp[0].depth);
    for (unsigned i = 1; i < desc->nb_components; i++) s += Format("-%d", desc->comp[i].depth);
    list.Add(s);
    ++count;
  }
  return count;
}

int show_layouts(TStrings &list) {
  TListUpdate update(list);
  char buf[128], buf2[128];
  list.Add("Individual channels:");
  list.Add("NAME           DESCRIPTION");
  for (int i = 0; i < 63; i++) {
    buf[0] = buf2[0] = 0;
    av_channel_name(buf, sizeof(buf), static_cast<AVChannel>(i));
    if (std::strstr(buf, "USR")) continue;
    av_channel_description(buf2, sizeof(buf2), static_cast<AVChannel>(i));
    list.Add(Format("%-14s %s", buf, buf2));
  }
  list.Add("");
  list.Add("Standard channel layouts:");
  list.Add("NAME           DECOMPOSITION");
  int count = 0;
  void *iter = nullptr;
  while (const AVChannelLayout *layout = av_channel_layout_standard(&iter)) {
    buf[0] = 0;
    av_channel_layout_describe(layout, buf, sizeof(buf));
    std::string s = Format("%-15s", buf);
    bool first = true;
    for (int i = 0; i < 63; i++) {
      if (av_channel_layout_index_from_channel(layout, static_cast<AVChannel>(i)) < 0) continue;
      buf2[0] = 0;
      av_channel_name(buf2, sizeof(buf2), static_cast<AVChannel>(i));
      if (!first) s += '+';
      s += buf2;
      first = false;
    }
    list.Add(s);
    ++count;
  }
  return count;
}

int show_sample_fmts(TStrings &list) {
  TListUpdate update(list);
  char fmt_str[128];
  for (int i = -1; i < AV_SAMPLE_FMT_NB; i++) {
    fmt_str[0] = 0;
    list.Add(NotNull(av_get_sample_fmt_string(fmt_str, sizeof(fmt_str), static_cast<AVSampleFormat>(i))));
  }
  return AV_SAMPLE_FMT_NB;
}

int show_dispositions(TStrings &list) {
  TListUpdate update(list);
  int count = 0;
  for (int i = 0; i < 32; i++) {
    if (const char *str = av_disposition_to_string(static_cast<int>(1U << i))) {
      list.Add(str);
      ++count;
    }
  }
  return count;
}

int show_colors(TStrings &list) {
  TListUpdate update(list);
  list.Add(Format("%-32s #RRGGBB", "name"));
  int count = 0;
  const uint8_t *rgb = nullptr;
  for (int i = 0; const char *name = av_get_known_color_name(i, &rgb); i++) {
    list.Add(Format("%-32s #%02x%02x%02x", name, rgb[0], rgb[1], rgb[2]));
    ++count;
  }
  return count;
}

int show_sources(TStrings &list, const std::string &device) {
  TListUpdate update(list);
  int before = list.Count();
  TDictHolder opts;
  std::string dev;
  int ret = show_sinks_sources_parse_arg(device, dev, &opts.d);
  if (ret < 0) return ret;
  add_device_explanation(list, device);
  for (const AVInputFormat *fmt = nullptr; (fmt = av_input_audio_device_next(fmt));) {
    if (std::strcmp(fmt->name, "lavfi") == 0) continue;
    if (!dev.empty() && !av_match_name(dev.c_str(), fmt->name)) continue;
    print_device_sources(list, fmt, opts.d);
  }
  for (const AVInputFormat *fmt = nullptr; (fmt = av_input_video_device_next(fmt));) {
    if (!dev.empty() && !av_match_name(dev.c_str(), fmt->name)) continue;
    print_device_sources(list, fmt, opts.d);
  }
  return list.Count() - before;
}

int show_sinks(TStrings &list, const std::string &device) {
  TListUpdate update(list);
  int before = list.Count();
  TLogLevelScope level(AV_LOG_WARNING);
  TDictHolder opts;
  std::string dev;
  int ret = show_sinks_sources_parse_arg(device, dev, &opts.d);
  if (ret < 0) return ret;
  add_device_explanation(list, device);
  for (const AVOutputFormat *fmt = nullptr; (fmt = av_output_audio_device_next(fmt));) {
    if (!dev.empty() && !av_match_name(dev.c_str(), fmt->name)) continue;
    print_device_sinks(list, fmt, opts.d);
  }
  for (const AVOutputFormat *fmt = nullptr; (fmt = av_output_video_device_next(fmt));) {
    if (!dev.empty() && !av_match_name(dev.c_str(), fmt->name)) continue;
    print_device_sinks(list, fmt, opts.d);
  }
  return list.Count() - before;
}

// ---------------------------------------------------------------------------
// Banner and version lines

void print_program_info(TStrings &list, int flags) {
  const char *indent = (flags & INDENT) ? "  " : "";
  std::string line = ORVANE_COMPONENT;
  if (flags & SHOW_COPYRIGHT) line += " " + ORVANE_COPYRIGHT;
  list.Add(line);
  list.Add(Format("%sbuilt with %s", indent, GetCompiler()));
  line = "FFmpeg library version 7.0";
  if (flags & SHOW_COPYRIGHT) line += " Copyright (c) 2000-2024 the FFmpeg developers";
  list.Add(line);
  if (FFLoader->CheckLibConfigurations())
    list.Add(Format("%sconfiguration: %s", indent, FFLoader->GetLibConfiguration(avUtil)));
}

void print_all_libs_info(TStrings &list, int flags) {
  print_lib_info(list, avUtil, "avutil", flags);
  print_lib_info(list, avCodec, "avcodec", flags);
  print_lib_info(list, avFormat, "avformat", flags);
  print_lib_info(list, avDevice, "avdevice", flags);
  print_lib_info(list, avFilter, "avfilter", flags);
  print_lib_info(list, swScale, "swscale", flags);
  print_lib_info(list, swResample, "swresample", flags);
}

int show_version(TStrings &list) {
  TListUpdate update(list);
  print_program_info(list, INDENT | SHOW_COPYRIGHT);
  print_all_libs_info(list, INDENT | SHOW_VERSION);
  return 0;
}

}  // namespace OptCommon
}  // namespace quillon
