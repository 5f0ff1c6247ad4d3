// The common option rows and handlers: the log level, allocation limit, CPU
// flags and count, listings asked for on a command line, and the masking of
// secrets in command lines.
#include <mutex>
#include <string>
#include <vector>

#include "AVUtilStubs.h"
#include "CmdUtils.h"
#include "FFLoad.h"
#include "FFmpegLoad.h"
#include "FoundationEnvironment.h"
#include "OptCommon.h"
#include "TestSupport.h"

namespace quillon {
namespace {

const bool kFoundation = qtest::RegisterFoundationEnvironment();

// Collects the log worker's lines, delivered synchronously on this thread.
class OptionsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(qtest::LoadFFmpeg());
  }
  void SetUp() override {
    flags_ = FFLogger->LogFlags();
    level_ = FFLogger->LogLevel();
    FFLogger->SetSynchronous(true);
    FFLogger->SetLogWithTime(false);
    FFLogger->SetLogWithThreadID(false);
    FFLogger->SetLogFlags(0);
    FFLogger->SetOnLog([this](TObject *, int, TLogLevel, const std::string &msg) {
      std::string text;
      for (size_t i = 0; i < msg.size(); ++i)
        if (!(msg[i] == '\r' && i + 1 < msg.size() && msg[i + 1] == '\n')) text += msg[i];
      std::lock_guard<std::mutex> g(mu_);
      lines_.push_back(text);
    });
  }
  void TearDown() override {
    FFLogger->SetOnLog(nullptr);
    FFLogger->SetLogFlags(flags_);
    FFLogger->SetLogLevel(level_);
    FFLogger->SetSynchronous(false);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  int flags_ = 0;
  TLogLevel level_ = llInfo;
};

TEST_F(OptionsTest, CommonRows) {
  std::vector<TOptionDef> defs(CCommonOptionCount + 1);
  EXPECT_EQ(InitCommonOptions(defs.data()), defs.data() + CCommonOptionCount);
  const char *names[] = {"h",        "?",       "help",        "-help",        "version",  "formats",   "muxers",
                         "demuxers", "devices", "codecs",      "decoders",     "encoders", "bsfs",      "protocols",
                         "filters",  "pix_fmts", "layouts",    "sample_fmts",  "dispositions", "colors", "loglevel",
                         "v",        "report",  "max_alloc",   "cpuflags",     "cpucount", "sources",   "sinks"};
  const int flags[] = {2, 6, 6, 6, 2, 6, 2, 2, 2, 6, 2, 2, 6, 6, 2, 2, 2, 2, 6, 6, 5, 1, 4, 5, 5, 5, 7, 7};
  for (int i = 0; i < CCommonOptionCount; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_STREQ(defs[i].name, names[i]);
    EXPECT_EQ(defs[i].type_, OPT_TYPE_FUNC);
    EXPECT_EQ(defs[i].flags, flags[i]);
    EXPECT_NE(defs[i].u.func_arg, nullptr);
    EXPECT_EQ(defs[i].u1.name_canon, nullptr);
  }
  EXPECT_EQ(defs[0].u.func_arg, &show_help);
  EXPECT_STREQ(defs[0].argname, "topic");
  EXPECT_EQ(defs[4].argname, nullptr);
  EXPECT_EQ(defs[21].u.func_arg, &opt_loglevel);
  EXPECT_STREQ(defs[21].help, "set logging level");
  EXPECT_STREQ(defs[23].argname, "bytes");
  EXPECT_STREQ(defs[27].argname, "device");
  EXPECT_STREQ(defs[27].help, "list sinks of the output device");
  EXPECT_EQ(defs[CCommonOptionCount].name, nullptr);
  check_options(defs.data());
}

TEST_F(OptionsTest, LogLevel) {
  struct Case {
    const char *arg;
    int start_flags;
    int flags;
    TLogLevel level;
  };
  // Every case starts at llWarning.
  const Case cases[] = {
      {"info", 5, 5, llInfo},
      {"+repeat+level+debug", 5, 6, llDebug},  // other flags kept, repeat cleared, level set
      {"-repeat", 4, 5, llWarning},            // the level stays
      {"repeat", 7, 0, llWarning},             // no sign: the flags are built afresh
      {"level+verbose", 1, 2, llVerbose},
      {"-level", 3, 1, llWarning},
      {"+debug", 5, 5, llDebug},
      {"56", 1, 1, llTrace},
      {"20", 0, 0, llError},  // a number between levels goes down to one
      {"-8", 0, 0, llQuiet},
      {"", 3, 3, llWarning},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.arg);
    FFLogger->SetLogFlags(c.start_flags);
    FFLogger->SetLogLevel(llWarning);
    EXPECT_EQ(opt_loglevel(nullptr, "loglevel", c.arg), 0);
    EXPECT_EQ(FFLogger->LogFlags(), c.flags);
    EXPECT_EQ(av_log_get_flags(), c.flags);
    EXPECT_EQ(FFLogger->LogLevel(), c.level);
    EXPECT_EQ(av_log_get_level(), LogLevelToInt(c.level));
  }
}

TEST_F(OptionsTest, InvalidLogLevelListsTheNames) {
  FFLogger->SetLogFlags(1);
  FFLogger->SetLogLevel(llInfo);
  // With repeated lines suppressed, the message of an earlier run of this
  // test may still be the held line: a different line goes first.
  av_log(nullptr, AV_LOG_INFO, "%s\n", "before the invalid level");
  EXPECT_EQ(opt_loglevel(nullptr, "loglevel", "verbosex"), AVERROR(EINVAL));
  EXPECT_EQ(FFLogger->LogFlags(), 1);
  EXPECT_EQ(FFLogger->LogLevel(), llInfo);
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "before the invalid level");
  EXPECT_EQ(lines[1],
            "Invalid loglevel \"verbosex\". Possible levels are numbers or:\n\"quiet\"\n\"panic\"\n\"fatal\"\n"
            "\"error\"\n\"warning\"\n\"info\"\n\"verbose\"\n\"debug\"\n\"trace\"");
}

TEST_F(OptionsTest, MaxAlloc) {
  EXPECT_EQ(opt_max_alloc(nullptr, "max_alloc", "12k"), AVERROR(EINVAL));
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_EQ(Lines()[0], "Invalid max_alloc \"12k\".");

  EXPECT_EQ(opt_max_alloc(nullptr, "max_alloc", "1048576"), 0);
  void *big = av_malloc(2 << 20);
  void *small = av_malloc(1 << 10);
  EXPECT_EQ(big, nullptr);
  EXPECT_NE(small, nullptr);
  av_free(small);
  av_max_alloc(INT32_MAX);
}

TEST_F(OptionsTest, CpuFlagsAndCount) {
  EXPECT_LT(opt_cpuflags(nullptr, "cpuflags", "nonsense"), 0);
  ASSERT_FALSE(Lines().empty());  // FFmpeg's parser explains first
  EXPECT_EQ(Lines().back(), "Failed to parse cpu caps with argument nonsense.");

  int before = av_get_cpu_flags();
  if (before & AV_CPU_FLAG_SSE2) {
    EXPECT_EQ(opt_cpuflags(nullptr, "cpuflags", "-sse2"), 0);
    EXPECT_EQ(av_get_cpu_flags() & AV_CPU_FLAG_SSE2, 0);
  }
  av_force_cpu_flags(-1);

  EXPECT_EQ(opt_cpucount(nullptr, "cpucount", "3"), 0);
  EXPECT_EQ(av_cpu_count(), 3);
  EXPECT_LT(opt_cpucount(nullptr, "cpucount", "abc"), 0);
  EXPECT_LT(opt_cpucount(nullptr, "cpucount", "-2"), 0);  // below the range
  EXPECT_EQ(av_cpu_count(), 3);
  av_cpu_force_count(0);
}

// A listing asked for on a command line reaches the log worker as one entry
// with the listing's lines.
TEST_F(OptionsTest, ListingOnTheCommandLineIsOneLogEntry) {
  EXPECT_EQ(show_listing(nullptr, "colors", nullptr), 0);
  TStrings colors;
  show_colors(colors);
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], colors.Text());

  EXPECT_EQ(show_listing(nullptr, "sinks", "alsa,novalue"), 0);  // the listing's error is not passed on
  EXPECT_EQ(Lines().size(), 1u);
}

TEST(MaskSecrets, UrlsAndSecretOptions) {
  const std::pair<const char *, const char *> urls[] = {
      {"rtsp://admin:pa55@cam.local:554/live", "rtsp://admin:***@cam.local:554/live"},
      {"rtmp://streamkey@live.example/app", "rtmp://***@live.example/app"},
      {"http://host/path@not-a-user", "http://host/path@not-a-user"},
      {"srt://host:9000?mode=caller&passphrase=abcdefghij&pbkeylen=16",
       "srt://host:9000?mode=caller&passphrase=***&pbkeylen=16"},
      {"concat:http://u:p@a/x|http://v:q@b/y", "concat:http://u:***@a/x|http://v:***@b/y"},
      {"out.mp4", "out.mp4"},
      // A query needs no scheme: an HTTP request line shows the path alone.
      {"movie=a.mp4?token=1", "movie=a.mp4?token=***"},
      {"https://b.s3.example/k.mp4?X-Amz-Credential=AKIA%2F2024&X-Amz-Signature=9f1e&x-id=GetObject",
       "https://b.s3.example/k.mp4?X-Amz-Credential=***&X-Amz-Signature=***&x-id=GetObject"},
      {"rtmp://h/app?user=bob&pass=s3cret&pwd=p", "rtmp://h/app?user=bob&pass=***&pwd=***"},
      {"https://a.blob.example/c/v.mp4?sv=2022&sig=Zm9v%3D&access_token=x&api_key=y",
       "https://a.blob.example/c/v.mp4?sv=2022&sig=***&access_token=***&api_key=***"},
      // Inside the lines that print URLs, punctuation around the URL stays.
      {"Input #0, hls, from 'https://u:p@h/a.m3u8?token=abc':", "Input #0, hls, from 'https://u:***@h/a.m3u8?token=***':"},
      {"Error opening output rtmp://h/app?token=abc: Connection refused",
       "Error opening output rtmp://h/app?token=***: Connection refused"},
      {"Error opening input file http://h/x?api_key=k1.", "Error opening input file http://h/x?api_key=***."},
      // Header fields on the lines of a request.
      {"request: GET /v?x=1 HTTP/1.1\r\nHost: h\r\nAuthorization: Basic dTpw\r\nCookie: sid=1\r\n"
       "X-Api-Key: k\r\nProxy-Authorization: Digest a=1\r\n\r\n",
       "request: GET /v?x=1 HTTP/1.1\r\nHost: h\r\nAuthorization: ***\r\nCookie: ***\r\nX-Api-Key: ***\r\n"
       "Proxy-Authorization: ***\r\n\r\n"},
      {"Stream #0:0: Video: h264, what? key=1", "Stream #0:0: Video: h264, what? key=1"},
      {"one\ntwo: three\nkeyframes: 4", "one\ntwo: three\nkeyframes: 4"},
  };
  for (const auto &u : urls) EXPECT_EQ(mask_url_credentials(u.first), u.second) << u.first;
  EXPECT_FALSE(may_hold_credentials("Stream #0:0: Video: h264 (High), yuv420p, 320x240\n"));
  EXPECT_FALSE(may_hold_credentials("a\nb"));
  EXPECT_TRUE(may_hold_credentials("a\nCookie: b"));

  for (const char *name : {"password", "passphrase", "decryption_key", "key", "cryptokey", "headers", "cookies",
                           "/headers", "key:v", "activation_bytes", "auth_token", "rtmp_conn", "rtmp_conn:0"})
    EXPECT_TRUE(is_secret_option(name)) << name;
  // -pass is the encoding pass, not a password.
  for (const char *name : {"keyint_min", "force_key_frames", "i", "c:v", "b", "user_agent", "pbkeylen", "pass",
                           "auth_type"})
    EXPECT_FALSE(is_secret_option(name)) << name;

  const char *argv[] = {"-passphrase", "hunter2", "-i",        "rtsp://u:pw@h/s", "-c:v",   "libx264", "-key",
                        "00ff",        "-pass",   "1",         "-rtmp_conn",      "S:hunter3", nullptr};
  std::vector<std::string> masked = mask_secret_arguments(12, const_cast<char **>(argv));
  EXPECT_EQ(masked, (std::vector<std::string>{"-passphrase", "***", "-i", "rtsp://u:***@h/s", "-c:v", "libx264",
                                              "-key", "***", "-pass", "1", "-rtmp_conn", "***"}));
}

// Where a secret hides beyond the plain "?token=": a session description's
// crypto key, a header field inside quotes, parameter names in other forms
// and other places; and a file name, which is no query however it looks.
TEST(MaskSecrets, KeysFieldsAndParameterForms) {
  const std::pair<const char *, const char *> lines[] = {
      // The session description the engine logs for an SRTP output, and an
      // input's description line by line at trace level.
      {"SDP:\nv=0\r\no=- 0 0 IN IP4 127.0.0.1\r\nm=video 45678 RTP/AVP 96\r\na=rtpmap:96 MP4V-ES/90000\r\n"
       "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:lyNzAay9fAOQYLJ48F5J12NfILiLps8+aRf6yuR3\r\n\n",
       "SDP:\nv=0\r\no=- 0 0 IN IP4 127.0.0.1\r\nm=video 45678 RTP/AVP 96\r\na=rtpmap:96 MP4V-ES/90000\r\n"
       "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:***\r\n\n"},
      {"sdp: a='crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkgcHJpbnRmKCJ0|2^20|1:4'",
       "sdp: a='crypto:1 AES_CM_128_HMAC_SHA1_80 inline:***|2^20|1:4'"},
      {"sdp: a='rtpmap:96 MP4V-ES/90000'", "sdp: a='rtpmap:96 MP4V-ES/90000'"},
      // A response's header fields at trace level.
      {"header='Set-Cookie: session=5f2c; Path=/'", "header='Set-Cookie: ***'"},
      {"line='Authorization: Basic dTpw' (2 of 3)", "line='Authorization: ***' (2 of 3)"},
      {"header='Content-Length: 1024'", "header='Content-Length: 1024'"},
      // Parameter names beyond the common ones.
      {"https://h/v.m3u8?jwt=eyJhbGciOi.eyJzdWIi.c2ln&x=1", "https://h/v.m3u8?jwt=***&x=1"},
      {"https://a.example/v.m3u8?hdnts=exp=1700000000~acl=/*~hmac=0a1b2c3d",
       "https://a.example/v.m3u8?hdnts=exp=1700000000~acl=/*~hmac=***"},
      {"rtmp://w.example/live/s?wmsAuthSign=c2VydmVyX3RpbWU9", "rtmp://w.example/live/s?wmsAuthSign=***"},
      {"http://h/v.mp4?sessionid=77ab&start=0", "http://h/v.mp4?sessionid=***&start=0"},
      {"https://app.example/cb?code=4/0AbCdE&state=s1", "https://app.example/cb?code=***&state=s1"},
      {"http://h/v.mp4?codec=h264&keyint=25", "http://h/v.mp4?codec=h264&keyint=25"},
      // A fragment, an escaped name, ';' as the separator.
      {"https://app.example/cb#access_token=ya29.a0&token_type=Bearer",
       "https://app.example/cb#access_token=***&token_type=Bearer"},
      {"http://h/v?%74oken=t0k", "http://h/v?%74oken=***"},
      {"rtsp://h/live;token=t0k", "rtsp://h/live;token=***"},
      {"http://h/v?a=1;token=t0k;b=2", "http://h/v?a=1;token=***;b=2"},
      // A parameter of the path ends where the query starts; inside the
      // query (or a fragment) a '?' is part of the value.
      {"http://h/app;jsessionid=0AF3?x=1", "http://h/app;jsessionid=***?x=1"},
      {"http://h/a;jsessionid=0AF3;v=2;token=t0k?x=1", "http://h/a;jsessionid=***;v=2;token=***?x=1"},
      {"http://h/app;jsessionid=0AF3?token=ab?cd&x=1", "http://h/app;jsessionid=***?token=***&x=1"},
      {"http://h/app;jsessionid=0AF3#t=10", "http://h/app;jsessionid=***#t=10"},
      {"http://h/app;jsessionid=?x=1", "http://h/app;jsessionid=?x=1"},
      {"http://h/v?token=ab?cd", "http://h/v?token=***"},
      {"http://h/v?a=1;token=ab?cd&x=1", "http://h/v?a=1;token=***&x=1"},
      {"https://app.example/cb#access_token=ab?cd&x=1", "https://app.example/cb#access_token=***&x=1"},
      // File names: no '?' and no scheme.
      {"Output #0, matroska, to 'clip&key=frame1.mkv':", "Output #0, matroska, to 'clip&key=frame1.mkv':"},
      {"Output #0, mp4, to 'a;token=1#access_token=2.mp4':", "Output #0, mp4, to 'a;token=1#access_token=2.mp4':"},
  };
  for (const auto &l : lines) EXPECT_EQ(mask_url_credentials(l.first), l.second) << l.first;

  // The command line as logged (each argument masked, then the line as
  // every line is) shows the file name whole, as the output's line does,
  // beside a URL whose secret is masked.
  const char *argv[] = {"-i", "http://h/a.mp4?token=t0k", "-f", "matroska", "clip&key=frame1.mkv", nullptr};
  EXPECT_EQ(mask_url_credentials("ParseOptions: " + masked_command_line(5, const_cast<char **>(argv))),
            "ParseOptions: -i \"http://h/a.mp4?token=***\" -f matroska \"clip&key=frame1.mkv\"");
}

}  // namespace
}  // namespace quillon
