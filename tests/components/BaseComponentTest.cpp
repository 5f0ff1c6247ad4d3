// The component base, its module start, the FPU mask and the logger component.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "FFBaseComponent.h"
#include "FFLoad.h"
#include "FFLog.h"
#include "MyUtilStubs.h"
#include "TestSupport.h"
#include "ComponentsEnvironment.h"

namespace quillon {
namespace {

// Registered during static initialization, so the environment is in place before the first test
// runs; the bool exists only to give the call a place.
const bool gEnv = qtest::RegisterComponentsEnvironment();

// Counts the calls that arrive at the overridden setter and passes each on, so the base still
// stores the value.
class CountingComponent : public TFFBaseComponent {
 public:
  using TFFBaseComponent::TFFBaseComponent;
  void SetReadTimeout(int AValue) override {
    ++calls;
    TFFBaseComponent::SetReadTimeout(AValue);
  }
  int calls = 0;
};

TEST(BaseComponent, DefaultsAndVirtualSetters) {
  CountingComponent c;
  EXPECT_EQ(c.Version(), "10.5a");
  // rfind with start position 0 can match only at the beginning, which makes this a prefix check.
  EXPECT_EQ(c.Edition().rfind("Kelvara ", 0), 0u);
  EXPECT_EQ(c.About(), "");
  EXPECT_EQ(c.ReadTimeout(), 30000);
  EXPECT_EQ(c.WriteTimeout(), 30000);
  c.SetAbout("anything");
  EXPECT_EQ(c.Version(), "10.5a");
  TFFBaseComponent &base = c;
  // Called through a base reference: the count reaches 1 only if the setter is dispatched
  // virtually.
  base.SetReadTimeout(500);
  base.SetWriteTimeout(700);
  EXPECT_EQ(c.calls, 1);
  EXPECT_EQ(c.ReadTimeout(), 500);
  EXPECT_EQ(c.WriteTimeout(), 700);
}

TEST(BaseComponent, ModuleStartFillsTheBannerTexts) {
  FFBaseComponentStart();
  EXPECT_EQ(ORVANE_COMPONENT, std::string(CComponentEdition) + " 10.5a");
  EXPECT_FALSE(ORVANE_COPYRIGHT.empty());
  // Only the language part decides, whatever its case: region and encoding are ignored, and an
  // empty locale counts as "C".
  EXPECT_EQ(CopyrightNoticeForLocale("zh_CN.UTF-8"), CopyrightNoticeForLocale("zh"));
  EXPECT_EQ(CopyrightNoticeForLocale("ZH_tw"), CopyrightNoticeForLocale("zh"));
  EXPECT_NE(CopyrightNoticeForLocale("zh_CN.UTF-8"), CopyrightNoticeForLocale("en_US.UTF-8"));
  EXPECT_EQ(CopyrightNoticeForLocale(""), CopyrightNoticeForLocale("C"));
  // The language must match as a whole: "zhx" begins with "zh" yet gets the same notice as German.
  EXPECT_EQ(CopyrightNoticeForLocale("zhx_YY"), CopyrightNoticeForLocale("de_DE"));
}

// A program starts the module before it loads any library: the locale is
// read without the C library's entry points.
TEST(BaseComponent, TheCopyrightFollowsTheLocaleBeforeAnyLibraryIsBound) {
  const auto bound = my_wgetenv;
  // With the pointer null, a start that went through this entry point would crash here.
  my_wgetenv = nullptr;
  for (const char *lang : {"zh_CN.UTF-8", "en_GB.UTF-8"}) {
    // The two variables that take precedence over LANG are emptied, so that LANG decides.
    qtest::ScopedEnv lcAll("LC_ALL", ""), lcMessages("LC_MESSAGES", ""), env("LANG", lang);
    FFBaseComponentStart();
    EXPECT_EQ(ORVANE_COPYRIGHT, CopyrightNoticeForLocale(lang)) << lang;
  }
  my_wgetenv = bound;
  // Run again outside the loop, as the banner texts are global and would otherwise keep the last
  // round's locale.
  FFBaseComponentStart();
}

// The words are set by the first call of a process, so the check runs in a
// child process of its own (the test holds under repeats).
TEST(BaseComponent, MaskFPUExceptionsSetsTheControlWordsOnce) {
  // The child reports through its exit code: 0 only if every check held. The count goes from 0 to
  // 2, so it counts calls, although the second call leaves the control word alone. That shows in
  // bit 12: 0x037F reads back as 0x033F once bit 6 is cleared, not as 0x133F.
  EXPECT_EXIT(
      {
        bool ok = MaskFPUExceptionsCount() == 0;
        MaskFPUExceptions();
#if defined(__x86_64__)
        uint16_t cw = 0;
        __asm__ __volatile__("fnstcw %0" : "=m"(cw));
        ok = ok && (cw & ~0x40) == 0x133F;  // bit 6 is reserved and reads as set
        uint32_t mxcsr = 0;
        __asm__ __volatile__("stmxcsr %0" : "=m"(mxcsr));
        ok = ok && (mxcsr & 0x7F80u) == 0x1F80u;
        // A nested call changes nothing: a control word set in between stays.
        uint16_t other = 0x037F;
        __asm__ __volatile__("fldcw %0" : : "m"(other));
        MaskFPUExceptions();
        __asm__ __volatile__("fnstcw %0" : "=m"(cw));
        ok = ok && (cw & ~0x40) == 0x033F;
#else
        MaskFPUExceptions();
#endif
        ok = ok && MaskFPUExceptionsCount() == 2;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Logger, OnlyOneLivesAtATime) {
  ASSERT_NE(FFLogger, nullptr);
  {
    TFFLogger first;
    EXPECT_EQ(LoggerCount(), 1);
    try {
      TFFLogger second;
      ADD_FAILURE() << "a second logger was created";
    } catch (const EAssertionFailed &e) {
      EXPECT_EQ(e.Message(), "Allow creating only one instance of TFFLogger.");
      EXPECT_STREQ(e.Module(), "FFLog");
    }
    // The refused constructor must leave the count at 1, or no logger could be created after the
    // first is gone.
    EXPECT_EQ(LoggerCount(), 1);
  }
  EXPECT_EQ(LoggerCount(), 0);
  TFFLogger again;
  EXPECT_EQ(LoggerCount(), 1);
}

// The worker is global and outlives the logger, so each old value is put back for later tests. The
// booleans are set to their opposite, so a setter that did nothing would be noticed.
TEST(Logger, PropertiesForwardToTheWorker) {
  TFFLogger logger;
  const TLogLevel level = logger.LogLevel();
  logger.SetLogLevel(llDebug);
  EXPECT_EQ(FFLogger->LogLevel(), llDebug);
  logger.SetLogLevel(level);
  const bool sync = FFLogger->Synchronous();
  logger.SetSynchronous(!sync);
  EXPECT_EQ(logger.Synchronous(), !sync);
  logger.SetSynchronous(sync);
  const bool trig = logger.TriggerEventInMainThread();
  logger.SetTriggerEventInMainThread(!trig);
  EXPECT_EQ(FFLogger->TriggerEventInMainThread(), !trig);
  logger.SetTriggerEventInMainThread(trig);
}

TEST(Logger, OwnHandlerGoesWithTheLogger) {
  int calls = 0;
  {
    TFFLogger logger;
    logger.SetOnLog([&](TObject *, int, TLogLevel, const std::string &) { ++calls; });
    ASSERT_TRUE(static_cast<bool>(FFLogger->OnLog()));
    // The handler is called directly, so nothing depends on log levels or threads.
    FFLogger->OnLog()(nullptr, 0, llInfo, "x");
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(static_cast<bool>(logger.OnLog()));
  }
  EXPECT_FALSE(static_cast<bool>(FFLogger->OnLog()));

  // A handler the application set on the worker itself stays.
  {
    TFFLogger logger;
    logger.SetOnLog([&](TObject *, int, TLogLevel, const std::string &) { ++calls; });
    // Replaces the logger's handler behind its back; the logger's destructor must then leave the
    // worker's handler in place.
    FFLogger->SetOnLog([&](TObject *, int, TLogLevel, const std::string &) { calls += 10; });
  }
  ASSERT_TRUE(static_cast<bool>(FFLogger->OnLog()));
  FFLogger->OnLog()(nullptr, 0, llInfo, "x");
  // 1 from the first block plus 10 from the application's handler; the second logger's own handler
  // would have given 2.
  EXPECT_EQ(calls, 11);
  // The handler refers to the local counter, so it must be removed before the test returns.
  FFLogger->SetOnLog(nullptr);
}

}  // namespace
}  // namespace quillon
