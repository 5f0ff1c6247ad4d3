// The information listings and the version lines, against the project's
// FFmpeg build: exact header lines, one stable line per listing, and counts
// that equal FFmpeg's own iteration.
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "AVCodecStubs.h"
#include "AVDeviceStubs.h"
#include "AVFilterStubs.h"
#include "AVFormatStubs.h"
#include "AVUtilStubs.h"
#include "FFLoad.h"
#include "FFmpegLoad.h"
#include "FoundationEnvironment.h"
#include "OptCommon.h"
#include "TestSupport.h"

namespace quillon {
namespace {

const bool kFoundation = qtest::RegisterFoundationEnvironment();

class ListingsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(qtest::LoadFFmpeg());
  }
};

std::vector<std::string> Lines(const TStrings &list) {
  std::vector<std::string> v;
  for (int i = 0; i < list.Count(); ++i) v.push_back(list[i]);
  return v;
}

bool Contains(const TStrings &list, const std::string &line) {
  for (int i = 0; i < list.Count(); ++i)
    if (list[i] == line) return true;
  return false;
}

// Counts by FFmpeg's own iteration.
int CountDescriptors() {
  int n = 0;
  for (const AVCodecDescriptor *d = nullptr; (d = avcodec_descriptor_next(d));) ++n;
  return n;
}
int CountCodecs(bool encoder) {
  int n = 0;
  void *it = nullptr;
  while (const AVCodec *c = av_codec_iterate(&it))
    if (encoder ? av_codec_is_encoder(c) : av_codec_is_decoder(c)) ++n;
  return n;
}
int CountBsfs() {
  int n = 0;
  void *it = nullptr;
  while (av_bsf_iterate(&it)) ++n;
  return n;
}
int CountProtocols() {
  int n = 0;
  for (int out = 0; out <= 1; ++out) {
    void *it = nullptr;
    while (avio_enum_protocols(&it, out)) ++n;
  }
  return n;
}
int CountFilters() {
  int n = 0;
  void *it = nullptr;
  while (av_filter_iterate(&it)) ++n;
  return n;
}
bool IsDevice(const AVClass *c) { return c && c->category >= 40 && c->category <= 45; }
int CountFormatNames(bool muxers, bool demuxers, bool devices_only) {
  std::set<std::string> names;
  void *it = nullptr;
  if (muxers)
    while (const AVOutputFormat *f = av_muxer_iterate(&it))
      if (!devices_only || IsDevice(f->priv_class)) names.insert(f->name);
  it = nullptr;
  if (demuxers)
    while (const AVInputFormat *f = av_demuxer_iterate(&it))
      if (!devices_only || IsDevice(f->priv_class)) names.insert(f->name);
  return static_cast<int>(names.size());
}
int CountPixFmts() {
  int n = 0;
  for (const AVPixFmtDescriptor *d = nullptr; (d = av_pix_fmt_desc_next(d));) ++n;
  return n;
}
int CountLayouts() {
  int n = 0;
  void *it = nullptr;
  while (av_channel_layout_standard(&it)) ++n;
  return n;
}
int CountDispositions() {
  int n = 0;
  for (int i = 0; i < 32; ++i)
    if (av_disposition_to_string(static_cast<int>(1U << i))) ++n;
  return n;
}
int CountColors() {
  int n = 0;
  while (av_get_known_color_name(n, nullptr)) ++n;
  return n;
}

struct ListingCase {
  const char *name;
  std::function<int(TStrings &)> listing;
  std::vector<std::string> header;
  std::string stable_line;
  std::function<int()> count;
};

TEST_F(ListingsTest, HeadersStableLinesAndCounts) {
  const std::vector<ListingCase> cases = {
      {"codecs", show_codecs,
       {"Codecs:", " D..... = Decoding supported", " .E.... = Encoding supported", " ..V... = Video codec",
        " ..A... = Audio codec", " ..S... = Subtitle codec", " ..D... = Data codec", " ..T... = Attachment codec",
        " ...I.. = Intra frame-only codec", " ....L. = Lossy compression", " .....S = Lossless compression",
        " -------"},
       " DEVI.S rawvideo             raw video",
       CountDescriptors},
      {"decoders", show_decoders,
       {"Decoders:", " V..... = Video", " A..... = Audio", " S..... = Subtitle",
        " .F.... = Frame-level multithreading", " ..S... = Slice-level multithreading",
        " ...X.. = Codec is experimental", " ....B. = Supports draw_horiz_band",
        " .....D = Supports direct rendering method 1", " ------"},
       " A....D pcm_s16le            PCM signed 16-bit little-endian",
       CountDescriptors},
      {"encoders", show_encoders,
       {"Encoders:", " V..... = Video", " A..... = Audio", " S..... = Subtitle",
        " .F.... = Frame-level multithreading", " ..S... = Slice-level multithreading",
        " ...X.. = Codec is experimental", " ....B. = Supports draw_horiz_band",
        " .....D = Supports direct rendering method 1", " ------"},
       " V....D libx264              libx264 H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10 (codec h264)",
       CountDescriptors},
      {"bsfs", show_bsfs, {"Bitstream filters:"}, "aac_adtstoasc", CountBsfs},
      {"protocols", show_protocols, {"Supported file protocols:", "Input:"}, "  file", CountProtocols},
      {"filters", show_filters,
       {"Filters:", "  T.. = Timeline support", "  .S. = Slice threading", "  ..C = Command support",
        "  A = Audio input/output", "  V = Video input/output", "  N = Dynamic number and/or type of input/output",
        "  | = Source or sink filter"},
       " ... nullsrc           |->V       Null video source, return unprocessed video frames.",
       CountFilters},
      {"formats", show_formats,
       {"Formats:", " D.. = Demuxing supported", " .E. = Muxing supported", " ..d = Is a device", " ---"},
       " DE  wav             WAV / WAVE (Waveform Audio)",
       [] { return CountFormatNames(true, true, false); }},
      {"muxers", show_muxers,
       {"Formats:", " D.. = Demuxing supported", " .E. = Muxing supported", " ..d = Is a device", " ---"},
       "  E  matroska        Matroska",
       [] { return CountFormatNames(true, false, false); }},
      {"demuxers", show_demuxers,
       {"Formats:", " D.. = Demuxing supported", " .E. = Muxing supported", " ..d = Is a device", " ---"},
       " D d lavfi           Libavfilter virtual input device",
       [] { return CountFormatNames(false, true, false); }},
      {"devices", show_devices,
       {"Devices:", " D. = Demuxing supported", " .E = Muxing supported", " ---"},
       " D  lavfi           Libavfilter virtual input device",
       [] { return CountFormatNames(true, true, true); }},
      {"pix_fmts", show_pix_fmts,
       {"Pixel formats:", "I.... = Supported Input  format for conversion",
        ".O... = Supported Output format for conversion", "..H.. = Hardware accelerated format",
        "...P. = Paletted format", "....B = Bitstream format",
        "FLAGS NAME            NB_COMPONENTS BITS_PER_PIXEL BIT_DEPTHS", "-----"},
       "IO... yuv420p                3             12      8-8-8",
       CountPixFmts},
      {"layouts", show_layouts, {"Individual channels:", "NAME           DESCRIPTION"},
       "5.1            FL+FR+FC+LFE+BL+BR", CountLayouts},
      {"sample_fmts", show_sample_fmts, {"name   depth", "u8        8 "}, "s16      16 ", [] { return 12; }},
      {"dispositions", show_dispositions, {"default", "dub"}, "attached_pic", CountDispositions},
      {"colors", show_colors, {"name                             #RRGGBB"},
       "AliceBlue                        #f0f8ff", CountColors},
  };
  for (const ListingCase &c : cases) {
    SCOPED_TRACE(c.name);
    TStrings list;
    list.Add("kept");
    int count = c.listing(list);
    EXPECT_EQ(count, c.count());
    EXPECT_EQ(list.UpdateCount(), 0);
    std::vector<std::string> lines = Lines(list);
    ASSERT_GT(lines.size(), c.header.size() + 1);
    EXPECT_EQ(lines[0], "kept");  // the list is appended to, never cleared
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 1 + c.header.size()), c.header);
    EXPECT_TRUE(Contains(list, c.stable_line)) << c.stable_line;
  }
}

// One line per decoder and encoder, under the ten header lines.
TEST_F(ListingsTest, DecoderAndEncoderListsHaveALinePerCodec) {
  for (bool encoder : {false, true}) {
    TStrings list;
    encoder ? show_encoders(list) : show_decoders(list);
    EXPECT_EQ(list.Count(), 10 + CountCodecs(encoder)) << encoder;
  }
}

// Codecs: other decoder/encoder names are listed after the descriptor, and
// descriptors run in media-type order, then by name.
TEST_F(ListingsTest, CodecsNameTheirCodersAndSortByTypeThenName) {
  TStrings list;
  show_codecs(list);
  std::string h264;
  std::vector<std::pair<char, std::string>> keys;
  for (int i = 12; i < list.Count(); ++i) {
    const std::string &l = list[i];
    ASSERT_GE(l.size(), 9u) << l;
    std::string name = l.substr(8, l.find(' ', 8) - 8);
    keys.emplace_back(l[3], name);
    if (name == "h264") h264 = l;
  }
  EXPECT_NE(h264.find("(encoders: libx264 libx264rgb"), std::string::npos) << h264;
  EXPECT_NE(h264.find("(decoders: h264 "), std::string::npos) << h264;
  auto rank = [](char t) { return std::string("VADST?").find(t); };
  for (size_t i = 1; i < keys.size(); ++i) {
    if (rank(keys[i - 1].first) == rank(keys[i].first))
      EXPECT_LT(keys[i - 1].second, keys[i].second);
    else
      EXPECT_LT(rank(keys[i - 1].first), rank(keys[i].first));
  }
}

// Formats: ascending byte order without repeats; a name served by a muxer and
// a demuxer is one line with D and E.
TEST_F(ListingsTest, FormatsAreAscendingAndMerged) {
  TStrings list;
  show_formats(list);
  std::string prev;
  for (int i = 5; i < list.Count(); ++i) {
    std::string name = list[i].substr(5, list[i].find(' ', 5) - 5);
    EXPECT_LT(prev, name);
    prev = name;
  }
  EXPECT_TRUE(Contains(list, " DEd alsa            ALSA audio output"));
}

TEST_F(ListingsTest, ProtocolsListInputsThenOutputs) {
  TStrings list;
  show_protocols(list);
  int out = list.IndexOf("Output:");
  ASSERT_GT(out, 2);
  EXPECT_LT(list.IndexOf("  file"), out);
  bool file_output = false;
  for (int i = out + 1; i < list.Count(); ++i) file_output |= list[i] == "  file";
  EXPECT_TRUE(file_output);
}

TEST_F(ListingsTest, SourcesWithoutDeviceExplainTheArgument) {
  TStrings list;
  int n = show_sources(list, "");
  ASSERT_GE(list.Count(), 4);
  EXPECT_EQ(n, list.Count());
  EXPECT_EQ(Lines(list)[0], "");
  EXPECT_EQ(Lines(list)[1], "Device name is not provided.");
  EXPECT_EQ(Lines(list)[2], "You can pass devicename[,opt1=val1[,opt2=val2...]] as an argument.");
  EXPECT_EQ(Lines(list)[3], "");
  // lavfi is skipped among the audio inputs, but not among the video inputs.
  int lavfi = 0;
  for (int i = 4; i < list.Count(); ++i) lavfi += list[i] == "Auto-detected sources for lavfi:";
  EXPECT_EQ(lavfi, 1);
}

TEST_F(ListingsTest, SinksOfOneDeviceAndABadOptionText) {
  int level = av_log_get_level();
  TStrings list;
  int n = show_sinks(list, "fbdev");
  ASSERT_GE(n, 1);
  EXPECT_EQ(list[0], "Auto-detected sinks for fbdev:");
  EXPECT_EQ(av_log_get_level(), level);  // the temporary level is given back

  TStrings bad;
  EXPECT_EQ(show_sinks(bad, "alsa,novalue"), AVERROR(EINVAL));
  EXPECT_EQ(bad.Count(), 0);
  EXPECT_EQ(av_log_get_level(), level);
}

TEST_F(ListingsTest, VersionLines) {
  ORVANE_COMPONENT = "Quillon 1.0";
  ORVANE_COPYRIGHT = "(c) Quillon";
  TStrings list;
  EXPECT_EQ(show_version(list), 0);
  std::vector<std::string> l = Lines(list);
  ASSERT_EQ(l.size(), 11u);
  EXPECT_EQ(l[0], "Quillon 1.0 (c) Quillon");
  EXPECT_TRUE(std::regex_match(l[1], std::regex("  built with .*Linux64.*"))) << l[1];
  EXPECT_EQ(l[2], "FFmpeg library version 7.0 Copyright (c) 2000-2024 the FFmpeg developers");
  EXPECT_EQ(l[3], "  configuration: " + FFLoader->GetLibConfiguration(avUtil));
  auto parts = [](unsigned v) { return Format("%2d.%3d.%3d", v >> 16, (v >> 8) & 0xFF, v & 0xFF); };
  EXPECT_EQ(l[4], "  libavutil      " + parts(FFLoader->GetLibBuildVer(avUtil)) + " / " + parts(avutil_version()));
  const char *libs[] = {"avutil", "avcodec", "avformat", "avdevice", "avfilter", "swscale", "swresample"};
  for (int i = 0; i < 7; ++i)
    EXPECT_TRUE(std::regex_match(l[4 + i], std::regex(std::string("  lib") + libs[i] + " +[ 0-9]{2}\\.[ 0-9]{3}\\.[ 0-9]{3} / "
                                                      "[ 0-9]{2}\\.[ 0-9]{3}\\.[ 0-9]{3}")))
        << l[4 + i];

  // Without the notice and the indent; configurations on their own lines.
  TStrings plain;
  print_program_info(plain, 0);
  EXPECT_EQ(plain[0], "Quillon 1.0");
  EXPECT_EQ(plain[2], "FFmpeg library version 7.0");
  TStrings configs;
  print_all_libs_info(configs, INDENT | SHOW_CONFIG);
  ASSERT_EQ(configs.Count(), 7);
  EXPECT_EQ(configs[4], "  avfilter    configuration: " + FFLoader->GetLibConfiguration(avFilter));
  ORVANE_COMPONENT.clear();
  ORVANE_COPYRIGHT.clear();
}

TEST_F(ListingsTest, LoaderFrontEndsCallTheListings) {
  const std::vector<std::pair<int (TFFLoader::*)(TStrings &) const, int (*)(TStrings &)>> fronts = {
      {&TFFLoader::GetBSFs, show_bsfs},           {&TFFLoader::GetCodecs, show_codecs},
      {&TFFLoader::GetDecoders, show_decoders},   {&TFFLoader::GetDemuxers, show_demuxers},
      {&TFFLoader::GetDevices, show_devices},     {&TFFLoader::GetEncoders, show_encoders},
      {&TFFLoader::GetFilters, show_filters},     {&TFFLoader::GetFormats, show_formats},
      {&TFFLoader::GetLayouts, show_layouts},     {&TFFLoader::GetMuxers, show_muxers},
      {&TFFLoader::GetPixFmts, show_pix_fmts},    {&TFFLoader::GetProtocols, show_protocols},
      {&TFFLoader::GetSampleFmts, show_sample_fmts}, {&TFFLoader::GetDispositions, show_dispositions},
      {&TFFLoader::GetColors, show_colors},
  };
  for (size_t i = 0; i < fronts.size(); ++i) {
    TStrings a, b;
    EXPECT_EQ((FFLoader->*fronts[i].first)(a), fronts[i].second(b)) << i;
    EXPECT_EQ(a.Text(), b.Text()) << i;
  }
}

}  // namespace
}  // namespace quillon
