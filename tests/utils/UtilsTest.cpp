// Text, path, number, time and main-thread utilities.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "AVUtilStubs.h"
#include "FFLoad.h"
#include "FFUTF8.h"
#include "FFmpegLoad.h"
#include "FoundationEnvironment.h"
#include "MyUtilStubs.h"
#include "MyUtils.h"
#include "SyncObjs.h"
#include "TestSupport.h"

namespace quillon {
namespace {

// The constant exists for its initialiser, which registers the environment during static
// initialisation, before the tests run.
const bool kFoundation = qtest::RegisterFoundationEnvironment();

// ---------------------------------------------------------------------------
// parse_cmdline

std::vector<std::string> Split(const std::string &line, int *result = nullptr) {
  // Runs parse_cmdline on one line and copies the arguments out while the callback holds them. The
  // callback's 7 must come back as the result, and argcSeen starts at -1 so that a callback that
  // never runs fails the count check.
  std::vector<std::string> args;
  char **argv = nullptr;
  int argcSeen = -1;
  const int r = parse_cmdline(line, argv, [&](int argc, char **a) {
    argcSeen = argc;
    // The table ends with a null entry after the last argument, as main's argv does.
    EXPECT_EQ(a[argc], nullptr);
    for (int i = 0; i < argc; ++i) args.emplace_back(a[i]);
    return 7;
  });
  EXPECT_EQ(r, 7);
  EXPECT_EQ(static_cast<size_t>(argcSeen), args.size());
  if (result) *result = r;
  // The block belongs to the caller after the call, and free releases it; args holds copies by
  // then.
  std::free(argv);
  return args;
}

// Before a quote, each pair of backslashes gives one, and an odd one left over makes the quote
// literal: three and a quote give one backslash and a quote, two and a quote give one backslash
// and start quoting. Inside quotes a doubled quote gives a quote character and ends the quoting,
// so the space after it splits the argument.
TEST(ParseCmdline, QuotingRules) {
  struct Case {
    const char *line;
    std::vector<std::string> args;
  } cases[] = {
      {"-i \"C:\\My Videos\\in.mp4\" out.gif", {"-i", "C:\\My Videos\\in.mp4", "out.gif"}},
      {"a\\\\\\\"b", {"a\\\"b"}},           // three backslashes and a quote
      {"a\\\\\"b c\"", {"a\\b c"}},          // two backslashes and a quote mark
      {"\"a\"\"b\"", {"a\"b"}},              // doubled quote inside quotes
      {"\"a\"\" b\"", {"a\"", "b"}},         // ... which also ends the quoting
      {"", {}},
      {" \t  ", {}},
      {"  x\t\ty  ", {"x", "y"}},
      {"a\\\\b c\\", {"a\\\\b", "c\\"}},      // backslashes without a quote stay
      {"\"\" x", {"", "x"}},                  // an empty quoted argument
      {"\"open end", {"open end"}},
      {"-metadata title=\"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xE4\xB8\x96\xE7\x95\x8C\" \xF0\x9F\x8E\xAC.mp4",
       {"-metadata", "title=\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xE4\xB8\x96\xE7\x95\x8C", "\xF0\x9F\x8E\xAC.mp4"}},
  };
  for (const Case &c : cases) EXPECT_EQ(Split(c.line), c.args) << c.line;
}

// Two arguments need a table of three pointers, the last one null. "ab" and its terminator take 3
// bytes, which puts the second string at base + 3.
TEST(ParseCmdline, OneBlockHoldsTableAndArguments) {
  char **argv = nullptr;
  parse_cmdline("ab \"c d\"", argv, [](int argc, char **a) {
    EXPECT_EQ(argc, 2);
    // The strings follow the 3-entry table in the same block, back to back.
    const char *base = reinterpret_cast<const char *>(a) + 3 * sizeof(char *);
    EXPECT_EQ(a[0], base);
    EXPECT_EQ(a[1], base + 3);
    return 0;
  });
  ASSERT_NE(argv, nullptr);
  // The table and its strings outlive the callback, until the block is freed.
  EXPECT_STREQ(argv[1], "c d");
  std::free(argv);

  int argc = -1;
  argv = nullptr;
  parse_cmdline("", argv, [&](int n, char **a) {
    argc = n;
    // An empty line still calls the callback, with no arguments and a table of just the null
    // entry.
    EXPECT_EQ(a[0], nullptr);
    return 0;
  });
  EXPECT_EQ(argc, 0);
  std::free(argv);
}

// ---------------------------------------------------------------------------
// Numbers and strings

TEST(MyStrtoll, Table) {
  // Base 0 takes the base from the prefix, so "010" is octal 8 and "0x1F" is 31. In base 36 "Zz"
  // is 35 * 36 + 35 = 1295, whichever the letter case. Without a digit the end pointer goes back
  // to the very start, before any blanks or sign.
  struct Case {
    const char *text;
    int base;
    int64_t value;
    int end;  // offset of the end pointer
  } cases[] = {
      {" -12z", 0, -12, 4},
      {"0x1F", 0, 31, 4},
      {"12", 0, 12, 2},
      {"010", 0, 8, 3},
      {"0X1f", 16, 31, 4},
      {"1f", 16, 31, 2},
      {"0x", 16, 0, 1},            // "0" is the number; the x is left
      {"0xg", 0, 0, 1},
      {"  +7", 10, 7, 4},
      {"\t\n\v\f\r 9", 10, 9, 7},
      {"z", 36, 35, 1},
      {"Zz", 36, 35 * 36 + 35, 2},
      {"", 0, 0, 0},               // no digits: 0 and the start
      {"  -", 0, 0, 0},
      {"abc", 10, 0, 0},
      {"9", 8, 0, 0},
      {"12", 1, 0, 0},             // invalid base
      {"9223372036854775807", 10, INT64_MAX, 19},
      {"99999999999999999999x", 10, INT64_MAX, 20},  // saturates
      {"-9223372036854775808", 10, INT64_MIN, 20},
      {"-99999999999999999999", 0, INT64_MIN, 21},
  };
  for (const Case &c : cases) {
    // A pointer no call could return, so that a call that leaves the end pointer unset is noticed.
    char *end = reinterpret_cast<char *>(1);
    EXPECT_EQ(my_strtoll(c.text, &end, c.base), c.value) << c.text;
    EXPECT_EQ(end - c.text, c.end) << c.text;
  }
  EXPECT_EQ(my_strtoll("42", nullptr, 0), 42);
}

// A unit is left only when the size exceeds 1024 of it: 1048576 is still 1024.00 KB, and one byte
// more is 1.00 MB. 5 GB plus 536870912 bytes, half a GB, gives 5.50. Negative sizes stay in bytes.
TEST(FileSizeToStr, Thresholds) {
  struct Case {
    int64_t size;
    const char *text;
  } cases[] = {
      {0, "0 Byte"},
      {1024, "1024 Byte"},
      {1025, "1.00 KB"},
      {1048576, "1024.00 KB"},
      {1048577, "1.00 MB"},
      {1073741824, "1024.00 MB"},
      {1073741825, "1.00 GB"},
      {5LL * 1073741824 + 536870912, "5.50 GB"},
      {-5, "-5 Byte"},
  };
  for (const Case &c : cases) EXPECT_EQ(FileSizeToStr(c.size), c.text) << c.size;
}

TEST(SmallRoutines, ShiftsMediansSpansAndFetch) {
  // MySAR rounds towards zero where a plain arithmetic shift rounds down: -5 by 1 gives -2 rather
  // than -3, and -1 by 1 gives 0.
  EXPECT_EQ(MySAR(-1, 1), 0);
  EXPECT_EQ(MySAR(-4, 1), -2);
  EXPECT_EQ(MySAR(-5, 1), -2);
  EXPECT_EQ(MySAR(12, 2), 3);
  EXPECT_EQ(MySAR(12, 33), 6);  // shift count and 31
  EXPECT_EQ(MySAR(INT32_MIN, 31), -1);
  EXPECT_EQ(mid_pred(3, 1, 2), 2);
  EXPECT_EQ(mid_pred(1, 3, 2), 2);
  EXPECT_EQ(mid_pred(2, 2, 9), 2);
  // The 64-bit form must keep values that do not fit in 32 bits apart; 1 << 40 cut to 32 bits
  // would be 0.
  EXPECT_EQ(mid_pred(int64_t{1} << 40, int64_t{-1}, int64_t{0}), 0);
  EXPECT_EQ(MyStrSpn("129th", "0123456789"), 3);
  EXPECT_EQ(MyStrSpn("x", ""), 0);
  // The length is in bytes: two letters of two bytes each and a "t" make 5.
  EXPECT_EQ(MyStrLen("\xC3\xA9t\xC3\xA9"), 5);
  EXPECT_EQ(MyStrLen(nullptr), 0);
  EXPECT_TRUE(isprint(uint8_t{32}));
  EXPECT_TRUE(isprint(uint8_t{126}));
  EXPECT_FALSE(isprint(uint8_t{127}));
  EXPECT_FALSE(isprint(uint8_t{31}));

  std::string s = "key::value::rest";
  // With true, Fetch removes the piece and its delimiter from s; with false it leaves s alone.
  // When the delimiter does not occur, the whole string is the piece and s ends up empty.
  EXPECT_EQ(Fetch(s, "::", true), "key");
  EXPECT_EQ(s, "value::rest");
  EXPECT_EQ(Fetch(s, "::", false), "value");
  EXPECT_EQ(s, "value::rest");
  EXPECT_EQ(Fetch(s, ";", true), "value::rest");
  EXPECT_EQ(s, "");
}

TEST(Compiler, NamesCompilerAndPlatform) {
  const std::string c = GetCompiler();
  EXPECT_NE(c.find(__VERSION__), std::string::npos) << c;
  // The expected suffix, with its leading space, is 10 characters long.
  EXPECT_EQ(c.substr(c.size() - 10), " (Linux64)");
}

// ---------------------------------------------------------------------------
// Time

class TimeZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *tz = std::getenv("TZ");
    // Unset and empty are kept apart because they differ for the C library: unset means the
    // system's zone, empty means UTC.
    hadTZ_ = tz != nullptr;
    if (tz) savedTZ_ = tz;
  }
  void TearDown() override {
    if (hadTZ_)
      setenv("TZ", savedTZ_.c_str(), 1);
    else
      unsetenv("TZ");
  }
  static void Zone(const char *tz) { setenv("TZ", tz, 1); }

 private:
  bool hadTZ_ = false;
  std::string savedTZ_;
};

// The sign is that of local time minus UTC (the bias of a zone east of UTC
// is negative): eight hours east is UTC+08:00.
TEST_F(TimeZoneTest, AbbreviationSignAndOffset) {
  // DateTimeOffset is a fraction of a day, hence the factor of 24: UTC+05:30 is 5.5 / 24. In the
  // last row standard time is one hour east and daylight saving adds the default hour; it begins
  // on day 1 at 00:00 and ends on day 365 at 25:00, past the end of the year.
  struct Case {
    const char *tz;  // POSIX TZ: the offset is UTC minus local time
    const char *abbr;
    double hours;
  } cases[] = {
      {"UTC0", "UTC", 0},
      {"CST-8", "UTC+08:00", 8},
      {"EST5", "UTC-05:00", -5},
      {"IST-5:30", "UTC+05:30", 5.5},
      {"NST3:30", "UTC-03:30", -3.5},
      // Daylight saving all year round: in effect now, whatever the date.
      {"XST-1XDT,J1/0,J365/25", "UTC+02:00", 2},
  };
  for (const Case &c : cases) {
    Zone(c.tz);
    EXPECT_EQ(GetTimeZoneAbbreviation(), c.abbr) << c.tz;
    EXPECT_DOUBLE_EQ(DateTimeOffset() * 24, c.hours) << c.tz;
  }
}

TEST_F(TimeZoneTest, UnixConversions) {
  Zone("XST-1XDT,J1/0,J365/25");  // UTC+02:00 now
  // One day after the epoch is 86400 even though the zone is two hours east: the plain conversions
  // ignore the zone, and the Ex forms below apply it.
  EXPECT_EQ(DateTimeToUnix(EncodeDate(1970, 1, 2)), 86400);
  // Half a second plus 1e-9 day (about 0.00009 s) lies just above the halfway point, so it rounds
  // up to 1.
  EXPECT_EQ(DateTimeToUnix(UnixDateDelta + 0.5 / 86400 + 1e-9), 1);  // rounded
  // 129600 seconds are one and a half days.
  EXPECT_DOUBLE_EQ(UnixToDateTime(86400 * 3 / 2), UnixDateDelta + 1.5);
  const int64_t u = 1700000000;
  const TDateTime local = UnixToDateTimeEx(u);
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", local), "2023-11-15 00:13:20");  // 22:13:20 UTC + 2 h
  EXPECT_EQ(DateTimeToUnixEx(local), u);
  EXPECT_EQ(LogDateTime(local, "hh:nn"), "00:13");
}

TEST(CountTimeTickEx, MeasuresSinceThePreviousCall) {
  // Sets the starting point; the value of this first call depends on what ran before and is not
  // looked at.
  CountTimeTickEx();
  Sleep(20);
  const int64_t us = StrToInt64(CountTimeTickEx());
  // The result is in microseconds. The lower bound leaves 1 ms of slack under the 20 ms sleep, and
  // the upper one is wide so that a busy machine still passes.
  EXPECT_GE(us, 19000);
  EXPECT_LT(us, 5000000);
}

// ---------------------------------------------------------------------------
// Program and files

TEST(Program, NameAndFolder) {
  // The test depends on the name of its own executable, so renaming the program means changing
  // this line too.
  EXPECT_EQ(ExeFile(), "test_utils");
  EXPECT_EQ(ExePath() + ExeFile(), ExeName());
  EXPECT_EQ(ExePath().back(), '/');
  EXPECT_TRUE(FileExists(ExeName()));
}


using FileTest = qtest::TempDirTest;

TEST_F(FileTest, GetFileSizeOfFilesAndMissingNames) {
  const std::string f = tmp_.File("five.bin");
  {
    // The inner scope destroys the stream, so the file is closed before its size is asked for.
    TFileStream s(f, fmCreate);
    s.WriteBuffer("12345", 5);
  }
  EXPECT_EQ(GetFileSize(f), 5);
  EXPECT_EQ(GetFileSize(tmp_.File("missing")), -1);
  EXPECT_EQ(GetFileSize(""), -1);
  const std::string cwd = GetCurrentDir();
  ASSERT_TRUE(SetCurrentDir(tmp_.Path().string()));
  EXPECT_EQ(GetFileSize("five.bin"), 5);  // made absolute against the current folder
  // The current folder belongs to the whole process, so it goes back before the fixture removes
  // the temporary one.
  SetCurrentDir(cwd);
}

// ---------------------------------------------------------------------------
// UTF-8 and FFmpeg's helpers (avutil and the C runtime bound)

class FFUTF8Test : public qtest::TempDirTest {
 protected:
  void SetUp() override {
    // A fatal failure here makes gtest skip the test body, so no test calls a library function
    // that was not loaded.
    ASSERT_TRUE(qtest::LoadFFmpeg(TLibraries{avUtil, myUtil}));
  }
};

TEST(FFUTF8, RoundTripAndValidation) {
  const std::string name = "/tmp/\xD0\x92\xD0\xB8\xD0\xB4\xD0\xB5\xD0\xBE \xE8\xA7\x86\xE9\xA2\x91 \xCE\xB2\xCE\xAF\xCE\xBD\xCF\x84\xCE\xB5\xCE\xBF.mp4";
  EXPECT_EQ(ffmpeg2velda(velda2ffmpeg(name)), name);
  EXPECT_EQ(ffmpeg2velda(velda2ffmpeg(name).c_str()), name);
  // C0 AF is an overlong form of "/", which UTF-8 forbids; each of the two bytes becomes one
  // U+FFFD. The cut-off three-byte sequence on the next line gives one for each byte as well.
  EXPECT_EQ(velda2ffmpeg("bad\xC0\xAF"), "bad\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(ffmpeg2velda("\xE4\xB8"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(ffmpeg2velda(static_cast<const char *>(nullptr)), "");
  // File names are byte strings on this system and pass unchanged.
  EXPECT_EQ(ffmpeg_filename("odd\xFF.mp4"), "odd\xFF.mp4");
  EXPECT_EQ(velda_filename("odd\xFF.mp4"), "odd\xFF.mp4");
}

TEST_F(FFUTF8Test, LogLineDecoding) {
  ASSERT_NE(av_utf8_decode, nullptr);
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xC2\xBB", "caf\xC3\xA9 \xC2\xBB"},          // all below U+0100
      {"\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87"},  // above: plain decoding
      {"bad\xFF", "bad\xEF\xBF\xBD"},
      {std::string(300, 'x') + "\xC3\xA9", std::string(300, 'x') + "\xC3\xA9"},  // long line
  };
  // The rows take in text wholly below U+0100, text above it, a broken byte and a line of 302
  // bytes; apart from the broken byte, which becomes U+FFFD, the text must come back as it went
  // in.
  for (const Case &c : cases) EXPECT_EQ(my_utf8_decode(c.in.c_str()), c.out) << c.in;
  EXPECT_EQ(my_utf8_decode(nullptr), "");
}

TEST_F(FFUTF8Test, WideConversionsAllocateWithAvutil) {
  char16_t *w = nullptr;
  // The text becomes four UTF-16 units: one for "a", one for the accented letter and a surrogate
  // pair for the emoji.
  ASSERT_EQ(utf8towchar("a\xC3\xA9\xF0\x9F\x8E\xAC", &w), 0);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(std::u16string(w), u"a\u00E9\U0001F3AC");
  char *back = nullptr;
  ASSERT_EQ(wchartoutf8(w, &back), 0);
  EXPECT_STREQ(back, "a\xC3\xA9\xF0\x9F\x8E\xAC");
  // Both results were allocated with avutil's allocator, so av_free has to release them.
  av_free(back);
  av_free(w);

  // The non-null start value shows that the call itself stores the null.
  w = reinterpret_cast<char16_t *>(1);
  EXPECT_EQ(utf8towchar("\xFF", &w), 0);  // not UTF-8: no result, no error
  EXPECT_EQ(w, nullptr);
  // A low surrogate without the high one before it has no UTF-8 form, so the result is null here
  // too, again with return value 0.
  const char16_t lone[] = {u'a', char16_t(0xDC00), 0};
  back = reinterpret_cast<char *>(1);
  EXPECT_EQ(wchartoutf8(lone, &back), 0);
  EXPECT_EQ(back, nullptr);
}

TEST_F(FFUTF8Test, GetenvUTF8) {
  setenv("QUILLON_TEST_VAR", "\xC3\xA9t\xC3\xA9", 1);
  char *v = getenv_utf8("QUILLON_TEST_VAR");
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, "\xC3\xA9t\xC3\xA9");
  // Strings from getenv_utf8 go back through freeenv_utf8, which also accepts null, as the last
  // line checks.
  freeenv_utf8(v);
  setenv("QUILLON_TEST_VAR", "\xFF", 1);
  // A value that is not UTF-8 looks the same to the caller as a variable that is not set.
  EXPECT_EQ(getenv_utf8("QUILLON_TEST_VAR"), nullptr);
  unsetenv("QUILLON_TEST_VAR");
  EXPECT_EQ(getenv_utf8("QUILLON_TEST_VAR"), nullptr);
  EXPECT_EQ(getenv_utf8("\xFF"), nullptr);
  freeenv_utf8(nullptr);
}

TEST_F(FFUTF8Test, FopenLongAndNonUTF8Paths) {
  // A relative path that is well over 260 characters once made absolute.
  const std::string cwd = GetCurrentDir();
  ASSERT_TRUE(SetCurrentDir(tmp_.Path().string()));
  std::string rel;
  for (int i = 0; i < 6; ++i) {
    // Each name is 50 letters and a two-byte character, 52 bytes, which stays within the usual
    // limit of 255 for one name. Six of them with their slashes make 318 bytes, before the
    // temporary folder's own path is added.
    rel += std::string(50, static_cast<char>('a' + i)) + "\xC3\xA9";
    ASSERT_TRUE(ForceDirectories(rel));
    rel += "/";
  }
  rel += "f.txt";
  ASSERT_GT(ExpandFileName(rel).size(), 300u);
  FILE *f = fopen_utf8(rel.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  my_fputs("long", f);
  // Closing flushes the text, so the read below finds it on disk.
  my_fclose(f);
  EXPECT_EQ(qtest::ReadFile(ExpandFileName(rel)), "long");

  // Bytes that are not UTF-8 still name the file.
  const std::string odd = "odd\xFF\xFE.txt";
  f = fopen_utf8(odd.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  my_fclose(f);
  // The file was opened by a relative name and is looked up by its full one, which shows that the
  // bytes FF FE reached the file system unchanged.
  EXPECT_TRUE(FileExists(tmp_.File(odd)));
  EXPECT_EQ(fopen_utf8(rel.c_str(), "r\xFF"), nullptr);  // a mode must be UTF-8
  EXPECT_EQ(fopen_utf8("missing.txt", "rb"), nullptr);
  SetCurrentDir(cwd);
}

// ---------------------------------------------------------------------------
// Main thread

TEST(MySynchronize, OnTheMainThreadRunsAtOnce) {
  ASSERT_TRUE(IsMainThread());
  bool ran = false;
  MySynchronize([&] { ran = true; });
  EXPECT_TRUE(ran);
}

// MySynchronize blocks the worker until the main thread serves the queue. ranOn starts at 0 to
// mean "not run yet".
TEST(MySynchronize, FromAWorkerRunsOnTheMainThreadWhenDrained) {
  std::atomic<bool> done{false};
  uint32_t ranOn = 0;
  std::thread worker([&] {
    MySynchronize([&] { ranOn = GetCurrentThreadId(); });
    done = true;
  });
  // Gives the worker time to reach its call; should it start later, the two checks hold all the
  // same.
  Sleep(30);
  EXPECT_FALSE(done.load());  // waits for the main thread
  EXPECT_EQ(ranOn, 0u);
  while (!done) CheckSynchronize(10);
  worker.join();
  EXPECT_EQ(ranOn, MainThreadID());
}

TEST(MySynchronize, DisabledRunsOnTheCaller) {
  // Nothing serves the queue before the join, so a call that still queued its work would hang
  // here.
  GEnabledSynchronize = false;
  uint32_t ranOn = 0, worker = 0;
  std::thread t([&] {
    worker = GetCurrentThreadId();
    MySynchronize([&] { ranOn = GetCurrentThreadId(); });
  });
  t.join();
  // The switch is global, so it goes back on for the tests that follow.
  GEnabledSynchronize = true;
  EXPECT_EQ(ranOn, worker);
}

// The main thread waits for a worker in slices, serving the queue between
// them (as a stop request does); the worker synchronises many times.
TEST(MySynchronize, MainThreadWaitingForAWorkerKeepsServing) {
  TEvent finished(true, false);
  int calls = 0;
  std::thread worker([&] {
    // The increments need no lock: each runs on the main thread while the worker waits for it.
    for (int i = 0; i < 50; ++i) MySynchronize([&] { ++calls; });
    finished.SetEvent();
  });
  // A plain join here would deadlock, with the worker waiting for the main thread and the main
  // thread for the worker.
  while (finished.WaitFor(20) == wrTimeout) {
    CheckSynchronize(0);
    MyProcessMessages();
  }
  worker.join();
  EXPECT_EQ(calls, 50);
}

TEST(MessageWindow, PostedMessagesArriveOnTheMainThread) {
  std::vector<uint32_t> got;
  // The handler runs only while the main thread processes messages, so got can be filled without a
  // lock.
  HWND wnd = AllocMsgHWnd([&](TMessage &m) {
    EXPECT_TRUE(IsMainThread());
    got.push_back(m.Msg);
    EXPECT_EQ(m.WParam, 5u);
  });
  std::thread([&] {
    PostMessage(wnd, WM_USER + 1, 5, 0);
    PostMessage(wnd, WM_QUIT, 5, 0);  // taken off the queue, not dispatched
    PostMessage(wnd, WM_USER + 2, 5, 0);
  }).join();
  // The posting thread has been joined and its messages are queued, yet none is handled before
  // MyProcessMessages runs.
  EXPECT_TRUE(got.empty());
  int pumped = 0;
  SetMessagePump([&] { ++pumped; });
  MyProcessMessages();
  // The pump refers to the local counter, so it must be removed before the test returns.
  SetMessagePump(nullptr);
  EXPECT_EQ(pumped, 1);
  EXPECT_EQ(got, (std::vector<uint32_t>{WM_USER + 1, WM_USER + 2}));
  PostMessage(wnd, WM_USER + 3, 5, 0);
  DeallocateHWnd(wnd);  // drops what is still queued
  // Posting to a window that is gone reports failure; got stays at two entries because the message
  // queued before the deallocation never arrives.
  EXPECT_FALSE(PostMessage(wnd, WM_USER + 4, 5, 0));
  MyProcessMessages();
  EXPECT_EQ(got.size(), 2u);
}

// The terminate procedures run once and set a process-wide flag for good, so
// they run in a child process: this process keeps both for the next test (and
// the next repeat).
TEST(MyUtils, TerminateProceduresSetGAppTerminated) {
  // In this style the child starts the test program afresh and runs just this test, rather than
  // going on from a fork of a process that has had threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child exits with 0 only when the flag was clear, the procedures reported success and the
  // flag is set afterwards. _Exit ends it without static destructors or exit handlers.
  EXPECT_EXIT(
      {
        const bool before = GAppTerminated.load();
        const bool ok = CallTerminateProcs();
        std::_Exit(!before && ok && GAppTerminated.load() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(GAppTerminated.load());
}

}  // namespace
}  // namespace quillon
