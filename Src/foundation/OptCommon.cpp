/*
 * Builds FFmpeg's capability and help texts, handles the common command-line options, and decides
 * which callback receives FFmpeg's log. Listings gather lines in a TStrings, which show_listing
 * logs as one text. The help topics print through av_log instead, while a capture callback holds
 * FFmpeg's log, and show_help then collects what was captured. The report file is shared process
 * state: init_report opens it, log_callback_report and write_report write to it, and reset_report
 * closes it. Callback changes pass through InstallCurrentLogCallback under GCallbackLock, so help
 * capture, report and log worker take over from each other in a fixed priority.
 */
#include "OptCommon.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "AVCodecStubs.h"
#include "Assertions.h"
#include "AVDeviceStubs.h"
#include "AVFilterStubs.h"
#include "AVFormatStubs.h"
#include "AVUtilStubs.h"
#include "FFLoad.h"
#include "FFUTF8.h"
#include "FFUtils.h"
#include "AVHeaders.h"
#include "MyUtilStubs.h"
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
  // Held by reference, so the list must outlive the guard; each listing meets this by guarding a
  // list that its caller owns.
  TStrings &FList;
};


// Attachment takes 'T' because 'A' already stands for audio. A type outside the five cases gives
// '?', so the flag column keeps its width of one character.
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
  // iter is FFmpeg's opaque cursor. A call resumes after the codec returned last, so one cursor
  // carried through a loop visits each match once, and a new search has to start from nullptr.
  // Encoders and decoders of an id share this iteration, hence the test of the kind beside the id.
  while (const AVCodec *c = av_codec_iterate(iter)) {
    if (c->id == id && (encoder ? av_codec_is_encoder(c) : av_codec_is_decoder(c))) return c;
  }
  return nullptr;
}

// The codec descriptors ordered by media type, then by name.
std::vector<const AVCodecDescriptor *> get_codecs_sorted() {
  std::vector<const AVCodecDescriptor *> codecs;
  // avcodec_descriptor_next takes the previous descriptor, so nullptr asks for the first one, and
  // a nullptr result ends the loop.
  for (const AVCodecDescriptor *desc = nullptr; (desc = avcodec_descriptor_next(desc));) codecs.push_back(desc);
  // The type decides first, by its enum value, and names are compared only within one type. Video
  // comes before audio in AVMediaType, so every video codec precedes every audio codec whatever
  // their names.
  std::stable_sort(codecs.begin(), codecs.end(), [](const AVCodecDescriptor *a, const AVCodecDescriptor *b) {
    if (a->type != b->type) return a->type < b->type;
    return std::strcmp(a->name, b->name) < 0;
  });
  return codecs;
}

// Gives text such as " (encoders: libx264 libx264rgb)". With no match it would give an empty pair,
// " (encoders:)", so show_codecs calls it only after has_other_name has found a codec.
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
  // An id without any codec of this kind gives false too, because the loop body never runs.
  void *iter = nullptr;
  while (const AVCodec *codec = next_codec_for_id(desc->id, &iter, encoder))
    if (std::strcmp(codec->name, desc->name) != 0) return true;
  return false;
}

// Adds one line for each implementation, in the order of the sorted descriptors, so several
// encoders of one id stand together. When there are no descriptors, the list stays as it was and
// the result is 0.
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
      // The six flag characters must keep the column order of the legend above. A video codec with
      // frame threads, slice threads and direct rendering gives "VFS..D".
      std::string s = Format(" %c%c%c%c%c%c %-20s", get_media_type_char(desc->type),
                             (caps & AV_CODEC_CAP_FRAME_THREADS) ? 'F' : '.',
                             (caps & AV_CODEC_CAP_SLICE_THREADS) ? 'S' : '.',
                             (caps & AV_CODEC_CAP_EXPERIMENTAL) ? 'X' : '.',
                             (caps & AV_CODEC_CAP_DRAW_HORIZ_BAND) ? 'B' : '.', (caps & AV_CODEC_CAP_DR1) ? 'D' : '.',
                             codec->name);
      if (codec->long_name) s += Format(" %s", codec->long_name);
      // The descriptor's name is added only where it tells something new: libx264 gets "(codec
      // h264)", while an implementation that is itself named h264 gets nothing.
      if (std::strcmp(codec->name, desc->name) != 0) s += Format(" (codec %s)", desc->name);
      list.Add(s);
    }
  }
  return static_cast<int>(codecs.size());
}

// Relies on FFmpeg numbering its device categories in one run, from video output to general device
// input, so that two comparisons cover them all. A format without a private class counts as no
// device.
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
  // The third flag column tells devices from other formats, so it exists only in the mixed
  // listing. Legend and rows must both leave it out for devices, or the columns would no longer
  // line up.
  const char *placeholder = device_only ? "" : ".";
  list.Add(device_only ? "Devices:" : "Formats:");
  list.Add(Format(" D.%s = Demuxing supported", placeholder));
  list.Add(Format(" .E%s = Muxing supported", placeholder));
  if (!device_only) list.Add(" ..d = Is a device");
  list.Add(" ---");

  int count = 0;
  // Lower bound for the first pass. A name is taken only when it compares above last_name, so this
  // value must sort below the names to be listed; "3dostr", for instance, is above it because '3'
  // is above '0'.
  std::string last_name = "000";
  // Each pass prints one name. With muxers b and c and demuxers a and b, the first pass holds b,
  // then prefers a and prints it as 'D'. The second finds b on both sides and prints "DE", the
  // third prints c as 'E', and the fourth finds nothing and ends the loop.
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
          // A smaller demuxer name replaces the candidate found among the muxers, so the encode
          // mark that belonged to that muxer has to go with it.
          encode = false;
          device = is_dev;
        }
        // Matches both a name just taken from this demuxer and one that a muxer supplied, so this
        // single place sets decode for demux-only formats and for formats that do both.
        if (name && std::strcmp(ifmt->name, name) == 0) {
          decode = true;
          device = is_dev;
        }
      }
    }
    // Nothing above last_name is left. last_name rises with every pass, so the loop needs one pass
    // for each distinct name and one more to end.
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
  // The count covers the static pads. When it is zero, the dynamic flag separates a filter whose
  // pads depend on its options ('N') from one that has none on this side ('|'). In show_filters a
  // video source reads "|->V" and a plain video filter "V->V".
  if (nb_pads == 0) {
    int dynamic = output ? AVFILTER_FLAG_DYNAMIC_OUTPUTS : AVFILTER_FLAG_DYNAMIC_INPUTS;
    s += (filter->flags & dynamic) ? 'N' : '|';
  }
  return s;
}

void print_device_list(TStrings &list, const AVDeviceInfoList *device_list) {
  for (int i = 0; i < device_list->nb_devices; i++) {
    const AVDeviceInfo *device = device_list->devices[i];
    // default_device is an index into the list, so at most one row gets the star; a negative
    // value, used when no default is known, stars none.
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
  // "alsa,rate=48000" splits at index 4 into "alsa" and "rate=48000". Without a comma, substr
  // receives npos and takes the whole text. A comma with nothing after it means no options and is
  // no error.
  size_t comma = device.find(',');
  dev = device.substr(0, comma);
  if (comma != std::string::npos) {
    std::string opts_str = device.substr(comma + 1);
    if (!opts_str.empty()) {
      int ret = av_dict_parse_string(opts, opts_str.c_str(), "=", ":", 0);
      if (ret < 0) {
        // Cleared so that a failed call does not leave half an argument behind. Whatever was
        // parsed before the error stays in *opts, where the caller's TDictHolder frees it.
        dev.clear();
        return ret;
      }
    }
  }
  return 0;
}

// Explains the argument only when none was passed. The listing still goes on after it, because an
// empty device name lets every device through the name filter.
void add_device_explanation(TStrings &list, const std::string &device) {
  if (!device.empty()) return;
  list.Add("");
  list.Add("Device name is not provided.");
  list.Add("You can pass devicename[,opt1=val1[,opt2=val2...]] as an argument.");
  list.Add("");
}

// A format that is no input device adds nothing. A failed query becomes a line of the listing
// instead of an error result, so one device that cannot be listed does not stop the others. The
// device list is freed on both paths.
void print_device_sources(TStrings &list, const AVInputFormat *fmt, AVDictionary *opts) {
  if (!fmt || !fmt->priv_class || !AV_IS_INPUT_DEVICE(fmt->priv_class->category)) return;
  list.Add(Format("Auto-detected sources for %s:", fmt->name));
  AVDeviceInfoList *device_list = nullptr;
  int ret = avdevice_list_input_sources(fmt, nullptr, opts, &device_list);
  if (ret < 0)
    list.Add(Format("Cannot list sources: %s", av_err2str(ret)));
  else
    print_device_list(list, device_list);
  avdevice_free_list_devices(&device_list);
}

// Takes the same steps as print_device_sources, with the output category and the sink query, so a
// change to one usually belongs in the other as well.
void print_device_sinks(TStrings &list, const AVOutputFormat *fmt, AVDictionary *opts) {
  if (!fmt || !fmt->priv_class || !AV_IS_OUTPUT_DEVICE(fmt->priv_class->category)) return;
  list.Add(Format("Auto-detected sinks for %s:", fmt->name));
  AVDeviceInfoList *device_list = nullptr;
  int ret = avdevice_list_output_sinks(fmt, nullptr, opts, &device_list);
  if (ret < 0)
    list.Add(Format("Cannot list sinks: %s", av_err2str(ret)));
  else
    print_device_list(list, device_list);
  avdevice_free_list_devices(&device_list);
}

// Frees an option dictionary when it goes out of scope.
struct TDictHolder {
  AVDictionary *d = nullptr;
  ~TDictHolder() {
    // av_dict_free is a loaded entry point that may be null, so it is tested along with the
    // dictionary.
    if (d && av_dict_free) av_dict_free(&d);
  }
};

// Restores FFmpeg's log level when it goes out of scope.
class TLogLevelScope {
 public:
  // FSaved is initialised before the body runs, so it holds the level from before the change.
  // FFmpeg keeps one level for the whole process, so other threads see the new value too while the
  // scope lives.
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
    // FFmpeg packs a version into one integer, with 8 bits each for minor and micro: 3868772
    // unpacks to 59 (shifted by 16), 8 and 100. The left triple comes from GetLibBuildVer and the
    // right one from GetLibFileVer, so a difference between them shows in the line.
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
    // The decoder search has moved the cursor. Without this reset, an encoder that comes before
    // the found decoder in FFmpeg's iteration would be missed.
    iter = nullptr;
    bool has_encoder = next_codec_for_id(desc->id, &iter, true) != nullptr;
    std::string s = Format(" %c%c%c%c%c%c %-20s", has_decoder ? 'D' : '.', has_encoder ? 'E' : '.',
                           get_media_type_char(desc->type), (desc->props & AV_CODEC_PROP_INTRA_ONLY) ? 'I' : '.',
                           (desc->props & AV_CODEC_PROP_LOSSY) ? 'L' : '.',
                           (desc->props & AV_CODEC_PROP_LOSSLESS) ? 'S' : '.', desc->name);
    if (desc->long_name) s += Format(" %s", desc->long_name);
    // Implementation names appear only when at least one differs from the descriptor's, as libx264
    // does from h264. Then every name of that kind is listed, an identical one included.
    if (has_other_name(desc, false)) s += print_codecs_for_id(desc->id, false);
    if (has_other_name(desc, true)) s += print_codecs_for_id(desc->id, true);
    list.Add(s);
  }
  return static_cast<int>(codecs.size());
}

int show_decoders(TStrings &list) { return print_codecs(list, false); }
int show_encoders(TStrings &list) { return print_codecs(list, true); }

// The result counts the filters, so it is one less than the number of lines added because of the
// heading.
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
  // Input and output are enumerated separately, each with a new cursor, since a used one is
  // already at its end. A protocol that works both ways appears under both headings and counts
  // twice.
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
    // Either flag is enough: with generic support the filter framework handles the timeline, with
    // internal support the filter does so itself.
    bool timeline = filter->flags & (AVFILTER_FLAG_SUPPORT_TIMELINE_GENERIC | AVFILTER_FLAG_SUPPORT_TIMELINE_INTERNAL);
    list.Add(Format(" %c%c%c %-18s%-10s %s", timeline ? 'T' : '.',
                    (filter->flags & AVFILTER_FLAG_SLICE_THREADS) ? 'S' : '.', filter->process_command ? 'C' : '.',
                    filter->name, descr, NotNull(filter->description)));
    ++count;
  }
  return count;
}

// These four listings share one routine. The muxer and demuxer forms skip the other side's
// iteration, so a format that does both shows only 'E' or only 'D' there, while the other two look
// at both sides.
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
    // The row format already holds the first depth, so the loop starts at 1 and joins the others
    // with '-': yuv420p, with three components and 12 bits per pixel, ends in "8-8-8".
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
    // Both buffers are emptied first, so a call that writes nothing leaves an empty string and not
    // the text of the previous id.
    buf[0] = buf2[0] = 0;
    av_channel_name(buf, sizeof(buf), static_cast<AVChannel>(i));
    // FFmpeg gives an id without a name of its own a text with "USR" in it. Skipping these keeps
    // gaps in the id range out of the list.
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
    // Channels are tried in ascending id, which fixes the order of the decomposition; a negative
    // index means that the layout lacks the channel. Stereo gives "FL+FR", where first keeps the
    // '+' from appearing before the first name.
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
  // For index -1 av_get_sample_fmt_string writes the column heading, and the formats follow from
  // 0. The result leaves the heading out.
  for (int i = -1; i < AV_SAMPLE_FMT_NB; i++) {
    fmt_str[0] = 0;
    list.Add(NotNull(av_get_sample_fmt_string(fmt_str, sizeof(fmt_str), static_cast<AVSampleFormat>(i))));
  }
  return AV_SAMPLE_FMT_NB;
}

int show_dispositions(TStrings &list) {
  TListUpdate update(list);
  int count = 0;
  // A disposition is one bit of a 32-bit field, so every bit is tried and those without a name are
  // passed over. The shift is unsigned because bit 31 does not fit a positive int.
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
  // The loop ends when the index runs past FFmpeg's table and the name comes back null. Otherwise
  // rgb points at three bytes, so red with 255, 0, 0 prints as "#ff0000".
  for (int i = 0; const char *name = av_get_known_color_name(i, &rgb); i++) {
    list.Add(Format("%-32s #%02x%02x%02x", name, rgb[0], rgb[1], rgb[2]));
    ++count;
  }
  return count;
}

int show_sources(TStrings &list, const std::string &device) {
  TListUpdate update(list);
  // The result is the number of lines this call adds, with headings, explanation and failure lines
  // included. An argument that cannot be parsed gives FFmpeg's negative error code instead.
  int before = list.Count();
  TDictHolder opts;
  std::string dev;
  int ret = show_sinks_sources_parse_arg(device, dev, &opts.d);
  if (ret < 0) return ret;
  add_device_explanation(list, device);
  for (const AVInputFormat *fmt = nullptr; (fmt = av_input_audio_device_next(fmt));) {
    if (std::strcmp(fmt->name, "lavfi") == 0) continue;
    // av_match_name searches a comma-separated list, so a device registered as "video4linux2,v4l2"
    // is found by either name. An empty dev skips the test and lets all through.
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
  // Holds FFmpeg's level at warnings while the sinks are probed. The destructor puts the old level
  // back on the early return as well.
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
  // When the libraries' configurations pass this check, avutil's line stands for all of them. When
  // they do not, nothing is printed here, and show_banner prints each library's own.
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

// SHOW_CONFIG is not passed here, so differing configurations are not listed one by one as they
// are in the banner. The result is 0, not a count.
int show_version(TStrings &list) {
  TListUpdate update(list);
  print_program_info(list, INDENT | SHOW_COPYRIGHT);
  print_all_libs_info(list, INDENT | SHOW_VERSION);
  return 0;
}

}  // namespace OptCommon
}  // namespace quillon

// ---------------------------------------------------------------------------
// Process-wide log state: who holds FFmpeg's log callback, and the report.
//
// Lock order: GCallbackLock, then GReportLock. The report's log callback takes
// GReportLock only; nothing logs while holding either lock.

namespace quillon {
inline namespace OptCommon {

namespace {

// Kept for the whole process: FFmpeg threads may still log while statics
// are destroyed.
std::mutex &GCallbackLock = *new std::mutex;
// Guards the report file and its settings. It is also held during each write, so the file cannot
// be closed while a thread is writing to it.
std::mutex &GReportLock = *new std::mutex;
// Serialises help listings: one capture of FFmpeg's log at a time.
std::recursive_mutex &GHelpLock = *new std::recursive_mutex;

// A count and not a flag, because GHelpLock is recursive and a listing may start inside another on
// the same thread. The capture has to last until the outer one ends.
int GHelpDepth = 0;                  // running help listings, under GCallbackLock
TNonBlockingFile *report_file = nullptr;  // under GReportLock
// Starting level for a report. init_report replaces it with a requested level or lifts it to
// FFmpeg's own, and reset_report puts it back.
int report_file_level = AV_LOG_DEBUG;  // under GReportLock
// State that av_log_format_line carries from one message to the next: whether the coming text
// starts a new line and so needs its context prefix.
int report_print_prefix = 1;         // under GReportLock

// FFmpeg calls this on whichever thread logs. A message longer than the buffer is cut at 1023
// bytes.
void log_callback_report(void *ptr, int level, const char *fmt, va_list vl) {
  try {
    char line[1024];
    line[0] = '\0';
    // Taken before the test of report_file, so that reset_report cannot delete the file between
    // the test and the write. A message that arrives after the close finds a null file and is
    // dropped.
    std::lock_guard<std::mutex> lock(GReportLock);
    if (!report_file) return;
    // Formatting comes before the level test, so report_print_prefix follows every message,
    // including those that are too detailed for the report.
    av_log_format_line(ptr, level, fmt, vl, line, sizeof(line), &report_print_prefix);
    if (level <= report_file_level) {
      // Credentials in the line are masked, as in the log worker's lines.
      if (may_hold_credentials(line))
        report_file->Write(mask_url_credentials(line));
      else
        report_file->Write(line, std::strlen(line));
    }
  } catch (...) {
    // Nothing may leave a C callback; the line is lost.
  }
}

// Takes GReportLock itself, so it must not be called with that lock held, as std::mutex is not
// recursive. A call under GCallbackLock keeps to the lock order.
bool ReportOpen() {
  std::lock_guard<std::mutex> lock(GReportLock);
  return report_file != nullptr;
}

// Installs the callback that should hold FFmpeg's log now: a running help
// listing's, else the open report's, else the log worker's. GCallbackLock held.
void InstallCurrentLogCallback(bool report_open) {
  // The state of the report comes in as report_open, so this function takes no lock of its own. It
  // also lets reset_report pass false while the file is still open. The entry point may be null,
  // and then there is no callback to set.
  if (!av_log_set_callback) return;
  if (GHelpDepth > 0)
    av_log_set_callback(log_callback_help);
  else if (report_open)
    av_log_set_callback(log_callback_report);
  else if (FFLogger)
    FFLogger->InstallAVLogCallback();
}

// Logs help text through "%s" in pieces that the help capture takes whole
// (it formats each call into a line of 1023 bytes).
void help_log(int level, const std::string &text) {
  // Stays below the capture's line size, so each piece arrives uncut: 2500 bytes go out as 1000,
  // 1000 and 500. The text is an argument and not the format, so a '%' in a help text is printed
  // as it stands.
  constexpr size_t kPiece = 1000;
  for (size_t pos = 0; pos < text.size(); pos += kPiece)
    av_log(nullptr, level, "%s", text.substr(pos, kPiece).c_str());
}

void help_error(const std::string &text) { help_log(AV_LOG_ERROR, text); }

// ---------------------------------------------------------------------------
// Help topics

std::string channel_layout_desc(const AVChannelLayout *layout) {
  char buf[128] = {0};
  // A layout that FFmpeg cannot describe still gets a text, so its place in a list of supported
  // layouts stays visible.
  if (av_channel_layout_describe(layout, buf, sizeof(buf)) < 0) return "unknown/invalid";
  return buf;
}

// One line of a codec's supported values: " " and each value.
template <class T, class F>
void print_codec_supported(std::string &s, const AVCodec *c, AVCodecConfig config, const char *name, F text) {
  // T must be the element type that FFmpeg uses for config, because the cast below is unchecked:
  // int for sample rates, AVRational for frame rates. A null array on success means that the codec
  // states no restriction, and then no line is written.
  const void *values = nullptr;
  int num = 0;
  if (avcodec_get_supported_config(nullptr, c, config, 0, &values, &num) < 0 || !values) return;
  s += Format("    Supported %s:", name);
  const T *v = static_cast<const T *>(values);
  for (int i = 0; i < num; i++) s += " " + text(v[i]);
  s += "\n";
}

void print_codec(const AVCodec *c) {
  bool encoder = av_codec_is_encoder(c);
  std::string s = Format("%s %s [%s]:\n", encoder ? "Encoder" : "Decoder", c->name, NotNull(c->long_name));
  int caps = c->capabilities;
  s += "    General capabilities:";
  // A row matches when any of its bits is set, so the three threading flags share the entry "
  // threads". For audio and video the exact kind follows on a line of its own.
  const std::pair<int, const char *> names[] = {
      {AV_CODEC_CAP_DRAW_HORIZ_BAND, " horizband"},
      {AV_CODEC_CAP_DR1, " dr1"},
      {AV_CODEC_CAP_DELAY, " delay"},
      {AV_CODEC_CAP_SMALL_LAST_FRAME, " small"},
      {AV_CODEC_CAP_EXPERIMENTAL, " exp"},
      {AV_CODEC_CAP_CHANNEL_CONF, " chconf"},
      {AV_CODEC_CAP_PARAM_CHANGE, " paramchange"},
      {AV_CODEC_CAP_VARIABLE_FRAME_SIZE, " variable"},
      {AV_CODEC_CAP_FRAME_THREADS | AV_CODEC_CAP_SLICE_THREADS | AV_CODEC_CAP_OTHER_THREADS, " threads"},
      {AV_CODEC_CAP_AVOID_PROBING, " avoidprobe"},
      {AV_CODEC_CAP_HARDWARE, " hardware"},
      {AV_CODEC_CAP_HYBRID, " hybrid"},
  };
  bool any = false;
  for (const auto &n : names)
    if (caps & n.first) {
      s += n.second;
      any = true;
    }
  if (!any) s += " none";
  s += "\n";
  if (c->type == AVMEDIA_TYPE_VIDEO || c->type == AVMEDIA_TYPE_AUDIO) {
    s += "    Threading capabilities: ";
    // The mask removes all other capability bits, so the cases can compare exact values, and a
    // codec with both frame and slice threads reaches the combined case.
    switch (caps & (AV_CODEC_CAP_FRAME_THREADS | AV_CODEC_CAP_SLICE_THREADS | AV_CODEC_CAP_OTHER_THREADS)) {
      case AV_CODEC_CAP_FRAME_THREADS | AV_CODEC_CAP_SLICE_THREADS:
        s += "frame and slice";
        break;
      case AV_CODEC_CAP_FRAME_THREADS:
        s += "frame";
        break;
      case AV_CODEC_CAP_SLICE_THREADS:
        s += "slice";
        break;
      case AV_CODEC_CAP_OTHER_THREADS:
        s += "other";
        break;
      default:
        s += "none";
        break;
    }
    s += "\n";
  }
  // The first configuration is asked for only to decide whether the heading is needed. The loop
  // then counts up from 0 to the first null, passing over a device type that has no name.
  if (avcodec_get_hw_config(c, 0)) {
    s += "    Supported hardware devices:";
    for (int i = 0; const AVCodecHWConfig *config = avcodec_get_hw_config(c, i); i++)
      if (const char *name = av_hwdevice_get_type_name(config->device_type)) s += Format(" %s", name);
    s += "\n";
  }
  print_codec_supported<AVRational>(s, c, AV_CODEC_CONFIG_FRAME_RATE, "framerates",
                                    [](const AVRational &r) { return Format("%d/%d", r.num, r.den); });
  print_codec_supported<AVPixelFormat>(s, c, AV_CODEC_CONFIG_PIX_FORMAT, "pixel formats",
                                       [](AVPixelFormat f) { return std::string(NotNull(av_get_pix_fmt_name(f))); });
  print_codec_supported<int>(s, c, AV_CODEC_CONFIG_SAMPLE_RATE, "sample rates",
                             [](int r) { return Format("%d", r); });
  print_codec_supported<AVSampleFormat>(s, c, AV_CODEC_CONFIG_SAMPLE_FORMAT, "sample formats", [](AVSampleFormat f) {
    return std::string(NotNull(av_get_sample_fmt_name(f)));
  });
  print_codec_supported<AVChannelLayout>(s, c, AV_CODEC_CONFIG_CHANNEL_LAYOUT, "channel layouts",
                                         [](const AVChannelLayout &l) { return channel_layout_desc(&l); });
  // Logged before the options, so that the codec's heading and capabilities stand above whatever
  // show_help_children adds.
  help_log(AV_LOG_INFO, s);
  if (c->priv_class) show_help_children(c->priv_class, AV_OPT_FLAG_ENCODING_PARAM | AV_OPT_FLAG_DECODING_PARAM);
}

void show_help_codec(const char *name, bool encoder) {
  if (!name) {
    help_error("No codec name specified.\n");
    return;
  }
  // The name is tried first as one implementation, such as libx264. Failing that, it is looked up
  // as a codec descriptor, such as h264, and every implementation of that id and kind is printed.
  const AVCodec *codec = encoder ? avcodec_find_encoder_by_name(name) : avcodec_find_decoder_by_name(name);
  if (codec) {
    print_codec(codec);
  } else if (const AVCodecDescriptor *desc = avcodec_descriptor_get_by_name(name)) {
    void *iter = nullptr;
    // Separates a codec that FFmpeg knows but has no implementation for in this build from a name
    // it does not know at all; the two get different messages.
    bool printed = false;
    while ((codec = next_codec_for_id(desc->id, &iter, encoder))) {
      printed = true;
      print_codec(codec);
    }
    if (!printed)
      help_error(Format("Codec '%s' is known to FFmpeg, but no %s for it are available. FFmpeg might need to be "
                        "recompiled with additional external libraries.\n",
                        name, encoder ? "encoders" : "decoders"));
  } else {
    help_error(Format("Codec '%s' is not recognized by FFmpeg.\n", name));
  }
}

void show_help_demuxer(const char *name) {
  if (!name) {
    help_error("No demuxer name specified.\n");
    return;
  }
  const AVInputFormat *fmt = av_find_input_format(name);
  if (!fmt) {
    help_error(Format("Unknown format '%s'.\n", name));
    return;
  }
  std::string s = Format("Demuxer %s [%s]:\n", fmt->name, NotNull(fmt->long_name));
  if (fmt->extensions) s += Format("    Common extensions: %s.\n", fmt->extensions);
  help_log(AV_LOG_INFO, s);
  // In FFmpeg's option flags, reading a container counts as decoding and writing one as encoding,
  // which is why show_help_muxer passes the other flag.
  if (fmt->priv_class) show_help_children(fmt->priv_class, AV_OPT_FLAG_DECODING_PARAM);
}

void show_help_muxer(const char *name) {
  if (!name) {
    help_error("No muxer name specified.\n");
    return;
  }
  // Only the short name is given. With a file name or MIME type as well, a format could be chosen
  // by something other than the name asked for.
  const AVOutputFormat *fmt = av_guess_format(name, nullptr, nullptr);
  if (!fmt) {
    help_error(Format("Unknown format '%s'.\n", name));
    return;
  }
  std::string s = Format("Muxer %s [%s]:\n", fmt->name, NotNull(fmt->long_name));
  if (fmt->extensions) s += Format("    Common extensions: %s.\n", fmt->extensions);
  if (fmt->mime_type) s += Format("    Mime type: %s.\n", fmt->mime_type);
  const std::pair<AVCodecID, const char *> defaults[] = {
      {fmt->video_codec, "video"}, {fmt->audio_codec, "audio"}, {fmt->subtitle_codec, "subtitle"}};
  for (const auto &d : defaults) {
    // A container without a default for a kind holds AV_CODEC_ID_NONE there, so a muxer for audio
    // alone prints no video line.
    if (d.first == AV_CODEC_ID_NONE) continue;
    if (const AVCodecDescriptor *desc = avcodec_descriptor_get(d.first))
      s += Format("    Default %s codec: %s.\n", d.second, desc->name);
  }
  help_log(AV_LOG_INFO, s);
  if (fmt->priv_class) show_help_children(fmt->priv_class, AV_OPT_FLAG_ENCODING_PARAM);
}

void show_help_protocol(const char *name) {
  if (!name) {
    help_error("No protocol name specified.\n");
    return;
  }
  const AVClass *proto_class = avio_protocol_get_class(name);
  if (!proto_class) {
    help_error(Format("Unknown protocol '%s'.\n", name));
    return;
  }
  show_help_children(proto_class, AV_OPT_FLAG_DECODING_PARAM | AV_OPT_FLAG_ENCODING_PARAM);
}

void show_help_filter(const char *name) {
  if (!name) {
    help_error("No filter name specified.\n");
    return;
  }
  const AVFilter *f = avfilter_get_by_name(name);
  if (!f) {
    help_error(Format("Unknown filter '%s'.\n", name));
    return;
  }
  std::string s = Format("Filter %s\n", f->name);
  if (f->description) s += Format("  %s\n", f->description);
  if (f->flags & AVFILTER_FLAG_SLICE_THREADS) s += "    slice threading supported\n";
  for (int output = 0; output <= 1; ++output) {
    s += output ? "    Outputs:\n" : "    Inputs:\n";
    const AVFilterPad *pads = output ? f->outputs : f->inputs;
    unsigned count = avfilter_filter_pad_count(f, output);
    for (unsigned i = 0; i < count; i++) {
      int idx = static_cast<int>(i);
      s += Format("       #%d: %s (%s)\n", idx, NotNull(avfilter_pad_get_name(pads, idx)),
                  NotNull(av_get_media_type_string(avfilter_pad_get_type(pads, idx))));
    }
    // Dynamic pads are reported beside the static ones, since a filter can have both. Only a side
    // with neither is called empty: without outputs the filter is a sink, without inputs a source.
    if (f->flags & (output ? AVFILTER_FLAG_DYNAMIC_OUTPUTS : AVFILTER_FLAG_DYNAMIC_INPUTS))
      s += "        dynamic (depending on the options)\n";
    else if (!count)
      s += output ? "        none (sink filter)\n" : "        none (source filter)\n";
  }
  help_log(AV_LOG_INFO, s);
  if (f->priv_class)
    show_help_children(f->priv_class,
                       AV_OPT_FLAG_VIDEO_PARAM | AV_OPT_FLAG_FILTERING_PARAM | AV_OPT_FLAG_AUDIO_PARAM);
  // This flag combines the generic and the internal timeline flags, so either kind of support
  // brings the line.
  if (f->flags & AVFILTER_FLAG_SUPPORT_TIMELINE)
    help_log(AV_LOG_INFO, "This filter has support for timeline through the 'enable' option.\n");
}

void show_help_bsf(const char *name) {
  if (!name) {
    help_error("No bitstream filter name specified.\n");
    return;
  }
  const AVBitStreamFilter *bsf = av_bsf_get_by_name(name);
  if (!bsf) {
    help_error(Format("Unknown bit stream filter '%s'.\n", name));
    return;
  }
  std::string s = Format("Bit stream filter %s\n", bsf->name);
  if (bsf->codec_ids) {
    s += "    Supported codecs:";
    // The array has no count and ends at AV_CODEC_ID_NONE. A null array means that the filter is
    // not tied to certain codecs, and the whole line is then left out.
    for (const AVCodecID *id = bsf->codec_ids; *id != AV_CODEC_ID_NONE; id++) {
      const AVCodecDescriptor *desc = avcodec_descriptor_get(*id);
      s += Format(" %s", desc ? desc->name : "unknown");
    }
    s += "\n";
  }
  help_log(AV_LOG_INFO, s);
  if (bsf->priv_class) show_help_children(bsf->priv_class, AV_OPT_FLAG_BSF_PARAM);
}

// Gives the help capture back when a help listing ends, also on exceptions.
class THelpCapture {
 public:
  // The text is cleared before the callback is installed, so nothing of an earlier listing is left
  // in it. The inner block lets go of the text's lock before GCallbackLock is taken, so the two
  // are not held together.
  THelpCapture() {
    {
      std::lock_guard<std::mutex> lock(Gcatch_log_callback_help_lock);
      Gcatch_log_callback_help.clear();
    }
    std::lock_guard<std::mutex> lock(GCallbackLock);
    ++GHelpDepth;
    InstallCurrentLogCallback(ReportOpen());
  }
  ~THelpCapture() { Release(); }
  // Gives the callback back (once).
  void Release() {
    if (FReleased) return;
    // Set before anything else, because the destructor calls Release again after show_help has
    // done so, and a second decrement would spoil the depth count.
    FReleased = true;
    std::lock_guard<std::mutex> lock(GCallbackLock);
    --GHelpDepth;
    // At depth 0 this hands FFmpeg's log to the open report or the log worker. While an outer
    // listing still runs, the depth is above 0 and the capture stays in place.
    InstallCurrentLogCallback(ReportOpen());
  }
  THelpCapture(const THelpCapture &) = delete;
  THelpCapture &operator=(const THelpCapture &) = delete;

 private:
  bool FReleased = false;
};

// opt_loglevel uses this table both to look up a name and to list the names in its error message.
// The whole name has to match, so "warn" is refused.
const struct {
  const char *name;
  int level;
} log_levels[] = {
    {"quiet", AV_LOG_QUIET},     {"panic", AV_LOG_PANIC}, {"fatal", AV_LOG_FATAL},
    {"error", AV_LOG_ERROR},     {"warning", AV_LOG_WARNING}, {"info", AV_LOG_INFO},
    {"verbose", AV_LOG_VERBOSE}, {"debug", AV_LOG_DEBUG}, {"trace", AV_LOG_TRACE},
};

// Reads a whole decimal number; false when other characters follow (or
// there are no digits and no characters at all, as strtol would accept).
bool read_decimal(const char *text, long long &value) {
  char *tail = nullptr;
  errno = 0;
  // strtoll takes a leading sign, so "-8" reads as -8, and it saturates on overflow. The callers
  // that need an int clamp the value before they narrow it.
  value = std::strtoll(text, &tail, 10);
  return *tail == '\0';
}

}  // namespace

// ---------------------------------------------------------------------------
// Help

int show_help(void *optctx, const char *opt, const char *arg) {
  std::string topic;
  try {
    topic = arg ? arg : "";
  } catch (const std::bad_alloc &) {
    return AVERROR(ENOMEM);
  }
  std::string par_text;
  bool has_par = false;
  // "decoder=h264" gives the topic "decoder" and the name "h264". Only the first '=' splits, so
  // later ones stay in the name.
  size_t eq = topic.find('=');
  if (eq != std::string::npos) {
    par_text = topic.substr(eq + 1);
    topic.resize(eq);
    has_par = !par_text.empty();
  }
  // Points into par_text, which must therefore stay unchanged while the topic functions run. Null
  // stands for a missing name and for an empty one, so "decoder" and "decoder=" end in the same
  // message.
  const char *par = has_par ? par_text.c_str() : nullptr;

  std::string text;
  {
    // The captured text is one shared buffer, so help asked for on another thread waits here until
    // this call has taken its text.
    std::lock_guard<std::recursive_mutex> help(GHelpLock);
    THelpCapture capture;
    if (topic == "decoder") {
      show_help_codec(par, false);
    } else if (topic == "encoder") {
      show_help_codec(par, true);
    } else if (topic == "demuxer") {
      show_help_demuxer(par);
    } else if (topic == "muxer") {
      show_help_muxer(par);
    } else if (topic == "protocol") {
      show_help_protocol(par);
    } else if (topic == "filter") {
      show_help_filter(par);
    } else if (topic == "bsf") {
      show_help_bsf(par);
    } else {
      // Any other topic, the empty one included, goes to the program's own help through the
      // context. The cast is unchecked, so a non-null optctx must point to a TDefaultOptions.
      auto *ctx = static_cast<TDefaultOptions *>(optctx);
      if (ctx && ctx->show_help_default) ctx->show_help_default(ctx->Owner, topic.c_str(), par);
    }
    // Given back before the text is taken, so that later FFmpeg messages go to the report or the
    // worker again. It also keeps GCallbackLock from being taken while the text's lock is held.
    capture.Release();
    std::lock_guard<std::mutex> lock(Gcatch_log_callback_help_lock);
    text.swap(Gcatch_log_callback_help);
  }
  // Delivered after the locks are gone: an OnLog handler may ask for help too.
  if (FFLogger) FFLogger->Log(text);
  return 0;
}

// ---------------------------------------------------------------------------
// The common options

TOptionDef *InitCommonOptions(TOptionDef *defs) {
  struct Row {
    const char *name;
    int flags;
    _Topt_func func;
    const char *help;
    const char *argname;
  };
  // The size is fixed by CCommonOptionCount: too many rows do not compile, and too few leave
  // entries with a null name, so a new option needs both changed. Names are written without their
  // first dash, so "-help" answers to "--help".
  static const Row rows[CCommonOptionCount] = {
      {"h", OPT_EXIT, show_help, "show help", "topic"},
      {"?", OPT_EXIT | OPT_EXPERT, show_help, "show help", "topic"},
      {"help", OPT_EXIT | OPT_EXPERT, show_help, "show help", "topic"},
      {"-help", OPT_EXIT | OPT_EXPERT, show_help, "show help", "topic"},
      {"version", OPT_EXIT, show_listing, "show version", nullptr},
      {"formats", OPT_EXIT | OPT_EXPERT, show_listing, "show available formats", nullptr},
      {"muxers", OPT_EXIT, show_listing, "show available muxers", nullptr},
      {"demuxers", OPT_EXIT, show_listing, "show available demuxers", nullptr},
      {"devices", OPT_EXIT, show_listing, "show available devices", nullptr},
      {"codecs", OPT_EXIT | OPT_EXPERT, show_listing, "show available codecs", nullptr},
      {"decoders", OPT_EXIT, show_listing, "show available decoders", nullptr},
      {"encoders", OPT_EXIT, show_listing, "show available encoders", nullptr},
      {"bsfs", OPT_EXIT | OPT_EXPERT, show_listing, "show available bit stream filters", nullptr},
      {"protocols", OPT_EXIT | OPT_EXPERT, show_listing, "show available protocols", nullptr},
      {"filters", OPT_EXIT, show_listing, "show available filters", nullptr},
      {"pix_fmts", OPT_EXIT, show_listing, "show available pixel formats", nullptr},
      {"layouts", OPT_EXIT, show_listing, "show standard channel layouts", nullptr},
      {"sample_fmts", OPT_EXIT, show_listing, "show available audio sample formats", nullptr},
      {"dispositions", OPT_EXIT | OPT_EXPERT, show_listing, "show available stream dispositions", nullptr},
      {"colors", OPT_EXIT | OPT_EXPERT, show_listing, "show available color names", nullptr},
      {"loglevel", OPT_FUNC_ARG | OPT_EXPERT, opt_loglevel, "set logging level", "loglevel"},
      {"v", OPT_FUNC_ARG, opt_loglevel, "set logging level", "loglevel"},
      {"report", OPT_EXPERT, opt_report, "generate a report", nullptr},
      {"max_alloc", OPT_FUNC_ARG | OPT_EXPERT, opt_max_alloc, "set maximum size of a single allocated block",
       "bytes"},
      {"cpuflags", OPT_FUNC_ARG | OPT_EXPERT, opt_cpuflags, "force specific cpu flags", "flags"},
      {"cpucount", OPT_FUNC_ARG | OPT_EXPERT, opt_cpucount, "force specific cpu count", "count"},
      {"sources", OPT_FUNC_ARG | OPT_EXIT | OPT_EXPERT, show_listing, "list sources of the input device", "device"},
      {"sinks", OPT_FUNC_ARG | OPT_EXIT | OPT_EXPERT, show_listing, "list sinks of the output device", "device"},
  };
  // Fills the caller's array in place, so defs needs room for CCommonOptionCount entries. The
  // returned pointer stands just after the last one, where further options can follow. argname is
  // written only for a row that has one and is otherwise left as it was.
  for (const Row &r : rows) {
    defs->name = r.name;
    defs->type_ = OPT_TYPE_FUNC;
    defs->flags = r.flags;
    defs->u.func_arg = r.func;
    defs->help = r.help;
    if (r.argname) defs->argname = r.argname;
    ++defs;
  }
  return defs;
}

int show_listing(void *optctx, const char *opt, const char *arg) {
  // One handler serves all these options, and opt tells it which listing to run. "sources" and
  // "sinks" are handled apart from the table because their functions also take a device argument.
  static const std::pair<const char *, int (*)(TStrings &)> listings[] = {
      {"version", show_version},     {"formats", show_formats},       {"muxers", show_muxers},
      {"demuxers", show_demuxers},   {"devices", show_devices},       {"codecs", show_codecs},
      {"decoders", show_decoders},   {"encoders", show_encoders},     {"bsfs", show_bsfs},
      {"protocols", show_protocols}, {"filters", show_filters},       {"pix_fmts", show_pix_fmts},
      {"layouts", show_layouts},     {"sample_fmts", show_sample_fmts}, {"dispositions", show_dispositions},
      {"colors", show_colors},
  };
  TStrings list;
  std::string name = opt ? opt : "";
  std::string device = arg ? arg : "";
  if (name == "sources") {
    show_sources(list, device);
  } else if (name == "sinks") {
    show_sinks(list, device);
  } else {
    for (const auto &l : listings)
      if (name == l.first) {
        l.second(list);
        break;
      }
  }
  // A name that matches no listing leaves the list empty, and then nothing is logged, though the
  // result is still 0.
  if (list.Count() > 0 && FFLogger) FFLogger->Log(list.Text());
  return 0;
}

int opt_loglevel(void *optctx, const char *opt, const char *arg) {
  QUILLON_ASSERT(arg, "OptCommon");
  int flags = av_log_get_flags();
  int level = av_log_get_level();
  int i = 0;
  // "repeat+level+debug" starts with no sign, so the flags begin at 0. "repeat" clears the skip
  // flag, "+level" sets the print-level flag, and "+debug" is neither, so the loop ends with arg
  // at "+debug" for the level lookup below.
  while (*arg) {
    const char *token = arg;
    int cmd = 0;
    if (*token == '+' || *token == '-') cmd = *token++;
    if (!i && !cmd) flags = 0;  // no sign on the first token: build the flags afresh
    if (std::strncmp(token, "repeat", 6) == 0) {
      arg = token + 6;
      if (cmd == '-')
        flags |= AV_LOG_SKIP_REPEATED;
      else
        flags &= ~AV_LOG_SKIP_REPEATED;
    } else if (std::strncmp(token, "level", 5) == 0) {
      arg = token + 5;
      if (cmd == '-')
        flags &= ~AV_LOG_PRINT_LEVEL;
      else
        flags |= AV_LOG_PRINT_LEVEL;
    } else {
      // arg still includes the sign at this point. "-8" therefore keeps its minus for the number,
      // while "+debug" loses its plus in the next step.
      break;
    }
    i++;
  }
  // Text that ends after the flag words, such as "+level", skips this block and leaves the level
  // as it was.
  if (*arg) {
    if (*arg == '+')
      arg++;
    else if (!i)
      flags = av_log_get_flags();  // a level alone keeps the current flags
    bool named = false;
    for (const auto &l : log_levels)
      if (std::strcmp(l.name, arg) == 0) {
        level = l.level;
        named = true;
        break;
      }
    long long value = 0;
    if (!named) {
      if (!read_decimal(arg, value)) {
        // This return comes before anything is applied, so a bad level also discards the flag
        // words in front of it.
        std::string msg = Format("Invalid loglevel \"%s\". Possible levels are numbers or:\n", arg);
        for (const auto &l : log_levels) msg += Format("\"%s\"\n", l.name);
        ff_log(optctx, AV_LOG_FATAL, msg);
        return AVERROR(EINVAL);
      }
      // Clamped before it is narrowed: 5000000000 becomes 2147483647, where a plain cast would
      // give 705032704.
      level = static_cast<int>(std::clamp<long long>(value, INT32_MIN, INT32_MAX));
    }
  }
  if (FFLogger) {
    FFLogger->SetLogFlags(flags);
    FFLogger->SetLogLevel(IntToLogLevel(level));
  }
  return 0;
}

// Without an environment text, init_report uses its default name and level. A report that is
// already open counts as success.
int opt_report(void *optctx, const char *opt, const char *arg) { return init_report(optctx, nullptr, nullptr); }

int opt_max_alloc(void *optctx, const char *opt, const char *arg) {
  long long max = 0;
  if (!arg || !read_decimal(arg, max)) {
    ff_log(optctx, AV_LOG_FATAL, Format("Invalid max_alloc \"%s\".\n", NotNull(arg)));
    return AVERROR(EINVAL);
  }
  av_max_alloc(static_cast<size_t>(max));
  return 0;
}

int opt_cpuflags(void *optctx, const char *opt, const char *arg) {
  // Parsing starts from the flags in force now, so an argument that adds or removes a flag builds
  // on them. The result is forced only when the whole argument parses.
  unsigned flags = static_cast<unsigned>(av_get_cpu_flags());
  int ret = av_parse_cpu_caps(&flags, arg);
  if (ret < 0) {
    ff_log(optctx, AV_LOG_ERROR, Format("Failed to parse cpu caps with argument %s.\n", NotNull(arg)));
    return ret;
  }
  av_force_cpu_flags(static_cast<int>(flags));
  return 0;
}

int opt_cpucount(void *optctx, const char *opt, const char *arg) {
  // A one-option table for av_opt_eval_int, which expects an object whose first member is an
  // AVClass pointer; the address of pclass serves as that object below. The option's limits refuse
  // anything under -1, and the row with the null name ends the table.
  static const AVOption opts[] = {
      {"count", nullptr, 0, AV_OPT_TYPE_INT, {.i64 = -1}, -1, INT32_MAX, 0, nullptr},
      {nullptr, nullptr, 0, AV_OPT_TYPE_INT, {.i64 = 0}, 0, 0, 0, nullptr},
  };
  AVClass cls{};
  cls.class_name = "cpucount";
  cls.item_name = av_default_item_name;
  cls.option = opts;
  cls.version = AV_VERSION_INT(59, 8, 100);
  const AVClass *pclass = &cls;
  int count = -1;
  int ret = av_opt_eval_int(&pclass, opts, arg, &count);
  // count is used only after a good parse, so an invalid argument leaves FFmpeg's processor count
  // alone.
  if (!ret) av_cpu_force_count(count);
  return ret;
}

// ---------------------------------------------------------------------------
// Banner

void show_banner() {
  TStrings list;
  print_program_info(list, INDENT | SHOW_COPYRIGHT);
  // When the check passes, print_program_info has already printed the shared configuration. The
  // flags then hold neither SHOW_CONFIG nor SHOW_VERSION, and this call adds no lines.
  print_all_libs_info(list, INDENT | (FFLoader->CheckLibConfigurations() ? 0 : SHOW_CONFIG));
  print_all_libs_info(list, INDENT | SHOW_VERSION);
  if (!FFLogger) return;
  if (IsMainThread()) {
    TLogSyncScope sync;
    FFLogger->Log(list.Text());
  } else {
    FFLogger->Log(list.Text());
  }
}

// ---------------------------------------------------------------------------
// Report file

std::string expand_filename_template(const char *Template, const std::tm &Time) {
  // With the program file "app" at 14:07:09 on 5 March 2024, "%p-%t.log" becomes
  // "app-20240305-140709.log". std::tm counts years from 1900 and months from 0, hence the two
  // additions below.
  std::string name;
  for (const char *p = Template; *p; ++p) {
    if (*p != '%') {
      name += *p;
      continue;
    }
    char c = *++p;
    // A '%' at the very end leaves the loop here, since another step would go past the terminator.
    // An unknown letter after '%' is dropped together with it.
    if (!c) break;
    switch (c) {
      case 'p':
        name += ExeFile();
        break;
      case 't':
        name += Format("%04d%02d%02d-%02d%02d%02d", Time.tm_year + 1900, Time.tm_mon + 1, Time.tm_mday, Time.tm_hour,
                       Time.tm_min, Time.tm_sec);
        break;
      case '%':
        name += '%';
        break;
      default:
        break;
    }
  }
  return name;
}

int init_report(void *optctx, const char *env, TNonBlockingFile **file) {
  // Nothing is logged while a lock is held: the log worker may deliver a
  // line on this thread, and its handler may come back here.
  {
    // First of two checks. An open report is returned as success, whatever env asks for. The lock
    // is released again before the slower work, so the check has to be repeated further down.
    std::lock_guard<std::mutex> lock(GReportLock);
    if (report_file) {
      if (file) *file = report_file;
      return 0;
    }
  }
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);

  std::string filename_template = "%p-%t.log";
  int level = 0;
  bool envlevel = false;
  int count = 0;
  // "file=out.log:level=32" takes two rounds: the first yields file and out.log and leaves env at
  // the ':', which is stepped over, and the second yields level and 32. A null or empty env keeps
  // the defaults.
  while (env && *env) {
    char *key = nullptr, *val = nullptr;
    int ret = av_opt_get_key_value(&env, "=", ":", 0, &key, &val);
    if (ret < 0) {
      // Text that fails at its very first pair, such as a plain "1", ends the loop without a
      // message, and the report is made with the defaults.
      if (count)
        ff_log(nullptr, AV_LOG_ERROR, Format("Failed to parse FFREPORT environment variable: %s\n", av_err2str(ret)));
      break;
    }
    if (*env) env++;
    count++;
    // Copied and freed straight away, so the early return for a bad level below leaves none of
    // FFmpeg's strings behind.
    std::string k = key, v = val;
    av_free(key);
    av_free(val);
    if (k == "file") {
      filename_template = v;
    } else if (k == "level") {
      long long value = 0;
      if (!read_decimal(v.c_str(), value)) {
        ff_log(nullptr, AV_LOG_FATAL, "Invalid report file level\n");
        return AVERROR(EINVAL);
      }
      level = static_cast<int>(std::clamp<long long>(value, INT32_MIN, INT32_MAX));
      envlevel = true;
    } else {
      ff_log(nullptr, AV_LOG_ERROR, Format("Unknown key '%s' in FFREPORT\n", k));
    }
  }

  std::string filename;
  try {
    filename = expand_filename_template(filename_template.c_str(), tm);
  } catch (const std::bad_alloc &) {
    ff_log(nullptr, AV_LOG_ERROR, "Out of memory building report file name\n");
    return AVERROR(ENOMEM);
  }

  TNonBlockingFile *f = nullptr;
  int file_level = 0;
  {
    // Held from the second check until the callback is installed, so two threads cannot both open
    // a file, and no help listing can change the callback in between. GReportLock is taken inside
    // it, as the lock order demands.
    std::lock_guard<std::mutex> callback_lock(GCallbackLock);
    {
      std::lock_guard<std::mutex> lock(GReportLock);
      if (report_file) {  // another thread was quicker
        if (file) *file = report_file;
        return 0;
      }
    }
    // release leaves a raw pointer that report_file will own until reset_report deletes it. The
    // pointer handed out through file is only borrowed and becomes invalid at that point.
    f = TNonBlockingFile::Create(filename).release();
    if (f) {
      {
        std::lock_guard<std::mutex> lock(GReportLock);
        // A level from env is used exactly, even a lower one. Otherwise the report keeps at least
        // its debug level of 48 and follows FFmpeg when that is more detailed, as with trace at
        // 56.
        if (envlevel)
          report_file_level = level;
        else
          report_file_level = std::max(report_file_level, av_log_get_level());
        // Copied under the lock for the opening message, which is logged only after both locks are
        // gone.
        file_level = report_file_level;
        report_file = f;
      }
      // Comes after report_file is set, so the first message through the report's callback already
      // finds the file. While a help listing runs, the capture keeps priority and the report takes
      // over when it ends.
      InstallCurrentLogCallback(true);
    }
  }
  if (!f) {
    ff_log(nullptr, AV_LOG_ERROR, Format("Failed to open report \"%s\"\n", filename));
    return -1;
  }

  ff_log(nullptr, AV_LOG_INFO,
         Format("%s started on %04d-%02d-%02d at %02d:%02d:%02d\nReport written to \"%s\"\nLog level: %d\n",
                ExeFile(), tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                filename, file_level));
  if (file) *file = f;
  return 0;
}

void reset_report() {
  std::lock_guard<std::mutex> callback_lock(GCallbackLock);
  // FFmpeg's log goes back first; a report line being written meanwhile
  // finishes under the report's lock before the file is closed.
  InstallCurrentLogCallback(false);
  std::lock_guard<std::mutex> lock(GReportLock);
  delete report_file;
  report_file = nullptr;
  // Back to the starting values, so that the next report inherits neither the level nor a
  // half-finished line from this one.
  report_file_level = AV_LOG_DEBUG;
  report_print_prefix = 1;
}

bool write_report(TNonBlockingFile *File, const std::string &Text) {
  std::lock_guard<std::mutex> lock(GReportLock);
  // File is only compared until it proves to be the open report. A pointer kept from a report
  // closed since then gives false and is not used, and the lock keeps the file open during the
  // write.
  if (!File || File != report_file) return false;
  File->Write(Text);
  return true;
}

int report_level() {
  std::lock_guard<std::mutex> lock(GReportLock);
  return report_file_level;
}

void OptCommonStart() { ShowBannerHook = show_banner; }

// The hook goes first, so no further banner is started through it. reset_report then takes
// FFmpeg's log from the report and closes the file; with no report open it only restores the
// defaults.
void OptCommonEnd() {
  ShowBannerHook = nullptr;
  reset_report();
}

}  // namespace OptCommon
}  // namespace quillon
