// The decoder component as a task's window on its inputs, and the task list
// with its stable slots.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "ComponentsEnvironment.h"
#include "FFDecode.h"
#include "FFEncode.h"
#include "FFLoad.h"
#include "TestSupport.h"

namespace quillon {
namespace {

// Reads the decoder's values first with nothing attached, then through input contexts that a task
// opened, and last deletes a task from under the list that holds it. The attached cases share one
// path: ParseOptions opens the inputs, GetDecoder gives the decoder of an input, and
// AttachFormatContext lends it the context, which the task goes on owning. The values are read
// only after that attach. Running the task closes the inputs, so a later read finds what the
// decoder kept for itself.
const bool gEnv = qtest::RegisterComponentsEnvironment();

// Video, audio, video: two video streams (first at 0), one audio at 1.
std::string TwoVideoOneAudio(const qtest::TempDir &dir) {
  const std::string out = dir.File("vav.nut");
  // The three -map options fix the stream order; left to itself FFmpeg would pick just one video
  // and one audio stream.
  const int rc = qtest::RunFFmpeg({"-f", "lavfi", "-i", "testsrc2=s=64x48:r=5:d=0.4", "-f", "lavfi", "-i",
                                   "sine=d=0.4", "-f", "lavfi", "-i", "testsrc=s=32x24:r=5:d=0.4", "-map", "0",
                                   "-map", "1", "-map", "2", "-c:v", "rawvideo", "-c:a", "pcm_s16le", out});
  EXPECT_EQ(rc, 0);
  return out;
}

TEST(Decoder, ClosedValuesAndOptionTable) {
  TFFDecoder dec;
  EXPECT_EQ(dec.FileSize(), -1);
  EXPECT_EQ(dec.StreamCount(), -1);
  EXPECT_EQ(dec.FirstVideoStreamIndex(), -1);
  EXPECT_TRUE(dec.TriggerEventInMainThread());
  EXPECT_TRUE(dec.AutoRotate());
  EXPECT_EQ(dec.BytesPerSecond(), 2 * 2 * 44100);
  const TOptionDef *f = find_option(dec.OptionDef(), "f");
  // The name is tested, not the pointer, because FFmpeg's find_option returns the table's nameless
  // end entry when nothing matches.
  ASSERT_TRUE(f->name);
  EXPECT_STREQ(f->help, "force format");
  EXPECT_STREQ(f->argname, "fmt");
  const TOptionDef *ar = find_option(dec.OptionDef(), "autorotate");
  ASSERT_TRUE(ar->name);
  EXPECT_EQ(ar->type_, OPT_TYPE_BOOL);
  EXPECT_EQ(dec.OptionsContext().Owner, &dec);

  EXPECT_FALSE(dec.IsVideoStream(0));
  EXPECT_EQ(dec.LastErrMsg(), "file not loaded.");
  EXPECT_FALSE(dec.Seek(0, 0));
  EXPECT_EQ(dec.LastErrMsg(), "file not loaded.");
}

TEST(Decoder, LogLevelMapping) {
  // FFmpeg level / 8 + 1, within the logger's levels.
  struct Case {
    int level;
    std::string text;
  } cases[] = {{AV_LOG_ERROR, "e"}, {AV_LOG_WARNING, "w"}, {AV_LOG_TRACE, "t"}, {-8, "q"}};
  // By that formula 16 gives 3, 24 gives 4, 56 gives 8 and -8 gives 0; the check is that the text
  // becomes the last message at each of these levels.
  TFFDecoder dec;
  for (const Case &c : cases) {
    dec.DoLog(c.level, c.text);
    EXPECT_EQ(dec.LastErrMsg(), c.text);
  }
}

TEST(TaskDecoders, InputLayoutThroughTheTask) {
  qtest::TempDir dir;
  const std::string in = TwoVideoOneAudio(dir);
  TFFmpeg task;
  // The quotes keep a path with blanks as one argument, and -map 0 takes all three streams.
  ASSERT_GE(task.ParseOptions("-i \"" + in + "\" -map 0 -f null -"), 0) << task.LastErrMsg();
  TFFDecoder *dec = task.GetDecoder(0);
  ASSERT_EQ(task.GetDecoder(0), dec);
  AVFormatContext *ic = task.Finput_files[0]->ctx;
  dec->AttachFormatContext(ic);
  EXPECT_EQ(dec->FormatContext(), ic);
  EXPECT_FALSE(dec->OwnsContext());
  EXPECT_EQ(dec->StreamCount(), 3);
  EXPECT_EQ(dec->VideoStreamCount(), 2);
  EXPECT_EQ(dec->FirstVideoStreamIndex(), 0);
  EXPECT_EQ(dec->AudioStreamCount(), 1);
  EXPECT_EQ(dec->FirstAudioStreamIndex(), 1);
  EXPECT_EQ(dec->SubtitleStreamCount(), 0);
  EXPECT_EQ(dec->FirstSubtitleStreamIndex(), -1);
  EXPECT_EQ(dec->FileSize(), static_cast<int64_t>(std::filesystem::file_size(in)));
  EXPECT_TRUE(dec->IsVideoStream(2));
  EXPECT_FALSE(dec->IsVideoStream(1));
  // An index out of range answers false like the audio stream does, but also leaves a message.
  EXPECT_FALSE(dec->IsVideoStream(99));
  EXPECT_EQ(dec->LastErrMsg(), "stream index #99 is invalid.");

  // A second attach of the same context keeps it (and its owner's).
  dec->AttachFormatContext(ic);
  EXPECT_EQ(dec->FormatContext(), ic);
  EXPECT_EQ(dec->StreamCount(), 3);

  // A closed decoder's Seek returns false; on a borrowed context it raises instead, so the task's
  // read position cannot be moved from here.
  try {
    dec->Seek(0, 0);
    ADD_FAILURE() << "no exception";
  } catch (const FFmpegException &e) {
    EXPECT_STREQ(e.what(), "file cannot be seeked, handle is readonly.");
  }
  EXPECT_EQ(task.Finput_files[0]->ctx, ic);  // the task's context is untouched
}

TEST(TaskDecoders, ProtocolWithoutAFileHasNoSize) {
  TFFmpeg task;
  ASSERT_GE(task.ParseOptions("-f lavfi -i testsrc2=d=0.2 -f null -"), 0) << task.LastErrMsg();
  TFFDecoder *dec = task.GetDecoder(0);
  dec->AttachFormatContext(task.Finput_files[0]->ctx);
  // 0 means open but without a byte size, unlike the -1 of a closed decoder.
  EXPECT_EQ(dec->FileSize(), 0);
  EXPECT_EQ(dec->VideoStreamCount(), 1);
}

TEST(TaskDecoders, ValuesOutliveTheInputsAfterTheRun) {
  qtest::TempDir dir;
  const std::string in = TwoVideoOneAudio(dir);
  TFFmpeg task;
  ASSERT_GE(task.ParseOptions("-i \"" + in + "\" -map 0 -f null -"), 0) << task.LastErrMsg();
  TFFDecoder *dec = task.GetDecoder(0);
  dec->AttachFormatContext(task.Finput_files[0]->ctx);
  const int64_t size = dec->FileSize();
  task.Start(false);  // runs and cleans up in this thread, closing the inputs
  EXPECT_TRUE(task.Terminated());
  // The pointer is dropped with the closed input while size and counts stay; IsVideoStream needs
  // the live context and is refused again.
  EXPECT_EQ(dec->FormatContext(), nullptr);
  EXPECT_EQ(dec->FileSize(), size);
  EXPECT_EQ(dec->StreamCount(), 3);
  EXPECT_EQ(dec->VideoStreamCount(), 2);
  EXPECT_FALSE(dec->IsVideoStream(0));
  EXPECT_EQ(dec->LastErrMsg(), "file not loaded.");
}

TEST(TaskList, FreedTaskLeavesAnEmptySlot) {
  TFFmpegList list;
  TFFmpeg *t[3];
  for (int i = 0; i < 3; i++) EXPECT_EQ(list.Add(t[i] = new TFFmpeg), i);
  delete t[1];
  EXPECT_EQ(list.Count(), 3);
  // The count stays 3 so that t[2] keeps index 2; looking up null gives -1 even though slot 1 is
  // empty.
  EXPECT_EQ(list.GetItem(1), nullptr);
  EXPECT_EQ(list.IndexOf(t[2]), 2);
  EXPECT_EQ(list.GetItem(2), t[2]);
  EXPECT_EQ(list.IndexOf(nullptr), -1);

  // Broadcasts reach the others and skip the slot.
  list.SetPreviewInterval(250);
  list.SetProgressInterval(40);
  list.SetReadTimeout(7);
  list.SetPreviewVideo(true);
  list.SetPreviewBitmap(true);
  list.SetPreviewVideo(false);
  for (int i : {0, 2}) {
    EXPECT_EQ(t[i]->FPreviewInterval, 250000);
    EXPECT_EQ(t[i]->Fstats_period, 40000);
    EXPECT_EQ(t[i]->FReadTimeout.load(), 7);
    EXPECT_EQ(t[i]->FPreviewFlags, 2);
  }
  list.StopAll(true);  // tasks that never ran report their end; the slot is skipped
  EXPECT_TRUE(t[0]->Terminated());
  EXPECT_TRUE(t[2]->Terminated());
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
}

}  // namespace
}  // namespace quillon
