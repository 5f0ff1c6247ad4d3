// Process-wide log state: the banner, help listings that take FFmpeg's log
// callback over, and the report file with -report and FFREPORT. A program of
// its own: these tests change FFmpeg's log callback and the process's report.
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>
#include <atomic>

#include "AVUtilStubs.h"
#include "CmdUtils.h"
#include "FFLoad.h"
#include "FoundationEnvironment.h"
#include "MyUtils.h"
#include "OptCommon.h"
#include "TestSupport.h"

namespace quillon {
namespace {

const bool kFoundation = qtest::RegisterFoundationEnvironment();

// What the log worker delivers, with its line breaks as "\n".
class Collector {
 public:
  TLogEvent Handler() {
    return [this](TObject *, int, TLogLevel, const std::string &msg) {
      std::string text;
      for (size_t i = 0; i < msg.size(); ++i)
        if (!(msg[i] == '\r' && i + 1 < msg.size() && msg[i + 1] == '\n')) text += msg[i];
      std::lock_guard<std::mutex> g(mu_);
      lines_.push_back(text);
    };
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

Collector &Log() {
  static Collector c;
  return c;
}

// The banner as the first full load of the library set logs it: the set is
// loaded here, in two steps, before any test runs.
struct BannerRecord {
  size_t after_avutil = 0;
  std::vector<std::string> after_full_set;
  size_t after_reload = 0;
};
BannerRecord gBanner;

class BannerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    FFLogger->SetLogWithTime(false);
    FFLogger->SetLogWithThreadID(false);
    FFLogger->SetSynchronous(false);  // the banner is delivered at once on the main thread all the same
    FFLogger->SetOnLog(Log().Handler());
    FFLoader->SetLibraryPath(qtest::FFmpegLibDir());
    ASSERT_TRUE(FFLoader->Load(avUtil));
    gBanner.after_avutil = Log().Lines().size();
    ASSERT_TRUE(FFLoader->Load(CEncoderLibraries)) << FFLoader->LastErrMsg();
    gBanner.after_full_set = Log().Lines();
    FFLoader->Unload(avFilter);
    ASSERT_TRUE(FFLoader->Load(avFilter));
    gBanner.after_reload = Log().Lines().size();
    Log().Clear();
  }
};
const bool kBanner = [] {
  ::testing::AddGlobalTestEnvironment(new BannerEnvironment);
  return true;
}();

TEST(Banner, LoggedOnceWhenTheFullSetFirstLoads) {
  EXPECT_EQ(gBanner.after_avutil, 0u);
  ASSERT_EQ(gBanner.after_full_set.size(), 1u);
  EXPECT_EQ(gBanner.after_reload, 1u);
  const std::string &banner = gBanner.after_full_set[0];
  EXPECT_NE(banner.find("\n  built with "), std::string::npos) << banner;
  EXPECT_NE(banner.find("\nFFmpeg library version 7.0 Copyright (c) 2000-2024 the FFmpeg developers\n"),
            std::string::npos);
  EXPECT_TRUE(std::regex_search(banner, std::regex("\n  libavutil      [ 0-9]{2}\\.[ 0-9]{3}\\.[ 0-9]{3} / ")));
  EXPECT_NE(banner.find("\n  libswresample "), std::string::npos);
}

// Each test starts with synchronous delivery, no report and a clean log.
class ReportTest : public qtest::TempDirTest {
 protected:
  void SetUp() override {
    FFLogger->SetSynchronous(true);
    FFLogger->SetLogFlags(0);
    FFLogger->SetLogLevel(llInfo);
    Log().Clear();
    unsetenv("FFREPORT");
    TOptionDef *end = InitCommonOptions(options_);
    *end = TOptionDef{};
  }
  void TearDown() override {
    unsetenv("FFREPORT");
    reset_report();
    Log().Clear();
  }
  // Runs the option pre-pass over args.
  void ParseLogLevel(std::vector<std::string> args) {
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    parse_loglevel(nullptr, static_cast<int>(args.size()), argv.data(), options_);
  }
  TOptionDef options_[CCommonOptionCount + 1]{};
};

TEST_F(ReportTest, EnvironmentFileAndLevel) {
  std::string file = tmp_.File("x.log");
  setenv("FFREPORT", ("file=" + file + ":level=32").c_str(), 1);
  ParseLogLevel({"-loglevel", "debug", "-i", "rtsp://admin:secret@cam/live", "-passphrase", "hunter2", "out.mp4"});
  EXPECT_EQ(report_level(), 32);  // the environment's level, whatever the log level says

  av_log(nullptr, AV_LOG_INFO, "info line %d\n", 1);
  av_log(nullptr, AV_LOG_VERBOSE, "verbose line\n");
  av_log(nullptr, AV_LOG_ERROR, "error line\n");
  EXPECT_TRUE(Log().Lines().empty());  // nothing reaches the log worker while the report is open

  std::string text = qtest::ReadFile(file);
  std::regex header(ExeFile() +
                    " started on \\d{4}-\\d{2}-\\d{2} at \\d{2}:\\d{2}:\\d{2}\n"
                    "Report written to \"" + file + "\"\nLog level: 32\n"
                    "Command line:\n"
                    "-loglevel debug -i \"rtsp://admin:\\*\\*\\*@cam/live\" -passphrase \"\\*\\*\\*\" out.mp4\n"
                    "info line 1\nerror line\n");
  EXPECT_TRUE(std::regex_match(text, header)) << text;
  EXPECT_EQ(text.find("secret"), std::string::npos);
  EXPECT_EQ(text.find("hunter2"), std::string::npos);

  reset_report();
  EXPECT_EQ(report_level(), 48);
  av_log(nullptr, AV_LOG_INFO, "after the report\n");
  EXPECT_EQ(Log().Lines(), std::vector<std::string>{"after the report"});
  EXPECT_EQ(qtest::ReadFile(file), text);  // nothing more in the closed report
}

// FFmpeg's lines reach the report with their credentials masked.
TEST_F(ReportTest, LinesHaveTheirCredentialsMasked) {
  const std::string file = tmp_.File("s.log");
  setenv("FFREPORT", ("file=" + file).c_str(), 1);
  ParseLogLevel({"-i", "in.mp4"});
  av_log(nullptr, AV_LOG_ERROR, "Error opening input file %s.\n", "rtsp://admin:secret@cam/live?token=t0k");
  const std::string text = qtest::ReadFile(file);
  EXPECT_NE(text.find("\nError opening input file rtsp://admin:***@cam/live?token=***.\n"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("secret"), std::string::npos);
  EXPECT_EQ(text.find("t0k"), std::string::npos);
}

// -report without FFREPORT: the default name in the current folder, at the
// log level when that is above 48.
TEST_F(ReportTest, ReportOptionAndDefaultName) {
  std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(tmp_.Path());
  FFLogger->SetLogLevel(llTrace);
  ParseLogLevel({"-report", "-i", "in.mp4"});
  FFLogger->SetLogLevel(llInfo);
  std::filesystem::current_path(cwd);

  std::vector<std::filesystem::path> files;
  for (auto &e : std::filesystem::directory_iterator(tmp_.Path())) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  std::string name = files[0].filename().string();
  EXPECT_TRUE(std::regex_match(name, std::regex(std::regex_replace(ExeFile(), std::regex("[.+]"), "\\$&") +
                                                "-\\d{8}-\\d{6}\\.log")))
      << name;
  av_log(nullptr, AV_LOG_TRACE, "trace line\n");
  EXPECT_EQ(report_level(), 56);
  std::string text = qtest::ReadFile(files[0].string());
  EXPECT_NE(text.find("Log level: 56\nCommand line:\n-report -i in.mp4\ntrace line\n"), std::string::npos) << text;
}

TEST_F(ReportTest, FileNameTemplate) {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 2;
  tm.tm_hour = 3;
  tm.tm_min = 4;
  tm.tm_sec = 5;
  const std::pair<const char *, std::string> cases[] = {
      {"%p-%t.log", ExeFile() + "-20240102-030405.log"},
      {"100%%.log", "100%.log"},
      {"%%p", "%p"},
      {"a%zb", "ab"},  // an unknown directive gives nothing
      {"name%", "name"},
      {"", ""},
  };
  for (const auto &c : cases) EXPECT_EQ(expand_filename_template(c.first, tm), c.second) << c.first;
}

TEST_F(ReportTest, InvalidLevelOpensNothing) {
  std::string file = tmp_.File("y.log");
  std::string env = "file=" + file + ":level=abc";
  EXPECT_EQ(init_report(nullptr, env.c_str(), nullptr), AVERROR(EINVAL));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(report_level(), 48);
  std::vector<std::string> lines = Log().Lines();
  ASSERT_EQ(lines.size(), 1u);  // through the log worker: no callback was changed
  EXPECT_EQ(lines[0], "Invalid report file level");

  Log().Clear();
  env = "file=" + file + ":colour=red:novalue";
  TNonBlockingFile *f = nullptr;
  EXPECT_EQ(init_report(nullptr, env.c_str(), &f), 0);
  EXPECT_NE(f, nullptr);
  lines = Log().Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Unknown key 'colour' in FFREPORT");
  EXPECT_EQ(lines[1].rfind("Failed to parse FFREPORT environment variable: ", 0), 0u) << lines[1];
}

TEST_F(ReportTest, UnwritableReportFails) {
  std::string env = "file=" + tmp_.File("no/such/folder/z.log");
  EXPECT_EQ(init_report(nullptr, env.c_str(), nullptr), -1);
  std::vector<std::string> lines = Log().Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Failed to open report \"" + tmp_.File("no/such/folder/z.log") + "\"");
}

TEST_F(ReportTest, SecondInitReturnsTheOpenReport) {
  TNonBlockingFile *first = nullptr, *second = nullptr;
  std::string a = "file=" + tmp_.File("a.log"), b = "file=" + tmp_.File("b.log");
  ASSERT_EQ(init_report(nullptr, a.c_str(), &first), 0);
  EXPECT_EQ(init_report(nullptr, b.c_str(), &second), 0);
  EXPECT_EQ(first, second);
  EXPECT_FALSE(std::filesystem::exists(tmp_.File("b.log")));

  // Every later pre-pass adds its command line to the one report.
  setenv("FFREPORT", b.c_str(), 1);
  ParseLogLevel({"-i", "second.mp4"});
  EXPECT_NE(qtest::ReadFile(tmp_.File("a.log")).find("Command line:\n-i second.mp4\n"), std::string::npos);
}

// The help topics, each logged to the log worker as one entry.
TEST_F(ReportTest, HelpTopics) {
  const std::pair<const char *, std::string> exact[] = {
      {"decoder=", "No codec name specified.\n"},
      {"decoder", "No codec name specified.\n"},
      {"decoder=nosuchcodec", "Codec 'nosuchcodec' is not recognized by FFmpeg.\n"},
      {"encoder=vp6",
       "Codec 'vp6' is known to FFmpeg, but no encoders for it are available. FFmpeg might need to be recompiled "
       "with additional external libraries.\n"},
      {"filter=nosuch", "Unknown filter 'nosuch'.\n"},
      {"filter", "No filter name specified.\n"},
      {"muxer=nosuch", "Unknown format 'nosuch'.\n"},
      {"demuxer=nosuch", "Unknown format 'nosuch'.\n"},
      {"protocol=nosuch", "Unknown protocol 'nosuch'.\n"},
      {"bsf=nosuch", "Unknown bit stream filter 'nosuch'.\n"},
      {"bsf", "No bitstream filter name specified.\n"},
  };
  for (const auto &c : exact) {
    Log().Clear();
    EXPECT_EQ(show_help(nullptr, "h", c.first), 0);
    EXPECT_EQ(Log().Lines(), std::vector<std::string>{c.second}) << c.first;
  }

  const std::pair<const char *, std::string> starts[] = {
      {"muxer=wav",
       "Muxer wav [WAV / WAVE (Waveform Audio)]:\n    Common extensions: wav.\n    Mime type: audio/x-wav.\n"
       "    Default audio codec: pcm_s16le.\nWAV muxer AVOptions:\n"},
      {"filter=nullsrc",
       "Filter nullsrc\n  Null video source, return unprocessed video frames.\n    Inputs:\n"
       "        none (source filter)\n    Outputs:\n       #0: default (video)\nnullsrc/yuvtestsrc AVOptions:\n"},
      {"encoder=libx264",
       "Encoder libx264 [libx264 H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10]:\n    General capabilities: dr1 delay threads\n"
       "    Threading capabilities: other\n    Supported pixel formats: yuv420p "},
      {"bsf=h264_mp4toannexb", "Bit stream filter h264_mp4toannexb\n    Supported codecs: h264\n"},
      {"demuxer=aac", "Demuxer aac [raw ADTS AAC (Advanced Audio Coding)]:\n    Common extensions: aac.\n"},
  };
  for (const auto &c : starts) {
    Log().Clear();
    EXPECT_EQ(show_help(nullptr, "h", c.first), 0);
    std::vector<std::string> lines = Log().Lines();
    ASSERT_EQ(lines.size(), 1u) << c.first;
    EXPECT_EQ(lines[0].substr(0, c.second.size()), c.second) << lines[0];
  }
  Log().Clear();
  show_help(nullptr, "h", "filter=overlay");
  EXPECT_NE(Log().Lines().at(0).find("\nThis filter has support for timeline through the 'enable' option.\n"),
            std::string::npos);
}

// An empty or unknown topic goes to the options context's default help, with
// the text after '=' as its parameter.
TEST_F(ReportTest, DefaultHelp) {
  struct Call {
    std::string topic;
    bool has_par;
    std::string par;
  };
  static std::vector<Call> calls;
  calls.clear();
  TDefaultOptions ctx{};
  ctx.show_help_default = [](TObject *, const char *topic, const char *par) {
    calls.push_back({topic, par != nullptr, par ? par : ""});
    av_log(nullptr, AV_LOG_INFO, "default help for '%s'\n", topic);
  };
  EXPECT_EQ(show_help(&ctx, "h", nullptr), 0);
  EXPECT_EQ(show_help(&ctx, "help", ""), 0);
  EXPECT_EQ(show_help(&ctx, "h", "long=x"), 0);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].topic, "");
  EXPECT_FALSE(calls[0].has_par);
  EXPECT_FALSE(calls[1].has_par);
  EXPECT_EQ(calls[2].topic, "long");
  EXPECT_EQ(calls[2].par, "x");
  EXPECT_EQ(Log().Lines(), (std::vector<std::string>{"default help for ''\n", "default help for ''\n",
                                                      "default help for 'long'\n"}));
}

TEST_F(ReportTest, HelpOptionsOfATable) {
  TDefaultOptions ctx{};
  ctx.show_help_default = [](TObject *, const char *, const char *) {
    static TOptionDef defs[CCommonOptionCount + 1];
    *InitCommonOptions(defs) = TOptionDef{};
    show_help_options(defs, "Main options:", 0, OPT_EXPERT);
    show_help_options(defs, "Nothing:", OPT_VIDEO, 0);
  };
  show_help(&ctx, "h", nullptr);
  std::vector<std::string> lines = Log().Lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string head = "Main options:\n-h <topic>          show help\n-version            show version\n";
  EXPECT_EQ(lines[0].substr(0, head.size()), head) << lines[0];
  EXPECT_EQ(lines[0].find("-cpuflags"), std::string::npos);
  // The last row, the first table's blank line, and the second table's.
  const std::string tail = "\n-v <loglevel>       set logging level\n\n\n";
  ASSERT_GT(lines[0].size(), tail.size());
  EXPECT_EQ(lines[0].substr(lines[0].size() - tail.size()), tail) << lines[0];
}

// Help while a report is open: the help text goes to the log worker, the
// report stays open, and FFmpeg's lines go to the report again afterwards.
TEST_F(ReportTest, HelpWhileAReportIsOpen) {
  std::string file = tmp_.File("r.log");
  std::string env = "file=" + file;
  ASSERT_EQ(init_report(nullptr, env.c_str(), nullptr), 0);
  show_help(nullptr, "h", "bsf=nosuch");
  EXPECT_EQ(Log().Lines(), std::vector<std::string>{"Unknown bit stream filter 'nosuch'.\n"});
  av_log(nullptr, AV_LOG_INFO, "after help\n");
  EXPECT_EQ(Log().Lines().size(), 1u);
  std::string text = qtest::ReadFile(file);
  EXPECT_NE(text.find("after help\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("Unknown bit stream filter"), std::string::npos);
}

// Threads that log while reports open and close and help listings run: every
// line lands whole in a report, the help text or the log worker, and nothing
// is written to a closed report (checked under the sanitizers).
TEST_F(ReportTest, LoggingThreadsWhileReportsOpenAndClose) {
  // The logging threads deliver their own lines: this thread serves no
  // main-thread queue while it waits for them.
  FFLogger->SetTriggerEventInMainThread(false);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&stop, t] {
      for (int i = 0; !stop.load(); ++i) av_log(nullptr, AV_LOG_INFO, "thread %d line %d\n", t, i);
    });
  for (int round = 0; round < 20; ++round) {
    std::string env = "file=" + tmp_.File("c" + std::to_string(round) + ".log");
    ASSERT_EQ(init_report(nullptr, env.c_str(), nullptr), 0);
    show_help(nullptr, "h", round % 2 ? "bsf=nosuch" : "filter=nosuch");
    reset_report();
  }
  stop = true;
  for (std::thread &t : threads) t.join();
  FFLogger->SetTriggerEventInMainThread(true);
  for (int round = 0; round < 20; ++round) {
    std::string text = qtest::ReadFile(tmp_.File("c" + std::to_string(round) + ".log"));
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    // Whole lines only: the threads' lines, and the three header lines
    // (other threads may get in before them).
    std::regex thread_line("thread \\d line \\d+"), header_line(".* started on .*|Report written to .*|Log level: 48");
    size_t pos = 0, headers = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      std::string line = text.substr(pos, nl - pos);
      if (std::regex_match(line, header_line))
        ++headers;
      else
        EXPECT_TRUE(std::regex_match(line, thread_line)) << line;
      pos = nl + 1;
    }
    EXPECT_EQ(headers, 3u);
  }
}

}  // namespace
}  // namespace quillon
