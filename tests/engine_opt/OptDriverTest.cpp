// The parse driver: the phase error lines, what global options do before any
// file is opened, information options that end the parse, and the help text.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "AVFormatStubs.h"
#include "AVUtilStubs.h"
#include "FFmpegOpt.h"
#include "OptFixture.h"
#include "TestSupport.h"

namespace quillon {
namespace {

using qeopt::Logs;
using qeopt::Task;

// The driver's error line of a failed parse ("Error <phase>: <text>", the
// only fatal line that begins so), or "" when there is none.
std::string ErrorLine(const Logs &logs) {
  // Fatal is the filter's limit, so error and warning lines are left out. If several lines begin
  // with "Error ", the last one is kept.
  std::string line;
  for (const std::string &t : logs.AV(AV_LOG_FATAL))
    if (t.rfind("Error ", 0) == 0) line = t;
  return line;
}

// The rows follow the parse through its phases, from splitting the arguments to the loopback
// decoders. Each row gets a new Logs and Task, so neither lines nor options of one failed parse
// reach the next.
TEST(OptDriver, PhaseErrorLines) {
  struct Case {
    std::vector<std::string> args;
    const char *line;  // the start of the error line
  };
  // Rows that end in a line end give the whole line. Those that stop after ": " leave the error
  // text open, and the check against the return value below covers it.
  const Case cases[] = {
      {{"-t"}, "Error splitting the argument list: Invalid argument\n"},
      {{"-foo", "1"}, "Error splitting the argument list: Option not found\n"},
      {{"-stats_period", "0"}, "Error parsing global options: Invalid argument\n"},
      {{"-copytb", "x"}, "Error parsing global options: Invalid argument\n"},
      {{"-i", "no-such-input.mkv"}, "Error opening input files: "},
      {{"-c:v", "copy", "-f", "null", "-"}, "Error opening output files: "},
      {{"-dec", "0:0"}, "Error creating loopback decoders: "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[0]);
    Logs logs;
    Task t;
    const int ret = t.Parse(c.args);
    EXPECT_LT(ret, 0);
    const std::string line = ErrorLine(logs);
    // The line is cut to the length of the expected start. An empty or shorter line then simply
    // compares unequal.
    EXPECT_EQ(line.substr(0, std::strlen(c.line)), c.line) << logs.Dump();
    // The error text is FFmpeg's for the result.
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    // Ties the logged text to the returned code: av_strerror words ret, and that wording must
    // stand between ": " and the line end.
    av_strerror(ret, text, sizeof text);
    EXPECT_NE(line.find(std::string(": ") + text + "\n"), std::string::npos) << line;
  }
}

TEST(OptDriver, FileOpenFailuresNameTheFile) {
  Logs logs;
  Task t;
  EXPECT_LT(t.Parse({"-i", "no-such-input.mkv"}), 0);
  // The phase line speaks only of "input files", so the name has to come from this separate line,
  // logged at error level.
  EXPECT_TRUE(logs.HasAV("Error opening input file no-such-input.mkv.\n", AV_LOG_ERROR)) << logs.Dump();
}

// The global options stand after -i here, so the test shows that their place on the command line
// does not matter: they take effect although the input never opens.
TEST(OptDriver, GlobalOptionsApplyBeforeAnyFile) {
  Logs logs;
  Task t;
  // The input fails to open, but the global options were applied first.
  EXPECT_LT(t.Parse({"-i", "no-such-input.mkv", "-filter_threads", "4", "-stats_period", "2.5",
                     "-vstats_file", "v.log", "-abort_on", "empty_output+empty_output_stream",
                     "-vsync", "drop", "out.mkv"}),
            0);
  ASSERT_NE(t.task->Ffilter_nbthreads, nullptr);
  EXPECT_STREQ(t.task->Ffilter_nbthreads, "4");
  // The period is kept in microseconds: 2.5 s * 1000000 = 2500000.
  EXPECT_EQ(t.task->Fstats_period, 2500000);
  EXPECT_TRUE(logs.HasAV("ffmpeg stats and -progress period set to 2.5.\n")) << logs.Dump();
  EXPECT_STREQ(t.task->Fvstats_filename, "v.log");
  // The two names joined by '+' set one bit each: 1 | 2 = 3.
  EXPECT_EQ(t.task->Fabort_on_flags, 3);
  EXPECT_EQ(t.task->Fvideo_sync_method, VSYNC_DROP);
  EXPECT_TRUE(logs.HasWorker("-vsync is deprecated. Use -fps_mode")) << logs.Dump();
}

// The parse returns AVERROR_EXIT, which is negative like a failure, so a caller must tell it apart
// by its value. The missing error line shows that the driver does so.
TEST(OptDriver, InformationOptionsEndTheParseWithoutAnError) {
  for (const char *opt : {"-hwaccels", "-version", "-formats"}) {
    SCOPED_TRACE(opt);
    Logs logs;
    Task t;
    EXPECT_EQ(t.Parse({opt, "-i", "no-such-input.mkv", "out.mkv"}), AVERROR_EXIT);
    EXPECT_EQ(ErrorLine(logs), "") << logs.Dump();
    // The input named after the option does not exist. Had the parse gone on to open files, this
    // line would be in the log.
    EXPECT_FALSE(logs.HasAV("Error opening input file no-such-input.mkv.\n", AV_LOG_ERROR));
  }
  Logs logs;
  Task t;
  EXPECT_EQ(t.Parse({"-hwaccels"}), AVERROR_EXIT);
  std::string expected = "Hardware acceleration methods:\n";
  // The list depends on the FFmpeg that is loaded, so the expected text is built from the same
  // library. The iteration starts from NONE and gives NONE again at its end.
  for (AVHWDeviceType type = av_hwdevice_iterate_types(AV_HWDEVICE_TYPE_NONE); type != AV_HWDEVICE_TYPE_NONE;
       type = av_hwdevice_iterate_types(type))
    expected += std::string(av_hwdevice_get_type_name(type)) + "\n";
  // One entry: the whole list.
  std::string got;
  // Logs strips the final line end of an entry, so it is put back for the comparison. A list split
  // over several entries would leave got without its later rows.
  for (const std::string &w : logs.Worker())
    if (w.rfind("Hardware acceleration methods:", 0) == 0) got = w + "\n";
  EXPECT_EQ(got, expected) << logs.Dump();
}

TEST(OptDriver, InitHwDeviceList) {
  Logs logs;
  Task t;
  EXPECT_EQ(t.Parse({"-init_hw_device", "list"}), AVERROR_EXIT);
  EXPECT_EQ(ErrorLine(logs), "");
  std::vector<std::string> expected = {"Supported hardware device types:"};
  for (AVHWDeviceType type = av_hwdevice_iterate_types(AV_HWDEVICE_TYPE_NONE); type != AV_HWDEVICE_TYPE_NONE;
       type = av_hwdevice_iterate_types(type))
    expected.push_back(av_hwdevice_get_type_name(type));
  // Unlike -hwaccels, this list arrives as one entry for the heading and one for each type.
  // Comparing the whole vector also rules out any extra line.
  EXPECT_EQ(logs.Worker(), expected);
}

TEST(OptDriver, VideoHookBitsPixel) {
  {
    Logs logs;
    Task t;
    // The value goes through the setter of TTestFFmpeg, which takes 8, 15, 16, 24 and 32.
    EXPECT_EQ(t.Parse({"-VideoHookBitsPixel", "24"}), 0) << logs.Dump();
    EXPECT_EQ(t.task->VideoHookBitsPixel(), 24);
  }
  struct Case {
    const char *arg, *message;
  };
  const Case cases[] = {
      {"12", "Invalid BitsPixel 12\n"},  // refused by the task
      {"24x", "'24x' is not a valid integer value\n"},  // the whole text must be the number
      {"%s%n", "'%s%n' is not a valid integer value\n"},  // logged as text, never as a format
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.arg);
    Logs logs;
    Task t;
    // The three cases fail in different places, the first by an exception from the task's setter,
    // yet each must come back as the same error code.
    EXPECT_EQ(t.Parse({"-VideoHookBitsPixel", c.arg}), AVERROR(EINVAL));
    EXPECT_TRUE(logs.HasAV(c.message, AV_LOG_ERROR)) << logs.Dump();
    // 32 is the value a new TTestFFmpeg starts with, so a refused argument has left the property
    // alone.
    EXPECT_EQ(t.task->VideoHookBitsPixel(), 32);
    EXPECT_EQ(ErrorLine(logs), "Error parsing global options: Invalid argument\n");
  }
}

TEST(OptDriver, DeprecatedOptionsOnlyWarn) {
  Logs logs;
  Task t;
  // The "3" must still be taken as the argument of -adrift_threshold. The result is 0 although no
  // input or output is named.
  EXPECT_EQ(t.Parse({"-qphist", "-adrift_threshold", "3"}), 0);
  EXPECT_TRUE(logs.HasAV("Option -qphist is deprecated and has no effect\n", AV_LOG_WARNING)) << logs.Dump();
  EXPECT_TRUE(logs.HasAV("Option -adrift_threshold is deprecated and has no effect\n", AV_LOG_WARNING));
}

TEST(OptDriver, ProgressGoesToTheNamedOutput) {
  qtest::TempDir tmp;
  Logs logs;
  {
    Task t;
    const std::string path = tmp.File("progress.txt");
    // The option is given twice on purpose: the second one must succeed too and leave a usable
    // output behind.
    EXPECT_EQ(t.Parse({"-progress", path, "-progress", path}), 0) << logs.Dump();
    ASSERT_NE(t.task->Fprogress_avio, nullptr);
    EXPECT_LT(t.task->FLastWrite.load(), INT64_MAX);  // the write time-out is armed
    // 8 is the length of the text without its closing zero.
    avio_write(t.task->Fprogress_avio, reinterpret_cast<const unsigned char *>("frame=1\n"), 8);
    // Closing writes out what is still buffered, so the file can be read next. It also sets the
    // task's pointer to null, so nothing closes the output a second time.
    avio_closep(&t.task->Fprogress_avio);
    EXPECT_EQ(qtest::ReadFile(path), "frame=1\n");
  }
  {
    Task t;
    EXPECT_EQ(t.Parse({"-progress", "-"}), 0);
    ASSERT_NE(t.task->Fprogress_avio, nullptr);
    avio_closep(&t.task->Fprogress_avio);
  }
  {
    Task t;
    // The folder is missing, so the file cannot be created. The system's ENOENT must come back as
    // it is, not as a general EINVAL.
    const std::string bad = tmp.File("no-such-folder/progress.txt");
    const int ret = t.Parse({"-progress", bad});
    EXPECT_EQ(ret, AVERROR(ENOENT));
    EXPECT_TRUE(logs.HasAV("Failed to open progress URL \"" + bad + "\": No such file or directory\n",
                           AV_LOG_ERROR))
        << logs.Dump();
  }
}

TEST(OptDriver, FilterHwDevice) {
  Logs logs;
  Task t;
  EXPECT_EQ(t.Parse({"-filter_hw_device", "nothing"}), AVERROR(EINVAL));
  EXPECT_TRUE(logs.HasWorker("Invalid filter device nothing.")) << logs.Dump();
  EXPECT_EQ(t.task->Ffilter_hw_device, nullptr);
}

// The help texts: usage, the "Getting help" block and the option sections.
class OptHelp : public ::testing::Test {
 protected:
  // Runs one help request and returns its text. Exactly one log entry is demanded, so a text
  // broken into pieces fails here. That check does not end the function, hence the test for empty
  // before back().
  std::string Help(std::vector<std::string> args) {
    Logs logs;
    Task t;
    EXPECT_EQ(t.Parse(args), AVERROR_EXIT);
    EXPECT_EQ(ErrorLine(logs), "");
    std::vector<std::string> entries = logs.Worker();
    EXPECT_EQ(entries.size(), 1u) << logs.Dump();
    return entries.empty() ? "" : entries.back();
  }
};

// Callers first assert that the text is not empty, so an empty golden file is reported as such and
// not as a difference in the help.
std::string Golden(const char *name) {
  return qtest::ReadFile(std::string(QUILLON_SOURCE_DIR) + "/tests/engine_opt/golden/" + name);
}

TEST_F(OptHelp, LongHelpIsTheGoldenText) {
  const std::string golden = Golden("help_long.txt");
  ASSERT_FALSE(golden.empty());
  // The line end added here is the one that Logs strips from the end of each entry.
  EXPECT_EQ(Help({"-h", "long"}) + "\n", golden);
}

TEST_F(OptHelp, BasicHelpAndUnknownTopic) {
  const std::string golden = Golden("help_basic.txt");
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(Help({"-h"}) + "\n", golden);
  // The complaint and the basic help form one entry, as Help accepts no more than one.
  EXPECT_EQ(Help({"-?", "nonsense"}) + "\n", "Unknown help option 'nonsense'.\n" + golden);
}

// Rows that the engine shares with FFmpeg's own tool read alike in the help.
TEST_F(OptHelp, SharedRowsReadLikeTheTool) {
  std::string tool;
  ASSERT_EQ(qtest::RunProgram({qtest::FFmpegBin("ffmpeg"), "-hide_banner", "-h", "long"}, &tool), 0);
  std::vector<std::string> tool_lines;
  // Splits the text at line ends; a last line without one is kept too. For "ab\nc", q is 2 and
  // gives "ab", then p is 3, q becomes 4 and gives "c".
  for (size_t p = 0, q; p < tool.size(); p = q + 1) {
    q = tool.find('\n', p);
    if (q == std::string::npos) q = tool.size();
    tool_lines.push_back(tool.substr(p, q - p));
  }
  // The option name of a help line ("-name[:<stream_spec>] <arg>  help").
  auto name_of = [](const std::string &l) {
    // Headings and blank lines give "" and are skipped below. "-t <duration>" gives "-t" and
    // "-c[:<stream_spec>]" gives "-c"; a line with neither a space nor a bracket is returned
    // whole.
    if (l.size() < 2 || l[0] != '-') return std::string();
    size_t e = l.find_first_of(" [", 1);
    return l.substr(0, e);
  };
  // Rows whose text is this system's own.
  const std::vector<std::string> own = {"-h", "-?", "-help", "--help"};
  const std::string ours = Help({"-h", "long"});
  int compared = 0;
  for (size_t p = 0, q; p < ours.size(); p = q + 1) {
    q = ours.find('\n', p);
    if (q == std::string::npos) q = ours.size();
    const std::string line = ours.substr(p, q - p);
    const std::string name = name_of(line);
    if (name.empty() || std::find(own.begin(), own.end(), name) != own.end()) continue;
    // Only the first tool row of the same name is compared. A name the tool does not have is
    // passed over without a failure.
    for (const std::string &tl : tool_lines)
      if (name_of(tl) == name) {
        EXPECT_EQ(line, tl);
        compared++;
        break;
      }
  }
  // Since unmatched rows are passed over, a listing that could not be read would compare nothing
  // and pass. This floor prevents that.
  EXPECT_GT(compared, 150);
}

}  // namespace
}  // namespace quillon
