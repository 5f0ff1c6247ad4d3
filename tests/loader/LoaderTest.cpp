// The library loader and the entry-point binding, against the project's
// FFmpeg build, the system's C runtime, SDL2 and SoundTouch, and a fake
// libavcodec that lacks one entry point.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "AVCodecStubs.h"
#include "AVDeviceStubs.h"
#include "AVFilterStubs.h"
#include "AVFormatStubs.h"
#include "AVUtilStubs.h"
#include "FFLoad.h"
#include "FoundationEnvironment.h"
#include "MyUtilStubs.h"
#include "MyUtils.h"
#include "SDL2Stubs.h"
#include "SoundTouchStubs.h"
#include "SwResampleStubs.h"
#include "SwScaleStubs.h"
#include "SysUtils.h"
#include "TestSupport.h"

// Inside namespace quillon, as project code is: unqualified FFmpeg names
// find the bound variables, not the C functions.
namespace quillon {
namespace {

const bool kFoundation = qtest::RegisterFoundationEnvironment();

// Every bound variable of one library, for checks over whole lists.
std::vector<void *> AVCodecVariables() {
  std::vector<void *> v;
#define QUILLON_COLLECT(name) v.push_back(reinterpret_cast<void *>(name));
  QUILLON_AVCODEC_ENTRY_POINTS(QUILLON_COLLECT)
#undef QUILLON_COLLECT
  return v;
}

std::vector<std::pair<const char *, void *>> FFmpegVariables() {
  std::vector<std::pair<const char *, void *>> v;
#define QUILLON_COLLECT(name) v.emplace_back(#name, reinterpret_cast<void *>(name));
  QUILLON_AVUTIL_ENTRY_POINTS(QUILLON_COLLECT)
  QUILLON_SWSCALE_ENTRY_POINTS(QUILLON_COLLECT)
  QUILLON_SWRESAMPLE_ENTRY_POINTS(QUILLON_COLLECT)
  QUILLON_AVCODEC_ENTRY_POINTS(QUILLON_COLLECT)
  QUILLON_AVFORMAT_ENTRY_POINTS(QUILLON_COLLECT)
  QUILLON_AVFILTER_ENTRY_POINTS(QUILLON_COLLECT)
  QUILLON_AVDEVICE_ENTRY_POINTS(QUILLON_COLLECT)
#undef QUILLON_COLLECT
#define QUILLON_COLLECT_MY(cname, var, ...) v.emplace_back(#var, reinterpret_cast<void *>(var));
  QUILLON_MYUTIL_ENTRY_POINTS(QUILLON_COLLECT_MY)
#undef QUILLON_COLLECT_MY
  return v;
}

// Each test leaves the loader as it found it: nothing loaded, default names.
class LoaderTest : public qtest::TempDirTest {
 protected:
  void SetUp() override {
    ASSERT_NE(FFLoader, nullptr);
    FFLoader->SetLibraryPath("");
  }
  void TearDown() override {
    FFLoader->Unload(CAllLibraries);
    for (int i = 0; i < CLibraryCount; ++i) FFLoader->SetLibraryName(static_cast<TLibrary>(i), "");
    FFLoader->SetLibraryPath("");
    FFLoader->SetInstallLogger(true);
    InstallAVLogCallbackHook = nullptr;
    ShowBannerHook = nullptr;
  }
  std::string ExceptionText(TLibraries libs) {
    try {
      FFLoader->CheckLibAV(libs);
    } catch (const Exception &e) {
      return e.Message();
    }
    return "(none)";
  }
};

TEST_F(LoaderTest, EncoderLibrariesLoadFromFolderAndEveryPointerIsBound) {
  FFLoader->SetLibraryPath(qtest::FFmpegLibDir());  // no trailing delimiter
  const std::string lastError = FFLoader->LastErrMsg();  // an earlier test's, kept by a success
  ASSERT_TRUE(FFLoader->Load(CEncoderLibraries)) << FFLoader->LastErrMsg();
  EXPECT_TRUE(FFLoader->Loaded(CEncoderLibraries));
  EXPECT_FALSE(FFLoader->Loaded(CPlayerLibraries));
  EXPECT_EQ(FFLoader->LastErrMsg(), lastError);
  for (auto &[name, p] : FFmpegVariables()) EXPECT_NE(p, nullptr) << name;

  // Calls through the bound pointers.
  EXPECT_EQ(avutil_version() >> 16, 59u);
  EXPECT_EQ(avcodec_version() >> 16, 61u);
  char err[AV_ERROR_MAX_STRING_SIZE];
  ASSERT_EQ(av_strerror(AVERROR(ENOENT), err, sizeof err), 0);
  EXPECT_STREQ(err, "No such file or directory");
  const AVCodec *enc = avcodec_find_encoder_by_name("rawvideo");
  ASSERT_NE(enc, nullptr);
  AVCodecContext *ctx = avcodec_alloc_context3(enc);
  ASSERT_NE(ctx, nullptr);
  avcodec_free_context(&ctx);
  EXPECT_NE(av_guess_format("matroska", nullptr, nullptr), nullptr);
  EXPECT_NE(avfilter_get_by_name("scale"), nullptr);
  AVFormatContext *fmt = nullptr;
  ASSERT_EQ(avformat_open_input(&fmt, qtest::Media::Mp4().c_str(), nullptr, nullptr), 0);
  ASSERT_GE(avformat_find_stream_info(fmt, nullptr), 0);
  EXPECT_EQ(fmt->nb_streams, 2u);
  avformat_close_input(&fmt);

  FFLoader->Unload(CEncoderLibraries);
  EXPECT_FALSE(FFLoader->Loaded(avUtil));
  for (auto &[name, p] : FFmpegVariables()) EXPECT_EQ(p, nullptr) << name;
}

TEST_F(LoaderTest, MissingEntryPointUnloadsTheSetAndClearsItsVariables) {
  const std::string fake = std::string(QUILLON_FAKE_LIB_DIR) + "/libavcodec.so.61";
  FFLoader->SetLibraryPath(qtest::FFmpegLibDir());
  FFLoader->SetLibraryName(avCodec, fake);
  EXPECT_FALSE(FFLoader->Load(CEncoderLibraries));
  const std::string prefix = "Load function avcodec_send_packet@" + fake + " error: ";
  EXPECT_EQ(FFLoader->LastErrMsg().rfind(prefix, 0), 0u) << FFLoader->LastErrMsg();
  for (int i = 0; i < CLibraryCount; ++i) {
    EXPECT_FALSE(FFLoader->Loaded(static_cast<TLibrary>(i))) << i;
    EXPECT_EQ(LibraryStatus(static_cast<TLibrary>(i)).Handle, 0u) << i;
  }
  for (void *p : AVCodecVariables()) EXPECT_EQ(p, nullptr);
  EXPECT_EQ(avutil_version, nullptr);
  EXPECT_EQ(swr_alloc, nullptr);
}

TEST_F(LoaderTest, FailedSetLoadKeepsWhatWasLoadedBefore) {
  // A task may be using avutil already: a failed load of a larger set leaves
  // it in place and removes only what this call loaded.
  FFLoader->SetLibraryPath(qtest::FFmpegLibDir());
  ASSERT_TRUE(FFLoader->Load(avUtil));
  FFLoader->SetLibraryName(avCodec, std::string(QUILLON_FAKE_LIB_DIR) + "/libavcodec.so.61");
  EXPECT_FALSE(FFLoader->Load(CEncoderLibraries));
  EXPECT_TRUE(FFLoader->Loaded(avUtil));
  EXPECT_NE(avutil_version, nullptr);
  EXPECT_FALSE(FFLoader->Loaded(swScale));
  EXPECT_FALSE(FFLoader->Loaded(swResample));
  EXPECT_EQ(sws_scale, nullptr);
}

TEST_F(LoaderTest, LoadErrorTexts) {
  const std::string dir = tmp_.Path().string();
  {
    std::ofstream junk(tmp_.File("libjunk.so.1"));
    junk << "not a library";
  }
  struct Case {
    TLibrary lib;
    std::string path, name;  // library path, custom name
    std::string expected;    // whole text, or its start when it ends in '*'
  } cases[] = {
      // Not in the folder, not found by name: the text names folder + file.
      {avCodec, dir, "libquillon-absent.so.61",
       "Load library " + dir + "/libquillon-absent.so.61 error(#2): libquillon-absent.so.61: cannot open shared "
                               "object file: No such file or directory"},
      // A custom name with a folder wins over the library path.
      {avFormat, "/nonexistent/LibAV", dir + "/sub/libquillon-absent.so.61",
       "Load library " + dir + "/sub/libquillon-absent.so.61 error(#2): *"},
      // The C runtime is never looked for in the library path.
      {myUtil, dir, "libquillon-absent.so.6", "Load library libquillon-absent.so.6 error(#2): *"},
      // A file that is there but is no library.
      {SDL2, dir + "/", "libjunk.so.1", "Load library " + dir + "/libjunk.so.1 error(#8): *"},
  };
  for (const Case &c : cases) {
    FFLoader->SetLibraryPath(c.path);
    FFLoader->SetLibraryName(c.lib, c.name);
    EXPECT_FALSE(FFLoader->Load(c.lib));
    EXPECT_FALSE(FFLoader->Loaded(c.lib));
    const std::string msg = FFLoader->LastErrMsg();
    if (!c.expected.empty() && c.expected.back() == '*')
      EXPECT_EQ(msg.rfind(c.expected.substr(0, c.expected.size() - 1), 0), 0u) << msg;
    else
      EXPECT_EQ(msg, c.expected);
    FFLoader->SetLibraryName(c.lib, "");
  }
  // A later success keeps the last error text.
  const std::string last = FFLoader->LastErrMsg();
  FFLoader->SetLibraryPath(qtest::FFmpegLibDir());
  ASSERT_TRUE(FFLoader->Load(avUtil));
  EXPECT_EQ(FFLoader->LastErrMsg(), last);
}

TEST_F(LoaderTest, DefaultAndCustomFileNames) {
  struct Case {
    TLibrary lib;
    const char *name;
  } defaults[] = {
      {avUtil, "libavutil.so.59"},       {swScale, "libswscale.so.8"},   {swResample, "libswresample.so.5"},
      {avCodec, "libavcodec.so.61"},     {avFormat, "libavformat.so.61"}, {avFilter, "libavfilter.so.10"},
      {avDevice, "libavdevice.so.61"},   {myUtil, "libc.so.6"},          {SDL2, "libSDL2-2.0.so.0"},
      {libSoundTouch, "libSoundTouchDll.so.1"},
  };
  for (const Case &c : defaults) {
    EXPECT_EQ(FFLoader->GetLibraryName(c.lib), c.name);
    EXPECT_EQ(LibraryItem(c.lib).Lib, c.lib);
  }
  EXPECT_TRUE(LibraryItem(myUtil).SystemLib);

  // A custom name overrides; setting one unloads the library first; an empty
  // one restores the default.
  FFLoader->SetLibraryPath(qtest::FFmpegLibDir());
  ASSERT_TRUE(FFLoader->Load(avUtil));
  FFLoader->SetLibraryNames(avUtil, "/opt/libs/libavutil.so.59");
  EXPECT_FALSE(FFLoader->Loaded(avUtil));
  EXPECT_EQ(avutil_version, nullptr);
  EXPECT_EQ(FFLoader->LibraryNames(avUtil), "/opt/libs/libavutil.so.59");
  FFLoader->SetLibraryName(avUtil, "");
  EXPECT_EQ(FFLoader->GetLibraryName(avUtil), "libavutil.so.59");
}

TEST_F(LoaderTest, CheckLibAVNamesTheFirstMissingLibrary) {
  EXPECT_EQ(ExceptionText(CEncoderLibraries), "Library avutil not loaded.");
  FFLoader->SetLibraryPath(qtest::FFmpegLibDir());
  ASSERT_TRUE(FFLoader->Load(TLibraries{avUtil, swResample, avCodec})) << FFLoader->LastErrMsg();
  EXPECT_EQ(ExceptionText(CEncoderLibraries), "Library swscale not loaded.");
  EXPECT_EQ(ExceptionText(TLibraries{avUtil, avCodec}), "(none)");
}

TEST_F(LoaderTest, VersionsLicencesAndConfigurations) {
  EXPECT_EQ(FFLoader->GetLibFileVerStr(SDL2), "N/A");
  EXPECT_EQ(FFLoader->GetLibBuildVerStr(myUtil), "N/A");
  EXPECT_EQ(FFLoader->GetLibBuildVer(libSoundTouch), -1);
  EXPECT_EQ(FFLoader->GetLibFileVerStr(avCodec), "0.0.0");
  EXPECT_EQ(FFLoader->GetLibFileVer(avCodec), 0);
  EXPECT_EQ(FFLoader->GetLibLicense(avCodec), "");
  EXPECT_TRUE(FFLoader->CheckLibConfigurations());
  EXPECT_EQ(FFLoader->GetLibBuildVerStr(avFilter), "10.5.100");
  EXPECT_EQ(FFLoader->GetLibBuildVer(avUtil), (59 << 16) | (39 << 8) | 100);

  FFLoader->SetLibraryPath(qtest::FFmpegLibDir());
  ASSERT_TRUE(FFLoader->Load(CFFmpegLibraries)) << FFLoader->LastErrMsg();
  for (int i = avUtil; i <= avDevice; ++i) {
    TLibrary lib = static_cast<TLibrary>(i);
    EXPECT_EQ(FFLoader->GetLibFileVerStr(lib), FFLoader->GetLibBuildVerStr(lib)) << i;
    EXPECT_EQ(FFLoader->GetLibLicense(lib), "GPL version 2 or later") << i;
    EXPECT_NE(FFLoader->GetLibConfiguration(lib).find("--enable-gpl"), std::string::npos) << i;
  }
  EXPECT_TRUE(FFLoader->CheckLibConfigurations());
}

// Loads avutil twice, then the FFmpeg set, then the set again with the log
// callback's installation off; writes the load results and the hook counts
// after each step to stderr and ends the process.
[[noreturn]] void CountLogCallbackInstallsAndBanners() {
  static int installs, banners;
  InstallAVLogCallbackHook = [] { ++installs; };
  ShowBannerHook = [] { ++banners; };
  std::string seen;
  auto note = [&](bool loaded) { seen += Format("%d:%d/%d ", loaded ? 1 : 0, installs, banners); };
  FFLoader->SetLibraryPath(qtest::FFmpegLibDir());
  note(FFLoader->Load(avUtil));
  note(FFLoader->Load(avUtil));  // already loaded: installed again
  note(FFLoader->Load(CFFmpegLibraries));
  FFLoader->Unload(CFFmpegLibraries);
  FFLoader->SetInstallLogger(false);
  note(FFLoader->Load(CFFmpegLibraries));
  std::fprintf(stderr, "steps %s\n", seen.c_str());
  std::_Exit(0);
}

TEST_F(LoaderTest, LogCallbackOnEveryAvutilLoadAndBannerOnce) {
  // The banner shows once per process, so the loads run in a child process
  // of their own, where no earlier test (or repeat) has loaded FFmpeg yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(CountLogCallbackInstallsAndBanners(), ::testing::ExitedWithCode(0), "steps 1:1/0 1:2/0 1:3/1 1:3/1 ");
}

// The banner goes out after the loader's lock is released. With synchronous
// delivery to the main thread, a worker's first load waits in the banner's
// line for the main thread; a main thread whose log handler asks the loader
// meanwhile must not wait for that lock. (A hang ends the child by alarm.)
TEST_F(LoaderTest, BannerIsLoggedWithoutTheLoaderLock) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(30);
        ShowBannerHook = [] { FFLogger->Log("banner"); };
        FFLogger->SetSynchronous(true);
        FFLogger->SetTriggerEventInMainThread(true);
        std::atomic<bool> banner{false};
        FFLogger->SetOnLog([&](TObject *, int, TLogLevel, const std::string &msg) {
          (void)FFLoader->Loaded(avUtil);
          if (msg == "banner") banner = true;
        });
        FFLoader->SetLibraryPath(qtest::FFmpegLibDir());
        std::atomic<bool> done{false};
        bool loaded = false;
        std::thread worker([&] {
          loaded = FFLoader->Load(CFFmpegLibraries);
          done = true;
        });
        while (!done) CheckSynchronize(5);
        worker.join();
        std::_Exit(loaded && banner ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(LoaderTest, CRuntimeEntries) {
  ASSERT_TRUE(FFLoader->Load(myUtil)) << FFLoader->LastErrMsg();
  char buf[8];
  // Text that does not fit reports -1, as the log callback expects.
  EXPECT_EQ(my_snprintf(buf, sizeof buf, "%s", "0123456789"), -1);
  EXPECT_EQ(my_snprintf(buf, sizeof buf, "%d", 1234), 4);
  EXPECT_STREQ(buf, "1234");
  EXPECT_EQ(my_strcmp("abc", "abc"), 0);
  EXPECT_EQ(my_atoi("42"), 42);

  // UTF-8 file names.
  const std::string name = tmp_.File("gr\xC3\xBC\xC3\x9F.txt");
  FILE *f = my_wfopen(name.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(my_fputs("hi", f), 1);  // a non-negative value
  my_fclose(f);
  EXPECT_EQ(qtest::ReadFile(name), "hi");
  EXPECT_EQ(my_wgetenv("QUILLON_SURELY_UNSET_VARIABLE"), nullptr);

  FFLoader->Unload(myUtil);
  EXPECT_EQ(my_snprintf, nullptr);
  EXPECT_EQ(my_wfopen, nullptr);
}

TEST_F(LoaderTest, AvioPrintfWritesTheFormattedBytes) {
  FFLoader->SetLibraryPath(qtest::FFmpegLibDir());
  ASSERT_TRUE(FFLoader->Load(CFFmpegLibraries)) << FFLoader->LastErrMsg();
  const std::string file = tmp_.File("stats.log");
  AVIOContext *pb = nullptr;
  ASSERT_GE(avio_open(&pb, file.c_str(), AVIO_FLAG_WRITE), 0);
  const std::string longText(3000, 'x');  // past any fixed buffer
  avio_printf_velda(pb, "frame=%d q=%.1f %s\n", 7, 2.5, "\xC3\xA9");
  avio_printf_velda(pb, "%s|", longText.c_str());
  avio_closep(&pb);
  EXPECT_EQ(qtest::ReadFile(file), "frame=7 q=2.5 \xC3\xA9\n" + longText + "|");
}

// The loader's and the stubs' consistency checks are the project's own: they
// name the module and line and fire in every build.
TEST(LoaderAssertions, NameTheirModule) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const unsigned char a[1] = {0};
  EXPECT_DEATH(FFLoader->Load(TLibraries()), "Assertion failed: .*\\(FFLoad, line [0-9]+\\)");
  EXPECT_DEATH(FFLoader->Loaded(TLibraries()), "Assertion failed: .*\\(FFLoad, line [0-9]+\\)");
  EXPECT_DEATH(FFLoader->Unload(TLibraries()), "Assertion failed: .*\\(FFLoad, line [0-9]+\\)");
  EXPECT_DEATH(my_memcmp(a, a, 0), "Assertion failed: .*\\(MyUtilStubs, line [0-9]+\\)");
  EXPECT_DEATH(
      {
        avio_write = nullptr;
        avio_printf_velda(nullptr, "x");
      },
      "Assertion failed: .*\\(AVFormatStubs, line [0-9]+\\)");
}

TEST(MyMemcmp, ComparesUnsignedBytes) {
  struct Case {
    std::vector<unsigned char> a, b;
    int expected;
  } cases[] = {
      {{1, 2}, {1, 3}, -1}, {{5}, {4}, 1}, {{0x80}, {0x7F}, 1}, {{1, 2, 3}, {1, 2, 3}, 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(my_memcmp(c.a.data(), c.b.data(), static_cast<std::uint32_t>(c.a.size())), c.expected);
}

TEST_F(LoaderTest, LoadVariableAndOptionalFunctions) {
  HMODULE libc = LoadLibrary("libc.so.6");
  ASSERT_NE(libc, 0u);
  // An optional entry point that is missing: nil, no error.
  int (*fn)(int) = &std::abs;
  FixupStub("libc.so.6", libc, "quillon_no_such_function", fn, true);
  EXPECT_EQ(fn, nullptr);
  try {
    FixupStub("libc.so.6", libc, "quillon_no_such_function", fn, false);
    ADD_FAILURE() << "no exception";
  } catch (const Exception &e) {
    EXPECT_EQ(e.Message().rfind("Load function quillon_no_such_function@libc.so.6 error: ", 0), 0u)
        << e.Message();
  }
  void *p = nullptr;
  LoadVariable("libc.so.6", libc, "environ", &p, false);
  EXPECT_NE(p, nullptr);
  try {
    LoadVariable("libc.so.6", libc, "quillon_no_such_variable", &p, false);
    ADD_FAILURE() << "no exception";
  } catch (const Exception &e) {
    EXPECT_EQ(e.Message().rfind("Load variable quillon_no_such_variable@libc.so.6 error: ", 0), 0u) << e.Message();
  }
  p = &p;
  LoadVariable("libc.so.6", libc, "quillon_no_such_variable", &p, true);
  EXPECT_EQ(p, nullptr);
  FreeLibrary(libc);
}

TEST_F(LoaderTest, SDL2AndSoundTouchBind) {
  // The library folder does not hold them: they are found by name.
  FFLoader->SetLibraryPath(tmp_.Path().string());
  ASSERT_TRUE(FFLoader->Load(SDL2)) << FFLoader->LastErrMsg();
  SDL_version v{};
  SDL_GetVersion(&v);
  EXPECT_EQ(v.major, 2);
  ASSERT_TRUE(FFLoader->Load(libSoundTouch)) << FFLoader->LastErrMsg();
  EXPECT_GT(SoundTouchVersion, 0);
  EXPECT_EQ(static_cast<unsigned>(SoundTouchVersion), soundtouch_getVersionId());
  void *st = soundtouch_createInstance();
  ASSERT_NE(st, nullptr);
  soundtouch_destroyInstance(st);
  FFLoader->Unload(TLibraries{SDL2, libSoundTouch});
  EXPECT_EQ(SoundTouchVersion, 0);
  EXPECT_EQ(SDL_GetVersion, nullptr);
  EXPECT_EQ(soundtouch_createInstance, nullptr);
}

}  // namespace
}  // namespace quillon
