// Stream-copied output streams as whole command lines create them: copy
// refused where the task's hooks or previews need decoded frames, and -tag.
#include <functional>
#include <string>

#include "AVFormatStubs.h"
#include "AVUtilStubs.h"
#include "FFmpegMuxInit.h"
#include "OptFixture.h"
#include "TestSupport.h"

namespace quillon {
namespace {

using qeopt::Logs;
using qeopt::Ost;
using qeopt::Task;

// Both tests hand a full argument list to Parse, with the fixture's MP4 as input and the null
// muxer as output, and never start the task. The first puts one hook or preview setting on the
// task before parsing, since the refusal happens while the output stream is being created, and
// expects EINVAL plus a fatal log line. The second lets the parse succeed and reads the resulting
// stream record. Tasks and log captures are made afresh per case, so no setting or message carries
// over.
TEST(OstParse, StreamCopyRefusedWhereFramesAreNeeded) {
  const std::string in = qtest::Media::Mp4();
  struct Case {
    const char *name;
    std::function<void(TCustomFFmpeg *)> set;
    const char *map;
    const char *line;
  };
  // The bodies stay empty because only the presence of a hook matters here. Input and output hooks
  // of a kind share one signature, so one lambda serves both.
  const auto video = [](TObject *, TBitmap *, int, int64_t, bool &, bool &) {};
  const auto frame = [](TObject *, TAVPicture *, AVPixelFormat, int, int, int, int64_t) {};
  const auto audio = [](TObject *, AVFrame *, int64_t, int, int, int, AVSampleFormat) {};
  const Case cases[] = {
      {"video input hook", [&](TCustomFFmpeg *t) { t->FOnVideoInputHook = video; }, "0:v",
       "-vcodec/-c:video copy and VideoHook are incompatible (frames are not decoded)\n"},
      {"video output hook", [&](TCustomFFmpeg *t) { t->FOnVideoOutputHook = video; }, "0:v",
       "-vcodec/-c:video copy and VideoHook are incompatible (frames are not decoded)\n"},
      {"frame input hook", [&](TCustomFFmpeg *t) { t->FOnFrameInputHook = frame; }, "0:v",
       "-vcodec/-c:video copy and FrameHook are incompatible (frames are not decoded)\n"},
      {"frame output hook", [&](TCustomFFmpeg *t) { t->FOnFrameOutputHook = frame; }, "0:v",
       "-vcodec/-c:video copy and FrameHook are incompatible (frames are not decoded)\n"},
      {"preview", [](TCustomFFmpeg *t) { t->SetPreviewFlags(1); }, "0:v",
       "-vcodec/-c:video copy and Preview are incompatible (frames are not decoded)\n"},
      {"audio input hook", [&](TCustomFFmpeg *t) { t->FOnAudioInputHook = audio; }, "0:a",
       "-acodec/-c:audio copy and AudioHook are incompatible (frames are not decoded)\n"},
      {"audio output hook", [&](TCustomFFmpeg *t) { t->FOnAudioOutputHook = audio; }, "0:a",
       "-acodec/-c:audio copy and AudioHook are incompatible (frames are not decoded)\n"},
      {"audio preview", [](TCustomFFmpeg *t) { t->FPreviewAudio = true; }, "0:a",
       "-acodec/-c:audio copy and PreviewAudio are incompatible (frames are not decoded)\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Input and output hooks expect identical text, so a capture shared between cases would let
    // the first one's message satisfy the second.
    Logs logs;
    Task t;
    c.set(t.task.get());
    EXPECT_EQ(t.Parse({"-i", in, "-map", c.map, "-c", "copy", "-f", "null", "-"}), AVERROR(EINVAL));
    EXPECT_TRUE(logs.HasAV(c.line, AV_LOG_FATAL)) << logs.Dump();
  }
  // A hook of the other media type does not stand in the way.
  Logs logs;
  Task t;
  t.task->FOnAudioInputHook = audio;
  // Preview flags of 0 count as no preview, unlike the 1 that is refused above.
  t.task->SetPreviewFlags(0);
  EXPECT_EQ(t.Parse({"-i", in, "-map", "0:v", "-c", "copy", "-f", "null", "-"}), 0) << logs.Dump();
}

TEST(OstParse, TagAsFourCharactersOrNumber) {
  const std::string in = qtest::Media::Mp4();
  struct Case {
    const char *tag;
    uint32_t expected;
  };
  // MKTAG puts the first character in the lowest byte: 'a' 0x61, 'v' 0x76, 'c' 0x63 and '1' 0x31
  // give 0x31637661, which is 828601953 in decimal. "ab" is no number, so it is taken as
  // characters and the two missing ones become zero bytes.
  const Case cases[] = {
      {"avc1", MKTAG('a', 'v', 'c', '1')},
      {"0x31637661", MKTAG('a', 'v', 'c', '1')},
      {"828601953", MKTAG('a', 'v', 'c', '1')},
      {"ab", MKTAG('a', 'b', 0, 0)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.tag);
    Logs logs;
    Task t;
    ASSERT_EQ(t.Parse({"-i", in, "-map", "0:v", "-c:v", "copy", "-tag:v", c.tag, "-f", "null", "-"}), 0)
        << logs.Dump();
    POutputStream ost = Ost(t, 0, 0);
    // The tag has to reach both the copy's input parameters and the stream that the muxer sees.
    EXPECT_EQ(ost->par_in->codec_tag, c.expected);
    EXPECT_EQ(ost->st->codecpar->codec_tag, c.expected);
  }
}

}  // namespace
}  // namespace quillon
