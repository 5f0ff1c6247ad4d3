// Progress reports: the formatter's line, block and event values as a
// table, and the task's side (pacing, which lines are logged, the -progress
// output and its end, the event's values).
#include <gtest/gtest.h>

#include <clocale>
#include <mutex>
#include <string>
#include <vector>

#include "AVFormatStubs.h"
#include "AVUtilStubs.h"
#include "FFLoad.h"
#include "FFLogWorker.h"
#include "FFmpeg.h"
#include "FFmpegLoad.h"
#include "FFmpegMux.h"
#include "FFmpegOpt.h"
#include "FFmpegReport.h"
#include "FoundationEnvironment.h"
#include "LogWorkerCapture.h"
#include "TestSupport.h"

namespace quillon {
namespace {

// Nothing reads this constant. It exists so that the call runs during static initialisation,
// before gtest starts a test.
const bool kFoundation = qtest::RegisterFoundationEnvironment();

constexpr int64_t NOPTS = AV_NOPTS_VALUE;

// A quality of 236 is shown as q=2.0 because FFmpeg's lambda scale has 118 units per quantiser
// step; the 590 in the two-stream row becomes 5.0 the same way. The last two values are the
// duplicate and drop counts.
TReportStream Video(int64_t packets, int quality = 236, int index = 0) {
  return {0, index, true, true, true, quality, packets, 0, 0};
}
TReportStream Audio(int index = 1) { return {0, index, false, true, true, 0, 10, 0, 0}; }

TEST(ReportFormat, LinesBlocksAndEventValues) {
  struct Row {
    const char *name;
    // Filled by position: last-report flag, seconds elapsed, bytes written, output time in
    // microseconds, streams. In the first row 102400 bytes over 1.5 s give 102400 * 8 / 1.5 =
    // 546133 bits/s, printed as 546.1kbits/s, and 1.5 s of output made in 2 s is a speed of 0.75x.
    TReportInput in;
    std::string line;
    std::string block;  // "" when not checked
    // -1 means that no encoded video stream takes part, as with audio or copied video; 0 means
    // that there is one but it has no packet yet. The rate and the quality are -1 in both cases.
    int64_t frame_number;
    int fps;  // as the event gets it
    float q;
  } rows[] = {
      {"audio only", {false, 2.0f, 102400, 1500000, {Audio(0)}},
       "size=     100KiB time=00:00:01.500 bitrate= 546.1kbits/s speed=0.75x",
       "bitrate= 546.1kbits/s\ntotal_size=102400\nout_time_us=1500000\nout_time_ms=1500000\n"
       "out_time=00:00:01.500000\ndup_frames=0\ndrop_frames=0\nspeed=0.75x\n",
       -1, -1, -1.0f},
      {"negative time", {false, 1.0f, 1024, -1500000, {Audio(0)}},
       "size=       1KiB time=-00:00:01.500 bitrate=N/A speed=N/A",
       "bitrate=N/A\ntotal_size=1024\nout_time_us=-1500000\nout_time_ms=-1500000\n"
       "out_time=-00:00:01.500000\ndup_frames=0\ndrop_frames=0\nspeed=N/A\n",
       -1, -1, -1.0f},
      {"unknown time and size", {false, 1.0f, -1, NOPTS, {}}, "size=N/A time=N/A bitrate=N/A speed=N/A",
       "bitrate=N/A\ntotal_size=N/A\nout_time_us=N/A\nout_time_ms=N/A\nout_time=N/A\ndup_frames=0\ndrop_frames=0\n"
       "speed=N/A\n",
       -1, -1, -1.0f},
      {"fps below 9.95 with a decimal", {false, 10.0f, 0, 4000000, {Video(99), Audio()}},
       "frame=   99 fps=9.9 q=2.0 size=       0KiB time=00:00:04.000 bitrate=   0.0kbits/s speed= 0.4x",
       "frame=99\nfps=9.90\nstream_0_0_q=2.0\nbitrate=   0.0kbits/s\ntotal_size=0\nout_time_us=4000000\n"
       "out_time_ms=4000000\nout_time=00:00:04.000000\ndup_frames=0\ndrop_frames=0\nspeed= 0.4x\n",
       99, 10, 2.0f},
      {"fps of 9.96 without", {false, 25.0f, 0, 4000000, {Video(249)}},
       "frame=  249 fps= 10 q=2.0 size=       0KiB time=00:00:04.000 bitrate=   0.0kbits/s speed=0.16x", "", 249, 10,
       2.0f},
      {"the first second shows no rate", {false, 1.0f, 2048, 40000, {Video(1)}},
       "frame=    1 fps=0.0 q=2.0 size=       2KiB time=00:00:00.040 bitrate= 409.6kbits/s speed=0.04x", "", 1, 0,
       2.0f},
      {"fps halves round to even", {false, 50.0f, 0, 1000000, {Video(125)}}, "", "", 125, 2, 2.0f},
      {"fps halves round to even, upwards", {false, 50.0f, 0, 1000000, {Video(175)}}, "", "", 175, 4, 2.0f},
      {"a video stream with no packet yet", {false, 3.0f, 0, 1000000, {Video(0), Audio()}},
       "size=       0KiB time=00:00:01.000 bitrate=   0.0kbits/s speed=0.333x", "", 0, -1, -1.0f},
      {"copied video is not counted", {false, 3.0f, 0, 1000000, {{0, 0, true, false, false, 0, 50, 0, 0}}},
       "size=       0KiB time=00:00:01.000 bitrate=   0.0kbits/s speed=0.333x", "", -1, -1, -1.0f},
      {"a second video stream, the last report, duplicates",
       {true, 5.0f, 0, 3723004000, {{0, 0, true, true, true, 236, 50, 2, 3}, Video(40, 590, 1)}},
       "frame=   50 fps= 10 q=2.0 Lq=5.0 size=       0KiB time=01:02:03.004 bitrate=   0.0kbits/s dup=2 drop=3 "
       "speed= 745x",
       "frame=50\nfps=10.00\nstream_0_0_q=2.0\nstream_0_1_q=5.0\nbitrate=   0.0kbits/s\ntotal_size=0\n"
       "out_time_us=3723004000\nout_time_ms=3723004000\nout_time=01:02:03.004000\ndup_frames=2\ndrop_frames=3\n"
       "speed= 745x\n",
       50, 10, 2.0f},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    const TReportOutput out = format_report(r.in);
    // An empty expected text skips the comparison, so the two half-rounding rows check the numbers
    // alone.
    if (!r.line.empty()) {
      EXPECT_EQ(out.line, r.line);
    }
    if (!r.block.empty()) {
      EXPECT_EQ(out.block, r.block);
    }
    EXPECT_EQ(out.frame_number, r.frame_number);
    // The formatter keeps the fraction and the event takes a whole number, so the rounding is
    // applied here: 249 frames in 25 s are 9.96 and give 10, 125 in 50 s are 2.5 and give 2, 175
    // in 50 s are 3.5 and give 4.
    EXPECT_EQ(round_half_even(out.fps), r.fps);
    EXPECT_FLOAT_EQ(out.q, r.q);
  }
}

TEST(ReportFormat, NumbersIgnoreTheProcessLocale) {
  // A locale with a decimal comma, when the machine has one.
  const char *old = std::setlocale(LC_NUMERIC, nullptr);
  // A later setlocale call may overwrite the text that the query returned, so the name is copied
  // before the locale changes.
  const std::string saved = old ? old : "C";
  // A refused setlocale returns null and leaves the locale as it was, so the skip has nothing to
  // restore.
  if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8") && !std::setlocale(LC_NUMERIC, "fr_FR.UTF-8"))
    GTEST_SKIP() << "no locale with a decimal comma";
  const TReportOutput out = format_report({false, 2.0f, 102400, 1500000, {}});
  // Restored ahead of the check, so that gtest's own output and the tests that follow do not run
  // with a decimal comma.
  std::setlocale(LC_NUMERIC, saved.c_str());
  EXPECT_EQ(out.line, "size=     100KiB time=00:00:01.500 bitrate= 546.1kbits/s speed=0.75x");
}

TEST(ReportFormat, RoundHalfEven) {
  const struct {
    double v;
    int r;
  } rows[] = {{-1.0, -1}, {0.5, 0}, {1.5, 2}, {2.5, 2}, {2.4999, 2}, {2.5001, 3}, {9.95, 10}, {-2.5, -2}};
  for (const auto &r : rows) EXPECT_EQ(round_half_even(r.v), r.r) << r.v;
}

// ---------------------------------------------------------------------------
// The task's side

struct Event {
  // The members are filled by position from the progress callback's arguments, so their order must
  // stay that of the braces in PacingAndTheEvent.
  int report_index, frame, fps;
  float q, bitrate;
  int64_t size, duration, total;
};

// Log lines of the task's reports (FFmpeg's log, as the log worker gets it).
struct InfoLines : qtest::LogWorkerCapture {
  // Filters the whole capture anew at each call, so counts and indexes run from the object's
  // construction. A last report matches too, since its "Lsize=" contains "size=".
  std::vector<std::string> Reports() const {
    std::vector<std::string> out;
    for (const std::string &l : Lines())
      if (l.find("size=") != std::string::npos) out.push_back(l);
    return out;
  }
  size_t Count() const { return Reports().size(); }
};

class ProgressReport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(qtest::LoadFFmpeg());
  }
  // One output file with one filtered video stream; freed by the task.
  static MuxStream *AddOutput(TCustomFFmpeg &task, TOutputFilter *filter) {
    // Zero-filled memory from FFmpeg's allocator, with no constructor run: whatever is not set
    // below stays null or 0.
    auto *mux = static_cast<Muxer *>(av_mallocz(sizeof(Muxer)));
    mux->Owner = &task;
    auto *ms = static_cast<MuxStream *>(av_mallocz(sizeof(MuxStream)));
    ms->type_ = AVMEDIA_TYPE_VIDEO;
    ms->file_ = mux;
    // The pointer itself is stored, so a later write to the caller's filter, such as nb_frames_dup
    // = 1, shows up in the next report.
    ms->filter = filter;
    mux->streams = static_cast<PPOutputStream>(av_mallocz(sizeof(POutputStream)));
    mux->streams[0] = ms;
    mux->nb_streams = 1;
    // Overwrites the task's array without freeing an earlier one, so call this once, on a task
    // that has no outputs yet. The array has room for exactly the one file counted below.
    task.Foutput_files = static_cast<PPOutputFile>(av_mallocz(sizeof(POutputFile)));
    task.Foutput_files[0] = mux;
    task.Fnb_output_files = 1;
    return ms;
  }
  qtest::TempDir tmp_;
};

TEST_F(ProgressReport, ProgressBlocksEndWithProgressEnd) {
  TCustomFFmpeg task;
  task.Fprint_stats = 0;
  const std::string file = tmp_.File("progress.txt");
  ASSERT_GE(avio_open2(&task.Fprogress_avio, file.c_str(), AVIO_FLAG_WRITE, nullptr, nullptr), 0);
  // The arguments are the last-report flag, the start time, the current time and the output time,
  // all times in microseconds. Here 0.5 s of output after 1 s gives speed 0.5x; the last call has
  // 0.7 s after 1.2 s, which is 0.583x.
  task.print_report(false, 0, 1000000, 500000);
  task.print_report(false, 0, 1100000, 600000);  // within the stats period: no report
  task.print_report(true, 0, 1200000, 700000);
  EXPECT_EQ(task.Fprogress_avio, nullptr);
  // Read after the last report has closed the output, because until then text could still sit in
  // its write buffer.
  const std::string text = qtest::ReadFile(file);
  EXPECT_EQ(text,
            "bitrate=N/A\ntotal_size=N/A\nout_time_us=500000\nout_time_ms=500000\nout_time=00:00:00.500000\n"
            "dup_frames=0\ndrop_frames=0\nspeed= 0.5x\nprogress=continue\n"
            "bitrate=N/A\ntotal_size=N/A\nout_time_us=700000\nout_time_ms=700000\nout_time=00:00:00.700000\n"
            "dup_frames=0\ndrop_frames=0\nspeed=0.583x\nprogress=end\n");
}

TEST_F(ProgressReport, AProgressOutputThatNoRunEndsIsClosedByTheCleanup) {
  TCustomFFmpeg task;
  const std::string file = tmp_.File("progress.txt");
  // The missing input makes the parse fail after -progress has already opened its file, which
  // leaves an open output and no last report to close it.
  const int ret = task.ParseOptions("-progress \"" + file + "\" -i /nonexistent/quillon/in.mkv -f null -");
  EXPECT_LT(ret, 0);
  if (ret == AVERROR(ENOSYS)) GTEST_SKIP() << "the input stage is not built yet";
  ASSERT_NE(task.Fprogress_avio, nullptr);
  task.Cleanup();
  EXPECT_EQ(task.Fprogress_avio, nullptr);
}

TEST_F(ProgressReport, PacingAndTheEvent) {
  TCustomFFmpeg task;
  TOutputFilter filter{};
  MuxStream *ms = AddOutput(task, &filter);
  task.FOutputDuration = 9000000;
  std::vector<Event> events;
  task.SetOnProgress([&](TObject *, int ri, int fn, int fps, float q, float br, int64_t size, int64_t cur,
                         int64_t total) { events.push_back({ri, fn, fps, q, br, size, cur, total}); });
  InfoLines lines;

  // The first report waits until every output has been dumped.
  task.print_report(false, 0, 100000, NOPTS);
  EXPECT_EQ(events.size(), 0u);
  // The call held back above did not start the stats period: the next one comes 100000 us later
  // and is still delivered.
  task.Fnb_output_dumped = 1;
  task.print_report(false, 0, 200000, NOPTS);
  ASSERT_EQ(events.size(), 1u);
  // No packet yet: frame number 0, no rate, no quality; no size, no time.
  const Event e0 = events[0];
  EXPECT_EQ(e0.report_index, -1);
  EXPECT_EQ(e0.frame, 0);
  EXPECT_EQ(e0.fps, -1);
  EXPECT_FLOAT_EQ(e0.q, -1.0f);
  EXPECT_FLOAT_EQ(e0.bitrate, -1.0f);
  EXPECT_EQ(e0.size, 0);
  EXPECT_EQ(e0.duration, 0);
  EXPECT_EQ(e0.total, 9000000);
  // With the event assigned no line is logged during the run.
  EXPECT_EQ(lines.Count(), 0u);

  // Later reports are a stats period apart.
  ms->packets_written = 30;
  // The previous report was at 200000. This call is 400000 us later and is held; the next, at
  // 700000, is exactly 500000 us later and goes through.
  task.print_report(false, 0, 600000, 1000000);
  EXPECT_EQ(events.size(), 1u);
  task.print_report(false, 0, 700000, 1000000);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].frame, 30);
  EXPECT_EQ(events[1].fps, 0);  // within the first second
  EXPECT_EQ(events[1].duration, 1000000);
  EXPECT_EQ(lines.Count(), 0u);

  // Duplicates or drops that the filter stage flagged log the line once.
  filter.nb_frames_dup = 1;
  task.FShowDupOrDrop = true;
  task.print_report(false, 0, 1300000, 1100000);
  EXPECT_EQ(lines.Count(), 1u);
  // The report that logs the line also clears the flag, so the next one, 600000 us later, raises
  // an event but logs nothing.
  EXPECT_FALSE(task.FShowDupOrDrop.load());
  task.print_report(false, 0, 1900000, 1200000);
  EXPECT_EQ(lines.Count(), 1u);

  // The last report is never held back and always logged.
  task.print_report(true, 0, 1900001, 1200000);
  // Delivered at 200000, 700000, 1300000, 1900000 and 1900001; the last came one microsecond after
  // its predecessor.
  EXPECT_EQ(events.size(), 5u);
  ASSERT_EQ(lines.Count(), 2u);
  const std::string last = lines.Reports()[1];
  EXPECT_NE(last.find("frame=   30 "), std::string::npos) << last;
  EXPECT_NE(last.find(" L"), std::string::npos) << last;
  EXPECT_NE(last.find(" dup=1 drop=0"), std::string::npos) << last;
}

TEST_F(ProgressReport, WithoutAnEventEveryReportIsLogged) {
  TCustomFFmpeg task;
  InfoLines lines;
  // This task has no outputs, so there is no dump to wait for and the first call reports at once.
  task.print_report(false, 0, 1000000, 1000000);
  task.print_report(false, 0, 1600000, 1000000);
  EXPECT_EQ(lines.Count(), 2u);
  // -nostats: only the last one.
  task.Fprint_stats = 0;
  // Far enough from the report at 1600000 to be due, so it is the cleared Fprint_stats that keeps
  // this line out of the log.
  task.print_report(false, 0, 2200000, 1000000);
  task.print_report(true, 0, 2200000, 1000000);
  EXPECT_EQ(lines.Count(), 3u);
}

}  // namespace
}  // namespace quillon
