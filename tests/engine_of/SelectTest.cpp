// Output stream selection: whole command lines parsed into the stream layout
// of their output file (automatic picks, -map, the -vn/-an/-sn/-dn masks,
// attachments), and the same layouts as FFmpeg's own tool makes them.
#include "OutputFixture.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "AVCodecStubs.h"
#include "AVFormatStubs.h"
#include "AVUtilStubs.h"
#include "FFmpegMuxInit.h"
#include "FFmpegSchedInternal.h"
#include "FrameOutput.h"

namespace quillon::qof {
namespace {

using Layout_t = std::vector<std::string>;

// No stream in these files is marked default, so size decides: 1920x1080 has 2073600 pixels
// against 307200 for 640x480, and stereo beats mono. That is why streams 1 and 3 are expected
// rather than the first of their type.
TEST_F(OutputTest, AutomaticPicks) {
  const std::string &multi = Clips().multi;
  struct Row {
    std::vector<std::string> args;
    Layout_t layout;
  };
  // multi: 0 video 640x480, 1 video 1920x1080, 2 mono, 3 stereo, 4 subtitle.
  const Row rows[] = {
      {{"-i", multi}, {"v:0:1", "a:0:3", "s:0:4"}},
      {{"-i", multi, "-vn"}, {"a:0:3", "s:0:4"}},
      {{"-i", multi, "-an"}, {"v:0:1", "s:0:4"}},
      {{"-i", multi, "-sn"}, {"v:0:1", "a:0:3"}},
      {{"-i", multi, "-dn"}, {"v:0:1", "a:0:3", "s:0:4"}},
      // Equal sizes: the first.
      {{"-i", Clips().twins}, {"v:0:0"}},
      // The best of every input competes; a later input wins only with a
      // higher score.
      {{"-i", Clips().twins, "-i", multi}, {"v:1:1", "a:1:3", "s:1:4"}},
      // A stream discarded entirely is never picked.
      {{"-discard:v:1", "all", "-i", multi}, {"v:0:0", "a:0:3", "s:0:4"}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.args));
    // Each row needs a task without the outputs of the row before. The log capture is made per row
    // too, so that an earlier row's message cannot satisfy the check below.
    Reset();
    LogCapture log;
    std::vector<std::string> args = r.args;
    args.insert(args.end(), {"-c", "copy", tmp_.File("out.mkv")});
    ASSERT_EQ(Parse(args), 0) << log.Dump();
    EXPECT_EQ(Layout(0), r.layout);
    EXPECT_TRUE(log.Has(AV_LOG_VERBOSE, "No explicit maps, mapping streams automatically...\n"));
  }
}

TEST_F(OutputTest, UnlabeledFilterOutputReplacesOnlyTheVideoPick) {
  LogCapture log;
  // Filtered frames have to be encoded, hence mpeg4 for video, while audio and subtitle can be
  // copied.
  ASSERT_EQ(Parse({"-i", Clips().multi, "-filter_complex", "[0:v:0]null", "-c:v", "mpeg4", "-c:a", "copy", "-c:s",
                   "copy", tmp_.File("out.mkv")}),
            0)
      << log.Dump();
  // The filtergraph's stream has no input stream of its own, which Layout writes as "-". Audio and
  // subtitle still come from the automatic picks.
  EXPECT_EQ(Layout(0), (Layout_t{"v:-", "a:0:3", "s:0:4"}));
  EXPECT_NE(Out(0)->streams[0]->filter, nullptr);
  EXPECT_TRUE(log.Has(AV_LOG_VERBOSE, "Creating output stream from unlabeled output of complex filtergraph 0. This "
                                      "overrides automatic video mapping.\n"))
      << log.Dump();
}

TEST_F(OutputTest, SubtitlePickNeedsAnEncoderOrACodecName) {
  // AVI has no subtitle codec of its own: a subtitle stream is picked only
  // when -c:s names a codec.
  const std::string &in = Clips().mp4sub;
  // A bare -c copy applies to the subtitle as well but does not count as naming a codec for it, so
  // only the video is picked. The second command line differs in spelling out -c:s.
  ASSERT_EQ(Parse({"-i", in, "-c", "copy", tmp_.File("a.avi")}), 0);
  EXPECT_EQ(Layout(0), (Layout_t{"v:0:0"}));
  Reset();
  ASSERT_EQ(Parse({"-i", in, "-c:v", "copy", "-c:s", "copy", tmp_.File("b.avi")}), 0);
  EXPECT_EQ(Layout(0), (Layout_t{"v:0:0", "s:0:1"}));
}

TEST_F(OutputTest, ExplicitMaps) {
  const std::string &multi = Clips().multi;
  struct Row {
    std::vector<std::string> args;
    int ret;
    Layout_t layout;
  };
  // The order of the -map options sets the order of the output streams. An explicit map also
  // bypasses the scoring: 0:a:0 takes the mono stream 2, which the automatic pick passes over. In
  // the last row 0 adds streams 0 to 4 and -0:a takes 2 and 3 out again.
  const Row rows[] = {
      {{"-map", "0:s:0", "-map", "0:a:0", "-map", "0:v:0"}, 0, {"s:0:4", "a:0:2", "v:0:0"}},
      // A mapped stream of a disabled type is left out quietly.
      {{"-map", "0:v:0", "-map", "0:s:0", "-sn"}, 0, {"v:0:0"}},
      {{"-map", "0", "-map", "-0:a"}, 0, {"v:0:0", "v:0:1", "s:0:4"}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.args));
    Reset();
    LogCapture log;
    std::vector<std::string> args = {"-i", multi};
    // The row's options follow the input and precede the output name, because FFmpeg applies
    // options to the next file on the command line.
    args.insert(args.end(), r.args.begin(), r.args.end());
    args.insert(args.end(), {"-c", "copy", tmp_.File("out.mkv")});
    ASSERT_EQ(Parse(args), r.ret) << log.Dump();
    EXPECT_EQ(Layout(0), r.layout);
    EXPECT_TRUE(log.Has(AV_LOG_VERBOSE, "Adding streams from explicit maps...\n"));
  }
}

TEST_F(OutputTest, MissingFilterLabelFails) {
  LogCapture log;
  // The brackets make this a filter label instead of a stream specifier, and with no filtergraph
  // on the command line there is nothing it could match.
  EXPECT_EQ(Parse({"-i", Clips().multi, "-map", "[nope]", tmp_.File("o.mkv")}), AVERROR(EINVAL));
  EXPECT_TRUE(log.Has(AV_LOG_FATAL,
                      "Output with label 'nope' does not exist in any defined filter graph, or was already used "
                      "elsewhere.\n"))
      << log.Dump();
}

// ---------------------------------------------------------------------------
// The overwrite rule of single images

TEST_F(OutputTest, SingleImageOutputFollowsTheOverwriteRule) {
  const std::string single = tmp_.File("img.png"), pattern = tmp_.File("img%03d.png");
  std::ofstream(single) << "x";
  // This creates a file whose name really contains "%03d". Both names therefore exist on disk, and
  // only the pattern in the second can explain the different results.
  std::ofstream(pattern) << "x";
  // With -n an existing output is refused instead of overwritten, so the single image must give
  // EEXIST.
  const std::vector<std::string> in = {"-n", "-i", Clips().twins, "-map", "0:v:0", "-c", "copy", "-f", "image2"};
  std::vector<std::string> args = in;
  args.push_back(single);
  EXPECT_EQ(Parse(args), AVERROR(EEXIST));
  Reset();
  args = in;
  args.push_back(pattern);
  EXPECT_EQ(Parse(args), 0);
}

TEST_F(OutputTest, InProcessOutputNameIsNeverOpened) {
  // Has to come before the parse, which looks up the format named by -f.
  RegisterFrameOutputFormats();
  const std::filesystem::path cwd = std::filesystem::current_path();
  // If the bare name were opened as a file, it would land in the test's folder, where the last
  // check looks for it.
  std::filesystem::current_path(tmp_.Path());
  LogCapture log;
  const int ret = Parse({"-n", "-i", Clips().twins, "-map", "0:v:0", "-c", "copy", "-f", "rawrgb", "12345"});
  // Restored before the assertion, since a failed ASSERT leaves the test at once and would keep
  // later tests in this folder.
  std::filesystem::current_path(cwd);
  ASSERT_EQ(ret, 0) << log.Dump();
  Muxer *mux = Out(0);
  EXPECT_EQ(mux->fc->av_class, GetCustomFormatContextClass());
  EXPECT_EQ(mux->fc->pb, nullptr);
  EXPECT_FALSE(std::filesystem::exists(tmp_.File("12345")));
}

TEST_F(OutputTest, SubtitleHeartbeatsLinkToDecodedSubtitles) {
  LogCapture log;
  // The heartbeat option is limited to video by its :v, so stream 0 alone should beat. The
  // subtitle is encoded to srt because a copied one would pass through no decoder that could be
  // linked.
  ASSERT_EQ(Parse({"-fix_sub_duration", "-i", Clips().multi, "-map", "0:v:0", "-map", "0:s:0", "-map", "0:a:0",
                   "-c:v", "copy", "-c:a", "copy", "-c:s", "srt", "-fix_sub_duration_heartbeat:v",
                   tmp_.File("out.mkv")}),
            0)
      << log.Dump();
  Muxer *mux = Out(0);
  const SchMux &sm = ff->Fsch->mux[mux->sch_idx];
  // The video stream beats for the subtitle decoder; nothing else does.
  ASSERT_EQ(sm.streams[ms_from_ost(mux->streams[0])->sch_idx].nb_sub_heartbeat_dst, 1u);
  // The two indexes differ in kind: sch_idx finds a stream's entry within its muxer, while
  // sch_idx_src names what feeds the stream, here the decoder of the subtitle.
  EXPECT_EQ(sm.streams[ms_from_ost(mux->streams[0])->sch_idx].sub_heartbeat_dst[0],
            static_cast<unsigned>(ms_from_ost(mux->streams[1])->sch_idx_src));
  EXPECT_EQ(sm.streams[ms_from_ost(mux->streams[2])->sch_idx].nb_sub_heartbeat_dst, 0u);
}

TEST_F(OutputTest, ShortestWithACopiedSubtitleMakesBothSyncQueues) {
  LogCapture log;
  ASSERT_EQ(Parse({"-i", Clips().multi, "-map", "0:v:0", "-map", "0:a:0", "-map", "0:s:0", "-c:v", "mpeg4", "-c:a",
                   "pcm_s16le", "-c:s", "copy", "-shortest", tmp_.File("out.mkv")}),
            0)
      << log.Dump();
  ASSERT_EQ(ff->Fsch->nb_sq_enc, 1u);
  // The video and audio encoders. The copied subtitle has no encoder and cannot join this queue,
  // so a second one in front of the muxer has to hold all three streams.
  EXPECT_EQ(ff->Fsch->sq_enc[0].nb_enc_idx, 2u);
  Muxer *mux = Out(0);
  ASSERT_NE(mux->sq_mux, nullptr);
  for (int s = 0; s < 3; s++) EXPECT_EQ(ms_from_ost(mux->streams[s])->sq_idx_mux, s);
}

// ---------------------------------------------------------------------------
// Attachments

class Attachments : public OutputTest {
 protected:
  // Parses the twins input's first video plus the given attachments.
  int ParseWith(const std::vector<std::string> &names) {
    // The attachments come after the mapped video and so become streams 1 and up, in the order of
    // names. The output file goes last because -attach is an option of the file that follows it.
    std::vector<std::string> args = {"-i", Clips().twins, "-map", "0:v:0", "-c", "copy"};
    for (const std::string &n : names) args.insert(args.end(), {"-attach", n});
    args.push_back(tmp_.File("out.mkv"));
    return Parse(args);
  }
};

TEST_F(Attachments, ContentAndFileNameTag) {
  const std::string file = tmp_.File("cover.jpg");
  std::string content(100 * 1024, '\0');
  // As 7 is odd, i * 7 runs through all 256 byte values before it repeats, zero and line breaks
  // included. A copy that stopped at a zero or translated line ends would be noticed.
  for (size_t i = 0; i < content.size(); i++) content[i] = static_cast<char>(i * 7);
  std::ofstream(file, std::ios::binary) << content;

  // A name without '/' but with '\' is cut at its last '\': opened through
  // the file protocol from the test's folder.
  std::ofstream(tmp_.File("pics\\cover.jpg"), std::ios::binary) << "abc";
  const std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(tmp_.Path());
  LogCapture log;
  const int ret = ParseWith({file, "pics\\cover.jpg"});
  std::filesystem::current_path(cwd);
  ASSERT_EQ(ret, 0) << log.Dump();

  EXPECT_EQ(Layout(0), (Layout_t{"v:0:0", "t:-", "t:-"}));
  Muxer *mux = Out(0);
  for (int s = 1; s <= 2; s++) {
    SCOPED_TRACE(s);
    POutputStream ost = mux->streams[s];
    const AVDictionaryEntry *tag = av_dict_get(ost->st->metadata, "filename", nullptr, 0);
    ASSERT_NE(tag, nullptr);
    // Both names end in the same tag: the first is a full path cut at its last '/', the second is
    // cut at its '\'.
    EXPECT_STREQ(tag->value, "cover.jpg");
    // The data go to the muxer's stream when the stream is initialised.
    const AVCodecParameters *par = ost->st->codecpar->extradata ? ost->st->codecpar : ost->par_in;
    const std::string want = s == 1 ? content : "abc";
    // Must stop the test on a mismatch, because the next checks read want.size() bytes and one
    // more from the buffer.
    ASSERT_EQ(par->extradata_size, static_cast<int>(want.size()));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(par->extradata), want.size()), want);
    // FFmpeg wants extradata followed by zeroed padding, so the byte just past the content is part
    // of the allocation and has to be 0.
    EXPECT_EQ(par->extradata[want.size()], 0);
  }
  // The stream keeps the path as it was given; the cut applies to the metadata tag.
  EXPECT_STREQ(mux->streams[1]->attachment_filename, file.c_str());
  EXPECT_TRUE(log.Has(AV_LOG_VERBOSE, "Creating attachment stream from file " + file + "\n"));
}

TEST_F(Attachments, FilesThatCannotBeRead) {
  const std::string empty = tmp_.File("empty.bin"), missing = tmp_.File("missing.bin");
  std::ofstream(empty).close();
  struct Row {
    std::string name;
    int ret;
    std::string text;
  };
  // The two files fail at different steps: the missing one cannot be opened, while the empty one
  // opens but has no size that can be used.
  const Row rows[] = {
      {missing, AVERROR(ENOENT), "Could not open attachment file " + missing + ".\n"},
      {empty, AVERROR_INVALIDDATA, "Could not get size of the attachment " + empty + ".\n"},
  };
  for (const Row &r : rows) {
    Reset();
    LogCapture log;
    // Attachments are read before the file is found to lack streams.
    EXPECT_EQ(Parse({"-vn", "-an", "-sn", "-dn", "-attach", r.name, tmp_.File("o.mkv")}), r.ret);
    EXPECT_TRUE(log.Has(AV_LOG_FATAL, r.text)) << log.Dump();
  }
}

// ---------------------------------------------------------------------------
// Parity with FFmpeg's tool: the streams of its output, in order, against
// the sources of ours.

std::vector<std::string> Probe(const std::string &file) {
  // The compact writer prints one line per stream, here without section name or keys, its fields
  // separated by '|'. The loop drops blank lines.
  std::istringstream probe(qtest::RunFFprobe(
      {"-v", "error", "-show_entries", "stream=codec_type,width,height,channels", "-of", "compact=p=0:nk=1", file}));
  std::vector<std::string> lines;
  for (std::string l; std::getline(probe, l);)
    if (!l.empty()) lines.push_back(l);
  return lines;
}

// Gives our streams the form that the tool's lines have after normalising, such as
// "video|1920|1080", "audio|2" or plain "subtitle".
std::string Describe(const AVCodecParameters *par) {
  std::string s = av_get_media_type_string(par->codec_type);
  if (par->codec_type == AVMEDIA_TYPE_VIDEO)
    s += "|" + std::to_string(par->width) + "|" + std::to_string(par->height);
  else if (par->codec_type == AVMEDIA_TYPE_AUDIO)
    s += "|" + std::to_string(par->ch_layout.nb_channels);
  return s;
}

TEST_F(OutputTest, LayoutsMatchFFmpegsTool) {
  const std::string &multi = Clips().multi;
  // The two-input lines appear in both orders, so a pick that depended on the position of the
  // input instead of the score would differ from the tool's.
  const std::vector<std::vector<std::string>> lines = {
      {"-i", multi},
      {"-i", multi, "-an"},
      {"-i", multi, "-sn", "-vn"},
      {"-i", Clips().twins, "-i", multi},
      {"-i", multi, "-i", Clips().twins},
      {"-i", multi, "-map", "0:s", "-map", "0:a", "-map", "0:v"},
      {"-i", multi, "-map", "0:v:0", "-map", "0:s:0", "-sn"},
  };
  for (const auto &line : lines) {
    SCOPED_TRACE(::testing::PrintToString(line));
    std::vector<std::string> theirs = line;
    theirs.insert(theirs.end(), {"-c", "copy", tmp_.File("theirs.mkv")});
    ASSERT_TRUE(qtest::FFmpegSucceeds(theirs));
    std::vector<std::string> want = Probe(tmp_.File("theirs.mkv"));

    Reset();
    std::vector<std::string> ours = line;
    ours.insert(ours.end(), {"-c", "copy", tmp_.File("ours.mkv")});
    ASSERT_EQ(Parse(ours), 0);
    std::vector<std::string> got;
    Muxer *mux = Out(0);
    // Reads the source of each stream without a null check, so the lines above must not use
    // filtergraphs or attachments, whose streams have no input stream. With -c copy the source's
    // parameters are also those of the output.
    for (int s = 0; s < mux->nb_streams; s++) got.push_back(Describe(mux->streams[s]->ist->par));
    // ffprobe prints the fields it was asked for in its own order (codec
    // type first, then the sizes or the channels), N/A where a field does
    // not apply.
    for (std::string &w : want) {
      std::string norm;
      std::istringstream f(w);
      std::vector<std::string> parts;
      for (std::string p; std::getline(f, p, '|');)
        if (!p.empty() && p != "N/A") parts.push_back(p);
      // Joins the fields that are left, so "subtitle|N/A|N/A" becomes "subtitle". The separator is
      // put in front of all but the first.
      for (size_t i = 0; i < parts.size(); i++) norm += (i ? "|" : "") + parts[i];
      w = norm;
    }
    // Compares number, order and description of the streams. Source indexes are not compared,
    // since the tool's file does not tell which input stream each one came from.
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace quillon::qof
