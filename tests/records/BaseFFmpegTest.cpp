// The per-instance state: its defaults, the read and write interrupt
// callbacks (with stand-ins for the clock and for the report of a wait on a
// peer, and for real against a silent TCP peer) and the lookup of
// per-stream option values.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <list>
#include <string>
#include <vector>

#include "AVFormatStubs.h"
#include "AVUtilStubs.h"
#include "CmdUtils.h"
#include "FFmpegHeader.h"
#include "RecordsSupport.h"

namespace quillon {
namespace {

// Tests a base class through a minimal concrete subclass that supplies the two bit-depth
// accessors. The callback fixture replaces two library function pointers with functions that read
// globals, so a test sets the clock, the stamps and the phase, calls the callbacks directly and
// compares the result and the newly logged lines. The live test runs the same read callback inside
// avformat_open_input on the real clock. The option fixture builds a context with two streams and
// option lists whose texts it owns, then looks values up by a string key.
class TTestFFmpeg : public TBaseFFmpeg {
 public:
  int GetVideoHookBitsPixel() override { return bits_; }
  void SetVideoHookBitsPixel(int Value) override { bits_ = Value; }

 private:
  // The start value that the defaults test expects to read back through VideoHookBitsPixel.
  int bits_ = 24;
};

TEST(BaseFFmpeg, Defaults) {
  TTestFFmpeg f;
  // Everything is widened to double so that integers, floats and 64-bit values share one table.
  // Each wanted value survives this exactly, even AV_NOPTS_VALUE, which is a power of two. The
  // macro also turns the field name into the text shown on a failure.
  struct Row {
    const char *field;
    double value, want;
  } rows[] = {
#define ROW(field, want) {#field, static_cast<double>(f.field), static_cast<double>(want)}
      ROW(Fnb_output_dumped, 0),     ROW(Fnb_input_files, 0),
      ROW(Fnb_output_files, 0),      ROW(Fnb_filtergraphs, 0),
      ROW(Fnb_decoders, 0),          ROW(Ftranscode_init_done, 0),
      ROW(Fcopy_ts_first_pts, AV_NOPTS_VALUE), ROW(Flast_time, -1),
      ROW(Ffirst_report, 1),         ROW(Fwant_sdp, 1),
      ROW(Fnb_enc_stats_files, 0),   ROW(Fdts_delta_threshold, 10.0f),
      ROW(Fdts_error_threshold, 108000.0f), ROW(Fvideo_sync_method, -1),
      ROW(Fframe_drop_threshold, 0), ROW(Fdo_hex_dump, 0),
      ROW(Fdo_pkt_dump, 0),          ROW(Fcopy_ts, 0),
      ROW(Fstart_at_zero, 0),        ROW(Fcopy_tb, -1),
      ROW(Fdebug_ts, 0),             ROW(Fexit_on_error, 0),
      ROW(Fabort_on_flags, 0),       ROW(Fprint_stats, -1),
      ROW(Fmax_error_rate, 2.0f / 3.0f), ROW(Ffilter_complex_nbthreads, 0),
      ROW(Fvstats_version, 2),       ROW(Fauto_conversion_filters, 1),
      ROW(Fstats_period, 500000),    ROW(Ffile_overwrite, 0),
      ROW(Fno_file_overwrite, 0),    ROW(Fignore_unknown_streams, 0),
      ROW(Fcopy_unknown_streams, 0), ROW(Frecast_media, 0),
      ROW(FPreviewInterval, 100000), ROW(Frate_emu_on_the_fly, 0),
      ROW(FBroken, 0),               ROW(FLooping, 0),
      ROW(FShowDupOrDrop, 0),        ROW(FTotalPauseTime, 0),
      ROW(FReadTimeout, 30000),      ROW(FWriteTimeout, 30000),
      ROW(FLastRead, 0),             ROW(FLastWrite, 0),
      ROW(FInputDuration, 0),        ROW(FOutputDuration, 0),
#undef ROW
  };
  for (const Row &r : rows) EXPECT_EQ(r.value, r.want) << r.field;
  EXPECT_FLOAT_EQ(f.Fmax_error_rate, 0.6666667f);

  const void *pointers[] = {f.Fvstats_file, f.Fprogress_avio, f.Finput_files, f.Foutput_files,
                            f.Ffiltergraphs, f.Fdecoders, f.Fenc_stats_files, f.Ffilter_hw_device,
                            f.Fvstats_filename, f.Ffilter_nbthreads, f.FCmdLineBuf, f.Fsch};
  for (const void *p : pointers) EXPECT_EQ(p, nullptr);
  EXPECT_EQ(f.FCmdOptions, "");
  EXPECT_EQ(f.LastErrMsg(), "");
  EXPECT_EQ(f.OutputDuration(), 0);

  // The option pointer leads to the instance's own array, so it is valid only as long as the
  // instance lives.
  EXPECT_EQ(f.FOptionDef, f._OptionDef);
  EXPECT_EQ(std::size(f._OptionDef), 2024u);
  EXPECT_EQ(f._OptionDef[0].name, nullptr);
  EXPECT_EQ(f.FReadCallback.callback, &read_interrupt_cb);
  // The instance is its own opaque value. The callbacks get it back as their argument, which is
  // why the tests below can call them with the address of the object.
  EXPECT_EQ(f.FReadCallback.opaque, &f);
  EXPECT_EQ(f.FWriteCallback.callback, &write_interrupt_cb);
  EXPECT_EQ(f.FWriteCallback.opaque, &f);

  EXPECT_EQ(f.VideoHookBitsPixel(), 24);
  f.SetVideoHookBitsPixel(32);
  EXPECT_EQ(f.VideoHookBitsPixel(), 32);
}

// ---------------------------------------------------------------------------
// Interrupt callbacks against a stand-in for FFmpeg's relative clock.

int64_t g_now = 0;
// Time in microseconds that moves only when a test assigns g_now, so limits can be checked to the
// microsecond.
int64_t FakeClock() { return g_now; }

// A stand-in for the patched protocols' report that the calling thread waits
// on a peer, and since when.
bool g_waiting = false;
int64_t g_wait_since = 0;
// Writes `since` only while a wait is reported; otherwise the caller's variable stays untouched
// and the result is 0.
int WaitingOnPeer(int64_t *since) {
  if (g_waiting) *since = g_wait_since;
  return g_waiting ? 1 : 0;
}

class InterruptCallbacks : public ::testing::Test {
 protected:
  void SetUp() override {
    qrec::LoadFFmpeg();
    // Both names are assignable function pointers shared by the whole process. They are saved so
    // that TearDown can put them back; otherwise later tests, such as the live one, would run on
    // the frozen clock.
    saved_clock_ = av_gettime_relative;
    saved_waiting_ = orvane_thread_waiting_on_peer;
    av_gettime_relative = FakeClock;
    // Far enough from 0 that the oldest stamp used, now minus 999000000000, is still positive. A
    // stamp of exactly 0 has a meaning of its own.
    g_now = INT64_C(5000000000000);
  }
  void TearDown() override {
    av_gettime_relative = saved_clock_;
    orvane_thread_waiting_on_peer = saved_waiting_;
  }
  // The captured texts pile up over a whole test, so the table tests note the count before each
  // row and compare only what was added.
  std::vector<std::string> Lines() { return log_.Texts(); }

  decltype(av_gettime_relative) saved_clock_ = nullptr;
  decltype(orvane_thread_waiting_on_peer) saved_waiting_ = nullptr;
  qrec::LoggerCapture log_;
  TTestFFmpeg f_;
};

TEST_F(InterruptCallbacks, ReadTimeout) {
  struct Case {
    const char *what;
    int timeout_ms;
    // In microseconds, while the time-out is in milliseconds. For 30000 ms an age of 30000000 is
    // still allowed and 30000001 is the first to abort.
    int64_t stamp;  // relative to now
    // These two override `stamp`. An unarmed callback never fires, while a zero stamp cancels at
    // once, whatever the time-out.
    bool zero_stamp, unarmed;
    int want;
    const char *line;
  } cases[] = {
      {"not armed", 30000, 0, false, true, 0, nullptr},
      {"just in time", 30000, -30000000, false, false, 0, nullptr},
      {"just too late", 30000, -30000001, false, false, 1, "connecting/reading timeout"},
      {"never stamped", 30000, 0, true, false, 1, "connecting/reading canceled"},
      {"time-out 0 is off", 0, -INT64_C(999000000000), false, false, 0, nullptr},
      {"negative time-out is off", -5, -INT64_C(999000000000), false, false, 0, nullptr},
      // 2 200 000 ms: as a 32-bit product this would be negative and abort at once.
      {"long time-out in range", 2200000, -2100000000, false, false, 0, nullptr},
      {"long time-out passed", 2200000, -2200000001, false, false, 1, "connecting/reading timeout"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = Lines().size();
    f_.FReadTimeout = c.timeout_ms;
    // INT64_MAX is the stamp that switches the check off, and 0 is the one that cancels.
    f_.FLastRead = c.unarmed ? INT64_MAX : c.zero_stamp ? 0 : g_now + c.stamp;
    EXPECT_EQ(read_interrupt_cb(&f_), c.want);
    std::vector<std::string> want;
    if (c.line) want.push_back(c.line);
    std::vector<std::string> lines = Lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + before, lines.end()), want);
  }
}

TEST_F(InterruptCallbacks, WriteTimeoutUsesItsOwnStampAndTexts) {
  // Switches the read side off, so the lines logged below can only come from the write callback.
  f_.FLastRead = INT64_MAX;
  f_.FWriteTimeout = 1000;
  // Exactly 1000 ms old, which is still within the limit. One microsecond more, as set next, makes
  // it fire.
  f_.FLastWrite = g_now - 1000000;
  EXPECT_EQ(write_interrupt_cb(&f_), 0);
  f_.FLastWrite = g_now - 1000001;
  EXPECT_EQ(write_interrupt_cb(&f_), 1);
  f_.FLastWrite = 0;
  EXPECT_EQ(write_interrupt_cb(&f_), 1);
  f_.FLastWrite = INT64_MAX;
  EXPECT_EQ(write_interrupt_cb(&f_), 0);
  // The write stamps set above have not leaked into the read side, which is still switched off.
  EXPECT_EQ(read_interrupt_cb(&f_), 0);
  // Exactly two lines: the calls that returned 0 logged nothing.
  EXPECT_EQ(Lines(), (std::vector<std::string>{"connecting/writing timeout",
                                               "connecting/writing canceled"}));
  for (const auto &e : log_.Entries()) {
    EXPECT_EQ(e.sender, &f_);
    EXPECT_EQ(e.level, llInfo);
  }
}

// A stop aborts every read, but of the writes only one that waits on a peer
// (a pipe, a FIFO, a descriptor): FFmpeg asks the callback before every
// transfer, and an aborted write leaves its output failed for good, so a
// write to a regular file is never ended by a stop. A wait on a peer ends at
// once before and during the loop; after it (the delayed packets, the
// trailers) only once it has lasted a grace past the stop, which a reader
// that is merely slow never runs into. Without the patched protocols'
// report of such a wait no write is ended by a stop. A write's own time-out
// fires whatever the stop.
TEST_F(InterruptCallbacks, AStopAbortsReadsButEndsOnlyWritesThatWaitOnAPeer) {
  // With both time-outs switched off, a result of 1 in the table can only come from the stop.
  f_.FLastRead = INT64_MAX;
  f_.FLastWrite = INT64_MAX;
  orvane_thread_waiting_on_peer = WaitingOnPeer;
  g_waiting = true;
  g_wait_since = g_now;
  f_.FIOPhase = ipInLoop;
  EXPECT_EQ(write_interrupt_cb(&f_), 0) << "no stop yet";
  EXPECT_EQ(Lines(), std::vector<std::string>{});

  // The fake clock stands still, so this is also the moment at which MarkBroken takes effect, and
  // the rows count from it.
  const int64_t stop = g_now;
  f_.MarkBroken();
  constexpr int64_t kSecond = 1000000;
  // The grace after the loop is one second, counted from the stop or from the start of the wait,
  // whichever is later. A wait begun 5 s before the stop ends at stop + 1 s, and one begun 2 s
  // after it ends at stop + 3 s. One microsecond earlier it is still left alone.
  struct Case {
    const char *what;
    bool reported;  // the patched protocols report the waits
    bool waiting;
    int64_t since;  // the wait's start, relative to the stop
    TIOPhase phase;
    int64_t now;  // relative to the stop
    int want;
  } cases[] = {
      {"a write that does not wait, before the loop", true, false, 0, ipBeforeLoop, 0, 0},
      {"a write that does not wait, in the loop", true, false, 0, ipInLoop, 0, 0},
      {"a write that does not wait, long after the loop", true, false, 0, ipAfterLoop, 60 * kSecond, 0},
      {"a wait that nothing reports", false, true, -5 * kSecond, ipInLoop, 0, 0},
      {"a wait before the loop", true, true, -5 * kSecond, ipBeforeLoop, 0, 1},
      {"a wait in the loop", true, true, 0, ipInLoop, 0, 1},
      {"a wait after the loop, within the grace", true, true, -5 * kSecond, ipAfterLoop, kSecond - 1, 0},
      {"a wait after the loop, past the grace", true, true, -5 * kSecond, ipAfterLoop, kSecond, 1},
      {"a wait begun after the stop, within the grace", true, true, 2 * kSecond, ipAfterLoop, 3 * kSecond - 1, 0},
      {"a wait begun after the stop, past the grace", true, true, 2 * kSecond, ipAfterLoop, 3 * kSecond, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A null pointer stands for libraries without the report. The callback must then let the write
    // go on, even though g_waiting is set.
    orvane_thread_waiting_on_peer = c.reported ? WaitingOnPeer : nullptr;
    g_waiting = c.waiting;
    g_wait_since = stop + c.since;
    f_.FIOPhase = c.phase;
    // The clock may jump back from one row to the next, as from 60 s to 0, so the result must
    // depend on the current values alone.
    g_now = stop + c.now;
    const size_t before = Lines().size();
    // Expected in every row, because a stop ends reads in each phase. It is called first, so its
    // line also comes first in `want`.
    EXPECT_EQ(read_interrupt_cb(&f_), 1);
    EXPECT_EQ(write_interrupt_cb(&f_), c.want);
    std::vector<std::string> want = {"reading broken"};
    if (c.want) want.push_back("writing broken");
    const std::vector<std::string> lines = Lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + before, lines.end()), want);
  }

  g_waiting = false;
  // One microsecond over the default write time-out of 30000 ms. Nothing waits on a peer now, so
  // the stop alone would not end this write.
  f_.FLastWrite = g_now - 30000001;
  EXPECT_EQ(write_interrupt_cb(&f_), 1);
  EXPECT_EQ(Lines().back(), "connecting/writing timeout");
}

// A real blocking read: a TCP peer that accepts the connection and never sends.
TEST(InterruptCallbacksLive, SilentPeerTimesOutWithExit) {
  qrec::LoadFFmpeg();
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left at 0, so the system picks a free one, and getsockname reads it back for the
  // URL.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  // There is no accept call. The kernel completes the handshake for a connection in the backlog,
  // so the client connects and then waits for data that never comes.
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len), 0);
  const std::string url = "tcp://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  qrec::LoggerCapture log;
  TTestFFmpeg f;
  f.FReadTimeout = 300;
  AVFormatContext *ic = avformat_alloc_context();
  ASSERT_NE(ic, nullptr);
  // Must be set before the open, since that is the call that blocks.
  ic->interrupt_callback = f.FReadCallback;
  // Arms the time-out. The default stamp of 0 would count as a cancel and end the open at once.
  f.FLastRead = av_gettime_relative();
  const int64_t start = av_gettime_relative();
  int ret = avformat_open_input(&ic, url.c_str(), nullptr, nullptr);
  const int64_t waited = av_gettime_relative() - start;
  EXPECT_EQ(ret, AVERROR_EXIT);
  // Only the lower bound, 300 ms in microseconds, is checked, because how soon the callback is
  // asked after that varies.
  EXPECT_GE(waited, 300000);
  // On failure avformat_open_input frees a context supplied by the caller and nulls the pointer,
  // so there is normally nothing left to close.
  EXPECT_EQ(ic, nullptr);
  if (ic) avformat_close_input(&ic);
  ::close(listener);
  std::vector<std::string> lines = log.Texts();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "connecting/reading timeout"), lines.end());
}

// ---------------------------------------------------------------------------
// MATCH_PER_STREAM_OPT

class PerStreamOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    qrec::LoadFFmpeg();
    ic_ = avformat_alloc_context();
    ASSERT_NE(ic_, nullptr);
    // The order fixes the indexes: video becomes stream 0 and audio stream 1, as Video() and
    // Audio() assume.
    for (AVMediaType t : {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO}) {
      AVStream *st = avformat_new_stream(ic_, nullptr);
      ASSERT_NE(st, nullptr);
      st->codecpar->codec_type = t;
    }
    o_ = {};
  }
  void TearDown() override { avformat_free_context(ic_); }

  // Fills a list from (specifier, value) pairs; the texts live in the fixture.
  template <class T>
  void Fill(TSpecifierOptList &list, std::vector<std::pair<std::string, T>> entries,
            POptionDef canon = nullptr) {
    // The vector gets its full size here and is not resized later, so the pointer stored in the
    // list stays good.
    auto &store = opts_.emplace_back(entries.size());
    for (size_t i = 0; i < entries.size(); i++) {
      // The text is copied into the fixture first and the specifier points at that copy, as
      // `entries` is gone once Fill returns.
      texts_.push_back(entries[i].first);
      store[i].specifier = texts_.back().data();
      // The type of the value picks the union member. With `if constexpr` the other branches are
      // dropped, which they must be, since a string would not compile as an int.
      if constexpr (std::is_same_v<T, int>)
        store[i].u.i = entries[i].second;
      else if constexpr (std::is_same_v<T, int64_t>)
        store[i].u.i64 = entries[i].second;
      else if constexpr (std::is_same_v<T, double>)
        store[i].u.dbl = entries[i].second;
      else
        store[i].u.str = const_cast<char *>(entries[i].second);
    }
    list.opt = store.data();
    list.nb_opt = static_cast<int>(store.size());
    list.opt_canon = canon;
  }
  AVStream *Video() { return ic_->streams[0]; }
  AVStream *Audio() { return ic_->streams[1]; }

  AVFormatContext *ic_ = nullptr;
  TOptionsContext o_{};
  // A std::list because its elements never move. In a vector, growth could relocate short strings
  // held inside the string object and leave earlier specifiers dangling.
  std::list<std::string> texts_;
  std::list<std::vector<TSpecifierOpt>> opts_;
  qrec::LogCapture log_;
};

// The null entry marks the end of the names.
const char *const kAltNames[] = {"vcodec", "vc", nullptr};
const TOptionDef kCodecDef = [] {
  TOptionDef d{};
  d.name = "codec";
  d.flags = OPT_HAS_ALT;
  d.u1.names_alt = kAltNames;
  return d;
}();
const TOptionDef kQscaleDef = [] {
  TOptionDef d{};
  d.name = "q";
  return d;
}();

TEST_F(PerStreamOptions, LastMatchWinsAndDuplicatesWarnOnce) {
  // For video stream 0 both "v" and "v:0" match and "a" does not, so the third entry wins over the
  // first.
  Fill<const char *>(o_.codec_names, {{"v", "libx264"}, {"a", "aac"}, {"v:0", "mpeg4"}}, &kCodecDef);
  const char *codec = nullptr;
  // The key is the name of the option list plus a suffix for the value's type: _str, _dbl, _i64 or
  // _i.
  EXPECT_EQ(MATCH_PER_STREAM_OPT("codec_names_str", &codec, ic_, Video(), &o_), 0);
  EXPECT_STREQ(codec, "mpeg4");
  EXPECT_EQ(log_.Texts(AV_LOG_WARNING),
            std::vector<std::string>{"Multiple -codec/-vcodec/-vc options specified for stream 0, only "
                                     "the last option '-codec:v:0 mpeg4' will be used.\n"});

  // One match: no warning.
  qrec::LogCapture quiet;
  // `quiet` starts empty, so the warning from the first lookup cannot disturb this check.
  EXPECT_EQ(MATCH_PER_STREAM_OPT("codec_names_str", &codec, ic_, Audio(), &o_), 0);
  EXPECT_STREQ(codec, "aac");
  EXPECT_TRUE(quiet.Texts(AV_LOG_WARNING).empty());
}

TEST_F(PerStreamOptions, ValueKindsAndTheirWarningTexts) {
  // An empty specifier matches every stream, so both entries apply to the video stream and a
  // warning is due.
  Fill<double>(o_.qscale, {{"", 1.0}, {"v", 1.5}}, &kQscaleDef);
  double q = 0;
  EXPECT_EQ(MATCH_PER_STREAM_OPT("qscale_dbl", &q, ic_, Video(), &o_), 0);
  EXPECT_EQ(q, 1.5);

  // 5 << 33 is 42949672960, too large for 32 bits, so a value cut short on the way or in the
  // warning would show.
  Fill<int64_t>(o_.max_frames, {{"", INT64_C(1) << 40}, {"v", INT64_C(5) << 33}}, &kQscaleDef);
  int64_t frames = 0;
  EXPECT_EQ(MATCH_PER_STREAM_OPT("max_frames_i64", &frames, ic_, Video(), &o_), 0);
  EXPECT_EQ(frames, INT64_C(5) << 33);

  // The general entry comes last and beats the more specific "a", so position decides and not
  // precision.
  Fill<int>(o_.audio_sample_rate, {{"a", 44100}, {"", 48000}}, &kQscaleDef);
  int rate = 0;
  EXPECT_EQ(MATCH_PER_STREAM_OPT("audio_sample_rate_i", &rate, ic_, Audio(), &o_), 0);
  EXPECT_EQ(rate, 48000);

  EXPECT_EQ(log_.Texts(AV_LOG_WARNING),
            (std::vector<std::string>{
                "Multiple -q options specified for stream 0, only the last option '-q:v 1.50' will be used.\n",
                "Multiple -q options specified for stream 0, only the last option '-q:v 42949672960' will be used.\n",
                "Multiple -q options specified for stream 1, only the last option '-q 48000' will be used.\n"}));
}

TEST_F(PerStreamOptions, NoMatchEmptyKeyAndErrors) {
  Fill<const char *>(o_.codec_names, {{"a", "aac"}});
  const char *codec = "unchanged";
  // A lookup without a match is no error: it returns 0 and leaves the variable alone, so callers
  // can preset a default.
  EXPECT_EQ(MATCH_PER_STREAM_OPT("codec_names_str", &codec, ic_, Video(), &o_), 0);
  EXPECT_STREQ(codec, "unchanged");
  EXPECT_EQ(MATCH_PER_STREAM_OPT("", &codec, ic_, Video(), &o_), 0);
  EXPECT_STREQ(codec, "unchanged");

  // A bad specifier ends the lookup with its error; earlier matches stay.
  Fill<const char *>(o_.filters, {{"v", "scale=2:2"}, {"x:y", "bad"}, {"v", "later"}});
  const char *filters = nullptr;
  // The first entry has been stored when "x:y" fails, and the third is never reached; otherwise
  // the result would be "later".
  EXPECT_LT(MATCH_PER_STREAM_OPT("filters_str", &filters, ic_, Video(), &o_), 0);
  EXPECT_STREQ(filters, "scale=2:2");

  // A try block and not EXPECT_THROW, because the message is checked too.
  try {
    MATCH_PER_STREAM_OPT("nosuch_str", &codec, ic_, Video(), &o_);
    ADD_FAILURE() << "no exception";
  } catch (const FFmpegException &e) {
    EXPECT_EQ(e.Message(), "\"nosuch_str\" not found in MATCH_PER_STREAM_OPT()");
  }
  // A variable of the wrong width is refused before anything is written.
  int64_t wide = 7;
  // The suffix asks for an int but the variable has 64 bits. No audio_sample_rate list was filled
  // in this test, so the refusal does not depend on a matching entry.
  EXPECT_THROW(MATCH_PER_STREAM_OPT("audio_sample_rate_i", &wide, ic_, Audio(), &o_), FFmpegException);
  EXPECT_EQ(wide, 7);
}

}  // namespace
}  // namespace quillon
